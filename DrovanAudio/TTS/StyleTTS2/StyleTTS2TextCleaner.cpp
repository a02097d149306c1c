/*
 * Splits three string constants into grapheme clusters behind the pad symbol, inverts that list
 * into a lookup map, and turns text into ids through the map. Both tables are function-local
 * statics, so the first lookup builds the map, which in turn builds the list.
 */
#include "TTS/StyleTTS2/StyleTTS2TextCleaner.h"

#include "foundation/Unicode.h"

namespace drovan::StyleTTS2TextCleaner {

// Ids are positions in the joined lists, so inserting or moving a character shifts the id of
// everything after it: the pad is 0, ";" is 1, "A" is 17, "a" is 43 and the first IPA letter is
// 69.
const std::string_view punctuation = ";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ";
const std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const std::string_view ipaLetters =
    "ɑɐɒæɓʙβɔɕçɗɖðʤəɘɚɛɜɝɞɟʄɡɠɢʛɦɧħɥʜɨɪʝɭɬɫɮʟɱɯɰŋɳɲɴøɵɸθœɶʘɹɺɾɻʀʁɽʂʃʈʧʉʊʋⱱʌɣɤʍχʎʏʑʐʒʔʡʕʢǀǁǂǃˈˌːˑʼʴʰ"
    "ʱʲʷˠˤ˞↓↑→↗↘"
    "'\u0329'ᵻ";

const std::vector<std::string>& symbols() {
  static const std::vector<std::string> table = [] {
    std::vector<std::string> result{std::string(padSymbol)};
    for (const auto part : {punctuation, letters, ipaLetters}) {
      for (auto& character : foundation::graphemeClusters(part)) result.push_back(character);
    }
    return result;
  }();
  return table;
}

const std::unordered_map<std::string, std::int32_t>& dictionary() {
  static const std::unordered_map<std::string, std::int32_t> map = [] {
    std::unordered_map<std::string, std::int32_t> result;
    const auto& table = symbols();
    for (std::size_t i = 0; i < table.size(); ++i) {
      // Keys are composed here and encode() composes its input too, so "c" followed by U+0327
      // finds the entry for "ç". emplace keeps the first position if a symbol repeats.
      result.emplace(foundation::nfc(table[i]), static_cast<std::int32_t>(i));
    }
    return result;
  }();
  return map;
}

int vocabularySize() { return static_cast<int>(symbols().size()); }

std::vector<std::int32_t> encode(std::string_view text, bool prependPad) {
  const auto characters = foundation::graphemeClusters(text);
  const auto& map = dictionary();
  std::vector<std::int32_t> ids;
  ids.reserve(characters.size() + (prependPad ? 1 : 0));
  if (prependPad) ids.push_back(0);
  for (const auto& character : characters) {
    const auto found = map.find(foundation::nfc(character));
    if (found != map.end()) ids.push_back(found->second);
  }
  return ids;
}

}  // namespace drovan::StyleTTS2TextCleaner
