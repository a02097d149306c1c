#include "TTS/Text/NemoTextNormalizer.h"

#include <array>
#include <vector>

#include "foundation/Unicode.h"
#include "nemo_text_processing.h"

namespace drovan::NemoTextNormalizer {
namespace {

constexpr std::array<std::string_view, 7> codes = {"en", "zh", "ja", "fr", "es", "de", "hi"};

std::optional<std::string> handOver(const std::string& piece, std::string_view code,
                                    const Library& library) {
  char* result = library.normalize(piece.c_str(), std::string(code).c_str());
  if (result == nullptr) return std::nullopt;
  std::string text = foundation::decodeUtf8Lossy(result);
  library.release(result);
  return text;
}

}  // namespace

std::string_view rawValue(Language language) noexcept {
  return codes[static_cast<std::size_t>(language)];
}

std::optional<Language> fromRawValue(std::string_view code) {
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] == code) return static_cast<Language>(i);
  }
  return std::nullopt;
}

Library Library::fst() { return {&nemo_tn_fst, &nemo_free_string}; }

std::optional<std::string> libraryNormalize(std::string_view text, Language language,
                                            const Library& library) {
  const auto code = rawValue(language);
  if (text.find('\0') == std::string_view::npos) {
    return handOver(std::string(text), code, library);
  }
  std::string joined;
  bool anyCameBack = false;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\0', start);
    const std::string piece(
        text.substr(start, end == std::string_view::npos ? text.size() - start : end - start));
    if (!piece.empty()) {
      if (auto normalized = handOver(piece, code, library)) {
        joined += *normalized;
        anyCameBack = true;
      } else {
        joined += piece;
      }
    }
    if (end == std::string_view::npos) break;
    joined += '\0';
    start = end + 1;
  }
  if (!anyCameBack) return std::nullopt;
  return joined;
}

std::string normalize(std::string_view text, Language language) {
  if (auto normalized = libraryNormalize(text, language)) return *normalized;
  return std::string(text);
}

}  // namespace drovan::NemoTextNormalizer
