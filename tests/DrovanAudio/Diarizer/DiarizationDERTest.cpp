#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

#include "Diarizer/Chunked/DiarizerError.h"
#include "Diarizer/Metrics/DiarizationDER.h"
#include "Diarizer/Metrics/HungarianAssignment.h"

namespace diarization_der_test {
namespace {

using drovan::DERSpeakerSegment;
using drovan::DiarizationDER;
using drovan::hungarianAssignment;

TEST(HungarianAssignment, SmallCases) {
  EXPECT_EQ(hungarianAssignment(std::vector<std::int64_t>{4, 1, 2, 0}, 2),
            (std::vector<int>{1, 0}));
  EXPECT_EQ(hungarianAssignment(std::vector<std::int64_t>{7}, 1), (std::vector<int>{0}));
  EXPECT_TRUE(hungarianAssignment({}, 0).empty());
  EXPECT_THROW(hungarianAssignment(std::vector<std::int64_t>{1, 2, 3}, 2), drovan::DiarizerError);
}

// Random matrices (ties, negative and 10^12-sized costs) against the optimum scipy found;
// tests/fixtures/diarizer/make_assignments.py wrote them.
TEST(HungarianAssignment, MatchesTheReferenceSolverOnRandomMatrices) {
  std::ifstream in(std::string(DROVAN_SOURCE_DIR) + "/tests/fixtures/diarizer/assignments.txt");
  ASSERT_TRUE(in);
  std::string line;
  int cases = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::size_t size = 0;
    fields >> size;
    std::vector<std::int64_t> costs(size * size);
    for (auto& c : costs) fields >> c;
    std::int64_t expected = 0;
    fields >> expected;
    const auto result = hungarianAssignment(costs, size);
    ASSERT_EQ(result.size(), size);
    std::set<int> columns(result.begin(), result.end());
    EXPECT_EQ(columns.size(), size) << "case " << cases;
    std::int64_t total = 0;
    for (std::size_t r = 0; r < size; ++r) {
      ASSERT_GE(result[r], 0);
      total += costs[r * size + static_cast<std::size_t>(result[r])];
    }
    EXPECT_EQ(total, expected) << "case " << cases;
    ++cases;
  }
  EXPECT_EQ(cases, 60);
}

TEST(DiarizationDERTest, GridRoundingAndFrameCount) {
  // Reference 0.005–0.015 marks frame 0 only; a hypothesis on frame 1 is wholly wrong.
  auto r = DiarizationDER::compute({{"A", 0.005, 0.015}}, {{"x", 0.015, 0.025}}, 0.01, 0);
  EXPECT_NEAR(r.miss, 0.01, 1e-12);
  EXPECT_NEAR(r.falseAlarm, 0.01, 1e-12);
  EXPECT_NEAR(r.totalRefSpeech, 0.01, 1e-12);
  EXPECT_TRUE(r.mapping.empty());  // no overlap, so x stays unmapped
  // 0 to 1 s marks frames 0–99; the grid has 101 frames, so a hypothesis to 1.0 matches.
  r = DiarizationDER::compute({{"A", 0, 1}}, {{"x", 0, 1}}, 0.01, 0);
  EXPECT_NEAR(r.totalRefSpeech, 1.0, 1e-12);
  EXPECT_EQ(r.der, 0);
  EXPECT_EQ(r.mapping.at("x"), "A");
}

TEST(DiarizationDERTest, CollarUnscoresFrames87To112AroundABoundary) {
  // A miss covering frames 80–120 (0.8–1.2 s): only the frames outside 87–112 count.
  const std::vector<DERSpeakerSegment> ref = {{"A", 0, 1}, {"B", 1, 2}};
  const std::vector<DERSpeakerSegment> hyp = {{"x", 0, 0.8}, {"y", 1.2, 2}};
  const auto r = DiarizationDER::compute(ref, hyp, 0.01, 0.25);
  // Frames 80–86 and 113–119 are missed: 14 frames. Collars at 0 and 2 s remove frames 0–12
  // and 187–200.
  EXPECT_NEAR(r.miss, 0.14, 1e-9);
  EXPECT_NEAR(r.totalRefSpeech, (200 - 13 - 26 - 13) * 0.01, 1e-9);
  EXPECT_EQ(r.confusion, 0);
}

TEST(DiarizationDERTest, MatchingAndUnmappedSpeakers) {
  // Relabelled hypothesis: no error, every label mapped.
  auto r =
      DiarizationDER::compute({{"A", 0, 2}, {"B", 2, 4}}, {{"s1", 0, 2}, {"s2", 2, 4}}, 0.01, 0);
  EXPECT_EQ(r.der, 0);
  EXPECT_EQ(r.mapping.at("s1"), "A");
  EXPECT_EQ(r.mapping.at("s2"), "B");
  // Two hypothesis speakers share A's speech: the larger is mapped, the other is confusion.
  r = DiarizationDER::compute({{"A", 0, 4}}, {{"big", 0, 3}, {"small", 3, 4}}, 0.01, 0);
  EXPECT_EQ(r.mapping.count("small"), 0u);
  EXPECT_EQ(r.mapping.at("big"), "A");
  EXPECT_NEAR(r.confusion, 1.0, 1e-9);
  EXPECT_NEAR(r.der, 0.25, 1e-9);
}

TEST(DiarizationDERTest, EmptySides) {
  auto r = DiarizationDER::compute({{"A", 0, 2}}, {}, 0.01, 0);
  EXPECT_EQ(r.miss, r.totalRefSpeech);
  EXPECT_EQ(r.der, 1);
  r = DiarizationDER::compute({}, {{"x", 0, 2}}, 0.01, 0);
  EXPECT_EQ(r.der, 0);
  EXPECT_NEAR(r.falseAlarm, 2, 1e-9);
  EXPECT_TRUE(r.mapping.empty());
  r = DiarizationDER::compute({}, {}, 0.01, 0);
  EXPECT_EQ(r.der, 0);
  EXPECT_EQ(r.totalRefSpeech, 0);
}

TEST(DiarizationDERTest, RefusesUnusableArguments) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<DERSpeakerSegment> ref = {{"A", 0, 1}};
  EXPECT_THROW(DiarizationDER::compute(ref, {}, 0, 0), drovan::DiarizerError);
  EXPECT_THROW(DiarizationDER::compute(ref, {}, nan, 0), drovan::DiarizerError);
  EXPECT_THROW(DiarizationDER::compute(ref, {}, 0.01, -1), drovan::DiarizerError);
  EXPECT_THROW(DiarizationDER::compute(ref, {}, 0.01, nan), drovan::DiarizerError);
  EXPECT_THROW(DiarizationDER::compute({{"A", 0, nan}}, {}, 0.01, 0), drovan::DiarizerError);
  EXPECT_THROW(DiarizationDER::compute({{"A", 0, 1e300}}, {}, 0.01, 0), drovan::DiarizerError);
}

}  // namespace
}  // namespace diarization_der_test
