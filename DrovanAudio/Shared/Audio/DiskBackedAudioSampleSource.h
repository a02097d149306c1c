#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "Shared/Audio/AudioSampleSource.h"
#include "foundation/MappedFile.h"

namespace drovan {

// Samples served from a read-only memory-mapped file. Copies share the one mapping. A
// source that owns a temporary sample file removes it in cleanup(), and at the latest when
// its last copy goes, so no temporary file outlives its source.
class DiskBackedAudioSampleSource : public AudioSampleSource {
 public:
  struct Encoding {
    enum class Kind { pcm16, float32 };
    Kind kind = Kind::float32;
    std::size_t dataOffset = 0;  // pcm16 only
    static Encoding pcm16(std::size_t dataOffset) { return {Kind::pcm16, dataOffset}; }
    static Encoding float32() { return {Kind::float32, 0}; }
    bool operator==(const Encoding&) const = default;
  };

  DiskBackedAudioSampleSource(foundation::MappedFile mappedData, Encoding encoding,
                              std::optional<std::filesystem::path> temporaryFileURL,
                              std::int64_t sampleCount);

  std::int64_t sampleCount() const override { return sampleCount_; }
  void copySamples(std::span<float> destination, std::int64_t offset,
                   std::int64_t count) const override;

  const Encoding& encoding() const { return encoding_; }
  const std::optional<std::filesystem::path>& temporaryFileURL() const {
    return shared_->temporaryFileURL;
  }
  // Removes the temporary file when the source owns one; never fails. The mapping stays
  // readable.
  void cleanup() const noexcept;

 private:
  struct Shared {
    Shared(foundation::MappedFile data, std::optional<std::filesystem::path> file)
        : mappedData(std::move(data)), temporaryFileURL(std::move(file)) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    foundation::MappedFile mappedData;
    std::optional<std::filesystem::path> temporaryFileURL;
    ~Shared();
  };
  std::shared_ptr<Shared> shared_;
  Encoding encoding_;
  std::int64_t sampleCount_;
};

}  // namespace drovan
