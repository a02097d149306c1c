/*
 * Drives the phonemizer with a one-word lexicon and one allowed punctuation mark, both set by
 * hand, to check its two refusals and one success.
 */
#include <gtest/gtest.h>

#include <string>

#include "TTS/Shared/TTSError.h"
#include "TTS/Text/EnglishPhonemizer.h"

namespace drovan {
namespace english_phonemizer_test {
namespace {

// The phonemizer's own refusals are the synthesis error with the texts its callers show.
TEST(EnglishPhonemizerTest, RefusalsAreSynthesisErrors) {
  EnglishPhonemizer phonemizer;
  phonemizer.wordToPhonemes = {{"hello", {"h\u0259", "l\u02C8O"}}};
  phonemizer.allowedPunctuation = {"."};
  // The ideographic space U+3000 counts as white space, so the first text is empty. In the second,
  // neither the word nor the semicolon is known.
  const std::pair<const char*, std::string> cases[] = {
      {" \n\u3000 ", "(empty input)"},
      {"zorp ;", "produced no phonemes for input 'zorp ;'"},
  };
  for (const auto& [text, detail] : cases) {
    try {
      phonemizer.phonemize(text, {});
      ADD_FAILURE() << text;
    } catch (const TTSError& error) {
      EXPECT_EQ(error.errorCase(), TTSError::Kind::processingFailed) << text;
      EXPECT_EQ(error.description(), "Processing failed: " + detail);
    }
  }
  // The same object still works after refusing.
  EXPECT_EQ(phonemizer.phonemize("hello.", {}), "h\u0259l\u02C8O.");
}

}  // namespace
}  // namespace english_phonemizer_test
}  // namespace drovan
