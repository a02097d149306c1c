#include "LFM3TestModels.h"

#include <string>

#include "mlmodel/MilWriter.h"

namespace lfm3_test {

using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;

void writeEncoder(const std::filesystem::path& folder, const std::vector<int>& keys,
                  int embRowsShort) {
  MilWriter w;
  for (const int n : keys) {
    w.function("n" + std::to_string(n));
    const auto f16 = [](std::vector<std::int64_t> shape) { return Out{DataType::float16, shape}; };
    w.input("mel", DataType::float16, {1, 128, 8 * n + 8});
    auto m1 = w.input("m1", DataType::float16, {1, 4 * n + 4});
    w.input("m2", DataType::float16, {1, 2 * n + 2});
    w.input("mask", DataType::float16, {1, n, 31 + n});
    auto conv = w.input("conv", DataType::float16, {1, 4});
    auto k = w.input("k", DataType::float16, {1, 2, 3});
    auto v = w.input("v", DataType::float16, {1, 3});
    auto one = w.constant({1.0f}, {1}, DataType::float16);
    w.output("conv_out", w.op("add", {{"x", conv}, {"y", one}}, f16({1, 4})));
    w.output("k_out", w.op("identity", {{"x", k}}, f16({1, 2, 3})));
    w.output("v_out", w.op("identity", {{"x", v}}, f16({1, 3})));
    auto first =
        w.op("slice_by_size",
             {{"x", conv}, {"begin", MilWriter::ints({0, 0})}, {"size", MilWriter::ints({1, 1})}},
             f16({1, 1}));
    auto calls = w.op(
        "add", {{"x", first}, {"y", w.constant({static_cast<float>(n)}, {1}, DataType::float16)}},
        f16({1, 1}));
    auto valid =
        w.op("reduce_sum",
             {{"x", m1}, {"axes", MilWriter::ints({1})}, {"keep_dims", MilWriter::b(true)}},
             f16({1, 1}));
    auto pair =
        w.op("concat", {{"values", MilWriter::list({calls, valid})}, {"axis", MilWriter::i(1)}},
             f16({1, 2}));
    const int rows = n - embRowsShort;
    w.output("emb", w.op("tile", {{"x", pair}, {"reps", MilWriter::ints({rows, 1024})}},
                         f16({rows, 2048})));
  }
  w.write(folder / "coreml" / "AudioEncoder-fp16.mlmodelc");
}

}  // namespace lfm3_test
