#pragma once

#include <optional>
#include <string>

#include "Results/Rect.h"

namespace parlune::lens {

// The answer of `selection`.
struct Selection {
  bool ok = true;
  std::string text;
  std::string via = "none";  // "ax", "copy" or "none"
  std::optional<Rect> rect;
  std::string before;
  std::string after;
  std::string app;
  std::string bundleId;
  std::string window;
  bool trusted = false;
  std::optional<std::string> error;
};

}  // namespace parlune::lens
