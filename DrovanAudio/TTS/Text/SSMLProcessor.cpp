/*
 * Replaces recognised speech markup in a text with the words to be spoken and records phoneme
 * overrides by word position. findElements() collects the elements with regular expressions and
 * orders them by position; process() then walks them once, copying the plain text between them and
 * appending each element's replacement. Each piece written also goes through a WordCounter, so
 * output and word count advance together. Offsets are bytes of the input, whereas word indexes
 * refer to the output.
 */
#include "TTS/Text/SSMLProcessor.h"

#include <algorithm>
#include <optional>
#include <set>
#include <variant>

#include "TTS/Text/SayAsInterpreter.h"
#include "TTS/Text/TextCharacters.h"
#include "foundation/RegularExpression.h"
#include "foundation/Unicode.h"

namespace drovan::SSMLProcessor {
namespace {

using foundation::RegularExpression;

struct Phoneme {
  std::string alphabet;
  std::string ph;
  std::string content;
};
struct Sub {
  std::string alias;
  std::string content;
};
struct SayAs {
  std::string interpretAs;
  // Absent when the element has no format attribute; the choice of a default is left to
  // SayAsInterpreter.
  std::optional<std::string> format;
  std::string content;
};

// One recognised element and its span (bytes of the input text).
struct SSMLParsedTag {
  std::variant<Phoneme, Sub, SayAs> type;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The compiled expressions, built once and shared. In the three element patterns group 0 is the
// attribute text and group 1 the content; `[^<]*` keeps any further markup out of the content,
// which is why elements cannot nest. The leading `\b` in the attribute patterns stops `ph` from
// matching inside `alphabet`.
struct Patterns {
  RegularExpression phoneme, sub, sayAs, ph, alphabet, alias, interpretAs, format;

  static const Patterns& shared() {
    static const Patterns patterns;
    return patterns;
  }

 private:
  static RegularExpression make(const char* pattern) {
    RegularExpression::Options options;
    options.caseInsensitive = true;
    return RegularExpression(pattern, options);
  }
  Patterns()
      : phoneme(make(R"(<phoneme\s+([^>]+)>([^<]*)</phoneme>)")),
        sub(make(R"(<sub\s+([^>]+)>([^<]*)</sub>)")),
        sayAs(make(R"(<say-as\s+([^>]+)>([^<]*)</say-as>)")),
        ph(make(R"(\bph\s*=\s*["']([^"']*)["'])")),
        alphabet(make(R"(\balphabet\s*=\s*["']([^"']*)["'])")),
        alias(make(R"(\balias\s*=\s*["']([^"']*)["'])")),
        interpretAs(make(R"(\binterpret-as\s*=\s*["']([^"']*)["'])")),
        format(make(R"(\bformat\s*=\s*["']([^"']*)["'])")) {}
};

// Returns the value between the quotes, from the first match. An attribute present but empty gives
// an empty string, not nullopt, so ph="" still makes a phoneme element.
std::optional<std::string> attribute(const RegularExpression& pattern, const std::string& text) {
  auto match = pattern.firstMatch(text);
  if (!match) return std::nullopt;
  return match->groupTexts[0];
}

// Runs one pass per element kind and merges the results. An element without its required attribute
// yields no tag, so process() copies its markup to the output as ordinary text.
std::vector<SSMLParsedTag> findElements(const std::string& text) {
  const auto& patterns = Patterns::shared();
  // Offsets where a character (grapheme cluster) starts, and the end.
  std::set<std::size_t> boundaries;
  std::size_t offset = 0;
  for (const auto& character : foundation::graphemeClusters(text)) {
    boundaries.insert(offset);
    offset += character.size();
  }
  boundaries.insert(offset);

  std::vector<SSMLParsedTag> tags;
  auto collect = [&](const RegularExpression& pattern, auto make) {
    for (const auto& match : pattern.matches(text)) {
      const std::size_t start = match.range.offset;
      const std::size_t end = start + match.range.length;
      // Skips a match that would cut a character in two. A combining mark directly after the
      // closing `>` belongs to the same cluster, so the match would end inside it.
      if (!boundaries.contains(start) || !boundaries.contains(end)) continue;
      if (auto type = make(match.groupTexts[0], match.groupTexts[1])) {
        tags.push_back({std::move(*type), start, end});
      }
    }
  };
  using Type = std::optional<std::variant<Phoneme, Sub, SayAs>>;
  collect(patterns.phoneme, [&](const std::string& attributes, const std::string& content) -> Type {
    auto ph = attribute(patterns.ph, attributes);
    if (!ph) return std::nullopt;
    // The alphabet is optional and falls back to "ipa", unlike ph, without which the element is
    // dropped.
    return Phoneme{attribute(patterns.alphabet, attributes).value_or("ipa"), *ph, content};
  });
  collect(patterns.sub, [&](const std::string& attributes, const std::string& content) -> Type {
    auto alias = attribute(patterns.alias, attributes);
    if (!alias) return std::nullopt;
    return Sub{*alias, content};
  });
  collect(patterns.sayAs, [&](const std::string& attributes, const std::string& content) -> Type {
    auto interpretAs = attribute(patterns.interpretAs, attributes);
    if (!interpretAs) return std::nullopt;
    return SayAs{*interpretAs, attribute(patterns.format, attributes), content};
  });
  // The tags arrive grouped by kind, phoneme before sub before say-as, but process() needs them in
  // text order to copy the gaps between them.
  std::stable_sort(tags.begin(), tags.end(), [](const SSMLParsedTag& a, const SSMLParsedTag& b) {
    return a.start < b.start;
  });
  return tags;
}

// Counts words as the synthesizers' word splitter sees them: letters, numbers, apostrophe
// marks and emoji make words; any other character ends one. Fed character by character.
class WordCounter {
 public:
  // The state carries over between calls, so a word spread over two pieces counts once: "foo" and
  // then "bar " make one ended word.
  void add(const std::string& text) {
    for (const auto& character : foundation::graphemeClusters(text)) {
      if (isWordCharacter(character)) {
        inWord_ = true;
      } else if (inWord_) {
        ++words_;
        inWord_ = false;
      }
    }
  }
  // Words ended so far; one still in progress does not count.
  long long endedWords() const { return words_; }

 private:
  static bool isWordCharacter(const std::string& character) {
    static const std::set<std::string> apostrophes = {"'", "\xCA\xBC", "\xE2\x80\x9B",
                                                      "\xE2\x80\xB5", "\xE2\x80\xB2"};
    return TextCharacters::isLetter(character) || TextCharacters::isNumber(character) ||
           apostrophes.contains(character) || TextCharacters::hasEmojiScalar(character);
  }
  long long words_ = 0;
  bool inWord_ = false;
};

TtsPhoneticOverride makeOverride(const Phoneme& element, long long wordIndex) {
  TtsPhoneticOverride result;
  result.wordIndex = wordIndex;
  result.raw = element.ph;
  result.word = TextCharacters::trimSpacesAndTabs(element.content);
  const std::string trimmed = TextCharacters::trimSpacesAndTabs(element.ph);
  // The case without spaces is kept apart because the loop below would produce no token for an
  // empty value, where one empty token is wanted.
  if (trimmed.find(' ') == std::string::npos) {
    result.tokens.push_back(trimmed);
  } else {
    std::size_t start = 0;
    while (start <= trimmed.size()) {
      auto end = trimmed.find(' ', start);
      if (end == std::string::npos) end = trimmed.size();
      // Drops the empty pieces between neighbouring spaces. For "a  b" the pieces are [0,1), [2,2)
      // and [3,4), giving "a" and "b".
      if (end > start) result.tokens.push_back(trimmed.substr(start, end - start));
      start = end + 1;
    }
  }
  // Goes over the untrimmed value, so outer blanks that `tokens` loses do appear here.
  for (char32_t scalar : foundation::unicodeScalars(element.ph)) {
    result.scalarTokens.push_back(foundation::utf8String(std::u32string(1, scalar)));
  }
  return result;
}

}  // namespace

SSMLProcessingResult process(const std::string& text) {
  // Without a "<" there can be no element, so the text is returned before any pattern runs.
  if (text.find('<') == std::string::npos) return {text, {}};
  const auto tags = findElements(text);

  // The text is built from the front, so that a phoneme element's word index counts the
  // words of the text returned, not the markup of the elements before it.
  SSMLProcessingResult result;
  WordCounter counter;
  // Input bytes before this offset are already dealt with, either copied or replaced.
  std::size_t copied = 0;
  auto append = [&](const std::string& piece) {
    result.text += piece;
    counter.add(piece);
  };
  for (const auto& tag : tags) {
    if (tag.start < copied) continue;  // overlaps an element already resolved
    append(text.substr(copied, tag.start - copied));
    if (const auto* phoneme = std::get_if<Phoneme>(&tag.type)) {
      // The index has to be read after the preceding text is appended and before the content is.
      // In `Say <phoneme ph="x">tomato</phoneme>`, "Say " has ended one word, so "tomato" gets
      // index 1, counted from zero.
      result.phoneticOverrides.push_back(makeOverride(*phoneme, counter.endedWords()));
      append(phoneme->content);
    } else if (const auto* sub = std::get_if<Sub>(&tag.type)) {
      append(sub->alias);
    } else {
      const auto& sayAs = std::get<SayAs>(tag.type);
      // The words counted are those spoken: a cardinal "42" becomes "forty-two", which counts as
      // two words because the hyphen ends the first.
      append(SayAsInterpreter::interpret(sayAs.content, sayAs.interpretAs, sayAs.format));
    }
    copied = tag.end;
  }
  // Copies what follows the last element, or the whole text when no element was found.
  append(text.substr(copied));
  // Adjacent phoneme elements with no separator between them share an index; the stable sort
  // leaves them in text order.
  std::stable_sort(result.phoneticOverrides.begin(), result.phoneticOverrides.end(),
                   [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) {
                     return a.wordIndex < b.wordIndex;
                   });
  return result;
}

}  // namespace drovan::SSMLProcessor
