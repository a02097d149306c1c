#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace drovan {

// The pronunciation lexicon of the French and Spanish front ends (Kokoro names it
// KokoroAneLexicon), read from a lexicon cache
// file ("fr_lexicon_cache.json", "es_lexicon_cache.json"):
//   {"lower": {word: [piece, …]}, "caseSensitive": {…} (optional), "hAspire": [word, …]
//   (optional)}
// Each word's pieces are joined without separator at load. Keys stay as written in the file
// (not lower-cased) and are held in NFC, so canonically equivalent spellings are one key.
// Immutable after loading; share it freely.
struct PronunciationLexicon {
  using Table = std::unordered_map<std::string, std::string>;

  Table lower;
  Table caseSensitive;
  std::unordered_set<std::string> hAspireWords;

  PronunciationLexicon() = default;
  // Keys and members are brought to NFC.
  PronunciationLexicon(Table lower, Table caseSensitive,
                       std::unordered_set<std::string> hAspireWords);

  static const PronunciationLexicon& empty();

  // Throws KokoroAneError inputProcessingFailed "Failed to load lexicon cache <file name>:
  // <reason>" for an unreadable or malformed file.
  static PronunciationLexicon load(const std::filesystem::path& url);

  // The exact written form in `caseSensitiveEntries`, else the lower-cased word in `entries`.
  static std::optional<std::string> lookup(std::string_view word, const Table& entries,
                                           const Table& caseSensitiveEntries);
};

}  // namespace drovan
