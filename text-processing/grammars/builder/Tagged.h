#pragma once

// The pieces every language shares: the tagged text form that classifiers write and
// verbalizers read, the split of a sentence into tokens, and word tables from the source tree.

#include <filesystem>
#include <string>
#include <vector>

#include "Grammar.h"

namespace textproc::grammars {

// ---- Classifier side: writes `tokens { class { key: "value" ... } }`.
// A field whose value is written by `value` (which reads the input the value comes from).
Fst field(const std::string& key, const Fst& value);
// One token of the given class around its fields.
Fst token(const std::string& cls, const Fst& fields);
// A pass-through token: the input copied into a name field.
Fst nameToken(const Fst& copy);

// ---- Verbalizer side: reads the serialized token the driver hands over, which may carry
// runs of spaces anywhere between its parts.
Fst spaces();
Fst vfield(const std::string& key, const Fst& value);
Fst vclass(const std::string& cls, const Fst& fields);
// The whole verbalizer: `tokens { <one of bodies> }`, plus the pass-through name body.
Fst verbalizer(const Fst& classBodies);

// ---- Sentence structure.
// Characters outside ASCII that stand as punctuation next to a word.
const std::vector<std::string>& wideMarks();
// White space between tokens (space, tab, line breaks).
Fst whiteSpace();
// A sentence of space-separated chunks; a chunk is one core token (a class or a word) with
// punctuation tokens attached to either side. `nonFinal` cores may appear in any chunk but the
// last (for forms that a sentence end makes ambiguous).
// `phrases` are cores that span several words (a number with the noun it agrees with); they
// join the union as they are, without the determinization that the single-word cores get.
Fst spacedSentence(const Fst& cores, const Fst& nonFinal, const Fst& phrases = nothing());
// A sentence without spaces between words (Japanese, Chinese): class tokens and runs of other
// text follow each other directly.
Fst unspacedSentence(const Fst& classes);
// A run of text without digits (ASCII or full-width) or double quotes, as unspaced sentences
// copy it between class tokens.
Fst unspacedRun();
// Any text, copied; a post-processor that leaves the sentence as it is, except for `rewrites`
// (which must consume input) applied wherever they match.
Fst passThroughWith(const Fst& rewrites);

// ---- Word tables: tab-separated columns, '#' starts a comment line, blank lines skipped.
using Table = std::vector<std::vector<std::string>>;
class Tables {
 public:
  explicit Tables(std::filesystem::path root) : root_(std::move(root)) {}
  // Every row must have at least `minColumns` columns.
  Table read(const std::string& relative, std::size_t minColumns = 2) const;
  // A two-column table as a map (first column in, second out).
  Fst map(const std::string& relative, float cost = 0.0f) const;

 private:
  std::filesystem::path root_;
};

// Costs that rank the readings of a chunk: a class reading beats a copied word, and fewer
// tokens beat more.
namespace cost {
inline constexpr float kWord = 1.5f;
inline constexpr float kPunct = 0.4f;
inline constexpr float kClass = 1.0f;
}  // namespace cost

}  // namespace textproc::grammars
