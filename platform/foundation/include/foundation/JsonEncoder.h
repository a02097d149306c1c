#pragma once

#include <string>

#include "foundation/JsonValue.h"

namespace foundation {

// Writes JSON text the way the platform's JSON encoder does:
//   - compact by default ({"a":1,"b":[true,null]}); pretty printing indents by two spaces and
//     writes "key" : value;
//   - keys in the document's insertion order (Json keeps it), or sorted: numerically for runs
//     of digits and ignoring case, with code-point order as the tie-break;
//   - "/" escaped as "\/" unless `withoutEscapingSlashes`; quotes, backslashes and control
//     characters escaped; other characters written as UTF-8 (invalid UTF-8 in a string
//     becomes U+FFFD, so the output is always valid);
//   - floating-point numbers in their shortest round-trip text with a trailing ".0" dropped
//     (1.0 → 1, 0.1 → 0.1, 1e-05 stays); NaN and infinities throw JsonError(invalidValue).
struct JsonEncoder {
  bool prettyPrinted = false;
  bool sortedKeys = false;
  bool withoutEscapingSlashes = false;

  std::string encode(const Json& value) const;

  // A 32-bit float as the JSON number the platform writes for it: the double nearest to the
  // float's shortest text, so 0.1f is written 0.1 rather than 0.10000000149011612.
  static double floatValue(float value);
};

}  // namespace foundation
