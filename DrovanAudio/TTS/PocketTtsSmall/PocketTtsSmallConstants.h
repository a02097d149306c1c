#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "TTS/PocketTtsSmall/PocketTtsSmallArch.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallStateInfo.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallVoice.h"
#include "TTS/Subword/SubwordTokenizer.h"

namespace drovan {

// Everything of a compact pack folder that is not a Core ML model: its two descriptors, the
// raw float tables of "constants_bin", the tokenizer, and its voices.
//
//   auto constants = PocketTtsSmallConstants::load(packFolder);
//   if (constants.hasKVSnapshot("alba")) voice = constants.loadVoice("alba");
//   auto rows = constants.embed(constants.tokenizer.encode("▁Hello"));
//
// Voices are safetensors files named "<voice>.safetensors" (the name with every "/"
// removed): key/value snapshots in "constants_bin", conditioning rows in "voices".
//
// Immutable once loaded; every operation may run on any thread. Errors: PocketTTSError,
// PocketTtsConstantsLoader::LoadError, the descriptors' JSON errors and the tokenizer's parse
// error, each with the file it is about; a failed load leaves nothing behind.
struct PocketTtsSmallConstants {
  using Path = std::filesystem::path;

  PocketTtsSmallArch arch;
  PocketTtsSmallStateInfo state;
  std::vector<float> bosEmbedding;    // ldim values: the first step's latent
  std::vector<float> textEmbedTable;  // textVocab rows of dModel values
  SentencePieceTokenizer tokenizer;
  std::vector<float> bosBeforeVoice;     // dModel values, or empty
  std::vector<float> speakerProjWeight;  // whole rows of dModel values, or empty
  Path constantsBinDirectory;
  Path voicesDirectory;

  static PocketTtsSmallConstants load(const Path& packFolder);

  // The voices of both kinds, each once, in ascending order; unreadable folders add nothing.
  std::vector<std::string> voiceNames() const;
  bool hasKVSnapshot(const std::string& name) const;
  PocketTtsSmallVoice loadVoice(const std::string& name) const;
  struct ConditioningRows {
    std::vector<float> rows;  // count rows of dModel values
    std::int64_t count = 0;
  };
  ConditioningRows loadVoiceConditioning(const std::string& name) const;
  // The table rows of the ids, each clamped into 0 … textVocab − 1.
  std::vector<float> embed(std::span<const std::int64_t> ids) const;

  // The descriptor values the readers divide or allocate by: PocketTTSError processingFailed
  // unless they are positive and the table and cache sizes are representable, and unless
  // eos_tail_extra (when given) lies between 0 and the cache length.
  static void validateDimensions(const PocketTtsSmallArch& arch,
                                 const PocketTtsSmallStateInfo& state);
};

}  // namespace drovan
