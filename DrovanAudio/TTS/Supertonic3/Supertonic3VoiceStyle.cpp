/*
 * Reads a voice's JSON into two flat float lists with their shapes, and writes the nested form
 * back as JSON. load() drives the reading: the file's bytes go through decode(), which uses one
 * component decoder for both matrices, then the declared shapes are checked and the rows
 * flattened. The helpers throw JsonError with the path of the value at fault, and load() turns
 * that into a Supertonic3Error that also carries the file path.
 */
#include "TTS/Supertonic3/Supertonic3VoiceStyle.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "TTS/Supertonic3/Supertonic3Constants.h"
#include "TTS/Supertonic3/Supertonic3Error.h"
#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/JsonReader.h"

namespace drovan {

namespace {

using foundation::JsonError;

// Returns a reference into the parsed document, so the document must outlive it. An absent key and
// a null value get different error codes, and a null is caught here before a caller's type check
// could report it as a wrong type.
const nlohmann::json& member(const nlohmann::json& object, const char* key,
                             const std::string& path) {
  if (!object.is_object())
    throw JsonError(JsonError::Code::typeMismatch, path, "expected an object");
  auto found = object.find(key);
  if (found == object.end())
    throw JsonError(JsonError::Code::keyNotFound, path, std::string("no value for key ") + key);
  if (found->is_null())
    throw JsonError(JsonError::Code::valueNotFound, path + "." + key, "null value");
  return *found;
}

// Hands its argument back so that the check can sit inside a range-for; the reference points into
// the document, not to a temporary.
const nlohmann::json& arrayAt(const nlohmann::json& value, const std::string& path) {
  if (!value.is_array()) throw JsonError(JsonError::Code::typeMismatch, path, "expected an array");
  return value;
}

// Checks data, then dims, then type, so a component with several faults reports the first in that
// order. The nesting of data is not compared with dims, and empty arrays are accepted.
Supertonic3VoiceStyleData::Component decodeComponent(const nlohmann::json& object,
                                                     const char* key) {
  const std::string path = key;
  const auto& component = member(object, key, "");
  Supertonic3VoiceStyleData::Component result;
  const auto& data = arrayAt(member(component, "data", path), path + ".data");
  for (const auto& matrix : data) {
    auto& outMatrix = result.data.emplace_back();
    for (const auto& row : arrayAt(matrix, path + ".data")) {
      auto& outRow = outMatrix.emplace_back();
      for (const auto& number : arrayAt(row, path + ".data")) {
        if (!number.is_number())
          throw JsonError(JsonError::Code::typeMismatch, path + ".data", "expected a number");
        // A number past the float range would load as infinity (or narrow undefined).
        const double value = number.get<double>();
        // The negated comparison also refuses NaN, for which <= is false. 1e39 is a finite double
        // but lies above the float maximum of about 3.4e38, so it throws.
        if (!(std::fabs(value) <= std::numeric_limits<float>::max())) {
          throw JsonError(JsonError::Code::dataCorrupted, path + ".data",
                          "Parsed JSON number <" + number.dump() + "> does not fit in Float.");
        }
        outRow.push_back(static_cast<float>(value));
      }
    }
  }
  for (const auto& dim : arrayAt(member(component, "dims", path), path + ".dims")) {
    // A value held as floating point, such as 50.0, is refused even though it is whole.
    if (!dim.is_number_integer())
      throw JsonError(JsonError::Code::typeMismatch, path + ".dims", "expected an integer");
    auto value = dim.get<std::int64_t>();
    // An unsigned value is compared in its own type first, because the signed copy may have
    // wrapped: 18446744073709551615 would read as -1 and pass the range check below.
    if (dim.is_number_unsigned() &&
        dim.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
      throw JsonError(JsonError::Code::dataCorrupted, path + ".dims", "number does not fit an Int");
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
      throw JsonError(JsonError::Code::dataCorrupted, path + ".dims", "number does not fit an Int");
    result.dims.push_back(static_cast<int>(value));
  }
  const auto& type = member(component, "type", path);
  if (!type.is_string())
    throw JsonError(JsonError::Code::typeMismatch, path + ".type", "expected a string");
  result.type = type.get<std::string>();
  return result;
}

nlohmann::ordered_json encodeComponent(const Supertonic3VoiceStyleData::Component& component) {
  nlohmann::ordered_json object;
  object["data"] = component.data;
  object["dims"] = component.dims;
  object["type"] = component.type;
  return object;
}

// Keeps row order, so with full rows of 256 numbers, row 2, column 3 of the first matrix lands at
// index 2 * 256 + 3 = 515.
std::vector<float> flattened(const Supertonic3VoiceStyleData::Component& component) {
  std::vector<float> values;
  for (const auto& matrix : component.data)
    for (const auto& row : matrix) values.insert(values.end(), row.begin(), row.end());
  return values;
}

}  // namespace

Supertonic3VoiceStyleData Supertonic3VoiceStyleData::decode(std::string_view json) {
  auto document = foundation::JsonReader().read(json);
  Supertonic3VoiceStyleData data;
  data.styleTtl = decodeComponent(document, "style_ttl");
  data.styleDp = decodeComponent(document, "style_dp");
  return data;
}

std::string Supertonic3VoiceStyleData::encode() const {
  // ordered_json keeps the order of insertion; a plain json object sorts its keys and would put
  // "style_dp" first.
  nlohmann::ordered_json document;
  document["style_ttl"] = encodeComponent(styleTtl);
  document["style_dp"] = encodeComponent(styleDp);
  return document.dump();
}

Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& file) {
  const std::string path = file.string();
  std::string bytes;
  try {
    // The platform error is caught ahead of std::exception so that its own description() is used
    // for the message.
    bytes = foundation::FileManager::readFile(file);
  } catch (const platform::Error& error) {
    throw Supertonic3Error::voiceStyleLoadFailed(path, error.description());
  } catch (const std::exception& error) {
    throw Supertonic3Error::voiceStyleLoadFailed(path, error.what());
  }
  Supertonic3VoiceStyleData data;
  try {
    // Only JsonError is translated here; another exception passes through to the caller unchanged.
    data = Supertonic3VoiceStyleData::decode(bytes);
  } catch (const JsonError& error) {
    std::string detail = error.description();
    if (!error.detail().empty()) detail += " (" + error.detail() + ")";
    throw Supertonic3Error::voiceStyleLoadFailed(path, "decode: " + detail);
  }
  const std::vector<int> ttlShape = {1, Supertonic3Constants::ttlStyleTokens,
                                     Supertonic3Constants::ttlStyleDim};
  const std::vector<int> dpShape = {1, Supertonic3Constants::dpStyleTokens,
                                    Supertonic3Constants::dpStyleDim};
  // Compares the declared dims as whole lists, so length and order count too: [50, 256] without
  // the leading 1 is refused.
  if (data.styleTtl.dims != ttlShape)
    throw Supertonic3Error::voiceStyleShapeMismatch("style_ttl", ttlShape, data.styleTtl.dims);
  if (data.styleDp.dims != dpShape)
    throw Supertonic3Error::voiceStyleShapeMismatch("style_dp", dpShape, data.styleDp.dims);
  Supertonic3VoiceStyle style;
  // Drops the folder and the last extension: "voice_styles/M1.json" gives "M1".
  style.name = file.filename().replace_extension().string();
  style.ttlValues = flattened(data.styleTtl);
  style.ttlDims = data.styleTtl.dims;
  style.dpValues = flattened(data.styleDp);
  style.dpDims = data.styleDp.dims;
  return style;
}

}  // namespace drovan
