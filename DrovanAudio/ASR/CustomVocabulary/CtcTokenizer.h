#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ASR/CustomVocabulary/BpeTokenizer.h"
#include "platform/Error.h"

namespace drovan {

// Turns term texts into token ids of the CTC model's vocabulary: the BPE tokenizer of the CTC
// bundle's "tokenizer.json", with the word-boundary convention used for terms. Immutable and
// cheap to copy (the BPE tables are shared); encode from any thread.
class CtcTokenizer {
 public:
  class Error : public platform::Error {
   public:
    enum class Case {
      tokenizerNotFound,
      missingFile,
      initializationFailed,
      applicationSupportNotFound
    };
    static constexpr const char* errorDomain = "DrovanAudio.CtcTokenizer.Error";
    static Error tokenizerNotFound(const std::filesystem::path& folder);
    static Error missingFile(const std::string& name, const std::filesystem::path& folder);
    static Error initializationFailed(const std::string& underlyingDescription);
    static Error applicationSupportNotFound();
    Case errorCase() const noexcept { return case_; }

   private:
    Error(Case c, std::string description);
    Case case_;
  };

  // From defaultModelDirectory(); throws Error.
  static CtcTokenizer load();
  // "tokenizer.json" in `folder`; a missing file is tokenizerNotFound, any failure to read
  // it initializationFailed.
  static CtcTokenizer load(const std::filesystem::path& folder);
  // Application Support/DrovanAudio/Models/parakeet-ctc-110m-coreml, whatever variant is in
  // use elsewhere; nothing is created.
  static std::filesystem::path defaultModelDirectory();

  // With the word-boundary mark in front: never empty.
  std::vector<int> encode(std::string_view text) const;
  std::vector<int> encodeWithoutBoundary(std::string_view text) const;
  // The marked encoding, then the unmarked one when it differs.
  std::vector<std::vector<int>> encodeVariants(std::string_view text) const;

  const BpeTokenizer& bpeTokenizer() const noexcept { return *bpeTokenizer_; }

 private:
  explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> tokenizer)
      : bpeTokenizer_(std::move(tokenizer)) {}
  std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

}  // namespace drovan
