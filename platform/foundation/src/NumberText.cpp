/*
 * Formats numbers as text that does not depend on the user's locale: printf-style strings,
 * shortest round-trip floating-point descriptions, and byte counts in units of 1024. The
 * byte-count code builds on the printf-style helper, while the floating-point code takes its
 * digits from to_chars and lays them out itself.
 */
#include "foundation/NumberText.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string_view>

namespace foundation {

std::string stringFormat(const char* format, ...) {
  // A "C" numeric locale for this thread only, so "%.2f" never prints a decimal comma.
  static locale_t cLocale = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  // The switch affects the whole thread, so each path from here must reach the restoring call at
  // the end.
  locale_t previous = cLocale ? ::uselocale(cLocale) : static_cast<locale_t>(nullptr);
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first vsnprintf uses up args; a second pass for long output needs its own copy.
  va_copy(copy, args);
  char small[256];
  int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string result;
  // needed excludes the terminator, so 255 characters fit in the buffer and 256 do not. A negative
  // result, meaning a format error, leaves the string empty.
  if (needed >= 0 && static_cast<std::size_t>(needed) < sizeof small) {
    result.assign(small, static_cast<std::size_t>(needed));
  } else if (needed >= 0) {
    // One extra byte for the terminator, trimmed off after printing.
    result.resize(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(result.data(), result.size(), format, copy);
    result.resize(static_cast<std::size_t>(needed));
  }
  va_end(copy);
  if (cLocale) ::uselocale(previous);
  return result;
}

namespace {

// Shortest round-trip digits via to_chars in scientific form ("d.ddde±XX"), laid out again
// by the platform's rules. `plainLimit` is the magnitude above which the exponent form is used.
template <class T>
std::string describe(T value, T plainLimit) {
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, ec == std::errc() ? static_cast<std::size_t>(end - buffer) : 0);
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  auto ePos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, ePos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(text.data() + ePos + 1 + (text[ePos + 1] == '+' ? 1 : 0),
                  text.data() + text.size(), exponent);
  // value = 0.d1d2d3... × 10^decimalExponent
  int decimalExponent = exponent + 1;

  std::string out = negative ? "-" : "";
  // 0.0001 has decimalExponent -3 and stays plain; 0.00001 has -4 and prints as "1e-05". A value
  // equal to plainLimit is still plain.
  if (decimalExponent < -3 || std::fabs(value) > plainLimit) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    int e = decimalExponent - 1;
    out += e < 0 ? "e-" : "e+";
    int magnitude = e < 0 ? -e : e;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
  }
  int count = static_cast<int>(digits.size());
  if (decimalExponent <= 0) {
    out += "0.";
    // 0.05 has the digit "5" and decimalExponent -1, so one zero is placed after the point.
    out.append(static_cast<std::size_t>(-decimalExponent), '0');
    out += digits;
  } else if (decimalExponent >= count) {
    out += digits;
    // 1200 has digits "12" and decimalExponent 4, so two zeros are added, then ".0".
    out.append(static_cast<std::size_t>(decimalExponent - count), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decimalExponent));
    out += '.';
    out.append(digits, static_cast<std::size_t>(decimalExponent));
  }
  return out;
}

}  // namespace

namespace {

std::string grouped(std::string digits) {
  auto point = digits.find('.');
  std::size_t integerEnd = point == std::string::npos ? digits.size() : point;
  // Works from right to left so that an insertion does not shift the positions still to be
  // handled: "1234567.5" becomes "1234,567.5", then "1,234,567.5".
  for (std::size_t i = integerEnd; i > 3; i -= 3) digits.insert(i - 3, 1, ',');
  return digits;
}

}  // namespace

std::string byteCountMemoryStyle(std::uint64_t bytes) {
  if (bytes == 0) return "Zero KB";
  if (bytes == 1) return "1 byte";
  if (bytes < 1024) return grouped(std::to_string(bytes)) + " bytes";
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  static constexpr int fractionDigits[] = {0, 1, 2, 2, 2, 2};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 5) {
    value /= 1024.0;
    ++unit;
  }
  // Rounding happens after the unit is chosen, so 1048575 bytes prints as "1,024 KB".
  std::string text = stringFormat("%.*f", fractionDigits[unit], value);
  // Zeros are trimmed only after a decimal point: "5.0" becomes "5", but "100" must not shrink to
  // "1".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return grouped(text) + " " + units[unit];
}

// The limits here and below are 2^53 and 2^24, up to which the type holds every integer exactly.
std::string doubleDescription(double value) { return describe(value, 9007199254740992.0); }

std::string floatDescription(float value) { return describe(value, 16777216.0f); }

}  // namespace foundation
