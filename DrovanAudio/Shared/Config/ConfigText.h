#pragma once

#include <cstdio>
#include <string>
#include <vector>

// The text forms the configurations of every area share for their validation errors and their
// one-line log descriptions.
namespace drovan::configtext {

inline std::string flag(bool value) { return value ? "on" : "off"; }

// Shortest form: "0.5", "1e+12".
inline std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

inline std::string list(const std::vector<int>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

// "Invalid configuration: <field> <rule> (got <value>)".
inline std::string invalid(const char* field, const std::string& value, const char* rule) {
  return std::string("Invalid configuration: ") + field + " " + rule + " (got " + value + ")";
}

// Throws Error::processingFailed carrying invalid(field, value, rule) unless `ok`: each area
// names its own error type.
template <class Error>
void require(bool ok, const char* field, const std::string& value, const char* rule) {
  if (!ok) throw Error::processingFailed(invalid(field, value, rule));
}
template <class Error>
void require(bool ok, const char* field, int value, const char* rule) {
  if (!ok) require<Error>(false, field, std::to_string(value), rule);
}

}  // namespace drovan::configtext
