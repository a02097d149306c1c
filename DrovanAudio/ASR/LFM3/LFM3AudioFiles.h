#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "foundation/MappedFile.h"

namespace drovan {

// Raw tables of an LFM3 pack. A missing file throws modelNotFound with its last path
// component; a file of another size throws invalidModel "<name> is <n> bytes, expected <m>";
// read failures pass through unchanged.

// The whole file, memory-mapped; it must hold exactly `byteCount` bytes.
std::shared_ptr<const foundation::MappedFile> readExactFile(const std::filesystem::path& url,
                                                            std::uint64_t byteCount);
// Exactly `count` little-endian 32-bit floats.
std::vector<float> readFloat32File(const std::filesystem::path& url, std::uint64_t count);

}  // namespace drovan
