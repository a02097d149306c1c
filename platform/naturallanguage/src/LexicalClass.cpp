/*
 * Turns a LexicalClass value into its fixed name; the returned views point at string literals, so
 * callers may keep them.
 */
#include "naturallanguage/LexicalClass.h"

namespace nl {

std::string_view rawValue(LexicalClass c) {
  switch (c) {
    case LexicalClass::noun:
      return "Noun";
    case LexicalClass::verb:
      return "Verb";
    case LexicalClass::adjective:
      return "Adjective";
    case LexicalClass::adverb:
      return "Adverb";
    case LexicalClass::pronoun:
      return "Pronoun";
    case LexicalClass::determiner:
      return "Determiner";
    case LexicalClass::particle:
      return "Particle";
    case LexicalClass::preposition:
      return "Preposition";
    case LexicalClass::number:
      return "Number";
    case LexicalClass::conjunction:
      return "Conjunction";
    case LexicalClass::interjection:
      return "Interjection";
    case LexicalClass::otherWord:
      return "OtherWord";
  }
  // Reached only by a value matching no case, such as a cast integer; it shares the name of
  // otherWord.
  return "OtherWord";
}

}  // namespace nl
