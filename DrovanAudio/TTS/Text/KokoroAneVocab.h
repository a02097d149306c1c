#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "TTS/Text/PhonemeVocabulary.h"

namespace drovan {

// The Kokoro phoneme vocabulary: the shared PhonemeVocabulary, whose rules it follows, with
// its refusals as Kokoro's own errors. Kokoro and Orvessa both read their "vocab.json" with
// it, so it lives with the shared text types ("TTS/Kokoro/KokoroAneVocab.h" forwards here).
class KokoroAneVocab : public PhonemeVocabulary {
 public:
  KokoroAneVocab() = default;
  explicit KokoroAneVocab(Map map);

  // Throws KokoroAneError vocabMissing (no file; nothing read) or vocabParseFailed (top level
  // not an object); file and JSON syntax errors pass through unchanged.
  static KokoroAneVocab load(const std::filesystem::path& url);
  static Map parseVocabFile(const std::filesystem::path& url);
  static Map parseVocabText(std::string_view text, const std::filesystem::path& url);

  // Throws KokoroAneError phonemeSequenceTooLong above 510 scalars, counting unknown ones.
  std::vector<std::int32_t> encode(std::string_view phonemes) const;
};

}  // namespace drovan
