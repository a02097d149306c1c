#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TTS/G2P/EnglishIpaPhonemizer.h"
#include "TTS/Shared/TTSError.h"
#include "oslog/LogCapture.h"

namespace drovan {
namespace english_ipa_phonemizer_test {

// The synthesizers using this front end report its failure in their own error with its
// detail, and its lines carry the category each caller gives (its own by default).
TEST(EnglishIpaPhonemizerTest, NothingResolvedIsAProcessingErrorAndLinesGoToTheCategory) {
  oslog::LogCapture capture;
  const EnglishIpaPhonemizer plain({}, {{"A", {"\u02c8A"}}}, nullptr);
  const EnglishIpaPhonemizer named({}, {}, nullptr, "Caller");
  EXPECT_EQ(plain.phonemize("A qwerty"), "\u02c8e\u026a qwerty");
  try {
    named.phonemize("qwerty");
    ADD_FAILURE() << "no error";
  } catch (const TTSError& error) {
    EXPECT_EQ(error.errorCase(), TTSError::Kind::processingFailed);
    EXPECT_EQ(error.detail(), "no words resolved by lexicon or G2P (input='qwerty')");
  }
  std::vector<std::string> categories;
  for (const auto& record : capture.records())
    if (record.message == "G2P returned nil for 'qwerty'; passing graphemes")
      categories.push_back(record.category);
  EXPECT_EQ(categories, (std::vector<std::string>{"EnglishIpaPhonemizer", "Caller"}));
}

}  // namespace english_ipa_phonemizer_test
}  // namespace drovan
