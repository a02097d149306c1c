/*
 * Works out which model output names carry each layer's cache and position. One route matches the
 * declared output shapes, sorts the names into layer order and checks the counts; the other builds
 * fixed names for split caches without looking at a model. In both results, index i of every key
 * list refers to the same layer, which is why the sorting matters.
 */
#include "TTS/PocketTTS/PocketTtsLayerKeys.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "TTS/PocketTTS/PocketTtsModelOutputs.h"
#include "coreml/MLModel.h"

namespace drovan {
namespace {

using Shape = std::vector<std::int64_t>;
using Key = std::optional<std::int64_t>;

// Accepts digits only: an empty string, a sign or a space gives no key.
Key decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, because signed overflow is undefined. With 922337203685477580 read
    // so far, a final 7 still fits the 64-bit maximum, while an 8 is rejected.
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Walks back from the end over the digits, so "new_position12" gives 12. A name that ends in
// anything else leaves an empty run and so no key.
Key trailingNumberKey(std::string_view name) {
  std::size_t start = name.size();
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  return decimal(name.substr(start));
}

Key cacheKey(std::string_view name) {
  static constexpr std::string_view prefix = "new_cache_";
  if (!name.starts_with(prefix)) return std::nullopt;
  const auto rest = name.substr(prefix.size());
  const auto underscore = rest.find('_');
  // The number must be closed by a second underscore; "new_cache_3" alone has no key and sorts
  // last.
  if (underscore == std::string_view::npos) return std::nullopt;
  const auto number = decimal(rest.substr(0, underscore));
  if (!number) return std::nullopt;
  // Turns the number in the name into a layer index: 1 gives 0, 3 gives 1, 5 gives 2. An even
  // number shares the index of the odd one below it, so 1 and 2 both give 0 and the name decides
  // their order.
  return (*number - 1) / 2;
}

void sortByKey(std::vector<std::string>& names, const std::function<Key(std::string_view)>& key) {
  const auto value = [&](const std::string& name) {
    return key(name).value_or(std::numeric_limits<std::int64_t>::max());
  };
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    const auto ka = value(a);
    // Numeric comparison puts 9 before 10, which plain text order would reverse. The fallback to
    // the name makes the result independent of the input order.
    const auto kb = value(b);
    return ka != kb ? ka < kb : a < b;
  });
}

std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

void sortByTrailingNumber(std::vector<std::string>& names) { sortByKey(names, trailingNumberKey); }

using DiscoveryError = PocketTtsLayerKeys::DiscoveryError;

// The numeric value of the kind doubles as the error code, so reordering Kind changes the codes
// callers see.
DiscoveryError::DiscoveryError(Kind kind, std::string description)
    : platform::Error("DrovanAudio.PocketTtsLayerKeys.DiscoveryError", static_cast<long>(kind),
                      std::move(description)),
      kind_(kind) {}

DiscoveryError DiscoveryError::shapeMismatch(const std::string& modelName,
                                             std::int64_t expectedLayers,
                                             std::int64_t actualCaches) {
  return {Kind::shapeMismatch, "PocketTTS layer-key discovery on " + modelName + ": expected " +
                                   std::to_string(expectedLayers) + " cache outputs, found " +
                                   std::to_string(actualCaches)};
}

DiscoveryError DiscoveryError::positionMismatch(const std::string& modelName,
                                                std::int64_t cacheCount,
                                                std::int64_t positionCount) {
  return {Kind::positionMismatch, "PocketTTS layer-key discovery on " + modelName + ": " +
                                      std::to_string(cacheCount) + " cache outputs but " +
                                      std::to_string(positionCount) + " position outputs"};
}

DiscoveryError DiscoveryError::missingFlowLMOutputs(const std::string& modelName,
                                                    bool hasTransformer, bool hasEos) {
  return {Kind::missingFlowLMOutputs,
          "PocketTTS " + modelName + " missing flowlm outputs (transformer=" +
              boolText(hasTransformer) + ", eos=" + boolText(hasEos) + ")"};
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const coreml::MLModelDescription& description,
                                                bool flowLM, std::int64_t expectedLayers,
                                                const std::string& modelName) {
  static const Shape cacheShape = {2, 1, 512, 16, 64};
  static const Shape positionShape = {1};
  static const Shape transformerShape = {1, 1, 1024};
  static const Shape eosShape = {1, 1, 1};
  std::vector<std::string> caches;
  std::vector<std::string> positions;
  std::optional<std::string> transformer;
  std::optional<std::string> eos;
  // Outputs are recognised by exact shape, whatever their names. Other shapes are ignored, and if
  // several outputs have the transformer or end-of-speech shape, the last one wins.
  for (const auto& [name, shape] : pockettts::declaredOutputs(description)) {
    if (shape == cacheShape) {
      caches.push_back(name);
    } else if (shape == positionShape) {
      positions.push_back(name);
    } else if (shape == transformerShape) {
      transformer = name;
    } else if (shape == eosShape) {
      eos = name;
    }
  }
  // Each list is sorted by its own number, and the two are then paired purely by index.
  sortByKey(caches, cacheKey);
  sortByKey(positions, trailingNumberKey);
  const auto cacheCount = static_cast<std::int64_t>(caches.size());
  const auto positionCount = static_cast<std::int64_t>(positions.size());
  if (cacheCount != expectedLayers) {
    throw DiscoveryError::shapeMismatch(modelName, expectedLayers, cacheCount);
  }
  if (positionCount != expectedLayers) {
    // The cache count has already been found equal to expectedLayers, so passing expectedLayers as
    // the cache count still reports the true figure.
    throw DiscoveryError::positionMismatch(modelName, expectedLayers, positionCount);
  }
  PocketTtsLayerKeys keys;
  keys.cacheKeys = std::move(caches);
  keys.positionKeys = std::move(positions);
  // For other models both names stay unset, even if an output happened to have a matching shape.
  if (flowLM) {
    if (!transformer || !eos) {
      throw DiscoveryError::missingFlowLMOutputs(modelName, transformer.has_value(),
                                                 eos.has_value());
    }
    keys.transformerOut = std::move(transformer);
    keys.eosLogit = std::move(eos);
  }
  return keys;
}

PocketTtsLayerKeys PocketTtsLayerKeys::discover(const coreml::MLModel& model, bool flowLM,
                                                std::int64_t expectedLayers,
                                                const std::string& modelName) {
  return discover(model.modelDescription(), flowLM, expectedLayers, modelName);
}

// Layer 0 gets new_k_cache0, new_v_cache0 and new_position0. Nothing is checked against a model
// here, so the caller must pass the right layer count.
PocketTtsLayerKeys PocketTtsLayerKeys::splitCache(std::int64_t layers, bool flowLM) {
  PocketTtsLayerKeys keys;
  std::vector<std::string> values;
  for (std::int64_t i = 0; i < layers; ++i) {
    const auto index = std::to_string(i);
    keys.cacheKeys.push_back("new_k_cache" + index);
    values.push_back("new_v_cache" + index);
    keys.positionKeys.push_back("new_position" + index);
  }
  // Set even when there are no layers, since the presence of vCacheKeys is what marks the split
  // layout.
  keys.vCacheKeys = std::move(values);
  if (flowLM) {
    keys.transformerOut = "transformer_out";
    keys.eosLogit = "is_eos";
  }
  return keys;
}

}  // namespace drovan
