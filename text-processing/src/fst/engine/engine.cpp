#include "engine/engine.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <mutex>
#include <streambuf>
#include <utility>
#include <vector>

#include <fst/fstlib.h>

namespace textproc::fst {

struct WeightedGrammar::Impl {
  std::unique_ptr<::fst::StdVectorFst> fst;
  unsigned long long stored_properties = 0;
  long long num_arcs = 0;
};

WeightedGrammar::WeightedGrammar(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WeightedGrammar::~WeightedGrammar() = default;

long long WeightedGrammar::num_states() const { return impl_->fst->NumStates(); }
long long WeightedGrammar::num_arcs() const { return impl_->num_arcs; }
unsigned long long WeightedGrammar::stored_properties() const { return impl_->stored_properties; }
unsigned long long WeightedGrammar::known_properties() const {
  return impl_->fst->Properties(::fst::kFstProperties, false);
}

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
constexpr std::size_t kStateBytes = 4 + 8;           // final weight, arc count
constexpr std::size_t kArcBytes = 4 + 4 + 4 + 4;     // ilabel, olabel, weight, nextstate

// Walks the whole file before OpenFST sees it: OpenFST's reader trusts arc targets and counts,
// and a wrong one would be undefined behaviour later rather than an error now.
bool validate(const std::string& bytes, uint64_t& properties, long long& total_arcs,
              std::string& detail) {
  Reader r(bytes);
  int32_t magic = 0, version = 0, flags = 0;
  std::string fst_type, arc_type;
  int64_t start = 0, num_states = 0, num_arcs_field = 0;
  if (!r.read(magic) || magic != kFstMagic) return fail(detail, "bad magic number");
  if (!r.read_string(fst_type) || fst_type != "vector") return fail(detail, "not a vector transducer");
  if (!r.read_string(arc_type) || arc_type != "standard") return fail(detail, "arc type is not standard");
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
  explicit MemoryBuffer(std::string& bytes) { setg(bytes.data(), bytes.data(), bytes.data() + bytes.size()); }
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
  impl->fst.reset(::fst::StdVectorFst::Read(stream, ::fst::FstReadOptions("bundled grammar")));
  if (!impl->fst || impl->fst->Properties(::fst::kError, false) != 0) {
    result.detail = "rejected by the transducer library";
    return result;
  }
  impl->stored_properties = properties;
  result.grammar = std::make_shared<const WeightedGrammar>(std::move(impl));
  result.detail.clear();
  return result;
}

std::optional<std::string> apply_grammar(const WeightedGrammar& grammar, std::string_view text) {
  using ::fst::StdArc;
  using ::fst::StdVectorFst;
  using StateId = StdArc::StateId;
  configure_library();
  // Byte 0 is the empty label and cannot stand for a character of the text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;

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
  // With the acceptor's output order known, the composition matches on the acceptor's side
  // and never has to test (and so write) the shared grammar's property bits.
  if ((acceptor.Properties(::fst::kOLabelSorted, false) & ::fst::kOLabelSorted) == 0) return std::nullopt;

  StdVectorFst result(::fst::StdComposeFst(acceptor, *grammar.impl().fst));
  if (result.Properties(::fst::kError, false) != 0) return std::nullopt;
  ::fst::Connect(&result);
  if (result.NumStates() == 0 || result.Start() == ::fst::kNoStateId) return std::nullopt;
  ::fst::RmEpsilon(&result);
  if (result.Properties(::fst::kError, false) != 0) return std::nullopt;
  const StateId start = result.Start();
  const StateId n = result.NumStates();
  if (start == ::fst::kNoStateId || n == 0) return std::nullopt;

  // Processing order: reversed finish order of an iterative depth-first search, the last
  // arc's destination explored first.
  std::vector<StateId> order;
  order.reserve(static_cast<std::size_t>(n));
  {
    std::vector<bool> visited(static_cast<std::size_t>(n), false);
    std::vector<std::pair<StateId, bool>> stack{{start, false}};
    while (!stack.empty()) {
      const auto [s, expanded] = stack.back();
      stack.pop_back();
      if (expanded) {
        order.push_back(s);
        continue;
      }
      if (visited[static_cast<std::size_t>(s)]) continue;
      visited[static_cast<std::size_t>(s)] = true;
      stack.emplace_back(s, true);
      for (::fst::ArcIterator<StdVectorFst> it(result, s); !it.Done(); it.Next()) {
        const StateId d = it.Value().nextstate;
        if (!visited[static_cast<std::size_t>(d)]) stack.emplace_back(d, false);
      }
    }
    std::reverse(order.begin(), order.end());
  }

  // One relaxation pass in that order; ties keep the predecessor found first.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::vector<float> distance(static_cast<std::size_t>(n), kInf);
  std::vector<std::pair<StateId, int>> predecessor(static_cast<std::size_t>(n), {::fst::kNoStateId, 0});
  distance[static_cast<std::size_t>(start)] = 0.0f;
  for (StateId s : order) {
    const float ds = distance[static_cast<std::size_t>(s)];
    if (ds == kInf) continue;
    for (::fst::ArcIterator<StdVectorFst> it(result, s); !it.Done(); it.Next()) {
      const StdArc& arc = it.Value();
      const float candidate = ds + arc.weight.Value();
      auto& dd = distance[static_cast<std::size_t>(arc.nextstate)];
      if (dd > candidate) {
        dd = candidate;
        predecessor[static_cast<std::size_t>(arc.nextstate)] = {s, arc.olabel};
      }
    }
  }

  StateId best_state = ::fst::kNoStateId;
  float best_total = kInf;
  for (StateId s = 0; s < n; ++s) {
    const float final_weight = result.Final(s).Value();
    if (final_weight == kInf) continue;
    const float total = distance[static_cast<std::size_t>(s)] + final_weight;
    if (total < best_total) {
      best_total = total;
      best_state = s;
    }
  }
  if (best_state == ::fst::kNoStateId) return std::nullopt;

  // The walk is bounded by the state count: a negative-weight cycle in a grammar could
  // otherwise leave a predecessor loop that never reaches the start.
  std::string bytes;
  StateId current = best_state;
  for (StateId steps = 0; current != start; ++steps) {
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

}  // namespace textproc::fst
