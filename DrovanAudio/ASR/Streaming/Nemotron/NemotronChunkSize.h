#pragma once

#include <array>
#include <optional>
#include <string>

#include "Shared/Catalogue/Repo.h"

namespace drovan {

// The three chunk lengths of the English Nemotron streaming models, in milliseconds.
enum class NemotronChunkSize { ms2240 = 2240, ms1120 = 1120, ms560 = 560 };

inline constexpr std::array<NemotronChunkSize, 3> allNemotronChunkSizes = {
    NemotronChunkSize::ms2240, NemotronChunkSize::ms1120, NemotronChunkSize::ms560};

inline int rawValue(NemotronChunkSize size) { return static_cast<int>(size); }
// Exact match of 2240, 1120 or 560.
std::optional<NemotronChunkSize> nemotronChunkSize(int rawValue);
// "nemotron_coreml_<ms>ms": the folder inside the hub repository.
std::string subdirectory(NemotronChunkSize size);
Repo repo(NemotronChunkSize size);

}  // namespace drovan
