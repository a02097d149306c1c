/*
 * Validates, converts, segments, classifies, normalizes and folds Unicode text with ICU. The text
 * transformations convert UTF-8 to ICU's UTF-16 string with toUnicode, run one or more ICU
 * operations on it and come back through toUtf8, so ill-formed input reaches the result as U+FFFD.
 * Validation and the scalar conversions walk the bytes directly instead. The grapheme functions
 * share one break iterator per thread, which has to be given its text before each walk.
 */
#include "foundation/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

namespace foundation {

namespace {

enum class Form { nfc, nfd, nfkc, nfkd };

icu::UnicodeString toUnicode(std::string_view text) {
  // fromUTF8 turns each ill-formed subsequence into U+FFFD.
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// ICU owns the returned instance and shares it, so callers must not delete it. Form::nfc has no
// case of its own and is served by the default branch.
const icu::Normalizer2& normalizer(Form mode) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (mode) {
    case Form::nfd:
      n = icu::Normalizer2::getNFDInstance(status);
      break;
    case Form::nfkc:
      n = icu::Normalizer2::getNFKCInstance(status);
      break;
    case Form::nfkd:
      n = icu::Normalizer2::getNFKDInstance(status);
      break;
    default:
      n = icu::Normalizer2::getNFCInstance(status);
      break;
  }
  // The normalization data is built into ICU's data library; a failure here means a broken
  // installation, which no caller could handle better than with an exception.
  if (U_FAILURE(status) || !n) throw std::runtime_error("ICU normalization data is unavailable");
  return *n;
}

icu::UnicodeString normalize(const icu::UnicodeString& text, Form mode) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = normalizer(mode).normalize(text, status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU normalization failed");
  return out;
}

std::string normalizeUtf8(std::string_view text, Form mode) {
  return toUtf8(normalize(toUnicode(text), mode));
}

// The iterator is kept because creating one is costly, and kept per thread because setText and
// next change its state. The root locale makes the boundaries independent of the user's language.
// What it holds from an earlier call is stale, so a caller must begin with setText.
icu::BreakIterator& characterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator;
  if (!iterator) {
    UErrorCode status = U_ZERO_ERROR;
    iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !iterator)
      throw std::runtime_error("ICU break iterator is unavailable");
  }
  return *iterator;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  int32_t length = static_cast<int32_t>(bytes.size());
  // The ICU macros index with int32_t, so longer input is refused before the narrowed length is
  // used.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT reports an ill-formed sequence as a negative value; a zero byte is an ordinary
    // character and passes.
    if (c < 0) return false;
  }
  return true;
}

std::optional<std::string> decodeUtf8Strict(std::string_view bytes) {
  if (!isValidUtf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

std::string decodeUtf8Lossy(std::string_view bytes) {
  // Valid text is copied as it is, without the round trip through UTF-16.
  if (isValidUtf8(bytes)) return std::string(bytes);
  return toUtf8(toUnicode(bytes));
}

std::u32string unicodeScalars(std::string_view text) {
  std::u32string out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // Moves i forward by at least one byte even on ill-formed input, so the loop ends. The bytes
    // 'a', 0xFF, 'b' give three scalars, the middle one U+FFFD.
    U8_NEXT_OR_FFFD(s, i, length, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

std::string utf8String(std::u32string_view scalars) {
  std::string out;
  // One byte per scalar is the least that can be needed; text outside ASCII makes the string grow
  // further.
  out.reserve(scalars.size());
  for (char32_t c : scalars) {
    // U8_APPEND_UNSAFE checks nothing, so surrogates and values beyond the Unicode range must be
    // replaced first. What is left takes at most four bytes and fits the buffer.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    char buffer[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(buffer), n, static_cast<UChar32>(c));
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::vector<std::string> graphemeClusters(std::string_view text) {
  std::vector<std::string> clusters;
  icu::UnicodeString u = toUnicode(text);
  if (u.isEmpty()) return clusters;
  auto& iterator = characterIterator();
  // The iterator refers to u instead of taking over its text, so u must stay alive and unchanged
  // until the walk is done.
  iterator.setText(u);
  // Boundaries are offsets in UTF-16 units, and start trails end by one boundary. For 'e', U+0301,
  // 'x' they are 0, 2 and 3, which gives two clusters: the accented letter and "x".
  int32_t start = iterator.first();
  for (int32_t end = iterator.next(); end != icu::BreakIterator::DONE;
       start = end, end = iterator.next()) {
    clusters.push_back(toUtf8(icu::UnicodeString(u, start, end - start)));
  }
  return clusters;
}

std::size_t graphemeCount(std::string_view text) {
  icu::UnicodeString u = toUnicode(text);
  if (u.isEmpty()) return 0;
  auto& iterator = characterIterator();
  iterator.setText(u);
  std::size_t count = 0;
  // first() moves to boundary 0, which closes no cluster and is not counted; each later boundary
  // closes one, so boundaries 0, 2 and 3 count as 2.
  iterator.first();
  while (iterator.next() != icu::BreakIterator::DONE) ++count;
  return count;
}

// Translates ICU's category constants into the enum of this library; a value that no case names
// becomes unassigned.
GeneralCategory generalCategory(char32_t scalar) noexcept {
  switch (u_charType(static_cast<UChar32>(scalar))) {
    case U_UPPERCASE_LETTER:
      return GeneralCategory::uppercaseLetter;
    case U_LOWERCASE_LETTER:
      return GeneralCategory::lowercaseLetter;
    case U_TITLECASE_LETTER:
      return GeneralCategory::titlecaseLetter;
    case U_MODIFIER_LETTER:
      return GeneralCategory::modifierLetter;
    case U_OTHER_LETTER:
      return GeneralCategory::otherLetter;
    case U_NON_SPACING_MARK:
      return GeneralCategory::nonspacingMark;
    case U_COMBINING_SPACING_MARK:
      return GeneralCategory::spacingMark;
    case U_ENCLOSING_MARK:
      return GeneralCategory::enclosingMark;
    case U_DECIMAL_DIGIT_NUMBER:
      return GeneralCategory::decimalNumber;
    case U_LETTER_NUMBER:
      return GeneralCategory::letterNumber;
    case U_OTHER_NUMBER:
      return GeneralCategory::otherNumber;
    case U_CONNECTOR_PUNCTUATION:
      return GeneralCategory::connectorPunctuation;
    case U_DASH_PUNCTUATION:
      return GeneralCategory::dashPunctuation;
    case U_START_PUNCTUATION:
      return GeneralCategory::openPunctuation;
    case U_END_PUNCTUATION:
      return GeneralCategory::closePunctuation;
    case U_INITIAL_PUNCTUATION:
      return GeneralCategory::initialPunctuation;
    case U_FINAL_PUNCTUATION:
      return GeneralCategory::finalPunctuation;
    case U_OTHER_PUNCTUATION:
      return GeneralCategory::otherPunctuation;
    case U_MATH_SYMBOL:
      return GeneralCategory::mathSymbol;
    case U_CURRENCY_SYMBOL:
      return GeneralCategory::currencySymbol;
    case U_MODIFIER_SYMBOL:
      return GeneralCategory::modifierSymbol;
    case U_OTHER_SYMBOL:
      return GeneralCategory::otherSymbol;
    case U_SPACE_SEPARATOR:
      return GeneralCategory::spaceSeparator;
    case U_LINE_SEPARATOR:
      return GeneralCategory::lineSeparator;
    case U_PARAGRAPH_SEPARATOR:
      return GeneralCategory::paragraphSeparator;
    case U_CONTROL_CHAR:
      return GeneralCategory::control;
    case U_FORMAT_CHAR:
      return GeneralCategory::format;
    case U_SURROGATE:
      return GeneralCategory::surrogate;
    case U_PRIVATE_USE_CHAR:
      return GeneralCategory::privateUse;
    default:
      return GeneralCategory::unassigned;
  }
}

// The enum value is the index into the table, so the codes must stand in the same order as the
// enumerators of GeneralCategory. An enumerator added in the middle would shift the codes of those
// after it, and one added at the end without a code would read past the table.
std::string_view generalCategoryCode(GeneralCategory category) noexcept {
  static constexpr std::string_view codes[] = {
      "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe",
      "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn"};
  return codes[static_cast<std::size_t>(category)];
}

// U_GET_GC_MASK sets the single bit of the scalar's category and U_GC_P_MASK holds the bits of the
// punctuation categories, so one AND tests them together: '(' is Ps, whose bit is in the mask. The
// four predicates that follow work the same way with their own masks.
bool isPunctuation(char32_t scalar) noexcept {
  return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & U_GC_P_MASK) != 0;
}
bool isSymbol(char32_t scalar) noexcept {
  return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & U_GC_S_MASK) != 0;
}
bool isLetter(char32_t scalar) noexcept {
  return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & U_GC_L_MASK) != 0;
}
bool isMark(char32_t scalar) noexcept {
  return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & U_GC_M_MASK) != 0;
}
bool isNumber(char32_t scalar) noexcept {
  return (U_GET_GC_MASK(static_cast<UChar32>(scalar)) & U_GC_N_MASK) != 0;
}
// Tests the White_Space property, which goes beyond ASCII: U+00A0 and U+3000 have it, the
// zero-width space U+200B does not.
bool isWhitespace(char32_t scalar) noexcept {
  return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE);
}

// The range covers line feed, vertical tab, form feed and carriage return. Scalars are judged
// singly, so CR LF counts as two breaks.
bool isLineBreak(char32_t scalar) noexcept {
  return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 ||
         scalar == 0x2029;
}

std::string nfc(std::string_view text) { return normalizeUtf8(text, Form::nfc); }
std::string nfd(std::string_view text) { return normalizeUtf8(text, Form::nfd); }
std::string nfkc(std::string_view text) { return normalizeUtf8(text, Form::nfkc); }
std::string nfkd(std::string_view text) { return normalizeUtf8(text, Form::nfkd); }

// NFD gives equivalent spellings one form: U+00E9 and 'e' plus U+0301 both become the latter.
// Equal bytes skip that work. Ill-formed bytes turn into U+FFFD before the comparison, so
// different ones can compare equal.
bool canonicallyEquivalent(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return normalize(toUnicode(a), Form::nfd) == normalize(toUnicode(b), Form::nfd);
}

// The root locale keeps the result the same for all users: 'I' becomes 'i' even under a Turkish
// locale.
std::string lowercased(std::string_view text) {
  return toUtf8(toUnicode(text).toLower(icu::Locale::getRoot()));
}

// The result can have more letters than the input, as the German sharp s becomes "SS".
std::string uppercased(std::string_view text) {
  return toUtf8(toUnicode(text).toUpper(icu::Locale::getRoot()));
}

// Folding is meant for comparing rather than display: the sharp s becomes "ss", so it matches a
// folded "SS".
std::string caseFolded(std::string_view text) {
  return toUtf8(toUnicode(text).foldCase(U_FOLD_CASE_DEFAULT));
}

// Applies the chosen foldings in a fixed order, width, then marks, then case, each on the result
// of the one before. With widthInsensitive and caseInsensitive, full-width U+FF21 becomes 'A' and
// then 'a'.
std::string folded(std::string_view text, FoldingOptions options) {
  icu::UnicodeString u = toUnicode(text);
  if (options.widthInsensitive) {
    icu::UnicodeString widened;
    const auto& compatibility = normalizer(Form::nfkd);
    for (int32_t i = 0; i < u.length();) {
      UChar32 c = u.char32At(i);
      // A character outside the Basic Multilingual Plane takes two UTF-16 units, so the step is 1
      // or 2.
      i += U16_LENGTH(c);
      auto type =
          static_cast<UDecompositionType>(u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE));
      icu::UnicodeString mapping;
      // Only wide and narrow forms are replaced. Running the whole text through NFKD would also
      // take apart ligatures such as U+FB01 and superscripts, which have nothing to do with width.
      if ((type == U_DT_WIDE || type == U_DT_NARROW) &&
          compatibility.getDecomposition(c, mapping)) {
        widened += mapping;
      } else {
        widened += c;
      }
    }
    u = widened;
  }
  if (options.diacriticInsensitive) {
    // Decomposing first separates a letter from its accent, so that the loop can drop the mark and
    // keep the letter. Spacing and enclosing marks stay.
    icu::UnicodeString decomposed = normalize(u, Form::nfd);
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
      UChar32 c = decomposed.char32At(i);
      i += U16_LENGTH(c);
      if (u_charType(c) != U_NON_SPACING_MARK) stripped += c;
    }
    u = stripped;
  }
  if (options.caseInsensitive) u.foldCase(U_FOLD_CASE_DEFAULT);
  // Joins what the steps above left apart: half-width U+FF76 and U+FF9E widen to U+30AB and
  // U+3099, which compose to U+30AC. It runs without any option too, so the result is in NFC.
  return toUtf8(normalize(u, Form::nfc));
}

}  // namespace foundation
