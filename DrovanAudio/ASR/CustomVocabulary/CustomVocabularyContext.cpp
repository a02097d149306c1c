/*
 * Builds a custom vocabulary from a file and gives its terms CTC token ids. loadVocabularyFile()
 * looks at the start of the file and hands over to load() for JSON or loadFromSimpleFormat() for
 * text; both put term texts and aliases through sanitize() and drop terms left empty. CTC ids are
 * then made from the sanitized text: loadWithCtcTokens() recomputes them for a chosen model
 * variant, while attachingCtcTokenIds() fills in just the missing ones on a copy.
 */
#include "ASR/CustomVocabulary/CustomVocabularyContext.h"

#include "ASR/CustomVocabulary/CtcTokenizer.h"
#include "ASR/CustomVocabulary/CustomVocabularyConfig.h"
#include "Shared/Logging/AppLogger.h"
#include "foundation/FileError.h"
#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

// The simple format has no place for a weight, so its terms all get this one; JSON terms keep
// their own, or none.
constexpr float kSimpleFormatWeight = 10.0f;

// Tab, CR and LF are control characters and the zero width space is a format character, so one of
// them is enough to start the rebuild in sanitize().
bool isControlOrFormat(char32_t c) {
  const auto category = foundation::generalCategory(c);
  return category == foundation::GeneralCategory::control ||
         category == foundation::GeneralCategory::format;
}

bool isSpaceOrTab(char32_t c) {
  return c == U'\t' ||
         foundation::generalCategory(c) == foundation::GeneralCategory::spaceSeparator;
}

// Digits are not in this set, so sanitize() gives "GPT4" both the number warning and the
// unusual-character warning.
bool isUsual(char32_t c) {
  return foundation::isLetter(c) || foundation::isMark(c) || isSpaceOrTab(c) || c == U'-' ||
         c == U'\'';
}

template <class Predicate>
std::string trimmed(std::string_view text, Predicate drop) {
  // Works on scalars, not bytes, so a multi-byte blank such as U+00A0 is removed whole. A text of
  // nothing but dropped characters gives an empty string.
  std::u32string scalars = foundation::unicodeScalars(text);
  std::size_t begin = 0, end = scalars.size();
  while (begin < end && drop(scalars[begin])) ++begin;
  while (end > begin && drop(scalars[end - 1])) --end;
  return foundation::utf8String(std::u32string_view(scalars).substr(begin, end - begin));
}

// Lines split at LF, VT, FF, CR, CR LF, NEL, LS and PS; empty lines disappear.
std::vector<std::u32string> lines(const std::u32string& text) {
  std::vector<std::u32string> result;
  std::u32string current;
  for (char32_t c : text) {
    if (foundation::isLineBreak(c)) {
      // CR LF needs no case of its own: CR ends the line, and LF then finds an empty one, which is
      // not stored.
      if (!current.empty()) result.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it is cleared before reuse.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) result.push_back(std::move(current));
  return result;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece. The
// caller filters them out after trimming.
std::vector<std::string> splitAt(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, start)) {
    pieces.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

std::string readUtf8(const std::filesystem::path& file) {
  std::string bytes = foundation::FileManager::readFile(file);
  if (!foundation::isValidUtf8(bytes)) {
    throw foundation::FileError(foundation::FileError::Code::fileReadCorruptFile,
                                "The file \u201c" + file.filename().string() +
                                    "\u201d couldn\u2019t be opened using text encoding UTF-8.");
  }
  return bytes;
}

// Keeps order and repeats, discards the warnings, and returns no value instead of an empty list
// when nothing is left.
std::optional<std::vector<std::string>> sanitizedAliases(const std::vector<std::string>& raw) {
  std::vector<std::string> aliases;
  for (const auto& alias : raw) {
    auto cleaned = CustomVocabularyContext::sanitize(alias);
    if (!cleaned.text.empty()) aliases.push_back(std::move(cleaned.text));
  }
  if (aliases.empty()) return std::nullopt;
  return aliases;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string result;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += separator;
    result += parts[i];
  }
  return result;
}

}  // namespace

CustomVocabularyContext::Sanitized CustomVocabularyContext::sanitize(std::string_view input) {
  Sanitized result{std::string(input), {}};
  const std::u32string scalars = foundation::unicodeScalars(input);
  bool hasControl = false;
  for (char32_t c : scalars) hasControl = hasControl || isControlOrFormat(c);
  if (hasControl) {
    result.warnings.push_back("contains control characters");
    std::string rebuilt;
    // Whole clusters are kept or dropped, judged by their first scalar. The plain space survives
    // but a tab does not, so "New", tab, "York City" becomes "NewYork City". A control character
    // that is not blank stays in the text.
    for (const auto& cluster : foundation::graphemeClusters(input)) {
      const char32_t first = foundation::unicodeScalars(cluster).front();
      const bool blank = foundation::isLineBreak(first) || foundation::isWhitespace(first);
      if (!blank || cluster == " ") rebuilt += cluster;
    }
    result.text = std::move(rebuilt);
  }
  const std::string folded = foundation::folded(result.text, {.diacriticInsensitive = true});
  // Canonical equivalence ignores whether an accent is precomposed or combining, so the warning
  // needs a fold that changes a letter, as "café" to "cafe". The text itself keeps its accents.
  if (!foundation::canonicallyEquivalent(folded, result.text)) {
    result.warnings.push_back("contains diacritics - consider adding ASCII alias");
  }
  // Taken after the rebuild, so a line break removed there is not reported again as unusual.
  const std::u32string cleaned = foundation::unicodeScalars(result.text);
  bool hasDigit = false, hasUnusual = false;
  for (char32_t c : cleaned) {
    hasDigit =
        hasDigit || foundation::generalCategory(c) == foundation::GeneralCategory::decimalNumber;
    hasUnusual = hasUnusual || !isUsual(c);
  }
  if (hasDigit) result.warnings.push_back("contains numbers");
  if (hasUnusual) result.warnings.push_back("contains unusual characters");
  return result;
}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& file) {
  const AppLogger logger("CustomVocabulary");
  // JSON errors gain the file's name here; file errors pass through unchanged.
  const CustomVocabularyConfig config = [&] {
    try {
      return CustomVocabularyConfig::decode(foundation::FileManager::readFile(file));
    } catch (const foundation::JsonError& error) {
      throw error.inFile(file);
    }
  }();
  CustomVocabularyContext vocabulary;
  for (const auto& term : config.terms) {
    Sanitized cleaned = sanitize(term.text);
    if (!cleaned.warnings.empty()) {
      logger.warning("Term '" + term.text + "': " + joined(cleaned.warnings, ", "));
    }
    if (cleaned.text.empty()) {
      logger.warning("Term '" + term.text + "' is empty after sanitization, skipping");
      continue;
    }
    std::optional<std::vector<std::string>> aliases;
    if (term.aliases) aliases = sanitizedAliases(*term.aliases);
    // Built anew, so that the constructor derives the lowercase text from the sanitized text.
    // Token ids from the file are carried over as they are.
    vocabulary.terms.emplace_back(std::move(cleaned.text), term.weight, std::move(aliases),
                                  term.tokenIds, term.ctcTokenIds, term.minSimilarity);
  }
  if (config.alpha) vocabulary.alpha = *config.alpha;
  if (config.minCtcScore) vocabulary.minCtcScore = *config.minCtcScore;
  if (config.minSimilarity) vocabulary.minSimilarity = *config.minSimilarity;
  if (config.minCombinedConfidence) {
    vocabulary.minCombinedConfidence = *config.minCombinedConfidence;
  }
  if (config.minTermLength) vocabulary.minTermLength = *config.minTermLength;
  return vocabulary;
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(
    const std::filesystem::path& file) {
  CustomVocabularyContext vocabulary;
  const auto lineTrim = [](char32_t c) { return isSpaceOrTab(c) || foundation::isLineBreak(c); };
  for (const auto& rawLine : lines(foundation::unicodeScalars(readUtf8(file)))) {
    // Trimming comes before the tests, so an indented "#" still marks a comment; a "#" later in
    // the line is part of the text.
    const std::string line = trimmed(foundation::utf8String(rawLine), lineTrim);
    if (line.empty() || line.front() == '#') continue;
    // The first colon divides the line: "Postgres: postgress, a:b" gives the term "Postgres" with
    // the aliases "postgress" and "a:b".
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      Sanitized cleaned = sanitize(line);
      if (cleaned.text.empty()) continue;
      vocabulary.terms.emplace_back(std::move(cleaned.text), kSimpleFormatWeight);
      continue;
    }
    Sanitized canonical = sanitize(trimmed(line.substr(0, colon), isSpaceOrTab));
    // A line with aliases but no term, such as ": x", is skipped whole.
    if (canonical.text.empty()) continue;
    std::vector<std::string> pieces;
    for (const auto& piece : splitAt(std::string_view(line).substr(colon + 1), ',')) {
      std::string alias = trimmed(piece, isSpaceOrTab);
      if (!alias.empty()) pieces.push_back(std::move(alias));
    }
    vocabulary.terms.emplace_back(std::move(canonical.text), kSimpleFormatWeight,
                                  sanitizedAliases(pieces));
  }
  return vocabulary;
}

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(
    const std::filesystem::path& file) {
  const std::string bytes = foundation::FileManager::readFile(file);
  const std::size_t first = bytes.find_first_not_of(" \t\n\r");
  // An empty or blank file has no byte to test and goes to the simple format, which gives a
  // vocabulary without terms and with default thresholds.
  if (first != std::string::npos && bytes[first] == '{') return load(file);
  return loadFromSimpleFormat(file);
}

CustomVocabularyContext::WithCtcModels CustomVocabularyContext::loadWithCtcTokens(
    const std::string& path, CtcModelVariant ctcVariant) {
  // This has to come first: it puts the bundle into the default folder, from which the tokenizer
  // is loaded below. Both use the same variant, so the ids match the returned models.
  CtcModels models = CtcModels::downloadAndLoad(std::nullopt, ctcVariant);
  CustomVocabularyContext vocabulary = loadVocabularyFile(path);
  const CtcTokenizer tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcVariant));
  std::vector<CustomVocabularyTerm> terms;
  for (const auto& term : vocabulary.terms) {
    std::vector<int> ids = tokenizer.encode(term.text);
    if (ids.empty()) continue;
    terms.emplace_back(term.text, term.weight, term.aliases, std::nullopt, std::move(ids),
                       term.minSimilarity);
  }
  vocabulary.terms = std::move(terms);
  return {std::move(vocabulary), std::move(models)};
}

CustomVocabularyContext::AttachedTokens CustomVocabularyContext::attachingCtcTokenIds(
    const CtcTokenizer& tokenizer) const {
  AttachedTokens result;
  // Copied for the thresholds, then cleared and refilled in the original order; the loop reads
  // this object's own terms, which stay untouched.
  result.vocabulary = *this;
  result.vocabulary.terms.clear();
  for (const auto& term : terms) {
    // Ids already present are kept without being compared with this tokenizer, and such terms are
    // left out of tokenizedCount: of three terms with one encoded earlier, the count ends at 2 if
    // none is dropped.
    if (term.ctcTokenIds && !term.ctcTokenIds->empty()) {
      result.vocabulary.terms.push_back(term);
      continue;
    }
    std::vector<int> ids = tokenizer.encode(term.text);
    if (ids.empty()) {
      result.droppedTerms.push_back(term.text);
      continue;
    }
    // The term's tokenIds survive here, unlike in loadWithCtcTokens().
    result.vocabulary.terms.emplace_back(term.text, term.weight, term.aliases, term.tokenIds,
                                         std::move(ids), term.minSimilarity);
    ++result.tokenizedCount;
  }
  return result;
}

}  // namespace drovan
