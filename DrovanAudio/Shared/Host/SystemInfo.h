#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "Shared/Logging/AppLogger.h"

namespace drovan {

// Facts about the machine and the process, for diagnostics. Stateless apart from the
// once-per-process host line; nothing here throws.
class SystemInfo {
 public:
  static constexpr bool isAppleSilicon = false;
  static constexpr bool isIntelMac = false;

  // "<os version>, arch=<arch>, chip=<chip>, cores=<active>/<total>, mem=<memory>,
  // rosetta=<true|false>".
  static std::string summary();
  // Logs "Host environment: " + summary() at level info through `logger`, at most once per
  // process however many loaders call it at once.
  static void logOnce(const AppLogger& logger);

  static std::optional<std::uint64_t> currentResidentMemoryBytes();
  static std::optional<std::uint64_t> peakResidentMemoryBytes();
  static std::optional<std::uint64_t> currentPhysicalFootprintBytes();
  static std::optional<std::uint64_t> peakPhysicalFootprintBytes();

  // The pieces summary() is made of, so the line can be checked for any host.
  struct Facts {
    std::string osVersion;
    std::string architecture;
    std::optional<std::string> brandString;    // "machdep.cpu.brand_string"
    std::optional<std::string> hardwareModel;  // "hw.model"
    unsigned activeProcessors = 1;
    unsigned totalProcessors = 1;
    std::uint64_t physicalMemory = 0;
    std::optional<std::int64_t> procTranslated;  // "sysctl.proc_translated"
  };
  static Facts currentFacts();
  static std::string summary(const Facts& facts);
};

// Serializes the once-only host line across concurrent loaders; one per process.
class SystemInfoReporter {
 public:
  static SystemInfoReporter& shared();
  void logOnce(const AppLogger& logger);
  bool didLog() const;

 private:
  SystemInfoReporter() = default;
  mutable std::mutex mutex_;
  bool didLog_ = false;
};

}  // namespace drovan
