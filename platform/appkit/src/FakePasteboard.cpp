/*
 * Keeps pasteboard items in memory and counts the calls made on it; clearing, writing and
 * simulated copies each move the change count by one. A late restore is only recorded.
 */
#include "appkit/FakePasteboard.h"

namespace appkit {

long FakePasteboard::changeCount() {
  // Gets the number of earlier queries, 0 at first, and runs before the count is read, so a copy
  // simulated inside it already shows.
  if (onChangeCountQuery) onChangeCountQuery(changeCountQueries);
  ++changeCountQueries;
  return count;
}

std::optional<std::string> FakePasteboard::stringForType(const PasteboardType& type) {
  for (const auto& item : contents) {
    if (auto data = item.data(type)) return data;
  }
  return std::nullopt;
}

void FakePasteboard::clearContents() {
  contents.clear();
  ++clears;
  ++count;
}

bool FakePasteboard::writeObjects(const std::vector<PasteboardItem>& items) {
  contents.insert(contents.end(), items.begin(), items.end());
  ++writes;
  ++count;
  return true;
}

void FakePasteboard::restoreIfChangedLater(const std::vector<PasteboardItem>& saved) {
  lateRestoreArmedWith = saved;
}

void FakePasteboard::simulateCopy(std::vector<PasteboardItem> newContents) {
  contents = std::move(newContents);
  ++count;
}

}  // namespace appkit
