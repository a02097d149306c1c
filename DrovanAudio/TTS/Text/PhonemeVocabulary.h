#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace drovan {

// A phoneme vocabulary in the Kokoro alphabet, which Kokoro and Orvessa both speak: one phoneme
// symbol (one character, UTF-8, NFC) to the id the models take. Read from a model folder's
// "vocab.json", a JSON object of symbol → whole number. An immutable value; share it between
// threads freely.
//
// Members whose name is not exactly one character, or whose value is not a whole number
// within the signed 32-bit range, are skipped without a message (a value outside 32 bits is
// never wrapped). Of two members naming the same symbol the later one wins.
//
// Errors are TTSError: modelNotFound (the file's path) when there is no file, nothing read;
// processingFailed "vocab.json at <path> is malformed: expected top-level JSON object";
// processingFailed "phoneme sequence has <n> characters (max 510)." from encode(). File and
// JSON syntax errors pass through unchanged.
class PhonemeVocabulary {
 public:
  using Map = std::unordered_map<std::string, std::int32_t>;

  // The longest phoneme string encode() takes, in Unicode scalars, and the id written before
  // and after every encoded string.
  static constexpr int maxPhonemeLength = 510;
  static constexpr std::int32_t boundaryId = 0;
  // Why a document whose top level is not an object is refused.
  static constexpr const char* notAnObjectReason = "expected top-level JSON object";

  PhonemeVocabulary() = default;
  explicit PhonemeVocabulary(Map map);

  const Map& map() const noexcept { return map_; }

  static PhonemeVocabulary load(const std::filesystem::path& url);
  static Map parseVocabFile(const std::filesystem::path& url);
  // The same rules over a document already in memory; `url` only names it in errors.
  static Map parseVocabText(std::string_view text, const std::filesystem::path& url);

  // The number of Unicode scalars: the phoneme count everywhere in the synthesizers.
  static std::int64_t phonemeLength(std::string_view phonemes);

  // 0, the ids of the scalars the vocabulary knows (others dropped), 0. Refuses more than 510
  // scalars, counting unknown ones.
  std::vector<std::int32_t> encode(std::string_view phonemes) const;
  // The id of one scalar, or nothing when the vocabulary lacks it.
  std::optional<std::int32_t> idOf(char32_t scalar) const;

 private:
  Map map_;
};

}  // namespace drovan
