/*
 * Exercises translation through a real Apertium installation with the English-Spanish pair, along
 * with the naming and escaping helpers that need no engine. Language identifiers are validated,
 * mapped to a mode name and looked up as a .mode file; a session then sends a batch of requests
 * through that mode. Status queries tell installed pairs from those that could be installed and
 * those that are not offered.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "translation/ApertiumPairs.h"
#include "translation/ApertiumTranslation.h"
#include "translation/TranslationError.h"

namespace translation {
namespace {

namespace fs = std::filesystem;

const std::string kModes = "/usr/share/apertium/modes";

// Looks at the disk directly, so that the expectations do not depend on the class under test.
bool installed(const std::string& mode) { return fs::exists(kModes + "/" + mode + ".mode"); }

TEST(ApertiumTranslationTest, StatusOfInstalledInstallableAndUnknownPairs) {
  ASSERT_TRUE(installed("eng-spa")) << "the English-Spanish pair is a test dependency";
  ApertiumTranslation apertium;
  auto availability = apertium.makeLanguageAvailability();
  EXPECT_EQ(availability->status({"en"}, {"es"}), LanguageStatus::installed);
  // Region subtags are ignored with either separator, and three-letter codes name the same
  // languages as two-letter ones.
  EXPECT_EQ(availability->status({"es-ES"}, {"en_US"}), LanguageStatus::installed);
  EXPECT_EQ(availability->status({"eng"}, {"spa"}), LanguageStatus::installed);
  // Guarded, because a machine that has this pair would rightly answer installed.
  if (!installed("eng-cat")) {
    EXPECT_EQ(availability->status({"en"}, {"ca"}), LanguageStatus::supported);
  }
  if (!installed("epo-eng") && !installed("eo-en")) {
    // Esperanto is packaged one way only.
    EXPECT_EQ(availability->status({"eo"}, {"en"}), LanguageStatus::unsupported);
  }
  EXPECT_EQ(availability->status({"ja"}, {"zh-Hans"}), LanguageStatus::unsupported);
  EXPECT_EQ(availability->status({"en"}, {"xx"}), LanguageStatus::unsupported);
}

TEST(ApertiumTranslationTest, IdentifiersThatAreNotLanguageTagsNeverReachAPathOrCommand) {
  // A modes folder that holds a mode for each hostile name: only refusal keeps them out.
  fs::path dir = fs::temp_directory_path() / ("lens-modes-" + std::to_string(::getpid()));
  fs::create_directories(dir / "modes");
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"../x", "en"}, {"en", "-d"},    {"en es", "x"},
      {"e", "n"},     {"en;rm", "es"}, {"en\nes", "x"},
      {"", "es"},     {"en-", "es"},   {"toolongcode", "es"},
  };
  for (const auto& [s, t] : hostile) {
    // One refused half is enough: in most rows the other half is a valid code such as "en" or
    // "es".
    EXPECT_FALSE(LanguageIdentifier::validated(s) && LanguageIdentifier::validated(t))
        << s << "|" << t;
    // The name "../x-en.mode" lands one level up, directly in dir, so remove_all still clears it
    // away.
    std::ofstream((dir / "modes" / (s + "-" + t + ".mode")).string()) << "x";
  }
  ApertiumTranslation apertium({(dir / "modes").string(), "apertium"});
  for (const auto& [s, t] : hostile) {
    EXPECT_EQ(apertium.status({s}, {t}), LanguageStatus::unsupported) << s << "|" << t;
    // Making a session for a refused pair does not throw; the error comes when a translation is
    // asked for.
    auto session = apertium.makeSession({s}, {t});
    EXPECT_THROW(session->translations({{"hello", "0"}}), TranslationError);
  }
  // A well-formed pair in that folder counts as installed, under either naming.
  std::ofstream((dir / "modes" / "es-gl.mode").string()) << "x";
  EXPECT_EQ(apertium.status({"es"}, {"gl"}), LanguageStatus::installed);
  // Three-letter codes find a file named with two-letter ones, and the result is the name as it
  // stands on disk.
  EXPECT_EQ(apertium.installedMode({"spa"}, {"glg"}), "es-gl");
  fs::remove_all(dir);
}

TEST(ApertiumTranslationTest, TranslatesABatchKeepingOrderAndReservedCharacters) {
  ApertiumTranslation apertium;
  auto session = apertium.makeSession({"en"}, {"es"});
  // Row 3 holds characters that Apertium's stream format reserves, which must come back unchanged.
  // Row 4 needs its explicit length, 5 + 1 + 6 + 1 + 5 = 18, to keep the NUL.
  std::vector<TranslationRequest> requests = {
      {"The cat is on the table.", "0"},
      {"Hello, how are you?", "1"},
      {"", "2"},
      {"a $ b ^c [d] <e> {f} #g +h ~i |j \\ k / l @ m * n", "3"},
      {std::string("first\nsecond\0third", 18), "4"},
  };
  auto responses = session->translations(requests);
  ASSERT_EQ(responses.size(), requests.size());
  for (std::size_t i = 0; i < responses.size(); ++i) {
    EXPECT_EQ(responses[i].clientIdentifier, requests[i].clientIdentifier);
  }
  // These strings pin the engine's literal output, not idiomatic Spanish, so a different version
  // of the language data may change them.
  EXPECT_EQ(responses[0].targetText, "El gato es en la mesa.");
  EXPECT_EQ(responses[1].targetText, "Hola, cómo eres?");
  EXPECT_EQ(responses[2].targetText, "");
  EXPECT_EQ(responses[3].targetText, "Un $ b ^c [d] <e> {f} #g +h ~i |j \\ k / l @ m * n");
  EXPECT_EQ(responses[4].targetText, std::string("Primer\nsegundo\0Tercer", 21));
  EXPECT_TRUE(session->translations({}).empty());
}

TEST(ApertiumTranslationTest, PairNamesFollowBothConventions) {
  // Names with both codes in the same style come before the mixed ones, three-letter style first.
  EXPECT_EQ(apertiumModeCandidates("en", "es"),
            (std::vector<std::string>{"eng-spa", "en-es", "eng-es", "en-spa"}));
  EXPECT_EQ(apertiumLanguage("nb"), "nob");
  EXPECT_EQ(apertiumLanguage("xx"), "");
  // One package serves both directions, so asking for spa to eng still names eng-spa.
  EXPECT_EQ(debianPairPackage("spa", "eng"), "apertium-eng-spa");
  EXPECT_EQ(debianPairPackage("epo", "eng"), std::nullopt);
  // The four characters become six, since the caret and the backslash each gain a backslash in
  // front.
  EXPECT_EQ(escapeForApertium("a^b\\"), "a\\^b\\\\");
  EXPECT_EQ(unescapeFromApertium("a\\^b\\\\"), "a^b\\");
}

}  // namespace
}  // namespace translation
