/*
 * Turns arbitrary UTF-8 text into a string that can be read aloud, and shapes a string into a
 * model prompt. `normalize` decodes to scalars, walks them once with `ScalarPass`, hands the
 * result to the word pass in `VeltisTextRewriter` and trims closing quotes last. The walk tests
 * its rules in a fixed order and the first match decides, so specific rules must stay ahead of
 * broad ones that would swallow the same scalars. Some rules look back at the output already
 * written, where earlier scalars are already folded. `prepareTextPrompt` is a separate step and
 * rewrites no words.
 */
#include "TTS/Veltis/VeltisTextNormalizer.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "TTS/Veltis/VeltisScalarOutput.h"
#include "TTS/Veltis/VeltisScalars.h"
#include "TTS/Veltis/VeltisTextRewriter.h"
#include "foundation/Unicode.h"

namespace drovan::VeltisTextNormalizer {
namespace {

using namespace VeltisScalars;

constexpr char32_t kDegreeSign = 0x00B0;
constexpr char32_t kOrdinalIndicator = 0x00BA;
constexpr char32_t kBlackStar = 0x2605;
constexpr char32_t kWhiteStar = 0x2606;
constexpr char32_t kOneHalf = 0x00BD;
constexpr char32_t kVariationSelector16 = 0xFE0F;

// Nothing writes to the map after it is built, so callers on several threads can read through the
// returned reference at once.
const std::unordered_map<char32_t, char32_t>& accentFoldTable() {
  // Built once, on first use; the static initialisation is the once-guard.
  static const std::unordered_map<char32_t, char32_t> table = [] {
    static constexpr std::pair<char32_t, char32_t> kEntries[] = {
#include "TTS/Veltis/VeltisAccentFolds.inc"
    };
    return std::unordered_map<char32_t, char32_t>(std::begin(kEntries), std::end(kEntries));
  }();
  return table;
}

// `step` appends the ASCII result directly, without running it through the other rules. En and em
// dashes (U+2013, U+2014) are absent here; `isSeparatorSymbol` lists them as separators.
std::optional<char32_t> foldedQuoteOrDash(char32_t s) {
  switch (s) {
    case 0x0060:
    case 0x00B4:
    case 0x02B9:
    case 0x02BB:
    case 0x02BC:
    case 0x2018:
    case 0x2019:
    case 0x201A:
    case 0x201B:
    case 0x2032:
    case 0x2035:
    case 0x275B:
    case 0x275C:
    case 0x275F:
    case 0xFF07:
      return U'\'';
    case 0x00AB:
    case 0x00BB:
    case 0x201C:
    case 0x201D:
    case 0x201E:
    case 0x201F:
    case 0x2033:
    case 0x2036:
    case 0x2039:
    case 0x203A:
    case 0x275D:
    case 0x275E:
    case 0x2760:
    case 0x2E42:
    case 0x301D:
    case 0x301E:
    case 0x301F:
    case 0xFF02:
      return U'"';
    case 0x2010:
    case 0x2011:
    case 0x2012:
    case 0x2015:
      return U'-';
    default:
      return std::nullopt;
  }
}

std::optional<char32_t> superscriptToAscii(char32_t s) {
  switch (s) {
    case 0x00B2:
      return U'2';
    case 0x00B3:
      return U'3';
    case 0x00B9:
      return U'1';
    case 0x2070:
      return U'0';
    case 0x207A:
      return U'+';
    case 0x207B:
      return U'-';
    case 0x207F:
      return U'n';
    default:
      // Superscripts 4 to 9 are consecutive code points, so U+2076 gives '4' + 2 = '6'. The digits
      // 1, 2 and 3 sit in Latin-1 and need their own cases.
      if (s >= 0x2074 && s <= 0x2079) return U'4' + (s - 0x2074);
      return std::nullopt;
  }
}

// These ranges also contain the stars, the hearts and some ornamental quotes that other rules
// read, so `step` may ask this only after those rules have had their turn. The joiner U+200D and
// the variation selector are included so that the leftovers of a composed emoji are dropped too.
bool isEmoji(char32_t s) {
  return (s >= 0x1F000 && s <= 0x1FAFF) || (s >= 0x2600 && s <= 0x27BF) ||
         (s >= 0x2B00 && s <= 0x2BFF) || s == 0x200D || s == kVariationSelector16;
}

bool isCurrencySign(char32_t s) {
  return s == U'$' || s == 0x00A2 || s == 0x00A3 || s == 0x00A5 || s == 0x20AC;
}

// The walk over the input scalars; each step handles the scalar at `index` and may consume
// more after it.
class ScalarPass {
 public:
  explicit ScalarPass(const std::u32string& input) : input_(input) {}

  std::u32string run() {
    while (index_ < input_.size()) {
      // `step` may consume several scalars, but `previous_` becomes the first of them. Each step
      // moves `index_` forward by at least one, so the loop ends.
      std::size_t start = index_;
      step();
      previous_ = input_[start];
      hasPrevious_ = true;
    }
    out_.removeTrailingWhitespace();
    return out_.take();
  }

 private:
  char32_t current() const { return input_[index_]; }
  // Counts from `index_`, which `step` advances early: before that the following scalar is
  // peek(1), afterwards it is peek(0). Past the end it gives nullopt.
  std::optional<char32_t> peek(std::size_t ahead) const {
    if (index_ + ahead >= input_.size()) return std::nullopt;
    return input_[index_ + ahead];
  }
  bool nextIsDigit() const {
    auto next = peek(1);
    return next && isDigit(*next);
  }

  void step() {
    char32_t t = current();
    bool first = !hasPrevious_;
    auto next = peek(1);
    ++index_;  // index_ now points at next; rules that consume more advance it further
    if (auto folded = foldedQuoteOrDash(t)) return out_.append(*folded);
    // Stars lie inside the `isEmoji` range and must be taken here, or a rating would shrink to a
    // space.
    if (t == kBlackStar || t == kWhiteStar) return starRating();
    // A failed `numberSign` leaves the output untouched, so a degree sign goes on to `degrees` and
    // an ordinal indicator to the rules below.
    if ((t == kOrdinalIndicator || t == kDegreeSign) && numberSign()) return;
    if (t == kDegreeSign) return degrees();
    // The bound belongs to this walk, not to the table: `accentFold` itself looks up whatever
    // scalar it is given.
    if (t > 0x00CB) {
      if (auto folded = accentFold(t)) return out_.append(*folded);
    }
    if (auto sub = subscriptToAscii(t)) return out_.append(*sub);
    if (superscriptToAscii(t)) return superscripts(t);
    if (auto name = greekLetterName(t)) return out_.appendWords(*name);
    if (auto words = mathSymbolWords(t)) return out_.appendWords(*words);
    // Needs whitespace or the start of the text before it: "*5" reads "star 5", while the sign in
    // "2*5" goes on to `isSeparatorSymbol` and becomes a space.
    if (t == U'*' && (first || isWhitespace(previous_)) && next && isDigit(*next)) {
      return out_.appendWords("star");
    }
    if (t == U'~' && next && isDigit(*next)) return out_.appendWords("about");
    if (t == 0x00B1) return out_.appendWords("plus or minus");
    if (t == 0x2665 || t == 0x2764) {
      // The variation selector only picks how the heart is drawn, so it is consumed together with
      // it.
      if (next == kVariationSelector16) ++index_;
      return out_.appendWords("love");
    }
    if (isSeparatorSymbol(t)) return out_.ensureSpace();
    if (t == U'=') return out_.appendWords("equals");
    // Removing the space makes "20 €" reach the word pass as the single word "20€", which
    // `parseCurrency` can match. In "20 €5" the digit after the sign ties it to the 5, so the
    // space stays.
    if (isCurrencySign(t) && joinsAmount(next)) {
      out_.removeTrailingWhitespace();
      return out_.append(t);
    }
    if (t == 0x2026) return out_.append(U'.');
    // A colon with no whitespace on either side is kept, as in "10:30"; any other colon becomes a
    // comma in the next rule.
    if (t == U':' && !first && !isWhitespace(previous_) && next && !isWhitespace(*next)) {
      return out_.append(U':');
    }
    if (t == U'(' || t == U')' || t == U';' || t == U':') {
      out_.removeTrailingWhitespace();
      out_.append(U',');
      return out_.ensureSpace();
    }
    if (isEmoji(t) || isControl(t) || isWhitespace(t)) return out_.ensureSpace();
    out_.append(t);
  }

  // ★★★☆☆ gives "3 out of 5 stars", ★★★★½ "4.5 stars"; a lone ★ reads "1 stars".
  void starRating() {
    std::size_t full = 0, empty = 0;
    // `step` has already moved past the first star; stepping back lets the loop count it with the
    // rest.
    --index_;
    for (; index_ < input_.size(); ++index_) {
      if (input_[index_] == kBlackStar) {
        ++full;
      } else if (input_[index_] == kWhiteStar) {
        ++empty;
      } else {
        break;
      }
    }
    std::size_t half = 0;
    if (index_ < input_.size() && input_[index_] == kOneHalf) {
      half = 1;
      ++index_;
      // The empty stars after a half star belong to the same rating: ★★★½☆ is 3.5 out of 5.
      for (; index_ < input_.size() && input_[index_] == kWhiteStar; ++index_) ++empty;
    }
    std::string text = std::to_string(full);
    if (half) text += ".5";
    // The half star fills one place in the total: ★★★½☆ has 3 full, 1 half and 1 empty, which
    // makes 5. Without empty stars no total is spoken.
    if (empty > 0) text += " out of " + std::to_string(full + empty + half);
    text += " stars";
    out_.appendWords(text);
  }

  // "N°5" reads "Number 5", "n.º 3" "number 3"; the letter must start a word.
  bool numberSign() {
    // Nothing is removed until all checks have passed, so a false result has no side effect. For
    // "n." `end` drops from 2 to 1, the letter is "n", and both scalars are replaced.
    const std::u32string& o = out_.scalars();
    std::size_t end = o.size();
    bool period = end > 0 && o[end - 1] == U'.';
    if (period) --end;
    if (end == 0) return false;
    char32_t letter = o[end - 1];
    if (letter != U'n' && letter != U'N') return false;
    // In "plan°" the n follows another letter, so the sign is left for `degrees`.
    if (end >= 2 && isAlphanumeric(o[end - 2])) return false;
    if (period) out_.removeLast();
    out_.removeLast();
    out_.appendWords(letter == U'N' ? "Number" : "number");
    return true;
  }

  void degrees() {
    // The argument is evaluated before `appendWords` runs, so `followsLoneOne` still sees the
    // number at the end of the output.
    out_.appendWords(followsLoneOne() ? "degree" : "degrees");
    auto next = peek(0);
    if (next && (*next == U'C' || *next == U'F')) {
      auto after = peek(1);
      // A unit letter counts only when no letter or digit follows it: "20°C" reads "Celsius", but
      // the C of "20°Cat" stays in the input for the next step.
      if (!after || !isAlphanumeric(*after)) {
        for (char c : std::string_view(*next == U'C' ? "Celsius" : "Fahrenheit")) {
          out_.append(static_cast<char32_t>(c));
        }
        ++index_;
      }
    }
  }

  // The output, past trailing whitespace, ends with a "1" that is not part of a larger number.
  bool followsLoneOne() const {
    const std::u32string& o = out_.scalars();
    std::size_t end = o.size();
    while (end > 0 && isWhitespace(o[end - 1])) --end;
    if (end == 0 || o[end - 1] != U'1') return false;
    if (end == 1) return true;
    char32_t before = o[end - 2];
    // "1°" is singular; "21°", "0.1°" and "2,1°" are not, since the scalar before the 1 continues
    // the number.
    return !isDigit(before) && before != U',' && before != U'.';
  }

  // Collects the whole run before choosing words, so "x¹²" becomes "to the power of 12" and not
  // two separate exponents.
  void superscripts(char32_t t) {
    std::u32string text;
    text.push_back(*superscriptToAscii(t));
    while (index_ < input_.size()) {
      auto value = superscriptToAscii(input_[index_]);
      if (!value) break;
      text.push_back(*value);
      ++index_;
    }
    // The run is an exponent only after a letter, a digit or ")". Elsewhere, as at the start of
    // the text, its scalars are written as plain ASCII.
    if (hasPrevious_ && (isAlphanumeric(previous_) || previous_ == U')')) {
      if (text == U"2") return out_.appendWords("squared");
      if (text == U"3") return out_.appendWords("cubed");
      out_.ensureSpace();
      out_.appendScalars(U"to the power of ");
      out_.appendScalars(text);
      return out_.ensureSpace();
    }
    out_.appendScalars(text);
  }

  // A sign after "20 " joins the amount ("20€") unless a digit follows it.
  bool joinsAmount(std::optional<char32_t> next) const {
    if (next && isDigit(*next)) return false;
    const std::u32string& o = out_.scalars();
    std::size_t end = o.size();
    // Without a space there is nothing to join: in "20€" the sign is simply copied by the last
    // line of `step`.
    if (end == 0 || !isWhitespace(o[end - 1])) return false;
    while (end > 0 && isWhitespace(o[end - 1])) --end;
    return end > 0 && isDigit(o[end - 1]);
  }

  // A reference, not a copy: the string must outlive the pass, so `normalize` keeps the decoded
  // scalars in a named variable.
  const std::u32string& input_;
  std::size_t index_ = 0;
  char32_t previous_ = 0;
  bool hasPrevious_ = false;
  VeltisScalarOutput out_;
};

// Drops closing double quotes and an apostrophe after final punctuation; opening quotes stay.
std::string withoutClosingQuotes(std::string text) {
  while (!text.empty() && text.back() == '"') text.pop_back();
  // The double quotes go first, so a period followed by an apostrophe and a double quote loses
  // both marks. An apostrophe after a letter, as in "the dogs'", is kept. Comparing bytes is
  // enough, since an ASCII byte never occurs inside a multi-byte UTF-8 sequence.
  if (text.size() >= 2 && text.back() == '\'') {
    char before = text[text.size() - 2];
    if (std::string_view(".!?,;").find(before) != std::string_view::npos) text.pop_back();
  }
  return text;
}

}  // namespace

std::string normalize(std::string_view text) {
  std::u32string scalars = foundation::unicodeScalars(text);
  std::u32string passed = ScalarPass(scalars).run();
  return withoutClosingQuotes(VeltisTextRewriter::rewrite(passed));
}

TextPrompt prepareTextPrompt(std::string_view text) {
  std::u32string scalars = foundation::unicodeScalars(text);
  std::u32string joined;
  std::size_t words = 0;
  std::size_t i = 0;
  while (i < scalars.size()) {
    while (i < scalars.size() && isWhitespace(scalars[i])) ++i;
    if (i == scalars.size()) break;
    std::size_t start = i;
    while (i < scalars.size() && !isWhitespace(scalars[i])) ++i;
    if (words > 0) joined.push_back(U' ');
    joined.append(scalars, start, i - start);
    ++words;
  }
  TextPrompt prompt;
  // Set before the early return, so blank text gives an empty prompt with 3 frames.
  prompt.framesAfterEos = words < 5 ? 3 : 1;
  if (joined.empty()) return prompt;
  // Upper-casing can yield more than one scalar, so the rest is appended from position 1 of
  // `joined` instead of replacing the first scalar in place.
  std::u32string shaped = uppercased(std::u32string_view(joined).substr(0, 1));
  shaped.append(joined, 1);
  // `shaped` is not empty here, so back() is valid. Text that ends in a quote or a comma gets no
  // period.
  if (isAlphanumeric(shaped.back())) shaped.push_back(U'.');
  prompt.text = foundation::utf8String(shaped);
  return prompt;
}

std::optional<char32_t> accentFold(char32_t scalar) {
  const auto& table = accentFoldTable();
  auto found = table.find(scalar);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

std::optional<char32_t> subscriptToAscii(char32_t s) {
  // The digits are consecutive code points: U+2082 gives '0' + 2 = '2'. The letters below are not
  // in alphabetical order and need one case each.
  if (s >= 0x2080 && s <= 0x2089) return U'0' + (s - 0x2080);
  switch (s) {
    case 0x208A:
      return U'+';
    case 0x208B:
      return U'-';
    case 0x2090:
      return U'a';
    case 0x2091:
      return U'e';
    case 0x2092:
      return U'o';
    case 0x2093:
      return U'x';
    case 0x2095:
      return U'h';
    case 0x2096:
      return U'k';
    case 0x2097:
      return U'l';
    case 0x2098:
      return U'm';
    case 0x2099:
      return U'n';
    case 0x209A:
      return U'p';
    case 0x209B:
      return U's';
    case 0x209C:
      return U't';
    case 0x1D62:
      return U'i';
    case 0x2C7C:
      return U'j';
    default:
      return std::nullopt;
  }
}

// `step` puts a space in place of each of these, so the words on both sides stay apart. The
// default case adds the four arrows U+2190 to U+2193.
bool isSeparatorSymbol(char32_t s) {
  switch (s) {
    case U'*':
    case U'[':
    case U']':
    case U'{':
    case U'}':
    case 0x00B7:
    case 0x2013:
    case 0x2014:
    case 0x2022:
    case 0x2023:
    case 0x25E6:
    case 0x279C:
    case 0x27A1:
      return true;
    default:
      return s >= 0x2190 && s <= 0x2193;
  }
}

std::optional<std::string_view> greekLetterName(char32_t s) {
  static constexpr std::string_view kNames[] = {
      "alpha", "beta",   "gamma",   "delta", "epsilon", "zeta",    "eta",  "theta", "iota",
      "kappa", "lambda", "mu",      "nu",    "xi",      "omicron", "pi",   "rho",   "sigma",
      "sigma", "tau",    "upsilon", "phi",   "chi",     "psi",     "omega"};
  // Upper case U+0391–U+03A9 (U+03A2 unassigned), lower case U+03B1–U+03C9 with the final
  // sigma U+03C2 at the unassigned upper-case slot.
  if (s >= 0x0391 && s <= 0x03A9 && s != 0x03A2) return kNames[s - 0x0391];
  // Both cases share one table: U+03C0 minus U+03B1 is 15, which gives "pi", and U+03C9 gives 24,
  // the last entry.
  if (s >= 0x03B1 && s <= 0x03C9) return kNames[s - 0x03B1];
  return std::nullopt;
}

// The views point at string literals, so they stay valid after the return.
std::optional<std::string_view> mathSymbolWords(char32_t s) {
  switch (s) {
    case 0x00D7:
      return "times";
    case 0x00F7:
      return "divided by";
    case 0x2030:
      return "per mille";
    case 0x2211:
      return "sigma";
    case 0x221A:
      return "square root of";
    case 0x221E:
      return "infinity";
    case 0x2248:
      return "approximately";
    case 0x2260:
      return "is not equal to";
    case 0x2264:
      return "less than or equal to";
    case 0x2265:
      return "greater than or equal to";
    default:
      return std::nullopt;
  }
}

}  // namespace drovan::VeltisTextNormalizer
