/*
 * Finds the focused element of other applications over the AT-SPI bus and reads its name, text,
 * selection and bounds. connect() has to succeed first; focusedNode() then walks from the desktop
 * through applications and their active windows, and returns a node that owns a reference to its
 * accessible. The other methods take such a node and query it anew, keeping no results here. The
 * bus counts characters while callers count UTF-16 units, so ranges are translated with the help
 * of the element's whole text. Missing interfaces and failed queries end as empty results.
 */
#include "accessibility/AtspiTree.h"

#include <atspi/atspi.h>

#include <cstdlib>
#include <vector>

#include "accessibility/Utf16Offsets.h"

namespace accessibility {

// The node owns one reference, the one findFocused() adds, and gives it back here.
AtspiNode::~AtspiNode() { g_object_unref(accessible); }

namespace {

// Bounds the walk so that huge documents cannot stall the program.
constexpr int kMaxNodesVisited = 4000;

// Frees a GLib error when the scope ends. GLib wants the error pointer to be null on entry to a
// call, so out() clears what an earlier call left; after several calls, the guard describes just
// the last one.
struct GErrorGuard {
  GError* error = nullptr;
  ~GErrorGuard() {
    if (error) g_error_free(error);
  }
  GError** out() {
    if (error) g_clear_error(&error);
    return &error;
  }
};

// The state set arrives as a reference of our own and must be released. An element that yields no
// set counts as not having the state.
bool hasState(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (!set) return false;
  bool result = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return result;
}

// Depth-first search that tests a node before its children. The budget is passed by reference, so
// it limits the whole walk and not each level. The result carries a reference of its own, which
// the caller must release.
AtspiAccessible* findFocused(AtspiAccessible* node, int& budget) {
  if (budget-- <= 0) return nullptr;
  if (hasState(node, ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible*>(g_object_ref(node));
  GErrorGuard error;
  int count = atspi_accessible_get_child_count(node, error.out());
  if (error.error || count <= 0) return nullptr;
  for (int i = 0; i < count && budget > 0; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, error.out());
    // A child that cannot be fetched is skipped, and its siblings are still searched.
    if (!child) continue;
    AtspiAccessible* found = findFocused(child, budget);
    // Releasing the child is fine even when it is the match itself, since the match holds an extra
    // reference.
    g_object_unref(child);
    if (found) return found;
  }
  return nullptr;
}

// Takes ownership of a GLib string and frees it. Null becomes an empty string, so callers that
// must tell failure from emptiness check the error first.
std::string takeString(gchar* text) {
  if (!text) return {};
  std::string result(text);
  g_free(text);
  return result;
}

// Holds the reference that the interface lookup returns and drops it on whichever path the caller
// leaves by. The pointer is null when the element offers no text interface.
struct TextView {
  AtspiText* text = nullptr;
  ~TextView() {
    if (text) g_object_unref(text);
  }
};

// Asks for the length first and then for characters 0 to count. An element with no characters
// gives an empty string; a failed call gives no value.
std::optional<std::string> wholeText(AtspiText* text) {
  GErrorGuard error;
  int count = atspi_text_get_character_count(text, error.out());
  if (error.error || count < 0) return std::nullopt;
  gchar* all = atspi_text_get_text(text, 0, count, error.out());
  if (error.error) {
    if (all) g_free(all);
    return std::nullopt;
  }
  return takeString(all);
}

}  // namespace

std::unique_ptr<AtspiTree> AtspiTree::connect(bool busAdvertised) {
  if (!busAdvertised && !std::getenv("DBUS_SESSION_BUS_ADDRESS")) return nullptr;
  // atspi_init() returns 0 on success and 1 when it was already initialized, so both are usable;
  // larger values are errors.
  if (atspi_init() > 1) return nullptr;
  // Unresponsive applications must not hold the program for the default 25 s.
  atspi_set_timeout(300, 1000);
  return std::unique_ptr<AtspiTree>(new AtspiTree());
}

AtspiTree::~AtspiTree() = default;

// A pid of 0 matches whichever application has an active window with a focused element. One budget
// covers all applications, so a large tree visited early leaves less for the later ones.
std::shared_ptr<AtspiNode> AtspiTree::focusedNode(long pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return nullptr;
  GErrorGuard error;
  int apps = atspi_accessible_get_child_count(desktop, error.out());
  std::shared_ptr<AtspiNode> result;
  int budget = kMaxNodesVisited;
  for (int i = 0; i < apps && !result && budget > 0; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, error.out());
    if (!app) continue;
    if (pid == 0 || atspi_accessible_get_process_id(app, error.out()) == static_cast<guint>(pid)) {
      int windows = atspi_accessible_get_child_count(app, error.out());
      for (int w = 0; w < windows && !result; ++w) {
        AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, error.out());
        if (!window) continue;
        // Only active windows are searched, which keeps the budget for the places where input can
        // go.
        if (hasState(window, ATSPI_STATE_ACTIVE)) {
          if (AtspiAccessible* focused = findFocused(window, budget)) {
            // The node takes over the reference from findFocused(), so it is not released here.
            result = std::make_shared<AtspiNode>(focused);
          }
        }
        g_object_unref(window);
      }
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return result;
}

std::optional<std::string> AtspiTree::name(const AtspiNode& node) {
  GErrorGuard error;
  gchar* name = atspi_accessible_get_name(node.accessible, error.out());
  if (error.error) return std::nullopt;
  return takeString(name);
}

std::optional<std::string> AtspiTree::selectedText(const AtspiNode& node) {
  TextView view{atspi_accessible_get_text_iface(node.accessible)};
  if (!view.text) return std::nullopt;
  GErrorGuard error;
  if (atspi_text_get_n_selections(view.text, error.out()) < 1 || error.error) return std::nullopt;
  AtspiRange* range = atspi_text_get_selection(view.text, 0, error.out());
  if (!range) return std::nullopt;
  int start = range->start_offset, end = range->end_offset;
  g_free(range);
  // A bare caret, where start equals end, has no selected text. selectedRange() differs: it
  // reports such a selection with length 0.
  if (end <= start) return std::nullopt;
  gchar* selected = atspi_text_get_text(view.text, start, end, error.out());
  if (error.error) return std::nullopt;
  return takeString(selected);
}

std::optional<AXTextRange> AtspiTree::selectedRange(const AtspiNode& node) {
  TextView view{atspi_accessible_get_text_iface(node.accessible)};
  if (!view.text) return std::nullopt;
  GErrorGuard error;
  if (atspi_text_get_n_selections(view.text, error.out()) < 1 || error.error) return std::nullopt;
  AtspiRange* range = atspi_text_get_selection(view.text, 0, error.out());
  if (!range) return std::nullopt;
  int start = range->start_offset, end = range->end_offset;
  g_free(range);
  auto all = wholeText(view.text);
  if (!all) return std::nullopt;
  // Both ends are converted separately because a character may take one or two units. In "a", an
  // emoji and "b", selecting the emoji is characters 1 to 2; that becomes units 1 to 3, returned
  // as location 1, length 2.
  long from = utf16OffsetOfCharacter(*all, start);
  long to = utf16OffsetOfCharacter(*all, end);
  return AXTextRange{from, to - from};
}

std::optional<std::string> AtspiTree::text(const AtspiNode& node) {
  TextView view{atspi_accessible_get_text_iface(node.accessible)};
  if (!view.text) return std::nullopt;
  return wholeText(view.text);
}

std::optional<AXRect> AtspiTree::boundsForRange(const AtspiNode& node, AXTextRange range) {
  TextView view{atspi_accessible_get_text_iface(node.accessible)};
  if (!view.text) return std::nullopt;
  auto all = wholeText(view.text);
  if (!all) return std::nullopt;
  // The reverse of selectedRange(): units 1 to 3 of the same text become characters 1 to 2. The
  // end is converted as a position, since a length in units cannot be turned into characters
  // without knowing where it starts.
  long start = characterOffsetOfUtf16(*all, range.location);
  long end = characterOffsetOfUtf16(*all, range.location + range.length);
  GErrorGuard error;
  AtspiRect* rect =
      atspi_text_get_range_extents(view.text, static_cast<int>(start), static_cast<int>(end),
                                   ATSPI_COORD_TYPE_SCREEN, error.out());
  if (!rect) return std::nullopt;
  AXRect result{{double(rect->x), double(rect->y)}, {double(rect->width), double(rect->height)}};
  g_free(rect);
  return result;
}

std::optional<AXRect> AtspiTree::extents(const AtspiNode& node) {
  AtspiComponent* component = atspi_accessible_get_component_iface(node.accessible);
  if (!component) return std::nullopt;
  GErrorGuard error;
  AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, error.out());
  // The rectangle is a separate allocation, so the component can be released before the result is
  // examined.
  g_object_unref(component);
  if (!rect) return std::nullopt;
  AXRect result{{double(rect->x), double(rect->y)}, {double(rect->width), double(rect->height)}};
  g_free(rect);
  return result;
}

}  // namespace accessibility
