#pragma once

// The weighted finite-state engine behind the grammar normalizer. This header is shared by
// the C++17 engine (the only code that sees OpenFST) and the C++20 library, so it carries no
// OpenFST types and nothing newer than C++17.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace textproc::fst {

// A loaded grammar: an immutable tropical-weight transducer over UTF-8 byte labels. Any
// number of threads may apply one grammar at the same time.
class WeightedGrammar {
 public:
  ~WeightedGrammar();
  WeightedGrammar(const WeightedGrammar&) = delete;
  WeightedGrammar& operator=(const WeightedGrammar&) = delete;

  long long num_states() const;
  long long num_arcs() const;
  // The property word as stored in the file (and as the composition sees it).
  unsigned long long stored_properties() const;
  // The property bits the library currently knows for this grammar; tests use it to show
  // that applying never writes into the shared grammar.
  unsigned long long known_properties() const;

  struct Impl;
  explicit WeightedGrammar(std::unique_ptr<Impl> impl);
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Why a grammar did not load: the stored bytes are not one valid gzip member, or what they
// hold is not a well-formed transducer of the expected kind.
enum class GrammarLoadFailure { gzip, openfst };

struct GrammarLoadResult {
  std::shared_ptr<const WeightedGrammar> grammar;  // null on failure
  GrammarLoadFailure failure = GrammarLoadFailure::gzip;
  std::string detail;  // what exactly was wrong, for the error's detail
};

// Decodes exactly `size` bytes as one gzip member holding an OpenFST binary vector
// transducer with standard (tropical) arcs, and validates every state and arc of it.
GrammarLoadResult load_grammar(const unsigned char* data, std::size_t size);

// The best output of the grammar for the whole text, or nothing when the grammar does not
// accept the text, its best output is empty, or the library reports an error.
std::optional<std::string> apply_grammar(const WeightedGrammar& grammar, std::string_view text);

// For tests: the machine whose best path apply_grammar takes (the text's acceptor composed
// with the grammar, trimmed, empty arcs removed), as text (start, every state's final weight
// and arcs), built either by the engine's own construction or entirely by the library; the
// two must agree exactly.
std::string describe_composition(const WeightedGrammar& grammar, std::string_view text,
                                 bool with_library);

}  // namespace textproc::fst
