#pragma once

#include <filesystem>
#include <string>

#include "platform/Error.h"

namespace foundation {

// Failures of JSON decoding and encoding, with the platform decoder's cases.
// `description()` is the platform's short text for the case; `detail()` says which key or
// value failed and why (for logs and debugging).
class JsonError : public platform::Error {
 public:
  enum class Code {
    dataCorrupted = 1,  // not JSON at all, or a number that does not fit the wanted type
    keyNotFound = 2,    // a required key is absent
    typeMismatch = 3,   // the value has another JSON type than the one wanted
    valueNotFound = 4,  // null where a value is required
    invalidValue = 5,   // encoding: a value JSON cannot carry (NaN, infinity)
  };

  JsonError(Code code, std::string codingPath, std::string detail);

  Code kind() const noexcept { return kind_; }
  // Dotted path of the failing value from the document's root ("files[2].sha256"); empty for
  // the root itself.
  const std::string& codingPath() const noexcept { return codingPath_; }
  const std::string& detail() const noexcept { return detail_; }

  // The same error with the file it came from named in its description, after the platform's
  // text and followed by what failed where (the field's path, the parser's line and column):
  // "<text> (<file>: <path>: <detail>)". For readers of files, whose users could not otherwise
  // tell which file is broken.
  JsonError inFile(const std::filesystem::path& file) const;
  // The same for text that came from no file: "<text> (<path>: <detail>)".
  JsonError withDetail() const;

 private:
  JsonError(Code code, std::string codingPath, std::string detail, std::string description);
  JsonError describedWith(std::string where) const;

  Code kind_;
  std::string codingPath_;
  std::string detail_;
};

}  // namespace foundation
