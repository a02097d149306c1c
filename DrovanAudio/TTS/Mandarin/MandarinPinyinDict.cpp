/*
 * Loads two binary tables, one from single characters to their readings and one from phrases to
 * theirs, and answers lookups in them. Both parsers move a cursor through the bytes record by
 * record and throw LoadError as soon as a record would run past the end. The constructor then
 * folds the phrase keys to NFC and records the longest phrase, and lookups return pointers into
 * the finished maps, or null when there is no entry.
 */
#include "TTS/Mandarin/MandarinPinyinDict.h"

#include <algorithm>

#include "foundation/FileManager.h"
#include "foundation/Unicode.h"

namespace drovan {

namespace {

// A cursor over bytes it does not own. The reads check nothing themselves, so has() or atEnd()
// must be asked first; multi-byte numbers are little-endian.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool atEnd() const { return position_ >= bytes_.size(); }
  bool has(std::size_t count) const { return position_ + count <= bytes_.size(); }
  std::uint8_t byte() { return static_cast<std::uint8_t>(bytes_[position_++]); }
  // Each byte is read in its own statement: the operands of | are not sequenced.
  std::uint32_t u16() {
    const std::uint32_t low = byte();
    return low | std::uint32_t(byte()) << 8;
  }
  std::uint32_t u32() {
    const std::uint32_t low = u16();
    return low | u16() << 16;
  }
  std::string_view take(std::size_t count) {
    auto view = bytes_.substr(position_, count);
    position_ += count;
    return view;
  }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

using LoadError = MandarinPinyinDict::LoadError;

// Invalid UTF-8 is reported through the same error as short data, with the name telling the two
// apart.
std::string utf8(std::string_view bytes, const std::string& name) {
  if (!foundation::isValidUtf8(bytes)) throw LoadError::truncated(name);
  return std::string(bytes);
}

// The caller has already made sure that the count byte is there. Each reading is a length byte
// followed by that many bytes of UTF-8; a count of zero gives an empty list.
std::vector<std::string> readReadings(Reader& reader, const std::string& prefix) {
  const std::uint8_t count = reader.byte();
  std::vector<std::string> readings;
  readings.reserve(count);
  for (int i = 0; i < count; ++i) {
    if (reader.atEnd()) throw LoadError::truncated(prefix + " pinyin");
    const std::uint8_t length = reader.byte();
    if (!reader.has(length)) throw LoadError::truncated(prefix + " pinyin payload");
    readings.push_back(utf8(reader.take(length), prefix + " pinyin utf8"));
  }
  return readings;
}

}  // namespace

MandarinPinyinDict::LoadError::LoadError(std::string name)
    : platform::Error("DrovanAudio.MandarinPinyinDict.LoadError", 0,
                      "Mandarin G2P dict " + name + " is truncated"),
      name_(std::move(name)) {}

MandarinPinyinDict::LoadError MandarinPinyinDict::LoadError::truncated(const std::string& name) {
  return LoadError(name);
}

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::string_view bytes) {
  Singles singles;
  Reader reader(bytes);
  while (!reader.atEnd()) {
    // The smallest record is a four-byte scalar and a count byte.
    if (!reader.has(5)) throw LoadError::truncated("singles");
    const std::uint32_t scalar = reader.u32();
    // A repeated scalar replaces the readings of the earlier record.
    singles[scalar] = readReadings(reader, "singles");
  }
  return singles;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::string_view bytes) {
  Phrases phrases;
  Reader reader(bytes);
  while (!reader.atEnd()) {
    if (!reader.has(3)) throw LoadError::truncated("phrases");
    const std::uint32_t keyLength = reader.u16();
    // The extra byte is the reading count after the key, which readReadings takes without a check
    // of its own.
    if (!reader.has(std::size_t(keyLength) + 1)) throw LoadError::truncated("phrases payload");
    // Keys are folded to NFC as they are read, so that of two canonically equal keys the
    // later record wins, as for two identical ones.
    std::string key = foundation::nfc(utf8(reader.take(keyLength), "phrases utf8"));
    phrases[std::move(key)] = readReadings(reader, "phrases");
  }
  return phrases;
}

MandarinPinyinDict::MandarinPinyinDict(const Phrases& phrases, Singles singles)
    : singles_(std::move(singles)) {
  phrases_.reserve(phrases.size());
  for (const auto& [text, readings] : phrases) {
    const std::string key = foundation::nfc(text);
    // A table built by hand may hold canonically equal keys, in no order: the one already
    // in NFC wins, so that the outcome does not depend on the hash order.
    if (key == text) {
      // Assignment overwrites what a differently composed spelling may have stored before, whereas
      // emplace below leaves an existing entry alone.
      phrases_[key] = readings;
    } else {
      phrases_.emplace(key, readings);
    }
    // Counted in grapheme clusters rather than bytes: a phrase of three common Chinese characters
    // counts 3, though it takes 9 bytes in UTF-8.
    maxPhraseCharCount_ =
        std::max(maxPhraseCharCount_, static_cast<int>(foundation::graphemeCount(key)));
  }
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesURL,
                                            const std::filesystem::path& phrasesURL) {
  // The parsers copy everything they keep, so the file contents need to last only for the call.
  Singles singles = parseSingles(foundation::FileManager::readFile(singlesURL));
  Phrases phrases = parsePhrases(foundation::FileManager::readFile(phrasesURL));
  return MandarinPinyinDict(phrases, std::move(singles));
}

// The text is folded like the keys, so any canonically equal spelling finds the entry. The pointer
// refers to storage owned by the dictionary and must not outlive it.
const std::vector<std::string>* MandarinPinyinDict::phrase(std::string_view text) const {
  auto found = phrases_.find(foundation::nfc(text));
  return found == phrases_.end() ? nullptr : &found->second;
}

const std::vector<std::string>* MandarinPinyinDict::single(std::uint32_t scalar) const {
  auto found = singles_.find(scalar);
  return found == singles_.end() ? nullptr : &found->second;
}

}  // namespace drovan
