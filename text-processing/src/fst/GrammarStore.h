#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "fst/engine/engine.h"

namespace textproc::fst {

// One stored grammar: a complete gzip member and the name its header carries.
struct GrammarMember {
  std::string_view file_name;
  std::span<const unsigned char> bytes;
};

// The grammars a program carries, each loaded on its first request and shared read-only by
// every later caller. A member that does not decode is remembered as failed (no partial
// grammar is kept) and every request for it throws the same GrammarError.
class GrammarStore {
 public:
  explicit GrammarStore(std::vector<GrammarMember> members);
  ~GrammarStore();
  GrammarStore(const GrammarStore&) = delete;
  GrammarStore& operator=(const GrammarStore&) = delete;

  // The store over the grammars built into this program.
  static const GrammarStore& builtin();

  bool carries(std::string_view file_name) const;
  // The loaded grammar; null when no member has that name. Throws GrammarError.
  std::shared_ptr<const WeightedGrammar> get(std::string_view file_name) const;
  // How many members have been decoded so far (each at most once).
  std::size_t loads() const;

 private:
  struct Slot;
  std::vector<std::unique_ptr<Slot>> slots_;
  mutable std::atomic<std::size_t> loads_{0};
};

}  // namespace textproc::fst
