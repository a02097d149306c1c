#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "mil/MilAst.h"

namespace coreml::mil {

// A memory-mapped weights/weight.bin. Every record and blob is bounds-checked against the
// file before it is read.
class WeightFile : public std::enable_shared_from_this<WeightFile> {
 public:
  static std::shared_ptr<WeightFile> open(const std::filesystem::path& path);
  // Over bytes already in memory (the fuzz target and tests).
  static std::shared_ptr<WeightFile> fromBytes(std::string bytes);
  ~WeightFile();

  // The blob whose metadata record starts at `offset`, as a tensor of the declared type and
  // shape. float32 data aligned in the file is used in place; other types are converted,
  // except that with `mayStayPacked` fp16 and narrow integer blobs (8 bits and fewer) of at
  // least `packedMinimum` values are read in place as packed tensors (Tensor::packed).
  // Throws MLModelError naming `what` on any inconsistency.
  Tensor read(std::uint64_t offset, const TypeSpec& type, const std::string& what,
              bool mayStayPacked = false,
              std::int64_t packedMinimum = kPackedConstantMinimum) const;

  // Gives back the memory of the pages wholly inside [data, data + bytes) when they belong to
  // a mapped weight file (a product keeps its own reordered copy of the values): a later read
  // maps them in again from the file. Memory of any other kind is left alone. Returns the
  // bytes given back.
  static std::size_t releasePages(const void* data, std::size_t bytes);

  // Maps in at once the pages of [data, data + bytes) when they belong to a mapped weight file
  // that a load is about to read whole (one call rather than a fault per page). Memory of any
  // other kind, or a kernel without the request, is left alone. Other threads' loads, unloads
  // and forks do not wait for the disk reads; the file stays mapped until they are done.
  static void mapPagesIn(const void* data, std::size_t bytes);

  // Where [data, data + bytes) lies in a mapped weight file: the file (its device, inode and
  // size) and the offset, the same for every mapping of the file (two functions of one model
  // loaded apart). Empty for memory of any other kind. A place says nothing of what the file
  // holds there now: a file written again keeps it.
  struct Place {
    std::uint64_t device = 0, inode = 0, size = 0, offset = 0;
    bool operator==(const Place&) const = default;
  };
  static std::optional<Place> placeOf(const void* data, std::size_t bytes);

  std::size_t size() const noexcept { return size_; }

 private:
  WeightFile() = default;
  void checkHeader() const;

  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  void* mapping_ = nullptr;
  std::string owned_;
  std::filesystem::path path_;
};

}  // namespace coreml::mil
