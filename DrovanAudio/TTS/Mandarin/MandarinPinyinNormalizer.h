#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drovan {

// Reads pinyin into the syllable value the Mandarin front end passes around. Pure, total
// functions: a text that does not read gives nothing, never an error.
namespace MandarinPinyinNormalizer {

struct Syllable {
  std::string base;  // pinyin letters without tone, "v" standing for ü
  int tone = 5;      // 1 to 4, 5 for the neutral tone
  bool erhua = false;
  bool isErhuaSuffix = false;

  bool operator==(const Syllable&) const = default;
};

// Tone-marked pinyin as the pinyin dictionary stores it ("zhōng", "lǜ"). Every character
// without a tone mark is kept as it comes; a syllable without marks has tone 5.
Syllable normalize(std::string_view pinyin);

// Pinyin letters with one trailing tone digit 1 to 5, any case ("ZHONG1", "lü4").
std::optional<Syllable> parseDigitForm(std::string_view text);

}  // namespace MandarinPinyinNormalizer

}  // namespace drovan
