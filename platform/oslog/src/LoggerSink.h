#pragma once

#include <memory>

#include "oslog/LogCapture.h"

namespace oslog::detail {

// The capture that receives entries now, if any.
std::shared_ptr<LogCapture::Buffer> currentCapture();

}  // namespace oslog::detail
