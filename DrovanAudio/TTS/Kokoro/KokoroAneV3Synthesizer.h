#pragma once

#include <map>
#include <string>

#include "TTS/Kokoro/KokoroAneStageTimings.h"
#include "TTS/Kokoro/KokoroAneSynthesisResult.h"
#include "TTS/Kokoro/KokoroAneSynthesizer.h"
#include "platform/CancellationToken.h"

namespace drovan {

class KokoroAneV3Pipeline;

// One chunk of phoneme ids and one voice style to 24 kHz samples through a loaded version 3
// model chain: the request is checked, the pipeline run and its output mapped to a
// KokoroAneSynthesisResult.
//
//   auto pipeline = store->v3Pipeline();          // loaded by the store
//   auto result = KokoroAneV3Synthesizer::synthesize(input, *pipeline, token);
//
// Stateless: the pipeline is borrowed for the call. The run holds the pipeline's own lock, so
// two calls on one pipeline take turns while the store stays free for other calls. Errors:
// KokoroAneV3Error invalidInput "Expected 2...512 valid tokens, finite 256-value style and
// positive speed" unless there are 2…512 ids below 178, 128 + 128 finite style values and a
// speed in 2^-24…65504; then the run's own errors (cancellation included).
class KokoroAneV3Synthesizer {
 public:
  using Input = KokoroAneSynthesizer::Input;

  static KokoroAneSynthesisResult synthesize(const Input& input,
                                             const KokoroAneV3Pipeline& pipeline,
                                             const platform::CancellationToken& token = {});

  // A run's per-model times folded into the stage fields ("Albert*" and "Decoder_*" summed;
  // an absent key counts 0).
  static KokoroAneStageTimings stageTimings(const std::map<std::string, double>& timings);
};

}  // namespace drovan
