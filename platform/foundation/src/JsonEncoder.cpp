/*
 * Turns a JSON value into text, compact or indented, with keys optionally in a natural sort order.
 * encode starts a Writer at depth 0, whose value() dispatches on the type and recurses through
 * array() and object(), all appending to one string. Strings are checked as UTF-8 and escaped on
 * the way; non-finite numbers and binary values throw JsonError, so no partial text is returned.
 */
#include "foundation/JsonEncoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "foundation/NumberText.h"

namespace foundation {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive comparison with digit runs compared by value ("a2" < "a10"), code points
// deciding ties so that distinct keys never compare equal.
bool keyLess(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      // Leading zeros are skipped, so just the significant digits are compared.
      std::size_t si = i, sj = j;
      while (si < a.size() && a[si] == '0') ++si;
      while (sj < b.size() && b[sj] == '0') ++sj;
      std::size_t ei = si, ej = sj;
      while (ei < a.size() && isDigit(a[ei])) ++ei;
      while (ej < b.size() && isDigit(b[ej])) ++ej;
      // Without leading zeros the longer run is the larger number: in "a2" and "a10" the lengths
      // are 1 and 2, so "a2" comes first.
      if (ei - si != ej - sj) return ei - si < ej - sj;
      // For runs of equal length, text order is numeric order. No number is parsed, so long runs
      // cannot overflow.
      int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj));
      if (c != 0) return c < 0;
      i = ei;
      j = ej;
      continue;
    }
    char ca = lower(a[i]), cb = lower(b[j]);
    if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
    ++i;
    ++j;
  }
  // At least one key is used up here, so this puts a key before its own extensions: "ab" before
  // "abc".
  if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
  // Reached when the keys differ at most in case or leading zeros, such as "A" and "a" or "a01"
  // and "a1".
  return a < b;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  // Includes the bounds test, so the checks below may read byte(i + 1) once cont has accepted it.
  auto cont = [&](std::size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    // Rejects overlong forms, which encode values below U+0800; the next line rejects the
    // surrogates U+D800 to U+DFFF.
    if (c == 0xE0 && byte(i + 1) < 0xA0) return 0;
    if (c == 0xED && byte(i + 1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // Rejects values below U+10000, and the next line those above U+10FFFF.
    if (c == 0xF0 && byte(i + 1) < 0x90) return 0;
    if (c == 0xF4 && byte(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Appends the text of one document to out. It keeps references to the options and the output, so
// both must outlive it.
class Writer {
 public:
  Writer(const JsonEncoder& options, std::string& out) : options_(options), out_(out) {}

  void value(const Json& json, int depth) {
    switch (json.type()) {
      case Json::value_t::null:
        out_ += "null";
        break;
      case Json::value_t::boolean:
        out_ += json.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        out_ += std::to_string(json.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(json.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        number(json.get<double>(), depth);
        break;
      case Json::value_t::string:
        string(json.get_ref<const std::string&>());
        break;
      case Json::value_t::array:
        array(json, depth);
        break;
      case Json::value_t::object:
        object(json, depth);
        break;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        throw JsonError(JsonError::Code::invalidValue, "", "Binary values cannot be encoded.");
    }
  }

 private:
  void number(double d, int) {
    if (!std::isfinite(d)) {
      throw JsonError(JsonError::Code::invalidValue, "",
                      "Unable to encode " + doubleDescription(d) + " directly in JSON.");
    }
    std::string text = doubleDescription(d);
    // Whole numbers lose their fraction: "5.0" is written as "5".
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0)
      text.resize(text.size() - 2);
    out_ += text;
  }

  void string(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out_ += '"';
    for (std::size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        std::size_t n = utf8Length(s, i);
        if (n == 0) {
          // An invalid byte becomes U+FFFD and just that byte is skipped, so decoding picks up
          // again at the next one.
          out_ += "\xEF\xBF\xBD";
          ++i;
        } else {
          out_.append(s.substr(i, n));
          i += n;
        }
        continue;
      }
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '/':
          out_ += options_.withoutEscapingSlashes ? "/" : "\\/";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (c < 0x20) {
            out_ += "\\u00";
            out_ += hex[c >> 4];
            out_ += hex[c & 0xF];
          } else {
            out_ += static_cast<char>(c);
          }
      }
      ++i;
    }
    out_ += '"';
  }

  // Starts a line indented by two spaces per level, so depth 2 gives four; in compact output it
  // does nothing. Closing brackets use the container's own depth, their contents one more.
  void newline(int depth) {
    if (!options_.prettyPrinted) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  void array(const Json& json, int depth) {
    if (json.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& element : json) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      value(element, depth + 1);
    }
    newline(depth);
    out_ += ']';
  }

  void object(const Json& json, int depth) {
    if (json.empty()) {
      out_ += "{}";
      return;
    }
    // Sorting moves pointers instead of copying members. They point into json, which must stay
    // unchanged meanwhile. Without sortedKeys the order is the container's own.
    std::vector<std::pair<const std::string*, const Json*>> items;
    items.reserve(json.size());
    for (auto it = json.begin(); it != json.end(); ++it) items.emplace_back(&it.key(), &it.value());
    if (options_.sortedKeys) {
      std::stable_sort(items.begin(), items.end(),
                       [](const auto& a, const auto& b) { return keyLess(*a.first, *b.first); });
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, member] : items) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      string(*key);
      out_ += options_.prettyPrinted ? " : " : ":";
      value(*member, depth + 1);
    }
    newline(depth);
    out_ += '}';
  }

  const JsonEncoder& options_;
  std::string& out_;
};

}  // namespace

std::string JsonEncoder::encode(const Json& value) const {
  std::string out;
  Writer(*this, out).value(value, 0);
  return out;
}

double JsonEncoder::floatValue(float value) {
  // Passed on unchanged, for the encoder to refuse when it writes the number.
  if (!std::isfinite(value)) return static_cast<double>(value);
  std::string text = floatDescription(value);
  double result = 0;
  std::from_chars(text.data(), text.data() + text.size(), result);
  return result;
}

}  // namespace foundation
