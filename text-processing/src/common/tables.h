#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text.h"

// Fixed English word tables shared by several class parsers; each is built once, on first
// use (function-local statics are initialized once even under concurrent first calls).
namespace textproc::tables {

// Spoken punctuation phrase and its symbol, in lookup order.
const std::vector<std::pair<std::string_view, std::string_view>>& spoken_punctuation();
// Written abbreviation (exact, case-sensitive) to its spoken form.
const std::unordered_map<std::string_view, std::string_view>& abbreviation_whitelist();
const std::unordered_map<std::string_view, u128>& number_units();   // "zero".."nineteen"
const std::unordered_map<std::string_view, u128>& number_tens();    // "twenty".."ninety"
const std::unordered_map<std::string_view, u128>& number_scales();  // "hundred".."sextillion"

}  // namespace textproc::tables
