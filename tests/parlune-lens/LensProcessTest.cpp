// The parlune-lens program as the desktop shell runs it: a child process with arguments,
// standard input and a display, answering with one line.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "appkit/X11Pasteboard.h"
#include "process/Subprocess.h"
#include "process/XvfbProcess.h"
#include "x11/MuteXServer.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kLens = DROVAN_BINARY_DIR "/bin/parlune-lens";
const std::string kWindow = DROVAN_BINARY_DIR "/bin/lens-test-window";
const std::string kGtkWindow =
    DROVAN_SOURCE_DIR "/tests/support/lens-test-window/gtk_entry_window.py";
// The tests compare this text with standard error in full, so any change to the wording, the
// spacing or the final line feed in the program must be made here and in the same literal of
// LensProgramTest.cpp.
const std::string kUsage =
    "用法：parlune-lens selection | ocr <图片> | translate-status <原文语言> <译文语言> | "
    "translate <原文语言> <译文语言>\n";

// Command names are matched exactly and case matters, so "Selection" and "OCR" are as unknown as
// "version". A known command with too few arguments fails in the same way as an unknown one.
TEST(LensProcessTest, EveryBadCommandLineGivesTheUsageLineAndStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"Selection"},
      {"OCR", "a.png"},
      {"ocr"},
      {"translate-status", "en"},
      {"translate", "en"},
      {"translate-status"},
      {"version"},
  };
  // Each case is copied because the program path is inserted at its front. The size printed on
  // failure counts that path, so the case with no arguments shows up as 1.
  for (auto args : cases) {
    args.insert(args.begin(), kLens);
    // The input is a valid string array, so the incomplete translate call can fail only because of
    // its missing argument and not because of what it was given to translate.
    auto r = testsupport::run(args, "[\"unread\"]");
    EXPECT_EQ(r.exitStatus, 2) << args.size();
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST(LensProcessTest, CommandsAnswerWithOneLineAndStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string line;
  };
  // The exit status answers only whether the command line was understood. A missing image, wrong
  // input or a language pair that is not installed is reported inside the JSON as ok false, and
  // the status stays 0.
  const std::vector<Case> cases = {
      {{"ocr", "/nonexistent/image.png"}, "", R"({"ok":false,"lines":[],"error":"图片读不出来"})"},
      {{"translate-status", "en", "es"}, "", R"({"ok":true,"status":"installed"})"},
      {{"translate-status", "en", "../../x"}, "", R"({"ok":true,"status":"unsupported"})"},
      {{"translate", "en", "es"},
       R"(["The cat is on the table.", "Hello"])",
       R"({"ok":true,"texts":["El gato es en la mesa.","Hola"]})"},
      {{"translate", "en", "es"},
       R"({"a":"b"})",
       R"({"ok":false,"texts":[],"error":"标准输入不是字符串数组"})"},
      {{"translate", "en", "ja"},
       R"(["a"])",
       R"({"ok":false,"texts":[],"error":"这两种语言之间的翻译尚未安装"})"},
      // No display: not trusted, and nothing else is tried.
      {{"selection"},
       "",
       R"({"ok":true,"text":"","via":"none","before":"","after":"","app":"","bundleId":"","window":"","trusted":false,"error":"accessibility"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{kLens};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // All cases run with the same unreachable display, which also shows that the ocr and
    // translation commands do not need one.
    auto r = testsupport::run(args, c.input,
                              {{"DISPLAY", ":9971"}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    EXPECT_EQ(r.exitStatus, 0) << c.args[0];
    // The whole output is compared, line feed included, so an extra line, another key order or an
    // added optional key fails here.
    EXPECT_EQ(r.out, c.line + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// A display whose server answers the connection set-up and then nothing: the selection ends
// as on a machine without a display instead of waiting for ever.
TEST(LensProcessTest, SelectionOnAServerThatStopsAnsweringEndsWithoutAccessibility) {
  testsupport::MuteXServer server;
  // Without a display name the run below would not reach the silent server and would say nothing
  // about a stall, so the test stops here.
  ASSERT_FALSE(server.name().empty()) << "no free display number";
  const auto started = std::chrono::steady_clock::now();
  auto r = testsupport::run(
      {kLens, "selection"}, "",
      {{"DISPLAY", server.name()}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}}, 30s);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(
      r.out,
      R"({"ok":true,"text":"","via":"none","before":"","after":"","app":"","bundleId":"","window":"","trusted":false,"error":"accessibility"})"
      "\n");
  EXPECT_EQ(r.err, "");
  // The expected line is the same as for a display that cannot be reached at all. This count
  // proves that the program really connected and then met the silence.
  EXPECT_GE(server.answeredSetups(), 1);
  // The limit is tighter than the 30 s given to run, so an answer that comes late but does come
  // still fails, with its output checked above.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// A desktop with a focused test window and a user clipboard to protect.
class LensSelectionTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a display
  // that is not there.
  void SetUp() override {
    ASSERT_TRUE(display_.running()) << "Xvfb could not be started";
    // The test windows and the program share this environment and so meet on the same display.
    // With no session bus address, the tests that use it get their text through the copy shortcut;
    // the AT-SPI test builds its own environment because it needs a bus.
    env_ = {{"DISPLAY", display_.name()}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
  }

  // What the user had copied before: text, markup and a binary blob large enough to need
  // incremental transfers both ways.
  static appkit::PasteboardItem userClipboard() {
    appkit::PasteboardItem item;
    item.setData("ORIGINAL ✓ text", "UTF8_STRING");
    item.setData("<b>ORIGINAL</b>", "text/html");
    std::string blob(700000, '\0');
    // The fixed seed gives the same bytes on each run and each call. Every number is cut to its
    // low byte, so the blob also contains zero bytes and data handled as a C string would come
    // back short.
    std::mt19937 random(7);
    for (auto& c : blob) c = static_cast<char>(random());
    item.setData(blob, "application/x-lens-test-blob");
    return item;
  }

  // The pasteboard object is destroyed on return, so the tests depend on the data staying readable
  // after its writer has gone. A failed ASSERT here leaves only this helper; the calling test
  // carries on.
  void setClipboard(const std::vector<appkit::PasteboardItem>& items) {
    auto pasteboard = appkit::X11Pasteboard::open(display_.name());
    ASSERT_TRUE(pasteboard);
    ASSERT_TRUE(pasteboard->writeObjects(items));
  }

  // A new connection is opened for each read, so the result is what any other client of the
  // display would get. A display that cannot be opened also yields an empty list, which is why
  // tests that expect an item assert the size before they index.
  std::vector<appkit::PasteboardItem> clipboard() {
    auto pasteboard = appkit::X11Pasteboard::open(display_.name());
    return pasteboard ? pasteboard->items() : std::vector<appkit::PasteboardItem>{};
  }

  // Starts the window and returns only after it has printed "ready", so the program is not run
  // before there is something to select from. The check is an EXPECT because ASSERT macros cannot
  // be used in a function that returns a value. Callers keep the process to read the "copy" lines
  // it prints.
  std::unique_ptr<testsupport::Subprocess> openWindow(const std::string& instance,
                                                      const std::string& klass,
                                                      int copyDelayMs = 0) {
    auto window = std::make_unique<testsupport::Subprocess>(
        std::vector<std::string>{kWindow, "--instance", instance, "--class", klass, "--title",
                                 "notes.txt – 编辑器", "--selected", "SELECTED ✓ 文字",
                                 "--copy-delay-ms", std::to_string(copyDelayMs)},
        env_);
    EXPECT_EQ(window->readLine(10s), "ready");
    return window;
  }

  // Runs the program once on the shared display and parses its answer. The first line feed must be
  // the last byte, which means exactly one line. For empty output both sides of that comparison
  // are npos, so it is json::parse that reports the problem by throwing.
  json selection() {
    auto r = testsupport::run({kLens, "selection"}, "", env_, 20s);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    return json::parse(r.out);
  }

  // Windows are locals of the test bodies and are destroyed before this member, so the X server
  // outlives its clients.
  testsupport::XvfbProcess display_;
  testsupport::EnvironmentChanges env_;
};

TEST_F(LensSelectionTest, CopyFallbackReadsTheSelectionAndRestoresTheClipboardExactly) {
  const auto original = userClipboard();
  setClipboard({original});
  auto window = openWindow("gedit", "Gedit");
  json s = selection();
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["trusted"], true);
  EXPECT_EQ(s["via"], "copy");
  EXPECT_EQ(s["text"], "SELECTED ✓ 文字");
  EXPECT_EQ(s["app"], "gedit");
  EXPECT_EQ(s["bundleId"], "Gedit");
  EXPECT_EQ(s["window"], "notes.txt – 编辑器");
  // The copy path knows the text but not where it is on screen, so the optional rect key is left
  // out rather than sent with zeros.
  EXPECT_FALSE(s.contains("rect"));
  EXPECT_FALSE(s.contains("error"));
  // Exactly one line means the shortcut reached the window once; a repeated keystroke would add a
  // second.
  EXPECT_EQ(window->linesSoFar(), std::vector<std::string>{"copy"});
  auto after = clipboard();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].types(), original.types());
  for (const auto& type : original.types()) {
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the 700000-byte blob; only the
    // type name is shown.
    EXPECT_TRUE(after[0].data(type) == original.data(type)) << type;
  }
}

TEST_F(LensSelectionTest, EmptyClipboardIsEmptyAgainAfterTheCopy) {
  // Nothing is put on the clipboard first. Each test has its own X server, so the clipboard starts
  // without content and putting it back means emptying it.
  auto window = openWindow("gedit", "Gedit");
  json s = selection();
  EXPECT_EQ(s["via"], "copy");
  EXPECT_TRUE(clipboard().empty());
}

TEST_F(LensSelectionTest, TerminalsGetNoCopyShortcut) {
  appkit::PasteboardItem original;
  original.setData("KEEP ME", "UTF8_STRING");
  setClipboard({original});
  auto window = openWindow("xterm", "XTerm");
  json s = selection();
  EXPECT_EQ(s["trusted"], true);
  EXPECT_EQ(s["via"], "none");
  EXPECT_EQ(s["text"], "");
  EXPECT_EQ(s["bundleId"], "XTerm");
  // A keystroke sent by mistake would arrive asynchronously, so the window gets time to print
  // "copy" before its silence is taken as proof. In a terminal, Ctrl+C would interrupt the running
  // program.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(window->linesSoFar().empty());
  auto after = clipboard();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], original);
}

TEST_F(LensSelectionTest, CopyArrivingAfterTheWaitIsStillUndone) {
  appkit::PasteboardItem original;
  original.setData("USER DATA", "UTF8_STRING");
  setClipboard({original});
  // The delay of 1200 ms is longer than the program waits for a copy, so it answers "none" while
  // the window still has the copy to do.
  auto window = openWindow("slow-editor", "SlowEditor", 1200);
  json s = selection();
  EXPECT_EQ(s["via"], "none");
  EXPECT_EQ(window->readLine(3s), "copy");
  // The window takes the clipboard about 0.7 s after the program has answered; the
  // clipboard must come back to the user's data soon after.
  std::this_thread::sleep_for(1500ms);
  // The sleep above has to outlast the window's late copy. Polling at once would find the user's
  // data not yet replaced and pass without any restore having happened. From here the loop stops
  // at the first good snapshot or after 3 s, and the last snapshot is what the assertions see.
  std::vector<appkit::PasteboardItem> after;
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    after = clipboard();
    if (after.size() == 1 && after[0] == original) break;
  }
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], original);
}

TEST_F(LensSelectionTest, AccessibilityPathReadsSelectionRangeAndContextFromAtSpi) {
  // "é" and "😀" make character offsets and UTF-16 offsets differ.
  const std::string text = "héllo 😀 brave new world";
  // Positions 8 and 13 count characters: "héllo 😀 " is eight characters, so the selection is
  // "brave". In UTF-16 units the same word starts at 9, because the emoji takes two. Using 8 as a
  // unit offset would lose the space that ends the expected "before" text.
  auto window = std::make_unique<testsupport::Subprocess>(
      std::vector<std::string>{"dbus-run-session", "--", "/usr/bin/python3", kGtkWindow, text, "8",
                               "13"},
      testsupport::EnvironmentChanges{{"DISPLAY", display_.name()},
                                      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                      {"GTK_MODULES", "gail:atk-bridge"},
                                      {"NO_AT_BRIDGE", std::nullopt}});
  std::string bus;
  // The window reports its bus address on a line starting with "bus " and then prints "ready". The
  // loop also ends when readLine gives no line, and the 20 s apply to each line, not to the whole
  // start. An address that never came leaves bus empty for the assertion below.
  for (auto line = window->readLine(20s); line && *line != "ready"; line = window->readLine(20s)) {
    if (line->rfind("bus ", 0) == 0) bus = line->substr(4);
  }
  ASSERT_FALSE(bus.empty()) << "the GTK window did not come up on a D-Bus session";
  // The window runs on a private session bus made by dbus-run-session, so the program can find it
  // only if it is given that same address.
  auto r = testsupport::run({kLens, "selection"}, "",
                            {{"DISPLAY", display_.name()}, {"DBUS_SESSION_BUS_ADDRESS", bus}}, 30s);
  ASSERT_EQ(r.exitStatus, 0);
  json s = json::parse(r.out);
  EXPECT_EQ(s["via"], "ax");
  EXPECT_EQ(s["text"], "brave");
  EXPECT_EQ(s["before"], "héllo 😀 ");
  EXPECT_EQ(s["after"], " new world");
  EXPECT_EQ(s["window"], "accessible notes");
  ASSERT_TRUE(s.contains("rect"));
  // The real size depends on fonts and theme, so only a positive width is required.
  EXPECT_GT(s["rect"]["width"].get<double>(), 0);
}

}  // namespace
