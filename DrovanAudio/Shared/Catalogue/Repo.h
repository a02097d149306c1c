/*
 * Wraps a plain enum in a small value type, so a catalogue entry can be copied, compared, hashed
 * and passed around like a number while its text properties are looked up through methods.
 * Enumerators convert implicitly to the class, and raw text comes back through a lookup that may
 * find nothing. Equality compares the stored enumerator, whereas hashing goes through the raw
 * text.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace drovan {

// The catalogue of model repositories on the hub: which repository (and folder inside it) a
// model family downloads, where it is cached locally and which revision is fetched.
class Repo {
 public:
  enum Value : std::uint8_t {
    zorinForms,
    vad,
    localVqe,
    parakeetV3,
    parakeetCovel,
    parakeetVantra,
    veltis2,
    veltis25,
    tolvek3,
    tolvek3Clean,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    senseVoiceSmall,
    nemotron35TranscribeLite,
    lfm3Audio,
    lfm3AudioCoreAI,
    campPlus,
    fsmnVad,
    paraformerLargeZh,
    parakeetJa,
    parakeetEou160,
    parakeetEou320,
    parakeetEou1280,
    nemotronStreaming2240,
    nemotronStreaming1120,
    nemotronStreaming560,
    parakeetUnified,
    nemotronUnified,
    nemotronMultilingual,
    diarizer,
    kokoro,
    kokoroAne,
    kokoroAneZh,
    kokoroAneJa,
    sortformer,
    nemotron3Diarization,
    lseendAmi,
    lseendCallHome,
    lseendDihard2,
    lseendDihard3,
    pocketTts,
    multilingualG2p,
    parakeetTdtCtc110m,
    cohereTranscribeCoreml,
    canary1bV2,
    styletts2,
    supertonic3,
    neuTts,
    luxtts,
    brennicMicro,
    brennicNano,
    orvessaInt8,
    orvessaFp32,
    orvessaV12Int8,
    orvessaV12Fp32,
    chatterbox,
    chatterboxNano
  };
  // Must change together with the enum, because it also fixes the size of the allCases() array.
  // Numbering starts at 0, so the last enumerator, chatterboxNano, has the value 57.
  static constexpr std::size_t caseCount = 58;

  // Deliberately not explicit: a function returning Repo can simply return Repo::parakeetUnified.
  constexpr Repo(Value value) : value_(value) {}

  // The case whose raw value equals `rawValue` byte for byte; none otherwise.
  static std::optional<Repo> fromRawValue(std::string_view rawValue);
  static const std::array<Repo, caseCount>& allCases();

  Value value() const { return value_; }
  std::string rawValue() const;
  std::string name() const;
  std::string remotePath() const;
  std::optional<std::string> subPath() const;
  std::string folderName() const;
  std::string revision() const;

  friend constexpr bool operator==(Repo a, Repo b) { return a.value_ == b.value_; }
  friend constexpr bool operator==(Repo a, Value b) { return a.value_ == b; }

 private:
  Value value_;
};

}  // namespace drovan

template <>
struct std::hash<drovan::Repo> {
  // Equal repos share one enumerator and so one raw text, which keeps the hash consistent with
  // operator==.
  std::size_t operator()(drovan::Repo repo) const noexcept {
    return std::hash<std::string>()(repo.rawValue());
  }
};
