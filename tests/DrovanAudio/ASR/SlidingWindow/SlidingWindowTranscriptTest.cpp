/*
 * Checks how SlidingWindowTranscript keeps a confirmed and a volatile text in step with successive
 * windows. New text extends the volatile part, a confirmation moves that part into the confirmed
 * text, and words at the end can be cut off or completed when a later window revises them. The
 * static helpers put vocabulary replacements into a window's text and find how its last word was
 * written out. Removal consults the stored replacements and that last word, because the shown text
 * may no longer read as it was recognised.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ASR/SlidingWindow/SlidingWindowTranscript.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace {

using Replacement = SlidingWindowTranscript::Replacement;

Replacement replacement(const std::string& original, std::optional<std::string> word,
                        bool shouldReplace = true) {
  Replacement r;
  r.originalWord = original;
  r.replacementWord = std::move(word);
  r.shouldReplace = shouldReplace;
  return r;
}

TEST(SlidingWindowTranscriptTest, RemovesRetractedText) {
  struct Row {
    std::string name;
    std::string volatileText, confirmedText, retracted;
    bool joinsWithoutSpaces = false;
    std::vector<Replacement> lastReplacements;
    std::optional<std::string> renderedLastWord;
    std::string expectedVolatile, expectedConfirmed;
  };
  // The text is cut off the end of the volatile part, or of the confirmed part if the volatile one
  // does not end with it, and in whole words unless joinsWithoutSpaces is set. Where the text was
  // rewritten, lastReplacements lets "kuber netes" remove "Kubernetes", and the rendered last word
  // lets "cube" remove "Kubernetes.". The rendered word is not used without spaces, and with no
  // match both parts stay as they are.
  const std::vector<Row> rows = {
      {"last word", "hello world", "", "world", false, {}, {}, "hello", ""},
      {"inside a word", "helloworld", "", "world", false, {}, {}, "helloworld", ""},
      {"written without spaces", "こんにちは世界", "", "世界", true, {}, {}, "こんにちは", ""},
      {"whole volatile text", "hello", "x", "hello", false, {}, {}, "", "x"},
      {"confirmed text instead", "abc", "x y", "y", false, {}, {}, "abc", "x"},
      {"several words", "a b c d", "", "c d", false, {}, {}, "a b", ""},
      {"nothing retracted", "a b", "", "", false, {}, {}, "a b", ""},
      {"replaced by boosting",
       "deploy Kubernetes",
       "",
       "kuber netes",
       false,
       {replacement("kuber netes", "Kubernetes")},
       {},
       "deploy",
       ""},
      {"rendered last word",
       "we use Kubernetes.",
       "",
       "cube",
       false,
       {},
       "Kubernetes.",
       "we use",
       ""},
      {"rendered last word unused without spaces",
       "我们Kubernetes",
       "",
       "cube",
       true,
       {},
       "Kubernetes",
       "我们Kubernetes",
       ""},
      {"no match anywhere", "a b", "c", "z", false, {}, "q", "a b", "c"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SlidingWindowTranscript transcript;
    transcript.volatileTranscript = row.volatileText;
    transcript.confirmedTranscript = row.confirmedText;
    transcript.lastWindowReplacements = row.lastReplacements;
    transcript.lastWindowRenderedLastWord = row.renderedLastWord;
    transcript.removeRetractedText(row.retracted, row.joinsWithoutSpaces);
    EXPECT_EQ(transcript.volatileTranscript, row.expectedVolatile);
    EXPECT_EQ(transcript.confirmedTranscript, row.expectedConfirmed);
  }
}

TEST(SlidingWindowTranscriptTest, AppliesReplacementsToTheLastOccurrence) {
  // Matching is by whole words and takes the last occurrence, so "a b a b c" gives "a b X c".
  // Punctuation counts: "netes." in the text is not "netes", but if the original carries the dot,
  // the dot is kept after the new word. Entries with shouldReplace off, a blank original or no new
  // word are passed over, and runs of spaces shrink to one even with no entries.
  const std::vector<std::tuple<std::string, std::vector<Replacement>, std::string>> rows = {
      {"a b a b c", {replacement("a b", "X")}, "a b X c"},
      {"see kuber netes. now", {replacement("kuber netes.", "Kubernetes")}, "see Kubernetes. now"},
      {"see kuber netes.", {replacement("kuber netes", "Kubernetes")}, "see kuber netes."},
      {"  spaced   words ", {}, "spaced words"},
      {"a b", {replacement("a b", "X", false)}, "a b"},
      {"a b", {replacement("a b", "")}, "a b"},
      {"a b", {replacement("a b", std::nullopt)}, "a b"},
      {"a", {replacement("a b", "X")}, "a"},
      {"a b", {replacement("  ", "X")}, "a b"},
      {"a b c", {replacement("a", "X"), replacement("c", "Y")}, "X b Y"},
  };
  for (const auto& [text, replacements, expected] : rows) {
    EXPECT_EQ(SlidingWindowTranscript::applyReplacements(replacements, text), expected) << text;
  }
}

TEST(SlidingWindowTranscriptTest, BoostedText) {
  using Output = VocabularyRescorer::RescoreOutput;
  const auto none = SlidingWindowTranscript::boostedText("hi there", std::nullopt, false);
  EXPECT_EQ(none.displayText, "hi there");
  EXPECT_FALSE(none.ctcDetectedTerms || none.ctcAppliedTerms || none.ctcReplacements);

  // With the flag on but no rescoring result, the detected terms are an empty list rather than
  // unset, which tells this case from the one with the flag off.
  const auto nothing = SlidingWindowTranscript::boostedText("hi there", std::nullopt, true);
  EXPECT_EQ(nothing.displayText, "hi there");
  EXPECT_EQ(nothing.ctcDetectedTerms, std::vector<std::string>{});
  EXPECT_FALSE(nothing.ctcAppliedTerms || nothing.ctcReplacements);

  Output output{"use Kubernetes",
                {replacement("kuber netes", "Kubernetes"), replacement("use", "juice", false),
                 replacement("x", std::nullopt)},
                true,
                {"Kubernetes"}};
  const auto boosted = SlidingWindowTranscript::boostedText("use kuber netes", output, true);
  EXPECT_EQ(boosted.displayText, "use Kubernetes");
  // The entry with shouldReplace off is dropped, leaving 2 of 3. The entry without a word still
  // counts as applied but adds no term, so one applied term stands beside two replacements.
  EXPECT_EQ(boosted.appliedReplacements.size(), 2u);
  EXPECT_EQ(boosted.ctcDetectedTerms, std::vector<std::string>{"Kubernetes"});
  EXPECT_EQ(boosted.ctcAppliedTerms, std::vector<std::string>{"Kubernetes"});
  EXPECT_EQ(boosted.ctcReplacements, boosted.appliedReplacements);

  output.replacements = {replacement("use", "juice", false)};
  const auto unchanged = SlidingWindowTranscript::boostedText("use", output, true);
  // When no entry is applied, the applied terms and replacements are unset, not empty lists.
  EXPECT_TRUE(unchanged.appliedReplacements.empty());
  EXPECT_FALSE(unchanged.ctcAppliedTerms || unchanged.ctcReplacements);
}

TEST(SlidingWindowTranscriptTest, JoinsWordsSplitAcrossWindows) {
  struct Row {
    std::string name;
    std::string volatileText, confirmedText, display, raw, trailing;
    std::string expectedVolatile, expectedConfirmed, expectedRest;
  };
  // The first display word is glued to the last word of the volatile part, or of the confirmed
  // part when the volatile one is empty, and the other words are returned. The last word must
  // equal the trailing one, ignoring case and punctuation. If it was replaced, the fragment is
  // dropped and just its closing punctuation kept, so "netes," adds a comma to "Kubernetes". If
  // the first display word differs from the raw one, as "Ing" from "ing", nothing is joined and
  // the display text comes back whole.
  const std::vector<Row> rows = {
      {"fragment joined", "we are walk", "", "ing home", "ing home", "walk", "we are walking", "",
       "home"},
      {"confirmed text when nothing is volatile", "", "we are walk", "ing  home now",
       "ing home now", "walk", "", "we are walking", "home now"},
      {"previous word replaced keeps only trailing punctuation", "we use Kubernetes", "",
       "netes, please", "netes, please", "kuber", "we use Kubernetes,", "", "please"},
      {"case and punctuation ignored in the comparison", "so WALK", "", "ing.", "ing.", "\"walk\"",
       "so WALKing.", "", ""},
      {"boosting changed the first word", "we are walk", "", "Ing home", "ing home", "walk",
       "we are walk", "", "Ing home"},
      {"nothing to join to", "", "", "ing home", "ing home", "walk", "", "", "ing home"},
      {"empty display", "a", "", "   ", "   ", "a", "a", "", "   "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SlidingWindowTranscript transcript;
    transcript.volatileTranscript = row.volatileText;
    transcript.confirmedTranscript = row.confirmedText;
    EXPECT_EQ(transcript.attachWordContinuation(row.display, row.raw, row.trailing),
              row.expectedRest);
    EXPECT_EQ(transcript.volatileTranscript, row.expectedVolatile);
    EXPECT_EQ(transcript.confirmedTranscript, row.expectedConfirmed);
  }
}

TEST(SlidingWindowTranscriptTest, ConfirmsAndExtends) {
  oslog::LogCapture capture;
  SlidingWindowTranscript transcript;
  transcript.confirmedTranscript = "x";
  transcript.volatileTranscript = "a b";
  // Confirmation moves the earlier volatile text "a b", not the incoming "c", which becomes the
  // new volatile text.
  transcript.updateTranscripts(0.9f, "c", " ", true, 12.0, 10.0);
  EXPECT_EQ(transcript.confirmedTranscript, "x a b");
  EXPECT_EQ(transcript.volatileTranscript, "c");
  transcript.updateTranscripts(0.5f, "d e", " ", false, 9.5, 10.0);
  EXPECT_EQ(transcript.volatileTranscript, "c d e");
  // Empty text adds no separator, so no space is left at the end.
  transcript.updateTranscripts(0.5f, "", " ", false, 12.0, 10.0);
  EXPECT_EQ(transcript.volatileTranscript, "c d e");
  transcript.updateTranscripts(0.95f, "", " ", true, 13.0, 10.0);
  EXPECT_EQ(transcript.confirmedTranscript, "x a b c d e");
  EXPECT_EQ(transcript.volatileTranscript, "");
  transcript.updateTranscripts(0.5f, "f", " ", false, 14.0, 10.0);
  EXPECT_EQ(transcript.volatileTranscript, "f");

  std::vector<std::string> messages;
  for (const auto& record : capture.records()) {
    if (record.category == "SlidingWindowASR") messages.push_back(record.message);
  }
  // A context of 9.5 against the minimum of 10.0 is logged as insufficient; from 12.0 up, an
  // unconfirmed update is logged as low confidence. The quoted text is the piece passed in, so 'd
  // e' appears although the volatile text is already "c d e".
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "CONFIRMED (0.9, 12.0s context): promoted to confirmed; new volatile 'c'",
                          "VOLATILE (0.5): insufficient context (9.5s) - updated volatile 'd e'",
                          "VOLATILE (0.5): low confidence - updated volatile ''",
                          "CONFIRMED (0.95, 13.0s context): promoted to confirmed; new volatile ''",
                          "VOLATILE (0.5): low confidence - updated volatile 'f'"}));

  SlidingWindowTranscript japanese;
  // An empty separator joins the pieces directly, as text written without spaces needs.
  japanese.updateTranscripts(0.5f, "こんにちは", "", false, 1, 10);
  japanese.updateTranscripts(0.5f, "世界", "", false, 2, 10);
  EXPECT_EQ(japanese.volatileTranscript, "こんにちは世界");
  japanese.updateTranscripts(0.9f, "です", "", true, 11, 10);
  EXPECT_EQ(japanese.confirmedTranscript, "こんにちは世界");
  japanese.clear();
  EXPECT_EQ(japanese.volatileTranscript, "");
  EXPECT_EQ(japanese.confirmedTranscript, "");
}

TEST(SlidingWindowTranscriptTest, RenderedLastWord) {
  // A replacement for the last raw word wins over the last word shown, and among several usable
  // entries the last one wins, so "B" beats "A". The comparison ignores case and punctuation:
  // "kuber." finds "Kuber" and gives "Kube" without the dot. Otherwise the last display word is
  // taken, and if either text has no words there is no value.
  const std::vector<
      std::tuple<std::string, std::string, std::vector<Replacement>, std::optional<std::string>>>
      rows = {
          {"use kuber", "use Kuber", {}, "Kuber"},
          {"", "anything", {}, std::nullopt},
          {"a b", "  ", {}, std::nullopt},
          {"call kuber.", "call Kube.", {replacement("Kuber", "Kube")}, "Kube"},
          {"call kuber", "call x", {replacement("kuber", "Kube", false)}, "x"},
          {"call kuber", "call x", {replacement("kuber", ""), replacement("other", "O")}, "x"},
          {"call kuber", "call x", {replacement("kuber", "A"), replacement("kuber", "B")}, "B"},
      };
  for (const auto& [raw, display, replacements, expected] : rows) {
    EXPECT_EQ(SlidingWindowTranscript::renderedLastWord(raw, display, replacements), expected)
        << raw;
  }
}

}  // namespace
}  // namespace drovan
