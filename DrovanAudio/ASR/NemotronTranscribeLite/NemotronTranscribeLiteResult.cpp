/*
 * Converts recognized words to and from JSON, joins them into text, groups them into speaker turns
 * and derives the speed factor. Turns are rebuilt from the word list on each call, so they follow
 * a later change of speakers.
 */
#include "ASR/NemotronTranscribeLite/NemotronTranscribeLiteResult.h"

#include <nlohmann/json.hpp>

namespace drovan {
namespace {

std::string joined(const std::vector<NemotronTranscribeLiteWord>& words) {
  std::string text;
  for (const auto& word : words) {
    // Compares addresses, not texts, so a later word equal to the first still gets its space.
    if (&word != &words.front()) text += ' ';
    text += word.text;
  }
  return text;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const NemotronTranscribeLiteWord& w) {
  j = nlohmann::ordered_json::object();
  j["text"] = w.text;
  j["start"] = w.start;
  if (w.speaker) j["speaker"] = *w.speaker;
}

void from_json(const nlohmann::ordered_json& j, NemotronTranscribeLiteWord& w) {
  w.text = j.at("text").get<std::string>();
  w.start = j.at("start").get<double>();
  const auto speaker = j.find("speaker");
  // A missing key and a null both clear the speaker, so a reused object keeps no old index.
  if (speaker == j.end() || speaker->is_null()) {
    w.speaker.reset();
  } else {
    w.speaker = speaker->get<int>();
  }
}

std::string NemotronTranscribeLiteResult::Turn::text() const { return joined(words); }

std::string NemotronTranscribeLiteResult::text() const { return joined(words); }

std::vector<NemotronTranscribeLiteResult::Turn> NemotronTranscribeLiteResult::turns() const {
  std::vector<Turn> turns;
  for (const auto& word : words) {
    // Words without a speaker compare equal and share a turn; speakers 0, 0, 1, 0 give three
    // turns.
    if (turns.empty() || turns.back().speaker != word.speaker) {
      turns.push_back(Turn{word.speaker, word.start, {}});
    }
    turns.back().words.push_back(word);
  }
  return turns;
}

double NemotronTranscribeLiteResult::rtfx() const {
  return timings.totalSeconds > 0 ? durationSeconds / timings.totalSeconds : 0.0;
}

}  // namespace drovan
