#pragma once

namespace coreml {

// Kinds of feature, with the platform's raw values.
enum class MLFeatureType : long {
  invalid = 0,
  int64 = 1,
  doubleType = 2,
  string = 3,
  image = 4,
  multiArray = 5,
  dictionary = 6,
  sequence = 7,
  state = 8,
};

}  // namespace coreml
