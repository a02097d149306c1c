/*
 * Carries the outcome of text recognition; `ok` is false until set.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Results/OcrLine.h"

namespace parlune::lens {

struct OcrResult {
  bool ok = false;
  std::vector<OcrLine> lines;
  std::optional<std::string> error;
};

}  // namespace parlune::lens
