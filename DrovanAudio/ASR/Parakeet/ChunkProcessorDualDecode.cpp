// Dual-decode arbitration: the first windows are decoded under three window plans, one plan
// is chosen from how much and how confidently each heard, and the rest follows that plan.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "ASR/Parakeet/AsrManager.h"
#include "ASR/Parakeet/ChunkProcessor.h"
#include "ASR/Parakeet/ChunkProcessorDecode.h"
#include "ASR/Types/ASRError.h"
#include "dispatch/Task.h"

namespace drovan {
namespace chunkprocess {
// Transcribes audio by decoding window 0 once, then up to three following windows under plans A, B
// and C, and finishing under the plan chooseDualDecodePlan picks. Token counts, mean confidences
// and C's agreement with A feed that choice. From there perWindow carries the result: window 0,
// the chosen plan's probes, then the remaining windows. Its order must follow the plan, because
// notify and the seam bounds look windows up by index. The token sets are merged left to right,
// sorted, rid of case-variant repeats and handed to assembleResult. One worker does the decoding,
// one window after another.
ASRResult assembleResult(const ParakeetVocabulary& vocabulary, int sampleRate,
                         const ChunkProcessor::Tokens& tokens, std::int64_t totalSamples,
                         std::chrono::steady_clock::time_point startTime);
}

namespace {

using Tokens = ChunkProcessor::Tokens;
constexpr std::int64_t kChunk = 239360;
constexpr std::int64_t kWarmup = 8960;

// The shortest text that reads back as the same float, with ".0" on whole numbers.
std::string shortest(float value) {
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (std::isnan(value)) return "nan";
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  std::string out(text, end);
  // to_chars writes 1.0f as "1", which becomes "1.0"; "0.75" and exponent forms such as "1e+20"
  // stay as they are.
  if (out.find_first_of(".en") == std::string::npos) out += ".0";
  return out;
}

struct Tally {
  std::size_t count = 0;
  float sum = 0;
  // Minus infinity for an empty tally avoids 0/0 and ranks below any real mean.
  float confidence() const {
    return count == 0 ? -std::numeric_limits<float>::infinity() : sum / static_cast<float>(count);
  }
  void add(const Tokens& tokens) {
    count += tokens.size();
    for (const auto& t : tokens) sum += t.confidence;
  }
};

}  // namespace

// Plan C must hear at least 15% more tokens than A, agree with it and be about as confident: 120
// tokens against 100, agreement 0.8 and confidences 0.88 and 0.90 give C. Plan B must hear 60 to
// 90% of A's tokens with a higher mean: 80 against 100 at 0.92 and 0.90 gives B. C is tested
// first, and anything else falls back to A.
char ChunkProcessor::chooseDualDecodePlan(std::size_t countA, float confA, float confB, float confC,
                                          float ratioB, float ratioC, float agree) {
  if (countA == 0) return 'A';
  if (ratioC >= 1.15f && agree >= 0.75f && confA - 0.03f <= confC && confC <= confA + 0.03f)
    return 'C';
  if (ratioB < 0.6f || ratioB > 0.9f) return 'A';
  return confA + 0.001f < confB ? 'B' : 'A';
}

ASRResult ChunkProcessor::transcribeWithDualDecode(AsrManager& manager,
                                                   std::vector<AsrManager*> workers,
                                                   int decoderLayers, int paddedLength,
                                                   std::chrono::steady_clock::time_point startTime,
                                                   const ProgressHandler& progressHandler,
                                                   std::optional<Language> language) const {
  // Only the first worker decodes.
  const Context context = Context::of(manager);
  auto first = chunkdecode::workerOf(workers.empty() ? manager : *workers.front());
  // The span refers to this local worker, which outlives the call below because that call decodes
  // before it returns.
  ParakeetWorker* const only[] = {&first};
  return transcribeWithDualDecode(context, only, decoderLayers, paddedLength, startTime,
                                  progressHandler, language);
}

ASRResult ChunkProcessor::transcribeWithDualDecode(const Context& context,
                                                   std::span<ParakeetWorker* const> workers,
                                                   int decoderLayers, int paddedLength,
                                                   std::chrono::steady_clock::time_point startTime,
                                                   const ProgressHandler& progressHandler,
                                                   std::optional<Language> language) const {
  // Must come first: the next line dereferences the runner.
  if (!context.runner) throw ASRError::notInitialized();
  const ParakeetVocabulary& vocabulary = *context.runner->vocabulary();
  const AppLogger logger("ChunkProcessor");
  const std::int64_t stride = strideSamples(kChunk);
  const std::int64_t speechEnd = trailingSilenceTrimmedEnd();
  const auto planA = planChunkStarts(kChunk, stride, false, false);
  const auto planB = planChunkStarts(kChunk, stride, true, false);
  const auto planC = uniformChunkStarts(stride);
  // Declared out here so that a worker created for an empty span lives as long as the reference to
  // it.
  std::optional<ParakeetWorker> own;
  if (workers.empty()) own.emplace(context.runner);
  ParakeetWorker& worker = workers.empty() ? *own : *workers.front();
  const std::size_t countA = planA.size();

  auto decode = [&](std::int64_t start, std::int64_t context) {
    return decodeWindowTokens(start, kChunk, context, speechEnd, worker, decoderLayers,
                              paddedLength, language);
  };
  // Progress is measured against plan A's window count, whichever plan is chosen, so a longer plan
  // is capped at 1.0: with countA 5, index 3 reports 0.8 and index 6 reports 1.0.
  auto report = [&](std::size_t completed) {
    if (progressHandler)
      progressHandler(
          std::min(static_cast<double>(completed + 1) / static_cast<double>(countA), 1.0));
  };

  std::vector<Tokens> perWindow;
  std::vector<Tokens> probeA, probeB, probeC;
  Tally a, b, c;
  std::size_t v = 0;
  if (countA > 0) {
    // Window 0 is decoded from plan A's start without warm-up and shared by the three plans, so it
    // stays out of the tallies.
    perWindow.push_back(decode(planA[0].start, 0));
    report(0);
    // The number of probed windows after window 0: one window in plan A gives 0, two give 1, four
    // or more give 3.
    v = std::min<std::size_t>(countA - 1, 3);
    if (v >= 1) dispatch::Task::checkCancellation();
    for (std::size_t i = 1; i <= v; ++i) {
      Tokens tokensA = decode(planA[i].start, 0);
      Tokens tokensB = tokensA;
      if (i < planB.size()) {
        const std::int64_t s = planB[i].start;
        // The warm-up is limited to the audio that exists before the start, so the read never
        // begins below sample 0.
        const std::int64_t warm = planB[i].useWarmupPrefix ? std::min(s, kWarmup) : 0;
        // The same start without warm-up would repeat plan A's decode, so its tokens are reused.
        // They also stand in where plan B has no window i.
        if (s != planA[i].start || warm != 0) tokensB = decode(s, warm);
      }
      Tokens tokensC = tokensA;
      if (i < planC.size() && planC[i].start != planA[i].start) tokensC = decode(planC[i].start, 0);
      a.add(tokensA);
      b.add(tokensB);
      c.add(tokensC);
      probeA.push_back(std::move(tokensA));
      probeB.push_back(std::move(tokensB));
      probeC.push_back(std::move(tokensC));
      if (i < v) dispatch::Task::checkCancellation();
    }
  }

  const float ratioB =
      a.count == 0 ? 1.0f : static_cast<float>(b.count) / static_cast<float>(a.count);
  const float ratioC =
      a.count == 0 ? 1.0f : static_cast<float>(c.count) / static_cast<float>(a.count);
  const int overlapFrames = static_cast<int>(overlapSeconds_ / secondsPerFrame);
  std::size_t matches = 0;
  for (std::size_t w = 0; w < probeA.size(); ++w) {
    for (const auto& ta : probeA[w]) {
      // Counts the A tokens that have the same id in C's window within half the overlap, rounded
      // down: 25 overlap frames allow 12. One C token may serve several A tokens.
      const bool partner =
          std::any_of(probeC[w].begin(), probeC[w].end(), [&](const WindowToken& tc) {
            return tc.token == ta.token &&
                   std::abs(tc.timestamp - ta.timestamp) <= overlapFrames / 2;
          });
      if (partner) ++matches;
    }
  }
  const float agree =
      a.count == 0 ? 1.0f : static_cast<float>(matches) / static_cast<float>(a.count);
  const float confA = a.confidence(), confB = b.confidence(), confC = c.confidence();
  const char chosen = chooseDualDecodePlan(a.count, confA, confB, confC, ratioB, ratioC, agree);
  logger.debug("[dual-decode probe] A=(n=" + std::to_string(a.count) + ", conf=" + shortest(confA) +
               ") B=(n=" + std::to_string(b.count) + ", conf=" + shortest(confB) +
               ") C=(n=" + std::to_string(c.count) + ", conf=" + shortest(confC) +
               ") B/A=" + shortest(ratioB) + " C/A=" + shortest(ratioC) +
               " C-agree=" + shortest(agree) + " -> " + std::string(1, chosen));

  const auto& plan = chosen == 'B' ? planB : chosen == 'C' ? planC : planA;
  const bool warmupPlan = chosen == 'B';
  const auto& probes = chosen == 'B' ? probeB : chosen == 'C' ? probeC : probeA;
  // Puts the chosen probes at indices 1 to v, directly behind window 0.
  perWindow.insert(perWindow.end(), probes.begin(), probes.end());
  if (v > 0) report(v);

  // Has to give the same warm-up as the probe decode did, and 0 for window 0, or the reported
  // ranges would not match the audio that was decoded.
  auto contextFor = [&](std::size_t index) -> std::int64_t {
    return (index > 0 && warmupPlan && plan[index].useWarmupPrefix)
               ? std::min(plan[index].start, kWarmup)
               : 0;
  };
  // A chosen plan shorter than the probed range still has v + 1 token sets, the surplus ones
  // copied from plan A; notify takes plan A's start for those.
  const std::size_t windowCount = std::max(v + 1, plan.size());
  auto notify = [&](std::size_t index) {
    const auto& handler = context.windowHandler;
    if (!handler) return;
    std::int64_t s = 0;
    std::int64_t k = 0;
    if (index < plan.size()) {
      s = plan[index].start;
      k = contextFor(index);
    } else if (countA > 0) {
      s = planA[std::min(index, countA - 1)].start;
    }
    const auto bounds = windowBounds(s, kChunk, k, speechEnd);
    const std::int64_t readStart = bounds ? bounds->readStart : s - k;
    const std::int64_t end = bounds ? bounds->end : s;
    std::vector<int> ids;
    if (index < perWindow.size())
      for (const auto& t : perWindow[index]) ids.push_back(t.token);
    AsrManager::WindowProgress progress;
    progress.index = static_cast<int>(index);
    progress.windowCount = static_cast<int>(windowCount);
    progress.startSeconds = static_cast<double>(readStart / samplesPerFrame) * secondsPerFrame;
    progress.endSeconds = static_cast<double>(end / samplesPerFrame) * secondsPerFrame;
    progress.text = vocabulary.convertTokensToText(ids);
    handler(progress);
  };
  // Held back until the plan is known, since the text and the start of windows 1 to v depend on
  // it.
  if (countA > 0)
    for (std::size_t i = 0; i <= v; ++i) notify(i);
  for (std::size_t index = v + 1; index < plan.size(); ++index) {
    dispatch::Task::checkCancellation();
    // Stored before notify runs, which reads this window's tokens from perWindow.
    perWindow.push_back(decode(plan[index].start, contextFor(index)));
    report(index);
    notify(index);
  }

  // Taken before the merge, so the processing time set at the end covers decoding but not merging.
  const auto processingEnd = std::chrono::steady_clock::now();
  Tokens merged;
  auto byTime = [](const WindowToken& x, const WindowToken& y) {
    return x.timestamp < y.timestamp;
  };
  if (perWindow.size() == 1) {
    merged = perWindow[0];
    std::stable_sort(merged.begin(), merged.end(), byTime);
  } else if (perWindow.size() > 1) {
    const Vocabulary& pieces = vocabulary.map();
    const auto boundary = boundaryTokenIds(pieces);
    const auto canonical = caseFoldedTokenIdMap(pieces);
    merged = perWindow[0];
    for (std::size_t i = 1; i < perWindow.size(); ++i) {
      std::optional<SeamBounds> bounds;
      if (context.config.seamTimingRealignment) {
        // The bounds describe only the two windows meeting at this seam, although merged already
        // holds the windows before them. If either has no frames, the merge runs without bounds.
        const auto left = windowFrames(i - 1, plan, warmupPlan, kChunk, speechEnd);
        const auto right = windowFrames(i, plan, warmupPlan, kChunk, speechEnd);
        if (left && right) bounds = SeamBounds{*left, *right};
      }
      merged = mergeOverlappingWindowTokens(merged, perWindow[i], boundary, canonical, bounds);
    }
    // Stable, so tokens sharing a timestamp keep their merged order. It precedes the repeat
    // removal, which builds words from neighbouring tokens.
    std::stable_sort(merged.begin(), merged.end(), byTime);
    merged = dropCaseVariantRepeats(merged, pieces);
  }
  auto result = chunkprocess::assembleResult(vocabulary, context.config.sampleRate, merged,
                                             totalSamples_, startTime);
  result.processingTime = std::chrono::duration<double>(processingEnd - startTime).count();
  return result;
}

}  // namespace drovan
