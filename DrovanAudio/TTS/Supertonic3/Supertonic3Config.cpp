/*
 * Turns the JSON text of the model geometry into a checked struct and back. Decoding goes from the
 * document to its two section objects and then to one integer per field, with the JSON path
 * carried along for the error text. Problems in the JSON surface as JsonError, while validate()
 * reports a bad size in an existing struct as Supertonic3Error.
 */
#include "TTS/Supertonic3/Supertonic3Config.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "Shared/Config/ConfigField.h"
#include "TTS/Supertonic3/Supertonic3Error.h"
#include "foundation/JsonError.h"
#include "foundation/JsonReader.h"

namespace drovan {

// The values come from the member initializers in the header, so a default is changed there.
const Supertonic3Config Supertonic3Config::defaults{};

namespace {

using foundation::JsonError;

// Keeps an absent key and an explicit null apart, as two error codes. The result refers into the
// given object, so it must not outlive the parsed document.
const nlohmann::json& member(const nlohmann::json& object, const char* key,
                             const std::string& path) {
  auto found = object.find(key);
  if (found == object.end())
    throw JsonError(JsonError::Code::keyNotFound, path, std::string("no value for key ") + key);
  if (found->is_null())
    throw JsonError(JsonError::Code::valueNotFound, path + "." + key, "null value");
  return *found;
}

const nlohmann::json& objectMember(const nlohmann::json& object, const char* key) {
  const auto& value = member(object, key, "");
  if (!value.is_object()) throw JsonError(JsonError::Code::typeMismatch, key, "expected an object");
  return value;
}

int integerMember(const nlohmann::json& object, const char* key, const std::string& parent) {
  const auto& value = member(object, key, parent);
  std::string path = parent + "." + key;
  // Integers are told apart from fractions: 44100.0 or 4.41e4 is not an integer here.
  if (value.is_number_unsigned()) {
    // This branch has to come before the signed one: is_number_integer() is also true for unsigned
    // values, and reading a huge one as int64 could turn it negative. 3000000000 is stopped here
    // because it is above the int maximum of 2147483647.
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
      throw JsonError(JsonError::Code::dataCorrupted, path, "number does not fit an Int");
    if (number < 1)
      throw JsonError(JsonError::Code::dataCorrupted, path, "expected a positive size");
    return static_cast<int>(number);
  }
  // Negative numbers arrive here: -5 fits an int and then fails as not positive, while -3000000000
  // already fails the range test.
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
      throw JsonError(JsonError::Code::dataCorrupted, path, "number does not fit an Int");
    // Every field sizes buffers or divides a length: zero or a negative size cannot be used.
    if (number < 1)
      throw JsonError(JsonError::Code::dataCorrupted, path, "expected a positive size");
    return static_cast<int>(number);
  }
  if (value.is_number_float())
    throw JsonError(JsonError::Code::dataCorrupted, path, "expected an integer, found a fraction");
  throw JsonError(JsonError::Code::typeMismatch, path, "expected an integer");
}

}  // namespace

Supertonic3Config Supertonic3Config::decode(std::string_view json) {
  auto document = foundation::JsonReader().read(json);
  if (!document.is_object())
    throw JsonError(JsonError::Code::typeMismatch, "", "expected an object");
  // Filled locally and returned only at the end, so an exception at any field leaves the caller
  // without a half-read configuration.
  Supertonic3Config config;
  const auto& ae = objectMember(document, "ae");
  config.ae.sampleRate = integerMember(ae, "sample_rate", "ae");
  config.ae.baseChunkSize = integerMember(ae, "base_chunk_size", "ae");
  const auto& ttl = objectMember(document, "ttl");
  config.ttl.chunkCompressFactor = integerMember(ttl, "chunk_compress_factor", "ttl");
  config.ttl.latentDim = integerMember(ttl, "latent_dim", "ttl");
  // integerMember() has already refused values below 1, so this check matters mainly for structs
  // that were filled in by code and call validate() themselves.
  config.validate();
  return config;
}

void Supertonic3Config::validate() const {
  // The array order decides which field is named when several are bad: with sampleRate and
  // latentDim both 0, only ae.sampleRate is reported. A new size field needs an entry here as
  // well.
  const std::pair<const char*, int> sizes[] = {{"ae.sampleRate", ae.sampleRate},
                                               {"ae.baseChunkSize", ae.baseChunkSize},
                                               {"ttl.chunkCompressFactor", ttl.chunkCompressFactor},
                                               {"ttl.latentDim", ttl.latentDim}};
  for (const auto& [field, value] : sizes) {
    if (value < 1) {
      throw Supertonic3Error::configLoadFailed(
          configfield::invalid(field, "must be greater than 0", std::to_string(value)));
    }
  }
}

std::string Supertonic3Config::description() const {
  return "ae.sampleRate=" + std::to_string(ae.sampleRate) +
         " ae.baseChunkSize=" + std::to_string(ae.baseChunkSize) +
         " ttl.chunkCompressFactor=" + std::to_string(ttl.chunkCompressFactor) +
         " ttl.latentDim=" + std::to_string(ttl.latentDim);
}

std::string Supertonic3Config::encode() const {
  // ordered_json writes keys in the order they are assigned, whereas the plain json type would
  // sort them, so the order of these lines is the order of the output. The key names must match
  // those that decode() reads.
  nlohmann::ordered_json document;
  document["ae"]["sample_rate"] = ae.sampleRate;
  document["ae"]["base_chunk_size"] = ae.baseChunkSize;
  document["ttl"]["chunk_compress_factor"] = ttl.chunkCompressFactor;
  document["ttl"]["latent_dim"] = ttl.latentDim;
  return document.dump();
}

}  // namespace drovan
