#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The rule-based entry points: spoken-to-written and written-to-spoken normalization of one
// expression or of a whole sentence. None of them fails; any UTF-8 text gives a result.
namespace textproc {

struct Pretoken {
  std::string text;       // non-empty, no white space
  std::string separator;  // "" or " "
};

std::vector<Pretoken> pretokenize(std::string_view trimmed);
void append_token(std::string& out, std::string_view separator, std::string_view text);

std::string normalize(std::string_view text, bool guard_second = false);
std::string normalize_sentence_with_options(std::string_view text, uint32_t max_span_tokens,
                                            bool aviation_numbers, bool guard_second);
std::string tn_normalize(std::string_view text);
std::string tn_normalize_sentence_with_max_span(std::string_view text, uint32_t max_span_tokens);

}  // namespace textproc
