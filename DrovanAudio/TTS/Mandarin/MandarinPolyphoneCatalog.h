#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Error.h"

namespace drovan {

// The label space of the polyphone model, read from "POLYPHONIC_CHARS.txt": one line per
// (character, bopomofo label). Labels sort by Unicode scalars; a label's position is the
// model's class index. Character keys compare under canonical equivalence. Immutable once
// built and shared freely between threads.
class MandarinPolyphoneCatalog {
 public:
  class LoadError : public platform::Error {
   public:
    enum class Kind { malformed };
    static LoadError malformed(const std::string& message);
    Kind errorCase() const noexcept { return Kind::malformed; }
    const std::string& message() const noexcept { return message_; }

   private:
    explicit LoadError(std::string message);
    std::string message_;
  };

  MandarinPolyphoneCatalog() = default;
  // Throws LoadError at the first malformed line.
  explicit MandarinPolyphoneCatalog(std::string_view text);
  // Reads the file as UTF-8; file and decoding errors pass through as foundation::FileError.
  static MandarinPolyphoneCatalog load(const std::filesystem::path& fileURL);

  const std::vector<std::string>& chars() const noexcept { return chars_; }
  const std::vector<std::string>& labels() const noexcept { return labels_; }
  // Keyed by the NFC form of each character.
  const std::unordered_map<std::string, std::vector<int>>& candidatesByChar() const noexcept {
    return candidatesByChar_;
  }
  const std::unordered_map<std::string, int>& charIndex() const noexcept { return charIndex_; }

  const std::vector<int>* candidates(std::string_view character) const;
  std::optional<int> index(std::string_view character) const;
  std::optional<std::string> bopomofo(long label) const;
  std::optional<std::string> bopomofoDigitForm(long label) const;

  // "ㄉㄟ3" stays; a final bopomofo tone mark becomes its digit; anything else gets "1".
  static std::string toneDigitForm(std::string_view label);

 private:
  std::vector<std::string> chars_;
  std::vector<std::string> labels_;
  std::unordered_map<std::string, std::vector<int>> candidatesByChar_;
  std::unordered_map<std::string, int> charIndex_;
};

}  // namespace drovan
