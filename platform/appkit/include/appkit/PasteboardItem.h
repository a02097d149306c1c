#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace appkit {

using PasteboardType = std::string;

// One item on the pasteboard: the same content in one or more representations, in the
// order the owner offers them.
class PasteboardItem {
 public:
  const std::vector<PasteboardType>& types() const { return types_; }
  std::optional<std::string> data(const PasteboardType& type) const;
  // Adds or replaces the representation of `type`.
  void setData(std::string bytes, const PasteboardType& type);
  bool operator==(const PasteboardItem& other) const = default;

 private:
  std::vector<PasteboardType> types_;
  std::vector<std::string> data_;
};

}  // namespace appkit
