/*
 * Checks the rules that rewrite single words, such as addresses, digit groups and abbreviations,
 * into speakable text. A rule returns either the rewritten word or nothing, and nothing means that
 * it does not apply. A shared helper runs a rule over a table, converting between UTF-8 and code
 * points on the way. The last test sends words through the whole chain, where the order of the
 * rules decides which one handles a word.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "TTS/Veltis/VeltisTextRewriter.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace veltis_address_and_token_rules_test {
namespace {

namespace R = VeltisTextRewriter;

using Rule = std::optional<std::u32string> (*)(std::u32string_view);

struct Case {
  const char* word;
  std::optional<std::string> expected;  // nothing: the rule gives no result
};

// Takes any rule with the common signature. The optionals are compared whole, so "no result" and
// an empty string count as different outcomes.
void expectRule(Rule rule, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto result = rule(foundation::unicodeScalars(c.word));
    std::optional<std::string> text;
    if (result) text = foundation::utf8String(*result);
    EXPECT_EQ(text, c.expected) << "word: " << c.word;
  }
}

// At least three groups are needed. A hyphen becomes a blank and an underscore is spoken, while a
// group of four digits is read digit by digit: 5309 gives "5 3 0 9". Hyphenated dates such as
// 2024-01-15 are refused, but 99-99-99 and 0-5-2024 do not count as dates, nor does the underscore
// form.
TEST(VeltisAddressAndTokenRulesTest, DigitGroupsWithSeparators) {
  expectRule(R::digitGroupsWithSeparators,
             {
                 {"1-2-3", "1 2 3"},
                 {"1-2-3.", "1 2 3."},
                 {"555-867-5309", "555 867 5 3 0 9"},
                 {"12_34_56", "12 underscore 34 underscore 56"},
                 {"99-99-99", "99 99 99"},
                 {"2024_01_15", "2 0 2 4 underscore 01 underscore 15"},
                 {"1--2-3", std::nullopt},
                 {"-1-2", std::nullopt},
                 {"1-2-", std::nullopt},
                 {"1-2", std::nullopt},
                 {"1-a-3", std::nullopt},
                 {"2024-01-15", std::nullopt},
                 {"12-05-2024", std::nullopt},
                 {"05-12-24", std::nullopt},
                 {"0-5-2024", "0 5 2 0 2 4"},
             });
}

// In the domain just the last label is spelled out when it has two letters, so "co.uk" becomes "co
// dot U-K" and "my" stays a word. The local part must be present and ASCII, and the domain needs a
// dot. Closing marks such as "!" or ".." are carried over, but a path or a closing quote makes the
// rule decline.
TEST(VeltisAddressAndTokenRulesTest, EmailAddresses) {
  expectRule(R::emailAddress,
             {
                 {"j.doe+news@mail.example.co.uk.",
                  "j dot doe plus news at mail dot example dot co dot U-K."},
                 {"first_last@my-site.org", "first underscore last at my dash site dot org"},
                 {"a-b@x.io!", "a dash b at x dot I-O!"},
                 {"x@y.com..", "x at y dot com.."},
                 {"me@www.example.com", "me at www dot example dot com"},
                 {"@example.com", std::nullopt},
                 {"user@localhost", std::nullopt},
                 {"user@", std::nullopt},
                 {"ü@x.com", std::nullopt},
                 {"a@b.com/x", std::nullopt},
                 {"a@b.com\"", std::nullopt},
             });
}

TEST(VeltisAddressAndTokenRulesTest, WebAddresses) {
  expectRule(R::webAddress,
             {
                 {"www.example.com", "W-W-W dot example dot com"},
                 {"https://www.example.com/docs",
                  "H-T-T-P-S colon slash slash W-W-W dot example dot com slash docs"},
                 {"http://the-site2.io/a-b",
                  "H-T-T-P colon slash slash the dash site 2 dot I-O slash a dash b"},
                 {"example.com.", "example dot com."},
                 {"bbc.co.uk!", "bbc dot C-O dot U-K!"},
                 {"WWW.EXAMPLE.COM", "W-W-W dot EXAMPLE dot COM"},
                 {"www.Hello.World", "W-W-W dot Hello dot World"},
                 {"https://Hello.World", "H-T-T-P-S colon slash slash Hello dot World"},
                 {"café.fr", "café dot F-R"},
                 {"example.xn--p1ai", "example dot X-N dash dash p 1 A-I"},
                 {"Hello.World", std::nullopt},
                 {"example.txt", std::nullopt},
                 {"example.com/page.html", std::nullopt},
                 {"example.com/a?b=1", std::nullopt},
                 {"example.com/a_b", std::nullopt},
                 {"localhost", std::nullopt},
                 {"пример.рф", std::nullopt},  // the top-level domain must be ASCII
                 {"https://", std::nullopt},
                 {"e.g.", std::nullopt},
             });
}

// The lookup expects upper case and does not convert: "COM" is found and "com" is not.
// International domains are listed in their "XN--" form, so the bare prefix and the Cyrillic
// spelling are both missing.
TEST(VeltisAddressAndTokenRulesTest, TopLevelDomainTable) {
  for (const char* name :
       {"COM", "IO", "UK", "WORLD", "AAA", "ZW", "XN--P1AI", "XN--80ASEHDB", "XN--Q9JYB4C"}) {
    EXPECT_TRUE(R::isTopLevelDomain(name)) << name;
  }
  for (const char* name : {"TXT", "HTML", "com", "", "XN--", "рф"}) {
    EXPECT_FALSE(R::isTopLevelDomain(name)) << name;
  }
}

// Matching is case-sensitive and mostly needs the period: "Jan." is expanded, "Jan" and "JAN." are
// not, while "Lt" and "Sgt" work without one. The abbreviation takes a single period and the rest
// stays, so "vs.." becomes "versus.".
TEST(VeltisAddressAndTokenRulesTest, Abbreviations) {
  expectRule(R::abbreviation, {
                                  {"Jan.,", "January,"},
                                  {"Jan.", "January"},
                                  {"w/o", "without"},
                                  {"W/", "With"},
                                  {"Lt", "Lieutenant"},
                                  {"Sgt", "Sergeant"},
                                  {"Mt.!", "Mount!"},
                                  {"vs..", "versus."},
                                  {"Approx.", "Approximately"},
                                  {"JAN.", std::nullopt},
                                  {"Jan", std::nullopt},
                                  {"Capt", std::nullopt},
                                  {"Dr.", std::nullopt},
                              });
}

// A run of three or more equal letters shrinks to one, so "cooool" gives "col" and not "cool". The
// run must be of vowels or y, which leaves "yesss" alone, and double letters are normal spelling.
// Case matters within a run: in "Aaaah" the capital stays and the three small letters become one,
// giving "Aah". A digit or a word in capitals rules the word out.
TEST(VeltisAddressAndTokenRulesTest, ElongatedWords) {
  expectRule(R::elongatedWord, {
                                   {"Sooooo!", "So!"},
                                   {"Aaaah", "Aah"},
                                   {"cooool", "col"},
                                   {"heyyyy", "hey"},
                                   {"wheee?", "whe?"},
                                   {"Hmmmm", std::nullopt},
                                   {"yesss", std::nullopt},
                                   {"good", std::nullopt},
                                   {"book", std::nullopt},
                                   {"SOOO", std::nullopt},
                                   {"noooo2", std::nullopt},
                                   {"oo", std::nullopt},
                               });
}

// Closing marks stay on the last part. Pairs with a unit, such as "km/h" or "miles/hr", are
// refused, as are empty parts and parts with digits.
TEST(VeltisAddressAndTokenRulesTest, SlashLists) {
  struct SlashCase {
    std::u32string word;
    std::optional<std::vector<std::u32string>> parts;
  };
  const SlashCase cases[] = {
      {U"he/she", std::vector<std::u32string>{U"he", U"she"}},
      {U"and/or.", std::vector<std::u32string>{U"and", U"or."}},
      {U"he/she!?", std::vector<std::u32string>{U"he", U"she!?"}},
      {U"él/ella", std::vector<std::u32string>{U"él", U"ella"}},
      {U"km/h", std::nullopt},
      {U"lbs/week", std::nullopt},
      {U"miles/hr", std::nullopt},
      {U"x//yy", std::nullopt},
      {U"ab/c2", std::nullopt},
      {U"word", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(R::slashList(c.word), c.parts) << foundation::utf8String(c.word);
  }
}

TEST(VeltisAddressAndTokenRulesTest, WordChainOrder) {
  // Numbers and amounts come before the token rules, the token rules before the fallback.
  const std::pair<const char*, const char*> cases[] = {
      {"555-867-5309", "555 867 5 3 0 9"},
      {"user+tag@example.com", "user plus tag at example dot com"},
      {"user@host", "user at host"},
      {"3.14", "3 point 14"},
      {"Jan.", "January"},
      {"soooo", "so"},
      {"and/or", "and or"},
      {"JAN.", "JAN."},
  };
  // "user@host" has no dot in its domain, so the e-mail rule declines and the fallback still reads
  // "@" as "at". "JAN." matches no rule and comes through unchanged. The parts of a slash list are
  // joined with a blank.
  for (const auto& [word, expected] : cases) {
    EXPECT_EQ(foundation::utf8String(R::rewriteWord(foundation::unicodeScalars(word))), expected)
        << word;
  }
}

}  // namespace
}  // namespace veltis_address_and_token_rules_test
}  // namespace drovan
