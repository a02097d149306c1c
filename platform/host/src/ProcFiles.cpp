/*
 * Parses the text of /proc and os-release files into structs and optionals, and reads such files
 * whole. forEachField splits "key : value" lines for parseCpuInfo and parseProcStatus, which pick
 * out the keys they know; parseOsReleaseName has its own loop because its lines use '=' and
 * quotes. Fields that are missing or malformed stay empty instead of causing an error. The parsing
 * helpers pass around views into the caller's text, so that text must outlive them.
 */
#include "host/ProcFiles.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>

namespace host {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Reads the number at the front and ignores what follows it, so "12abc" gives 12. No digits, or a
// value too large for long long, gives nothing.
std::optional<long long> toNumber(std::string_view s) {
  s = trim(s);
  long long value = 0;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // from_chars does not accept a "0x" prefix even in base 16, so it is cut off first: "0x41" is
    // read as "41" and gives 65.
    s.remove_prefix(2);
    base = 16;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  return value;
}

// Calls `visit(key, value)` for every "key : value" line.
template <class Visit>
void forEachField(std::string_view text, Visit visit) {
  while (!text.empty()) {
    auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A last line without a newline leaves text empty, which ends the loop.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      // Lines without a colon, blank ones included, arrive with an empty key, which matches none
      // of the keys the parsers look for.
      visit(std::string_view(), trim(line));
      continue;
    }
    // Only the first colon splits the line, so a value may contain further colons.
    visit(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
}

}  // namespace

// The identity fields keep the first usable value, while the processor count and the core set are
// gathered over all entries.
CpuInfo parseCpuInfo(std::string_view text) {
  CpuInfo info;
  // Core ids repeat from one package to the next and SMT siblings share theirs, so only the pair
  // identifies a core. Two packages with cores 0 and 1 and two threads per core make 8 processors
  // but 4 pairs.
  std::set<std::pair<long long, long long>> cores;
  long long physicalId = 0;
  bool sawCoreIds = false;
  forEachField(text, [&](std::string_view key, std::string_view value) {
    if (key == "processor") {
      ++info.logicalProcessors;
      // An entry without a "physical id" line counts as package 0 instead of taking over the
      // package of the entry before. The id must come before "core id" within an entry to be used.
      physicalId = 0;
    } else if ((key == "model name" || key == "Model" || key == "Hardware") && !info.modelName &&
               !value.empty()) {
      info.modelName = std::string(value);
    } else if ((key == "vendor_id" || key == "CPU implementer") && !info.vendor && !value.empty()) {
      info.vendor = std::string(value);
    } else if (key == "cpu family" && !info.family) {
      // A value that is not a number leaves the field empty, so a later entry can still fill it.
      if (auto n = toNumber(value)) info.family = static_cast<int>(*n);
    } else if (key == "model" && !info.model) {
      if (auto n = toNumber(value)) info.model = static_cast<int>(*n);
    } else if (key == "physical id") {
      if (auto n = toNumber(value)) physicalId = *n;
    } else if (key == "core id") {
      if (auto n = toNumber(value)) {
        cores.emplace(physicalId, *n);
        sawCoreIds = true;
      }
    }
  });
  info.physicalCores = sawCoreIds ? cores.size() : 0;
  return info;
}

// When a key occurs twice, the later non-empty value wins.
std::optional<std::string> parseOsReleaseName(std::string_view text) {
  std::optional<std::string> pretty, name, version;
  while (!text.empty()) {
    auto newline = text.find('\n');
    std::string_view line = trim(text.substr(0, newline));
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    auto eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view raw = line.substr(eq + 1);
    std::string value;
    if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
      char quote = raw.front();
      for (std::size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
        // Inside double quotes a backslash is dropped and the next character taken as it is, so an
        // escaped quote does not end the value. In single quotes a backslash is an ordinary
        // character.
        if (raw[i] == '\\' && i + 1 < raw.size() && quote == '"') ++i;
        value += raw[i];
      }
    } else {
      value = std::string(raw);
    }
    // An empty value counts as absent, so an empty PRETTY_NAME still lets NAME be used.
    if (value.empty()) continue;
    if (key == "PRETTY_NAME") pretty = value;
    if (key == "NAME") name = value;
    if (key == "VERSION") version = value;
  }
  if (pretty) return pretty;
  if (name && version) return *name + " " + *version;
  // Reached with NAME alone, or with nothing; VERSION without NAME is not enough for an answer.
  return name;
}

ProcStatusMemory parseProcStatus(std::string_view text) {
  ProcStatusMemory memory;
  forEachField(text, [&](std::string_view key, std::string_view value) {
    std::optional<std::uint64_t>* target = nullptr;
    if (key == "VmRSS")
      target = &memory.vmRSS;
    else if (key == "VmHWM")
      target = &memory.vmHWM;
    else if (key == "RssAnon")
      target = &memory.rssAnon;
    else if (key == "RssFile")
      target = &memory.rssFile;
    else if (key == "RssShmem")
      target = &memory.rssShmem;
    else if (key == "VmSwap")
      target = &memory.vmSwap;
    if (!target) return;
    // "12345 kB": the kernel always reports these in kibibytes.
    auto space = value.find(' ');
    // Without a space, substr takes the whole value.
    auto number = toNumber(value.substr(0, space));
    if (!number || *number < 0) return;
    std::string_view unit = space == std::string_view::npos ? "" : trim(value.substr(space));
    // "12345 kB" becomes 12345 * 1024 = 12641280, and a bare number is taken as bytes. Another
    // unit gives 0, and the line is dropped rather than stored in the wrong scale.
    std::uint64_t scale = unit == "kB" ? 1024 : unit.empty() ? 1 : 0;
    if (scale == 0) return;
    *target = static_cast<std::uint64_t>(*number) * scale;
  });
  return memory;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  // Reads to the end of the stream without asking for a size, since /proc files report a size of
  // 0. An empty file gives an empty string, not nothing.
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

}  // namespace host
