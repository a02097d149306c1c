#pragma once

// Random valid programs over the operations the runtime's rewrites touch, and a check that
// each computes the same with rewrites on and off. Shared by the differential test and the
// fuzz target over the seed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mlmodel/MilWriter.h"

namespace coreml_test {

struct RandomProgram {
  mlmodel::MilWriter writer;
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> inputs;
  int steps = 0;  // the operations written (a program of fewer is a prefix of this one)
  std::string text() const { return writer.milText(); }
};

// The program of `seed`, cut after `maxSteps` operations when given. The same seed with a
// smaller limit gives the first operations of the larger program.
RandomProgram randomProgram(std::uint64_t seed, std::optional<int> maxSteps = std::nullopt);

// Runs the program with rewrites on and off, on 1 and 8 threads, three predictions in a row
// with different inputs each; the first disagreement (relative 1e-5) or failure, described.
std::optional<std::string> disagreement(const RandomProgram& program);

// The disagreement of `seed`'s program, shrunk to the shortest prefix that still disagrees;
// the message ends with that program's text.
std::optional<std::string> checkSeed(std::uint64_t seed);

}  // namespace coreml_test
