/*
 * Pins down how a speaker record keeps its main embedding in step with a history of raw ones, and
 * how records are merged, snapshotted and written as JSON. The tests feed in one-hot vectors,
 * which have length 1 and are orthogonal to each other, so expected means can be worked out by
 * hand. Some go through addRawEmbedding and updateMainEmbedding with their checks; others push
 * straight into rawEmbeddings to set up a history of a chosen size or shape without triggering an
 * update.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <unordered_set>

#include "Diarizer/Speakers/Speaker.h"
#include "foundation/JsonError.h"

namespace speaker_test {
namespace {

using drovan::l2Normalized;
using drovan::RawEmbedding;
using drovan::SendableSpeaker;
using drovan::Speaker;

// Index i must be below n, since v[i] is not checked. The value is also the length of the vector.
std::vector<float> axis(std::size_t n, std::size_t i, float value = 1.0f) {
  std::vector<float> v(n, 0.0f);
  v[i] = value;
  return v;
}

// A larger secondsAgo means an older entry, and a negative one lies in the future. The tests rely
// on default-constructed UUIDs being distinct, so that an entry can be recognised by its
// segmentId.
RawEmbedding raw(std::vector<float> v, int secondsAgo = 0) {
  return RawEmbedding(foundation::UUID(), v,
                      std::chrono::system_clock::now() - std::chrono::seconds(secondsAgo));
}

TEST(L2Normalized, ScalesByTheReciprocalOfTheNormWithAFloor) {
  EXPECT_TRUE(l2Normalized({}).empty());
  const auto v = l2Normalized(std::vector<float>{3, 4});
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  // With the norm held at a floor, the factor stays finite and 0 times it is 0. Without the floor
  // this would be 0 times infinity, which is NaN.
  EXPECT_EQ(l2Normalized(std::vector<float>{0, 0, 0}), (std::vector<float>{0, 0, 0}));
  // A norm of 1e-13 is below the floor: the vector is scaled by 1e12, not by 1e13.
  const auto tiny = l2Normalized(std::vector<float>{1e-13f, 0});
  EXPECT_NEAR(tiny[0], 0.1f, 1e-6f);
}

TEST(SpeakerRecord, DefaultsAndIdentity) {
  // With neither id nor name given, one generated text of 36 characters serves as both. The vector
  // (3, 4) has norm 5, so it is stored as (0.6, 0.8).
  Speaker anonymous(std::nullopt, std::nullopt, std::vector<float>{3, 4});
  EXPECT_EQ(anonymous.id().size(), 36u);
  EXPECT_EQ(anonymous.id(), anonymous.name);
  for (char c : anonymous.id()) EXPECT_FALSE(c >= 'a' && c <= 'z');
  EXPECT_EQ(anonymous.updateCount, 1);
  EXPECT_TRUE(anonymous.rawEmbeddings.empty());
  EXPECT_FLOAT_EQ(anonymous.currentEmbedding[0], 0.6f);
  EXPECT_EQ(anonymous.createdAt, anonymous.updatedAt);

  Speaker a("7", "Ann", axis(4, 0), 3);
  Speaker b("7", "Bob", axis(4, 1), 9);
  // The two records share only the id and differ in name, vector and duration, so equality goes by
  // id. Equal records must then have equal hashes, or unordered containers would break.
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Speaker>{}(a), std::hash<Speaker>{}(b));
}

TEST(SpeakerRecord, HistoryKeepsFiftyAndIgnoresLowEnergy) {
  Speaker s("1", std::nullopt, axis(4, 0));
  std::vector<foundation::UUID> ids;
  for (int i = 0; i < 51; ++i) {
    auto r = raw(axis(4, i % 4));
    ids.push_back(r.segmentId);
    s.addRawEmbedding(r);
  }
  // The 51st entry pushes out the oldest, ids[0], which leaves ids[1] at the front and ids[50] at
  // the back.
  ASSERT_EQ(s.rawEmbeddings.size(), 50u);
  EXPECT_EQ(s.rawEmbeddings.front().segmentId, ids[1]);
  EXPECT_EQ(s.rawEmbeddings.back().segmentId, ids[50]);

  // Squares summing to exactly 0.01 (or nothing) change nothing at all.
  for (const auto& v : {std::vector<float>(4, 0.0f), std::vector<float>{0.06f, 0.08f, 0, 0}}) {
    // The second vector gives 0.0036 + 0.0064 = 0.01, so the energy must lie above the limit, not
    // on it. The refusal has to come before any field is written, and the copy shows whether one
    // was.
    const Speaker before = s;
    s.addRawEmbedding(RawEmbedding::restored(foundation::UUID(), v, {}));
    s.updateMainEmbedding(5, v, foundation::UUID(), 0.9f);
    EXPECT_EQ(s.rawEmbeddings.size(), before.rawEmbeddings.size());
    EXPECT_EQ(s.duration, before.duration);
    EXPECT_EQ(s.updatedAt, before.updatedAt);
    EXPECT_EQ(s.updateCount, before.updateCount);
  }
}

TEST(SpeakerRecord, RecalculationAveragesEntriesOfTheFirstLength) {
  Speaker s("1", std::nullopt, axis(256, 5));
  // The first entry sets the length to 256, so the one with 192 values is left out of both sum and
  // count. The mean is 0.5 at indexes 0 and 2, with norm sqrt(0.5), and 0.5 / sqrt(0.5) =
  // sqrt(0.5).
  s.rawEmbeddings.push_back(raw(axis(256, 0)));
  s.rawEmbeddings.push_back(raw(axis(192, 1)));
  s.rawEmbeddings.push_back(raw(axis(256, 2)));
  s.recalculateMainEmbedding();
  ASSERT_EQ(s.currentEmbedding.size(), 256u);
  EXPECT_FLOAT_EQ(s.currentEmbedding[0], std::sqrt(0.5f));
  EXPECT_FLOAT_EQ(s.currentEmbedding[1], 0.0f);
  EXPECT_FLOAT_EQ(s.currentEmbedding[2], std::sqrt(0.5f));
}

TEST(SpeakerRecord, UpdateBlendsOrSkipsTheBlendOnALengthMismatch) {
  // The constructor leaves the history empty, so the starting vector (1, 0) is not in it and loses
  // its weight once the mean is retaken.
  Speaker s("1", std::nullopt, axis(2, 0));
  s.updateMainEmbedding(2.0f, std::vector<float>{0, 2}, foundation::UUID(), 0.9f);
  // History holds only the new vector, so the mean is (0, 1); blended with it again.
  EXPECT_NEAR(s.currentEmbedding[1], 1.0f, 1e-6f);
  EXPECT_EQ(s.updateCount, 2);
  EXPECT_FLOAT_EQ(s.duration, 2.0f);

  Speaker mismatch("2", std::nullopt, axis(3, 0));
  mismatch.rawEmbeddings.push_back(raw(axis(3, 0)));
  // A vector of length 2 cannot be blended into one of length 3. The segment still enters the
  // history and counts towards updateCount and duration; only the main embedding keeps its old
  // shape.
  mismatch.updateMainEmbedding(1.0f, std::vector<float>{0, 1}, foundation::UUID(), 0.9f);
  EXPECT_EQ(mismatch.rawEmbeddings.size(), 2u);
  EXPECT_EQ(mismatch.currentEmbedding.size(), 3u);
  EXPECT_EQ(mismatch.updateCount, 2);
  EXPECT_FLOAT_EQ(mismatch.duration, 1.0f);
}

TEST(SpeakerRecord, MergeKeepsOrderOrTheFiftyNewest) {
  auto withHistory = [](const std::string& id, int n, int offset) {
    Speaker s(id, id + "-name", axis(4, 0), 1.5f);
    // Entries get newer as i grows, and a larger offset makes the whole history newer.
    for (int i = 0; i < n; ++i) s.rawEmbeddings.push_back(raw(axis(4, 1), 1000 - offset - i));
    s.updateCount = n;
    return s;
  };
  Speaker a = withHistory("a", 20, 0);
  const Speaker b = withHistory("b", 20, 100);
  const auto firstOfA = a.rawEmbeddings.front().segmentId;
  // Together 40 entries fit under the limit of 50, so b's are appended after a's without sorting.
  // All of b's are newer, so a newest-first sort would have put one of them at the front.
  a.mergeWith(b);
  ASSERT_EQ(a.rawEmbeddings.size(), 40u);
  EXPECT_EQ(a.rawEmbeddings.front().segmentId, firstOfA);
  EXPECT_EQ(a.name, "a-name");
  EXPECT_EQ(a.updateCount, 40);
  EXPECT_FLOAT_EQ(a.duration, 3.0f);

  Speaker c = withHistory("c", 30, 0);
  const Speaker d = withHistory("d", 30, -100);  // older than all of c's
  c.mergeWith(d, std::string("merged"));
  ASSERT_EQ(c.rawEmbeddings.size(), 50u);
  for (std::size_t i = 1; i < 50; ++i) {
    EXPECT_GE(c.rawEmbeddings[i - 1].timestamp, c.rawEmbeddings[i].timestamp);
  }
  // Of 60 entries the newest 50 stay: all 30 of c's and the 20 newest of d's, d[10] to d[29].
  // Sorted newest first, d[10] comes last.
  EXPECT_EQ(c.rawEmbeddings.back().timestamp, d.rawEmbeddings[10].timestamp);
  EXPECT_EQ(c.name, "merged");
}

TEST(SpeakerRecord, RemovingAnUnknownSegmentChangesNothing) {
  Speaker s("1", std::nullopt, axis(4, 0));
  s.addRawEmbedding(raw(axis(4, 1)));
  const auto stamp = s.updatedAt;
  // Two clock readings taken close together can be equal. The pause makes a wrongly renewed stamp
  // visible.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(s.removeRawEmbedding(foundation::UUID()).has_value());
  EXPECT_EQ(s.updatedAt, stamp);
  const auto id = s.rawEmbeddings[0].segmentId;
  EXPECT_TRUE(s.removeRawEmbedding(id).has_value());
  EXPECT_TRUE(s.rawEmbeddings.empty());
  EXPECT_FLOAT_EQ(s.currentEmbedding[1], 1.0f);  // keeps its last value
}

TEST(SendableSpeakerSnapshot, NumericIdsAndANonNegativeFallback) {
  struct Case {
    std::string id;
    std::optional<std::int64_t> expected;
  };
  // The whole text must parse as a signed 64-bit number. A plus sign is accepted but a leading
  // space is not, and 9223372036854775808 is one above the largest value, so it takes the
  // fallback.
  const Case cases[] = {{"7", 7},
                        {"+7", 7},
                        {"-3", -3},
                        {"-9223372036854775808", INT64_MIN},
                        {"speaker-a", std::nullopt},
                        {"9223372036854775808", std::nullopt},
                        {"", std::nullopt},
                        {" 7", std::nullopt}};
  for (const auto& c : cases) {
    Speaker s(c.id, std::nullopt, axis(2, 0));
    const auto snapshot = s.toSendable();
    if (c.expected) {
      EXPECT_EQ(snapshot.id(), *c.expected) << c.id;
    } else {
      EXPECT_GE(snapshot.id(), 0) << c.id;
    }
  }
  Speaker seven("7", std::string(""), axis(2, 0));
  EXPECT_EQ(seven.toSendable().label(), "Speaker #7");
  const SendableSpeaker x(1, "a", 0, {}, {}, {});
  const SendableSpeaker y(1, "b", 0, {}, {}, {});
  // Snapshots with the same id but different names are unequal, unlike Speaker records. Their
  // hashes may still match, because a hash only has to agree for equal values.
  EXPECT_FALSE(x == y);
  EXPECT_EQ(std::hash<SendableSpeaker>{}(x), std::hash<SendableSpeaker>{}(y));
}

TEST(SpeakerRecord, KeyedFormRoundTripsExactlyAndRequiresEveryKey) {
  Speaker s("alice", "Alice", std::vector<float>{3, 4}, 2.5f);
  s.isPermanent = true;
  s.updateCount = 12;
  for (int i = 0; i < 60; ++i) {
    s.rawEmbeddings.push_back(RawEmbedding::restored(foundation::UUID(), {0.5f, 7.0f}, {}));
  }
  const std::string json = s.toJson();
  // Position 0 means the text starts this way, which fixes the key order and the short float form:
  // 0.6, not 0.6000000238.
  EXPECT_EQ(json.find("{\"id\":\"alice\",\"name\":\"Alice\",\"currentEmbedding\":[0.6,0.8]"), 0u)
      << json;
  const Speaker back = Speaker::fromJson(json);
  EXPECT_EQ(back.id(), "alice");
  EXPECT_EQ(back.name, "Alice");
  EXPECT_EQ(back.currentEmbedding, s.currentEmbedding);
  EXPECT_EQ(back.updateCount, 12);
  EXPECT_TRUE(back.isPermanent);
  ASSERT_EQ(back.rawEmbeddings.size(), 60u);  // no capacity on decoding
  EXPECT_EQ(back.rawEmbeddings[3].embedding, (std::vector<float>{0.5f, 7.0f}));
  EXPECT_EQ(back.rawEmbeddings[3].segmentId, s.rawEmbeddings[3].segmentId);
  EXPECT_NEAR(std::chrono::duration<double>(back.createdAt - s.createdAt).count(), 0, 1e-5);

  std::string missing = json;
  // The leading comma goes with the key, so the text stays well-formed JSON and only the missing
  // key can cause the error.
  missing.erase(missing.find(",\"isPermanent\":true"), std::string(",\"isPermanent\":true").size());
  EXPECT_THROW(Speaker::fromJson(missing), foundation::JsonError);
  // The failure names the field that is missing or wrong.
  std::string wrongType = json;
  // 16 is the length of the replaced text. A number in quotes must be refused, not converted.
  wrongType.replace(wrongType.find("\"updateCount\":12"), 16, "\"updateCount\":\"12\"");
  const std::pair<std::string, std::string> cases[] = {{missing, "isPermanent"},
                                                       {wrongType, "updateCount"}};
  for (const auto& [broken, field] : cases) {
    try {
      Speaker::fromJson(broken);
      ADD_FAILURE();
    } catch (const foundation::JsonError& error) {
      EXPECT_NE(error.description().find(field), std::string::npos) << error.description();
    }
  }
}

}  // namespace
}  // namespace speaker_test
