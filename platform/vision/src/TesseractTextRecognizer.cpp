/*
 * Recognizes text lines in an image with Tesseract and stores them in the request. Language tags
 * are first mapped to engine names, the engine is then started with those names, falling back to
 * the languages that load, and each line found is converted to a normalized box and a cleaned text
 * with its confidence. Each call sets up its own engine, and the request's results are replaced
 * only once everything has succeeded.
 */
#include "vision/TesseractTextRecognizer.h"

#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "vision/VisionError.h"

namespace vision {
namespace {

struct LanguageName {
  const char* tag;
  const char* engine;
};
// The first match wins and a key also matches longer tags, so the specific Chinese entries must
// stay before plain "zh": otherwise "zh-hant" would give chi_sim.
constexpr LanguageName kLanguages[] = {
    {"ja", "jpn"},        {"en", "eng"},        {"zh-hans", "chi_sim"}, {"zh-hant", "chi_tra"},
    {"zh-cn", "chi_sim"}, {"zh-tw", "chi_tra"}, {"zh", "chi_sim"},      {"ko", "kor"},
    {"fr", "fra"},        {"de", "deu"},        {"es", "spa"},          {"it", "ita"},
    {"pt", "por"},        {"ru", "rus"},        {"nl", "nld"},          {"uk", "ukr"},
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Hangul syllables are outside these ranges, so the spaces between Korean words survive
// joinCjkRuns.
bool isCjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) ||  // kana
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x3000 && c <= 0x303F) ||  // CJK punctuation
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FFFF);
}

// Decodes one UTF-8 character at i (advancing i); invalid bytes decode as themselves.
char32_t decode(const std::string& s, std::size_t& i) {
  // The lead byte gives the length, and each further byte adds six bits: E3 81 82 starts as 3,
  // becomes 0xC1 and ends as 0x3042. A sequence cut off by the end of the string is read as one
  // byte, so the index always moves on and stays within the string.
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) n = 1;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return c;
}

// GetUTF8Text returns an array the caller must release with delete[], which the default
// unique_ptr<char> deleter would not do.
struct TextDeleter {
  void operator()(char* p) const { delete[] p; }
};

}  // namespace

std::string joinCjkRuns(const std::string& utf8) {
  struct Piece {
    std::string bytes;
    char32_t c;
  };
  // Each character keeps its original bytes, so whatever is not dropped is copied out unchanged.
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t start = i;
    char32_t c = decode(utf8, i);
    pieces.push_back({utf8.substr(start, i - start), c});
  }
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].c == U' ' && i > 0 && isCjk(pieces[i - 1].c)) {
      std::size_t j = i;
      while (j < pieces.size() && pieces[j].c == U' ') ++j;
      // The whole run of spaces is dropped only with CJK on both sides: "日 本 A" becomes "日本 A".
      // Setting i to j - 1 lets the loop's increment land on the next character.
      if (j < pieces.size() && isCjk(pieces[j].c)) {
        i = j - 1;
        continue;
      }
    }
    out += pieces[i].bytes;
  }
  return out;
}

TesseractTextRecognizer::TesseractTextRecognizer(std::string dataPath)
    : dataPath_(std::move(dataPath)) {}

std::string TesseractTextRecognizer::engineLanguage(const std::string& tag) {
  std::string t = lower(tag);
  for (const auto& l : kLanguages) {
    std::string key = l.tag;
    // The hyphen keeps a key from matching an unrelated longer tag: "ja-JP" matches "ja", but
    // "jav" does not.
    if (t == key || t.rfind(key + "-", 0) == 0) return l.engine;
  }
  return {};
}

void TesseractTextRecognizer::perform(RecognizeTextRequest& request, const CGImage& image) {
  if (!image.pixels) throw VisionError(VisionError::Code::invalidImage, "图片没有像素数据");
  std::vector<std::string> languages;
  for (const auto& tag : request.recognitionLanguages) {
    std::string name = engineLanguage(tag);
    // Duplicates are dropped and the order is kept: "ja-JP", "en-US", "en-GB" become jpn and eng,
    // joined as "jpn+eng" for the engine.
    if (!name.empty() && std::find(languages.begin(), languages.end(), name) == languages.end()) {
      languages.push_back(name);
    }
  }
  if (languages.empty()) {
    throw VisionError(VisionError::Code::unsupportedLanguage, "不支持所请求的识别语言");
  }

  std::vector<std::string> names{"debug_file"};
  std::vector<std::string> values{"/dev/null"};
  // The dictionaries are loaded during Init, so these switches must be passed to it; setting them
  // afterwards would have no effect.
  if (!request.usesLanguageCorrection) {
    for (const char* dawg : {"load_system_dawg", "load_freq_dawg"}) {
      names.emplace_back(dawg);
      values.emplace_back("0");
    }
  }
  auto oem = request.recognitionLevel == RequestTextRecognitionLevel::accurate
                 ? tesseract::OEM_LSTM_ONLY
                 : tesseract::OEM_DEFAULT;
  const char* dataPath = dataPath_.empty() ? nullptr : dataPath_.c_str();
  auto initWith = [&](tesseract::TessBaseAPI& api, const std::vector<std::string>& langs) {
    std::string joined;
    for (const auto& l : langs) joined += (joined.empty() ? "" : "+") + l;
    return api.Init(dataPath, joined.c_str(), oem, nullptr, 0, &names, &values, false) == 0;
  };

  // The engine asks for a fixed number of worker threads; on a busy machine they spin
  // against each other and recognition slows down twentyfold. Let the thread runtime size
  // each team by the free processors instead.
  omp_set_dynamic(1);

  tesseract::TessBaseAPI api;
  api.SetVariable("debug_file", "/dev/null");
  if (!initWith(api, languages)) {
    // Use the languages whose data is installed rather than fail on one missing file.
    std::vector<std::string> available;
    // Each language is tried alone in a separate engine, so one that fails to load does not affect
    // the others; the requested order is kept.
    for (const auto& l : languages) {
      tesseract::TessBaseAPI probe;
      probe.SetVariable("debug_file", "/dev/null");
      if (initWith(probe, {l})) available.push_back(l);
    }
    if (available.empty() || !initWith(api, available)) {
      throw VisionError(VisionError::Code::unsupportedLanguage, "找不到文字识别的语言数据");
    }
  }
  api.SetPageSegMode(tesseract::PSM_AUTO);
  api.SetImage(image.pixels.get());
  if (api.Recognize(nullptr) != 0) {
    throw VisionError(VisionError::Code::internalError, "文字识别失败");
  }

  // The boxes are divided by these sizes, so they must be nonzero and match the pixel data.
  const double width = static_cast<double>(image.width);
  const double height = static_cast<double>(image.height);
  std::vector<RecognizedTextObservation> results;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    do {
      // In a do-while loop, continue jumps to the condition, so Next still moves to the following
      // line.
      if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
      int left = 0, top = 0, right = 0, bottom = 0;
      if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
      RecognizedTextObservation observation;
      observation.boundingBox.x = left / width;
      // The engine measures down from the top, the result up from the bottom: in an image 1000
      // high, top 100 and bottom 150 give y 0.85 and height 0.05.
      observation.boundingBox.y = 1.0 - bottom / height;
      observation.boundingBox.width = (right - left) / width;
      observation.boundingBox.height = (bottom - top) / height;
      std::unique_ptr<char, TextDeleter> raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      std::string text = raw ? std::string(raw.get()) : std::string();
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
      text = joinCjkRuns(text);
      if (!text.empty()) {
        // The engine reports 0 to 100, so 87 becomes 0.87; the clamp keeps values outside that
        // range within 0 to 1.
        float confidence = it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f;
        confidence = std::clamp(confidence, 0.0f, 1.0f);
        observation.candidates.push_back({text, confidence});
      }
      // A line whose text is empty after trimming is still reported, with its box and no
      // candidates.
      results.push_back(std::move(observation));
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  api.End();
  request.results = std::move(results);
}

}  // namespace vision
