#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/TempDir.h"
#include "mlmodel/MilWriter.h"

namespace recognizer_test {

namespace fs = std::filesystem;
using mlmodel::DataType;
using mlmodel::MilWriter;

using test_support::TempDir;

inline void writeText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// "waveform" [1, N] to "features" [1, N/560, 560]: frame t holds samples t*560 … t*560+559
// as the recognizer scaled them, so tests choose features through the audio.
inline void writePreprocessor(const fs::path& folder) {
  MilWriter w;
  auto x =
      w.input("waveform", DataType::float32, {1, 560}, mlmodel::Flexible::range({{1, 1}, {1, -1}}));
  w.output("features", w.op("reshape", {{"x", x}, {"shape", MilWriter::ints({1, -1, 560})}}));
  w.write(folder);
}

// Rows of ids to logits [1, rows, vocab]: the id's value is `high`, others 0, unless
// `values` gives a row explicitly.
inline std::vector<float> oneHotLogits(const std::vector<int>& ids, int vocab, float high = 5.0f) {
  std::vector<float> logits(ids.size() * static_cast<std::size_t>(vocab), 0.0f);
  for (std::size_t r = 0; r < ids.size(); ++r) logits[r * vocab + ids[r]] = high;
  return logits;
}

// Constant logits made to depend on an int32 input so that the program reads its inputs.
inline mlmodel::Var constantLogits(MilWriter& w, const mlmodel::Var& lengths,
                                   const std::vector<float>& logits, std::int64_t rows,
                                   std::int64_t vocab, DataType type) {
  auto c = w.constant(logits, {1, rows, vocab});
  auto zero = w.op("mul", {{"x", w.op("cast", {{"x", lengths}, {"dtype", MilWriter::s("fp32")}})},
                           {"y", MilWriter::f(0.0)}});
  auto sum = w.op("add", {{"x", c}, {"y", zero}});
  if (type == DataType::float16) return w.op("cast", {{"x", sum}, {"dtype", MilWriter::s("fp16")}});
  return sum;
}

}  // namespace recognizer_test
