#pragma once

namespace drovan {

// Namespace type of the Core ML diarizer; it has no members.
struct CoreMLDiarizer {
  CoreMLDiarizer() = delete;
};

}  // namespace drovan
