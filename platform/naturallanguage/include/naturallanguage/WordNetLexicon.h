#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "naturallanguage/LexicalClass.h"

namespace nl {

// Open-class English words (nouns, verbs, adjectives, adverbs) from the WordNet index, compiled
// into the program. Classes come most frequent sense first.
class WordNetLexicon {
 public:
  // The classes of a lower-case word, also through its regular inflections ("ended" -> "end").
  static std::vector<LexicalClass> classes(std::string_view word);
  // The classes of the exact entry, without inflection.
  static std::vector<LexicalClass> entry(std::string_view word);
  static size_t size();
};

}  // namespace nl
