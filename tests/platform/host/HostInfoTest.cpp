/*
 * Checks the parsers for Linux processor, release and process status text on fixed strings, then
 * asks the running machine for the same kind of facts. The live test can only compare values with
 * each other or with generous bounds, since the hardware is not known. The parsers take the text
 * itself, so their tests need no particular machine.
 */
#include <gtest/gtest.h>

#include <vector>

#include "host/HostInfo.h"
#include "host/ProcFiles.h"
#include "host/ProcessMemory.h"

namespace {

TEST(HostInfoTest, ParsesCpuInfoOfBothFamilies) {
  // Three processor blocks carry the physical id and core id pairs (0,0), (0,0) and (0,1). That
  // makes three logical processors but two distinct cores.
  const char* x86 =
      "processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 1\n"
      "model name\t: AMD EPYC 7763 64-Core Processor\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 1\nvendor_id\t: AuthenticAMD\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 1\n\n";
  auto info = host::parseCpuInfo(x86);
  EXPECT_EQ(info.modelName, "AMD EPYC 7763 64-Core Processor");
  EXPECT_EQ(info.vendor, "AuthenticAMD");
  EXPECT_EQ(info.family, 25);
  EXPECT_EQ(info.model, 1);
  EXPECT_EQ(info.logicalProcessors, 3u);
  EXPECT_EQ(info.physicalCores, 2u);

  // There is no model name here, so the Hardware line supplies it, and the implementer code stands
  // as the vendor. Without core ids the count of physical cores stays 0, meaning unknown.
  const char* arm =
      "processor\t: 0\nBogoMIPS\t: 48.00\nCPU implementer\t: 0x41\n\n"
      "Hardware\t: BCM2835\nModel\t\t: Raspberry Pi 4 Model B Rev 1.4\n";
  auto armInfo = host::parseCpuInfo(arm);
  EXPECT_EQ(armInfo.modelName, "BCM2835");
  EXPECT_EQ(armInfo.vendor, "0x41");
  EXPECT_EQ(armInfo.physicalCores, 0u);
  EXPECT_FALSE(host::parseCpuInfo("").modelName.has_value());
}

TEST(HostInfoTest, ParsesOsReleaseAndStatus) {
  EXPECT_EQ(host::parseOsReleaseName("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
                                     "(bookworm)\"\nVERSION=\"12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  // Without PRETTY_NAME the result is NAME and VERSION joined by a space, with the quotes removed.
  EXPECT_EQ(host::parseOsReleaseName("# comment\nNAME=Alpine\nVERSION='3.19'\n"), "Alpine 3.19");
  EXPECT_FALSE(host::parseOsReleaseName("garbage").has_value());

  auto memory = host::parseProcStatus(
      "Name:\tx\nVmHWM:\t    2136 kB\nVmRSS:\t    2000 kB\nRssAnon:\t     168 kB\n"
      "RssFile:\t    1832 kB\nRssShmem:\t       0 kB\nVmSwap:\t      10 kB\nVmBad:\tjunk kB\n");
  // The status text counts in kB and the fields in bytes, so 2136 becomes 2187264.
  EXPECT_EQ(memory.vmHWM, 2136u * 1024);
  EXPECT_EQ(memory.vmRSS, 2000u * 1024);
  EXPECT_EQ(memory.rssAnon, 168u * 1024);
  EXPECT_EQ(memory.vmSwap, 10u * 1024);
  // A value that is not a number leaves the field empty instead of reading as 0.
  EXPECT_FALSE(host::parseProcStatus("VmRSS:\tlots\n").vmRSS.has_value());
}

TEST(HostInfoTest, LiveFactsAreSane) {
  EXPECT_GE(host::HostInfo::activeProcessorCount(), 1u);
  EXPECT_GE(host::HostInfo::processorCount(), host::HostInfo::activeProcessorCount());
  EXPECT_GE(host::HostInfo::processorCount(), host::HostInfo::physicalCoreCount());
  EXPECT_GT(host::HostInfo::physicalMemory(), 64u << 20);
  EXPECT_FALSE(host::HostInfo::operatingSystemVersionString().empty());
  EXPECT_EQ(host::HostInfo::sysctlString("machdep.cpu.brand_string"),
            host::HostInfo::cpuBrandString());
  // Names without an answer give an empty optional, so callers can tell them from a real 0 or an
  // empty text.
  EXPECT_FALSE(host::HostInfo::sysctlInteger("sysctl.proc_translated").has_value());
  EXPECT_FALSE(host::HostInfo::sysctlString("no.such.name").has_value());
  EXPECT_EQ(host::HostInfo::sysctlInteger("hw.memsize"),
            static_cast<std::int64_t>(host::HostInfo::physicalMemory()));

  auto before = host::ProcessMemory::residentBytes();
  ASSERT_TRUE(before.has_value());
  std::vector<char> block(64 << 20, 1);  // touched, so resident
  auto after = host::ProcessMemory::residentBytes();
  auto peak = host::ProcessMemory::peakResidentBytes();
  ASSERT_TRUE(after && peak);
  // The block is 64 MiB but growth of just 32 MiB is asked for, which leaves room for other memory
  // to be given back between the two readings.
  EXPECT_GT(*after, *before + (32u << 20));
  EXPECT_GE(*peak, *after);
  EXPECT_GE(host::ProcessMemory::physicalFootprintBytes().value_or(0), 32u << 20);
  // Using the block after the readings keeps it needed until they are done.
  EXPECT_EQ(block[12345], 1);
}

}  // namespace
