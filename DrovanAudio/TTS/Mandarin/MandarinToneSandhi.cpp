#include "TTS/Mandarin/MandarinToneSandhi.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "TTS/Shared/KokoroAneError.h"
#include "foundation/Unicode.h"

namespace drovan {

using MandarinPinyinNormalizer::Syllable;

namespace {

constexpr std::string_view kEr = "\u513F";             // 儿
constexpr std::string_view kTraditionalEr = "\u5152";  // 兒
constexpr char32_t kBu = U'\u4E0D';                    // 不
constexpr char32_t kYi = U'\u4E00';                    // 一
constexpr char32_t kFormalYi = U'\u58F9';              // 壹, 一 as amounts are written
constexpr char32_t kJapaneseFormalYi = U'\u58F1';      // 壱, the Japanese form of 壹
constexpr char32_t kOldYi = U'\u5F0C';                 // 弌, an old form of 一

const std::unordered_set<std::string>& alwaysErhuaWords() {
  static const std::unordered_set<std::string> words = {"小院儿", "胡同儿",   "范儿",   "老汉儿",
                                                        "撒欢儿", "寻老礼儿", "妥妥儿", "媳妇儿"};
  return words;
}

const std::unordered_set<std::string>& neverErhuaWords() {
  static const std::unordered_set<std::string> words = {
      "虐儿",   "为儿",   "护儿",   "瞒儿",   "救儿",   "替儿",   "有儿",   "一儿", "我儿",
      "俺儿",   "妻儿",   "拐儿",   "聋儿",   "乞儿",   "患儿",   "幼儿",   "孤儿", "婴儿",
      "婴幼儿", "连体儿", "脑瘫儿", "流浪儿", "体弱儿", "混血儿", "蜜雪儿", "舫儿", "祖儿",
      "美儿",   "应采儿", "可儿",   "侄儿",   "孙儿",   "侄孙儿", "女儿",   "男儿", "红孩儿",
      "花儿",   "虫儿",   "马儿",   "鸟儿",   "猪儿",   "猫儿",   "狗儿",   "少儿"};
  return words;
}

std::string joined(const std::vector<std::string>& characters, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < characters.size(); ++i) {
    text += characters[i] == kTraditionalEr ? std::string(kEr) : characters[i];
  }
  return text;
}

// Indices of the folded syllables, in descending order.
std::vector<std::size_t> mergeReturningRemoved(std::vector<Syllable>& syllables) {
  std::vector<std::size_t> removed;
  if (syllables.size() < 2) return removed;
  std::size_t a = syllables.size() - 1;
  while (a >= 1) {
    const Syllable& cur = syllables[a];
    Syllable& prev = syllables[a - 1];
    if (cur.base == "er" && cur.isErhuaSuffix && !prev.base.empty() && prev.base != "er") {
      prev.erhua = true;
      syllables.erase(syllables.begin() + static_cast<std::ptrdiff_t>(a));
      removed.push_back(a);
      if (a < 2) break;
      a -= 2;
    } else {
      a -= 1;
    }
  }
  return removed;
}

void thirdToneRuns(std::vector<Syllable>& syllables, std::size_t begin, std::size_t end) {
  std::size_t runStart = begin;
  for (std::size_t i = begin; i <= end; ++i) {
    if (i < end && syllables[i].tone == 3) continue;
    // [runStart, i) is a maximal run of third tones.
    for (std::size_t j = runStart; i - runStart >= 2 && j + 1 < i; ++j) syllables[j].tone = 2;
    runStart = i + 1;
  }
}

}  // namespace

bool MandarinErhua::isSuffix(const std::vector<std::string>& word,
                             const std::vector<std::string>& preceding) {
  if (word.empty() || (word.back() != kEr && word.back() != kTraditionalEr)) return false;
  std::vector<std::string> judged;
  if (word.size() == 1) {
    if (preceding.empty()) return false;
    judged.assign(preceding.end() - std::min<std::ptrdiff_t>(2, preceding.size()), preceding.end());
  }
  judged.insert(judged.end(), word.begin(), word.end());
  if (alwaysErhuaWords().count(joined(judged, 0))) return true;
  for (std::size_t tail : {judged.size(), std::size_t{2}, std::size_t{3}}) {
    if (judged.size() >= tail && neverErhuaWords().count(joined(judged, judged.size() - tail))) {
      return false;
    }
  }
  return true;
}

void MandarinErhua::merge(std::vector<Syllable>& syllables) { mergeReturningRemoved(syllables); }

void MandarinErhua::merge(std::vector<Syllable>& syllables, std::vector<bool>& wordStarts) {
  // The pipeline gives one flag per syllable. Like every erhua and tone operation this one
  // never fails: flags of another count are not refused, each flag stays with the syllable
  // it names, and a folded syllable with no flag leaves the list alone.
  for (std::size_t a : mergeReturningRemoved(syllables)) {
    if (a >= wordStarts.size()) continue;
    if (wordStarts[a] && a + 1 < wordStarts.size()) wordStarts[a + 1] = true;
    wordStarts.erase(wordStarts.begin() + static_cast<std::ptrdiff_t>(a));
  }
}

namespace {

// Whether `character` was written `written` (不 or 一), or 壹, 壱 or 弌 for 一: 壹 is 一 as
// amounts are written, 壱 its Japanese form, 弌 an old form of 一, and all three change their
// tone as 一 does. A character is its base, the first scalar of its canonical form (U+F967 is
// 不): after the base a grapheme cluster holds only marks, joiners and selectors (a variation
// selector, U+200D, U+200C, U+0332, the keycap U+20E3 that the normalizer leaves after 一 when it
// writes the digit of a keycap 1), which never make it another character. A string of more than
// one cluster is not one character.
bool isWritten(std::string_view character, char32_t written) {
  if (foundation::graphemeCount(character) != 1) return false;
  const char32_t base = foundation::unicodeScalars(foundation::nfc(character)).front();
  return base == written ||
         (written == kYi && (base == kFormalYi || base == kJapaneseFormalYi || base == kOldYi));
}

// The pair pass and the third-tone pass; `readFrom(i, written)` tells whether syllable i may be
// the one written `written` (不 or 一).
template <typename ReadFrom>
void applyPairsAndThirds(std::vector<Syllable>& syllables, const ReadFrom& readFrom) {
  if (syllables.size() < 2) return;
  for (std::size_t i = 1; i < syllables.size(); ++i) {
    Syllable& p = syllables[i - 1];
    const int n = syllables[i].tone;
    if (p.base == "bu" && p.tone == 4 && n == 4) {
      if (readFrom(i - 1, kBu)) p.tone = 2;
    } else if (p.base == "yi" && p.tone == 1 && readFrom(i - 1, kYi)) {
      if (n >= 1 && n <= 3) p.tone = 4;
      if (n == 4) p.tone = 2;
    }
  }
  thirdToneRuns(syllables, 0, syllables.size());
}

}  // namespace

void MandarinToneSandhi::apply(std::vector<Syllable>& syllables) {
  applyPairsAndThirds(syllables, [](std::size_t, char32_t) { return true; });
}

void MandarinToneSandhi::apply(std::vector<Syllable>& syllables,
                               const std::vector<std::string>& characters) {
  // Like the form without characters, this one never fails: a syllable past the end of
  // `characters` is one whose character is not known.
  applyPairsAndThirds(syllables, [&characters](std::size_t i, char32_t written) {
    return i >= characters.size() || characters[i].empty() || isWritten(characters[i], written);
  });
}

void MandarinToneSandhiPOS::apply(std::vector<Syllable>& syllables,
                                  const std::vector<WordRange>& words,
                                  const std::vector<std::string>& tags) {
  const int count = static_cast<int>(syllables.size());
  if (count <= 1) return;
  if (words.size() != tags.size()) {
    throw KokoroAneError::inputProcessingFailed(
        "tone sandhi given " + std::to_string(words.size()) + " words and " +
        std::to_string(tags.size()) + " part-of-speech tags");
  }
  if (words.empty()) {
    throw KokoroAneError::inputProcessingFailed("tone sandhi given no words for " +
                                                std::to_string(count) + " syllables");
  }
  for (const auto& word : words) {
    if (word.lower < 0 || word.lower > word.upper || word.upper > count) {
      throw KokoroAneError::inputProcessingFailed(
          "tone sandhi word range " + std::to_string(word.lower) + "..<" +
          std::to_string(word.upper) + " lies outside " + std::to_string(count) + " syllables");
    }
  }

  std::vector<int> wordOf(static_cast<std::size_t>(count), -1);
  for (std::size_t w = 0; w < words.size(); ++w) {
    for (int j = words[w].lower; j < words[w].upper; ++j) wordOf[j] = static_cast<int>(w);
  }

  for (int j = 0; j + 1 < count; ++j) {
    Syllable& p = syllables[j];
    const Syllable& nx = syllables[j + 1];
    if (p.base == "bu" && p.tone == 4 && nx.tone == 4) {
      const bool aNotA = j > 0 && syllables[j - 1].base == nx.base;
      if (!aNotA) p.tone = 2;
    } else if (p.base == "yi" && p.tone == 1) {
      const int w = wordOf[j];
      const bool numeralWord = w >= 0 && words[w].upper - words[w].lower == 1 && tags[w] == "m";
      if (!numeralWord) {
        if (nx.tone >= 1 && nx.tone <= 3) p.tone = 4;
        if (nx.tone == 4) p.tone = 2;
      }
    }
  }

  for (const auto& word : words) thirdToneRuns(syllables, word.lower, word.upper);

  for (std::size_t k = 0; k + 1 < words.size(); ++k) {
    const WordRange& left = words[k];
    const WordRange& right = words[k + 1];
    if (left.upper == left.lower || right.upper == right.lower) continue;
    Syllable& last = syllables[left.upper - 1];
    if (last.tone == 3 && syllables[right.lower].tone == 3) last.tone = 2;
  }
}

}  // namespace drovan
