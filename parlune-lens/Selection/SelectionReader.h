#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Results/Selection.h"
#include "accessibility/AccessibilityApi.h"
#include "appkit/Pasteboard.h"
#include "appkit/Workspace.h"
#include "coregraphics/EventSystem.h"

namespace parlune::lens {

// Reads the user's current selection in the frontmost application: through the
// accessibility interface first, else by sending the copy shortcut and reading the
// clipboard, whose previous contents are put back afterwards.
class SelectionReader {
 public:
  static constexpr long contextLength = 200;
  static constexpr long maxValueLength = 200000;

  struct Services {
    accessibility::AccessibilityApi& accessibility;
    appkit::Workspace& workspace;
    coregraphics::EventSystem& events;
    // Made only when the copy fallback runs; may give nothing (no clipboard to use).
    std::function<std::unique_ptr<appkit::Pasteboard>()> makePasteboard;
    std::function<void(std::chrono::milliseconds)> sleep;
  };

  explicit SelectionReader(Services services) : s_(std::move(services)) {}

  Selection readSelection();

  accessibility::AXUIElementRef frontmostApplicationElement(Selection& into);
  bool readViaAccessibility(const accessibility::AXUIElementRef& app, Selection& into);
  bool readViaCopy(Selection& into);

  std::optional<accessibility::AXUIElementRef> elementAttribute(
      const accessibility::AXUIElementRef& element, const std::string& attribute);
  std::optional<std::string> stringAttribute(const accessibility::AXUIElementRef& element,
                                             const std::string& attribute);
  std::optional<accessibility::AXTextRange> selectedRange(
      const accessibility::AXUIElementRef& element);
  std::optional<Rect> boundsForRange(const accessibility::AXUIElementRef& element,
                                     accessibility::AXTextRange range);
  std::optional<Rect> elementFrame(const accessibility::AXUIElementRef& element);

  using Snapshot = std::vector<appkit::PasteboardItem>;
  static Snapshot snapshotPasteboard(appkit::Pasteboard& pasteboard);
  static void restorePasteboard(appkit::Pasteboard& pasteboard, const Snapshot& items);

  // Whether the application is a terminal emulator, where the copy shortcut would
  // interrupt the program running in it instead of copying.
  static bool isTerminal(const std::string& app, const std::string& bundleId);

 private:
  Services s_;
};

// Cuts `before` and `after` context around [location, location + length) of `value`,
// counting UTF-16 code units; cuts may split a surrogate pair, whose halves then read
// as U+FFFD.
struct SelectionContext {
  std::string before;
  std::string after;
};
SelectionContext cutContext(const std::string& value, long location, long length,
                            long contextLength);

// Length of a UTF-8 text in UTF-16 code units.
long utf16Length(const std::string& utf8);

}  // namespace parlune::lens
