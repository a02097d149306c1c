/*
 * Runs ICU regular expressions over UTF-8 text. ICU works on UTF-16, so the pattern, subject and
 * template are converted on the way in, and results are converted back, with match positions
 * translated to byte offsets. The pattern is compiled once in the constructor, and each operation
 * creates its own matcher from it. ICU reports trouble through status codes, which are turned into
 * RegularExpressionError.
 */
#include "foundation/RegularExpression.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <utility>

namespace foundation {

RegularExpressionError::RegularExpressionError(std::string description)
    : platform::Error("NSCocoaErrorDomain", 2048, std::move(description)) {}

// Holds the ICU pattern behind a pointer, so the ICU type is needed only in this source.
struct RegularExpression::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

icu::UnicodeString toUnicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The searched text with a map from UTF-16 index to UTF-8 byte offset (one entry per
// UTF-16 unit, plus the end).
struct Subject {
  icu::UnicodeString text;
  std::vector<std::size_t> byteOffset;

  // Offsets are summed from the converted code points, so they line up with the input when it is
  // well-formed UTF-8. For "aé😀" the table is 0, 1, 3, 3, 7: both halves of the surrogate pair
  // point at the character's first byte, and the last entry is the total length.
  explicit Subject(std::string_view utf8) : text(toUnicode(utf8)) {
    byteOffset.resize(static_cast<std::size_t>(text.length()) + 1);
    std::size_t bytes = 0;
    for (int32_t i = 0; i < text.length();) {
      UChar32 c = text.char32At(i);
      int32_t units = U16_LENGTH(c);
      for (int32_t k = 0; k < units; ++k) byteOffset[static_cast<std::size_t>(i + k)] = bytes;
      bytes += static_cast<std::size_t>(U8_LENGTH(c));
      i += units;
    }
    byteOffset.back() = bytes;
  }

  // Takes a half-open UTF-16 span and returns a byte offset with a byte length.
  RegularExpression::Range range(int32_t start, int32_t end) const {
    auto from = byteOffset[static_cast<std::size_t>(start)];
    return {from, byteOffset[static_cast<std::size_t>(end)] - from};
  }
};

// The ICU matcher refers to the text without copying it, so callers keep the string in a local
// that outlives the matcher.
std::unique_ptr<icu::RegexMatcher> matcherFor(const icu::RegexPattern& pattern,
                                              const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
  if (U_FAILURE(status) || !matcher) {
    throw RegularExpressionError(std::string("The regular expression could not be run: ") +
                                 u_errorName(status));
  }
  return matcher;
}

// Valid only straight after a successful find, as it reads the matcher's current position.
RegularExpression::Match makeMatch(const icu::RegexMatcher& matcher, const Subject& subject) {
  UErrorCode status = U_ZERO_ERROR;
  RegularExpression::Match match;
  int32_t start = matcher.start(status);
  int32_t end = matcher.end(status);
  match.range = subject.range(start, end);
  match.text = toUtf8(icu::UnicodeString(subject.text, start, end - start));
  int32_t groups = matcher.groupCount();
  for (int32_t g = 1; g <= groups; ++g) {
    int32_t gs = matcher.start(g, status);
    int32_t ge = matcher.end(g, status);
    // A group that took no part in the match has start -1. For "(a)|(b)" on "b", group 1 gets an
    // empty entry in both vectors, so group g stays at index g - 1 in each.
    if (U_FAILURE(status) || gs < 0) {
      // ICU calls do nothing once the status holds a failure, so it is cleared for the remaining
      // groups.
      status = U_ZERO_ERROR;
      match.groups.emplace_back(std::nullopt);
      match.groupTexts.emplace_back();
      continue;
    }
    match.groups.emplace_back(subject.range(gs, ge));
    match.groupTexts.push_back(toUtf8(icu::UnicodeString(subject.text, gs, ge - gs)));
  }
  return match;
}

// Needed after each search because find() and matches() return false both for "no match" and for a
// run that failed.
void checkRun(UErrorCode status) {
  if (U_FAILURE(status)) {
    throw RegularExpressionError(std::string("The regular expression failed: ") +
                                 u_errorName(status));
  }
}

}  // namespace

RegularExpression::RegularExpression(std::string_view pattern)
    : RegularExpression(pattern, Options{}) {}

RegularExpression::RegularExpression(std::string_view pattern, Options options)
    : pattern_(pattern), compiled_(std::make_unique<Compiled>()) {
  uint32_t flags = 0;
  if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
  if (options.allowCommentsAndWhitespace) flags |= UREGEX_COMMENTS;
  if (options.ignoreMetacharacters) flags |= UREGEX_LITERAL;
  if (options.dotMatchesLineSeparators) flags |= UREGEX_DOTALL;
  if (options.anchorsMatchLines) flags |= UREGEX_MULTILINE;
  if (options.useUnicodeWordBoundaries) flags |= UREGEX_UWORD;
  UParseError where{};
  UErrorCode status = U_ZERO_ERROR;
  // compile returns a pointer the caller owns, and reset takes it over. On a syntax error, where
  // holds the offset quoted in the message.
  compiled_->pattern.reset(icu::RegexPattern::compile(toUnicode(pattern), flags, where, status));
  if (U_FAILURE(status) || !compiled_->pattern) {
    throw RegularExpressionError("The value \xE2\x80\x9C" + pattern_ +
                                 "\xE2\x80\x9D is invalid: " + u_errorName(status) + " at offset " +
                                 std::to_string(where.offset) + ".");
  }
}

// The destructor and moves are defaulted here because the unique_ptr needs Compiled to be a
// complete type.
RegularExpression::~RegularExpression() = default;
RegularExpression::RegularExpression(RegularExpression&&) noexcept = default;
RegularExpression& RegularExpression::operator=(RegularExpression&&) noexcept = default;

std::size_t RegularExpression::numberOfCaptureGroups() const {
  // The count comes from the pattern, so an empty subject is enough. The whole match is not
  // counted: "(a)(b)" gives 2.
  auto matcher = matcherFor(*compiled_->pattern, icu::UnicodeString());
  return static_cast<std::size_t>(matcher->groupCount());
}

// The pattern must cover the text from start to end: "b" does not match "abc", though firstMatch
// would find it there.
bool RegularExpression::matchesEntirely(std::string_view text) const {
  icu::UnicodeString subject = toUnicode(text);
  auto matcher = matcherFor(*compiled_->pattern, subject);
  UErrorCode status = U_ZERO_ERROR;
  bool result = matcher->matches(status);
  checkRun(status);
  return result;
}

std::optional<RegularExpression::Match> RegularExpression::firstMatch(std::string_view text) const {
  Subject subject(text);
  auto matcher = matcherFor(*compiled_->pattern, subject.text);
  UErrorCode status = U_ZERO_ERROR;
  bool found = matcher->find(status);
  checkRun(status);
  if (!found) return std::nullopt;
  return makeMatch(*matcher, subject);
}

std::vector<RegularExpression::Match> RegularExpression::matches(std::string_view text) const {
  Subject subject(text);
  auto matcher = matcherFor(*compiled_->pattern, subject.text);
  std::vector<Match> result;
  UErrorCode status = U_ZERO_ERROR;
  // Each find continues after the previous match. A failure also ends the loop, and the check
  // below then throws, dropping the matches gathered so far.
  while (matcher->find(status)) {
    result.push_back(makeMatch(*matcher, subject));
  }
  checkRun(status);
  return result;
}

std::size_t RegularExpression::numberOfMatches(std::string_view text) const {
  // Converts the text without building the offset table, since no positions are returned.
  icu::UnicodeString subject = toUnicode(text);
  auto matcher = matcherFor(*compiled_->pattern, subject);
  std::size_t count = 0;
  UErrorCode status = U_ZERO_ERROR;
  while (matcher->find(status)) ++count;
  checkRun(status);
  return count;
}

// Replaces every match, expanding group references in the template: "(a)(b)" with "$2-$1" turns
// "ab" into "b-a". Literal text should go through escapedTemplate first.
std::string RegularExpression::replacingMatches(std::string_view text,
                                                std::string_view replacementTemplate) const {
  icu::UnicodeString subject = toUnicode(text);
  auto matcher = matcherFor(*compiled_->pattern, subject);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString result = matcher->replaceAll(toUnicode(replacementTemplate), status);
  // These two codes point to a bad group reference in the template, so they get their own message
  // before the general check.
  if (status == U_REGEX_INVALID_CAPTURE_GROUP_NAME || status == U_INDEX_OUTOFBOUNDS_ERROR) {
    throw RegularExpressionError("The replacement template \xE2\x80\x9C" +
                                 std::string(replacementTemplate) +
                                 "\xE2\x80\x9D names a group the pattern does not have.");
  }
  checkRun(status);
  return toUtf8(result);
}

// Puts a backslash before each listed character, so "1.5" becomes "1\.5" and matches only itself.
// The list is pure ASCII, so multi-byte UTF-8 characters pass through whole.
std::string RegularExpression::escapedPattern(std::string_view text) {
  static constexpr std::string_view meta = "\\^$.|?*+()[]{}-/#&~\"'<>!=:,";
  std::string out;
  for (char c : text) {
    if (meta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Only the dollar sign and the backslash are special in a template: "$5" becomes "\$5".
std::string RegularExpression::escapedTemplate(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace foundation
