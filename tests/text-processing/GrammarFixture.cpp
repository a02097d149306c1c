/*
 * Builds test grammars in memory: text pairs become a small transducer, which is serialized field
 * by field and then wrapped in a named gzip member. string_map, fst_bytes and gzip_member are
 * meant to be chained in that order, each taking the previous result by reference and returning a
 * new value. Numbers are copied in the host's byte order.
 */
#include "GrammarFixture.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace textproc::testing {

namespace {
template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}
// A string is stored as a 32-bit byte count followed by its bytes, with no terminator.
void put_string(std::string& out, std::string_view s) {
  put<int32_t>(out, static_cast<int32_t>(s.size()));
  out.append(s);
}
}  // namespace

// The explicit type on each put call fixes the field width, so changing one shifts everything a
// reader finds after it. Each state is its final weight, an arc count, then that many 16-byte
// arcs.
std::string fst_bytes(const FixtureFst& fst, std::string_view fst_type, std::string_view arc_type,
                      int32_t version) {
  std::string out;
  put<int32_t>(out, 0x7EB2FDD6);
  put_string(out, fst_type);
  put_string(out, arc_type);
  put<int32_t>(out, version);
  // Zero flags announce no symbol tables, so the first state can follow directly after the header.
  put<int32_t>(out, 0);
  put<uint64_t>(out, fst.properties);
  put<int64_t>(out, fst.start);
  put<int64_t>(out, static_cast<int64_t>(fst.states.size()));
  put<int64_t>(out, 0);
  for (const auto& s : fst.states) {
    put<float>(out, s.final_weight);
    put<int64_t>(out, static_cast<int64_t>(s.arcs.size()));
    for (const auto& a : s.arcs) {
      put<int32_t>(out, a.ilabel);
      put<int32_t>(out, a.olabel);
      put<float>(out, a.weight);
      put<int32_t>(out, a.next);
    }
  }
  return out;
}

std::vector<unsigned char> gzip_member(std::string_view name, std::string_view bytes) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of a zlib one.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // The header keeps only a pointer, and zlib reads the name up to a terminating NUL while
  // deflating. A string_view need not have one, so this copy must live until deflate has run.
  std::string file_name(name);
  gz_header header{};
  header.name = reinterpret_cast<Bytef*>(file_name.data());
  header.os = 3;
  deflateSetHeader(&zs, &header);
  // The output has to fit in one go, because deflate is called once with Z_FINISH and anything but
  // Z_STREAM_END is treated as failure.
  std::vector<unsigned char> out(deflateBound(&zs, bytes.size()) + 64 + name.size());
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

FixtureFst string_map(const std::vector<Mapping>& pairs) {
  FixtureFst fst;
  fst.states.emplace_back();
  std::vector<FixtureArc> first_arcs;
  for (const auto& m : pairs) {
    const std::size_t len = std::max(m.input.size(), m.output.size());
    // A pair with both sides empty has no arcs, so its weight goes on the start state itself; a
    // later such pair overwrites an earlier one.
    if (len == 0) {
      fst.states[0].final_weight = m.weight;
      continue;
    }
    int32_t from = 0;
    for (std::size_t k = 0; k < len; ++k) {
      const auto to = static_cast<int32_t>(fst.states.size());
      fst.states.emplace_back();
      FixtureArc arc;
      // Label 0 is epsilon and pads the shorter side: "ab" to "x" gives the arcs a:x and b:0.
      arc.ilabel = k < m.input.size() ? static_cast<unsigned char>(m.input[k]) : 0;
      arc.olabel = k < m.output.size() ? static_cast<unsigned char>(m.output[k]) : 0;
      // Only the first arc carries the weight, so the path's total counts it once.
      arc.weight = k == 0 ? m.weight : 0.0f;
      arc.next = to;
      // New states are numbered from 1, so 0 here can only mean the start state, whose arcs are
      // held back for sorting.
      if (from == 0) {
        first_arcs.push_back(arc);
      } else {
        fst.states[static_cast<std::size_t>(from)].arcs.push_back(arc);
      }
      from = to;
    }
    fst.states[static_cast<std::size_t>(from)].final_weight = 0;
  }
  std::stable_sort(first_arcs.begin(), first_arcs.end(),
                   [](const FixtureArc& a, const FixtureArc& b) { return a.ilabel < b.ilabel; });
  fst.states[0].arcs = first_arcs;
  return fst;
}

}  // namespace textproc::testing
