/*
 * Runs the TDT decoder against small scripted models in which each encoder frame states the token
 * and duration bin the joint will answer. A test writes a list of frames, passes it with a state
 * through the decode() helper and compares the hypothesis, then inspects what the state carries to
 * the next window: the time jump, the last token and the decoder projection. The decoder object is
 * rebuilt for each helper call, so continuity between windows can come only from that state. The
 * scripted decoder also counts its own runs, which lets tests tell a reused projection from a
 * recomputed one.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ASR/TDT/TdtDecoderV3.h"
#include "ASR/Types/ASRError.h"
#include "TdtTestModels.h"
#include "dispatch/Task.h"

namespace drovan {
namespace {

using testing::ScriptedFrame;
using testing::TdtTestModels;

// Blank id of the scripted joint; it is also the token fed to the decoder when no last token
// exists.
constexpr int kBlank = 8192;

// The model sets are made once for the whole suite and shared by its tests, so a test must keep
// its changes in its own TdtDecoderState.
class TdtDecoderV3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's folders.
    folder_ =
        std::filesystem::temp_directory_path() / ("tdt-decoder-test-" + std::to_string(::getpid()));
    models_ = new TdtTestModels(TdtTestModels::make(folder_ / "plain", 2));
    topKModels_ =
        new TdtTestModels(TdtTestModels::make(folder_ / "topk", 2, TdtTestModels::TopK::pair));
    idsOnlyModels_ = new TdtTestModels(
        TdtTestModels::make(folder_ / "idsonly", 2, TdtTestModels::TopK::idsOnly));
  }
  static void TearDownTestSuite() {
    delete models_;
    delete topKModels_;
    delete idsOnlyModels_;
    std::filesystem::remove_all(folder_);
  }

  // The hidden size has to match the encoder output the test builds; 4 fits the models without
  // top-K outputs, and the top-K test passes its own.
  static ASRConfig config(int maxSymbolsPerStep = 10, int maxTokensPerChunk = 150,
                          int hiddenSize = 4) {
    TdtConfig tdt;
    tdt.maxSymbolsPerStep = maxSymbolsPerStep;
    tdt.maxTokensPerChunk = maxTokensPerChunk;
    return ASRConfig(16000, tdt, hiddenSize);
  }
  // Blanks with duration bin 0. The decoder has to move on by itself here, as a step of zero
  // frames would never leave the first one.
  static std::vector<ScriptedFrame> blanks(int count) {
    return std::vector<ScriptedFrame>(static_cast<std::size_t>(count), ScriptedFrame{kBlank, 0});
  }
  // The scripted decoder keeps a run counter in element 0 of its hidden state, so the count
  // travels with the state and adds up over several windows.
  static int predictorRuns(const TdtDecoderState& state) {
    return static_cast<int>(state.hiddenState->number(0));
  }

  // The optional decode() arguments with their neutral values, so a test names only those it
  // changes.
  struct Call {
    int contextFrameAdjustment = 0;
    bool isLastChunk = false;
    int globalFrameOffset = 0;
    std::optional<int> emitFromFrame;
    std::optional<int> startFrameOverride;
    const std::set<int>* punctuation = nullptr;
  };
  // Call{} is built in the body because GCC and Clang reject it as a default argument while the
  // enclosing class is still incomplete.
  static TdtHypothesis decode(const std::vector<ScriptedFrame>& frames, TdtDecoderState& state) {
    return decode(frames, state, Call{}, config());
  }
  static TdtHypothesis decode(const std::vector<ScriptedFrame>& frames, TdtDecoderState& state,
                              const Call& call) {
    return decode(frames, state, call, config());
  }
  static TdtHypothesis decode(const std::vector<ScriptedFrame>& frames, TdtDecoderState& state,
                              const Call& call, const ASRConfig& cfg) {
    TdtDecoderV3 decoder(cfg);
    auto encoder = testing::encoderOutput(frames, kBlank);
    int n = static_cast<int>(frames.size());
    // All frames are declared valid, and language hint and vocabulary stay empty; tests that need
    // those call the decoder directly.
    return decoder.decode(encoder, n, n, *models_->decoder, *models_->joint, state,
                          call.contextFrameAdjustment, call.isLastChunk, call.globalFrameOffset,
                          std::nullopt, nullptr, call.punctuation, call.emitFromFrame,
                          call.startFrameOverride);
  }

  static Call lastChunk(int offset) {
    Call c;
    c.isLastChunk = true;
    c.globalFrameOffset = offset;
    return c;
  }

  static inline std::filesystem::path folder_;
  static inline TdtTestModels* models_ = nullptr;
  static inline TdtTestModels* topKModels_ = nullptr;
  static inline TdtTestModels* idsOnlyModels_ = nullptr;
};

// Every frame emits token 100 + frame, so the first timestamp is the start frame.
TEST_F(TdtDecoderV3Test, StartFrameFollowsOverrideCarriedJumpAndFallback) {
  std::vector<ScriptedFrame> frames;
  for (int f = 0; f < 40; ++f) frames.push_back({100 + f, 1});
  // An override wins outright: 12 starts at 12. Otherwise the carried jump and the context
  // adjustment are added and floored at zero: 4 + 2 gives 6, and 3 - 10 gives 0. Without a carried
  // jump the adjustment alone counts, 7. A jump of 0 with no adjustment is the special case that
  // starts at 25.
  struct Case {
    std::optional<int> override;
    std::optional<int> timeJump;
    int context;
    int expected;
  } cases[] = {{std::nullopt, 0, 0, 25},
               {std::nullopt, 3, -10, 0},
               {std::nullopt, std::nullopt, 7, 7},
               {12, 0, 0, 12},
               {std::nullopt, 4, 2, 6}};
  for (const auto& c : cases) {
    auto state = TdtDecoderState::make(2);
    state.timeJump = c.timeJump;
    Call call;
    call.contextFrameAdjustment = c.context;
    call.startFrameOverride = c.override;
    auto h = decode(frames, state, call);
    // Stops here on an empty result, since front() on an empty vector is undefined.
    ASSERT_FALSE(h.timestamps.empty());
    EXPECT_EQ(h.timestamps.front(), c.expected) << "context " << c.context;
    // The token proves which encoder frame was really read, apart from the timestamp reported for
    // it.
    EXPECT_EQ(h.ySequence.front(), 100 + c.expected);
  }
}

// Unlike a negative sum of jump and adjustment, a negative override is not raised to zero. It gets
// as far as the frame lookup, whose range check reports it, and description() puts the general
// prefix before that message.
TEST_F(TdtDecoderV3Test, NegativeStartFrameFailsAtFirstStep) {
  auto state = TdtDecoderState::make(2);
  Call call;
  call.startFrameOverride = -2;
  try {
    decode(blanks(10), state, call);
    FAIL() << "expected an error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.description(), "ASR processing failed: Encoder frame index out of range: -2");
  }
}

TEST_F(TdtDecoderV3Test, BlankRunAdvancesWithoutEmittingAndRunsOnlyTheJoint) {
  auto state = TdtDecoderState::make(2);
  auto h = decode(blanks(12), state);
  EXPECT_TRUE(h.ySequence.empty());
  // The carried jump is the final position minus the window length, here 12 - 12.
  EXPECT_EQ(state.timeJump, 0);
  EXPECT_EQ(predictorRuns(state), 1);  // priming only
  EXPECT_FALSE(state.lastToken.has_value());
  ASSERT_TRUE(state.predictorOutput);
  // The projection left behind is still the one made by feeding blank, so the next window can
  // start from it without another decoder run.
  EXPECT_EQ(state.predictorOutput->number(0), kBlank);
}

// A single frame is too short to decode. The call returns before priming the decoder and before
// the end-of-stream cleanup, so the jump of 3 survives even though this is marked as the last
// chunk.
TEST_F(TdtDecoderV3Test, ShortWindowLeavesStateUntouched) {
  auto state = TdtDecoderState::make(2);
  state.timeJump = 3;
  auto h = decode({{5, 1}}, state, lastChunk(0));
  EXPECT_TRUE(h.ySequence.empty());
  EXPECT_EQ(state.timeJump, 3);
  EXPECT_EQ(predictorRuns(state), 0);
}

// Frame 2 answers 5 (duration 0) and then 7; frame 3 answers 6.
TEST_F(TdtDecoderV3Test, SymbolsPerStepLimitsTokensAtOneFrame) {
  auto frames = blanks(8);
  frames[2] = {5, 0, 0.9f, 7};
  frames[3] = {6, 1};
  // The limit counts tokens at one frame and then forces an extra step. With 10, token 5 stays on
  // frame 2, 7 follows and moves to frame 3, and 6 is emitted. With 2, the duration of 7 leads to
  // frame 3 and the forced step to frame 4, so 6 is skipped. With 1, the forced step after 5 leads
  // to frame 3, so 7 is never asked for.
  struct Case {
    int maxSymbols;
    std::vector<int> tokens;
    std::vector<int> timestamps;
    std::vector<int> durations;
  } cases[] = {{10, {5, 7, 6}, {2, 2, 3}, {0, 1, 1}},
               {2, {5, 7}, {2, 2}, {0, 1}},
               {1, {5, 6}, {2, 3}, {0, 1}}};
  for (const auto& c : cases) {
    auto state = TdtDecoderState::make(2);
    auto h = decode(frames, state, Call{}, config(c.maxSymbols));
    EXPECT_EQ(h.ySequence, c.tokens) << "maxSymbolsPerStep " << c.maxSymbols;
    EXPECT_EQ(h.timestamps, c.timestamps) << "maxSymbolsPerStep " << c.maxSymbols;
    EXPECT_EQ(h.tokenDurations, c.durations) << "maxSymbolsPerStep " << c.maxSymbols;
    // One priming run plus one run for each emitted token.
    EXPECT_EQ(predictorRuns(state), 1 + static_cast<int>(c.tokens.size()));
  }
}

// Frame 5 plus duration 1 equals the window length 6. A token that reaches the end this way is not
// emitted unless the window is the last, in which case the flush emits it.
TEST_F(TdtDecoderV3Test, TokenReachingTheWindowEndWaitsForTheFlush) {
  auto frames = blanks(6);
  frames[5] = {9, 1, 0.8f};
  auto state = TdtDecoderState::make(2);
  auto h = decode(frames, state);
  EXPECT_TRUE(h.ySequence.empty());
  // The position still counts as having reached the end, 6 - 6.
  EXPECT_EQ(state.timeJump, 0);

  auto last = TdtDecoderState::make(2);
  h = decode(frames, last, lastChunk(100));
  EXPECT_EQ(h.ySequence, std::vector<int>{9});
  // Timestamps are global: offset 100 plus frame 5.
  EXPECT_EQ(h.timestamps, std::vector<int>{105});
  EXPECT_EQ(h.tokenDurations, std::vector<int>{1});
  EXPECT_FLOAT_EQ(h.score, 0.8f);
  // The flush stops after five blanks in a row; the last window clears the carried values.
  EXPECT_FALSE(last.timeJump.has_value());
  EXPECT_FALSE(last.predictorOutput);
  // The last token outlives the final window, although the jump and the projection are cleared.
  EXPECT_EQ(last.lastToken, 9);
}

TEST_F(TdtDecoderV3Test, FlushStopsAtConsecutiveBlankLimit) {
  auto frames = blanks(6);
  for (int limit : {0, 2, 5}) {
    auto cfg = config();
    cfg.tdtConfig.consecutiveBlankLimit = limit;
    frames[5] = {9, 1};
    auto state = TdtDecoderState::make(2);
    auto h = decode(frames, state, lastChunk(0), cfg);
    // Limit 0 runs no flush step; otherwise the first flush step emits the held token.
    EXPECT_EQ(h.ySequence.size(), limit == 0 ? 0u : 1u) << "limit " << limit;
    // Only the emitted token costs a second decoder run; blanks in the flush add none.
    EXPECT_EQ(predictorRuns(state), limit == 0 ? 1 : 2);
  }
}

TEST_F(TdtDecoderV3Test, TokenLimitEndsTheMainPass) {
  std::vector<ScriptedFrame> frames;
  for (int f = 0; f < 10; ++f) frames.push_back({200 + f, 1});
  auto state = TdtDecoderState::make(2);
  auto h = decode(frames, state, Call{}, config(10, 3));
  EXPECT_EQ(h.ySequence, (std::vector<int>{200, 201, 202}));
  // Three tokens of duration 1 lead from frame 0 to 3, and one further step is already counted
  // when the limit ends the pass, so it stops at 4 of 10 frames and carries -6.
  EXPECT_EQ(state.timeJump, 4 - 10);
  EXPECT_EQ(state.lastToken, 202);
}

// With offset 90, frame 5 is global frame 95 and falls before the emission start of 100, while
// frame 10 is exactly 100 and is emitted: the start is inclusive.
TEST_F(TdtDecoderV3Test, TokensBeforeEmissionStartAreSuppressedButFed) {
  auto frames = blanks(14);
  frames[5] = {31, 1};
  frames[10] = {32, 1};
  auto state = TdtDecoderState::make(2);
  Call call;
  call.globalFrameOffset = 90;
  call.emitFromFrame = 100;
  auto h = decode(frames, state, call);
  EXPECT_EQ(h.suppressedTokens, std::vector<int>{31});
  EXPECT_EQ(h.suppressedTimestamps, std::vector<int>{95});
  EXPECT_EQ(h.ySequence, std::vector<int>{32});
  EXPECT_EQ(h.timestamps, std::vector<int>{100});
  EXPECT_EQ(h.lastToken, 32);
  // Priming plus both tokens: the suppressed one is fed to the decoder as well, so later
  // predictions depend on it just as if it had been emitted.
  EXPECT_EQ(predictorRuns(state), 3);
}

TEST_F(TdtDecoderV3Test, PunctuationLastTokenDropsTheCarriedProjection) {
  // A set passed by the caller replaces the built-in one instead of extending it. 7956 drops the
  // projection by default but keeps it under the custom set {42}, and 42 does the reverse.
  struct Case {
    int lastToken;
    bool punctuationSetGiven;
    bool keepsProjection;
  } cases[] = {{42, false, true}, {7956, false, false}, {42, true, false}, {7956, true, true}};
  const std::set<int> custom{42};
  for (const auto& c : cases) {
    auto frames = blanks(6);
    frames[1] = {c.lastToken, 1};
    auto state = TdtDecoderState::make(2);
    Call call;
    call.punctuation = c.punctuationSetGiven ? &custom : nullptr;
    decode(frames, state, call);
    ASSERT_EQ(state.lastToken, c.lastToken);
    EXPECT_EQ(static_cast<bool>(state.predictorOutput), c.keepsProjection) << c.lastToken;
    int before = predictorRuns(state);
    // The next window: a kept projection serves its first step; a dropped one makes the
    // call feed the last token once more before that step.
    Call next;
    // The first window ends with a carried jump of 0, which without an override would start at
    // frame 25, far beyond the four frames of this window.
    next.startFrameOverride = 0;
    next.punctuation = call.punctuation;
    decode(blanks(4), state, next);
    // The run counter lives in the state, so the difference covers the second window alone. Its
    // frames are all blank, so the only run possible is the one that rebuilds a dropped
    // projection.
    EXPECT_EQ(predictorRuns(state) - before, c.keepsProjection ? 0 : 1) << c.lastToken;
  }
}

TEST_F(TdtDecoderV3Test, DurationIndexOutsideTheBinsFails) {
  auto frames = blanks(4);
  // The second value is an index into the configured duration bins, not a number of frames; 5 lies
  // past the last bin and must fail rather than be clamped.
  frames[1] = {12, 5};
  auto state = TdtDecoderState::make(2);
  try {
    decode(frames, state, Call{});
    FAIL() << "expected an error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.message(), "Duration bin index out of range: 5");
  }
}

TEST_F(TdtDecoderV3Test, CancelledTaskStopsTheCall) {
  // Cancelled before the task starts, so the outcome does not depend on timing.
  platform::CancellationToken token;
  token.cancel();
  auto state = TdtDecoderState::make(2);
  auto task = dispatch::TaskHandle<void>::run([&] { decode(blanks(8), state); }, token);
  try {
    // The error raised inside the task surfaces here, and waiting for it also keeps the state
    // captured by reference alive long enough.
    task.value();
    FAIL() << "expected cancellation";
  } catch (const std::exception& e) {
    EXPECT_TRUE(platform::isCancellation(e)) << e.what();
  }
}

TEST_F(TdtDecoderV3Test, LanguageHintReadsTopKAsAPair) {
  // The scripted top-K lists travel inside the encoder frames, so these models need a hidden size
  // of their own.
  const int hidden = TdtTestModels::hiddenSize(TdtTestModels::TopK::pair);
  auto cfg = config(10, 150, hidden);
  Vocabulary vocabulary{{10, "\xD0\xBC\xD0\xB8\xD1\x80"}, {11, "\xE2\x96\x81world"}, {12, "hello"}};
  std::vector<ScriptedFrame> frames(4, ScriptedFrame{kBlank, 0});
  // The joint's own answer is 10, and the candidates 10, 11 and 12 carry the logits 5, 4 and 3.
  frames[1] = {10, 1, 0.9f, -1, {10, 11, 12}, {5.0f, 4.0f, 3.0f}};
  auto encoder = testing::encoderOutput(frames, kBlank, hidden);

  TdtDecoderV3 decoder(cfg);
  auto state = TdtDecoderState::make(2);
  auto h = decoder.decode(encoder, 4, 4, *topKModels_->decoder, *topKModels_->joint, state, 0,
                          false, 0, Language::english, &vocabulary);
  // The English hint passes over the Cyrillic token and takes the best-scored Latin candidate, 11
  // ahead of 12.
  ASSERT_EQ(h.ySequence, std::vector<int>{11});
  // The confidence is the softmax over the three candidates, not the scripted 0.9: with logits 5,
  // 4 and 3, token 11 gets 0.3679 / (1 + 0.3679 + 0.1353) = 0.2447.
  EXPECT_NEAR(h.tokenConfidences[0], 0.2447f, 1e-4);

  // Without a hint the Cyrillic token stands.
  auto plain = TdtDecoderState::make(2);
  h = decoder.decode(encoder, 4, 4, *topKModels_->decoder, *topKModels_->joint, plain, 0, false, 0,
                     std::nullopt, &vocabulary);
  EXPECT_EQ(h.ySequence, std::vector<int>{10});

  // Only one of the two lists is a broken model.
  auto other = TdtDecoderState::make(2);
  try {
    decoder.decode(encoder, 4, 4, *idsOnlyModels_->decoder, *idsOnlyModels_->joint, other, 0, false,
                   0, Language::english, &vocabulary);
    FAIL() << "expected an error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.message(),
              "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
  }
}

// Having neither top-K list is allowed, unlike having just one. The hint then has no candidates to
// choose from, and the joint's token stands even in the other script.
TEST_F(TdtDecoderV3Test, JointWithoutTopKWorksUnderAHint) {
  auto frames = blanks(4);
  frames[1] = {10, 1};
  Vocabulary vocabulary{{10, "\xD0\xBC\xD0\xB8\xD1\x80"}};
  TdtDecoderV3 decoder(config());
  auto state = TdtDecoderState::make(2);
  auto encoder = testing::encoderOutput(frames, kBlank);
  auto h = decoder.decode(encoder, 4, 4, *models_->decoder, *models_->joint, state, 0, false, 0,
                          Language::english, &vocabulary);
  EXPECT_EQ(h.ySequence, std::vector<int>{10});
}

}  // namespace
}  // namespace drovan
