/*
 * Cleans text, wraps it in language tags and maps its code points to model ids in fixed-length
 * rows with a matching mask. normalizedBody holds the cleaning rules, and both encode and
 * fitToPositions go through it, so lengths are measured on the same text that is later encoded.
 * fitToPositions is a step to run before encode, which clips what exceeds the row. decodeIndexer
 * reads a JSON array into a table of 64-bit ids.
 */
#include "TTS/Supertonic3/Supertonic3UnicodeProcessor.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "TTS/Supertonic3/Supertonic3Constants.h"
#include "TTS/Supertonic3/Supertonic3Error.h"
#include "TTS/Text/TextCharacters.h"
#include "foundation/JsonError.h"
#include "foundation/JsonReader.h"
#include "foundation/StringReplacing.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

constexpr std::size_t positions = Supertonic3Constants::textTFixed;

bool isRemovedSymbol(char32_t s) {
  return (s >= 0x1F300 && s <= 0x1F64F) || (s >= 0x1F680 && s <= 0x1F6FF) ||
         (s >= 0x1F700 && s <= 0x1F7FF) || (s >= 0x1F800 && s <= 0x1F9FF) ||
         (s >= 0x1FA00 && s <= 0x1FAFF) || (s >= 0x2600 && s <= 0x26FF) ||
         (s >= 0x2700 && s <= 0x27BF) || (s >= 0x1F1E6 && s <= 0x1F1FF);
}

struct Replacement {
  std::string_view from;
  std::string_view to;
};

// Brackets, slashes and similar signs become spaces rather than vanish, so "and/or" turns into
// "and or" instead of one word. Surplus spaces are collapsed later.
constexpr Replacement characterReplacements[] = {
    {"\u2013", "-"},  {"\u2011", "-"}, {"\u2014", "-"}, {"_", " "},      {"\u201C", "\""},
    {"\u201D", "\""}, {"\u2018", "'"}, {"\u2019", "'"}, {"\u00B4", "'"}, {"`", "'"},
    {"[", " "},       {"]", " "},      {"|", " "},      {"/", " "},      {"#", " "},
    {"\u2192", " "},  {"\u2190", " "},
};
constexpr std::string_view deletions[] = {"\u2665", "\u2606", "\u2661", "\u00A9", "\\"};
constexpr Replacement phraseReplacements[] = {
    {"@", " at "}, {"e.g.,", "for example, "}, {"i.e.,", "that is, "}};
constexpr Replacement spaceBeforePunctuation[] = {
    {" ,", ","}, {" .", "."}, {" !", "!"}, {" ?", "?"}, {" ;", ";"}, {" :", ":"}, {" '", "'"}};
constexpr std::string_view doubledQuotes[][2] = {{"\"\"", "\""}, {"''", "'"}, {"``", "`"}};

// Closing quotes and brackets count as endings, so "(yes)" gets no extra period.
bool isFinalPunctuation(char32_t s) {
  switch (s) {
    case U'.':
    case U'!':
    case U'?':
    case U';':
    case U':':
    case U',':
    case U'\'':
    case U'"':
    case U'\u201C':
    case U'\u201D':
    case U'\u2018':
    case U'\u2019':
    case U')':
    case U']':
    case U'}':
    case U'\u2026':
    case U'\u3002':
    case U'\u300D':
    case U'\u300F':
    case U'\u3011':
    case U'\u3009':
    case U'\u300B':
    case U'\u203A':
    case U'\u00BB':
      return true;
    default:
      return false;
  }
}

std::u32string collapsedWhitespace(std::u32string_view scalars) {
  std::u32string out;
  bool inRun = false;
  for (char32_t s : scalars) {
    if (foundation::isWhitespace(s)) {
      if (!inRun) out.push_back(U' ');
      inRun = true;
    } else {
      out.push_back(s);
      inRun = false;
    }
  }
  return out;
}

std::string tagged(std::string_view body, std::string_view language) {
  std::string text;
  // The 5 covers the brackets and the slash: "Hi." with "en" becomes "<en>Hi.</en>", 3 + 2 * 2 + 5
  // = 12 bytes.
  text.reserve(body.size() + 2 * language.size() + 5);
  text.append("<").append(language).append(">").append(body);
  text.append("</").append(language).append(">");
  return text;
}

void requireLanguage(std::string_view language) {
  if (!Supertonic3Constants::isAvailableLanguage(language))
    throw Supertonic3Error::unsupportedLanguage(std::string(language));
}

// Counts scalars after normalization and with the tags, because that is what fills positions; raw
// length can differ, as "@" may expand to " at ".
std::size_t taggedLength(std::string_view text, std::string_view language) {
  return foundation::unicodeScalars(Supertonic3UnicodeProcessor::normalize(text, language)).size();
}

}  // namespace

// The order matters: decomposition comes first so the later rules see plain forms, and collapsing
// comes after the replacements that insert spaces. "me@home ☀" loses the sun, becomes "me at home
// " and ends as "me at home.". Text with nothing left stays empty and gets no period, which encode
// relies on to detect it.
std::string Supertonic3UnicodeProcessor::normalizedBody(std::string_view input) {
  std::u32string decomposed = foundation::unicodeScalars(foundation::nfkd(input));
  std::u32string kept;
  kept.reserve(decomposed.size());
  for (char32_t s : decomposed)
    if (!isRemovedSymbol(s)) kept.push_back(s);
  std::string text = foundation::utf8String(kept);

  for (const auto& [from, to] : characterReplacements)
    foundation::replaceOccurrences(text, from, to);
  for (auto deleted : deletions) foundation::replaceOccurrences(text, deleted, "");
  for (const auto& [from, to] : phraseReplacements) foundation::replaceOccurrences(text, from, to);
  for (const auto& [from, to] : spaceBeforePunctuation)
    foundation::replaceOccurrences(text, from, to);
  // Repeats until no pair is left, since shortening a run of four quotes can leave a new pair.
  for (const auto& pair : doubledQuotes)
    while (text.find(pair[0]) != std::string::npos)
      foundation::replaceOccurrences(text, pair[0], pair[1]);

  text = foundation::utf8String(collapsedWhitespace(foundation::unicodeScalars(text)));
  text = TextCharacters::trimWhitespaceAndNewlines(text);
  if (!text.empty()) {
    auto scalars = foundation::unicodeScalars(text);
    if (!isFinalPunctuation(scalars.back())) text.push_back('.');
  }
  return text;
}

std::string Supertonic3UnicodeProcessor::normalize(std::string_view text,
                                                   std::string_view language) {
  return tagged(normalizedBody(text), language);
}

// Texts and languages are paired by index, and surplus entries of the longer list are ignored. One
// unsupported language or empty body throws for the whole call, so no partial result is returned.
Supertonic3UnicodeProcessor::Encoded Supertonic3UnicodeProcessor::encode(
    const std::vector<std::string>& texts, const std::vector<std::string>& languages) const {
  Encoded encoded;
  const std::size_t count = std::min(texts.size(), languages.size());
  for (std::size_t n = 0; n < count; ++n) {
    requireLanguage(languages[n]);
    auto body = normalizedBody(texts[n]);
    if (body.empty()) throw Supertonic3Error::emptyText();
    auto scalars = foundation::unicodeScalars(tagged(body, languages[n]));
    // Scalars beyond the row are dropped, closing tag included; fitToPositions sizes its pieces to
    // avoid that.
    const std::size_t length = std::min(scalars.size(), positions);
    auto& ids = encoded.ids.emplace_back();
    ids.fill(0);
    auto& mask = encoded.masks.emplace_back();
    mask[0].fill(0.0f);
    for (std::size_t i = 0; i < length; ++i) {
      const auto value = static_cast<std::size_t>(scalars[i]);
      // The code point is the index into the table. One past its end maps to -1 yet still has mask
      // 1, unlike padding, which has id 0 and mask 0.
      ids[i] = value < indexer.size() ? indexer[value] : -1;
      mask[0][i] = 1.0f;
    }
  }
  return encoded;
}

std::vector<std::string> Supertonic3UnicodeProcessor::fitToPositions(std::string_view chunk,
                                                                     std::string_view language) {
  requireLanguage(language);
  if (taggedLength(chunk, language) <= positions) return {std::string(chunk)};

  // Works on grapheme clusters so a cut cannot separate a letter from its combining marks. The
  // extra last offset lets a span reach the end of the chunk.
  auto clusters = foundation::graphemeClusters(chunk);
  std::vector<std::size_t> offsets{0};  // byte offset of each cluster, then the end
  for (const auto& cluster : clusters) offsets.push_back(offsets.back() + cluster.size());
  auto span = [&](std::size_t from, std::size_t to) {
    return chunk.substr(offsets[from], offsets[to] - offsets[from]);
  };
  auto fits = [&](std::size_t from, std::size_t to) {
    return taggedLength(span(from, to), language) <= positions;
  };
  auto isBlank = [&](std::size_t i) { return TextCharacters::isTrimmable(clusters[i]); };

  std::vector<std::string> pieces;
  auto emit = [&](std::size_t from, std::size_t to) {
    auto piece = TextCharacters::trimWhitespaceAndNewlines(span(from, to));
    if (!piece.empty()) pieces.push_back(std::move(piece));
  };
  std::size_t begin = 0;
  const std::size_t end = clusters.size();
  while (true) {
    while (begin < end && isBlank(begin)) ++begin;
    if (begin == end) break;
    // The longest run of characters from `begin` that fits: gallop forward (1, 2, 4, …
    // characters) to the first length that does not fit, then bisect. Each probe costs the
    // length it measures, so a piece costs about its own size, not the rest of the chunk's.
    std::size_t lo = begin, hi = end;
    for (std::size_t step = 1;; step *= 2) {
      const std::size_t probe = std::min(begin + step, end);
      if (!fits(begin, probe)) {
        hi = probe;
        break;
      }
      lo = probe;
      if (probe == end) break;
    }
    if (lo == end) break;  // the rest fits
    // Here lo is the longest run known to fit and hi one known not to. If 10 characters fit,
    // probes at 1, 2, 4 and 8 pass and 16 fails; bisecting tries 12, 10 and 11 and stops with lo =
    // 10, hi = 11.
    while (hi - lo > 1) {
      std::size_t mid = lo + (hi - lo) / 2;
      (fits(begin, mid) ? lo : hi) = mid;
    }
    // Not even one character fits, for instance a letter with a huge stack of combining marks.
    // Going on would cut nothing and loop forever.
    if (lo == begin) {
      throw Supertonic3Error::textTooLong(
          static_cast<long long>(taggedLength(span(begin, begin + 1), language)),
          static_cast<long long>(positions));
    }
    // Prefer the last white space within the run or right after it.
    std::size_t cut = lo;
    std::size_t next = lo;
    // Index lo is the character just after the run, so a blank there keeps the run whole. If 9
    // characters of "one two three" fit, the search goes back from 9 to the blank at 7, cuts "one
    // two" and resumes at 8.
    for (std::size_t i = std::min(lo, end - 1); i > begin; --i) {
      if (!isBlank(i)) continue;
      // A blank is no use if the text before it normalizes to nothing. The shorter run is measured
      // again because its normalized length need not follow from the longer one. The nearest blank
      // ends the search either way, and without a usable one the cut stays at lo.
      if (!normalizedBody(span(begin, i)).empty() && fits(begin, i)) {
        cut = i;
        next = i + 1;
      }
      break;
    }
    emit(begin, cut);
    begin = next;
  }
  // Emits the remainder that fits; if the loop ended on blanks, the span is empty and is dropped.
  emit(begin, end);
  return pieces;
}

std::vector<std::int64_t> Supertonic3UnicodeProcessor::decodeIndexer(std::string_view json) {
  using foundation::JsonError;
  auto document = foundation::JsonReader().read(json);
  if (!document.is_array())
    throw JsonError(JsonError::Code::typeMismatch, "", "expected an array of integers");
  std::vector<std::int64_t> table;
  table.reserve(document.size());
  for (std::size_t i = 0; i < document.size(); ++i) {
    const auto& value = document[i];
    std::string path = "[";
    path.append(std::to_string(i)).append("]");
    // Tested before the signed case because the JSON library's is_number_integer is also true for
    // unsigned values, and those above INT64_MAX would turn negative in the cast.
    if (value.is_number_unsigned()) {
      auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(INT64_MAX))
        throw JsonError(JsonError::Code::dataCorrupted, path, "number does not fit an Int64");
      table.push_back(static_cast<std::int64_t>(number));
    } else if (value.is_number_integer()) {
      table.push_back(value.get<std::int64_t>());
    } else if (value.is_number_float()) {
      // Integers too large for 64 bits also arrive here, since the JSON library parses them as
      // floating point; hence the wording of the message.
      throw JsonError(JsonError::Code::dataCorrupted, path,
                      "expected an integer within 64 bits, found " + value.dump());
    } else {
      throw JsonError(JsonError::Code::typeMismatch, path, "expected an integer");
    }
  }
  return table;
}

}  // namespace drovan
