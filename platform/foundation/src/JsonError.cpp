/*
 * Builds JSON errors as platform errors: the code picks the number and the general message, while
 * coding path and detail are stored apart and enter the message through inFile or withDetail.
 */
#include "foundation/JsonError.h"

#include <utility>

namespace foundation {

namespace {

std::string textFor(JsonError::Code code) {
  switch (code) {
    case JsonError::Code::keyNotFound:
    case JsonError::Code::valueNotFound:
      return "The data couldn\xE2\x80\x99t be read because it is missing.";
    case JsonError::Code::invalidValue:
      return "The data couldn\xE2\x80\x99t be written because it isn\xE2\x80\x99t in the correct "
             "format.";
    case JsonError::Code::typeMismatch:
    case JsonError::Code::dataCorrupted:
      break;
  }
  return "The data couldn\xE2\x80\x99t be read because it isn\xE2\x80\x99t in the correct format.";
}

}  // namespace

JsonError::JsonError(Code code, std::string codingPath, std::string detail)
    : platform::Error("NSCocoaErrorDomain", code == Code::invalidValue ? 4866 : 4864,
                      textFor(code)),
      kind_(code),
      codingPath_(std::move(codingPath)),
      detail_(std::move(detail)) {}

// Takes a ready description in place of the standard text; describedWith uses it.
JsonError::JsonError(Code code, std::string codingPath, std::string detail, std::string description)
    : platform::Error("NSCocoaErrorDomain", code == Code::invalidValue ? 4866 : 4864,
                      std::move(description)),
      kind_(code),
      codingPath_(std::move(codingPath)),
      detail_(std::move(detail)) {}

JsonError JsonError::inFile(const std::filesystem::path& file) const {
  return describedWith(file.string());
}

JsonError JsonError::withDetail() const { return describedWith({}); }

// Joins the non-empty parts with ": ", so file "a.json", path "x" and detail "bad" end the message
// with "(a.json: x: bad)". It starts from the standard text, so repeated calls do not pile up.
// With no parts it returns an unchanged copy.
JsonError JsonError::describedWith(std::string where) const {
  for (const std::string* part : {&codingPath_, &detail_}) {
    if (part->empty()) continue;
    if (!where.empty()) where += ": ";
    where += *part;
  }
  if (where.empty()) return *this;
  return JsonError(kind_, codingPath_, detail_, textFor(kind_) + " (" + where + ")");
}

}  // namespace foundation
