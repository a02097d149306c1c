/*
 * Turns the messages between addon and helper into single JSON lines and back. Each encoder has a
 * decoder that checks the shape again, so a malformed line ends in a HelperProtocolError instead
 * of a half-filled struct. Optional values are left out when unset, and the decoders read a
 * missing key as unset or as the struct's default.
 */
#include "HelperProtocol.h"

#include <nlohmann/json.hpp>

#include "foundation/JsonError.h"
#include "foundation/JsonReader.h"

namespace webauth {
namespace {

using nlohmann::json;

json parseObject(const std::string& line) {
  json value;
  try {
    value = foundation::JsonReader().read(line);
  } catch (const foundation::JsonError&) {
    throw HelperProtocolError("not a JSON object");
  }
  // Lookups by name in an array such as [] find nothing, so without this check decodeResult would
  // take it for an empty result.
  if (!value.is_object()) {
    throw HelperProtocolError("not a JSON object");
  }
  return value;
}

std::string requiredString(const json& object, const char* name) {
  auto found = object.find(name);
  // The type is tested before get(), which would otherwise throw the JSON library's own exception,
  // one that callers catching HelperProtocolError miss.
  if (found == object.end() || !found->is_string()) {
    throw HelperProtocolError(std::string("'") + name + "' must be a string");
  }
  return found->get<std::string>();
}

}  // namespace

std::string encodeRequest(const HelperRequest& request) {
  // Starts as an array so that no headers gives [] and not null, which decodeRequest refuses.
  // Pairs keep order and repeated names, as in [["A","1"],["A","2"]], where an object would keep
  // one "A".
  json headers = json::array();
  for (const auto& [name, value] : request.headers) headers.push_back({name, value});
  json message = {{"url", request.url},
                  {"callbackScheme", request.callbackScheme},
                  {"headers", std::move(headers)},
                  {"ephemeral", request.ephemeral}};
  if (request.windowHandle) message["windowHandle"] = *request.windowHandle;
  // Replacement rather than an exception: the texts were checked as UTF-8 by the engine.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

HelperRequest decodeRequest(const std::string& line) {
  json message = parseObject(line);
  HelperRequest request;
  request.url = requiredString(message, "url");
  request.callbackScheme = requiredString(message, "callbackScheme");
  if (auto headers = message.find("headers"); headers != message.end()) {
    if (!headers->is_array()) throw HelperProtocolError("'headers' must be an array");
    for (const json& field : *headers) {
      // The size is tested before indexing, because reading past the end of a const JSON array is
      // undefined behaviour.
      if (!field.is_array() || field.size() != 2 || !field[0].is_string() ||
          !field[1].is_string()) {
        throw HelperProtocolError("a header must be a pair of strings");
      }
      request.headers.emplace_back(field[0].get<std::string>(), field[1].get<std::string>());
    }
  }
  if (auto handle = message.find("windowHandle"); handle != message.end()) {
    // A negative or fractional number is refused here, before the conversion to an unsigned handle
    // could change its value.
    if (!handle->is_number_unsigned()) {
      throw HelperProtocolError("'windowHandle' must be an unsigned number");
    }
    request.windowHandle = handle->get<std::uint64_t>();
  }
  if (auto ephemeral = message.find("ephemeral"); ephemeral != message.end()) {
    if (!ephemeral->is_boolean()) throw HelperProtocolError("'ephemeral' must be a boolean");
    request.ephemeral = ephemeral->get<bool>();
  }
  return request;
}

std::string encodeResult(const HelperResult& result) {
  // An explicit object makes an empty result {}, which decodeResult accepts; a null would be
  // refused.
  json message = json::object();
  if (result.callbackURL) message["url"] = *result.callbackURL;
  if (result.errorCode) {
    message["error"] = {{"code", *result.errorCode}, {"message", result.errorMessage}};
  }
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

HelperResult decodeResult(const std::string& line) {
  json message = parseObject(line);
  HelperResult result;
  if (message.contains("url")) result.callbackURL = requiredString(message, "url");
  if (auto error = message.find("error"); error != message.end()) {
    if (!error->is_object()) throw HelperProtocolError("'error' must be an object");
    auto code = error->find("code");
    if (code == error->end() || !code->is_number_integer()) {
      throw HelperProtocolError("'error.code' must be an integer");
    }
    // Any integer passes at this point; outcomeOf in the session checks that it lies in the range
    // of known error codes.
    result.errorCode = code->get<long>();
    result.errorMessage = requiredString(*error, "message");
  }
  return result;
}

}  // namespace webauth
