/*
 * Builds small models, runs them through MLModel and checks results, refusals and behaviour under
 * threads, cancellation and tight memory. In the usual path a MilWriter describes a program and
 * writes it to a folder in a TempDir, MLModel::load reads it back, and a dictionary of named
 * arrays goes into prediction; some tests hand the writer and inputs straight to run instead. The
 * loop tests write the program text by hand, since they depend on its exact layout or turn count.
 * Stateful tests pass one state object through several predictions, so their expected numbers
 * depend on call order. The loop observer and the memory limits are set through free functions and
 * outlive a model, so the tests that change them put them back before ending.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "ModelTestSupport.h"
#include "coreml/MLModelError.h"
#include "mil/OpsCommon.h"
#include "platform/Error.h"

using namespace coreml_test;
using coreml::MLModel;
using coreml::MLModelError;
using coreml::MLMultiArrayDataType;
using mlmodel::DataType;
using mlmodel::MilWriter;

// The weight is the 3x3 identity with a row of ones below it, so outputs 0 to 2 copy the input and
// output 3 is its sum, before the bias is added. For the row (4, 5, 6) that gives 4 + 0.5, 5, 6
// and 15 - 1 = 14. A transposed weight or a bias applied along the wrong axis would change these
// numbers.
TEST(MLModelTest, LinearModelWithBlobWeightsPredicts) {
  MilWriter w;
  auto x = w.input("x", DataType::float32, {2, 3});
  auto weight = w.blobConstant({1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1}, {4, 3});
  auto bias = w.constant({0.5f, 0, 0, -1}, {4});
  auto y = w.op("linear", {{"x", x}, {"weight", weight}, {"bias", bias}});
  w.output("y", y, std::vector<std::int64_t>{2, 4});
  auto r = run(w, {{"x", floats({2, 3}, {1, 2, 3, 4, 5, 6})}});
  expectNear(out(r, "y"), {1.5f, 2, 3, 5, 4.5f, 5, 6, 14});
}

TEST(MLModelTest, DescriptionReportsInputsOutputsAndFlexibleShapes) {
  TempDir dir;
  MilWriter w;
  // The declared shape {1, 100, 560} is also the first enumerated one; the constraint's own shape
  // is expected to report it, while the second entry appears in the enumerated list alone.
  auto a = w.input("speech", DataType::float32, {1, 100, 560},
                   mlmodel::Flexible::enumeratedShapes({{1, 100, 560}, {1, 200, 560}}));
  auto b = w.input("audio", DataType::float16, {1, 16000},
                   mlmodel::Flexible::range({{1, 1}, {1600, 32000}}));
  auto n = w.input("length", DataType::int32, {1});
  w.output("out_speech", w.op("relu", {{"x", a}}));
  w.output("out_audio", w.op("relu", {{"x", b}}));
  // This output is an input handed through with no operation between them, and it still has to be
  // counted among the three output descriptions.
  w.output("out_len", n);
  w.userMetadata("chunk_len", "112");
  w.metadata("author", "tests");
  w.write(dir.path() / "M.mlmodelc");
  auto model = MLModel::load(dir.path() / "M.mlmodelc");
  const auto& d = model->modelDescription();
  ASSERT_EQ(d.inputDescriptionsByName.size(), 3u);
  const auto& sc = *d.inputDescriptionsByName.at("speech").multiArrayConstraint;
  EXPECT_EQ(sc.shapeConstraint.type, coreml::MLMultiArrayShapeConstraintType::enumerated);
  ASSERT_EQ(sc.shapeConstraint.enumeratedShapes.size(), 2u);
  EXPECT_EQ(sc.shapeConstraint.enumeratedShapes[1], (std::vector<std::int64_t>{1, 200, 560}));
  EXPECT_EQ(sc.shape, (std::vector<std::int64_t>{1, 100, 560}));
  const auto& ac = *d.inputDescriptionsByName.at("audio").multiArrayConstraint;
  EXPECT_EQ(ac.dataType, MLMultiArrayDataType::float16);
  EXPECT_EQ(ac.shapeConstraint.type, coreml::MLMultiArrayShapeConstraintType::range);
  EXPECT_EQ(ac.shapeConstraint.sizeRangeForDimension[1].upperBound, 32000);
  EXPECT_EQ(d.inputDescriptionsByName.at("length").multiArrayConstraint->dataType,
            MLMultiArrayDataType::int32);
  EXPECT_EQ(d.outputDescriptionsByName.size(), 3u);
  EXPECT_EQ(d.creatorDefinedMetadata.at("chunk_len"), "112");
  EXPECT_EQ(d.metadata.at("author"), "tests");

  // Inputs are checked against the declaration before a run.
  auto predict = [&](std::shared_ptr<coreml::MLMultiArray> speech,
                     std::shared_ptr<coreml::MLMultiArray> audio) {
    coreml::MLDictionaryFeatureProvider p(
        {{"speech", speech}, {"audio", audio}, {"length", ints({1}, {3})}});
    return model->prediction(p);
  };
  // A float32 array offered for the float16 input "audio": the element type may differ among
  // floating-point types because the values are converted. Its 1600 samples sit exactly on the
  // lower bound of the range, so this also shows that the bound is inclusive.
  auto okAudio = coreml::MLMultiArray::make({1, 1600}, MLMultiArrayDataType::float32);
  EXPECT_NO_THROW(
      predict(coreml::MLMultiArray::make({1, 200, 560}, MLMultiArrayDataType::float32), okAudio));
  try {
    // 150 lies between the enumerated 100 and 200 but is not listed. Enumerated shapes are a set
    // of choices, not a range, so the call is refused and the error has to name the input at
    // fault.
    predict(coreml::MLMultiArray::make({1, 150, 560}, MLMultiArrayDataType::float32), okAudio);
    FAIL();
  } catch (const MLModelError& e) {
    EXPECT_EQ(e.domain(), "com.apple.CoreML");
    EXPECT_EQ(e.errorCode(), MLModelError::Code::featureType);
    EXPECT_NE(e.description().find("speech"), std::string::npos) << e.description();
  }
  // The speech shape is valid here, which leaves the audio length as the reason for the refusal:
  // 40000 is above the upper bound of 32000.
  EXPECT_THROW(predict(coreml::MLMultiArray::make({1, 100, 560}, MLMultiArrayDataType::float32),
                       coreml::MLMultiArray::make({1, 40000}, MLMultiArrayDataType::float32)),
               MLModelError);
  // Conversion does not extend to integers: an int32 array is refused for the float32 input even
  // though its shape is allowed.
  EXPECT_THROW(
      predict(coreml::MLMultiArray::make({1, 100, 560}, MLMultiArrayDataType::int32), okAudio),
      MLModelError);
  // Leaves out both "audio" and "length". An absent input has to raise an error and is not filled
  // with a default.
  coreml::MLDictionaryFeatureProvider missing(
      {{"speech", coreml::MLMultiArray::make({1, 100, 560}, MLMultiArrayDataType::float32)}});
  EXPECT_THROW(model->prediction(missing), MLModelError);
}

TEST(MLModelTest, Float16InputsAndOutputs) {
  MilWriter w;
  auto x = w.input("x", DataType::float16, {4});
  auto y = w.op("mul", {{"x", x}, {"y", w.constant({0.5f}, {}, DataType::float16)}},
                {DataType::float16, {{4}}});
  w.output("y", y);
  // 65504 is the largest finite float16 value. It has to survive the trip into the model, and its
  // half, 32752, is exact in float16, so an overflow to infinity would show up at once.
  auto r = run(w, {{"x", floats({4}, {1, 3, -2, 65504}, MLMultiArrayDataType::float16)}});
  auto a = r->featureValue("y")->multiArrayValue();
  EXPECT_EQ(a->dataType(), MLMultiArrayDataType::float16);
  expectNear(a->toFloats(), {0.5f, 1.5f, -1, 32752});
}

TEST(MLModelTest, OutputBackingsReceiveTheOutput) {
  TempDir dir;
  MilWriter w;
  auto x = w.input("x", DataType::float32, {3});
  w.output("y", w.op("add", {{"x", x}, {"y", x}}, {DataType::float32, {{3}}}));
  w.write(dir.path() / "B.mlmodelc");
  auto model = MLModel::load(dir.path() / "B.mlmodelc");
  coreml::MLPredictionOptions options;
  // A padded, strided backing is honoured element by element.
  std::vector<float> storage(48, -7.0f);
  // The stride of 16 elements puts the three outputs at storage[0], [16] and [32] of the 48
  // floats. The array works directly on the vector's memory, so the vector must outlive it and
  // must not be resized. The -7 fill shows whether anything was written between the elements.
  auto backing =
      coreml::MLMultiArray::make(storage.data(), {3}, MLMultiArrayDataType::float32, {16});
  options.outputBackings["y"] = backing;
  coreml::MLDictionaryFeatureProvider p({{"x", floats({3}, {1, 2, 3})}});
  auto r = model->prediction(p, options);
  // Compares the shared pointers, not the values: the result has to hand back the caller's own
  // array and not a copy of it.
  EXPECT_EQ(r->featureValue("y")->multiArrayValue(), backing);
  EXPECT_EQ(storage[0], 2);
  EXPECT_EQ(storage[16], 4);
  EXPECT_EQ(storage[32], 6);
  EXPECT_EQ(storage[1], -7);
  // A backing with four elements for an output of three is refused, rather than being filled in
  // part.
  options.outputBackings["y"] = coreml::MLMultiArray::make({4}, MLMultiArrayDataType::float32);
  EXPECT_THROW(model->prediction(p, options), MLModelError);
}

TEST(MLModelTest, StatefulPredictionAccumulates) {
  TempDir dir;
  MilWriter w;
  auto x = w.input("x", DataType::float16, {1, 2});
  auto s = w.state("acc", DataType::float16, {1, 2});
  auto cur = w.op("read_state", {{"input", s}}, {DataType::float16, {{1, 2}}});
  auto sum = w.op("add", {{"x", cur}, {"y", x}}, {DataType::float16, {{1, 2}}});
  auto upd =
      w.op("coreml_update_state", {{"state", s}, {"value", sum}}, {DataType::float16, {{1, 2}}});
  w.output("total", upd);
  w.write(dir.path() / "S.mlmodelc");
  auto model = MLModel::load(dir.path() / "S.mlmodelc");
  ASSERT_EQ(model->modelDescription().stateDescriptionsByName.count("acc"), 1u);
  auto state = model->makeState();
  coreml::MLDictionaryFeatureProvider p({{"x", floats({1, 2}, {1, 2})}});
  // The result is dropped, but the call matters: it takes the state from zeros to (1, 2). The
  // second call adds the same input again, so both its output and the state read back afterwards
  // are (2, 4).
  model->prediction(p, *state);
  auto r = model->prediction(p, *state);
  expectNear(out(r, "total"), {2, 4});
  expectNear(state->multiArray("acc")->toFloats(), {2, 4});
  // A model that declares a state cannot be run without one; the overload that takes no state has
  // to throw rather than start from a temporary zero state.
  EXPECT_THROW(model->prediction(p), MLModelError);
}

// The functions of one program that declare the same states share one state object: a
// state made from one of them serves the others, which see what it accumulated.
TEST(MLModelTest, StateFromOneFunctionServesItsSiblings) {
  TempDir dir;
  MilWriter w;
  for (const char* name : {"one", "two"}) {
    w.function(name);
    // "one" takes a single value and "two" takes a pair, so the functions differ in their input
    // while declaring the same state "acc" of shape {1, 2}. In "one" the single value is broadcast
    // over both elements of the state.
    const std::int64_t width = name[0] == 'o' ? 1 : 2;
    auto x = w.input("x", DataType::float16, {1, width});
    auto s = w.state("acc", DataType::float16, {1, 2});
    auto cur = w.op("read_state", {{"input", s}}, {DataType::float16, {{1, 2}}});
    auto sum = w.op("add", {{"x", cur}, {"y", x}}, {DataType::float16, {{1, 2}}});
    w.output("total", w.op("coreml_update_state", {{"state", s}, {"value", sum}},
                           {DataType::float16, {{1, 2}}}));
  }
  w.write(dir.path() / "S2.mlmodelc");
  const auto load = [&](const char* name) {
    auto cfg = std::make_shared<coreml::MLModelConfiguration>();
    cfg->functionName = name;
    return MLModel::load(dir.path() / "S2.mlmodelc", cfg);
  };
  const auto one = load("one"), two = load("two");
  auto state = one->makeState();
  coreml::MLDictionaryFeatureProvider narrow(
      {{"x", floats({1, 1}, {5}, MLMultiArrayDataType::float16)}});
  coreml::MLDictionaryFeatureProvider wide(
      {{"x", floats({1, 2}, {1, 2}, MLMultiArrayDataType::float16)}});
  // The three calls have to run in this order. Starting from zeros, 5 is added to both elements,
  // giving (5, 5); "two" adds (1, 2), giving (6, 7); "one" adds 5 again, giving (11, 12). A
  // separate state for each function would give (1, 2) and (10, 10) instead.
  one->prediction(narrow, *state);
  expectNear(out(two->prediction(wide, *state), "total"), {6, 7});
  expectNear(out(one->prediction(narrow, *state), "total"), {11, 12});
}

// One model's output backing is the next model's input, as chained stages use it, and a
// float16 array stands for a float32 input by conversion.
TEST(MLModelTest, OutputBackingFeedsTheNextModel) {
  TempDir dir;
  MilWriter first;
  auto x = first.input("x", DataType::float32, {2});
  auto half =
      first.op("cast", {{"x", x}, {"dtype", MilWriter::s("fp16")}}, {DataType::float16, {{2}}});
  first.output("h", first.op("add", {{"x", half}, {"y", half}}, {DataType::float16, {{2}}}));
  first.write(dir.path() / "A.mlmodelc");
  MilWriter second;
  auto in = second.input("x", DataType::float32, {2});
  second.output("y", second.op("add", {{"x", in}, {"y", second.constant({1, 1}, {2})}},
                               {DataType::float32, {{2}}}));
  second.write(dir.path() / "B.mlmodelc");

  auto a = MLModel::load(dir.path() / "A.mlmodelc");
  auto b = MLModel::load(dir.path() / "B.mlmodelc");
  auto h = coreml::MLMultiArray::make({2}, MLMultiArrayDataType::float16);
  coreml::MLPredictionOptions options;
  options.outputBackings["h"] = h;
  // Built before the first model has run, while h holds no result yet. The provider shares the
  // array, so a prediction reads whatever h contains at that moment, and the first model has to
  // run before the second in each round.
  coreml::MLDictionaryFeatureProvider chained({{"x", h}});
  a->prediction(coreml::MLDictionaryFeatureProvider({{"x", floats({2}, {1.5f, -3})}}), options);
  // The first model doubles its input and the second adds 1: 1.5 becomes 3 and then 4, and -3
  // becomes -6 and then -5.
  expectNear(out(b->prediction(chained), "y"), {4, -5});
  // The same bound array carries the next call's values.
  a->prediction(coreml::MLDictionaryFeatureProvider({{"x", floats({2}, {3, -6})}}), options);
  expectNear(out(b->prediction(chained), "y"), {7, -11});
}

TEST(MLModelTest, MultiFunctionProgramSelectsByConfiguration) {
  TempDir dir;
  MilWriter w;
  auto x = w.input("x", DataType::float32, {2});
  w.output("y", w.op("relu", {{"x", x}}));
  // Starts a second function in the same program. What was written before it belongs to "main",
  // which is also the function loaded when no configuration names another. Inputs belong to a
  // function, so "x" is declared again here.
  w.function("double");
  auto x2 = w.input("x", DataType::float32, {2});
  w.output("y", w.op("add", {{"x", x2}, {"y", x2}}));
  w.write(dir.path() / "F.mlmodelc");
  EXPECT_EQ(MLModel::functionNames(dir.path() / "F.mlmodelc"),
            (std::vector<std::string>{"main", "double"}));
  auto cfg = std::make_shared<coreml::MLModelConfiguration>();
  cfg->functionName = "double";
  cfg->computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
  auto model = MLModel::load(dir.path() / "F.mlmodelc", cfg);
  EXPECT_EQ(model->configuration(), cfg);
  // The negative value tells the two functions apart: "double" adds x to itself and gives -2,
  // while the relu in "main" gives 0.
  coreml::MLDictionaryFeatureProvider p({{"x", floats({2}, {-1, 3})}});
  expectNear(out(model->prediction(p), "y"), {-2, 6});
  auto main = MLModel::load(dir.path() / "F.mlmodelc");
  expectNear(out(main->prediction(p), "y"), {0, 3});
  // The loaded model holds this very configuration object, as the pointer comparison above shows,
  // so it is changed only after that model's last prediction. An unknown function name has to fail
  // at load, not at the first run.
  cfg->functionName = "nope";
  EXPECT_THROW(MLModel::load(dir.path() / "F.mlmodelc", cfg), MLModelError);
}

TEST(MLModelTest, CancelledPredictionIsACancellation) {
  TempDir dir;
  MilWriter w;
  auto x = w.input("x", DataType::float32, {2});
  w.output("y", w.op("relu", {{"x", x}}));
  w.write(dir.path() / "C.mlmodelc");
  auto model = MLModel::load(dir.path() / "C.mlmodelc");
  platform::CancellationToken token;
  // Cancelling before the call keeps timing out of the test: the prediction has to notice a token
  // that is already cancelled, even for a model this small.
  token.cancel();
  coreml::MLDictionaryFeatureProvider p({{"x", floats({2}, {1, 2})}});
  try {
    model->prediction(p, {}, token);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(platform::isCancellation(e));
  }
}

// A loop running heavy work turn after turn: the caller's token stops it within the turn it
// is cancelled in, from the loop's own check or its blocks' steps, not after every turn.
namespace {
// The observer below captures nothing, so it reaches the test's token through this pointer. The
// token is a local of the test, which means the pointer has to be set before the observer is
// installed and the observer removed before the test returns.
const platform::CancellationToken* loopToken = nullptr;
std::atomic<std::int64_t> loopTurns{0};
}  // namespace

TEST(MLModelTest, CancellationReachesALongLoop) {
  const char* text = R"MIL(program(1.3)
{
    func main<ios18>(tensor<fp32, [64, 64]> x) {
            tensor<int32, []> zero = const()[name = string("zero"), val = int32(0)];
            tensor<int32, []> n, tensor<fp32, [64, 64]> y = while_loop(loop_vars = (zero, x))[name = string("w")] (tensor<int32, []> i, tensor<fp32, [64, 64]> acc) {
                    tensor<bool, []> more = less(x = i, y = int32(12))[name = string("more")];
            } -> (more) (tensor<int32, []> i, tensor<fp32, [64, 64]> acc) {
                    tensor<int32, []> i_next = add(x = i, y = int32(1))[name = string("i_next")];
                    tensor<fp32, [64, 64]> p = matmul(x = acc, y = x)[name = string("p")];
                    tensor<fp32, [64, 64]> acc_next = tanh(x = p)[name = string("acc_next")];
            } -> (i_next, acc_next);
    } -> (n, y);
})MIL";
  TempDir dir;
  const auto folder = dir.path() / "Loop.mlmodelc";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "model.mil") << text;
  auto model = MLModel::load(folder);
  coreml::MLDictionaryFeatureProvider p({{"x", floats({64, 64}, std::vector<float>(4096, 0.01f))}});
  // First a run to the end: i starts at 0 and the body repeats while i < 12, so n comes out as 12.
  // This proves that the loop would go on well past the turn in which the next run is cancelled.
  EXPECT_EQ(out(model->prediction(p), "n"), std::vector<float>{12});

  platform::CancellationToken token;
  loopToken = &token;
  loopTurns = 0;
  // Turns count from 0, and the stored value is the number of turns seen so far. Cancelling in
  // turn 3 leaves it at 4; if the loop went on to another turn, the observer would store 5 and the
  // final check would fail.
  coreml::mil::setLoopTurnObserver([](std::int64_t turn) {
    loopTurns = turn + 1;
    if (turn == 3) loopToken->cancel();
  });
  try {
    model->prediction(p, {}, token);
    // ADD_FAILURE records the failure and carries on, where FAIL would return from the test at
    // once and leave the observer installed with a pointer to a dead token.
    ADD_FAILURE() << "the loop ran to its end";
  } catch (const std::exception& e) {
    EXPECT_TRUE(platform::isCancellation(e)) << e.what();
  }
  coreml::mil::setLoopTurnObserver(nullptr);
  EXPECT_EQ(loopTurns.load(), 4);
}

// Holds an address-space limit `headroom` bytes above what the process maps now.
class AddressSpaceHeadroom {
 public:
  // The first number in statm is the total mapped size in pages, so multiplying by the page size
  // gives the bytes in use, and the headroom goes on top. Only the soft limit is lowered. The hard
  // limit stays as it was, which lets the destructor raise the soft one again without special
  // rights.
  explicit AddressSpaceHeadroom(std::uint64_t headroom) {
    ::getrlimit(RLIMIT_AS, &saved_);
    unsigned long long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    struct rlimit limit = saved_;
    limit.rlim_cur = pages * ::sysconf(_SC_PAGESIZE) + headroom;
    ::setrlimit(RLIMIT_AS, &limit);
  }
  ~AddressSpaceHeadroom() { ::setrlimit(RLIMIT_AS, &saved_); }

 private:
  // Both limits as they were found. The constructor copies them to build the lowered limit, and
  // the destructor puts them back unchanged.
  struct rlimit saved_ {};
};

// A loop whose values grow by the same amount each turn runs until memory is gone unless it is
// refused while they still fit, naming the loop and its line: against the program's limit and
// against what the process can still map; an allocation that fails in a turn names them too.
TEST(MLModelTest, ALoopGrowingEachTurnIsRefusedNamingItsLine) {
  // 256 KB more each turn, for `turns` turns.
  const auto writeLoop = [](const std::filesystem::path& folder, int turns) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "model.mil") << R"MIL(program(1.3)
{
    func main<ios18>(tensor<fp32, [65536]> x) {
            tensor<int32, []> zero = const()[name = string("zero"), val = int32(0)];
            tensor<int32, []> n, tensor<fp32, [?]> y = while_loop(loop_vars = (zero, x))[name = string("w")] (tensor<int32, []> i, tensor<fp32, [?]> acc) {
                    tensor<bool, []> more = less(x = i, y = int32()MIL"
                                        << turns << R"MIL())[name = string("more")];
            } -> (more) (tensor<int32, []> i, tensor<fp32, [?]> acc) {
                    tensor<int32, []> i_next = add(x = i, y = int32(1))[name = string("i_next")];
                    tensor<fp32, [?]> acc_next = concat(values = (acc, x), axis = int32(0), interleave = false)[name = string("acc_next")];
            } -> (i_next, acc_next);
    } -> (n, y);
})MIL";
  };
  TempDir dir;
  writeLoop(dir.path() / "Short.mlmodelc", 3);
  // Run to its end, 100000 turns of 256 KB would need about 24 GiB for the final array alone, so
  // this model has to be stopped by one of the limits below.
  writeLoop(dir.path() / "Long.mlmodelc", 100000);
  coreml::MLDictionaryFeatureProvider p({{"x", floats({65536}, std::vector<float>(65536, 1.0f))}});
  // A short run first: the threads the kernels use exist before any limit is set.
  EXPECT_EQ(out(MLModel::load(dir.path() / "Short.mlmodelc")->prediction(p), "n"),
            std::vector<float>{3});
  auto model = MLModel::load(dir.path() / "Long.mlmodelc");
  // Each case picks one limit and leaves the others at 0, so that the cause in the message can be
  // tied to it. 3 << 20 bytes is the size of 12 copies of x. 1 << 20 elements is 16 copies, which
  // acc reaches after 15 turns, so it is the following concat that asks for too much.
  struct Case {
    const char* name;
    std::uint64_t programLimit;  // 0: the machine's
    std::int64_t elementLimit;   // 0: the runtime's
    std::uint64_t headroom;      // 0: no address-space limit
    const char* cause;
  } cases[] = {
    {"the program's limit", 3ull << 20, 0, 0, "of memory available"},
    {"an allocation that fails", 0, std::int64_t{1} << 20, 0,
     "elements is larger than the runtime allows"},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators map memory of their own and end the process when a map fails.
    {"what the process can still map", 0, 0, 12ull << 20, "of memory available"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    coreml::mil::setProgramMemoryLimit(c.programLimit);
    if (c.elementLimit) coreml::mil::setTensorElementLimit(c.elementLimit);
    std::string message;
    {
      // The headroom is measured from what is mapped now, so it is set just before the prediction.
      // The enclosing block ends its life before the limits are reset and the message is checked,
      // so that this work does not run under the lowered limit.
      std::optional<AddressSpaceHeadroom> headroom;
      if (c.headroom) headroom.emplace(c.headroom);
      try {
        model->prediction(p);
      } catch (const coreml::MLModelError& e) {
        message = e.description();
      }
    }
    // Both limits are reset in every case, before the expectations run, so that the next case
    // starts from the same point. For the program limit 0 stands for the machine's own; the
    // element limit is given its value outright.
    coreml::mil::setProgramMemoryLimit(0);
    coreml::mil::setTensorElementLimit(std::int64_t{1} << 32);
    // rfind with position 0 can match only at the very start, so this is a prefix test. If nothing
    // was thrown the message is still empty and the check fails, which means a loop that is not
    // refused cannot pass.
    EXPECT_EQ(message.rfind("while_loop \"n\" (line 5): ", 0), 0u) << message;
    EXPECT_NE(message.find(c.cause), std::string::npos) << message;
  }
}

TEST(MLModelTest, ConcurrentPredictionsAgree) {
  TempDir dir;
  MilWriter w;
  auto x = w.input("x", DataType::float32, {8, 16});
  std::vector<float> wv(16 * 16);
  // Weights and inputs come from fixed formulas, not random numbers, so a mismatch can be
  // reproduced.
  for (std::size_t k = 0; k < wv.size(); ++k) wv[k] = static_cast<float>((k * 7) % 11) / 11.0f;
  auto h = w.op("linear", {{"x", x}, {"weight", w.constant(wv, {16, 16})}});
  w.output("y", w.op("softmax", {{"x", w.op("tanh", {{"x", h}})}, {"axis", MilWriter::i(-1)}}));
  w.write(dir.path() / "T.mlmodelc");
  auto model = MLModel::load(dir.path() / "T.mlmodelc");
  auto input = coreml::MLMultiArray::make({8, 16}, MLMultiArrayDataType::float32);
  for (int k = 0; k < 128; ++k) input->setNumber(k, (k % 13) * 0.1);
  coreml::MLDictionaryFeatureProvider p({{"x", input}});
  // The reference is computed before any thread starts. The threads compare with !=, without a
  // tolerance, so concurrent runs have to give the same floats as a run alone, not merely close
  // ones.
  auto expected = out(model->prediction(p), "y");
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 25; ++k) {
        // Mismatches are counted in an atomic and judged once after the join, so 100 wrong results
        // would give one failure instead of a flood of them.
        if (model->prediction(p)->featureValue("y")->multiArrayValue()->toFloats() != expected)
          ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

// Two threads feed one state (each prediction adds its input to it). With every prediction
// checked against a run with rewrites off, the check's copy of the state, both runs and the
// comparison belong to the one prediction: another thread's prediction in between would make
// the two runs disagree though neither is wrong.
TEST(MLModelTest, CheckedPredictionsSharingAStateDisagreeOnlyWhenWrong) {
  const std::int64_t n = 1 << 14;
  TempDir dir;
  MilWriter w;
  auto x = w.input("x", DataType::float32, {1, n});
  auto s = w.state("acc", DataType::float32, {1, n});
  auto cur = w.op("read_state", {{"input", s}}, {DataType::float32, {{1, n}}});
  auto sum = w.op("add", {{"x", cur}, {"y", x}}, {DataType::float32, {{1, n}}});
  w.output("total", w.op("coreml_update_state", {{"state", s}, {"value", sum}},
                         {DataType::float32, {{1, n}}}));
  w.write(dir.path() / "S.mlmodelc");
  // The test means something only while predictions are checked against a second run. With that
  // checking off it could pass without exercising the comparison, so it stops here instead.
  ASSERT_TRUE(coreml::mil::rewritesChecked());
  auto model = MLModel::load(dir.path() / "S.mlmodelc");
  auto state = model->makeState();
  coreml::MLDictionaryFeatureProvider one({{"x", floats({1, n}, std::vector<float>(n, 1.0f))}});
  const int threads = 2, predictions = 100;
  std::atomic<int> failures{0};
  std::string firstFailure;
  std::vector<std::thread> predicting;
  for (int t = 0; t < threads; ++t) {
    predicting.emplace_back([&] {
      for (int k = 0; k < predictions; ++k) {
        try {
          model->prediction(one, *state);
        } catch (const MLModelError& e) {
          // The increment returns the old count, so just one thread sees 0 and writes the string.
          // No lock is needed, as the string is read only after both threads have been joined.
          if (failures++ == 0) firstFailure = e.description();
        }
      }
    });
  }
  for (auto& t : predicting) t.join();
  EXPECT_EQ(failures, 0) << firstFailure;
  const auto total = state->multiArray("acc")->toFloats();
  // Each prediction adds 1 to every element, so 2 threads with 100 predictions have to leave 200.
  // A lost update would give less, and a checking run that leaked into the state would give more.
  // Whole numbers this small are exact in float32, so plain equality is enough.
  EXPECT_EQ(total.front(), float(threads * predictions));
  EXPECT_EQ(total.back(), float(threads * predictions));
}

TEST(MLModelTest, EmptyInputsArePassedOnOrRefusedByName) {
  using Shape = std::vector<std::int64_t>;
  using mlmodel::Flexible;
  // "cache" is declared with a fixed 0 dimension or a flexible one (1 or more) and
  // either forwarded to "cache_out" (through one or two identities) or computed with.
  enum class Use { forward, forwardTwice, concat, reduce };
  // The passed array is the same in each case, shape {1, 0, 4}; the declaration and the use decide
  // the outcome. A declared 0 may be forwarded but not computed with, while a flexible dimension
  // refuses a size of 0 even if it is merely forwarded, because its sizes start at 1.
  const struct {
    const char* label;
    Shape declared;
    std::optional<Flexible> flexible;
    Use use;
    const char* refusal;  // null: the prediction succeeds
  } cases[] = {
      {"fixed zero, forwarded", {1, 0, 4}, std::nullopt, Use::forward, nullptr},
      {"fixed zero, forwarded twice", {1, 0, 4}, std::nullopt, Use::forwardTwice, nullptr},
      {"fixed zero, concatenated", {1, 0, 4}, std::nullopt, Use::concat, "computes with it"},
      {"fixed zero, reduced", {1, 0, 4}, std::nullopt, Use::reduce, "computes with it"},
      {"plain flexible dimension", {1, -1, 4}, std::nullopt, Use::forward, "model expects"},
      {"range of flexible sizes",
       {1, -1, 4},
       Flexible::range({{1, 1}, {1, 8}, {4, 4}}),
       Use::forward,
       "model expects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MilWriter w;
    auto x = w.input("x", DataType::float32, {1, 2, 4});
    auto cache = w.input("cache", DataType::float32, c.declared, c.flexible);
    // Depends on "x" alone, so in the cases that succeed it shows that the rest of the model still
    // ran beside the empty input: 0 to 7 plus 1 gives 1 to 8.
    w.output("y", w.op("add", {{"x", x}, {"y", MilWriter::f(1.0)}}), Shape{1, 2, 4});
    switch (c.use) {
      case Use::forward:
        w.output("cache_out", cache, Shape{1, 0, 4});
        break;
      case Use::forwardTwice:
        w.output("cache_out", w.op("identity", {{"x", w.op("identity", {{"x", cache}})}}),
                 Shape{1, 0, 4});
        break;
      case Use::concat:
        // Joined along axis 1, 0 rows and 2 rows give 2, so the output is not empty although one
        // operand is. The refusal is therefore about the input being used in a computation, not
        // about an empty result.
        w.output("cache_out",
                 w.op("concat", {{"values", MilWriter::list({cache, x})},
                                 {"axis", MilWriter::i(1)},
                                 {"interleave", MilWriter::b(false)}}),
                 Shape{1, 2, 4});
        break;
      case Use::reduce:
        w.output("cache_out", w.op("reduce_sum", {{"x", cache}, {"keep_dims", MilWriter::b(false)}},
                                   mlmodel::Out{DataType::float32, Shape{}}));
        break;
    }
    std::vector<float> values(8);
    for (int k = 0; k < 8; ++k) values[k] = static_cast<float>(k);
    const auto empty = coreml::MLMultiArray::make({1, 0, 4}, MLMultiArrayDataType::float32);
    try {
      auto r = run(w, {{"x", floats({1, 2, 4}, values)}, {"cache", empty}});
      // Getting here means the prediction returned, so a case that expects a refusal fails on this
      // line. The catch block makes the opposite check for cases that should have succeeded.
      ASSERT_EQ(c.refusal, nullptr) << "no error";
      auto forwarded = r->featureValue("cache_out")->multiArrayValue();
      EXPECT_EQ(forwarded->shape(), (Shape{1, 0, 4}));
      EXPECT_EQ(forwarded->count(), 0);
      expectNear(out(r, "y"), {1, 2, 3, 4, 5, 6, 7, 8});
    } catch (const MLModelError& e) {
      ASSERT_NE(c.refusal, nullptr) << e.description();
      EXPECT_EQ(e.errorCode(), MLModelError::Code::featureType);
      // The name is searched for with its quotes, so that "cache_out" in a message cannot pass for
      // the input's name.
      EXPECT_NE(e.description().find("\"cache\""), std::string::npos) << e.description();
      EXPECT_NE(e.description().find(c.refusal), std::string::npos) << e.description();
    }
  }
}

TEST(MLModelTest, LoadErrorsAreClear) {
  TempDir dir;
  // Not a folder, no model.mil, packages.
  EXPECT_THROW(MLModel::load(dir.path() / "missing.mlmodelc"), MLModelError);
  // Unlike the path above, this folder exists, but it holds no program.
  std::filesystem::create_directories(dir.path() / "Empty.mlmodelc");
  EXPECT_THROW(MLModel::load(dir.path() / "Empty.mlmodelc"), MLModelError);
  std::filesystem::create_directories(dir.path() / "P.mlpackage");
  try {
    MLModel::compileModel(dir.path() / "P.mlpackage");
    FAIL();
  } catch (const MLModelError& e) {
    EXPECT_NE(e.description().find("not supported on this platform"), std::string::npos);
  }
  // Unknown operation: a load error naming the operation and the model.
  MilWriter w;
  auto x = w.input("x", DataType::float32, {2});
  // The writer accepts an operation name it does not know, so the error has to come from load. It
  // is raised there and not at the first prediction.
  w.output("y", w.op("frobnicate", {{"x", x}}));
  w.write(dir.path() / "Odd.mlmodelc");
  try {
    MLModel::load(dir.path() / "Odd.mlmodelc");
    FAIL();
  } catch (const MLModelError& e) {
    EXPECT_NE(e.description().find("frobnicate"), std::string::npos) << e.description();
    EXPECT_NE(e.description().find("Odd"), std::string::npos) << e.description();
  }
}

TEST(MLModelTest, CompileModelCopiesACompiledFolder) {
  TempDir dir;
  MilWriter w;
  auto x = w.input("x", DataType::float32, {2});
  w.output("y", w.op("relu", {{"x", x}}));
  w.write(dir.path() / "K.mlmodelc");
  auto compiled = MLModel::compileModel(dir.path() / "K.mlmodelc");
  EXPECT_TRUE(std::filesystem::exists(compiled / "coremldata.bin"));
  EXPECT_NO_THROW(MLModel::load(compiled));
  // The returned path lies inside a folder that TempDir does not remove for us, so its parent is
  // deleted by hand. This comes last because the checks above still read the copy.
  std::filesystem::remove_all(compiled.parent_path());
}
