#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

// Small transducers written by the tests in the stored grammar format (OpenFST vector binary
// with standard arcs, inside a named gzip member), so that the engine and the driver can be
// checked without any real grammar.
namespace textproc::testing {

constexpr float kNotFinal = std::numeric_limits<float>::infinity();

struct FixtureArc {
  int32_t ilabel = 0;
  int32_t olabel = 0;
  float weight = 0;
  int32_t next = 0;
};

struct FixtureState {
  float final_weight = kNotFinal;
  std::vector<FixtureArc> arcs;
};

struct FixtureFst {
  int64_t start = 0;
  std::vector<FixtureState> states;
  uint64_t properties = 3;
};

// The OpenFST binary form of the transducer, exactly as given (no sorting or checks).
std::string fst_bytes(const FixtureFst& fst, std::string_view fst_type = "vector",
                      std::string_view arc_type = "standard", int32_t version = 2);

// One complete gzip member carrying `name` in its header, like the grammars the program holds.
std::vector<unsigned char> gzip_member(std::string_view name, std::string_view bytes);

// A transducer that maps each input text to its output text with the given weight (one path
// per pair from the start state; the start state's arcs are sorted by input label, keeping the
// pairs' order among equal labels).
struct Mapping {
  std::string input;
  std::string output;
  float weight = 0;
};
FixtureFst string_map(const std::vector<Mapping>& pairs);

}  // namespace textproc::testing
