/*
 * Holds an ordered JSON document behind a unique_ptr and gives it value semantics: copies are
 * deep, moves hand over the pointer and leave the source null.
 */
#include "foundation/JsonBox.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace foundation {

JsonBox::JsonBox() : value_(std::make_unique<nlohmann::ordered_json>()) {}
JsonBox::JsonBox(const nlohmann::ordered_json& value)
    : value_(std::make_unique<nlohmann::ordered_json>(value)) {}
JsonBox::JsonBox(nlohmann::ordered_json&& value)
    : value_(std::make_unique<nlohmann::ordered_json>(std::move(value))) {}
// A moved-from box may only be assigned to or destroyed, as any moved-from value.
JsonBox::JsonBox(const JsonBox& other)
    : value_(other.value_ ? std::make_unique<nlohmann::ordered_json>(*other.value_) : nullptr) {}
JsonBox::JsonBox(JsonBox&& other) noexcept = default;
JsonBox& JsonBox::operator=(const JsonBox& other) {
  if (this != &other) {
    // Copying first means that a failed allocation leaves this box unchanged.
    JsonBox copy(other);
    value_ = std::move(copy.value_);
  }
  return *this;
}
JsonBox& JsonBox::operator=(JsonBox&& other) noexcept = default;
JsonBox::~JsonBox() = default;

bool operator==(const JsonBox& a, const JsonBox& b) {
  // Two moved-from boxes are equal, and one never equals a box with a document, not even one
  // holding JSON null.
  if (!a.value_ || !b.value_) return a.value_ == b.value_;
  return *a.value_ == *b.value_;
}

}  // namespace foundation
