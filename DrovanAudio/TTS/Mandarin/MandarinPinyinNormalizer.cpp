/*
 * Reduces pinyin text to base letters and a tone number by two separate routes. One looks up each
 * grapheme cluster in a table of marked letters and passes unknown clusters through. The other
 * takes the tone from a final digit and refuses the text if anything but letters precedes it. Both
 * compare clusters in NFC, so composed and decomposed spellings read alike, and both leave the
 * erhua fields at their defaults.
 */
#include "TTS/Mandarin/MandarinPinyinNormalizer.h"

#include <unordered_map>
#include <utility>

#include "foundation/Unicode.h"

namespace drovan::MandarinPinyinNormalizer {

namespace {

struct ToneMark {
  char letter;
  int tone;  // 0: the character carries no tone of its own
};

const std::unordered_map<std::string, ToneMark>& toneMarks() {
  static const std::unordered_map<std::string, ToneMark> table = [] {
    std::unordered_map<std::string, ToneMark> marks;
    const std::pair<const char*, ToneMark> rows[] = {
        {"ā", {'a', 1}}, {"á", {'a', 2}}, {"ǎ", {'a', 3}}, {"à", {'a', 4}}, {"ē", {'e', 1}},
        {"é", {'e', 2}}, {"ě", {'e', 3}}, {"è", {'e', 4}}, {"ī", {'i', 1}}, {"í", {'i', 2}},
        {"ǐ", {'i', 3}}, {"ì", {'i', 4}}, {"ō", {'o', 1}}, {"ó", {'o', 2}}, {"ǒ", {'o', 3}},
        {"ò", {'o', 4}}, {"ū", {'u', 1}}, {"ú", {'u', 2}}, {"ǔ", {'u', 3}}, {"ù", {'u', 4}},
        {"ǖ", {'v', 1}}, {"ǘ", {'v', 2}}, {"ǚ", {'v', 3}}, {"ǜ", {'v', 4}}, {"ń", {'n', 2}},
        {"ň", {'n', 3}}, {"ǹ", {'n', 4}}, {"ḿ", {'m', 2}}, {"ü", {'v', 0}},
    };
    // Lookups use the NFC form of a cluster, so the keys must be NFC as well.
    for (const auto& [text, mark] : rows) marks.emplace(foundation::nfc(text), mark);
    return marks;
  }();
  return table;
}

}  // namespace

Syllable normalize(std::string_view pinyin) {
  Syllable syllable;
  const auto& marks = toneMarks();
  for (const auto& character : foundation::graphemeClusters(pinyin)) {
    auto found = marks.find(foundation::nfc(character));
    if (found == marks.end()) {
      syllable.base += character;
      continue;
    }
    syllable.base += found->second.letter;
    // A bare ü has tone 0 and leaves the tone alone: "lü" gives "lv" with 5, "lǜ" gives "lv" with
    // 4. With several marks the last wins.
    if (found->second.tone != 0) syllable.tone = found->second.tone;
  }
  return syllable;
}

std::optional<Syllable> parseDigitForm(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char last = text.back();
  if (last < '1' || last > '5') return std::nullopt;
  // The digit is a single ASCII byte, so dropping one byte cannot split a UTF-8 sequence.
  const std::string rest = foundation::lowercased(text.substr(0, text.size() - 1));
  if (rest.empty()) return std::nullopt;
  Syllable syllable;
  syllable.tone = last - '0';
  static const std::string umlaut = foundation::nfc("ü");
  for (const auto& character : foundation::graphemeClusters(rest)) {
    if (character.size() == 1 && character[0] >= 'a' && character[0] <= 'z') {
      syllable.base += character;
    } else if (foundation::nfc(character) == umlaut) {
      syllable.base += 'v';
    } else {
      return std::nullopt;
    }
  }
  return syllable;
}

}  // namespace drovan::MandarinPinyinNormalizer
