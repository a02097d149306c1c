#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Error.h"

namespace drovan {

// The Mandarin pronunciation dictionary: readings of single characters ("pinyin_single.bin")
// and the syllables of phrases ("pinyin_phrases.bin"). Both files are headerless runs of
// little-endian records; readings are length-prefixed UTF-8 (one byte of length). Immutable
// once built.
class MandarinPinyinDict {
 public:
  class LoadError : public platform::Error {
   public:
    enum class Kind { truncated };
    // "Mandarin G2P dict <name> is truncated"
    static LoadError truncated(const std::string& name);
    Kind errorCase() const noexcept { return Kind::truncated; }
    const std::string& name() const noexcept { return name_; }

   private:
    explicit LoadError(std::string name);
    std::string name_;
  };

  using Phrases = std::unordered_map<std::string, std::vector<std::string>>;
  using Singles = std::unordered_map<std::uint32_t, std::vector<std::string>>;

  // Phrase keys are stored and looked up in NFC.
  MandarinPinyinDict(const Phrases& phrases, Singles singles);

  // Reads and decodes the singles file, then the phrases file; file errors pass through.
  static MandarinPinyinDict load(const std::filesystem::path& singlesURL,
                                 const std::filesystem::path& phrasesURL);
  static Singles parseSingles(std::string_view bytes);
  static Phrases parsePhrases(std::string_view bytes);

  const Phrases& phrases() const noexcept { return phrases_; }
  const Singles& singles() const noexcept { return singles_; }
  int maxPhraseCharCount() const noexcept { return maxPhraseCharCount_; }

  const std::vector<std::string>* phrase(std::string_view text) const;
  const std::vector<std::string>* single(std::uint32_t scalar) const;

 private:
  Phrases phrases_;
  Singles singles_;
  int maxPhraseCharCount_ = 1;
};

}  // namespace drovan
