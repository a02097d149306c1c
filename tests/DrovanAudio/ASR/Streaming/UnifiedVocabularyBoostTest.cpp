#include <gtest/gtest.h>

#include "ASR/Streaming/Unified/UnifiedVocabularyBoost.h"

namespace drovan {
namespace {
namespace vocabulary_boost_test {

using Boost = UnifiedVocabularyBoost;
using Output = VocabularyRescorer::RescoreOutput;
using Replacement = VocabularyRescorer::RescoringResult;

// Pieces as the recognizer writes them ("▁" already a space), one 80 ms frame each from
// `start` seconds on.
std::vector<TokenTiming> pieces(const std::vector<std::string>& texts, double start) {
  std::vector<TokenTiming> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const double at = start + 0.08 * static_cast<double>(i);
    out.push_back({texts[i], static_cast<int>(i), at, at + 0.08, 0.9f});
  }
  return out;
}

// What the rescorer was asked, call by call.
struct Call {
  std::string text;
  std::vector<TokenTiming> timings;
  std::size_t audio = 0;
};

struct Scripted {
  std::vector<Call> calls;
  std::optional<Output> answer;
  Boost::Rescorer rescorer() {
    return [this](std::string_view text, std::span<const TokenTiming> timings,
                  std::span<const float> audio) {
      calls.push_back({std::string(text), {timings.begin(), timings.end()}, audio.size()});
      return answer;
    };
  }
};

TEST(UnifiedVocabularyBoostTest, CommitCounts) {
  struct Case {
    std::vector<std::string> texts;
    bool isFinal;
    std::optional<std::size_t> count;
  };
  const std::vector<Case> cases = {
      {{" hel", "lo", " wor", "ld"}, false, 2},
      {{" hel", "lo", " wor", "ld"}, true, 4},
      {{" hello", "x", "y"}, false, std::nullopt},  // one word: wait for finish()
      {{" a", " b", " c"}, false, 2},
      {{"lo", " a"}, false, 1},
      {{" a"}, false, std::nullopt},
      {{}, false, std::nullopt},
      {{}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Boost::commitCount(pieces(c.texts, 0), c.isFinal), c.count)
        << c.texts.size() << " pieces, final " << c.isFinal;
  }
  const auto rebased = Boost::rebaseTimings(pieces({" a", " b", " c"}, 18.92), 19.0);
  ASSERT_EQ(rebased.size(), 2u);
  EXPECT_EQ(rebased[0].token, " b");
  EXPECT_NEAR(rebased[0].startTime, 0.0, 1e-9);
  EXPECT_NEAR(rebased[1].endTime, 0.16, 1e-9);
}

TEST(UnifiedVocabularyBoostTest, SegmentsWaitForFifteenSecondsAndEndAtAWordStart) {
  Scripted scripted;
  Boost boost;
  std::string decodedBefore = " earlier";
  boost.configure(scripted.rescorer(), 80000, decodedBefore);
  EXPECT_EQ(decodedBefore, "");
  EXPECT_EQ(boost.rescoredTranscript, " earlier");
  EXPECT_EQ(boost.vocabAudioGlobalStart, 80000);

  for (const auto& t : std::vector<TokenTiming>{{" hel", 1, 19.8, 19.9, 0.9f},
                                                {"lo", 2, 19.9, 20.0, 0.9f},
                                                {" wor", 3, 20.0, 20.1, 0.9f},
                                                {"ld", 4, 20.1, 20.2, 0.9f}}) {
    boost.addTiming(t);
  }
  boost.appendAudio(std::vector<float>(239999));
  EXPECT_FALSE(boost.flush(false, 122880, 16000));
  EXPECT_TRUE(scripted.calls.empty());
  EXPECT_EQ(boost.transcript(), " earlier hello world");

  // 15 s retained: " hel" + "lo" go to the rescorer with times from the retained audio's
  // start (5 s), the word starting at " wor" stays pending.
  boost.appendAudio(std::vector<float>(1));
  EXPECT_FALSE(boost.flush(false, 122880, 16000));
  ASSERT_EQ(scripted.calls.size(), 1u);
  EXPECT_EQ(scripted.calls[0].text, " hello");
  ASSERT_EQ(scripted.calls[0].timings.size(), 2u);
  EXPECT_NEAR(scripted.calls[0].timings[0].startTime, 14.8, 1e-9);
  EXPECT_EQ(scripted.calls[0].audio, 240000u);
  EXPECT_EQ(boost.rescoredTranscript, " earlier hello");
  // The pending word starts at 20.0 s: audio is kept from 19.0 s on.
  EXPECT_EQ(boost.vocabAudioGlobalStart, 304000);
  EXPECT_EQ(boost.vocabAudio.size(), 80000u + 240000u - 304000u);

  // The final flush commits the rest, rescored against the audio kept.
  EXPECT_FALSE(boost.flush(true, 122880, 16000));
  ASSERT_EQ(scripted.calls.size(), 2u);
  EXPECT_EQ(scripted.calls[1].text, " world");
  EXPECT_NEAR(scripted.calls[1].timings[0].startTime, 1.0, 1e-9);
  EXPECT_EQ(boost.rescoredTranscript, " earlier hello world");
  EXPECT_TRUE(boost.vocabTimings.empty());
  EXPECT_TRUE(boost.vocabAudio.empty());
}

TEST(UnifiedVocabularyBoostTest, WhatARescoringCommits) {
  struct Case {
    const char* name;
    std::optional<Output> answer;
    std::string committed;
    std::vector<std::string> replaced;
  };
  const Replacement applied{"wor", -3.0f, "Word", -1.0f, true, "ctc"};
  const Replacement rejected{"hel", -2.0f, "Hell", -4.0f, false, "ctc"};
  const std::vector<Case> cases = {
      {"no output", std::nullopt, " hel wor", {}},
      {"unmodified", Output{"other", {rejected}, false, {}}, " hel wor", {}},
      {"modified", Output{"hel Word", {rejected, applied}, true, {"Word"}}, " hel Word", {"wor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted scripted;
    scripted.answer = c.answer;
    Boost boost;
    std::string nothing;
    boost.configure(scripted.rescorer(), 0, nothing);
    for (const auto& t : std::vector<TokenTiming>{{" hel", 1, 1.0, 1.5, 0.9f},
                                                  {" wor", 2, 1.5, 2.0, 0.9f},
                                                  {" last", 3, 2.0, 2.5, 0.9f}}) {
      boost.addTiming(t);
    }
    boost.appendAudio(std::vector<float>(240000));
    EXPECT_EQ(boost.flush(false, 122880, 16000), c.committed != " hel wor");
    EXPECT_EQ(boost.rescoredTranscript, c.committed);
    std::vector<std::string> replaced;
    for (const auto& r : boost.consumeReplacements()) replaced.push_back(r.originalWord);
    EXPECT_EQ(replaced, c.replaced);
    EXPECT_TRUE(boost.consumeReplacements().empty());
    // " last" starts at 2 s: the pre-roll reaches back to 1 s.
    EXPECT_EQ(boost.vocabAudioGlobalStart, 16000);
  }
}

TEST(UnifiedVocabularyBoostTest, AudioBoundsAndTokensBeforeTheRetainedAudio) {
  Scripted scripted;
  Boost boost;
  std::string nothing;
  // Nothing pending: one window of audio is kept.
  boost.configure(scripted.rescorer(), 16000, nothing);
  boost.appendAudio(std::vector<float>(300000));
  boost.flush(false, 122880, 16000);
  EXPECT_EQ(boost.vocabAudio.size(), 122880u);
  EXPECT_EQ(boost.vocabAudioGlobalStart, 16000 + 300000 - 122880);

  // A token from before the retained audio: committed as decoded, never rescored.
  for (auto& t : pieces({" old", " new", " next"}, 1.0)) boost.addTiming(t);
  boost.appendAudio(std::vector<float>(120000));
  boost.flush(false, 122880, 16000);
  EXPECT_TRUE(scripted.calls.empty());
  EXPECT_EQ(boost.rescoredTranscript, " old new");
  // The pending token lies before the retained audio too: nothing more is dropped.
  EXPECT_EQ(boost.vocabAudioGlobalStart, 16000 + 300000 - 122880);

  boost.clear();
  EXPECT_TRUE(boost.enabled());
  EXPECT_EQ(boost.transcript(), "");
  EXPECT_EQ(boost.vocabAudioGlobalStart, 0);
}

}  // namespace vocabulary_boost_test
}  // namespace
}  // namespace drovan
