#pragma once

#include <functional>
#include <string>

namespace drovan {

// What the long-audio window work reports for each finished window.
struct WindowProgress {
  int index = 0;
  int windowCount = 0;
  double startSeconds = 0;
  double endSeconds = 0;
  std::string text;
  bool operator==(const WindowProgress&) const = default;
};
using WindowHandler = std::function<void(const WindowProgress&)>;

}  // namespace drovan
