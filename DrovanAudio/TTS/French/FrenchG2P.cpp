#include "TTS/French/FrenchG2P.h"

#include <algorithm>
#include <vector>

#include "TTS/French/FrenchPhonology.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

bool allLetters(const std::string& word) {
  const auto scalars = foundation::unicodeScalars(word);
  return !scalars.empty() && std::all_of(scalars.begin(), scalars.end(), [](char32_t c) {
    return foundation::isLetter(c) || foundation::isMark(c);
  });
}

}  // namespace

FrenchG2P::FrenchG2P(PronunciationLexicon lexicon, Fallback fallback)
    : lexicon_(std::move(lexicon)), fallback_(std::move(fallback)) {}

std::string FrenchG2P::phonemize(std::string_view text) {
  // The lexicon never changes; only the fallback's answers are shared state. The fallback
  // itself runs without the lock, so that one slow word holds up no other caller.
  std::vector<std::string> missing;
  FrenchPhonology::phonemize(text, [&](const std::string& word) {
    auto answer = FrenchPhonology::lexiconLookup(word, lexicon_);
    if (!answer) missing.push_back(word);
    return answer;
  });

  std::unordered_map<std::string, std::string> known;
  for (const auto& word : missing) {
    if (known.count(word) || !allLetters(word)) continue;
    {
      std::lock_guard lock(mutex_);
      if (auto cached = fallbackCache_.find(word); cached != fallbackCache_.end()) {
        known.emplace(word, cached->second);
        continue;
      }
    }
    std::optional<std::string> phonemes = fallback_ ? fallback_(word) : std::nullopt;
    std::lock_guard lock(mutex_);
    // Another call may have stored the word meanwhile; the first answer stays.
    known.emplace(word, fallbackCache_.try_emplace(word, phonemes.value_or("")).first->second);
  }

  return FrenchPhonology::phonemize(
      text, [&](const std::string& word) -> std::optional<FrenchPhonology::LookupAnswer> {
        if (auto answer = FrenchPhonology::lexiconLookup(word, lexicon_)) return answer;
        auto cached = known.find(word);
        if (cached == known.end() || cached->second.empty()) return std::nullopt;
        return FrenchPhonology::LookupAnswer::raw(cached->second);
      });
}

}  // namespace drovan
