#include "TTS/Text/KokoroAneVocab.h"

#include <utility>

#include "TTS/Shared/KokoroAneError.h"
#include "TTS/Shared/TTSError.h"

namespace drovan {
namespace {

// The shared reader's refusals as Kokoro's errors: a missing file, or a top level that is no
// object (the only document it refuses; syntax errors are not TTSError and pass unchanged).
template <class Read>
auto readAsKokoro(const std::filesystem::path& url, Read&& read) {
  try {
    return read();
  } catch (const TTSError& error) {
    if (error.errorCase() == TTSError::Kind::modelNotFound) throw KokoroAneError::vocabMissing(url);
    throw KokoroAneError::vocabParseFailed(url, PhonemeVocabulary::notAnObjectReason);
  }
}

}  // namespace

KokoroAneVocab::KokoroAneVocab(Map map) : PhonemeVocabulary(std::move(map)) {}

KokoroAneVocab KokoroAneVocab::load(const std::filesystem::path& url) {
  return KokoroAneVocab(parseVocabFile(url));
}

KokoroAneVocab::Map KokoroAneVocab::parseVocabFile(const std::filesystem::path& url) {
  return readAsKokoro(url, [&] { return PhonemeVocabulary::parseVocabFile(url); });
}

KokoroAneVocab::Map KokoroAneVocab::parseVocabText(std::string_view text,
                                                   const std::filesystem::path& url) {
  return readAsKokoro(url, [&] { return PhonemeVocabulary::parseVocabText(text, url); });
}

std::vector<std::int32_t> KokoroAneVocab::encode(std::string_view phonemes) const {
  try {
    return PhonemeVocabulary::encode(phonemes);
  } catch (const TTSError&) {
    // Its one refusal: the string is too long.
    throw KokoroAneError::phonemeSequenceTooLong(phonemeLength(phonemes));
  }
}

}  // namespace drovan
