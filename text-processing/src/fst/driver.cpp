/*
 * Turns written text into spoken text by running it through grammars. The classifier tags the
 * whole text, the tagged string is parsed into a tree of fields, and each token's serializations
 * are tried until the verbalizer accepts one. The spoken pieces are joined, optionally
 * post-processed, and their spacing around punctuation is aligned with the input. The plain and
 * marked entry points share one routine, where a null flag pointer turns byte tracking off. With
 * tracking on, the flags must keep one entry per byte of the text through each edit.
 */
#include "fst/driver.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "common/text.h"

namespace textproc::fst {

Val Val::Text(std::string text) {
  Val v;
  v.kind = Kind::Text;
  v.text = std::move(text);
  return v;
}

Val Val::Fields(std::vector<TaggedField> fields) {
  Val v;
  v.kind = Kind::Fields;
  v.fields = std::move(fields);
  return v;
}

Val Val::PreserveOrder() {
  Val v;
  v.kind = Kind::PreserveOrder;
  return v;
}

bool Val::operator==(const Val& other) const {
  return kind == other.kind && text == other.text && fields == other.fields;
}

bool TaggedField::operator==(const TaggedField& other) const {
  return key == other.key && value == other.value;
}

namespace {

// Length of the UTF-8 sequence at `pos`, 1 for a byte that does not start a valid one, so
// that text of any origin can be walked character by character.
std::size_t char_length(std::string_view s, std::size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  std::size_t len = b < 0x80                 ? 1
                    : b >= 0xC2 && b <= 0xDF ? 2
                    : b >= 0xE0 && b <= 0xEF ? 3
                    : b >= 0xF0 && b <= 0xF4 ? 4
                                             : 1;
  // 0xE2 announces three bytes; if the text ends after two, or the three are not valid, the answer
  // is 1, so a walk moves on by a single byte and can pick up the next character.
  if (len == 1 || pos + len > s.size() || !is_valid_utf8(s.substr(pos, len))) return 1;
  return len;
}

bool white_space_at(std::string_view s, std::size_t pos, std::size_t& len) {
  len = char_length(s, pos);
  if (len == 1 && static_cast<unsigned char>(s[pos]) >= 0x80) return false;
  std::size_t p = 0;
  return is_white_space(decode_utf8(s.substr(pos, len), p));
}

bool is_key_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

// Deeper nesting than any classifier writes; malformed text past it is ignored like any other
// unreadable rest, instead of recursing without bound.
constexpr int kMaxDepth = 200;

class TaggedParser {
 public:
  explicit TaggedParser(std::string_view s) : s_(s) {}

  // Reads fields until a closing brace, the end, or a character that cannot start a key. In tokens
  // { name: "a" } the outer level reads tokens, steps over the brace and recurses; the inner one
  // reads name with the text a and stops at the closing brace, which the outer level then
  // consumes.
  std::vector<TaggedField> level(int depth) {
    std::vector<TaggedField> out;
    if (depth > kMaxDepth) return out;
    for (;;) {
      skip_white();
      if (at_end() || s_[pos_] == '}') break;
      const std::size_t key_start = pos_;
      while (!at_end() && is_key_char(s_[pos_])) ++pos_;
      if (pos_ == key_start) break;
      std::string key(s_.substr(key_start, pos_ - key_start));
      skip_white();
      // Whatever word follows is skipped, so the key's presence alone sets the marker, even with
      // false as its value.
      if (key == "preserve_order") {
        if (!at_end() && s_[pos_] == ':') ++pos_;
        skip_white();
        while (!at_end() && is_ascii_letter(s_[pos_])) ++pos_;
        out.push_back({std::move(key), Val::PreserveOrder()});
        continue;
      }
      if (!at_end() && s_[pos_] == ':') {
        ++pos_;
        skip_white();
        if (!at_end() && s_[pos_] == '"') ++pos_;
        out.push_back({std::move(key), Val::Text(read_value())});
        continue;
      }
      // A key without a colon opens a group, and its braces are optional: a bare key at the end of
      // the text becomes an empty group.
      if (!at_end() && s_[pos_] == '{') ++pos_;
      auto nested = level(depth + 1);
      skip_white();
      if (!at_end() && s_[pos_] == '}') ++pos_;
      out.push_back({std::move(key), Val::Fields(std::move(nested))});
    }
    return out;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }

  void skip_white() {
    std::size_t len = 0;
    while (!at_end() && white_space_at(s_, pos_, len)) pos_ += len;
  }

  // Up to a double quote followed by a space or by the end; other quotes belong to the value.
  std::string read_value() {
    const std::size_t start = pos_;
    for (std::size_t i = pos_; i < s_.size(); ++i) {
      // A quote inside a value survives when another character follows it: a"b" and then a space
      // reads as a"b. That space stays unread.
      if (s_[i] == '"' && (i + 1 == s_.size() || s_[i + 1] == ' ')) {
        pos_ = i + 1;
        return std::string(s_.substr(start, i - start));
      }
    }
    pos_ = s_.size();
    return std::string(s_.substr(start));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

bool has_preserve_order(const std::vector<TaggedField>& fields) {
  return std::any_of(fields.begin(), fields.end(),
                     [](const TaggedField& f) { return f.key == "preserve_order"; });
}

using Visit = std::function<bool(const std::string&)>;

bool each_candidate(const std::vector<TaggedField>& fields, const Visit& visit);

// The strings of one order: the fields' pieces left to right, earlier fields varying slowest.
bool each_product(const std::vector<const TaggedField*>& order, std::size_t index,
                  const std::string& prefix, const Visit& visit) {
  if (index == order.size()) return visit(prefix);
  const TaggedField& field = *order[index];
  switch (field.value.kind) {
    case Val::Kind::Text:
      return each_product(order, index + 1,
                          concat({prefix, field.key, ": \"", field.value.text, "\" "}), visit);
    case Val::Kind::PreserveOrder:
      return each_product(order, index + 1, concat({prefix, field.key, ": true "}), visit);
    case Val::Kind::Fields:
      // The rest of the order is finished inside the callback, once per nested candidate, and a
      // true result passes straight up through the levels. Nested text that has fields ends in a
      // space of its own, so two spaces stand before the closing brace.
      return each_candidate(field.value.fields, [&](const std::string& nested) {
        return each_product(order, index + 1,
                            concat({prefix, " ", field.key, " { ", nested, " } "}), visit);
      });
  }
  return false;
}

// Orders in lexicographic order of positions: each remaining field in turn goes in front.
bool each_order(std::vector<const TaggedField*>& chosen, std::vector<const TaggedField*>& rest,
                const std::function<bool(const std::vector<const TaggedField*>&)>& visit) {
  // With none or one left there is a single order, so an empty list still gets one visit. The list
  // chosen is cut back afterwards because the caller goes on using it.
  if (rest.size() < 2) {
    chosen.insert(chosen.end(), rest.begin(), rest.end());
    const bool stop = visit(chosen);
    chosen.resize(chosen.size() - rest.size());
    return stop;
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // For A, B, C the visits run ABC, ACB, BAC, BCA, CAB, CBA.
    const TaggedField* front = rest[i];
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
    chosen.push_back(front);
    const bool stop = each_order(chosen, rest, visit);
    chosen.pop_back();
    // Putting the field back at its old position keeps i valid for the next turn, and doing so
    // before the stop check leaves both lists as they came in.
    rest.insert(rest.begin() + static_cast<std::ptrdiff_t>(i), front);
    if (stop) return true;
  }
  return false;
}

bool each_candidate(const std::vector<TaggedField>& fields, const Visit& visit) {
  std::vector<const TaggedField*> own;
  own.reserve(fields.size());
  for (const auto& f : fields) own.push_back(&f);
  auto by_order = [&](const std::vector<const TaggedField*>& order) {
    return each_product(order, 0, std::string(), visit);
  };
  // The marker fixes the order of its own level; nested groups are checked for themselves when
  // each_product reaches them. It stays in the list and is written out like the other fields.
  if (has_preserve_order(fields)) return by_order(own);
  std::vector<const TaggedField*> chosen;
  return each_order(chosen, own, by_order);
}

// One flag per byte of a text, carried through the edits below where the caller asks for them
// (a null pointer where it wants the text alone). Each edit keeps, drops or adds spaces only, and
// a kept byte keeps its flag.
using Flags = std::vector<bool>;

std::string collapse_spaces(std::string_view s, Flags* flags = nullptr) {
  std::string out;
  out.reserve(s.size());
  Flags kept;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The first space of a run stays, and its flag with it; tabs and other white space are not
    // touched.
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
    if (flags != nullptr) kept.push_back((*flags)[i]);
  }
  if (flags != nullptr) *flags = std::move(kept);
  return out;
}

// White space off both ends, as trim does.
std::string trimmed(const std::string& s, Flags* flags) {
  const std::string_view kept = trim(s);
  if (flags != nullptr) {
    const auto begin = flags->begin() + (kept.data() - s.data());
    *flags = Flags(begin, begin + static_cast<std::ptrdiff_t>(kept.size()));
  }
  return std::string(kept);
}

// Every `spaced` (a space, then a mark) replaced by the mark alone, left to right.
std::string drop_space_before(std::string_view s, std::string_view spaced, Flags* flags) {
  std::string out;
  out.reserve(s.size());
  Flags kept;
  auto copy = [&](std::size_t from, std::size_t to) {
    out.append(s.substr(from, to - from));
    if (flags != nullptr) {
      kept.insert(kept.end(), flags->begin() + static_cast<std::ptrdiff_t>(from),
                  flags->begin() + static_cast<std::ptrdiff_t>(to));
    }
  };
  std::size_t start = 0;
  for (std::size_t at; (at = s.find(spaced, start)) != std::string_view::npos;) {
    copy(start, at);
    // Starting one past the match leaves out the space. In "hi ." the match is at 2, so bytes 0
    // and 1 and then byte 3 are copied, giving "hi.".
    copy(at + 1, at + spaced.size());
    start = at + spaced.size();
  }
  copy(start, s.size());
  if (flags != nullptr) *flags = std::move(kept);
  return out;
}

std::vector<std::string> split_chars(std::string_view s) {
  std::vector<std::string> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = char_length(s, i);
    out.emplace_back(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::vector<TaggedField> parse_tagged(std::string_view text) { return TaggedParser(text).level(0); }

std::vector<std::vector<TaggedField>> permute_fields(const std::vector<TaggedField>& fields) {
  std::vector<std::vector<TaggedField>> out;
  std::vector<const TaggedField*> rest, chosen;
  for (const auto& f : fields) rest.push_back(&f);
  each_order(chosen, rest, [&](const std::vector<const TaggedField*>& order) {
    auto& copy = out.emplace_back();
    for (const auto* f : order) copy.push_back(*f);
    return false;
  });
  return out;
}

std::vector<std::string> serialize_candidates(const std::vector<TaggedField>& fields) {
  std::vector<std::string> out;
  each_candidate(fields, [&](const std::string& c) {
    out.push_back(c);
    return false;
  });
  return out;
}

bool for_each_candidate(const std::vector<TaggedField>& fields, const Visit& visit) {
  return each_candidate(fields, visit);
}

namespace {

// Pairs the marks of the two texts, one kind at a time and left to right, then copies the presence
// of a space on either side from reference to output. Elements of out are emptied or lengthened,
// but not inserted or erased, so positions and outFlags stay aligned until the final join.
std::string restore_spacing(std::string_view reference, std::string_view output, Flags* flags) {
  const std::vector<std::string> ref = split_chars(reference);
  std::vector<std::string> out = split_chars(output);
  // The flag of each output character; a space added to a character takes its flag.
  Flags outFlags;
  if (flags != nullptr) {
    outFlags.reserve(out.size());
    std::size_t offset = 0;
    for (const auto& e : out) {
      outFlags.push_back((*flags)[offset]);
      offset += e.size();
    }
  }
  const std::size_t nr = ref.size(), no = out.size();
  static constexpr std::string_view kPunctuation = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
  for (char pc : kPunctuation) {
    const std::string p(1, pc);
    const auto ref_count = static_cast<std::size_t>(std::count(ref.begin(), ref.end(), p));
    if (ref_count == 0) continue;
    // Equal counts let marks be paired by rank alone. Otherwise a pair needs an identical
    // neighbour on at least one side, since the spoken text may have lost or gained marks.
    const bool equal = ref_count == static_cast<std::size_t>(std::count(out.begin(), out.end(), p));
    std::size_t r = 0, o = 0;
    for (;;) {
      const auto next_r =
          std::find(ref.begin() + static_cast<std::ptrdiff_t>(std::min(r, nr)), ref.end(), p);
      if (next_r == ref.end()) break;
      const auto next_o =
          std::find(out.begin() + static_cast<std::ptrdiff_t>(std::min(o, no)), out.end(), p);
      if (next_o == out.end()) break;
      o = static_cast<std::size_t>(next_o - out.begin());
      r = static_cast<std::size_t>(next_r - ref.begin());
      if (!equal) {
        const bool before = o > 0 && r > 0 && out[o - 1] == ref[r - 1];
        const bool after = o + 1 < no && r + 1 < nr && out[o + 1] == ref[r + 1];
        // This reference mark does not fit the output mark at o, so the next one is tried against
        // it. With reference "1,000, ok" and output "one thousand, ok", the first comma fails on
        // both sides and the second matches by the space after it.
        if (!before && !after) {
          ++r;
          continue;
        }
      }
      if (r > 0 && o > 0) {
        if (out[o - 1] == " " && ref[r - 1] != " ") {
          out[o - 1].clear();
        } else if (out[o - 1] != " " && ref[r - 1] == " ") {
          out[o - 1] += ' ';
        }
      }
      if (r + 1 < nr && o + 1 < no) {
        if (out[o + 1] == " " && ref[r + 1] != " ") {
          out[o + 1].clear();
        } else if (out[o + 1] != " " && ref[r + 1] == " ") {
          // The space goes on the mark, which this pass has finished with, and not on the next
          // character, which may itself be a mark still to be found by equality.
          out[o] += ' ';
        }
      }
      ++o;
      ++r;
    }
  }
  std::string joined;
  joined.reserve(output.size() + 8);
  Flags joinedFlags;
  for (std::size_t k = 0; k < out.size(); ++k) {
    joined += out[k];
    if (flags != nullptr) joinedFlags.insert(joinedFlags.end(), out[k].size(), outFlags[k]);
  }
  if (flags != nullptr) *flags = std::move(joinedFlags);
  return joined;
}

// A name token passes the text's own characters through; every other token is a class the
// verbalizer reads, which writes its own words.
bool passes_through(const TaggedField& token) {
  // The empty check matters because all_of holds for an empty list, which would let a group
  // without fields count as a name.
  return token.value.kind == Val::Kind::Fields && !token.value.fields.empty() &&
         std::all_of(token.value.fields.begin(), token.value.fields.end(),
                     [](const TaggedField& f) { return f.key == "name"; });
}

// The driver's one road; `flags`, when given, receives one flag per byte of the result (see
// SpokenText), or is emptied where a post-processor rewrote the sentence.
std::string normalize(const WeightedGrammar& classifier, const WeightedGrammar& verbalizer,
                      const WeightedGrammar* postprocessor, std::string_view text,
                      std::string_view separator, Flags* flags) {
  const auto tagged = apply_grammar(classifier, text);
  if (!tagged) {
    if (flags != nullptr) flags->assign(text.size(), false);
    return std::string(text);
  }
  const auto tokens = parse_tagged(*tagged);

  std::string joined;
  Flags joinedFlags;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string spoken;
    // The first accepted candidate ends the search. If none is accepted, spoken stays empty and
    // the token drops out of the sentence, while its separator remains.
    for_each_candidate({tokens[i]}, [&](const std::string& candidate) {
      auto result = apply_grammar(verbalizer, candidate);
      if (!result) return false;
      spoken = std::move(*result);
      return true;
    });
    if (i > 0) joined += separator;
    joined += spoken;
    if (flags != nullptr) {
      joinedFlags.insert(joinedFlags.end(), i > 0 ? separator.size() : 0, false);
      joinedFlags.insert(joinedFlags.end(), spoken.size(), !passes_through(tokens[i]));
    }
  }

  Flags* tracked = flags != nullptr ? &joinedFlags : nullptr;
  std::string current = trimmed(collapse_spaces(joined, tracked), tracked);
  if (postprocessor != nullptr) {
    if (auto post = apply_grammar(*postprocessor, current)) {
      // An output equal to the input leaves the byte positions valid, so the flags are kept.
      if (tracked != nullptr && *post != current) {
        // The post-processor's output says nothing of where its bytes came from.
        tracked->clear();
        tracked = nullptr;
      }
      current = std::move(*post);
    }
  }
  for (std::string_view mark : {" .", " ,", " !", " ?", " ;", " :"}) {
    current = drop_space_before(current, mark, tracked);
  }
  std::string reference(text);
  // Pairing compares single characters, so double backticks in the reference are rewritten as one
  // quote to let them pair with quotes in the output.
  if (contains(reference, "``") && !contains(current, "``"))
    reference = replace_all(reference, "``", "\"");
  current = restore_spacing(reference, current, tracked);
  // A gap between two marks can be restored from both sides: reference ", -" against ",-" gets one
  // space from the comma and another from the hyphen. Collapsing leaves one.
  current = collapse_spaces(current, tracked);
  // Empty here if the post-processor changed the sentence, since tracked pointed at this same
  // vector when it was cleared.
  if (flags != nullptr) *flags = std::move(joinedFlags);
  return current;
}

}  // namespace

std::string restore_punctuation_spacing(std::string_view reference, std::string_view output) {
  return restore_spacing(reference, output, nullptr);
}

std::string normalize_with_grammars(const WeightedGrammar& classifier,
                                    const WeightedGrammar& verbalizer,
                                    const WeightedGrammar* postprocessor, std::string_view text,
                                    std::string_view separator) {
  return normalize(classifier, verbalizer, postprocessor, text, separator, nullptr);
}

SpokenText normalize_with_grammars_marked(const WeightedGrammar& classifier,
                                          const WeightedGrammar& verbalizer,
                                          const WeightedGrammar* postprocessor,
                                          std::string_view text, std::string_view separator) {
  SpokenText spoken;
  spoken.text =
      normalize(classifier, verbalizer, postprocessor, text, separator, &spoken.verbalized);
  return spoken;
}

}  // namespace textproc::fst
