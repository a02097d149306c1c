#pragma once

#include <optional>
#include <string>
#include <vector>

#include "appkit/PasteboardItem.h"

namespace appkit {

// The general pasteboard (the clipboard).
class Pasteboard {
 public:
  // The plain-text type, whatever the backend calls it.
  static inline const PasteboardType string = "public.utf8-plain-text";

  virtual ~Pasteboard() = default;
  // Grows by at least one whenever the pasteboard's owner changes.
  virtual long changeCount() = 0;
  // The items in order; empty when the pasteboard is empty. Types that cannot be read
  // are left out of their item.
  virtual std::vector<PasteboardItem> items() = 0;
  virtual std::optional<std::string> stringForType(const PasteboardType& type) = 0;
  virtual void clearContents() = 0;
  // Replaces the contents with `items`; false when the pasteboard refused them.
  virtual bool writeObjects(const std::vector<PasteboardItem>& items) = 0;
  // The contents are about to be changed by another application on our behalf (a copy
  // keystroke was sent) but the change has not shown up yet. If it shows up shortly after
  // this process has stopped waiting, put `saved` back so the user's clipboard survives.
  virtual void restoreIfChangedLater(const std::vector<PasteboardItem>& saved) = 0;
};

}  // namespace appkit
