/*
 * Turns C strings into checked views, runs the C++ normalizers on them and returns the results as
 * heap strings that the caller owns. The text functions share one wrapper, which checks the input,
 * runs a small lambda and copies its result out. Custom rules are state kept between calls: the
 * spoken-to-written functions consult them for later input.
 */
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "custom_rules.h"
#include "fst/mod.h"
#include "lib/normalize.h"
#include "nemo_text_processing.h"

namespace {

// The view borrows the caller's buffer, so that buffer must stay unchanged until the call returns.
// An empty string is accepted and differs from no value.
std::optional<std::string_view> checked(const char* s) {
  if (s == nullptr) return std::nullopt;
  std::string_view v(s);
  if (!textproc::is_valid_utf8(v)) return std::nullopt;
  return v;
}

// Hands a result to the caller; a text with an embedded NUL cannot cross the boundary.
char* hand_over(const std::optional<std::string>& result) {
  if (!result || result->find('\0') != std::string::npos) return nullptr;
  // The buffer comes from malloc because nemo_free_string releases it with free; the extra byte
  // holds the terminator.
  auto* out = static_cast<char*>(std::malloc(result->size() + 1));
  if (out == nullptr) std::abort();  // memory exhaustion ends the process
  std::memcpy(out, result->data(), result->size());
  out[result->size()] = '\0';
  return out;
}

// The lambda runs before this returns, which is why callers may capture their own parameters by
// reference.
template <class F>
char* guarded(const char* input, F f) {
  auto text = checked(input);
  if (!text) return nullptr;
  try {
    return hand_over(f(*text));
  } catch (...) {
    // Nothing may unwind across the C boundary.
    return nullptr;
  }
}

}  // namespace

extern "C" {

char* nemo_normalize(const char* input) {
  return guarded(input, [](std::string_view t) {
    return std::optional<std::string>(textproc::normalize(t, false));
  });
}

char* nemo_normalize_sentence(const char* input) {
  return guarded(input, [](std::string_view t) {
    return std::optional<std::string>(
        textproc::normalize_sentence_with_options(t, 16, false, false));
  });
}

char* nemo_normalize_sentence_with_options(const char* input, int32_t aviation_numbers,
                                           uint32_t max_span_tokens, int32_t guard_second) {
  return guarded(input, [&](std::string_view t) {
    // A span limit of 0 selects the default of 16, and a non-zero flag counts as true.
    return std::optional<std::string>(textproc::normalize_sentence_with_options(
        t, max_span_tokens == 0 ? 16 : max_span_tokens, aviation_numbers != 0, guard_second != 0));
  });
}

char* nemo_tn_normalize(const char* input) {
  return guarded(input, [](std::string_view t) {
    return std::optional<std::string>(textproc::tn_normalize(t));
  });
}

char* nemo_tn_normalize_sentence(const char* input) {
  return guarded(input, [](std::string_view t) {
    return std::optional<std::string>(textproc::tn_normalize_sentence_with_max_span(t, 16));
  });
}

char* nemo_tn_fst(const char* input, const char* language) {
  auto code = checked(language);
  // The language is resolved before the input is looked at, so an unknown code gives NULL whatever
  // the text.
  if (!code) return nullptr;
  auto lang = textproc::fst::language_from_code(*code);
  if (!lang) return nullptr;
  return guarded(input, [&](std::string_view t) { return textproc::fst::normalize(*lang, t); });
}

void nemo_add_rule(const char* spoken, const char* written) {
  auto s = checked(spoken);
  auto w = checked(written);
  if (!s || !w) return;
  try {
    textproc::custom_rules::add_rule(*s, *w);
  } catch (...) {
  }
}

// Zero covers both a rule that was not there and a call that failed.
int32_t nemo_remove_rule(const char* spoken) {
  auto s = checked(spoken);
  if (!s) return 0;
  try {
    return textproc::custom_rules::remove_rule(*s) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void nemo_clear_rules(void) { textproc::custom_rules::clear_rules(); }

size_t nemo_rule_count(void) { return textproc::custom_rules::rule_count(); }

void nemo_free_string(char* s) { std::free(s); }

const char* nemo_version(void) { return "0.3.0"; }

}  // extern "C"
