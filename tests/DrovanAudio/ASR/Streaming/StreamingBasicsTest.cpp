/*
 * Exercises the small building blocks under the streaming recognizers: vocabulary loading and
 * decoding, padding of leftover audio, creation and lookup of encoder caches, and the actor base
 * that serializes calls. The parts are tested separately. Several checks concern what remains
 * after a refusal or an exception, such as a buffer still holding its samples or an actor that can
 * be called again.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "ASR/Streaming/EncoderCacheManager.h"
#include "ASR/Streaming/StreamingAsrUtils.h"
#include "ASR/Tokenization/Tokenizer.h"
#include "ASR/Types/ASRError.h"
#include "coreml/MLDictionaryFeatureProvider.h"
#include "coreml/MLMultiArray.h"
#include "dispatch/CheckedActor.h"
#include "foundation/TemporaryDirectory.h"

namespace drovan {
namespace {

using coreml::MLMultiArrayDataType;

// The unnamed stream closes at the end of its statement, so the file is complete before its path
// is handed to a reader.
std::filesystem::path writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(TokenizerTest, KeysDecodingAndTrimming) {
  foundation::TemporaryDirectory dir;
  // Of these 15 keys, five give no id: "a", the empty key, "8e1", "9a" and the number too long for
  // an integer. "+7" and "007" both parse to 7, so ten usable keys become nine ids; the two carry
  // the same piece, so the result does not depend on which one is kept.
  const auto path = writeFile(dir.path() / "vocab.json",
                              R"({"0": "\u2581hello", "1": "\u2581world", "a": "x", "": "y",
                                  "+7": "seven", "-3": "minus", "007": "seven", "8e1": "z",
                                  "9a": "z", "20": "\u2581\u2581b\u2581", "21": "c",
                                  "22": "\u2581\u2581d", "23": "\n", "24": "\u00a0\t",
                                  "99999999999999999999": "overflow"})");
  const Tokenizer tokenizer(path);
  std::set<Tokenizer::Id> ids;
  for (const auto& [id, piece] : tokenizer.vocabulary()) ids.insert(id);
  EXPECT_EQ(ids, (std::set<Tokenizer::Id>{0, 1, 7, -3, 20, 21, 22, 23, 24}));
  EXPECT_EQ(tokenizer.vocab().size(), 15u);

  // Pieces are joined with U+2581 turned into a space, then the ends are trimmed: id 20 is two
  // spaces, b and a space, and comes out as b. Spaces inside the text stay. Tabs and no-break
  // spaces are trimmed, a line feed is not, and the unknown id 5000 adds nothing.
  const std::vector<std::pair<std::vector<int>, std::string>> cases = {
      {{0, 1}, "hello world"},
      {{}, ""},
      {{5000}, ""},
      {{20}, "b"},
      {{21, 22}, "c  d"},
      {{1, 23}, "world\n"},
      {{24, 0, 24}, "hello"},
      {{-3, 7}, "minusseven"},
  };
  for (const auto& [input, text] : cases) EXPECT_EQ(tokenizer.decode(input), text);
  EXPECT_EQ(tokenizer.piece(1), "\u2581world");
  EXPECT_EQ(tokenizer.rawToken(99), std::nullopt);
}

TEST(TokenizerTest, RefusesFilesThatAreNotVocabularies) {
  foundation::TemporaryDirectory dir;
  EXPECT_ANY_THROW(Tokenizer(dir.path() / "missing.json"));
  EXPECT_ANY_THROW(Tokenizer(writeFile(dir.path() / "bad.json", "{\"0\": ")));
  // Well-formed JSON of the wrong shape: an array at the top, then a number and an object in place
  // of a piece.
  for (const char* text : {"[\"a\"]", "{\"0\": 5}", "{\"0\": {\"x\": \"y\"}}"}) {
    try {
      Tokenizer(writeFile(dir.path() / "v.json", text));
      ADD_FAILURE() << text;
    } catch (const ASRError& e) {
      EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed) << text;
    }
  }
}

TEST(StreamingAsrUtilsTest, RemainingAudioIsOnePaddedChunk) {
  std::vector<std::vector<float>> calls;
  const auto record = [&](std::span<const float> chunk) {
    calls.emplace_back(chunk.begin(), chunk.end());
  };
  std::vector<float> buffer;
  EXPECT_FALSE(StreamingAsrUtils::processRemainingAudio(buffer, 2560, record));
  EXPECT_TRUE(calls.empty());

  buffer.assign(100, 0.5f);
  EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(buffer, 2560, record));
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 2560u);
  EXPECT_EQ(calls[0][99], 0.5f);
  EXPECT_EQ(calls[0][100], 0.0f);
  EXPECT_TRUE(buffer.empty());

  buffer.assign(6000, 1.0f);
  EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(buffer, 2560, record));
  EXPECT_EQ(calls.back().size(), 2560u);
  EXPECT_TRUE(buffer.empty());

  // Padding is done in the caller's buffer before the callback runs, and clearing comes after it
  // returns. When the callback throws, the 10 samples are therefore still there, padded to 64.
  buffer.assign(10, 1.0f);
  EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(
                   buffer, 64, [](std::span<const float>) { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(buffer.size(), 64u);

  std::vector<int> ids = {1, 2};
  int chunks = 3;
  StreamingAsrUtils::resetSharedState(buffer, ids, chunks);
  EXPECT_TRUE(buffer.empty() && ids.empty() && chunks == 0);
}

TEST(EncoderCacheManagerTest, ZeroCachesAndExtraction) {
  auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
  EXPECT_EQ(caches.channel->count(), 609280);
  EXPECT_EQ(caches.time->count(), 69632);
  EXPECT_EQ(caches.len->count(), 1);
  EXPECT_EQ(caches.channel->dataType(), MLMultiArrayDataType::float32);
  EXPECT_EQ(caches.len->dataType(), MLMultiArrayDataType::int32);
  const auto values = caches.channel->toFloats();
  EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return v == 0; }));
  EXPECT_EQ(caches.len->number(0), 0);

  auto zeros = EncoderCacheManager::createZeroArray({1, 128, 16}, MLMultiArrayDataType::float32);
  EXPECT_EQ(zeros->count(), 2048);
  // A shape the arrays refuse passes its error on; a 0 dimension is an empty array.
  EXPECT_ANY_THROW(EncoderCacheManager::createZeroArray({1, -1}, MLMultiArrayDataType::float32));
  EXPECT_EQ(EncoderCacheManager::createZeroArray({1, 0}, MLMultiArrayDataType::float32)->count(),
            0);
  EXPECT_ANY_THROW(EncoderCacheManager::createInitialCaches({{1}, {-2}, {1}}));

  // With just "ch" present, that cache comes back as the same array object, while the absent names
  // give null pointers instead of an error.
  coreml::MLDictionaryFeatureProvider output(
      std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"ch", zeros}});
  const auto found = EncoderCacheManager::extractCachesFromOutput(output, "ch", "t", "l");
  EXPECT_EQ(found.channel, zeros);
  EXPECT_EQ(found.time, nullptr);
  EXPECT_EQ(found.len, nullptr);
}

class Counter : dispatch::CheckedActor {
 public:
  // The callback runs within the isolated section before the increment, so an exception thrown
  // from it leaves the count as it was.
  int add(const std::function<void()>& inside) {
    return isolated([&] {
      inside();
      return ++count_;
    });
  }

 private:
  int count_ = 0;
};

TEST(CheckedActorTest, CallBackFromInsideIsAnErrorNotADeadlock) {
  Counter counter;
  EXPECT_THROW(counter.add([&] { counter.add([] {}); }), dispatch::DispatchError);
  // The failed inner call left the actor usable, from this thread and others.
  EXPECT_EQ(counter.add([] {}), 1);
  // This call makes the count 2, and join() orders it before the last add, which therefore returns
  // 3.
  std::thread other([&] { counter.add([] {}); });
  other.join();
  EXPECT_EQ(counter.add([] {}), 3);
}

}  // namespace
}  // namespace drovan
