#include "engine/engine.h"

#include <fst/fstlib.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <mutex>
#include <streambuf>
#include <unordered_map>
#include <utility>
#include <vector>

namespace textproc::fst {

using StateId = ::fst::StdArc::StateId;

// A loaded grammar, kept as flat arrays rather than as the library's machine: composition
// then reads a state's arcs without chasing a pointer per state, and the grammars take less
// memory. State q owns arcs[first[q]] up to arcs[first[q + 1]].
struct WeightedGrammar::Impl {
  unsigned long long stored_properties = 0;
  unsigned long long known_properties = 0;  // as the library knew them after reading
  long long num_arcs = 0;
  StateId start = ::fst::kNoStateId;
  std::vector<uint32_t> first;
  std::vector<::fst::StdArc> arcs;
  std::vector<float> finals;
  // Per state: the input bytes it can read next after any run of empty-input arcs (256 bits),
  // and whether such a run reaches a final state. A composed state whose grammar state cannot
  // read the text's next byte (or end there) is a dead end, never to survive trimming.
  std::vector<uint64_t> next_bytes;
  std::vector<char> ends;

  bool live(StateId q, std::string_view text, std::size_t position) const {
    const auto u = static_cast<std::size_t>(q);
    if (position == text.size()) return ends[u] != 0;
    const auto b = static_cast<unsigned char>(text[position]);
    return (next_bytes[u * 4 + b / 64] >> (b % 64)) & 1U;
  }
};

WeightedGrammar::WeightedGrammar(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WeightedGrammar::~WeightedGrammar() = default;

long long WeightedGrammar::num_states() const {
  return static_cast<long long>(impl_->finals.size());
}
long long WeightedGrammar::num_arcs() const { return impl_->num_arcs; }
unsigned long long WeightedGrammar::stored_properties() const { return impl_->stored_properties; }
unsigned long long WeightedGrammar::known_properties() const { return impl_->known_properties; }

namespace {

// OpenFST ends the process on any of its errors unless told otherwise; every error it
// reports must become "no result" instead. Set once, before the first use of the library.
void configure_library() {
  static std::once_flag once;
  std::call_once(once, [] { FLAGS_fst_error_fatal = false; });
}

// Far above the largest grammar (tens of megabytes); a member inflating past this is not one.
constexpr std::size_t kMaxDecodedBytes = std::size_t{1} << 30;

// Inflates one complete gzip member of exactly `size` bytes (header fields, CRC-32 and length
// trailer are checked by zlib). Fails on anything after the member's end.
bool gunzip(const unsigned char* data, std::size_t size, std::string& out, std::string& detail) {
  if (data == nullptr || size == 0) {
    detail = "empty member";
    return false;
  }
  if (size > std::numeric_limits<uInt>::max()) {
    detail = "member too large";
    return false;
  }
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    detail = "decompressor did not start";
    return false;
  }
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  out.clear();
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (out.size() >= kMaxDecodedBytes) {
      detail = "decoded size exceeds limit";
      inflateEnd(&zs);
      return false;
    }
    const std::size_t chunk = std::max<std::size_t>(out.size(), std::size_t{1} << 16);
    const std::size_t old = out.size();
    out.resize(old + chunk);
    zs.next_out = reinterpret_cast<Bytef*>(&out[old]);
    zs.avail_out = static_cast<uInt>(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(old + (chunk - zs.avail_out));
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // input ended inside the member
  }
  const bool ended = rc == Z_STREAM_END;
  const uInt left = zs.avail_in;
  if (!ended) detail = rc != Z_BUF_ERROR && zs.msg != nullptr ? zs.msg : "truncated member";
  inflateEnd(&zs);
  if (!ended) return false;
  if (left != 0) {
    detail = "data after the end of the member";
    return false;
  }
  return true;
}

// Bounds-checked little-endian reader over the decoded file.
class Reader {
 public:
  explicit Reader(const std::string& bytes) : p_(bytes.data()), left_(bytes.size()) {}
  template <class T>
  bool read(T& v) {
    if (left_ < sizeof(T)) return false;
    std::memcpy(&v, p_, sizeof(T));
    p_ += sizeof(T);
    left_ -= sizeof(T);
    return true;
  }
  bool read_string(std::string& s) {
    int32_t n = 0;
    if (!read(n) || n < 0 || static_cast<std::size_t>(n) > left_ || n > 256) return false;
    s.assign(p_, static_cast<std::size_t>(n));
    p_ += n;
    left_ -= static_cast<std::size_t>(n);
    return true;
  }
  std::size_t left() const { return left_; }

 private:
  const char* p_;
  std::size_t left_;
};

bool fail(std::string& detail, const char* what) {
  detail = what;
  return false;
}

constexpr int32_t kFstMagic = 0x7EB2FDD6;
constexpr std::size_t kStateBytes = 4 + 8;        // final weight, arc count
constexpr std::size_t kArcBytes = 4 + 4 + 4 + 4;  // ilabel, olabel, weight, nextstate

// Walks the whole file before OpenFST sees it: OpenFST's reader trusts arc targets and counts,
// and a wrong one would be undefined behaviour later rather than an error now.
bool validate(const std::string& bytes, uint64_t& properties, long long& total_arcs,
              std::string& detail) {
  Reader r(bytes);
  int32_t magic = 0, version = 0, flags = 0;
  std::string fst_type, arc_type;
  int64_t start = 0, num_states = 0, num_arcs_field = 0;
  if (!r.read(magic) || magic != kFstMagic) return fail(detail, "bad magic number");
  if (!r.read_string(fst_type) || fst_type != "vector")
    return fail(detail, "not a vector transducer");
  if (!r.read_string(arc_type) || arc_type != "standard")
    return fail(detail, "arc type is not standard");
  if (!r.read(version) || version != 2) return fail(detail, "unsupported version");
  if (!r.read(flags) || flags != 0) return fail(detail, "unexpected header flags");
  if (!r.read(properties) || !r.read(start) || !r.read(num_states) || !r.read(num_arcs_field))
    return fail(detail, "truncated header");
  if (num_states < 0 || num_states > std::numeric_limits<int32_t>::max() ||
      static_cast<uint64_t>(num_states) > r.left() / kStateBytes)
    return fail(detail, "state count does not fit the file");
  if (start < -1 || start >= num_states) return fail(detail, "start state out of range");
  total_arcs = 0;
  for (int64_t s = 0; s < num_states; ++s) {
    float final_weight = 0;
    int64_t narcs = 0;
    if (!r.read(final_weight) || !r.read(narcs)) return fail(detail, "truncated state");
    if (std::isnan(final_weight)) return fail(detail, "final weight is not a number");
    if (narcs < 0 || static_cast<uint64_t>(narcs) > r.left() / kArcBytes)
      return fail(detail, "arc count does not fit the file");
    int32_t previous_label = 0;
    for (int64_t a = 0; a < narcs; ++a) {
      int32_t ilabel = 0, olabel = 0, next = 0;
      float weight = 0;
      r.read(ilabel);
      r.read(olabel);
      r.read(weight);
      r.read(next);
      if (ilabel < 0 || ilabel > 255 || olabel < 0 || olabel > 255)
        return fail(detail, "label out of range");
      if (std::isnan(weight)) return fail(detail, "arc weight is not a number");
      if (next < 0 || next >= num_states) return fail(detail, "arc target out of range");
      if (ilabel < previous_label) return fail(detail, "arcs not sorted by input label");
      previous_label = ilabel;
    }
    total_arcs += narcs;
  }
  if (r.left() != 0) return fail(detail, "data after the last state");
  return true;
}

class MemoryBuffer : public std::streambuf {
 public:
  explicit MemoryBuffer(std::string& bytes) {
    setg(bytes.data(), bytes.data(), bytes.data() + bytes.size());
  }
};

// Replaces each maximal ill-formed subsequence with U+FFFD, as the Unicode standard recommends.
std::string decode_lossy(const std::string& bytes) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
    }
    if (k == len) {
      out.append(bytes, i, len);
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

}  // namespace

namespace {

// Fills next_bytes and ends: a state's own non-empty input labels and finality, then
// everything reachable over empty-input arcs, until nothing changes.
void compute_lookahead(const ::fst::StdVectorFst& fst, WeightedGrammar::Impl& g) {
  const auto n = static_cast<std::size_t>(fst.NumStates());
  g.next_bytes.assign(n * 4, 0);
  g.ends.assign(n, 0);
  std::vector<std::vector<StateId>> empty_into(n);  // empty-input arcs, reversed
  for (std::size_t q = 0; q < n; ++q) {
    const auto s = static_cast<StateId>(q);
    g.ends[q] = fst.Final(s) != ::fst::StdArc::Weight::Zero();
    for (::fst::ArcIterator<::fst::StdVectorFst> it(fst, s); !it.Done(); it.Next()) {
      const auto& a = it.Value();
      if (a.ilabel == 0) {
        empty_into[static_cast<std::size_t>(a.nextstate)].push_back(s);
      } else {
        g.next_bytes[q * 4 + static_cast<std::size_t>(a.ilabel) / 64] |= uint64_t{1}
                                                                         << (a.ilabel % 64);
      }
    }
  }
  std::vector<StateId> work;
  std::vector<char> queued(n, 1);
  for (std::size_t q = 0; q < n; ++q) work.push_back(static_cast<StateId>(q));
  while (!work.empty()) {
    const auto to = static_cast<std::size_t>(work.back());
    work.pop_back();
    queued[to] = 0;
    for (StateId from_id : empty_into[to]) {
      const auto from = static_cast<std::size_t>(from_id);
      bool changed = false;
      for (std::size_t k = 0; k < 4; ++k) {
        const uint64_t merged = g.next_bytes[from * 4 + k] | g.next_bytes[to * 4 + k];
        changed |= merged != g.next_bytes[from * 4 + k];
        g.next_bytes[from * 4 + k] = merged;
      }
      if (g.ends[to] && !g.ends[from]) {
        g.ends[from] = 1;
        changed = true;
      }
      if (changed && !queued[from]) {
        queued[from] = 1;
        work.push_back(from_id);
      }
    }
  }
}

void flatten(const ::fst::StdVectorFst& fst, WeightedGrammar::Impl& g) {
  g.start = fst.Start();
  g.known_properties = fst.Properties(::fst::kFstProperties, false);
  const auto n = static_cast<std::size_t>(fst.NumStates());
  g.first.assign(1, 0);
  g.first.reserve(n + 1);
  g.arcs.clear();
  g.arcs.reserve(static_cast<std::size_t>(g.num_arcs));
  g.finals.resize(n);
  for (std::size_t q = 0; q < n; ++q) {
    const auto s = static_cast<StateId>(q);
    g.finals[q] = fst.Final(s).Value();
    for (::fst::ArcIterator<::fst::StdVectorFst> it(fst, s); !it.Done(); it.Next())
      g.arcs.push_back(it.Value());
    g.first.push_back(static_cast<uint32_t>(g.arcs.size()));
  }
}

}  // namespace

GrammarLoadResult load_grammar(const unsigned char* data, std::size_t size) {
  configure_library();
  GrammarLoadResult result;
  std::string bytes;
  if (!gunzip(data, size, bytes, result.detail)) {
    result.failure = GrammarLoadFailure::gzip;
    return result;
  }
  result.failure = GrammarLoadFailure::openfst;
  auto impl = std::make_unique<WeightedGrammar::Impl>();
  uint64_t properties = 0;
  if (!validate(bytes, properties, impl->num_arcs, result.detail)) return result;
  MemoryBuffer buffer(bytes);
  std::istream stream(&buffer);
  const std::unique_ptr<::fst::StdVectorFst> fst(
      ::fst::StdVectorFst::Read(stream, ::fst::FstReadOptions("bundled grammar")));
  if (!fst || fst->Properties(::fst::kError, false) != 0) {
    result.detail = "rejected by the transducer library";
    return result;
  }
  impl->stored_properties = properties;
  compute_lookahead(*fst, *impl);
  flatten(*fst, *impl);
  result.grammar = std::make_shared<const WeightedGrammar>(std::move(impl));
  result.detail.clear();
  return result;
}

namespace {

using ::fst::StdArc;
using ::fst::StdVectorFst;
constexpr float kInf = std::numeric_limits<float>::infinity();

// A transducer as flat arrays: state s owns arcs[first[s]] up to arcs[first[s + 1]].
struct Machine {
  struct Arc {
    int32_t ilabel, olabel;
    float weight;
    StateId next;
  };
  StateId start = ::fst::kNoStateId;
  std::vector<float> finals;
  std::vector<std::size_t> first{0};
  std::vector<Arc> arcs;

  StateId size() const { return static_cast<StateId>(finals.size()); }
  bool empty() const { return start == ::fst::kNoStateId || finals.empty(); }
};

StdVectorFst linear_acceptor(std::string_view text) {
  StdVectorFst acceptor;
  acceptor.ReserveStates(static_cast<StateId>(text.size() + 1));
  StateId last = acceptor.AddState();
  acceptor.SetStart(last);
  for (char c : text) {
    const StateId next = acceptor.AddState();
    const int label = static_cast<unsigned char>(c);
    acceptor.AddArc(last, StdArc(label, label, StdArc::Weight::One(), next));
    last = next;
  }
  acceptor.SetFinal(last, StdArc::Weight::One());
  return acceptor;
}

Machine from_library(const StdVectorFst& fst) {
  Machine m;
  m.start = fst.Start();
  const StateId n = fst.NumStates();
  m.finals.reserve(static_cast<std::size_t>(n));
  for (StateId s = 0; s < n; ++s) {
    m.finals.push_back(fst.Final(s).Value());
    for (::fst::ArcIterator<StdVectorFst> it(fst, s); !it.Done(); it.Next()) {
      const StdArc& a = it.Value();
      m.arcs.push_back({a.ilabel, a.olabel, a.weight.Value(), a.nextstate});
    }
    m.first.push_back(m.arcs.size());
  }
  return m;
}

StdVectorFst to_library(const Machine& m, uint64_t properties) {
  StdVectorFst fst;
  fst.ReserveStates(m.size());
  for (StateId s = 0; s < m.size(); ++s) fst.AddState();
  for (StateId s = 0; s < m.size(); ++s) {
    const auto u = static_cast<std::size_t>(s);
    fst.SetFinal(s, m.finals[u]);
    fst.ReserveArcs(s, m.first[u + 1] - m.first[u]);
    for (std::size_t k = m.first[u]; k < m.first[u + 1]; ++k) {
      const auto& a = m.arcs[k];
      fst.AddArc(s, StdArc(a.ilabel, a.olabel, a.weight, a.next));
    }
  }
  if (!m.empty()) fst.SetStart(m.start);
  fst.SetProperties(properties, ::fst::kFstProperties);
  return fst;
}

// The grammar as the library's machine again, with the property bits it was read with.
StdVectorFst library_grammar(const WeightedGrammar::Impl& g) {
  StdVectorFst fst;
  const std::size_t n = g.finals.size();
  fst.ReserveStates(static_cast<StateId>(n));
  for (std::size_t q = 0; q < n; ++q) fst.AddState();
  for (std::size_t q = 0; q < n; ++q) {
    const auto s = static_cast<StateId>(q);
    fst.SetFinal(s, g.finals[q]);
    fst.ReserveArcs(s, g.first[q + 1] - g.first[q]);
    for (uint32_t k = g.first[q]; k < g.first[q + 1]; ++k) fst.AddArc(s, g.arcs[k]);
  }
  if (g.start != ::fst::kNoStateId) fst.SetStart(g.start);
  fst.SetProperties(g.known_properties, ::fst::kFstProperties);
  return fst;
}

// The reference way, all in the library: its lazy composition (sorted matchers, sequence
// filter) expanded, trimmed, then its epsilon removal. The engine's own construction below
// is checked against it.
bool compose_and_trim_with_library(const StdVectorFst& grammar, std::string_view text,
                                   Machine& out) {
  const StdVectorFst acceptor = linear_acceptor(text);
  // With the acceptor's output order known, the composition matches on the acceptor's side
  // and never has to test (and so write) the shared grammar's property bits.
  if ((acceptor.Properties(::fst::kOLabelSorted, false) & ::fst::kOLabelSorted) == 0) return false;
  StdVectorFst result(::fst::StdComposeFst(acceptor, grammar));
  if (result.Properties(::fst::kError, false) != 0) return false;
  ::fst::Connect(&result);
  if (result.NumStates() == 0 || result.Start() == ::fst::kNoStateId) {
    out = Machine();
    return true;
  }
  ::fst::RmEpsilon(&result);
  if (result.Properties(::fst::kError, false) != 0) return false;
  out = from_library(result);
  return true;
}

// The library's machine for compose-then-connect, built directly. With a linear acceptor (no
// empty labels, one arc per state) the sequence filter always stays in its first state, so a
// state of the composition is a pair (text position, grammar state). The library numbers
// states as its expansion discovers them, state after state, and gives each state first the
// grammar's empty-input arcs and then the arcs that read the next byte, both in stored order;
// trimming keeps the surviving states and arcs in order. This builds exactly that, without
// the lazy machinery's hashing and caching, which dominates the cost for small machines.
// Scratch space of one thread's compositions, kept between calls: the sentence-sized
// machines are built many times a second, and fresh buffers each time cost more in page
// faults and zeroing than the work itself.
struct Workspace {
  struct Tuple {
    uint32_t position;
    StateId state;
  };
  std::vector<Tuple> tuples;
  std::vector<Machine::Arc> arcs;
  std::vector<std::size_t> first;
  std::vector<float> finals;
  std::vector<std::size_t> in_first, fill;
  std::vector<StateId> sources, queue, renumbered;
  std::vector<char> useful;
  // Open-addressing table from (position, grammar state) to composed state; a slot belongs to
  // the current composition only when its stamp is the current one, so nothing is cleared.
  // A slot's fields sit together, so that a probe touches one cache line.
  struct Slot {
    uint64_t key;
    StateId value;
    uint32_t stamp;
  };
  std::vector<Slot> slots;
  uint32_t stamp = 0;

  void start_table() {
    if (slots.empty()) resize_table(1024);
    if (++stamp == 0) {  // wrapped: old stamps could look current
      for (auto& slot : slots) slot.stamp = 0;
      stamp = 1;
    }
  }
  void resize_table(std::size_t capacity) { slots.assign(capacity, Slot{0, 0, 0}); }
  std::size_t slot_of(uint64_t key) const {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 20) & mask;
    while (slots[i].stamp == stamp && slots[i].key != key) i = (i + 1) & mask;
    return i;
  }
  void insert(uint64_t key, StateId value) { slots[slot_of(key)] = Slot{key, value, stamp}; }
  // Keeps the table at most half full; the tuples are the table's whole content.
  void grow(uint64_t grammar_states) {
    resize_table(slots.size() * 2);
    stamp = 1;
    for (std::size_t s = 0; s < tuples.size(); ++s)
      insert(tuples[s].position * grammar_states + static_cast<uint64_t>(tuples[s].state),
             static_cast<StateId>(s));
  }
  // A thread that once composed a huge text does not keep that much memory.
  void shrink_if_huge() {
    constexpr std::size_t kKeep = std::size_t{1} << 20;
    if (slots.size() > kKeep || arcs.capacity() > kKeep) *this = Workspace();
  }
};

Machine compose_and_connect(const WeightedGrammar::Impl& g, std::string_view text) {
  const StateId grammar_start = g.start;
  if (grammar_start == ::fst::kNoStateId || !g.live(grammar_start, text, 0)) return Machine();
  const uint64_t grammar_states = g.finals.size();
  const std::size_t n = text.size();

  thread_local Workspace w;
  w.tuples.clear();
  w.arcs.clear();
  w.first.assign(1, 0);
  w.finals.clear();
  w.start_table();
  auto find_state = [&](uint32_t position, StateId q) {
    const uint64_t key = position * grammar_states + static_cast<uint64_t>(q);
    const std::size_t i = w.slot_of(key);
    if (w.slots[i].stamp == w.stamp) return w.slots[i].value;
    const auto id = static_cast<StateId>(w.tuples.size());
    w.tuples.push_back({position, q});
    w.slots[i] = Workspace::Slot{key, id, w.stamp};
    if (w.tuples.size() * 2 > w.slots.size()) w.grow(grammar_states);
    return id;
  };
  find_state(0, grammar_start);
  for (std::size_t s = 0; s < w.tuples.size(); ++s) {
    const Workspace::Tuple t = w.tuples[s];
    const auto q = static_cast<std::size_t>(t.state);
    const StdArc* begin = g.arcs.data() + g.first[q];
    const StdArc* end = g.arcs.data() + g.first[q + 1];
    auto by_label = [](const StdArc& a, int label) { return a.ilabel < label; };
    const StdArc* eps_end = std::lower_bound(begin, end, 1, by_label);
    // Arcs into dead ends are left out: everything reachable from a dead end is dead too, so
    // the states that survive trimming are discovered in the same order, hence numbered the
    // same, as when the dead ends are built and trimmed away afterwards.
    for (const StdArc* a = begin; a != eps_end; ++a) {
      if (!g.live(a->nextstate, text, t.position)) continue;
      const StateId next = find_state(t.position, a->nextstate);
      w.arcs.push_back({0, a->olabel, a->weight.Value(), next});
    }
    if (t.position < n) {
      const int label = static_cast<unsigned char>(text[t.position]);
      for (const StdArc* a = std::lower_bound(eps_end, end, label, by_label);
           a != end && a->ilabel == label; ++a) {
        if (!g.live(a->nextstate, text, t.position + 1)) continue;
        const StateId next = find_state(t.position + 1, a->nextstate);
        w.arcs.push_back({label, a->olabel, a->weight.Value(), next});
      }
    }
    w.first.push_back(w.arcs.size());
    w.finals.push_back(t.position == n ? g.finals[q] : kInf);
  }
  const std::size_t count = w.tuples.size();

  // Every state is reachable from the start; keep those that can reach a final state.
  w.in_first.assign(count + 1, 0);
  for (const auto& a : w.arcs) ++w.in_first[static_cast<std::size_t>(a.next) + 1];
  for (std::size_t s = 0; s < count; ++s) w.in_first[s + 1] += w.in_first[s];
  w.sources.resize(w.arcs.size());
  w.fill.assign(w.in_first.begin(), w.in_first.end() - 1);
  for (std::size_t s = 0; s < count; ++s)
    for (std::size_t k = w.first[s]; k < w.first[s + 1]; ++k)
      w.sources[w.fill[static_cast<std::size_t>(w.arcs[k].next)]++] = static_cast<StateId>(s);
  w.useful.assign(count, 0);
  w.queue.clear();
  for (std::size_t s = 0; s < count; ++s) {
    if (w.finals[s] != kInf) {
      w.useful[s] = 1;
      w.queue.push_back(static_cast<StateId>(s));
    }
  }
  while (!w.queue.empty()) {
    const auto s = static_cast<std::size_t>(w.queue.back());
    w.queue.pop_back();
    for (std::size_t k = w.in_first[s]; k < w.in_first[s + 1]; ++k) {
      const auto from = static_cast<std::size_t>(w.sources[k]);
      if (!w.useful[from]) {
        w.useful[from] = 1;
        w.queue.push_back(w.sources[k]);
      }
    }
  }
  Machine out;
  if (w.useful[0]) {
    w.renumbered.assign(count, ::fst::kNoStateId);
    StateId kept = 0;
    for (std::size_t s = 0; s < count; ++s)
      if (w.useful[s]) w.renumbered[s] = kept++;
    out.start = 0;
    out.finals.reserve(static_cast<std::size_t>(kept));
    for (std::size_t s = 0; s < count; ++s) {
      if (!w.useful[s]) continue;
      out.finals.push_back(w.finals[s]);
      for (std::size_t k = w.first[s]; k < w.first[s + 1]; ++k) {
        auto a = w.arcs[k];
        a.next = w.renumbered[static_cast<std::size_t>(a.next)];
        if (a.next != ::fst::kNoStateId) out.arcs.push_back(a);
      }
      out.first.push_back(out.arcs.size());
    }
  }
  w.shrink_if_huge();
  return out;
}

// The property bits the library's compose-then-connect leaves on its result. They steer its
// epsilon removal (the order it works through the states), so a machine handed to it must
// carry the same bits.
uint64_t composed_properties(uint64_t grammar_properties, bool empty_text) {
  // A linear acceptor's known bits depend only on whether it has any arc.
  static const uint64_t empty_acceptor =
      linear_acceptor("").Properties(::fst::kFstProperties, false);
  static const uint64_t acceptor = linear_acceptor("a").Properties(::fst::kFstProperties, false);
  const uint64_t composed =
      ::fst::ComposeProperties(empty_text ? empty_acceptor : acceptor, grammar_properties);
  const uint64_t copied = (composed & ::fst::kCopyProperties) | ::fst::kExpanded | ::fst::kMutable;
  return ::fst::DeleteStatesProperties(copied) | ::fst::kAccessible | ::fst::kCoAccessible;
}

// The library's epsilon removal. When no arc is empty on both sides (the usual case) all it
// does is rebuild each state's arcs: arcs with the same labels and destination merge into the
// first of them with the smaller weight, and the state gets them back in reverse order. That
// is done here directly; machines with empty arcs go through the library itself.
bool remove_epsilons(Machine& m, uint64_t grammar_properties, bool empty_text) {
  const bool has_epsilons = std::any_of(m.arcs.begin(), m.arcs.end(), [](const Machine::Arc& a) {
    return a.ilabel == 0 && a.olabel == 0;
  });
  if (has_epsilons) {
    StdVectorFst fst = to_library(m, composed_properties(grammar_properties, empty_text));
    ::fst::RmEpsilon(&fst);
    if (fst.Properties(::fst::kError, false) != 0) return false;
    m = from_library(fst);
    return true;
  }
  std::vector<Machine::Arc> rebuilt;
  rebuilt.reserve(m.arcs.size());
  std::vector<Machine::Arc> state_arcs;
  std::vector<std::size_t> new_first{0};
  for (StateId s = 0; s < m.size(); ++s) {
    const auto u = static_cast<std::size_t>(s);
    state_arcs.clear();
    for (std::size_t k = m.first[u]; k < m.first[u + 1]; ++k) {
      const auto& a = m.arcs[k];
      auto same = std::find_if(state_arcs.begin(), state_arcs.end(), [&](const Machine::Arc& b) {
        return b.ilabel == a.ilabel && b.olabel == a.olabel && b.next == a.next;
      });
      if (same == state_arcs.end()) {
        state_arcs.push_back(a);
      } else if (a.weight < same->weight) {
        same->weight = a.weight;
      }
    }
    rebuilt.insert(rebuilt.end(), state_arcs.rbegin(), state_arcs.rend());
    new_first.push_back(rebuilt.size());
  }
  m.arcs = std::move(rebuilt);
  m.first = std::move(new_first);
  return true;
}

bool compose_and_trim(const WeightedGrammar::Impl& g, std::string_view text, Machine& out) {
  out = compose_and_connect(g, text);
  if (out.empty()) return true;
  return remove_epsilons(out, g.known_properties, text.empty());
}

std::string describe(const Machine& m) {
  if (m.empty()) return "empty";
  std::string out = "start " + std::to_string(m.start) + "\n";
  for (StateId s = 0; s < m.size(); ++s) {
    const auto u = static_cast<std::size_t>(s);
    out += std::to_string(s) + " final " + std::to_string(m.finals[u]) + ":";
    for (std::size_t k = m.first[u]; k < m.first[u + 1]; ++k) {
      const auto& a = m.arcs[k];
      out += " " + std::to_string(a.ilabel) + ":" + std::to_string(a.olabel) + "/" +
             std::to_string(a.weight) + "->" + std::to_string(a.next);
    }
    out += "\n";
  }
  return out;
}

// The best path's output: states in depth-first processing order, one relaxation pass, the
// lowest-numbered final state with the smallest total, then the predecessors back to the start.
std::optional<std::string> best_output(const Machine& m) {
  const StateId start = m.start;
  const auto n = static_cast<std::size_t>(m.size());

  // Processing order: reversed finish order of an iterative depth-first search, the last
  // arc's destination explored first.
  std::vector<StateId> order;
  order.reserve(n);
  {
    std::vector<char> visited(n, 0);
    std::vector<std::pair<StateId, bool>> stack{{start, false}};
    while (!stack.empty()) {
      const auto [s, expanded] = stack.back();
      stack.pop_back();
      const auto u = static_cast<std::size_t>(s);
      if (expanded) {
        order.push_back(s);
        continue;
      }
      if (visited[u]) continue;
      visited[u] = 1;
      stack.emplace_back(s, true);
      for (std::size_t k = m.first[u]; k < m.first[u + 1]; ++k) {
        const StateId d = m.arcs[k].next;
        if (!visited[static_cast<std::size_t>(d)]) stack.emplace_back(d, false);
      }
    }
    std::reverse(order.begin(), order.end());
  }

  // One relaxation pass in that order; ties keep the predecessor found first.
  std::vector<float> distance(n, kInf);
  std::vector<std::pair<StateId, int>> predecessor(n, {::fst::kNoStateId, 0});
  distance[static_cast<std::size_t>(start)] = 0.0f;
  for (StateId s : order) {
    const auto u = static_cast<std::size_t>(s);
    const float ds = distance[u];
    if (ds == kInf) continue;
    for (std::size_t k = m.first[u]; k < m.first[u + 1]; ++k) {
      const auto& arc = m.arcs[k];
      const float candidate = ds + arc.weight;
      auto& dd = distance[static_cast<std::size_t>(arc.next)];
      if (dd > candidate) {
        dd = candidate;
        predecessor[static_cast<std::size_t>(arc.next)] = {s, arc.olabel};
      }
    }
  }

  StateId best_state = ::fst::kNoStateId;
  float best_total = kInf;
  for (std::size_t s = 0; s < n; ++s) {
    if (m.finals[s] == kInf) continue;
    const float total = distance[s] + m.finals[s];
    if (total < best_total) {
      best_total = total;
      best_state = static_cast<StateId>(s);
    }
  }
  if (best_state == ::fst::kNoStateId) return std::nullopt;

  // The walk is bounded by the state count: a negative-weight cycle in a grammar could
  // otherwise leave a predecessor loop that never reaches the start.
  std::string bytes;
  StateId current = best_state;
  for (std::size_t steps = 0; current != start; ++steps) {
    if (steps > n) return std::nullopt;
    const auto [from, label] = predecessor[static_cast<std::size_t>(current)];
    if (from == ::fst::kNoStateId) return std::nullopt;
    if (label != 0) bytes.push_back(static_cast<char>(static_cast<unsigned char>(label)));
    current = from;
  }
  std::reverse(bytes.begin(), bytes.end());
  std::string decoded = decode_lossy(bytes);
  if (decoded.empty()) return std::nullopt;
  return decoded;
}

}  // namespace

std::string describe_composition(const WeightedGrammar& grammar, std::string_view text,
                                 bool with_library) {
  configure_library();
  Machine m;
  const bool ok = with_library
                      ? compose_and_trim_with_library(library_grammar(grammar.impl()), text, m)
                      : compose_and_trim(grammar.impl(), text, m);
  return ok ? describe(m) : "error";
}

std::optional<std::string> apply_grammar(const WeightedGrammar& grammar, std::string_view text) {
  configure_library();
  // Byte 0 is the empty label and cannot stand for a character of the text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Machine m;
  if (!compose_and_trim(grammar.impl(), text, m) || m.empty()) return std::nullopt;
  return best_output(m);
}

}  // namespace textproc::fst
