#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "TTS/Text/PronunciationLexicon.h"

namespace drovan {

// French text to one phoneme string for the Kokoro French voices. Words come from a built-in
// exception table, then the French lexicon cache, then a fallback (the Kokoro model store passes
// one that asks the multilingual G2P model) whose answers are cached for the instance's life.
// The text runs twice through FrenchPhonology: a first pass collects the words nobody knows, the
// fallback is asked for each (once per instance; words with an apostrophe, hyphen or any other
// non-letter are never sent — their pieces are), and the second pass gives the result.
//
// Any thread may call at once. The lock guards only the cache of answers: the fallback runs
// without it (two calls may then ask it for the same word; the first answer stored stays).
class FrenchG2P {
 public:
  // The phonemes of one word, or nothing when the model has none. May throw: the error ends
  // `phonemize` unchanged, and answers stored before it stay cached.
  using Fallback = std::function<std::optional<std::string>(const std::string& word)>;

  FrenchG2P(PronunciationLexicon lexicon, Fallback fallback);

  std::string phonemize(std::string_view text);

 private:
  std::mutex mutex_;  // guards fallbackCache_
  PronunciationLexicon lexicon_;
  Fallback fallback_;
  std::unordered_map<std::string, std::string> fallbackCache_;  // "" when the fallback had none
};

}  // namespace drovan
