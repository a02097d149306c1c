/*
 * Turns audio files, sample arrays, PCM buffers and sample buffers into one vector of floats at
 * the target rate. Files and arrays are pulled block by block through a single rate converter, so
 * its filter state carries across block borders. Single buffers are handed over whole, or averaged
 * and interpolated by hand when they have three or more channels. The converter routes refill one
 * output buffer until the stream ends, appending each pass to the result. Converter and buffer
 * failures are thrown, which drops the samples gathered so far.
 */
#include "Shared/Audio/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "accelerate/VectorOps.h"
#include "avf/AVAudioConverter.h"
#include "avf/AVError.h"
#include "foundation/NumberText.h"
#include "foundation/PrintableText.h"

namespace drovan {
namespace {

using avf::AVAudioCommonFormat;
using avf::AVAudioConverterInputStatus;
using avf::AVAudioConverterOutputStatus;
using avf::AVAudioFormat;
using avf::AVAudioFrameCount;
using avf::AVAudioPCMBuffer;

// Blocks read from a file: about a second at common rates.
constexpr AVAudioFrameCount kMaxFileBlockFrames = 48000;
// Up-front room for a file's output; longer outputs grow the vector as they come.
constexpr std::size_t kMaxReservedFrames = std::size_t{1} << 26;

// NaN and infinities would spread through the filters and every model after them.
std::size_t silenceNonFinite(std::vector<float>& samples) {
  // Samples are replaced in place rather than removed, so the length and timing of the signal stay
  // the same. The count lets the caller report what was changed.
  std::size_t replaced = 0;
  for (float& sample : samples) {
    if (!std::isfinite(sample)) {
      sample = 0;
      ++replaced;
    }
  }
  return replaced;
}

std::optional<AVAudioFormat> monoFloatFormat(double rate) {
  return AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, rate, 1, false);
}

// Rounds up so that a fraction of a frame still gets room: 1000 frames from 44100 to 16000 Hz are
// about 362.8, hence 363.
avf::AVAudioFrameCount framesFor(double ratio, double frames) {
  return static_cast<AVAudioFrameCount>(std::ceil(ratio * frames));
}

// Appends channel 0 of a float buffer's valid frames (interleaved or not).
void appendFirstChannel(const AVAudioPCMBuffer& buffer, std::vector<float>& out) {
  const AVAudioFrameCount frames = buffer.frameLength();
  float* const* planes = buffer.floatChannelData();
  // A buffer without float data adds nothing and raises no error, so callers have to bring float
  // buffers.
  if (frames == 0 || planes == nullptr || planes[0] == nullptr) return;
  // The stride is the distance between two samples of the same channel. Interleaved stereo has
  // stride 2, so the loop below takes source[0], source[2], source[4] and so on.
  const std::size_t stride = buffer.stride();
  const float* source = planes[0];
  if (stride == 1) {
    out.insert(out.end(), source, source + frames);
  } else {
    const std::size_t start = out.size();
    out.resize(start + frames);
    for (AVAudioFrameCount i = 0; i < frames; ++i) out[start + i] = source[i * stride];
  }
}

// Shared by the routes that change the rate, so they resample with the same algorithm and quality.
// A missing converter becomes an exception here, and callers can use the result without a null
// check.
std::unique_ptr<avf::AVAudioConverter> makeMasteringConverter(const AVAudioFormat& from,
                                                              const AVAudioFormat& to) {
  auto converter = avf::AVAudioConverter::make(from, to);
  if (!converter) throw AudioConverterError::failedToCreateConverter();
  converter->sampleRateConverterAlgorithm = avf::AVSampleRateConverterAlgorithm_Mastering;
  converter->sampleRateConverterQuality = avf::AVAudioQualityMax;
  return converter;
}

// Pulls mono blocks from `nextBlock` (empty optional = end of input) through a rate
// converter, appending its output to `result`. Errors of the source end the conversion.
template <class NextBlock>
void convertMonoStream(const AVAudioFormat& inputFormat, const AVAudioFormat& outputFormat,
                       AVAudioFrameCount blockSize, NextBlock nextBlock,
                       std::vector<float>& result) {
  auto converter = makeMasteringConverter(inputFormat, outputFormat);
  // A block size of 0 is raised to 1, so that the buffer has room for at least one frame.
  const AVAudioFrameCount inputCapacity = std::max<AVAudioFrameCount>(1, blockSize);
  auto input = AVAudioPCMBuffer::make(inputFormat, inputCapacity);
  auto output = AVAudioPCMBuffer::make(
      outputFormat,
      framesFor(outputFormat.sampleRate() / inputFormat.sampleRate(), inputCapacity) + 4096);
  if (!input || !output) throw AudioConverterError::failedToCreateBuffer();

  // Once set, this stays set: after the end of input or an error, further requests from the
  // converter get end of stream and `nextBlock` is not called again.
  bool ended = false;
  std::exception_ptr storedError;
  const avf::AVAudioConverterInputBlock provider =
      [&](avf::AVAudioPacketCount, AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
    if (ended) {
      status = AVAudioConverterInputStatus::endOfStream;
      return nullptr;
    }
    // Exceptions from the source are held here instead of passing through the converter that calls
    // this block. The loop below throws them again once convert() has returned.
    try {
      for (;;) {
        std::optional<std::vector<float>> block = nextBlock();
        if (!block) break;
        // An empty block does not mean the end, only an empty optional does, so the source is
        // asked again.
        if (block->empty()) continue;
        // The input buffer has a fixed size, so a larger block must be refused before the copy
        // below writes past its end.
        if (block->size() > input->frameCapacity()) {
          storedError = std::make_exception_ptr(AudioConverterError::failedToCreateBuffer());
          break;
        }
        // The same input buffer is refilled for each request, and its length is set to the block
        // just copied, so a short last block does not bring along old samples.
        std::copy(block->begin(), block->end(), input->floatChannelData()[0]);
        input->setFrameLength(static_cast<AVAudioFrameCount>(block->size()));
        status = AVAudioConverterInputStatus::haveData;
        return input.get();
      }
    } catch (...) {
      storedError = std::current_exception();
    }
    ended = true;
    status = AVAudioConverterInputStatus::endOfStream;
    return nullptr;
  };

  for (;;) {
    // The output buffer is reused for each pass; its length is cleared so that only frames from
    // this pass are appended.
    output->setFrameLength(0);
    std::optional<avf::AVError> error;
    const AVAudioConverterOutputStatus status = converter->convert(*output, &error, provider);
    // Comes before the status check because the converter was only told that the stream ended.
    // Without this line a failed read would look like a normal end and give a shortened result.
    if (storedError) std::rethrow_exception(storedError);
    if (status == AVAudioConverterOutputStatus::error)
      throw AudioConverterError::conversionFailed(
          error ? std::optional<std::string>(error->description()) : std::nullopt);
    // Appended before the end is tested, since the pass that reports the end of the stream can
    // still carry the last frames.
    appendFirstChannel(*output, result);
    if (status == AVAudioConverterOutputStatus::endOfStream) break;
  }
}

}  // namespace

// Without a target format the output is 16 kHz mono, 32-bit float, not interleaved.
AudioConverter::AudioConverter(std::optional<avf::AVAudioFormat> targetFormat, bool debug)
    : logger_("AudioConverter"),
      targetFormat_(targetFormat
                        ? *targetFormat
                        : AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 16000, 1, false)),
      debug_(debug) {}

AudioConverter AudioConverter::withSampleRate(double sampleRate, bool debug) {
  return AudioConverter(AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, sampleRate, 1, false),
                        debug);
}

std::vector<float> AudioConverter::extractFloatSamples(const AVAudioPCMBuffer& buffer) {
  std::vector<float> samples;
  appendFirstChannel(buffer, samples);
  return samples;
}

std::vector<float> AudioConverter::monoSamples(const AVAudioPCMBuffer& block) {
  if (block.frameLength() == 0) return {};
  const AVAudioFormat& format = block.format();
  // A float planar block keeps its first channel, which is what the platform converter
  // does with downmix off; no converter is needed for that.
  if (format.commonFormat() == AVAudioCommonFormat::pcmFormatFloat32 && !format.isInterleaved())
    return extractFloatSamples(block);
  // Other layouts, such as integer or interleaved samples, go through a converter at the same
  // rate, so only sample format and channel count change. The output therefore needs no more
  // frames than the block can hold, and one convert() call is enough.
  const auto mono = monoFloatFormat(format.sampleRate());
  if (!mono) throw AudioConverterError::failedToCreateSourceFormat();
  auto converter = avf::AVAudioConverter::make(format, *mono);
  if (!converter) throw AudioConverterError::failedToCreateConverter();
  auto output = AVAudioPCMBuffer::make(*mono, block.frameCapacity());
  if (!output) throw AudioConverterError::failedToCreateBuffer();
  bool handed = false;
  std::optional<avf::AVError> error;
  const auto status =
      converter->convert(*output, &error,
                         [&](avf::AVAudioPacketCount,
                             AVAudioConverterInputStatus& inputStatus) -> const AVAudioPCMBuffer* {
                           // The block is offered once. Without this flag the converter would
                           // receive the same audio again at its next request.
                           if (handed) {
                             inputStatus = AVAudioConverterInputStatus::endOfStream;
                             return nullptr;
                           }
                           handed = true;
                           inputStatus = AVAudioConverterInputStatus::haveData;
                           return &block;
                         });
  if (status == AVAudioConverterOutputStatus::error)
    throw AudioConverterError::conversionFailed(
        error ? std::optional<std::string>(error->description()) : std::nullopt);
  return extractFloatSamples(*output);
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& url) const {
  avf::AVAudioFile file(url);
  // A cut recording must not come back as a shorter signal that looks complete.
  if (file.truncation())
    throw avf::AVError(avf::AVError::Code::readFailed, "Reading the audio file \"" + url.string() +
                                                           "\" failed: " + *file.truncation());
  const AVAudioFormat& processing = file.processingFormat();
  const double sourceRate = processing.sampleRate();
  // About a second of audio per block, but never more than a fixed size: memory follows the
  // output, not a rate the header claims.
  const auto blockSize = static_cast<AVAudioFrameCount>(
      std::clamp(std::trunc(sourceRate), 4096.0, static_cast<double>(kMaxFileBlockFrames)));
  // One buffer serves all reads. It holds 44100 frames for a 44.1 kHz file, 48000 for a 96 kHz
  // file and 4096 for a 2 kHz file.
  auto readBuffer = AVAudioPCMBuffer::make(processing, blockSize);
  if (!readBuffer) throw AudioConverterError::failedToCreateBuffer();
  const double targetRate = targetFormat_.sampleRate();
  const avf::AVAudioFramePosition total = file.length();

  std::vector<float> result;
  result.reserve(std::min<std::size_t>(
      framesFor(targetRate / sourceRate, static_cast<double>(total)) + 4096, kMaxReservedFrames));

  // Summed over all blocks, so the file gets a single warning with the total instead of one for
  // each block.
  std::size_t nonFinite = 0;
  // Every read error is passed on, including one after earlier blocks succeeded: a damaged
  // file must not come back as a shorter signal that looks complete.
  auto nextBlock = [&]() -> std::optional<std::vector<float>> {
    if (file.framePosition() >= total) return std::nullopt;
    // The last read asks only for what is left: 100000 frames in blocks of 48000 are read as
    // 48000, 48000 and 4000.
    const auto want = static_cast<AVAudioFrameCount>(
        std::min<avf::AVAudioFramePosition>(total - file.framePosition(), blockSize));
    file.read(*readBuffer, want);
    if (readBuffer->frameLength() == 0) return std::nullopt;
    auto block = monoSamples(*readBuffer);
    // Has to happen before the block reaches the rate converter, whose filters would carry a
    // single NaN into neighbouring samples.
    nonFinite += silenceNonFinite(block);
    return block;
  };
  auto warnOfNonFinite = [&] {
    if (nonFinite > 0)
      logger_.warning(foundation::printableText(
          "The audio file " + url.string() + " holds " + std::to_string(nonFinite) +
          " samples that are not finite numbers; they are read as silence"));
  };

  // At equal rates the blocks are joined directly, with no filter, so finite samples keep their
  // exact values.
  if (sourceRate == targetRate) {
    while (auto block = nextBlock()) result.insert(result.end(), block->begin(), block->end());
    warnOfNonFinite();
    return result;
  }
  // Both formats are mono because `nextBlock` has already reduced each block to one channel; only
  // the rate is left to change.
  const auto inputFormat = monoFloatFormat(sourceRate);
  const auto outputFormat = monoFloatFormat(targetRate);
  if (!inputFormat || !outputFormat) throw AudioConverterError::failedToCreateSourceFormat();
  convertMonoStream(*inputFormat, *outputFormat, blockSize, nextBlock, result);
  warnOfNonFinite();
  if (debug_)
    logger_.debug("Audio resample: " + std::to_string(total) + " samples \u2192 " +
                  std::to_string(result.size()) + " samples, ratio: " +
                  foundation::doubleDescription(
                      static_cast<double>(result.size()) /
                      static_cast<double>(std::max<avf::AVAudioFramePosition>(total, 1))));
  return result;
}

std::vector<float> AudioConverter::resample(std::span<const float> samples,
                                            double sampleRate) const {
  // Leaving early also keeps the sample count, the divisor of the logged ratio, above zero.
  if (samples.empty()) return {};
  const double targetRate = targetFormat_.sampleRate();
  // The samples are copied as they are. Unlike the file route, this method does not replace NaN or
  // infinite values.
  if (sampleRate == targetRate) return {samples.begin(), samples.end()};
  const auto blockSize =
      static_cast<AVAudioFrameCount>(std::min<std::size_t>(samples.size(), kMaxFramesPerPass));
  std::vector<float> result;
  result.reserve(framesFor(targetRate / sampleRate, static_cast<double>(samples.size())) + 4096);
  const auto inputFormat = monoFloatFormat(sampleRate);
  const auto outputFormat = monoFloatFormat(targetRate);
  if (!inputFormat || !outputFormat) throw AudioConverterError::failedToCreateSourceFormat();
  std::size_t position = 0;
  auto nextBlock = [&]() -> std::optional<std::vector<float>> {
    if (position >= samples.size()) return std::nullopt;
    // The final block may be shorter. `position` then reaches the end, and the next call reports
    // the end of input.
    const std::size_t count = std::min<std::size_t>(blockSize, samples.size() - position);
    std::vector<float> block(samples.begin() + position, samples.begin() + position + count);
    position += count;
    return block;
  };
  convertMonoStream(*inputFormat, *outputFormat, blockSize, nextBlock, result);
  if (debug_)
    logger_.debug("Audio resample: " + std::to_string(samples.size()) + " samples \u2192 " +
                  std::to_string(result.size()) + " samples, ratio: " +
                  foundation::doubleDescription(static_cast<double>(result.size()) /
                                                static_cast<double>(samples.size())));
  return result;
}

std::vector<float> AudioConverter::resampleBuffer(const AVAudioPCMBuffer& buffer) const {
  // A buffer already in the target format skips the converter, so its samples come back unchanged.
  if (isTargetFormat(buffer.format())) return extractFloatSamples(buffer);
  return convertBuffer(buffer, targetFormat_, kMaxFramesPerPass);
}

std::vector<float> AudioConverter::convertBuffer(const AVAudioPCMBuffer& buffer,
                                                 const AVAudioFormat& format,
                                                 AVAudioFrameCount maxFramesPerPass) const {
  // Three or more channels are averaged by hand, so each channel contributes to the mono signal.
  // That route needs float data and throws without it.
  if (buffer.format().channelCount() >= 3) return manualResample(buffer, format);
  auto converter = makeMasteringConverter(buffer.format(), format);
  const AVAudioFrameCount frames = buffer.frameLength();
  const AVAudioFrameCount needed =
      framesFor(format.sampleRate() / buffer.format().sampleRate(), static_cast<double>(frames));
  // One second at 48 kHz needs 16000 frames at 16 kHz, so the buffer gets 20096 if the pass limit
  // allows it, and never less than 4096. A smaller buffer only means more passes of the loop
  // below, not lost samples.
  const AVAudioFrameCount capacity = std::max<AVAudioFrameCount>(
      4096, std::min<AVAudioFrameCount>(maxFramesPerPass, needed + 4096));
  auto output = AVAudioPCMBuffer::make(format, capacity);
  if (!output) throw AudioConverterError::failedToCreateBuffer();
  std::vector<float> result;
  result.reserve(needed);
  // An empty buffer gives an empty result without running the converter, and the logged ratio
  // below cannot divide by zero.
  if (frames == 0) return result;
  bool handed = false;
  const avf::AVAudioConverterInputBlock provider =
      [&](avf::AVAudioPacketCount, AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
    if (handed) {
      status = AVAudioConverterInputStatus::endOfStream;
      return nullptr;
    }
    handed = true;
    status = AVAudioConverterInputStatus::haveData;
    return &buffer;
  };
  // The input is handed over once, but the output may need several passes. The loop runs on until
  // the converter has given out the frames it still holds and reports the end.
  for (;;) {
    output->setFrameLength(0);
    std::optional<avf::AVError> error;
    const auto status = converter->convert(*output, &error, provider);
    if (status == AVAudioConverterOutputStatus::error)
      throw AudioConverterError::conversionFailed(
          error ? std::optional<std::string>(error->description()) : std::nullopt);
    appendFirstChannel(*output, result);
    if (status == AVAudioConverterOutputStatus::endOfStream) break;
  }
  if (debug_)
    logger_.debug("Audio conversion: " + std::to_string(frames) + " samples \u2192 " +
                  std::to_string(result.size()) + " samples, ratio: " +
                  foundation::doubleDescription(static_cast<double>(result.size()) /
                                                static_cast<double>(frames)));
  return result;
}

std::vector<float> AudioConverter::manualResample(const AVAudioPCMBuffer& buffer,
                                                  const AVAudioFormat& format) const {
  float* const* planes = buffer.floatChannelData();
  if (planes == nullptr) throw AudioConverterError::failedToCreateBuffer();
  const std::size_t channels = buffer.format().channelCount();
  const std::size_t frames = buffer.frameLength();
  const std::size_t stride = buffer.stride();
  std::vector<float> mono(frames, 0.0f);
  // Dividing by the channel count keeps the mix in range: four channels at 1.0 give 1.0, not 4.0.
  const float scale = 1.0f / static_cast<float>(channels);
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    // Planar data has one plane per channel. Interleaved data sits in plane 0, frame after frame:
    // with stride 4, channel 1 of frame 2 is at index 2 * 4 + 1 = 9.
    for (std::size_t c = 0; c < channels; ++c)
      sum += stride == 1 ? planes[c][i] : planes[0][i * stride + c];
    mono[i] = scale * sum;
  }
  const double sourceRate = buffer.format().sampleRate();
  const double targetRate = format.sampleRate();
  if (sourceRate == targetRate) return mono;

  // Source frames per output frame. From 44100 to 16000 Hz the step is 2.75625, so output 1 lies
  // between frames 2 and 3 and becomes 0.24375 * mono[2] + 0.75625 * mono[3].
  const double step = sourceRate / targetRate;
  // Truncated, so a partial last output frame is dropped: 100 frames at step 3 give 33.
  const auto outputCount = static_cast<std::size_t>(static_cast<double>(frames) / step);
  std::vector<float> output(outputCount, 0.0f);
  for (std::size_t i = 0; i < outputCount; ++i) {
    const double position = step * static_cast<double>(i);
    const auto k = static_cast<std::size_t>(position);
    const auto fraction = static_cast<float>(position - static_cast<double>(k));
    // The last source frame has no right neighbour to blend with and is used alone. A position
    // beyond it would leave the 0 already stored.
    if (k + 1 < frames)
      output[i] = (1.0f - fraction) * mono[k] + mono[k + 1] * fraction;
    else if (k + 1 == frames)
      output[i] = mono[k];
  }
  if (debug_)
    logger_.debug("Manual resampling: " + std::to_string(channels) + " channels \u2192 mono, " +
                  foundation::doubleDescription(sourceRate) + "Hz \u2192 " +
                  foundation::doubleDescription(targetRate) + "Hz");
  return output;
}

std::unique_ptr<AVAudioPCMBuffer> AudioConverter::extractAVAudioPCMBuffer(
    const avf::CMSampleBuffer& sampleBuffer) const {
  const auto* description = avf::CMSampleBufferGetFormatDescription(sampleBuffer);
  const auto* stream =
      description ? avf::CMAudioFormatDescriptionGetStreamBasicDescription(description) : nullptr;
  if (!stream) throw AudioConverterError::sampleBufferFormatMissing();
  const auto format = AVAudioFormat::make(*stream);
  if (!format) throw AudioConverterError::failedToCreateSourceFormat();
  const long frames = avf::CMSampleBufferGetNumSamples(sampleBuffer);
  // Checked before the casts below, which would turn a negative count into a huge unsigned one.
  if (frames < 0) throw AudioConverterError::failedToCreateBuffer();
  // The buffer layer refuses a capacity of 0; an empty sample buffer still gives an empty
  // PCM buffer.
  auto buffer =
      AVAudioPCMBuffer::make(*format, static_cast<AVAudioFrameCount>(std::max(frames, 1L)));
  if (!buffer) throw AudioConverterError::failedToCreateBuffer();
  // Sets the real count, because the capacity was raised to 1 for an empty sample buffer.
  buffer->setFrameLength(static_cast<AVAudioFrameCount>(frames));
  if (frames > 0) {
    const avf::OSStatus status = avf::CMSampleBufferCopyPCMDataIntoAudioBufferList(
        sampleBuffer, 0, static_cast<std::int32_t>(frames), buffer->mutableAudioBufferList());
    // The platform's status code travels in the error, so the caller can see why the copy failed.
    // The new buffer is released as the exception leaves.
    if (status != 0) throw AudioConverterError::sampleBufferCopyFailed(status);
  }
  return buffer;
}

std::vector<float> AudioConverter::resampleSampleBuffer(
    const avf::CMSampleBuffer& sampleBuffer) const {
  // The extracted buffer belongs to this call and lives until the conversion returns. It goes
  // through convertBuffer even when it already has the target format, without the shortcut that
  // resampleBuffer takes.
  auto buffer = extractAVAudioPCMBuffer(sampleBuffer);
  return convertBuffer(*buffer, targetFormat_, kMaxFramesPerPass);
}

}  // namespace drovan
