#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "coreml/MLFeatureType.h"
#include "coreml/MLMultiArray.h"

namespace coreml {

// One named input or output value. Shared by reference: chaining one model's output into
// the next model's input passes the same object.
class MLFeatureValue {
 public:
  static std::shared_ptr<MLFeatureValue> make(std::shared_ptr<MLMultiArray> array);
  static std::shared_ptr<MLFeatureValue> make(std::int64_t value);
  static std::shared_ptr<MLFeatureValue> make(double value);
  static std::shared_ptr<MLFeatureValue> make(std::string value);

  MLFeatureType type() const noexcept;
  // The multi-array, or null when this value holds something else.
  std::shared_ptr<MLMultiArray> multiArrayValue() const;
  std::int64_t int64Value() const noexcept;
  double doubleValue() const noexcept;
  std::string stringValue() const;
  bool isUndefined() const noexcept { return value_.index() == 0; }

  MLFeatureValue() = default;

 private:
  std::variant<std::monostate, std::shared_ptr<MLMultiArray>, std::int64_t, double, std::string>
      value_;
};

}  // namespace coreml
