/*
 * Speaks token sequences too long for one model pass by cutting them into spans and joining the
 * audio. plan() decides between one pass and several and gives each span its number of allowed
 * pauses. run() then works through the spans in order, because each later span is prompted with
 * the audio and tokens of the one before it. A pass with more pauses than its text allows is drawn
 * again with another seed and the best one kept. The other functions are helpers on ids, positions
 * or samples that keep no state between calls.
 */
#include "TTS/LuxTTS/LuxTtsContinuation.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "Shared/Audio/AudioConverter.h"
#include "Shared/Logging/AppLogger.h"
#include "Shared/ModelHub/DownloadError.h"
#include "TTS/LuxTTS/LuxTtsConstants.h"
#include "TTS/LuxTTS/LuxTtsError.h"
#include "TTS/LuxTTS/LuxTtsMelExtractor.h"
#include "TTS/LuxTTS/LuxTtsSolver.h"
#include "TTS/LuxTTS/LuxTtsTokenizer.h"
#include "dispatch/Task.h"
#include "foundation/NumberText.h"
#include "foundation/Unicode.h"

namespace drovan::LuxTtsContinuation {
namespace {

namespace C = LuxTtsConstants;

// The loop belongs to the manager's synthesis core and speaks under its category.
const AppLogger& logger() {
  static const AppLogger instance("LuxTtsManager");
  return instance;
}

// Signed sizes let the span and frame arithmetic below go negative without wrapping.
std::int64_t sizeOf(const auto& container) { return static_cast<std::int64_t>(container.size()); }

// The best pass of the current span.
struct SpanPass {
  LuxTtsSynthesisResult result;
  SpeechRuns speech;
  std::int64_t redraws = 0;
  // Pauses beyond the span's allowance, held at 0 or above.
  std::int64_t residualPauses = 0;
};

}  // namespace

PunctuationSets punctuationSets(const LuxTtsTokenizer& tokenizer) {
  PunctuationSets sets;
  const auto& vocabulary = tokenizer.tokenToId();
  for (const char* token : {",", ".", ";", ":", "!", "?", "-"}) {
    // A mark the vocabulary lacks is left out, so the sets hold only ids the tokenizer can
    // produce.
    if (auto found = vocabulary.find(token); found != vocabulary.end()) {
      sets.punctuation.insert(found->second);
    }
  }
  // boundary is punctuation plus the space. endsWithPunctuation() relies on this: an id in
  // boundary but not in punctuation is a space.
  sets.boundary = sets.punctuation;
  if (auto space = vocabulary.find(" "); space != vocabulary.end()) {
    sets.boundary.insert(space->second);
  }
  return sets;
}

// Gives each mark's place as a fraction of the text's length in grapheme clusters, so that it can
// later be carried over to token counts. "a (b)" has five clusters and yields 2/5 = 0.4 and 4/5 =
// 0.8. Empty text never reaches the division.
std::vector<double> pausePositions(std::string_view text) {
  static const std::unordered_set<std::string> marks = {"\u2026", "\"", "(",      ")",
                                                        "[",      "]",  "\u00AB", "\u00BB"};
  const auto characters = foundation::graphemeClusters(text);
  const auto n = characters.size();
  std::vector<double> positions;
  for (std::size_t i = 0; i < n;) {
    const double place = static_cast<double>(i) / static_cast<double>(n);
    // Three periods count as one place and are skipped together. A lone period adds nothing here,
    // since it is not in marks.
    if (characters[i] == "." && i + 2 < n && characters[i + 1] == "." && characters[i + 2] == ".") {
      positions.push_back(place);
      i += 3;
      continue;
    }
    if (marks.contains(characters[i])) positions.push_back(place);
    ++i;
  }
  return positions;
}

// The smallest of three limits: the token window less the prompt and one reserved place, a fixed
// cap, and what the frame budget holds at the prompt's pace. A prompt of 300 frames for 100 tokens
// runs at 3 frames per token, so a span may hold speed × budget / 3 tokens.
std::int64_t spanTokenLimit(std::int64_t promptFrames, std::int64_t promptTokenCount,
                            double speed) {
  double limit = std::min<double>(static_cast<double>(C::maxTokens - 1 - promptTokenCount),
                                  C::continuationSpanTokens);
  if (promptFrames >= 1 && promptTokenCount >= 1 && speed > 0) {
    const double framesPerToken =
        static_cast<double>(promptFrames) / static_cast<double>(promptTokenCount);
    // Compared before any conversion: a huge speed gives a term no integer holds.
    limit = std::min(limit, std::floor(speed * C::continuationSpanFrameBudget / framesPerToken));
  }
  // At least 1 even when the prompt fills the window, because balancedSpans() divides by this
  // value. plan() refuses limits that are too small to use.
  return limit >= 1.0 ? static_cast<std::int64_t>(limit) : 1;
}

// Cuts ids into the fewest spans of at most maxTokens (which must be 1 or more), near equal in
// length and ending after a boundary token where one is close. Ten ids with a limit of 4 and no
// boundaries become spans of 3, 4 and 3.
std::vector<Ids> balancedSpans(const Ids& ids, std::int64_t maxTokens, const IdSet& boundaryIds) {
  const std::int64_t T = sizeOf(ids);
  if (maxTokens >= T) return T == 0 ? std::vector<Ids>{} : std::vector<Ids>{ids};
  const std::int64_t n = (T + maxTokens - 1) / maxTokens;
  // How far a cut may move from the ideal place to reach a boundary: a quarter of the limit, and
  // at least 1.
  const std::int64_t radius = std::max<std::int64_t>(maxTokens, 4) / 4;
  std::vector<Ids> spans;
  std::int64_t start = 0;
  for (std::int64_t i = 0; i + 1 < n; ++i) {
    // The ideal is worked out afresh from what remains, so a cut moved to a boundary is evened out
    // over the later spans.
    const std::int64_t left = n - i;
    const auto ideal = start + static_cast<std::int64_t>(std::round(static_cast<double>(T - start) /
                                                                    static_cast<double>(left)));
    const std::int64_t after = left - 1;
    // lo leaves no more than the remaining spans can hold; hi leaves each of them at least one
    // token and keeps this span within the limit. With T = 10, a limit of 4 and start 0, the first
    // cut must lie in 2…4.
    const std::int64_t lo = std::max(T - after * maxTokens, start + 1);
    const std::int64_t hi = std::min(T - after, start + maxTokens);
    std::optional<std::int64_t> best;
    for (std::int64_t j = std::max(ideal - radius, lo); j <= std::min(ideal + radius, hi); ++j) {
      // j is the exclusive end of the span, so the token tested is the span's last one.
      if (!boundaryIds.contains(ids[static_cast<std::size_t>(j - 1)])) continue;
      // The strict comparison keeps the earlier cut when two are equally near.
      if (!best || std::llabs(j - ideal) < std::llabs(*best - ideal)) best = j;
    }
    const std::int64_t cut = best ? *best : std::min(hi, std::max(lo, ideal));
    spans.emplace_back(ids.begin() + start, ids.begin() + cut);
    start = cut;
  }
  // The last cut's lo was T - maxTokens, so this rest also fits the limit.
  spans.emplace_back(ids.begin() + start, ids.end());
  return spans;
}

// Credits each fractional position to the span holding the token at that fraction of the total,
// taking tokens as evenly spread over the text. Counts {3, 4, 3} and position 0.4 give token 4,
// which lies in the second span.
std::vector<std::int64_t> distributePauses(const std::vector<std::int64_t>& spanTokenCounts,
                                           const std::vector<double>& positions) {
  std::vector<std::int64_t> allowances(spanTokenCounts.size(), 0);
  std::int64_t total = 0;
  for (const auto count : spanTokenCounts) total += count;
  // Also covers an empty list, for which size() - 1 below would wrap.
  if (total <= 0) return allowances;
  for (const double x : positions) {
    const double d = std::trunc(x * static_cast<double>(total));
    // A position at or past the end falls to the last span.
    std::size_t span = spanTokenCounts.size() - 1;
    std::int64_t cumulative = 0;
    for (std::size_t i = 0; i < spanTokenCounts.size(); ++i) {
      cumulative += spanTokenCounts[i];
      // Strictly greater, because a span ending at 3 holds tokens 0…2 and token 3 belongs to the
      // next.
      if (static_cast<double>(cumulative) > d) {
        span = i;
        break;
      }
    }
    ++allowances[span];
  }
  return allowances;
}

// Counts the punctuation inside the span. Marks and spaces at its end are dropped first, as their
// silence follows the speech and countPauses() sees only gaps between runs. For "a, b." the period
// is dropped and the comma gives 1.
std::int64_t punctuationPauses(const Ids& span, const IdSet& punctuationIds,
                               const IdSet& boundaryIds) {
  auto end = span.end();
  while (end != span.begin() && boundaryIds.contains(*(end - 1))) --end;
  return std::count_if(span.begin(), end,
                       [&](std::int64_t id) { return punctuationIds.contains(id); });
}

bool endsWithPunctuation(const Ids& span, const IdSet& punctuationIds, const IdSet& boundaryIds) {
  for (auto it = span.rbegin(); it != span.rend(); ++it) {
    // Skips trailing spaces; the first other token decides. An empty span or one of spaces alone
    // gives false.
    if (boundaryIds.contains(*it) && !punctuationIds.contains(*it)) continue;
    return punctuationIds.contains(*it);
  }
  return false;
}

// Finds stretches of speech by comparing the mean energy of 10 ms windows with a floor set from
// the clip's own peak, so overall loudness does not change the result. Runs are half-open window
// ranges; multiply by windowSize to get samples.
SpeechRuns speechRuns(std::span<const float> samples, int sampleRate) {
  if (sampleRate < 1 || samples.empty()) return {{}, 1};
  const std::int64_t window = sampleRate >= 100 ? sampleRate / 100 : 1;
  if (window > sizeOf(samples)) return {{}, sampleRate / 100};
  float peak = 0.0f;
  for (const float s : samples) peak = std::max(peak, std::fabs(s));
  // Pure silence would give a threshold of 0, so it is reported as having no runs.
  if (!(peak > 0.0f)) return {{}, window};
  // A run must last 50 ms: at 48,000 Hz a window is 480 samples, and 2,400 / 480 gives 5 windows.
  // Shorter clicks are dropped, which joins the silences on either side into one gap.
  const auto minRun = std::max<std::int64_t>(
      1, static_cast<std::int64_t>(std::ceil(sampleRate * 0.05 / static_cast<double>(window))));
  // The peak is squared because it is compared with a mean of squares.
  const float threshold = peak * peak * C::pauseFloorFactor;
  const std::int64_t windows = sizeOf(samples) / window;
  SpeechRuns speech{{}, window};
  std::int64_t open = -1;  // start of the run being read, -1 outside one
  // Goes one step past the last window, where voiced stays false, so that a run reaching the end
  // of the clip is closed too.
  for (std::int64_t i = 0; i <= windows; ++i) {
    bool voiced = false;
    if (i < windows) {
      float sum = 0.0f;
      for (std::int64_t k = i * window; k < (i + 1) * window; ++k) {
        sum += samples[static_cast<std::size_t>(k)] * samples[static_cast<std::size_t>(k)];
      }
      voiced = sum / static_cast<float>(window) > threshold;
    }
    if (voiced && open < 0) open = i;
    if (!voiced && open >= 0) {
      if (i - open >= minRun) speech.runs.push_back({open, i});
      open = -1;
    }
  }
  return speech;
}

// Counts only gaps between two runs, so silence before the first or after the last is no pause.
// The minimum gap is rounded up to whole windows.
std::int64_t countPauses(const SpeechRuns& speech, int sampleRate) {
  if (speech.runs.size() < 2) return 0;
  const auto minGap = std::max<std::int64_t>(
      1, static_cast<std::int64_t>(std::ceil(sampleRate * C::pauseMinimumSeconds /
                                             static_cast<double>(speech.windowSize))));
  std::int64_t pauses = 0;
  for (std::size_t i = 1; i < speech.runs.size(); ++i) {
    if (speech.runs[i].start - speech.runs[i - 1].end >= minGap) ++pauses;
  }
  return pauses;
}

// Cuts or pads with silence to exactly frames × hopLength samples; a negative frame count gives an
// empty prompt.
void fitPrompt(std::vector<float>& samples, std::int64_t frames) {
  samples.resize(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0) * C::hopLength), 0.0f);
}

// Blends the start of slice into the tail of output, which grows by the slice's length less the
// overlap. slice must not view output itself, since the insert may move its storage.
void appendCrossfaded(std::span<const float> slice, std::vector<float>& output,
                      std::int64_t crossfadeSamples) {
  if (slice.empty()) return;
  if (output.empty()) {
    output.assign(slice.begin(), slice.end());
    return;
  }
  // The overlap can be no longer than either side. A negative crossfade is treated as 0 further
  // down, giving a plain append.
  const std::int64_t k = std::min({sizeOf(slice), sizeOf(output), crossfadeSamples});
  const std::size_t base = output.size() - static_cast<std::size_t>(std::max<std::int64_t>(k, 0));
  // The ramp divides by k - 1, so a single shared sample is averaged instead.
  if (k == 1) {
    output.back() = (output.back() + slice[0]) / 2.0f;
  } else if (k > 1) {
    for (std::int64_t i = 0; i < k; ++i) {
      // Runs from 0 to 1 inclusive: for k = 3 the weights are 0, 0.5 and 1, so the first sample
      // stays old and the last is wholly new.
      const float g = static_cast<float>(i) / static_cast<float>(k - 1);
      float& sample = output[base + static_cast<std::size_t>(i)];
      sample = (1.0f - g) * sample + g * slice[static_cast<std::size_t>(i)];
    }
  }
  output.insert(output.end(), slice.begin() + std::max<std::int64_t>(k, 0), slice.end());
}

// Returns one span when the whole request fits a single pass, otherwise balanced spans. The spans
// and allowances come out equal in number, and run() reads them by the same index.
Plan plan(const Request& request, const PunctuationSets& sets) {
  const std::int64_t L = sizeOf(request.promptAudio);
  const auto P = static_cast<std::int64_t>(LuxTtsMelExtractor::frameCount(
      static_cast<std::size_t>(std::min<std::int64_t>(L, C::maxPromptSamples))));
  const std::int64_t O = sizeOf(request.tokenIds);
  const std::int64_t Q = sizeOf(request.promptTokenIds);
  const double speed = request.speed;
  if (O <= C::continuationSpanTokens && O + Q + 1 <= C::maxTokens) {
    // With a prompt this short, no prompt tokens or no positive speed, the frame estimate is not
    // asked for and the request goes out as one span.
    bool fits = L <= 127 || Q == 0 || !(speed > 0);
    if (!fits) {
      const double G = LuxTtsSolver::generatedFrames(P, Q, O, speed);
      // Two separate limits: prompt and generated frames together within the model's, and
      // generated frames alone within the vocoder's largest bucket.
      fits = static_cast<double>(P) + G <= C::maxFrames && G <= C::vocoderBuckets.back();
    }
    // One span holds every allowed pause.
    if (fits) {
      return {{request.tokenIds}, distributePauses({O}, request.pausePositions)};
    }
  }
  const std::int64_t limit = spanTokenLimit(P, Q, speed);
  // The divisor is held at 1 or more for a prompt without tokens. 500 frames over 20 tokens give a
  // ratio of 25.0.
  const double ratio = static_cast<double>(P) / static_cast<double>(std::max<std::int64_t>(Q, 1));
  if (ratio > C::maxPromptFramesPerToken || limit < C::minimumSpanTokens) {
    throw LuxTtsError::inputTooLong(
        "prompt yields " + foundation::stringFormat("%.1f", ratio) +
        " mel frames per token (plausible " + "\u2264 " + "12" + ") at speed " +
        foundation::floatDescription(request.speed) + ", " + "leaving spans of " +
        std::to_string(limit) + " tokens (minimum " + "8" +
        "); trim prompt silence or check that " + "the transcript matches the clip");
  }
  Plan result;
  result.spans = balancedSpans(request.tokenIds, limit, sets.boundary);
  logger().info("LuxTTS continuation synthesis: " + std::to_string(O) + " target tokens in " +
                std::to_string(result.spans.size()) + " balanced spans (\u2264 " +
                std::to_string(limit) + " tokens each)");
  std::vector<std::int64_t> counts;
  for (const auto& span : result.spans) counts.push_back(sizeOf(span));
  result.allowances = distributePauses(counts, request.pausePositions);
  return result;
}

LuxTtsSynthesisResult run(const Request& request, const LuxTtsTokenizer& tokenizer,
                          const Pass& pass) {
  const auto sets = punctuationSets(tokenizer);
  const Plan planned = plan(request, sets);
  const auto n = sizeOf(planned.spans);
  LuxTtsSynthesisResult total;
  if (n == 0) return total;

  // Measured at the output rate, because the blend works on finished samples.
  const auto crossfade =
      static_cast<std::int64_t>(C::continuationCrossfadeSeconds * C::outputSampleRate);
  // No pass gives more than (largest vocoder bucket − 1) × 512 samples. With room for that
  // much per span the output never moves while it grows (a move holds the old and the new
  // buffer at once, up to three times an hour's audio); pages no span fills stay untouched,
  // so they are never resident.
  if (n > 1) {
    total.samples.reserve(static_cast<std::size_t>(n) *
                          static_cast<std::size_t>(C::vocoderBuckets.back() - 1) * C::hop48k);
  }
  // Working copies: after each span but the last, both are replaced by that span's audio and
  // tokens.
  std::vector<float> promptAudio = request.promptAudio;
  Ids promptIds = request.promptTokenIds;
  std::int64_t generated = 0, redraws = 0, residual = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    const Ids& span = planned.spans[static_cast<std::size_t>(k)];
    // Marks placed by text position plus punctuation tokens inside the span make up the pauses
    // that count as intended.
    const std::int64_t allowed = planned.allowances[static_cast<std::size_t>(k)] +
                                 punctuationPauses(span, sets.punctuation, sets.boundary);
    const std::string label = "span " + std::to_string(k + 1) + "/" + std::to_string(n);
    // Redraw a uses this seed plus a, so the stride keeps spans from sharing seeds as long as
    // maxRedraws stays below it. The unsigned sum wraps without error.
    const std::uint64_t spanSeed =
        request.seed + static_cast<std::uint64_t>(k) * C::continuationSeedStride;
    // Later spans' prompts already carry the caller's pace.
    const float speed = k == 0 ? request.speed : 1.0f;
    const auto attempt = [&](std::uint64_t seed) {
      // Checked before every pass, redraws included, so a cancelled request stops between passes.
      dispatch::Task::checkCancellation();
      SpanPass drawn;
      drawn.result = pass({promptIds, span, promptAudio, seed, speed});
      drawn.speech = speechRuns(drawn.result.samples, drawn.result.sampleRate);
      // Fewer pauses than allowed score 0, the same as an exact match.
      drawn.residualPauses =
          std::max<std::int64_t>(0, countPauses(drawn.speech, drawn.result.sampleRate) - allowed);
      return drawn;
    };

    SpanPass best = attempt(spanSeed);
    if (best.residualPauses >= 1 && request.maxRedraws >= 1) {
      std::int64_t a = 1;
      // Draws until a pass has no spurious pause or maxRedraws is reached. With scores 3, 2, 2 and
      // two redraws allowed, the first redraw replaces the original and the second, a tie, is
      // discarded.
      for (;; ++a) {
        logger().info("LuxTTS " + label + ": " + std::to_string(best.residualPauses) +
                      " spurious pause(s) beyond the " + std::to_string(allowed) +
                      " the text allows; re-drawing (attempt " + std::to_string(a) + ")");
        SpanPass drawn = attempt(spanSeed + static_cast<std::uint64_t>(a));
        const std::int64_t spurious = drawn.residualPauses;
        if (spurious < best.residualPauses) best = std::move(drawn);
        if (!(spurious > 0 && a < request.maxRedraws)) break;
      }
      if (best.residualPauses >= 1) {
        logger().warning("LuxTTS " + label + ": " + std::to_string(best.residualPauses) +
                         " spurious pause(s) remain after " + std::to_string(a) +
                         " re-draws; keeping the cleanest pass");
      }
      // The break leaves a at the number of redraws made, whichever pass was kept.
      best.redraws = a;
    }

    // A lone span is returned as its pass gave it, with no trimming or crossfade.
    if (n == 1) {
      LuxTtsSynthesisResult single = std::move(best.result);
      single.redraws = static_cast<int>(best.redraws);
      single.residualPauses = static_cast<int>(best.residualPauses);
      return single;
    }

    const auto& samples = best.result.samples;
    // Lasts as long as the crossfade, so that the blend can fall on the kept margin rather than on
    // speech.
    const auto margin =
        static_cast<std::int64_t>(C::continuationCrossfadeSeconds * best.result.sampleRate);
    std::int64_t start = 0, end = sizeOf(samples);
    // Without any run there is nothing to trim by, and the whole pass is kept.
    if (!best.speech.runs.empty()) {
      const std::int64_t window = best.speech.windowSize;
      // The first span keeps its lead-in; later ones lose the silence before speech, which would
      // otherwise sound as a pause at the join.
      if (k > 0)
        start = std::max<std::int64_t>(0, best.speech.runs.front().start * window - margin);
      // The tail is cut only where the text runs on into the next span. After punctuation the
      // silence is a fitting pause, and the last span keeps its ending.
      if (k + 1 < n && !endsWithPunctuation(span, sets.punctuation, sets.boundary)) {
        end = std::min(end, best.speech.runs.back().end * window + margin);
      }
      // Keeps the length below from going negative and wrapping when cast to size_t.
      end = std::max(end, start);
    }
    appendCrossfaded(std::span(samples).subspan(static_cast<std::size_t>(start),
                                                static_cast<std::size_t>(end - start)),
                     total.samples, crossfade);

    if (k + 1 < n) {
      try {
        // Resamples the untrimmed pass, not the slice, since generatedFrames describes the full
        // pass.
        promptAudio = AudioConverter::withSampleRate(C::melSampleRate, false)
                          .resample(samples, static_cast<double>(best.result.sampleRate));
      } catch (const std::exception& error) {
        // Cancellation passes through unchanged, so callers do not mistake it for an inference
        // failure.
        if (platform::isCancellation(error)) throw;
        throw LuxTtsError::inferenceFailed("continuation prompt resample", errorDescription(error));
      }
      // Sets the length to the frames the pass reported, whatever the resampler's rounding gave.
      fitPrompt(promptAudio, best.result.generatedFrames);
      // Must change together with promptAudio: these ids are the transcript of that audio.
      promptIds = span;
    }
    // Only the caller's own prompt counts; later prompts are generated audio already summed in
    // generated.
    if (k == 0) total.promptFrames = best.result.promptFrames;
    generated += best.result.generatedFrames;
    redraws += best.redraws;
    residual += best.residualPauses;
  }
  total.sampleRate = C::outputSampleRate;
  total.generatedFrames = static_cast<int>(generated);
  total.featuresLength = static_cast<int>(total.promptFrames + generated);
  total.redraws = static_cast<int>(redraws);
  total.residualPauses = static_cast<int>(residual);
  return total;
}

}  // namespace drovan::LuxTtsContinuation
