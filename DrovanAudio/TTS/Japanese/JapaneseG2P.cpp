#include "TTS/Japanese/JapaneseG2P.h"

#include "TTS/Shared/KokoroAneError.h"
#include "foundation/FileError.h"
#include "foundation/FileManager.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

JapaneseCutlet::WordList readWordList(const std::filesystem::path& url) {
  const std::string text = foundation::FileManager::readFile(url);
  if (!foundation::isValidUtf8(text)) {
    throw foundation::FileError(foundation::FileError::Code::fileReadCorruptFile,
                                "The file \"" + url.filename().string() +
                                    "\" couldn't be opened because it is not valid UTF-8 text.");
  }
  return JapaneseCutlet::makeWordList(text);
}

// White space and newlines (the White_Space property) off both ends; bad UTF-8 bytes read as
// U+FFFD.
std::string trimmed(std::string_view text) {
  const std::u32string scalars = foundation::unicodeScalars(text);
  std::size_t first = 0;
  std::size_t last = scalars.size();
  while (first < last && foundation::isWhitespace(scalars[first])) ++first;
  while (last > first && foundation::isWhitespace(scalars[last - 1])) --last;
  return foundation::utf8String(std::u32string_view(scalars).substr(first, last - first));
}

// The flags of the bytes `content` keeps of `text` (`content` is `text` trimmed): where `text`
// is well-formed, `content` is the stretch of it after the white space it begins with, the first
// place it is found (it begins with no white space). Nothing where the flags are not one a byte
// or the bytes were repaired.
std::vector<bool> trimmedFlags(std::string_view text, std::string_view content,
                               const std::vector<bool>& flags) {
  if (flags.size() != text.size() || !foundation::isValidUtf8(text)) return {};
  const std::size_t begin = text.find(content);
  if (begin == std::string_view::npos) return {};
  return std::vector<bool>(flags.begin() + std::ptrdiff_t(begin),
                           flags.begin() + std::ptrdiff_t(begin + content.size()));
}

}  // namespace

JapaneseG2P::JapaneseG2P(const std::filesystem::path& directory)
    : tokenizer_(std::make_shared<const JapaneseMecabDictionary>(directory)),
      dictionaryWords_(readWordList(directory / "ja_words.txt")) {}

std::string JapaneseG2P::phonemize(std::string_view text) { return phonemize(text, {}); }

std::string JapaneseG2P::phonemize(std::string_view text, const std::vector<bool>& verbalized) {
  std::lock_guard lock(mutex_);
  const std::string content = trimmed(text);
  if (content.empty()) {
    throw KokoroAneError::inputProcessingFailed("Japanese G2P received empty text.");
  }
  std::string phonemes = JapaneseCutlet::convert(content, tokenizer_, dictionaryWords_, workspace_,
                                                 trimmedFlags(text, content, verbalized));
  if (phonemes.empty()) {
    throw KokoroAneError::inputProcessingFailed("Japanese G2P produced no phonemes for '" +
                                                foundation::decodeUtf8Lossy(text) + "'.");
  }
  return phonemes;
}

}  // namespace drovan
