#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace drovan {

// One recognized word: its text, its start in seconds from the beginning of the audio and,
// after speaker attribution, its speaker index.
struct NemotronTranscribeLiteWord {
  std::string text;
  double start = 0;
  std::optional<int> speaker;

  NemotronTranscribeLiteWord() = default;
  NemotronTranscribeLiteWord(std::string text, double start, std::optional<int> speaker = {})
      : text(std::move(text)), start(start), speaker(speaker) {}
  bool operator==(const NemotronTranscribeLiteWord&) const = default;
};

// Keys "text", "start" and, only when present, "speaker". Reading requires "text" and "start"
// (nlohmann::json::exception otherwise) and accepts a missing or null "speaker".
void to_json(nlohmann::ordered_json& j, const NemotronTranscribeLiteWord& w);
void from_json(const nlohmann::ordered_json& j, NemotronTranscribeLiteWord& w);

struct NemotronTranscribeLiteResult {
  // A maximal run of consecutive words with the same speaker (or all without one).
  struct Turn {
    std::optional<int> speaker;
    double start = 0;
    std::vector<NemotronTranscribeLiteWord> words;
    std::string text() const;
    bool operator==(const Turn&) const = default;
  };
  // Wall-clock seconds of the call; `diarizerSeconds` only when speakers were attributed.
  struct Timings {
    double encoderSeconds = 0;
    double ctcSeconds = 0;
    std::optional<double> diarizerSeconds;
    double totalSeconds = 0;
  };

  std::vector<NemotronTranscribeLiteWord> words;
  double durationSeconds = 0;
  Timings timings;

  // The words joined with single spaces.
  std::string text() const;
  std::vector<Turn> turns() const;
  // Seconds of audio per second of work; 0 when no time was measured.
  double rtfx() const;
};

}  // namespace drovan
