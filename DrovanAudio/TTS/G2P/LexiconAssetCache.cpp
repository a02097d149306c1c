/*
 * Reads a pronunciation lexicon from a JSON file into two tables, keeping only the tokens the
 * caller allows. A load builds both tables in locals and moves them into the members once both are
 * complete, so readers do not meet half a lexicon. Loading and reading take the same mutex, so the
 * two tables handed out belong together.
 */
#include "TTS/G2P/LexiconAssetCache.h"

#include <nlohmann/json.hpp>

#include "Shared/Logging/AppLogger.h"
#include "TTS/Shared/TTSError.h"
#include "foundation/FileError.h"
#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/JsonValue.h"

namespace drovan {
namespace {

const AppLogger& logger() {
  static const AppLogger instance("LexiconAssetCache");
  return instance;
}

// Converts one JSON object to a table. With k and t allowed, a word listed as [k, æ, t] is stored
// as [k, t]; a word that loses all its tokens still gets an entry.
LexiconAssetCache::Table filteredTable(const foundation::JsonValue& object,
                                       const std::unordered_set<std::string>& allowedTokens) {
  if (!object.isObject()) object.throwTypeMismatch("dictionary");
  // The members are read in place: a lexicon has hundreds of thousands of words, and a view
  // with its own path per word and token would copy each of them again.
  const foundation::Json& members = object.raw();
  LexiconAssetCache::Table table;
  table.reserve(members.size());
  for (auto it = members.begin(); it != members.end(); ++it) {
    const foundation::Json& tokens = it.value();
    std::vector<std::string> kept;
    bool allStrings = tokens.is_array();
    if (allStrings) {
      for (const auto& token : tokens) {
        if (!token.is_string()) {
          allStrings = false;
          break;
        }
        if (allowedTokens.contains(token.get_ref<const std::string&>())) {
          kept.push_back(token.get_ref<const std::string&>());
        }
      }
    }
    // Anything but a list of strings fails with the decoder's error, which names the word.
    if (!allStrings) object.member(it.key()).as<std::vector<std::string>>();
    table.insert_or_assign(it.key(), std::move(kept));
  }
  return table;
}

}  // namespace

std::string LexiconAssetCache::englishFileName(bool british) {
  return british ? "gb_lexicon_cache.json" : "us_lexicon_cache.json";
}

void LexiconAssetCache::ensureLoaded(const std::filesystem::path& kokoroDirectory,
                                     const std::unordered_set<std::string>& allowedTokens,
                                     const std::string& fileName) {
  // Held through the whole read and parse, so a second caller waits and then finds the tables
  // loaded instead of reading the file again.
  std::lock_guard lock(mutex_);
  if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) return;
  const auto file = kokoroDirectory / fileName;
  // Tested ahead of the try block, whose handler empties the tables; a missing file must leave
  // them alone.
  if (!foundation::FileManager::fileExists(file)) {
    throw TTSError::processingFailed("Missing lexicon cache (expected " + fileName + ")");
  }
  Table lower;
  Table caseSensitive;
  try {
    // A pipe or a device would block the read for ever (or never end): only a file is read.
    std::error_code ec;
    // With an error code the test answers false instead of throwing, so a failed status query ends
    // in the same error as a wrong file type.
    if (!std::filesystem::is_regular_file(file, ec)) {
      throw foundation::FileError(foundation::FileError::Code::fileReadUnknown,
                                  file.string() + " is not a regular file");
    }
    const auto json = [&] {
      try {
        return foundation::parseJson(foundation::FileManager::readFile(file));
      } catch (const foundation::JsonError& error) {
        throw error.inFile(file);
      }
    }();
    const foundation::JsonValue root(json);
    if (!root.isObject()) root.throwTypeMismatch("dictionary");
    lower = filteredTable(root.member("lower"), allowedTokens);
    caseSensitive = filteredTable(root.member("caseSensitive"), allowedTokens);
  } catch (const platform::Error& error) {
    // The flag is reset with the tables so that the next call tries the file again.
    wordToPhonemes_.clear();
    caseSensitiveWordToPhonemes_.clear();
    isLoaded_ = false;
    throw TTSError::processingFailed("Failed to load lexicon cache: " + error.description());
  }
  if (lower.empty()) {
    throw TTSError::processingFailed(fileName + " had no entries within the allowed token set");
  }
  const auto count = lower.size();
  wordToPhonemes_ = std::move(lower);
  caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
  isLoaded_ = true;
  logger().info("Loaded lexicon cache: " + std::to_string(count) + " entries");
}

LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
  std::lock_guard lock(mutex_);
  // Both tables are copied while the lock is held; the caller's copy does not change with a later
  // load.
  return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

}  // namespace drovan
