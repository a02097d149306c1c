#pragma once

#include <memory>
#include <string>

#include "accessibility/AccessibilityApi.h"

namespace x11 {
class Connection;
}

namespace accessibility {

class AtspiTree;

// The accessibility interface of a Linux desktop. The process counts as trusted when it
// can reach the X display and post synthetic input there (the XTest extension); there is
// no per-application permission to ask for. Applications and their focused window come
// from X ("AXFocusedWindow", "AXTitle"); focused elements, text and bounds from AT-SPI 2
// when an accessibility bus is running. Without one the text attributes have no value.
// "AXManualAccessibility" does not exist here; setting it reports failure.
class LinuxAccessibility : public AccessibilityApi {
 public:
  explicit LinuxAccessibility(std::string displayName = {});
  ~LinuxAccessibility() override;

  bool isProcessTrusted() override;
  AXUIElementRef systemWideElement() override;
  AXUIElementRef applicationElement(long processIdentifier) override;
  std::optional<AXAttributeValue> copyAttributeValue(const AXUIElementRef& element,
                                                     const std::string& attribute) override;
  std::optional<AXAttributeValue> copyParameterizedAttributeValue(
      const AXUIElementRef& element, const std::string& attribute,
      const AXAttributeValue& parameter) override;
  bool setAttributeValue(const AXUIElementRef& element, const std::string& attribute,
                         bool value) override;

 private:
  x11::Connection* connection();
  AtspiTree* tree();

  std::string displayName_;
  std::unique_ptr<x11::Connection> connection_;
  // Why the display could not be opened; an attempt is made once.
  std::string connectionFailure_;
  bool treeTried_ = false;
  std::unique_ptr<AtspiTree> tree_;
};

}  // namespace accessibility
