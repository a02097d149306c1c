/*
 * Holds one feature as a variant and converts it on reading. The make() overloads store the
 * payload, type() tells which alternative is set, and the accessors return null, 0 or an empty
 * string instead of throwing when the kind does not fit.
 */
#include "coreml/MLFeatureValue.h"

namespace coreml {

std::shared_ptr<MLFeatureValue> MLFeatureValue::make(std::shared_ptr<MLMultiArray> array) {
  auto v = std::make_shared<MLFeatureValue>();
  // A null array leaves the variant as constructed, so type() does not report a multiArray with
  // nothing behind it.
  if (array) v->value_ = std::move(array);
  return v;
}
std::shared_ptr<MLFeatureValue> MLFeatureValue::make(std::int64_t value) {
  auto v = std::make_shared<MLFeatureValue>();
  v->value_ = value;
  return v;
}
std::shared_ptr<MLFeatureValue> MLFeatureValue::make(double value) {
  auto v = std::make_shared<MLFeatureValue>();
  v->value_ = value;
  return v;
}
std::shared_ptr<MLFeatureValue> MLFeatureValue::make(std::string value) {
  auto v = std::make_shared<MLFeatureValue>();
  v->value_ = std::move(value);
  return v;
}

MLFeatureType MLFeatureValue::type() const noexcept {
  // The case numbers are positions in the variant's declaration; reordering the alternatives there
  // must be mirrored here.
  switch (value_.index()) {
    case 1:
      return MLFeatureType::multiArray;
    case 2:
      return MLFeatureType::int64;
    case 3:
      return MLFeatureType::doubleType;
    case 4:
      return MLFeatureType::string;
    default:
      return MLFeatureType::invalid;
  }
}

std::shared_ptr<MLMultiArray> MLFeatureValue::multiArrayValue() const {
  if (auto* a = std::get_if<std::shared_ptr<MLMultiArray>>(&value_)) return *a;
  return nullptr;
}
std::int64_t MLFeatureValue::int64Value() const noexcept {
  if (auto* a = std::get_if<std::int64_t>(&value_)) return *a;
  // The cast drops the fraction: 2.9 gives 2 and -2.9 gives -2.
  if (auto* d = std::get_if<double>(&value_)) return static_cast<std::int64_t>(*d);
  return 0;
}
double MLFeatureValue::doubleValue() const noexcept {
  if (auto* d = std::get_if<double>(&value_)) return *d;
  if (auto* a = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*a);
  return 0;
}
std::string MLFeatureValue::stringValue() const {
  if (auto* s = std::get_if<std::string>(&value_)) return *s;
  return {};
}

}  // namespace coreml
