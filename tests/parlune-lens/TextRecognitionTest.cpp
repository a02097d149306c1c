/*
 * Checks how recognized text observations become the lines of an OCR result. A fake loader decides
 * which paths can be read and a fake recognizer returns scripted observations or a failure, while
 * keeping the last request for inspection. The tests follow the path from image to record, through
 * the coordinate change and into JSON, and check that either kind of failure ends as ok false.
 */
#include <gtest/gtest.h>

#include "Recognition/TextRecognition.h"
#include "Results/JsonEncoder.h"
#include "vision/FakeTextRecognizer.h"

namespace parlune::lens {
namespace {

// Empty text stands for an observation without candidates. Otherwise a weaker second candidate is
// added, so a result that does not come from the first one shows up.
vision::RecognizedTextObservation line(std::string text, vision::NormalizedRect box, float conf) {
  vision::RecognizedTextObservation o;
  o.boundingBox = box;
  if (!text.empty()) o.candidates = {{std::move(text), conf}, {"second", 0.1f}};
  return o;
}

TEST(TextRecognitionTest, LinesKeepOrderWithTopEdgeYAndWidenedConfidence) {
  vision::FakeImageLoader loader;
  loader.loadable = {"a.png"};
  vision::FakeTextRecognizer recognizer;
  // Boxes have their origin at the bottom left, while results measure y down from the top, so y
  // becomes 1 - y - height. For "bottom" that is 1 - 0.0 - 0.2 = 0.8, for "top" 1 - 0.75 - 0.25 =
  // 0. The lines keep the recognizer's order and are not sorted by position.
  recognizer.observations = {
      line("bottom", {0.1, 0.0, 0.5, 0.2}, 0.3f),
      line("", {0.1, 0.4, 0.5, 0.2}, 0.9f),  // no candidate: skipped
      line("top", {0.0, 0.75, 1.0, 0.25}, 1.0f),
  };
  OcrResult r = recognizeText("a.png", loader, recognizer);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0].text, "bottom");
  EXPECT_DOUBLE_EQ(r.lines[0].y + r.lines[0].height, 1.0);
  EXPECT_EQ(r.lines[1].text, "top");
  EXPECT_EQ(r.lines[1].y, 0.0);
  // The confidence is a float widened to double, so 0.3f is written with all the digits of its
  // real value.
  EXPECT_EQ(
      *encodeJSON(r),
      R"({"ok":true,"lines":[{"text":"bottom","x":0.1,"y":0.8,"width":0.5,"height":0.2,"confidence":0.30000001192092896},)"
      R"({"text":"top","x":0.0,"y":0.0,"width":1.0,"height":0.25,"confidence":1.0}]})");
  ASSERT_TRUE(recognizer.lastRequest);
  EXPECT_EQ(recognizer.lastRequest->recognitionLanguages,
            (std::vector<std::string>{"ja-JP", "en-US"}));
  EXPECT_EQ(recognizer.lastRequest->recognitionLevel,
            vision::RequestTextRecognitionLevel::accurate);
  EXPECT_TRUE(recognizer.lastRequest->usesLanguageCorrection);
}

TEST(TextRecognitionTest, FailuresBecomeOkFalseRecords) {
  vision::FakeImageLoader loader;
  loader.loadable = {"a.png"};
  vision::FakeTextRecognizer recognizer;
  OcrResult unreadable = recognizeText("b.png", loader, recognizer);
  EXPECT_FALSE(unreadable.ok);
  EXPECT_EQ(unreadable.error, "图片读不出来");
  // An image that cannot be loaded ends the call before the recognizer is asked.
  EXPECT_FALSE(recognizer.lastRequest);

  // The recognizer's own message is passed on unchanged as the error.
  recognizer.failure = "engine broke";
  OcrResult failed = recognizeText("a.png", loader, recognizer);
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.lines.empty());
  EXPECT_EQ(failed.error, "engine broke");
}

}  // namespace
}  // namespace parlune::lens
