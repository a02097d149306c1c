/*
 * Converts Japanese text to a string of phonemes with spaces between words. The text is tokenized
 * into words with hiragana readings, neighbouring words that form a listed word are joined, and
 * each word is sounded out kana by kana with an eye on the kana on either side. The last passes
 * tidy spaces, turn round brackets into guillemets and close the gaps around glottal stops. A
 * word's charType steers this: 6 is sounded from its hiragana, 3 from its surface. One tokenizer
 * workspace serves all the tokenizations of a conversion.
 */
#include "TTS/Japanese/JapaneseCutlet.h"

#include <algorithm>
#include <unordered_map>

#include "TTS/Japanese/JapaneseTokenizer.h"
#include "foundation/Unicode.h"

namespace drovan::JapaneseCutlet {
namespace {

using Table = std::unordered_map<std::string, std::string>;

// Keys are NFC; a two-character key is read by its second character.
const Table& kanaTable() {
  static const Table table{
      {"ぁ", "a"},     {"あ", "a"},     {"ぃ", "i"},     {"い", "i"},     {"ぅ", "ɯ"},
      {"う", "ɯ"},     {"ぇ", "e"},     {"え", "e"},     {"ぉ", "o"},     {"お", "o"},
      {"か", "ka"},    {"が", "ɡa"},    {"き", "kʲi"},   {"ぎ", "ɡʲi"},   {"く", "kɯ"},
      {"ぐ", "ɡɯ"},    {"け", "ke"},    {"げ", "ɡe"},    {"こ", "ko"},    {"ご", "ɡo"},
      {"さ", "sa"},    {"ざ", "ʣa"},    {"し", "ɕi"},    {"じ", "ʥi"},    {"す", "sɨ"},
      {"ず", "zɨ"},    {"せ", "se"},    {"ぜ", "ʣe"},    {"そ", "so"},    {"ぞ", "ʣo"},
      {"た", "ta"},    {"だ", "da"},    {"ち", "ʨi"},    {"ぢ", "ʥi"},    {"つ", "ʦɨ"},
      {"づ", "zɨ"},    {"て", "te"},    {"で", "de"},    {"と", "to"},    {"ど", "do"},
      {"な", "na"},    {"に", "ɲi"},    {"ぬ", "nɯ"},    {"ね", "ne"},    {"の", "no"},
      {"は", "ha"},    {"ば", "ba"},    {"ぱ", "pa"},    {"ひ", "çi"},    {"び", "bʲi"},
      {"ぴ", "pʲi"},   {"ふ", "ɸɯ"},    {"ぶ", "bɯ"},    {"ぷ", "pɯ"},    {"へ", "he"},
      {"べ", "be"},    {"ぺ", "pe"},    {"ほ", "ho"},    {"ぼ", "bo"},    {"ぽ", "po"},
      {"ま", "ma"},    {"み", "mʲi"},   {"む", "mɯ"},    {"め", "me"},    {"も", "mo"},
      {"ゃ", "ja"},    {"や", "ja"},    {"ゅ", "jɯ"},    {"ゆ", "jɯ"},    {"ょ", "jo"},
      {"よ", "jo"},    {"ら", "ɾa"},    {"り", "ɾʲi"},   {"る", "ɾɯ"},    {"れ", "ɾe"},
      {"ろ", "ɾo"},    {"ゎ", "βa"},    {"わ", "βa"},    {"ゐ", "i"},     {"ゑ", "e"},
      {"を", "o"},     {"ゔ", "vɯ"},    {"ゕ", "ka"},    {"ゖ", "ke"},    {"ヷ", "va"},
      {"ヸ", "vʲi"},   {"ヹ", "ve"},    {"ヺ", "vo"},    {"いぇ", "je"},  {"うぃ", "βi"},
      {"うぇ", "βe"},  {"うぉ", "βo"},  {"きぇ", "kʲe"}, {"きゃ", "kʲa"}, {"きゅ", "kʲɨ"},
      {"きょ", "kʲo"}, {"ぎゃ", "ɡʲa"}, {"ぎゅ", "ɡʲɨ"}, {"ぎょ", "ɡʲo"}, {"くぁ", "kᵝa"},
      {"くぃ", "kᵝi"}, {"くぇ", "kᵝe"}, {"くぉ", "kᵝo"}, {"ぐぁ", "ɡᵝa"}, {"ぐぃ", "ɡᵝi"},
      {"ぐぇ", "ɡᵝe"}, {"ぐぉ", "ɡᵝo"}, {"しぇ", "ɕe"},  {"しゃ", "ɕa"},  {"しゅ", "ɕɨ"},
      {"しょ", "ɕo"},  {"じぇ", "ʥe"},  {"じゃ", "ʥa"},  {"じゅ", "ʥɨ"},  {"じょ", "ʥo"},
      {"ちぇ", "ʨe"},  {"ちゃ", "ʨa"},  {"ちゅ", "ʨɨ"},  {"ちょ", "ʨo"},  {"ぢゃ", "ʥa"},
      {"ぢゅ", "ʥɨ"},  {"ぢょ", "ʥo"},  {"つぁ", "ʦa"},  {"つぃ", "ʦʲi"}, {"つぇ", "ʦe"},
      {"つぉ", "ʦo"},  {"てぃ", "tʲi"}, {"てゅ", "tʲɨ"}, {"でぃ", "dʲi"}, {"でゅ", "dʲɨ"},
      {"とぅ", "tɯ"},  {"どぅ", "dɯ"},  {"にぇ", "ɲe"},  {"にゃ", "ɲa"},  {"にゅ", "ɲɨ"},
      {"にょ", "ɲo"},  {"ひぇ", "çe"},  {"ひゃ", "ça"},  {"ひゅ", "çɨ"},  {"ひょ", "ço"},
      {"びゃ", "bʲa"}, {"びゅ", "bʲɨ"}, {"びょ", "bʲo"}, {"ぴゃ", "pʲa"}, {"ぴゅ", "pʲɨ"},
      {"ぴょ", "pʲo"}, {"ふぁ", "ɸa"},  {"ふぃ", "ɸʲi"}, {"ふぇ", "ɸe"},  {"ふぉ", "ɸo"},
      {"ふゅ", "ɸʲɨ"}, {"ふょ", "ɸʲo"}, {"みゃ", "mʲa"}, {"みゅ", "mʲɨ"}, {"みょ", "mʲo"},
      {"りゃ", "ɾʲa"}, {"りゅ", "ɾʲɨ"}, {"りょ", "ɾʲo"}, {"ゔぁ", "va"},  {"ゔぃ", "vʲi"},
      {"ゔぇ", "ve"},  {"ゔぉ", "vo"},  {"ゔゅ", "bʲɨ"}, {"ゔょ", "bʲo"}, {"。", "."},
      {"、", ","},     {"？", "?"},     {"！", "!"},     {"「", "“"},     {"」", "”"},
      {"『", "“"},     {"』", "”"},     {"：", ":"},     {"；", ";"},     {"（", "("},
      {"）", ")"},     {"《", "("},     {"》", ")"},     {"【", "["},     {"】", "]"},
      {"・", " "},     {"，", ","},     {"～", "—"},     {"〜", "—"},     {"—", "—"},
      {"«", "“"},      {"»", "”"},      {"\u309A", ""},  {"\u3099", ""},
  };
  return table;
}

// Null means that the key is not listed, which differs from a listed key with an empty sound, such
// as a lone combining voiced mark. The pointer stays good because the table is static and
// constant.
const std::string* kanaEntry(std::string_view key) {
  const Table& table = kanaTable();
  auto found = table.find(std::string(key));
  return found == table.end() ? nullptr : &found->second;
}

bool isOneOf(std::string_view character, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), character) != set.end();
}

// The small kana that merge with the kana before them. っ is not among them, and ゎ is sounded by
// its own table entry.
bool isSmallKana(std::string_view c) {
  return isOneOf(c, {"ゃ", "ゅ", "ょ", "ぁ", "ぃ", "ぅ", "ぇ", "ぉ"});
}

// Characters (grapheme clusters), each NFC-composed so that a kana with a combining voiced mark
// meets the table's precomposed key.
std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> clusters = foundation::graphemeClusters(text);
  for (std::string& cluster : clusters) {
    // A one-byte cluster is ASCII and already in composed form.
    if (cluster.size() > 1) cluster = foundation::nfc(cluster);
  }
  return clusters;
}

// Strips the vowel from a kana's phonemes: "kʲi" becomes "kʲ". Works on clusters because the
// phonemes take several bytes each.
std::string withoutLastCharacter(std::string_view text) {
  std::vector<std::string> clusters = foundation::graphemeClusters(text);
  if (!clusters.empty()) clusters.pop_back();
  std::string out;
  for (const std::string& cluster : clusters) out += cluster;
  return out;
}

std::string firstCharacter(std::string_view text) {
  std::vector<std::string> clusters = foundation::graphemeClusters(text);
  return clusters.empty() ? std::string() : clusters.front();
}

// Chooses the sound of ん from the start of the next kana's phonemes: "m" before ぱ (pa), "ŋ" before
// か (ka), "ɲ" before に (ɲi), "n" before た (ta). At the end of a word or before an unlisted
// character it is "ɴ".
std::string nasalBefore(std::optional<std::string_view> next) {
  const std::string* following = next ? kanaEntry(*next) : nullptr;
  if (following == nullptr) return "ɴ";
  const std::string first = firstCharacter(*following);
  if (isOneOf(first, {"m", "p", "b"})) return "m";
  if (isOneOf(first, {"k", "ɡ"})) return "ŋ";
  if (following->starts_with("ɲ") || following->starts_with("ʨ") || following->starts_with("ʥ")) {
    return "ɲ";
  }
  if (isOneOf(first, {"n", "t", "d", "ɾ", "z"})) return "n";
  return "ɴ";
}

// Bytes of a multi-byte UTF-8 character have the high bit set, so one such byte is enough to
// answer false. Empty text counts as ASCII.
bool isAsciiOnly(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

// A run whose bytes exceed four times the longest listed word cannot equal it after NFC, which
// shrinks text at most threefold (Hangul jamo).
std::size_t longestListedRun(const WordList& dictionaryWords) {
  // An empty word list gives 0, which makes the caller stop at its first join.
  std::size_t longest = 0;
  for (const std::string& word : dictionaryWords) longest = std::max(longest, word.size());
  return 4 * longest;
}

bool isAsciiDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The reading is the first that is not empty of pron, kana and surface. A word the tokenizer knows
// gets type 6; an unknown one keeps its own type unless that is 7, which also becomes 6.
Word wordOf(const JapaneseTokenizer::Word& word) {
  const std::string& reading = !word.pron.empty()   ? word.pron
                               : !word.kana.empty() ? word.kana
                                                    : word.surface;
  std::string hira = hiraganaScalars(reading);
  const int charType = word.isUnknown && word.charType != 7 ? word.charType : 6;
  return {word.surface, std::move(hira), charType};
}

// The words of the prepared text. The numbers read out stand in it as digits, each its own word
// (digits are left nowhere else) followed by its counter's word; each takes back the words its
// reading has where the text is prepared with the readings written in place between spaces (the
// tokenizer never joins across a space, but weighs the words on both sides: センボン stays one
// word there). Should either tokenization not give the words looked for, the words of the text
// with the readings in place are the result.
std::vector<Word> numberedWords(std::string_view text, const JapaneseTokenizer& tokenizer,
                                JapaneseTokenizer::Workspace& workspace,
                                const std::vector<bool>& verbalized) {
  std::vector<SpelledNumber> readings;
  const std::string prepared =
      prepareTextWithReadings(text, tokenizer, workspace, &readings, verbalized);
  const std::string spelled = prepareText(text, tokenizer, workspace, verbalized);
  std::vector<JapaneseTokenizer::Word> spelledWords = tokenizer.tokenize(spelled, workspace);
  // The fallback used at each mismatch below. It only reads spelledWords, so it can be called at
  // any point.
  auto spelledOut = [&] {
    std::vector<Word> words;
    for (JapaneseTokenizer::Word& word : spelledWords) words.push_back(wordOf(word));
    return words;
  };
  if (readings.empty()) return spelledOut();

  // The words of each reading in the text with the readings in place.
  std::vector<std::pair<std::size_t, std::size_t>> numberWords;  // [first, last) of each
  std::size_t position = 0, word = 0;
  std::vector<std::size_t> starts;
  for (const JapaneseTokenizer::Word& w : spelledWords) {
    // Searching on from the end of the previous word gives repeated surfaces successive places and
    // steps over the spaces between words.
    const std::size_t start = spelled.find(w.surface, position);
    if (start == std::string::npos) return spelledOut();
    starts.push_back(start);
    position = start + w.surface.size();
  }
  position = 0;
  for (const SpelledNumber& number : readings) {
    // The spaces around the reading are part of the search, so it cannot match inside a longer
    // stretch of text.
    const std::size_t at = spelled.find(" " + number.reading + " ", position);
    if (at == std::string::npos) return spelledOut();
    const std::size_t begin = at + 1, end = begin + number.reading.size();
    while (word < starts.size() && starts[word] < begin) ++word;
    // The words from here must tile the reading without gap or overhang. A 12-byte reading at byte
    // 11 ends at 23: words of 6 bytes at 11 and 17 cover it, whereas a word running past 23 leads
    // to the fallback.
    std::size_t last = word, covered = begin;
    while (last < starts.size() && starts[last] == covered && covered < end) {
      covered += spelledWords[last].surface.size();
      ++last;
    }
    if (word == last || covered != end) return spelledOut();
    numberWords.emplace_back(word, last);
    word = last;
    // Set to the end of the reading and not past the space after it, since that space may also be
    // the one in front of the next reading.
    position = end;
  }

  std::vector<Word> words;
  std::size_t next = 0;
  std::string_view counter;  // the counter word still to come after the last number
  for (JapaneseTokenizer::Word& w : tokenizer.tokenize(prepared, workspace)) {
    // After a number the next word must be its counter. It is consumed without being added, and
    // any other word there leads to the fallback. An empty counter skips this step.
    if (!counter.empty()) {
      if (w.surface != counter) return spelledOut();
      counter = {};
      continue;
    }
    if (isAsciiDigits(w.surface)) {
      if (next >= readings.size()) return spelledOut();
      std::vector<Word> reading;
      for (std::size_t k = numberWords[next].first; k < numberWords[next].second; ++k) {
        reading.push_back(wordOf(spelledWords[k]));
      }
      // A reading marked as one word is joined, so that its kana see each other as neighbours when
      // sounded; otherwise its words stay apart.
      if (readings[next].oneWord) {
        words.push_back(mergeWords(reading));
      } else {
        words.insert(words.end(), reading.begin(), reading.end());
      }
      // The view points into readings, which must not change while this loop runs.
      counter = readings[next++].counter;
      continue;
    }
    words.push_back(wordOf(w));
  }
  // A counter still awaited or a number not met means that the two tokenizations do not line up.
  if (!counter.empty() || next != readings.size()) return spelledOut();
  return words;
}

}  // namespace

// Katakana from ァ to ヶ lie 0x60 above their hiragana: カ (0x30AB) becomes か (0x304B). The long mark
// ー and ヷ to ヺ lie outside the range and stay as they are; ー is handled by kanaPhoneme and the
// others have table keys of their own.
std::string hiraganaScalars(std::string_view reading) {
  std::u32string scalars = foundation::unicodeScalars(reading);
  for (char32_t& scalar : scalars) {
    if (scalar >= 0x30A1 && scalar <= 0x30F6) scalar -= 0x60;
  }
  return foundation::utf8String(scalars);
}

// The key is composed first. A kana without a voiced partner here, such as な or the already voiced
// が, gives nothing.
std::optional<std::string> voicedKana(std::string_view kana) {
  static const std::unordered_map<std::string, std::string> table{
      {"か", "が"}, {"き", "ぎ"}, {"く", "ぐ"}, {"け", "げ"}, {"こ", "ご"},
      {"さ", "ざ"}, {"し", "じ"}, {"す", "ず"}, {"せ", "ぜ"}, {"そ", "ぞ"},
      {"た", "だ"}, {"ち", "ぢ"}, {"つ", "づ"}, {"て", "で"}, {"と", "ど"},
      {"は", "ば"}, {"ひ", "び"}, {"ふ", "ぶ"}, {"へ", "べ"}, {"ほ", "ぼ"}};
  auto found = table.find(foundation::nfc(kana));
  if (found == table.end()) return std::nullopt;
  return found->second;
}

// Sounds one kana in its context; the order of the tests matters. A listed pair is sounded at its
// second kana and the first stays silent: in きゃ, き gives nothing and ゃ gives "kʲa". Testing single
// kana first would sound both.
std::string kanaPhoneme(std::optional<std::string_view> previous, std::string_view current,
                        std::optional<std::string_view> next) {
  if (isOneOf(current, {"ゝ", "ヽ"})) return previous ? std::string(*previous) : std::string();
  // Repeats the previous kana voiced: after か it gives the sound of が, "ɡa". With no previous
  // kana, or one that has no voiced form, it is silent.
  if (isOneOf(current, {"ゞ", "ヾ"})) {
    if (!previous) return {};
    const std::optional<std::string> voiced = voicedKana(*previous);
    const std::string* entry = voiced ? kanaEntry(*voiced) : nullptr;
    return entry ? *entry : std::string();
  }
  if (isOneOf(current, {"〃", "々"})) return {};

  if (previous) {
    if (const std::string* pair = kanaEntry(std::string(*previous) + std::string(current))) {
      return *pair;
    }
  }
  if (next) {
    if (kanaEntry(std::string(current) + std::string(*next))) return {};
    // A pair missing from the table is built here, at its first kana, by putting the small kana's
    // sound in place of the vowel: ぬぁ gives "n" + "a".
    if (isSmallKana(*next)) {
      if (current == "っ") return {};
      const std::string* own = kanaEntry(current);
      const std::string* small = kanaEntry(*next);
      return (own ? withoutLastCharacter(*own) : std::string()) + (small ? *small : std::string());
    }
  }
  // Such a small kana has been sounded by the kana before it, so sounding it again would double
  // the vowel. At the start of a word it is silent.
  if (isSmallKana(current)) return {};
  if (current == "ー") return "ː";
  if (current == "っ") return "ʔ";
  if (current == "ん") return nasalBefore(next);
  // A character without an entry is dropped, whereas type 3 words in wordPhonemes keep theirs.
  const std::string* entry = kanaEntry(current);
  return entry ? *entry : std::string();
}

// ASCII words, such as Latin letters, pass through unchanged whatever their type. Other words of a
// type other than 3 or 6 give an empty string.
std::string wordPhonemes(const Word& word) {
  if (isAsciiOnly(word.surface)) return word.surface;
  std::string phonemes;
  if (word.charType == 3) {
    for (const std::string& character : characters(word.surface)) {
      const std::string* entry = kanaEntry(character);
      phonemes += entry ? *entry : character;
    }
  } else if (word.charType == 6) {
    const std::vector<std::string> kana = characters(word.hira);
    for (std::size_t i = 0; i < kana.size(); ++i) {
      // Neighbours are taken within the word only, so ん at its end does not adapt to the next
      // word. The views point into the kana vector, which outlives them.
      std::optional<std::string_view> previous;
      std::optional<std::string_view> next;
      if (i > 0) previous = kana[i - 1];
      if (i + 1 < kana.size()) next = kana[i + 1];
      phonemes += kanaPhoneme(previous, kana[i], next);
    }
  }
  return phonemes;
}

// The type is taken from the first word, so the words should share one. An empty list gives a
// default Word.
Word mergeWords(const std::vector<Word>& words) {
  Word merged;
  if (words.empty()) return merged;
  merged.charType = words.front().charType;
  for (const Word& word : words) {
    merged.surface += word.surface;
    merged.hira += word.hira;
  }
  return merged;
}

// First joins neighbouring words of equal type into the longest listed word, from left to right,
// then sounds each and decides whether a space follows it. With AB and ABC both listed, the words
// A, B, C become one; with only AB listed, C starts a new group.
std::vector<Token> makeTokens(const std::vector<Word>& words, const WordList& dictionaryWords) {
  const std::size_t longestRun = longestListedRun(dictionaryWords);
  std::vector<Word> merged;
  for (std::size_t i = 0; i < words.size();) {
    std::size_t runEnd = i + 1;
    while (runEnd < words.size() && words[runEnd].charType == words[i].charType) ++runEnd;
    // The longest listed join of words i..j-1 (j ≥ i + 2); a single word stays single anyway.
    std::size_t groupEnd = i + 1;
    std::string joined = words[i].surface;
    for (std::size_t j = i + 2; j <= runEnd; ++j) {
      joined += words[j - 1].surface;
      // The join only grows, so no later one could fit either.
      if (joined.size() > longestRun) break;
      // The search goes on after a match, because a longer join may be listed as well.
      if (dictionaryWords.count(foundation::nfc(joined)) != 0) groupEnd = j;
    }
    merged.push_back(mergeWords(std::vector<Word>(words.begin() + std::ptrdiff_t(i),
                                                  words.begin() + std::ptrdiff_t(groupEnd))));
    i = groupEnd;
  }

  std::vector<Token> tokens;
  tokens.reserve(merged.size());
  for (const Word& word : merged) {
    std::string phonemes = wordPhonemes(word);
    bool space = true;
    // An opening bracket gets a space in front, even if the token before had given its space up,
    // and none after it.
    if (isOneOf(word.surface, {"「", "『", "«"}) || isOneOf(phonemes, {"(", "["})) {
      if (!tokens.empty()) tokens.back().space = true;
      space = false;
    } else if (isOneOf(word.surface, {"」", "』", "»"}) ||
               isOneOf(phonemes, {"]", ")", ".", ",", "?", "!", ":"})) {
      // Closing brackets and punctuation attach to the token before them and keep their own space.
      if (!tokens.empty()) tokens.back().space = false;
    } else {
      // A token that is itself a blank, such as the one for ・, needs no second space.
      space = phonemes != " ";
    }
    tokens.push_back({std::move(phonemes), space});
  }
  for (Token& token : tokens) {
    // A type 3 word can carry っ through unchanged, as it has no table entry; what is left of it is
    // taken out here.
    for (std::size_t at; (at = token.surface.find("っ")) != std::string::npos;) {
      token.surface.erase(at, std::string_view("っ").size());
    }
  }
  return tokens;
}

// Drops the space on either side of a glottal stop, so "iʔ ta" becomes "iʔta". The space stays
// when punctuation stands before the stop or an opening quote after it, as in ". ʔa".
std::string joinSokuon(std::string_view phonemes) {
  const std::vector<std::string> chars = foundation::graphemeClusters(phonemes);
  std::string out;
  out.reserve(phonemes.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == " ") {
      // Neighbours are read from the input and not from the output, so a space already dropped
      // does not affect the next decision.
      const std::string* previous = i > 0 ? &chars[i - 1] : nullptr;
      const std::string* next = i + 1 < chars.size() ? &chars[i + 1] : nullptr;
      if (next && *next == "ʔ" && previous &&
          !isOneOf(*previous, {"!", "\"", ",", ".", ":", ";", "?", "»", "—", "…", "”"})) {
        continue;
      }
      if (previous && *previous == "ʔ" && (!next || !isOneOf(*next, {"\"", "«", "“"}))) continue;
    }
    out += chars[i];
  }
  return out;
}

std::string convert(std::string_view text, const JapaneseTokenizer& tokenizer,
                    const WordList& dictionaryWords) {
  // A workspace for this call alone; a caller with many texts can use the other overload and keep
  // one.
  JapaneseTokenizer::Workspace workspace;
  return convert(text, tokenizer, dictionaryWords, workspace);
}

std::string convert(std::string_view text, const JapaneseTokenizer& tokenizer,
                    const WordList& dictionaryWords, JapaneseTokenizer::Workspace& workspace,
                    const std::vector<bool>& verbalized) {
  if (text.empty()) return {};
  std::vector<Word> words = numberedWords(text, tokenizer, workspace, verbalized);

  std::string spaced;
  for (const Token& token : makeTokens(words, dictionaryWords)) {
    spaced += token.surface;
    if (token.space) spaced += ' ';
  }
  // Runs of spaces shrink to one and those at the ends go: "a  b " becomes "a b". Tokens without
  // phonemes leave such extra spaces behind.
  std::string collapsed;
  std::size_t start = 0;
  while (start < spaced.size()) {
    std::size_t end = spaced.find(' ', start);
    if (end == std::string::npos) end = spaced.size();
    if (end > start) {
      if (!collapsed.empty()) collapsed += ' ';
      collapsed.append(spaced, start, end - start);
    }
    start = end + 1;
  }
  std::string bracketed;
  // Going byte by byte is sound, since no byte of a multi-byte UTF-8 character equals an ASCII
  // bracket.
  for (char c : collapsed) {
    if (c == '(') {
      bracketed += "«";
    } else if (c == ')') {
      bracketed += "»";
    } else {
      bracketed += c;
    }
  }
  // Must come after the brackets are replaced, because its exceptions look for "«" and "»" and not
  // for round brackets. It also expects single spaces, as it looks just one character to each
  // side.
  return joinSokuon(bracketed);
}

}  // namespace drovan::JapaneseCutlet
