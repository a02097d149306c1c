/*
 * Loads a JSON vocabulary and turns lists of token ids back into plain text. The constructor fills
 * two maps in turn: the object as read, and from it the map by integer id that the lookups use.
 * Decoding joins the pieces first, then swaps word marks for spaces, then trims. The trimming
 * rests on two byte-level helpers that recognize UTF-8 encoded spaces from the front and from the
 * back.
 */
#include "ASR/Tokenization/Tokenizer.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "ASR/Types/ASRError.h"
#include "foundation/JsonReader.h"

namespace drovan {

namespace {

constexpr std::string_view kWordMark = "\xE2\x96\x81";  // U+2581

// Length of the space separator (or tab) that starts `text` at `at`, 0 when none: the ASCII
// space and tab, U+00A0, U+1680, U+2000–U+200A, U+202F, U+205F and U+3000.
std::size_t spaceLengthAt(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  // `at` must not pass the end of `text`: the subtraction is unsigned and would wrap to a huge
  // count. The tests below look at `left` before touching a byte, so nothing past the end is read.
  const std::size_t left = text.size() - at;
  if (left >= 1 && (byte(0) == 0x20 || byte(0) == 0x09)) return 1;
  if (left >= 2 && byte(0) == 0xC2 && byte(1) == 0xA0) return 2;
  if (left < 3) return 0;
  if (byte(0) == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;
  if (byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) <= 0x8A || byte(2) == 0xAF)) return 3;
  if (byte(0) == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;
  if (byte(0) == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
  return 0;
}

// Start of the space separator that ends text[0, end), or `end` when none.
std::size_t spaceStartBefore(std::string_view text, std::size_t end) {
  // Each possible length is tried and has to match exactly. For "a" followed by C2 A0 and `end` 3,
  // length 1 sees a lone A0 and fails, then length 2 finds the whole two-byte space and returns 1.
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    if (spaceLengthAt(text.substr(0, end), end - length) == length) return end - length;
  }
  return end;
}

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
  const auto document = foundation::JsonReader().readFile(vocabPath);
  if (!document.is_object()) {
    throw ASRError::processingFailed("Vocabulary " + vocabPath.string() +
                                     " is not an object of token ids to pieces");
  }
  for (const auto& [key, value] : document.items()) {
    if (!value.is_string()) {
      throw ASRError::processingFailed("Vocabulary " + vocabPath.string() +
                                       " has a piece that is not a string (key \"" + key + "\")");
    }
    vocab_.emplace(key, value.get<std::string>());
  }
  for (const auto& [key, piece] : vocab_) {
    // Keys such as "7", "+7" and "07" give the same id; emplace keeps the piece met first, in the
    // unordered map's own order. A key that does not parse stays in vocab_ only.
    if (auto id = parseTokenId(key)) idToToken_.emplace(*id, piece);
  }
}

std::optional<Tokenizer::Id> Tokenizer::parseTokenId(const std::string& key) {
  std::string_view digits = key;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read the magnitude as unsigned so that the most negative value parses too.
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative) {
    if (magnitude > maxPositive) return std::nullopt;
    return static_cast<Id>(magnitude);
  }
  // The negative range reaches one further than the positive one. "-9223372036854775808" has the
  // magnitude 2^63, which Id cannot hold as a positive number, so INT64_MIN is returned directly
  // instead of casting and negating.
  if (magnitude > maxPositive + 1) return std::nullopt;
  return magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<Id>(magnitude);
}

std::string Tokenizer::spaced(const std::string& piece) {
  std::string out;
  out.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size();) {
    if (piece.compare(i, kWordMark.size(), kWordMark) == 0) {
      out.push_back(' ');
      i += kWordMark.size();
    } else {
      out.push_back(piece[i++]);
    }
  }
  return out;
}

// Marks are replaced before trimming so that the space made from the first word's mark goes too:
// "▁hi▁you" becomes " hi you", then "hi you".
std::string Tokenizer::finishText(std::string joined) { return trimmed(spaced(joined)); }

std::string Tokenizer::trimmed(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = spaceLengthAt(text, begin);
    if (length == 0) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = spaceStartBefore(text, end);
    if (start == end) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string Tokenizer::decode(std::span<const int> ids) const {
  std::string joined;
  for (int id : ids) {
    if (auto found = idToToken_.find(id); found != idToToken_.end()) joined += found->second;
  }
  return finishText(std::move(joined));
}

std::optional<std::string> Tokenizer::piece(Id id) const {
  if (auto found = idToToken_.find(id); found != idToToken_.end()) return found->second;
  return std::nullopt;
}

}  // namespace drovan
