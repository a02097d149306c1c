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

  // Where [data, data + bytes) lies in a mapped weight file: the file (its device, inode, size,
  // last change of its bytes and of its status, as the system's clock read them, in
  // nanoseconds) and the offset, the same for every mapping of the file (two functions of one
  // model loaded apart). Empty for memory of any other kind. `statusTrusted`: whether
  // `statusChanged` tells a rewrite of the file apart (statusTimeTrusted), known at the open.
  // It follows from the file's device and times, so two opens of the same file agree on it.
  struct Place {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t changed = 0, statusChanged = 0;
    std::uint64_t offset = 0;
    bool statusTrusted = false;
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

// Whether a file's status change time (nanoseconds) changes with every rewrite of the file,
// set by the system and by no call of a user's, on a file system of type `fileSystem` (statfs's
// f_type): not where that time is the modification time again (FAT-family and many FUSE file
// systems keep none of their own), nor where it comes from another machine.
bool statusTimeTrusted(std::uint64_t fileSystem, std::int64_t statusChanged, std::int64_t changed);

// Tests: while one lives, weight files opened read their status change time as their
// modification time, as a FAT-family file system gives it, whatever holds them.
class FatTimesSetting {
 public:
  FatTimesSetting();
  ~FatTimesSetting();
  FatTimesSetting(const FatTimesSetting&) = delete;
  FatTimesSetting& operator=(const FatTimesSetting&) = delete;
};

}  // namespace coreml::mil
