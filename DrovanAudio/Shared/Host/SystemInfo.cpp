/*
 * Collects host facts, formats them into one diagnostic line and logs that line at most once per
 * process. Gathering is separate from formatting, so the formatter works on any set of facts it is
 * handed. The reporter owns the mutex and the flag behind the once-only rule, and the memory
 * queries simply forward to the host layer.
 */
#include "Shared/Host/SystemInfo.h"

#include "foundation/NumberText.h"
#include "host/HostInfo.h"
#include "host/ProcessMemory.h"

namespace drovan {

SystemInfo::Facts SystemInfo::currentFacts() {
  Facts facts;
  facts.osVersion = host::HostInfo::operatingSystemVersionString();
  facts.architecture = host::HostInfo::architecture();
  facts.brandString = host::HostInfo::sysctlString("machdep.cpu.brand_string");
  facts.hardwareModel = host::HostInfo::sysctlString("hw.model");
  facts.activeProcessors = host::HostInfo::activeProcessorCount();
  facts.totalProcessors = host::HostInfo::processorCount();
  facts.physicalMemory = host::HostInfo::physicalMemory();
  facts.procTranslated = host::HostInfo::sysctlInteger("sysctl.proc_translated");
  return facts;
}

// The chip name falls back from the brand string to the hardware model and then to "UnknownChip";
// an empty string counts as absent. With 8 of 10 processors active the line reads "cores=8/10".
std::string SystemInfo::summary(const Facts& facts) {
  std::string chip = "UnknownChip";
  if (facts.brandString && !facts.brandString->empty())
    chip = *facts.brandString;
  else if (facts.hardwareModel && !facts.hardwareModel->empty())
    chip = *facts.hardwareModel;
  // An absent value and any number other than 1 both report rosetta=false.
  const bool translated = facts.procTranslated && *facts.procTranslated == 1;
  return facts.osVersion + ", arch=" + facts.architecture + ", chip=" + chip +
         ", cores=" + std::to_string(facts.activeProcessors) + "/" +
         std::to_string(facts.totalProcessors) +
         ", mem=" + foundation::byteCountMemoryStyle(facts.physicalMemory) +
         ", rosetta=" + (translated ? "true" : "false");
}

std::string SystemInfo::summary() { return summary(currentFacts()); }

void SystemInfo::logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logOnce(logger); }

std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes() {
  return host::ProcessMemory::residentBytes();
}
std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes() {
  return host::ProcessMemory::peakResidentBytes();
}
std::optional<std::uint64_t> SystemInfo::currentPhysicalFootprintBytes() {
  return host::ProcessMemory::physicalFootprintBytes();
}
std::optional<std::uint64_t> SystemInfo::peakPhysicalFootprintBytes() {
  return host::ProcessMemory::peakPhysicalFootprintBytes();
}

SystemInfoReporter& SystemInfoReporter::shared() {
  // Allocated once and never deleted, so a log call made during static destruction still finds a
  // live mutex. The language makes the first initialization thread-safe.
  static SystemInfoReporter* reporter = new SystemInfoReporter();
  return *reporter;
}

// The check and the set happen under one lock, so of several loaders arriving together exactly one
// gets past the flag. The others wait until the line has been handed to the logger, then return.
void SystemInfoReporter::logOnce(const AppLogger& logger) {
  std::lock_guard lock(mutex_);
  if (didLog_) return;
  didLog_ = true;
  logger.info("Host environment: " + SystemInfo::summary());
}

bool SystemInfoReporter::didLog() const {
  std::lock_guard lock(mutex_);
  return didLog_;
}

}  // namespace drovan
