/*
 * Writes a time of day with milliseconds and converts HTTP dates to and from time points. Parsing
 * moves a cursor from left to right and gives up with nullopt at the first piece that does not
 * fit; day, hour, minute and second are range-checked once the whole text has been read. Day and
 * month names come from fixed tables shared by parser and formatter, so the locale does not change
 * them. The time of day is local, while HTTP dates are in UTC.
 */
#include "foundation/DateText.h"

#include <cctype>
#include <charconv>
#include <ctime>

#include "foundation/NumberText.h"

namespace foundation {

namespace {

// Sunday comes first because formatHttpDate indexes this table with tm_wday, which counts from
// Sunday as 0.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because std::tolower is undefined for negative values other than EOF,
    // which a plain char above 0x7F can have.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A read position in a text that the caller must keep alive. A literal that does not match leaves
// the position alone, but a failed number does not step back, so the caller has to stop there.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Digits beyond maxDigits are left for the next step: number(2, 2) on "123" gives 12 and leaves
  // "3", which the separator check after it then rejects.
  std::optional<int> number(std::size_t minDigits, std::size_t maxDigits) {
    std::size_t start = pos_;
    while (pos_ < text_.size() && pos_ - start < maxDigits &&
           std::isdigit(static_cast<unsigned char>(text_[pos_])))
      ++pos_;
    if (pos_ - start < minDigits) return std::nullopt;
    int value = 0;
    std::from_chars(text_.data() + start, text_.data() + pos_, value);
    return value;
  }
  std::string_view word() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  bool atEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

std::string timeOfDayWithMilliseconds(std::chrono::system_clock::time_point time) {
  auto sinceEpoch = time.time_since_epoch();
  // Rounding down keeps the milliseconds from going negative before 1970: -0.25 s becomes second
  // -1 plus 750 ms.
  auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  ::localtime_r(&t, &local);
  return stringFormat("%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                      static_cast<int>(millis));
}

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
  Cursor c(text);
  std::string_view day = c.word();
  bool knownDay = false;
  for (const char* d : kDays) knownDay = knownDay || equalsIgnoringCase(day, d);
  if (!knownDay || !c.literal(',') || !c.literal(' ')) return std::nullopt;
  auto dayOfMonth = c.number(1, 2);
  if (!dayOfMonth || !c.literal(' ')) return std::nullopt;
  std::string_view monthName = c.word();
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (equalsIgnoringCase(monthName, kMonths[i])) month = i;
  }
  if (month < 0 || !c.literal(' ')) return std::nullopt;
  auto year = c.number(4, 4);
  if (!year || !c.literal(' ')) return std::nullopt;
  auto hour = c.number(2, 2);
  if (!hour || !c.literal(':')) return std::nullopt;
  auto minute = c.number(2, 2);
  if (!minute || !c.literal(':')) return std::nullopt;
  auto second = c.number(2, 2);
  if (!second || !c.literal(' ')) return std::nullopt;
  std::string_view zone = c.word();
  if (!(equalsIgnoringCase(zone, "GMT") || equalsIgnoringCase(zone, "UTC")) || !c.atEnd()) {
    return std::nullopt;
  }
  static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` counts from 0, so 1 is February; the 29th passes for 2024 and 2000 but not for 1900.
  int daysInMonth = monthDays[month] + (month == 1 && isLeap(*year) ? 1 : 0);
  // Second 60 is let through for leap seconds, and the sum below carries it: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (*dayOfMonth < 1 || *dayOfMonth > daysInMonth || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::chrono::year_month_day date{std::chrono::year(*year),
                                   std::chrono::month(static_cast<unsigned>(month + 1)),
                                   std::chrono::day(static_cast<unsigned>(*dayOfMonth))};
  auto midnight = std::chrono::sys_days(date);
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      midnight + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
      std::chrono::seconds(*second));
}

// The result has the form parseHttpDate accepts; the epoch gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string formatHttpDate(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  return stringFormat("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                      kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace foundation
