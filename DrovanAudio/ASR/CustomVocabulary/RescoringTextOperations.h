#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ASR/CustomVocabulary/NormalizedForm.h"
#include "ASR/CustomVocabulary/VocabularyRescorer.h"

namespace drovan {

// `replacement` carrying the opening brackets or quotes that started the first of
// `originalWords` and the closing punctuation that ended the last, without doubling what the
// replacement already has. Words made only of such punctuation, an empty replacement and no
// non-empty words leave the replacement unchanged. Also used by the streaming sessions when
// they splice a replacement into a live transcript.
std::string preserveSurroundingPunctuation(std::string_view replacement,
                                           const std::vector<std::string>& originalWords);

namespace rescoring {

// Every U+2019 replaced by the straight apostrophe.
std::string apostropheFolded(std::string_view text);
// The characters of `text` that are letters or numbers, in order.
std::string lettersAndDigits(std::string_view text);

// `replacement` with the possessive ending ("'s" or "s'") of `original` when that ending
// belongs to the replaced term rather than to the term's own spelling.
std::string possessiveAdjustedReplacement(std::string_view replacement, std::string_view original);

// Two normalized phrases that are equal, or differ only by a possessive ending of `a`.
bool phrasesMatchIgnoringPossessive(std::string_view a, std::string_view b);

// The words at `indices` (all valid), empty ones skipped, joined with single spaces.
std::string joinedWords(const std::vector<std::string>& words,
                        std::span<const std::int64_t> indices);
std::vector<std::string> wordTexts(std::span<const std::int64_t> indices,
                                   const std::vector<VocabularyRescorer::WordTiming>& words);

// Some form with similarity at least 0.9 to `a` or to `b`.
bool anyFormSimilar(const std::vector<NormalizedForm>& forms, std::string_view a,
                    std::string_view b);

// Pieces of `text` between spaces and hyphen-minus characters.
std::vector<std::string> splitAtSpacesAndHyphens(std::string_view text, bool omittingEmpty);

}  // namespace rescoring
}  // namespace drovan
