/*
 * Workspace that reports whatever was assigned to its public field, and nothing until then.
 */
#pragma once

#include "appkit/Workspace.h"

namespace appkit {

class FakeWorkspace : public Workspace {
 public:
  std::optional<RunningApplication> frontmostApplication() override { return frontmost; }
  std::optional<RunningApplication> frontmost;
};

}  // namespace appkit
