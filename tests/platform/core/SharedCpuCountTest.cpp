#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/SharedCpuCount.h"

namespace {

// Looks at given times over listings given in order: whether a look reads, how often, and
// which figure it keeps. A listing smaller than the kept figure is read again and the larger
// kept (threads ending during the walk of the process's threads can hide a live one); a real
// drop shows in both reads.
TEST(SharedCpuCountTest, LooksOncePerPeriodAndReadsASmallerListingAgain) {
  struct Look {
    std::int64_t at;
    unsigned figure;
    bool forgetFirst = false;
  };
  struct Case {
    const char* name;
    std::vector<unsigned> listings;
    std::vector<Look> looks;
    std::size_t reads;
  } cases[] = {
      {"within the period the kept figure serves", {8, 2}, {{0, 8}, {249, 8}}, 1},
      {"a larger listing is kept at once", {8, 12}, {{0, 8}, {250, 12}}, 2},
      {"a smaller listing read again as the kept figure", {8, 4, 8}, {{0, 8}, {300, 8}}, 3},
      {"a smaller listing read twice is kept", {8, 4, 4}, {{0, 8}, {300, 4}}, 3},
      {"the larger of two smaller listings", {8, 3, 5}, {{0, 8}, {300, 5}}, 3},
      {"the same listing is read once", {8, 8}, {{0, 8}, {300, 8}}, 2},
      {"a forgotten look is looked at again within the period",
       {8, 6, 6},
       {{0, 8}, {10, 6, true}, {20, 6}},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SharedCpuCount count(250);
    std::deque<unsigned> listings(c.listings.begin(), c.listings.end());
    std::size_t reads = 0;
    const auto read = [&] {
      ++reads;
      if (listings.empty()) {
        ADD_FAILURE() << "more reads than listings";
        return 1u;
      }
      const unsigned listing = listings.front();
      listings.pop_front();
      return listing;
    };
    for (const auto& look : c.looks) {
      if (look.forgetFirst) count.forget();
      EXPECT_EQ(count.look(look.at, read), look.figure) << "at " << look.at;
    }
    EXPECT_EQ(reads, c.reads);
  }
}

// While one thread reads (a look that takes milliseconds beside thousands of threads), another
// that asks when a look is due as well takes the kept figure and reads nothing.
TEST(SharedCpuCountTest, OneThreadLooksWhileTheOthersTakeTheKeptFigure) {
  platform::SharedCpuCount count(250);
  ASSERT_EQ(count.look(0, [] { return 8u; }), 8u);
  std::mutex mutex;
  std::condition_variable changed;
  bool reading = false, released = false;
  unsigned looked = 0;
  std::thread looker([&] {
    looked = count.look(1000, [&] {
      std::unique_lock<std::mutex> lock(mutex);
      reading = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      return 12u;
    });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return reading; });
  }
  int otherReads = 0;
  const unsigned meanwhile = count.look(1000, [&] {
    ++otherReads;
    return 2u;
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  looker.join();
  EXPECT_EQ(meanwhile, 8u);
  EXPECT_EQ(otherReads, 0);
  EXPECT_EQ(looked, 12u);
  EXPECT_EQ(count.look(1001, [] { return 3u; }), 12u);
}

}  // namespace
