#include "mil/WeightFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "coreml/Float16.h"
#include "coreml/MLModelError.h"
#include "coreml/WeightBlobFormat.h"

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

std::size_t blobElementSize(blob::BlobDataType t) {
  switch (t) {
    case blob::BlobDataType::float16:
      return 2;
    case blob::BlobDataType::float32:
      return 4;
    case blob::BlobDataType::uint8:
      return 1;
    case blob::BlobDataType::int8:
      return 1;
    case blob::BlobDataType::int32:
      return 4;
    case blob::BlobDataType::int16:
      return 2;
    case blob::BlobDataType::uint16:
      return 2;
  }
  return 0;
}

bool matches(blob::BlobDataType b, DType d) {
  switch (b) {
    case blob::BlobDataType::float16:
      return d == DType::fp16;
    case blob::BlobDataType::float32:
      return d == DType::fp32;
    case blob::BlobDataType::uint8:
      return d == DType::uint8;
    case blob::BlobDataType::int8:
      return d == DType::int8;
    case blob::BlobDataType::int32:
      return d == DType::int32;
    case blob::BlobDataType::int16:
      return d == DType::int16;
    case blob::BlobDataType::uint16:
      return d == DType::uint16;
  }
  return false;
}

}  // namespace

std::shared_ptr<WeightFile> WeightFile::open(const std::filesystem::path& path) {
  std::shared_ptr<WeightFile> w(new WeightFile());
  w->path_ = path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) bad("cannot open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    bad(path.string() + " is not a regular file");
  }
  w->size_ = static_cast<std::size_t>(st.st_size);
  if (w->size_ > 0) {
    void* m = ::mmap(nullptr, w->size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) {
      ::close(fd);
      bad("cannot map " + path.string());
    }
    w->mapping_ = m;
    w->data_ = static_cast<const unsigned char*>(m);
  }
  ::close(fd);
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
  if (mapping_) ::munmap(mapping_, size_);
}

void WeightFile::checkHeader() const {
  if (size_ < blob::kHeaderSize) bad("shorter than its header");
  std::uint32_t version = readU32(data_ + 4);
  if (version != blob::kVersion) bad("unsupported version " + std::to_string(version));
}

Tensor WeightFile::read(std::uint64_t offset, const TypeSpec& type, const std::string& what) const {
  auto fail = [&](const std::string& msg) -> void { bad(what + ": " + msg); };
  if (offset < blob::kHeaderSize || offset > size_ || size_ - offset < blob::kRecordSize) {
    fail("record offset " + std::to_string(offset) + " is outside the file");
  }
  const unsigned char* rec = data_ + offset;
  if (readU32(rec) != blob::kSentinel) fail("no blob record at offset " + std::to_string(offset));
  auto btype = static_cast<blob::BlobDataType>(readU32(rec + 4));
  std::uint64_t bytes = readU64(rec + 8);
  std::uint64_t dataOffset = readU64(rec + 16);
  std::size_t esize = blobElementSize(btype);
  if (esize == 0) fail("unknown blob data type " + std::to_string(readU32(rec + 4)));
  if (!matches(btype, type.dtype)) {
    fail(std::string("blob data type does not match the declared ") + dtypeName(type.dtype));
  }
  for (auto d : type.dims) {
    if (d < 0) fail("a blob needs a fixed shape");
  }
  std::int64_t n = shapeCount(type.dims);
  if (bytes != static_cast<std::uint64_t>(n) * esize) {
    fail("blob holds " + std::to_string(bytes) + " bytes, the declared shape needs " +
         std::to_string(static_cast<std::uint64_t>(n) * esize));
  }
  if (dataOffset > size_ || size_ - dataOffset < bytes) fail("blob data reaches past the file");
  const unsigned char* src = data_ + dataOffset;

  if (btype == blob::BlobDataType::float32 && reinterpret_cast<std::uintptr_t>(src) % 4 == 0 &&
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
  Tensor t = Tensor::make(type.dtype, type.dims);
  switch (btype) {
    case blob::BlobDataType::float32:
      std::memcpy(t.f(), src, bytes);
      break;
    case blob::BlobDataType::float16:
      for (std::int64_t k = 0; k < n; ++k) {
        std::uint16_t h;
        std::memcpy(&h, src + 2 * k, 2);
        t.f()[k] = halfToFloat(h);
      }
      break;
    case blob::BlobDataType::uint8:
      for (std::int64_t k = 0; k < n; ++k) t.i()[k] = src[k];
      break;
    case blob::BlobDataType::int8:
      for (std::int64_t k = 0; k < n; ++k) t.i()[k] = static_cast<std::int8_t>(src[k]);
      break;
    case blob::BlobDataType::int32:
      std::memcpy(t.i(), src, bytes);
      break;
    case blob::BlobDataType::int16:
      for (std::int64_t k = 0; k < n; ++k) {
        std::int16_t v;
        std::memcpy(&v, src + 2 * k, 2);
        t.i()[k] = v;
      }
      break;
    case blob::BlobDataType::uint16:
      for (std::int64_t k = 0; k < n; ++k) {
        std::uint16_t v;
        std::memcpy(&v, src + 2 * k, 2);
        t.i()[k] = v;
      }
      break;
  }
  return t;
}

}  // namespace coreml::mil
