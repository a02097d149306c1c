/*
 * Builds each result record as a JSON object that keeps insertion order, then dumps it compactly.
 * The overloads pass a building lambda to `encode`, which turns a number that cannot be
 * represented into an empty result. The order of assignments is therefore the order of keys in the
 * output.
 */
#include "Results/JsonEncoder.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace parlune::lens {
namespace {

using Json = nlohmann::ordered_json;

// Thrown by `number()` and caught in `encode()`; it never leaves this file.
struct Unrepresentable {};

Json number(double value) {
  // The library would write NaN or infinity as null; throwing rejects the whole record instead, so
  // a single NaN confidence voids all lines of an OCR result.
  if (!std::isfinite(value)) throw Unrepresentable{};
  return Json(value);
}

Json rectJson(const Rect& r) {
  Json j = Json::object();
  j["x"] = number(r.x);
  j["y"] = number(r.y);
  j["width"] = number(r.width);
  j["height"] = number(r.height);
  return j;
}

template <typename Build>
std::optional<std::string> encode(Build build) {
  try {
    Json j = build();
    // Indent -1 gives one line without extra whitespace. The `replace` handler matters because the
    // default one throws on invalid UTF-8, which the catch below does not cover.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Unrepresentable&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> encodeJSON(const Selection& s) {
  return encode([&] {
    Json j = Json::object();
    j["ok"] = s.ok;
    j["text"] = s.text;
    j["via"] = s.via;
    // Without a rectangle the key is left out, not written as null.
    if (s.rect) j["rect"] = rectJson(*s.rect);
    j["before"] = s.before;
    j["after"] = s.after;
    j["app"] = s.app;
    j["bundleId"] = s.bundleId;
    j["window"] = s.window;
    j["trusted"] = s.trusted;
    if (s.error) j["error"] = *s.error;
    return j;
  });
}

std::optional<std::string> encodeJSON(const OcrResult& r) {
  return encode([&] {
    Json j = Json::object();
    j["ok"] = r.ok;
    Json lines = Json::array();
    for (const auto& line : r.lines) {
      Json l = Json::object();
      l["text"] = line.text;
      l["x"] = number(line.x);
      l["y"] = number(line.y);
      l["width"] = number(line.width);
      l["height"] = number(line.height);
      l["confidence"] = number(line.confidence);
      lines.push_back(std::move(l));
    }
    j["lines"] = std::move(lines);
    if (r.error) j["error"] = *r.error;
    return j;
  });
}

std::optional<std::string> encodeJSON(const TranslateStatus& r) {
  return encode([&] {
    Json j = Json::object();
    j["ok"] = r.ok;
    j["status"] = r.status;
    if (r.error) j["error"] = *r.error;
    return j;
  });
}

std::optional<std::string> encodeJSON(const TranslateResult& r) {
  return encode([&] {
    Json j = Json::object();
    j["ok"] = r.ok;
    j["texts"] = r.texts;
    if (r.error) j["error"] = *r.error;
    return j;
  });
}

}  // namespace parlune::lens
