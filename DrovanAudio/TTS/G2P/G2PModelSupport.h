#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace coreml {
class MLModel;
class MLMultiArray;
class MLFeatureProvider;
}  // namespace coreml

// What the two grapheme-to-phoneme models share: model folders, registry keys, the "CI"
// switch, input arrays and the greedy pick from the logits.
namespace drovan::G2PModelSupport {

// `modelsDirectory`, or the synthesis cache's "Models" folder, then "kokoro".
std::filesystem::path kokoroFolder(const std::optional<std::filesystem::path>& modelsDirectory);

// The folder's absolute path with symbolic links resolved, so that every path to one folder
// gives one key; the default folder when none is given; "" when the cache folder fails.
std::string registryKey(const std::optional<std::filesystem::path>& folder);

// True when the environment holds "CI" (any value).
bool isContinuousIntegration();

// A [1, n] int32 array of the values (n at least 1 is the caller's business).
std::shared_ptr<coreml::MLMultiArray> int32Row(const std::vector<std::int32_t>& values);

// The greedy pick of the next token: the index of the highest score at [0, length − 1, v]
// (lowest index on ties, 0 for an empty vocabulary). Nothing when the logits are not of
// rank 3 or do not cover row length − 1: the caller's prediction failed.
std::optional<std::int64_t> nextToken(const coreml::MLMultiArray& logits, std::int64_t length);

}  // namespace drovan::G2PModelSupport
