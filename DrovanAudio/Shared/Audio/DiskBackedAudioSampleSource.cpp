/*
 * Serves float samples from a mapped file holding either raw floats or 16-bit PCM after a data
 * offset. The mapping and the optional temporary path live in shared state, whose destructor
 * deletes the file when its last holder goes. The constructor limits the sample count to what the
 * mapping holds, and copySamples() relies on that count.
 */
#include "Shared/Audio/DiskBackedAudioSampleSource.h"

#include <cstring>
#include <system_error>

namespace drovan {

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(
    foundation::MappedFile mappedData, Encoding encoding,
    std::optional<std::filesystem::path> temporaryFileURL, std::int64_t sampleCount)
    : shared_(std::make_shared<Shared>(std::move(mappedData), std::move(temporaryFileURL))),
      encoding_(encoding),
      sampleCount_(sampleCount) {
  // Never read past the mapping, whatever count the caller claims.
  const std::size_t bytes = shared_->mappedData.size();
  // A data offset at or past the end gives 0, where the unsigned subtraction would wrap.
  const std::size_t available =
      encoding_.kind == Encoding::Kind::pcm16
          ? (bytes > encoding_.dataOffset ? (bytes - encoding_.dataOffset) / 2 : 0)
          : bytes / 4;
  if (sampleCount_ < 0) sampleCount_ = 0;
  if (static_cast<std::uint64_t>(sampleCount_) > available)
    sampleCount_ = static_cast<std::int64_t>(available);
}

DiskBackedAudioSampleSource::Shared::~Shared() {
  if (temporaryFileURL) {
    std::error_code ignored;
    std::filesystem::remove(*temporaryFileURL, ignored);
  }
}

void DiskBackedAudioSampleSource::copySamples(std::span<float> destination, std::int64_t offset,
                                              std::int64_t count) const {
  const std::int64_t n = copyCount(sampleCount_, destination.size(), offset, count);
  if (n <= 0) return;
  const std::uint8_t* bytes = shared_->mappedData.bytes().data();
  if (encoding_.kind == Encoding::Kind::float32) {
    std::memcpy(destination.data(), bytes + offset * 4, static_cast<std::size_t>(n) * 4);
    return;
  }
  // Values are built from single bytes, so the data offset needs no alignment. Dividing by 32768
  // maps -32768 to exactly -1.
  const std::uint8_t* data = bytes + encoding_.dataOffset + offset * 2;
  for (std::int64_t i = 0; i < n; ++i) {
    const auto value =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(data[2 * i]) |
                                  (static_cast<std::uint16_t>(data[2 * i + 1]) << 8));
    destination[i] = static_cast<float>(value) * (1.0f / 32768.0f);
  }
}

// Deletes the file early but keeps the path, so the shared destructor tries once more and ignores
// the outcome.
void DiskBackedAudioSampleSource::cleanup() const noexcept {
  if (shared_->temporaryFileURL) {
    std::error_code ignored;
    std::filesystem::remove(*shared_->temporaryFileURL, ignored);
  }
}

}  // namespace drovan
