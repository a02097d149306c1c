#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"

namespace foundation {

// An invalid pattern (the platform's code 2048).
class RegularExpressionError : public platform::Error {
 public:
  explicit RegularExpressionError(std::string description);
};

// A compiled regular expression with ICU's engine and syntax (the syntax the patterns in
// this system are written for). Compile once, use from any thread.
//
// Offsets and lengths are in bytes of the UTF-8 text searched. Text that is not valid UTF-8
// is searched as its lossy decoding, and offsets then refer to that decoding.
class RegularExpression {
 public:
  struct Options {
    bool caseInsensitive = false;
    bool allowCommentsAndWhitespace = false;
    bool ignoreMetacharacters = false;  // the pattern is literal text
    bool dotMatchesLineSeparators = false;
    bool anchorsMatchLines = false;
    bool useUnicodeWordBoundaries = false;
  };

  struct Range {
    std::size_t offset = 0;
    std::size_t length = 0;
  };

  struct Match {
    Range range;
    std::string text;
    // Capture groups 1…n; a group that took no part in the match has no range.
    std::vector<std::optional<Range>> groups;
    std::vector<std::string> groupTexts;  // empty text for a group that did not take part
  };

  // Throws RegularExpressionError naming the pattern and the position of the fault.
  explicit RegularExpression(std::string_view pattern);
  RegularExpression(std::string_view pattern, Options options);
  ~RegularExpression();
  RegularExpression(RegularExpression&&) noexcept;
  RegularExpression& operator=(RegularExpression&&) noexcept;

  const std::string& pattern() const noexcept { return pattern_; }
  std::size_t numberOfCaptureGroups() const;

  // Whether the whole text matches.
  bool matchesEntirely(std::string_view text) const;
  std::optional<Match> firstMatch(std::string_view text) const;
  // Every non-overlapping match, left to right.
  std::vector<Match> matches(std::string_view text) const;
  std::size_t numberOfMatches(std::string_view text) const;
  // Every match replaced by `replacementTemplate`, where $0…$n and ${name} stand for groups
  // and a backslash makes the next character literal.
  std::string replacingMatches(std::string_view text, std::string_view replacementTemplate) const;

  // `text` with every metacharacter escaped, for use as a literal inside a pattern.
  static std::string escapedPattern(std::string_view text);
  // `text` with "$" and "\" escaped, for use as a literal replacement.
  static std::string escapedTemplate(std::string_view text);

 private:
  struct Compiled;
  std::string pattern_;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace foundation
