#pragma once

#include <string_view>

#include "mil/MilAst.h"

namespace coreml::mil {

// Parses the text form of an ML program. Throws MLModelError (code io) naming the line and
// what was expected; never reads past the text, with bounded nesting and sizes.
Program parseProgram(std::string_view text);

}  // namespace coreml::mil
