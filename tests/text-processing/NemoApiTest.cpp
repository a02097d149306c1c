// The exported C interface, including its behaviour on bad arguments and under concurrency.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fst/mod.h"
#include "nemo_text_processing.h"

namespace {

// Strings from the library go back through its own release function, not through delete.
struct Freed {
  void operator()(char* s) const { nemo_free_string(s); }
};
using Owned = std::unique_ptr<char, Freed>;

// The pointer is owned before the copy is made, so it is released even if the copy throws. Null
// becomes nullopt, which keeps "no result" apart from an empty text.
std::optional<std::string> take(char* s) {
  Owned owned(s);
  if (!owned) return std::nullopt;
  return std::string(owned.get());
}

// The rules are global to the process, so they are cleared on both sides of each test to keep one
// test's rules out of the next.
class NemoApiTest : public ::testing::Test {
 protected:
  void SetUp() override { nemo_clear_rules(); }
  void TearDown() override { nemo_clear_rules(); }
};

// Each constant breaks UTF-8 in its own way: a byte that can never occur, a form longer than its
// character needs, and a surrogate code point. The space after \xFF ends the escape; a hex digit
// such as f directly behind it would be taken into it.
const char kInvalid[] = "twenty \xFF five";
const char kOverlong[] = "\xC0\xAF";
const char kSurrogate[] = "\xED\xA0\x80";

}  // namespace

TEST_F(NemoApiTest, StringFunctionsMatchTheCores) {
  EXPECT_EQ(take(nemo_normalize("  twenty five ")), "25");
  EXPECT_EQ(take(nemo_normalize_sentence("it costs twenty five dollars")), "it costs $25");
  EXPECT_EQ(take(nemo_tn_normalize("$25")), "twenty five dollars");
  EXPECT_EQ(take(nemo_tn_normalize_sentence("It costs $5 now.")), "It costs five dollars now.");
  // Blank input is valid input: it gives an empty text, not a null result.
  EXPECT_EQ(take(nemo_normalize_sentence("  \t")), "");
  EXPECT_STREQ(nemo_version(), "0.3.0");
  // This compares addresses, not text: repeated calls must return the same storage.
  EXPECT_EQ(nemo_version(), nemo_version());
}

TEST_F(NemoApiTest, SentenceOptions) {
  const char* text = "flight one twenty five second";
  // A span of 0 selects the default span, so all zeros must match the plain function.
  EXPECT_EQ(take(nemo_normalize_sentence_with_options(text, 0, 0, 0)),
            take(nemo_normalize_sentence(text)));
  // With a span of one word, "twenty" and "five" are converted apart, hence 20 5 and not 25.
  EXPECT_EQ(take(nemo_normalize_sentence_with_options("twenty five", 0, 1, 0)), "20 5");
  EXPECT_EQ(take(nemo_normalize_sentence_with_options("second", 0, 0, 7)), "second");
  EXPECT_EQ(take(nemo_normalize_sentence_with_options("second", 0, 0, 0)), "2nd");
  // The flags are C integers, and a value other than zero switches them on, here -1 and above 7.
  EXPECT_EQ(take(nemo_normalize_sentence_with_options("one twenty five", -1, 0, 0)), "125");
}

TEST_F(NemoApiTest, BadArgumentsGiveNoResultAndNoCrash) {
  using Fn = char* (*)(const char*);
  // A null result leaves nothing to release, so the raw pointers are compared without take.
  for (Fn fn :
       {nemo_normalize, nemo_normalize_sentence, nemo_tn_normalize, nemo_tn_normalize_sentence}) {
    EXPECT_EQ(fn(nullptr), nullptr);
    EXPECT_EQ(fn(kInvalid), nullptr);
    EXPECT_EQ(fn(kOverlong), nullptr);
    EXPECT_EQ(fn(kSurrogate), nullptr);
  }
  EXPECT_EQ(nemo_normalize_sentence_with_options(nullptr, 0, 16, 0), nullptr);
  EXPECT_EQ(nemo_normalize_sentence_with_options(kInvalid, 0, 16, 0), nullptr);
  EXPECT_EQ(nemo_tn_fst(nullptr, "en"), nullptr);
  EXPECT_EQ(nemo_tn_fst("text", nullptr), nullptr);
  EXPECT_EQ(nemo_tn_fst(kInvalid, "en"), nullptr);
  // Codes must match exactly, with no folding of case, trimming or prefix match.
  for (const char* code : {"EN", "eng", "", "e", "xx", "en "})
    EXPECT_EQ(nemo_tn_fst("text", code), nullptr) << code;

  // Rejected rules have no return value to report it, so the count of 0 is what shows that they
  // were not stored.
  nemo_add_rule(nullptr, "x");
  nemo_add_rule("x", nullptr);
  nemo_add_rule(kInvalid, "x");
  nemo_add_rule("x", kInvalid);
  EXPECT_EQ(nemo_rule_count(), 0u);
  EXPECT_EQ(nemo_remove_rule(nullptr), 0);
  EXPECT_EQ(nemo_remove_rule(kInvalid), 0);
  nemo_free_string(nullptr);
}

// A language whose grammars the program carries always gives a text; one it does not carry
// gives no result.
TEST_F(NemoApiTest, GrammarNormalizationFollowsTheCarriedGrammars) {
  for (const char* code : {"en", "zh", "ja", "fr", "es", "de", "hi"}) {
    const auto language = textproc::fst::language_from_code(code);
    // ASSERT stops here because the value is dereferenced below.
    ASSERT_TRUE(language);
    auto result = take(nemo_tn_fst("123", code));
    // This holds in both directions, so the test passes whichever grammars the build carries.
    EXPECT_EQ(result.has_value(), textproc::fst::grammars_available(*language)) << code;
  }
}

TEST_F(NemoApiTest, CustomRules) {
  nemo_add_rule("Acme Widget", "ACME-W");
  EXPECT_EQ(nemo_rule_count(), 1u);
  EXPECT_EQ(take(nemo_normalize("  acme widget ")), "ACME-W");
  // Keys ignore case, so this replaces the first rule and the count stays at 1.
  nemo_add_rule("ACME WIDGET", "AW");
  EXPECT_EQ(nemo_rule_count(), 1u);
  EXPECT_EQ(take(nemo_normalize("acme widget")), "AW");
  // The input is trimmed but the rule's key keeps its space, so the two do not match.
  nemo_add_rule(" padded", "P");
  EXPECT_EQ(take(nemo_normalize("padded")), "padded");
  EXPECT_EQ(nemo_remove_rule("ACME WIDGET"), 1);
  EXPECT_EQ(nemo_remove_rule("ACME WIDGET"), 0);
}

TEST_F(NemoApiTest, MendedFaultsThroughTheInterface) {
  EXPECT_EQ(take(nemo_normalize("ten quintillion dollars")), "ten quintillion dollars");
  EXPECT_EQ(take(nemo_normalize("five dollars and one hundred cents")),
            "five dollars and one hundred cents");
  EXPECT_EQ(take(nemo_normalize("forty four b c")), "44BC");
  EXPECT_EQ(take(nemo_tn_normalize("1,000,000,000,000,000,000,000")),
            "1,000,000,000,000,000,000,000");
}

TEST_F(NemoApiTest, ConcurrentCallsWithARuleWriter) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 0; i < 400; ++i) {
      nemo_add_rule("gizmo", "GZ");
      // The modulus limits these keys to seven, so later rounds replace existing rules as well as
      // adding new ones.
      nemo_add_rule(("rule " + std::to_string(i % 7)).c_str(), "R");
      if (i % 3 == 0) nemo_remove_rule("gizmo");
      if (i % 50 == 0) nemo_clear_rules();
      (void)nemo_rule_count();
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // Each reader runs at least 200 rounds and goes on until the writer is done, so reads
      // overlap the whole run of writes.
      for (int round = 0; round < 200 || !stop; ++round) {
        auto gizmo = take(nemo_normalize("gizmo"));
        // The rule may be present or absent at this moment, so both answers are right; anything
        // else counts as a failure.
        if (!gizmo || (*gizmo != "GZ" && *gizmo != "gizmo")) ++failures;
        if (take(nemo_normalize_sentence("pay twenty five dollars")) != "pay $25") ++failures;
        if (take(nemo_tn_normalize_sentence("It costs $5 now.")) != "It costs five dollars now.")
          ++failures;
        if (nemo_normalize(kInvalid) != nullptr) ++failures;
      }
    });
  }
  // The writer has to finish first, since the readers leave their loop only after it sets stop.
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
}
