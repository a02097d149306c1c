/*
 * Turns spoken clock times into "hh:mm", with an optional a.m. or p.m. label and time zone. The
 * parser strips the zone from the end first, then the part of day, and matches what is left
 * against a series of phrase shapes. The typed and lower-cased texts are cut in step, so that
 * output can keep the typed capitals. Having a label or zone makes the text "qualified", which
 * allows looser shapes that would be ambiguous alone.
 */
#include "itn/en/time.h"

#include <algorithm>
#include <vector>

#include "common/text.h"
#include "itn/en/cardinal.h"

namespace textproc::itn::en::time {
namespace {

std::optional<i128> read(std::string_view t) { return cardinal::words_to_number(t); }

// Pads single digits, so 5 becomes "05"; a negative value is left unpadded.
std::string two(i128 v) {
  std::string s = to_decimal(v);
  if (v >= 0 && s.size() < 2) s = "0" + s;
  return s;
}

std::optional<int> hour_word(std::string_view w) {
  static constexpr std::string_view kHours[] = {"one",  "two", "three",  "four",
                                                "five", "six", "seven",  "eight",
                                                "nine", "ten", "eleven", "twelve"};
  for (int i = 0; i < 12; ++i)
    if (w == kHours[i]) return i + 1;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
  std::string typed(trim(text));
  std::string lower = to_lower(typed);
  // Offsets below index both texts; they agree when lower-casing kept the length.
  if (lower.size() != typed.size()) typed = lower;
  std::string zone;
  // The zone goes first because it follows the part of day, as in "five p m e s t". Spelled-out
  // letters are closed up in their typed case, so "E S T" becomes "EST".
  for (std::string_view z :
       {"g m t", "gmt", "e s t", "est", "p s t", "pst", "c s t", "cst", "m s t", "mst"}) {
    if (lower.size() >= z.size() && std::string_view(lower).ends_with(z)) {
      zone = replace_all(std::string_view(typed).substr(typed.size() - z.size()), " ", "");
      typed = std::string(trim(std::string_view(typed).substr(0, typed.size() - z.size())));
      lower = std::string(trim(std::string_view(lower).substr(0, lower.size() - z.size())));
      break;
    }
  }
  std::string label;
  std::string b = lower;
  for (std::string_view suffix :
       {" a m", " am", " p m", " pm", " in the morning", " in the afternoon", " in the evening"}) {
    if (!std::string_view(lower).ends_with(suffix)) continue;
    std::string_view as_typed = std::string_view(typed).substr(typed.size() - suffix.size());
    if (contains(suffix, "in the")) {
      label = contains(suffix, "morning") ? "a.m." : "p.m.";
    } else {
      // One lower-case letter in the typed suffix is enough for "a.m." or "p.m."; a fully capital
      // "PM" gives "P.M.".
      bool has_lower = false;
      for (char c : as_typed) has_lower = has_lower || is_ascii_lower(c);
      if (has_lower) {
        label = contains(suffix, "a") ? "a.m." : "p.m.";
      } else {
        label = contains(ascii_upper(suffix), "A") ? "A.M." : "P.M.";
      }
    }
    b = std::string(trim(std::string_view(lower).substr(0, lower.size() - suffix.size())));
    typed = std::string(trim(std::string_view(typed).substr(0, typed.size() - suffix.size())));
    break;
  }
  bool qualified = !label.empty() || !zone.empty();
  // Writes hour and minute without checking their range, so limits must be applied by the caller.
  auto finish = [&](i128 h, i128 m) {
    std::string out = two(h) + ":" + two(m);
    if (!label.empty()) out += " " + label;
    if (!zone.empty()) out += " " + zone;
    return out;
  };
  std::string_view bv = b;
  // The forms are tried in order; one whose numbers do not read passes on to the next.
  if (bv.starts_with("quarter past ")) {
    if (auto h = read(trim_start_matches(bv, "quarter past "))) return finish(*h, 15);
  }
  if (bv.starts_with("half past ")) {
    if (auto h = read(trim_start_matches(bv, "half past "))) return finish(*h, 30);
  }
  if (bv.ends_with(" o'clock") || bv.ends_with(" oclock")) {
    if (auto h = read(trim_end_matches(trim_end_matches(bv, " o'clock"), " oclock")))
      return finish(*h, 0);
  }
  // Must precede the general " to " form, which expects a number before "to". The hour steps back
  // by one and wraps from 1 to 12: "quarter to one" gives "12:45".
  if (bv.starts_with("quarter to ")) {
    if (auto H = read(trim_start_matches(bv, "quarter to ")))
      return finish(*H == 1 ? 12 : *H - 1, 45);
  }
  if (auto parts = split_all(bv, " to "); parts.size() == 2) {
    auto H = read(parts[1]);
    if (H) {
      i128 h = *H == 1 ? 12 : *H - 1;
      std::string_view minutes = trim_end_matches(
          trim_end_matches(trim_end_matches(trim_end_matches(parts[0], " min"), " mins"),
                           " minute"),
          " minutes");
      // Minutes count back from the previous hour: "ten minutes to five" gives hour 4 and minute
      // 60 - 10, so "04:50".
      if (auto M = read(minutes)) return finish(h, 60 - *M);
      // In a qualified text, words may come before the minutes. "Meet at ten to five p m" takes
      // the last word before "to" as the minutes, keeps "Meet at" as typed and gives "Meet at
      // 04:50 p.m.". The ranges are checked because this shape is loose.
      if (qualified) {
        auto mw = split_white(parts[0]);
        auto M = mw.size() >= 2 ? read(mw.back()) : std::nullopt;
        if (M && *M >= 1 && *M <= 59 && *H >= 1 && *H <= 24) {
          auto ow = split_white(typed);
          std::vector<std::string_view> lead(
              ow.begin(), ow.begin() + static_cast<long>(std::min(mw.size() - 1, ow.size())));
          return join_views(lead, " ") + " " + finish(h, 60 - *M);
        }
      }
    }
  }
  auto words = split_white(bv);
  if (words.size() == 1) {
    // A lone number is taken as an hour only with a label or zone: "five p m" gives "05:00 p.m.",
    // but plain "five" is no time.
    if (qualified) {
      auto h = read(words[0]);
      if (h && *h >= 1 && *h <= 24) return finish(*h, 0);
    }
  } else if (words.size() >= 2) {
    auto h = hour_word(words[0]);
    if (h) {
      std::optional<i128> m;
      if (words.size() == 2) {
        auto v = read(words[1]);
        if (v && *v < 60) m = v;
      } else if (words.size() == 3 && (words[1] == "o" || words[1] == "oh")) {
        auto v = read(words[2]);
        if (v && *v < 10) m = v;
      } else if (words.size() == 3) {
        bool tens = words[1] == "twenty" || words[1] == "thirty" || words[1] == "forty" ||
                    words[1] == "fifty";
        auto u = hour_word(words[2]);
        auto v = read(std::string(words[1]) + " " + std::string(words[2]));
        // The hour table runs to twelve, so the unit is capped at 9. "two thirty five" passes with
        // a unit of 5 and a minute of 35.
        if (tens && u && *u <= 9 && v && *v <= 59) m = v;
      }
      // Without a label or zone, an hour of ten or more needs a minute of at most 9. "ten thirty"
      // is therefore left alone, while "ten oh five" gives "10:05" and "two thirty" gives "02:30".
      if (m && (qualified || *h < 10 || *m <= 9)) return finish(*h, *m);
    }
  }
  return std::nullopt;
}

}  // namespace textproc::itn::en::time
