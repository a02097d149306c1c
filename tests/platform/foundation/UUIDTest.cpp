/*
 * Checks the text form of random and fixed UUIDs.
 */
#include <gtest/gtest.h>

#include "foundation/RegularExpression.h"
#include "foundation/UUID.h"

namespace {

TEST(UUIDTest, RandomVersionFourInPlatformText) {
  // The 4 that opens the third group is the version; 8, 9, A or B opening the fourth carries the
  // variant bits 10.
  foundation::RegularExpression form(
      "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  foundation::UUID a, b;
  EXPECT_TRUE(form.matchesEntirely(a.uuidString())) << a.uuidString();
  EXPECT_NE(a, b);
  std::array<std::uint8_t, 16> fixed{0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A,
                                     0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E, 0x5F};
  EXPECT_EQ(foundation::UUID(fixed).uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

}  // namespace
