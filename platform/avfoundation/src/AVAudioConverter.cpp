/*
 * Converts PCM audio between sample types, interleavings, channel counts and sample rates. Input
 * buffers are unpacked to float planes, mapped to the output's channels, resampled with soxr when
 * the rates differ, and appended to a pending queue that fills the output buffers. The callback
 * form of convert pulls input until the output is full, the callback has nothing for now, or the
 * stream has ended and been drained. That state lasts from call to call until reset(). The
 * single-buffer form serves equal rates only and discards whatever was still queued.
 */
#include "avf/AVAudioConverter.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace avf {
namespace {

// Bounds the rate change in both directions: the constructor accepts output/input ratios from
// 1/256 to 256. Going from 8000 to 192000 Hz is a ratio of 24 and passes.
constexpr double kMaxRatio = 256.0;

// Samples of one channel of a buffer as floats, whatever its sample type and interleaving.
void readChannel(const AVAudioPCMBuffer& in, std::size_t channel, float* out) {
  // Interleaved data lies in one plane where the channel is an offset into each frame; otherwise
  // each channel has its own plane and the offset is 0.
  const std::size_t n = in.frameLength();
  const std::size_t stride = in.stride();
  const std::size_t plane = in.format().isInterleaved() ? 0 : channel;
  const std::size_t offset = in.format().isInterleaved() ? channel : 0;
  switch (in.format().commonFormat()) {
    case AVAudioCommonFormat::pcmFormatFloat32: {
      const float* p = in.floatChannelData()[plane] + offset;
      if (stride == 1) {
        std::memcpy(out, p, n * sizeof(float));
      } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = p[i * stride];
      }
      break;
    }
    case AVAudioCommonFormat::pcmFormatFloat64: {
      const double* p = in.doubleChannelData()[plane] + offset;
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(p[i * stride]);
      break;
    }
    case AVAudioCommonFormat::pcmFormatInt16: {
      const std::int16_t* p = in.int16ChannelData()[plane] + offset;
      // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0. writeChannel
      // scales by the same factor, so 16-bit samples survive a round trip unchanged.
      for (std::size_t i = 0; i < n; ++i) out[i] = p[i * stride] * (1.0f / 32768.0f);
      break;
    }
    case AVAudioCommonFormat::pcmFormatInt32: {
      const std::int32_t* p = in.int32ChannelData()[plane] + offset;
      for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(p[i * stride] * (1.0 / 2147483648.0));
      break;
    }
    default:
      break;
  }
}

// Scales a float sample to an integer range, rounds it and clamps it. The clamp is needed at full
// scale: 1.0 * 32768 is 32768, one more than an int16 holds, and becomes 32767, while -1.0 gives
// -32768 exactly. The arithmetic is in double because a float cannot represent 2147483647.
template <typename T>
T toInteger(float v, double scale, double lo, double hi) {
  double x = std::nearbyint(static_cast<double>(v) * scale);
  if (!(x >= lo)) x = lo;  // also maps NaN to the low end rather than to undefined behaviour
  if (x > hi) x = hi;
  return static_cast<T>(x);
}

// Writes `n` frames of one channel at frame `at` of `out`.
void writeChannel(AVAudioPCMBuffer& out, std::size_t channel, std::size_t at, const float* src,
                  std::size_t n) {
  const std::size_t stride = out.stride();
  const std::size_t plane = out.format().isInterleaved() ? 0 : channel;
  const std::size_t offset = out.format().isInterleaved() ? channel : 0;
  switch (out.format().commonFormat()) {
    case AVAudioCommonFormat::pcmFormatFloat32: {
      // `at` counts frames, so it is multiplied by the stride to get samples. With a stride of 2,
      // frame 100 of channel 1 is at index 201.
      float* p = out.floatChannelData()[plane] + offset + at * stride;
      if (stride == 1) {
        std::memcpy(p, src, n * sizeof(float));
      } else {
        for (std::size_t i = 0; i < n; ++i) p[i * stride] = src[i];
      }
      break;
    }
    case AVAudioCommonFormat::pcmFormatFloat64: {
      double* p = out.doubleChannelData()[plane] + offset + at * stride;
      for (std::size_t i = 0; i < n; ++i) p[i * stride] = src[i];
      break;
    }
    case AVAudioCommonFormat::pcmFormatInt16: {
      std::int16_t* p = out.int16ChannelData()[plane] + offset + at * stride;
      for (std::size_t i = 0; i < n; ++i)
        p[i * stride] = toInteger<std::int16_t>(src[i], 32768.0, -32768.0, 32767.0);
      break;
    }
    case AVAudioCommonFormat::pcmFormatInt32: {
      std::int32_t* p = out.int32ChannelData()[plane] + offset + at * stride;
      for (std::size_t i = 0; i < n; ++i)
        p[i * stride] = toInteger<std::int32_t>(src[i], 2147483648.0, -2147483648.0, 2147483647.0);
      break;
    }
    default:
      break;
  }
}

struct SoxrFree {
  void operator()(soxr_t s) const { soxr_delete(s); }
};

}  // namespace

// Conversion state kept between calls. The planes in `pending` grow and shrink together, so the
// length of the first one stands for all of them.
struct AVAudioConverter::Impl {
  AVAudioFormat from;
  AVAudioFormat to;
  // Null while no rate change is needed, before the first callback conversion and after reset().
  std::unique_ptr<soxr, SoxrFree> resampler;
  // Set once the callback reports the end of input; from then on it is not called again until
  // reset().
  bool inputEnded = false;
  // Set once the resampler's tail is in `pending`; after that only queued frames are left to
  // deliver.
  bool flushed = false;

  // Converted frames waiting for room in an output buffer, one plane per output channel.
  std::vector<std::vector<float>> pending;
  // Index of the first undelivered frame, shared by all pending planes. Delivery advances it
  // instead of erasing, which would move the remaining samples each time.
  std::size_t head = 0;
  // Scratch: input planes, channel-mapped planes, resampler output.
  std::vector<std::vector<float>> inputPlanes;
  std::vector<std::vector<float>> mappedPlanes;
  std::vector<std::vector<float>> resampled;

  Impl(const AVAudioFormat& f, const AVAudioFormat& t) : from(f), to(t) {
    pending.resize(to.channelCount());
  }

  bool changesRate() const { return from.sampleRate() != to.sampleRate(); }
  std::size_t available() const { return pending[0].size() - head; }

  // Creates the resampler on first use, so algorithm and quality can still be set after
  // construction. Once it exists, changes to them have no effect until reset() drops it. The
  // mastering algorithm matters only at high quality, where it raises the recipe from HQ to VHQ.
  void startResampler(const std::string& algorithm, int quality) {
    if (!changesRate() || resampler) return;
    unsigned long recipe;
    if (quality >= AVAudioQualityMax)
      recipe = SOXR_VHQ;
    else if (quality >= AVAudioQualityHigh)
      recipe = algorithm == AVSampleRateConverterAlgorithm_Mastering ? SOXR_VHQ : SOXR_HQ;
    else if (quality >= AVAudioQualityMedium)
      recipe = SOXR_MQ;
    else if (quality >= AVAudioQualityLow)
      recipe = SOXR_LQ;
    else
      recipe = SOXR_QQ;
    if (algorithm == AVSampleRateConverterAlgorithm_MinimumPhase) recipe |= SOXR_MINIMUM_PHASE;
    // The _S types are split layouts: soxr takes and returns arrays of channel pointers, matching
    // the float planes used here.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    // The channel count is the output's, because channels are mapped before resampling.
    soxr_t s = soxr_create(from.sampleRate(), to.sampleRate(), to.channelCount(), &error, &io, &q,
                           &runtime);
    if (error || !s) {
      if (s) soxr_delete(s);
      throw AVError(AVError::Code::conversionFailed,
                    std::string("The resampler cannot start: ") + (error ? error : "unknown"));
    }
    resampler.reset(s);
  }

  // Drops delivered frames once they make up at least half of the queue, so an erase never moves
  // more samples than it removes. With 1000 frames queued and head at 600, 400 are moved; with
  // head at 400, nothing happens yet.
  void compact() {
    if (head > 0 && head >= pending[0].size() / 2) {
      for (auto& p : pending) p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }

  // Feeds `n` frames per channel through the resampler into `pending`. A null `in` means the end
  // of input and drains the frames soxr still holds back.
  void appendResampled(const float* const* in, std::size_t n) {
    const std::size_t channels = to.channelCount();
    const double ratio = to.sampleRate() / from.sampleRate();
    std::size_t consumed = 0;
    bool flushing = in == nullptr;
    for (;;) {
      // Expected output for the remaining input plus a margin for frames soxr held back earlier.
      // At 24000 to 48000 Hz, 1000 frames give room for 2000 + 1024 = 3024. When flushing, the
      // margin alone is the room for each round.
      const std::size_t room = static_cast<std::size_t>(std::ceil((n - consumed) * ratio)) + 1024;
      resampled.resize(channels);
      std::vector<float*> outPlanes(channels);
      for (std::size_t c = 0; c < channels; ++c) {
        // The scratch only grows. Pointers are taken after the resize, since that may move the
        // storage.
        if (resampled[c].size() < room) resampled[c].resize(room);
        outPlanes[c] = resampled[c].data();
      }
      std::vector<const float*> inPlanes(channels);
      if (!flushing)
        for (std::size_t c = 0; c < channels; ++c) inPlanes[c] = in[c] + consumed;
      std::size_t idone = 0, odone = 0;
      soxr_error_t error =
          soxr_process(resampler.get(), flushing ? nullptr : inPlanes.data(),
                       flushing ? 0 : n - consumed, &idone, outPlanes.data(), room, &odone);
      if (error)
        throw AVError(AVError::Code::conversionFailed,
                      std::string("The resampler failed: ") + error);
      // soxr may take only part of the input when the output fills up; the next round continues
      // from here.
      consumed += idone;
      for (std::size_t c = 0; c < channels; ++c)
        pending[c].insert(pending[c].end(), resampled[c].begin(),
                          resampled[c].begin() + static_cast<std::ptrdiff_t>(odone));
      // A drain is finished when a round yields nothing. Otherwise all input must be taken and the
      // output left partly empty, because a completely filled output may mean that more frames are
      // ready.
      if (flushing) {
        if (odone == 0) return;
      } else if (consumed >= n && odone < room) {
        return;
      }
    }
  }

  // Queues one input buffer in the output's channel layout. An empty buffer changes nothing, so
  // the callback loop simply asks again.
  void accept(const AVAudioPCMBuffer& in, bool downmix) {
    const std::size_t n = in.frameLength();
    if (n == 0) return;
    compact();
    const std::size_t inChannels = from.channelCount();
    const std::size_t outChannels = to.channelCount();
    inputPlanes.resize(inChannels);
    for (std::size_t c = 0; c < inChannels; ++c) {
      inputPlanes[c].resize(n);
      readChannel(in, c, inputPlanes[c].data());
    }
    std::vector<const float*> mapped(outChannels);
    // The mix to mono is an average, which keeps full-scale input within range: 0.6 and 0.2 give
    // 0.4.
    if (downmix && outChannels == 1 && inChannels > 1) {
      mappedPlanes.resize(1);
      mappedPlanes[0].assign(n, 0.0f);
      float* sum = mappedPlanes[0].data();
      for (std::size_t c = 0; c < inChannels; ++c)
        for (std::size_t i = 0; i < n; ++i) sum[i] += inputPlanes[c][i];
      const float scale = 1.0f / static_cast<float>(inChannels);
      for (std::size_t i = 0; i < n; ++i) sum[i] *= scale;
      mapped[0] = sum;
    } else {
      // Without a mix, channels map by index and surplus input channels are dropped. A mono input
      // is repeated in every output channel; otherwise output channels without a counterpart share
      // one plane of silence, so stereo to four channels leaves the last two silent.
      mappedPlanes.resize(1);
      bool silenceReady = false;
      for (std::size_t c = 0; c < outChannels; ++c) {
        if (c < inChannels) {
          mapped[c] = inputPlanes[c].data();
        } else if (inChannels == 1) {
          mapped[c] = inputPlanes[0].data();
        } else {
          if (!silenceReady) mappedPlanes[0].assign(n, 0.0f);
          silenceReady = true;
          mapped[c] = mappedPlanes[0].data();
        }
      }
    }
    if (resampler) {
      appendResampled(mapped.data(), n);
    } else {
      for (std::size_t c = 0; c < outChannels; ++c)
        pending[c].insert(pending[c].end(), mapped[c], mapped[c] + n);
    }
  }

  void flush() {
    if (resampler) appendResampled(nullptr, 0);
    flushed = true;
  }

  // Moves up to `room` queued frames to frame `at` of `out` and returns how many were written, 0
  // when the queue is empty. The caller sets the buffer's frame length.
  std::size_t deliver(AVAudioPCMBuffer& out, std::size_t at, std::size_t room) {
    const std::size_t n = std::min(room, available());
    if (n == 0) return 0;
    for (std::size_t c = 0; c < to.channelCount(); ++c)
      writeChannel(out, c, at, pending[c].data() + head, n);
    head += n;
    return n;
  }
};

std::unique_ptr<AVAudioConverter> AVAudioConverter::make(const AVAudioFormat& from,
                                                         const AVAudioFormat& to) {
  try {
    return std::make_unique<AVAudioConverter>(from, to);
  } catch (const AVError&) {
    return nullptr;
  }
}

// The comparison is negated so that a NaN ratio, as from two zero rates, is refused too.
AVAudioConverter::AVAudioConverter(const AVAudioFormat& from, const AVAudioFormat& to) {
  const double ratio = to.sampleRate() / from.sampleRate();
  if (!(ratio <= kMaxRatio && ratio >= 1.0 / kMaxRatio))
    throw AVError(AVError::Code::conversionFailed,
                  "Cannot convert audio from " + from.description() + " to " + to.description());
  impl_ = std::make_unique<Impl>(from, to);
}

AVAudioConverter::~AVAudioConverter() = default;

const AVAudioFormat& AVAudioConverter::inputFormat() const { return impl_->from; }
const AVAudioFormat& AVAudioConverter::outputFormat() const { return impl_->to; }

// Needed before a new stream can follow one that has ended. Queued frames and the resampler's
// history are dropped.
void AVAudioConverter::reset() {
  Impl& m = *impl_;
  m.resampler.reset();
  m.inputEnded = false;
  m.flushed = false;
  for (auto& p : m.pending) p.clear();
  m.head = 0;
}

AVAudioConverterOutputStatus AVAudioConverter::convert(AVAudioPCMBuffer& output,
                                                       std::optional<AVError>* outError,
                                                       const AVAudioConverterInputBlock& input) {
  Impl& m = *impl_;
  auto failWith = [&](AVError error) {
    output.setFrameLength(0);
    if (outError) outError->emplace(std::move(error));
    return AVAudioConverterOutputStatus::error;
  };
  if (!(output.format() == m.to))
    return failWith(AVError(AVError::Code::invalidBuffer,
                            "The output buffer's format (" + output.format().description() +
                                ") is not the converter's output format (" + m.to.description() +
                                ")"));
  try {
    m.startResampler(sampleRateConverterAlgorithm, sampleRateConverterQuality);
    const std::size_t capacity = output.frameCapacity();
    std::size_t filled = 0;
    output.setFrameLength(0);
    for (;;) {
      // Queued frames go out before more input is requested. After a flush, `continue` returns
      // here, so the tail is delivered before the flushed test ends the loop.
      filled += m.deliver(output, filled, capacity - filled);
      if (filled == capacity || m.flushed) break;
      if (m.inputEnded) {
        m.flush();
        continue;
      }
      // Input frames per output frame, the inverse of the ratio used for resampling. With 1024
      // frames free at 48000 to 44100 Hz, 1115 are requested. This is only a hint: a larger buffer
      // is accepted and its surplus stays queued.
      const double ratio = m.from.sampleRate() / m.to.sampleRate();
      const auto wanted = static_cast<AVAudioPacketCount>(
          std::clamp(std::ceil((capacity - filled) * ratio), 1.0, 4294967295.0));
      // The default makes an empty callback, or one that leaves the status alone, count as having
      // no data for now.
      AVAudioConverterInputStatus status = AVAudioConverterInputStatus::noDataNow;
      const AVAudioPCMBuffer* buffer = input ? input(wanted, status) : nullptr;
      if (status == AVAudioConverterInputStatus::haveData) {
        if (!buffer)
          return failWith(AVError(AVError::Code::conversionFailed,
                                  "The input callback reported data but gave no buffer"));
        if (!(buffer->format() == m.from))
          return failWith(AVError(AVError::Code::conversionFailed,
                                  "The input buffer's format (" + buffer->format().description() +
                                      ") is not the converter's input format (" +
                                      m.from.description() + ")"));
        m.accept(*buffer, downmix);
      } else if (status == AVAudioConverterInputStatus::noDataNow) {
        // Running dry is not the end: the frames converted so far are handed out, and a later call
        // resumes with the resampler's history intact.
        output.setFrameLength(static_cast<AVAudioFrameCount>(filled));
        return AVAudioConverterOutputStatus::inputRanDry;
      } else {
        m.inputEnded = true;
      }
    }
    output.setFrameLength(static_cast<AVAudioFrameCount>(filled));
    // The last frames may arrive together with endOfStream, so the caller must use the buffer's
    // contents before stopping.
    if (m.flushed && m.available() == 0) return AVAudioConverterOutputStatus::endOfStream;
    return AVAudioConverterOutputStatus::haveData;
  } catch (const AVError& e) {
    return failWith(e);
  }
}

// Converts one whole buffer, frame for frame. Equal rates are required because a resampler holds
// frames back and could not return them all in one call.
void AVAudioConverter::convert(AVAudioPCMBuffer& output, const AVAudioPCMBuffer& input) {
  Impl& m = *impl_;
  if (m.changesRate())
    throw AVError(AVError::Code::conversionFailed,
                  "A rate-changing conversion needs an input callback");
  if (!(input.format() == m.from) || !(output.format() == m.to))
    throw AVError(AVError::Code::invalidBuffer, "The buffers' formats do not match the converter");
  if (input.frameLength() > output.frameCapacity())
    throw AVError(AVError::Code::invalidBuffer, "The output buffer is too small for the input");
  for (auto& p : m.pending) p.clear();
  m.head = 0;
  m.accept(input, downmix);
  output.setFrameLength(0);
  // The capacity check above ensures that everything just queued fits, so nothing remains pending.
  const std::size_t n = m.deliver(output, 0, output.frameCapacity());
  output.setFrameLength(static_cast<AVAudioFrameCount>(n));
}

}  // namespace avf
