/*
 * Holds the steps around the G2P model: where its files lie, which key an instance is shared
 * under, and how token ids enter and leave Core ML arrays. Nothing is kept between calls.
 */
#include "TTS/G2P/G2PModelSupport.h"

#include <cstdlib>
#include <limits>
#include <system_error>

#include "Shared/ModelHub/ModelLocations.h"
#include "coreml/MLModel.h"
#include "coreml/MLMultiArray.h"

namespace drovan::G2PModelSupport {

std::filesystem::path kokoroFolder(const std::optional<std::filesystem::path>& modelsDirectory) {
  const auto root = modelsDirectory ? *modelsDirectory : ModelLocations::synthesisModelsRoot();
  return root / "kokoro";
}

std::string registryKey(const std::optional<std::filesystem::path>& folder) {
  std::filesystem::path path;
  if (folder) {
    path = *folder;
  } else {
    try {
      path = ModelLocations::synthesisModelsRoot();
    } catch (const std::exception&) {
      // With no default root the key is empty and no error is raised here; kokoroFolder asks for
      // the same root when the model loads.
      return "";
    }
  }
  std::error_code error;
  auto absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  // Spellings of one folder must give one key, or the model would be loaded twice: without
  // symbolic links, "/a/b/../models/" becomes "/a/models".
  auto resolved = std::filesystem::weakly_canonical(absolute, error);
  if (error) resolved = absolute.lexically_normal();
  auto key = resolved.string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

bool isContinuousIntegration() { return std::getenv("CI") != nullptr; }

std::shared_ptr<coreml::MLMultiArray> int32Row(const std::vector<std::int32_t>& values) {
  auto array = coreml::MLMultiArray::make({1, static_cast<std::int64_t>(values.size())},
                                          coreml::MLMultiArrayDataType::int32);
  array->copyFromInt32(values.data());
  return array;
}

// Reads row length - 1, not the last row of the array, which may be longer. Ties keep the lowest
// id, as only a strictly higher score replaces the best.
std::optional<std::int64_t> nextToken(const coreml::MLMultiArray& logits, std::int64_t length) {
  const auto& shape = logits.shape();
  if (shape.size() != 3 || shape[0] < 1 || length < 1 || shape[1] < length) return std::nullopt;
  const std::int64_t vocabulary = shape[2];
  std::int64_t best = 0;
  double bestScore = -std::numeric_limits<double>::infinity();
  std::int64_t index[3] = {0, length - 1, 0};
  for (std::int64_t v = 0; v < vocabulary; ++v) {
    index[2] = v;
    const double score = logits.number(index);
    if (score > bestScore) {
      bestScore = score;
      best = v;
    }
  }
  return best;
}

}  // namespace drovan::G2PModelSupport
