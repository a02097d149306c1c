/*
 * Builds weighted byte-level transducers from small pieces. The leaves are made byte by byte, the
 * operators combine copies of their operands, and the optimizing functions and finished clean up
 * the result. Bytes from callers pass through label before they become arc labels, so a bad byte
 * throws GrammarError while the grammar is being built. Costs are tropical weights: they add up
 * along a path, and the lower total is preferred.
 */
#include "Grammar.h"

#include <fst/arcsort.h>
#include <fst/closure.h>
#include <fst/compose.h>
#include <fst/concat.h>
#include <fst/connect.h>
#include <fst/determinize.h>
#include <fst/difference.h>
#include <fst/encode.h>
#include <fst/minimize.h>
#include <fst/project.h>
#include <fst/rmepsilon.h>
#include <fst/union.h>

#include <algorithm>
#include <map>

namespace textproc::grammars {
namespace {

using Arc = fst::StdArc;
using Weight = fst::TropicalWeight;

// 0 is OpenFST's epsilon, so a zero byte would silently become an empty arc; 244 (0xF4) is the
// highest byte in valid UTF-8.
int label(unsigned char byte) {
  if (byte == 0 || byte > 244) {
    throw GrammarError("byte " + std::to_string(byte) + " is outside the label range");
  }
  return byte;
}

}  // namespace

// Pairs bytes by position and pads the shorter side with 0: cross("ab", "x") has the arcs a:x and
// b:0. Two empty texts leave one state that is both start and final.
Fst cross(std::string_view in, std::string_view out) {
  Fst f;
  auto s = f.AddState();
  f.SetStart(s);
  const std::size_t n = std::max(in.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) {
    const int il = i < in.size() ? label(static_cast<unsigned char>(in[i])) : 0;
    const int ol = i < out.size() ? label(static_cast<unsigned char>(out[i])) : 0;
    auto next = f.AddState();
    f.AddArc(s, Arc(il, ol, Weight::One(), next));
    s = next;
  }
  f.SetFinal(s, Weight::One());
  return f;
}

Fst acceptor(std::string_view text) { return cross(text, text); }
Fst insert(std::string_view text) { return cross("", text); }
Fst remove(std::string_view text) { return cross(text, ""); }

Fst empty(float cost) {
  Fst f;
  auto s = f.AddState();
  f.SetStart(s);
  f.SetFinal(s, Weight(cost));
  return f;
}

// The start state is not final, so no path succeeds; that makes this the neutral start value for a
// union built in a loop.
Fst nothing() {
  Fst f;
  f.SetStart(f.AddState());
  return f;
}

namespace {
Fst byteSet(const std::vector<bool>& member) {
  Fst f;
  auto s = f.AddState();
  auto e = f.AddState();
  f.SetStart(s);
  f.SetFinal(e, Weight::One());
  for (int b = 1; b <= 244; ++b) {
    if (member[b]) f.AddArc(s, Arc(b, b, Weight::One(), e));
  }
  return f;
}
}  // namespace

Fst oneOf(std::string_view bytes) {
  std::vector<bool> member(256, false);
  for (unsigned char c : bytes) member[label(c)] = true;
  return byteSet(member);
}

Fst byteRange(unsigned lo, unsigned hi) {
  std::vector<bool> member(256, false);
  for (unsigned b = lo; b <= hi; ++b) member[label(static_cast<unsigned char>(b))] = true;
  return byteSet(member);
}

Fst anyByteExcept(std::string_view except) {
  std::vector<bool> member(256, false);
  for (int b = 1; b <= 244; ++b) member[b] = true;
  // No label check is needed: byteSet reads only members 1..244, so excluding another byte changes
  // nothing.
  for (unsigned char c : except) member[c] = false;
  return byteSet(member);
}

Fst anyOf(const std::vector<std::string>& texts) {
  std::vector<MapEntry> entries;
  for (const auto& t : texts) entries.push_back({t, t, 0.0f});
  return stringMap(entries);
}

Fst operator+(const Fst& a, const Fst& b) {
  Fst out = a;
  fst::Concat(&out, b);
  return out;
}

Fst operator|(const Fst& a, const Fst& b) {
  Fst out = a;
  fst::Union(&out, b);
  return out;
}

Fst star(const Fst& a) {
  Fst out = a;
  fst::Closure(&out, fst::CLOSURE_STAR);
  return out;
}

Fst plus(const Fst& a) {
  Fst out = a;
  fst::Closure(&out, fst::CLOSURE_PLUS);
  return out;
}

Fst optional(const Fst& a) { return a | empty(); }

// Makes lo mandatory copies, then nests the optional ones: repeat(a, 1, 3) is a(a(a)?)?. Nesting
// gives each count one path, where a chain of separate optionals would give several. With hi at or
// below lo the result is exactly lo copies.
Fst repeat(const Fst& a, int lo, int hi) {
  Fst out = empty();
  for (int i = 0; i < lo; ++i) out = out + a;
  Fst tail = empty();
  for (int i = lo; i < hi; ++i) tail = optional(a + tail);
  return out + tail;
}

Fst weighted(const Fst& a, float cost) {
  Fst out = a;
  // A successful path ends in one final state, so raising the final weights charges it once,
  // however many arcs or loops it takes.
  for (fst::StateIterator<Fst> it(out); !it.Done(); it.Next()) {
    const auto s = it.Value();
    const auto w = out.Final(s);
    if (w != Weight::Zero()) out.SetFinal(s, fst::Times(w, Weight(cost)));
  }
  return out;
}

Fst compose(const Fst& a, const Fst& b) {
  Fst left = a;
  Fst right = b;
  // Composition matches a's output labels with b's input labels and needs one of these sides
  // sorted; the sorting is done on copies because the operands are const.
  fst::ArcSort(&left, fst::OLabelCompare<Arc>());
  fst::ArcSort(&right, fst::ILabelCompare<Arc>());
  Fst out;
  fst::Compose(left, right, &out);
  fst::Connect(&out);
  return out;
}

Fst difference(const Fst& a, const Fst& b) {
  Fst out;
  fst::Difference(a, b, &out);
  return out;
}

Fst inputOf(const Fst& a) {
  Fst out = a;
  fst::Project(&out, fst::ProjectType::INPUT);
  return out;
}

Fst outputOf(const Fst& a) {
  Fst out = a;
  fst::Project(&out, fst::ProjectType::OUTPUT);
  return out;
}

namespace {
Fst relabel(const Fst& a, bool keepInput) {
  Fst out = a;
  for (fst::StateIterator<Fst> it(out); !it.Done(); it.Next()) {
    for (fst::MutableArcIterator<Fst> ai(&out, it.Value()); !ai.Done(); ai.Next()) {
      Arc arc = ai.Value();
      if (keepInput) {
        arc.olabel = 0;
      } else {
        arc.ilabel = 0;
      }
      ai.SetValue(arc);
    }
  }
  return out;
}
}  // namespace

Fst deleting(const Fst& acceptorFst) { return relabel(acceptorFst, true); }
Fst inserting(const Fst& acceptorFst) { return relabel(acceptorFst, false); }

Fst stringMap(const std::vector<MapEntry>& entries) {
  Fst f;
  const auto start = f.AddState();
  f.SetStart(start);
  // One final state serves all entries and has no outgoing arcs, so reading cannot continue after
  // an output.
  const auto end = f.AddState();
  f.SetFinal(end, Weight::One());
  // Trie over the inputs: (state, byte) -> state.
  std::map<std::pair<int, int>, int> trie;
  // Entries "1" and "10" share the state after 1: the output of "1" leaves it on arcs that read
  // nothing, while the trie goes on with 0. An empty input writes straight from the start state.
  for (const auto& e : entries) {
    int s = start;
    for (unsigned char c : e.in) {
      const int l = label(c);
      auto [it, fresh] = trie.try_emplace({s, l}, 0);
      if (fresh) {
        it->second = f.AddState();
        f.AddArc(s, Arc(l, 0, Weight::One(), it->second));
      }
      s = it->second;
    }
    // Write the output after the whole input has been read.
    if (e.out.empty()) {
      f.AddArc(s, Arc(0, 0, Weight(e.cost), end));
      continue;
    }
    int prev = s;
    for (std::size_t i = 0; i < e.out.size(); ++i) {
      const int l = label(static_cast<unsigned char>(e.out[i]));
      const int next = i + 1 == e.out.size() ? end : f.AddState();
      f.AddArc(prev, Arc(0, l, i == 0 ? Weight(e.cost) : Weight::One(), next));
      prev = next;
    }
  }
  return f;
}

// Only arcs empty on both sides are removed; those with 0 on one side stay. Sorting comes last
// because epsilon removal can add arcs out of order.
Fst finished(Fst f) {
  fst::RmEpsilon(&f);
  fst::Connect(&f);
  fst::ArcSort(&f, fst::ILabelCompare<Arc>());
  return f;
}

Fst optimizedTransducer(Fst f) {
  // Treat each (input, output) pair as one symbol so that determinization and minimization
  // of the acceptor share common prefixes and suffixes of whole entries.
  fst::EncodeMapper<Arc> encoder(fst::kEncodeLabels, fst::ENCODE);
  fst::Encode(&f, &encoder);
  fst::RmEpsilon(&f);
  Fst det;
  fst::Determinize(f, &det);
  fst::Minimize(&det);
  // The codes have meaning only through this encoder's table, so decoding needs the same object
  // and must follow the steps that compare labels.
  fst::Decode(&det, encoder);
  return det;
}

// Minimize expects a deterministic acceptor, which fixes the order. Unweighted cycles are fine,
// but determinization may not end on some weighted cyclic acceptors.
Fst optimizedAcceptor(Fst f) {
  fst::RmEpsilon(&f);
  Fst det;
  fst::Determinize(f, &det);
  fst::Minimize(&det);
  return det;
}

}  // namespace textproc::grammars
