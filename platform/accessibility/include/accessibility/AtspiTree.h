#pragma once

#include <memory>
#include <optional>
#include <string>

#include "accessibility/AXValue.h"

struct _AtspiAccessible;

namespace accessibility {

// A node of the AT-SPI tree, held by reference.
class AtspiNode : public AXUIElement {
 public:
  explicit AtspiNode(_AtspiAccessible* accessible) : accessible(accessible) {}
  ~AtspiNode() override;
  AtspiNode(const AtspiNode&) = delete;
  AtspiNode& operator=(const AtspiNode&) = delete;
  _AtspiAccessible* accessible;
};

// Access to the AT-SPI 2 accessibility bus. Without a bus (no session bus and no bus
// address published on the X root window) nothing is available and every query answers
// nothing, without starting any bus.
class AtspiTree {
 public:
  // Nothing when there is no accessibility bus to talk to.
  static std::unique_ptr<AtspiTree> connect(bool busAdvertised);
  ~AtspiTree();

  // The focused node in the active window of the application with `pid`, or of any
  // application when pid is 0.
  std::shared_ptr<AtspiNode> focusedNode(long pid);

  std::optional<std::string> name(const AtspiNode& node);
  // Selected text and its range (UTF-16 units) of the node's first selection.
  std::optional<std::string> selectedText(const AtspiNode& node);
  std::optional<AXTextRange> selectedRange(const AtspiNode& node);
  std::optional<std::string> text(const AtspiNode& node);
  std::optional<AXRect> boundsForRange(const AtspiNode& node, AXTextRange range);
  std::optional<AXRect> extents(const AtspiNode& node);

 private:
  AtspiTree() = default;
};

}  // namespace accessibility
