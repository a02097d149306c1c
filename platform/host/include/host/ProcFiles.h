#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// Parsers of the /proc and /etc files the host facts come from, apart from the reading so
// that they can be tried on any text.

// /proc/cpuinfo: the first processor's identity and the topology.
struct CpuInfo {
  std::optional<std::string> modelName;  // "model name" (x86) or "Model"/"Hardware" (ARM)
  std::optional<std::string> vendor;     // "vendor_id" or "CPU implementer"
  std::optional<int> family;             // "cpu family"
  std::optional<int> model;              // "model"
  std::size_t logicalProcessors = 0;     // "processor" entries
  std::size_t physicalCores = 0;         // distinct ("physical id", "core id") pairs; 0 if unknown
};
CpuInfo parseCpuInfo(std::string_view text);

// /etc/os-release: PRETTY_NAME (quotes and escapes removed), else NAME + " " + VERSION.
std::optional<std::string> parseOsReleaseName(std::string_view text);

// /proc/self/status memory lines, in bytes.
struct ProcStatusMemory {
  std::optional<std::uint64_t> vmRSS, vmHWM, rssAnon, rssFile, rssShmem, vmSwap;
};
ProcStatusMemory parseProcStatus(std::string_view text);

// Whole small file, or nothing when it cannot be read.
std::optional<std::string> readSmallFile(const std::string& path);

}  // namespace host
