/*
 * Holds a set of compressed grammars and decodes one the first time it is requested by name, then
 * hands the same shared object to later callers. The constructor just records the members; get
 * decodes under the slot's once-flag and leaves either a grammar or an error there for later
 * requests. Names and bytes are held as views, so the memory behind them must outlive the store.
 */
#include "fst/GrammarStore.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "fst/GrammarError.h"
#include "fst/embedded_grammars.h"

namespace textproc::fst {

struct GrammarStore::Slot {
  GrammarMember member;
  // A once_flag can be neither copied nor moved, so slots are held by pointer.
  std::once_flag once;
  std::shared_ptr<const WeightedGrammar> grammar;
  std::optional<GrammarError> error;
};

GrammarStore::GrammarStore(std::vector<GrammarMember> members) {
  slots_.reserve(members.size());
  for (auto& m : members) {
    auto slot = std::make_unique<Slot>();
    slot->member = m;
    slots_.push_back(std::move(slot));
  }
}

GrammarStore::~GrammarStore() = default;

const GrammarStore& GrammarStore::builtin() {
  static const GrammarStore store([] {
    std::vector<GrammarMember> members;
    for (const auto& g : embedded_grammars()) members.push_back({g.file_name, {g.data, g.size}});
    return members;
  }());
  return store;
}

bool GrammarStore::carries(std::string_view file_name) const {
  for (const auto& s : slots_)
    if (s->member.file_name == file_name) return true;
  return false;
}

std::shared_ptr<const WeightedGrammar> GrammarStore::get(std::string_view file_name) const {
  for (const auto& s : slots_) {
    if (s->member.file_name != file_name) continue;
    Slot& slot = *s;
    // A failure is recorded here, not thrown: an exception leaving call_once would leave the flag
    // unset, and the next request would decode again.
    std::call_once(slot.once, [&] {
      loads_.fetch_add(1, std::memory_order_relaxed);
      const std::string name(slot.member.file_name);
      auto loaded = load_grammar(slot.member.bytes.data(), slot.member.bytes.size());
      if (loaded.grammar) {
        slot.grammar = std::move(loaded.grammar);
      } else if (loaded.failure == GrammarLoadFailure::gzip) {
        slot.error = GrammarError::invalidGzip(name, loaded.detail);
      } else {
        slot.error = GrammarError::invalidOpenFst(name, loaded.detail);
      }
    });
    if (slot.error) throw *slot.error;
    return slot.grammar;
  }
  return nullptr;
}

}  // namespace textproc::fst

namespace textproc::fst {
std::size_t GrammarStore::loads() const { return loads_.load(std::memory_order_relaxed); }
}  // namespace textproc::fst
