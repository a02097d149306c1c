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

FrenchG2P::FrenchG2P(KokoroAneLexicon lexicon, Fallback fallback)
    : lexicon_(std::move(lexicon)), fallback_(std::move(fallback)) {}

std::string FrenchG2P::phonemize(std::string_view text) {
  std::lock_guard lock(mutex_);

  std::vector<std::string> missing;
  FrenchPhonology::phonemize(text, [&](const std::string& word) {
    auto answer = FrenchPhonology::lexiconLookup(word, lexicon_);
    if (!answer) missing.push_back(word);
    return answer;
  });

  for (const auto& word : missing) {
    if (fallbackCache_.count(word) || !allLetters(word)) continue;
    std::optional<std::string> phonemes = fallback_ ? fallback_(word) : std::nullopt;
    fallbackCache_.insert_or_assign(word, phonemes.value_or(""));
  }

  return FrenchPhonology::phonemize(
      text, [&](const std::string& word) -> std::optional<FrenchPhonology::LookupAnswer> {
        if (auto answer = FrenchPhonology::lexiconLookup(word, lexicon_)) return answer;
        auto cached = fallbackCache_.find(word);
        if (cached == fallbackCache_.end() || cached->second.empty()) return std::nullopt;
        return FrenchPhonology::LookupAnswer::raw(cached->second);
      });
}

}  // namespace drovan
