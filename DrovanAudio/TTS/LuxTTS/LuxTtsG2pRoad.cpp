// From free English text to one phoneme string: text preparation, tokens, units, chunks between
// punctuation, and the assembly of the output.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TTS/LuxTTS/LuxTtsEnglishNormalizer.h"
#include "TTS/LuxTTS/LuxTtsG2p.h"
#include "foundation/RegularExpression.h"
#include "foundation/StringReplacing.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

using Item = LuxTtsG2p::Item;
using RawToken = LuxTtsG2p::RawToken;

// Full-width and typographic punctuation to the ASCII forms the road knows, and every way of
// writing an ellipsis to "…". Applied in this order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kSubstitutions{{
    {"，", ","},
    {"。", "."},
    {"！", "!"},
    {"？", "?"},
    {"；", ";"},
    {"：", ":"},
    {"、", ","},
    {"‘", "'"},
    {"“", "\""},
    {"”", "\""},
    {"’", "'"},
    {"⋯", "…"},
    {"···", "…"},
    {"・・・", "…"},
    {"...", "…"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kAbbreviations{{
    {"mrs", "missus"},   {"mr", "mister"},    {"dr", "doctor"},     {"st", "saint"},
    {"co", "company"},   {"jr", "junior"},    {"maj", "major"},     {"gen", "general"},
    {"drs", "doctors"},  {"rev", "reverend"}, {"lt", "lieutenant"}, {"hon", "honorable"},
    {"sgt", "sergeant"}, {"capt", "captain"}, {"esq", "esquire"},   {"ltd", "limited"},
    {"col", "colonel"},  {"ft", "fort"},      {"etc", "et cetera"}, {"btw", "by the way"},
}};

// Capitalized words that open a sentence and are no name, so "St." before one is no saint.
constexpr std::string_view kSentenceOpeners =
    "The|A|An|This|That|These|Those|It|Its|He|She|We|They|I|You|There|Then|But|And|Or|So|"
    "If|When|After|Before|In|On|At|My|Our|His|Her|Their|Your|Turn|Take|Go|Walk";

constexpr std::string_view kDotWord = "dˈɑːt";
constexpr std::string_view kExclamationWord = "ˈɛkskləmˌeɪʃən";

struct Abbreviation {
  foundation::RegularExpression pattern;
  std::string replacement;
};

const std::vector<Abbreviation>& abbreviations() {
  static const std::vector<Abbreviation> compiled = [] {
    std::vector<Abbreviation> out;
    foundation::RegularExpression::Options options;
    options.caseInsensitive = true;
    for (const auto& [abbreviation, replacement] : kAbbreviations)
      out.push_back(
          {foundation::RegularExpression("\\b" + std::string(abbreviation) + "\\b", options),
           std::string(replacement)});
    return out;
  }();
  return compiled;
}

// Before the abbreviations: readings that depend on the words around them.
//   "St" after a capitalized word is a street (Main St.), unless a name follows, which makes
//   it a saint (St. Louis, Rue St Étienne); a capitalized word that opens sentences and names
//   nobody is no such name (Main St. The shop…). A hyphen after it joins it to a name (Rue
//   St-Denis). Like every abbreviation it keeps its full stop, which ends the sentence. "a.m." and
//   "p.m." are read as their letters, not as words joined by "dot"; their last full stop stays
//   where the sentence ends there (at the end, or before a capital), and inside a longer
//   abbreviation (p.p.m.) they are not looked for.
const std::vector<Abbreviation>& contextualAbbreviations() {
  static const std::vector<Abbreviation> compiled = [] {
    std::vector<Abbreviation> out;
    out.push_back(
        {foundation::RegularExpression(R"(\b([A-Z][A-Za-z]*)\s+St\b(?=\.?(?:[\s,;:!?)\]"']|$)))"
                                       R"((?!\.?\s+(?!(?:)" +
                                       std::string(kSentenceOpeners) + R"()\b)\p{Lu}\p{Ll}))"),
         "$1 street"});
    constexpr std::string_view clockLetters = R"((?<![\w.])([aApP])\.\s?[mM]\.)";
    out.push_back(
        {foundation::RegularExpression(std::string(clockLetters) + R"((?=\s*$|\s+["'(\[]?[A-Z]))"),
         "$1 M."});
    out.push_back({foundation::RegularExpression(std::string(clockLetters)), "$1 M"});
    return out;
  }();
  return compiled;
}

bool isAsciiLetter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool isDecimalDigit(char32_t c) {
  return foundation::generalCategory(c) == foundation::GeneralCategory::decimalNumber;
}
// The platform's letter set holds marks as well as letters.
bool isLetterOrMark(char32_t c) { return foundation::isLetter(c) || foundation::isMark(c); }

char32_t firstScalar(std::string_view text) {
  const auto scalars = foundation::unicodeScalars(text);
  return scalars.empty() ? 0 : scalars.front();
}
bool startsWithLetter(const RawToken& token) { return isLetterOrMark(firstScalar(token.text)); }

// A word, a compound, or a punctuation or other symbol, with the span of its tokens.
struct Unit {
  std::optional<Item> item;
  std::string symbol;
  std::size_t start = 0;
  std::size_t end = 0;
};

std::vector<Unit> groupIntoUnits(const std::vector<RawToken>& tokens) {
  std::vector<Unit> units;
  const std::size_t n = tokens.size();
  // A hyphen that starts where `end` ends and is followed at once by a letter-initial token.
  const auto joinsAt = [&](std::size_t k, std::size_t end) {
    return k + 1 < n && tokens[k].text == "-" && tokens[k].start == end &&
           startsWithLetter(tokens[k + 1]) && tokens[k + 1].start == tokens[k].end;
  };
  for (std::size_t k = 0; k < n;) {
    const RawToken& token = tokens[k];
    if (startsWithLetter(token) && joinsAt(k + 1, token.end)) {
      std::vector<std::string> parts{token.text};
      std::size_t end = token.end;
      for (k += 1; joinsAt(k, end); k += 2) {
        parts.push_back(tokens[k + 1].text);
        end = tokens[k + 1].end;
      }
      units.push_back({Item::hyph(std::move(parts)), {}, token.start, end});
      continue;
    }
    const char32_t first = firstScalar(token.text);
    if (isLetterOrMark(first) || isDecimalDigit(first)) {
      units.push_back({Item::word(token.text), {}, token.start, token.end});
    } else {
      units.push_back({std::nullopt, token.text, token.start, token.end});
    }
    ++k;
  }
  return units;
}

bool isOneOf(std::string_view symbol, std::initializer_list<std::string_view> set) {
  for (const auto s : set)
    if (s == symbol) return true;
  return false;
}

bool isQuoteOrBracket(const Unit& unit) {
  return !unit.item && isOneOf(unit.symbol, {"\"", "'", "(", ")", "[", "]", "«", "»"});
}

// Joins the pieces, collapses runs of spaces and trims spaces and tabs from both ends.
std::string assemble(const std::vector<std::string>& pieces) {
  std::string text;
  for (const auto& piece : pieces) text += piece;
  while (text.find("  ") != std::string::npos) foundation::replaceOccurrences(text, "  ", " ");
  std::u32string scalars = foundation::unicodeScalars(text);
  const auto blank = [](char32_t c) {
    return foundation::isWhitespace(c) && !foundation::isLineBreak(c);
  };
  std::size_t begin = 0, end = scalars.size();
  while (begin < end && blank(scalars[begin])) ++begin;
  while (end > begin && blank(scalars[end - 1])) --end;
  if (begin == 0 && end == scalars.size()) return text;
  return foundation::utf8String(std::u32string_view(scalars).substr(begin, end - begin));
}

}  // namespace

std::string LuxTtsG2p::phonemize(std::string_view text) const {
  std::string prepared(text);
  for (const auto& [from, to] : kSubstitutions) foundation::replaceOccurrences(prepared, from, to);
  for (const auto& abbreviation : contextualAbbreviations())
    prepared = abbreviation.pattern.replacingMatches(prepared, abbreviation.replacement);
  for (const auto& abbreviation : abbreviations())
    prepared = abbreviation.pattern.replacingMatches(prepared, abbreviation.replacement);
  return phonemizeNormalized(LuxTtsEnglishNormalizer::normalize(prepared));
}

std::vector<RawToken> LuxTtsG2p::rawTokens(std::string_view text) {
  const std::u32string s = foundation::unicodeScalars(text);
  const auto token = [&](std::size_t start, std::size_t end) {
    return RawToken{foundation::utf8String(std::u32string_view(s).substr(start, end - start)),
                    start, end};
  };
  std::vector<RawToken> tokens;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = s[i];
    std::size_t end = i + 1;
    if (foundation::isWhitespace(c)) {
      ++i;
      continue;
    }
    if (isAsciiLetter(c)) {
      while (end < s.size() && (isAsciiLetter(s[end]) || s[end] == U'\'')) ++end;
    } else if (isDecimalDigit(c)) {
      while (end < s.size() && isDecimalDigit(s[end])) ++end;
    }
    tokens.push_back(token(i, end));
    i = end;
  }
  return tokens;
}

std::string LuxTtsG2p::phonemizeNormalized(std::string_view text) const {
  const std::vector<Unit> units = groupIntoUnits(rawTokens(text));
  std::vector<std::string> pieces;
  std::vector<Item> chunk;
  std::vector<bool> flags;
  bool pendingBracket = false;

  const auto flush = [&] {
    if (chunk.empty()) return;
    std::string joined;
    for (auto& phonemes : phonemizeChunk(chunk, flags)) {
      if (phonemes.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += phonemes;
    }
    if (!joined.empty()) pieces.push_back(std::move(joined));
    chunk.clear();
    flags.clear();
  };

  for (std::size_t u = 0; u < units.size(); ++u) {
    const Unit& unit = units[u];
    if (unit.item) {
      chunk.push_back(*unit.item);
      flags.push_back(pendingBracket);
      pendingBracket = false;
      continue;
    }
    const std::string_view symbol =
        unit.symbol == "—" || unit.symbol == "–" ? std::string_view(";") : unit.symbol;
    // Glued between two tokens, as in "example.com" or "a,b". A quotation mark or bracket is no
    // such neighbour: the full stop of "Stop." inside quotes ends the sentence and is not read
    // out as "dot".
    const auto gluing = [&](std::size_t v) { return !isQuoteOrBracket(units[v]); };
    const bool glued = u > 0 && units[u - 1].end == unit.start && gluing(u - 1) &&
                       u + 1 < units.size() && units[u + 1].start == unit.end && gluing(u + 1);
    if (glued && symbol == ".") {
      chunk.push_back(Item::literal(std::string(kDotWord)));
      flags.push_back(false);
    } else if (glued && symbol == "!") {
      chunk.push_back(Item::literal(std::string(kExclamationWord)));
      flags.push_back(false);
    } else if (glued && symbol == ",") {
      // "a,b" reads on as one chunk.
    } else if (glued && symbol == "?") {
      flush();
      pendingBracket = false;
    } else if (isOneOf(symbol, {",", ".", "!", "?", ";", ":", "…"})) {
      flush();
      if (symbol != "…") pieces.emplace_back(symbol);
      if (isOneOf(symbol, {",", ";", ":"})) pieces.emplace_back(" ");
      pendingBracket = false;
    } else if (isQuoteOrBracket(unit)) {
      if (!chunk.empty()) pendingBracket = true;
    }
    // Any other symbol (a stray hyphen, "&", "/", …) is not read.
  }
  flush();
  return assemble(pieces);
}

}  // namespace drovan
