#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace foundation {
class JsonValue;
}

namespace drovan {

// "arch.json" of a compact pack: the network's dimensions and its generation settings.
// Decoded strictly (required keys present, integers integral, no strings for numbers; null
// counts as absent for the optional keys); keys not listed here are ignored.
struct PocketTtsSmallArch {
  std::string modelId;
  std::int64_t dModel = 0;
  std::int64_t numLayers = 0;
  std::int64_t numHeads = 0;
  std::int64_t numKvHeads = 0;
  std::int64_t headDim = 0;
  std::int64_t attnDim = 0;
  std::int64_t kvDim = 0;
  std::int64_t ffDim = 0;
  std::int64_t zDim = 0;
  std::int64_t ldim = 0;  // width of one latent frame
  std::string flowType;
  double ropeMaxPeriod = 0;
  float eosThreshold = 0;  // end of speech when a step's logit is greater
  float temperature = 0;   // a session's default
  std::int64_t minFramesBeforeEos = 0;
  std::int64_t textVocab = 0;
  std::optional<std::int64_t> textRank;
  bool insertBosBeforeVoice = false;
  std::int64_t sampleRate = 0;
  std::int64_t frameSize = 0;  // samples per generated frame
  std::int64_t upsampleStride = 0;
  std::int64_t mimiDecoderDim = 0;
  std::int64_t mimiDecoderLayers = 0;
  std::int64_t mimiDecoderHeads = 0;
  std::int64_t mimiDecoderHeadDim = 0;
  std::int64_t mimiDecoderContext = 0;
  std::optional<std::int64_t> eosTailExtra;
  std::optional<bool> fadeIn;
  std::optional<double> fadeInMs;
  std::optional<std::string> fadeInShape;  // "cosine", else linear

  // Frames generated after end of speech besides the chunk's own: eos_tail_extra, else 2.
  std::int64_t framesAfterEosExtra() const noexcept { return eosTailExtra.value_or(2); }
  // Gains for the first samples of a chunk's first frame, from 0 upwards (never 1); empty
  // when no fade-in applies. At most frameSize gains; a length in samples that is not a
  // number gives none.
  std::vector<float> fadeInRamp() const;

  // Throws PocketTTSError modelNotFound when the folder has no "arch.json", the file's
  // FileError, or foundation::JsonError for a malformed file.
  static PocketTtsSmallArch load(const std::filesystem::path& packFolder);
  static PocketTtsSmallArch decode(const foundation::JsonValue& value);
  // Compact JSON with the keys in declaration order; absent optionals are left out.
  std::string encoded() const;

  bool operator==(const PocketTtsSmallArch&) const = default;
};

}  // namespace drovan
