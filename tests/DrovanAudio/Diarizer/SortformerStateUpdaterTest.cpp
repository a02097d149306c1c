#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "Diarizer/Sortformer/SortformerError.h"
#include "Diarizer/Sortformer/SortformerStateUpdater.h"

namespace sortformer_state_updater_test {
namespace {

using drovan::SortformerConfig;
using drovan::SortformerError;
using drovan::SortformerStateUpdater;
using drovan::SortformerStreamingState;

constexpr std::int64_t kDims = SortformerConfig::preEncoderDims;
constexpr std::int64_t kSlots = SortformerConfig::numSpeakers;

// `frames` embedding frames, every value of frame f being base + f.
std::vector<float> embeddings(std::int64_t frames, float base = 1.0f) {
  std::vector<float> out(static_cast<std::size_t>(frames * kDims));
  for (std::int64_t f = 0; f < frames; ++f) {
    std::fill_n(out.begin() + f * kDims, kDims, base + float(f));
  }
  return out;
}

// Probabilities 0..1 numbered by position, so slices are recognisable.
std::vector<float> numbered(std::int64_t frames) {
  std::vector<float> out(static_cast<std::size_t>(frames * kSlots));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = float(i) / 10000.0f;
  return out;
}

std::vector<float> slice(const std::vector<float>& v, std::size_t from, std::size_t to) {
  return {v.begin() + from, v.begin() + to};
}

TEST(SortformerStateUpdater, FirstChunksSplitCoreAndRightContext) {
  const auto& config = SortformerConfig::defaultConfig();
  const SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  const auto preds = numbered(13);
  const auto first = updater.streamingUpdate(state, embeddings(13), preds, 0, 7);
  EXPECT_EQ(first.confirmed, slice(preds, 0, 24));
  EXPECT_EQ(first.tentative, slice(preds, 24, 52));
  EXPECT_EQ(first.confirmedFrameCount(), 6);
  EXPECT_EQ(first.tentativeFrameCount(), 7);
  EXPECT_EQ(state.fifoLength, 6);
  EXPECT_EQ(state.fifo, slice(embeddings(13), 0, 6 * kDims));
  EXPECT_EQ(state.spkcacheLength, 0);
  EXPECT_FALSE(state.spkcachePreds);

  // The second chunk has a left context and sees the FIFO frames first.
  const auto preds2 = numbered(6 + 14);
  const auto second = updater.streamingUpdate(state, embeddings(14, 100), preds2, 1, 7);
  EXPECT_EQ(second.confirmed, slice(preds2, 28, 52));
  EXPECT_EQ(*state.fifoPreds, [&] {
    auto expected = slice(preds2, 0, 24);  // refreshed
    expected.insert(expected.end(), preds2.begin() + 28, preds2.begin() + 52);
    return expected;
  }());
  EXPECT_EQ(state.fifo[6 * kDims], 101.0f);  // the core starts after one left-context frame
}

TEST(SortformerStateUpdater, FifoOverflowsAtFortyTwoFrames) {
  const auto& config = SortformerConfig::defaultConfig();
  const SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  for (int chunk = 0; chunk < 7; ++chunk) {
    const std::int64_t frames = state.spkcacheLength + state.fifoLength + 14;
    std::vector<float> preds(static_cast<std::size_t>(frames * kSlots), 0.9f);
    updater.streamingUpdate(state, embeddings(14), preds, 1, 7);
    if (chunk < 6) {
      EXPECT_EQ(state.fifoLength, 6 * (chunk + 1));
      EXPECT_EQ(state.spkcacheLength, 0);
    }
  }
  EXPECT_EQ(state.fifoLength, 11);
  EXPECT_EQ(state.spkcacheLength, 31);
  EXPECT_EQ(state.spkcache.size(), std::size_t(31 * kDims));
  EXPECT_FALSE(state.spkcachePreds);  // created only when the cache first overflows
  EXPECT_EQ(state.silenceFrameCount, 0);
}

// The first cache overflow: probabilities from this run's output plus the popped frames;
// the compressed cache is 188 frames with each speaker's 3 silence slots at the end of its
// group. A popped frame whose probabilities sum to exactly the threshold is not silent.
TEST(SortformerStateUpdater, FirstCompressionKeepsQuotasAndSilenceSlots) {
  const auto& config = SortformerConfig::defaultConfig();
  const SortformerStateUpdater updater(config);
  SortformerStreamingState state(config);
  state.spkcache = embeddings(180);
  state.spkcacheLength = 180;
  state.fifo = std::vector<float>(40 * kDims, 0.5f);
  state.fifo[5 * kDims] = 10.0f;  // the frame at the threshold: kept out of the mean
  state.fifoLength = 40;
  state.fifoPreds = std::vector<float>(40 * kSlots, 0.0f);

  std::vector<float> preds((180 + 40 + 14) * kSlots, 0.0f);
  for (std::int64_t f = 0; f < 180; ++f) preds[f * kSlots + f % kSlots] = 0.9f;
  preds[(180 + 5) * kSlots] = 0.2f;
  updater.streamingUpdate(state, embeddings(14), preds, 1, 7);

  EXPECT_EQ(state.fifoLength, 15);
  EXPECT_EQ(state.silenceFrameCount, 30);
  EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(kDims, 0.5f));
  ASSERT_EQ(state.spkcacheLength, 188);
  ASSERT_EQ(state.spkcache.size(), std::size_t(188 * kDims));
  const auto& probs = *state.spkcachePreds;
  ASSERT_EQ(probs.size(), std::size_t(188 * kSlots));
  // Walk the groups: speech frames of speaker k in time order, then its 3 silence slots.
  std::int64_t slot = 0;
  for (std::int64_t k = 0; k < kSlots; ++k) {
    float lastFrame = 0;
    std::int64_t speech = 0;
    while (slot < 188 && probs[slot * kSlots + k] > 0.5f) {
      const float frameValue = state.spkcache[slot * kDims] - 1.0f;
      EXPECT_EQ(std::int64_t(frameValue) % kSlots, k);
      EXPECT_GT(frameValue + 1, lastFrame);
      lastFrame = frameValue + 1;
      ++slot;
      ++speech;
    }
    EXPECT_GE(speech, 33);  // at least the strongly boosted quota
    for (int s = 0; s < 3; ++s, ++slot) {
      EXPECT_EQ(state.spkcache[slot * kDims], 0.5f) << "slot " << slot;
      for (std::int64_t j = 0; j < kSlots; ++j) EXPECT_EQ(probs[slot * kSlots + j], 0.0f);
    }
  }
  EXPECT_EQ(slot, 188);
}

// A 16-frame cache (quota 1: no strong boost, one weakly boosted frame per speaker) over 17
// frames, built so that both tie rules decide what stays.
struct SmallCache {
  SortformerConfig config =
      SortformerConfig::make(std::nullopt, SortformerConfig::ModelPrecision::fp16, 6, 1, 7, 40, 16,
                             31, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
  SortformerStreamingState state{config};
  std::vector<float> probs = std::vector<float>(17 * kSlots, 0.0f);

  void set(std::int64_t frame, std::int64_t speaker, float p) {
    probs[frame * kSlots + speaker] = p;
  }
  // The frame each of the 16 slots took (-1 for the silence embedding).
  std::vector<std::int64_t> compress() {
    state.spkcache = embeddings(17);
    state.spkcacheLength = 17;
    state.spkcachePreds = probs;
    state.meanSilenceEmbedding.assign(kDims, -7.0f);
    SortformerStateUpdater(config).compressSpeakerCache(state);
    std::vector<std::int64_t> frames;
    for (std::int64_t s = 0; s < 16; ++s) {
      const float v = state.spkcache[s * kDims];
      frames.push_back(v == -7.0f ? -1 : std::int64_t(v) - 1);
    }
    return frames;
  }
};

TEST(SortformerStateUpdater, CompressionTieBreaks) {
  // Boosting: speaker 0's frames 2 and 5 score the same; only the earlier is boosted, and
  // only the boosted one beats speaker 1's unboosted frame 8.
  SmallCache boost;
  boost.set(7, 1, 0.95f);
  boost.set(8, 1, 0.95f);
  boost.set(2, 0, 0.9f);
  boost.set(5, 0, 0.9f);
  boost.set(9, 2, 0.9f);
  EXPECT_EQ(boost.compress(), (std::vector<std::int64_t>{2, -1, -1, -1, 7, 8, -1, -1, -1, 9, -1, -1,
                                                         -1, -1, -1, -1}));

  // Selection: speaker 0's frame 4 and speaker 1's frame 3 tie for the last place; the lower
  // speaker-major position (speaker 0) wins although its frame is later.
  SmallCache place;
  place.set(0, 0, 0.95f);
  place.set(4, 0, 0.9f);
  place.set(1, 1, 0.95f);
  place.set(3, 1, 0.9f);
  place.set(9, 2, 0.95f);
  EXPECT_EQ(place.compress(), (std::vector<std::int64_t>{0, 4, -1, -1, -1, 1, -1, -1, -1, 9, -1, -1,
                                                         -1, -1, -1, -1}));
}

// A speaker without any usable frame keeps only its silence slots, and the places nobody
// could fill come last, with the silence embedding and zero probabilities.
TEST(SortformerStateUpdater, AllMaskedSpeakerAndLeftoverSlots) {
  SmallCache cache;
  cache.set(3, 1, 0.9f);
  cache.set(6, 3, 0.4f);  // below 0.5: masked
  const auto frames = cache.compress();
  EXPECT_EQ(frames, (std::vector<std::int64_t>{-1, -1, -1, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                               -1, -1, -1}));
  const auto& probs = *cache.state.spkcachePreds;
  EXPECT_EQ(probs[3 * kSlots + 1], 0.9f);
  EXPECT_EQ(std::accumulate(probs.begin(), probs.end(), 0.0f), 0.9f);
  EXPECT_EQ(cache.state.spkcacheLength, 16);
}

TEST(SortformerStateUpdater, ShortOutputsAreRefusedWithTheirLengths) {
  const auto& config = SortformerConfig::defaultConfig();
  const SortformerStateUpdater updater(config);
  struct Case {
    std::size_t preds;
    const char* message;
  };
  const Case cases[] = {
      {51,
       "Insufficient preds length: Not enough predictions for tentative predictions in "
       "streaming update: 52 > 51"},
      {20,
       "Insufficient preds length: Not enough predictions for chunk in streaming update: "
       "24 > 20"},
  };
  for (const auto& c : cases) {
    SortformerStreamingState state(config);
    try {
      updater.streamingUpdate(state, embeddings(13), std::vector<float>(c.preds, 0.5f), 0, 7);
      ADD_FAILURE() << "accepted " << c.preds << " predictions";
    } catch (const SortformerError& e) {
      EXPECT_EQ(e.description(), c.message);
      EXPECT_EQ(state.fifoLength, 0);
    }
  }
  SortformerStreamingState state(config);
  updater.streamingUpdate(state, embeddings(13), std::vector<float>(52, 0.5f), 0, 7);
  try {
    updater.streamingUpdate(state, embeddings(14), std::vector<float>(23, 0.5f), 1, 7);
    ADD_FAILURE() << "a FIFO without predictions was accepted";
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.description(),
              "Insufficient preds length: Not enough predictions for FIFO in streaming update: "
              "24 > 23");
  }
  // Contexts larger than the chunk are an invalid state, not a read before its start.
  try {
    updater.streamingUpdate(state, embeddings(5), std::vector<float>(100, 0.5f), 1, 7);
    ADD_FAILURE() << "a chunk shorter than its contexts was accepted";
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.errorCase(), SortformerError::Case::invalidState);
  }
  EXPECT_EQ(SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f, -1e30f}),
            (std::vector<float>{0.5f, 0.0f}));
}

}  // namespace
}  // namespace sortformer_state_updater_test
