/*
 * Checks the log-mel front end in three ways: whole-segment features against a separate Python
 * computation, streamed features against the whole-segment ones, and the column buffer that
 * gathers the pieces. The streaming check rests on the first, since it takes the offline result as
 * its expected value. Data is laid out bin by bin, 128 rows of one value per frame, so joining
 * chunks means interleaving rows, not concatenating arrays. A stream is fed in pieces and closed
 * by one push flagged final, which releases the frame that still needs padding.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "ASR/LFM3/LFM3AudioLogMel.h"
#include "ASR/LFM3/LFM3AudioMelBuffer.h"
#include "ASR/LFM3/LFM3AudioMelStream.h"
#include "audio/TestAudio.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using test_support::audio::shellQuote;
using test_support::audio::TempDir;

// A tone over noise: energy in every band, so that no value sits at the clip.
std::vector<float> testSignal(std::size_t count) {
  auto signal = test_support::audio::makeNoise(count, 7, 0.05f);
  const auto tone = test_support::audio::makeTone(440.0, 16000.0, count, 0.4f);
  for (std::size_t i = 0; i < count; ++i) signal[i] += tone[i];
  return signal;
}

// Samples and results pass through raw float32 files in the temp directory. The returned vector
// starts with the frame count, so feature i is at index 1 + i.
std::vector<float> numpyFeatures(const TempDir& dir, std::span<const float> samples) {
  const fs::path input = dir / "in.f32", output = dir / "out.f32";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script reads it.
  std::ofstream(input, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size_bytes()));
  test_support::audio::run("/usr/bin/python3 " DROVAN_SOURCE_DIR
                           "/tests/support/lfm3-mel-reference.py " +
                           shellQuote(input.string()) + " " + shellQuote(output.string()));
  std::ifstream in(output, std::ios::binary);
  std::vector<float> values((fs::file_size(output)) / sizeof(float));
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
  return values;
}

TEST(LFM3AudioLogMelTest, OfflineFeaturesMatchAnIndependentReference) {
  TempDir dir;
  const LFM3AudioLogMel mel;
  const auto signal = testSignal(16000);
  struct Case {
    std::size_t samples;
    int frames;
  };
  // The counts follow 1 + ceil((samples - 400) / 160), with a minimum of one: 401 samples give 2
  // frames, 560 still give 2, and 16000 give 1 + ceil(97.5) = 99.
  for (const auto& c : {Case{16000, 99}, Case{401, 2}, Case{560, 2}, Case{400, 1}, Case{1, 1}}) {
    const std::span<const float> segment(signal.data(), c.samples);
    const auto reference = numpyFeatures(dir, segment);
    ASSERT_EQ(reference[0], static_cast<float>(c.frames));
    const auto features = mel.features(segment);
    ASSERT_EQ(features.frames, c.frames) << c.samples;
    ASSERT_EQ(features.data.size(), 128u * c.frames);
    double worst = 0;
    for (std::size_t i = 0; i < features.data.size(); ++i) {
      worst = std::max(worst, std::abs(double(features.data[i]) - reference[1 + i]));
    }
    EXPECT_LT(worst, 1e-4) << c.samples << " samples";
  }

  const auto silent = mel.features({});
  ASSERT_EQ(silent.frames, 1);
  for (float v : silent.data) ASSERT_EQ(v, -2.0f);
  EXPECT_EQ(mel.features(std::vector<float>(640000, 0.01f)).frames, 3999);
  // Unlike features, compute does not pad: 399 samples are one short of a window and give no
  // frame.
  EXPECT_EQ(mel.compute(std::vector<float>(399, 0.1f)).frames, 0);
}

TEST(LFM3AudioLogMelTest, StreamedFramesEqualOfflineFeatures) {
  const LFM3AudioLogMel mel;
  const auto signal = testSignal(16000);
  const auto offline = mel.features(signal);
  ASSERT_EQ(offline.frames, 99);
  for (std::size_t piece : {1u, 159u, 160u, 4000u}) {
    LFM3AudioMelStream stream(mel);
    LFM3AudioMelBuffer collected;
    for (std::size_t at = 0; at < signal.size(); at += piece) {
      const auto chunk =
          stream.push(std::span(signal).subspan(at, std::min(piece, signal.size() - at)), false);
      collected.append(chunk.data, chunk.frames);
    }
    // Only 98 whole windows fit in 16000 samples. The 99th starts at 15680 and runs 80 samples
    // past the end, so it needs this final push.
    const auto last = stream.push({}, true);
    collected.append(last.data, last.frames);
    EXPECT_EQ(collected.frames, offline.frames) << piece;
    // Equality is exact here, with no tolerance, so a frame's value must not depend on how the
    // input was split.
    EXPECT_EQ(collected.data, offline.data) << piece;
    EXPECT_EQ(stream.push(signal, false).frames, 0);
    EXPECT_EQ(stream.push(signal, true).frames, 0);
  }

  LFM3AudioMelStream shortStream(mel);
  EXPECT_EQ(shortStream.push(std::span(signal).first(399), false).frames, 0);
  const auto padded = shortStream.push({}, true);
  EXPECT_EQ(padded.frames, 1);
  EXPECT_EQ(padded.data, mel.features(std::span(signal).first(399)).data);

  // Everything of the padded length already out: the final push adds nothing.
  LFM3AudioMelStream exact(mel);
  EXPECT_EQ(exact.push(std::span(signal).first(560), false).frames, 2);
  EXPECT_EQ(exact.push({}, true).frames, 0);
  EXPECT_TRUE(exact.finished);
  EXPECT_TRUE(exact.pending.empty());
}

TEST(LFM3AudioLogMelTest, BufferAppendsAndSlicesColumns) {
  LFM3AudioMelBuffer buffer;
  // Each value encodes its bin and column, so a misplaced row or column shows up in the
  // comparison.
  const auto columns = [](int count, float base) {
    std::vector<float> data(128 * count);
    for (int b = 0; b < 128; ++b) {
      for (int t = 0; t < count; ++t) data[b * count + t] = base + b * 100 + t;
    }
    return data;
  };
  buffer.append(columns(2, 0), 2);
  buffer.append({}, 0);
  buffer.append(columns(3, 2), 3);
  ASSERT_EQ(buffer.frames, 5);
  // Column t of bin b now holds b * 100 + t.
  EXPECT_EQ(buffer.data, columns(5, 0));
  // The end column is exclusive: 1 to 4 yields columns 1, 2 and 3, and equal bounds yield nothing.
  const auto middle = LFM3AudioMelBuffer::slice(buffer.data, 5, 1, 4);
  EXPECT_EQ(middle, columns(3, 1));
  EXPECT_TRUE(LFM3AudioMelBuffer::slice(buffer.data, 5, 2, 2).empty());
}

}  // namespace
}  // namespace drovan
