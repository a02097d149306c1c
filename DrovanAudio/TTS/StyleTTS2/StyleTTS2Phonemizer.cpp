/*
 * Adapts the shared English phonemizer to this engine by translating its error type and turning
 * the phonemes into token ids.
 */
#include "TTS/StyleTTS2/StyleTTS2Phonemizer.h"

#include <utility>

#include "TTS/G2P/G2PModel.h"
#include "TTS/Shared/TTSError.h"
#include "TTS/StyleTTS2/StyleTTS2Error.h"
#include "TTS/StyleTTS2/StyleTTS2TextCleaner.h"

namespace drovan {

StyleTTS2Phonemizer::StyleTTS2Phonemizer(Table words, Table caseSensitive)
    : StyleTTS2Phonemizer(std::move(words), std::move(caseSensitive), G2PModel::shared()) {}

StyleTTS2Phonemizer::StyleTTS2Phonemizer(Table words, Table caseSensitive,
                                         std::shared_ptr<G2PModel> model)
    : EnglishIpaPhonemizer(std::move(words), std::move(caseSensitive), std::move(model),
                           logCategory) {}

std::string StyleTTS2Phonemizer::phonemize(std::string_view text) const {
  try {
    // The qualified name reaches the shared version; a plain call would recurse into this method.
    return EnglishIpaPhonemizer::phonemize(text);
  } catch (const TTSError& error) {
    // The one error the shared phonemizer throws: nothing in the text resolved.
    throw StyleTTS2Error::phonemizationFailed(error.detail());
  }
}

std::vector<std::int32_t> StyleTTS2Phonemizer::encode(std::string_view text) const {
  // Uses this struct's phonemize(), so text that yields nothing raises phonemizationFailed here
  // too. The true asks for the leading pad id.
  return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

}  // namespace drovan
