/*
 * Provokes three refusals of the phoneme vocabulary, for an absent file, a file of the wrong shape
 * and an overlong sequence, and compares both the error kind and the full message. The same
 * vocabulary object then encodes a sequence exactly at the limit, which fixes where refusal
 * starts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "TTS/Shared/TTSError.h"
#include "TTS/Text/PhonemeVocabulary.h"
#include "foundation/FileManager.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace phoneme_vocabulary_test {
namespace {

// The vocabulary's refusals are the synthesis error, each with the text it has always had
// after its prefix.
TEST(PhonemeVocabularyTest, RefusalsAreSynthesisErrors) {
  foundation::TemporaryDirectory dir{"phoneme-vocabulary-"};
  const auto missing = dir.path() / "vocab.json";
  const auto array = dir.path() / "array.json";
  // This is valid JSON, so the refusal comes from the array at the top level and not from a syntax
  // error.
  foundation::FileManager::writeFile(array, "[1, 2]");
  const PhonemeVocabulary vocabulary(PhonemeVocabulary::Map{{"a", 4}});
  const struct {
    std::function<void()> call;
    TTSError::Kind kind;
    std::string description;
  } cases[] = {
      {[&] { PhonemeVocabulary::load(missing); }, TTSError::Kind::modelNotFound,
       "Model " + missing.string() + " not found"},
      {[&] { PhonemeVocabulary::parseVocabFile(array); }, TTSError::Kind::processingFailed,
       "Processing failed: vocab.json at " + array.string() +
           " is malformed: expected top-level JSON object"},
      {[&] { vocabulary.encode(std::string(511, 'a')); }, TTSError::Kind::processingFailed,
       "Processing failed: phoneme sequence has 511 characters (max 510)."},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Reached when the call returns normally; without it a missing error would pass unnoticed.
      ADD_FAILURE() << "no error: " << c.description;
    } catch (const TTSError& error) {
      EXPECT_EQ(error.errorCase(), c.kind) << c.description;
      EXPECT_EQ(error.description(), c.description);
    }
  }
  // 510 characters are still accepted, and the result has two entries more than the input has
  // characters.
  EXPECT_EQ(vocabulary.encode(std::string(510, 'a')).size(), 512u);
}

}  // namespace
}  // namespace phoneme_vocabulary_test
}  // namespace drovan
