#pragma once

#include <filesystem>
#include <memory>

#include "coreai/AIModel.h"

// Core AI, the model runtime of newer systems, reduced to what this toolkit asks of it. No
// such runtime exists on this platform: isAvailable() is false unless a host program or a
// test installs one, and callers refuse their Core AI paths with their own message.
namespace coreai {

class Runtime {
 public:
  virtual ~Runtime() = default;
  // Opens a bundle (".aimodel"); failures are thrown.
  virtual std::shared_ptr<AIModel> loadModel(const std::filesystem::path& bundle,
                                             const SpecializationOptions& options) = 0;
  // Removes the cached specializations made for the bundle at `bundle`; the bundle stays.
  virtual void deleteCacheEntries(const std::filesystem::path& bundle) = 0;
};

// Whether a runtime is installed. Thread-safe.
bool isAvailable() noexcept;
// The installed runtime, or null.
std::shared_ptr<Runtime> currentRuntime() noexcept;
// Installs (or with null removes) the process-wide runtime. Thread-safe.
void installRuntime(std::shared_ptr<Runtime> runtime) noexcept;

// The runtime's cache of specializations.
struct AIModelCache {
  // Throws std::logic_error when no runtime is installed; the runtime's own failures pass
  // through.
  static void deleteEntries(const std::filesystem::path& bundle);
};

}  // namespace coreai
