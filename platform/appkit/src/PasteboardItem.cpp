/*
 * Holds one item's representations in two parallel vectors, where entry i of types_ describes
 * entry i of data_; setting a type again replaces its bytes in place.
 */
#include "appkit/PasteboardItem.h"

namespace appkit {

std::optional<std::string> PasteboardItem::data(const PasteboardType& type) const {
  for (std::size_t i = 0; i < types_.size(); ++i) {
    if (types_[i] == type) return data_[i];
  }
  return std::nullopt;
}

void PasteboardItem::setData(std::string bytes, const PasteboardType& type) {
  for (std::size_t i = 0; i < types_.size(); ++i) {
    if (types_[i] == type) {
      data_[i] = std::move(bytes);
      return;
    }
  }
  types_.push_back(type);
  data_.push_back(std::move(bytes));
}

}  // namespace appkit
