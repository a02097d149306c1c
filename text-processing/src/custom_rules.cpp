/*
 * Keeps the custom rules in one list that is searched from the front. Keys are lower-cased when
 * stored and again when looked up, so matching ignores case. That conversion happens before the
 * lock is taken, which keeps the locked sections short.
 */
#include "custom_rules.h"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/text.h"

namespace textproc::custom_rules {
namespace {

struct RuleTable {
  std::shared_mutex lock;
  std::vector<std::pair<std::string, std::string>> rules;  // (lower-cased spoken, written)
};

// Intentionally leaked: normalizations may still run on other threads during exit.
RuleTable& table() {
  static RuleTable* t = new RuleTable();
  return *t;
}

}  // namespace

void add_rule(std::string_view spoken, std::string_view written) {
  std::string key = to_lower(spoken);
  auto& t = table();
  std::unique_lock guard(t.lock);
  // An existing key is overwritten in place, so each spoken form occurs at most once and
  // rule_count counts distinct keys.
  for (auto& rule : t.rules) {
    if (rule.first == key) {
      rule.second = std::string(written);
      return;
    }
  }
  t.rules.emplace_back(std::move(key), std::string(written));
}

bool remove_rule(std::string_view spoken) {
  std::string key = to_lower(spoken);
  auto& t = table();
  std::unique_lock guard(t.lock);
  size_t before = t.rules.size();
  std::erase_if(t.rules, [&](const auto& rule) { return rule.first == key; });
  return t.rules.size() < before;
}

void clear_rules() {
  auto& t = table();
  std::unique_lock guard(t.lock);
  t.rules.clear();
}

size_t rule_count() {
  auto& t = table();
  std::shared_lock guard(t.lock);
  return t.rules.size();
}

std::optional<std::string> parse(std::string_view text) {
  std::string lowered = to_lower(text);
  std::string_view lookup = trim(lowered);
  auto& t = table();
  std::shared_lock guard(t.lock);
  // Only a match of the whole text counts. The written form is copied out while the lock is still
  // held.
  for (const auto& rule : t.rules)
    if (rule.first == lookup) return rule.second;
  return std::nullopt;
}

}  // namespace textproc::custom_rules
