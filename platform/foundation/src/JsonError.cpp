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

}  // namespace foundation
