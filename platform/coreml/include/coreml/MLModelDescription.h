#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coreml/MLFeatureType.h"
#include "coreml/MLMultiArrayDataType.h"

namespace coreml {

enum class MLMultiArrayShapeConstraintType : long {
  unspecified = 1,
  enumerated = 2,
  range = 3,
};

// Allowed sizes of one dimension; upperBound -1 means unbounded.
struct MLSizeRange {
  std::int64_t lowerBound = 1;
  std::int64_t upperBound = -1;
};

struct MLMultiArrayShapeConstraint {
  MLMultiArrayShapeConstraintType type = MLMultiArrayShapeConstraintType::unspecified;
  std::vector<std::vector<std::int64_t>> enumeratedShapes;
  std::vector<MLSizeRange> sizeRangeForDimension;
};

struct MLMultiArrayConstraint {
  // The default shape; a flexible dimension shows its lower bound (or 1).
  std::vector<std::int64_t> shape;
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float32;
  MLMultiArrayShapeConstraint shapeConstraint;
};

struct MLStateConstraint {
  std::vector<std::int64_t> bufferShape;
  MLMultiArrayDataType dataType = MLMultiArrayDataType::float16;
};

struct MLFeatureDescription {
  std::string name;
  MLFeatureType type = MLFeatureType::multiArray;
  bool isOptional = false;
  std::optional<MLMultiArrayConstraint> multiArrayConstraint;
  std::optional<MLStateConstraint> stateConstraint;
};

// The metadata key under which creator-defined (user) metadata is published.
inline constexpr const char* MLModelCreatorDefinedKey = "MLModelCreatorDefinedKey";

struct MLModelDescription {
  std::map<std::string, MLFeatureDescription> inputDescriptionsByName;
  std::map<std::string, MLFeatureDescription> outputDescriptionsByName;
  std::map<std::string, MLFeatureDescription> stateDescriptionsByName;
  // Output names in the order the function returns them.
  std::vector<std::string> outputNames;
  // Creator-defined string metadata (metadata.json "userDefinedMetadata").
  std::map<std::string, std::string> creatorDefinedMetadata;
  // Free-form metadata: "author", "license", "version", "shortDescription".
  std::map<std::string, std::string> metadata;
};

}  // namespace coreml
