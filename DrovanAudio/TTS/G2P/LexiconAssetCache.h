#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace drovan {

// An English pronunciation lexicon held in memory for a synthesizer: words to phoneme
// tokens, read once from a lexicon cache file ("us_lexicon_cache.json" or
// "gb_lexicon_cache.json": {"lower": {word: [token, …]}, "caseSensitive": {…}}) with every
// token list reduced to the tokens the caller's model knows. Calls are serialized.
//
// Errors are TTSError::processingFailed: "Missing lexicon cache (expected <file>)" and
// "<file> had no entries within the allowed token set" leave earlier tables in place; a
// file that cannot be read or decoded empties both tables ("Failed to load lexicon cache:
// <reason>").
class LexiconAssetCache {
 public:
  using Table = std::unordered_map<std::string, std::vector<std::string>>;
  struct Lexicons {
    Table word;           // lower-case words
    Table caseSensitive;  // exact written forms
  };

  LexiconAssetCache() = default;

  static std::string englishFileName(bool british);

  // Loads `kokoroDirectory / fileName` unless a load already succeeded with a non-empty
  // case-sensitive table. Every word is kept, its tokens filtered by `allowedTokens` in file
  // order (a word may end up with no tokens).
  void ensureLoaded(const std::filesystem::path& kokoroDirectory,
                    const std::unordered_set<std::string>& allowedTokens,
                    const std::string& fileName);
  // The tables as they stand (empty before the first successful load).
  Lexicons lexicons() const;

 private:
  mutable std::mutex mutex_;
  Table wordToPhonemes_;
  Table caseSensitiveWordToPhonemes_;
  bool isLoaded_ = false;
};

}  // namespace drovan
