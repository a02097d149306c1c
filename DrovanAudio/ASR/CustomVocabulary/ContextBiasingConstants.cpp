/*
 * Supplies boosting defaults that environment variables can replace, and thresholds picked by
 * vocabulary size. An override is fetched as text and handed to a strict parser for its kind; the
 * built-in value is used when the variable is absent or the parser rejects the text. No variable's
 * value is cached, so a later call sees a change.
 */
#include "ASR/CustomVocabulary/ContextBiasingConstants.h"

#include <locale.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace drovan {
namespace {

// Copies the text at once, since the pointer from getenv may not outlive a later change to the
// environment. A variable set to nothing comes back as an empty string, which the parsers reject.
std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// An optional single sign, then one or more ASCII digits, within 64 bits.
std::optional<std::int64_t> parseStrictInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // One sign is already gone, so "--5" fails here on its second sign. from_chars accepts no plus
  // sign, which is why "+5" is passed on as "5".
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign attached so that the most negative value fits.
  std::string signedText = (negative ? "-" : "") + std::string(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (ec != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

// Created once and kept. Parsing with it reads "2.5" in full even when the process locale uses a
// decimal comma.
locale_t posixLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

// strtof's grammar (hexadecimal floats, inf, nan) over the whole value; no leading blanks.
std::optional<float> parseStrictFloat(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const unsigned char first = static_cast<unsigned char>(text.front());
  // strtof skips leading blanks by itself, so they have to be turned away before the call. The
  // range covers tab to carriage return.
  if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
  char* end = nullptr;
  const float value = strtof_l(text.c_str(), &end, posixLocale());
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> parseSwitch(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "1" || text == "true" || text == "yes" || text == "on") return true;
  if (text == "0" || text == "false" || text == "no" || text == "off") return false;
  return std::nullopt;
}

float floatOverride(const char* name, float fallback) {
  auto value = environmentValue(name);
  if (!value) return fallback;
  return parseStrictFloat(*value).value_or(fallback);
}

}  // namespace

std::int64_t ContextBiasingConstants::defaultShortTermCbwTaperPivot() {
  auto value = environmentValue("DROVAN_CBW_TAPER_PIVOT");
  if (!value) return 1;
  return parseStrictInteger(*value).value_or(1);
}

float ContextBiasingConstants::defaultShortTermCbwTaperExponent() {
  return floatOverride("DROVAN_CBW_TAPER_EXP", 2.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMinSimilarity() {
  return floatOverride("DROVAN_SPOTTER_MIN_SIM", 0.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity() {
  return floatOverride("DROVAN_SPOTTER_MIN_SIM_MULTI", 0.0f);
}

bool ContextBiasingConstants::defaultSpotterRescueEnabled() {
  auto value = environmentValue("DROVAN_SPOTTER_RESCUE");
  if (!value) return true;
  return parseSwitch(*value).value_or(true);
}

ContextBiasingConstants::VocabSizeConfig ContextBiasingConstants::rescorerConfig(
    std::int64_t forVocabSize) {
  // Both limits are inclusive: 10 terms give 0.50, 11 and 100 give 0.55, and 101 keeps 0.60.
  float minSimilarity = 0.60f;
  if (forVocabSize <= largeVocabThreshold) {
    minSimilarity = 0.50f;
  } else if (forVocabSize <= extraLargeVocabThreshold) {
    minSimilarity = 0.55f;
  }
  return VocabSizeConfig{minSimilarity, 4.5f};
}

}  // namespace drovan
