/*
 * Runs whole-recording diarization from model loading to the finished result. The process()
 * overloads wrap their input as an audio source, then call prepare(), where a segmentation worker
 * feeds windows through a stream to an embedding worker, and pass its output to cluster(). The
 * models and the span embedder are shared state set together by initialize(). prepare() and
 * embedSpans() load missing models themselves, whereas cluster() throws without them.
 */
#include "Diarizer/Offline/OfflineDiarizerManager.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>

#include "Diarizer/Offline/OfflineClusteringStage.h"
#include "Diarizer/Offline/OfflineDiarizationError.h"
#include "Diarizer/Offline/OfflineEmbeddingExtractor.h"
#include "Diarizer/Offline/OfflinePreparationWorkers.h"
#include "Diarizer/Offline/PLDATransform.h"
#include "Shared/Audio/ArrayAudioSampleSource.h"
#include "Shared/Audio/AudioSourceFactory.h"
#include "Shared/Catalogue/Repo.h"
#include "Shared/ML/ANEMemoryUtils.h"
#include "Shared/ML/ZeroCopyDiarizerFeatureProvider.h"
#include "Shared/ModelHub/ModelHub.h"
#include "Shared/ModelHub/RetryPolicy.h"
#include "dispatch/TaskGroup.h"
#include "foundation/NumberText.h"
#include "host/HostInfo.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Where the crash of the operating system's CPU path is tracked for users of the toolkit.
constexpr const char* kBnnsCrashReport = "https://github.com/DrovanInference/DrovanAudio/issues";

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The platform::Error handler stands first so that its description() is preferred to what(). The
// pointer must not be null, as rethrowing a null exception pointer is undefined; callers pass the
// exception they are handling.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::Error& e) {
    return e.description();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Removes the repository folder inside the working directory, if anything is there.
void purgeCachedRepository(const fs::path& directory) {
  const fs::path folder = directory / Repo(Repo::diarizer).folderName();
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link also counts as present and is
  // removed. The error code keeps this test from throwing, but remove_all can throw, and callers
  // catch that.
  if (!fs::exists(fs::symlink_status(folder, ec))) return;
  fs::remove_all(folder);
}

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : config_(std::move(config)) {}

// Stores the models before building the span embedder, which is created from the stored copy.
// Calling it again replaces both. The operating system warning is only logged and does not stop
// the setup.
void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
  if (host::HostInfo::operatingSystemVersion().majorVersion == 14) {
    logger_.warning(
        std::string("macOS 14 has a known Apple BNNS bug that can crash offline diarization "
                    "(EXC_BAD_ACCESS in libBNNS) when predictions run on the BNNS CPU path. "
                    "Reproduced 1200/1200 with .cpuAndNeuralEngine on hosts without an ANE; "
                    "serialization does not help. GPU-enabled routing (.all) is reported to stop "
                    "reproduction but is unverified. Fixed in macOS 15. See ") +
        kBnnsCrashReport);
  }
  models_ = std::move(models);
  spanEmbedder_ = std::make_shared<OfflineSpanEmbedder>(*models_, config_);
  logger_.info("Offline diarizer models initialized");
}

// Loads the models into the manager, with one fallback. If the first attempt fails for a reason a
// fresh download might cure, the cached repository is removed and the load repeated once;
// otherwise the error goes straight to the caller and the cache stays.
void OfflineDiarizerManager::prepareModels(
    const std::optional<fs::path>& directory,
    std::shared_ptr<coreml::MLModelConfiguration> configuration, bool forceRedownload) {
  // Once models are present, the directory and configuration arguments have no effect unless a
  // reload is forced.
  if (!forceRedownload && models_) {
    logger_.debug("Offline diarizer models already prepared; skipping load");
    return;
  }
  // A relative directory is resolved against the current one, once, so that purging and loading
  // work on the same folder.
  const fs::path folder =
      fs::absolute(directory.value_or(OfflineDiarizerModels::defaultModelsDirectory()))
          .lexically_normal();
  if (forceRedownload) {
    // A failed purge is only logged, and the load below then runs with whatever is still in the
    // folder.
    try {
      purgeCachedRepository(folder);
    } catch (const std::exception&) {
      logger_.warning("Failed to purge diarizer cache during forced reload: " +
                      describe(std::current_exception()));
    }
  }
  const auto load = [&] { return OfflineDiarizerModels::load(folder, configuration); };
  try {
    // prewarm() handles its own std::exception failures, so an invalid configuration or a failed
    // trial prediction does not make this attempt count as a failed load and cost a new download.
    auto loaded = load();
    initialize(loaded);
    prewarm(loaded);
    logger_.info("Offline diarizer models loaded from " + folder.string());
    return;
  } catch (...) {
    const auto error = std::current_exception();
    // The folder also holds the chunked diarizer's models: removing it cannot help when the
    // failure was a cancellation or a passing network fault, and offline nothing could be
    // fetched again. The hub keeps its cache in the same cases.
    if (ModelHub::offlineMode()) {
      logger_.warning("Offline mode: load failed and re-download blocked. " + describe(error));
      throw;
    }
    if (RetryPolicy::isCancellation(error)) {
      logger_.info("Load cancelled; preserving model cache. " + describe(error));
      throw;
    }
    if (RetryPolicy::isTransient(error)) {
      logger_.warning(
          "Load failed with transient network error; preserving model cache for resume. " +
          describe(error));
      throw;
    }
    // Only failures that are none of the three cases above get here and go on to the fallback.
    logger_.error("Initial offline diarizer model load failed: " + describe(error));
  }
  logger_.info("Attempting fallback download and compilation");
  try {
    purgeCachedRepository(folder);
  } catch (const std::exception&) {
    logger_.warning("Failed to remove cached diarizer repo before fallback: " +
                    describe(std::current_exception()));
  }
  // There is no third attempt: an error here is logged and reaches the caller unchanged.
  try {
    auto loaded = load();
    initialize(loaded);
    prewarm(loaded);
    logger_.info("Fallback download + compile completed in " +
                 foundation::stringFormat("%.2f", loaded.compilationDuration) + "s at " +
                 folder.string());
  } catch (...) {
    logger_.error("Fallback offline diarizer model load failed: " +
                  describe(std::current_exception()));
    throw;
  }
}

// Runs the models once on silence so that first-use costs fall here and not in the first
// recording. The two halves catch their errors separately, so the embedding models are still
// warmed when segmentation fails. Nothing in the manager changes.
void OfflineDiarizerManager::prewarm(const OfflineDiarizerModels& models) const {
  // The window's sample count is only meaningful for a configuration that validates.
  try {
    config_.validate();
  } catch (const std::exception&) {
    const std::string reason = describe(std::current_exception());
    logger_.debug("Segmentation prewarm skipped: " + reason);
    logger_.debug("Embedding prewarm skipped: " + reason);
    return;
  }
  const std::int64_t window = config_.samplesPerWindow();
  auto start = Clock::now();
  try {
    auto audio = ANEMemoryUtils::createAlignedArray({1, 1, window},
                                                    coreml::MLMultiArrayDataType::float32, true);
    const ZeroCopyDiarizerFeatureProvider input({{"audio", coreml::MLFeatureValue::make(audio)}});
    // The prediction's output is dropped, since running the model is the whole purpose.
    models.segmentationModel->prediction(input, coreml::MLPredictionOptions{},
                                         dispatch::Task::currentToken());
    logger_.debug("Segmentation model prewarmed in " +
                  foundation::stringFormat("%.3f", secondsSince(start)) + "s");
  } catch (const std::exception&) {
    logger_.debug("Segmentation prewarm skipped: " + describe(std::current_exception()));
  }
  start = Clock::now();
  try {
    const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                              PLDATransform(models.pldaRhoModel, models.pldaPsi),
                                              config_);
    // The smallest input the extractor can take as speech: one window with one frame and one
    // speaker at full weight. The frame lasts the whole window, so it covers the complete silent
    // buffer.
    SegmentationOutput silence;
    silence.logProbs = {{{0.0f}}};
    silence.speakerWeights = {{{1.0f}}};
    silence.numChunks = 1;
    silence.numFrames = 1;
    silence.numSpeakers = 1;
    silence.chunkOffsets = {0.0};
    silence.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    extractor.extractEmbeddings(std::vector<float>(static_cast<std::size_t>(window), 0.0f),
                                silence);
    logger_.debug("Embedding stack prewarmed in " +
                  foundation::stringFormat("%.3f", secondsSince(start)) + "s");
  } catch (const std::exception&) {
    logger_.debug("Embedding prewarm skipped: " + describe(std::current_exception()));
  }
}

void OfflineDiarizerManager::loadModelsIfNeeded() {
  if (!models_) prepareModels();
  // Covers the case that loading returned without an error yet left no models, so code after this
  // call may dereference models_.
  if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
}

DiarizationResult OfflineDiarizerManager::process(std::vector<float> audio,
                                                  const ProgressCallback& progress) {
  return cluster(prepare(std::move(audio), progress));
}

DiarizationResult OfflineDiarizerManager::process(
    std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
    const ProgressCallback& progress) {
  return cluster(prepare(std::move(audioSource), audioLoadingSeconds, progress));
}

// Reads the file through a disk-backed source, which must stay usable until cluster() has
// returned, because re-embedding may read spans of it again. cleanup() therefore comes after
// clustering, and on both the normal and the failing path.
DiarizationResult OfflineDiarizerManager::process(const fs::path& audioFile,
                                                  const ProgressCallback& progress) {
  const AudioSourceFactory factory;
  auto made = factory.makeDiskBackedSource(audioFile, config_.segmentation.sampleRate);
  auto source = std::make_shared<const DiskBackedAudioSampleSource>(std::move(made.source));
  try {
    auto result = cluster(prepare(source, made.loadDuration, progress));
    source->cleanup();
    return result;
  } catch (...) {
    source->cleanup();
    throw;
  }
}

// Samples already in memory have no loading time, hence the 0.
PreparedDiarization OfflineDiarizerManager::prepare(std::vector<float> audio,
                                                    const ProgressCallback& progress) {
  return prepare(std::make_shared<const ArrayAudioSampleSource>(std::move(audio)), 0, progress);
}

PreparedDiarization OfflineDiarizerManager::prepare(
    std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
    const ProgressCallback& progress) {
  // Validation comes before loading, so a bad setting fails at once and not after a possible
  // download. It also has to precede samplesPerStep() below.
  config_.validate();
  loadModelsIfNeeded();
  if (!audioSource) {
    throw OfflineDiarizationError::processingFailed("No audio source to diarize");
  }

  const auto start = Clock::now();
  const std::int64_t step = config_.samplesPerStep();
  // Division rounded up: 100000 samples at a step of 32000 give 131999 / 32000 = 4 windows. Empty
  // audio gives 0, which the clamp raises to 1, and the upper limit keeps the count within an int.
  const std::int64_t chunks = (audioSource->sampleCount() + step - 1) / step;
  const int totalChunks = static_cast<int>(std::clamp<std::int64_t>(chunks, 1, INT32_MAX));

  // The segmentation worker writes to the continuation and the embedding worker reads the stream,
  // so embeddings can start before segmentation is complete.
  auto [stream, continuation] = SegmentationChunkStream::makeStream();
  std::optional<OfflinePreparationWorkerResult> segmentation, embeddings;
  std::exception_ptr failure;
  {
    dispatch::TaskGroup<OfflinePreparationWorkerResult> group(2);
    // Both tasks get their own copies of the models and configuration but refer to the source,
    // progress callback and stream ends by reference. The loop below must therefore collect both
    // before these locals go away.
    group.addTask([&, models = *models_, config = config_] {
      return runSegmentationWorker(*audioSource, models, config, progress, totalChunks,
                                   continuation);
    });
    group.addTask([&, models = *models_, config = config_] {
      return runEmbeddingWorker(models, config, *audioSource, stream);
    });
    for (;;) {
      try {
        auto next = group.next();
        if (!next) break;
        // Results arrive in order of completion, not of submission, so the kind decides which slot
        // is filled.
        auto& slot = next->kind == OfflinePreparationWorkerResult::Kind::segmentation ? segmentation
                                                                                      : embeddings;
        slot = std::move(*next);
      } catch (...) {
        // The first failure ends the other worker too: the group is cancelled and the
        // stream ends with the error, so the consumer does not wait for windows forever.
        failure = std::current_exception();
        group.cancelAll();
        continuation.finish(failure);
        // Waits for the remaining worker and discards its error, which is usually just a
        // consequence of the first one.
        for (;;) {
          try {
            if (!group.next()) break;
          } catch (...) {
          }
        }
        break;
      }
    }
  }
  // Rethrown only after the group's scope has closed, when no task uses the locals any more.
  if (failure) std::rethrow_exception(failure);
  if (!segmentation || !embeddings) {
    throw OfflineDiarizationError::processingFailed(
        "Offline preparation workers ended without complete results");
  }

  logger_.debug("Segmentation completed in " +
                foundation::doubleDescription(segmentation->seconds) + "s (async)");
  logger_.debug("Embedding extraction produced " + std::to_string(embeddings->embeddings.size()) +
                " vectors in " + foundation::doubleDescription(embeddings->seconds) + "s (async)");

  PreparedDiarization prepared;
  // The source can be moved only now, because the workers read it through a reference to this
  // pointer. The prepared value keeps it alive for later re-embedding.
  prepared.audioSource = std::move(audioSource);
  prepared.segmentation = std::move(segmentation->segmentation);
  prepared.timedEmbeddings = std::move(embeddings->embeddings);
  prepared.audioLoadingSeconds = audioLoadingSeconds;
  prepared.segmentationSeconds = segmentation->seconds;
  prepared.embeddingExtractionSeconds = embeddings->seconds;
  // Wall time of both workers together. They overlap, so this can be less than the sum of the two
  // durations above.
  prepared.prepareWallSeconds = secondsSince(start);
  return prepared;
}

// Sets up a new stage from the current configuration and models on each call. The prepared value
// is only read, so it can be clustered more than once. Models are not loaded here, since the
// method is const.
DiarizationResult OfflineDiarizerManager::cluster(const PreparedDiarization& prepared) const {
  if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
  OfflineClusteringStage stage;
  stage.config = config_;
  stage.psi = models_->pldaPsi;
  stage.modelCompilationSeconds = models_->compilationDuration;
  // The extractor is built only when re-embedding is enabled; otherwise spanEmbedder stays empty
  // and the stage skips that step. The callback shares ownership, so the extractor lives as long
  // as the callback does.
  if (config_.zeroVoteReembed.enabled) {
    auto extractor = std::make_shared<const OfflineEmbeddingExtractor>(
        models_->fbankModel, models_->embeddingModel,
        PLDATransform(models_->pldaRhoModel, models_->pldaPsi), config_);
    stage.spanEmbedder = [extractor](const AudioSampleSource& source, double start,
                                     double end) -> std::optional<std::vector<float>> {
      return extractor->embedSpan(source, start, end);
    };
  }
  return stage.cluster(prepared);
}

// Embeds given spans without segmentation or clustering. Missing models are loaded first, and that
// load also creates spanEmbedder_, so the check after it must stay in this order.
std::vector<std::vector<float>> OfflineDiarizerManager::embedSpans(
    const AudioSampleSource& audioSource, const std::vector<Span>& spans) {
  config_.validate();
  if (!models_) prepareModels();
  if (!spanEmbedder_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
  return spanEmbedder_->embedSpans(audioSource, spans);
}

}  // namespace drovan
