#pragma once

#include <cstdint>

namespace drovan {

// A speech segment of the FSMN detector, in milliseconds.
struct FsmnVadSegment {
  std::int64_t startMs;
  std::int64_t endMs;
  bool operator==(const FsmnVadSegment&) const = default;
};

}  // namespace drovan
