// Fuzzes the program text parser, the weight file reader, planning and (for small inputs)
// execution. Input layout: u16 length L, then L bytes of model.mil text, then weight.bin.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "coreml/MLModelError.h"
#include "mil/CompiledFunction.h"
#include "mil/MilParser.h"
#include "mil/OpsCommon.h"
#include "mil/WeightFile.h"

using namespace coreml::mil;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The static initializer runs once per process, so both limits are in place before the first
  // input is parsed.
  static const bool init = [] {
    setTensorElementLimit(1 << 20);
    setLoopIterationLimit(1000);
    return true;
  }();
  (void)init;
  if (size < 2) return 0;
  // The length is little-endian: bytes 05 01 give 5 + 256 = 261.
  std::size_t len = data[0] | (static_cast<std::size_t>(data[1]) << 8);
  data += 2;
  size -= 2;
  // Clamping comes after the prefix is dropped; an L beyond the remaining bytes makes everything
  // program text and leaves the weights empty.
  len = std::min(len, size);
  std::string text(reinterpret_cast<const char*>(data), len);
  std::string blob(reinterpret_cast<const char*>(data + len), size - len);
  try {
    Program program = parseProgram(text);
    std::shared_ptr<WeightFile> weights;
    try {
      // A refused blob leaves weights null, and the functions are still compiled.
      weights = WeightFile::fromBytes(blob);
    } catch (const coreml::MLModelError&) {
    }
    for (const auto& fn : program.functions) {
      std::shared_ptr<CompiledFunction> cf;
      try {
        cf = compileFunction(program, fn, weights, "fuzz");
      } catch (const coreml::MLModelError&) {
        // One refused function does not stop the others.
        continue;
      }
      // Run with zero inputs of the declared shape (flexible dimensions as 1).
      std::vector<Tensor> slots(static_cast<std::size_t>(cf->slotCount));
      bool small = true;
      for (const auto& in : cf->inputs) {
        Shape s;
        for (auto d : in.type.dims) s.push_back(d < 0 ? 1 : d);
        std::int64_t n = 1;
        // Testing by division avoids overflow: for 300 x 300, 300 > 65536 / 300 = 218, so n
        // becomes 131072, which stays over the limit unless a later dimension is zero.
        for (auto d : s) n = d > 0 && n > (1 << 16) / d ? (1 << 17) : n * d;
        if (n > (1 << 16)) small = false;
        if (!small) break;
        Tensor t = Tensor::make(in.type.dtype, s);
        std::memset(t.data, 0, static_cast<std::size_t>(n) * 4);
        slots[in.slot] = t;
      }
      // After the early break some input slots are unfilled, so execution must be skipped.
      if (!small || !cf->states.empty()) continue;
      try {
        cf->execute(slots, nullptr, nullptr);
      } catch (const coreml::MLModelError&) {
      }
    }
  } catch (const coreml::MLModelError&) {
  }
  return 0;
}
