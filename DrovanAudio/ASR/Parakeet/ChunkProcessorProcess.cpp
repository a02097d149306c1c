// The whole signal: the worker pool, the window task group and the result assembly.
#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>

#include "ASR/Parakeet/AsrManager.h"
#include "ASR/Parakeet/ChunkProcessor.h"
#include "ASR/Parakeet/ParakeetRunner.h"
#include "ASR/Types/ASRError.h"
#include "dispatch/Task.h"
#include "dispatch/TaskGroup.h"

namespace drovan {
namespace {

// Runs every task of `group` to its end after a failure, so that nothing the tasks use
// is released under them, and rethrows the first error.
template <class T>
[[noreturn]] void drainAndRethrow(dispatch::TaskGroup<T>& group, std::exception_ptr error) {
  group.cancelAll();
  for (;;) {
    try {
      // Errors that arrive during the drain are swallowed, so the one captured before it is what
      // the caller sees. The loop ends when next() has no result left.
      if (!group.next()) break;
    } catch (...) {
    }
  }
  std::rethrow_exception(error);
}

}  // namespace

namespace chunkprocess {

// The pool: one worker per slot, all over the context's runner.
std::vector<std::unique_ptr<ParakeetWorker>> makeWorkerPool(
    int size, const std::shared_ptr<const ParakeetRunner>& runner, const AppLogger& logger) {
  std::vector<std::unique_ptr<ParakeetWorker>> pool;
  // A size of zero or less still gives one worker, since the decode loop needs one to make
  // progress.
  const int count = std::max(size, 1);
  for (int i = 0; i < count; ++i) pool.push_back(std::make_unique<ParakeetWorker>(runner));
  if (count > 1)
    logger.debug("ChunkProcessor using worker pool of size " + std::to_string(pool.size()));
  return pool;
}

// The pointers are borrowed: the owning pool has to outlive their last use.
std::vector<ParakeetWorker*> pointersTo(const std::vector<std::unique_ptr<ParakeetWorker>>& pool) {
  std::vector<ParakeetWorker*> workers;
  for (const auto& worker : pool) workers.push_back(worker.get());
  return workers;
}

ASRResult assembleResult(const ParakeetVocabulary& vocabulary, int sampleRate,
                         const ChunkProcessor::Tokens& tokens, std::int64_t totalSamples,
                         std::chrono::steady_clock::time_point startTime) {
  const double processingTime =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
  // The cast keeps the fraction of a second: 24000 samples at a rate of 16000 give 1.5, where
  // integer division would give 1.
  return vocabulary.assembleResult(tokens, static_cast<double>(totalSamples) / sampleRate,
                                   processingTime);
}

}  // namespace chunkprocess

ChunkProcessor::Context ChunkProcessor::Context::of(const AsrManager& manager) {
  return Context{manager.runner(), manager.config(), manager.usesMelChunkContext(),
                 manager.windowHandler()};
}

ASRResult ChunkProcessor::process(AsrManager& manager,
                                  std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progressHandler,
                                  std::optional<Language> language) const {
  return process(Context::of(manager), startTime, progressHandler, language);
}

// Plans the windows, decodes them on the worker pool and merges the tokens in plan order.
// Everything it needs from the manager comes through the context, so the manager itself is not
// consulted again.
ASRResult ChunkProcessor::process(const Context& context,
                                  std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progressHandler,
                                  std::optional<Language> language) const {
  if (!context.runner) throw ASRError::notInitialized();
  const ParakeetRunner& runner = *context.runner;
  const ASRConfig& config = context.config;
  // Declared ahead of the task group so that the workers are destroyed after it; tasks hold raw
  // pointers to them.
  const auto ownedPool =
      chunkprocess::makeWorkerPool(config.parallelChunkConcurrency, context.runner, logger_);
  const auto pool = chunkprocess::pointersTo(ownedPool);
  const int decoderLayers = runner.decoderLayerCount();
  const std::optional<AsrModelVersion> version = runner.version();
  const bool groupA = AsrModelVersions::isV3Family(runner.version());
  const bool usesMel = context.usesMelChunkContext;

  // Dual decoding takes over the whole run, so it branches off before a plan is made.
  if (config.dualDecodeArbitration && !usesMel && groupA)
    return transcribeWithDualDecode(context, pool, decoderLayers, maxModelSamples, startTime,
                                    progressHandler, language);

  // Plan.
  const auto geometry = windowGeometry(usesMel, version);
  const bool hasLadder = runner.hasEncoderLadder();
  // Starts are moved to quiet places just for this model family without mel context; other setups
  // use evenly spaced starts. Pause cuts are allowed when the encoder ladder exists, because
  // planWindows shortens a window at a cut under that same condition.
  const auto decisions = (!usesMel && groupA)
                             ? planChunkStarts(geometry.windowSamples, geometry.strideSamples,
                                               geometry.warmupSamples > 0, hasLadder)
                             : uniformChunkStarts(geometry.strideSamples);
  const bool trimMode = groupA || version == AsrModelVersion::tdtJa;
  // Without trimming the signal's own end is passed.
  const std::int64_t trimmedEnd = trimMode ? trailingSilenceTrimmedEnd() : totalSamples_;
  const auto windows = planWindows(decisions, geometry, trimmedEnd, trimMode, hasLadder);
  std::vector<WindowFrames> frames;
  for (const auto& w : windows) frames.push_back(windowFrames(w));
  const bool realign = config.seamTimingRealignment;

  // Decode: a window is launched only with an idle worker, so at most one window per worker
  // is in flight and only the audio of those windows is held.
  std::vector<std::optional<Tokens>> slots(windows.size());
  {
    dispatch::TaskGroup<TaskResult> group(pool.size());
    std::deque<int> idle;
    for (int i = 0; i < static_cast<int>(pool.size()); ++i) idle.push_back(i);
    std::size_t inFlight = 0;
    const auto& handler = context.windowHandler;
    const ParakeetVocabulary& vocabulary = *runner.vocabulary();
    // Runs in the loop that launches the tasks, through awaitOne, and not inside a task; that is
    // why the idle queue, the counter and the slots need no lock. Windows may reach the handler
    // out of order.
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
        progress.text = vocabulary.convertTokensToText(ids);
        handler(progress);
      }
      // The tokens are moved out last, after the handler's text has been built from them.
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
        ParakeetWorker* worker = pool[static_cast<std::size_t>(workerIndex)];
        // The task owns its audio and a copy of the window. Its worker left the idle queue above
        // and returns there when the result is handled, so no two tasks use one worker at the same
        // time.
        group.addTask([window, audio = std::move(audio), worker, workerIndex, decoderLayers,
                       language]() mutable {
          return decodePlannedWindow(window, std::move(audio), *worker, workerIndex, decoderLayers,
                                     maxModelSamples, language);
        });
        ++inFlight;
        // Progress is reported at launch, not on completion, and the window marked last is left
        // out, so the handler should not wait for a final 1.0 from here.
        if (progressHandler && !window.isLastChunk) {
          double fraction =
              static_cast<double>(window.chunkEnd) / static_cast<double>(totalSamples_);
          // Must come before the clamp: std::max and std::min, called in this argument order,
          // would pass a NaN through.
          if (std::isnan(fraction)) fraction = 0;
          progressHandler(std::min(std::max(fraction, 0.0), 1.0));
        }
        // Waiting here, before the next pass reads its samples, keeps the audio of a further
        // window out of memory until a worker is free.
        if (idle.empty() && inFlight > 0) awaitOne();
      }
      while (inFlight > 0) {
        dispatch::Task::checkCancellation();
        awaitOne();
      }
    } catch (...) {
      // Errors from tasks, sample reads, handlers and cancellation checks end up here. The call
      // does not return, so the merge below runs just after a complete decode.
      drainAndRethrow(group, std::current_exception());
    }
  }

  // Merge in window order.
  std::vector<Tokens> arrays;
  for (auto& slot : slots)
    if (slot) arrays.push_back(std::move(*slot));
  Tokens merged;
  // With no filled slot the merged list stays empty and an empty token list goes into the result;
  // with one there is no seam, so ordering the timestamps is enough.
  if (arrays.size() == 1) {
    merged = makeTimestampsMonotonic(std::move(arrays[0]));
  } else if (arrays.size() > 1) {
    const Vocabulary& vocabulary = runner.vocabulary()->map();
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
      // The bounds are those of the two windows meeting at this seam, not of the whole merged
      // text. If slots 0 and 2 are filled, the first seam uses frames[0] and frames[2].
      if (realign) bounds = SeamBounds{frames[planIndex[i - 1]], frames[planIndex[i]]};
      // Folds from left to right: each result is the left side of the next merge, so the arrays
      // must be in plan order.
      merged = mergeOverlappingWindowTokens(merged, arrays[i], boundary, canonical, bounds);
    }
    merged = makeTimestampsMonotonic(std::move(merged));
    merged = dropCaseVariantRepeats(merged, vocabulary);
    // A gap needs a token on either side, hence the minimum of two. The repair comes after
    // ordering and repeat removal because it works on the cleaned list.
    if (merged.size() > 1 && config.seamGapRepair) {
      const float threshold = seamSilenceThreshold();
      // The task group is gone by now, so the pool's workers are idle and can be used again for
      // the repair.
      merged = repairSeamGaps(merged, pool, decoderLayers, maxModelSamples,
                              runner.encoderLadderSeconds(), boundary, vocabulary, language,
                              config.seamGapRepairMinGapSeconds, threshold);
    }
  }
  return chunkprocess::assembleResult(*runner.vocabulary(), config.sampleRate, merged,
                                      totalSamples_, startTime);
}

}  // namespace drovan
