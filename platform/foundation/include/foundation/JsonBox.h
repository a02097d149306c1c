#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace foundation {

// A JSON document held by value behind a pointer, so that records carrying an opaque nested
// document can be declared without the full JSON header. Copies are deep; an empty box does
// not exist (default construction holds null).
class JsonBox {
 public:
  JsonBox();
  JsonBox(const nlohmann::ordered_json& value);  // NOLINT(google-explicit-constructor)
  JsonBox(nlohmann::ordered_json&& value);       // NOLINT(google-explicit-constructor)
  JsonBox(const JsonBox& other);
  JsonBox(JsonBox&& other) noexcept;
  JsonBox& operator=(const JsonBox& other);
  JsonBox& operator=(JsonBox&& other) noexcept;
  ~JsonBox();

  const nlohmann::ordered_json& get() const noexcept { return *value_; }
  nlohmann::ordered_json& get() noexcept { return *value_; }
  const nlohmann::ordered_json& operator*() const noexcept { return *value_; }
  const nlohmann::ordered_json* operator->() const noexcept { return value_.get(); }

  friend bool operator==(const JsonBox& a, const JsonBox& b);

 private:
  std::unique_ptr<nlohmann::ordered_json> value_;
};

}  // namespace foundation
