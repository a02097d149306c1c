#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "TTS/LuxTTS/LuxTtsSynthesisResult.h"

namespace drovan {

class LuxTtsTokenizer;

// Long-text LuxTTS synthesis: whether text fits one model pass, and when it does not, how it
// is cut into balanced spans, each spoken with the previous span's own audio and tokens as
// its prompt so that voice and pace carry over. After every pass the speech runs of its
// audio are found and the pauses between them counted; a pass with more pauses than the
// text allows (its punctuation and the caller's allowance) is re-drawn with other seeds and
// the cleanest pass kept. The spans' silences are trimmed at the joins and crossfaded.
//
//   auto result = LuxTtsContinuation::run(request, tokenizer, [&](const auto& pass) {
//     return synthesizer.synthesize(pass.promptTokenIds, pass.tokenIds, pass.promptAudio,
//                                   pass.seed, pass.speed);
//   });
//
// The heuristics are pure functions; run() calls the passes one after another and logs under
// the manager's category. Errors: LuxTtsError inputTooLong (a prompt of more than 12 mel
// frames per token, or spans shorter than 8 tokens), inferenceFailed at "continuation prompt
// resample"; the passes' errors and cancellation end the synthesis with nothing returned.
namespace LuxTtsContinuation {

using Ids = std::vector<std::int64_t>;
using IdSet = std::unordered_set<std::int64_t>;

// Half-open window ranges [start, end), ascending and disjoint.
struct Run {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const Run&) const = default;
};
struct SpeechRuns {
  std::vector<Run> runs;
  std::int64_t windowSize = 1;  // samples per window
};

// The spans of a synthesis in text order, together holding every text id once, with the
// pauses each may hold beyond its own punctuation.
struct Plan {
  std::vector<Ids> spans;
  std::vector<std::int64_t> allowances;
};

// The two id sets of a vocabulary: punctuation (, . ; : ! ? -) and boundaries (those and " ").
struct PunctuationSets {
  IdSet punctuation;
  IdSet boundary;
};
PunctuationSets punctuationSets(const LuxTtsTokenizer& tokenizer);

// Relative places in [0, 1) of the characters that allow a pause: "..." (one place for the
// three dots), "…", a double quote, ( ) [ ] « ».
std::vector<double> pausePositions(std::string_view text);

// max(1, min(255 − Q, 102, ⌊speed × 468 ÷ (P ÷ Q)⌋)); the last term only for P, Q ≥ 1 and
// speed > 0, and compared as a float so a huge speed never reaches an integer conversion.
std::int64_t spanTokenLimit(std::int64_t promptFrames, std::int64_t promptTokenCount, double speed);

// Spans of 1 … maxTokens ids of near-equal length, each cut moved to just after a boundary id
// within a quarter of maxTokens of its ideal place when there is one.
std::vector<Ids> balancedSpans(const Ids& ids, std::int64_t maxTokens, const IdSet& boundaryIds);

// One allowance per span: each position goes to the span holding its share of the tokens.
std::vector<std::int64_t> distributePauses(const std::vector<std::int64_t>& spanTokenCounts,
                                           const std::vector<double>& positions);

// Punctuation ids of a span once the boundary ids at its end are dropped.
std::int64_t punctuationPauses(const Ids& span, const IdSet& punctuationIds,
                               const IdSet& boundaryIds);
// Whether the last id that is not a space is punctuation.
bool endsWithPunctuation(const Ids& span, const IdSet& punctuationIds, const IdSet& boundaryIds);

// Runs of 10 ms windows whose mean power exceeds −45 dB of the peak sample's, at least 50 ms
// long; a partial last window is never examined.
SpeechRuns speechRuns(std::span<const float> samples, int sampleRate);
// Gaps of at least 80 ms between neighbouring runs.
std::int64_t countPauses(const SpeechRuns& speech, int sampleRate);

// Cuts or zero-pads `samples` to frames × 256 (no frames below 0).
void fitPrompt(std::vector<float>& samples, std::int64_t frames);
// Appends `slice` to `output`, blending the overlap of up to crossfadeSamples linearly.
void appendCrossfaded(std::span<const float> slice, std::vector<float>& output,
                      std::int64_t crossfadeSamples);

// What run() needs of a synthesis.
struct Request {
  std::vector<float> promptAudio;  // 24 kHz
  Ids promptTokenIds;
  Ids tokenIds;
  std::uint64_t seed = 0;
  int maxRedraws = 0;
  std::vector<double> pausePositions;
  float speed = 1.0f;
};

// One model pass, as the synthesizer takes it.
struct PassInput {
  const Ids& promptTokenIds;
  const Ids& tokenIds;
  const std::vector<float>& promptAudio;
  std::uint64_t seed;
  float speed;
};
using Pass = std::function<LuxTtsSynthesisResult(const PassInput&)>;

// Spans, or the one span of text that fits a pass; inputTooLong as described above.
Plan plan(const Request& request, const PunctuationSets& sets);

// Plans, synthesizes every span with its re-draws and assembles the result.
LuxTtsSynthesisResult run(const Request& request, const LuxTtsTokenizer& tokenizer,
                          const Pass& pass);

}  // namespace LuxTtsContinuation
}  // namespace drovan
