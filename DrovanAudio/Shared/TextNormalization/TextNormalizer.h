#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "naturallanguage/LexicalTagger.h"

namespace drovan {

// The toolkit's face of the text normalization library (reached only through its nemo_
// functions). Custom rules live in the library and are shared by every instance.
class TextNormalizer {
 public:
  using LibraryFunction = char* (*)(const char*);

  struct ProtectedText {
    std::string text;
    // Placeholder (one private-use character) and the word it stands for, as typed.
    std::vector<std::pair<std::string, std::string>> placeholders;
  };

  TextNormalizer();
  explicit TextNormalizer(std::shared_ptr<const nl::LexicalTagger> tagger);

  static TextNormalizer& shared();

  const bool isNativeAvailable = true;
  bool isTnAvailable() const { return true; }

  std::string normalize(std::string_view text) const;
  std::string tnNormalize(std::string_view text) const;
  std::string tnNormalizeSentence(std::string_view text) const;
  std::string normalizeSentence(std::string_view text) const;
  std::string normalizeSentence(std::string_view text, uint32_t maxSpanTokens) const;

  // A recognition result with its text normalized as normalizeSentence does it; the very
  // same result when nothing changes. Token timings are kept as they were, metrics dropped.
  template <class Result>
  requires requires(Result r) {
    r.text;
    r.performanceMetrics;
  }
  Result normalize(const Result& result) const {
    auto normalized = normalizedSentence(result.text, std::nullopt);
    if (!normalized || *normalized == result.text) return result;
    Result copy = result;
    copy.text = std::move(*normalized);
    copy.performanceMetrics.reset();
    return copy;
  }

  void addRule(std::string_view spoken, std::string_view written) const;
  bool removeRule(std::string_view spoken) const;
  void clearRules() const;
  int64_t ruleCount() const;
  std::optional<std::string> version() const;

  // One library call: the decoded result, or the input itself when the library gives none.
  static std::string callNormalizer(std::string_view text, LibraryFunction function);
  // Hides spoken-punctuation words used as ordinary words behind private-use placeholders.
  ProtectedText protectSpokenPunctuation(std::string_view text) const;
  static std::string restore(std::string text, const ProtectedText& protection);

 private:
  // Protection, the library's sentence normalization and restoration; nothing when the
  // library gives no result. Without a span the plain sentence function is used.
  std::optional<std::string> normalizedSentence(std::string_view text,
                                                std::optional<uint32_t> maxSpanTokens) const;

  std::shared_ptr<const nl::LexicalTagger> tagger_;
};

}  // namespace drovan
