#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TTS/Mandarin/MandarinCustomLexicon.h"
#include "TTS/Mandarin/MandarinG2pwModel.h"
#include "TTS/Mandarin/MandarinJiebaHmm.h"
#include "TTS/Mandarin/MandarinPinyinDict.h"

namespace drovan {

// Mandarin text to the phoneme string of the Kokoro Mandarin voices: one toned bopomofo
// syllable per Chinese character, "/" between prosodic words, punctuation and non-Chinese text
// passed through. Stages: numbers, character preparation, segmentation (custom lexicon,
// dictionary phrases, HMM words), reading choice, prosodic words, polyphone model, assembly
// with erhua and tone sandhi. A value; only customLexicon changes. Unusable input throws
// KokoroAneError (inputProcessingFailed); a failing polyphone model only logs a warning.
class MandarinG2P {
 public:
  // Phoneme-string offset in Unicode scalars → the source punctuation character.
  using PunctuationSources = std::map<std::int64_t, std::string>;
  struct Result {
    std::string phonemes;
    PunctuationSources punctuationSources;
  };

  MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
              std::shared_ptr<MandarinG2pwModel> g2pw);
  MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

  MandarinCustomLexicon customLexicon = MandarinCustomLexicon::empty();

  std::string phonemize(std::string_view text) const;
  Result phonemizeImpl(std::string_view text) const;

  // True when a scalar of the text is a CJK ideograph (the Kokoro text path's Han test).
  static bool looksLikeHanzi(std::string_view text);
  static bool looksLikeHanziImpl(std::string_view text) { return looksLikeHanzi(text); }

  const MandarinPinyinDict& dict() const noexcept { return *dict_; }
  const std::optional<MandarinJiebaHmm>& jiebaHmm() const noexcept { return *jiebaHmm_; }
  const std::shared_ptr<MandarinG2pwModel>& g2pw() const noexcept { return g2pw_; }

 private:
  // Shared between copies: the tables never change.
  std::shared_ptr<const MandarinPinyinDict> dict_;
  std::shared_ptr<const std::optional<MandarinJiebaHmm>> jiebaHmm_;
  std::shared_ptr<MandarinG2pwModel> g2pw_;
};

}  // namespace drovan
