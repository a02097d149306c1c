#pragma once

#include <optional>
#include <string>

namespace appkit {

// An application as the workspace sees it.
struct RunningApplication {
  std::optional<std::string> localizedName;
  std::optional<std::string> bundleIdentifier;
  long processIdentifier = 0;  // 0 when the application did not say
};

}  // namespace appkit
