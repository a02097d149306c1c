/*
 * Answers whether a language pair can be translated, and translates a batch of texts given as a
 * JSON array. Each text is tagged with its position as the client identifier, and responses are
 * placed by that tag, so their arrival order does not matter. Bad input, a missing translation
 * service and platform errors from the session end the batch early with an error text, before ok
 * is set.
 */
#include "Translation/TranslationCommands.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "foundation/JsonError.h"
#include "foundation/JsonReader.h"
#include "platform/Error.h"

namespace parlune::lens {

TranslateStatus translationStatus(const std::string& from, const std::string& to,
                                  translation::TranslationProvider& provider,
                                  bool translationAvailable) {
  TranslateStatus result;
  result.ok = true;
  // Returns before the provider is used. ok stays true, since "unsupported" is an answer, not a
  // failure.
  if (!translationAvailable) {
    result.status = "unsupported";
    return result;
  }
  auto availability = provider.makeLanguageAvailability();
  switch (availability->status({from}, {to})) {
    case translation::LanguageStatus::installed:
      result.status = "installed";
      break;
    case translation::LanguageStatus::supported:
      result.status = "needsDownload";
      break;
    default:
      result.status = "unsupported";
      break;
  }
  return result;
}

std::optional<std::size_t> responseIndex(const std::optional<std::string>& clientIdentifier,
                                         std::size_t count) {
  if (!clientIdentifier || clientIdentifier->empty()) return std::nullopt;
  std::string_view digits = *clientIdentifier;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // std::from_chars accepts a minus but no plus, so the sign is stripped and only a minus put
  // back: "+3" gives 3, "-0" gives 0, and "-1" parses but fails the range check.
  std::string signedText = (negative ? "-" : "") + std::string(digits);
  long long value = 0;
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  // Digits beyond the long long range set ec, so they give nothing.
  if (ec != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  if (value < 0 || static_cast<unsigned long long>(value) >= count) return std::nullopt;
  return static_cast<std::size_t>(value);
}

TranslateResult translateTexts(const std::string& from, const std::string& to,
                               const std::string& standardInput,
                               translation::TranslationProvider& provider,
                               bool translationAvailable) {
  TranslateResult result;
  std::vector<std::string> inputs;
  nlohmann::json parsed;
  bool valid = true;
  try {
    parsed = foundation::JsonReader().read(standardInput);
  } catch (const foundation::JsonError&) {
    valid = false;
  }
  valid = valid && parsed.is_array();
  if (valid) {
    for (const auto& element : parsed) {
      if (!element.is_string()) {
        valid = false;
        break;
      }
      inputs.push_back(element.get<std::string>());
    }
  }
  if (!valid) {
    result.error = "标准输入不是字符串数组";
    return result;
  }
  // Checked after the input, so malformed input reports its own error even where translation is
  // unavailable.
  if (!translationAvailable) {
    result.error = "这台电脑用不了 Apple 翻译（要 macOS 26 以上）";
    return result;
  }
  std::vector<translation::TranslationRequest> requests;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    requests.push_back({inputs[i], std::to_string(i)});
  }
  // Sized up front to keep the count: a text without a usable response stays empty, and a repeated
  // identifier keeps the last response. For two inputs and one response tagged "1", the first text
  // is empty and the second filled.
  std::vector<std::string> results(inputs.size());
  std::vector<translation::TranslationResponse> responses;
  try {
    auto session = provider.makeSession({from}, {to});
    responses = session->translations(requests);
  } catch (const platform::Error& error) {
    result.error = error.description();
    return result;
  }
  for (const auto& response : responses) {
    if (auto index = responseIndex(response.clientIdentifier, inputs.size())) {
      results[*index] = response.targetText;
    }
  }
  result.ok = true;
  result.texts = std::move(results);
  return result;
}

}  // namespace parlune::lens
