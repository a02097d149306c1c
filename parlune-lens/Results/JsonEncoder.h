#pragma once

#include <optional>
#include <string>

#include "Results/OcrResult.h"
#include "Results/Selection.h"
#include "Results/TranslateResult.h"
#include "Results/TranslateStatus.h"

namespace parlune::lens {

// Compact JSON of a result record: keys in the record's order, absent optionals left out.
// Nothing when the record holds a number JSON cannot represent (infinity, NaN). Text that
// is not valid UTF-8 is repaired with U+FFFD rather than refused.
std::optional<std::string> encodeJSON(const Selection& record);
std::optional<std::string> encodeJSON(const OcrResult& record);
std::optional<std::string> encodeJSON(const TranslateStatus& record);
std::optional<std::string> encodeJSON(const TranslateResult& record);

}  // namespace parlune::lens
