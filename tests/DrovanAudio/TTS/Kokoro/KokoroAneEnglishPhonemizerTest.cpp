/*
 * Checks how English text becomes a phoneme string from small lexicons set directly on the
 * phonemizer, with a fallback callable for words they don't resolve. The fake fallback records
 * each key it gets and wraps its usual answer in angle brackets, so the expected strings show
 * which words left the lexicon path. Later tests cover possessives, compounds, spelled-out
 * capitals, the errors for input that yields nothing, and the symbol remapping to British. Errors
 * thrown inside the fallback must reach the caller as they are.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "TTS/Kokoro/KokoroAneEnglishPhonemizer.h"
#include "TTS/Kokoro/KokoroAneError.h"
#include "TTS/Shared/TTSError.h"

namespace drovan {
namespace kokoro_ane_english_phonemizer_test {
namespace {

using Phonemizer = KokoroAneEnglishPhonemizer;

// The lexicon keys are lower case, so "Hello" and "NASA" are found only after folding. "empty" has
// an entry with no pieces, which counts as unresolved: the word goes on to the fallback and comes
// back as "<empty>".
Phonemizer makePhonemizer() {
  Phonemizer p;
  p.wordToPhonemes = {{"hello", {"hə", "lˈO"}},
                      {"world", {"wˈɜɹld"}},
                      {"john", {"ʤˈɑn"}},
                      {"us", {"ˈʌs"}},
                      {"nasa", {"nˈæsə"}},
                      {"don't", {"dˈOnt"}},
                      {"dogs", {"dˈɔɡz"}},
                      {"toys", {"tˈYz"}},
                      {"well", {"wˈɛl"}},
                      {"known", {"nˈOn"}},
                      {"jack", {"ʤˈæk"}},
                      {"boss", {"bˈɔs"}},
                      {"empty", {}},
                      {"'twas", {"twˈʌz"}},
                      {"s", {"ˈɛs"}}};
  // Letter names for spelling out capitals. "US" reads U and S from here and gives "jˈu ˈɛs",
  // although "us" is also a lexicon word; "Us" takes the lexicon entry.
  p.caseSensitiveWordToPhonemes = {{"U", {"jˈu"}}, {"S", {"ˈɛs"}}, {"A", {"ˈA"}},
                                   {"I", {"ˈI"}},  {"B", {"bˈi"}}, {"C", {"sˈi"}},
                                   {"D", {"dˈi"}}, {"E", {"ˈi"}},  {"F", {"ˈɛf"}}};
  p.allowedPunctuation = {",", ".", "!", "?"};
  return p;
}

// The callable holds a pointer to this object, so the object must outlive every copy of it. Keys
// are recorded before the reply is chosen, so a call that throws is counted too.
struct FakeFallback {
  std::vector<std::string> calls;
  Phonemizer::WordFallback callable() {
    return [this](const std::string& key) -> std::optional<Phonemizer::Pieces> {
      calls.push_back(key);
      // An engaged optional with no pieces is a different answer from nullopt, yet the word is
      // still left out of the output, without a stray blank: "silent hello" gives just "həlˈO".
      if (key == "silent") return Phonemizer::Pieces{};
      if (key == "broken") throw std::runtime_error("model failed");
      return Phonemizer::Pieces{"<", key, ">"};
    };
  }
};

// The possessive ending follows the last sound of the stem: "John's" adds z, "Jack's" adds s, and
// "boss's" adds ᵻz. In capitals, "ABCDE" is spelled letter by letter, while the six letters of
// "ABCDEF" go to the fallback as one lower-case key.
TEST(KokoroAneEnglishPhonemizerTest, SentencesPunctuationAndFallback) {
  const auto p = makePhonemizer();
  const std::pair<const char*, const char*> cases[] = {
      {"Hello, world.", "həlˈO, wˈɜɹld."},
      {"...", "..."},
      {"don\u2019t", "dˈOnt"},
      {"'Twas well", "twˈʌz wˈɛl"},
      {"'hello", "həlˈO"},  // the apostrophe is its own token, not allowed here
      {"US and Us", "jˈu ˈɛs <and> ˈʌs"},
      {"NASA ABCDE ABCDEF", "nˈæsə ˈA bˈi sˈi dˈi ˈi <abcdef>"},
      {"well-known", "wˈɛl nˈOn"},
      {"well-zorp", "wˈɛl <zorp>"},
      {"John's Jack's boss's", "ʤˈɑnz ʤˈæks bˈɔsᵻz"},
      {"s's", "ˈɛsᵻz"},
      {"42", "<42>"},
      {"hello -- world", "həlˈO wˈɜɹld"},
      {"  \u2028hello\u00a0 ", "həlˈO"},
      {"silent hello", "həlˈO"},
      {"empty", "<empty>"},
  };
  for (const auto& [text, expected] : cases) {
    // A new fake for each row keeps the recorded calls of one text apart from the next.
    FakeFallback fallback;
    EXPECT_EQ(p.phonemize(text, fallback.callable()), expected) << text;
  }
}

TEST(KokoroAneEnglishPhonemizerTest, WhatReachesTheFallback) {
  auto p = makePhonemizer();
  FakeFallback fallback;
  // The compound's half stays unresolved without the fallback only when the fallback answers
  // nothing; then the whole key, without its hyphen, goes to the fallback.
  EXPECT_EQ(p.phonemize("silent-word", fallback.callable()), "<silentword>");
  // The order matters: the first half is asked alone, gets no pieces, and the joined key follows.
  // "word" is not asked by itself.
  EXPECT_EQ(fallback.calls, (std::vector<std::string>{"silent", "silentword"}));
  fallback.calls.clear();
  // With no entry for the stem, the fallback gets the whole possessive in lower case and not the
  // stem "zed".
  EXPECT_EQ(p.phonemize("Zed's", fallback.callable()), "<zed's>");
  EXPECT_EQ(fallback.calls, (std::vector<std::string>{"zed's"}));
  fallback.calls.clear();
  // A custom entry resolves the stem, so the ending is added by rule (zˈɛd + z) and the fallback
  // isn't asked.
  p.customLexicon = {{"Zed", "zˈɛd"}};
  EXPECT_EQ(p.phonemize("Zed's", fallback.callable()), "zˈɛdz");
  EXPECT_TRUE(fallback.calls.empty());
  // British output changes the vowel of the added ending: ᵻz becomes ɪz.
  p.british = true;
  EXPECT_EQ(p.phonemize("boss's", fallback.callable()), "bˈɔsɪz");
}

TEST(KokoroAneEnglishPhonemizerTest, Failures) {
  auto p = makePhonemizer();
  FakeFallback fallback;
  // The lambda refers to `p`, so changes to the allowed punctuation between calls apply to the
  // checks after them.
  auto expectInput = [&](const char* text, const std::string& detail) {
    try {
      p.phonemize(text, fallback.callable());
      ADD_FAILURE() << text;
    } catch (const KokoroAneError& error) {
      EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::inputProcessingFailed);
      EXPECT_EQ(error.payload(), detail);
    }
  };
  expectInput(" \n\t\u3000 ", "(empty input)");
  expectInput("silent ;", "produced no phonemes for input 'silent ;'");
  // The same "..." passes in the table above because "." is allowed there; with no allowed
  // punctuation nothing is left to speak.
  p.allowedPunctuation.clear();
  expectInput("...", "produced no phonemes for input '...'");
  // With the apostrophe allowed, the one after "dogs" stays in the output, attached to the word
  // before it.
  p.allowedPunctuation = {"'"};
  FakeFallback quiet;
  EXPECT_EQ(p.phonemize("dogs' toys", quiet.callable()), "dˈɔɡz' tˈYz");
  EXPECT_THROW(p.phonemize("hello broken world", fallback.callable()), std::runtime_error);
}

// Only the phonemizer's own refusals become Kokoro's error: the fallback's error is the
// caller's, even when it is the synthesis error the shared phonemizer refuses with.
TEST(KokoroAneEnglishPhonemizerTest, AFallbacksSynthesisErrorPassesUnchanged) {
  const auto p = makePhonemizer();
  const Phonemizer::WordFallback refusing =
      [](const std::string&) -> std::optional<Phonemizer::Pieces> {
    throw TTSError::processingFailed("model refused");
  };
  try {
    p.phonemize("hello zorp", refusing);
    ADD_FAILURE();
  } catch (const TTSError& error) {
    EXPECT_EQ(error.detail(), "model refused");
  }
  // Without a fallback the unknown word is dropped, and what is left is still Kokoro's refusal.
  try {
    p.phonemize("zorp", {});
    ADD_FAILURE();
  } catch (const KokoroAneError& error) {
    EXPECT_EQ(error.errorCase(), KokoroAneError::Kind::inputProcessingFailed);
    EXPECT_EQ(error.payload(), "produced no phonemes for input 'zorp'");
  }
  EXPECT_EQ(p.phonemize("hello zorp", {}), "həlˈO");
}

// Without letter names "US" can't be spelled, so it takes the lexicon entry of "us" and doesn't
// end up at the fallback.
TEST(KokoroAneEnglishPhonemizerTest, LetterNameOverrideWithoutLetters) {
  auto p = makePhonemizer();
  p.caseSensitiveWordToPhonemes.clear();
  FakeFallback fallback;
  EXPECT_EQ(p.phonemize("US", fallback.callable()), "ˈʌs");
}

// Pairs win over single symbols: "ɑɹ" becomes "ɑː" and "ɑː" stays, but a lone "ɑ" becomes "ɒ". An
// ɹ before a vowel is kept, even with a stress mark between them, while "bɛɹ." ends in a consonant
// that turns into length.
TEST(KokoroAneEnglishPhonemizerTest, RemapToBritish) {
  const std::pair<const char*, const char*> cases[] = {
      {"ɑɹ", "ɑː"}, {"ɪɹ", "ɪə"}, {"əɹ", "ə"},      {"ɹˈɛ", "ɹˈɛ"}, {"æ", "a"},
      {"ɑː", "ɑː"}, {"ɑ", "ɒ"},   {"O", "Q"},       {"ɾ", "t"},     {"ɹ", "ɹ"},
      {"ᵻ", "ɪ"},   {"Tʔ", "tt"}, {"bɛɹ.", "bɛː."}, {"ɹi", "ɹi"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(Phonemizer::remapPhonemeSymbols(in), out) << in;
  }
}

}  // namespace
}  // namespace kokoro_ane_english_phonemizer_test
}  // namespace drovan
