#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accessibility/AccessibilityApi.h"

namespace accessibility {

// An element of the in-memory interface: plain attribute tables.
class FakeElement : public AXUIElement {
 public:
  explicit FakeElement(std::string name = {}) : name(std::move(name)) {}
  std::string name;
  std::map<std::string, AXAttributeValue> attributes;
  // Answers of "AXBoundsForRange", looked up by the range asked for.
  std::vector<std::pair<AXTextRange, AXAttributeValue>> boundsForRange;
  std::map<std::string, bool> setAttributes;
};

// In-memory accessibility interface that records every read.
class FakeAccessibility : public AccessibilityApi {
 public:
  FakeAccessibility();
  bool isProcessTrusted() override { return trusted; }
  AXUIElementRef systemWideElement() override { return systemWide; }
  AXUIElementRef applicationElement(long processIdentifier) override;
  std::optional<AXAttributeValue> copyAttributeValue(const AXUIElementRef& element,
                                                     const std::string& attribute) override;
  std::optional<AXAttributeValue> copyParameterizedAttributeValue(
      const AXUIElementRef& element, const std::string& attribute,
      const AXAttributeValue& parameter) override;
  bool setAttributeValue(const AXUIElementRef& element, const std::string& attribute,
                         bool value) override;

  bool trusted = true;
  std::shared_ptr<FakeElement> systemWide;
  std::map<long, std::shared_ptr<FakeElement>> applications;
  std::vector<std::string> reads;  // "name.attribute" for every read, in order
};

}  // namespace accessibility
