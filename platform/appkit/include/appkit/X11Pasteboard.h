#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "appkit/ClipboardKeeper.h"
#include "appkit/Pasteboard.h"

namespace x11 {
class Connection;
}

namespace appkit {

// The general pasteboard as the X CLIPBOARD selection. There is one item, whose types
// are the owner's targets. The change count counts owner changes seen through XFixes
// since this object was made. Writing hands the contents to a detached keeper process
// (see ClipboardKeeper.h), since an X selection would die with this short-lived program.
class X11Pasteboard : public Pasteboard {
 public:
  // Nothing when the display cannot be opened or lacks XFixes.
  static std::unique_ptr<X11Pasteboard> open(const std::string& displayName = {});
  ~X11Pasteboard() override;

  long changeCount() override;
  std::vector<PasteboardItem> items() override;
  std::optional<std::string> stringForType(const PasteboardType& type) override;
  void clearContents() override;
  bool writeObjects(const std::vector<PasteboardItem>& items) override;
  void restoreIfChangedLater(const std::vector<PasteboardItem>& saved) override;

  // How long a late copy is watched for after the caller stopped waiting.
  std::chrono::milliseconds lateChangeWindow{3000};
  // Time limit of each conversion when reading from the owner.
  std::chrono::milliseconds conversionTimeLimit{1000};

 private:
  X11Pasteboard(std::string displayName, std::unique_ptr<x11::Connection> connection,
                ::Window window, int xfixesEventBase);
  std::vector<ClipboardKeeperPlan::Target> planTargets(const std::vector<PasteboardItem>& items);

  std::string displayName_;
  std::unique_ptr<x11::Connection> connection_;
  ::Window window_;
  int xfixesEventBase_;
  ::Atom clipboard_;
  long changes_ = 0;
  ::Window ownerAtSnapshot_ = None;
  // Wire type and format of each target read by items(), so a restore hands back exactly
  // what the owner offered.
  std::map<std::string, SelectionData> snapshotFormats_;
};

}  // namespace appkit
