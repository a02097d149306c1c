/*
 * Parses and formats HTTP dates against a known time stamp, then prints a time of day under two
 * zones set through TZ. The second test changes process-wide state, so it restores TZ and calls
 * tzset again at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "foundation/DateText.h"

namespace {

using namespace std::chrono;

TEST(DateTextTest, HttpDates) {
  auto parsed = foundation::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(system_clock::to_time_t(*parsed), 784111777);
  EXPECT_EQ(foundation::formatHttpDate(*parsed), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Lower-case names and UTC in place of GMT are accepted; 29 February is valid because 2024 is a
  // leap year.
  EXPECT_TRUE(foundation::parseHttpDate("thu, 29 feb 2024 23:59:59 UTC"));
  for (const char* bad : {"", "120", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 PST",
                          "Sun, 30 Feb 2023 08:49:37 GMT", "Sun, 06 Nov 1994 25:00:00 GMT",
                          "Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT x"}) {
    EXPECT_FALSE(foundation::parseHttpDate(bad).has_value()) << bad;
  }
}

TEST(DateTextTest, TimeOfDayUsesTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto time = system_clock::from_time_t(784111777) + milliseconds(7);
  EXPECT_EQ(foundation::timeOfDayWithMilliseconds(time), "08:49:37.007");
  ::setenv("TZ", "UTC-2", 1);  // POSIX sign: two hours east
  ::tzset();
  EXPECT_EQ(foundation::timeOfDayWithMilliseconds(time), "10:49:37.007");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
