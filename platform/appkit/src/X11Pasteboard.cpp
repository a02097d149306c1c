/*
 * Reads and writes the X11 CLIPBOARD selection through a connection of its own. A tiny off-screen
 * window receives the XFixes change notices and is the place where X11SelectionTransfer has owners
 * deliver their data. Writing does not make this window the owner; it hands a ClipboardKeeperPlan
 * to startClipboardKeeper. items() also remembers the owner and the type and format of each
 * target, which planTargets and restoreIfChangedLater use later, so a restore belongs after the
 * items() call whose result it puts back.
 */
#include "appkit/X11Pasteboard.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <cstring>
#include <set>

#include "appkit/X11SelectionTransfer.h"
#include "x11/Connection.h"

namespace appkit {
namespace {

// Targets that describe the selection or ask for side effects rather than carry data.
const std::set<std::string> kMetaTargets = {"TARGETS",        "MULTIPLE", "TIMESTAMP",
                                            "SAVE_TARGETS",   "DELETE",   "INSERT_SELECTION",
                                            "INSERT_PROPERTY"};

// A Latin-1 byte equals its code point, so bytes from 0x80 up become two UTF-8 bytes: 0xE9 gives
// 0xC0 | 0x03 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string latin1ToUtf8(const std::string& latin1) {
  std::string out;
  for (unsigned char ch : latin1) {
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
      out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<X11Pasteboard> X11Pasteboard::open(const std::string& displayName) {
  auto connection = x11::Connection::open(displayName);
  if (!connection) return nullptr;
  const x11::Connection::Deadline bounded(*connection);
  ::Display* d = connection->display();
  int eventBase = 0, errorBase = 0;
  if (!XFixesQueryExtension(d, &eventBase, &errorBase) || connection->broken()) return nullptr;
  ::Window window = XCreateSimpleWindow(d, connection->root(), -10, -10, 1, 1, 0, 0, 0);
  // Incremental transfers announce their slices by PropertyNotify on this window; without this
  // mask they would run into the time limit.
  XSelectInput(d, window, PropertyChangeMask);
  XFixesSelectSelectionInput(d, window, connection->atom("CLIPBOARD"),
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XSync(d, False);
  if (connection->broken()) return nullptr;
  return std::unique_ptr<X11Pasteboard>(
      new X11Pasteboard(displayName, std::move(connection), window, eventBase));
}

// clipboard_ is looked up through the connection_ member because the parameter has been moved
// from; connection_ must therefore be declared before clipboard_.
X11Pasteboard::X11Pasteboard(std::string displayName, std::unique_ptr<x11::Connection> connection,
                             ::Window window, int xfixesEventBase)
    : displayName_(std::move(displayName)),
      connection_(std::move(connection)),
      window_(window),
      xfixesEventBase_(xfixesEventBase),
      clipboard_(connection_->atom("CLIPBOARD")) {}

X11Pasteboard::~X11Pasteboard() {
  const x11::Connection::Deadline bounded(*connection_);
  XDestroyWindow(connection_->display(), window_);
  XSync(connection_->display(), False);
}

// Counts notices instead of comparing contents: a new owner, a destroyed owner window and a closed
// owner client each add one, even if the text stays the same.
long X11Pasteboard::changeCount() {
  const x11::Connection::Deadline bounded(*connection_);
  ::Display* d = connection_->display();
  // The round trip brings in notices the server has already sent, so the loop counts changes right
  // up to this call.
  XSync(d, False);
  ::XEvent e;
  while (XCheckTypedEvent(d, xfixesEventBase_ + XFixesSelectionNotify, &e)) {
    auto* n = reinterpret_cast<XFixesSelectionNotifyEvent*>(&e);
    if (n->selection == clipboard_) ++changes_;
  }
  return changes_;
}

std::vector<PasteboardItem> X11Pasteboard::items() {
  ::Display* d = connection_->display();
  snapshotFormats_.clear();
  {
    const x11::Connection::Deadline bounded(*connection_);
    // Taken before any data is read; restoreIfChangedLater passes it on as the expected owner.
    ownerAtSnapshot_ = XGetSelectionOwner(d, clipboard_);
  }
  if (connection_->broken() || ownerAtSnapshot_ == None) return {};
  X11SelectionTransfer transfer(*connection_, window_);
  PasteboardItem item;
  auto targets = transfer.convert(clipboard_, connection_->atom("TARGETS"), conversionTimeLimit);
  if (targets && targets->format == 32) {
    std::size_t count = targets->bytes.size() / 4;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t atom = 0;
      // Format 32 data is packed as 4-byte values, so 12 bytes hold three atoms; memcpy avoids
      // relying on the string's alignment.
      std::memcpy(&atom, targets->bytes.data() + i * 4, 4);
      std::string name = connection_->atomName(atom);
      if (name.empty() || kMetaTargets.count(name) || !seen.insert(name).second) continue;
      auto data = transfer.convert(clipboard_, atom, conversionTimeLimit);
      if (!data) continue;
      item.setData(data->bytes, name);
      // A PasteboardItem holds bytes only, so the type and format are kept here for planTargets to
      // offer the target as this owner did.
      snapshotFormats_[name] = *data;
    }
  }
  // An owner that answers but offers nothing readable still counts as one (empty) item.
  return {item};
}

std::optional<std::string> X11Pasteboard::stringForType(const PasteboardType& type) {
  ::Display* d = connection_->display();
  {
    const x11::Connection::Deadline bounded(*connection_);
    if (XGetSelectionOwner(d, clipboard_) == None || connection_->broken()) return std::nullopt;
  }
  X11SelectionTransfer transfer(*connection_, window_);
  if (type != Pasteboard::string) {
    auto data = transfer.convert(clipboard_, connection_->atom(type.c_str()), conversionTimeLimit);
    if (!data) return std::nullopt;
    return data->bytes;
  }
  // UTF-8 is preferred; XA_STRING is Latin-1 and has to be re-encoded. Each attempt has its own
  // time limit, so a silent owner can cost two of them.
  if (auto utf8 =
          transfer.convert(clipboard_, connection_->atom("UTF8_STRING"), conversionTimeLimit)) {
    return utf8->bytes;
  }
  if (auto latin1 = transfer.convert(clipboard_, XA_STRING, conversionTimeLimit)) {
    return latin1ToUtf8(latin1->bytes);
  }
  return std::nullopt;
}

void X11Pasteboard::clearContents() {
  const x11::Connection::Deadline bounded(*connection_);
  ::Display* d = connection_->display();
  XSetSelectionOwner(d, clipboard_, None, CurrentTime);
  XSync(d, False);
}

std::vector<ClipboardKeeperPlan::Target> X11Pasteboard::planTargets(
    const std::vector<PasteboardItem>& items) {
  std::vector<ClipboardKeeperPlan::Target> targets;
  // The clipboard holds a single item; further items have nowhere to go.
  if (items.empty()) return targets;
  const PasteboardItem& item = items.front();
  for (const auto& type : item.types()) {
    ClipboardKeeperPlan::Target target;
    // Plain text goes by its X11 target name, which is also the name under which items() stored
    // its format.
    target.name = type == Pasteboard::string ? "UTF8_STRING" : type;
    auto known = snapshotFormats_.find(target.name);
    if (known != snapshotFormats_.end()) {
      target.data = known->second;
      target.typeName = connection_->atomName(known->second.type);
    } else {
      // A target unknown to the last snapshot is offered as 8-bit data whose type is the target's
      // own name.
      target.data.type = connection_->atom(target.name.c_str());
      target.typeName = target.name;
      target.data.format = 8;
    }
    // Replaces the bytes copied from the snapshot with the item's own; only the type and format
    // are reused.
    target.data.bytes = *item.data(type);
    targets.push_back(std::move(target));
  }
  return targets;
}

bool X11Pasteboard::writeObjects(const std::vector<PasteboardItem>& items) {
  ClipboardKeeperPlan plan;
  plan.targets = planTargets(items);
  // Having nothing to offer counts as success; no keeper starts and the selection stays as it is.
  if (plan.targets.empty()) return true;
  return startClipboardKeeper(displayName_, plan);
}

void X11Pasteboard::restoreIfChangedLater(const std::vector<PasteboardItem>& saved) {
  ClipboardKeeperPlan plan;
  plan.targets = planTargets(saved);
  plan.onlyAfterChange = true;
  plan.expectedOwner = ownerAtSnapshot_;
  plan.changeWindow = lateChangeWindow;
  startClipboardKeeper(displayName_, plan);
}

}  // namespace appkit
