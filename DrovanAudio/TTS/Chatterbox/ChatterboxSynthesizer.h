#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TTS/Chatterbox/ChatterboxConstants.h"
#include "TTS/Chatterbox/ChatterboxModels.h"
#include "TTS/Chatterbox/ChatterboxRandom.h"
#include "coreml/MLMultiArray.h"
#include "coreml/MLState.h"

namespace drovan {

// The sizes the generation loop takes from its models. The product always runs with the
// published values; tests scale the large ones down to run tiny models. Token ids, the 8 194
// logits per guidance batch, three alignment heads, 80 mel bins, 480 samples per mel frame,
// nine HiFT harmonics and the 192-value speaker embedding are fixed.
struct ChatterboxGeometry {
  int prefillLength = ChatterboxConstants::prefillLength;
  int maxContext = ChatterboxConstants::maxContext;
  int hiddenSize = ChatterboxConstants::hiddenSize;
  int layerCount = ChatterboxConstants::layerCount;
  // Values of one layer's key (or value) cache: batch 2 × heads × context × head width.
  std::int64_t kvLayerSize = std::int64_t{2} * ChatterboxConstants::kvHeads *
                             ChatterboxConstants::maxContext * ChatterboxConstants::headDim;
  int maxNewTokens = ChatterboxConstants::maxNewTokens;
  int flowTokenBucket = ChatterboxConstants::flowTokenBucket;
  int melFrameBucket = ChatterboxConstants::melFrameBucket;
};

// Turns one text in a supported language into 24 kHz mono samples with a loaded model set:
// normalization and tokenization, a prefill of the T3 model over the voice conditioning, the
// text and two start-of-speech rows, its key/value cache copied into the stateful decode
// model, one speech token per decode step with classifier-free guidance, alignment-driven
// stop control and seeded sampling, then the flow model, the HiFT vocoder, a trim and a
// 20 ms fade-in after 20 ms of silence.
//
// Keeps nothing between calls; a call runs on the caller's thread. Every failure is a
// ChatterboxError (model outputs smaller than their layouts are processingFailed naming the
// output); errors of Core ML pass through. The same inputs and seed give the same samples.
class ChatterboxSynthesizer {
 public:
  struct Parameters {
    float cfgWeight = ChatterboxConstants::cfgWeight;
    float temperature = ChatterboxConstants::temperature;
    float repetitionPenalty = ChatterboxConstants::repetitionPenalty;
    float minP = ChatterboxConstants::minP;
    float topP = ChatterboxConstants::topP;
    std::uint64_t seed = 0;
  };

  struct Result {
    std::vector<float> samples;
    int tokenCount = 0;
    double prefillSeconds = 0;
    double decodeSeconds = 0;
    // Tokens sampled, the stop token included.
    int decodeSteps = 0;
    double flowSeconds = 0;
    double vocoderSeconds = 0;
  };

  explicit ChatterboxSynthesizer(ChatterboxModels models, ChatterboxGeometry geometry = {});

  Result synthesize(const std::string& text, const std::string& language,
                    const Parameters& parameters) const;

  // The prefill input [2, prefillLength, hiddenSize]: conditioning rows, then text rows (text
  // and position embeddings in batch 0, positions alone in batch 1), then two start-of-speech
  // rows; zeros after.
  std::vector<float> buildPrefillEmbeddings(const std::vector<int>& textTokens) const;

  // Copies layer i of the prefill's "kv_k" and "kv_v" into the state buffers "kv_k_<i>" and
  // "kv_v_<i>" (float16, at least one layer's values each, else processingFailed).
  void loadPrefillCache(coreml::MLState& state, const coreml::MLMultiArray& keys,
                        const coreml::MLMultiArray& values) const;

  // Steps shared with the Nano loop. The flow model's inputs: "tokens" [1, tokenBucket] (the
  // voice's prompt tokens, then `speech`, then zeros), "token_len", "prompt_len", "prompt_feat"
  // [1, frames, 80], "embedding" [1, 192] and "z" [1, 80, frames] with one normal draw per bin
  // (outer) and frame (inner) for the first 2 × (prompt + speech) frames.
  static std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> flowInputs(
      const ChatterboxTables::Voice& voice, const std::vector<std::int32_t>& speech,
      std::int64_t tokenBucket, std::int64_t frames, ChatterboxRandom& generator);
  // The vocoder's "phase_vec" [1, 9, 1] (0, then eight uniform phases in [-pi, pi)) and
  // "noise" [1, 9, frames × 480] of normal draws.
  static std::pair<std::shared_ptr<coreml::MLMultiArray>, std::shared_ptr<coreml::MLMultiArray>>
  vocoderPhaseAndNoise(std::int64_t frames, ChatterboxRandom& generator);

  // Drops samples beyond `frames` mel frames, silences the first frame and ramps the second
  // in along a raised cosine.
  static void trimAndFade(std::vector<float>& samples, std::int64_t frames);

  const ChatterboxGeometry& geometry() const noexcept { return geometry_; }

 private:
  ChatterboxModels models_;
  ChatterboxGeometry geometry_;
};

}  // namespace drovan
