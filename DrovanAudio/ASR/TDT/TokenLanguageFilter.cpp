/*
 * Decides whether a vocabulary piece fits a script and picks the strongest top-K candidate that
 * does. The script tests share one scan, which decodes UTF-8 and stops at the first scalar classed
 * as foreign. Word marks have to be stripped before scanning, because U+2581 lies outside the
 * ranges of every script here and would make a piece foreign. The re-ranking does this itself;
 * direct callers of the tests do it beforehand.
 */
#include "ASR/TDT/TokenLanguageFilter.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace drovan {

namespace {

// Scanning rejects only foreign; neutral marks characters shared by scripts, such as digits, which
// neither prove nor rule out a match.
enum class Membership { belongs, neutral, foreign };

bool isAsciiLetter(UChar32 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

Membership classify(UChar32 c, Script script) {
  // Tested before the ranges, since signs such as U+20AC lie outside them all.
  if (c >= 0 && u_charType(c) == U_CURRENCY_SYMBOL) return Membership::belongs;
  switch (script) {
    case Script::latin:
      if ((c >= 0x20 && c <= 0x7F) || (c >= 0xA0 && c <= 0x24F) || (c >= 0x300 && c <= 0x36F) ||
          (c >= 0x1E00 && c <= 0x1EFF))
        return Membership::belongs;
      return Membership::foreign;
    case Script::cyrillic:
      if (c >= 0x400 && c <= 0x4FF) return Membership::belongs;
      // ASCII digits and punctuation pass but ASCII letters don't: under Cyrillic "12," is
      // accepted and "a1" is foreign.
      if (c >= 0x20 && c <= 0x7F && !isAsciiLetter(c)) return Membership::neutral;
      return Membership::foreign;
    case Script::greek:
      if ((c >= 0x300 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF)) return Membership::belongs;
      if (c >= 0x20 && c <= 0x7F && !isAsciiLetter(c)) return Membership::neutral;
      return Membership::foreign;
  }
  return Membership::foreign;
}

bool scan(std::string_view text, Script script) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::int32_t i = 0, n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i past the whole sequence and sets c negative on malformed input, so the loop
    // always advances.
    U8_NEXT(s, i, n, c);
    // Malformed bytes are no letter of any script.
    if (c < 0 || classify(c, script) == Membership::foreign) return true;
  }
  return false;
}

}  // namespace

bool TokenLanguageFilter::containsNonLatinScalar(std::string_view text) {
  return scan(text, Script::latin);
}
bool TokenLanguageFilter::containsNonCyrillicScalar(std::string_view text) {
  return scan(text, Script::cyrillic);
}
bool TokenLanguageFilter::containsNonGreekScalar(std::string_view text) {
  return scan(text, Script::greek);
}
bool TokenLanguageFilter::containsForeignScalar(std::string_view text, Script script) {
  return scan(text, script);
}

std::string TokenLanguageFilter::withoutWordMarks(std::string_view piece) {
  static constexpr std::string_view mark = "\xE2\x96\x81";
  std::string out;
  out.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size();) {
    // Near the end substr yields fewer than three bytes, which can't equal the mark.
    if (piece.substr(i, 3) == mark) {
      i += 3;
    } else {
      out += piece[i++];
    }
  }
  return out;
}

const std::vector<int>& TokenLanguageFilter::frenchSubstitutionIds() {
  static const std::vector<int> ids{
      506,  1502, 575,  1976, 2530, 1180, 3247, 1868, 1050, 7603, 1974, 5831, 1647, 3109, 924,
      4020, 4250, 1714, 4908, 4223, 6167, 2783, 4396, 3357, 4611, 3470, 6843, 4333, 4980, 1491,
      3592, 2681, 1960, 547,  2336, 750,  1842, 3285, 3629, 1103, 4384, 1535, 4421, 5726};
  return ids;
}

bool TokenLanguageFilter::isFrenchSubstitutionId(int tokenId) {
  static const std::unordered_set<int> set(frenchSubstitutionIds().begin(),
                                           frenchSubstitutionIds().end());
  return set.count(tokenId) != 0;
}

std::optional<std::pair<int, float>> filterTopKByScript(const std::vector<int>& topKIds,
                                                        const std::vector<float>& topKLogits,
                                                        const Vocabulary& vocabulary,
                                                        Script preferredScript) {
  std::size_t n = std::min(topKIds.size(), topKLogits.size());
  if (n == 0) return std::nullopt;
  std::optional<std::size_t> best;
  for (std::size_t j = 0; j < n; ++j) {
    if (vocabulary.empty()) continue;
    auto it = vocabulary.find(topKIds[j]);
    if (it == vocabulary.end()) continue;
    std::string text = TokenLanguageFilter::withoutWordMarks(it->second);
    // A piece of word marks alone counts as a match.
    if (!text.empty() && TokenLanguageFilter::containsForeignScalar(text, preferredScript))
      continue;
    // Strict comparison keeps the earlier candidate on equal logits.
    if (!best || topKLogits[j] > topKLogits[*best]) best = j;
  }
  if (!best) return std::nullopt;
  float m = *std::max_element(topKLogits.begin(), topKLogits.begin() + n);
  float probability = 0;
  // An infinite maximum would turn the subtraction into NaN; the candidate is then still returned,
  // with probability 0.
  if (std::isfinite(m)) {
    float sum = 0;
    for (std::size_t j = 0; j < n; ++j) sum += std::exp(topKLogits[j] - m);
    // A NaN logit makes the sum NaN, which fails this test and leaves the probability at 0.
    if (sum > 0) {
      probability = std::min(1.0f, std::exp(topKLogits[*best] - m) / sum);
      if (std::isnan(probability)) probability = 0;
    }
  }
  return std::make_pair(topKIds[*best], probability);
}

}  // namespace drovan
