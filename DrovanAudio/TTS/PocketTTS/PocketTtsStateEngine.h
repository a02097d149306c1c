#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "TTS/PocketTTS/PocketTtsModelStore.h"
#include "platform/Error.h"

namespace coreml {
class MLMultiArray;
class MLState;
}  // namespace coreml

namespace drovan {

struct PocketTtsVoiceCacheSnapshot;

// Runs the stateful multifunction flow model ("prefill" and "generate"), whose key/value
// caches live in one Core ML state, and copies those caches out to and back in from binary16
// buffers. Every operation is serialized on the engine.
class PocketTtsStateEngine {
 public:
  class StateError : public platform::Error {
   public:
    enum class Kind { stateBufferMismatch, unsupportedStateLayout, missingOutput };
    static StateError stateBufferMismatch(const std::string& name, std::int64_t expected,
                                          std::int64_t actual);
    static StateError unsupportedStateLayout(const std::string& name);
    static StateError missingOutput(const std::string& name);
    Kind errorCase() const noexcept { return kind_; }
    const std::string& name() const noexcept { return name_; }

   private:
    StateError(Kind kind, std::string name, std::string description);
    Kind kind_;
    std::string name_;
  };

  struct Fp16Snapshot {
    std::vector<std::vector<std::uint16_t>> kBuffers;  // binary16 bits of "k_cache<i>"
    std::vector<std::vector<std::uint16_t>> vBuffers;  // binary16 bits of "v_cache<i>"
    float position = 0;
  };

  // 512 positions × 16 heads × 64 values.
  static constexpr std::int64_t bufferCount = 524288;

  PocketTtsStateEngine(PocketTtsStateModels models, int layers);

  float position() const;
  void restore(const std::vector<std::vector<std::uint16_t>>& kBuffers,
               const std::vector<std::vector<std::uint16_t>>& vBuffers, float position);
  void restore(const Fp16Snapshot& snapshot) {
    restore(snapshot.kBuffers, snapshot.vBuffers, snapshot.position);
  }
  void reset();
  Fp16Snapshot snapshot() const;
  // count × 1024 conditioning floats, 256 per call.
  void prefill(std::span<const float> embeddings, std::int64_t count);
  // Previous latent frame and noise (32 values each) → next latent frame and EOS score.
  std::pair<std::vector<float>, float> generate(std::span<const float> sequence,
                                                std::span<const float> latentInit);

  static Fp16Snapshot makeFp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layerCount);
  static bool hasContiguousStrides(std::span<const std::int64_t> shape,
                                   std::span<const std::int64_t> strides);

  // Exposed for tests: the buffer checks and strided copies.
  static void writeStateBuffer(coreml::MLMultiArray& buffer, const std::string& name,
                               std::span<const std::uint16_t> values);
  static std::vector<std::uint16_t> readStateBuffer(const coreml::MLMultiArray& buffer,
                                                    const std::string& name);

 private:
  coreml::MLMultiArray& buffer(const std::string& name) const;

  PocketTtsStateModels models_;
  std::shared_ptr<coreml::MLState> state_;
  int layers_;
  float position_ = 0;
  mutable std::mutex mutex_;
};

}  // namespace drovan
