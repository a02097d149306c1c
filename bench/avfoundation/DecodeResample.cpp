// Decodes an audio file and resamples it to 16 kHz mono 32-bit float through the audio layer,
// the way the toolkit's converter does: one-second blocks in the file's processing format,
// the first channel, then a very-high-quality rate conversion. Writes the raw samples to the
// output path ("-" for standard output).
//
//   avf_decode_resample IN OUT
#include <cmath>
#include <cstdio>
#include <exception>
#include <vector>

#include "avf/AVAudioConverter.h"
#include "avf/AVAudioFile.h"

using namespace avf;

// Returns 2 for a wrong argument count, 1 for a caught exception and 0 on success.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
    return 2;
  }
  try {
    AVAudioFile file(argv[1]);
    const AVAudioFormat& processing = file.processingFormat();
    const double sourceRate = processing.sampleRate();
    // Keeping the source rate here splits the work: `toMono` changes only the channels and
    // `resampler` only the rate.
    const AVAudioFormat mono(sourceRate, 1);
    const AVAudioFormat target(16000, 1);
    // One second of frames, but at least 4096, so a very low rate still reads blocks of a useful
    // size.
    const auto block = static_cast<AVAudioFrameCount>(std::max(4096.0, std::trunc(sourceRate)));

    AVAudioPCMBuffer readBuffer(processing, block);
    AVAudioPCMBuffer monoBuffer(mono, block);
    AVAudioConverter toMono(processing, mono);
    AVAudioConverter resampler(mono, target);
    resampler.sampleRateConverterAlgorithm = AVSampleRateConverterAlgorithm_Mastering;
    resampler.sampleRateConverterQuality = AVAudioQualityMax;
    // Room for one resampled block plus 4096 spare frames: at 48 kHz, about 16 000 + 4096.
    AVAudioPCMBuffer out(
        target, static_cast<AVAudioFrameCount>(std::ceil(16000.0 / sourceRate * block) + 4096));

    std::vector<float> result;
    result.reserve(static_cast<std::size_t>(std::ceil(16000.0 / sourceRate * file.length())) +
                   4096);
    bool ended = false;
    // Each pass fills `out` once; the resampler pulls source blocks through the callback as it
    // needs them.
    for (;;) {
      std::optional<AVError> error;
      const auto status =
          resampler.convert(out, &error, [&](AVAudioPacketCount, AVAudioConverterInputStatus& s) {
            if (!ended && file.framePosition() < file.length()) {
              file.read(readBuffer, block);
              if (readBuffer.frameLength() > 0) {
                toMono.convert(monoBuffer, readBuffer);
                s = AVAudioConverterInputStatus::haveData;
                // The next callback overwrites `monoBuffer`, so the samples behind this pointer
                // hold only until then.
                return static_cast<const AVAudioPCMBuffer*>(&monoBuffer);
              }
            }
            // Reached at the end of the file or after an empty read. The flag stays set, so later
            // calls report the end again without reading.
            ended = true;
            s = AVAudioConverterInputStatus::endOfStream;
            return static_cast<const AVAudioPCMBuffer*>(nullptr);
          });
      if (status == AVAudioConverterOutputStatus::error) throw *error;
      // Appended before the end-of-stream test, because the last pass can still deliver the
      // resampler's tail.
      result.insert(result.end(), out.floatChannelData()[0],
                    out.floatChannelData()[0] + out.frameLength());
      if (status == AVAudioConverterOutputStatus::endOfStream) break;
    }

    // Opened only after all the audio is converted, so a decoding error leaves an existing output
    // file as it was.
    FILE* sink = std::string(argv[2]) == "-" ? stdout : std::fopen(argv[2], "wb");
    if (!sink) throw std::runtime_error("cannot write the output");
    if (std::fwrite(result.data(), sizeof(float), result.size(), sink) != result.size())
      throw std::runtime_error("cannot write the output");
    if (sink != stdout) std::fclose(sink);
    // Goes to standard error because standard output may be carrying the samples.
    std::fprintf(stderr, "frames in: %lld, samples out: %zu\n",
                 static_cast<long long>(file.length()), result.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
