#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The same, for text that a normaliser has already spelled out: numberEnds are the byte
  // offsets in text, in ascending order, where a number it read from digits ends and a
  // character written in the text itself follows (2一直 → 二一直: after 二). An offset out of
  // order or inside a character is ignored. The segmenter takes the number there as a word of
  // its own, and a 一 after it that opens one of a few words (一直, 一共, 一致 …) changes its
  // tone as anywhere else instead of reading as a digit.
  Result phonemizeImpl(std::string_view text, const std::vector<std::size_t>& numberEnds) const;

  // A text spelled out by a normaliser, with the ends of the numbers it read from digits where
  // 一 follows them, for phonemizeImpl(text, numberEnds).
  struct SpelledOut {
    std::string text;
    std::vector<std::size_t> numberEnds;
  };
  // Runs normalize over text cut after every number written in digits (its last digit, or a
  // percent sign after it) that 一 follows, so that each such number ends where its piece does.
  // Not cut where a digit follows that 一 too (1一2天), nor after a month written alone that may
  // name a holiday with it (5一, 10一). Text without such a place is handed over whole.
  static SpelledOut spellOutMarkingNumberEnds(
      std::string_view text, const std::function<std::string(std::string_view)>& normalize);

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
