#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace drovan {

// Declared here so that the front ends need not include the Kokoro family; its cases and raw
// values are in "TTS/Kokoro/KokoroAneVariant.h".
enum class KokoroAneVariant;

// The Kokoro synthesizer's error, also thrown by the Mandarin, Japanese, French and Spanish
// front ends, whose callers see its cases and texts; it lives here so that those front ends
// and Kokoro share it without including one another. Every case carries its payload;
// description() is the case's fixed text. The two cases whose texts take Kokoro's variant names
// and phoneme limit (voiceNotFound, phonemeSequenceTooLong) are defined in the Kokoro family.
class KokoroAneError : public platform::Error {
 public:
  enum class Kind {
    modelNotLoaded,
    downloadFailed,
    vocabMissing,
    vocabParseFailed,
    voicePackMissing,
    voiceNotFound,
    invalidVoicePack,
    phonemeSequenceTooLong,
    inputProcessingFailed,
    acousticFramesExceedCap,
    predictionFailed,
    unexpectedOutputShape,
    nonFiniteModelOutput,
    audioConversionFailed,
  };

  static KokoroAneError modelNotLoaded(const std::string& name);
  static KokoroAneError downloadFailed(const std::string& detail);
  static KokoroAneError vocabMissing(const std::filesystem::path& url);
  static KokoroAneError vocabParseFailed(const std::filesystem::path& url,
                                         const std::string& reason);
  static KokoroAneError voicePackMissing(const std::filesystem::path& url);
  static KokoroAneError voiceNotFound(const std::string& voice, KokoroAneVariant variant,
                                      const std::vector<std::string>& available);
  static KokoroAneError invalidVoicePack(const std::string& detail);
  static KokoroAneError phonemeSequenceTooLong(long long count);
  static KokoroAneError inputProcessingFailed(const std::string& detail);
  static KokoroAneError acousticFramesExceedCap(long long have, long long cap);
  // `underlying` is the failed prediction's own description.
  static KokoroAneError predictionFailed(const std::string& stage, const std::string& underlying);
  static KokoroAneError unexpectedOutputShape(const std::string& stage, const std::string& expected,
                                              const std::string& got);
  static KokoroAneError nonFiniteModelOutput(const std::string& stage, const std::string& output);
  static KokoroAneError audioConversionFailed(const std::string& detail);

  Kind errorCase() const noexcept { return kind_; }
  // The case's main payload: a name, a detail text, a path, a voice or a stage.
  const std::string& payload() const noexcept { return payload_; }
  std::string errorDescription() const { return description(); }

 private:
  KokoroAneError(Kind kind, std::string payload, std::string description);
  Kind kind_;
  std::string payload_;
};

}  // namespace drovan
