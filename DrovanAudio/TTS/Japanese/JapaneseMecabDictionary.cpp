/*
 * Checks the MeCab files sys.dic, unk.dic, char.bin and matrix.bin and answers lookups straight
 * from their bytes, unpacking only the category names. Construction tests each file's size against
 * the counts in its own header, then requires both lexicons to agree with the matrix on context
 * counts; later reads use plain offsets and lean on those checks. A lexicon lookup walks the
 * double array to a packed value, which selects a run of token records holding context ids, a cost
 * and a feature offset. Those ids index connectionCost, and the offset is what Lexicon::feature
 * takes.
 */
#include "TTS/Japanese/JapaneseMecabDictionary.h"

#include <cstring>
#include <limits>

#include "TTS/Shared/KokoroAneError.h"
#include "foundation/Unicode.h"

namespace drovan {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::int64_t kHeaderSize = 72;
constexpr std::int64_t kCharMapEntries = 0xFFFF;                 // U+0000 to U+FFFE
constexpr std::int64_t kCharMapBytes = 4 * kCharMapEntries + 4;  // with the count word

// Assembles the little-endian value byte by byte, so neither the alignment of the offset nor the
// byte order of the host matters. There is no bounds check here or in the three readers below: the
// caller must know that the offset lies within the file.
std::uint32_t u32At(Bytes bytes, std::int64_t offset) {
  const std::uint8_t* p = bytes.data() + offset;
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
std::uint16_t u16At(Bytes bytes, std::int64_t offset) {
  const std::uint8_t* p = bytes.data() + offset;
  return std::uint16_t(p[0] | p[1] << 8);
}
std::int64_t i32At(Bytes bytes, std::int64_t offset) {
  return std::int64_t(std::int32_t(u32At(bytes, offset)));
}
// The cast through int16_t restores the sign: bytes FF FF read as -1, not 65535.
std::int64_t i16At(Bytes bytes, std::int64_t offset) {
  return std::int64_t(std::int16_t(u16At(bytes, offset)));
}

[[noreturn]] void fail(const std::string& message) {
  throw KokoroAneError::modelNotLoaded(message);
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

}  // namespace

// --- Checks -----------------------------------------------------------------------------------

void JapaneseMecabDictionary::validateDictionaryHeader(Bytes bytes, std::string_view name) {
  const std::string prefix = "MeCab dictionary " + std::string(name);
  // Must come before the field reads below, which go up to byte 35.
  if (std::int64_t(bytes.size()) < kHeaderSize) fail(prefix + " is truncated");
  const std::uint32_t version = u32At(bytes, 4);
  if (version != 102) fail(prefix + " has version " + decimal(version) + ", expected 102");
  // With no zero allowed here, and sizes in whole records below, the double array has at least its
  // root unit and the token table at least one record.
  for (std::int64_t offset : {12, 16, 20, 24, 28, 32}) {
    if (u32At(bytes, offset) == 0) fail(prefix + " has an empty section");
  }
  const std::uint64_t dartsSize = u32At(bytes, 24);
  const std::uint64_t tokensSize = u32At(bytes, 28);
  const std::uint64_t featuresSize = u32At(bytes, 32);
  if (dartsSize % 8 != 0 || tokensSize % 16 != 0) fail(prefix + " has an empty section");
  // Three u32 sizes: the sum needs more than 32 bits.
  const std::uint64_t total = kHeaderSize + dartsSize + tokensSize + featuresSize;
  // Exact equality is what lets Lexicon derive its section offsets from the header without
  // checking again that they stay inside the file.
  if (total != bytes.size()) {
    fail(prefix + " is " + decimal(bytes.size()) + " bytes, header implies " + decimal(total));
  }
}

void JapaneseMecabDictionary::validateCharDefinitions(Bytes bytes) {
  if (bytes.size() < 4) fail("MeCab char.bin is truncated");
  const std::uint64_t categories = u32At(bytes, 0);
  // The file is the count word, 32 bytes a category and one word per mapped code point. With 11
  // categories that is 32 * 11 + 262144 = 262496 bytes.
  if (categories == 0 || 32 * categories + kCharMapBytes != bytes.size()) {
    fail("MeCab char.bin is " + decimal(bytes.size()) + " bytes with " + decimal(categories) +
         " categories");
  }
}

void JapaneseMecabDictionary::validateConnectionMatrix(Bytes bytes) {
  if (bytes.size() < 4) fail("MeCab matrix.bin is truncated");
  const std::uint64_t left = u16At(bytes, 0);
  const std::uint64_t right = u16At(bytes, 2);
  // Two 16-bit counts, then one 16-bit cost per pair: 3 by 2 contexts need 2 * 3 * 2 + 4 = 16
  // bytes.
  if (left == 0 || right == 0 || 2 * left * right + 4 != bytes.size()) {
    fail("MeCab matrix.bin is " + decimal(bytes.size()) + " bytes for " + decimal(left) + "\u00D7" +
         decimal(right) + " contexts");
  }
}

// Maps the file only for the length of the check and throws if it fails. A name other than the
// four MeCab ones is held to nothing more than being non-empty.
void JapaneseMecabDictionary::validateAsset(const std::filesystem::path& url,
                                            std::string_view name) {
  const foundation::MappedFile file(url);
  if (name == "sys.dic" || name == "unk.dic") {
    validateDictionaryHeader(file.bytes(), name);
  } else if (name == "char.bin") {
    validateCharDefinitions(file.bytes());
  } else if (name == "matrix.bin") {
    validateConnectionMatrix(file.bytes());
  } else if (file.size() == 0) {
    fail("Japanese G2P asset " + std::string(name) + " is empty");
  }
}

// --- Lexicon ----------------------------------------------------------------------------------

JapaneseMecabDictionary::Lexicon::Lexicon(const std::filesystem::path& url) : file_(url) {
  const Bytes bytes = file_.bytes();
  validateDictionaryHeader(bytes, url.filename().string());
  const std::int64_t dartsSize = u32At(bytes, 24);
  const std::int64_t tokensSize = u32At(bytes, 28);
  dartsUnits_ = dartsSize / 8;
  // The sections follow the header back to back: a double array of 800 bytes and tokens of 160
  // give 100 units, tokens at 872, 10 records and features at 1032.
  tokensOffset_ = kHeaderSize + dartsSize;
  tokenCount_ = tokensSize / 16;
  featuresOffset_ = tokensOffset_ + tokensSize;
  featuresLength_ = u32At(bytes, 32);
  leftSize_ = u32At(bytes, 16);
  rightSize_ = u32At(bytes, 20);
}

// Walks the double array along bytes[from...] and calls visit(value, length) for every key
// end. Unit i is a signed base and an unsigned check at 72 + 8i; byte c leads from a node with
// base b to unit b + c + 1 when that unit's check is b; a key ends where unit b has check b and
// a negative base holding -value - 1. A well-formed array never leads a transition into a leaf
// and never stores a leaf base of INT32_MIN; an array that does ends the walk.
template <typename Visit>
void JapaneseMecabDictionary::Lexicon::prefixSearch(std::string_view bytes, std::size_t from,
                                                    Visit&& visit) const {
  if (dartsUnits_ == 0 || from > bytes.size()) return;
  const Bytes data = file_.bytes();
  auto base = [&](std::int64_t unit) { return i32At(data, kHeaderSize + 8 * unit); };
  auto check = [&](std::int64_t unit) {
    return std::int64_t(u32At(data, kHeaderSize + 8 * unit + 4));
  };
  // Adds the key ending at `node`, if any; false when the leaf is malformed.
  auto emitLeaf = [&](std::int64_t node, std::int64_t length) {
    // No key ends at this node, which is no error: the walk goes on to longer keys.
    if (node < 0 || node >= dartsUnits_ || check(node) != node) return true;
    const std::int64_t leafBase = base(node);
    if (leafBase >= 0) return true;
    if (leafBase == std::numeric_limits<std::int32_t>::min()) return false;
    visit(-leafBase - 1, length);
    return true;
  };

  std::int64_t node = base(0);
  const std::int64_t start = std::int64_t(from);
  const std::int64_t end = std::int64_t(bytes.size());
  for (std::int64_t i = start; i < end; ++i) {
    // Tested before byte i is consumed, so matches come out shortest first and the length counts
    // only the bytes already walked.
    if (!emitLeaf(node, i - start)) return;
    // The cast to uint8_t matters where char is signed: UTF-8 bytes from 0x80 up would otherwise
    // step backwards. From base 100, byte 97 leads to unit 198, whose check must be 100.
    const std::int64_t next = node + std::int64_t(std::uint8_t(bytes[std::size_t(i)])) + 1;
    if (next < 0 || next >= dartsUnits_ || check(next) != node) return;
    node = base(next);
    if (node < 0) return;  // a transition into a leaf: not a trie
  }
  // The loop tests for a key only before each byte, so one that ends exactly at the end of the
  // text is found here.
  emitLeaf(node, end - start);
}

std::vector<JapaneseMecabDictionary::Lexicon::PrefixMatch>
JapaneseMecabDictionary::Lexicon::commonPrefixSearch(std::string_view bytes,
                                                     std::size_t from) const {
  std::vector<PrefixMatch> matches;
  prefixSearch(bytes, from, [&](std::int64_t value, std::int64_t length) {
    matches.push_back({value, length});
  });
  return matches;
}

// Appends to `out` without clearing it, so one vector can gather the results of several calls.
void JapaneseMecabDictionary::Lexicon::appendLookup(std::string_view bytes, std::size_t from,
                                                    std::vector<Entry>& out) const {
  prefixSearch(bytes, from, [&](std::int64_t value, std::int64_t length) {
    // The low 8 bits hold how many tokens share the key, the rest the index of the first. Value
    // 4611 is 18 * 256 + 3: tokens 18, 19 and 20.
    const std::int64_t count = value % 256;
    const std::int64_t first = value / 256;
    // The tokenCount_ bound keeps a bad value from reading past the token section, since token()
    // does not check its index.
    for (std::int64_t index = first; index < first + count && index < tokenCount_; ++index) {
      const Token record = token(index);
      out.push_back({length, record.leftID, record.rightID, record.cost, record.featureOffset});
    }
  });
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::lookup(
    std::string_view bytes, std::size_t from) const {
  std::vector<Entry> entries;
  appendLookup(bytes, from, entries);
  return entries;
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::exactLookup(
    std::string_view key) const {
  std::vector<Entry> entries = lookup(key, 0);
  // The lookup also returns the shorter keys that begin `key`; only entries spanning all of it
  // stay, and there may be several.
  std::erase_if(entries,
                [&](const Entry& entry) { return entry.byteLength != std::int64_t(key.size()); });
  return entries;
}

JapaneseMecabDictionary::Lexicon::Token JapaneseMecabDictionary::Lexicon::token(
    std::int64_t index) const {
  const Bytes data = file_.bytes();
  const std::int64_t at = tokensOffset_ + 16 * index;
  // Bytes 4 to 5 and 12 to 15 of the 16-byte record are not read. The cost is signed, the ids and
  // the feature offset are not.
  return {u16At(data, at), u16At(data, at + 2), i16At(data, at + 6), u32At(data, at + 8)};
}

// Returns the first three comma-separated columns, with "*" turned into an empty string: "A,*,B,C"
// gives "A", "" and "B". Columns the text lacks stay empty, as do all three for an offset outside
// the section.
std::array<std::string, 3> JapaneseMecabDictionary::Lexicon::feature(std::int64_t offset) const {
  std::array<std::string, 3> columns;
  if (offset < 0 || offset >= featuresLength_) return columns;
  const Bytes data = file_.bytes();
  const char* begin = reinterpret_cast<const char*>(data.data() + featuresOffset_ + offset);
  const std::size_t available = std::size_t(featuresLength_ - offset);
  // The search stops at the end of the section, so a last string without a zero byte is cut there
  // instead of being read past the file.
  const void* zero = std::memchr(begin, 0, available);
  const std::size_t length = zero ? std::size_t(static_cast<const char*>(zero) - begin) : available;
  const std::string text = foundation::decodeUtf8Lossy(std::string_view(begin, length));

  std::size_t columnStart = 0;
  for (std::size_t column = 0; column < columns.size(); ++column) {
    const std::size_t comma = text.find(',', columnStart);
    std::string value = text.substr(
        columnStart, comma == std::string::npos ? std::string::npos : comma - columnStart);
    columns[column] = value == "*" ? std::string() : std::move(value);
    if (comma == std::string::npos) break;
    columnStart = comma + 1;
  }
  return columns;
}

// --- Dictionary -------------------------------------------------------------------------------

JapaneseMecabDictionary::JapaneseMecabDictionary(const std::filesystem::path& directory)
    : system_(directory / "sys.dic"),
      unknown_(directory / "unk.dic"),
      charFile_(directory / "char.bin") {
  const Bytes chars = charFile_.bytes();
  validateCharDefinitions(chars);
  const std::int64_t categories = u32At(chars, 0);
  categoryNames_.reserve(std::size_t(categories));
  for (std::int64_t k = 0; k < categories; ++k) {
    const char* name = reinterpret_cast<const char*>(chars.data() + 4 + 32 * k);
    // A name that fills all 32 bytes has no terminating zero, hence the bounded length.
    categoryNames_.push_back(
        foundation::decodeUtf8Lossy(std::string_view(name, strnlen(name, 32))));
  }
  charMapOffset_ = 4 + 32 * categories;

  matrixFile_ = foundation::MappedFile(directory / "matrix.bin");
  validateConnectionMatrix(matrixFile_.bytes());
  leftSize_ = u16At(matrixFile_.bytes(), 0);
  rightSize_ = u16At(matrixFile_.bytes(), 2);

  // Token ids from either lexicon are used as matrix coordinates, so differing counts would pick
  // the costs of other pairs.
  for (const Lexicon* lexicon : {&system_, &unknown_}) {
    if (lexicon->leftSize() != leftSize_ || lexicon->rightSize() != rightSize_) {
      fail("MeCab dictionary contexts " + decimal(lexicon->leftSize()) + "\u00D7" +
           decimal(lexicon->rightSize()) + " do not match matrix.bin " + decimal(leftSize_) +
           "\u00D7" + decimal(rightSize_));
    }
  }
}

JapaneseMecabDictionary::CharInfo JapaneseMecabDictionary::charInfo(char32_t codePoint) const {
  // Code points from U+FFFF up have no word of their own and share the one of U+0000.
  const std::int64_t index = codePoint >= kCharMapEntries ? 0 : std::int64_t(codePoint);
  const std::uint32_t word = u32At(charFile_.bytes(), charMapOffset_ + 4 * index);
  // Fields from the low bit up: 18, 8 and 4 bits, then two flags. The word 0x48040001 unpacks to
  // 1, 1, 2, true, false.
  return {word & 0x3FFFF, int((word >> 18) & 0xFF), int((word >> 26) & 0xF),
          ((word >> 30) & 1) != 0, ((word >> 31) & 1) != 0};
}

std::int64_t JapaneseMecabDictionary::connectionCost(std::int64_t previousRight,
                                                     std::int64_t nextLeft) const {
  // Ids outside the matrix cost 0 instead of reading beyond the table.
  if (previousRight < 0 || nextLeft < 0 || previousRight >= leftSize_ || nextLeft >= rightSize_) {
    return 0;
  }
  // The previous word's id varies fastest. With leftSize_ 3, ids 2 and 1 select cell 2 + 3 * 1 =
  // 5, at byte 4 + 2 * 5 = 14.
  return i16At(matrixFile_.bytes(), 4 + 2 * (previousRight + leftSize_ * nextLeft));
}

}  // namespace drovan
