/*
 * Compares number formatting with tables of exact strings: shortest descriptions of double and
 * float, byte counts for memory sizes, and printf-style formatting. The last test switches the
 * numeric locale of the process and sets it back to "C".
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "foundation/NumberText.h"

namespace {

// Whole numbers keep a ".0" in plain notation. Plain notation runs from 0.0001 up to 2^53 =
// 9007199254740992; the next double, 9007199254740994, already takes an exponent, as does 0.00001.
TEST(NumberTextTest, DoubleDescriptionTable) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {48000.0, "48000.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {0.0000123, "1.23e-05"},
      {5.0, "5.0"},
      {15.0, "15.0"},
      {123456.789, "123456.789"},
      {9007199254740992.0, "9007199254740992.0"},
      {9007199254740994.0, "9.007199254740994e+15"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {100.0, "100.0"},
      {0.5, "0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(foundation::doubleDescription(c.value), c.text);
}

TEST(NumberTextTest, FloatDescriptionTable) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {16000.0f, "16000.0"},
      {16777216.0f, "16777216.0"},
      {16777218.0f, "1.6777218e+07"},
      {1e-5f, "1e-05"},
      {3.4028235e38f, "3.4028235e+38"},
      {0.3f, "0.3"},
      {-2.75f, "-2.75"},
      {1e-45f, "1e-45"},
  };
  for (const auto& c : cases) EXPECT_EQ(foundation::floatDescription(c.value), c.text);
}

// Units are powers of 1024, and the decimals allowed grow with the unit. 1536 bytes are 1.5 KB and
// round to "2 KB", 1572864 bytes give "1.5 MB", and 16781754368 bytes give "15.63 GB".
TEST(NumberTextTest, ByteCountsInMemoryStyle) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {{0, "Zero KB"},
               {1, "1 byte"},
               {512, "512 bytes"},
               {1023, "1,023 bytes"},
               {1024, "1 KB"},
               {1536, "2 KB"},
               {1572864, "1.5 MB"},
               {17179869184ull, "16 GB"},
               {16781754368ull, "15.63 GB"},
               {1099511627776ull, "1 TB"}};
  for (const auto& c : cases) EXPECT_EQ(foundation::byteCountMemoryStyle(c.bytes), c.text);
}

TEST(NumberTextTest, PrintfStyleIgnoresTheLocale) {
  EXPECT_EQ(foundation::stringFormat("%.2f", 3.14159), "3.14");
  EXPECT_EQ(foundation::stringFormat("%.1f%%", 37.5), "37.5%");
  EXPECT_EQ(foundation::stringFormat("%.3fs", 1.5), "1.500s");
  // A long result must come back whole, not cut to some fixed length.
  EXPECT_EQ(foundation::stringFormat("%s", std::string(1000, 'x').c_str()).size(), 1000u);
  // Both locales use a decimal comma. setlocale returns null for a locale that is not installed,
  // and the check is then skipped.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
    EXPECT_EQ(foundation::stringFormat("%.1f", 2.5), "2.5");
    std::setlocale(LC_NUMERIC, "C");
  }
}

}  // namespace
