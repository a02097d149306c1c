/*
 * Checks how LuxTtsContinuation speaks a long text: the plan that keeps one pass or splits the ids
 * into spans, the detection of pauses in the audio, and the run that re-draws and joins passes.
 * Helpers build ids, prompts and audio of known length, so the expected numbers can be worked out
 * by hand. No speech model runs: LC::run gets a callback that returns scripted audio and, in
 * several tests, records its input. The early tests take the steps one by one; the later ones
 * drive them together, through errors and cancellation too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "LuxTtsTestModels.h"
#include "Shared/Audio/AudioConverter.h"
#include "TTS/LuxTTS/LuxTtsContinuation.h"
#include "TTS/LuxTTS/LuxTtsError.h"
#include "TTS/LuxTTS/LuxTtsTokenizer.h"
#include "audio/TestAudio.h"
#include "dispatch/Task.h"
#include "oslog/LogCapture.h"
#include "platform/CancellationToken.h"
#include "platform/Error.h"

namespace drovan {
namespace luxtts_continuation_test {

namespace audio = test_support::audio;
namespace LC = LuxTtsContinuation;
using Ids = LC::Ids;

// Pad 0, space 1, "," 2, "." 3, letters from 4.
constexpr std::int64_t kSpace = 1, kComma = 2, kPeriod = 3, kA = 4, kB = 5;

const LuxTtsTokenizer& continuationTokenizer() {
  static const LuxTtsTokenizer tokenizer =
      LuxTtsTokenizer::parse("_\t0\n \t1\n,\t2\n.\t3\na\t4\nb\t5\n");
  return tokenizer;
}

// `count` ids with a space at every seventh place (index 6, 13, …).
Ids spacedIds(std::int64_t count) {
  Ids ids;
  for (std::int64_t i = 0; i < count; ++i) ids.push_back(i % 7 == 6 ? kSpace : kA);
  return ids;
}

// A prompt of exactly `frames` mel frames.
std::vector<float> promptOfFrames(std::int64_t frames) {
  // Half a frame short of frames × 256: 100 frames take 25,472 samples, so the last half has to
  // round up. frames must be at least 1, as 0 would make the size negative.
  return std::vector<float>(static_cast<std::size_t>(frames * 256 - 128), 0.1f);
}

std::vector<std::size_t> sizesOf(const std::vector<Ids>& spans) {
  std::vector<std::size_t> sizes;
  for (const auto& span : spans) sizes.push_back(span.size());
  return sizes;
}

// At 400 frames for 50 tokens a token takes 8 frames and the limit is 58. Speed 2.0 lifts that
// term to at least 116, so the cap of 102 wins. No frames, no tokens or zero speed also fall back
// to 102. The prompt shares the token axis: 250 prompt tokens leave 255 − 250 = 5, and 300 leave
// nothing, where the result is held at 1.
TEST(LuxTtsContinuationTest, SpanLimitComparesTheSpeedTermAsAFloat) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::int64_t frames, tokens;
    double speed;
    std::int64_t limit;
  } cases[] = {
      {400, 50, 1.0, 58},
      {469, 30, 1.0, 29},
      {400, 50, 2.0, 102},
      {0, 50, 1.0, 102},
      {400, 0, 1.0, 102},
      {400, 50, 0.0, 102},
      {400, 250, 1.0, 5},
      {400, 300, 1.0, 1},
      {400, 50, 1e-300, 1},
      // A term of 10^301 or infinity would overflow any integer: it never wins the minimum.
      {400, 50, 1e300, 102},
      {400, 50, inf, 102},
      {1, 1, 1e18, 102},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LC::spanTokenLimit(c.frames, c.tokens, c.speed), c.limit)
        << c.frames << " " << c.tokens << " " << c.speed;
  }
}

TEST(LuxTtsContinuationTest, PlansOnePassOrBalancedSpans) {
  // The space is a boundary but not punctuation: a span may be cut after it, yet it allows no
  // pause.
  const auto sets = LC::punctuationSets(continuationTokenizer());
  EXPECT_EQ(sets.punctuation, (LC::IdSet{kComma, kPeriod}));
  EXPECT_EQ(sets.boundary, (LC::IdSet{kSpace, kComma, kPeriod}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // For 103 ids the ideal cut lies near 51, and of the boundaries at 49 and 56 the nearer one
  // gives 49 and 54. In the token axis case 220 + 40 ids overflow although the frames would fit.
  // At huge speed hardly any frames are needed, but the cap of 102 ids still splits the text.
  const struct {
    const char* label;
    std::vector<float> prompt;
    std::int64_t promptIds, textIds;
    float speed;
    std::vector<std::size_t> sizes;
  } cases[] = {
      // P = 100: ⌈100 ÷ 20 × 102⌉ = 510 frames fit one pass.
      {"102 ids", promptOfFrames(100), 20, 102, 1.0f, {102}},
      {"103 ids", promptOfFrames(100), 20, 103, 1.0f, {49, 54}},
      {"token axis", promptOfFrames(100), 220, 40, 1.0f, {21, 19}},
      {"1000 frames", promptOfFrames(100), 10, 100, 1.0f, {35, 35, 30}},
      // The pass itself reports these.
      {"127 samples", std::vector<float>(127, 0.1f), 10, 100, 1.0f, {100}},
      {"no prompt ids", promptOfFrames(100), 0, 100, 1.0f, {100}},
      {"zero speed", promptOfFrames(100), 10, 100, 0.0f, {100}},
      {"nan speed", promptOfFrames(100), 10, 100, nan, {100}},
      {"huge speed", promptOfFrames(100), 20, 103, 1e30f, {49, 54}},
  };
  for (const auto& c : cases) {
    oslog::LogCapture capture;
    // Filled by position: prompt audio, prompt ids, text ids, seed, re-draw budget, pause
    // positions, speed.
    const LC::Request request{c.prompt, Ids(c.promptIds, kB), spacedIds(c.textIds), 42, 3, {},
                              c.speed};
    const auto planned = LC::plan(request, sets);
    EXPECT_EQ(sizesOf(planned.spans), c.sizes) << c.label;
    EXPECT_EQ(planned.allowances.size(), c.sizes.size()) << c.label;
    if (c.sizes.size() > 1) {
      ASSERT_EQ(capture.records().size(), 1u) << c.label;
      EXPECT_EQ(capture.records()[0].category, "LuxTtsManager");
      // rfind from position 0 matches only at the start, so this checks a prefix and leaves the
      // printed span limit open.
      EXPECT_EQ(
          capture.records()[0].message.rfind(
              "LuxTTS continuation synthesis: " + std::to_string(c.textIds) + " target tokens in " +
                  std::to_string(c.sizes.size()) + " balanced spans (\u2264 ",
              0),
          0u)
          << capture.records()[0].message;
    }
  }

  // 469 ÷ 30 = 15.6 frames per token is refused although spans of 29 tokens are above the minimum.
  // In the second row 10.0 is plausible, but speed 0.01 shrinks the spans to one token. The 200
  // text ids exceed one pass, so the plan has to split them.
  const struct {
    std::int64_t frames, promptIds;
    float speed;
    std::string text;
  } refusals[] = {
      {469, 30, 1.0f,
       "prompt yields 15.6 mel frames per token (plausible \u2264 12) at speed 1.0, "
       "leaving spans of 29 tokens (minimum 8)"},
      {100, 10, 0.01f,
       "prompt yields 10.0 mel frames per token (plausible \u2264 12) at speed "
       "0.01, leaving spans of 1 tokens (minimum 8)"},
  };
  for (const auto& r : refusals) {
    const LC::Request request{
        promptOfFrames(r.frames), Ids(r.promptIds, kB), spacedIds(200), 42, 3, {}, r.speed};
    const auto error = luxtts_test::errorOf([&] { LC::plan(request, sets); });
    EXPECT_EQ(error.errorCase(), LuxTtsError::Kind::inputTooLong);
    EXPECT_EQ(error.description(), "LuxTTS input exceeds the fixed CoreML shape bucket: " + r.text +
                                       "; trim prompt silence or check that the transcript "
                                       "matches the clip");
  }
}

TEST(LuxTtsContinuationTest, BalancedSpansCutAfterBoundariesNearTheIdealPlace) {
  const LC::IdSet spaces = {kSpace};
  // Ideal cuts 50 and 100; boundaries end at 49, 56, … so the cuts are 49 and 98.
  const auto spans = LC::balancedSpans(spacedIds(150), 58, spaces);
  EXPECT_EQ(sizesOf(spans), (std::vector<std::size_t>{49, 49, 52}));
  // Sizes alone would not show a lost or reordered id.
  Ids joined;
  for (const auto& span : spans) joined.insert(joined.end(), span.begin(), span.end());
  EXPECT_EQ(joined, spacedIds(150));

  Ids tie(100, kA);
  tie[47] = kSpace;  // a cut at 48
  tie[51] = kSpace;  // a cut at 52, as far from 50
  // Without a boundary the cuts fall on the rounded ideal places: 100 ids in three spans are cut
  // at 33 and 67. Empty input gives no spans, not one empty span.
  const struct {
    const char* label;
    Ids ids;
    std::int64_t maxTokens;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"tie takes the lower", tie, 60, {48, 52}},
      {"no boundary", Ids(100, kA), 40, {33, 34, 33}},
      {"fits", Ids(40, kA), 40, {40}},
      {"empty", {}, 40, {}},
      {"limit one", Ids(3, kSpace), 1, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sizesOf(LC::balancedSpans(c.ids, c.maxTokens, spaces)), c.sizes) << c.label;
  }
}

TEST(LuxTtsContinuationTest, PausesAllowedByPositionAndPunctuation) {
  // A position is a fraction of the whole text, scaled by the summed counts: 0.6 × 100 = 60
  // belongs to the second span, 0.599 to the first. Positions need no order, and with zero counts
  // they are dropped.
  const struct {
    std::vector<std::int64_t> counts;
    std::vector<double> positions;
    std::vector<std::int64_t> allowances;
  } shares[] = {
      {{60, 40}, {0.1, 0.9}, {1, 1}},
      {{60, 40}, {0.6}, {0, 1}},  // d = 60 is not below 60
      {{60, 40}, {0.599, 0.0, 0.999}, {2, 1}},
      {{0, 0}, {0.5}, {0, 0}},
  };
  for (const auto& s : shares) {
    EXPECT_EQ(LC::distributePauses(s.counts, s.positions), s.allowances);
  }

  const LC::IdSet punctuation = {kComma, kPeriod};
  const LC::IdSet boundary = {kComma, kPeriod, kSpace};
  // Trailing boundary ids are stripped first. Punctuation left inside counts as a pause, while
  // punctuation in the stripped tail makes the span end with it. In the second row only the first
  // id remains, so there is no pause but a punctuated end.
  const struct {
    Ids span;
    std::int64_t pauses;
    bool ends;
  } spans[] = {
      {{kA, kComma, kA, kPeriod}, 1, true},
      {{kA, kComma, kSpace, kPeriod, kSpace}, 0, true},  // every trailing boundary goes
      {{kA, kPeriod, kA}, 1, false},
      {{kA, kSpace}, 0, false},
      {{kSpace, kPeriod, kSpace}, 0, true},
      {{kSpace, kSpace}, 0, false},
      {{}, 0, false},
  };
  for (const auto& s : spans) {
    EXPECT_EQ(LC::punctuationPauses(s.span, punctuation, boundary), s.pauses);
    EXPECT_EQ(LC::endsWithPunctuation(s.span, punctuation, boundary), s.ends);
  }

  // A position is the index of a mark over the number of visible characters: e with its combining
  // accent is one, so the fourth text has 8, not 9. Three or four dots make one pause at the first
  // dot, two make none.
  const struct {
    const char* text;
    std::vector<double> positions;
  } texts[] = {
      {"Wait... what", {4.0 / 12}},
      {"a.. b", {}},
      {"(a) \"b\"", {0.0, 2.0 / 7, 4.0 / 7, 6.0 / 7}},
      {"\u00ABe\u0301\u00BB [x]\u2026", {0.0, 2.0 / 8, 4.0 / 8, 6.0 / 8, 7.0 / 8}},
      {"....", {0.0}},
      {"", {}},
  };
  for (const auto& t : texts) {
    const auto positions = LC::pausePositions(t.text);
    ASSERT_EQ(positions.size(), t.positions.size()) << t.text;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      EXPECT_DOUBLE_EQ(positions[i], t.positions[i]) << t.text;
    }
  }
}

// Tone and silence pieces at 48 kHz joined by sox, read back as samples.
std::vector<float> soxPieces(const audio::TempDir& dir, const std::vector<double>& seconds) {
  // -D switches off dither, which would put noise into the silent pieces.
  std::string join = "sox -D";
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    const auto piece = dir / ("piece" + std::to_string(i) + ".wav");
    const std::string length = std::to_string(seconds[i]);
    // Even pieces are tone, odd ones silence cut from sox's null input. Names repeat from case to
    // case and are overwritten; the join lists only the current pieces.
    audio::run("sox -D -n -r 48000 -c 1 -b 16 " + audio::shellQuote(piece.string()) +
               (i % 2 == 0 ? " synth " + length + " sine 440 vol 0.5" : " trim 0 " + length));
    join += " " + audio::shellQuote(piece.string());
  }
  const auto out = dir / "joined.wav";
  audio::run(join + " " + audio::shellQuote(out.string()));
  return AudioConverter::withSampleRate(48000).resampleAudioFile(out);
}

TEST(LuxTtsContinuationTest, SpeechRunsAndPausesOfSoxRecordings) {
  audio::TempDir dir;
  using Runs = std::vector<LC::Run>;
  // A window is 480 samples, or 10 ms, and a run is a half-open range of windows: 0.4 s of tone is
  // {0, 40}. A gap of 8 windows is a pause and one of 6 is not, though both separate runs. A burst
  // of 4 windows is not speech, so the silence before it leads nowhere and is not counted.
  const struct {
    const char* label;
    std::vector<double> seconds;  // tone, silence, tone, …
    Runs runs;
    std::int64_t pauses;
  } cases[] = {
      {"gap of 10 windows", {0.4, 0.1, 0.4}, {{0, 40}, {50, 90}}, 1},
      {"gap of 6 windows", {0.4, 0.06, 0.4}, {{0, 40}, {46, 86}}, 0},
      {"gap of 8 windows", {0.2, 0.08, 0.2, 0.3, 0.2}, {{0, 20}, {28, 48}, {78, 98}}, 2},
      {"burst of 4 windows", {0.3, 0.2, 0.04}, {{0, 30}}, 0},
      {"burst of 5 windows", {0.3, 0.2, 0.05}, {{0, 30}, {50, 55}}, 1},
  };
  for (const auto& c : cases) {
    const auto samples = soxPieces(dir, c.seconds);
    const auto speech = LC::speechRuns(samples, 48000);
    EXPECT_EQ(speech.windowSize, 480) << c.label;
    EXPECT_EQ(speech.runs, c.runs) << c.label;
    EXPECT_EQ(LC::countPauses(speech, 48000), c.pauses) << c.label;
  }

  // The window size stays at least 1 even without samples or a rate. Only full windows count: 479
  // loud samples are one short and give no run.
  const struct {
    const char* label;
    std::vector<float> samples;
    int rate;
    std::int64_t windowSize;
  } quiet[] = {
      {"no samples", {}, 48000, 1},
      {"no rate", {0.5f}, 0, 1},
      {"shorter than a window", std::vector<float>(479, 0.5f), 48000, 480},
      {"silence", std::vector<float>(4800, 0.0f), 48000, 480},
  };
  for (const auto& q : quiet) {
    const auto speech = LC::speechRuns(q.samples, q.rate);
    EXPECT_TRUE(speech.runs.empty()) << q.label;
    EXPECT_EQ(speech.windowSize, q.windowSize) << q.label;
  }
  // A rate below 100 has one-sample windows.
  const auto slow = LC::speechRuns(std::vector<float>(10, 0.5f), 50);
  EXPECT_EQ(slow.windowSize, 1);
  EXPECT_EQ(slow.runs, (Runs{{0, 10}}));
}

TEST(LuxTtsContinuationTest, CrossfadesAndPromptFitting) {
  std::vector<float> output(500, 0.0f);
  // The overlap is the least of the limit and the two lengths, here 500, so 500 + 1000 − 500
  // samples remain. Blending ones into zeros makes the output equal the weight, which reaches
  // exactly 1 at the last blended sample.
  LC::appendCrossfaded(std::vector<float>(1000, 1.0f), output, 1440);
  ASSERT_EQ(output.size(), 1000u);
  for (std::size_t i = 0; i < 500; ++i) {
    EXPECT_FLOAT_EQ(output[i], static_cast<float>(i) / 499.0f) << i;
  }
  for (std::size_t i = 500; i < 1000; ++i) EXPECT_EQ(output[i], 1.0f) << i;

  // A ramp over one sample would divide by 0, so that case takes the mean: (2 + 4) ÷ 2 = 3. An
  // overlap of 3 has the weights 0, 0.5 and 1.
  const struct {
    const char* label;
    std::vector<float> output, slice;
    std::int64_t limit;
    std::vector<float> joined;
  } cases[] = {
      {"one sample blends as a mean", {0, 2}, {4, 5}, 1, {0, 3, 5}},
      {"short slice", {0, 0, 0, 0}, {1, 1}, 1440, {0, 0, 0, 1}},
      {"limit", {0, 0, 0, 0}, {1, 1, 1, 1, 1}, 3, {0, 0, 0.5f, 1, 1, 1}},
      {"empty slice", {7, 8}, {}, 1440, {7, 8}},
      {"empty output", {}, {7, 8}, 1440, {7, 8}},
  };
  // A copy, because appendCrossfaded writes into c.output and the table is const.
  for (auto c : cases) {
    LC::appendCrossfaded(c.slice, c.output, c.limit);
    EXPECT_EQ(c.output, c.joined) << c.label;
  }

  // A frame is 256 samples. Two frames cut the prompt to 512, three pad it to 768 with zeros, and
  // a negative count empties it.
  std::vector<float> prompt(1000, 0.5f);
  LC::fitPrompt(prompt, 2);
  EXPECT_EQ(prompt, std::vector<float>(512, 0.5f));
  LC::fitPrompt(prompt, 3);
  ASSERT_EQ(prompt.size(), 768u);
  EXPECT_EQ(prompt[511], 0.5f);
  EXPECT_EQ(prompt[512], 0.0f);
  LC::fitPrompt(prompt, -1);
  EXPECT_TRUE(prompt.empty());
}

// A pass whose audio holds `pauses` pauses: 0.1 s of silence, then 0.2 s bursts of tone
// 0.15 s apart, then 0.1 s of silence, at 48 kHz.
LuxTtsSynthesisResult scriptedPass(std::int64_t pauses, int generatedFrames) {
  LuxTtsSynthesisResult result;
  result.samples.assign(4800, 0.0f);
  // One burst more than pauses, so 0 pauses still hold speech. A gap is 7,200 samples or 15
  // windows, above the 8 that count as a pause; the silence at both ends has speech on one side
  // only and does not count.
  for (std::int64_t p = 0; p <= pauses; ++p) {
    if (p > 0) result.samples.insert(result.samples.end(), 7200, 0.0f);
    const auto tone = audio::makeTone(440.0, 48000.0, 9600, 0.5f);
    result.samples.insert(result.samples.end(), tone.begin(), tone.end());
  }
  result.samples.insert(result.samples.end(), 4800, 0.0f);
  result.promptFrames = 94;
  result.generatedFrames = generatedFrames;
  result.featuresLength = 94 + generatedFrames;
  return result;
}

struct Call {
  Ids promptIds, ids;
  std::size_t promptSamples;
  std::uint64_t seed;
  float speed;
};

std::vector<std::string> messagesOf(const oslog::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) out.push_back(r.message);
  return out;
}

// A budget of r re-draws allows r + 1 passes, ending early at a pass without excess pauses. A
// later pass replaces the kept one only if strictly better: 3, 1, 2 keeps the second and reports
// 1. The closing log line needs at least one re-draw, so a budget of 0 logs nothing.
TEST(LuxTtsContinuationTest, RedrawsKeepTheCleanestPass) {
  const std::string again = " the text allows; re-drawing (attempt ";
  const struct {
    const char* label;
    Ids text;
    int maxRedraws;
    std::vector<std::int64_t> pauses;  // per attempt
    int redraws, residual;
    std::size_t kept;
    std::vector<std::string> log;
  } cases[] = {
      {"clean", {kA, kA}, 3, {0}, 0, 0, 0, {}},
      {"no budget", {kA, kA}, 0, {2}, 0, 2, 0, {}},
      {"cleaner then clean",
       {kA, kA},
       3,
       {2, 1, 0},
       2,
       0,
       2,
       {"LuxTTS span 1/1: 2 spurious pause(s) beyond the 0" + again + "1)",
        "LuxTTS span 1/1: 1 spurious pause(s) beyond the 0" + again + "2)"}},
      {"ties keep the first",
       {kA, kA},
       3,
       {1, 1, 1, 1},
       3,
       1,
       0,
       {"LuxTTS span 1/1: 1 spurious pause(s) beyond the 0" + again + "1)",
        "LuxTTS span 1/1: 1 spurious pause(s) beyond the 0" + again + "2)",
        "LuxTTS span 1/1: 1 spurious pause(s) beyond the 0" + again + "3)",
        "LuxTTS span 1/1: 1 spurious pause(s) remain after 3 re-draws; keeping the cleanest "
        "pass"}},
      {"worse is dropped",
       {kA, kA},
       2,
       {3, 1, 2},
       2,
       1,
       1,
       {"LuxTTS span 1/1: 3 spurious pause(s) beyond the 0" + again + "1)",
        "LuxTTS span 1/1: 1 spurious pause(s) beyond the 0" + again + "2)",
        "LuxTTS span 1/1: 1 spurious pause(s) remain after 2 re-draws; keeping the cleanest "
        "pass"}},
      // The comma allows one pause; the trailing period none.
      {"punctuation allows", {kA, kComma, kA, kPeriod}, 3, {1}, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<Call> calls;
    // 24,000 samples are about 94 frames, or 47 per prompt id. That is far above the plausible 12,
    // but a text this short fits one pass and is not split.
    const LC::Request request{
        std::vector<float>(24000, 0.1f), {kB, kB}, c.text, 42, c.maxRedraws, {}, 1.5f};
    oslog::LogCapture capture;
    const auto result = LC::run(request, continuationTokenizer(), [&](const LC::PassInput& in) {
      // Recorded first, so calls.size() includes this pass: the first returns 41 frames, which
      // later identifies the kept one. at() throws if run asks for more passes than the case
      // scripts.
      calls.push_back({in.promptTokenIds, in.tokenIds, in.promptAudio.size(), in.seed, in.speed});
      return scriptedPass(c.pauses.at(calls.size() - 1), 40 + static_cast<int>(calls.size()));
    });
    ASSERT_EQ(calls.size(), c.pauses.size()) << c.label;
    for (std::size_t a = 0; a < calls.size(); ++a) {
      EXPECT_EQ(calls[a].seed, 42 + a) << c.label;
      EXPECT_EQ(calls[a].speed, 1.5f) << c.label;
    }
    // One span: the kept pass as it came, with the span's counts.
    EXPECT_EQ(result.samples, scriptedPass(c.pauses[c.kept], 0).samples) << c.label;
    EXPECT_EQ(result.generatedFrames, 41 + static_cast<int>(c.kept)) << c.label;
    EXPECT_EQ(result.redraws, c.redraws) << c.label;
    EXPECT_EQ(result.residualPauses, c.residual) << c.label;
    EXPECT_EQ(messagesOf(capture), c.log) << c.label;
  }
}

// The pass holds two pauses each time. Two positions allow both; one position leaves an excess of
// 1, which uses up the single re-draw and stays as the residual.
TEST(LuxTtsContinuationTest, OnePassAllowsThePausesOfItsPositions) {
  const struct {
    std::vector<double> positions;
    std::size_t passes;
  } cases[] = {{{0.2, 0.7}, 1}, {{0.2}, 2}};
  for (const auto& c : cases) {
    const LC::Request request{
        std::vector<float>(24000, 0.1f), {kB, kB}, {kA, kA, kA}, 42, 1, c.positions, 1.0f};
    std::size_t passes = 0;
    const auto result = LC::run(request, continuationTokenizer(), [&](const LC::PassInput&) {
      ++passes;
      return scriptedPass(2, 40);
    });
    EXPECT_EQ(passes, c.passes) << c.positions.size();
    EXPECT_EQ(result.residualPauses, 2 - static_cast<int>(c.positions.size()));
  }
}

// The position 0.5 lies at id 75 of 150, so it allows the middle span one pause; its first draw
// has two and is repeated, which makes four passes. Where spans meet, the cuts keep 1,440 samples
// of silence beside the speech at 4,800 … 14,400, hence 3,360 and 15,840.
TEST(LuxTtsContinuationTest, SpansCarryTheirOwnAudioAsTheNextPrompt) {
  // P = 400 over 50 prompt ids: spans of at most 58 ids, cut at 49 and 98.
  const auto text = spacedIds(150);
  const LC::Request request{
      promptOfFrames(400), Ids(50, kB), text, 0xFFFFFFFFFFFFFFF0ull, 3, {0.5}, 1.25f};
  std::vector<Call> calls;
  std::vector<std::vector<float>> prompts;
  oslog::LogCapture capture;
  const auto result = LC::run(request, continuationTokenizer(), [&](const LC::PassInput& in) {
    calls.push_back({in.promptTokenIds, in.tokenIds, in.promptAudio.size(), in.seed, in.speed});
    prompts.push_back(in.promptAudio);
    // The middle span's first draw holds a pause beyond the one the position allows.
    const std::int64_t pauses = calls.size() == 2 ? 2 : 0;
    return scriptedPass(pauses, 30 + static_cast<int>(calls.size()));
  });
  ASSERT_EQ(calls.size(), 4u);
  const std::vector<Ids> spans = {Ids(text.begin(), text.begin() + 49),
                                  Ids(text.begin() + 49, text.begin() + 98),
                                  Ids(text.begin() + 98, text.end())};
  // Seeds step by 64 per span and 1 per attempt, so the second span's wraps to 48. The requested
  // speed applies to the first span only. A later prompt has 256 samples per frame generated by
  // the kept pass before it: 31 frames from the first pass, then 33 from the third, as the second
  // was dropped.
  const struct {
    std::size_t span;
    std::uint64_t seed;
    float speed;
    std::size_t promptSamples;
  } expected[] = {
      {0, 0xFFFFFFFFFFFFFFF0ull, 1.25f, promptOfFrames(400).size()},
      {1, 0xFFFFFFFFFFFFFFF0ull + 64, 1.0f, 31 * 256},
      {1, 0xFFFFFFFFFFFFFFF0ull + 65, 1.0f, 31 * 256},
      {2, 0xFFFFFFFFFFFFFFF0ull + 128, 1.0f, 33 * 256},  // seeds wrap
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].ids, spans[expected[i].span]) << i;
    EXPECT_EQ(calls[i].seed, expected[i].seed) << i;
    EXPECT_EQ(calls[i].speed, expected[i].speed) << i;
    EXPECT_EQ(calls[i].promptSamples, expected[i].promptSamples) << i;
    EXPECT_EQ(calls[i].promptIds, i == 0 ? Ids(50, kB) : spans[expected[i].span - 1]) << i;
  }
  // The first span's 19 200 samples at 24 kHz: its tone from 2 400 to 7 200, then zeros.
  const auto& second = prompts[1];
  // At 24 kHz the first span has 9,600 samples, cut to 31 × 256 = 7,936. A sine of amplitude 0.5
  // has an RMS of 0.5 ÷ √2 ≈ 0.354. Both ranges start 200 samples clear of the tone's edges, which
  // resampling blurs.
  EXPECT_NEAR(audio::rms(std::vector<float>(second.begin() + 2600, second.begin() + 7000)), 0.354,
              0.01);
  EXPECT_LT(audio::rms(std::vector<float>(second.begin() + 7400, second.end())), 0.01);

  // Cuts: 0 … 15 840, then 3 360 … 15 840 and 3 360 … 19 200, each blended over 1 440.
  EXPECT_EQ(result.samples.size(), 15840u + (12480 - 1440) + (15840 - 1440));
  EXPECT_EQ(result.sampleRate, 48000);
  EXPECT_EQ(result.promptFrames, 94);
  // Only kept passes count: the dropped draw's 32 frames are missing, and the prompt's 94 enter
  // the features length once.
  EXPECT_EQ(result.generatedFrames, 31 + 33 + 34);
  EXPECT_EQ(result.featuresLength, 94 + 31 + 33 + 34);
  EXPECT_EQ(result.redraws, 1);
  EXPECT_EQ(result.residualPauses, 0);
}

TEST(LuxTtsContinuationTest, PassFailuresEndTheSynthesis) {
  const LC::Request request{promptOfFrames(400), Ids(50, kB), spacedIds(150), 1, 3, {}, 1.0f};
  int calls = 0;
  // The second pass throws and its error comes out unchanged. Three re-draws are in the budget,
  // yet the count stops at 2: a failed pass is not drawn again.
  const auto error = luxtts_test::errorOf([&] {
    LC::run(request, continuationTokenizer(), [&](const LC::PassInput&) {
      if (++calls == 2) throw LuxTtsError::inputTooLong("span");
      return scriptedPass(0, 40);
    });
  });
  EXPECT_EQ(error.value(), "span");
  EXPECT_EQ(calls, 2);

  // Audio that cannot become the next prompt ends the synthesis at the resampling.
  const auto resample = luxtts_test::errorOf([&] {
    // The first pass succeeds, but a rate of 0 cannot be converted when its audio becomes the
    // second span's prompt.
    LC::run(request, continuationTokenizer(), [&](const LC::PassInput&) {
      auto pass = scriptedPass(0, 40);
      pass.sampleRate = 0;
      return pass;
    });
  });
  EXPECT_EQ(resample.errorCase(), LuxTtsError::Kind::inferenceFailed);
  EXPECT_EQ(resample.value(), "continuation prompt resample");

  // A cancelled task stops before the next pass: here the second span's.
  calls = 0;
  platform::CancellationToken token;
  dispatch::CurrentTaskScope scope(token);
  EXPECT_THROW(LC::run(request, continuationTokenizer(),
                       [&](const LC::PassInput&) {
                         ++calls;
                         // Cancelling inside the pass still lets it return; the check comes before
                         // the next one, so calls stays at 1.
                         token.cancel();
                         return scriptedPass(0, 40);
                       }),
               platform::CancellationError);
  EXPECT_EQ(calls, 1);
}

}  // namespace luxtts_continuation_test
}  // namespace drovan
