// The single-word rules of the Veltis word pass that read digit groups with separators, e-mail
// and web addresses, abbreviations, elongated words and slash lists.
#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "TTS/Veltis/VeltisScalars.h"
#include "TTS/Veltis/VeltisTextRewriter.h"

namespace drovan::VeltisTextRewriter {
namespace {

using namespace VeltisScalars;

using Tokens = std::vector<std::u32string>;

// One space goes between tokens and none at the ends; no tokens give an empty string.
std::u32string joinedTokens(const Tokens& tokens) {
  std::u32string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out += U' ';
    out += tokens[i];
  }
  return out;
}

// Keeps empty parts, so "a//b" gives "a", "", "b" and empty text gives one empty part; slashList
// relies on this to refuse doubled slashes. The parts are views into `text`, which must outlive
// them.
std::vector<std::u32string_view> splitAt(std::u32string_view text, char32_t separator) {
  std::vector<std::u32string_view> parts;
  std::size_t start = 0;
  // The extra step at text.size() closes the last part, which has no separator after it.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// "www" reads "W-W-W", two ASCII scalars letter by letter ("uk" reads "U-K").
std::u32string labelReading(std::u32string_view run) {
  // Only these two spellings match; "Www" is returned as written.
  if (run == U"www" || run == U"WWW") return U"W-W-W";
  if (run.size() == 2 && isAsciiOnly(run)) {
    return std::u32string{asciiUppercased(run[0]), U'-', asciiUppercased(run[1])};
  }
  return std::u32string(run);
}

// "my-site2" gives "my", "dash", "site", "2".
void appendPieceReading(std::u32string_view piece, Tokens& tokens) {
  std::size_t runStart = 0;
  // Emits the letters gathered since the last cut. The length check keeps neighbouring cuts, as in
  // "a--b", from adding empty tokens.
  auto flush = [&](std::size_t end) {
    if (end > runStart) tokens.push_back(labelReading(piece.substr(runStart, end - runStart)));
  };
  for (std::size_t i = 0; i < piece.size(); ++i) {
    char32_t s = piece[i];
    if (s != U'-' && s != U'/' && !isDigit(s)) continue;
    flush(i);
    if (s == U'-') {
      tokens.emplace_back(U"dash");
    } else if (s == U'/') {
      tokens.emplace_back(U"slash");
    } else {
      // Each digit is a token of its own, so "a12" gives "a", "1", "2".
      tokens.emplace_back(1, s);
    }
    runStart = i + 1;
  }
  flush(piece.size());
}

// Accepts either order: 15 and 1 pass as day and month, 1 and 15 as month and day, while 13 and 25
// fail both ways. Both arguments must be non-empty ASCII digits, since std::stoi throws otherwise;
// digitGroupsWithSeparators has checked that before isDate is called.
bool isDayMonthPair(std::u32string_view a, std::u32string_view b) {
  if (a.size() > 2 || b.size() > 2) return false;
  int day = std::stoi(std::string(a.begin(), a.end()));
  int month = std::stoi(std::string(b.begin(), b.end()));
  // Covers a zero in the first place; the lower bounds in the return cover one in the second.
  if (day == 0) return false;
  return (day <= 31 && month >= 1 && month <= 12) || (day <= 12 && month >= 1 && month <= 31);
}

// The year may come first with four digits or last with four or two, so "12-05-24" is a date.
// "555-867-5309" is not, because its first two groups are too long for a day and month.
bool isDate(const std::vector<std::u32string_view>& groups) {
  if (groups.size() != 3) return false;
  return (groups[0].size() == 4 && isDayMonthPair(groups[1], groups[2])) ||
         ((groups[2].size() == 4 || groups[2].size() == 2) && isDayMonthPair(groups[0], groups[1]));
}

// True for an empty run, so an address with nothing after it passes.
bool isAllTrailingPunctuation(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), isTrailingPunctuation);
}

// ASCII is limited to letters, digits and "-", which keeps "_" and ":" out of host names; beyond
// ASCII, letters and numbers of other scripts are let in.
bool isHostScalar(char32_t s) {
  if (isAscii(s)) return isDigit(s) || isAsciiLetter(s) || s == U'-';
  return isUnicodeAlphanumeric(s);
}

// Labels of letters, digits and "-" (or host scalars) separated by single dots; returns where
// the labels end.
template <class Accept>
std::size_t readLabels(std::u32string_view text, Accept accepts,
                       std::vector<std::u32string_view>& labels) {
  auto runEnd = [&](std::size_t from) {
    while (from < text.size() && accepts(text[from])) ++from;
    return from;
  };
  std::size_t end = runEnd(0);
  // Text that does not start with an accepted scalar leaves `labels` empty, which webAddress tests
  // for.
  if (end == 0) return 0;
  labels.push_back(text.substr(0, end));
  while (end < text.size() && text[end] == U'.') {
    std::size_t next = runEnd(end + 1);
    // A dot with no label behind it is not consumed: "example.com." ends at 11, and the final "."
    // is left for the caller to treat as trailing punctuation.
    if (next == end + 1) break;
    labels.push_back(text.substr(end + 1, next - end - 1));
    end = next;
  }
  return end;
}

const std::unordered_set<std::string_view>& topLevelDomains() {
  // Built once, on the first call. The set may hold views because constexpr ones can only point at
  // storage that lasts for the whole program.
  static const std::unordered_set<std::string_view> names = [] {
    static constexpr std::string_view kNames[] = {
#include "TTS/Veltis/VeltisTopLevelDomains.inc"
    };
    return std::unordered_set<std::string_view>(std::begin(kNames), std::end(kNames));
  }();
  return names;
}

const std::unordered_map<std::u32string_view, std::u32string_view>& abbreviations() {
  // The dot is part of the key. "Lt" and "Sgt" are listed with and without it, but "Sun" and "Mar"
  // only with it, so the bare words are left as they are.
  static const std::unordered_map<std::u32string_view, std::u32string_view> table = {
      {U"Lt", U"Lieutenant"},
      {U"Lt.", U"Lieutenant"},
      {U"Col.", U"Colonel"},
      {U"Sgt.", U"Sergeant"},
      {U"Sgt", U"Sergeant"},
      {U"Capt.", U"Captain"},
      {U"Cpl.", U"Corporal"},
      {U"Gen.", U"General"},
      {U"Adm.", U"Admiral"},
      {U"Sen.", U"Senator"},
      {U"Sens.", U"Senators"},
      {U"Rep.", U"Representative"},
      {U"Reps.", U"Representatives"},
      {U"Gov.", U"Governor"},
      {U"Pres.", U"President"},
      {U"Det.", U"Detective"},
      {U"Insp.", U"Inspector"},
      {U"Supt.", U"Superintendent"},
      {U"Ft.", U"Fort"},
      {U"Mt.", U"Mount"},
      {U"Jan.", U"January"},
      {U"Feb.", U"February"},
      {U"Mar.", U"March"},
      {U"Apr.", U"April"},
      {U"Jun.", U"June"},
      {U"Jul.", U"July"},
      {U"Aug.", U"August"},
      {U"Sep.", U"September"},
      {U"Sept.", U"September"},
      {U"Oct.", U"October"},
      {U"Nov.", U"November"},
      {U"Dec.", U"December"},
      {U"Mon.", U"Monday"},
      {U"Tue.", U"Tuesday"},
      {U"Tues.", U"Tuesday"},
      {U"Wed.", U"Wednesday"},
      {U"Thu.", U"Thursday"},
      {U"Thur.", U"Thursday"},
      {U"Thurs.", U"Thursday"},
      {U"Fri.", U"Friday"},
      {U"Sat.", U"Saturday"},
      {U"Sun.", U"Sunday"},
      {U"vol.", U"volume"},
      {U"Vol.", U"Volume"},
      {U"ed.", U"edition"},
      {U"approx.", U"approximately"},
      {U"Approx.", U"Approximately"},
      {U"dept.", U"department"},
      {U"Dept.", U"Department"},
      {U"vs.", U"versus"},
      {U"w/", U"with"},
      {U"W/", U"With"},
      {U"w/o", U"without"},
      {U"W/o", U"Without"},
  };
  return table;
}

// Case-sensitive, and without one-letter units, which slashList already refuses by length.
bool isUnitAbbreviation(std::u32string_view part) {
  static const std::unordered_set<std::u32string_view> units = {
      U"km",  U"kg",  U"mg", U"ml",  U"mL",  U"dL", U"mol", U"kJ",  U"kW",   U"kWh",
      U"Hz",  U"min", U"hr", U"hrs", U"sec", U"ft", U"lb",  U"lbs", U"oz",   U"mi",
      U"mph", U"kph", U"yd", U"cm",  U"mm",  U"yr", U"wk",  U"mo",  U"kcal", U"rpm"};
  return units.contains(part);
}

// Ignores case only for the letter asked about; the callers compare neighbours exactly, so "Ooo"
// does not count as three equal letters.
bool isElongationLetter(char32_t s) {
  return std::u32string_view(U"aeiouyhw").find(asciiLowercased(s)) != std::u32string_view::npos;
}

bool hasTripleOf(std::u32string_view letters, char32_t c) {
  // Written as i + 2 < size because size - 2 would wrap round for runs shorter than two.
  for (std::size_t i = 0; i + 2 < letters.size(); ++i) {
    if (letters[i] == c && letters[i + 1] == c && letters[i + 2] == c) return true;
  }
  return false;
}

}  // namespace

// The lookup is exact, so the caller must change the case first, as webAddress does.
bool isTopLevelDomain(std::string_view upperCaseName) {
  return topLevelDomains().contains(upperCaseName);
}

// "555-867-5309" gives "555 867 5 3 0 9", "12_34_56" "12 underscore 34 underscore 56"; dates
// such as "2024-01-15" are left to other rules.
std::optional<std::u32string> digitGroupsWithSeparators(std::u32string_view word) {
  SplitWord split = splitTrailingPunctuation(word);
  std::u32string_view core = split.core;
  std::size_t separators = 0;
  bool underscore = false;
  for (char32_t s : core) {
    if (s == U'-' || s == U'_') {
      ++separators;
      underscore = underscore || s == U'_';
    } else if (!isDigit(s)) {
      return std::nullopt;
    }
  }
  // A single separator, as in "555-1234", is not enough for this rule.
  if (separators < 2) return std::nullopt;

  std::vector<std::u32string_view> groups;
  std::vector<bool> followedByUnderscore;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= core.size(); ++i) {
    // A group closes at each separator and at the end of the word. One that closes where it began
    // is empty, so "12--34" and "-12-34" are refused.
    if (i < core.size() && isDigit(core[i])) continue;
    if (i == start) return std::nullopt;  // empty group
    groups.push_back(core.substr(start, i - start));
    followedByUnderscore.push_back(i < core.size() && core[i] == U'_');
    start = i + 1;
  }
  // Only words with dashes alone can be dates: "12_05_2024" goes on and gives "12 underscore 05
  // underscore 2 0 2 4".
  if (!underscore && isDate(groups)) return std::nullopt;

  Tokens tokens;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Groups of up to three digits stay whole and longer ones are split into digits. A dash adds
    // no word, only the space from joinedTokens.
    if (groups[g].size() < 4) {
      tokens.emplace_back(groups[g]);
    } else {
      for (char32_t s : groups[g]) tokens.emplace_back(1, s);
    }
    if (followedByUnderscore[g]) tokens.emplace_back(U"underscore");
  }
  return joinedTokens(tokens) + split.trailing;
}

// "j.doe+news@mail.example.co.uk." gives
// "j dot doe plus news at mail dot example dot co dot U-K.".
std::optional<std::u32string> emailAddress(std::u32string_view word) {
  std::size_t at = word.find(U'@');
  // Something must stand before the "@", so a handle such as "@name" is refused.
  if (at == std::u32string_view::npos || at == 0) return std::nullopt;
  std::u32string_view local = word.substr(0, at);
  std::u32string_view domain = word.substr(at + 1);
  for (char32_t s : local) {
    if (!isDigit(s) && !isAsciiLetter(s) && s != U'-' && s != U'_' && s != U'.' && s != U'+') {
      return std::nullopt;
    }
  }
  std::vector<std::u32string_view> labels;
  std::size_t end = readLabels(
      domain, [](char32_t s) { return isDigit(s) || isAsciiLetter(s) || s == U'-'; }, labels);
  // Needs a dot in the domain, so "user@localhost" is refused, and allows only closing punctuation
  // after the last label.
  if (labels.size() < 2 || !isAllTrailingPunctuation(domain.substr(end))) return std::nullopt;

  Tokens tokens;
  std::size_t runStart = 0;
  // The step past the end has an empty cutWord, so it emits the last run without a separator word.
  for (std::size_t i = 0; i <= local.size(); ++i) {
    std::u32string_view cutWord;
    if (i < local.size()) {
      switch (local[i]) {
        case U'+':
          cutWord = U"plus";
          break;
        case U'-':
          cutWord = U"dash";
          break;
        case U'.':
          cutWord = U"dot";
          break;
        case U'_':
          cutWord = U"underscore";
          break;
        default:
          // Continues the for loop, not the switch: an ordinary scalar stays in the current run
          // and must not reach the code that closes it.
          continue;
      }
    }
    if (i > runStart) tokens.emplace_back(local.substr(runStart, i - runStart));
    if (!cutWord.empty()) tokens.emplace_back(cutWord);
    runStart = i + 1;
  }
  tokens.emplace_back(U"at");
  for (std::size_t l = 0; l + 1 < labels.size(); ++l) {
    if (l > 0) tokens.emplace_back(U"dot");
    auto runs = splitAt(labels[l], U'-');
    for (std::size_t r = 0; r < runs.size(); ++r) {
      if (r > 0) tokens.emplace_back(U"dash");
      if (!runs[r].empty()) tokens.emplace_back(runs[r]);
    }
  }
  tokens.emplace_back(U"dot");
  return joinedTokens(tokens) + U" " + labelReading(labels.back()) +
         std::u32string(domain.substr(end));
}

// "https://www.example.com/docs" gives
// "H-T-T-P-S colon slash slash W-W-W dot example dot com slash docs".
std::optional<std::u32string> webAddress(std::u32string_view word) {
  Tokens tokens;
  std::u32string_view rest = word;
  // The match is case-sensitive. The counts removed are the lengths of the two prefixes, and the
  // longer reading is stored as ready tokens.
  if (startsWith(word, U"https://")) {
    tokens = {U"H-T-T-P-S", U"colon", U"slash", U"slash"};
    rest.remove_prefix(8);
  } else if (startsWith(word, U"http://")) {
    tokens = {U"H-T-T-P", U"colon", U"slash", U"slash"};
    rest.remove_prefix(7);
  }
  // Must be read before the labels are added, while `tokens` can hold only the scheme's words.
  bool scheme = !tokens.empty();

  std::vector<std::u32string_view> labels;
  std::size_t end = readLabels(rest, isHostScalar, labels);
  if (labels.empty()) return std::nullopt;
  std::size_t pathEnd = end;
  // The path takes host scalars and "/" only. The first other scalar ends it, and everything from
  // there on must be trailing punctuation or the word is refused.
  while (pathEnd < rest.size() && (isHostScalar(rest[pathEnd]) || rest[pathEnd] == U'/')) {
    ++pathEnd;
  }
  std::u32string_view path = rest.substr(end, pathEnd - end);
  std::u32string_view trailing = rest.substr(pathEnd);
  if (!isAllTrailingPunctuation(trailing) || labels.size() < 2) return std::nullopt;

  std::u32string_view last = labels.back();
  std::u32string upper = uppercased(last);
  // Tested after upper-casing, so the narrowing to char below loses nothing.
  if (!isAsciiOnly(upper)) return std::nullopt;
  std::string name;
  for (char32_t s : upper) name.push_back(static_cast<char>(s));
  if (!isTopLevelDomain(name)) return std::nullopt;
  // A mixed-case ending ("hello.World") is more likely two sentences without a space.
  bool mixedCase = std::any_of(last.begin(), last.end(), isUppercaseLetter) &&
                   std::any_of(last.begin(), last.end(), isLowercaseLetter);
  if (mixedCase && !scheme && lowercased(labels.front()) != U"www") return std::nullopt;

  appendPieceReading(labels.front(), tokens);
  for (std::size_t l = 1; l < labels.size(); ++l) {
    tokens.emplace_back(U"dot");
    appendPieceReading(labels[l], tokens);
  }
  // A path that is not empty starts with "/", so its first token is "slash". Two-letter parts are
  // spelled as in the host: "/us" gives "slash U-S".
  appendPieceReading(path, tokens);
  return joinedTokens(tokens) + std::u32string(trailing);
}

// "Jan.," gives "January,", "w/o" "without"; keys are case-sensitive.
std::optional<std::u32string> abbreviation(std::u32string_view word) {
  SplitWord split = splitTrailingPunctuation(word);
  std::u32string core = split.core;
  std::u32string_view trailing = split.trailing;
  // Gives the first dot back to the core because most keys include it: "Jan" with ".," becomes
  // "Jan." with ",". That dot is replaced along with the key and does not appear in the result.
  if (!trailing.empty() && trailing.front() == U'.') {
    core += U'.';
    trailing.remove_prefix(1);
  }
  if (!isAsciiOnly(core)) return std::nullopt;
  auto found = abbreviations().find(core);
  if (found == abbreviations().end()) return std::nullopt;
  return std::u32string(found->second) + std::u32string(trailing);
}

// "Sooooo!" gives "So!", "cooool" "col"; only vowels, y, h and w are shortened, and words in
// capitals are left alone.
std::optional<std::u32string> elongatedWord(std::u32string_view word) {
  SplitWord split = splitTrailingPunctuation(word);
  std::u32string_view letters = split.core;
  // Requiring a lower-case letter is what leaves "AAAH" alone.
  if (letters.size() < 3 || !std::all_of(letters.begin(), letters.end(), isAsciiLetter) ||
      !std::any_of(letters.begin(), letters.end(), isAsciiLower)) {
    return std::nullopt;
  }
  bool elongated = false;
  for (std::size_t i = 0; i + 2 < letters.size(); ++i) {
    elongated = elongated || (letters[i] == letters[i + 1] && letters[i] == letters[i + 2] &&
                              isElongationLetter(letters[i]));
  }
  if (!elongated) return std::nullopt;

  std::u32string kept;
  for (std::size_t l = 0; l < letters.size(); ++l) {
    char32_t c = letters[l];
    bool dropped = false;
    // The first letter of a run is kept and a repeat goes only if it belongs to three or more in a
    // row. "aahhh" gives "aah": the second "a" has no triple around it, while both later "h" do.
    if (l > 0 && c == letters[l - 1] && isElongationLetter(c)) {
      // Two letters on each side are enough to see any triple that includes this one. The start is
      // clamped because l - 2 would wrap at l = 1.
      std::size_t from = l >= 2 ? l - 2 : 0;
      std::size_t to = std::min(letters.size(), l + 3);
      std::u32string_view window = letters.substr(from, to - from);
      dropped = window.size() >= 3 && hasTripleOf(window, c);
    }
    if (!dropped) kept += c;
  }
  return kept + split.trailing;
}

// "he/she" splits; "km/h" (a one-letter part) and "lbs/week" (a unit) do not.
std::optional<std::vector<std::u32string>> slashList(std::u32string_view word) {
  std::size_t mainEnd = word.size();
  // Stops at "/", so "he/" keeps its slash, yields an empty second part and is refused below.
  while (mainEnd > 0 && word[mainEnd - 1] != U'/' &&
         isAsciiPunctuationOrSymbol(word[mainEnd - 1])) {
    --mainEnd;
  }
  auto parts = splitAt(word.substr(0, mainEnd), U'/');
  if (parts.size() < 2) return std::nullopt;
  for (std::u32string_view part : parts) {
    // One unfit part refuses the whole list. The length test also catches the empty parts of
    // "a//b".
    if (part.size() < 2 || !std::all_of(part.begin(), part.end(), isAlphabetic)) {
      return std::nullopt;
    }
    if (isAsciiOnly(part) && isUnitAbbreviation(part)) return std::nullopt;
  }
  std::vector<std::u32string> result(parts.begin(), parts.end());
  // The punctuation cut off above returns to the last part: "he/she!" gives "he" and "she!".
  result.back() += word.substr(mainEnd);
  return result;
}

}  // namespace drovan::VeltisTextRewriter
