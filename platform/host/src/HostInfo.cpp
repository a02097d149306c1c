/*
 * Gathers facts about the machine from /proc, /sys, os-release, uname and sysconf, reading the
 * source again on each call. When a source fails, the methods turn to the next one, then to a
 * default or an empty optional. The two sysctl lookups only map names to the other methods. The
 * one piece of state is the override of the platform release, which is read and written under a
 * mutex.
 */
#include "host/HostInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "host/ProcFiles.h"

namespace host {

namespace {

// An unreadable file gives an empty CpuInfo, so callers see it as missing fields and a core count
// of 0.
CpuInfo cpuInfo() {
  auto text = readSmallFile("/proc/cpuinfo");
  return text ? parseCpuInfo(*text) : CpuInfo{};
}

std::optional<std::string> trimmedFile(const std::string& path) {
  auto text = readSmallFile(path);
  if (!text) return std::nullopt;
  // Device-tree strings end in a zero byte and sysfs values in a newline; both would otherwise
  // become part of the model name.
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ' || text->back() == '\0')) {
    text->pop_back();
  }
  // Counts a blank file as no answer, so that hardwareModel() goes on to its next source.
  if (text->empty()) return std::nullopt;
  return text;
}

// The pointer to member lets one function read different fields. Its type fixes the array length
// at 65, which must match the declaration of utsname on Linux.
std::optional<std::string> unameField(char (utsname::*field)[65]) {
  struct utsname name {};
  if (::uname(&name) != 0) return std::nullopt;
  std::string value(name.*field);
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string HostInfo::operatingSystemVersionString() {
  std::optional<std::string> distribution;
  // The second path is tried when the first cannot be read or yields no name.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = readSmallFile(path)) {
      distribution = parseOsReleaseName(*text);
      if (distribution) break;
    }
  }
  auto kernel = unameField(&utsname::release);
  if (distribution && kernel) return *distribution + ", Linux " + *kernel;
  if (distribution) return *distribution;
  if (kernel) return "Linux " + *kernel;
  return "Linux";
}

std::string HostInfo::architecture() { return unameField(&utsname::machine).value_or("unknown"); }

std::optional<std::string> HostInfo::cpuBrandString() { return cpuInfo().modelName; }

std::optional<std::string> HostInfo::hardwareModel() {
  for (const char* path :
       {"/sys/class/dmi/id/product_name", "/sys/firmware/devicetree/base/model"}) {
    if (auto model = trimmedFile(path)) return model;
  }
  auto info = cpuInfo();
  // Family and model numbers mean little without the vendor that assigned them, so the fallback
  // needs a vendor but can do without either number.
  if (!info.vendor) return std::nullopt;
  std::string model = *info.vendor;
  if (info.family) model += " family " + std::to_string(*info.family);
  if (info.model) model += " model " + std::to_string(*info.model);
  return model;
}

std::optional<std::string> HostInfo::sysctlString(std::string_view name) {
  if (name == "machdep.cpu.brand_string") return cpuBrandString();
  if (name == "hw.model") return hardwareModel();
  if (name == "hw.machine") return architecture();
  if (name == "kern.osrelease") return unameField(&utsname::release);
  return std::nullopt;
}

// Only numeric names are answered here; a name that sysctlString() knows, such as "hw.model",
// yields nothing.
std::optional<std::int64_t> HostInfo::sysctlInteger(std::string_view name) {
  if (name == "hw.ncpu" || name == "hw.logicalcpu") return processorCount();
  if (name == "hw.activecpu") return activeProcessorCount();
  if (name == "hw.physicalcpu") return physicalCoreCount();
  if (name == "hw.memsize") {
    auto bytes = physicalMemory();
    // physicalMemory() uses 0 for unknown, which must not be passed on as a real size.
    if (bytes == 0) return std::nullopt;
    return static_cast<std::int64_t>(bytes);
  }
  return std::nullopt;
}

unsigned HostInfo::activeProcessorCount() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure; 1 keeps callers from dividing by or looping over zero
  // processors.
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

unsigned HostInfo::processorCount() {
  long n = ::sysconf(_SC_NPROCESSORS_CONF);
  return n > 0 ? static_cast<unsigned>(n) : activeProcessorCount();
}

unsigned HostInfo::physicalCoreCount() {
  auto info = cpuInfo();
  // parseCpuInfo leaves 0 when the text has no usable "core id" line.
  if (info.physicalCores > 0) return static_cast<unsigned>(info.physicalCores);
  return processorCount();
}

std::uint64_t HostInfo::physicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  // Widening before the product avoids overflow where long has 32 bits: 4194304 pages of 4096
  // bytes are 17179869184 bytes.
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

namespace {

// A function-local static is built on first use, so the lock works even when called during the
// start-up of other static objects.
std::mutex& versionMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<HostInfo::OperatingSystemVersion>& versionOverride() {
  static std::optional<HostInfo::OperatingSystemVersion> version;
  return version;
}

}  // namespace

HostInfo::OperatingSystemVersion HostInfo::operatingSystemVersion() {
  std::lock_guard lock(versionMutex());
  return versionOverride().value_or(OperatingSystemVersion{});
}

void HostInfo::setOperatingSystemVersion(std::optional<OperatingSystemVersion> version) {
  std::lock_guard lock(versionMutex());
  // An empty optional clears the override, after which operatingSystemVersion() reports the
  // default member values again.
  versionOverride() = version;
}

}  // namespace host
