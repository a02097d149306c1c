#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "appkit/X11SelectionTransfer.h"

namespace appkit {

// What a keeper process is to do with the CLIPBOARD selection.
struct ClipboardKeeperPlan {
  struct Target {
    std::string name;  // target atom name
    SelectionData data;
    std::string typeName;  // atom name of data.type
  };
  // Contents to serve; empty means the clipboard is to be left without an owner.
  std::vector<Target> targets;
  // When set, wait up to `changeWindow` for the clipboard owner to differ from
  // `expectedOwner` and only then restore; give up quietly otherwise.
  bool onlyAfterChange = false;
  ::Window expectedOwner = None;
  std::chrono::milliseconds changeWindow{0};
};

// X selections live only as long as the client that owns them, and this program exits
// right after it answers. The keeper is a detached process that owns the CLIPBOARD with
// the given contents, answers requests for them (large ones incrementally), offers them to
// a running clipboard manager, and ends when another client takes the clipboard or the X
// server goes away.
//
// Returns once the keeper owns the clipboard (or, for a deferred plan, watches it); false
// when no keeper could be started.
bool startClipboardKeeper(const std::string& displayName, const ClipboardKeeperPlan& plan);

}  // namespace appkit
