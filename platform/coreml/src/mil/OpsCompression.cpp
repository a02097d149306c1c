// Compressed constants (quantized, palettized, sparse) and their dense equivalents. Every
// constexpr_ operation reads constants only, so planning folds it once at load and the
// predictions see a dense tensor; quantize and dequantize also run on live values. Large
// palettes, block- and axis-quantized values over packed integers, and casts of packed fp16
// values, stay packed (PackedWeights.h): the products decode them a block at a time. The constants
// these operations alone read may come packed at any size: small results are made dense.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "coreml/Float16.h"
#include "mil/OpsCommon.h"
#include "mil/PackedWeights.h"

namespace coreml::mil {

namespace {

// Rounds to the precision of the output's element type, as the dense constant would hold.
float storedAs(DType type, float v) {
  return type == DType::fp16 ? halfToFloat(floatToHalf(v)) : v;
}

std::vector<std::int64_t> checkedShape(const OpContext& ctx, const char* name) {
  std::vector<std::int64_t> shape = ctx.getInts(name);
  for (auto d : shape) {
    if (d < 0) ctx.fail(std::string(name) + " holds a negative dimension");
  }
  return shape;
}

// Bit `bits * index` onwards of `bytes`, counted from each byte's least significant bit.
std::uint32_t packedValue(const Tensor& bytes, std::int64_t index, int bits) {
  std::int64_t bit = index * bits;
  std::uint32_t word = static_cast<std::uint32_t>(bytes.i()[bit / 8]) & 0xff;
  if (bit % 8 + bits > 8) word |= (static_cast<std::uint32_t>(bytes.i()[bit / 8 + 1]) & 0xff) << 8;
  return (word >> (bit % 8)) & ((1u << bits) - 1);
}

// The per-axis parameter (a scalar, or a vector along `axis`) at a flat element index.
struct AxisParameter {
  const Tensor* values = nullptr;
  std::int64_t axisSize = 1, inner = 1;
  double at(std::int64_t flat) const {
    if (!values) return 0;
    if (values->count() == 1) return values->at(0);
    return values->at((flat / inner) % axisSize);
  }
};

AxisParameter axisParameter(const OpContext& ctx, const Tensor* p, const char* name,
                            const Shape& shape, int axis) {
  AxisParameter out;
  out.values = p;
  if (!p) return out;
  if (p->rank() > 1) ctx.fail(std::string(name) + " must be a scalar or a vector");
  if (p->count() != 1 || p->rank() == 1) {
    if (shape.empty()) ctx.fail(std::string(name) + " is a vector for a scalar input");
    if (p->count() != shape[axis]) {
      ctx.fail(std::string(name) + " holds " + std::to_string(p->count()) +
               " values for an axis of " + std::to_string(shape[axis]));
    }
    out.axisSize = shape[axis];
    for (std::size_t k = axis + 1; k < shape.size(); ++k) out.inner *= shape[k];
  }
  return out;
}

// The axis of a dequantization's parameters, once they are checked against `data`.
int dequantizationAxis(const OpContext& ctx, const Tensor& data, const Tensor& scale,
                       const Tensor* zero) {
  int axis = data.rank() == 0 ? 0 : normalizeAxis(ctx, ctx.getInt("axis", 0), data.rank());
  if (!ctx.has("axis") && (scale.count() != 1 || (zero && zero->count() != 1))) {
    ctx.fail("a vector scale or zero point needs an axis");
  }
  axisParameter(ctx, &scale, "scale", data.shape, axis);
  axisParameter(ctx, zero, "zero_point", data.shape, axis);
  return axis;
}

// scale * (data - zero_point) with per-axis parameters (affine dequantization).
void dequantizeAlongAxis(OpContext& ctx, const char* dataName) {
  const Tensor& data = ctx.in(dataName);
  const Tensor& scale = ctx.in("scale");
  const Tensor* zero = ctx.opt("zero_point");
  const int axis = dequantizationAxis(ctx, data, scale, zero);
  AxisParameter s = axisParameter(ctx, &scale, "scale", data.shape, axis);
  AxisParameter z = axisParameter(ctx, zero, "zero_point", data.shape, axis);
  DType outType = ctx.outType(0).dtype;
  Tensor out = Tensor::make(DType::fp32, data.shape);
  std::int64_t n = data.count();
  for (std::int64_t k = 0; k < n; ++k) {
    out.f()[k] = storedAs(outType, static_cast<float>(s.at(k) * (data.at(k) - z.at(k))));
  }
  ctx.setOutput(0, std::move(out));
}

void dequantizeKernel(OpContext& ctx) { dequantizeAlongAxis(ctx, "input"); }

void quantizeKernel(OpContext& ctx) {
  const Tensor& input = ctx.in("input");
  const Tensor& scale = ctx.in("scale");
  const Tensor* zero = ctx.opt("zero_point");
  std::string type = ctx.getString("output_dtype", "");
  double lo, hi;
  if (type == "int8") {
    lo = -128;
    hi = 127;
  } else if (type == "uint8") {
    lo = 0;
    hi = 255;
  } else {
    ctx.fail("output_dtype must be \"int8\" or \"uint8\", not \"" + type + "\"");
  }
  int axis = input.rank() == 0 ? 0 : normalizeAxis(ctx, ctx.getInt("axis", 0), input.rank());
  AxisParameter s = axisParameter(ctx, &scale, "scale", input.shape, axis);
  AxisParameter z = axisParameter(ctx, zero, "zero_point", input.shape, axis);
  Tensor out = Tensor::make(type == "int8" ? DType::int8 : DType::uint8, input.shape);
  std::int64_t n = input.count();
  for (std::int64_t k = 0; k < n; ++k) {
    double sc = s.at(k);
    if (sc == 0) ctx.fail("scale cannot be 0");
    // Halves round to even, as numpy rounds.
    double q = std::nearbyint(input.at(k) / sc) + z.at(k);
    if (std::isnan(q)) q = 0;
    out.i()[k] = static_cast<std::int32_t>(std::min(std::max(q, lo), hi));
  }
  ctx.setOutput(0, std::move(out));
}

// A result that keeps `values` packed, of the output's declared shape.
void setPackedOutput(OpContext& ctx, Shape shape, std::shared_ptr<const PackedValues> values) {
  Tensor out;
  out.dtype = DType::fp32;
  out.shape = std::move(shape);
  out.packed = std::move(values);
  ctx.setOutput(0, std::move(out));
}

// Large weights stay packed over the 8-bit values in the weight file, as palettes do.
void affineDequantizeKernel(OpContext& ctx) {
  const Tensor* data = ctx.packedArg("quantized_data");
  if (data && data->count() >= kPackedConstantMinimum) {
    // fp16 scales are read where the weight file holds them.
    const Tensor* packedScale = ctx.packedArg("scale");
    const Tensor& scale = packedScale ? *packedScale : ctx.in("scale");
    const Tensor* zero = ctx.opt("zero_point");
    const int axis = dequantizationAxis(ctx, *data, scale, zero);
    if (auto values = packedAffine(*data, scale, zero, axis, ctx.outType(0).dtype == DType::fp16)) {
      return setPackedOutput(ctx, data->shape, std::move(values));
    }
  }
  dequantizeAlongAxis(ctx, "quantized_data");
}

void castKernel(OpContext& ctx) {
  std::string type = ctx.getString("output_dtype", "");
  if (type != "fp32") ctx.fail("output_dtype must be \"fp32\", not \"" + type + "\"");
  if (const Tensor* packed = ctx.packedArg("source_val")) {
    if (packed->holdsFloats() && packed->count() >= kPackedConstantMinimum) {
      return setPackedOutput(ctx, packed->shape, packed->packed);
    }
  }
  const Tensor& source = ctx.in("source_val");
  // Half values are already held as float32: the cast only retypes them.
  Tensor out = source.asFloats();
  out.dtype = DType::fp32;
  ctx.setOutput(0, std::move(out));
}

// ---- palettes -------------------------------------------------------------------------

int paletteBits(const OpContext& ctx, std::int64_t paletteSize) {
  for (int bits : {1, 2, 3, 4, 6, 8}) {
    if (paletteSize == (std::int64_t{1} << bits)) return bits;
  }
  ctx.fail("a palette of " + std::to_string(paletteSize) + " entries (2, 4, 8, 16, 64 or 256)");
}

// The form of ios16: one palette, indices packed into bytes, the shape given. Large results
// stay packed over the index bytes, as the ios18 form's do.
void lutPackedKernel(OpContext& ctx) {
  // Index bytes that stayed in the weight file are read there, not expanded to integers.
  const Tensor* packedIndices = ctx.packedArg("indices");
  const Tensor& indexBytes = packedIndices ? *packedIndices : ctx.in("indices");
  const Tensor& lut = ctx.in("lut");
  Shape shape = checkedShape(ctx, "shape");
  const std::int64_t byteCount = indexBytes.count();
  if (lut.rank() != 1 || indexBytes.rank() != 1) ctx.fail("indices and lut must be vectors");
  int bits = paletteBits(ctx, lut.count());
  std::int64_t n = shapeCount(shape);
  if (byteCount * 8 < n * bits || (byteCount - 1) * 8 >= n * bits) {
    ctx.fail("indices hold " + std::to_string(byteCount) + " bytes, " + std::to_string(n) + " " +
             std::to_string(bits) + "-bit indices need " + std::to_string((n * bits + 7) / 8));
  }
  if (n >= kPackedConstantMinimum) {
    if (auto values = packedFlatPalette(indexBytes, lut, n)) {
      return setPackedOutput(ctx, std::move(shape), std::move(values));
    }
  }
  const Tensor& indices = packedIndices ? ctx.in("indices") : indexBytes;
  Tensor out = Tensor::make(lut.holdsFloats() ? DType::fp32 : DType::int32, shape);
  for (std::int64_t k = 0; k < n; ++k) {
    std::uint32_t index = packedValue(indices, k, bits);
    if (out.holdsFloats()) {
      out.f()[k] = lut.f()[index];
    } else {
      out.i()[k] = lut.i()[index];
    }
  }
  ctx.setOutput(0, std::move(out));
}

// The form of ios18: indices of the output's shape (already unpacked), a palette per group
// of elements, and palette entries that may be vectors laid along `vector_axis`.
struct GroupedLookup {
  Tensor dense;
  Shape shape;  // of the result: the indices' shape, widened along vectorAxis
  int vectorAxis = 0;
  std::int64_t vectorSize = 1;
};

GroupedLookup lookUpGrouped(const OpContext& ctx, const Tensor& indices, const Tensor& lut) {
  const int rank = indices.rank();
  if (rank < 1) ctx.fail("indices must have rank 1 or more");
  if (lut.rank() != rank + 2) ctx.fail("lut must have two more dimensions than indices");
  const std::int64_t paletteSize = lut.shape[rank];
  GroupedLookup r;
  r.vectorSize = lut.shape[rank + 1];
  paletteBits(ctx, paletteSize);
  std::vector<std::int64_t> groupSize(rank);
  for (int d = 0; d < rank; ++d) {
    if (lut.shape[d] < 1 || indices.shape[d] % lut.shape[d] != 0) {
      ctx.fail("indices dimension " + std::to_string(d) + " (" + std::to_string(indices.shape[d]) +
               ") is not a multiple of the lut's (" + std::to_string(lut.shape[d]) + ")");
    }
    groupSize[d] = indices.shape[d] / lut.shape[d];
  }
  if (ctx.has("vector_axis")) {
    r.vectorAxis = normalizeAxis(ctx, ctx.getInt("vector_axis", 0), rank);
  } else if (r.vectorSize > 1) {
    ctx.fail("palette vectors of " + std::to_string(r.vectorSize) + " need a vector_axis");
  }
  r.shape = indices.shape;
  r.shape[r.vectorAxis] *= r.vectorSize;
  r.dense = Tensor::make(lut.holdsFloats() ? DType::fp32 : DType::int32, r.shape);
  auto inStrides = stridesOf(indices.shape);
  auto outStrides = stridesOf(r.shape);
  auto lutStrides = stridesOf(lut.shape);
  const std::int64_t n = indices.count();
  for (std::int64_t k = 0; k < n; ++k) {
    std::int64_t index = indices.intAt(k);
    if (index < 0 || index >= paletteSize) {
      ctx.fail("index " + std::to_string(index) + " is outside the palette");
    }
    std::int64_t lutBase = index * lutStrides[rank], outBase = 0;
    for (int d = 0; d < rank; ++d) {
      std::int64_t coord = (k / inStrides[d]) % indices.shape[d];
      lutBase += (coord / groupSize[d]) * lutStrides[d];
      outBase += (d == r.vectorAxis ? coord * r.vectorSize : coord) * outStrides[d];
    }
    for (std::int64_t v = 0; v < r.vectorSize; ++v) {
      std::int64_t o = outBase + v * outStrides[r.vectorAxis];
      if (r.dense.holdsFloats()) {
        r.dense.f()[o] = lut.f()[lutBase + v];
      } else {
        r.dense.i()[o] = lut.i()[lutBase + v];
      }
    }
  }
  return r;
}

void lutToDenseKernel(OpContext& ctx) {
  const Tensor* indices = ctx.packedArg("indices");
  if (indices && !ctx.has("shape") && indices->count() >= kPackedConstantMinimum) {
    if (auto values = packedPalette(*indices, ctx.in("lut"))) {
      return setPackedOutput(ctx, indices->shape, std::move(values));
    }
  }
  if (ctx.has("shape")) {
    lutPackedKernel(ctx);
  } else {
    ctx.setOutput(0, lookUpGrouped(ctx, ctx.in("indices"), ctx.in("lut")).dense);
  }
}

// ---- sparsity -------------------------------------------------------------------------

// Scatters `values` to the set positions of `mask` (one flag per element).
template <typename Flag>
Tensor scatterNonzero(const OpContext& ctx, const Tensor& values, const Shape& shape,
                      std::int64_t n, Flag isSet) {
  if (values.rank() != 1) ctx.fail("nonzero_data must be a vector");
  Tensor out = Tensor::make(values.holdsFloats() ? DType::fp32 : DType::int32, shape);
  std::int64_t next = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    bool set = isSet(k);
    if (set && next >= values.count()) {
      ctx.fail("the mask sets more elements than the " + std::to_string(values.count()) +
               " in nonzero_data");
    }
    if (out.holdsFloats()) {
      out.f()[k] = set ? values.f()[next] : 0.0f;
    } else {
      out.i()[k] = set ? values.i()[next] : 0;
    }
    next += set;
  }
  if (next != values.count()) {
    ctx.fail("the mask sets " + std::to_string(next) + " elements, nonzero_data holds " +
             std::to_string(values.count()));
  }
  return out;
}

void sparseToDenseKernel(OpContext& ctx) {
  const Tensor& values = ctx.in("nonzero_data");
  const Tensor& mask = ctx.in("mask");
  Tensor out;
  if (ctx.has("shape")) {
    // ios16: the mask is packed into bytes, one bit per element.
    Shape shape = checkedShape(ctx, "shape");
    std::int64_t n = shapeCount(shape);
    if (mask.rank() != 1 || mask.count() != (n + 7) / 8) {
      ctx.fail("mask holds " + std::to_string(mask.count()) + " bytes, " + std::to_string(n) +
               " elements need " + std::to_string((n + 7) / 8));
    }
    out = scatterNonzero(ctx, values, shape, n,
                         [&](std::int64_t k) { return packedValue(mask, k, 1) != 0; });
  } else {
    out = scatterNonzero(ctx, values, mask.shape, mask.count(),
                         [&](std::int64_t k) { return mask.intAt(k) != 0; });
  }
  ctx.setOutput(0, std::move(out));
}

// ---- block-wise quantization ----------------------------------------------------------

// scale * (data - offset) where each parameter covers a block of data elements.
Tensor shiftScale(const OpContext& ctx, const Tensor& data, const Tensor& scale,
                  const Tensor* offset, DType outType) {
  const int rank = data.rank();
  if (rank < 1 || scale.rank() != rank) ctx.fail("data and scale need the same rank (1 or more)");
  if (offset && offset->shape != scale.shape) ctx.fail("offset must have the shape of scale");
  std::vector<std::int64_t> block(rank);
  for (int d = 0; d < rank; ++d) {
    if (scale.shape[d] < 1 || data.shape[d] % scale.shape[d] != 0) {
      ctx.fail("data dimension " + std::to_string(d) + " (" + std::to_string(data.shape[d]) +
               ") is not a multiple of the scale's (" + std::to_string(scale.shape[d]) + ")");
    }
    block[d] = data.shape[d] / scale.shape[d];
  }
  auto dataStrides = stridesOf(data.shape);
  auto scaleStrides = stridesOf(scale.shape);
  Tensor out = Tensor::make(DType::fp32, data.shape);
  const std::int64_t n = data.count();
  for (std::int64_t k = 0; k < n; ++k) {
    std::int64_t p = 0;
    for (int d = 0; d < rank; ++d) {
      p += ((k / dataStrides[d]) % data.shape[d]) / block[d] * scaleStrides[d];
    }
    double shifted = data.at(k) - (offset ? offset->at(p) : 0.0);
    out.f()[k] = storedAs(outType, static_cast<float>(scale.at(p) * shifted));
  }
  return out;
}

void blockwiseShiftScaleKernel(OpContext& ctx) {
  const Tensor* data = ctx.packedArg("data");
  if (data && data->count() >= kPackedConstantMinimum) {
    const DType outType = ctx.outType(0).dtype;
    // fp16 scales are read where the weight file holds them.
    const Tensor* packedScale = ctx.packedArg("scale");
    const Tensor& scale = packedScale ? *packedScale : ctx.in("scale");
    if (auto values = packedShiftScale(*data, scale, ctx.opt("offset"), outType == DType::fp16)) {
      return setPackedOutput(ctx, data->shape, std::move(values));
    }
  }
  ctx.setOutput(
      0, shiftScale(ctx, ctx.in("data"), ctx.in("scale"), ctx.opt("offset"), ctx.outType(0).dtype));
}

// The values at the set positions of a dense tensor, in order.
Tensor gatherSet(const Tensor& dense, const Tensor& mask) {
  std::int64_t n = mask.count(), set = 0;
  for (std::int64_t k = 0; k < n; ++k) set += mask.intAt(k) != 0;
  Tensor out = Tensor::make(dense.holdsFloats() ? DType::fp32 : DType::int32, {set});
  std::int64_t next = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    if (mask.intAt(k) == 0) continue;
    if (out.holdsFloats()) {
      out.f()[next++] = dense.f()[k];
    } else {
      out.i()[next++] = dense.i()[k];
    }
  }
  return out;
}

Tensor denseFromSparse(const OpContext& ctx, const Tensor& values, const Tensor& mask) {
  return scatterNonzero(ctx, values, mask.shape, mask.count(),
                        [&](std::int64_t k) { return mask.intAt(k) != 0; });
}

// Sparse in, sparse out: the palette applied to the stored indices only. Outputs the mask
// (widened along vector_axis for vector palettes) and the values at its set positions.
void lutToSparseKernel(OpContext& ctx) {
  const Tensor& mask = ctx.in("indices_mask");
  Tensor indices = denseFromSparse(ctx, ctx.in("indices_nonzero_data"), mask);
  GroupedLookup lookup = lookUpGrouped(ctx, indices, ctx.in("lut"));
  Tensor outMask = Tensor::make(DType::int32, lookup.shape);
  auto inStrides = stridesOf(mask.shape);
  auto outStrides = stridesOf(lookup.shape);
  for (std::int64_t k = 0; k < mask.count(); ++k) {
    std::int64_t base = 0;
    for (int d = 0; d < mask.rank(); ++d) {
      std::int64_t c = (k / inStrides[d]) % mask.shape[d];
      base += (d == lookup.vectorAxis ? c * lookup.vectorSize : c) * outStrides[d];
    }
    for (std::int64_t v = 0; v < lookup.vectorSize; ++v) {
      outMask.i()[base + v * outStrides[lookup.vectorAxis]] = mask.intAt(k) != 0;
    }
  }
  Tensor values = gatherSet(lookup.dense, outMask);
  ctx.setOutput(0, std::move(outMask));
  ctx.setOutput(1, std::move(values));
}

void sparseBlockwiseShiftScaleKernel(OpContext& ctx) {
  const Tensor& mask = ctx.in("data_mask");
  Tensor dense = denseFromSparse(ctx, ctx.in("nonzero_data"), mask);
  Tensor values = shiftScale(ctx, dense, ctx.in("scale"), ctx.opt("offset"), ctx.outType(1).dtype);
  Tensor outMask = mask.asInts();
  ctx.setOutput(0, outMask);
  ctx.setOutput(1, gatherSet(values, mask));
}

}  // namespace

void registerCompressionOps(std::vector<OpSpec>& ops) {
  ops.push_back({"constexpr_affine_dequantize",
                 {"quantized_data", "zero_point", "scale", "axis"},
                 {},
                 1,
                 1,
                 affineDequantizeKernel});
  ops.push_back({"constexpr_cast", {"source_val", "output_dtype"}, {}, 1, 1, castKernel});
  ops.push_back({"constexpr_lut_to_dense",
                 {"indices", "lut"},
                 {"shape", "vector_axis"},
                 1,
                 1,
                 lutToDenseKernel});
  ops.push_back({"constexpr_sparse_to_dense",
                 {"nonzero_data", "mask"},
                 {"shape"},
                 1,
                 1,
                 sparseToDenseKernel});
  ops.push_back({"constexpr_blockwise_shift_scale",
                 {"data", "scale"},
                 {"offset"},
                 1,
                 1,
                 blockwiseShiftScaleKernel});
  ops.push_back({"constexpr_lut_to_sparse",
                 {"indices_mask", "indices_nonzero_data", "lut"},
                 {"vector_axis"},
                 2,
                 2,
                 lutToSparseKernel});
  ops.push_back({"constexpr_sparse_blockwise_shift_scale",
                 {"data_mask", "nonzero_data", "scale"},
                 {"offset"},
                 2,
                 2,
                 sparseBlockwiseShiftScaleKernel});
  ops.push_back({"dequantize", {"input", "scale"}, {"zero_point", "axis"}, 1, 1, dequantizeKernel});
  ops.push_back({"quantize",
                 {"input", "scale", "output_dtype"},
                 {"zero_point", "axis"},
                 1,
                 1,
                 quantizeKernel});
}

}  // namespace coreml::mil
