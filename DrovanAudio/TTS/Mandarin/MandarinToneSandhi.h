#pragma once

#include <string>
#include <vector>

#include "TTS/Mandarin/MandarinPinyinNormalizer.h"

namespace drovan {

// Erhua: whether a written 儿 (or 兒) is the r-colouring suffix of the word before it, and the
// folding of such "er" syllables into the syllable before them.
namespace MandarinErhua {

// `word` and `preceding` are lists of characters (grapheme clusters).
bool isSuffix(const std::vector<std::string>& word, const std::vector<std::string>& preceding);
// Folds every "er" marked as suffix into the syllable before it (not into another "er").
void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
// As above, keeping `wordStarts` parallel: the start flag of a folded "er" passes to the
// syllable after it. `wordStarts` has one flag per syllable; with another count each flag
// stays with the syllable it names (it never fails).
void merge(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
           std::vector<bool>& wordStarts);

}  // namespace MandarinErhua

// Tone changes of 不 and 一 and of consecutive third tones over one group of syllables,
// without word boundaries.
namespace MandarinToneSandhi {

void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables);
// As above, knowing the character each syllable was read from (`characters`, one per
// syllable; an empty string where it is not known): a "bu" or "yi" syllable read from another
// character (部, 步, 依, 医…) keeps its tone; one read from 不 or 一 (or 壹 and 壱, 一 as amounts
// are written, and 弌, its old form), or from an unknown character, changes as above. A
// character counts by its canonical form, whatever marks, joiners or selectors follow it in its
// cluster (a variation selector, U+200D, U+200C, a combining mark, the keycap U+20E3), so U+F967
// is 不; a string of more than one character is none of them.
// Never fails: the caller gives one character per syllable; syllables beyond the end of a
// shorter list count as unknown, characters beyond the last syllable are not read.
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
           const std::vector<std::string>& characters);

}  // namespace MandarinToneSandhi

// The same tone changes guided by word ranges and part-of-speech tags.
namespace MandarinToneSandhiPOS {

struct WordRange {
  int lower = 0;  // half-open range of syllable indices
  int upper = 0;
};

// Throws KokoroAneError (inputProcessingFailed) when words and tags differ in length, when
// there are no words for two or more syllables, or when a range lies outside the syllables;
// the syllables are then left unchanged.
void apply(std::vector<MandarinPinyinNormalizer::Syllable>& syllables,
           const std::vector<WordRange>& words, const std::vector<std::string>& tags);

}  // namespace MandarinToneSandhiPOS

}  // namespace drovan
