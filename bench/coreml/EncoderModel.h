#pragma once

// The FastConformer-style speech encoder of the comparison with ONNX Runtime: 8× depthwise-
// striding subsampling of 128-band log-mel frames, then layers of feed-forward (half step),
// self-attention with an additive mask, convolution module and feed-forward again, each
// layer closed by a layer norm. make_encoder_onnx.py builds the same network with the same
// values for ONNX Runtime; both draw every value from seededValues.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace coreml_bench {

// How the compiled folder stores the parameters. The compressed forms store every matrix of
// the linear layers and pointwise convolutions compressed and the rest as fp16, as model
// converters write them.
enum class WeightFormat {
  fp32,
  fp16,
  palettized4,      // constexpr_lut_to_dense: 4-bit indices, an fp16 palette per 16 rows
  palettized4Flat,  // the same in the ios16 form: one fp16 palette per matrix, uint8 bytes of
                    // 4-bit indices, in a program of the ios16 opset
  int4Blockwise,    // constexpr_blockwise_shift_scale: int4 values, an fp16 scale per 32
  int8Blockwise,    // constexpr_blockwise_shift_scale: int8 values, an fp16 scale per row
  int8Affine,       // constexpr_affine_dequantize: int8 values, an fp16 scale and an int8 zero
                    // point per row (axis 0), in a program of the ios16 opset
};

// Every format, in the order the forms comparison runs them.
const std::vector<WeightFormat>& allWeightFormats();

// "fp32", "fp16", "palettized4", "palettized4-ios16", "int4-blockwise", "int8-blockwise",
// "int8-affine-ios16".
const char* weightFormatName(WeightFormat format);

// The name's format; false when unknown.
bool parseWeightFormat(const std::string& text, WeightFormat& out);

struct EncoderShape {
  std::int64_t frames = 1000;  // 10 s of 10 ms frames
  std::int64_t mels = 128;
  std::int64_t subsamplingChannels = 256;
  std::int64_t width = 1024;
  std::int64_t heads = 8;
  std::int64_t feedForward = 4096;
  std::int64_t convKernel = 9;
  std::int64_t layers = 4;
  WeightFormat weights = WeightFormat::fp32;
};

// offset + scale · u with u uniform in [-1, 1) from a counter hash of (seed, index): the same
// float32 values in C++ and in numpy.
std::vector<float> seededValues(std::uint32_t seed, std::size_t n, float scale,
                                float offset = 0.0f);

// Writes the compiled folder; the input is "mel" [1, frames, mels], the output "encoded"
// [1, frames / 8, width].
void writeEncoderModel(const EncoderShape& shape, const std::filesystem::path& folder);

// The input the comparison feeds both runtimes.
std::vector<float> encoderInput(const EncoderShape& shape);

}  // namespace coreml_bench
