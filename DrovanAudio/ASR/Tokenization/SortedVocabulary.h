#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace drovan {

// Token id to piece, ordered by id: the vocabulary of the CTC and non-autoregressive
// recognizers (SenseVoice, Paraformer). The Parakeet path has its own unordered Vocabulary,
// the live recognizers, Canary and Cohere their Tokenizer.
using SortedVocabulary = std::map<int, std::string>;

// A bundle's "vocab.json": an array of strings (ids from 0 in order) or an object of decimal
// ids (an optional "+" sign) to strings; keys that are no id are skipped.
//
// Errors: the file's read error unchanged; ASRError.processingFailed "Failed to parse
// vocab.json (expected array or dict)" for anything else, text that is no JSON included.
struct SortedVocabularyFile {
  SortedVocabularyFile() = delete;

  static constexpr const char* fileName = "vocab.json";

  // Reads folder/"vocab.json".
  static SortedVocabulary load(const std::filesystem::path& folder);
  static SortedVocabulary parse(const std::string& json);
};

// Pieces of the ids the vocabulary holds (others skipped), joined, every "▁" a space, space
// separators and tabs trimmed at both ends.
std::string decodePieces(const std::vector<int>& ids, const SortedVocabulary& vocabulary);

}  // namespace drovan
