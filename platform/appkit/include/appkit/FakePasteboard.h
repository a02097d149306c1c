#pragma once

#include <functional>

#include "appkit/Pasteboard.h"

namespace appkit {

// In-memory pasteboard that records what was done to it.
class FakePasteboard : public Pasteboard {
 public:
  long changeCount() override;
  std::vector<PasteboardItem> items() override { return contents; }
  std::optional<std::string> stringForType(const PasteboardType& type) override;
  void clearContents() override;
  bool writeObjects(const std::vector<PasteboardItem>& items) override;
  void restoreIfChangedLater(const std::vector<PasteboardItem>& saved) override;

  // Replaces the contents the way another application's copy would.
  void simulateCopy(std::vector<PasteboardItem> newContents);

  std::vector<PasteboardItem> contents;
  long count = 0;
  int clears = 0;
  int writes = 0;
  std::optional<std::vector<PasteboardItem>> lateRestoreArmedWith;
  // Runs on every changeCount() query with the number of earlier queries.
  std::function<void(int)> onChangeCountQuery;
  int changeCountQueries = 0;
};

}  // namespace appkit
