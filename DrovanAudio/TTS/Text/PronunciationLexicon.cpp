/*
 * Loads word-to-pronunciation tables from a JSON cache file and looks words up in them. Every way
 * in, the constructor as well as load(), brings keys to NFC, and lookup() normalises the word the
 * same way, so both sides compare byte for byte. lookup() is static and works on the tables handed
 * to it, trying the case-sensitive one first.
 */
#include "TTS/Text/PronunciationLexicon.h"

#include <nlohmann/json.hpp>

#include "TTS/Shared/KokoroAneError.h"
#include "foundation/FileManager.h"
#include "foundation/JsonValue.h"
#include "foundation/Unicode.h"
#include "platform/Error.h"

namespace drovan {
namespace {

// Carries the reason a payload was refused. It derives from platform::Error so that the handler in
// load() catches it and puts its description into the final message.
class PayloadError : public platform::Error {
 public:
  explicit PayloadError(std::string text) : platform::Error("PronunciationLexicon", 0, text) {}
};

// Map keys are const and have to be rebuilt, but the values can be moved. If two keys become equal
// under NFC, the one visited later wins, and an unordered map promises no order.
PronunciationLexicon::Table nfcTable(PronunciationLexicon::Table table) {
  PronunciationLexicon::Table out;
  out.reserve(table.size());
  for (auto& [key, value] : table) out.insert_or_assign(foundation::nfc(key), std::move(value));
  return out;
}

// Joins the pieces of each word, so ["bo", "n"] is stored as "bon". An empty array is accepted and
// stores an empty pronunciation; one element that is not a string refuses the whole table.
PronunciationLexicon::Table joinedTable(const foundation::Json& object, const char* member) {
  if (!object.is_object()) {
    throw PayloadError(std::string("\"") + member + "\" is not an object of string arrays");
  }
  PronunciationLexicon::Table table;
  table.reserve(object.size());
  for (const auto& [word, pieces] : object.items()) {
    if (!pieces.is_array()) {
      throw PayloadError(std::string("\"") + member + "\" entry \"" + word +
                         "\" is not an array of strings");
    }
    std::string joined;
    for (const auto& piece : pieces) {
      if (!piece.is_string()) {
        throw PayloadError(std::string("\"") + member + "\" entry \"" + word +
                           "\" is not an array of strings");
      }
      joined += piece.get_ref<const std::string&>();
    }
    table.insert_or_assign(foundation::nfc(word), std::move(joined));
  }
  return table;
}

}  // namespace

PronunciationLexicon::PronunciationLexicon(Table lowerTable, Table caseSensitiveTable,
                                           std::unordered_set<std::string> hAspire)
    : lower(nfcTable(std::move(lowerTable))),
      caseSensitive(nfcTable(std::move(caseSensitiveTable))) {
  for (const auto& word : hAspire) hAspireWords.insert(foundation::nfc(word));
}

// A function-local static, built on first use; C++ makes that initialisation thread-safe.
const PronunciationLexicon& PronunciationLexicon::empty() {
  static const PronunciationLexicon instance;
  return instance;
}

PronunciationLexicon PronunciationLexicon::load(const std::filesystem::path& url) {
  try {
    const auto document = foundation::parseJson(foundation::FileManager::readFile(url));
    if (!document.is_object()) throw PayloadError("top level is not an object");
    // "lower" is the one required member. For the two optional ones below, an explicit null counts
    // the same as being absent.
    const auto lowerIt = document.find("lower");
    if (lowerIt == document.end()) throw PayloadError("missing \"lower\"");
    PronunciationLexicon lexicon;
    lexicon.lower = joinedTable(*lowerIt, "lower");
    if (auto it = document.find("caseSensitive"); it != document.end() && !it->is_null()) {
      lexicon.caseSensitive = joinedTable(*it, "caseSensitive");
    }
    if (auto it = document.find("hAspire"); it != document.end() && !it->is_null()) {
      if (!it->is_array()) throw PayloadError("\"hAspire\" is not an array of strings");
      for (const auto& word : *it) {
        if (!word.is_string()) throw PayloadError("\"hAspire\" is not an array of strings");
        lexicon.hAspireWords.insert(foundation::nfc(word.get_ref<const std::string&>()));
      }
    }
    return lexicon;
  } catch (const platform::Error& error) {
    // Every platform::Error raised above ends here, while exceptions of other types pass through.
    // The lexicon is a local, so a failure never exposes a half-filled one.
    throw KokoroAneError::inputProcessingFailed(
        "Failed to load lexicon cache " + url.filename().string() + ": " + error.description());
  }
}

std::optional<std::string> PronunciationLexicon::lookup(std::string_view word, const Table& entries,
                                                        const Table& caseSensitiveEntries) {
  if (caseSensitiveEntries.empty() && entries.empty()) return std::nullopt;
  const auto key = foundation::nfc(word);
  if (!caseSensitiveEntries.empty()) {
    if (auto it = caseSensitiveEntries.find(key); it != caseSensitiveEntries.end()) {
      return it->second;
    }
  }
  if (!entries.empty()) {
    // Lower-casing does not guarantee NFC, hence the second normalisation. Only the lower-cased
    // word is sought here, so `entries` needs lower-case keys.
    if (auto it = entries.find(foundation::nfc(foundation::lowercased(key))); it != entries.end()) {
      return it->second;
    }
  }
  return std::nullopt;
}

}  // namespace drovan
