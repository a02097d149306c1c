#pragma once

#include <optional>

#include "appkit/RunningApplication.h"

namespace appkit {

class Workspace {
 public:
  virtual ~Workspace() = default;
  // The application that receives keyboard input; nothing when none does.
  virtual std::optional<RunningApplication> frontmostApplication() = 0;
};

}  // namespace appkit
