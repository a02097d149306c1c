#pragma once

#include <cstdint>

namespace coregraphics {

// Modifier bits of keyboard events and of the combined session state. The values are the
// desktop's own, so masks written against them keep their meaning on every backend.
using EventFlags = std::uint64_t;

inline constexpr EventFlags maskAlphaShift = 0x10000;  // Caps Lock
inline constexpr EventFlags maskShift = 0x20000;
inline constexpr EventFlags maskControl = 0x40000;
inline constexpr EventFlags maskAlternate = 0x80000;  // Option / Alt
inline constexpr EventFlags maskCommand = 0x100000;   // the shortcut modifier

// Virtual key codes name physical key positions, independent of the active layout.
using VirtualKey = std::uint16_t;
inline constexpr VirtualKey keyANSI_C = 8;

}  // namespace coregraphics
