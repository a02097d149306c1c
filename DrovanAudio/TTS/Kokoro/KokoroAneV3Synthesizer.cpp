/*
 * Takes one request from raw ids and style halves to a finished result. The two halves are joined
 * first, so the check and the pipeline see the same 256-value row. The check comes before the
 * lock, because the pipeline relies on its caller for argument ranges and a bad request should not
 * wait for a running one. The run's output is then moved across and its per-model times folded
 * into stage fields.
 */
#include "TTS/Kokoro/KokoroAneV3Synthesizer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "TTS/Kokoro/KokoroAneV3Error.h"
#include "TTS/Kokoro/KokoroAneV3Pipeline.h"

namespace drovan {
namespace {

constexpr std::size_t maxIds = 512;
constexpr std::uint32_t vocabularySize = 178;

bool acceptable(const KokoroAneV3Synthesizer::Input& input, const std::vector<float>& style) {
  const auto& ids = input.inputIds;
  const bool idsValid = ids.size() >= 2 && ids.size() <= maxIds &&
                        std::all_of(ids.begin(), ids.end(), [](std::int32_t id) {
                          // The unsigned cast makes one comparison cover both ends: -1 becomes
                          // 4294967295 and fails just as 178 does, while 0 and 177 pass.
                          return static_cast<std::uint32_t>(id) < vocabularySize;
                        });
  const bool styleValid =
      style.size() == 256 &&
      std::all_of(style.begin(), style.end(), [](float v) { return std::isfinite(v); });
  // The positive range of a half-precision float, which the speed input is.
  const bool speedValid =
      std::isfinite(input.speed) && input.speed >= 0x1p-24f && input.speed <= 65504.0f;
  return idsValid && styleValid && speedValid;
}

}  // namespace

KokoroAneSynthesisResult KokoroAneV3Synthesizer::synthesize(
    const Input& input, const KokoroAneV3Pipeline& pipeline,
    const platform::CancellationToken& token) {
  // A voice-pack row stores the timbre half first.
  std::vector<float> style(input.styleTimbre.begin(), input.styleTimbre.end());
  // Appended second so that these values land at 128…255, where the pipeline expects the style
  // half.
  style.insert(style.end(), input.styleS.begin(), input.styleS.end());
  if (!acceptable(input, style)) {
    throw KokoroAneV3Error::invalidInput(
        "Expected 2...512 valid tokens, finite 256-value style and positive speed");
  }
  const std::vector<KokoroAnePauses::Span> pauses(input.pauses.begin(), input.pauses.end());
  // Declared outside the block so the lock is released as soon as the run ends; the mapping below
  // needs only this local value.
  KokoroAneV3Pipeline::Result run;
  {
    std::lock_guard hold(pipeline.lock());
    run = pipeline.run(input.inputIds, style, pauses, input.speed, token);
  }
  KokoroAneSynthesisResult result;
  result.samples = std::move(run.samples);
  result.sampleRate = 24000;
  result.encoderTokens = static_cast<std::int64_t>(input.inputIds.size());
  result.acousticFrames = run.acousticFrames;
  result.inputIds.assign(input.inputIds.begin(), input.inputIds.end());
  result.predictedDurations = std::move(run.predictedDurations);
  // The request arrives as ids, so there is no text or phoneme string to report.
  result.normalizedText = std::nullopt;
  result.phonemes = "";
  result.timings = stageTimings(run.timings);
  result.usedFastVocoder = run.usedFastVocoder;
  return result;
}

KokoroAneStageTimings KokoroAneV3Synthesizer::stageTimings(
    const std::map<std::string, double>& timings) {
  KokoroAneStageTimings folded;
  // Uses find because the map is const and a missing model must read as 0, not as an error.
  auto value = [&](const char* key) {
    const auto it = timings.find(key);
    return it == timings.end() ? 0.0 : it->second;
  };
  // Bucketed models carry their size in the key, so they are matched by prefix: "Albert_64" at 5
  // ms and "Decoder_200" at 12 ms give albert 5 and decoder 12. "PostAlbert" does not start with
  // "Albert_", so it is not counted here as well.
  for (const auto& [key, ms] : timings) {
    if (key == "Albert" || key.starts_with("Albert_")) folded.albert += ms;
    if (key.starts_with("Decoder_")) folded.decoder += ms;
  }
  folded.postAlbert = value("PostAlbert");
  folded.alignment = value("Alignment");
  folded.prosody = value("Prosody");
  folded.noise = value("Noise");
  folded.vocoder = value("Vocoder");
  folded.tail = value("Tail");
  folded.nativeSource = value("NativeSource");
  folded.generator = value("SourceGenerator");
  return folded;
}

}  // namespace drovan
