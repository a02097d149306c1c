/*
 * Checks the two translation commands against a fake service that scripts language statuses,
 * responses and failures and records the batches it is sent. The status tests map the service's
 * answers to output words. The translation tests follow the input from JSON parsing through one
 * batch of numbered requests to results placed by number. A flag passed to both functions says
 * whether the service exists on this machine.
 */
#include <gtest/gtest.h>

#include "Translation/TranslationCommands.h"
#include "translation/FakeTranslation.h"

namespace parlune::lens {
namespace {

TEST(TranslationCommandsTest, StatusMapsEveryAnswerAndTheMissingService) {
  translation::FakeTranslation fake;
  fake.statuses[{"en", "es"}] = translation::LanguageStatus::installed;
  fake.statuses[{"en", "ca"}] = translation::LanguageStatus::supported;
  EXPECT_EQ(translationStatus("en", "es", fake, true).status, "installed");
  EXPECT_EQ(translationStatus("en", "ca", fake, true).status, "needsDownload");
  // The pair was never entered in the fake, so an unknown language is an ordinary "unsupported"
  // and not an error.
  EXPECT_EQ(translationStatus("en", "xx", fake, true).status, "unsupported");
  // The calls above have already raised the counter, so the check below compares against its value
  // here and not against zero.
  int queries = fake.availabilityQueries;
  // A machine without the service still gets ok true with "unsupported", and the service is not
  // queried.
  TranslateStatus old = translationStatus("en", "es", fake, false);
  EXPECT_TRUE(old.ok);
  EXPECT_EQ(old.status, "unsupported");
  EXPECT_FALSE(old.error);
  EXPECT_EQ(fake.availabilityQueries, queries);
}

TEST(TranslationCommandsTest, InputMustBeAnArrayOfStringsCheckedBeforeTheService) {
  // One wrong element rejects the whole array. The last input is 614400 opening brackets: it must
  // come back as a normal error, where a parser that recursed for each level could run out of
  // stack.
  for (const std::string& input :
       {std::string(), std::string("[\"a\", 1]"), std::string("{\"a\":\"b\"}"),
        std::string("[\"a\""), std::string("\"a\""), std::string("null"), std::string("[[\"a\"]]"),
        std::string(600 * 1024, '[')}) {
    translation::FakeTranslation fake;
    // The result must be the same with and without the service, which shows that the input error
    // takes precedence over the missing one.
    for (bool available : {true, false}) {
      TranslateResult r = translateTexts("en", "es", input, fake, available);
      EXPECT_FALSE(r.ok);
      EXPECT_TRUE(r.texts.empty());
      EXPECT_EQ(r.error, "标准输入不是字符串数组") << input;
    }
    EXPECT_EQ(fake.sessionsMade, 0);
  }
  translation::FakeTranslation fake;
  TranslateResult old = translateTexts("en", "es", "[\"a\"]", fake, false);
  EXPECT_EQ(old.error, "这台电脑用不了 Apple 翻译（要 macOS 26 以上）");
  EXPECT_EQ(fake.sessionsMade, 0);
}

TEST(TranslationCommandsTest, ResponsesLandInTheSlotTheirIdentifierNames) {
  translation::FakeTranslation fake;
  // Identifiers are read as whole decimal numbers and must name one of the slots 0 to 2. "+2"
  // gives 2, and "00" gives 0 and replaces the earlier "zero". A missing, empty, negative or too
  // large number, or one with trailing characters, is dropped, so slot 1 keeps its empty string.
  fake.scriptedResponses = std::vector<translation::TranslationResponse>{
      {"two", "+2"},          {"zero", "0"},
      {"lost", std::nullopt}, {"neg", "-1"},
      {"big", "3"},           {"junk", "1x"},
      {"empty", ""},          {"huge", "99999999999999999999"},
      {"zero again", "00"},
  };
  TranslateResult r = translateTexts("en", "es", R"(["a", "b", "c"])", fake, true);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.texts, (std::vector<std::string>{"zero again", "", "two"}));
  ASSERT_EQ(fake.batches.size(), 1u);
  ASSERT_EQ(fake.batches[0].size(), 3u);
  // Each request carries its index as the identifier, which is what lets responses come back in
  // another order.
  EXPECT_EQ(fake.batches[0][2].clientIdentifier, "2");
  EXPECT_EQ(fake.batches[0][1].sourceText, "b");

  translation::FakeTranslation empty;
  TranslateResult none = translateTexts("en", "es", " [ ] ", empty, true);
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.texts.empty());
  EXPECT_EQ(empty.batches.size(), 1u);  // an empty batch is still sent

  translation::FakeTranslation failing;
  failing.failure = "pair not installed";
  TranslateResult failed = translateTexts("en", "es", R"(["a"])", failing, true);
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.texts.empty());
  EXPECT_EQ(failed.error, "pair not installed");
}

}  // namespace
}  // namespace parlune::lens
