/*
 * Tests the stages that turn codec frames into audio samples: a blocking queue between threads, a
 * worker that maps codes to latents and runs a model, a linear head that yields a spectrum, and an
 * overlap-add that joins windowed rows into a signal. One frame becomes six rows and each row
 * advances the output by 320 samples, so a frame is worth 1920 samples once an utterance is under
 * way. The pure parts run on plain arrays, while the later tests write a tiny model to a temporary
 * directory and check the whole path. The worker and the overlap-add carry state from call to
 * call, so reset() has to separate utterances.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <numeric>
#include <random>
#include <thread>

#include "ASR/LFM3/LFM3AudioCodecHead.h"
#include "ASR/LFM3/LFM3AudioCodecWorker.h"
#include "ASR/LFM3/LFM3AudioError.h"
#include "ASR/LFM3/LFM3AudioFrameQueue.h"
#include "ASR/LFM3/LFM3AudioModels.h"
#include "ASR/LFM3/LFM3AudioOverlapAdd.h"
#include "LFM3TestModels.h"
#include "audio/TestAudio.h"
#include "coreml/Float16.h"

namespace drovan {
namespace {

namespace fs = std::filesystem;
using test_support::audio::shellQuote;
using test_support::audio::TempDir;
using Frame = LFM3AudioFrameQueue::Frame;

// Values lie in [low, high). The fixed seed repeats the same sequence on a given standard library,
// so a failing index can be reproduced.
std::vector<float> randomValues(std::size_t count, unsigned seed, float low, float high) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(low, high);
  std::vector<float> values(count);
  for (auto& v : values) v = dist(rng);
  return values;
}

// ---- Frame queue ----

TEST(LFM3AudioFrameQueueTest, PendingFramesThenNothingOnceFinished) {
  // next() drains everything pending into one batch, so two pushes come back together. finish()
  // does not discard frames: {3} is still delivered, and only after that does next() return
  // nothing, on repeated calls too.
  LFM3AudioFrameQueue queue;
  queue.push({1});
  queue.push({2});
  auto first = queue.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (std::vector<Frame>{{1}, {2}}));
  queue.push({3});
  queue.finish();
  auto last = queue.next();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, (std::vector<Frame>{{3}}));
  EXPECT_FALSE(queue.next().has_value());
  EXPECT_FALSE(queue.next().has_value());
}

// Batch sizes depend on thread timing, so the consumer flattens them and only the overall order is
// asserted. The pause after every 50th push gives it time to empty the queue and wait, which
// exercises waking as well as draining.
TEST(LFM3AudioFrameQueueTest, WaitingConsumerGetsEveryFrameInOrderAcrossThreads) {
  LFM3AudioFrameQueue queue;
  auto consumer = std::async(std::launch::async, [&queue] {
    std::vector<std::int32_t> seen;
    while (auto frames = queue.next()) {
      EXPECT_FALSE(frames->empty());
      for (const auto& frame : *frames) seen.push_back(frame.at(0));
    }
    return seen;
  });
  for (std::int32_t i = 0; i < 200; ++i) {
    queue.push({i});
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The consumer's loop ends only when next() returns nothing, so without this call consumer.get()
  // would block for good.
  queue.finish();
  std::vector<std::int32_t> expected(200);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(consumer.get(), expected);
}

TEST(LFM3AudioFrameQueueTest, FinishWakesAParkedConsumerWithNothing) {
  LFM3AudioFrameQueue queue;
  auto consumer = std::async(std::launch::async, [&queue] { return queue.next(); });
  // Gives the consumer time to block inside next() first. If it is scheduled late the test still
  // passes, because next() after finish() on an empty queue also returns nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue.finish();
  EXPECT_FALSE(consumer.get().has_value());
}

// ---- Overlap-add ----

TEST(LFM3AudioOverlapAddTest, EmissionCountsAcrossAnUtterance) {
  // With a flat window, overlapping rows of 0.5 divided by the number of rows covering a sample
  // give 0.5 everywhere, edges included. Six rows span 5 * 320 + 1280 = 2880 samples; 960 are held
  // back for later rows and 480 are dropped, which leaves 1440.
  const std::vector<float> window(1280, 1.0f);
  LFM3AudioOverlapAdd ola(window, 150);
  const std::vector<float> frames(150 * 1280, 0.5f);
  struct Step {
    std::size_t rows;
    bool final;
    std::size_t samples;
  };
  // The first frame (six rows) drops half the overhang; later rows add one hop each; a flush
  // with no rows releases the held tail less half the overhang, and only once.
  const Step steps[] = {{6, false, 1440}, {6, false, 1920}, {1, false, 320},
                        {0, false, 0},    {0, true, 480},   {0, true, 0}};
  for (const auto& s : steps) {
    const auto samples = ola.process(frames, s.rows, s.final);
    EXPECT_EQ(samples.size(), s.samples) << s.rows << " rows final " << s.final;
    for (float v : samples) ASSERT_NEAR(v, 0.5f, 1e-6f);
  }
  // After a reset there is no held tail, so a flush without rows has nothing to release.
  ola.reset();
  EXPECT_TRUE(ola.process(frames, 0, true).empty());
  // A final single frame right after a reset: 2880 - 480 - 480.
  EXPECT_EQ(ola.process(frames, 6, true).size(), 1920u);
  ola.reset();
  // A first call of one row ends before the dropped lead: the rest of it is dropped from the
  // held tail, so the utterance still loses exactly 480 leading samples.
  EXPECT_TRUE(ola.process(frames, 1, false).empty());
  // Two rows span 320 + 1280 = 1600 samples and 480 are lost at each end, leaving 640. The first
  // row alone could offer only 1280 - 960 = 320, so 160 of the lead were still owed when this call
  // began.
  EXPECT_EQ(ola.process(frames, 1, true).size(), 1600u - 960);
  ola.reset();
  EXPECT_EQ(ola.process(frames, 150, false).size(), 149u * 320 + 1280 - 960 - 480);
}

TEST(LFM3AudioOverlapAddTest, NormalizesByTheSummedSquaredWindowAcrossCalls) {
  // Frames windowed at analysis and synthesis come back as the signal, whatever the split.
  const auto window = randomValues(1280, 3, 0.2f, 1.0f);
  // Exactly the span of 12 rows: the last one starts at 11 * 320 and is 1280 long. The window
  // stays at 0.2 or above so that the summed squares never come near zero and magnify rounding
  // errors.
  const auto signal = randomValues(1280 + 11 * 320, 4, -1.0f, 1.0f);
  std::vector<float> frames(12 * 1280);
  for (int i = 0; i < 12; ++i) {
    for (int j = 0; j < 1280; ++j)
      frames[i * 1280 + j] = signal[i * 320 + j] * window[j] * window[j];
  }
  for (const std::vector<std::size_t>& split :
       {std::vector<std::size_t>{12}, {1, 1, 4, 6}, {5, 7}}) {
    LFM3AudioOverlapAdd ola(window, 30);
    std::vector<float> out;
    std::size_t at = 0;
    for (std::size_t c = 0; c < split.size(); ++c) {
      const auto piece =
          ola.process(std::span(frames).subspan(at * 1280), split[c], c + 1 == split.size());
      out.insert(out.end(), piece.begin(), piece.end());
      at += split[c];
    }
    ASSERT_EQ(out.size(), signal.size() - 960);
    // Output index 0 is signal index 480 because of the dropped lead. A split that lost or
    // repeated the carried tail would shift or distort the samples after the first call.
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], signal[i + 480], 1e-4f) << i;
  }
}

// The limit applies to rows per call and is checked even though the buffer really holds seven. A
// zero window also makes the normalizer zero, where a plain division would give NaN or infinity,
// so the frames of 1.0 must come out as 0.
TEST(LFM3AudioOverlapAddTest, RefusesTooManyRowsAndGivesSilenceWhereTheWindowIsZero) {
  const std::vector<float> window(1280, 0.0f);
  LFM3AudioOverlapAdd ola(window, 6);
  const std::vector<float> frames(7 * 1280, 1.0f);
  const auto error = lfm3_test::lfm3ErrorOf([&] { ola.process(frames, 7, false); });
  EXPECT_EQ(error.errorCase(), LFM3AudioError::Case::processingFailed);
  EXPECT_EQ(error.detail(), "overlap-add of 7 rows (max 6)");
  for (float v : ola.process(frames, 6, true)) ASSERT_EQ(v, 0.0f);
}

// ---- Codec head ----

TEST(LFM3AudioCodecHeadTest, BasisRowsAndANumpySpectrumGiveTheWindowedFrame) {
  const auto window = randomValues(1280, 5, 0.0f, 1.0f);
  const auto basis = LFM3AudioCodecHead::makeBasis(window);
  ASSERT_EQ(basis.size(), 1282u * 1280);
  // Rows 0 to 640 weight the real parts of the 641 bins and rows 641 to 1281 the imaginary parts.
  // Bins 0 and 640 have no sine term, hence the two zero rows; their cosine is constant for bin 0
  // and alternates in sign for bin 640. The 1/1280 is the scale of the inverse transform.
  for (int j = 0; j < 1280; ++j) {
    ASSERT_EQ(basis[641 * 1280 + j], 0.0f);
    ASSERT_EQ(basis[1281 * 1280 + j], 0.0f);
    ASSERT_FLOAT_EQ(basis[j], window[j] / 1280.0f);
    ASSERT_FLOAT_EQ(basis[640 * 1280 + j], (j % 2 ? -1.0f : 1.0f) * window[j] / 1280.0f);
  }
  TempDir dir;
  const auto frame = randomValues(1280, 6, -1.0f, 1.0f);
  const fs::path input = dir / "frame.f32", output = dir / "spectrum.f32";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the Python process opens the file.
  std::ofstream(input, std::ios::binary)
      .write(reinterpret_cast<const char*>(frame.data()), 1280 * sizeof(float));
  const std::string script =
      "import sys, numpy as np\n"
      "x = np.fromfile(sys.argv[1], dtype='<f4').astype(np.float64)\n"
      "s = np.fft.rfft(x)\n"
      "np.concatenate([s.real, s.imag]).astype('<f4').tofile(sys.argv[2])\n";
  test_support::audio::run("/usr/bin/python3 -c " + shellQuote(script) + " " +
                           shellQuote(input.string()) + " " + shellQuote(output.string()));
  std::vector<float> spectrum(1282);
  std::ifstream(output, std::ios::binary)
      .read(reinterpret_cast<char*>(spectrum.data()), 1282 * sizeof(float));
  for (int j = 0; j < 1280; ++j) {
    double sum = 0;
    // This product is the inverse transform and the synthesis window in one step: an unscaled rfft
    // of the frame times the basis has to return frame * window.
    for (int i = 0; i < 1282; ++i) sum += double(spectrum[i]) * basis[i * 1280 + j];
    ASSERT_NEAR(sum, frame[j] * window[j], 2e-5) << j;
  }
}

TEST(LFM3AudioCodecHeadTest, LoadSplitsTheFileAndRefusesAnotherSize) {
  TempDir dir;
  // Every float holds its own index, so a first element reveals where its section starts: weights
  // take 1282 * 512 = 656384 floats, the bias follows there, and the window follows at 656384 +
  // 1282 = 657666. All these integers are exact in a float. The basis is not stored but built from
  // the window.
  std::vector<float> values(LFM3AudioCodecHead::fileFloats);
  std::iota(values.begin(), values.end(), 0.0f);
  const fs::path file = dir / "codec_head.f32.bin";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()),
             static_cast<std::streamsize>(values.size() * sizeof(float)));
  const auto head = LFM3AudioCodecHead::load(file);
  EXPECT_EQ(head.linearWeight.size(), 1282u * 512);
  EXPECT_EQ(head.linearBias.front(), 656384.0f);
  EXPECT_EQ(head.window.front(), 657666.0f);
  EXPECT_EQ(head.window.back(), 658945.0f);
  EXPECT_FLOAT_EQ(head.basis[1], 657667.0f / 1280.0f);
  // Cutting two bytes leaves half a float missing, so the size has to be compared in bytes; a
  // count rounded to whole floats could hide it.
  fs::resize_file(file, values.size() * sizeof(float) - 2);
  EXPECT_EQ(lfm3_test::lfm3ErrorOf([&] { LFM3AudioCodecHead::load(file); }).errorCase(),
            LFM3AudioError::Case::invalidModel);
}

// ---- Codec worker: pure parts ----

TEST(LFM3AudioCodecWorkerTest, FsqTableDigits) {
  // A code is a mixed-radix number with digit sizes 8, 7, 6 and 6, the first digit varying
  // fastest, which gives 2016 codes. A digit d of size L becomes (d - L/2) / (L/2) with integer
  // halves. Code 56 * 5 + 336 * 3 has digits 0, 0, 5, 3, so the last two are (5 - 3) / 3 = 2/3 and
  // 0.
  const auto table = LFM3AudioCodecWorker::fsqTable();
  ASSERT_EQ(table.size(), 2016u * 4);
  struct Case {
    int code;
    std::array<float, 4> values;
  };
  for (const auto& c :
       {Case{0, {-1, -1, -1, -1}}, Case{1, {-0.75f, -1, -1, -1}}, Case{7, {0.75f, -1, -1, -1}},
        Case{8, {-1, -2.0f / 3, -1, -1}}, Case{56 * 5 + 336 * 3, {-1, -1, 2.0f / 3, 0}},
        Case{2015, {0.75f, 1.0f, 2.0f / 3, 2.0f / 3}}}) {
    for (int d = 0; d < 4; ++d) EXPECT_FLOAT_EQ(table[c.code * 4 + d], c.values[d]) << c.code;
  }
}

// Sizes are chosen greedily: as many 25s as fit, then 4s, then 1s, skipping a size whose function
// is absent. Without the 25, ten frames become 4 + 4 + 1 + 1. Single frames are the fallback, so
// any count can be covered.
TEST(LFM3AudioCodecWorkerTest, ChunkSizes) {
  struct Case {
    std::size_t frames;
    bool f4, f25;
    std::vector<int> sizes;
  };
  const Case cases[] = {{30, true, true, {25, 4, 1}},
                        {3, true, true, {1, 1, 1}},
                        {10, false, true, std::vector<int>(10, 1)},
                        {10, true, false, {4, 4, 1, 1}},
                        {54, true, true, {25, 25, 4}},
                        {0, true, true, {}},
                        {25, false, false, std::vector<int>(25, 1)}};
  for (const auto& c : cases) {
    EXPECT_EQ(LFM3AudioCodecWorker::chunkSizes(c.frames, c.f4, c.f25), c.sizes) << c.frames;
  }
}

// The mask has one line per new row and rows + 29 columns: 29 cache slots, then the new rows. Zero
// means visible and -30000 hidden. With m = 6, row 0 sees 6 cached rows and itself, 7 in all; with
// m = 28, row 5 would see 34 and is cut to 30.
TEST(LFM3AudioCodecWorkerTest, MaskWindowBeforeAndAfterTheCacheFills) {
  // Visible positions per row: the cached rows actually decoded plus the new rows up to itself,
  // at most 30.
  for (const int m : {0, 6, 24, 28, 29, 30, 60, 600}) {
    for (const int rows : {6, 24, 150}) {
      std::vector<float> mask(static_cast<std::size_t>(rows * (rows + 29)));
      LFM3AudioCodecWorker::fillMask(rows, m, mask);
      for (int j = 0; j < rows; ++j) {
        int visible = 0;
        for (int t = 0; t < rows + 29; ++t) {
          const float v = mask[j * (rows + 29) + t];
          ASSERT_TRUE(v == 0.0f || v == -30000.0f);
          visible += v == 0.0f;
          if (t >= 29) {
            // Among the new rows the pattern does not depend on m: row j sees itself and up to 29
            // rows before it, never a later one.
            ASSERT_EQ(v == 0.0f, t - 29 <= j && t - 29 > j - 30) << m << " " << j;
          }
        }
        ASSERT_EQ(visible, std::min(j + 1 + std::min(m, 29), 30)) << m << " row " << j;
      }
    }
  }
  // Before the cache is full the real rows sit in its last slots.
  std::vector<float> mask(6 * 35);
  LFM3AudioCodecWorker::fillMask(6, 6, mask);
  // Six real rows occupy slots 29 - 6 = 23 to 28; the slots before them hold nothing decoded and
  // must stay hidden.
  for (int t = 0; t < 29; ++t) EXPECT_EQ(mask[t] == 0.0f, t >= 23) << t;
}

// ---- Codec worker with a tiny model ----

struct CodecFixture {
  TempDir dir;
  std::shared_ptr<LFM3AudioCodecHead> head = std::make_shared<LFM3AudioCodecHead>();

  // A head whose spectrum is all in bin 0 with log-magnitude log(1280) + lat48 column 6
  // (codebook 1, digit 2) and a flat window: every sample is exp of that value.
  CodecFixture() {
    head->linearWeight.assign(1282 * 512, 0.0f);
    head->linearWeight[6] = 1.0f;
    head->linearBias.assign(1282, 0.0f);
    // exp(-40) is about 4e-18, so these bins add nothing measurable. Bin 0 is then raised to
    // log(1280), which cancels the 1/1280 in the basis.
    std::fill_n(head->linearBias.begin(), 641, -40.0f);
    head->linearBias[0] = std::log(1280.0f);
    head->window.assign(1280, 1.0f);
    head->basis = LFM3AudioCodecHead::makeBasis(head->window);
  }

  // Each key is a number of frames per call and selects the function named "f" plus that key. The
  // remaining arguments go to the model writer to make tensors of the wrong size or shape; their
  // defaults give a usable model.
  std::map<int, std::shared_ptr<coreml::MLModel>> load(const std::vector<int>& keys,
                                                       int hiddenShort = 0, int maskShort = 0,
                                                       int latentExtra = 0,
                                                       bool transposedConvOut = false) {
    lfm3_test::writeCodec(dir.path(), keys, hiddenShort, maskShort, latentExtra, transposedConvOut);
    std::map<int, std::shared_ptr<coreml::MLModel>> functions;
    for (const int key : keys) {
      functions[key] =
          LFM3AudioModels::loadModel("CodecDecoder-fp16", dir.path(), "f" + std::to_string(key),
                                     coreml::MLComputeUnits::cpuOnly);
    }
    return functions;
  }
};

// 56 = 8 * 7 is the weight of digit 2 in a code, so digit 5 gives code 280 and a latent value of
// 2/3, digit 3 gives 0 and digit 1 gives -2/3. The other eleven codes stay 0.
Frame frameWithDigit(int digit) {
  Frame frame(12, 0);
  frame[1] = 56 * digit;
  return frame;
}

// Reads the first half float of the convolution state, which the test model raises by one per
// call. It shows how many chunks ran since reset() and that the state is passed on between calls.
float callsOf(const LFM3AudioCodecWorker& worker) {
  return coreml::halfToFloat(*static_cast<const std::uint16_t*>(worker.convState().dataPointer()));
}

TEST(LFM3AudioCodecWorkerTest, DecodesThroughTheModelHeadAndOverlapAdd) {
  CodecFixture fixture;
  LFM3AudioCodecWorker worker(fixture.load({1, 4, 25}), fixture.head);
  worker.reset();
  // The latent passes through half precision on its way, so the expected value is rounded the same
  // way before exp.
  const float expected = std::exp(coreml::halfToFloat(coreml::floatToHalf(2.0f / 3.0f)));
  auto samples = worker.decode({frameWithDigit(5)}, false);
  ASSERT_EQ(samples.size(), 1440u);
  for (float v : samples) ASSERT_NEAR(v, expected, 1e-3f);
  EXPECT_EQ(worker.decodedRows(), 6);
  EXPECT_EQ(callsOf(worker), 1.0f);

  samples = worker.decode(std::vector<Frame>(30, frameWithDigit(5)), false);
  EXPECT_EQ(samples.size(), 30u * 1920);
  EXPECT_EQ(callsOf(worker), 4.0f);  // 25 + 4 + 1
  EXPECT_EQ(worker.decodedRows(), 186);
  for (float v : samples) ASSERT_NEAR(v, expected, 1e-3f);

  samples = worker.decode(std::vector<Frame>(3, frameWithDigit(3)), false);
  EXPECT_EQ(callsOf(worker), 7.0f);  // 1 + 1 + 1
  EXPECT_EQ(worker.decode({}, true).size(), 480u);
  // A digit of 3 is the centre: exp(0) once the tail of the earlier frames has passed.
  EXPECT_NEAR(samples.back(), 1.0f, 1e-3f);

  worker.reset();
  EXPECT_EQ(worker.decodedRows(), 0);
  EXPECT_EQ(worker.flip(), 0);
  EXPECT_TRUE(worker.decode({}, true).empty());
  EXPECT_EQ(worker.decode({frameWithDigit(5)}, false).size(), 1440u);
  EXPECT_EQ(callsOf(worker), 1.0f);
}

// Ten frames are too few for the 25-frame function, so each runs alone. The total is 1440 for the
// first frame, 1920 for each of the other nine, and 480 released by the final flag.
TEST(LFM3AudioCodecWorkerTest, WithoutF4TenFramesAreTenCalls) {
  CodecFixture fixture;
  LFM3AudioCodecWorker worker(fixture.load({1, 25}), fixture.head);
  worker.reset();
  EXPECT_EQ(worker.decode(std::vector<Frame>(10, frameWithDigit(1)), true).size(),
            1440u + 9 * 1920 + 480);
  EXPECT_EQ(callsOf(worker), 10.0f);
  EXPECT_EQ(worker.decodedRows(), 60);
}

// The bad code sits in the last codebook of the last frame, after four frames that would fill a
// chunk. Zero decoded rows shows that all codes are checked before the model runs. The closing
// decode still yields a first frame's 1440 samples, so the refused calls left no state behind.
TEST(LFM3AudioCodecWorkerTest, OutOfRangeCodesDecodeNothing) {
  CodecFixture fixture;
  LFM3AudioCodecWorker worker(fixture.load({1, 4}), fixture.head);
  worker.reset();
  for (const std::int32_t code : {2016, -1}) {
    std::vector<Frame> frames(5, frameWithDigit(1));
    frames[4][11] = code;
    const auto error = lfm3_test::lfm3ErrorOf([&] { worker.decode(frames, false); });
    EXPECT_EQ(error.errorCase(), LFM3AudioError::Case::processingFailed);
    EXPECT_EQ(error.detail(), "codec code " + std::to_string(code));
    EXPECT_EQ(worker.decodedRows(), 0);
  }
  EXPECT_EQ(lfm3_test::lfm3ErrorOf([&] { worker.decode({Frame(11, 0)}, false); }).errorCase(),
            LFM3AudioError::Case::processingFailed);
  EXPECT_EQ(worker.decode({frameWithDigit(1)}, false).size(), 1440u);
}

// The single-frame function is required because leftovers depend on it. One frame needs 6 * 512 =
// 3072 hidden values, and the short model has one row less, 2560. Its mask needs 6 * (6 + 29) =
// 210 values, and one column less leaves 204. Hidden may be larger than needed, while the mask and
// latent sizes must match exactly.
TEST(LFM3AudioCodecWorkerTest, RefusesFunctionsThatCannotHoldTheirTensors) {
  struct Case {
    std::vector<int> keys;
    int hiddenShort, maskShort, latentExtra = 0;
    bool transposedConvOut = false;
    LFM3AudioError::Case error;
    std::string detail;
  };
  const Case cases[] = {
      {{4}, 0, 0, 0, false, LFM3AudioError::Case::modelNotFound, "CodecDecoder function f1"},
      {{1},
       1,
       0,
       0,
       false,
       LFM3AudioError::Case::invalidModel,
       "hidden holds 2560 values, expected at least 3072"},
      {{1},
       0,
       1,
       0,
       false,
       LFM3AudioError::Case::invalidModel,
       "mask holds 204 values, expected 210"},
      {{1, 4},
       0,
       0,
       1,
       false,
       LFM3AudioError::Case::invalidModel,
       "lat48 holds 96 values, expected 48"},
      {{1}, 0, 0, 0, true, LFM3AudioError::Case::invalidModel, "conv_out is shaped unlike conv"},
  };
  for (const auto& c : cases) {
    CodecFixture fixture;
    auto functions =
        fixture.load(c.keys, c.hiddenShort, c.maskShort, c.latentExtra, c.transposedConvOut);
    const auto error =
        lfm3_test::lfm3ErrorOf([&] { LFM3AudioCodecWorker(functions, fixture.head); });
    EXPECT_EQ(error.errorCase(), c.error);
    EXPECT_EQ(error.detail(), c.detail);
  }
}

}  // namespace
}  // namespace drovan
