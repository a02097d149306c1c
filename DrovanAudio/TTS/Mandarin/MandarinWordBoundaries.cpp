/*
 * Decides which words begin a prosodic unit by merging neighbours in a fixed series of passes.
 * Each word starts as its own unit that remembers its index, and each pass takes the previous
 * pass's list and returns a new one. A merged unit keeps the index of its left part, so the
 * indices still present at the end are the unit starts.
 */
#include "TTS/Mandarin/MandarinWordBoundaries.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace drovan::MandarinWordBoundaries {

namespace {

struct Unit {
  std::vector<std::string> text;
  std::vector<int> tones;
  // Index of the unit's leading word in the caller's list; startFlags reads the result from it.
  std::size_t first = 0;

  bool is(std::string_view character) const { return text.size() == 1 && text[0] == character; }
};

using Units = std::vector<Unit>;

// Copying a keeps its first, so the left unit must be passed as a.
Unit merged(const Unit& a, const Unit& b) {
  Unit unit = a;
  unit.text.insert(unit.text.end(), b.text.begin(), b.text.end());
  unit.tones.insert(unit.tones.end(), b.tones.begin(), b.tones.end());
  return unit;
}

constexpr std::string_view kBu = "\u4E0D";   // 不
constexpr std::string_view kYi = "\u4E00";   // 一
constexpr std::string_view kEr = "\u513F";   // 儿
constexpr std::string_view kEr2 = "\u5152";  // 兒

Units negation(const Units& input) {
  Units output;
  for (std::size_t i = 0; i < input.size(); ++i) {
    Unit cur = input[i];
    if (i > 0 && input[i - 1].is(kBu)) cur = merged(input[i - 1], input[i]);
    // 不 is held back here and joined to the next unit on the following step; at the end of the
    // list it has nothing to join and is output itself.
    if (cur.is(kBu) && i + 1 < input.size()) continue;
    output.push_back(std::move(cur));
  }
  return output;
}

Units numeralYi(const Units& input) {
  Units swept;
  for (std::size_t k = 0; k < input.size();) {
    const bool between = k > 0 && k + 1 < input.size();
    if (between && input[k].is(kYi) && input[k - 1].text.size() == 1 &&
        input[k + 1].text.size() == 1 && input[k - 1].text[0] == input[k + 1].text[0] &&
        !swept.empty()) {
      // Extends the swept unit, not input[k - 1], so chains grow: 看 一 看 一 看 becomes 看一看 and then
      // 看一看一看.
      Unit last = std::move(swept.back());
      swept.back() = merged(merged(last, input[k]), input[k + 1]);
      k += 2;
    } else {
      swept.push_back(input[k]);
      k += 1;
    }
  }
  Units output;
  for (const Unit& unit : swept) {
    // A lone 一 left over takes in the unit after it. The result is longer than one character, so 一
    // 个 人 gives 一个 and 人.
    if (!output.empty() && output.back().is(kYi)) {
      output.back() = merged(output.back(), unit);
    } else {
      output.push_back(unit);
    }
  }
  return output;
}

Units repetitions(const Units& input) {
  Units output;
  for (const Unit& unit : input) {
    // The merged text is compared next, so three equal words give a pair and a single.
    if (!output.empty() && output.back().text == unit.text) {
      output.back() = merged(output.back(), unit);
    } else {
      output.push_back(unit);
    }
  }
  return output;
}

template <typename ToneTest>
Units thirdTones(const Units& input, ToneTest tonesJoin) {
  Units output;
  std::vector<bool> mergedHere(input.size(), false);
  for (std::size_t i = 0; i < input.size(); ++i) {
    // A unit just merged to the left cannot take another in the same pass, so output.back() is
    // still p when c is joined.
    if (i > 0 && !mergedHere[i - 1]) {
      const Unit& p = input[i - 1];
      const Unit& c = input[i];
      const bool doubled = p.text.size() == 2 && p.text[0] == p.text[1];
      if (tonesJoin(p, c) && !doubled && p.text.size() + c.text.size() <= 3) {
        output.back() = merged(output.back(), c);
        mergedHere[i] = true;
        continue;
      }
    }
    output.push_back(input[i]);
  }
  return output;
}

bool allThird(const std::vector<int>& tones) {
  // all_of holds for an empty list, so a word without tones must be excluded first.
  return !tones.empty() && std::all_of(tones.begin(), tones.end(), [](int t) { return t == 3; });
}

Units erSuffix(const Units& input) {
  Units output;
  for (const Unit& unit : input) {
    if (!output.empty() && (unit.is(kEr) || unit.is(kEr2))) {
      output.back() = merged(output.back(), unit);
    } else {
      output.push_back(unit);
    }
  }
  return output;
}

}  // namespace

std::vector<bool> startFlags(const std::vector<Word>& words) {
  if (words.empty()) return {};
  if (words.size() == 1) return {false};
  Units units;
  for (std::size_t i = 0; i < words.size(); ++i)
    units.push_back({words[i].text, words[i].tones, i});
  units = negation(units);
  units = numeralYi(units);
  units = repetitions(units);
  // The stricter test runs first and the edge test works on its result: 我 很 好, all tone 3, becomes
  // 我很 and 好, then 我很好, exactly the limit of three characters.
  units = thirdTones(
      units, [](const Unit& p, const Unit& c) { return allThird(p.tones) && allThird(c.tones); });
  units = thirdTones(units, [](const Unit& p, const Unit& c) {
    return !p.tones.empty() && !c.tones.empty() && p.tones.back() == 3 && c.tones.front() == 3;
  });
  // Runs last, so 儿 joins a unit of any length, free of the three-character limit.
  units = erSuffix(units);

  std::set<std::size_t> starts;
  for (const Unit& unit : units) starts.insert(unit.first);
  std::vector<bool> flags(words.size(), false);
  // Starts at 1, so the first word's flag stays false although it leads a unit.
  for (std::size_t i = 1; i < words.size(); ++i) flags[i] = starts.count(i) > 0;
  return flags;
}

}  // namespace drovan::MandarinWordBoundaries
