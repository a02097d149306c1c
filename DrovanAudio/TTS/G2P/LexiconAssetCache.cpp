#include "TTS/G2P/LexiconAssetCache.h"

#include <nlohmann/json.hpp>

#include "Logging/AppLogger.h"
#include "TTS/Shared/TTSError.h"
#include "foundation/FileManager.h"
#include "foundation/JsonValue.h"

namespace drovan {
namespace {

const AppLogger& logger() {
  static const AppLogger instance("LexiconAssetCache");
  return instance;
}

LexiconAssetCache::Table filteredTable(const foundation::JsonValue& object,
                                       const std::unordered_set<std::string>& allowedTokens) {
  if (!object.isObject()) object.throwTypeMismatch("dictionary");
  const auto members = object.members();
  LexiconAssetCache::Table table;
  table.reserve(members.size());
  for (const auto& [word, value] : members) {
    std::vector<std::string> kept;
    for (auto& token : value.as<std::vector<std::string>>()) {
      if (allowedTokens.contains(token)) kept.push_back(std::move(token));
    }
    table.insert_or_assign(word, std::move(kept));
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
  std::lock_guard lock(mutex_);
  if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) return;
  const auto file = kokoroDirectory / fileName;
  if (!foundation::FileManager::fileExists(file)) {
    throw TTSError::processingFailed("Missing lexicon cache (expected " + fileName + ")");
  }
  Table lower;
  Table caseSensitive;
  try {
    const auto json = foundation::parseJson(foundation::FileManager::readFile(file));
    const foundation::JsonValue root(json);
    if (!root.isObject()) root.throwTypeMismatch("dictionary");
    lower = filteredTable(root.member("lower"), allowedTokens);
    caseSensitive = filteredTable(root.member("caseSensitive"), allowedTokens);
  } catch (const platform::Error& error) {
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
  return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

}  // namespace drovan
