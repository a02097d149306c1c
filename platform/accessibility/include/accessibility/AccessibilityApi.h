#pragma once

#include <optional>
#include <string>

#include "accessibility/AXValue.h"

namespace accessibility {

// The accessibility interface: elements and their named attributes ("AXFocusedUIElement",
// "AXSelectedText", "AXSelectedTextRange", "AXValue", "AXPosition", "AXSize", ...).
class AccessibilityApi {
 public:
  virtual ~AccessibilityApi() = default;
  // Whether this process may use the interface (and post synthetic input); never prompts.
  virtual bool isProcessTrusted() = 0;
  virtual AXUIElementRef systemWideElement() = 0;
  virtual AXUIElementRef applicationElement(long processIdentifier) = 0;
  // Nothing when reading fails or the attribute has no value.
  virtual std::optional<AXAttributeValue> copyAttributeValue(const AXUIElementRef& element,
                                                             const std::string& attribute) = 0;
  virtual std::optional<AXAttributeValue> copyParameterizedAttributeValue(
      const AXUIElementRef& element, const std::string& attribute,
      const AXAttributeValue& parameter) = 0;
  // True when the attribute was set.
  virtual bool setAttributeValue(const AXUIElementRef& element, const std::string& attribute,
                                 bool value) = 0;
};

}  // namespace accessibility
