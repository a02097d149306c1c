/*
 * Checks that a SlidingWindowTokenCursor turns window steps into numbered revisions from which a
 * reader can rebuild the token list, and that it rejects steps that contradict earlier ones. A
 * step cuts the list back to a retained count, appends fresh tokens and moves a stable count
 * forward; one terminal update then closes the job. Consumer replays the updates as a reader
 * would, while expectRefused checks that a rejected step throws and leaves the cursor as it was.
 * Updates have to be applied in the order they were made, since each builds on the one before.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ASR/SlidingWindow/SlidingWindowTokenCursor.h"
#include "ASR/SlidingWindow/SlidingWindowTranscriptionUpdate.h"

namespace drovan {
namespace {

using Step = SlidingWindowTokenCursor::Step;
using StreamError = SlidingWindowTokenStreamError;

// The second field is just the byte length of the text, 2 for "a0". Rows that need a bad end or
// confidence spell out TokenTiming by hand.
TokenTiming token(const std::string& text, double start, float confidence = 0.9f) {
  return TokenTiming{text, static_cast<int>(text.size()), start, start + 0.08, confidence};
}

// What a consumer of the token stream does with each update.
struct Consumer {
  std::vector<TokenTiming> tokens;
  std::int64_t lastOrdinal = 0;
  std::int64_t stable = 0;
  bool ended = false;

  // Checks the update against the state left by the previous one, then cuts, appends and takes
  // over the new counts. With 10 tokens held, a revision that retains 6 and brings 6 leaves 12.
  void apply(const SlidingWindowTokenUpdate& update) {
    const SlidingWindowTokenRevision& r = update.revision;
    ASSERT_FALSE(ended);
    ASSERT_EQ(r.ordinal, lastOrdinal + 1);
    ASSERT_EQ(r.previousTokenCount, static_cast<std::int64_t>(tokens.size()));
    // Cutting below the stable prefix would withdraw final tokens. The bound also keeps the
    // comparison below inside the list, because at least that many tokens remain after the resize.
    ASSERT_GE(r.retainedTokenCount, stable);
    const std::vector<TokenTiming> finalBefore(tokens.begin(), tokens.begin() + stable);
    tokens.resize(static_cast<std::size_t>(r.retainedTokenCount));
    tokens.insert(tokens.end(), update.tokens.begin(), update.tokens.end());
    ASSERT_TRUE(std::equal(finalBefore.begin(), finalBefore.end(), tokens.begin()));
    lastOrdinal = r.ordinal;
    stable = r.stableTokenCount;
    if (r.isTerminal) {
      ASSERT_TRUE(update.tokens.empty());
      ASSERT_FALSE(update.isConfirmed);
      ASSERT_EQ(stable, static_cast<std::int64_t>(tokens.size()));
      ended = true;
    }
  }
};

// Runs a step that must throw invalidLineage, then compares the cursor's visible state with a copy
// taken beforehand. The step has to act on this same cursor, captured by reference, or the
// comparison proves nothing.
void expectRefused(SlidingWindowTokenCursor& cursor, const std::function<void()>& step) {
  const SlidingWindowTokenCursor before = cursor;
  try {
    step();
    ADD_FAILURE() << "step was delivered";
  } catch (const StreamError& error) {
    EXPECT_EQ(error.errorCase(), StreamError::Case::invalidLineage);
  }
  EXPECT_EQ(cursor.jobID(), before.jobID());
  EXPECT_EQ(cursor.ordinal(), before.ordinal());
  EXPECT_EQ(cursor.count(), before.count());
  EXPECT_EQ(cursor.stable(), before.stable());
  EXPECT_EQ(cursor.isTerminal(), before.isTerminal());
  EXPECT_EQ(cursor.window(), before.window());
  EXPECT_EQ(cursor.center(), before.center());
}

TEST(SlidingWindowTokenCursorTest, JobWithoutAudioEndsWithOneTerminalUpdate) {
  SlidingWindowTokenCursor cursor;
  EXPECT_NE(cursor.jobID(), SlidingWindowTokenCursor().jobID());
  const SlidingWindowTokenUpdate update = cursor.makeTerminalUpdate();
  EXPECT_EQ(update, (SlidingWindowTokenUpdate{
                        {}, {cursor.jobID(), 1, 0, 0, 0, {0, 0}, {0, 0}, true}, false}));
  // A finished job takes neither a second terminal update nor another step, even an empty one.
  expectRefused(cursor, [&] { cursor.makeTerminalUpdate(); });
  expectRefused(cursor, [&] { cursor.advance(Step{}, {}); });
}

TEST(SlidingWindowTokenCursorTest, RevisionsFollowTheWindows) {
  SlidingWindowTokenCursor cursor;
  Consumer consumer;
  std::vector<TokenTiming> first;
  for (int i = 0; i < 10; ++i) first.push_back(token("a" + std::to_string(i), 0.5 * i));
  // First window over 0–208 000, centre 32 000–208 000 clipped to the window.
  const auto u1 = cursor.advance({0, 6, {0, 208000}, {32000, 208000}, false}, first);
  EXPECT_EQ(u1.revision.ordinal, 1);
  EXPECT_EQ(u1.revision.previousTokenCount, 0);
  EXPECT_EQ(u1.revision.retainedTokenCount, 0);
  EXPECT_EQ(u1.revision.jobID, cursor.jobID());
  consumer.apply(u1);
  // The second window takes back the last four tokens and brings six.
  std::vector<TokenTiming> second;
  for (int i = 0; i < 6; ++i) second.push_back(token("b" + std::to_string(i), 3 + 0.5 * i));
  // Keeps a0 to a5, which the first step made stable, and drops a6 to a9. The count goes from 10
  // to 6 + 6 = 12, and the new stable count of 9 covers a0 to a5 and b0 to b2.
  const auto u2 = cursor.advance({6, 9, {144000, 384000}, {176000, 352000}, true}, second);
  EXPECT_EQ(u2.revision.previousTokenCount, 10);
  EXPECT_TRUE(u2.isConfirmed);
  consumer.apply(u2);
  EXPECT_EQ(cursor.count(), 12);
  EXPECT_EQ(cursor.stable(), 9);

  const auto terminal = cursor.makeTerminalUpdate();
  consumer.apply(terminal);
  // With no audio of its own, the terminal revision repeats the last window and centre, and its
  // stable count rises from 9 to 12.
  EXPECT_EQ(terminal.revision.ordinal, 3);
  EXPECT_EQ(terminal.revision.previousTokenCount, 12);
  EXPECT_EQ(terminal.revision.retainedTokenCount, 12);
  EXPECT_EQ(terminal.revision.stableTokenCount, 12);
  EXPECT_EQ(terminal.revision.window, (SampleRange{144000, 384000}));
  EXPECT_EQ(terminal.revision.center, (SampleRange{176000, 352000}));
  EXPECT_EQ(cursor.count(), 12);
  EXPECT_TRUE(cursor.isTerminal());
  EXPECT_EQ(consumer.tokens.size(), 12u);
  EXPECT_EQ(consumer.tokens[5].token, "a5");
  EXPECT_EQ(consumer.tokens[6].token, "b0");
}

TEST(SlidingWindowTokenCursorTest, RefusesRevisionsThatBreakTheLineage) {
  const double nan = std::nan("");
  // Each row runs on a fresh cursor holding 6 tokens, 4 of them stable, with the centre at
  // 200–300. Many numbers sit one past a limit: 3 retained is below the 4 stable, 7 is beyond the
  // 6 held, and 199 or 299 moves a centre edge back by one.
  const std::vector<std::pair<std::string, std::function<void(SlidingWindowTokenCursor&)>>> rows = {
      {"retained below stable",
       [](auto& c) {
         c.advance({3, 4, {100, 400}, {200, 300}, false}, {});
       }},
      {"retained beyond count",
       [](auto& c) {
         c.advance({7, 4, {100, 400}, {200, 300}, false}, {});
       }},
      {"stable moves back",
       [](auto& c) {
         c.advance({4, 3, {100, 400}, {200, 300}, false}, {});
       }},
      {"stable beyond the new count",
       [](auto& c) {
         c.advance({4, 6, {100, 400}, {200, 300}, false}, {token("x", 9)});
       }},
      {"centre starts earlier",
       [](auto& c) {
         c.advance({4, 4, {100, 400}, {199, 300}, false}, {});
       }},
      {"centre ends earlier",
       [](auto& c) {
         c.advance({4, 4, {100, 400}, {200, 299}, false}, {});
       }},
      {"centre beyond window",
       [](auto& c) {
         c.advance({4, 4, {100, 400}, {200, 401}, false}, {});
       }},
      {"window starts after the centre",
       [](auto& c) {
         c.advance({4, 4, {201, 400}, {200, 300}, false}, {});
       }},
      {"negative window",
       [](auto& c) {
         c.advance({4, 4, {-1, 400}, {200, 300}, false}, {});
       }},
      {"start after end",
       [](auto& c) {
         c.advance({4, 4, {100, 400}, {200, 300}, false}, {{"x", 1, 2.0, 1.0, 0.5f}});
       }},
      {"negative start",
       [](auto& c) {
         c.advance({4, 4, {100, 400}, {200, 300}, false}, {{"x", 1, -0.1, 1.0, 0.5f}});
       }},
      {"confidence 1.5",
       [](auto& c) {
         c.advance({4, 4, {100, 400}, {200, 300}, false}, {{"x", 1, 1.0, 1.0, 1.5f}});
       }},
      {"confidence not a number",
       [&](auto& c) {
         // Comparisons with NaN are false, so a check written as "below 0 or above 1" would let it
         // through.
         c.advance({4, 4, {100, 400}, {200, 300}, false},
                   {{"x", 1, 1.0, 1.0, static_cast<float>(nan)}});
       }},
      {"end not a number",
       [&](auto& c) {
         c.advance({4, 4, {100, 400}, {200, 300}, false}, {{"x", 1, 1.0, nan, 0.5f}});
       }},
      {"starts decrease",
       [](auto& c) {
         c.advance({4, 4, {100, 400}, {200, 300}, false}, {token("x", 2), token("y", 1)});
       }},
  };
  for (const auto& [name, step] : rows) {
    SCOPED_TRACE(name);
    SlidingWindowTokenCursor cursor;
    cursor.advance(
        {0, 4, {0, 300}, {200, 300}, false},
        {token("a", 0), token("b", 1), token("c", 2), token("d", 3), token("e", 4), token("f", 5)});
    expectRefused(cursor, [&] { step(cursor); });
  }
  // The bounds themselves are accepted: confidences 0 and 1, equal start and end, and a
  // revision that keeps everything.
  SlidingWindowTokenCursor cursor;
  cursor.advance({0, 0, {0, 0}, {0, 0}, false},
                 {{"x", 1, 0.0, 0.0, 0.0f}, {"y", 2, 0.0, 0.5, 1.0f}});
  cursor.advance({2, 2, {0, 10}, {0, 10}, false}, {});
  EXPECT_EQ(cursor.ordinal(), 2);
}

// Random emitters, valid and broken steps mixed: a consumer applying every delivered update
// rebuilds the emitter's list exactly, and no refused step changes the cursor.
TEST(SlidingWindowTokenCursorTest, ConsumerRebuildsEveryRandomJob) {
  // The fixed seed repeats the same jobs on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 random(20261215);
  for (int job = 0; job < 200; ++job) {
    SlidingWindowTokenCursor cursor;
    Consumer consumer;
    std::vector<TokenTiming> truth;
    std::int64_t stable = 0;
    std::int64_t centerStart = 0;
    auto pick = [&](std::int64_t low, std::int64_t high) {
      return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };
    const int windows = static_cast<int>(pick(0, 12));
    for (int w = 0; w < windows; ++w) {
      // Stays between the stable count and the current length, as the cursor demands. That range
      // is never empty, because newStable below is drawn no higher than the new length.
      const std::int64_t retained = pick(stable, static_cast<std::int64_t>(truth.size()));
      truth.resize(static_cast<std::size_t>(retained));
      // Goes on from the last retained token and adds 0 to 0.24 per token, so starts may repeat
      // but do not decrease.
      double start = truth.empty() ? 0.0 : truth.back().startTime;
      std::vector<TokenTiming> fresh;
      for (std::int64_t i = pick(0, 5); i > 0; --i) {
        start += 0.08 * static_cast<double>(pick(0, 3));
        fresh.push_back(token("t" + std::to_string(w) + "_" + std::to_string(i), start));
      }
      const std::int64_t newCount = retained + static_cast<std::int64_t>(fresh.size());
      const std::int64_t newStable = pick(stable, newCount);
      // The centre does not move back and has a fixed length, so neither edge goes back. At 10 000
      // it spans 10 000–186 000 inside the window 0–218 000, whose start is held at 0.
      centerStart += pick(0, 176000);
      const Step step{retained,
                      newStable,
                      {std::max<std::int64_t>(0, centerStart - 32000), centerStart + 208000},
                      {centerStart, centerStart + 176000},
                      pick(0, 1) == 1};
      // About one window in four first tries to withdraw a stable token. The good step then
      // follows on the same cursor, so a refusal that left something behind would spoil the later
      // updates too.
      if (pick(0, 3) == 0 && stable > 0) {
        expectRefused(cursor, [&] {
          cursor.advance({stable - 1, stable, step.window, step.center, false}, {});
        });
      }
      truth.insert(truth.end(), fresh.begin(), fresh.end());
      stable = newStable;
      consumer.apply(cursor.advance(step, fresh));
    }
    // With 0 windows drawn, this is the job's single update and has ordinal 1.
    consumer.apply(cursor.makeTerminalUpdate());
    ASSERT_TRUE(consumer.ended);
    ASSERT_EQ(consumer.tokens, truth);
  }
}

TEST(SlidingWindowTokenUpdateTest, StreamErrorsAndTranscriptionTokens) {
  const StreamError a(StreamError::Case::multipleSubscribers);
  EXPECT_EQ(a, StreamError(StreamError::Case::multipleSubscribers));
  EXPECT_FALSE(a == StreamError(StreamError::Case::invalidLineage));
  EXPECT_EQ(StreamError(StreamError::Case::invalidLineage).code(), 3);
  EXPECT_FALSE(a.description().empty());

  SlidingWindowTranscriptionUpdate update;
  EXPECT_TRUE(update.tokens().empty());
  // The texts come from the timings in order, leading space included.
  update.tokenTimings = {token(" hel", 0), token("lo", 0.08)};
  EXPECT_EQ(update.tokens(), (std::vector<std::string>{" hel", "lo"}));
}

}  // namespace
}  // namespace drovan
