#pragma once

namespace drovan {

enum class PocketTtsPrecision { fp16, int8 };

}  // namespace drovan
