#pragma once

namespace drovan {

// Voice-quality enhancer model versions.
enum class LocalVqeVariant { v13, v12 };

}  // namespace drovan
