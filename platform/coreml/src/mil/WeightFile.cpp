#include "mil/WeightFile.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "coreml/Float16.h"
#include "coreml/MLModelError.h"
#include "coreml/WeightBlobFormat.h"
#include "mil/ForkHeldMutex.h"
#include "mil/PackedWeights.h"
#include "mil/RegularFile.h"

namespace coreml::mil {

namespace {

std::uint32_t readU32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t readU64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

[[noreturn]] void bad(const std::string& what) {
  throw MLModelError(MLModelError::Code::io, "weight.bin: " + what);
}

// The declared element type a blob of type `code` must be read as.
bool declaredTypeFor(std::uint32_t code, DType& out) {
  using blob::BlobDataType;
  switch (static_cast<BlobDataType>(code)) {
    case BlobDataType::float16:
      out = DType::fp16;
      return true;
    case BlobDataType::float32:
      out = DType::fp32;
      return true;
    case BlobDataType::uint8:
      out = DType::uint8;
      return true;
    case BlobDataType::int8:
      out = DType::int8;
      return true;
    case BlobDataType::bfloat16:
      out = DType::bf16;
      return true;
    case BlobDataType::int16:
      out = DType::int16;
      return true;
    case BlobDataType::uint16:
      out = DType::uint16;
      return true;
    case BlobDataType::int4:
      out = DType::int4;
      return true;
    case BlobDataType::uint1:
      out = DType::uint1;
      return true;
    case BlobDataType::uint2:
      out = DType::uint2;
      return true;
    case BlobDataType::uint4:
      out = DType::uint4;
      return true;
    case BlobDataType::uint3:
      out = DType::uint3;
      return true;
    case BlobDataType::uint6:
      out = DType::uint6;
      return true;
    case BlobDataType::int32:
      out = DType::int32;
      return true;
    case BlobDataType::uint32:
      out = DType::uint32;
      return true;
    case BlobDataType::float8E4M3FN:
      out = DType::fp8e4m3fn;
      return true;
    case BlobDataType::float8E5M2:
      out = DType::fp8e5m2;
      return true;
  }
  return false;
}

float bfloat16ToFloat(std::uint16_t b) {
  std::uint32_t bits = static_cast<std::uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// 8-bit floats with `mantissaBits` of mantissa and the rest exponent. E4M3FN has no
// infinities and one NaN pattern per sign; E5M2 follows the IEEE conventions.
float fp8ToFloat(std::uint8_t v, int mantissaBits, bool ieeeSpecials) {
  const int exponentBits = 7 - mantissaBits;
  const int bias = (1 << (exponentBits - 1)) - 1;
  const int exponent = (v >> mantissaBits) & ((1 << exponentBits) - 1);
  const int mantissa = v & ((1 << mantissaBits) - 1);
  const float sign = (v & 0x80) ? -1.0f : 1.0f;
  const int maxExponent = (1 << exponentBits) - 1;
  if (ieeeSpecials && exponent == maxExponent) {
    return mantissa == 0 ? sign * std::numeric_limits<float>::infinity()
                         : std::numeric_limits<float>::quiet_NaN();
  }
  if (!ieeeSpecials && exponent == maxExponent && mantissa == (1 << mantissaBits) - 1) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  if (exponent == 0)
    return sign * std::ldexp(static_cast<float>(mantissa), 1 - bias - mantissaBits);
  return sign * std::ldexp(static_cast<float>(mantissa + (1 << mantissaBits)),
                           exponent - bias - mantissaBits);
}

// Value `index` of a sub-byte blob packed from the least significant bit.
std::uint32_t unpackBits(const unsigned char* src, std::uint64_t index, unsigned bits) {
  std::uint64_t bit = index * bits;
  std::uint32_t word = src[bit / 8];
  // A value may straddle two bytes (3 and 6 bits); the next byte exists because the data
  // is exactly ceil(count * bits / 8) bytes long.
  if (bit % 8 + bits > 8) word |= static_cast<std::uint32_t>(src[bit / 8 + 1]) << 8;
  return (word >> (bit % 8)) & ((1u << bits) - 1);
}

// The live mappings, so that pages are only ever given back from one of them.
struct Mappings {
  ForkHeldMutex mutex{ForkHeldMutex::Kind::weightMappings};
  struct Range {
    std::uintptr_t begin, end;  // of the mapping
    WeightFile::Place file;     // the file's identity, offset 0
    // Taken by a reader that maps pages in after letting go of the lock: the mapping stays
    // until it is done. Empty once the file's last owner has let it go.
    std::weak_ptr<const WeightFile> owner;
  };
  std::vector<Range> ranges;

  // The mapping [begin, end) lies in, or null; the caller holds `mutex`.
  const Range* holding(std::uintptr_t begin, std::uintptr_t end) const {
    for (const auto& r : ranges) {
      if (begin >= r.begin && end <= r.end) return &r;
    }
    return nullptr;
  }
};
// Made as the program starts and never destroyed: it outlives every WeightFile, and its lock
// does not come into being on a thread that holds a product's lock (see ForkHeldMutex).
Mappings* const liveMappings = new Mappings();
Mappings& mappings() { return *liveMappings; }
const std::uintptr_t pageBytes = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));

}  // namespace

std::size_t WeightFile::releasePages(const void* data, std::size_t bytes) {
  const std::uintptr_t page = pageBytes;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end = begin + bytes;
  const std::uintptr_t first = (begin + page - 1) / page * page, last = end / page * page;
  if (last <= first) return 0;
  auto& m = mappings();
  std::lock_guard<ForkHeldMutex> lock(m.mutex);
  if (!m.holding(begin, end)) return 0;
  // The system maps a file's pages 2 MB at a time where it can: a later read of a value beside
  // the range (a bias, another layer's weight) would map the range in again with it. Pages of
  // the range are mapped one by one from now on.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_NOHUGEPAGE);
  if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0) return 0;
  return last - first;
}

std::optional<WeightFile::Place> WeightFile::placeOf(const void* data, std::size_t bytes) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end = begin + bytes;
  auto& m = mappings();
  std::lock_guard<ForkHeldMutex> lock(m.mutex);
  const Mappings::Range* r = m.holding(begin, end);
  if (!r || r->file.inode == 0) return std::nullopt;
  Place place = r->file;
  place.offset = begin - r->begin;
  return place;
}

void WeightFile::mapPagesIn(const void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_READ
  const std::uintptr_t page = pageBytes;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end = begin + bytes;
  const std::uintptr_t first = begin / page * page, last = (end + page - 1) / page * page;
  if (bytes == 0) return;
  std::shared_ptr<const WeightFile> owner;
  {
    auto& m = mappings();
    std::lock_guard<ForkHeldMutex> lock(m.mutex);
    if (const Mappings::Range* r = m.holding(begin, end)) owner = r->owner.lock();
  }
  // Read from the disk where the pages are not in memory: other loads, unloads and forks, which
  // take the lock, do not wait for it. A failure (an older kernel) leaves the pages to be
  // faulted in as they are read.
  if (owner) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_READ);
#else
  (void)data;
  (void)bytes;
#endif
}

std::shared_ptr<WeightFile> WeightFile::open(const std::filesystem::path& path) {
  std::shared_ptr<WeightFile> w(new WeightFile());
  w->path_ = path;
  std::optional<RegularFile> file;
  try {
    file.emplace(path, path.string());
  } catch (const MLModelError& e) {
    bad(e.description());
  }
  w->size_ = static_cast<std::size_t>(file->size());
  if (w->size_ > 0) {
    void* m = ::mmap(nullptr, w->size_, PROT_READ, MAP_PRIVATE, file->descriptor(), 0);
    if (m == MAP_FAILED) bad("cannot map " + path.string());
    w->mapping_ = m;
    w->data_ = static_cast<const unsigned char*>(m);
    WeightFile::Place place;
    struct stat st {};
    if (::fstat(file->descriptor(), &st) == 0) {
      place.device = static_cast<std::uint64_t>(st.st_dev);
      place.inode = static_cast<std::uint64_t>(st.st_ino);
      place.size = static_cast<std::uint64_t>(st.st_size);
    }
    auto& all = mappings();
    std::lock_guard<ForkHeldMutex> lock(all.mutex);
    all.ranges.push_back({reinterpret_cast<std::uintptr_t>(m),
                          reinterpret_cast<std::uintptr_t>(m) + w->size_, place, w});
  }
  w->checkHeader();
  return w;
}

std::shared_ptr<WeightFile> WeightFile::fromBytes(std::string bytes) {
  std::shared_ptr<WeightFile> w(new WeightFile());
  w->owned_ = std::move(bytes);
  // Copy into 64-aligned storage so that in-place float views stay aligned.
  w->size_ = w->owned_.size();
  w->data_ = reinterpret_cast<const unsigned char*>(w->owned_.data());
  w->checkHeader();
  return w;
}

WeightFile::~WeightFile() {
  if (!mapping_) return;
  {
    auto& all = mappings();
    std::lock_guard<ForkHeldMutex> lock(all.mutex);
    const auto begin = reinterpret_cast<std::uintptr_t>(mapping_);
    all.ranges.erase(std::remove_if(all.ranges.begin(), all.ranges.end(),
                                    [&](const auto& r) { return r.begin == begin; }),
                     all.ranges.end());
  }
  ::munmap(mapping_, size_);
}

void WeightFile::checkHeader() const {
  if (size_ < blob::kHeaderSize) bad("shorter than its header");
  std::uint32_t version = readU32(data_ + 4);
  if (version != blob::kVersion) bad("unsupported version " + std::to_string(version));
}

Tensor WeightFile::read(std::uint64_t offset, const TypeSpec& type, const std::string& what,
                        bool mayStayPacked, std::int64_t packedMinimum) const {
  auto fail = [&](const std::string& msg) -> void { bad(what + ": " + msg); };
  if (offset < blob::kHeaderSize || offset > size_ || size_ - offset < blob::kRecordSize) {
    fail("record offset " + std::to_string(offset) + " is outside the file");
  }
  const unsigned char* rec = data_ + offset;
  if (readU32(rec) != blob::kSentinel) {
    fail("no blob record at offset " + std::to_string(offset) + " (bad sentinel)");
  }
  const std::uint32_t code = readU32(rec + 4);
  const std::uint64_t bytes = readU64(rec + 8);
  const std::uint64_t dataOffset = readU64(rec + 16);
  const unsigned bits = blob::bitsPerElement(code);
  DType stored;
  if (bits == 0 || !declaredTypeFor(code, stored)) {
    fail("unknown blob data type " + std::to_string(code));
  }
  if (stored != type.dtype) {
    fail(std::string("blob data type ") + dtypeName(stored) + " does not match the declared " +
         dtypeName(type.dtype));
  }
  for (auto d : type.dims) {
    if (d < 0) fail("a blob needs a fixed shape");
  }
  const std::int64_t n = shapeCount(type.dims);
  const std::uint64_t needed = blob::packedBytes(static_cast<std::uint64_t>(n), bits);
  if (bytes != needed) {
    fail("blob holds " + std::to_string(bytes) + " bytes, the declared shape needs " +
         std::to_string(needed) + " (" + std::to_string(n) + " " + dtypeName(stored) + " values)");
  }
  // The header is never data: a record pointing there (a zeroed offset) is damaged.
  if (dataOffset < blob::kHeaderSize) {
    fail("blob data offset " + std::to_string(dataOffset) + " is inside the file header");
  }
  if (dataOffset > size_ || size_ - dataOffset < bytes) fail("blob data reaches past the file");
  const unsigned char* src = data_ + dataOffset;

  if (stored == DType::fp32 && reinterpret_cast<std::uintptr_t>(src) % 4 == 0 &&
      mapping_ != nullptr) {
    Tensor t;
    t.dtype = DType::fp32;
    t.shape = type.dims;
    // The tensor shares ownership of the mapping.
    t.data = const_cast<unsigned char*>(src);
    t.storage =
        std::shared_ptr<void>(std::const_pointer_cast<WeightFile>(shared_from_this()), t.data);
    return t;
  }
  if (mayStayPacked && n >= packedMinimum) {
    const bool half = stored == DType::fp16;
    const bool narrow = bits <= 8 && !isFloat(stored);
    if (half || narrow) {
      Tensor t;
      t.dtype = stored;
      t.shape = type.dims;
      std::shared_ptr<const void> owner = shared_from_this();
      const bool isSigned = stored == DType::int8 || stored == DType::int4;
      t.packed = half ? packedHalves(src, std::move(owner))
                      : packedIntegers(src, bits, isSigned, std::move(owner));
      return t;
    }
  }
  Tensor t = Tensor::make(type.dtype, type.dims);
  auto load = [&](auto sample, std::int64_t k) {
    decltype(sample) v;
    std::memcpy(&v, src + sizeof v * k, sizeof v);
    return v;
  };
  switch (static_cast<blob::BlobDataType>(code)) {
    case blob::BlobDataType::float32:
      std::memcpy(t.f(), src, bytes);
      break;
    case blob::BlobDataType::float16:
      for (std::int64_t k = 0; k < n; ++k) t.f()[k] = halfToFloat(load(std::uint16_t{}, k));
      break;
    case blob::BlobDataType::bfloat16:
      for (std::int64_t k = 0; k < n; ++k) t.f()[k] = bfloat16ToFloat(load(std::uint16_t{}, k));
      break;
    case blob::BlobDataType::float8E4M3FN:
      for (std::int64_t k = 0; k < n; ++k) t.f()[k] = fp8ToFloat(src[k], 3, false);
      break;
    case blob::BlobDataType::float8E5M2:
      for (std::int64_t k = 0; k < n; ++k) t.f()[k] = fp8ToFloat(src[k], 2, true);
      break;
    case blob::BlobDataType::uint8:
      for (std::int64_t k = 0; k < n; ++k) t.i()[k] = src[k];
      break;
    case blob::BlobDataType::int8:
      for (std::int64_t k = 0; k < n; ++k) t.i()[k] = static_cast<std::int8_t>(src[k]);
      break;
    case blob::BlobDataType::int16:
      for (std::int64_t k = 0; k < n; ++k) t.i()[k] = load(std::int16_t{}, k);
      break;
    case blob::BlobDataType::uint16:
      for (std::int64_t k = 0; k < n; ++k) t.i()[k] = load(std::uint16_t{}, k);
      break;
    case blob::BlobDataType::int32:
      std::memcpy(t.i(), src, bytes);
      break;
    case blob::BlobDataType::uint32:
      for (std::int64_t k = 0; k < n; ++k) {
        std::uint32_t v = load(std::uint32_t{}, k);
        // Integers execute as int32: a larger value cannot be represented faithfully.
        if (v > 0x7fffffffu) fail("uint32 value " + std::to_string(v) + " is above 2147483647");
        t.i()[k] = static_cast<std::int32_t>(v);
      }
      break;
    case blob::BlobDataType::int4:
      for (std::int64_t k = 0; k < n; ++k) {
        auto v = static_cast<std::int32_t>(unpackBits(src, static_cast<std::uint64_t>(k), 4));
        t.i()[k] = v >= 8 ? v - 16 : v;
      }
      break;
    case blob::BlobDataType::uint1:
    case blob::BlobDataType::uint2:
    case blob::BlobDataType::uint3:
    case blob::BlobDataType::uint4:
    case blob::BlobDataType::uint6:
      for (std::int64_t k = 0; k < n; ++k) {
        t.i()[k] = static_cast<std::int32_t>(unpackBits(src, static_cast<std::uint64_t>(k), bits));
      }
      break;
  }
  return t;
}

}  // namespace coreml::mil
