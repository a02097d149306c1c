// Seam-gap repair: long pauses between tokens over loud audio are decoded again in short
// windows and the words recovered there are put back.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>

#include "ASR/Parakeet/AsrManager.h"
#include "ASR/Parakeet/ChunkProcessor.h"
#include "ASR/Parakeet/ChunkProcessorDecode.h"
#include "dispatch/TaskGroup.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

using Tokens = ChunkProcessor::Tokens;
// Gaps are measured in encoder frames and probe windows in samples; this factor converts between
// the two.
constexpr std::int64_t kFrame = ChunkProcessor::samplesPerFrame;

const std::string* pieceOf(const ChunkProcessor::Vocabulary& vocabulary, int id) {
  auto it = vocabulary.find(id);
  return it == vocabulary.end() ? nullptr : &it->second;
}

// A non-empty piece made only of punctuation and symbols.
bool isMarkPiece(const ChunkProcessor::Vocabulary& vocabulary, int id) {
  const std::string* piece = pieceOf(vocabulary, id);
  return piece && !piece->empty() && !ChunkProcessor::containsWordCharacter(*piece);
}

// Without a boundary set every token counts as a word of its own. With one, a boundary token made
// only of marks is no start, so it stays with the word before it; when the vocabulary is empty the
// set alone decides.
bool isWordStart(int id, const std::optional<ChunkProcessor::TokenIdSet>& boundary,
                 const ChunkProcessor::Vocabulary& vocabulary) {
  if (!boundary) return true;
  if (!boundary->count(id)) return false;
  return vocabulary.empty() || !isMarkPiece(vocabulary, id);
}

float frameLevel(const std::vector<float>& frame) {
  float sum = 0;
  for (float x : frame) sum += x * x;
  return std::sqrt(sum / static_cast<float>(frame.size()));
}

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2fs", value);
  return text;
}

}  // namespace

// Derives the level above which a frame counts as voiced from the recording itself: 0.3 times the
// 75th-percentile frame level, held between 0.0005 and 0.008. A percentile level of 0.02 gives
// 0.006, while 0.1 would give 0.03 and is cut to 0.008.
float ChunkProcessor::seamSilenceThreshold() const {
  std::vector<float> levels;
  for (std::int64_t s = 0; s + kFrame <= totalSamples_; s += kFrame) {
    const auto frame = readSamples(s, kFrame);
    float sum = 0;
    for (float x : frame) sum += x * x;
    // All-zero frames are left out, so that digital silence does not pull the percentile down.
    if (sum > 0) levels.push_back(std::sqrt(sum / static_cast<float>(kFrame)));
  }
  if (levels.empty()) return 0.008f;
  std::sort(levels.begin(), levels.end());
  const std::size_t at = std::min(
      levels.size() - 1, static_cast<std::size_t>(static_cast<double>(levels.size()) * 0.75));
  return std::clamp(0.3f * levels[at], 0.0005f, 0.008f);
}

// Counts whole frames only, so a remainder shorter than a frame at the end of the range adds
// nothing.
double ChunkProcessor::voicedSeconds(std::int64_t from, std::int64_t to, float threshold) const {
  int voiced = 0;
  for (std::int64_t s = from; s + kFrame <= to; s += kFrame)
    if (frameLevel(readSamples(s, kFrame)) > threshold) ++voiced;
  return voiced * secondsPerFrame;
}

// Builds the text by which two words are compared: word-boundary signs, punctuation and symbols
// are dropped and the rest is folded. An id without a piece adds '#' and its number instead. A
// word made of marks alone gives an empty key.
std::string ChunkProcessor::textKey(const std::vector<int>& ids, const Vocabulary& vocabulary) {
  std::string key;
  for (int id : ids) {
    const std::string* piece = pieceOf(vocabulary, id);
    if (!piece) {
      key += '#';
      key += std::to_string(id);
      continue;
    }
    std::u32string kept;
    for (char32_t c : foundation::unicodeScalars(*piece))
      if (c != U'\u2581' && !foundation::isPunctuation(c) && !foundation::isSymbol(c)) kept += c;
    key += foundation::utf8String(kept);
  }
  return foundation::folded(key, {true, true, true});
}

// Splits the list into half-open index ranges that cover it without holes. A range is opened up to
// the end of the list and cut back when the next word starts: starts at 0 and 2 in five tokens
// give (0, 2) and (2, 5). The first token opens a range even when it is no word start.
std::vector<std::pair<std::size_t, std::size_t>> ChunkProcessor::wordRanges(
    const Tokens& tokens, const std::optional<TokenIdSet>& boundary, const Vocabulary& vocabulary) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i == 0 || isWordStart(tokens[i].token, boundary, vocabulary)) {
      if (!ranges.empty()) ranges.back().second = i;
      ranges.emplace_back(i, tokens.size());
    }
  }
  return ranges;
}

// Finds the word beside a gap and returns its comparison key with the frame of its first token.
// The position must be a valid index. Marks are stepped over in the given direction but not past
// the ends of the list, so a mark at the very edge can remain the target.
ChunkProcessor::WordKey ChunkProcessor::wordAround(const Tokens& tokens, std::size_t position,
                                                   int direction,
                                                   const std::optional<TokenIdSet>& boundary,
                                                   const Vocabulary& vocabulary) {
  auto p = static_cast<std::int64_t>(position);
  const auto n = static_cast<std::int64_t>(tokens.size());
  while (!vocabulary.empty() &&
         isMarkPiece(vocabulary, tokens[static_cast<std::size_t>(p)].token) && p + direction >= 0 &&
         p + direction < n)
    p += direction;
  std::size_t begin = static_cast<std::size_t>(p);
  std::size_t end = begin + 1;
  if (boundary) {
    const auto& target = tokens[begin];
    std::size_t q = 0;
    while (tokens[q].token != target.token || tokens[q].timestamp != target.timestamp) ++q;
    begin = q;
    while (begin > 0 && !isWordStart(tokens[begin].token, boundary, vocabulary)) --begin;
    end = q + 1;
    while (end < tokens.size() && !isWordStart(tokens[end].token, boundary, vocabulary)) ++end;
  }
  std::vector<int> ids;
  for (std::size_t i = begin; i < end; ++i) ids.push_back(tokens[i].token);
  return {textKey(ids, vocabulary), tokens[begin].timestamp};
}

// Picks from one probe's decode the tokens that fill the gap: it keeps those inside the gap,
// completes the last word, then strips words at both ends that repeat the gap's neighbours, which
// a window reaching past the gap can decode again.
ChunkProcessor::Tokens ChunkProcessor::extractGapTokens(const std::vector<int>& tokens,
                                                        const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& durations,
                                                        const SeamGapProbe& probe,
                                                        const std::optional<TokenIdSet>& boundary,
                                                        const Vocabulary& vocabulary) {
  const int g0 = probe.gapStartFrame;
  const int g1 = probe.gapEndFrame;
  const Tokens decoded = makeTimedTokens(tokens, timestamps, confidences, durations);
  Tokens R;
  std::optional<std::size_t> q;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const int t = decoded[i].timestamp;
    // Frame g0 itself counts only for the gap before the first token, which has no lead word. For
    // a gap from 43 to 70 after a lead word, frames 44 to 68 are kept.
    const bool after = probe.leadWord ? t > g0 : t >= g0;
    if (after && t < g1 - 1) {
      R.push_back(decoded[i]);
      q = i;
    }
  }
  bool overran = false;
  // Tokens after the last kept one are added as long as they continue its word, so that a word is
  // not cut at the gap's end.
  if (q && boundary) {
    for (std::size_t i = *q + 1; i < decoded.size(); ++i) {
      const int id = decoded[i].token;
      if (boundary->count(id)) {
        const bool insideWord = isMarkPiece(vocabulary, id) && i + 1 < decoded.size() &&
                                !boundary->count(decoded[i + 1].token);
        if (!insideWord) break;
      }
      WindowToken t = decoded[i];
      if (t.timestamp >= g1) overran = true;
      t.timestamp = std::min(t.timestamp, g1 - 1);
      R.push_back(t);
    }
  }
  auto dropLeadingNonStarts = [&] {
    std::size_t k = 0;
    while (k < R.size() && !isWordStart(R[k].token, boundary, vocabulary)) ++k;
    R.erase(R.begin(), R.begin() + static_cast<std::ptrdiff_t>(k));
  };
  dropLeadingNonStarts();
  // A word that reaches frame g1 or later runs into the tokens already there, so it is dropped
  // whole.
  if (overran && !R.empty()) R.resize(wordRanges(R, boundary, vocabulary).back().first);

  auto rangeKey = [&](std::pair<std::size_t, std::size_t> range) {
    std::vector<int> ids;
    for (std::size_t i = range.first; i < range.second; ++i) ids.push_back(R[i].token);
    return textKey(ids, vocabulary);
  };
  // Within two frames a word counts as the neighbour whatever its text; from three to six frames
  // the text must match too. Against a neighbour at frame 100, a word at 102 is dropped, one at
  // 105 only with the same key, and one at 107 is kept.
  auto repeats = [&](std::pair<std::size_t, std::size_t> range, const WordKey& word) {
    const int dt = std::abs(R[range.first].timestamp - word.timestamp);
    return dt <= 2 || (dt <= 6 && !word.text.empty() && rangeKey(range) == word.text);
  };
  if (probe.leadWord) {
    while (!R.empty()) {
      const auto range = wordRanges(R, boundary, vocabulary).front();
      if (!repeats(range, *probe.leadWord)) break;
      R.erase(R.begin(), R.begin() + static_cast<std::ptrdiff_t>(range.second));
    }
  }
  while (!R.empty()) {
    const auto range = wordRanges(R, boundary, vocabulary).back();
    if (!repeats(range, probe.tailWord)) break;
    R.resize(range.first);
  }
  // A run of marks at the end is cut down to its first one.
  while (R.size() > 1 && !vocabulary.empty() && isMarkPiece(vocabulary, R.back().token) &&
         isMarkPiece(vocabulary, R[R.size() - 2].token))
    R.pop_back();
  dropLeadingNonStarts();
  return R;
}

ChunkProcessor::Tokens ChunkProcessor::decodeSeamGapProbe(const SeamGapProbe& probe,
                                                          AsrManager& worker, int decoderLayers,
                                                          int maxModelSamples,
                                                          const std::optional<TokenIdSet>& boundary,
                                                          const Vocabulary& vocabulary,
                                                          std::optional<Language> language) {
  auto own = chunkdecode::workerOf(worker);
  return decodeSeamGapProbe(probe, own, decoderLayers, maxModelSamples, boundary, vocabulary,
                            language);
}

// Tries the placements in order and returns the tokens of the first that passes, so later windows
// are decoded only when earlier ones fail. A window with no audio, no tokens or mismatched lists
// is passed over without an error.
ChunkProcessor::Tokens ChunkProcessor::decodeSeamGapProbe(const SeamGapProbe& probe,
                                                          ParakeetWorker& worker, int decoderLayers,
                                                          int maxModelSamples,
                                                          const std::optional<TokenIdSet>& boundary,
                                                          const Vocabulary& vocabulary,
                                                          std::optional<Language> language) {
  for (const auto& placement : probe.placements) {
    const auto n = static_cast<std::int64_t>(placement.audio.size());
    if (n == 0) continue;
    // A copy, because decodeFreshWindow pads the vector in place and the probe is const.
    std::vector<float> samples = placement.audio;
    DecodeRequest request;
    request.actualFrames = static_cast<int>((n + kFrame - 1) / kFrame);
    request.globalFrameOffset = static_cast<int>(placement.start / kFrame);
    request.isLastChunk = placement.isLastChunk;
    request.language = language;
    const auto result =
        chunkdecode::decodeFreshWindow(worker, samples, maxModelSamples, decoderLayers, request);
    const auto& h = result.hypothesis;
    if (h.ySequence.empty() || result.encoderSequenceLength == 0) continue;
    if (h.timestamps.size() != h.ySequence.size() ||
        h.tokenConfidences.size() != h.ySequence.size())
      continue;
    // makeTimedTokens cuts to the shortest list, so a durations list of another length is replaced
    // by zeros to keep the tokens.
    const std::vector<int> durations = h.tokenDurations.size() == h.ySequence.size()
                                           ? h.tokenDurations
                                           : std::vector<int>(h.ySequence.size(), 0);
    Tokens recovered = extractGapTokens(h.ySequence, h.timestamps, h.tokenConfidences, durations,
                                        probe, boundary, vocabulary);
    if (recovered.empty()) continue;
    std::vector<float> confidences;
    for (const auto& t : recovered) confidences.push_back(t.confidence);
    std::sort(confidences.begin(), confidences.end());
    // The median must reach 0.7; with an even count the upper middle value is taken, so 0.5 and
    // 0.8 pass on 0.8.
    if (confidences[confidences.size() / 2] >= 0.7f) return recovered;
  }
  return {};
}

ChunkProcessor::Tokens ChunkProcessor::repairSeamGaps(
    const Tokens& input, const std::vector<AsrManager*>& managers, int decoderLayers,
    int maxModelSamples, const std::vector<double>& ladderSeconds,
    const std::optional<TokenIdSet>& boundary, const Vocabulary& vocabulary,
    std::optional<Language> language, double minGapSeconds, float silenceThreshold) const {
  std::vector<ParakeetWorker> own;
  own.reserve(managers.size());
  for (const AsrManager* manager : managers) own.push_back(chunkdecode::workerOf(*manager));
  // Pointers are taken only once own is complete, and own outlives the call that uses them.
  std::vector<ParakeetWorker*> workers;
  for (auto& worker : own) workers.push_back(&worker);
  return repairSeamGaps(input, workers, decoderLayers, maxModelSamples, ladderSeconds, boundary,
                        vocabulary, language, minGapSeconds, silenceThreshold);
}

// Works in up to three passes: each plans probes for the gaps in the current list, decodes them in
// parallel and merges what was recovered, so a later pass sees the gaps that remain.
ChunkProcessor::Tokens ChunkProcessor::repairSeamGaps(
    const Tokens& input, std::span<ParakeetWorker* const> workers, int decoderLayers,
    int maxModelSamples, const std::vector<double>& ladderSeconds,
    const std::optional<TokenIdSet>& boundary, const Vocabulary& vocabulary,
    std::optional<Language> language, double minGapSeconds, float silenceThreshold) const {
  Tokens T = input;
  if (workers.empty()) return T;
  const std::int64_t N = totalSamples_;
  const int minGapFrames = static_cast<int>(minGapSeconds / secondsPerFrame);
  // The floor is 2 frames when word starts are known and 18 when they are not, however small a gap
  // the caller asks for.
  const int shortestGap = boundary ? std::max(2, minGapFrames) : std::max(18, minGapFrames);
  std::int64_t L = maxModelSamples;
  if (!ladderSeconds.empty())
    L = std::min<std::int64_t>(maxModelSamples,
                               static_cast<std::int64_t>(ladderSeconds[0] * sampleRate));
  // The longest probe window: whole frames that leave at least 160 samples below the limit, or a
  // single frame when the limit is too small for that.
  const std::int64_t k = (L - 160) / kFrame;
  const std::int64_t W = k > 0 ? k * kFrame : kFrame;
  const bool leadingGap = AsrModelVersions::isV3Family(workers[0]->runner().version());
  // Twelve probes per minute of audio and at least 32, for all passes together: ten minutes allow
  // 120, two minutes 32 instead of 24.
  const auto budget = std::max<std::int64_t>(
      32, static_cast<std::int64_t>(static_cast<double>(N) / sampleRate / 60 * 12));

  // Shared by the passes: a gap start is probed once, so a gap that gave nothing is not decoded
  // again, while the rest of a partly filled gap has a new start and can be.
  std::set<int> probedStarts;
  std::int64_t probes = 0;

  // Lists the probes of one pass and updates probes and probedStarts as it goes, so calling it
  // again on the same list gives a different plan. Here j is the token before the gap, with -1 for
  // the start of the signal; an empty list gives no probes.
  auto planPass = [&](const Tokens& tokens) {
    std::vector<SeamGapProbe> plan;
    const auto n = static_cast<std::int64_t>(tokens.size());
    for (std::int64_t j = leadingGap ? -1 : 0; j <= n - 2; ++j) {
      if (probes >= budget) break;
      const WindowToken& next = tokens[static_cast<std::size_t>(j + 1)];
      if (boundary && !isWordStart(next.token, boundary, vocabulary)) continue;
      // The gap starts where the token before it ends, a zero duration counting as one frame: a
      // token at frame 40 with duration 3 and the next at 70 give 27 frames from 43.
      const int g0 = j < 0 ? 0
                           : tokens[static_cast<std::size_t>(j)].timestamp +
                                 std::max(tokens[static_cast<std::size_t>(j)].duration, 1);
      const int g1 = next.timestamp;
      if (g1 - g0 < shortestGap) continue;
      if (probedStarts.count(g0)) continue;
      const std::int64_t s0 = static_cast<std::int64_t>(g0) * kFrame;
      const std::int64_t s1 = std::min<std::int64_t>(N, static_cast<std::int64_t>(g1) * kFrame);
      // A gap needs half a second of frames above the threshold. Quiet gaps are dropped before
      // they are counted, so they use none of the budget.
      if (!(s0 < s1) || voicedSeconds(s0, s1, silenceThreshold) < 0.5) continue;
      probedStarts.insert(g0);
      ++probes;

      SeamGapProbe probe;
      probe.gapStartFrame = g0;
      probe.gapEndFrame = g1;
      if (j < 0) {
        const std::int64_t length = std::min(W, s1);
        probe.placements.push_back({0, {}, N <= length, length});
      } else {
        std::vector<std::pair<std::int64_t, std::int64_t>> candidates;
        // The order matters, since decoding stops at the first confident window: from the gap's
        // start, then centred on the gap, and last the gap with 12800 samples of audio on either
        // side. Gaps of 17 frames or less get the last kind only.
        if (g1 - g0 > 17) {
          candidates.emplace_back(s0, W);
          candidates.emplace_back((s0 + s1) / 2 - W / 2, W);
        }
        candidates.emplace_back(s0 - 12800, (s1 - s0) + 25600);
        for (auto [start, length] : candidates) {
          const std::int64_t l = std::min(length, W);
          // Moved back from the signal's end but not before sample 0, then rounded down to a whole
          // frame so that globalFrameOffset is exact.
          const std::int64_t placed =
              std::max<std::int64_t>(0, std::min(start, N - l)) / kFrame * kFrame;
          const std::int64_t end = std::min(N, placed + l);
          if (end > placed) probe.placements.push_back({placed, {}, N <= placed + l, end - placed});
        }
        probe.leadWord = wordAround(tokens, static_cast<std::size_t>(j), -1, boundary, vocabulary);
      }
      probe.tailWord = wordAround(tokens, static_cast<std::size_t>(j + 1), 1, boundary, vocabulary);
      plan.push_back(std::move(probe));
    }
    return plan;
  };

  for (int pass = 0; pass < 3; ++pass) {
    const auto plan = planPass(T);
    if (plan.empty()) return T;

    // Every worker decodes one probe at a time; probes start in plan order on the first
    // free worker.
    std::vector<Tokens> results(plan.size());
    {
      struct Done {
        std::size_t probe;
        int worker;
        Tokens tokens;
      };
      dispatch::TaskGroup<Done> group(workers.size());
      // A worker's index leaves this queue while it decodes and returns when its result is taken,
      // so no worker has two probes at once.
      std::deque<int> idle;
      for (int i = 0; i < static_cast<int>(workers.size()); ++i) idle.push_back(i);
      std::size_t inFlight = 0;
      auto awaitOne = [&] {
        auto done = group.next();
        if (!done) return;
        results[done->probe] = std::move(done->tokens);
        idle.push_back(done->worker);
        --inFlight;
      };
      try {
        for (std::size_t i = 0; i < plan.size(); ++i) {
          if (idle.empty()) awaitOne();
          const int w = idle.front();
          idle.pop_front();
          ParakeetWorker* worker = workers[static_cast<std::size_t>(w)];
          // The audio is read only when the probe is about to start; the plan keeps empty buffers,
          // so the audio of all probes is not loaded up front.
          auto probe = std::make_shared<SeamGapProbe>(plan[i]);
          for (auto& placement : probe->placements)
            placement.audio = readSamples(placement.start, placement.length);
          group.addTask([=, &boundary, &vocabulary] {
            return Done{i, w,
                        decodeSeamGapProbe(*probe, *worker, decoderLayers, maxModelSamples,
                                           boundary, vocabulary, language)};
          });
          ++inFlight;
        }
        while (inFlight > 0) awaitOne();
      } catch (...) {
        // The tasks still use the workers, boundary and vocabulary, so the group is drained before
        // the error leaves. Errors met while draining are swallowed and the first one is rethrown.
        const auto error = std::current_exception();
        group.cancelAll();
        for (;;) {
          try {
            if (!group.next()) break;
          } catch (...) {
          }
        }
        std::rethrow_exception(error);
      }
    }

    Tokens collected;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (results[i].empty()) continue;
      std::string line = "Seam-gap repair: recovered ";
      line += std::to_string(results[i].size());
      line += " tokens in ";
      line += seconds(plan[i].gapStartFrame * secondsPerFrame);
      line += "\u2013";
      line += seconds(plan[i].gapEndFrame * secondsPerFrame);
      line += " gap";
      logger_.info(line);
      collected.insert(collected.end(), results[i].begin(), results[i].end());
    }
    // The list is unchanged, and each start that qualifies is already probed or over budget, so
    // another pass would find nothing.
    if (collected.empty()) return T;
    T.insert(T.end(), collected.begin(), collected.end());
    // Stable, so at equal frames the existing tokens stay ahead of recovered ones and both keep
    // their own order.
    std::stable_sort(T.begin(), T.end(), [](const WindowToken& a, const WindowToken& b) {
      return a.timestamp < b.timestamp;
    });
  }
  return T;
}

}  // namespace drovan
