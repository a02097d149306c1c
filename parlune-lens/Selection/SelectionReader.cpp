/*
 * Finds the text selected in the frontmost application. It first asks the accessibility interface,
 * which can also give the position and surrounding text; if that yields nothing, it sends a copy
 * shortcut, reads the clipboard and puts the old contents back. Both paths fill the same record,
 * and `via` tells which one succeeded. The application lookup must come first, because the copy
 * path uses the names it stores to stay out of terminals.
 */
#include "Selection/SelectionReader.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>

#include "coregraphics/EventFlags.h"

namespace parlune::lens {

using accessibility::AXAttributeValue;
using accessibility::AXUIElementRef;

namespace {

// Modifiers the user may still be holding, for instance from the hotkey that started the command.
constexpr coregraphics::EventFlags kHeldModifiers =
    coregraphics::maskShift | coregraphics::maskControl | coregraphics::maskAlternate |
    coregraphics::maskCommand;  // 0x1E0000
// 50 steps of 10 ms bound each wait to about half a second.
constexpr int kWaitSteps = 50;
constexpr std::chrono::milliseconds kWaitStep{10};

// Accessibility ranges are applied to UTF-16 units, so text is converted before it is cut.
std::u16string toUtf16(const std::string& utf8) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(utf8);
  return std::u16string(s.getBuffer(), static_cast<std::size_t>(s.length()));
}

std::string toUtf8(const std::u16string& utf16) {
  // Lone surrogates left by a cut become U+FFFD.
  icu::UnicodeString s(utf16.data(), static_cast<int32_t>(utf16.size()));
  std::u16string repaired;
  for (int32_t i = 0; i < s.length(); ++i) {
    char16_t c = s.charAt(i);
    bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
    // A high surrogate followed by a low one is a whole pair: both units are copied and the index
    // skips the second.
    if (high && i + 1 < s.length() && s.charAt(i + 1) >= 0xDC00 && s.charAt(i + 1) <= 0xDFFF) {
      repaired.push_back(c);
      repaired.push_back(s.charAt(++i));
    } else if (high || low) {
      // A cut in the middle of a pair leaves one half, which has no valid UTF-8 form.
      repaired.push_back(0xFFFD);
    } else {
      repaired.push_back(c);
    }
  }
  std::string out;
  icu::UnicodeString(repaired.data(), static_cast<int32_t>(repaired.size())).toUTF8String(out);
  return out;
}

// Takes each char as unsigned because `std::tolower` is undefined for negative values, which bytes
// of non-ASCII names can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// Counts UTF-16 units, not bytes or characters: an emoji outside the basic plane counts as 2.
long utf16Length(const std::string& utf8) { return icu::UnicodeString::fromUTF8(utf8).length(); }

// Returns up to `contextLength` units on each side of the selection. For "abcdefgh" with location
// 3, length 2 and context 2, start is 3, end 5 and from 1, giving "bc" before and "fg" after.
SelectionContext cutContext(const std::string& value, long location, long length,
                            long contextLength) {
  std::u16string units = toUtf16(value);
  long n = static_cast<long>(units.size());
  // Clamping to 0..n keeps the `substr` calls in range even if the application reports a range
  // that does not fit its value; `end` is also never below `start`.
  long start = std::max(0L, std::min(n, location));
  long end = std::max(start, std::min(n, location + length));
  long from = std::max(0L, start - contextLength);
  SelectionContext context;
  context.before =
      toUtf8(units.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(start - from)));
  context.after = toUtf8(units.substr(static_cast<std::size_t>(end),
                                      static_cast<std::size_t>(std::min(n - end, contextLength))));
  return context;
}

// Without accessibility permission neither path is tried, and the record carries the error with no
// application details.
Selection SelectionReader::readSelection() {
  Selection selection;
  selection.trusted = s_.accessibility.isProcessTrusted();
  if (!selection.trusted) {
    selection.error = "accessibility";
    return selection;
  }
  AXUIElementRef app = frontmostApplicationElement(selection);
  // The result of the copy path is not needed: on failure the text stays empty and `via` keeps its
  // default "none".
  if (!readViaAccessibility(app, selection)) readViaCopy(selection);
  return selection;
}

// Stores the application's name, identifier and focused window title in the record and returns its
// element, or null when no application is in front. Missing names become empty strings.
AXUIElementRef SelectionReader::frontmostApplicationElement(Selection& into) {
  auto frontmost = s_.workspace.frontmostApplication();
  if (!frontmost) return nullptr;
  into.app = frontmost->localizedName.value_or("");
  into.bundleId = frontmost->bundleIdentifier.value_or("");
  AXUIElementRef element = s_.accessibility.applicationElement(frontmost->processIdentifier);
  // Set before the attribute reads that follow; the outcome is not checked.
  s_.accessibility.setAttributeValue(element, "AXManualAccessibility", true);
  if (auto window = elementAttribute(element, "AXFocusedWindow")) {
    into.window = stringAttribute(*window, "AXTitle").value_or("");
  }
  return element;
}

// Returns false only while the record's text is untouched, so the caller can fall back to copying.
// Once text is found it returns true, even if position or context is missing.
bool SelectionReader::readViaAccessibility(const AXUIElementRef& app, Selection& into) {
  // The system-wide focus is asked first; the application's own focused element is the second
  // choice.
  auto focused = elementAttribute(s_.accessibility.systemWideElement(), "AXFocusedUIElement");
  if (!focused) {
    if (!app) return false;
    focused = elementAttribute(app, "AXFocusedUIElement");
    if (!focused) return false;
  }
  auto text = stringAttribute(*focused, "AXSelectedText");
  if (!text || text->empty()) return false;
  into.text = *text;
  into.via = "ax";
  auto range = selectedRange(*focused);
  // Without a range there is nothing to measure or cut, so the whole element's frame stands in for
  // the position.
  if (!range) {
    into.rect = elementFrame(*focused);
    return true;
  }
  into.rect = boundsForRange(*focused, *range);
  if (!into.rect) into.rect = elementFrame(*focused);
  auto value = stringAttribute(*focused, "AXValue");
  if (!value) return true;
  // Very long values get no context; the text and rectangle already found are kept.
  if (utf16Length(*value) > maxValueLength) return true;
  auto context = cutContext(*value, range->location, range->length, contextLength);
  into.before = std::move(context.before);
  into.after = std::move(context.after);
  return true;
}

// Simulates the copy shortcut and waits for the clipboard to change. The snapshot and change count
// must be taken before the keys are posted: they are what is restored and what a change is
// measured against.
bool SelectionReader::readViaCopy(Selection& into) {
  // The copy shortcut is the interrupt key in a terminal: it would stop the user's
  // program rather than copy anything.
  if (isTerminal(into.app, into.bundleId)) return false;
  auto pasteboard = s_.makePasteboard ? s_.makePasteboard() : nullptr;
  if (!pasteboard) return false;
  appkit::Pasteboard& pb = *pasteboard;
  Snapshot saved = snapshotPasteboard(pb);
  long count0 = pb.changeCount();

  // A modifier still held would combine with the posted keys into another shortcut. After 50 steps
  // the copy goes ahead anyway.
  for (int i = 0; i < kWaitSteps && (s_.events.flagsState() & kHeldModifiers); ++i) {
    s_.sleep(kWaitStep);
  }

  auto source = s_.events.makeEventSource();
  if (!source) return false;
  auto down = source->keyboardEvent(coregraphics::keyANSI_C, true);
  auto up = source->keyboardEvent(coregraphics::keyANSI_C, false);
  // Both events must exist before either is posted; a press without its release would leave the
  // key down.
  if (!down || !up) return false;
  down->flags = coregraphics::maskCommand;
  up->flags = coregraphics::maskCommand;
  source->post(*down);
  source->post(*up);

  // The count is compared, not the text, so copying a string equal to the old contents is noticed
  // too.
  for (int i = 0; i < kWaitSteps && pb.changeCount() == count0; ++i) s_.sleep(kWaitStep);
  if (pb.changeCount() == count0) {
    // A slow application may still copy after we stop waiting; that copy must not
    // replace the user's clipboard for good.
    pb.restoreIfChangedLater(saved);
    return false;
  }
  // Must be read before the restore, which clears the clipboard. The restore also happens when the
  // copy holds no text, such as an image.
  std::string copied = pb.stringForType(appkit::Pasteboard::string).value_or("");
  restorePasteboard(pb, saved);
  if (copied.empty()) return false;
  into.text = std::move(copied);
  into.via = "copy";
  return true;
}

// Gives the attribute only if it holds a non-null element; a missing value, another type and a
// null reference all give nothing, so callers need one check.
std::optional<AXUIElementRef> SelectionReader::elementAttribute(const AXUIElementRef& element,
                                                                const std::string& attribute) {
  if (!element) return std::nullopt;
  auto value = s_.accessibility.copyAttributeValue(element, attribute);
  if (!value) return std::nullopt;
  auto* ref = std::get_if<AXUIElementRef>(&*value);
  if (!ref || !*ref) return std::nullopt;
  return *ref;
}

// An empty string is returned as a value, distinct from nothing; callers that need text check for
// emptiness themselves.
std::optional<std::string> SelectionReader::stringAttribute(const AXUIElementRef& element,
                                                            const std::string& attribute) {
  if (!element) return std::nullopt;
  auto value = s_.accessibility.copyAttributeValue(element, attribute);
  if (!value) return std::nullopt;
  auto* text = std::get_if<std::string>(&*value);
  if (!text) return std::nullopt;
  return *text;
}

std::optional<accessibility::AXTextRange> SelectionReader::selectedRange(
    const AXUIElementRef& element) {
  auto value = s_.accessibility.copyAttributeValue(element, "AXSelectedTextRange");
  if (!value) return std::nullopt;
  auto* range = std::get_if<accessibility::AXTextRange>(&*value);
  if (!range) return std::nullopt;
  return *range;
}

// Asks the element for the screen box of a text range, passing the range as the parameter of the
// query.
std::optional<Rect> SelectionReader::boundsForRange(const AXUIElementRef& element,
                                                    accessibility::AXTextRange range) {
  auto value = s_.accessibility.copyParameterizedAttributeValue(element, "AXBoundsForRange",
                                                                AXAttributeValue{range});
  if (!value) return std::nullopt;
  auto* rect = std::get_if<accessibility::AXRect>(&*value);
  // Only a box with no positive side is refused. Width 0 with height 18 is kept, and width -1 with
  // height 18 becomes width 0.
  if (!rect || !(rect->size.width > 0 || rect->size.height > 0)) return std::nullopt;
  return Rect{rect->origin.x, rect->origin.y, std::max(0.0, rect->size.width),
              std::max(0.0, rect->size.height)};
}

// Needs both position and size; with just one of them there is no rectangle. Unlike the range
// bounds, the size is passed on unchecked.
std::optional<Rect> SelectionReader::elementFrame(const AXUIElementRef& element) {
  auto position = s_.accessibility.copyAttributeValue(element, "AXPosition");
  auto size = s_.accessibility.copyAttributeValue(element, "AXSize");
  if (!position || !size) return std::nullopt;
  auto* p = std::get_if<accessibility::AXPoint>(&*position);
  auto* z = std::get_if<accessibility::AXSize>(&*size);
  if (!p || !z) return std::nullopt;
  return Rect{p->x, p->y, z->width, z->height};
}

// Copies the data of every item and type now, since the application's copy is about to replace the
// clipboard contents.
SelectionReader::Snapshot SelectionReader::snapshotPasteboard(appkit::Pasteboard& pasteboard) {
  Snapshot snapshot;
  for (const auto& item : pasteboard.items()) {
    appkit::PasteboardItem copy;
    for (const auto& type : item.types()) {
      // Types whose data cannot be fetched are dropped, so the snapshot lists only types stored
      // with data.
      if (auto data = item.data(type)) copy.setData(*data, type);
    }
    snapshot.push_back(std::move(copy));
  }
  return snapshot;
}

// Replaces the clipboard with the snapshot, building new items so that the snapshot itself stays
// unchanged.
void SelectionReader::restorePasteboard(appkit::Pasteboard& pasteboard, const Snapshot& items) {
  pasteboard.clearContents();
  std::vector<appkit::PasteboardItem> fresh;
  for (const auto& saved : items) {
    appkit::PasteboardItem item;
    // The dereference relies on `snapshotPasteboard()` having stored data for each type it kept.
    for (const auto& type : saved.types()) item.setData(*saved.data(type), type);
    fresh.push_back(std::move(item));
  }
  // An empty snapshot leaves the clipboard cleared, as it was before the copy.
  if (!fresh.empty()) pasteboard.writeObjects(fresh);
}

// Compares the application's name and identifier, without regard to case, to a fixed list. Entries
// must be lower case, or they can never match.
bool SelectionReader::isTerminal(const std::string& app, const std::string& bundleId) {
  static const char* const kTerminals[] = {"xterm",
                                           "uxterm",
                                           "gnome-terminal",
                                           "gnome-terminal-server",
                                           "org.gnome.terminal",
                                           "org.gnome.console",
                                           "kgx",
                                           "org.gnome.ptyxis",
                                           "ptyxis",
                                           "konsole",
                                           "org.kde.konsole",
                                           "xfce4-terminal",
                                           "terminator",
                                           "tilix",
                                           "com.gexperts.tilix",
                                           "alacritty",
                                           "kitty",
                                           "urxvt",
                                           "rxvt",
                                           "st",
                                           "st-256color",
                                           "foot",
                                           "footclient",
                                           "wezterm",
                                           "org.wezfurlong.wezterm",
                                           "terminology",
                                           "lxterminal",
                                           "mate-terminal",
                                           "qterminal",
                                           "sakura",
                                           "guake",
                                           "tilda",
                                           "yakuake",
                                           "eterm",
                                           "cool-retro-term",
                                           "contour",
                                           "rio",
                                           "ghostty",
                                           "com.mitchellh.ghostty",
                                           "deepin-terminal",
                                           "io.elementary.terminal",
                                           "pantheon-terminal",
                                           "roxterm",
                                           "terminal",
                                           "blackbox",
                                           "com.raggesilver.blackbox",
                                           "hyper",
                                           "tabby",
                                           "warp",
                                           "x-terminal-emulator"};
  for (const std::string& name : {lower(app), lower(bundleId)}) {
    if (name.empty()) continue;
    for (const char* terminal : kTerminals) {
      // The whole name has to match: a substring test for "st" would also hit "system".
      if (name == terminal) return true;
    }
  }
  return false;
}

}  // namespace parlune::lens
