#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// String helpers shared by every class parser: Unicode White_Space trimming, full Unicode
// case mapping, strict UTF-8 checks and exact integer reading/printing (64 and 128 bits).
namespace textproc {

using i128 = __int128;
using u128 = unsigned __int128;

// True for the code points of the Unicode White_Space property.
bool is_white_space(char32_t c);

// Decodes one scalar at `pos` (which must start a sequence of a valid UTF-8 text); advances pos.
char32_t decode_utf8(std::string_view s, size_t& pos);
void append_utf8(std::string& out, char32_t c);
std::vector<char32_t> to_scalars(std::string_view s);

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Removes the pattern from the end as many times as it ends the text.
std::string_view trim_end_matches(std::string_view s, std::string_view pattern);
// Removes the pattern from the start as many times as it starts the text.
std::string_view trim_start_matches(std::string_view s, std::string_view pattern);

// Full Unicode default case mappings (root locale), so one character may become several.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool is_upper_scalar(char32_t c);

// Pieces between runs of white space, empty pieces dropped; views into `s`.
std::vector<std::string_view> split_white(std::string_view s);
// Pieces between every occurrence of `sep` (empty pieces kept).
std::vector<std::string_view> split_all(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Concatenation into one buffer (also keeps GCC 12 from a false -Wrestrict on "lit" + string).
std::string concat(std::initializer_list<std::string_view> parts);
std::string join_views(const std::vector<std::string_view>& parts, std::string_view sep);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
bool contains(std::string_view s, std::string_view what);
bool contains_white_space(std::string_view s);

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool all_digits(std::string_view s);   // non-empty and ASCII digits only
bool all_letters(std::string_view s);  // non-empty and ASCII letters only

// Exact readers of plain ASCII decimal digits (no sign, no spaces); nothing on overflow.
std::optional<u128> parse_u128(std::string_view digits);
std::optional<uint32_t> parse_u32(std::string_view digits);
std::optional<int64_t> parse_u63(std::string_view digits);  // fits a signed 64-bit value
// An optional leading sign ("+" only when allow_plus) followed by digits, within int64.
std::optional<int64_t> parse_i64(std::string_view s, bool allow_plus);
std::optional<i128> parse_i128_digits(std::string_view digits);

std::string to_decimal(i128 v);
std::string to_decimal_u(u128 v);
std::optional<int64_t> narrow_i64(i128 v);

}  // namespace textproc
