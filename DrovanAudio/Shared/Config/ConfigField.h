#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// The validation message and value texts that every configuration's validate() and
// description() share, whatever the area: a family throws its own error type with the message.
namespace drovan::configfield {

// "<field> <rule> (got <value>)", for an error whose own text already says that the
// configuration is at fault.
inline std::string broken(std::string_view field, std::string_view rule, std::string_view value) {
  return std::string(field) + " " + std::string(rule) + " (got " + std::string(value) + ")";
}

// "Invalid configuration: <field> <rule> (got <value>)".
inline std::string invalid(std::string_view field, std::string_view rule, std::string_view value) {
  return "Invalid configuration: " + broken(field, rule, value);
}

// "[1, 24, 70, 1024]".
template <class Integers>
std::string list(const Integers& values) {
  std::string text = "[";
  for (const auto& value : values) {
    if (text.size() > 1) text += ", ";
    text += std::to_string(value);
  }
  return text + "]";
}

inline std::string flag(bool value) { return value ? "on" : "off"; }

// Shortest form: "0.5", "1e+12", "nan".
inline std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Throws Error::processingFailed carrying invalid(field, rule, value) unless `ok`, for the
// areas whose configuration errors are their processing error.
template <class Error>
void require(bool ok, const char* field, const std::string& value, const char* rule) {
  if (!ok) throw Error::processingFailed(invalid(field, rule, value));
}
template <class Error>
void require(bool ok, const char* field, int value, const char* rule) {
  if (!ok) require<Error>(false, field, std::to_string(value), rule);
}

}  // namespace drovan::configfield
