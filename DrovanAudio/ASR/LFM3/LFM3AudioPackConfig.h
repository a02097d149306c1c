#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovan {

// The backbone description of an LFM3 pack ("assets/config.json"): sizes, rotary tables,
// embedding table, Core ML stage packages with their functions, prefill lengths, the head's
// optional top-k output and the head package. Decoded strictly: a missing required key or a
// value of the wrong JSON type fails with the JSON layer's error; unknown keys are ignored.
struct LFM3AudioPackConfig {
  struct Rope {
    double theta = 0;
    std::int64_t pairs = 0;
  };
  struct Embedding {
    std::string file;
    std::vector<std::int64_t> shape;
  };
  struct Function {
    std::string name;
    std::int64_t q = 0;
    std::optional<std::int64_t> span;
    std::string role;
    std::optional<std::vector<std::string>> calls;
  };
  struct Stage {
    std::string package;
    std::vector<Function> functions;
  };
  struct Prefill {
    std::vector<std::int64_t> buckets;
    bool padFirst = false;
  };
  struct TopK {
    std::int64_t k = 0;
    std::int64_t chunks = 0;
    std::int64_t chunkSize = 0;
  };
  struct Head {
    std::string package;
  };
  // One way through the stages for calls of `q` positions up to sequence position `span`:
  // entry i of `calls` is the function of stage i.
  struct CallPlan {
    std::int64_t q = 0;
    std::int64_t span = 0;
    std::vector<std::string> calls;
    bool operator==(const CallPlan&) const = default;
  };

  std::int64_t hiddenSize = 0;
  std::int64_t vocabSize = 0;
  std::int64_t headDim = 0;
  std::int64_t cacheLen = 0;
  std::int64_t fifoLen = 0;
  std::int64_t slidingWindow = 0;
  std::map<std::string, Rope> rope;
  Embedding embedding;
  std::vector<Stage> stages;
  Prefill prefill;
  std::optional<TopK> topk;
  Head head;

  // Reads and validates the file. No file: modelNotFound with its last path component. A
  // hidden size other than 2048, a "rope" without "full" or "sliding", or no stages:
  // invalidModel "unexpected backbone pack config". Read and decoding failures pass through.
  static LFM3AudioPackConfig load(const std::filesystem::path& url);
  // Decoding alone (no validation).
  static LFM3AudioPackConfig decode(std::string_view json);
  // What load() requires: LFM3AudioError invalidModel "unexpected backbone pack config" for a
  // hidden size other than 2048, a "rope" without "full" or "sliding", or no stages.
  void validate() const;
  // One line for the log: the sizes, the stage packages and the prefill buckets.
  std::string description() const;
  // The JSON form, fields in declaration order, absent optionals left out.
  std::string encoded() const;

  // The plans of the last stage's "decode" and "prefill" functions in file order; a function
  // whose call list repeats an earlier one is dropped. Computed on each use.
  std::vector<CallPlan> callPlans() const;
};

}  // namespace drovan
