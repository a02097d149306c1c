// The whole signal: the worker pool, the window task group and the result assembly.
#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>

#include "Parakeet/AsrManager.h"
#include "Parakeet/ChunkProcessor.h"
#include "dispatch/Task.h"
#include "dispatch/TaskGroup.h"

namespace drovan {
namespace {

bool isBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  });
}

// Runs every task of `group` to its end after a failure, so that nothing the tasks use
// is released under them, and rethrows the first error.
template <class T>
[[noreturn]] void drainAndRethrow(dispatch::TaskGroup<T>& group, std::exception_ptr error) {
  group.cancelAll();
  for (;;) {
    try {
      if (!group.next()) break;
    } catch (...) {
    }
  }
  std::rethrow_exception(error);
}

}  // namespace

namespace chunkprocess {

// The pool's managers: the caller's first, then copies sharing its loaded bundle.
struct WorkerPool {
  std::vector<std::unique_ptr<AsrManager>> owned;
  std::vector<AsrManager*> workers;
};

WorkerPool makeWorkerPool(int size, AsrManager& manager, const AppLogger& logger) {
  WorkerPool pool;
  pool.workers.push_back(&manager);
  if (size <= 1) return pool;
  const auto models = manager.asrModels();
  if (!models) return pool;
  while (static_cast<int>(pool.workers.size()) < size) {
    pool.owned.push_back(std::make_unique<AsrManager>(manager.config(), models));
    pool.workers.push_back(pool.owned.back().get());
  }
  logger.debug("ChunkProcessor using worker pool of size " + std::to_string(pool.workers.size()));
  return pool;
}

ASRResult assembleResult(AsrManager& manager, const ChunkProcessor::Tokens& tokens,
                         std::int64_t totalSamples,
                         std::chrono::steady_clock::time_point startTime) {
  const double processingTime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
  std::vector<int> ids, timestamps, durations;
  std::vector<float> confidences;
  for (const auto& t : tokens) {
    ids.push_back(t.token);
    timestamps.push_back(t.timestamp);
    confidences.push_back(t.confidence);
    durations.push_back(t.duration);
  }
  const auto kept = manager.removeUnknownTokens(ids, timestamps, confidences, durations);
  ASRResult result;
  result.text = manager.convertTokensToText(kept.tokenIds);
  result.tokenTimings =
      manager.createTokenTimings(kept.tokenIds, kept.timestamps, kept.confidences, kept.durations);
  result.confidence = manager.calculateConfidence(static_cast<int>(kept.tokenIds.size()),
                                                  isBlank(result.text), kept.confidences);
  result.duration = static_cast<double>(totalSamples) / manager.config().sampleRate;
  result.processingTime = processingTime;
  return result;
}

}  // namespace chunkprocess

ASRResult ChunkProcessor::process(AsrManager& manager,
                                  std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progressHandler,
                                  std::optional<Language> language) const {
  const ASRConfig& config = manager.config();
  const int poolSize = std::max(1, config.parallelChunkConcurrency);
  auto pool = chunkprocess::makeWorkerPool(poolSize, manager, logger_);
  const int decoderLayers = manager.decoderLayerCount();
  const auto models = manager.asrModels();
  const std::optional<AsrModelVersion> version =
      models ? std::optional<AsrModelVersion>(models->version) : std::nullopt;
  const bool groupA = version && AsrModelVersions::isV3Family(*version);
  const bool usesMel = manager.usesMelChunkContext();

  if (config.dualDecodeArbitration && !usesMel && groupA)
    return transcribeWithDualDecode(manager, pool.workers, decoderLayers, maxModelSamples,
                                    startTime, progressHandler, language);

  // Plan.
  const auto geometry = windowGeometry(usesMel, version);
  const bool hasLadder = models && !models->encoderLadder.empty();
  const auto decisions = (!usesMel && groupA)
                             ? planChunkStarts(geometry.windowSamples, geometry.strideSamples,
                                               geometry.warmupSamples > 0, hasLadder)
                             : uniformChunkStarts(geometry.strideSamples);
  const bool trimMode = groupA || version == AsrModelVersion::tdtJa;
  const std::int64_t trimmedEnd = trimMode ? trailingSilenceTrimmedEnd() : totalSamples_;
  const auto windows = planWindows(decisions, geometry, trimmedEnd, trimMode, hasLadder);
  std::vector<WindowFrames> frames;
  for (const auto& w : windows) frames.push_back(windowFrames(w));
  const bool realign = config.seamTimingRealignment;

  // Decode: a window is launched only with an idle worker, so at most one window per worker
  // is in flight and only the audio of those windows is held.
  std::vector<std::optional<Tokens>> slots(windows.size());
  {
    dispatch::TaskGroup<TaskResult> group(pool.workers.size());
    std::deque<int> idle;
    for (int i = 0; i < static_cast<int>(pool.workers.size()); ++i) idle.push_back(i);
    std::size_t inFlight = 0;
    // The caller's manager decodes windows too and holds its lock while it does, so the
    // window's text comes from the worker that just finished it (idle until relaunched, and
    // holding the same vocabulary) rather than from a manager that may be busy.
    const auto handler = manager.windowHandler();
    auto handle = [&](TaskResult r) {
      idle.push_back(r.workerIndex);
      --inFlight;
      const auto index = static_cast<std::size_t>(r.index);
      if (handler) {
        std::vector<int> ids;
        for (const auto& t : r.tokens) ids.push_back(t.token);
        AsrManager::WindowProgress progress;
        progress.index = r.index;
        progress.windowCount = static_cast<int>(windows.size());
        progress.startSeconds = frames[index].decodeStart * secondsPerFrame;
        progress.endSeconds = frames[index].end * secondsPerFrame;
        progress.text =
            pool.workers[static_cast<std::size_t>(r.workerIndex)]->convertTokensToText(ids);
        handler(progress);
      }
      slots[index] = std::move(r.tokens);
    };
    auto awaitOne = [&] {
      auto r = group.next();
      if (r) handle(std::move(*r));
    };
    try {
      for (const auto& window : windows) {
        dispatch::Task::checkCancellation();
        auto audio = readSamples(window.readStart(), window.audioEnd - window.readStart());
        if (idle.empty() && inFlight > 0) awaitOne();
        int workerIndex = 0;
        if (!idle.empty()) {
          workerIndex = idle.front();
          idle.pop_front();
        }
        AsrManager* worker = pool.workers[static_cast<std::size_t>(workerIndex)];
        group.addTask([window, audio = std::move(audio), worker, workerIndex, decoderLayers,
                       language]() mutable {
          return decodePlannedWindow(window, std::move(audio), *worker, workerIndex, decoderLayers,
                                     maxModelSamples, language);
        });
        ++inFlight;
        if (progressHandler && !window.isLastChunk) {
          double fraction =
              static_cast<double>(window.chunkEnd) / static_cast<double>(totalSamples_);
          if (std::isnan(fraction)) fraction = 0;
          progressHandler(std::min(std::max(fraction, 0.0), 1.0));
        }
        if (idle.empty() && inFlight > 0) awaitOne();
      }
      while (inFlight > 0) {
        dispatch::Task::checkCancellation();
        awaitOne();
      }
    } catch (...) {
      drainAndRethrow(group, std::current_exception());
    }
  }

  // Merge in window order.
  std::vector<Tokens> arrays;
  for (auto& slot : slots)
    if (slot) arrays.push_back(std::move(*slot));
  Tokens merged;
  if (arrays.size() == 1) {
    merged = makeTimestampsMonotonic(std::move(arrays[0]));
  } else if (arrays.size() > 1) {
    const auto vocabulary = manager.vocabulary();
    const bool japanese = version == AsrModelVersion::tdtJa;
    const auto boundary = japanese ? std::nullopt : boundaryTokenIds(vocabulary);
    const auto canonical = caseFoldedTokenIdMap(vocabulary);
    // Window i of `arrays` is not window i of the plan when a window was never filled, so
    // the seam bounds follow the plan's indices of the filled slots.
    std::vector<std::size_t> planIndex;
    for (std::size_t i = 0; i < slots.size(); ++i)
      if (slots[i]) planIndex.push_back(i);
    merged = std::move(arrays[0]);
    for (std::size_t i = 1; i < arrays.size(); ++i) {
      std::optional<SeamBounds> bounds;
      if (realign) bounds = SeamBounds{frames[planIndex[i - 1]], frames[planIndex[i]]};
      merged = mergeOverlappingWindowTokens(merged, arrays[i], boundary, canonical, bounds);
    }
    merged = makeTimestampsMonotonic(std::move(merged));
    merged = dropCaseVariantRepeats(merged, vocabulary);
    if (merged.size() > 1 && config.seamGapRepair) {
      const float threshold = seamSilenceThreshold();
      merged = repairSeamGaps(merged, pool.workers, decoderLayers, maxModelSamples,
                              manager.encoderLadderSeconds(), boundary, vocabulary, language,
                              config.seamGapRepairMinGapSeconds, threshold);
    }
  }
  return chunkprocess::assembleResult(manager, merged, totalSamples_, startTime);
}

}  // namespace drovan
