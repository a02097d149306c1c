/*
 * Checks how AudioStream gathers written samples into chunks and hands them to a bound callback or
 * to a caller that pulls them. counting() makes each sample's value tell its position in the
 * input, so the first and last value of a chunk show which stretch it covers. run() groups the
 * deliveries by the write that caused them, which lets the strategy tests compare whole schedules.
 * The later tests cover time stamps, consumption, throwing callbacks, format conversion and
 * background delivery.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "Shared/Audio/AudioStream.h"

namespace drovan {
namespace {

using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

// Integers of this size are exact as floats, so the tests can compare them with ==.
std::vector<float> counting(int from, int count) {
  std::vector<float> v(count);
  std::iota(v.begin(), v.end(), static_cast<float>(from));
  return v;
}

// One delivered chunk, reduced to its end values, length and start time in seconds.
struct Delivered {
  float first, last;
  std::size_t size;
  double start;
  bool operator==(const Delivered&) const = default;
};

// Lets GoogleTest print readable chunks on a mismatch. It has to sit in the namespace of Delivered
// to be found.
std::ostream& operator<<(std::ostream& os, const Delivered& d) {
  return os << "[" << d.first << ".." << d.last << " n=" << d.size << " t=" << d.start << "]";
}

// Writes `writes` blocks of 8000 counting samples (time stamps omitted) and records each
// delivery after each write.
std::vector<std::vector<Delivered>> run(AudioStream& stream, int writes, int block = 8000) {
  std::vector<std::vector<Delivered>> perWrite;
  // Points at the list of the write in progress. The callback runs inside write(), so this must be
  // set before each call. The bound callback refers to locals of this function: bind another
  // before writing to the stream again after run() returns.
  std::vector<Delivered>* current = nullptr;
  stream.bind([&](const std::vector<float>& chunk, double start) {
    current->push_back({chunk.front(), chunk.back(), chunk.size(), start});
  });
  for (int w = 0; w < writes; ++w) {
    perWrite.emplace_back();
    // Taken anew each time, because emplace_back() can move the lists and leave an older pointer
    // dangling.
    current = &perWrite.back();
    const auto samples = counting(w * block, block);
    stream.write(samples);
  }
  return perWrite;
}

TEST(AudioStreamTest, SizesAndConfigurationErrors) {
  // Without a skip the stream advances by a whole chunk, so nothing overlaps.
  AudioStream plain(1.0);
  EXPECT_EQ(plain.chunkSize(), 16000);
  EXPECT_EQ(plain.skipSize(), 16000);
  EXPECT_EQ(plain.overlapSize(), 0);
  EXPECT_DOUBLE_EQ(plain.chunkOverlap(), 0);
  // Returns the code of the error that `make` throws, or empty when construction succeeds. The
  // return statements must all have the same optional type for the lambda to compile.
  const auto code = [](auto make) {
    try {
      make();
    } catch (const AudioStreamError& e) {
      return std::optional(e.errorCase());
    }
    return std::optional<AudioStreamError::Code>();
  };
  // A skip must be above zero and no longer than the chunk: 0.0 and 1.5 lie on either side of the
  // range for a chunk of 1.0.
  EXPECT_EQ(code([] { AudioStream(1.0, 0.0); }), AudioStreamError::Code::invalidChunkSkip);
  EXPECT_EQ(code([] { AudioStream(1.0, 1.5); }), AudioStreamError::Code::invalidChunkSkip);
  // 0.00001 s at 16000 Hz is 0.16 of a sample, so the chunk would be empty.
  EXPECT_EQ(code([] { AudioStream(0.00001); }), AudioStreamError::Code::invalidChunkDuration);
  // A buffer of 0.5 s can never hold a chunk of 1.0 s.
  EXPECT_EQ(code([] {
              AudioStream(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk,
                          16000, 0.5);
            }),
            AudioStreamError::Code::bufferTooSmall);
  EXPECT_EQ(code([] { AudioStream(1.0, 0.5); }), std::nullopt);
}

TEST(AudioStreamTest, StartupStrategiesShapeTheFirstChunks) {
  // Each inner list belongs to one write of 8000 samples, half a chunk. After the first write
  // waitForFullChunk delivers nothing, startSilent puts 8000 zeros in front so that the chunk
  // starts at -0.5 s, and rampUpChunkSize delivers a short chunk of 8000. From the second write
  // on, all three agree.
  const struct {
    Startup startup;
    std::vector<std::vector<Delivered>> expected;
  } table[] = {
      {Startup::waitForFullChunk,
       {{}, {{0, 15999, 16000, 0.0}}, {{8000, 23999, 16000, 0.5}}, {{16000, 31999, 16000, 1.0}}}},
      {Startup::startSilent,
       {{{0, 7999, 16000, -0.5}},
        {{0, 15999, 16000, 0.0}},
        {{8000, 23999, 16000, 0.5}},
        {{16000, 31999, 16000, 1.0}}}},
      {Startup::rampUpChunkSize,
       {{{0, 7999, 8000, 0.0}},
        {{0, 15999, 16000, 0.0}},
        {{8000, 23999, 16000, 0.5}},
        {{16000, 31999, 16000, 1.0}}}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(static_cast<int>(row.startup));
    AudioStream stream(1.0, 0.5, 0.0, Chunking::useFixedSkip, row.startup);
    EXPECT_EQ(run(stream, 4), row.expected);
  }
}

TEST(AudioStreamTest, OneLargeWriteByChunkingStrategy) {
  // One write of 40000 samples is 2.5 s. The fixed skip delivers the chunks from 16000 and 24000,
  // so the first 16000 samples reach no callback; useMostRecent delivers just the last chunk.
  AudioStream fixed(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk);
  EXPECT_EQ(run(fixed, 1, 40000), (std::vector<std::vector<Delivered>>{
                                      {{16000, 31999, 16000, 1.0}, {24000, 39999, 16000, 1.5}}}));
  AudioStream recent(1.0, 0.5, 0.0, Chunking::useMostRecent, Startup::waitForFullChunk);
  EXPECT_EQ(run(recent, 1, 40000),
            (std::vector<std::vector<Delivered>>{{{24000, 39999, 16000, 1.5}}}));
}

TEST(AudioStreamTest, TimeStampsInsertSilenceOrOverwrite) {
  AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk);
  // The stamp is the time at which the block ends: 8000 samples ending at 0.5 s start at 0. Values
  // count from 1, so that a zero in the chunk can only be inserted silence.
  stream.write(counting(1, 8000), 0.5);
  // Ends 100 samples later than expected: 100 zeros go in first.
  stream.write(counting(10001, 7900), 1.0);
  auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk[7999], 8000.0f);
  EXPECT_EQ(chunk->chunk[8000], 0.0f);
  EXPECT_EQ(chunk->chunk[8099], 0.0f);
  EXPECT_EQ(chunk->chunk[8100], 10001.0f);
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.0);

  AudioStream back(1.0);
  back.write(counting(1, 8000), 0.5);
  // Ends 100 samples before the expected end: the newest 100 are overwritten.
  back.write(counting(20001, 8100), 1.0);
  auto c = back.readChunkIfAvailable();
  ASSERT_TRUE(c);
  // 8100 samples ending at 1.0 s (position 16000) begin at position 7900. Index 7899 is thus the
  // last old value, and the chunk ends with 20001 + 8099 = 28100.
  EXPECT_EQ(c->chunk[7899], 7900.0f);
  EXPECT_EQ(c->chunk[7900], 20001.0f);
  EXPECT_EQ(c->chunk[15999], 28100.0f);
}

TEST(AudioStreamTest, DeliveryRulesForCallbacksAndPulls) {
  AudioStream stream(0.5, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk);
  stream.write(counting(0, 8000));
  // With no callback bound, the finished chunk waits in the stream.
  EXPECT_TRUE(stream.hasNewChunk());
  int calls = 0;
  stream.bind([&](const std::vector<float>&, double) { ++calls; });
  stream.write(std::vector<float>{});  // an empty write delivers nothing, even when ready
  EXPECT_EQ(calls, 0);
  // Unbinding inside the callback stops the loop after that chunk.
  stream.bind([&](const std::vector<float>&, double) {
    ++calls;
    stream.unbind();
  });
  stream.write(counting(8000, 16000));  // the buffer holds two chunks now
  EXPECT_EQ(calls, 1);
  const auto pulled = stream.readChunkIfAvailable();
  ASSERT_TRUE(pulled);
  // The callback took one chunk before it unbound itself, and the pull gets the one left, starting
  // at 16000 / 16000 = 1.0 s.
  EXPECT_EQ(pulled->chunk.front(), 16000.0f);
  EXPECT_DOUBLE_EQ(pulled->chunkStartTime, 1.0);
  // Had the function run, its 0 would still make a non-empty optional, so a false result means
  // that no chunk was available.
  EXPECT_FALSE(stream.withChunkIfAvailable([](std::vector<float>, double) { return 0; }));
  stream.write(counting(24000, 8000));
  const auto sum = stream.withChunkIfAvailable([](std::vector<float> chunk, double start) {
    return chunk.front() + static_cast<float>(start);
  });
  ASSERT_TRUE(sum);
  EXPECT_FLOAT_EQ(*sum, 24000.0f + 1.5f);
  // Reading through withChunkIfAvailable() consumes the chunk as well.
  EXPECT_FALSE(stream.readChunkIfAvailable());

  // A failing callback fails the write; the chunk is gone, the rest waits.
  AudioStream failing(0.5);
  failing.bind([](const std::vector<float>&, double) { throw std::runtime_error("consumer"); });
  // 16000 samples make two chunks. The callback throws on the first, and the exception passes out
  // of write() before the second is delivered.
  EXPECT_THROW(failing.write(counting(0, 16000)), std::runtime_error);
  failing.unbind();
  auto next = failing.readChunkIfAvailable();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->chunk.front(), 8000.0f);
}

TEST(AudioStreamTest, BuffersAreConvertedToTheStreamFormat) {
  AudioStream stream(0.1, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk,
                     16000);
  avf::AVAudioPCMBuffer stereo(avf::AVAudioFormat(48000, 2), 4800);
  stereo.setFrameLength(4800);
  // Opposite signs tell the cases apart: a mix of both channels would give 0, the second channel
  // -0.5.
  for (int i = 0; i < 4800; ++i) {
    stereo.floatChannelData()[0][i] = 0.5f;
    stereo.floatChannelData()[1][i] = -0.5f;
  }
  stream.write(stereo);
  auto chunk = stream.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  // 4800 frames at 48000 Hz last 0.1 s, which is 1600 samples at 16000 Hz.
  EXPECT_EQ(chunk->chunk.size(), 1600u);
  EXPECT_NEAR(chunk->chunk[800], 0.5f, 0.01f);  // the first channel
}

}  // namespace
}  // namespace drovan

namespace drovan {
namespace {

TEST(AudioStreamTest, BackgroundCallbacksReceiveEveryChunk) {
  // Declared outside the stream's scope, because background callbacks may use the mutex and the
  // vector until the stream's destructor returns.
  std::mutex mutex;
  std::vector<double> starts;
  {
    AudioStream stream(0.5);
    stream.bind(0, [&](std::vector<float> chunk, double start) {
      std::lock_guard lock(mutex);
      EXPECT_EQ(chunk.size(), 8000u);
      starts.push_back(start);
    });
    stream.write(counting(0, 16000));
  }  // the stream waits for its background callbacks
  // No lock is needed once the stream is gone. The comparison also requires the callbacks to have
  // run in chunk order.
  EXPECT_EQ(starts, (std::vector<double>{0.0, 0.5}));
}

}  // namespace
}  // namespace drovan
