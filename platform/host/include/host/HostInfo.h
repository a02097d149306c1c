#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// Facts about the machine, from /proc, /sys, /etc/os-release, uname and sysconf. Stateless;
// callable from any thread; nothing here throws.
class HostInfo {
 public:
  // "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64": the distribution's name from
  // os-release and the kernel release from uname (either part alone when the other is
  // unknown; "Linux" when both are).
  static std::string operatingSystemVersionString();
  // The machine architecture as uname reports it ("x86_64", "aarch64").
  static std::string architecture();

  // The processor's marketing name ("AMD EPYC 7763 64-Core Processor"): the stand-in for
  // the kernel variable "machdep.cpu.brand_string".
  static std::optional<std::string> cpuBrandString();
  // The machine model: the firmware's product name when the system exposes it, else the
  // processor's vendor, family and model ("AuthenticAMD family 25 model 1"): the stand-in
  // for "hw.model".
  static std::optional<std::string> hardwareModel();

  // The platform's kernel-variable reads by name, answered from the sources above:
  // "machdep.cpu.brand_string", "hw.model", "hw.machine", "kern.osrelease"; "hw.ncpu",
  // "hw.activecpu", "hw.physicalcpu", "hw.logicalcpu" and "hw.memsize" as numbers.
  // "sysctl.proc_translated" (running under binary translation) does not exist here and
  // yields nothing, like any other unknown name.
  static std::optional<std::string> sysctlString(std::string_view name);
  static std::optional<std::int64_t> sysctlInteger(std::string_view name);

  // Processors online now (the platform's activeProcessorCount) and configured
  // (processorCount); at least 1.
  static unsigned activeProcessorCount();
  static unsigned processorCount();
  // Physical cores (without SMT siblings); the processor count when the topology is unknown.
  static unsigned physicalCoreCount();
  // Installed memory in bytes (the platform's physicalMemory); 0 if unknown.
  static std::uint64_t physicalMemory();

  // The platform release the toolkit's version-dependent choices are made for (default
  // processor routing, feature gates, warnings about known-bad releases). This build stands
  // in for release 26.0.0 unless a test or a host program sets another one; read on every use.
  struct OperatingSystemVersion {
    int majorVersion = 26;
    int minorVersion = 0;
    int patchVersion = 0;
    bool operator==(const OperatingSystemVersion&) const = default;
  };
  static OperatingSystemVersion operatingSystemVersion();
  // Replaces the release reported above; nothing restores the stand-in. Thread-safe.
  static void setOperatingSystemVersion(std::optional<OperatingSystemVersion> version);
};

}  // namespace host
