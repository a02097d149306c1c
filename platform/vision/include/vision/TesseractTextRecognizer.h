#pragma once

#include <string>
#include <vector>

#include "vision/TextRecognizer.h"

namespace vision {

// Text recognition with the Tesseract engine. Languages are BCP 47 tags mapped to the
// engine's language data ("ja-JP" to jpn, "en-US" to eng, ...); tags without data are
// left out, and a request none of whose languages has data fails. Each observation is
// one text line, its box converted to normalized lower-left coordinates, its confidence
// the engine's line confidence scaled to 0..1. Language correction is the engine's
// dictionary, which it otherwise leaves out.
class TesseractTextRecognizer : public TextRecognizer {
 public:
  // `dataPath` is the language-data folder; empty means the engine's own default.
  explicit TesseractTextRecognizer(std::string dataPath = {});
  void perform(RecognizeTextRequest& request, const CGImage& image) override;

  // The engine's name for a BCP 47 tag, or empty when there is none.
  static std::string engineLanguage(const std::string& tag);

 private:
  std::string dataPath_;
};

// Removes the spaces the engine puts between two ideographic or kana characters, which
// written Chinese and Japanese do not have.
std::string joinCjkRuns(const std::string& utf8);

}  // namespace vision
