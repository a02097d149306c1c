/*
 * Reports memory figures of the calling process, with a fresh read of /proc/self/status behind
 * each one, so two calls may describe different moments.
 */
#include "host/ProcessMemory.h"

#include "host/ProcFiles.h"

namespace host {

namespace {

std::optional<ProcStatusMemory> status() {
  auto text = readSmallFile("/proc/self/status");
  if (!text) return std::nullopt;
  return parseProcStatus(*text);
}

}  // namespace

std::optional<std::uint64_t> ProcessMemory::residentBytes() {
  auto s = status();
  return s ? s->vmRSS : std::nullopt;
}

std::optional<std::uint64_t> ProcessMemory::peakResidentBytes() {
  auto s = status();
  return s ? s->vmHWM : std::nullopt;
}

std::optional<std::uint64_t> ProcessMemory::physicalFootprintBytes() {
  auto s = status();
  // Anonymous memory is the core of the figure, so without it there is no answer; the other two
  // parts count as 0 when missing.
  if (!s || !s->rssAnon) return std::nullopt;
  return *s->rssAnon + s->rssShmem.value_or(0) + s->vmSwap.value_or(0);
}

std::optional<std::uint64_t> ProcessMemory::peakPhysicalFootprintBytes() {
  return peakResidentBytes();
}

}  // namespace host
