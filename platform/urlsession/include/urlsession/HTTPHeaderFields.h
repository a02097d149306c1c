#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace urlsession {

// HTTP header fields in arrival order, looked up without regard to letter case. Several fields
// of one name read as one value joined with ", ", as HTTP allows.
class HTTPHeaderFields {
 public:
  // Replaces every field of that name.
  void set(std::string_view name, std::string_view value);
  // Adds a field, keeping earlier ones of the same name.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  std::optional<std::string> value(std::string_view name) const;
  bool contains(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& entries() const noexcept {
    return entries_;
  }
  bool empty() const noexcept { return entries_.empty(); }

  static bool namesEqual(std::string_view a, std::string_view b) noexcept;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace urlsession
