/*
 * Holds the process-wide runtime in one slot guarded by one mutex, and hands out shared_ptr copies
 * so that a caller's runtime stays alive when another is installed.
 */
#include "coreai/Runtime.h"

#include <mutex>
#include <stdexcept>

namespace coreai {
namespace {

// Function-local statics are built on first use, so even a static initializer elsewhere can
// install a runtime.
std::mutex& runtimeMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<Runtime>& installed() {
  static std::shared_ptr<Runtime> runtime;
  return runtime;
}

}  // namespace

bool isAvailable() noexcept { return currentRuntime() != nullptr; }

std::shared_ptr<Runtime> currentRuntime() noexcept {
  std::lock_guard lock(runtimeMutex());
  return installed();
}

void installRuntime(std::shared_ptr<Runtime> runtime) noexcept {
  std::lock_guard lock(runtimeMutex());
  installed() = std::move(runtime);
}

void AIModelCache::deleteEntries(const std::filesystem::path& bundle) {
  // One copy serves both the test and the call, which runs without the mutex.
  const auto runtime = currentRuntime();
  if (!runtime) throw std::logic_error("no Core AI runtime is installed");
  runtime->deleteCacheEntries(bundle);
}

}  // namespace coreai
