#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "TTS/PocketTTS/PocketTtsStateEngine.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallConstants.h"
#include "TTS/PocketTtsSmall/PocketTtsSmallModels.h"
#include "platform/Error.h"

namespace coreml {
class MLMultiArray;
class MLState;
}  // namespace coreml

namespace drovan {

// Runs one compact pack's models for one session: its own Core ML state object (the
// key/value cache "k_cache<i>"/"v_cache<i>" and, for fp16Fused, the Mimi buffers), the cache
// position, the Mimi frame counter and the Mimi convolution tensors carried from frame to
// frame. The loaded models are shared with other engines; nothing else is.
//
//   PocketTtsSmallEngine engine(models, constants);
//   engine.restoreKVCache(voiceSnapshot);
//   engine.prefill(constants->embed(ids), ids.size());
//   auto frame = engine.step(latent, noise);   // next latent, audio samples, EOS logit
//
// Every operation is serialized on the engine (the session issues one at a time). Errors:
// EngineError for missing or mis-shaped models, outputs and state buffers, PocketTTSError
// processingFailed for the capacity limits, Core ML errors unchanged.
class PocketTtsSmallEngine {
 public:
  class EngineError : public platform::Error {
   public:
    enum class Kind {
      missingOutput,
      stateBufferMismatch,
      unsupportedStateLayout,
      perFrameModelMissing,
      unexpectedInput,
      outputShapeMismatch,
      phaseOutOfRange,
    };
    static EngineError missingOutput(const std::string& name);
    static EngineError stateBufferMismatch(const std::string& name, std::int64_t expected,
                                           std::int64_t actual);
    static EngineError unsupportedStateLayout(const std::string& name);
    static EngineError perFrameModelMissing(PocketTtsSmallMimiPrecision precision);
    static EngineError unexpectedInput(const std::string& name);
    static EngineError outputShapeMismatch(const std::string& name, std::int64_t expected,
                                           std::int64_t actual);
    static EngineError phaseOutOfRange(std::int64_t phase, std::int64_t phases);
    Kind errorCase() const noexcept { return kind_; }

   private:
    EngineError(Kind kind, std::string description);
    Kind kind_;
  };

  using Snapshot = PocketTtsStateEngine::Fp16Snapshot;
  using ConstantsRef = std::shared_ptr<const PocketTtsSmallConstants>;

  struct StepResult {
    std::vector<float> latent;  // ldim values
    std::vector<float> audio;   // frameSize samples
    float eos = 0;              // end-of-speech logit
  };

  PocketTtsSmallEngine(PocketTtsSmallModels models, ConstantsRef constants);
  ~PocketTtsSmallEngine();

  // `count` rows of dModel values from `rows`, condPrefillTMax rows per prediction.
  void prefill(std::span<const float> rows, std::int64_t count);
  // One generation step from the previous latent and a noise vector (each padded with
  // zeros or cut to ldim).
  StepResult step(std::span<const float> sequence, std::span<const float> noise);
  void resetMimiState();
  void resetKVCache();
  void restoreKVCache(const Snapshot& snapshot);
  Snapshot snapshotKVCache();
  // A snapshot voice as binary16 cache buffers of this pack; the state is not touched.
  Snapshot voiceSnapshot(const PocketTtsSmallVoice& voice) const;

  float position() const;
  std::int64_t mimiFrame() const;

 private:
  using ArrayRef = std::shared_ptr<coreml::MLMultiArray>;
  void resetConvState();
  void writeBuffer(const std::string& name, std::span<const std::uint16_t> values);
  std::vector<std::uint16_t> readBuffer(const std::string& name) const;
  std::int64_t cacheBufferCount() const;

  PocketTtsSmallModels models_;
  ConstantsRef constants_;
  std::shared_ptr<coreml::MLState> state_;
  float position_ = 0;
  std::int64_t mimiFrame_ = 0;
  std::map<std::string, ArrayRef> convState_;
  std::map<std::string, std::vector<std::int64_t>> convSpec_;
  std::vector<std::string> convNames_;  // keys of convSpec_, ascending
  mutable std::mutex mutex_;
};

}  // namespace drovan
