/*
 * Pins the exact wording of each Chatterbox error and the values it carries, then checks that the
 * language sets agree with each other. The errors are built through their factory functions and
 * compared as finished text, so a change of wording must be made here too.
 */
#include <gtest/gtest.h>

#include "TTS/Chatterbox/ChatterboxConstants.h"
#include "TTS/Chatterbox/ChatterboxError.h"

namespace drovan {
namespace chatterbox_error_test {

TEST(ChatterboxError, DescribesEveryCase) {
  // The seconds in the last two messages follow from the budget, not from the generated count: 480
  // tokens at 0.04 s each are 19.2 s, and a budget of 0 still prints as 0.0.
  const std::pair<ChatterboxError, std::string> cases[] = {
      {ChatterboxError::downloadFailed("x"), "Chatterbox download failed: x"},
      {ChatterboxError::modelNotFound("y"), "Chatterbox model not found: y"},
      {ChatterboxError::malformedAsset("z"), "Chatterbox asset is malformed: z"},
      {ChatterboxError::processingFailed("w"), "Chatterbox synthesis failed: w"},
      {ChatterboxError::unsupportedLanguage("zh"),
       "Chatterbox language 'zh' is not supported by the grapheme frontend yet (needs "
       "language-specific text preprocessing). Supported: ar, da, de, el, en, es, fi, fr, hi, "
       "it, ms, nl, no, pl, pt, sv, sw, tr"},
      {ChatterboxError::textTooLong(300, 220),
       "Text tokenizes to 300 BPE tokens but the usable budget is 220 (the prefill window minus "
       "the voice's conditioning); split the text"},
      {ChatterboxError::generationTooLong(520, 480),
       "Generated 520 speech tokens but the usable budget is 480 \u2248 19.2 s of audio (the "
       "flow bucket minus the voice's prompt tokens); split the text or load "
       "ChatterboxNanoOutputCapacity.extended (Nano only)"},
      {ChatterboxError::generationTooLong(3, 0),
       "Generated 3 speech tokens but the usable budget is 0 \u2248 0.0 s of audio (the flow "
       "bucket minus the voice's prompt tokens); split the text or load "
       "ChatterboxNanoOutputCapacity.extended (Nano only)"},
  };
  // Code that catches a standard exception sees only what(), so it has to carry the same text as
  // description().
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.description(), text);
    EXPECT_STREQ(error.what(), text.c_str());
  }
  const auto tooLong = ChatterboxError::generationTooLong(351, 350);
  // The numbers stay readable as values, so callers needn't parse the message.
  EXPECT_EQ(tooLong.errorCase(), ChatterboxError::Kind::generationTooLong);
  EXPECT_EQ(tooLong.tokens(), 351);
  EXPECT_EQ(tooLong.max(), 350);
}

TEST(ChatterboxConstants, LanguageSets) {
  // The 18 codes match the number listed in the unsupported-language message above.
  EXPECT_EQ(ChatterboxConstants::supportedLanguages().size(), 18u);
  EXPECT_EQ(ChatterboxConstants::unsupportedLanguages().size(), 5u);
  // The two sets must not overlap, or a language would count as both accepted and refused.
  for (const auto& code : ChatterboxConstants::unsupportedLanguages()) {
    EXPECT_EQ(ChatterboxConstants::supportedLanguages().count(code), 0u) << code;
  }
  EXPECT_EQ(ChatterboxConstants::supportedLanguages().count(ChatterboxConstants::defaultLanguage),
            1u);
}

}  // namespace chatterbox_error_test
}  // namespace drovan
