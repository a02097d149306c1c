#include "foundation/JsonReader.h"

#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "foundation/FileManager.h"
#include "foundation/JsonError.h"
#include "foundation/PrintableText.h"

namespace foundation {

namespace {

[[noreturn]] void refuse(const std::string& detail) {
  throw JsonError(JsonError::Code::dataCorrupted, "", detail);
}

void checkSize(std::size_t size, const JsonReader::Options& options) {
  if (size > options.maxBytes) {
    refuse("The given data was not valid JSON. The text is " + std::to_string(size) +
           " bytes long, more than the " + std::to_string(options.maxBytes) + " accepted.");
  }
}

// The parser calls back with the number of open containers before each one starts, so the
// parse stops at the first level too many, before it is built.
template <class Document>
Document parseBounded(std::string_view text, const JsonReader::Options& options) {
  checkSize(text.size(), options);
  const std::size_t maxDepth = options.maxDepth;
  auto limitDepth = [maxDepth](int depth, nlohmann::detail::parse_event_t event, Document&) {
    if ((event == nlohmann::detail::parse_event_t::object_start ||
         event == nlohmann::detail::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= maxDepth) {
      refuse("The given data was not valid JSON. Arrays and objects are nested deeper than " +
             std::to_string(maxDepth) + " levels.");
    }
    return true;
  };
  try {
    return Document::parse(text.begin(), text.end(), limitDepth);
  } catch (const nlohmann::json::exception& e) {
    // The parser's message quotes the bytes it stopped at, which may be anything.
    refuse("The given data was not valid JSON. " + printableText(e.what()));
  }
}

}  // namespace

nlohmann::json JsonReader::read(std::string_view text) const {
  return parseBounded<nlohmann::json>(text, options_);
}

nlohmann::ordered_json JsonReader::readOrdered(std::string_view text) const {
  return parseBounded<nlohmann::ordered_json>(text, options_);
}

nlohmann::json JsonReader::readFile(const std::filesystem::path& file) const {
  // A device or a pipe has no size to check and may never end.
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    refuse("The given data was not valid JSON. " + file.string() + " is not a regular file.");
  }
  const auto size = std::filesystem::file_size(file, ec);
  if (!ec) checkSize(static_cast<std::size_t>(size), options_);
  return read(FileManager::readFile(file));
}

}  // namespace foundation
