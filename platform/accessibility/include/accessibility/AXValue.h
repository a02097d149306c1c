#pragma once

#include <memory>
#include <string>
#include <variant>

namespace accessibility {

// An element of some application's user interface, as handed out by the accessibility
// interface. Backends derive their own kinds; callers only pass them back.
class AXUIElement {
 public:
  virtual ~AXUIElement() = default;
};
using AXUIElementRef = std::shared_ptr<AXUIElement>;

// A text range in UTF-16 code units, as the accessibility interface counts them.
struct AXTextRange {
  long location = 0;
  long length = 0;
};
struct AXPoint {
  double x = 0, y = 0;
};
struct AXSize {
  double width = 0, height = 0;
};
struct AXRect {
  AXPoint origin;
  AXSize size;
};

// A value of some other kind than those below (numbers, arrays, ...).
struct AXOtherValue {};

// What copying an attribute can yield.
using AXAttributeValue =
    std::variant<AXOtherValue, AXUIElementRef, std::string, AXTextRange, AXRect, AXPoint, AXSize>;

}  // namespace accessibility
