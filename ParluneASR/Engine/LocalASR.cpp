#include "Engine/LocalASR.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <system_error>
#include <utility>

#include "Audio/AudioConverter.h"
#include "Catalogue/ModelNames.h"
#include "Catalogue/Repo.h"
#include "Engine/InstallLock.h"
#include "Engine/ParluneError.h"
#include "Engines/GraniteCTC.h"
#include "Engines/ParakeetZhCTC.h"
#include "Engines/SenseVoiceAligned.h"
#include "Fetcher/ModelFetcher.h"
#include "ML/MLModelConfigurationUtils.h"
#include "Parakeet/AsrManager.h"
#include "Parakeet/AsrModels.h"
#include "SenseVoice/SenseVoiceModels.h"
#include "Silero/VadManager.h"
#include "TDT/TdtDecoderState.h"
#include "dispatch/Task.h"

namespace parlune {
namespace fs = std::filesystem;

namespace {

constexpr double kSampleRate = 16000;
// The longest input the transducer manager decodes in one window, without progress.
constexpr std::size_t kSingleWindowSamples = 240000;

drovan::DownloadProgressHandler forwardFraction(const LocalASR::Progress& progress) {
  return [progress](const drovan::DownloadProgress& p) {
    if (progress) progress(p.fractionCompleted());
  };
}

}  // namespace

LocalASR::LocalASR(LocalEngineKind kind) : LocalASR(kind, Fetching{}) {}
LocalASR::LocalASR(LocalEngineKind kind, Fetching fetching)
    : kind_(kind), fetching_(std::move(fetching)) {}
LocalASR::~LocalASR() = default;

bool LocalASR::zhModelsComplete(const fs::path& folder) {
  for (const char* name : {".complete", "Preprocessor.mlmodelc", "Encoder-v2-int8.mlmodelc",
                           "Decoder.mlmodelc", "vocab.json"}) {
    if (!fs::exists(folder / name)) return false;
  }
  return true;
}

bool LocalASR::graniteModelsComplete(const fs::path& folder) {
  return fs::exists(folder / ".complete") && fs::exists(folder / "tokenizer.json") &&
         (fs::exists(folder / "GraniteSpeech.mlmodelc") ||
          fs::exists(folder / "GraniteSpeech.mlpackage"));
}

bool LocalASR::installed(LocalEngineKind kind) {
  const fs::path folder = directory(kind);
  switch (kind) {
    case LocalEngineKind::sensevoice:
      return drovan::SenseVoiceModels::modelsExist(folder,
                                                   drovan::SenseVoiceEncoderPrecision::fp16);
    case LocalEngineKind::parakeet:
      return drovan::AsrModels::modelsExist(folder, drovan::AsrModelVersion::vantra,
                                            drovan::ParakeetEncoderPrecision::int8);
    case LocalEngineKind::parakeetJa:
      return drovan::AsrModels::modelsExist(folder, drovan::AsrModelVersion::tdtJa,
                                            drovan::ParakeetEncoderPrecision::int8);
    case LocalEngineKind::parakeetZh:
      return zhModelsComplete(folder);
    case LocalEngineKind::granite:
      return graniteModelsComplete(folder);
  }
  return false;
}

void LocalASR::remove(LocalEngineKind kind) {
  const fs::path folder = directory(kind);
  if (folder.filename() != variantName(kind)) throw ParluneError::unexpectedDir(folder.string());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder))) return;
  fs::remove_all(folder, ec);
  if (ec) {
    throw platform::Error(
        "NSCocoaErrorDomain", 513,
        "\"" + folder.filename().string() + "\" couldn't be removed: " + ec.message() + ".");
  }
}

drovan::VadSegmentationConfig LocalASR::speechRegionConfig(LocalEngineKind kind) {
  return drovan::VadSegmentationConfig(0.15, 0.3, maxSpeechSegmentSeconds(kind), 0.1, 0.3f,
                                       std::nullopt, 0.15f, 0.098, true);
}

drovan::ASRConfig LocalASR::recognitionConfig(LocalEngineKind kind) {
  drovan::TdtConfig tdt;
  tdt.includeTokenDuration = true;
  tdt.maxSymbolsPerStep = 10;
  tdt.durationBins = {0, 1, 2, 3, 4};
  tdt.blankId = kind == LocalEngineKind::parakeetJa ? 3072 : 8192;
  tdt.boundarySearchFrames = 20;
  tdt.maxTokensPerChunk = 150;
  tdt.consecutiveBlankLimit = 5;
  return drovan::ASRConfig(16000, tdt, 1024, 4, true, 480000, std::nullopt, false, true, 0.5, true);
}

void LocalASR::fetchModels(const Progress& progress) {
  const fs::path vadFolder = modelsDirectory() / drovan::Repo(drovan::Repo::vad).folderName();
  const bool vadMissing = !fs::exists(vadFolder / drovan::ModelNames::VAD::sileroVadFile);
  struct Job {
    fs::path folder;
    std::string variant;
    double offset;
    double scale;
  };
  std::vector<Job> jobs;
  if (vadMissing) jobs.push_back({vadFolder, "silero-vad", 0.0, 0.01});
  jobs.push_back(
      {directory(kind_), variantName(kind_), vadMissing ? 0.01 : 0.0, vadMissing ? 0.99 : 1.0});

  const bool mirrorOnly = kind_ == LocalEngineKind::parakeetZh || kind_ == LocalEngineKind::granite;
  for (const Job& job : jobs) {
    try {
      ModelFetcher fetcher(
          fetching_.sources,
          [&progress, &job](double fraction) {
            if (progress) progress(job.offset + fraction * job.scale);
          },
          fetching_.options);
      fetcher.fetch(job.variant, job.folder);
    } catch (const std::exception& e) {
      if (platform::isCancellation(e) || dispatch::Task::isCancelled()) {
        throw platform::CancellationError();
      }
      if (mirrorOnly) throw;
      // The hub loaders fetch whatever is still missing.
      return;
    }
  }
  if (mirrorOnly) {
    // The marker commits the fetch; failing to write it only means fetching again next time.
    std::ofstream(directory(kind_) / ".complete", std::ios::binary | std::ios::trunc);
  }
}

void LocalASR::prepare(const std::function<void()>& loading, const Progress& progress) {
  // The toolkit loaders below may download too, so the lock covers the whole preparation.
  const InstallLock lock(modelsDirectory());
  if (!installed(kind_)) fetchModels(progress);
  if (loading) loading();
  vad_ = std::make_unique<drovan::VadManager>(drovan::VadConfig::defaultConfig());
  switch (kind_) {
    case LocalEngineKind::sensevoice:
      sv_ = std::make_unique<SenseVoiceAligned>(drovan::SenseVoiceModels::downloadAndLoad(
          drovan::SenseVoiceEncoderPrecision::fp16, forwardFraction(progress)));
      break;
    case LocalEngineKind::parakeet:
    case LocalEngineKind::parakeetJa: {
      const auto version = kind_ == LocalEngineKind::parakeet ? drovan::AsrModelVersion::vantra
                                                              : drovan::AsrModelVersion::tdtJa;
      auto models = drovan::AsrModels::downloadAndLoad(std::nullopt, nullptr, version,
                                                       drovan::ParakeetEncoderPrecision::int8,
                                                       std::nullopt, forwardFraction(progress));
      auto manager = std::make_unique<drovan::AsrManager>(recognitionConfig(kind_), std::nullopt);
      manager->loadModels(models);
      asr_ = std::move(manager);
      break;
    }
    case LocalEngineKind::parakeetZh:
      zh_ = std::make_unique<ParakeetZhCTC>(directory(kind_));
      break;
    case LocalEngineKind::granite:
      granite_ = std::make_unique<GraniteCTC>(directory(kind_));
      break;
  }
}

std::vector<TimedToken> LocalASR::recognisePerSegment(
    const std::vector<float>& samples, const std::vector<std::array<double, 2>>& segments,
    const Progress& progress, const Recognise& recognise) const {
  std::vector<TimedToken> tokens;
  const auto count = static_cast<std::int64_t>(samples.size());
  const std::size_t n = segments.size();
  for (std::size_t i = 0; i < n; ++i) {
    dispatch::Task::checkCancellation();
    const std::int64_t lo =
        std::max<std::int64_t>(static_cast<std::int64_t>(segments[i][0] * kSampleRate), 0);
    const std::int64_t hi =
        std::min<std::int64_t>(count, static_cast<std::int64_t>(segments[i][1] * kSampleRate));
    if (lo < hi) {
      auto part = std::span<const float>(samples).subspan(static_cast<std::size_t>(lo),
                                                          static_cast<std::size_t>(hi - lo));
      auto found = recognise(part, static_cast<double>(lo) / kSampleRate);
      tokens.insert(tokens.end(), std::make_move_iterator(found.begin()),
                    std::make_move_iterator(found.end()));
    }
    if (progress)
      progress(static_cast<double>(i + 1) / static_cast<double>(std::max<std::size_t>(n, 1)));
  }
  return tokens;
}

std::vector<TimedToken> LocalASR::recogniseWhole(std::vector<float> samples,
                                                 const Progress& progress) {
  // Only a windowed transcription reports progress; a shorter one would leave the stream open.
  std::optional<dispatch::TaskHandle<void>> forwarding;
  if (samples.size() > kSingleWindowSamples) {
    auto stream = asr_->transcriptionProgressStream();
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
  auto state = drovan::TdtDecoderState::make(asr_->decoderLayerCount());
  drovan::ASRResult result;
  try {
    result = asr_->transcribe(std::move(samples), state, std::nullopt);
  } catch (...) {
    if (forwarding) forwarding->cancel();
    throw;
  }
  // No progress value may arrive after the transcript is returned.
  if (forwarding) forwarding->value();

  std::vector<TimedToken> tokens;
  if (result.tokenTimings) {
    tokens.reserve(result.tokenTimings->size());
    for (const auto& t : *result.tokenTimings) tokens.push_back({t.token, t.startTime, t.endTime});
  }
  return tokens;
}

LocalTranscript LocalASR::transcribe(const fs::path& file, const std::string& language,
                                     std::int32_t langId, const Progress& progress) {
  if (!vad_) throw ParluneError::noModel();

  std::vector<float> samples;
  try {
    samples = drovan::AudioConverter().resampleAudioFile(file);
  } catch (const std::exception&) {
    throw ParluneError::badAudio();
  }
  const auto count = static_cast<std::int64_t>(samples.size());

  LocalTranscript transcript;
  transcript.language = language;
  transcript.durationMs =
      static_cast<std::int64_t>(static_cast<double>(count) / kSampleRate * 1000.0);

  // Finding the speech regions of an hour takes a while and reports nothing of its own: the
  // first progress value goes out before it, so the caller sees the transcription start.
  if (progress) progress(0);
  const auto found = vad_->segmentSpeech(samples, speechRegionConfig(kind_));
  std::vector<std::array<double, 2>> segments;
  segments.reserve(found.size());
  for (const auto& s : found) {
    segments.push_back({s.startTime, s.endTime});
    transcript.speech.push_back(
        {secondsToMilliseconds(s.startTime), secondsToMilliseconds(s.endTime)});
  }

  std::vector<TimedToken> tokens;
  switch (kind_) {
    case LocalEngineKind::sensevoice:
      if (!sv_) throw ParluneError::noModel();
      tokens = recognisePerSegment(samples, segments, progress,
                                   [&](std::span<const float> part, double offset) {
                                     return sv_->transcribe(part, offset, langId);
                                   });
      break;
    case LocalEngineKind::parakeetZh:
      if (!zh_) throw ParluneError::noModel();
      tokens = recognisePerSegment(samples, segments, progress,
                                   [&](std::span<const float> part, double offset) {
                                     return zh_->transcribe(part, offset);
                                   });
      break;
    case LocalEngineKind::parakeet:
    case LocalEngineKind::parakeetJa:
      if (!asr_) throw ParluneError::noModel();
      // Speech regions are done with the signal: the manager takes it over.
      tokens = recogniseWhole(std::move(samples), progress);
      break;
    case LocalEngineKind::granite:
      if (!granite_) throw ParluneError::noModel();
      // The whole signal: the engine windows it itself and reports its own progress.
      tokens = granite_->transcribe(samples, progress, dispatch::Task::currentToken());
      break;
  }
  transcript.words = assembleWords(tokens, language, wordMarker(kind_));
  if (kind_ == LocalEngineKind::parakeet || kind_ == LocalEngineKind::parakeetJa) {
    if (progress) progress(1);
  }
  return transcript;
}

}  // namespace parlune
