/*
 * Parses the fixed-width HTTP date form into a system clock time by checking the separators first,
 * then cutting each field out at its known offset; whatever does not fit yields nullopt.
 */
#include "urlsession/HTTPDate.h"

#include <array>
#include <charconv>

namespace urlsession {
namespace {

std::optional<int> digits(std::string_view text) {
  int value = 0;
  for (char c : text) {
    // from_chars accepts a leading minus, so without this check "-5" would pass as a two-character
    // number.
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text passes the loop above, and the end check makes sure the whole field was consumed.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

template <std::size_t N>
std::optional<int> indexOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> HTTPDate::parse(std::string_view text) {
  static constexpr std::array<std::string_view, 7> days = {"Sun", "Mon", "Tue", "Wed",
                                                           "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> months = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Www, DD Mon YYYY HH:MM:SS GMT": 29 characters with fixed separators.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text[25] != ' ') {
    return std::nullopt;
  }
  const auto zone = text.substr(26);
  if (!indexOf(days, text.substr(0, 3)) || (zone != "GMT" && zone != "UTC")) return std::nullopt;
  auto day = digits(text.substr(5, 2));
  auto month = indexOf(months, text.substr(8, 3));
  auto year = digits(text.substr(12, 4));
  auto hour = digits(text.substr(17, 2));
  auto minute = digits(text.substr(20, 2));
  auto second = digits(text.substr(23, 2));
  if (!day || !month || !year || !hour || !minute || !second) return std::nullopt;
  // indexOf counts from zero, so "Mar" gives 2 and becomes month 3.
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month + 1)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // ok() rejects days the month lacks, such as 30 Feb. Second 60 is let through for leap seconds
  // and carries over: 23:59:60 becomes 00:00:00 of the next day.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

}  // namespace urlsession
