#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace drovan {

class Tokenizer;

// Text of a run of multilingual token ids, and the language its first language tag names.
struct NemotronMultilingualDecoded {
  std::string text;
  std::optional<std::string> detectedLanguage;
};

// The multilingual Nemotron vocabulary ("tokenizer.json", decimal ids to pieces) with the ids
// of its language-tag tokens ("<de>", "<ja>", …). Language tags never reach the text; the
// first one with a piece names the detected language.
//
// Immutable after construction; one instance is shared by every recognizer loaded from the
// same preloaded model set.
//
// Errors: those of Tokenizer (the file's read error, the JSON reader's error,
// ASRError.processingFailed when the top level is not an object of strings), unchanged.
class NemotronMultilingualTokenizer {
 public:
  using Id = std::int64_t;

  NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                std::set<Id> langTagTokenIds);

  const Tokenizer& base() const { return *base_; }
  const std::set<Id>& langTagTokenIds() const { return langTagTokenIds_; }

  // Pieces of the ids that are not language tags, every "▁" a blank, space separators trimmed
  // at both ends and runs of blanks made one; the first tag id with a piece gives the language.
  NemotronMultilingualDecoded decode(std::span<const Id> ids) const;
  std::optional<std::string> rawToken(Id id) const;
  // The tag id whose piece is "<" + language + ">" (case as given), if any.
  std::optional<Id> langTagTokenId(std::string_view language) const;
  // "<de>" gives "de"; a piece not in angle brackets (or a single character) is returned as is.
  static std::string languageCode(std::string_view tagPiece);

 private:
  std::shared_ptr<const Tokenizer> base_;
  std::set<Id> langTagTokenIds_;
};

}  // namespace drovan
