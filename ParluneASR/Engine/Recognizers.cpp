// One adapter per engine behind the Recognizer interface, and the loader that picks one.
#include <algorithm>
#include <optional>
#include <span>

#include "ASR/Parakeet/AsrManager.h"
#include "ASR/Parakeet/AsrModels.h"
#include "ASR/SenseVoice/SenseVoiceModels.h"
#include "ASR/TDT/TdtDecoderState.h"
#include "Engine/LocalASR.h"
#include "Engine/Recognizer.h"
#include "Engines/GraniteCTC.h"
#include "Engines/ParakeetZhCTC.h"
#include "Engines/SenseVoiceAligned.h"
#include "Shared/ASR/ASRConstants.h"
#include "Shared/ModelHub/DownloadProgress.h"
#include "dispatch/Task.h"

namespace parlune {
namespace {

// Held as a double so that both the seconds-to-samples products and the division back to seconds
// are done in floating point.
constexpr double kSampleRate = drovan::ASRConstants::sampleRate;

// The returned handler keeps its own copy of `progress`, so it does not depend on the caller's
// reference staying alive. An empty function is allowed and makes the handler do nothing.
drovan::DownloadProgressHandler forwardFraction(const Recognizer::Progress& progress) {
  return [progress](const drovan::DownloadProgress& p) {
    if (progress) progress(p.fractionCompleted());
  };
}

// The engines that hear one speech region at a time; progress is the share of regions done.
class SegmentRecognizer : public Recognizer {
 public:
  std::vector<TextToken> recognize(std::vector<float> samples, const Segments& segments,
                                   std::int32_t langId, const Progress& progress) final {
    std::vector<TextToken> tokens;
    const auto count = static_cast<std::int64_t>(samples.size());
    const std::size_t n = segments.size();
    for (std::size_t i = 0; i < n; ++i) {
      // Checked before each region, so a cancelled task starts no further region, and the tokens
      // gathered so far go with the exception.
      dispatch::Task::checkCancellation();
      // Seconds become sample indices by truncation and are then clamped to the signal: at 16 kHz
      // the region [1.5, 2.0] covers samples 24000 up to, but not including, 32000.
      const std::int64_t lo =
          std::max<std::int64_t>(static_cast<std::int64_t>(segments[i][0] * kSampleRate), 0);
      const std::int64_t hi =
          std::min<std::int64_t>(count, static_cast<std::int64_t>(segments[i][1] * kSampleRate));
      // A region that is empty after clamping, for instance one that starts past the end of the
      // file, yields no tokens but still counts as done in the progress below.
      if (lo < hi) {
        auto part = std::span<const float>(samples).subspan(static_cast<std::size_t>(lo),
                                                            static_cast<std::size_t>(hi - lo));
        // The offset is computed from the clamped sample index, not from the region's own start,
        // so that token times match the samples really handed over.
        auto found = recognizeSegment(part, static_cast<double>(lo) / kSampleRate, langId);
        tokens.insert(tokens.end(), std::make_move_iterator(found.begin()),
                      std::make_move_iterator(found.end()));
      }
      // Four regions report 0.25, 0.5, 0.75 and 1. Without regions the loop does not run and
      // nothing is reported.
      if (progress)
        progress(static_cast<double>(i + 1) / static_cast<double>(std::max<std::size_t>(n, 1)));
    }
    return tokens;
  }

 protected:
  // One region; `offset` is its first sample in seconds from the start of the file.
  virtual std::vector<TextToken> recognizeSegment(std::span<const float> part, double offset,
                                                  std::int32_t langId) const = 0;
};

class SenseVoiceRecognizer final : public SegmentRecognizer {
 public:
  explicit SenseVoiceRecognizer(drovan::SenseVoiceModels models) : engine_(std::move(models)) {}

 private:
  // The only adapter here that passes the language id on to its engine.
  std::vector<TextToken> recognizeSegment(std::span<const float> part, double offset,
                                          std::int32_t langId) const override {
    return engine_.transcribe(part, offset, langId);
  }
  SenseVoiceAligned engine_;
};

class ParakeetZhRecognizer final : public SegmentRecognizer {
 public:
  explicit ParakeetZhRecognizer(const std::filesystem::path& folder) : engine_(folder) {}

 private:
  std::vector<TextToken> recognizeSegment(std::span<const float> part, double offset,
                                          std::int32_t) const override {
    return engine_.transcribe(part, offset);
  }
  ParakeetZhCTC engine_;
};

// Windows the whole file itself and reports its own progress.
class GraniteRecognizer final : public Recognizer {
 public:
  explicit GraniteRecognizer(const std::filesystem::path& folder) : engine_(folder) {}

  // Regions and language id are ignored. The engine gets the calling task's cancellation token
  // explicitly, and `samples` lives in this frame for as long as the engine reads it.
  std::vector<TextToken> recognize(std::vector<float> samples, const Segments&, std::int32_t,
                                   const Progress& progress) override {
    return engine_.transcribe(samples, progress, dispatch::Task::currentToken());
  }

 private:
  GraniteCTC engine_;
};

// The whole signal through the transducer manager, which windows long input itself.
class TransducerRecognizer final : public Recognizer {
 public:
  explicit TransducerRecognizer(std::unique_ptr<drovan::AsrManager> manager)
      : manager_(std::move(manager)) {}

  std::vector<TextToken> recognize(std::vector<float> samples, const Segments&, std::int32_t,
                                   const Progress& progress) override {
    // Tokens come from the timings alone: a result without timings gives an empty list, even if it
    // carries text.
    const auto result = transcribeForwardingProgress(std::move(samples), progress);
    std::vector<TextToken> tokens;
    if (result.tokenTimings) {
      tokens.reserve(result.tokenTimings->size());
      for (const auto& t : *result.tokenTimings)
        tokens.push_back({t.token, t.startTime, t.endTime});
    }
    // Short input opens no progress stream, so this call is what reports completion for it.
    if (progress) progress(1);
    return tokens;
  }

 private:
  // Opens the progress stream before the transcription starts, forwards its values from a separate
  // task, and joins that task before returning. The callback therefore runs outside the calling
  // task while the transcription is under way.
  drovan::ASRResult transcribeForwardingProgress(std::vector<float> samples,
                                                 const Progress& progress) {
    // Only a windowed transcription reports progress; a shorter one would leave the stream
    // open.
    std::optional<dispatch::TaskHandle<void>> forwarding;
    if (samples.size() > static_cast<std::size_t>(drovan::ASRConstants::maxModelSamples)) {
      auto stream = manager_->transcriptionProgressStream();
      // Stream and callback are captured by value because the task runs independently of this
      // scope.
      forwarding = dispatch::TaskHandle<void>::run([stream, progress] {
        try {
          while (auto fraction = stream.next()) {
            if (progress) progress(*fraction);
          }
        } catch (...) {
          // A failed run ends the forwarding; the transcription reports the failure.
        }
      });
    }
    // A new decoder state for each call, so nothing decoded in one file carries over into the
    // next. Its size comes from the manager, which must have its models loaded by then.
    auto state = drovan::TdtDecoderState::make(manager_->decoderLayerCount());
    drovan::ASRResult result;
    try {
      result = manager_->transcribe(std::move(samples), state, std::nullopt);
    } catch (...) {
      // A failed run has no transcript to wait for, so the forwarding is cancelled instead of
      // joined and the original exception goes on to the caller.
      if (forwarding) forwarding->cancel();
      throw;
    }
    // No progress value may arrive after the transcript is returned.
    if (forwarding) forwarding->value();
    return result;
  }

  std::unique_ptr<drovan::AsrManager> manager_;
};

// Fetches and loads a transducer model set in `folder` and wraps it in a ready manager. Only
// parakeetJa selects the Japanese version; another kind passed here would get the default branch.
std::unique_ptr<Recognizer> loadTransducer(LocalEngineKind kind,
                                           const std::filesystem::path& folder,
                                           const Recognizer::Progress& progress) {
  const auto version = kind == LocalEngineKind::parakeetJa ? drovan::AsrModelVersion::tdtJa
                                                           : drovan::AsrModelVersion::vantra;
  auto models = drovan::AsrModels::downloadAndLoad(folder, nullptr, version,
                                                   drovan::ParakeetEncoderPrecision::int8,
                                                   std::nullopt, forwardFraction(progress));
  auto manager =
      std::make_unique<drovan::AsrManager>(LocalASR::recognitionConfig(kind), std::nullopt);
  // Has to come before the first recognize, which asks the manager for its decoder layer count.
  manager->loadModels(models);
  return std::make_unique<TransducerRecognizer>(std::move(manager));
}

}  // namespace

// The SenseVoice loader is given the models directory itself, while the other branches are given
// the kind's own folder inside it. Only the SenseVoice and transducer branches use `progress`; the
// other two constructors report nothing.
std::unique_ptr<Recognizer> loadRecognizer(LocalEngineKind kind,
                                           const std::filesystem::path& modelsFolder,
                                           const Recognizer::Progress& progress) {
  switch (kind) {
    case LocalEngineKind::sensevoice:
      return std::make_unique<SenseVoiceRecognizer>(drovan::SenseVoiceModels::downloadAndLoad(
          drovan::SenseVoiceEncoderPrecision::fp16, forwardFraction(progress), modelsFolder));
    case LocalEngineKind::parakeet:
    case LocalEngineKind::parakeetJa:
      return loadTransducer(kind, directory(kind, modelsFolder), progress);
    case LocalEngineKind::parakeetZh:
      return std::make_unique<ParakeetZhRecognizer>(directory(kind, modelsFolder));
    case LocalEngineKind::granite:
      return std::make_unique<GraniteRecognizer>(directory(kind, modelsFolder));
  }
  // Reached only by a value outside the enumerators, since the switch handles all five kinds.
  return nullptr;
}

}  // namespace parlune
