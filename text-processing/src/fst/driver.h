#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fst/engine/engine.h"

// The grammar driver: classify the whole text, verbalize each tagged token on its own, join,
// post-process, and put the spaces around punctuation back where the input had them.
namespace textproc::fst {

struct TaggedField;

// The value of a tagged field: a text, a nested group of fields, or the payload-free marker
// that the key "preserve_order" carries.
struct Val {
  enum class Kind { Text, Fields, PreserveOrder };
  Kind kind = Kind::Text;
  std::string text;                 // Kind::Text
  std::vector<TaggedField> fields;  // Kind::Fields

  static Val Text(std::string text);
  static Val Fields(std::vector<TaggedField> fields);
  static Val PreserveOrder();
  bool operator==(const Val&) const;
};

struct TaggedField {
  std::string key;
  Val value;
  bool operator==(const TaggedField&) const;
};

// Reads the classifier's brace-and-field text. Never fails: malformed text gives fewer or
// emptier fields.
std::vector<TaggedField> parse_tagged(std::string_view text);

// Every order of the list, in lexicographic order of the given positions (n! orders).
std::vector<std::vector<TaggedField>> permute_fields(const std::vector<TaggedField>& fields);

// The verbalizer inputs of a list of fields, in the order they are tried.
std::vector<std::string> serialize_candidates(const std::vector<TaggedField>& fields);

// The same candidates as serialize_candidates, in the same order, produced one at a time so
// that the first accepted candidate ends the work (the full list grows with n! per level).
// `visit` returns true to stop; the result says whether it did.
bool for_each_candidate(const std::vector<TaggedField>& fields,
                        const std::function<bool(const std::string&)>& visit);

// Puts the spacing around each ASCII punctuation mark of `output` back to what `reference`
// has around the matching mark.
std::string restore_punctuation_spacing(std::string_view reference, std::string_view output);

// The spoken form of `text`; the text itself when the classifier does not accept it.
std::string normalize_with_grammars(const WeightedGrammar& classifier,
                                    const WeightedGrammar& verbalizer,
                                    const WeightedGrammar* postprocessor, std::string_view text,
                                    std::string_view separator);

// A spoken form with what wrote each of its bytes: a token of a class the verbalizer read
// (cardinal, date, telephone, …: true), or the text's own characters, which a name token passes
// through (false). A front end that reads numerals learns from it which ones stand for digits
// and which the author wrote.
struct SpokenText {
  std::string text;
  // One flag per byte of `text`. Empty where nothing is known: a post-processor rewrote the
  // sentence after the tokens were joined.
  std::vector<bool> verbalized;

  bool operator==(const SpokenText&) const = default;
};

// The same spoken form as normalize_with_grammars, byte for byte, with its flags: after the
// tokens are joined only spaces change, and each flag goes where its byte goes.
SpokenText normalize_with_grammars_marked(const WeightedGrammar& classifier,
                                          const WeightedGrammar& verbalizer,
                                          const WeightedGrammar* postprocessor,
                                          std::string_view text, std::string_view separator);

}  // namespace textproc::fst
