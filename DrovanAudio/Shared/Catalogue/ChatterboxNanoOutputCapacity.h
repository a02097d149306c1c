#pragma once

namespace drovan {

// Output length the Chatterbox Nano flow and vocoder models accept ("standard", "extended").
enum class ChatterboxNanoOutputCapacity { standard, extended };

}  // namespace drovan
