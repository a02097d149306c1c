/*
 * Carries the translated texts or an error; `ok` starts out false.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace parlune::lens {

struct TranslateResult {
  bool ok = false;
  std::vector<std::string> texts;
  std::optional<std::string> error;
};

}  // namespace parlune::lens
