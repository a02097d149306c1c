/*
 * Builds the option scorer's errors through one factory per case, each pairing the case with its
 * message and with the number or detail that callers can read back.
 */
#include "ASR/ZorinForms/ZorinFormsError.h"

namespace drovan {

// The error code is the position of the case in the enum, so reordering the cases changes the
// codes.
ZorinFormsError::ZorinFormsError(Case c, long number, std::string detail,
                                 const std::string& message)
    : platform::Error(errorDomain, static_cast<long>(c), message),
      case_(c),
      number_(number),
      detail_(std::move(detail)) {}

ZorinFormsError ZorinFormsError::invalidOptionCount(long count) {
  // The range is plain text here, so it has to be kept in step with the limits that encodeInputs
  // enforces.
  return ZorinFormsError(
      Case::invalidOptionCount, count, {},
      "ZORIN-FORMS requires 2\u201332 options; received " + std::to_string(count) + ".");
}
ZorinFormsError ZorinFormsError::emptyOption(long index) {
  // The index is printed as given; encodeInputs counts from zero, so the first option is reported
  // as 0.
  return ZorinFormsError(Case::emptyOption, index, {},
                         "ZORIN-FORMS option " + std::to_string(index) + " is empty.");
}
ZorinFormsError ZorinFormsError::invalidModel(const std::string& detail) {
  return ZorinFormsError(Case::invalidModel, 0, detail, "Invalid ZORIN-FORMS model: " + detail);
}
ZorinFormsError ZorinFormsError::invalidOutput(const std::string& detail) {
  return ZorinFormsError(Case::invalidOutput, 0, detail, "Invalid ZORIN-FORMS output: " + detail);
}
ZorinFormsError ZorinFormsError::emptyContext() {
  return ZorinFormsError(Case::emptyContext, 0, {}, "ZORIN-FORMS requires a nonempty context.");
}

}  // namespace drovan
