#include "avf/AVAudioFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
}

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "avf/AVError.h"
#include "avf/WavHeader.h"

namespace avf {
namespace {

// FFmpeg reports details through its log. Library code must not print, so the log is
// silenced process-wide and the last error line of the calling thread is kept to make the
// error texts we throw more telling.
thread_local std::string lastLibraryMessage;

void logCallback(void*, int level, const char* format, va_list args) {
  if (level > AV_LOG_ERROR) return;
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (!text.empty()) lastLibraryMessage = text;
}

void installLogSink() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(logCallback); });
}

std::string errorText(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buffer, sizeof buffer);
  std::string text(buffer);
  if (!lastLibraryMessage.empty()) text += " (" + lastLibraryMessage + ")";
  return text;
}

std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

bool isPcmCodec(AVCodecID id) {
  return id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT;
}

// Stage of the work, so that the same failure reads as a bad file when opening and as a
// failed read afterwards.
enum class Stage { opening, reading };

[[noreturn]] void fail(Stage stage, const std::filesystem::path& url, const std::string& what) {
  if (stage == Stage::opening)
    throw AVError(AVError::Code::invalidFile,
                  "The audio file " + quoted(url) + " is damaged or incomplete: " + what);
  throw AVError(AVError::Code::readFailed,
                "Reading the audio file " + quoted(url) + " failed: " + what);
}

// One demuxer and decoder over the file, delivering planar float samples in order.
struct DecodeStream {
  std::filesystem::path url;
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  std::unique_ptr<AVCodecContext, CodecCloser> codec;
  std::unique_ptr<AVPacket, PacketFree> packet{av_packet_alloc()};
  std::unique_ptr<AVFrame, FrameFree> frame{av_frame_alloc()};
  AVStream* stream = nullptr;
  int streamIndex = -1;
  bool draining = false;
  bool ended = false;
  std::int64_t firstPacketPosition = -1;

  // Decoded samples not yet handed out: one vector per channel, valid from `head`.
  std::vector<std::vector<float>> pending;
  std::size_t head = 0;
  int channels = 0;
  int sampleRate = 0;

  // Limits checked before any buffer is sized by them; 0 means not stated yet.
  void checkLayout(Stage stage, std::int64_t rate, std::int64_t channelCount) const {
    if (rate < 0 || rate > AVAudioFile::kMaxSampleRate || channelCount < 0 ||
        channelCount > AVAudioFile::kMaxChannelCount) {
      fail(stage, url,
           "the audio states " + std::to_string(channelCount) + " channels at " +
               std::to_string(rate) + " Hz, beyond what any recording has (at most " +
               std::to_string(AVAudioFile::kMaxChannelCount) + " channels and " +
               std::to_string(AVAudioFile::kMaxSampleRate) + " Hz)");
    }
  }

  std::size_t available() const { return pending.empty() ? 0 : pending[0].size() - head; }

  void open(const std::filesystem::path& path) {
    url = path;
    if (!packet || !frame) throw std::bad_alloc();
    lastLibraryMessage.clear();
    AVFormatContext* raw = nullptr;
    int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (rc < 0) {
      if (rc == AVERROR(ENOENT))
        throw AVError(AVError::Code::fileNotFound,
                      "The audio file " + quoted(path) + " does not exist");
      if (rc == AVERROR(EACCES) || rc == AVERROR(EPERM))
        throw AVError(AVError::Code::permissionDenied,
                      "The audio file " + quoted(path) + " cannot be read: permission denied");
      if (rc == AVERROR_INVALIDDATA)
        throw AVError(
            AVError::Code::unsupportedFileType,
            "The file " + quoted(path) + " is not in an audio format that can be read" +
                (lastLibraryMessage.empty() ? std::string() : " (" + lastLibraryMessage + ")"));
      throw AVError(AVError::Code::invalidFile,
                    "The audio file " + quoted(path) + " cannot be opened: " + errorText(rc));
    }
    format.reset(raw);
    rc = avformat_find_stream_info(format.get(), nullptr);
    if (rc < 0) fail(Stage::opening, path, errorText(rc));
    const AVCodec* decoder = nullptr;
    rc = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (rc == AVERROR_STREAM_NOT_FOUND)
      throw AVError(AVError::Code::unsupportedDataFormat,
                    "The file " + quoted(path) + " contains no audio");
    if (rc < 0 || !decoder) {
      const AVCodecDescriptor* d =
          rc >= 0 ? avcodec_descriptor_get(format->streams[rc]->codecpar->codec_id) : nullptr;
      throw AVError(AVError::Code::unsupportedDataFormat,
                    "The audio in " + quoted(path) + " is in an encoding that cannot be decoded" +
                        (d ? std::string(" (") + d->name + ")" : std::string()));
    }
    streamIndex = rc;
    stream = format->streams[rc];
    checkLayout(Stage::opening, stream->codecpar->sample_rate,
                stream->codecpar->ch_layout.nb_channels);
    for (unsigned i = 0; i < format->nb_streams; ++i)
      if (static_cast<int>(i) != streamIndex) format->streams[i]->discard = AVDISCARD_ALL;

    codec.reset(avcodec_alloc_context3(decoder));
    if (!codec) throw std::bad_alloc();
    rc = avcodec_parameters_to_context(codec.get(), stream->codecpar);
    if (rc < 0) fail(Stage::opening, path, errorText(rc));
    codec->pkt_timebase = stream->time_base;
    // Damage must surface as an error rather than be concealed as silence or skipped.
    codec->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;
    codec->thread_count = 1;
    rc = avcodec_open2(codec.get(), decoder, nullptr);
    if (rc < 0)
      throw AVError(AVError::Code::unsupportedDataFormat,
                    "The audio decoder for " + quoted(path) + " cannot start: " + errorText(rc));
  }

  // Decodes until at least one more frame is pending or the stream has ended. Returns false
  // at the end.
  bool pump(Stage stage, bool keepSamples, std::int64_t* counted) {
    if (ended) return false;
    for (;;) {
      int rc = avcodec_receive_frame(codec.get(), frame.get());
      if (rc == 0) {
        accept(stage, keepSamples, counted);
        av_frame_unref(frame.get());
        return true;
      }
      if (rc == AVERROR_EOF) {
        ended = true;
        return false;
      }
      if (rc != AVERROR(EAGAIN)) fail(stage, url, "corrupt audio data: " + errorText(rc));
      if (draining) {
        // A drained decoder that asks for more input has nothing left.
        ended = true;
        return false;
      }
      rc = av_read_frame(format.get(), packet.get());
      if (rc == AVERROR_EOF) {
        if (format->pb && format->pb->error < 0 && format->pb->error != AVERROR_EOF)
          fail(stage, url, errorText(format->pb->error));
        draining = true;
        rc = avcodec_send_packet(codec.get(), nullptr);
        if (rc < 0 && rc != AVERROR_EOF) fail(stage, url, errorText(rc));
        continue;
      }
      if (rc < 0) fail(stage, url, errorText(rc));
      if (packet->stream_index != streamIndex) {
        av_packet_unref(packet.get());
        continue;
      }
      if (firstPacketPosition < 0) firstPacketPosition = packet->pos;
      const int blockAlign = stream->codecpar->block_align;
      if (isPcmCodec(stream->codecpar->codec_id) && blockAlign > 0 &&
          packet->size % blockAlign != 0) {
        // A PCM file cut inside a frame: the partial frame at the end is not audio.
        packet->size -= packet->size % blockAlign;
        if (packet->size == 0) {
          av_packet_unref(packet.get());
          continue;
        }
      }
      rc = avcodec_send_packet(codec.get(), packet.get());
      av_packet_unref(packet.get());
      if (rc < 0 && rc != AVERROR(EAGAIN)) fail(stage, url, "corrupt audio data: " + errorText(rc));
    }
  }

  void accept(Stage stage, bool keepSamples, std::int64_t* counted) {
    const AVFrame& f = *frame;
    const int n = f.nb_samples;
    const int ch = f.ch_layout.nb_channels;
    if (channels == 0) {
      checkLayout(stage, f.sample_rate, ch);
      channels = ch;
      sampleRate = f.sample_rate;
      pending.assign(static_cast<std::size_t>(std::max(ch, 0)), {});
    } else if (ch != channels || f.sample_rate != sampleRate) {
      fail(stage, url, "the channel count or sample rate changes part-way through the audio");
    }
    if (counted) *counted += n;
    if (!keepSamples || n <= 0 || ch <= 0) return;
    if (head > 0 && head >= pending[0].size() / 2) {
      for (auto& plane : pending) plane.erase(plane.begin(), plane.begin() + head);
      head = 0;
    }
    const auto fmt = static_cast<AVSampleFormat>(f.format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    for (int c = 0; c < ch; ++c) {
      auto& plane = pending[c];
      const std::size_t base = plane.size();
      plane.resize(base + n);
      float* out = plane.data() + base;
      const std::uint8_t* data = planar ? f.extended_data[c] : f.extended_data[0];
      const int step = planar ? 1 : ch;
      const int offset = planar ? 0 : c;
      switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_FLT: {
          const float* in = reinterpret_cast<const float*>(data);
          for (int i = 0; i < n; ++i) out[i] = in[i * step + offset];
          break;
        }
        case AV_SAMPLE_FMT_DBL: {
          const double* in = reinterpret_cast<const double*>(data);
          for (int i = 0; i < n; ++i) out[i] = static_cast<float>(in[i * step + offset]);
          break;
        }
        case AV_SAMPLE_FMT_S16: {
          const std::int16_t* in = reinterpret_cast<const std::int16_t*>(data);
          for (int i = 0; i < n; ++i) out[i] = in[i * step + offset] * (1.0f / 32768.0f);
          break;
        }
        case AV_SAMPLE_FMT_S32: {
          const std::int32_t* in = reinterpret_cast<const std::int32_t*>(data);
          for (int i = 0; i < n; ++i)
            out[i] = static_cast<float>(in[i * step + offset] * (1.0 / 2147483648.0));
          break;
        }
        case AV_SAMPLE_FMT_S64: {
          const std::int64_t* in = reinterpret_cast<const std::int64_t*>(data);
          for (int i = 0; i < n; ++i)
            out[i] = static_cast<float>(static_cast<double>(in[i * step + offset]) *
                                        (1.0 / 9223372036854775808.0));
          break;
        }
        case AV_SAMPLE_FMT_U8: {
          const std::uint8_t* in = data;
          for (int i = 0; i < n; ++i) out[i] = (in[i * step + offset] - 128) * (1.0f / 128.0f);
          break;
        }
        default:
          fail(stage, url, "the decoder produced an unsupported sample layout");
      }
    }
  }

  void discardPending(std::size_t frames) { head += frames; }
};

AVAudioCommonFormat commonFormatOf(AVSampleFormat fmt, int bitsPerRawSample) {
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_U8:
      return AVAudioCommonFormat::pcmFormatInt16;
    case AV_SAMPLE_FMT_S32:
      return bitsPerRawSample > 0 && bitsPerRawSample <= 16 ? AVAudioCommonFormat::pcmFormatInt16
                                                            : AVAudioCommonFormat::pcmFormatInt32;
    case AV_SAMPLE_FMT_DBL:
      return AVAudioCommonFormat::pcmFormatFloat64;
    default:
      return AVAudioCommonFormat::pcmFormatFloat32;
  }
}

}  // namespace

struct AVAudioFile::Impl {
  std::filesystem::path url;
  DecodeStream stream;
  std::optional<AVAudioFormat> processingFormat;
  std::optional<AVAudioFormat> fileFormat;
  AVAudioFramePosition length = 0;
  AVAudioFramePosition position = 0;
  AVAudioFramePosition initialLength = 0;

  void openStream() {
    stream = DecodeStream{};
    stream.open(url);
    // Decode the first frame now: it settles the real rate and channel count (some codecs
    // state them only in the bitstream) and turns an undecodable file into an opening error.
    stream.pump(Stage::opening, true, nullptr);
  }

  // Decodes until `frames` frames are pending or the data ends; false when it ended first.
  // Nothing past `length` is decoded for delivery: for lossy codecs that trims the padding
  // an edit list leaves out.
  bool fill(std::size_t frames) {
    const auto ceiling =
        static_cast<std::size_t>(std::max<AVAudioFramePosition>(0, length - position));
    frames = std::min(frames, ceiling);
    while (stream.available() < frames) {
      if (!stream.pump(Stage::reading, true, nullptr)) {
        endedAt(position + static_cast<AVAudioFramePosition>(stream.available()));
        return false;
      }
    }
    return true;
  }

  // Frames an MP3 file holds, by a second pass over its packets without decoding them: its
  // packets carry exact durations and the encoder delay and padding its tag declares.
  std::int64_t countMp3Frames(int rate) {
    DecodeStream scan;
    scan.open(url);
    std::int64_t ticks = 0, trimmed = 0;
    for (;;) {
      int rc = av_read_frame(scan.format.get(), scan.packet.get());
      if (rc == AVERROR_EOF) break;
      if (rc < 0) fail(Stage::opening, url, errorText(rc));
      if (scan.packet->stream_index == scan.streamIndex) {
        ticks += std::max<std::int64_t>(0, scan.packet->duration);
        std::size_t size = 0;
        const std::uint8_t* side =
            av_packet_get_side_data(scan.packet.get(), AV_PKT_DATA_SKIP_SAMPLES, &size);
        if (side && size >= 8) {
          std::uint32_t start, end;
          std::memcpy(&start, side, 4);
          std::memcpy(&end, side + 4, 4);
          trimmed += static_cast<std::int64_t>(start) + end;
        }
      }
      av_packet_unref(scan.packet.get());
    }
    return std::max<std::int64_t>(
        0, av_rescale_q(ticks, scan.stream->time_base, AVRational{1, rate}) - trimmed);
  }

  // Frames the decoder delivers, by decoding the whole file once.
  std::int64_t decodeAndCount() {
    DecodeStream decode;
    decode.open(url);
    std::int64_t counted = 0;
    while (decode.pump(Stage::opening, false, &counted)) {
    }
    return counted;
  }

  void determineLength() {
    AVFormatContext* fmt = stream.format.get();
    AVStream* st = stream.stream;
    const int rate = stream.sampleRate;
    std::optional<std::int64_t> stated;
    if (fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE &&
        st->duration != AV_NOPTS_VALUE && st->duration >= 0)
      stated = av_rescale_q_rnd(st->duration, st->time_base, AVRational{1, rate}, AV_ROUND_UP);
    const AVCodecParameters* par = st->codecpar;
    if (stated && par->codec_id == AV_CODEC_ID_OPUS && par->initial_padding > 0)
      // Ogg states Opus durations with the pre-skip the decoder drops.
      stated = std::max<std::int64_t>(0, *stated - par->initial_padding);
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(par->codec_id);
    const bool lossless = descriptor && (descriptor->props & AV_CODEC_PROP_LOSSLESS) &&
                          !(descriptor->props & AV_CODEC_PROP_LOSSY);
    if (stated && isPcmCodec(par->codec_id) && par->block_align > 0) {
      // A PCM header states the length; a file cut short holds fewer frames than it says.
      std::int64_t frames = *stated;
      const std::int64_t size = fmt->pb ? avio_size(fmt->pb) : -1;
      if (size > 0 && stream.firstPacketPosition >= 0)
        frames = std::min(frames, (size - stream.firstPacketPosition) / par->block_align);
      frames = std::max<std::int64_t>(0, frames);
      // A partial frame at the end is the writer's rounding, not a lost recording.
      if (*stated > frames + 1)
        truncation = "the header declares " + std::to_string(*stated) + " frames, the file holds " +
                     std::to_string(frames);
      length = frames;
      exact = true;
    } else if (stated && lossless) {
      length = *stated;
      exact = true;
    } else if (stated) {
      // Lossy codecs: the stated duration bounds what is delivered (it leaves out the padding
      // an edit list trims) and is corrected once decoding reaches the end.
      length = par->codec_id == AV_CODEC_ID_MP3 ? std::min(*stated, countMp3Frames(rate)) : *stated;
    } else {
      // Only a guess from the bit rate: count what the decoder delivers instead.
      length = decodeAndCount();
      exact = true;
    }
  }

  // Called when the decoder ends with `reached` frames delivered in all.
  void endedAt(AVAudioFramePosition reached) {
    // Lossy codecs may deliver a few frames less than the container states (decoder warm-up
    // and padding); more than that means the data stops early: a damaged or cut file.
    const AVAudioFramePosition slack = exact ? 0 : kLossySlackFrames;
    if (reached + slack < length)
      fail(Stage::reading, url,
           "the audio data ends at frame " + std::to_string(reached) +
               ", before the file's length of " + std::to_string(length) + " frames");
    length = reached;
  }

  // Reads a WAVE header ourselves: its layout is checked before the decoder sizes anything by
  // it, and a data chunk longer than the file is a cut recording (the decoder would take it
  // for a shorter one). A header we cannot read is left to the decoder to judge.
  void checkWavHeader() {
    std::ifstream in(url, std::ios::binary);
    std::vector<std::uint8_t> prefix(1 << 20);
    in.read(reinterpret_cast<char*>(prefix.data()), static_cast<std::streamsize>(prefix.size()));
    prefix.resize(static_cast<std::size_t>(in.gcount()));
    std::optional<WavHeader> header;
    try {
      header = WavHeader::parse(prefix);
    } catch (const std::invalid_argument&) {
      return;
    }
    if (!header) return;
    stream.url = url;
    stream.checkLayout(Stage::opening, header->sampleRate, header->channels);
    const auto declared = header->declaredFrames();
    std::error_code ec;
    const auto size = std::filesystem::file_size(url, ec);
    if (!declared || ec || size < header->dataOffset) return;
    const std::uint64_t present = (size - header->dataOffset) / header->blockAlign;
    if (*declared > present + 1)
      truncation = "the header declares " + std::to_string(*declared) + " frames, the file holds " +
                   std::to_string(present);
  }

  // Walks the Ogg pages and checks each one's CRC: the demuxer skips damaged pages and bytes
  // that are no page without a word, so a file whose second half is damaged would decode as a
  // shorter file. Notes a last page that the end of the file cuts off, a page whose checksum
  // fails, and bytes that are no page before the stream's last page.
  void checkOggPages() {
    std::ifstream in(url, std::ios::binary);
    std::error_code ec;
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(url, ec));
    if (!in || ec) return;
    std::int64_t position = 0;
    bool ended = false;  // a page marked as the end of its stream has been seen
    std::vector<unsigned char> page;
    while (position < size) {
      page.resize(27);
      in.seekg(position);
      if (!in.read(reinterpret_cast<char*>(page.data()), 27) ||
          std::memcmp(page.data(), "OggS", 4) != 0) {
        if (position + 27 > size && !ended) {
          truncation = "the last Ogg page is cut off";
        } else if (!ended) {
          truncation = "the Ogg data is damaged at byte " + std::to_string(position) +
                       " (no page starts there)";
        }
        return;
      }
      const int segments = page[26];
      page.resize(27 + static_cast<std::size_t>(segments));
      if (!in.read(reinterpret_cast<char*>(page.data()) + 27, segments)) {
        truncation = "the last Ogg page is cut off";
        return;
      }
      std::int64_t body = 0;
      for (int i = 0; i < segments; ++i) body += page[27 + static_cast<std::size_t>(i)];
      const std::size_t header = page.size();
      page.resize(header + static_cast<std::size_t>(body));
      if (!in.read(reinterpret_cast<char*>(page.data()) + header, body)) {
        truncation = "the last Ogg page is cut off";
        return;
      }
      const std::uint32_t stored =
          static_cast<std::uint32_t>(page[22]) | static_cast<std::uint32_t>(page[23]) << 8 |
          static_cast<std::uint32_t>(page[24]) << 16 | static_cast<std::uint32_t>(page[25]) << 24;
      page[22] = page[23] = page[24] = page[25] = 0;
      if (oggCrc(page) != stored) {
        truncation = "the Ogg data is damaged at byte " + std::to_string(position) +
                     " (the page's checksum does not match)";
        return;
      }
      if (page[5] & 0x04) ended = true;
      position += static_cast<std::int64_t>(page.size());
    }
  }

  // The Ogg page checksum: CRC-32 with polynomial 0x04c11db7, not reflected, starting at 0.
  static std::uint32_t oggCrc(const std::vector<unsigned char>& bytes) {
    static const auto table = [] {
      std::array<std::uint32_t, 256> t{};
      for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
        t[i] = r;
      }
      return t;
    }();
    std::uint32_t crc = 0;
    for (const unsigned char b : bytes) crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF];
    return crc;
  }

  static constexpr AVAudioFramePosition kLossySlackFrames = 8192;
  bool exact = false;
  std::optional<std::string> truncation;
};

AVAudioFile::AVAudioFile(const std::filesystem::path& url) : impl_(std::make_unique<Impl>()) {
  installLogSink();
  impl_->url = url;
  std::error_code ec;
  const auto status = std::filesystem::status(url, ec);
  if (!std::filesystem::exists(status))
    throw AVError(AVError::Code::fileNotFound, "The audio file " + quoted(url) + " does not exist");
  if (std::filesystem::is_directory(status))
    throw AVError(AVError::Code::unsupportedFileType,
                  "The path " + quoted(url) + " is a folder, not an audio file");
  // A pipe without a writer would block the open forever; a device may never end.
  if (!std::filesystem::is_regular_file(status))
    throw AVError(AVError::Code::unsupportedFileType,
                  "The path " + quoted(url) + " is not a regular file");
  if (::access(url.c_str(), R_OK) != 0)
    throw AVError(AVError::Code::permissionDenied,
                  "The audio file " + quoted(url) + " cannot be read: " + std::strerror(errno));

  impl_->checkWavHeader();
  impl_->openStream();
  DecodeStream& s = impl_->stream;
  if (s.channels == 0) {
    // No frame at all: take the stream's parameters, which an empty file still states.
    s.channels = s.codec->ch_layout.nb_channels;
    s.sampleRate = s.codec->sample_rate;
    s.pending.assign(static_cast<std::size_t>(std::max(s.channels, 0)), {});
  }
  impl_->processingFormat =
      AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, s.sampleRate, s.channels, false);
  if (!impl_->processingFormat)
    throw AVError(AVError::Code::unsupportedDataFormat,
                  "The audio in " + quoted(url) + " has an unusable layout (" +
                      std::to_string(s.channels) + " channels at " + std::to_string(s.sampleRate) +
                      " Hz)");
  const bool planar = av_sample_fmt_is_planar(s.codec->sample_fmt);
  impl_->fileFormat = AVAudioFormat::make(
      commonFormatOf(s.codec->sample_fmt, s.stream->codecpar->bits_per_raw_sample), s.sampleRate,
      s.channels, !planar || s.channels == 1);
  if (!impl_->fileFormat) impl_->fileFormat = impl_->processingFormat;
  impl_->determineLength();
  if (std::strcmp(s.format->iformat->name, "ogg") == 0) impl_->checkOggPages();
  impl_->initialLength = impl_->length;
}

AVAudioFile::~AVAudioFile() = default;

const std::filesystem::path& AVAudioFile::url() const { return impl_->url; }
const AVAudioFormat& AVAudioFile::processingFormat() const { return *impl_->processingFormat; }
const AVAudioFormat& AVAudioFile::fileFormat() const { return *impl_->fileFormat; }
AVAudioFramePosition AVAudioFile::length() const { return impl_->length; }
const std::optional<std::string>& AVAudioFile::truncation() const { return impl_->truncation; }
AVAudioFramePosition AVAudioFile::framePosition() const { return impl_->position; }

void AVAudioFile::setFramePosition(AVAudioFramePosition position) {
  Impl& m = *impl_;
  position = std::max<AVAudioFramePosition>(position, 0);
  if (position < m.position) {
    // Decoders cannot step back exactly across encoder delay; start again from the top.
    m.openStream();
    m.position = 0;
    if (!m.exact) m.length = m.initialLength;
  }
  while (m.position < position && m.position < m.length) {
    if (m.stream.available() == 0 && !m.fill(1)) break;
    const auto step = static_cast<std::size_t>(std::min<AVAudioFramePosition>(
        static_cast<AVAudioFramePosition>(m.stream.available()), position - m.position));
    m.stream.discardPending(step);
    m.position += static_cast<AVAudioFramePosition>(step);
  }
}

void AVAudioFile::read(AVAudioPCMBuffer& buffer) { read(buffer, buffer.frameCapacity()); }

void AVAudioFile::read(AVAudioPCMBuffer& buffer, AVAudioFrameCount frameCount) {
  Impl& m = *impl_;
  if (!(buffer.format() == *m.processingFormat))
    throw AVError(AVError::Code::invalidBuffer, "The buffer's format (" +
                                                    buffer.format().description() +
                                                    ") is not the file's processing format (" +
                                                    m.processingFormat->description() + ")");
  buffer.setFrameLength(0);
  std::size_t wanted = std::min(frameCount, buffer.frameCapacity());
  m.fill(wanted);
  wanted = static_cast<std::size_t>(std::min<AVAudioFramePosition>(
      static_cast<AVAudioFramePosition>(std::min(wanted, m.stream.available())),
      m.length - m.position));
  float* const* planes = buffer.floatChannelData();
  for (std::size_t c = 0; c < m.stream.pending.size(); ++c)
    std::memcpy(planes[c], m.stream.pending[c].data() + m.stream.head, wanted * sizeof(float));
  m.stream.discardPending(wanted);
  m.position += static_cast<AVAudioFramePosition>(wanted);
  buffer.setFrameLength(static_cast<AVAudioFrameCount>(wanted));
}

}  // namespace avf
