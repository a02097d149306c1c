// Every published weight type, written by the test writer in both text dialects, reads back
// as the values it was given; the bytes follow the published packing.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "ModelTestSupport.h"
#include "coreml/WeightBlobFormat.h"
#include "mil/WeightFile.h"

using namespace coreml_test;
using mlmodel::DataType;
using mlmodel::MilDialect;
using mlmodel::MilWriter;

namespace {

struct TypedBlob {
  DataType type;
  const char* milType;
  std::uint32_t code;
  std::vector<float> values;
  // The published encoding of `values`.
  std::vector<std::uint8_t> bytes;
};

// Hand-encoded from the published layout: little-endian words, sub-byte values from the
// least significant bit with 3- and 6-bit values spilling into the next byte.
const std::vector<TypedBlob>& typedBlobs() {
  static const std::vector<TypedBlob> table = {
      {DataType::float16, "fp16", 1, {1.0f, -2.0f}, {0x00, 0x3c, 0x00, 0xc0}},
      {DataType::float32, "fp32", 2, {0.5f}, {0x00, 0x00, 0x00, 0x3f}},
      {DataType::uint8, "uint8", 3, {0, 255, 7}, {0x00, 0xff, 0x07}},
      {DataType::int8, "int8", 4, {-128, 127, -1}, {0x80, 0x7f, 0xff}},
      {DataType::bfloat16, "bf16", 5, {1.0f, -0.5f}, {0x80, 0x3f, 0x00, 0xbf}},
      {DataType::int16, "int16", 6, {-2, 300}, {0xfe, 0xff, 0x2c, 0x01}},
      {DataType::uint16, "uint16", 7, {65535, 1}, {0xff, 0xff, 0x01, 0x00}},
      {DataType::int4, "int4", 8, {-1, 7, -8}, {0x7f, 0x08}},
      {DataType::uint1, "uint1", 9, {1, 0, 1, 1, 0, 0, 0, 0, 1}, {0x0d, 0x01}},
      {DataType::uint2, "uint2", 10, {0, 3, 2, 1, 3}, {0x6c, 0x03}},
      {DataType::uint4, "uint4", 11, {15, 0, 9}, {0x0f, 0x09}},
      {DataType::uint3, "uint3", 12, {5, 3, 7}, {0xdd, 0x01}},
      {DataType::uint6, "uint6", 13, {1, 63, 32}, {0xc1, 0x0f, 0x02}},
      {DataType::int32, "int32", 14, {-5, 70000}, {0xfb, 0xff, 0xff, 0xff, 0x70, 0x11, 0x01, 0x00}},
      {DataType::uint32, "uint32", 15, {65536}, {0x00, 0x00, 0x01, 0x00}},
      {DataType::float8E4M3FN,
       "fp8e4m3fn",
       16,
       {1.0f, -2.0f, 448.0f, 0.001953125f},
       {0x38, 0xc0, 0x7e, 0x01}},
      {DataType::float8E5M2,
       "fp8e5m2",
       17,
       {1.0f, -0.5f, 57344.0f, 0.0000152587890625f},
       {0x3c, 0xb8, 0x7b, 0x01}},
  };
  return table;
}

bool isFloatType(DataType t) {
  return t == DataType::float16 || t == DataType::float32 || t == DataType::bfloat16 ||
         t == DataType::float8E4M3FN || t == DataType::float8E5M2;
}

mlmodel::Var constantOf(MilWriter& w, const TypedBlob& b) {
  std::vector<std::int64_t> shape = {static_cast<std::int64_t>(b.values.size())};
  if (isFloatType(b.type)) return w.blobConstant(b.values, shape, b.type);
  std::vector<std::int32_t> ints(b.values.begin(), b.values.end());
  return w.blobConstantInts(ints, shape, b.type);
}

}  // namespace

TEST(WeightFileTest, WriterPacksEveryTypeAsPublished) {
  for (const auto& b : typedBlobs()) {
    MilWriter w;
    auto c = constantOf(w, b);
    w.output("y", c);
    std::string file = w.weightBytes();
    ASSERT_GE(file.size(), 128 + b.bytes.size()) << b.milType;
    std::uint32_t code;
    std::uint64_t size, offset;
    std::memcpy(&code, &file[68], 4);
    std::memcpy(&size, &file[72], 8);
    std::memcpy(&offset, &file[80], 8);
    EXPECT_EQ(code, b.code) << b.milType;
    EXPECT_EQ(size, b.bytes.size()) << b.milType;
    ASSERT_EQ(offset, 128u) << b.milType;
    EXPECT_EQ(std::string(file, 128, size), std::string(b.bytes.begin(), b.bytes.end()))
        << b.milType;
  }
}

TEST(WeightFileTest, ReaderDecodesPublishedBytes) {
  for (const auto& b : typedBlobs()) {
    std::string file(128 + 64, '\0');
    std::uint32_t one = 1, version = 2, sentinel = 0xDEADBEEF;
    std::uint64_t size = b.bytes.size(), offset = 128;
    std::memcpy(&file[0], &one, 4);
    std::memcpy(&file[4], &version, 4);
    std::memcpy(&file[64], &sentinel, 4);
    std::memcpy(&file[68], &b.code, 4);
    std::memcpy(&file[72], &size, 8);
    std::memcpy(&file[80], &offset, 8);
    // Older writers left the padding and reserved fields uninitialised.
    std::memset(&file[88], 0xa5, 40);
    std::memcpy(&file[128], b.bytes.data(), b.bytes.size());
    auto weights = coreml::mil::WeightFile::fromBytes(file);
    coreml::mil::TypeSpec type;
    ASSERT_TRUE(coreml::mil::parseDType(b.milType, type.dtype)) << b.milType;
    type.dims = {static_cast<std::int64_t>(b.values.size())};
    auto t = weights->read(64, type, "c");
    for (std::size_t k = 0; k < b.values.size(); ++k) {
      EXPECT_EQ(t.at(static_cast<std::int64_t>(k)), b.values[k]) << b.milType << " at " << k;
    }
  }
}

TEST(WeightFileTest, ConformanceFolderRunsAlikeInBothDialects) {
  // One model holding every type in its weight file; each output adds a cast constant to
  // the input so that the values pass through a prediction.
  std::map<MilDialect, std::map<std::string, std::vector<float>>> results;
  for (MilDialect dialect : {MilDialect::older, MilDialect::newer}) {
    MilWriter w(dialect == MilDialect::older ? "ios17" : "ios18", dialect);
    auto x = w.input("x", DataType::float32, {1});
    for (const auto& b : typedBlobs()) {
      auto c = constantOf(w, b);
      auto asFloat = w.op("cast", {{"x", c}, {"dtype", MilWriter::s("fp32")}},
                          {DataType::float32,
                           std::vector<std::int64_t>{static_cast<std::int64_t>(b.values.size())}});
      w.output(std::string("y_") + b.milType, w.op("add", {{"x", asFloat}, {"y", x}}));
    }
    TempDir dir;
    auto folder = dir.path() / "Conformance.mlmodelc";
    w.write(folder);
    auto model = coreml::MLModel::load(folder);
    coreml::MLDictionaryFeatureProvider p({{"x", floats({1}, {0.25f})}});
    auto outputs = model->prediction(p);
    for (const auto& b : typedBlobs()) {
      std::vector<float> want;
      for (float v : b.values) want.push_back(v + 0.25f);
      auto got = out(outputs, std::string("y_") + b.milType);
      EXPECT_EQ(got, want) << b.milType;
      results[dialect][b.milType] = got;
    }
  }
  EXPECT_EQ(results[MilDialect::older], results[MilDialect::newer]);
}

namespace {

// Once armed, the next MADV_POPULATE_READ of the process waits inside madvise (as a read from a
// slow disk would) until the test lets it go.
struct PopulateHold {
  std::atomic<bool> armed{false}, held{false}, released{false};
};
PopulateHold populateHold;

// Whether `file` is mapped in the process.
bool mappedInProcess(const fs::path& file) {
  std::ifstream maps("/proc/self/maps");
  const std::string name = fs::canonical(file).string();
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= name.size() &&
        line.compare(line.size() - name.size(), name.size(), name) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int madvise(void* address, size_t length, int advice) {
  using Advise = int (*)(void*, size_t, int);
  static const auto next = reinterpret_cast<Advise>(::dlsym(RTLD_NEXT, "madvise"));
#ifdef MADV_POPULATE_READ
  if (advice == MADV_POPULATE_READ && populateHold.armed.exchange(false)) {
    populateHold.held = true;
    while (!populateHold.released.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
#endif
  return next(address, length, advice);
}

// While a load reads a weight file's pages in from the disk, other threads' loads and unloads
// of weight files and their page calls go on; the file being read stays mapped until the read
// is done, whoever lets it go meanwhile.
TEST(WeightFileTest, PagesReadInFromTheDiskHoldNoLoadOrUnloadBack) {
#ifndef MADV_POPULATE_READ
  GTEST_SKIP() << "no request to map pages in at once here";
#else
  TempDir dir;
  const std::int64_t n = 1 << 18;  // 1 MB
  std::vector<float> values(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) values[k] = 0.001f * static_cast<float>(k % 997);
  auto writeFile = [&](const fs::path& path) {
    MilWriter w;
    w.output("y", w.blobConstant(values, {n}, DataType::float32));
    std::ofstream(path, std::ios::binary) << w.weightBytes();
  };
  const fs::path readPath = dir.path() / "read.bin", otherPath = dir.path() / "other.bin";
  writeFile(readPath);
  writeFile(otherPath);
  coreml::mil::TypeSpec type;
  type.dtype = coreml::mil::DType::fp32;
  type.dims = {n};
  const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);

  struct Held {
    std::shared_ptr<coreml::mil::WeightFile> file, other;
    coreml::mil::Tensor weight, otherWeight;
  };
  struct Case {
    const char* name;
    std::function<void(Held&)> meanwhile;
  };
  const Case cases[] = {
      {"another file opened and let go",
       [&](Held&) { coreml::mil::WeightFile::open(otherPath).reset(); }},
      {"pages of another file given back",
       [&](Held& h) { coreml::mil::WeightFile::releasePages(h.otherWeight.data, bytes); }},
      {"the place of another file's weight",
       [&](Held& h) {
         EXPECT_TRUE(coreml::mil::WeightFile::placeOf(h.otherWeight.data, bytes).has_value());
       }},
      {"the file being read let go by its owner",
       [&](Held& h) {
         h.weight = {};
         h.file.reset();
         EXPECT_TRUE(mappedInProcess(readPath)) << "unmapped while its pages are read";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Held h;
    h.file = coreml::mil::WeightFile::open(readPath);
    h.other = coreml::mil::WeightFile::open(otherPath);
    h.weight = h.file->read(64, type, "w");
    h.otherWeight = h.other->read(64, type, "w");
    ASSERT_TRUE(coreml::mil::WeightFile::placeOf(h.weight.data, bytes).has_value());
    populateHold.held = false;
    populateHold.released = false;
    populateHold.armed = true;
    const void* data = h.weight.data;
    std::thread reader([&] { coreml::mil::WeightFile::mapPagesIn(data, bytes); });
    while (!populateHold.held.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The case's calls on a thread of their own, given far longer than they take however slow
    // the machine: should they wait for a lock the reader holds, they are still waiting when
    // the reader is let go. (A thread seen waiting in a futex tells nothing: under
    // ThreadSanitizer the test's thread waits in one of its own as the reader starts.)
    std::atomic<bool> done{false};
    std::thread other([&] {
      c.meanwhile(h);
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool waited = !done.load();
    populateHold.released = true;
    other.join();
    reader.join();
    EXPECT_FALSE(waited) << "waited for the reader's disk reads";
    if (!h.file) {
      EXPECT_FALSE(mappedInProcess(readPath)) << "still mapped once read";
    }
  }
#endif
}
