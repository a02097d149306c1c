/*
 * Turns an audio file into a memory-mapped sample source by one of two routes. A file named .wav
 * is mapped and its chunk list walked; if it holds matching samples, that mapping becomes the
 * source. Otherwise the file is pulled through a converter block by block into a temporary file,
 * which is closed, mapped and handed to the source together with the duty to delete it. Both
 * routes measure load time from the same start point.
 */
#include "Shared/Audio/AudioSourceFactory.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>

#include "avf/AVAudioConverter.h"
#include "avf/AVAudioFile.h"
#include "avf/AVError.h"
#include "foundation/FileHandle.h"
#include "foundation/FileManager.h"
#include "foundation/NumberText.h"
#include "foundation/PrintableText.h"
#include "foundation/UUID.h"

namespace drovan {
namespace {

// The allocation error text in makeStreamingSource spells this number out, so change both
// together.
constexpr avf::AVAudioFrameCount kInputFrames = 16384;

std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Little-endian whatever the host's byte order. Each byte is widened to 32 unsigned bits before
// its shift, because a promoted int shifted by 24 could reach the sign bit. The caller checks that
// at + 3 is in range.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
bool tagIs(std::span<const std::uint8_t> b, std::size_t at, const char* tag) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

// tolower is undefined for negative values other than EOF, so each char passes through unsigned
// char first.
std::string lowercased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string describe(const std::exception& error) {
  if (const auto* platformError = dynamic_cast<const platform::Error*>(&error))
    return platformError->description();
  return error.what();
}

// Removes the temporary sample file unless the source took it over.
struct TemporaryFileGuard {
  std::filesystem::path path;
  // Stays false until the file has been created, so a failed creation removes nothing.
  bool armed = false;
  ~TemporaryFileGuard() {
    if (!armed) return;
    // The overload with an error code does not throw on a failed removal; an exception leaving
    // this destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

}  // namespace

AudioSourceFactory::AudioSourceFactory() : logger_("AudioSourceFactory") {}

// Walks the chunks with p at the start of a chunk's body, its tag at p - 8 and its size at p - 4.
// The first body is at 20: 12 bytes of RIFF/WAVE header plus 8 of chunk header. The format chunk
// must come before the data chunk, since reaching data without a match gives up.
std::optional<AudioSourceFactory::WavLayout> AudioSourceFactory::pcm16MonoLayout(
    std::span<const std::uint8_t> bytes, int sampleRate) {
  const std::size_t length = bytes.size();
  if (length < 12 || !tagIs(bytes, 0, "RIFF") || !tagIs(bytes, 8, "WAVE")) return std::nullopt;
  if (length < 20) return std::nullopt;
  bool matchingFormat = false;
  std::size_t p = 20;
  for (;;) {
    // The chunk header sits at p − 8; p ≤ length holds here, so the header is in range.
    const std::uint32_t size = u32(bytes, p - 4);
    if (tagIs(bytes, p - 8, "data")) {
      if (!matchingFormat) return std::nullopt;
      // A size field larger than the rest of the file is cut to the bytes present, and an odd last
      // byte is dropped: 101 bytes give 50 samples.
      const std::size_t present = std::min<std::size_t>(length - p, size);
      return WavLayout{p, static_cast<std::int64_t>(present / 2)};
    }
    if (tagIs(bytes, p - 8, "fmt ")) {
      if (p + 16 > length) return std::nullopt;
      std::uint16_t formatTag = u16(bytes, p);
      const std::uint16_t channels = u16(bytes, p + 2);
      const std::uint32_t rate = u32(bytes, p + 4);
      const std::uint16_t bits = u16(bytes, p + 14);
      // 65534 is the extensible WAVE format, whose actual format tag is the first two bytes of the
      // sub-format field, 24 bytes into the body.
      if (formatTag == 65534 && size >= 40 && p + 26 <= length) formatTag = u16(bytes, p + 24);
      matchingFormat = formatTag == 1 && channels == 1 && sampleRate >= 0 &&
                       rate == static_cast<std::uint32_t>(sampleRate) && bits == 16;
    }
    // Odd-sized chunks are followed by a pad byte. A format body of 16 bytes at p = 20 gives 20 +
    // 16 + 0 + 8 = 44, the usual start of the samples. The 64-bit sum keeps a size near 4 GiB from
    // wrapping back into range. Landing exactly on length is allowed: an empty data chunk yields
    // zero samples.
    const std::uint64_t next = static_cast<std::uint64_t>(p) + size + (size % 2) + 8;
    if (next > length) return std::nullopt;
    p = static_cast<std::size_t>(next);
  }
}

AudioSourceFactory::Result AudioSourceFactory::makeDiskBackedSource(
    const std::filesystem::path& url, int targetSampleRate) const {
  const auto start = std::chrono::steady_clock::now();
  try {
    if (lowercased(url.extension().string()) == ".wav") {
      foundation::MappedFile mapped(url);
      if (const auto layout = pcm16MonoLayout(mapped.bytes(), targetSampleRate)) {
        logger_.debug("Mapped PCM wav in place: " + std::to_string(layout->sampleCount) +
                      " samples");
        // No temporary path is passed, so the source will not delete the caller's own file.
        DiskBackedAudioSampleSource source(
            std::move(mapped), DiskBackedAudioSampleSource::Encoding::pcm16(layout->dataOffset),
            std::nullopt, layout->sampleCount);
        return {std::move(source),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
      }
    }
    return makeStreamingSource(url, targetSampleRate, start);
  } catch (const AudioSourceError&) {
    // Passed on as it is; the next handler would wrap its message a second time.
    throw;
  } catch (const std::exception& error) {
    const std::string text = "Streaming audio source creation failed: " + describe(error);
    logger_.error(foundation::printableText(text));
    throw AudioSourceError::processingFailed(text);
  }
}

AudioSourceFactory::Result AudioSourceFactory::makeStreamingSource(
    const std::filesystem::path& url, int targetSampleRate,
    std::chrono::steady_clock::time_point start) const {
  avf::AVAudioFile file(url);
  const avf::AVAudioFormat& processing = file.processingFormat();
  const auto target = avf::AVAudioFormat::make(avf::AVAudioCommonFormat::pcmFormatFloat32,
                                               targetSampleRate, 1, false);
  if (!target)
    throw AudioSourceError::processingFailed("Unsupported target sample rate " +
                                             std::to_string(targetSampleRate));

  // Declared before the handle, so on an early exit the handle is destroyed first and the file is
  // removed after it.
  TemporaryFileGuard guard;
  guard.path = foundation::FileManager::temporaryDirectory() /
               ("drovanaudio-streaming-" + foundation::UUID().uuidString() + ".raw");
  foundation::FileHandle handle;
  try {
    handle = foundation::FileHandle::creatingTruncated(guard.path);
  } catch (const std::exception&) {
    throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " +
                                             guard.path.string());
  }
  guard.armed = true;

  auto converter = avf::AVAudioConverter::make(processing, *target);
  if (!converter)
    throw AudioSourceError::processingFailed(
        "Unsupported audio format " + processing.description() + "; failed to create converter");
  logger_.debug("Streaming conversion " + foundation::doubleDescription(processing.sampleRate()) +
                "Hz\u00d7" + std::to_string(processing.channelCount()) + "ch \u2192 " +
                foundation::doubleDescription(target->sampleRate()) + "Hz\u00d7" +
                std::to_string(target->channelCount()) + "ch");

  std::int64_t written = 0;
  try {
    auto input = avf::AVAudioPCMBuffer::make(processing, kInputFrames);
    if (!input)
      throw AudioSourceError::processingFailed("Failed to allocate input buffer (16384 frames)");
    // Output frames that one full input block yields, rounded up: 48000 Hz to 16000 Hz gives 16000
    // * 16384 / 48000 = 5461.3, so 5462. Steep reductions are raised to 1024 frames below.
    const auto capacity = static_cast<avf::AVAudioFrameCount>(
        std::ceil(target->sampleRate() * kInputFrames / processing.sampleRate()));
    auto output =
        avf::AVAudioPCMBuffer::make(*target, std::max<avf::AVAudioFrameCount>(capacity, 1024));
    if (!output)
      throw AudioSourceError::processingFailed("Failed to allocate output buffer (" +
                                               std::to_string(capacity) + " frames)");
    bool ended = false;
    std::optional<std::string> readError;
    // The converter calls this whenever it wants more input. A read failure is stored instead of
    // thrown, so no exception has to cross the converter; it then looks like an empty read and
    // ends the stream.
    const avf::AVAudioConverterInputBlock provider =
        [&](avf::AVAudioPacketCount,
            avf::AVAudioConverterInputStatus& status) -> const avf::AVAudioPCMBuffer* {
      if (!ended) {
        input->setFrameLength(0);
        const avf::AVAudioFramePosition left = file.length() - file.framePosition();
        if (left > 0) {
          try {
            file.read(*input, static_cast<avf::AVAudioFrameCount>(
                                  std::min<avf::AVAudioFramePosition>(kInputFrames, left)));
          } catch (const std::exception& error) {
            readError = describe(error);
            input->setFrameLength(0);
          }
        }
        if (input->frameLength() > 0) {
          status = avf::AVAudioConverterInputStatus::haveData;
          return input.get();
        }
        // Makes the end final: later calls report end of stream without touching the file again.
        ended = true;
      }
      status = avf::AVAudioConverterInputStatus::endOfStream;
      return nullptr;
    };
    for (;;) {
      // The same buffer serves every pass, so the previous pass's length is cleared first.
      output->setFrameLength(0);
      std::optional<avf::AVError> error;
      const auto status = converter->convert(*output, &error, provider);
      if (status == avf::AVAudioConverterOutputStatus::error)
        throw AudioSourceError::processingFailed(
            "Audio conversion failed: " +
            (error ? error->description() : std::string("Unknown error")));
      // After a failed read the converter sees an ordinary end of input; without this test a
      // partly decoded file would pass as complete.
      if (readError)
        throw AudioSourceError::processingFailed("Failed while reading audio: " + *readError);
      if (output->frameLength() > 0) {
        float* const* planes = output->floatChannelData();
        if (planes == nullptr)
          throw AudioSourceError::processingFailed("Missing channel data during conversion");
        // The target is mono, so plane 0 holds all the samples, 4 bytes each, stored in the host's
        // byte order.
        handle.write(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(planes[0]),
                                          static_cast<std::size_t>(output->frameLength()) * 4));
        written += output->frameLength();
      }
      // Tested after the write, because the last pass may bring frames along with the end status.
      if (status == avf::AVAudioConverterOutputStatus::endOfStream) break;
    }
  } catch (const std::exception& error) {
    logger_.error(foundation::printableText("Streaming conversion failed before file mapping: " +
                                            describe(error)));
    // Rethrown with its type intact, so makeDiskBackedSource can pass an AudioSourceError through
    // and wrap anything else.
    throw;
  }

  // The writing must be finished before the file is measured and mapped below.
  handle.synchronize();
  handle.close();
  logger_.debug("Streaming audio temp file size=" +
                std::to_string(foundation::FileManager::fileSize(guard.path)) + " bytes");
  logger_.debug("Streaming audio total samples=" + std::to_string(written));
  foundation::MappedFile mapped(guard.path);
  // The mapping decides the sample count; a different tally from the loop is only logged.
  const auto mappedCount = static_cast<std::int64_t>(mapped.size() / 4);
  if (mappedCount != written)
    logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(mappedCount) +
                    ", tracked=" + std::to_string(written) + "); continuing");
  // Giving the source guard.path makes it responsible for deletion. The guard is disarmed only
  // afterwards, so an exception from the constructor still removes the file.
  DiskBackedAudioSampleSource source(
      std::move(mapped), DiskBackedAudioSampleSource::Encoding::float32(), guard.path, mappedCount);
  guard.armed = false;  // the source owns the file now
  return {std::move(source),
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

}  // namespace drovan
