/*
 * Drives the speaker timeline from its plain records up to use from two threads. Predictions go in
 * as flat lists, frame after frame with one value per slot, and the resulting segments are
 * compared as half-open frame ranges, both in the update that addPredictions returns and in the
 * lists the speakers keep. Finalized frames accumulate from block to block while tentative ones
 * last only until the next block, so the order of the calls is part of what is tested. The
 * parameterized suite covers thresholds, padding and gaps with one slot; the later tests cover
 * storage limits, finalizing, snapshots, rebuilding, handing over segments and locking.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Diarizer/Timeline/DiarizerTimeline.h"
#include "Diarizer/Timeline/DiarizerTimelineError.h"

namespace diarizer_timeline_test {
namespace {

using drovan::DiarizerActivityType;
using drovan::DiarizerChunkResult;
using drovan::DiarizerSegment;
using drovan::DiarizerSpeaker;
using drovan::DiarizerTimeline;
using drovan::DiarizerTimelineConfig;
using drovan::DiarizerTimelineError;
using drovan::DiarizerTimelineUpdate;

// Comparisons such as greater-than and less-than are false for NaN, so a run's end test has to be
// written with that in mind or a NaN frame would prolong the run.
const float kNaN = std::nanf("");

// A half-open frame range: end is the first frame after the segment, so end minus start is its
// length.
struct Bounds {
  std::int64_t start, end;
  bool operator==(const Bounds&) const = default;
};
// Lets a failed comparison print ranges such as [1, 3) instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Bounds& b) {
  return os << "[" << b.start << ", " << b.end << ")";
}

// Slot, activity and the finalized flag are dropped here, so a test that cares about one of them
// has to check it separately.
std::vector<Bounds> boundsOf(const std::vector<DiarizerSegment>& segments) {
  std::vector<Bounds> out;
  for (const auto& s : segments) out.push_back({s.startFrame, s.endFrame});
  return out;
}

// With a single slot there is one value per frame, so a value's position in a block is its frame
// offset within that block.
DiarizerTimelineConfig oneSlot() { return DiarizerTimelineConfig::defaultConfig(1, 0.08f); }

// ---- Records ----

TEST(DiarizerTimelineRecords, ConfigConstructorsAndSecondViews) {
  // The two empty optionals stand for speaker count and frame duration, and the expectations below
  // pin what they fall back to: 1 slot and 0.08 s.
  const auto plain = DiarizerTimelineConfig::make(std::nullopt, std::nullopt, 0.6f, 0.4f, 1, 2, 3,
                                                  4, DiarizerActivityType::logits, 9, false);
  EXPECT_EQ(plain.numSpeakers, 1);
  EXPECT_FLOAT_EQ(plain.frameDurationSeconds, 0.08f);
  EXPECT_EQ(plain.maxStoredFrames, 9);
  EXPECT_FALSE(plain.storeSegments);
  // 0.2 / 0.08 = 2.5 rounds away from zero; negative halves too.
  auto seconds =
      DiarizerTimelineConfig::withDurations(4, 0.08f, 0.5f, 0.5f, 0.16f, -0.2f, 0.2f, 0.0f,
                                            DiarizerActivityType::sigmoids, std::nullopt, true);
  EXPECT_EQ(seconds.minFramesOn, 3);
  // Pads go through the same conversion as minimum lengths: 0.16 / 0.08 = 2 frames, and -0.2 /
  // 0.08 = -2.5 becomes -3. Reading the pad back multiplies the frames again, 2 × 0.08 = 0.16.
  EXPECT_EQ(seconds.onsetPadFrames, 2);
  EXPECT_EQ(seconds.offsetPadFrames, -3);
  EXPECT_FLOAT_EQ(seconds.onsetPadSeconds(), 0.16f);
  // Neither value has a frame count: NaN has no integer form, and 1e30 / 0.08 is far beyond 64
  // bits. Converting such a float to an integer is undefined in C++, so the setter has to refuse
  // first.
  EXPECT_THROW(seconds.setMinDurationOff(std::nanf("")), DiarizerTimelineError);
  EXPECT_THROW(seconds.setMinDurationOff(1e30f), DiarizerTimelineError);

  const auto& sortformer = DiarizerTimelineConfig::sortformerDefault();
  EXPECT_EQ(sortformer.numSpeakers, 4);
  EXPECT_FLOAT_EQ(sortformer.frameDurationSeconds, 0.08f);
  EXPECT_EQ(sortformer.onsetThreshold, 0.5f);
  EXPECT_EQ(sortformer.minFramesOff, 0);
  EXPECT_FALSE(sortformer.maxStoredFrames);
  EXPECT_TRUE(sortformer.storeSegments);
}

TEST(DiarizerTimelineRecords, ActivityEvaluation) {
  // The logit is ln(p / (1 - p)), infinite at 0 and 1. The expected -13.8155 is ln(1e-6), so the
  // ends are held a millionth away from the limits. Near 1 a float can't hold that distance
  // exactly, hence 13.80 and the wider tolerance. For 0.75 the result is ln 3 = 1.0986.
  EXPECT_NEAR(drovan::evaluateActivity(DiarizerActivityType::logits, 1.0f), 13.80f, 5e-3f);
  EXPECT_NEAR(drovan::evaluateActivity(DiarizerActivityType::logits, 0.0f), -13.8155f, 1e-3f);
  EXPECT_NEAR(drovan::evaluateActivity(DiarizerActivityType::logits, 0.75f), 1.0986f, 1e-4f);
  EXPECT_EQ(drovan::evaluateActivity(DiarizerActivityType::sigmoids, 0.37f), 0.37f);
}

TEST(DiarizerTimelineRecords, SegmentsOverlapAbsorbAndOrder) {
  const DiarizerSegment a(0, 10, 20, true, 0.08f), b(0, 20, 30, true, 0.08f),
      c(0, 21, 30, true, 0.08f);
  // Segments that merely touch count as overlapping: a ends at 20 and b starts at 20. One frame of
  // distance, as with c at 21, is enough to separate them.
  EXPECT_TRUE(a.overlaps(b));
  EXPECT_FALSE(a.overlaps(c));
  EXPECT_EQ(a.speakerLabel(), "Speaker 0");
  EXPECT_FLOAT_EQ(a.duration(), 0.8f);

  DiarizerSegment big(1, 0, 30, false, 0.08f, 0.5f);
  // Activity is averaged by segment length: (30 × 0.5 + 10 × 0.9) / 40 = 0.6. The ten frames
  // between the two widen the range to [0, 50) but carry no weight, and the receiver keeps its own
  // finalized flag.
  big.absorb(DiarizerSegment(1, 40, 50, true, 0.08f, 0.9f));
  EXPECT_FLOAT_EQ(big.activity, 0.6f);
  EXPECT_EQ(Bounds({big.startFrame, big.endFrame}), Bounds({0, 50}));
  EXPECT_FALSE(big.isFinalized);
  DiarizerSegment empty(0, 5, 5, true, 0.08f, 0.7f);
  // Two segments without length would divide by zero in the weighted mean; the result has to be 0
  // rather than NaN.
  empty.absorb(DiarizerSegment(0, 6, 6, true, 0.08f, 0.9f));
  EXPECT_EQ(empty.activity, 0.0f);

  // Equality ignores id and activity; order is start, end, slot.
  EXPECT_EQ(DiarizerSegment(2, 1, 4, true, 0.08f, 0.1f),
            DiarizerSegment(2, 1, 4, false, 0.08f, 0.9f));
  std::vector<DiarizerSegment> list{{1, 5, 9, true, 0.08f},
                                    {0, 5, 9, true, 0.08f},
                                    {3, 5, 7, true, 0.08f},
                                    {0, 1, 2, true, 0.08f}};
  std::sort(list.begin(), list.end());
  // The two ranges [5, 9) are equal here, so only the slot check on the next line shows that the
  // tie went to the lower slot.
  EXPECT_EQ(boundsOf(list), (std::vector<Bounds>{{1, 2}, {5, 7}, {5, 9}, {5, 9}}));
  EXPECT_EQ(list[2].speakerIndex, 0);
  // Times become frames by the same rounding as the config's durations: 0.2 / 0.08 = 2.5 gives 3
  // and 0.36 / 0.08 = 4.5 gives 5.
  const auto timed = DiarizerSegment::fromTimes(0, 0.2f, 0.36f, true, 0.08f);
  EXPECT_EQ(Bounds({timed.startFrame, timed.endFrame}), Bounds({3, 5}));
}

TEST(DiarizerTimelineRecords, ChunkLookupsAndSpeakerLists) {
  // Starts at frame 10 with two finalized frames of two slots each, followed by one tentative
  // frame, which is therefore frame 12.
  const DiarizerChunkResult chunk(10, {0.1f, 0.2f, 0.3f, 0.4f}, 2, {0.9f, 0.8f}, 1);
  EXPECT_EQ(chunk.tentativeStartFrame(), 12);
  // Arguments are slot, frame within the chunk, and slot count: frame 1 × 2 + slot 1 is index 3,
  // the value 0.4. Frames here count from the chunk's start, not from the stream's.
  EXPECT_EQ(chunk.probability(1, 1, 2), 0.4f);
  EXPECT_EQ(chunk.probability(0, 2, 2), 0.0f);
  // Slot 2 of 2 would land on index 2, a valid position holding frame 1's value. The slot itself
  // has to be checked, not only the computed index.
  EXPECT_EQ(chunk.probability(2, 0, 2), 0.0f);
  EXPECT_EQ(chunk.tentativeProbability(1, 0, 2), 0.8f);
  EXPECT_EQ(chunk.tentativeProbability(-1, 0, 2), 0.0f);

  DiarizerSpeaker speaker(2);
  EXPECT_EQ(speaker.description(), "Speaker 2");
  // Popping from a speaker without segments reports failure instead of touching an empty list.
  EXPECT_FALSE(speaker.popLast());
  speaker.append(DiarizerSegment(2, 0, 5, true, 0.08f));
  speaker.append(DiarizerSegment(2, 6, 8, false, 0.08f));
  EXPECT_EQ(speaker.lastSegment()->startFrame, 6);
  // Finalized and tentative segments both count: 5 + 2 = 7 frames, and 7 × 0.08 = 0.56 s.
  EXPECT_EQ(speaker.numSpeechFrames(), 7);
  EXPECT_FLOAT_EQ(speaker.speechDuration(), 0.56f);
  // A throwing predicate removes nothing.
  EXPECT_THROW(
      speaker.popLastIf([](const DiarizerSegment&) -> bool { throw std::runtime_error("x"); }),
      std::runtime_error);
  // The last segment starts at 6, before the limit of 7, so it stays and the count remains 2.
  EXPECT_FALSE(speaker.popLastStartingAtOrAfter(7));
  EXPECT_EQ(speaker.segmentCount(), 2);
  speaker.finalize();
  const auto finalized = speaker.finalizedSegments();
  ASSERT_EQ(finalized.size(), 2u);
  EXPECT_FALSE(finalized[1].isFinalized);  // moved with its flag unchanged
  EXPECT_EQ(speaker.tentativeSegmentCount(), 0);
  speaker.rename("Ada");
  EXPECT_EQ(speaker.description(), "Ada");
  const auto snapshot = speaker.takeSnapshot();
  // A speaker built from a snapshot is a new identity: name and segments come over, the id does
  // not.
  DiarizerSpeaker copy(snapshot);
  EXPECT_FALSE(copy.id() == speaker.id());
  EXPECT_EQ(copy.name(), "Ada");
  EXPECT_EQ(copy.finalizedSegmentCount(), 2);
}

TEST(DiarizerTimelineRecords, ErrorTexts) {
  // The texts carry both numbers, so a caller can see which count failed to divide.
  const auto error = DiarizerTimelineError::misalignedFinalizedPredictions(7, 4);
  EXPECT_EQ(error.description(),
            "The number of finalized predictions (7) isn't a multiple of the speaker count (4).");
  EXPECT_EQ(DiarizerTimelineError::misalignedTentativePredictions(3, 2).description(),
            "The number of tentative predictions (3) isn't a multiple of the speaker count (2).");
}

// ---- The segment builder, one slot ----

struct BuilderCase {
  std::string name;
  // Left empty when the default config will do. Calling an empty std::function throws, which is
  // why the test checks it first.
  std::function<void(DiarizerTimelineConfig&)> configure;
  // Blocks applied in turn: finalized values, tentative values.
  std::vector<std::pair<std::vector<float>, std::vector<float>>> blocks;
  std::vector<Bounds> lastFinalized;  // the last update's finalized segments
  std::vector<Bounds> lastTentative;  // the last update's tentative segments
  std::vector<Bounds> stored;         // the speaker's finalized list at the end
  float firstActivity = -1;           // of the first segment reported, when checked
};

std::ostream& operator<<(std::ostream& os, const BuilderCase& c) { return os << c.name; }

// One test body for all the rows of the table below; a new rule needs just another row.
class DiarizerTimelineBuilder : public testing::TestWithParam<BuilderCase> {};

TEST_P(DiarizerTimelineBuilder, BuildsTheExpectedSegments) {
  const auto& c = GetParam();
  auto config = oneSlot();
  if (c.configure) c.configure(config);
  DiarizerTimeline timeline(config);
  DiarizerTimelineUpdate update;
  // Each block overwrites update, so the expectations describe the last block alone, while the
  // stored list shows what has accumulated over the whole stream.
  for (const auto& [finalized, tentative] : c.blocks) {
    update = timeline.addPredictions(finalized, tentative);
  }
  EXPECT_EQ(boundsOf(update.finalizedSegments), c.lastFinalized);
  EXPECT_EQ(boundsOf(update.tentativeSegments), c.lastTentative);
  // Slot 0 may have no speaker when nothing was ever detected. The lookups therefore ask count
  // first, since at would throw, and treat a missing speaker as one with empty lists.
  const auto speakers = timeline.speakers();
  const auto stored =
      speakers.count(0) ? boundsOf(speakers.at(0)->finalizedSegments()) : std::vector<Bounds>{};
  EXPECT_EQ(stored, c.stored);
  const auto tentative =
      speakers.count(0) ? boundsOf(speakers.at(0)->tentativeSegments()) : std::vector<Bounds>{};
  // The speaker's tentative list must mirror the last update exactly; anything left from an
  // earlier block would show up here.
  EXPECT_EQ(tentative, c.lastTentative);
  if (c.firstActivity >= 0) {
    const auto& first =
        update.finalizedSegments.empty() ? update.tentativeSegments : update.finalizedSegments;
    ASSERT_FALSE(first.empty());
    EXPECT_NEAR(first[0].activity, c.firstActivity, 1e-6f);
  }
}

using Blocks = std::vector<std::pair<std::vector<float>, std::vector<float>>>;

// Expected values are the last finalized ranges, the last tentative ones, the stored ones and an
// optional activity. Basic run: only 0.7 and 0.9 pass the threshold, giving [1, 3) and a mean of
// 0.8. With minFramesOff 2, runs [1, 3) and [5, 7) are two frames apart and merge into [1, 7) with
// activity (0.9 + 0.9 + 0.7 + 0.7) / 4 = 0.8. A segment ending at 3 in a five-frame block must
// wait: speech at frame 5 would still be close enough to join it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiarizerTimelineBuilder,
    testing::Values(
        BuilderCase{
            "basic run", {}, Blocks{{{0.2f, 0.7f, 0.9f, 0.3f}, {}}}, {{1, 3}}, {}, {{1, 3}}, 0.8f},
        BuilderCase{"onset equal to the threshold starts nothing",
                    {},
                    Blocks{{{0.5f, 0.5f, 0.1f}, {}}},
                    {},
                    {},
                    {}},
        BuilderCase{"offset equal to the threshold keeps the run",
                    {},
                    Blocks{{{0.6f, 0.5f, 0.4f}, {}}},
                    {{0, 2}},
                    {},
                    {{0, 2}},
                    0.55f},
        BuilderCase{"NaN ends a run and never starts one",
                    {},
                    Blocks{{{0.9f, kNaN, 0.9f, 0.1f, kNaN}, {}}},
                    {{0, 1}, {2, 3}},
                    {},
                    {{0, 1}, {2, 3}}},
        BuilderCase{"too short a run is dropped",
                    [](DiarizerTimelineConfig& c) { c.minFramesOn = 3; },
                    Blocks{{{0.9f, 0.9f, 0.1f, 0.1f}, {}}},
                    {},
                    {},
                    {}},
        BuilderCase{"onset padding is not clamped",
                    [](DiarizerTimelineConfig& c) { c.onsetPadFrames = 2; },
                    Blocks{{{0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {}}},
                    {{-2, 1}},
                    {},
                    {{-2, 1}}},
        BuilderCase{"negative padding shrinks the run",
                    [](DiarizerTimelineConfig& c) {
                      // The run covers [1, 4). A pad of -1 at each side moves the start to 2 and
                      // the end to 3.
                      c.onsetPadFrames = -1;
                      c.offsetPadFrames = -1;
                    },
                    Blocks{{{0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.1f}, {}}},
                    {{2, 3}},
                    {},
                    {{2, 3}}},
        BuilderCase{"a gap of minFramesOff merges, activity of active frames only",
                    [](DiarizerTimelineConfig& c) { c.minFramesOff = 2; },
                    Blocks{{{0.1f, 0.9f, 0.9f, 0.1f, 0.1f, 0.7f, 0.7f, 0.1f, 0.1f, 0.1f}, {}}},
                    {{1, 7}},
                    {},
                    {{1, 7}},
                    0.8f},
        BuilderCase{
            "a wider gap gives two segments",
            [](DiarizerTimelineConfig& c) { c.minFramesOff = 2; },
            Blocks{{{0.1f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.7f, 0.7f, 0.1f, 0.1f, 0.1f, 0.1f}, {}}},
            {{1, 3}, {6, 8}},
            {},
            {{1, 3}, {6, 8}}},
        BuilderCase{"a segment near the block end stays pending, reported as tentative",
                    [](DiarizerTimelineConfig& c) { c.minFramesOff = 2; },
                    Blocks{{{0.1f, 0.9f, 0.9f, 0.1f, 0.1f}, {}}},
                    {},
                    {{1, 3}},
                    {}},
        BuilderCase{"the pending segment becomes final with the next block",
                    [](DiarizerTimelineConfig& c) { c.minFramesOff = 2; },
                    Blocks{{{0.1f, 0.9f, 0.9f, 0.1f, 0.1f}, {}}, {{0.1f, 0.1f, 0.1f}, {}}},
                    {{1, 3}},
                    {},
                    {{1, 3}}},
        BuilderCase{"tentative frames flush an open run with the offset pad",
                    [](DiarizerTimelineConfig& c) { c.offsetPadFrames = 1; },
                    Blocks{{{0.1f}, {0.9f, 0.9f}}},
                    {},
                    {{1, 4}},
                    {}},
        BuilderCase{"the next block replaces the tentative picture",
                    {},
                    Blocks{{{0.1f}, {0.9f, 0.9f}}, {{0.1f, 0.1f}, {0.1f}}},
                    {},
                    {},
                    {}},
        BuilderCase{"an empty block re-emits the open run as tentative",
                    {},
                    Blocks{{{0.1f, 0.9f, 0.9f}, {0.1f}}, {{}, {}}},
                    {},
                    {{1, 3}},
                    {}},
        BuilderCase{"an empty block drops what only tentative frames made",
                    {},
                    Blocks{{{0.1f}, {0.9f, 0.1f}}, {{}, {}}},
                    {},
                    {},
                    {}}));

// ---- Storage, lookups and errors ----

TEST(DiarizerTimeline, StorageBoundsAndLookups) {
  // Zero is a valid limit meaning that no predictions are kept. Segments are still built and
  // frames still counted; only the value lookup has nothing to return and answers NaN.
  auto none = oneSlot();
  none.maxStoredFrames = 0;
  DiarizerTimeline unstored(none);
  const auto update = unstored.addPredictions(std::vector<float>{0.9f, 0.9f, 0.1f}, {});
  EXPECT_EQ(update.finalizedSegments.size(), 1u);
  EXPECT_TRUE(unstored.finalizedPredictions().empty());
  EXPECT_TRUE(std::isnan(unstored.probability(0, 0)));
  EXPECT_EQ(unstored.numFinalizedFrames(), 3);

  auto ten = DiarizerTimelineConfig::defaultConfig(4, 0.08f);
  ten.maxStoredFrames = 10;
  DiarizerTimeline bounded(ten);
  // 48 values for 4 slots are 12 frames, two more than the limit of ten.
  std::vector<float> values(48);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = float(i) / 100;
  bounded.addPredictions(values, std::vector<float>{0.5f, 0.6f, 0.7f, 0.8f});
  // Frames 0 and 1 go, which is 8 values, leaving 40 that begin with 8 / 100 = 0.08. Lookups keep
  // using stream frame numbers: slot 3 of frame 11 is value 11 × 4 + 3 = 47, so 0.47.
  EXPECT_EQ(bounded.finalizedPredictions().size(), 40u);
  EXPECT_EQ(bounded.finalizedPredictions().front(), 0.08f);
  EXPECT_EQ(bounded.probability(3, 11), 0.47f);
  EXPECT_TRUE(std::isnan(bounded.probability(0, 1)));   // dropped by the bound
  EXPECT_TRUE(std::isnan(bounded.probability(0, 12)));  // not final yet
  EXPECT_EQ(bounded.tentativeProbability(2, 12), 0.7f);
  // Slots run from 0 to 3; slot 4 gives NaN like a missing frame does.
  EXPECT_TRUE(std::isnan(bounded.tentativeProbability(4, 12)));
  // Twelve finalized frames plus one tentative, 13 × 0.08 = 1.04 s.
  EXPECT_EQ(bounded.numFrames(), 13);
  EXPECT_FLOAT_EQ(bounded.duration(), 1.04f);

  try {
    // Seven values can't be split into frames of four slots.
    bounded.addPredictions(std::vector<float>(7, 0.9f), {});
    FAIL() << "misaligned values were accepted";
  } catch (const DiarizerTimelineError& e) {
    EXPECT_EQ(e.errorCase(), DiarizerTimelineError::Case::misalignedFinalizedPredictions);
    EXPECT_EQ(e.count(), 7);
    EXPECT_EQ(e.speakerCount(), 4);
  }
  EXPECT_THROW(bounded.addPredictions({}, std::vector<float>(5, 0.9f)), DiarizerTimelineError);
  // Both refused calls must leave the counts alone, so the sizes have to be checked before either
  // list is applied.
  EXPECT_EQ(bounded.numFinalizedFrames(), 12);
  EXPECT_EQ(bounded.numTentativeFrames(), 1);
}

TEST(DiarizerTimeline, ConfigurationsWithoutSlotsOrWithNegativeStorageAreRefused) {
  // Without a positive slot count the flat values can't be divided into frames.
  for (const std::int64_t slots : {0, -3}) {
    EXPECT_THROW(DiarizerTimeline(DiarizerTimelineConfig::defaultConfig(slots, 0.08f)),
                 DiarizerTimelineError);
  }
  auto negative = oneSlot();
  negative.maxStoredFrames = -1;
  // The braces matter: with parentheses the statement would declare a new variable called negative
  // instead of constructing a timeline from the config.
  EXPECT_THROW(DiarizerTimeline{negative}, DiarizerTimelineError);
}

// A stream finalized and then fed again (the LS-EEND diarizer allows it) must not report or
// store the segments of the finalized stream a second time.
TEST(DiarizerTimeline, AChunkAfterFinalizingReportsNothingTwice) {
  // Runs once with silence and once with speech directly after the finalized frames, since either
  // could bring the old segment back.
  for (const float next : {0.1f, 0.9f}) {
    auto config = oneSlot();
    config.minFramesOff = 1;
    DiarizerTimeline timeline(config);
    // An open run reaching into the tentative frames and a pending segment before it.
    timeline.addPredictions(std::vector<float>{0.9f, 0.1f, 0.9f, 0.9f}, std::vector<float>{0.9f});
    timeline.finalize();
    // Finalizing turns the tentative frame into a final one: 4 + 1 = 5.
    EXPECT_EQ(timeline.numFinalizedFrames(), 5);
    const auto before = boundsOf(timeline.speakers().at(0)->finalizedSegments());
    // The pause at frame 1 is one frame long and minFramesOff is 1, so [0, 1) and the open run
    // from 2 to 5 join into [0, 5).
    ASSERT_EQ(before, (std::vector<Bounds>{{0, 5}}));
    const auto update = timeline.addPredictions(std::vector<float>{next, 0.1f, 0.1f}, {});
    const auto after = boundsOf(timeline.speakers().at(0)->finalizedSegments());
    if (next < 0.5f) {
      EXPECT_TRUE(update.finalizedSegments.empty());
      EXPECT_EQ(after, before);
    } else {
      // Speech at frame 5 touches the old segment, yet it starts one of its own, because a range
      // already reported as final can't grow any more.
      EXPECT_EQ(boundsOf(update.finalizedSegments), (std::vector<Bounds>{{5, 6}}));
      EXPECT_EQ(after, (std::vector<Bounds>{{0, 5}, {5, 6}}));
    }
  }
}

TEST(DiarizerTimeline, SlotsSnapshotsRollbackAndRebuild) {
  DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(4, 0.08f));
  // Without a slot the lowest free one is taken. Slot 3 is then claimed explicitly, so C still
  // finds 2 free, D finds nothing, and E asks for a slot beyond the last. Naming slot 0 again
  // renames it.
  EXPECT_EQ(timeline.upsertSpeaker("A", std::nullopt)->index(), 0);
  EXPECT_EQ(timeline.upsertSpeaker("B", std::nullopt)->index(), 1);
  EXPECT_EQ(timeline.upsertSpeaker(std::nullopt, 3)->index(), 3);
  EXPECT_EQ(timeline.upsertSpeaker("C", std::nullopt)->index(), 2);
  EXPECT_EQ(timeline.upsertSpeaker("D", std::nullopt), nullptr);
  EXPECT_EQ(timeline.upsertSpeaker("E", 4), nullptr);
  EXPECT_EQ(timeline.upsertSpeaker("A2", 0)->name(), "A2");

  // Slot 0 speaks in frames 0–1; slot 1 in frame 2.
  timeline.addPredictions(
      std::vector<float>{0.9f, 0, 0, 0, 0.9f, 0, 0, 0, 0, 0.9f, 0, 0, 0, 0, 0, 0}, {});
  const auto snapshot = timeline.takeSnapshot();
  // One more frame with slots 0 and 1 active, there only for the rollback to undo.
  timeline.addPredictions(std::vector<float>{0.9f, 0.9f, 0, 0}, {});
  timeline.upsertSpeaker("renamed", 0);
  // With true the current names survive while frames and segments go back; with false, further
  // down, the names go back as well.
  timeline.rollback(snapshot, true);
  EXPECT_EQ(timeline.speakers().at(0)->name(), "renamed");
  EXPECT_EQ(timeline.speakers().at(0)->finalizedSegmentCount(), 1);
  EXPECT_EQ(timeline.numFinalizedFrames(), 4);
  EXPECT_EQ(timeline.finalizedPredictions(), snapshot.finalizedPredictions);

  // Removed here and therefore absent from the late snapshot, while the earlier snapshot still
  // contains it. The two rollbacks below use that difference.
  timeline.removeSpeaker(2, true);
  timeline.upsertSpeaker("renamed", 0);
  const auto late = timeline.takeSnapshot();
  timeline.rollback(snapshot, false);
  EXPECT_EQ(timeline.speakers().at(0)->name(), "A2");
  EXPECT_FALSE(timeline.speakers().count(2));  // not recreated
  timeline.upsertSpeaker("new", 2);
  timeline.rollback(late, false);
  EXPECT_FALSE(timeline.speakers().count(2));  // created after that snapshot: removed

  // Rebuild: a reset plus one pass over whole-recording predictions.
  const std::vector<float> whole{0.9f, 0, 0, 0, 0.9f, 0, 0, 0, 0, 0.9f, 0, 0};
  // Three finalized frames and one tentative frame with slot 1 active from frame 2 on. The update
  // lists [2, 4) as tentative, but the timeline afterwards holds four final frames and stores that
  // range as finalized.
  const auto rebuilt = timeline.rebuild(whole, std::vector<float>{0, 0.9f, 0, 0}, true, true);
  EXPECT_EQ(boundsOf(rebuilt.tentativeSegments), (std::vector<Bounds>{{2, 4}}));
  EXPECT_EQ(timeline.numFinalizedFrames(), 4);
  EXPECT_EQ(timeline.speakers().at(0)->name(), "renamed");
  EXPECT_EQ(boundsOf(timeline.speakers().at(1)->finalizedSegments()),
            (std::vector<Bounds>{{2, 4}}));
  // Three values for four slots: the size check has to come before the reset, or the refusal would
  // already have emptied the timeline.
  EXPECT_THROW(timeline.rebuild(std::vector<float>(3), {}, true, true), DiarizerTimelineError);
  EXPECT_EQ(timeline.numFinalizedFrames(), 4);  // unchanged by the refused rebuild

  // Revived from a snapshot under a new config: same frames, fresh speaker ids.
  DiarizerTimeline revived(timeline.takeSnapshot(), timeline.config());
  EXPECT_EQ(revived.numFinalizedFrames(), 4);
  EXPECT_FALSE(revived.speakers().at(1)->id() == timeline.speakers().at(1)->id());

  // A reset with a predicate keeps the named speakers without their segments.
  timeline.upsertSpeaker(std::nullopt, 1);
  // Naming slot 1 with an empty optional has just cleared its name, and slot 3 never had one. Only
  // slot 0 satisfies the predicate.
  timeline.resetKeepingSpeakersWhere([](const DiarizerSpeaker& s) { return s.name().has_value(); });
  EXPECT_EQ(timeline.speakers().size(), 1u);
  EXPECT_FALSE(timeline.hasSegments());
}

TEST(DiarizerTimeline, TransferringTheCurrentSegmentToANewSpeaker) {
  DiarizerTimeline timeline(oneSlot());
  // Leaves a run open from frame 1 that reaches into the tentative frame, so the slot has a
  // current segment to hand over.
  timeline.addPredictions(std::vector<float>{0.1f, 0.9f, 0.9f}, std::vector<float>{0.9f});
  auto newcomer = std::make_shared<DiarizerSpeaker>(7, "Grace");
  auto old = timeline.speakers().at(0);
  EXPECT_EQ(timeline.upsertSpeaker(newcomer, 0, true), newcomer);
  // The object was created with index 7; taking the slot changes it to 0, and the same object is
  // returned instead of a copy.
  EXPECT_EQ(newcomer->index(), 0);
  EXPECT_EQ(newcomer->tentativeSegmentCount(), 1);
  EXPECT_EQ(old->tentativeSegmentCount(), 0);
  // Without transfer the open run is forgotten: the empty block emits nothing.
  timeline.upsertSpeaker(std::make_shared<DiarizerSpeaker>(0), 0, false);
  EXPECT_TRUE(timeline.addPredictions({}, {}).tentativeSegments.empty());
  EXPECT_EQ(timeline.removeSpeaker(5, false), nullptr);
}

// Readers on other threads name and rename speakers while the timeline feeds them; names and
// slots are read and written under each speaker's lock (run under ThreadSanitizer to see it).
// A writer left alone may finish before the reader looks once, so it stops at a few points
// until the reader has been through the speakers since the last one: reads fall between
// writes however the threads are scheduled. The hand-over is relaxed, so it orders none of
// the reader's accesses against the writer's, and the sanitizer still sees every one.
TEST(DiarizerTimeline, SpeakersCanBeReadAndRenamedWhileTheTimelineWritesThem) {
  // Both slots exist before the threads start, so the reader has speakers to visit on its very
  // first pass.
  DiarizerTimeline timeline(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
  timeline.upsertSpeaker("first", 0);
  timeline.upsertSpeaker("second", 1);
  constexpr int kRounds = 400;
  constexpr int kRoundsBetweenReads = 100;
  std::atomic<int> readerPasses{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int passesAtLastPoint = 0;
    for (int i = 0; i < kRounds; ++i) {
      // After the first round and then every kRoundsBetweenReads: writes before and after.
      if (i % kRoundsBetweenReads == 1) {
        // Returns at once if the reader has made a pass since the last stop, otherwise sleeps
        // until it does. It can't hang, because the reader keeps passing until stop is set, and
        // that happens only after the last round.
        readerPasses.wait(passesAtLastPoint, std::memory_order_relaxed);
        passesAtLastPoint = readerPasses.load(std::memory_order_relaxed);
      }
      // Slot 0 speaks in the first finalized frame and slot 1 in the second; both speak in the
      // tentative one. Segments are thus opened, closed and replaced in every round.
      timeline.addPredictions(std::vector<float>{0.9f, 0.1f, 0.1f, 0.9f},
                              std::vector<float>{0.9f, 0.9f});
      timeline.upsertSpeaker("speaker number " + std::to_string(i), i % 2);
    }
    stop.store(true, std::memory_order_relaxed);
  });
  std::size_t seen = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    for (const auto& [slot, speaker] : timeline.speakers()) {
      seen += speaker->description().size() + speaker->name().value_or("").size();
      // A name this long lives on the heap, so assigning it replaces a buffer. A read without the
      // lock could then reach freed memory, which the sanitizer reports clearly.
      speaker->setName("reader renamed a long enough name to leave the small buffer");
      seen += static_cast<std::size_t>(speaker->index() + speaker->segmentCount());
    }
    // Counted after the whole pass, so a writer that wakes knows the speakers have been both read
    // and renamed.
    readerPasses.fetch_add(1, std::memory_order_relaxed);
    readerPasses.notify_one();
  }
  writer.join();
  // Certain to hold however the threads run: the writer can't get beyond its second round before
  // the reader has finished a pass.
  EXPECT_GT(seen, 0u);
  EXPECT_GE(timeline.speakers().at(0)->finalizedSegmentCount(), 1);
}

}  // namespace
}  // namespace diarizer_timeline_test
