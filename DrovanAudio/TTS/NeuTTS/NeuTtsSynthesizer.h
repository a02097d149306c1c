#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TTS/NeuTTS/NeuTtsModels.h"
#include "coreml/MLMultiArray.h"
#include "coreml/MLState.h"
#include "platform/Error.h"

namespace drovan {

// One NeuTTS-2E synthesis over loaded models: the speaker's reference is read, the prompt
// built, the prefill model run once over it, its key/value cache copied into the decode
// model's float16 state, speech tokens drawn one at a time by seeded temperature and top-K
// sampling, and their codec codes decoded to 24 kHz samples.
//
// Keeps nothing between calls: each call owns its prompt, decode state, inputs and random
// generator, so calls on several threads share only the (read-only) models. Errors of the
// prompt (NeuTtsPrompt::PromptError), of the reference file (read and JSON errors) and of
// Core ML pass through; model outputs of the wrong kind or size are SynthesisError.
class NeuTtsSynthesizer {
 public:
  class SynthesisError : public platform::Error {
   public:
    enum class Kind { missingOutput, noSpeechGenerated, invalidTopK };
    // "Model output '<name>' missing or has unexpected type".
    static SynthesisError missingOutput(const std::string& name);
    // "The language model produced no speech tokens".
    static SynthesisError noSpeechGenerated();
    // "Top-K must be at least 1 (got <topK>)": the sampler needs one slot.
    static SynthesisError invalidTopK(int topK);

    Kind errorCase() const noexcept { return kind_; }
    const std::string& payload() const noexcept { return payload_; }

   private:
    SynthesisError(Kind kind, std::string description);
    Kind kind_;
    std::string payload_;
  };

  struct Result {
    std::vector<float> samples;
    // Codes extracted from the generated tokens, before the codec's limit of 2 000.
    int codeCount = 0;
    double prefillSeconds = 0;
    double decodeSeconds = 0;
    // Tokens drawn, a final end token included.
    int generatedTokens = 0;
    double codecSeconds = 0;
  };

  explicit NeuTtsSynthesizer(NeuTtsModels models);

  Result synthesize(const std::string& text, const std::string& speaker, const std::string& emotion,
                    float temperature, int topK, std::uint64_t seed) const;

  // Draws one token id from the `topK` best scores (slots filled in score order of arrival,
  // not sorted), weighted by exp((score − best) / temperature) with temperatures at or below
  // 0.000001 acting as 0.000001, with one SplitMix64 step of `rng` per draw. Scores that are
  // not numbers and the excluded id never enter a slot. Nothing when no score entered a slot;
  // otherwise always the id of a filled slot. `topK` must be at least 1.
  static std::optional<std::int64_t> sampleTopK(std::span<const float> logits, int topK,
                                                std::optional<std::int64_t> excluding,
                                                std::uint64_t& rng, float temperature);

  // The array's elements in order as floats; float16 and float32 only (missingOutput
  // "unexpected dataType <raw code>" otherwise).
  static std::vector<float> floatValues(const coreml::MLMultiArray& array);

  // Converts layer i of `keys` and `values` (float32, 28 layers of 1 048 576 values each)
  // into the float16 state buffers "kv_k_<i>" and "kv_v_<i>". Every size, type and buffer is
  // checked before the first value is written: missingOutput names the first that does not
  // fit ("kv_k", "kv_v" or the buffer's name).
  static void copyPrefillCache(coreml::MLState& state, const coreml::MLMultiArray& keys,
                               const coreml::MLMultiArray& values);

  // Runs the codec over the first 2 000 codes at most and returns its samples.
  std::vector<float> decodeCodec(std::span<const std::int64_t> codes) const;

 private:
  NeuTtsModels models_;
};

}  // namespace drovan
