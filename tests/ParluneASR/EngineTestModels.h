#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Transcript/TextToken.h"
#include "files/TempDir.h"
#include "mlmodel/MilWriter.h"

// Tiny models and folders for the own recognizers' tests.
namespace engine_test {

namespace fs = std::filesystem;
using mlmodel::castTo;
using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Var;

using test_support::TempDir;

inline void writeText(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Logit rows given sparsely: each row maps token ids to values, every other value is 0.
using SparseRows = std::vector<std::map<int, float>>;

inline std::vector<float> denseRows(const SparseRows& rows, int vocabularySize) {
  std::vector<float> values(rows.size() * static_cast<std::size_t>(vocabularySize), 0.0f);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (auto [id, value] : rows[r]) values[r * vocabularySize + id] = value;
  }
  return values;
}

// 1.0 when the int32 input equals `expected`, else 0.0 (float32 [1]): multiplied into a
// model's output so that a wrong input value silences the model.
inline Var gate(MilWriter& w, const Var& input, std::int32_t expected) {
  auto same = w.op("equal", {{"x", input}, {"y", w.constantInts({expected}, {1})}},
                   {DataType::boolean, std::vector<std::int64_t>{1}});
  return w.op("cast", {{"x", same}, {"dtype", MilWriter::s("fp32")}},
              {DataType::float32, std::vector<std::int64_t>{1}});
}

// The recognizers' timed tokens, times to a nanosecond.
inline void expectTokens(const std::vector<parlune::TextToken>& got,
                         const std::vector<parlune::TextToken>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].text, want[i].text) << i;
    EXPECT_NEAR(got[i].start, want[i].start, 1e-9) << i;
    EXPECT_NEAR(got[i].end, want[i].end, 1e-9) << i;
  }
}

}  // namespace engine_test
