#pragma once

#include <optional>
#include <string>

namespace parlune::lens {

struct TranslateStatus {
  bool ok = true;
  std::string status;  // "installed", "needsDownload" or "unsupported"
  std::optional<std::string> error;
};

}  // namespace parlune::lens
