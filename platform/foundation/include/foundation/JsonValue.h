#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/JsonError.h"

namespace foundation {

// Documents keep their key order (records are written in a fixed member order). Only declared
// here, as this header is widely included: code that builds or reads documents includes
// <nlohmann/json.hpp> itself.
using Json = nlohmann::ordered_json;

// Parses JSON text (any top-level value) through JsonReader with its default limits. Throws
// JsonError(dataCorrupted) on malformed text, including invalid UTF-8 inside strings, and on
// text beyond the reader's size or nesting limits.
Json parseJson(std::string_view text);

// A JSON number with an integral value that fits 64 bits (1, 1.0 and 1e3; not 1.5, 2^63 or
// "1"), or nothing. The lenient twin of decoding an integer, for readers that word their own
// errors.
std::optional<std::int64_t> integralNumber(const Json& json);

class JsonValue;

// Customisation point for decoding a type: either specialise JsonDecoding<T> with
// `static T decode(const JsonValue&)`, or give T a static member `decode(const JsonValue&)`.
template <class T, class Enable = void>
struct JsonDecoding;

// A read-only view of one value inside a parsed document that remembers where it is, so
// that failures name the key. Strict typed decoding in the manner of the platform decoder:
//   - required keys throw keyNotFound when absent and valueNotFound when null;
//   - integers accept JSON numbers with an integral value that fits (1 and 1.0 and 1e3, not
//     1.5, not "1"); floating types accept any number; strings only strings; booleans only
//     true/false (not 0/1);
//   - optional keys (decodeIfPresent) yield nothing when absent or null, and still fail on a
//     value of the wrong type.
// The viewed document must outlive the view.
class JsonValue {
 public:
  explicit JsonValue(const Json& json, std::string codingPath = {})
      : json_(&json), path_(std::move(codingPath)) {}

  const Json& raw() const noexcept { return *json_; }
  const std::string& codingPath() const noexcept { return path_; }
  bool isNull() const noexcept;
  bool isObject() const noexcept;
  bool isArray() const noexcept;

  template <class T>
  T as() const {
    return JsonDecoding<T>::decode(*this);
  }

  // Object access. `member` throws typeMismatch when this is not an object and keyNotFound
  // when the key is absent; `memberIfPresent` yields nothing for an absent key or null.
  bool contains(std::string_view key) const;
  JsonValue member(std::string_view key) const;
  std::optional<JsonValue> memberIfPresent(std::string_view key) const;
  // The members of an object in document order.
  std::vector<std::pair<std::string, JsonValue>> members() const;
  // The elements of an array (typeMismatch when this is not an array).
  std::vector<JsonValue> elements() const;

  template <class T>
  T decode(std::string_view key) const {
    return member(key).as<T>();
  }
  template <class T>
  std::optional<T> decodeIfPresent(std::string_view key) const {
    auto value = memberIfPresent(key);
    if (!value) return std::nullopt;
    return value->as<T>();
  }

  // Throws typeMismatch naming this value's path.
  [[noreturn]] void throwTypeMismatch(std::string_view expected) const;
  // Throws valueNotFound when this value is null.
  void requireNotNull(std::string_view expected) const;
  [[noreturn]] void throwDataCorrupted(const std::string& detail) const;

 private:
  const Json* json_;
  std::string path_;
};

namespace detail {
// Parses `text` and hands its root to `decode`.
void withParsedRoot(std::string_view text, const std::function<void(const JsonValue&)>& decode);
}  // namespace detail

// Parses `text` and decodes its root as T.
template <class T>
T decodeJson(std::string_view text) {
  std::optional<T> result;
  detail::withParsedRoot(text, [&](const JsonValue& root) { result.emplace(root.as<T>()); });
  return std::move(*result);
}

namespace detail {
std::string jsonTypeName(const Json& json);
std::int64_t decodeSigned(const JsonValue& value, std::int64_t min, std::int64_t max,
                          std::string_view typeName);
std::uint64_t decodeUnsigned(const JsonValue& value, std::uint64_t max, std::string_view typeName);
}  // namespace detail

template <>
struct JsonDecoding<bool> {
  static bool decode(const JsonValue& value);
};

template <>
struct JsonDecoding<std::string> {
  static std::string decode(const JsonValue& value);
};

template <>
struct JsonDecoding<double> {
  static double decode(const JsonValue& value);
};

template <>
struct JsonDecoding<float> {
  static float decode(const JsonValue& value);
};

template <class T>
struct JsonDecoding<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T decode(const JsonValue& value) {
    constexpr std::string_view name = std::is_signed_v<T> ? "signed integer" : "unsigned integer";
    if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(detail::decodeSigned(value, std::numeric_limits<T>::min(),
                                                 std::numeric_limits<T>::max(), name));
    } else {
      return static_cast<T>(detail::decodeUnsigned(value, std::numeric_limits<T>::max(), name));
    }
  }
};

template <class T>
struct JsonDecoding<std::vector<T>> {
  static std::vector<T> decode(const JsonValue& value) {
    std::vector<T> result;
    for (const auto& element : value.elements()) result.push_back(element.as<T>());
    return result;
  }
};

template <class T>
struct JsonDecoding<std::optional<T>> {
  static std::optional<T> decode(const JsonValue& value) {
    if (value.isNull()) return std::nullopt;
    return value.as<T>();
  }
};

template <class T>
struct JsonDecoding<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const JsonValue& value) {
    std::map<std::string, T> result;
    for (const auto& [key, member] : value.members()) result.emplace(key, member.template as<T>());
    return result;
  }
};

template <class T>
struct JsonDecoding<T, std::void_t<decltype(T::decode(std::declval<const JsonValue&>()))>> {
  static T decode(const JsonValue& value) { return T::decode(value); }
};

}  // namespace foundation
