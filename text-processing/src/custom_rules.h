#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The process-wide table of spoken-to-written custom rules. Lookups share a reader-writer
// lock; changes hold it alone. The table is never persisted.
namespace textproc::custom_rules {

void add_rule(std::string_view spoken, std::string_view written);
bool remove_rule(std::string_view spoken);
void clear_rules();
size_t rule_count();
// The written form of the rule whose spoken form equals the lower-cased, trimmed text.
std::optional<std::string> parse(std::string_view text);

}  // namespace textproc::custom_rules
