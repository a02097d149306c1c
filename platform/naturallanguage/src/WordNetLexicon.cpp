/*
 * Looks up the word classes of an English word in an embedded text table. The text is split once,
 * on first use, and shared by later lookups. A word goes through a binary search first; only if
 * that finds no class are its endings stripped and the stems searched the same way.
 */
#include "naturallanguage/WordNetLexicon.h"

#include <algorithm>

namespace nl {
namespace detail {
extern const std::string_view kLexicon;
}

namespace {

// Both views point into kLexicon, so that text must outlive the table.
struct Entry {
  std::string_view word;
  std::string_view classes;
};

const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = [] {
    std::vector<Entry> t;
    std::string_view data = detail::kLexicon;
    size_t pos = 0;
    while (pos < data.size()) {
      size_t end = data.find('\n', pos);
      if (end == std::string_view::npos) end = data.size();
      std::string_view line = data.substr(pos, end - pos);
      size_t tab = line.find('\t');
      // A line without a tab is skipped; a last line without a newline still counts.
      if (tab != std::string_view::npos) t.push_back({line.substr(0, tab), line.substr(tab + 1)});
      pos = end + 1;
    }
    return t;  // generated sorted by word
  }();
  return table;
}

}  // namespace

std::vector<LexicalClass> WordNetLexicon::entry(std::string_view word) {
  const auto& t = entries();
  // The search relies on byte order and compares case exactly.
  auto it = std::lower_bound(t.begin(), t.end(), word,
                             [](const Entry& e, std::string_view w) { return e.word < w; });
  std::vector<LexicalClass> out;
  if (it == t.end() || it->word != word) return out;
  for (char c : it->classes) {
    if (c == 'n') out.push_back(LexicalClass::noun);
    if (c == 'v') out.push_back(LexicalClass::verb);
    if (c == 'a') out.push_back(LexicalClass::adjective);
    if (c == 'r') out.push_back(LexicalClass::adverb);
  }
  return out;
}

std::vector<LexicalClass> WordNetLexicon::classes(std::string_view word) {
  auto direct = entry(word);
  if (!direct.empty()) return direct;
  auto verbOf = [](std::string_view stem) {
    auto c = entry(stem);
    return std::find(c.begin(), c.end(), LexicalClass::verb) != c.end();
  };
  // Regular inflections: past and gerund forms are verbs, plural forms nouns or verbs.
  for (std::string_view suffix : {"ed", "ing"}) {
    if (word.size() > suffix.size() + 2 && word.ends_with(suffix)) {
      std::string_view stem = word.substr(0, word.size() - suffix.size());
      if (verbOf(stem) || verbOf(std::string(stem) + "e")) return {LexicalClass::verb};
      // Undoes a doubled consonant: "running" gives "runn", then "run", which counts if it is
      // listed as a verb.
      if (stem.size() > 2 && stem.back() == stem[stem.size() - 2] &&
          verbOf(stem.substr(0, stem.size() - 1)))
        return {LexicalClass::verb};
    }
  }
  if (word.size() > 3 && word.ends_with("s")) {
    // "boxes" tries "boxe", then "box"; the first stem found passes on all its classes. The empty
    // view marks a word without "es".
    for (std::string_view stem :
         {word.substr(0, word.size() - 1),
          word.ends_with("es") ? word.substr(0, word.size() - 2) : std::string_view()}) {
      if (stem.empty()) continue;
      auto c = entry(stem);
      if (!c.empty()) return c;
    }
  }
  return {};
}

size_t WordNetLexicon::size() { return entries().size(); }

}  // namespace nl
