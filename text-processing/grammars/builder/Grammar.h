#pragma once

// A small combinator layer over OpenFST for writing byte-level rewrite grammars: every label
// is one byte of UTF-8 text (1..244), 0 is the empty label. Values are plain vector
// transducers; the operators build new ones and never share state between operands.

// Only the transducer type here: the algorithms (composition, determinization, ...) are
// instantiated once, in Grammar.cpp, not in every language's file.
#include <fst/vector-fst.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace textproc::grammars {

using Fst = fst::StdVectorFst;

// Grammar construction failed (a bad word table, a byte outside the label range).
class GrammarError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The acceptor of exactly `text`.
Fst acceptor(std::string_view text);
// Reads `in`, writes `out`.
Fst cross(std::string_view in, std::string_view out);
// Writes `text` without reading anything.
Fst insert(std::string_view text);
// Reads `text` and writes nothing.
Fst remove(std::string_view text);
// The acceptor of the empty string, optionally with a cost.
Fst empty(float cost = 0.0f);
// The acceptor that accepts nothing.
Fst nothing();

// One byte out of `bytes` (an ASCII set), copied through.
Fst oneOf(std::string_view bytes);
// One byte in [lo, hi], copied through.
Fst byteRange(unsigned lo, unsigned hi);
// Any one byte of UTF-8 text other than those in `except` (an ASCII set).
Fst anyByteExcept(std::string_view except);
// Any one of the given texts (typically multi-byte characters), copied through.
Fst anyOf(const std::vector<std::string>& texts);

Fst operator+(const Fst& a, const Fst& b);  // concatenation
Fst operator|(const Fst& a, const Fst& b);  // union
Fst star(const Fst& a);
Fst plus(const Fst& a);
Fst optional(const Fst& a);
// `a` repeated between lo and hi times.
Fst repeat(const Fst& a, int lo, int hi);
// Adds `cost` to every path of `a`.
Fst weighted(const Fst& a, float cost);
Fst compose(const Fst& a, const Fst& b);
// The strings of acceptor `a` that unweighted, deterministic acceptor `b` does not accept.
Fst difference(const Fst& a, const Fst& b);
// The input side of `a` as an acceptor.
Fst inputOf(const Fst& a);
// The output side of `a` as an acceptor.
Fst outputOf(const Fst& a);
// Turns an acceptor's copies into deletions (reads, writes nothing).
Fst deleting(const Fst& acceptorFst);
// Turns an acceptor into the transducer that reads nothing and writes its strings.
Fst inserting(const Fst& acceptorFst);

// A map from inputs to outputs, built as a trie over the inputs, so that large tables stay
// compact; an input may appear more than once (alternatives, ranked by cost).
struct MapEntry {
  std::string in;
  std::string out;
  float cost = 0.0f;
};
Fst stringMap(const std::vector<MapEntry>& entries);

// Removes empty arcs, trims and sorts arcs by input label, as the stored form requires.
Fst finished(Fst f);
// Cheap clean-up for intermediate acceptors: epsilon removal, determinization, minimization.
Fst optimizedAcceptor(Fst f);
// The same for an acyclic (or otherwise determinizable) transducer, over input-output pairs.
Fst optimizedTransducer(Fst f);

}  // namespace textproc::grammars
