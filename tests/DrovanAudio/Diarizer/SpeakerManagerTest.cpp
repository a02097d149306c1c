/*
 * Pins down how SpeakerManager assigns, seeds, looks up and maintains speakers, using hand-made
 * embeddings whose cosine distances are known in advance. Most cases build a manager with the same
 * thresholds, put speakers in through assignSpeaker, initializeKnownSpeakers or upsertSpeaker, and
 * then read back the stored state. Many also capture log lines, so the message texts are part of
 * what is checked. Steps inside a test build on each other: ids, durations and update counts carry
 * over from the calls before, so reordering them changes the expected numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Diarizer/Speakers/SpeakerManager.h"
#include "Diarizer/Speakers/SpeakerUtilities.h"
#include "LogLines.h"

namespace speaker_manager_test {
namespace {

using diarizertest::LogLines;
using drovan::RawEmbedding;
using drovan::Speaker;
using drovan::SpeakerInitializationMode;
using drovan::SpeakerManager;
using Mode = SpeakerInitializationMode;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Two different axes are orthogonal and so at cosine distance 1, beyond the usual speaker
// threshold. The value changes the length but not the direction, which lets a test see whether a
// vector was normalised.
std::vector<float> axis(std::size_t i, float value = 1.0f) {
  std::vector<float> v(256, 0.0f);
  v[i] = value;
  return v;
}

// A unit vector at cosine distance `d` from axis(0), in the plane of axes 0 and 1.
std::vector<float> atDistance(float d) {
  std::vector<float> v(256, 0.0f);
  v[0] = 1 - d;
  // The second coordinate brings the length to 1: a distance of 0.5 gives (0.5, 0.866). The
  // distance must lie between 0 and 2, or the root is taken of a negative number.
  v[1] = std::sqrt(1 - v[0] * v[0]);
  return v;
}

// The first two values split the distances that DistanceBands walks through: 0.5 is under both,
// 0.7 lies between them and 1.0 is above both. The third is the least speech, in seconds, that may
// create a speaker.
SpeakerManager manager() { return SpeakerManager(0.84f, 0.56f, 1.0f, 2.0f); }

// Seeded speakers all point in the same direction, so they differ by id, name and permanence and
// not by voice. A dim other than 256 makes one that seeding rejects.
Speaker known(const std::string& id, std::size_t dim = 256, bool permanent = false) {
  Speaker s(id, id + "-name", std::vector<float>(dim, 1.0f), 3.0f);
  s.isPermanent = permanent;
  return s;
}

TEST(SpeakerManagerAssign, FirstSpeakerAndInvalidSizes) {
  LogLines log;
  auto m = manager();
  EXPECT_FALSE(m.assignSpeaker(std::vector<float>(255, 1), 5));
  EXPECT_FALSE(m.assignSpeaker(std::vector<float>(257, 1), 5));
  EXPECT_TRUE(log.contains("SpeakerManager", "Invalid embedding size: 257"));
  // The input has length 3 and the stored embedding is expected to equal the unit axis, so
  // creation normalises what it is given.
  const auto s = m.assignSpeaker(axis(0, 3), 5);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id(), "1");
  EXPECT_EQ(s->name, "Speaker 1");
  EXPECT_EQ(s->rawEmbeddings.size(), 1u);
  EXPECT_EQ(s->currentEmbedding, axis(0));
  EXPECT_TRUE(log.contains("SpeakerManager", "Created new speaker 1 (distance to closest: inf)"));
  // Neither rejected embedding used up an id: the first speaker accepted is 1 and the counter
  // moves to 2.
  EXPECT_EQ(m.nextId(), 2);
  EXPECT_EQ(m.highestId(), 1);
}

TEST(SpeakerManagerAssign, DistanceBands) {
  auto m = manager();
  m.assignSpeaker(axis(0), 5);
  // 0.5 refreshes the speaker.
  auto s = m.assignSpeaker(atDistance(0.5f), 2);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id(), "1");
  EXPECT_EQ(s->updateCount, 2);
  EXPECT_EQ(s->rawEmbeddings.size(), 2u);
  EXPECT_FLOAT_EQ(s->duration, 7);
  // 0.7 from the refreshed main embedding only adds time.
  const auto main = s->currentEmbedding;
  // The refresh moved the main embedding away from axis 0, so the probe is built from its current
  // value. Turning it by an angle of cosine 0.3 gives distance 1 - 0.3 = 0.7, above 0.56 and below
  // 0.84.
  std::vector<float> far(256, 0.0f);
  // Rotate the main embedding by an angle whose cosine is 0.3 within its plane.
  far[0] = main[0] * 0.3f - main[1] * std::sqrt(1 - 0.09f);
  far[1] = main[1] * 0.3f + main[0] * std::sqrt(1 - 0.09f);
  s = m.assignSpeaker(far, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id(), "1");
  EXPECT_EQ(s->updateCount, 2);
  EXPECT_EQ(s->currentEmbedding, main);
  EXPECT_FLOAT_EQ(s->duration, 8);
  // Orthogonal: a new speaker, given enough speech; exactly minSpeechDuration is enough.
  EXPECT_FALSE(m.assignSpeaker(axis(9), 0.99f));
  // Axis 9 is orthogonal to the plane of axes 0 and 1, so the distance is 1 wherever the refresh
  // left speaker 1.
  s = m.assignSpeaker(axis(9), 1.0f);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id(), "2");
}

TEST(SpeakerManagerAssign, ThresholdIsStrictForAssignmentInclusiveForLookup) {
  auto m = manager();
  m.assignSpeaker(axis(0), 5);
  const auto probe = atDistance(0.3f);
  // The threshold is measured with the library's own function instead of being written as 0.3,
  // because rounding could put a literal on either side of the computed distance and the test
  // needs exact equality.
  const float d = drovan::SpeakerUtilities::cosineDistance(probe, axis(0));
  m.speakerThreshold = d;
  EXPECT_EQ(m.findSpeaker(probe).id, std::optional<std::string>("1"));
  // At a distance equal to the threshold, findSpeaker above matched speaker 1, whereas assignment
  // needs a smaller distance and creates speaker 2.
  const auto s = m.assignSpeaker(probe, 5);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id(), "2");
  // A per-call threshold does not change the stored one.
  auto mirrored = atDistance(0.2f);
  // The mirrored vector is (0.8, -0.6): 0.2 from speaker 1 and about 0.87 from speaker 2. Under
  // the stored threshold of about 0.3 it would join speaker 1; the limit of 0.1 passed in the call
  // makes it speaker 3.
  mirrored[1] = -mirrored[1];
  EXPECT_EQ(m.assignSpeaker(mirrored, 5, 1, 0.1f)->id(), "3");
  EXPECT_EQ(m.speakerThreshold, d);
}

TEST(SpeakerManagerAssign, ZeroEmbeddingNeverMatches) {
  auto m = manager();
  m.assignSpeaker(axis(0), 5);
  // A zero vector has no direction to compare, so it becomes a speaker of its own, and no raw
  // embedding is recorded for it.
  const auto s = m.assignSpeaker(std::vector<float>(256, 0.0f), 5);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id(), "2");
  EXPECT_TRUE(s->rawEmbeddings.empty());
}

TEST(SpeakerManagerSeeding, CountersFollowTheAcceptedSpeakers) {
  for (Mode mode : {Mode::reset, Mode::merge, Mode::overwrite, Mode::skip}) {
    LogLines log;
    auto m = manager();
    // Of the three, "3" sets the counter to 4, "alice" is stored but has no number to count, and
    // "9" is rejected for its 12 values, so it must not push the counter to 10.
    m.initializeKnownSpeakers({known("3"), known("alice"), known("9", 12)}, mode, true);
    EXPECT_EQ(m.nextId(), 4);
    EXPECT_EQ(m.highestId(), 3);
    EXPECT_EQ(m.speakerCount(), 2u);
    EXPECT_TRUE(log.contains("SpeakerManager", "Skipping speaker 9 - invalid embedding size: 12"));
  }
  LogLines log;
  auto m = manager();
  m.initializeKnownSpeakers({}, Mode::skip, true);
  EXPECT_EQ(m.nextId(), 1);
  EXPECT_EQ(m.highestId(), 0);
  EXPECT_TRUE(
      log.contains("SpeakerManager", "Initialized with 0 known speakers, next ID will be: 1"));
}

TEST(SpeakerManagerSeeding, ModesOnDuplicates) {
  auto base = manager();
  base.initializeKnownSpeakers({known("5")});
  Speaker incoming("5", "newcomer", std::vector<float>(256, 2.0f), 4.0f);
  // This vector has length 32. Setting it after construction lets the overwrite check below show
  // that the incoming speaker is stored unchanged, with no normalising on the way.
  incoming.currentEmbedding = std::vector<float>(256, 2.0f);  // not normalised
  incoming.updateCount = 3;

  // Each mode runs on its own copy of base, so the result of one cannot leak into the next.
  auto skip = base;
  skip.initializeKnownSpeakers({incoming}, Mode::skip);
  EXPECT_EQ(skip.getSpeaker("5")->name, "5-name");

  auto merge = base;
  merge.initializeKnownSpeakers({incoming}, Mode::merge);
  EXPECT_EQ(merge.getSpeaker("5")->name, "newcomer");
  // Merging adds up both sides: 3 + 4 seconds of speech and 1 + 3 updates, while the incoming name
  // wins.
  EXPECT_FLOAT_EQ(merge.getSpeaker("5")->duration, 7.0f);
  EXPECT_EQ(merge.getSpeaker("5")->updateCount, 4);

  auto overwrite = base;
  overwrite.initializeKnownSpeakers({incoming}, Mode::overwrite);
  EXPECT_EQ(overwrite.getSpeaker("5")->currentEmbedding, std::vector<float>(256, 2.0f));
  EXPECT_EQ(overwrite.getSpeaker("5")->updateCount, 3);

  // A permanent speaker survives a reset and refuses the overwrite.
  LogLines log;
  auto reset = base;
  reset.makeSpeakerPermanent("5");
  // The final true keeps permanent speakers through the reset, so the incoming "5" still meets a
  // stored one and is turned away.
  reset.initializeKnownSpeakers({incoming}, Mode::reset, true);
  EXPECT_EQ(reset.getSpeaker("5")->name, "5-name");
  EXPECT_TRUE(log.contains("SpeakerManager",
                           "Failed to overwrite Speaker 5 because it is permanent. Skipping"));
}

TEST(SpeakerManagerSeeding, CreatedSpeakersNeverReplaceStoredOnes) {
  // Speakers 1 and 2 are found, then the caller seeds speaker "1" again (skipped): the counter
  // restarts at 1, whose ids are taken, so the next speaker found gets 3.
  auto m = manager();
  m.assignSpeaker(axis(0), 5);
  m.assignSpeaker(axis(1), 5);
  m.initializeKnownSpeakers({known("1")}, Mode::skip);
  EXPECT_EQ(m.nextId(), 1);
  // Axis 7 is orthogonal to both stored voices, which forces a new speaker. Ids 1 and 2 are passed
  // over because they are in use; handing out 2 would have replaced the embedding checked below.
  const auto created = m.assignSpeaker(axis(7), 5);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->id(), "3");
  EXPECT_EQ(m.getSpeaker("2")->currentEmbedding, axis(1));
  EXPECT_EQ(m.speakerCount(), 3u);
}

TEST(SpeakerManagerSeeding, TheLargestIdEndsTheCounterWithoutOverflow) {
  // Seeding, a reset that keeps it, and an upsert each meet the largest 64-bit id: the counter
  // stays there, and a new speaker is refused once that id is taken instead of looping.
  constexpr auto kLargest = std::numeric_limits<std::int64_t>::max();
  const std::string largest = std::to_string(kLargest);
  for (int road = 0; road < 3; ++road) {
    SCOPED_TRACE(road);
    LogLines log;
    auto m = manager();
    if (road == 0) m.initializeKnownSpeakers({known(largest)});
    if (road == 1) {
      m.initializeKnownSpeakers({known(largest, 256, true)});
      m.reset(true);
    }
    if (road == 2) {
      m.upsertSpeaker(largest, std::nullopt, axis(0), 1, {}, 1, std::nullopt, std::nullopt, false);
    }
    EXPECT_EQ(m.nextId(), kLargest);
    EXPECT_EQ(m.highestId(), kLargest);
    // The counter points at an id that is already stored and cannot go one higher without
    // overflowing, so the orthogonal voice is refused despite its 5 seconds of speech.
    EXPECT_FALSE(m.assignSpeaker(axis(9), 5));
    EXPECT_EQ(m.speakerCount(), 1u);
    EXPECT_TRUE(log.contains("SpeakerManager",
                             "No speaker id left: every id up to " + largest + " is taken"));
  }
  // Counting up to the largest id hands it out once, then refuses.
  auto m = manager();
  // Starting one below the limit leaves the largest id free. The next speaker takes it, and the
  // one after finds nothing left.
  m.upsertSpeaker(std::to_string(kLargest - 1), std::nullopt, axis(0), 1, {}, 1, std::nullopt,
                  std::nullopt, false);
  EXPECT_EQ(m.nextId(), kLargest);
  const auto last = m.assignSpeaker(axis(3), 5);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id(), largest);
  EXPECT_FALSE(m.assignSpeaker(axis(4), 5));
}

TEST(SpeakerManagerReset, KeepsPermanentSpeakers) {
  auto m = manager();
  m.initializeKnownSpeakers({known("2", 256, true), known("bob", 256, true), known("9")});
  m.reset(true);
  EXPECT_EQ(m.speakerIds(), (std::vector<std::string>{"2", "bob"}));
  // The counter is rebuilt from the survivors: "2" gives 3, "bob" has no number, and the dropped
  // "9" no longer counts.
  EXPECT_EQ(m.nextId(), 3);
  m.reset(false);
  EXPECT_EQ(m.speakerCount(), 0u);
  EXPECT_EQ(m.nextId(), 1);
}

TEST(SpeakerManagerUpsert, CountersAndFieldRules) {
  auto m = manager();
  m.initializeKnownSpeakers({known("4")});
  EXPECT_EQ(m.nextId(), 5);
  // A first insert normalises the embedding, from length 2 to 1, and uses the id as the name when
  // none is passed.
  m.upsertSpeaker("12", std::nullopt, axis(0, 2), 1, {}, 7, std::nullopt, std::nullopt, false);
  EXPECT_EQ(m.nextId(), 13);
  EXPECT_EQ(m.getSpeaker("12")->name, "12");
  EXPECT_EQ(m.getSpeaker("12")->currentEmbedding, axis(0));
  EXPECT_EQ(m.getSpeaker("12")->updateCount, 7);
  // An id below the counter leaves it alone: it stays at 13 and does not fall to 4.
  m.upsertSpeaker("3", std::nullopt, axis(0), 1, {}, 1, std::nullopt, std::nullopt, false);
  EXPECT_EQ(m.nextId(), 13);

  m.makeSpeakerPermanent("12");
  const auto created = m.getSpeaker("12")->createdAt;
  // Updating a stored speaker follows other rules than inserting one: the embedding is kept at
  // length 5, the creation time survives a missing one, and passing false does not clear
  // permanence.
  m.upsertSpeaker("12", std::nullopt, axis(1, 5), 9, {}, 2, std::nullopt, std::nullopt, false);
  const auto s = m.getSpeaker("12");
  EXPECT_TRUE(s->isPermanent);
  EXPECT_EQ(s->name, "12");
  EXPECT_EQ(s->currentEmbedding, axis(1, 5));  // stored as given
  EXPECT_EQ(s->createdAt, created);
  EXPECT_EQ(m.nextId(), 13);
}

TEST(SpeakerManagerLookup, OrdersAndMatches) {
  auto m = manager();
  for (const char* id : {"1", "2", "10"}) {
    m.upsertSpeaker(id, std::nullopt, axis(0), 1, {}, 1, std::nullopt, std::nullopt, false);
  }
  // Ids sort as text, so "10" comes before "2"; getSpeakerList keeps the order of insertion
  // instead.
  EXPECT_EQ(m.speakerIds(), (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_EQ(m.getCurrentSpeakerNames(), m.speakerIds());
  const auto list = m.getSpeakerList();
  EXPECT_EQ(list[2].id(), "10");  // insertion order
  // All three are at distance 0, and the tie leaves them in insertion order, not in text order.
  const auto matches = m.findMatchingSpeakers(axis(0));
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].first, "1");
  EXPECT_EQ(matches[2].first, "10");
  EXPECT_EQ(m.findSpeakers([](const Speaker& s) { return s.id() != "2"; }),
            (std::vector<std::string>{"1", "10"}));
  // The nearest speaker is at distance 1, over the threshold. A miss reports infinity and not that
  // real distance.
  const auto none = m.findSpeaker(axis(5));
  EXPECT_FALSE(none.id);
  EXPECT_EQ(none.distance, kInf);
}

// ---- Maintenance ----

TEST(SpeakerManagerMaintenance, PermanenceAndRemoval) {
  LogLines log;
  auto m = manager();
  m.initializeKnownSpeakers({known("1"), known("2")});
  m.makeSpeakerPermanent("1");
  m.removeSpeaker("1", true);
  EXPECT_TRUE(m.hasSpeaker("1"));
  EXPECT_TRUE(log.contains("SpeakerManager", "Failed to remove speaker: 1 (Speaker is permanent)"));
  // The second argument decides whether permanence protects the speaker: true refused the removal
  // above, false carries it out.
  m.removeSpeaker("1", false);
  EXPECT_FALSE(m.hasSpeaker("1"));
  m.removeSpeaker("x", true);
  EXPECT_TRUE(log.contains("SpeakerManager", "Failed to remove speaker: x (Speaker not found)"));
  m.makeSpeakerPermanent("x");
  EXPECT_TRUE(
      log.contains("SpeakerManager", "Failed to mark speaker x as permanent (speaker not found)."));
}

TEST(SpeakerManagerMaintenance, MergeRules) {
  auto base = manager();
  base.initializeKnownSpeakers({known("a"), known("b")});
  base.makeSpeakerPermanent("a");
  LogLines log;
  auto m = base;
  m.mergeSpeaker("a", "b", std::nullopt, true);
  EXPECT_TRUE(m.hasSpeaker("a"));
  // Merging a speaker into itself, from an unknown id or into an unknown id changes nothing and
  // logs nothing, as does the refused merge of the permanent "a" above.
  m.mergeSpeaker("a", "a");
  m.mergeSpeaker("zz", "b");
  m.mergeSpeaker("b", "zz");
  EXPECT_EQ(m.speakerCount(), 2u);
  EXPECT_TRUE(log.of("SpeakerManager").empty());
  m.mergeSpeaker("a", "b", std::nullopt, false);
  EXPECT_FALSE(m.hasSpeaker("a"));
  EXPECT_EQ(m.getSpeaker("b")->name, "b-name");
  // The destination collects both totals, 3 + 3 seconds and 1 + 1 updates, and keeps its own name
  // because none was passed.
  EXPECT_FLOAT_EQ(m.getSpeaker("b")->duration, 6.0f);
  EXPECT_EQ(m.getSpeaker("b")->updateCount, 2);
  // Into a permanent destination always proceeds; the destination stays permanent.
  auto n = base;
  n.mergeSpeaker("b", "a");
  EXPECT_FALSE(n.hasSpeaker("b"));
  EXPECT_TRUE(n.getSpeaker("a")->isPermanent);
}

TEST(SpeakerManagerMaintenance, MergeablePairsInVisitingOrder) {
  auto m = manager();
  for (const char* id : {"x", "y", "z"}) {
    m.upsertSpeaker(id, std::nullopt, axis(0), 1, {}, 1, std::nullopt, std::nullopt, false);
  }
  using P = drovan::MergeProposal;
  // The embeddings are identical, so each pair qualifies. By default the speaker visited earlier
  // stands second in the proposal.
  EXPECT_EQ(m.findMergeablePairs(), (std::vector<P>{{"y", "x"}, {"z", "x"}, {"z", "y"}}));
  m.makeSpeakerPermanent("y");
  // Permanence turns the first pair round: "y" now stands second, in the place where {"y", "x"}
  // had "x".
  EXPECT_EQ(m.findMergeablePairs()[0], (P{"x", "y"}));
  m.makeSpeakerPermanent("x");
  LogLines log;
  EXPECT_EQ(m.findMergeablePairs(), (std::vector<P>{{"z", "x"}, {"z", "y"}}));
  EXPECT_TRUE(
      log.contains("SpeakerManager", "findMergeablePairs: Skipping x and y as both are permanent"));
  // A distance equal to the threshold is not proposed.
  EXPECT_TRUE(m.findMergeablePairs(0.0f).empty());
}

TEST(SpeakerManagerMaintenance, InactivityRemoval) {
  auto m = manager();
  const auto now = std::chrono::system_clock::now();
  auto at = [&](const std::string& id, int secondsAgo, bool permanent) {
    m.upsertSpeaker(id, std::nullopt, axis(0), 1, {}, 1, now - std::chrono::seconds(secondsAgo),
                    now - std::chrono::seconds(secondsAgo), permanent);
  };
  // Ages of 61 and 59 seconds sit on either side of the 60-second limit. The second to spare
  // covers the time that passes between reading the clock here and the removal.
  at("old", 61, false);
  at("recent", 59, false);
  at("kept", 3600, true);
  m.removeSpeakersInactive(60.0, true);
  EXPECT_EQ(m.speakerIds(), (std::vector<std::string>{"kept", "recent"}));
  int calls = 0;
  // The predicate accepts both remaining speakers and is called for the permanent one too, yet
  // that one stays when no second argument is given.
  m.removeSpeakers([&](const Speaker&) {
    ++calls;
    return true;
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(m.speakerIds(), (std::vector<std::string>{"kept"}));
}

TEST(SpeakerManagerMaintenance, ReassignSegment) {
  LogLines log;
  auto m = manager();
  m.initializeKnownSpeakers({known("1"), known("2")});
  auto one = *m.getSpeaker("1");
  const RawEmbedding entry(foundation::UUID(), axis(3), {});
  one.rawEmbeddings.push_back(entry);
  // The entry was added to a copy, so this upsert is what puts it into the manager.
  m.upsertSpeaker(one);
  const auto mainBefore = m.getSpeaker("1")->currentEmbedding;
  // To itself: true and the history unchanged.
  EXPECT_TRUE(m.reassignSegment(entry.segmentId, "1", "1"));
  EXPECT_EQ(m.getSpeaker("1")->rawEmbeddings.size(), 1u);
  EXPECT_FALSE(m.reassignSegment(entry.segmentId, "2", "1"));
  EXPECT_TRUE(log.contains("SpeakerManager",
                           "Segment " + entry.segmentId.uuidString() + " not found in speaker 2"));
  EXPECT_FALSE(m.reassignSegment(entry.segmentId, "1", "nobody"));
  EXPECT_TRUE(log.contains("SpeakerManager", "One or both speakers not found: from=1, to=nobody"));
  EXPECT_TRUE(m.reassignSegment(entry.segmentId, "1", "2"));
  EXPECT_TRUE(m.getSpeaker("1")->rawEmbeddings.empty());
  EXPECT_EQ(m.getSpeaker("2")->rawEmbeddings.size(), 1u);
  // Moving the last segment away empties the history of speaker 1 but does not recompute its main
  // embedding.
  EXPECT_EQ(m.getSpeaker("1")->currentEmbedding, mainBefore);
}

TEST(SpeakerManagerMaintenance, GlobalStatistics) {
  LogLines log;
  auto m = manager();
  const auto empty = m.getGlobalSpeakerStats();
  EXPECT_EQ(empty.totalSpeakers, 0);
  EXPECT_TRUE(log.of("SpeakerManager").empty());
  m.upsertSpeaker("a", std::nullopt, axis(0), 1.25f, {}, 5, std::nullopt, std::nullopt, false);
  m.upsertSpeaker("b", std::nullopt, axis(0), 2.0f, {}, 25, std::nullopt, std::nullopt, false);
  log.clear();
  const auto stats = m.getGlobalSpeakerStats();
  // Confidence is the mean update count over 10: (5 + 25) / 2 / 10 = 1.5. The returned value is
  // capped at 1 while the log shows it uncapped. The cap applies to the mean, since capping each
  // speaker first would give 0.75.
  EXPECT_EQ(stats.averageConfidence, 1.0f);
  EXPECT_FLOAT_EQ(stats.totalDuration, 3.25f);
  EXPECT_TRUE(log.contains("SpeakerManager",
                           "Global stats - Speakers: 2, Duration: 3.2s, Avg confidence: 1.50, "
                           "With history: 0"));
  // The upserts replace the counts instead of adding to them: (2 + 4) / 2 / 10 = 0.3.
  m.upsertSpeaker("a", std::nullopt, axis(0), 1, {}, 2, std::nullopt, std::nullopt, false);
  m.upsertSpeaker("b", std::nullopt, axis(0), 1, {}, 4, std::nullopt, std::nullopt, false);
  EXPECT_FLOAT_EQ(m.getGlobalSpeakerStats().averageConfidence, 0.3f);
}

}  // namespace
}  // namespace speaker_manager_test
