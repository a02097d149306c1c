/*
 * Runs the program's command dispatch in-process on a fake platform and compares the exact text it
 * writes. The tests prepare the fake's accessibility, images, standard input, recognizer or
 * translator, call runLens with a full argument vector, and then look at the returned status and
 * the captured writes. The fake's counters also show what was left alone, such as services never
 * made. Only a bad command line returns 2; a command that fails still returns 0 and says so in its
 * JSON. The last test calls the encoder directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Entry/LensProgram.h"
#include "FakeLensPlatform.h"
#include "Results/JsonEncoder.h"

namespace parlune::lens {
namespace {

using testing::CapturedOutput;
using testing::FakeLensPlatform;

const std::string kUsage =
    "用法：parlune-lens selection | ocr <图片> | translate-status <原文语言> <译文语言> | "
    "translate <原文语言> <译文语言>\n";

TEST(LensProgramTest, BadCommandLinesWriteTheUsageLineAndExitTwo) {
  // The first element stands for the program name, so a vector with that alone is a call without a
  // command.
  const std::vector<std::vector<std::string>> cases = {
      {"parlune-lens"},
      {"parlune-lens", ""},
      {"parlune-lens", "Selection"},
      {"parlune-lens", "OCR", "a.png"},
      {"parlune-lens", "ocr"},
      {"parlune-lens", "translate-status", "en"},
      {"parlune-lens", "translate", "en"},
      {"parlune-lens", "translate"},
      {"parlune-lens", "help"},
      {"parlune-lens", "--selection"},
  };
  for (const auto& args : cases) {
    FakeLensPlatform platform;
    CapturedOutput output;
    EXPECT_EQ(runLens(args, platform, output), 2) << args.size();
    EXPECT_EQ(output.stderrText(), kUsage);
    EXPECT_TRUE(output.out.empty());
    // The command line is judged before any service is made or any input is read. Reading first
    // could leave a mistyped command waiting on a terminal for input nobody meant to give.
    EXPECT_EQ(platform.servicesMade, 0);
    EXPECT_EQ(platform.stdinReads, 0);
  }
}

TEST(LensProgramTest, UntrustedSelectionWritesTheDocumentedLine) {
  FakeLensPlatform platform;
  platform.accessibility.trusted = false;
  CapturedOutput output;
  // Words after a complete command are ignored, so they cause no usage error.
  EXPECT_EQ(runLens({"parlune-lens", "selection", "extra", "words"}, platform, output), 0);
  ASSERT_EQ(output.out.size(), 2u);  // the object and the line feed as separate writes
  EXPECT_EQ(
      output.out[0],
      R"({"ok":true,"text":"","via":"none","before":"","after":"","app":"","bundleId":"","window":"","trusted":false,"error":"accessibility"})");
  EXPECT_EQ(output.out[1], "\n");
  EXPECT_TRUE(output.err.empty());
  // Without trust the answer is given at once, and the copy shortcut is not tried as a way round
  // it.
  EXPECT_TRUE(platform.events.posted.empty());
}

TEST(LensProgramTest, CommandsWriteOneLineWithOmittedOptionalsAndEmptyArrays) {
  FakeLensPlatform platform;
  platform.images.loadable = {"/img.png"};
  platform.standardInput = "[]";
  // "supported" means the pair could be translated once its data is there, which the output calls
  // "needsDownload".
  platform.translator.statuses[{"en", "es"}] = translation::LanguageStatus::supported;
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"p", "ocr", "/img.png", "ignored"}, R"({"ok":true,"lines":[]})"},
      {{"p", "ocr", "/missing.png"}, R"({"ok":false,"lines":[],"error":"图片读不出来"})"},
      {{"p", "translate-status", "en", "es"}, R"({"ok":true,"status":"needsDownload"})"},
      {{"p", "translate", "en", "es"}, R"({"ok":true,"texts":[]})"},
  };
  for (const auto& c : cases) {
    CapturedOutput output;
    EXPECT_EQ(runLens(c.args, platform, output), 0);
    EXPECT_EQ(output.stdoutText(), c.line + "\n") << c.args[1];
    EXPECT_TRUE(output.err.empty());
  }
}

TEST(LensProgramTest, UnencodableRecordBecomesOkFalse) {
  FakeLensPlatform platform;
  platform.images.loadable = {"/img.png"};
  vision::RecognizedTextObservation observation;
  // JSON has no way to write NaN, so this one width makes the whole record unencodable. The
  // program then writes a bare ok false and still exits with 0.
  observation.boundingBox = {0.1, 0.2, std::numeric_limits<double>::quiet_NaN(), 0.1};
  // The candidate is needed: an observation without one is skipped, and the NaN would never get to
  // the encoder.
  observation.candidates = {{"x", 0.5f}};
  platform.recognizer.observations = {observation};
  CapturedOutput output;
  EXPECT_EQ(runLens({"p", "ocr", "/img.png"}, platform, output), 0);
  EXPECT_EQ(output.stdoutText(), "{\"ok\":false}\n");
}

TEST(LensProgramTest, EncoderKeepsKeyOrderAndRepairsInvalidText) {
  Selection s;
  s.trusted = true;
  // The byte 0xFF cannot occur in UTF-8. It must come out as U+FFFD, the bytes EF BF BD, instead
  // of making the encoding fail.
  s.text = "a\"b\n\xff";
  s.via = "ax";
  // Whole numbers keep a decimal part, so -2 is written as -2.0. The long fraction is 0.3f widened
  // to double and must not be shortened to 0.3.
  s.rect = Rect{1.5, -2, 0.30000001192092896, 4};
  // The expected text is in three pieces because a raw literal does not process escapes: its \n is
  // the two characters of the JSON escape, while the replacement character needs an ordinary
  // literal. The error key is absent because it was never set.
  EXPECT_EQ(
      *encodeJSON(s),
      R"({"ok":true,"text":"a\"b\n)"
      "\xEF\xBF\xBD"
      R"(","via":"ax","rect":{"x":1.5,"y":-2.0,"width":0.30000001192092896,"height":4.0},"before":"","after":"","app":"","bundleId":"","window":"","trusted":true})");
  TranslateResult failed;
  failed.error = "x";
  EXPECT_EQ(*encodeJSON(failed), R"({"ok":false,"texts":[],"error":"x"})");
}

}  // namespace
}  // namespace parlune::lens
