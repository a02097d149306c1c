/*
 * Draws known text with ImageMagick, loads the picture and runs the recognizer on it, then
 * compares the strings and boxes with what was drawn. The expected boxes are measured by a second
 * ImageMagick run with the same drawing arguments, so they follow the installed fonts instead of
 * fixed numbers. A request carries the languages in and the results out. The convert program and
 * the named fonts must be present.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "process/Subprocess.h"
#include "vision/ImageLoader.h"
#include "vision/TesseractTextRecognizer.h"
#include "vision/VisionError.h"

namespace vision {
namespace {

namespace fs = std::filesystem;

std::string offset(int x, int y) {
  char text[32];
  std::snprintf(text, sizeof text, "+%d+%d", x, y);
  return text;
}

// The y position is the baseline the text stands on, not its top edge, so the ink lies mostly
// above it.
struct Line {
  std::string text;
  std::string font;
  int x, baseline, pointSize;
};

// Ink box of one line in pixels (left, top, width, height), as ImageMagick draws it.
struct PixelBox {
  int left = 0, top = 0, width = 0, height = 0;
};

class TesseractTextRecognizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lens-ocr-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Stops before naming an output, so that render can append a file path and inkBox a measuring
  // format to the same drawing.
  std::vector<std::string> drawArgs(const std::vector<Line>& lines) {
    std::vector<std::string> args{
        "convert",  "-size", std::to_string(kWidth) + "x" + std::to_string(kHeight),
        "xc:white", "-fill", "black"};
    for (const auto& l : lines) {
      args.insert(args.end(), {"-font", l.font, "-pointsize", std::to_string(l.pointSize),
                               "-annotate", offset(l.x, l.baseline), l.text});
    }
    return args;
  }

  std::string render(const std::string& name, const std::vector<Line>& lines) {
    auto args = drawArgs(lines);
    std::string path = (dir_ / name).string();
    args.push_back(path);
    auto r = testsupport::run(args);
    // A fatal assertion cannot be used in a function that returns a value, so a failed drawing is
    // recorded here and the path is returned anyway.
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return path;
  }

  PixelBox inkBox(const Line& line) {
    auto args = drawArgs({line});
    // The %@ format prints the trimmed area as width x height + left + top, and info: writes that
    // text in place of an image. Output that does not parse leaves the box at zero.
    args.insert(args.end(), {"-format", "%@", "info:"});
    auto r = testsupport::run(args);
    PixelBox b;
    std::sscanf(r.out.c_str(), "%dx%d+%d+%d", &b.width, &b.height, &b.left, &b.top);
    return b;
  }

  // Boxes agree within a few pixels once brought back from normalized lower-left form.
  void expectBox(const RecognizedTextObservation& o, const PixelBox& ink) {
    const double tolerance = 4;
    double left = o.boundingBox.x * kWidth;
    // The normalized origin is at the bottom, so the top edge comes from maxY: 0.8 gives 0.2 *
    // 260, or 52 pixels from the top.
    double top = (1.0 - o.boundingBox.maxY()) * kHeight;
    EXPECT_NEAR(left, ink.left, tolerance);
    EXPECT_NEAR(top, ink.top, tolerance);
    EXPECT_NEAR(o.boundingBox.width * kWidth, ink.width, tolerance);
    EXPECT_NEAR(o.boundingBox.height * kHeight, ink.height, tolerance);
  }

  // The canvas and the conversion back to pixels must use the same size, or every box comparison
  // shifts.
  static constexpr int kWidth = 900;
  static constexpr int kHeight = 260;
  fs::path dir_;
};

TEST_F(TesseractTextRecognizerTest, ReadsEnglishAndJapaneseLinesWithTheirBoxes) {
  const std::vector<Line> english = {{"Hello World 2024", "DejaVu-Sans", 30, 80, 44},
                                     {"The quick brown fox", "DejaVu-Sans", 60, 190, 44}};
  const std::vector<Line> japanese = {{"東京は晴れです", "Noto-Sans-CJK-JP", 30, 90, 56},
                                      {"ありがとうございます", "Noto-Sans-CJK-JP", 40, 200, 56}};
  ImageLoader loader;
  TesseractTextRecognizer recognizer;
  for (const auto& lines : {english, japanese}) {
    auto image = loader.load(render("text.png", lines));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, static_cast<std::size_t>(kWidth));
    RecognizeTextRequest request;
    // Both languages are on for both pictures, so English has to be read correctly even with
    // Japanese listed first.
    request.recognitionLanguages = {"ja-JP", "en-US"};
    recognizer.perform(request, *image);
    // Results are compared by index, so they must come in top-to-bottom order. The count is
    // asserted first to keep the indexing in range.
    ASSERT_EQ(request.results.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& o = request.results[i];
      ASSERT_FALSE(o.candidates.empty());
      EXPECT_EQ(o.topCandidates(1)[0].string, lines[i].text);
      EXPECT_GT(o.candidates[0].confidence, 0.5f);
      EXPECT_LE(o.candidates[0].confidence, 1.0f);
      // Each line is measured in a drawing of its own, because the trimmed area of the full
      // picture would span both lines.
      expectBox(o, inkBox(lines[i]));
    }
  }
}

TEST_F(TesseractTextRecognizerTest, BlankImagesAndUnreadableFilesAndUnknownLanguages) {
  ImageLoader loader;
  TesseractTextRecognizer recognizer;
  auto blank = loader.load(render("blank.png", {}));
  ASSERT_TRUE(blank);
  RecognizeTextRequest request;
  request.recognitionLanguages = {"ja-JP", "en-US"};
  recognizer.perform(request, *blank);
  EXPECT_TRUE(request.results.empty());

  std::ofstream((dir_ / "not-an-image.png").string()) << "plain text, not pixels";
  EXPECT_FALSE(loader.load((dir_ / "not-an-image.png").string()));
  EXPECT_FALSE(loader.load((dir_ / "missing.png").string()));
  EXPECT_FALSE(loader.load(dir_.string()));

  // The blank image was accepted above, so the exception here can only come from the language.
  RecognizeTextRequest klingon;
  klingon.recognitionLanguages = {"tlh"};
  EXPECT_THROW(recognizer.perform(klingon, *blank), VisionError);
}

TEST(TesseractLanguageTest, TagsMapToEngineLanguagesAndCjkSpacesAreJoined) {
  EXPECT_EQ(TesseractTextRecognizer::engineLanguage("ja-JP"), "jpn");
  EXPECT_EQ(TesseractTextRecognizer::engineLanguage("en-US"), "eng");
  // The script part of the tag matters here: Hant selects the traditional Chinese data.
  EXPECT_EQ(TesseractTextRecognizer::engineLanguage("zh-Hant-TW"), "chi_tra");
  EXPECT_EQ(TesseractTextRecognizer::engineLanguage("xx"), "");
  // Only spaces between two CJK characters are dropped. A space next to Latin text stays, and so
  // does a double space within it.
  EXPECT_EQ(joinCjkRuns("東 京 は 晴 れ"), "東京は晴れ");
  EXPECT_EQ(joinCjkRuns("Tokyo 東京 and Osaka"), "Tokyo 東京 and Osaka");
  EXPECT_EQ(joinCjkRuns("a  b"), "a  b");
}

}  // namespace
}  // namespace vision
