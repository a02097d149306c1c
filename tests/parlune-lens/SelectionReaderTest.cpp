/*
 * Checks how a selection is read through accessibility attributes or, when that gives nothing, by
 * posting a copy keystroke and putting the clipboard back. The fixture holds one set of fakes, and
 * each call of reader() builds a new SelectionReader on them, so clipboard content, posted events
 * and counters carry over between readers within a test. Some tests run the whole of
 * readSelection; others call readViaAccessibility or readViaCopy alone to see one path. Waiting is
 * measured by counting sleeps, not by the clock.
 */
#include <gtest/gtest.h>

#include "FakeLensPlatform.h"
#include "Selection/SelectionReader.h"

namespace parlune::lens {
namespace {

using accessibility::AXAttributeValue;
using accessibility::AXPoint;
using accessibility::AXRect;
using accessibility::AXSize;
using accessibility::AXTextRange;
using accessibility::FakeElement;

class SelectionReaderTest : public ::testing::Test {
 protected:
  // The pasteboard is passed as a factory, not an object, so a reader that never needs the
  // clipboard never makes one; the terminal test relies on that. The lambdas hold the fixture
  // pointer, so a reader must not outlive its test.
  SelectionReader reader() {
    return SelectionReader({platform.accessibility, platform.workspace, platform.events,
                            [this] { return platform.makePasteboard(); },
                            [this](std::chrono::milliseconds d) {
                              platform.sleep(d);
                              ++sleeps;
                            }});
  }

  // A focused text element reachable through the system-wide element.
  std::shared_ptr<FakeElement> focusText(const std::string& value, AXTextRange range,
                                         const std::string& selected) {
    // Each call makes a new element and replaces the focused one, so attributes changed on an
    // earlier element no longer matter. The returned pointer is the element the reader will see,
    // which lets a test change it between reads. The position and size are the frame that serves
    // as the fallback rect.
    auto element = std::make_shared<FakeElement>("field");
    element->attributes["AXSelectedText"] = selected;
    element->attributes["AXSelectedTextRange"] = range;
    element->attributes["AXValue"] = value;
    element->attributes["AXPosition"] = AXPoint{10, 20};
    element->attributes["AXSize"] = AXSize{300, 40};
    platform.accessibility.systemWide->attributes["AXFocusedUIElement"] =
        accessibility::AXUIElementRef(element);
    return element;
  }

  // Pairs are given type first, while setData takes the data first.
  static appkit::PasteboardItem item(std::vector<std::pair<std::string, std::string>> pairs) {
    appkit::PasteboardItem i;
    for (auto& [type, data] : pairs) i.setData(data, type);
    return i;
  }

  testing::FakeLensPlatform platform;
  int sleeps = 0;
};

// Position i holds i % 10, so a cut that is off by one unit gives different text.
std::string digits(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 10));
  return s;
}

TEST_F(SelectionReaderTest, AccessibilityPathCutsContextInUtf16Units) {
  const std::string text = digits(1000);
  struct Case {
    AXTextRange range;
    std::string before, after;
  };
  // At most 200 units are kept on each side, and ranges are clamped to the text. Location 5000
  // becomes the end, 1000, so "before" is units 800 to 1000 and "after" is empty. Range -20 with
  // length 25 ends at 5, so "before" is empty and "after" starts at unit 5.
  const std::vector<Case> cases = {
      {{150, 10}, text.substr(0, 150), text.substr(160, 200)},
      {{0, 5}, "", text.substr(5, 200)},
      {{990, 10}, text.substr(790, 200), ""},
      {{5000, 3}, text.substr(800, 200), ""},
      {{-20, 25}, "", text.substr(5, 200)},
  };
  for (const auto& c : cases) {
    Selection s;
    focusText(text, c.range, "sel");
    EXPECT_TRUE(reader().readViaAccessibility(nullptr, s));
    EXPECT_EQ(s.via, "ax");
    EXPECT_EQ(s.text, "sel");
    EXPECT_EQ(s.before, c.before) << c.range.location;
    EXPECT_EQ(s.after, c.after) << c.range.location;
  }
  // Units, not bytes or characters: "é" is one unit, "😀" two, and a cut through the
  // pair leaves a replacement character.
  EXPECT_EQ(cutContext("é😀abc", 2, 1, 200).before, "é\xEF\xBF\xBD");
  // In units, "é" is 0, the emoji is 1 and 2, and "a" is 3. A selection at 3 of length 1 is
  // therefore "a", with the whole emoji before it and "bc" after it.
  EXPECT_EQ(cutContext("é😀abc", 3, 1, 200).before, "é😀");
  EXPECT_EQ(cutContext("é😀abc", 3, 1, 200).after, "bc");
}

TEST_F(SelectionReaderTest, RectComesFromBoundsOrFallsBackToTheElementFrame) {
  auto field = focusText("hello world", {6, 5}, "world");
  // A height of 0 alone does not disqualify the bounds: the width of 50 is enough for them to be
  // used.
  field->boundsForRange = {{{6, 5}, AXRect{{100, 200}, {50, 0}}}};
  Selection a;
  ASSERT_TRUE(reader().readViaAccessibility(nullptr, a));
  ASSERT_TRUE(a.rect);
  EXPECT_EQ(a.rect->x, 100);
  EXPECT_EQ(a.rect->width, 50);
  EXPECT_EQ(a.before, "hello ");

  // Bounds with neither width nor height say nothing about the place, so the element's own frame
  // at 10, 20 with size 300 by 40 is reported.
  field->boundsForRange = {{{6, 5}, AXRect{{100, 200}, {0, 0}}}};
  Selection b;
  ASSERT_TRUE(reader().readViaAccessibility(nullptr, b));
  EXPECT_EQ(b.rect->x, 10);
  EXPECT_EQ(b.rect->height, 40);

  // Without a range there is nothing to ask bounds for and no point to cut the context at, so the
  // frame is used and both context strings stay empty. The text itself does not depend on the
  // range.
  field->attributes.erase("AXSelectedTextRange");
  Selection c;
  ASSERT_TRUE(reader().readViaAccessibility(nullptr, c));
  EXPECT_EQ(c.rect->y, 20);
  EXPECT_EQ(c.before, "");
  EXPECT_EQ(c.after, "");

  // Too long a value: no context, but text and rect stay.
  focusText(std::string(200001, 'x'), {10, 1}, "x");
  Selection d;
  ASSERT_TRUE(reader().readViaAccessibility(nullptr, d));
  EXPECT_TRUE(d.rect);
  EXPECT_EQ(d.before, "");
}

TEST_F(SelectionReaderTest, FrontmostApplicationFillsNamesAndFallsBackToItsFocus) {
  platform.workspace.frontmost = appkit::RunningApplication{"gedit", "Gedit", 42};
  // The test relies on the fake handing out this same element again when the reader asks for
  // process 42.
  auto app = std::static_pointer_cast<FakeElement>(platform.accessibility.applicationElement(42));
  auto window = std::make_shared<FakeElement>("window");
  window->attributes["AXTitle"] = std::string("notes.txt");
  app->attributes["AXFocusedWindow"] = accessibility::AXUIElementRef(window);
  auto field = std::make_shared<FakeElement>("field");
  field->attributes["AXSelectedText"] = std::string("picked");
  // The system-wide element is given no focus here, so the text can only be found through the
  // application's own focused element.
  app->attributes["AXFocusedUIElement"] = accessibility::AXUIElementRef(field);

  Selection s = reader().readSelection();
  EXPECT_TRUE(s.trusted);
  EXPECT_EQ(s.app, "gedit");
  EXPECT_EQ(s.bundleId, "Gedit");
  EXPECT_EQ(s.window, "notes.txt");
  EXPECT_EQ(s.text, "picked");
  EXPECT_EQ(s.via, "ax");
  EXPECT_FALSE(s.error);
  // Electron applications take this attribute as the request to expose their accessibility tree,
  // so it is set on the application element.
  EXPECT_TRUE(app->setAttributes.at("AXManualAccessibility"));
  EXPECT_TRUE(platform.events.posted.empty());
}

TEST_F(SelectionReaderTest, CopyFallbackReadsTheCopyAndRestoresTheClipboard) {
  platform.workspace.frontmost = appkit::RunningApplication{"editor", "Editor", 7};
  // The explicit length of 6 keeps the zero byte and the one after it; without it the string would
  // end after "PNG" and the restore would not be tested with binary data.
  const auto original =
      item({{"UTF8_STRING", "ORIGINAL"}, {"image/png", std::string("\x89PNG\0\1", 6)}});
  platform.pasteboard.contents = {original};
  // The copy appears on key-up, so it arrives only if both halves of the keystroke are posted.
  platform.events.onPost = [&](const coregraphics::KeyboardEvent& e) {
    if (!e.keyDown)
      platform.pasteboard.simulateCopy({item({{appkit::Pasteboard::string, "copied text"}})});
  };
  Selection s = reader().readSelection();
  EXPECT_EQ(s.text, "copied text");
  EXPECT_EQ(s.via, "copy");
  EXPECT_FALSE(s.rect);
  ASSERT_EQ(platform.events.posted.size(), 2u);
  EXPECT_TRUE(platform.events.posted[0].keyDown);
  EXPECT_FALSE(platform.events.posted[1].keyDown);
  for (const auto& e : platform.events.posted) {
    EXPECT_EQ(e.virtualKey, coregraphics::keyANSI_C);
    EXPECT_EQ(e.flags, coregraphics::maskCommand);
  }
  EXPECT_EQ(platform.pasteboard.contents, std::vector<appkit::PasteboardItem>{original});
  // The copy came within the wait and was undone directly, so no late restore may be left armed;
  // it could later overwrite something the user copies.
  EXPECT_FALSE(platform.pasteboard.lateRestoreArmedWith);
}

TEST_F(SelectionReaderTest, CopyFallbackWaitsForHeldModifiersButNotCapsLock) {
  // heldQueries is the number of polls of the modifier state that still report the key as held.
  struct Case {
    coregraphics::EventFlags held;
    int heldQueries;
    int expectedSleepsBeforePost;
  };
  // With 3 held polls, polls 0, 1 and 2 each lead to a sleep and poll 3 is clear, which makes 3
  // sleeps. Shift held for 1000 polls outlasts the limit, so the keystroke is posted anyway after
  // 50. Caps Lock is a state and not a held key, so it causes no wait.
  const std::vector<Case> cases = {
      {coregraphics::maskCommand, 3, 3},
      {coregraphics::maskShift, 1000, 50},
      {coregraphics::maskAlphaShift, 1000, 0},
  };
  for (const auto& c : cases) {
    // The fakes are shared by all cases, so the log, the poll index and the sleep count must start
    // again from zero; otherwise flagsScript would see indexes from the case before.
    platform.events.posted.clear();
    platform.events.flagsQueries = 0;
    platform.events.flagsScript = [c](int i) { return i < c.heldQueries ? c.held : 0; };
    // The value -1 tells "never posted" apart from "posted without waiting", which is 0. It is
    // taken at key-down, so sleeps spent waiting for the copy do not count.
    int sleepsAtPost = -1;
    platform.events.onPost = [&](const coregraphics::KeyboardEvent& e) {
      if (e.keyDown)
        sleepsAtPost = sleeps;
      else
        platform.pasteboard.simulateCopy({item({{appkit::Pasteboard::string, "t"}})});
    };
    sleeps = 0;
    Selection s;
    EXPECT_TRUE(reader().readViaCopy(s));
    EXPECT_EQ(sleepsAtPost, c.expectedSleepsBeforePost);
  }
}

TEST_F(SelectionReaderTest, CopyThatDoesNotArriveLeavesTheClipboardAndArmsTheLateRestore) {
  const auto original = item({{"UTF8_STRING", "KEEP"}});
  platform.pasteboard.contents = {original};
  Selection s;
  EXPECT_FALSE(reader().readViaCopy(s));
  EXPECT_EQ(s.via, "none");
  // No onPost handler is set, so nothing reaches the clipboard and the wait for the copy runs to
  // its limit of 50 sleeps.
  EXPECT_EQ(sleeps, 50);
  // The clipboard still holds the user's data, so it is not rewritten. The snapshot is handed to
  // the late restore instead, in case the application copies after the answer.
  EXPECT_EQ(platform.pasteboard.clears, 0);
  EXPECT_EQ(platform.pasteboard.contents, std::vector<appkit::PasteboardItem>{original});
  ASSERT_TRUE(platform.pasteboard.lateRestoreArmedWith);
  EXPECT_EQ(*platform.pasteboard.lateRestoreArmedWith,
            std::vector<appkit::PasteboardItem>{original});
}

TEST_F(SelectionReaderTest, CopyWithoutPlainTextRestoresAndReportsNothing) {
  platform.events.onPost = [&](const coregraphics::KeyboardEvent& e) {
    if (!e.keyDown) platform.pasteboard.simulateCopy({item({{"image/png", "PNGDATA"}})});
  };
  // The clipboard was empty before: it is empty again after.
  Selection s;
  EXPECT_FALSE(reader().readViaCopy(s));
  EXPECT_EQ(s.via, "none");
  EXPECT_EQ(s.text, "");
  EXPECT_TRUE(platform.pasteboard.contents.empty());
  // Putting back an empty clipboard is a clear without a write. The single clear also shows that
  // the image was undone although it gave no text.
  EXPECT_EQ(platform.pasteboard.clears, 1);
  EXPECT_EQ(platform.pasteboard.writes, 0);
}

TEST_F(SelectionReaderTest, TerminalsAndMissingEventSourcesGetNoKeystroke) {
  // Terminals are recognised by the class name alone; the application name is left unset.
  for (const char* terminal : {"XTerm", "gnome-terminal-server", "org.kde.konsole", "kitty"}) {
    platform.workspace.frontmost = appkit::RunningApplication{std::nullopt, terminal, 9};
    platform.servicesMade = 0;
    Selection s = reader().readSelection();
    EXPECT_EQ(s.via, "none") << terminal;
    EXPECT_EQ(s.bundleId, terminal);
    EXPECT_TRUE(platform.events.posted.empty()) << terminal;
    EXPECT_EQ(platform.servicesMade, 0) << terminal;  // clipboard never touched
  }
  // An ordinary editor is in front now, so only the missing event source can hold back the
  // keystroke. With nothing posted there is no copy to undo, so no restore is armed either.
  platform.workspace.frontmost = appkit::RunningApplication{"gedit", "Gedit", 9};
  platform.events.canCreateSource = false;
  platform.pasteboard.contents = {item({{"UTF8_STRING", "KEEP"}})};
  Selection s = reader().readSelection();
  EXPECT_EQ(s.via, "none");
  EXPECT_TRUE(platform.events.posted.empty());
  EXPECT_EQ(platform.pasteboard.clears, 0);
  EXPECT_FALSE(platform.pasteboard.lateRestoreArmedWith);
}

}  // namespace
}  // namespace parlune::lens
