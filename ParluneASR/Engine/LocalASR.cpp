#include "Engine/LocalASR.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <system_error>
#include <utility>

#include "Engine/InstallLock.h"
#include "Engine/ParluneError.h"
#include "Engine/Recognizer.h"
#include "Fetcher/ModelFetcher.h"
#include "Shared/ASR/ASRConstants.h"
#include "Shared/Audio/AudioConverter.h"
#include "Shared/Catalogue/ModelNames.h"
#include "Shared/Catalogue/Repo.h"
#include "VAD/Silero/VadManager.h"
#include "dispatch/Task.h"

namespace parlune {
namespace fs = std::filesystem;

namespace {

constexpr double kSampleRate = drovan::ASRConstants::sampleRate;

}  // namespace

LocalASR::LocalASR(LocalEngineKind kind) : LocalASR(kind, Setup{}) {}
LocalASR::LocalASR(LocalEngineKind kind, Setup setup) : kind_(kind), setup_(std::move(setup)) {}
LocalASR::~LocalASR() = default;

bool LocalASR::installed(LocalEngineKind kind) {
  return engineFacts(kind).complete(directory(kind));
}

bool LocalASR::installed(LocalEngineKind kind, const fs::path& modelsFolder) {
  return engineFacts(kind).complete(directory(kind, modelsFolder));
}

void LocalASR::remove(LocalEngineKind kind) { removeFolder(kind, directory(kind)); }

void LocalASR::remove(LocalEngineKind kind, const fs::path& modelsFolder) {
  removeFolder(kind, directory(kind, modelsFolder));
}

void LocalASR::removeFolder(LocalEngineKind kind, const fs::path& folder) {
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

bool LocalASR::voiceActivityMissing() const {
  const fs::path vadFolder = setup_.modelsFolder / drovan::Repo(drovan::Repo::vad).folderName();
  return !fs::exists(vadFolder / drovan::ModelNames::VAD::sileroVadFile);
}

void LocalASR::fetchModels(const Progress& progress) {
  const fs::path vadFolder = setup_.modelsFolder / drovan::Repo(drovan::Repo::vad).folderName();
  const bool vadMissing = voiceActivityMissing();
  struct Job {
    fs::path folder;
    std::string variant;
    double offset;
    double scale;
  };
  std::vector<Job> jobs;
  if (vadMissing) jobs.push_back({vadFolder, "silero-vad", 0.0, 0.01});
  jobs.push_back({directory(kind_, setup_.modelsFolder), variantName(kind_),
                  vadMissing ? 0.01 : 0.0, vadMissing ? 0.99 : 1.0});

  const bool mirrorOnly = engineFacts(kind_).mirrorOnly;
  for (const Job& job : jobs) {
    try {
      ModelFetcher fetcher(
          setup_.fetching.sources,
          [&progress, &job](double fraction) {
            if (progress) progress(job.offset + fraction * job.scale);
          },
          setup_.fetching.options);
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
    std::ofstream(directory(kind_, setup_.modelsFolder) / ".complete",
                  std::ios::binary | std::ios::trunc);
  }
}

void LocalASR::prepare(const std::function<void()>& loading, const Progress& progress) {
  // The toolkit loaders below may download too, so the lock covers the whole preparation. A
  // complete set only needs reading, which a shared or read-only models folder allows: the lock
  // is then taken where it can be (to wait for another program still installing) and skipped
  // where it cannot.
  const bool complete = installed(kind_, setup_.modelsFolder) && !voiceActivityMissing();
  const InstallLock lock(setup_.modelsFolder,
                         complete ? InstallLock::Purpose::read : InstallLock::Purpose::change);
  if (!installed(kind_, setup_.modelsFolder)) fetchModels(progress);
  if (loading) loading();
  vad_ = std::make_unique<drovan::VadManager>(
      drovan::VadConfig::defaultConfig(), drovan::VadManager::ModelsFolder{setup_.modelsFolder});
  recognizer_ = loadRecognizer(kind_, setup_.modelsFolder, progress);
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
  Recognizer::Segments segments;
  segments.reserve(found.size());
  for (const auto& s : found) {
    segments.push_back({s.startTime, s.endTime});
    transcript.speech.push_back(
        {secondsToMilliseconds(s.startTime), secondsToMilliseconds(s.endTime)});
  }

  if (!recognizer_) throw ParluneError::noModel();
  // Speech regions are done with the signal: the recogniser takes it over.
  const auto tokens = recognizer_->recognize(std::move(samples), segments, langId, progress);
  transcript.words = assembleWords(tokens, language, wordMarker(kind_));
  return transcript;
}

}  // namespace parlune
