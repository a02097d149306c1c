/*
 * Maps accessibility attributes onto X window properties and the AT-SPI tree. Elements are small
 * objects whose dynamic type records where they came from, and copyAttributeValue() chooses its
 * source by that type. Applications lead to a window title through X or to a focused node through
 * AT-SPI, and that node then answers for text and bounds. The display and the tree are opened on
 * first need and kept for later calls.
 */
#include "accessibility/LinuxAccessibility.h"

#include <X11/extensions/XTest.h>

#include "accessibility/AtspiTree.h"
#include "oslog/Logger.h"
#include "x11/Connection.h"
#include "x11/WindowProperties.h"

namespace accessibility {
namespace {

const oslog::Logger& logger() {
  static const oslog::Logger log("com.parlune.lens", "Accessibility");
  return log;
}

// Carries no data; its type alone tells copyAttributeValue() to search every application.
class SystemWideElement : public AXUIElement {};

class ApplicationElement : public AXUIElement {
 public:
  explicit ApplicationElement(long pid) : pid(pid) {}
  long pid;
};

// Holds the title as it was when the window was looked up; reading it later does not ask X again.
class WindowElement : public AXUIElement {
 public:
  explicit WindowElement(std::string title) : title(std::move(title)) {}
  std::string title;
};

}  // namespace

LinuxAccessibility::LinuxAccessibility(std::string displayName)
    : displayName_(std::move(displayName)) {}
LinuxAccessibility::~LinuxAccessibility() = default;

x11::Connection* LinuxAccessibility::connection() {
  // A recorded failure text blocks further attempts, so later calls return null at once.
  if (!connection_ && connectionFailure_.empty()) {
    connection_ = x11::Connection::open(displayName_, &connectionFailure_);
  }
  return connection_.get();
}

AtspiTree* LinuxAccessibility::tree() {
  if (!treeTried_) {
    // Set before connecting, so a failed attempt is remembered too and the null tree is returned
    // from then on.
    treeTried_ = true;
    bool advertised = false;
    if (auto* c = connection()) {
      // The property on the root window is only a hint that a bus exists. Without a display the
      // hint stays false, and connect() falls back on the session bus variable.
      advertised = c->property(c->root(), c->atom("AT_SPI_BUS")).has_value();
    }
    tree_ = AtspiTree::connect(advertised);
  }
  return tree_.get();
}

bool LinuxAccessibility::isProcessTrusted() {
  auto* c = connection();
  if (!c) {
    logger().notice("No accessibility: " + connectionFailure_);
    return false;
  }
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  // Stays in scope to the end of the function, so it covers the query and the broken() checks
  // after it.
  const x11::Connection::Deadline bounded(*c);
  if (XTestQueryExtension(c->display(), &eventBase, &errorBase, &major, &minor) && !c->broken())
    return true;
  logger().notice(c->broken() ? "No accessibility: the X server stopped answering"
                              : "No accessibility: the X server has no XTEST extension, which "
                                "sends the copy keystroke");
  return false;
}

AXUIElementRef LinuxAccessibility::systemWideElement() {
  return std::make_shared<SystemWideElement>();
}

AXUIElementRef LinuxAccessibility::applicationElement(long processIdentifier) {
  // The process is not looked up here, so an element is returned even for an id that does not
  // exist.
  return std::make_shared<ApplicationElement>(processIdentifier);
}

std::optional<AXAttributeValue> LinuxAccessibility::copyAttributeValue(
    const AXUIElementRef& element, const std::string& attribute) {
  if (auto* app = dynamic_cast<ApplicationElement*>(element.get())) {
    if (attribute == "AXFocusedWindow") {
      auto* c = connection();
      if (!c) return std::nullopt;
      auto window = x11::activeWindow(*c);
      if (!window) return std::nullopt;
      auto props = x11::windowProperties(*c, *window);
      // An id of 0 means unknown on either side and is accepted. For application 42, a window
      // reporting 0 passes, while one reporting 43 gives no value, because another application is
      // then in front.
      if (!props || (app->pid != 0 && props->pid != 0 && props->pid != app->pid)) {
        return std::nullopt;
      }
      return AXAttributeValue{AXUIElementRef(std::make_shared<WindowElement>(props->title))};
    }
    if (attribute == "AXFocusedUIElement") {
      if (auto* t = tree()) {
        if (auto node = t->focusedNode(app->pid)) return AXAttributeValue{AXUIElementRef(node)};
      }
    }
    return std::nullopt;
  }
  if (dynamic_cast<SystemWideElement*>(element.get())) {
    if (attribute != "AXFocusedUIElement") return std::nullopt;
    if (auto* t = tree()) {
      if (auto node = t->focusedNode(0)) return AXAttributeValue{AXUIElementRef(node)};
    }
    return std::nullopt;
  }
  if (auto* window = dynamic_cast<WindowElement*>(element.get())) {
    if (attribute == "AXTitle") return AXAttributeValue{window->title};
    return std::nullopt;
  }
  // Reached by nodes from focusedNode(), and also by a null element, which fails each cast and
  // ends with no value. The tree is asked for only after the window cases, so reading a title from
  // X does not start AT-SPI.
  auto* node = dynamic_cast<AtspiNode*>(element.get());
  auto* t = tree();
  if (!node || !t) return std::nullopt;
  // The tree's methods return optionals of different types; this turns each into the common
  // attribute value and keeps "no value" as it is.
  auto wrap = [](auto optional) -> std::optional<AXAttributeValue> {
    if (!optional) return std::nullopt;
    return AXAttributeValue{*optional};
  };
  if (attribute == "AXSelectedText") return wrap(t->selectedText(*node));
  if (attribute == "AXSelectedTextRange") return wrap(t->selectedRange(*node));
  if (attribute == "AXValue") return wrap(t->text(*node));
  if (attribute == "AXTitle") return wrap(t->name(*node));
  if (attribute == "AXPosition" || attribute == "AXSize") {
    // One query yields both origin and size, but each attribute read makes its own, so the two can
    // differ if the element moves in between.
    auto rect = t->extents(*node);
    if (!rect) return std::nullopt;
    if (attribute == "AXPosition") return AXAttributeValue{rect->origin};
    return AXAttributeValue{rect->size};
  }
  return std::nullopt;
}

std::optional<AXAttributeValue> LinuxAccessibility::copyParameterizedAttributeValue(
    const AXUIElementRef& element, const std::string& attribute,
    const AXAttributeValue& parameter) {
  auto* node = dynamic_cast<AtspiNode*>(element.get());
  const auto* range = std::get_if<AXTextRange>(&parameter);
  // Checked before tree(), so a request that cannot be answered does not open a connection.
  if (!node || !range || attribute != "AXBoundsForRange") return std::nullopt;
  auto* t = tree();
  if (!t) return std::nullopt;
  auto rect = t->boundsForRange(*node, *range);
  if (!rect) return std::nullopt;
  return AXAttributeValue{*rect};
}

bool LinuxAccessibility::setAttributeValue(const AXUIElementRef&, const std::string&, bool) {
  return false;
}

}  // namespace accessibility
