#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace coreml {
class MLModel;
class MLMultiArray;
}  // namespace coreml

namespace drovan {

struct PocketTtsMimiKeys;

namespace PocketTtsSynthesizer {

// The Mimi decoder's streaming buffers between frames, keyed by the decoder input that
// receives them. Arrays returned by the decoder are kept as they are (float32 or float16).
struct MimiState {
  std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> tensors;

  // Zero buffers, each filled from the pack's "constants_bin/mimi_init_state/<name>.bin" when
  // that file holds exactly one float32 per element.
  static MimiState loadInitial(const std::filesystem::path& repositoryDirectory,
                               const std::map<std::string, std::vector<std::int64_t>>& stateShapes);
};

// Decodes one latent frame (at least 32 values) into 1920 samples and carries the state on.
std::vector<float> decodeMimiFrame(std::span<const float> latent, MimiState& state,
                                   const coreml::MLModel& model, const PocketTtsMimiKeys& keys);

// The first `count` elements as floats, read by the array's element type; the array must
// hold at least that many (PocketTTSError processingFailed otherwise).
std::vector<float> floatValues(const coreml::MLMultiArray& array, std::int64_t count);

}  // namespace PocketTtsSynthesizer
}  // namespace drovan
