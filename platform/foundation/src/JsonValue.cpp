/*
 * Turns JSON text into a tree and reads typed values out of it, with errors that say where in the
 * document a problem lies. Parsing produces a Json root, which a JsonValue wraps together with a
 * path string; stepping into an object or array yields further JsonValues whose paths extend the
 * parent's. The decoders check null first, then the stored type, then the range, so each kind of
 * failure has its own JsonError code. Integer decoding follows nlohmann's split of numbers into
 * unsigned, signed and floating storage, because each needs its own range test.
 */
#include "foundation/JsonValue.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "foundation/JsonReader.h"

namespace foundation {

Json parseJson(std::string_view text) { return JsonReader().readOrdered(text); }

// Gives the number as an int64 only when nothing is lost: 3 and 3.0 both yield 3, while 3.5, an
// infinity, a string or null yield an empty optional instead of an exception.
std::optional<std::int64_t> integralNumber(const Json& json) {
  // The unsigned test has to come first, since is_number_integer() is also true for unsigned
  // storage and would read large values as int64 without a range check.
  if (json.is_number_unsigned()) {
    const auto v = json.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
    return static_cast<std::int64_t>(v);
  }
  if (json.is_number_integer()) return json.get<std::int64_t>();
  if (json.is_number_float()) {
    const double d = json.get<double>();
    // 2^63 is exactly representable; anything at or above it does not fit an int64.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0) {
      return {};
    }
    return static_cast<std::int64_t>(d);
  }
  return {};
}

namespace detail {
void withParsedRoot(std::string_view text, const std::function<void(const JsonValue&)>& decode) {
  // The document is a local, so the tree exists only while the decode callback runs.
  const Json document = parseJson(text);
  decode(JsonValue(document));
}
}  // namespace detail

bool JsonValue::isNull() const noexcept { return json_->is_null(); }
bool JsonValue::isObject() const noexcept { return json_->is_object(); }
bool JsonValue::isArray() const noexcept { return json_->is_array(); }

namespace {

// The root has an empty path, so its children get the bare key with no leading dot: "a" under the
// root, then "a.b" below that.
std::string childPath(const std::string& parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return parent + "." + std::string(key);
}

std::string numberText(const Json& json) { return json.dump(); }

}  // namespace

namespace detail {

// Used in mismatch messages. Signed and unsigned storage share the name "integer", as the
// difference is a parser detail; the default case covers nlohmann's binary and discarded kinds.
std::string jsonTypeName(const Json& json) {
  switch (json.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// Shared by signed targets, with the type's limits passed in. For limits -128 and 127, the number
// 200 is rejected, -5 is accepted, 12.0 becomes 12, and 12.5 is reported as corrupted data and not
// as a type mismatch. The unsigned branch tests max alone, so min is expected to be zero or less
// and max must not be negative.
std::int64_t decodeSigned(const JsonValue& value, std::int64_t min, std::int64_t max,
                          std::string_view typeName) {
  value.requireNotNull(typeName);
  const Json& json = value.raw();
  if (json.is_number_unsigned()) {
    auto v = json.get<std::uint64_t>();
    // Compared as unsigned before the cast, because a value above the int64 maximum would turn
    // negative if it were converted first.
    if (v > static_cast<std::uint64_t>(max)) {
      value.throwDataCorrupted("Parsed JSON number <" + numberText(json) + "> does not fit in " +
                               std::string(typeName) + ".");
    }
    return static_cast<std::int64_t>(v);
  }
  if (json.is_number_integer()) {
    auto v = json.get<std::int64_t>();
    if (v < min || v > max) {
      value.throwDataCorrupted("Parsed JSON number <" + numberText(json) + "> does not fit in " +
                               std::string(typeName) + ".");
    }
    return v;
  }
  if (json.is_number_float()) {
    // Converting the int64 maximum to double rounds it up to 2^63, so the comparison with max
    // alone would let exactly 2^63 through, and casting that to int64 is undefined. The truncation
    // test rejects fractions.
    double d = json.get<double>();
    // 2^63 is exactly representable; anything at or above it does not fit an int64.
    if (!std::isfinite(d) || d != std::trunc(d) || d < static_cast<double>(min) ||
        d >= 9223372036854775808.0 || d > static_cast<double>(max)) {
      value.throwDataCorrupted("Parsed JSON number <" + numberText(json) + "> does not fit in " +
                               std::string(typeName) + ".");
    }
    return static_cast<std::int64_t>(d);
  }
  value.throwTypeMismatch(typeName);
}

std::uint64_t decodeUnsigned(const JsonValue& value, std::uint64_t max, std::string_view typeName) {
  value.requireNotNull(typeName);
  const Json& json = value.raw();
  // Ends in a throw, so the conversions after each call to it run only for values in range.
  auto doesNotFit = [&] {
    value.throwDataCorrupted("Parsed JSON number <" + numberText(json) + "> does not fit in " +
                             std::string(typeName) + ".");
  };
  if (json.is_number_unsigned()) {
    auto v = json.get<std::uint64_t>();
    if (v > max) doesNotFit();
    return v;
  }
  if (json.is_number_integer()) {
    auto v = json.get<std::int64_t>();
    // The sign is tested before the cast, since -1 converted to uint64 would become
    // 18446744073709551615 and could pass a 64-bit limit.
    if (v < 0 || static_cast<std::uint64_t>(v) > max) doesNotFit();
    return static_cast<std::uint64_t>(v);
  }
  if (json.is_number_float()) {
    double d = json.get<double>();
    // The limit 2^64 is spelled out because the uint64 maximum rounds up to it as a double, so the
    // comparison with max would not catch it.
    if (!std::isfinite(d) || d != std::trunc(d) || d < 0 || d >= 18446744073709551616.0 ||
        d > static_cast<double>(max)) {
      doesNotFit();
    }
    return static_cast<std::uint64_t>(d);
  }
  value.throwTypeMismatch(typeName);
}

}  // namespace detail

void JsonValue::throwTypeMismatch(std::string_view expected) const {
  throw JsonError(JsonError::Code::typeMismatch, path_,
                  "Expected to decode " + std::string(expected) + " but found " +
                      detail::jsonTypeName(*json_) + " instead" +
                      (path_.empty() ? std::string(".") : " at \"" + path_ + "\"."));
}

// Gives null its own code, valueNotFound. Callers run this before their type check, which would
// otherwise report a null as typeMismatch.
void JsonValue::requireNotNull(std::string_view expected) const {
  if (json_->is_null()) {
    throw JsonError(JsonError::Code::valueNotFound, path_,
                    "Expected " + std::string(expected) + " value but found null instead" +
                        (path_.empty() ? std::string(".") : " at \"" + path_ + "\"."));
  }
}

void JsonValue::throwDataCorrupted(const std::string& detail) const {
  throw JsonError(JsonError::Code::dataCorrupted, path_,
                  path_.empty() ? detail : detail + " (at \"" + path_ + "\")");
}

// Returns false for anything that is not an object, where member() throws. A key whose value is
// null still counts as present.
bool JsonValue::contains(std::string_view key) const {
  return json_->is_object() && json_->find(key) != json_->end();
}

// A null member is returned as a value, and it is up to the decoder to reject it. For a missing
// key the error carries the path the child would have had, while the message names the parent.
JsonValue JsonValue::member(std::string_view key) const {
  requireNotNull("object");
  if (!json_->is_object()) throwTypeMismatch("object");
  auto it = json_->find(key);
  if (it == json_->end()) {
    throw JsonError(JsonError::Code::keyNotFound, childPath(path_, key),
                    "No value associated with key \"" + std::string(key) + "\"" +
                        (path_.empty() ? std::string(".") : " in \"" + path_ + "\"."));
  }
  return JsonValue(*it, childPath(path_, key));
}

// A missing key and an explicit null both give nullopt. The value being asked must still be an
// object: a null or an array here throws, as in member().
std::optional<JsonValue> JsonValue::memberIfPresent(std::string_view key) const {
  requireNotNull("object");
  if (!json_->is_object()) throwTypeMismatch("object");
  auto it = json_->find(key);
  if (it == json_->end() || it->is_null()) return std::nullopt;
  return JsonValue(*it, childPath(path_, key));
}

// Keeps the iteration order of the Json container and includes members whose value is null.
std::vector<std::pair<std::string, JsonValue>> JsonValue::members() const {
  requireNotNull("object");
  if (!json_->is_object()) throwTypeMismatch("object");
  std::vector<std::pair<std::string, JsonValue>> result;
  for (auto it = json_->begin(); it != json_->end(); ++it) {
    result.emplace_back(it.key(), JsonValue(it.value(), childPath(path_, it.key())));
  }
  return result;
}

std::vector<JsonValue> JsonValue::elements() const {
  requireNotNull("array");
  if (!json_->is_array()) throwTypeMismatch("array");
  std::vector<JsonValue> result;
  result.reserve(json_->size());
  std::size_t index = 0;
  for (const auto& element : *json_) {
    // The index goes straight onto the path without a dot: element 0 of "items" is "items[0]", and
    // its member "id" becomes "items[0].id".
    result.emplace_back(element, path_ + "[" + std::to_string(index++) + "]");
  }
  return result;
}

// Accepts only true and false; the numbers 0 and 1 are a type mismatch.
bool JsonDecoding<bool>::decode(const JsonValue& value) {
  value.requireNotNull("boolean");
  if (!value.raw().is_boolean()) value.throwTypeMismatch("boolean");
  return value.raw().get<bool>();
}

std::string JsonDecoding<std::string>::decode(const JsonValue& value) {
  value.requireNotNull("string");
  if (!value.raw().is_string()) value.throwTypeMismatch("string");
  return value.raw().get<std::string>();
}

// Takes integer storage as well, so 5 decodes to 5.0; integers beyond 2^53 may be rounded.
double JsonDecoding<double>::decode(const JsonValue& value) {
  value.requireNotNull("number");
  if (!value.raw().is_number()) value.throwTypeMismatch("number");
  return value.raw().get<double>();
}

float JsonDecoding<float>::decode(const JsonValue& value) {
  value.requireNotNull("number");
  if (!value.raw().is_number()) value.throwTypeMismatch("number");
  double d = value.raw().get<double>();
  // Narrowing a finite double beyond float's range is undefined, so 1e39 is rejected here. Extra
  // digits are simply rounded, and non-finite values pass through.
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    value.throwDataCorrupted("Parsed JSON number <" + value.raw().dump() +
                             "> does not fit in Float.");
  }
  return static_cast<float>(d);
}

}  // namespace foundation
