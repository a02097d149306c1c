/*
 * Reads clock times and hour, minute and second counts into words. parse strips the text from its
 * end, first the time zone and then the AM or PM mark, so that only the figures remain. Their form
 * and the presence of a mark choose the reading, and the mark and zone are then added back in
 * spoken order.
 */
#include "tn/en/time.h"

#include <vector>

#include "common/text.h"
#include "tn/en/mod.h"

namespace textproc::tn::en::time {
namespace {

std::string words(uint32_t v) { return number_to_words(static_cast<int64_t>(v)); }

// Minutes below ten get an "oh", so 7:05 is "seven oh five". On the full hour the flag decides
// whether "o'clock" follows.
std::string read_clock(uint32_t h, uint32_t m, bool oclock) {
  if (m >= 10) return words(h) + " " + words(m);
  if (m >= 1) return words(h) + " oh " + words(m);
  if (oclock) return words(h) + " o'clock";
  return words(h);
}

std::optional<uint32_t> parse_unsigned_field(std::string_view t) { return parse_u32(trim(t)); }

std::string unit(std::string_view word, uint32_t v) {
  return std::string(word) + (v == 1 ? "" : "s");
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
  // rest is a view into this string, which must therefore stay alive and unchanged until the
  // reading is built.
  std::string lowered = to_lower(trim(text));
  std::string_view rest = lowered;
  std::string_view zone;
  // The endings are in lower case because the text has been lowered by now.
  static constexpr std::pair<std::string_view, std::string_view> kZones[] = {
      {"e.s.t", "EST"}, {"est", "EST"}, {"p.s.t", "PST"}, {"pst", "PST"},
      {"c.s.t", "CST"}, {"cst", "CST"}, {"m.s.t", "MST"}, {"mst", "MST"},
      {"g.m.t", "GMT"}, {"gmt", "GMT"}, {"u.t.c", "UTC"}, {"utc", "UTC"}};
  if (rest.size() >= 3) {
    for (const auto& [ending, spoken] : kZones) {
      if (ending.size() == 5 && rest.size() < 5) continue;
      if (rest.ends_with(ending)) {
        zone = spoken;
        rest.remove_suffix(ending.size());
        break;
      }
    }
  }
  // Removes the space left before the zone; otherwise "5 pm est" would leave "5 pm " and the mark
  // would not be found at the end.
  rest = trim_end(rest);
  std::string_view half;
  if (rest.size() >= 4 && (rest.ends_with("a.m.") || rest.ends_with("p.m."))) {
    half = rest.ends_with("a.m.") ? "AM" : "PM";
    rest.remove_suffix(4);
  } else if (rest.size() >= 3 && (rest.ends_with("a.m") || rest.ends_with("p.m"))) {
    half = rest.ends_with("a.m") ? "AM" : "PM";
    rest.remove_suffix(3);
  } else if (rest.size() >= 2 && (rest.ends_with("am") || rest.ends_with("pm"))) {
    half = rest.ends_with("am") ? "AM" : "PM";
    rest.remove_suffix(2);
  }
  rest = trim(rest);
  std::string reading;
  if (contains(rest, ":")) {
    std::vector<uint32_t> fields;
    // Fields are trimmed one by one, so spaces around the colon do no harm.
    for (auto piece : split_all(rest, ":")) {
      auto v = parse_unsigned_field(piece);
      if (!v) return std::nullopt;
      fields.push_back(*v);
    }
    if (fields.size() == 2) {
      if (fields[0] > 23 || fields[1] > 59) return std::nullopt;
      // "o'clock" is used only without a mark: "5:00" is "five o'clock", but "5:00 pm" is "five
      // PM".
      reading = read_clock(fields[0], fields[1], half.empty());
    } else if (fields.size() == 3) {
      if (fields[0] > 23 || fields[1] > 59 || fields[2] > 59) return std::nullopt;
      // Three fields are read as a count of time: "1:02:03" is "one hour two minutes and three
      // seconds".
      reading = words(fields[0]) + " " + unit("hour", fields[0]) + " " + words(fields[1]) + " " +
                unit("minute", fields[1]) + " and " + words(fields[2]) + " " +
                unit("second", fields[2]);
    } else {
      return std::nullopt;
    }
  } else if (!half.empty()) {
    // A dot divides hours from minutes only when AM or PM was found, since a bare "7.30" could be
    // a decimal number.
    if (size_t dot = rest.find('.'); dot != std::string_view::npos) {
      auto h = parse_unsigned_field(rest.substr(0, dot));
      auto m = parse_unsigned_field(rest.substr(dot + 1));
      if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
      reading = read_clock(*h, *m, false);
    } else {
      auto h = parse_unsigned_field(rest);
      if (!h || *h > 23) return std::nullopt;
      reading = words(*h);
    }
  } else {
    return std::nullopt;
  }
  // The mark comes before the zone: "5:30 pm est" ends in "PM EST".
  for (std::string_view extra : {half, zone}) {
    if (extra.empty()) continue;
    reading += ' ';
    reading += extra;
  }
  return reading;
}

}  // namespace textproc::tn::en::time
