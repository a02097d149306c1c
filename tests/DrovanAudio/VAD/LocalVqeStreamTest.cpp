/*
 * Checks the stream that cuts a signal of arbitrary pieces into fixed-size model calls and carries
 * the model's state from call to call. The first 256 output samples are delay and are dropped;
 * flush delivers what is still owed and ends the signal. The test models merely delay the
 * microphone input, so the joined output must equal the input exactly. Further tests cover refused
 * input, failed runs, cancelled callers and calls from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <numeric>
#include <thread>
#include <vector>

#include "VAD/LocalVqe/LocalVqeStream.h"
#include "VadTestModels.h"
#include "coreml/MLModel.h"
#include "dispatch/Task.h"
#include "mlmodel/MilWriter.h"

namespace {

namespace fs = std::filesystem;
using drovan::LocalVqeError;
using drovan::LocalVqeStream;

// The two models are loaded once for the suite and shared, while each test makes its own streams,
// so no signal passes from test to test.
class LocalVqeStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("vqe-stream-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    vadtest::writeDelayEnhancer(dir_ / "d256.mlmodelc", 256);
    vadtest::writeDelayEnhancer(dir_ / "d4096.mlmodelc", 4096);
    small_ = coreml::MLModel::load(dir_ / "d256.mlmodelc");
    large_ = coreml::MLModel::load(dir_ / "d4096.mlmodelc");
  }
  static void TearDownTestSuite() {
    // The models are released before their files are deleted.
    small_.reset();
    large_.reset();
    fs::remove_all(dir_);
  }

  // Starts at 1 by default, so that no real sample looks like zero padding or the silence of the
  // delay.
  static std::vector<float> ramp(std::size_t n, float from = 1.0f) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
  }
  static std::vector<float> zeros(std::size_t n) { return std::vector<float>(n, 0.0f); }

  static fs::path dir_;
  static std::shared_ptr<coreml::MLModel> small_;
  static std::shared_ptr<coreml::MLModel> large_;
};
// Static members that are not inline need a definition outside the class.
fs::path LocalVqeStreamTest::dir_;
std::shared_ptr<coreml::MLModel> LocalVqeStreamTest::small_;
std::shared_ptr<coreml::MLModel> LocalVqeStreamTest::large_;

// After a total of n samples the stream has returned the full calls' worth minus 256, and never
// less than zero. For 10000 samples at 4096 per call that is 8192 - 256 = 7936, which leaves 2064
// for the flush. In the last row the pieces add up to 1, 4096, 4396, 11396 and 11409, so output
// appears only at the second and fourth.
TEST_F(LocalVqeStreamTest, ReproducesItsInputThroughTheDelay) {
  struct Case {
    int perCall;
    std::vector<std::size_t> pieces;
    std::vector<std::size_t> returned;  // output lengths of each enhance, then flush
  };
  const Case cases[] = {
      {4096, {10000}, {7936, 2064}},
      {256, {1000}, {512, 488}},
      {256, {256, 256}, {0, 256, 256}},
      {4096, {100}, {0, 100}},
      {256, {0}, {0, 0}},
      {4096, {1, 4095, 300, 7000, 13}, {0, 3840, 0, 4096, 0, 3473}},
  };
  for (const auto& c : cases) {
    LocalVqeStream stream(c.perCall == 256 ? small_ : large_, c.perCall);
    EXPECT_EQ(stream.stateCount(), 1);
    std::vector<float> in;
    std::vector<float> out;
    std::vector<std::size_t> lengths;
    for (auto n : c.pieces) {
      // Each piece continues the count of the one before, so a gap, repeat or swap at a piece
      // border breaks the comparison.
      auto piece = ramp(n, static_cast<float>(in.size() + 1));
      in.insert(in.end(), piece.begin(), piece.end());
      auto got = stream.enhance(piece, zeros(n));
      lengths.push_back(got.size());
      out.insert(out.end(), got.begin(), got.end());
    }
    auto tail = stream.flush();
    lengths.push_back(tail.size());
    out.insert(out.end(), tail.begin(), tail.end());
    EXPECT_EQ(lengths, c.returned) << c.perCall;
    EXPECT_EQ(out, in) << c.perCall;
    // After a flush a new signal starts from zero states and drops 256 samples again.
    auto again = stream.enhance(ramp(512, 7), zeros(512));
    // 512 samples fill two calls of 256, less the delay, but do not fill one call of 4096.
    EXPECT_EQ(again.size(), c.perCall == 256 ? 256u : 0u);
    if (!again.empty()) {
      // A first sample other than 7 would mean that state or the dropped delay had carried over
      // from the flushed signal.
      EXPECT_EQ(again[0], 7.0f);
    }
    stream.reset();
  }
}

// The lengths must be compared before anything is buffered; otherwise the flush would return more
// than the first 100 samples.
TEST_F(LocalVqeStreamTest, LengthMismatchLeavesTheSignalUntouched) {
  LocalVqeStream stream(large_, 4096);
  stream.enhance(ramp(100), zeros(100));
  try {
    stream.enhance(ramp(300), zeros(299));
    ADD_FAILURE();
  } catch (const LocalVqeError& e) {
    EXPECT_EQ(e.errorCase(), LocalVqeError::Case::lengthMismatch);
    EXPECT_EQ(e.description(), "LocalVQE mic (300) and reference (299) sample counts differ");
  }
  EXPECT_EQ(stream.flush(), ramp(100));
}

// Each model is wrong in one respect, so the constructor's checks can be told apart by their
// messages.
TEST_F(LocalVqeStreamTest, ModelInterfaceIsChecked) {
  // Builds, writes and loads a model in one go; the names must differ because all files land in
  // the suite's shared folder.
  auto write = [&](const std::string& name, auto&& build) {
    mlmodel::MilWriter w;
    build(w);
    w.write(dir_ / name);
    return coreml::MLModel::load(dir_ / name);
  };
  using mlmodel::DataType;
  auto noRef = write("noref.mlmodelc", [](mlmodel::MilWriter& w) {
    auto mic = w.input("mic", DataType::float32, {1, 256});
    auto s = w.input("in_s", DataType::float32, {1, 4});
    w.output("enhanced", mic);
    w.output("out_s", s);
  });
  // States are paired by the name after the prefix: in_s needs out_s, and out_t does not count.
  auto unmatched = write("unmatched.mlmodelc", [](mlmodel::MilWriter& w) {
    auto mic = w.input("mic", DataType::float32, {1, 256});
    w.input("ref", DataType::float32, {1, 256});
    auto s = w.input("in_s", DataType::float32, {1, 4});
    w.output("enhanced", mic);
    w.output("out_t", s);
  });
  auto stateless = write("stateless.mlmodelc", [](mlmodel::MilWriter& w) {
    auto mic = w.input("mic", DataType::float32, {1, 256});
    w.input("ref", DataType::float32, {1, 256});
    w.output("enhanced", mic);
  });
  struct Case {
    std::shared_ptr<coreml::MLModel> model;
    int perCall;
    std::string description;
  };
  const Case cases[] = {
      {noRef, 256, "Failed to load LocalVQE model: model lacks 'mic'/'ref' inputs"},
      {large_, 256,
       "Failed to load LocalVQE model: model consumes 4096 samples per call, expected 256"},
      {unmatched, 256, "Failed to load LocalVQE model: state 's' has no matching output"},
      {stateless, 256, "Failed to load LocalVQE model: model exposes no in_*/out_* state tensors"},
  };
  for (const auto& c : cases) {
    try {
      LocalVqeStream stream(c.model, c.perCall);
      ADD_FAILURE() << c.description;
    } catch (const LocalVqeError& e) {
      EXPECT_EQ(e.description(), c.description);
    }
  }
}

TEST_F(LocalVqeStreamTest, AFailedRunDiscardsTheSignal) {
  // A model that gives no "enhanced" output: the enhance fails and the stream starts afresh.
  mlmodel::MilWriter w;
  auto mic = w.input("mic", mlmodel::DataType::float32, {1, 256});
  w.input("ref", mlmodel::DataType::float32, {1, 256});
  auto s = w.input("in_s", mlmodel::DataType::float32, {1, 256});
  w.output("out_s", s);
  w.output("speech", mic);
  w.write(dir_ / "noenhanced.mlmodelc");
  LocalVqeStream stream(coreml::MLModel::load(dir_ / "noenhanced.mlmodelc"), 256);
  // 100 samples do not fill a call of 256, so the model has not run yet and the missing output
  // goes unnoticed.
  stream.enhance(ramp(100), zeros(100));
  try {
    // Now 700 samples are waiting, enough for two calls, and the first run fails.
    stream.enhance(ramp(600), zeros(600));
    ADD_FAILURE();
  } catch (const LocalVqeError& e) {
    EXPECT_EQ(e.description(), "LocalVQE processing failed: missing 'enhanced' output");
  }
  // Nothing is owed any more: the signal was dropped with the failure.
  EXPECT_TRUE(stream.flush().empty());
}

// Four threads feed consecutive parts of one signal to one stream. The joined output equals the
// signal only if each enhance runs to its end before the next starts, in the order of arrival.
TEST_F(LocalVqeStreamTest, OperationsRunWholeInArrivalOrder) {
  LocalVqeStream stream(small_, 256);
  std::vector<std::vector<float>> outputs(4);
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  const auto signal = ramp(4 * 2048);
  for (int k = 0; k < 4; ++k) {
    // Start each caller only once the previous one is queued or running, so arrival order is k.
    while (started.load() < k) std::this_thread::yield();
    threads.emplace_back([&, k] {
      started.fetch_add(1);
      // The span borrows from signal, which outlives the threads because they are joined below.
      std::span<const float> piece(signal.data() + k * 2048, 2048);
      outputs[k] = stream.enhance(piece, zeros(2048));
    });
    // The counter rises before enhance is entered, so the pause gives the caller time to reach the
    // stream before the next thread starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& t : threads) t.join();
  std::vector<float> out;
  for (auto& o : outputs) out.insert(out.end(), o.begin(), o.end());
  // The enhance calls return 8192 - 256 = 7936 samples together; the flush adds the last 256.
  auto tail = stream.flush();
  out.insert(out.end(), tail.begin(), tail.end());
  EXPECT_EQ(out, signal);
}

// A caller whose task is already cancelled must throw without feeding samples or blocking later
// callers.
TEST_F(LocalVqeStreamTest, CancelledCallersLeaveWithoutHarm) {
  LocalVqeStream stream(small_, 256);
  platform::CancellationToken token;
  token.cancel();
  {
    // The scope ties the cancelled token to this block only, so the call after it runs as a normal
    // caller.
    dispatch::CurrentTaskScope scope(token);
    EXPECT_THROW(stream.enhance(ramp(512), zeros(512)), platform::CancellationError);
    EXPECT_THROW(stream.flush(), platform::CancellationError);
  }
  // The lock was never kept: the stream still works.
  auto out = stream.enhance(ramp(512), zeros(512));
  // Had the cancelled call left its 512 samples behind, 1024 would be waiting and 768 would come
  // back.
  EXPECT_EQ(out.size(), 256u);
}

}  // namespace
