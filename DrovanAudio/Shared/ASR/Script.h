#pragma once

namespace drovan {

// Writing systems of the hint languages; the transducer's token filter works per script.
enum class Script { latin, cyrillic, greek };

}  // namespace drovan
