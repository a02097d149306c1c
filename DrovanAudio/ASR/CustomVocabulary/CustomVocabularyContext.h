#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ASR/CustomVocabulary/ContextBiasingConstants.h"
#include "ASR/CustomVocabulary/CtcModels.h"
#include "ASR/CustomVocabulary/CustomVocabularyTerm.h"

namespace drovan {

class CtcTokenizer;

// A custom vocabulary: the terms in file order and the thresholds that govern how eagerly
// they are brought into a transcript. Loaded from a JSON document or the simple text format
// (one term a line, "term: alias, alias", "#" comments); every term text and alias is
// sanitized on the way in.
//
// Loaders throw the file readers' errors (foundation::FileError) and JSON errors
// (foundation::JsonError); sanitization and token attachment never fail.
struct CustomVocabularyContext {
  std::vector<CustomVocabularyTerm> terms;
  float alpha = ContextBiasingConstants::defaultAlpha;
  float minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore;
  float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;
  float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;
  std::int64_t minTermLength = 3;

  struct Sanitized {
    std::string text;
    std::vector<std::string> warnings;
  };
  struct AttachedTokens;
  struct WithCtcModels;

  static CustomVocabularyContext load(const std::filesystem::path& file);
  static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);
  // JSON when the first byte other than space, tab, LF and CR is "{", else the simple format.
  static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& file);

  // Loads the variant's CTC models (downloading them into the default folder when missing),
  // the vocabulary file, and the tokenizer of that folder; every term is encoded afresh: its
  // file token ids are dropped and its CTC ids recomputed. Throws the errors of each step.
  static WithCtcModels loadWithCtcTokens(const std::string& path, CtcModelVariant ctcVariant);

  // Encodes every term without CTC ids (absent or empty) with `tokenizer.encode`.
  AttachedTokens attachingCtcTokenIds(const CtcTokenizer& tokenizer) const;

  // Removes white space and line breaks from a text holding control or format characters, and
  // reports diacritics, digits and characters outside letters, marks, spaces, "-" and "'".
  // Never trims otherwise.
  static Sanitized sanitize(std::string_view text);
};

struct CustomVocabularyContext::AttachedTokens {
  CustomVocabularyContext vocabulary;
  std::int64_t tokenizedCount = 0;
  std::vector<std::string> droppedTerms;
};

struct CustomVocabularyContext::WithCtcModels {
  CustomVocabularyContext vocab;
  CtcModels models;
};

}  // namespace drovan
