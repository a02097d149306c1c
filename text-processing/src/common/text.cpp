/*
 * Implements the text layer in three groups: UTF-8 decoding and checking, trimming, splitting and
 * case mapping on top of it, and overflow-checked conversion between decimal text and integers.
 * The white-space functions step through text with decode_utf8, which trusts its input, so
 * is_valid_utf8 belongs before them for text of unknown origin. Functions returning string_view
 * give views into the argument, so the caller must keep that text alive. Number readers report
 * failure as an empty optional.
 */
#include "common/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <limits>

namespace textproc {

// Zero-width characters such as U+200B and U+FEFF are not in this set, so trimming and splitting
// leave them in place.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char32_t decode_utf8(std::string_view s, size_t& pos) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // The lead byte alone sets the length, and continuation bytes are not checked here; that is the
  // job of is_valid_utf8.
  int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t c = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  size_t end = pos + static_cast<size_t>(len);
  if (end > s.size()) {  // never for validated text; keep reads inside the buffer anyway
    // Moving to the end guarantees progress, so loops that run until pos reaches the size still
    // finish.
    pos = s.size();
    return 0xFFFD;
  }
  // Each continuation byte adds six low bits. For C3 A9, the lead leaves 3, and 3 << 6 | 0x29
  // gives U+00E9.
  for (size_t i = pos + 1; i < end; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  pos = end;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Sixteen bits split 4-6-6: U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::vector<char32_t> to_scalars(std::string_view s) {
  std::vector<char32_t> out;
  size_t pos = 0;
  while (pos < s.size()) out.push_back(decode_utf8(s, pos));
  return out;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // Smallest value that needs this many bytes; anything lower is an overlong form.
    char32_t min;
    char32_t c;
    if ((b & 0xE0) == 0xC0) {
      len = 2, min = 0x80, c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, min = 0x800, c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, c = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid, and this test also keeps the loop
    // below inside the buffer.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    // Range checks need the complete value. C0 80 decodes to 0, below the two-byte minimum, and
    // lead bytes F5 to F7 pass the mask above but always exceed U+10FFFF.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

namespace {
// Length in bytes of the white-space scalar that starts at pos, or 0.
size_t white_at(std::string_view s, size_t pos) {
  size_t p = pos;
  char32_t c = decode_utf8(s, p);
  return is_white_space(c) ? p - pos : 0;
}
// Length of the white-space scalar that ends at `end`, or 0.
size_t white_before(std::string_view s, size_t end) {
  size_t start = end;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last scalar.
  while (start > 0) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  size_t p = start;
  char32_t c = decode_utf8(s, p);
  // The scalar must end exactly at `end`; otherwise the bytes stepped over do not form one
  // character.
  return (p == end && is_white_space(c)) ? end - start : 0;
}
}  // namespace

std::string_view trim_start(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t w = white_at(s, pos);
    if (w == 0) break;
    pos += w;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t w = white_before(s, end);
    if (w == 0) break;
    end -= w;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view trim_end_matches(std::string_view s, std::string_view pattern) {
  // Every text ends with the empty pattern and removing it shortens nothing, so the loop would
  // never finish.
  if (pattern.empty()) return s;
  while (s.size() >= pattern.size() && s.ends_with(pattern)) s.remove_suffix(pattern.size());
  return s;
}

std::string_view trim_start_matches(std::string_view s, std::string_view pattern) {
  if (pattern.empty()) return s;
  while (s.starts_with(pattern)) s.remove_prefix(pattern.size());
  return s;
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  // Pure ASCII skips the conversion to UTF-16 and back; the root locale maps those letters the
  // same way.
  if (ascii) return ascii_lower(s);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string to_upper(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the machine's language settings. The text may
  // grow: "ß" becomes "SS".
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (is_ascii_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (is_ascii_lower(c)) c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_upper_scalar(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }

std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  // npos means no piece is open; otherwise this is the byte where the current piece began.
  size_t start = std::string_view::npos;
  while (pos < s.size()) {
    size_t w = white_at(s, pos);
    if (w > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, pos - start));
      start = std::string_view::npos;
      pos += w;
    } else {
      if (start == std::string_view::npos) start = pos;
      size_t p = pos;
      decode_utf8(s, p);
      pos = p;
    }
  }
  // A piece that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Yields one more piece than there are separators: ",a," split at "," gives "", "a" and "", and an
// empty text gives one empty piece.
std::vector<std::string_view> split_all(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

std::string join_views(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(from, start);
    // An empty `from` matches everywhere without advancing, so it leaves the text unchanged.
    if (at == std::string_view::npos || from.empty()) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    // The search resumes after the match in the source, so inserted text is never searched again:
    // "aaa" with "aa" replaced by "a" gives "aa".
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

bool contains_white_space(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (is_white_space(decode_utf8(s, pos))) return true;
  }
  return false;
}

bool all_digits(std::string_view s) {
  // Rejecting empty text here is what makes the number readers below return nothing for it instead
  // of 0.
  if (s.empty()) return false;
  for (char c : s)
    if (!is_ascii_digit(c)) return false;
  return true;
}

bool all_letters(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_ascii_letter(c)) return false;
  return true;
}

std::optional<u128> parse_u128(std::string_view digits) {
  if (!all_digits(digits)) return std::nullopt;
  u128 v = 0;
  for (char c : digits) {
    u128 next;
    // Both steps can overflow separately, so each is checked. Leading zeros are accepted and do
    // not count towards the limit.
    if (__builtin_mul_overflow(v, static_cast<u128>(10), &next)) return std::nullopt;
    if (__builtin_add_overflow(next, static_cast<u128>(c - '0'), &v)) return std::nullopt;
  }
  return v;
}

std::optional<i128> parse_i128_digits(std::string_view digits) {
  if (!all_digits(digits)) return std::nullopt;
  i128 v = 0;
  for (char c : digits) {
    i128 next;
    if (__builtin_mul_overflow(v, static_cast<i128>(10), &next)) return std::nullopt;
    if (__builtin_add_overflow(next, static_cast<i128>(c - '0'), &v)) return std::nullopt;
  }
  return v;
}

std::optional<uint32_t> parse_u32(std::string_view digits) {
  auto v = parse_u128(digits);
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<int64_t> parse_u63(std::string_view digits) {
  auto v = parse_u128(digits);
  if (!v || *v > static_cast<u128>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(*v);
}

std::optional<int64_t> parse_i64(std::string_view s, bool allow_plus) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || (allow_plus && s[0] == '+'))) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto v = parse_u128(s);
  if (!v) return std::nullopt;
  if (neg) {
    // The negative range reaches one further than the positive: 9223372036854775808 is accepted
    // only after a minus sign.
    if (*v > static_cast<u128>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    // Negated in 128 bits, because the magnitude 2^63 has no positive int64 form.
    return static_cast<int64_t>(-static_cast<i128>(*v));
  }
  if (*v > static_cast<u128>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(*v);
}

std::string to_decimal_u(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out += static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  // Digits were collected from the lowest up, so 123 was built as "321".
  return std::string(out.rbegin(), out.rend());
}

std::string to_decimal(i128 v) {
  if (v < 0) {
    // Subtracting in unsigned arithmetic also gives the right magnitude for the smallest i128,
    // whose negation would overflow.
    u128 m = static_cast<u128>(0) - static_cast<u128>(v);
    return concat({"-", to_decimal_u(m)});
  }
  return to_decimal_u(static_cast<u128>(v));
}

std::optional<int64_t> narrow_i64(i128 v) {
  if (v < std::numeric_limits<int64_t>::min() || v > std::numeric_limits<int64_t>::max())
    return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace textproc
