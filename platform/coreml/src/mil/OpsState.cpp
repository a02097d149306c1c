#include <cmath>
#include <cstring>

#include "coreml/Float16.h"
#include "coreml/MLMultiArray.h"
#include "mil/OpsCommon.h"

namespace coreml::mil {

namespace {

void readStateKernel(OpContext& ctx) {
  const Tensor& s = ctx.in("input");
  if (!s.stateBuffer) ctx.fail("input is not a state");
  const MLMultiArray& a = *s.stateBuffer;
  Tensor r = Tensor::make(isFloat(s.dtype) ? DType::fp32 : DType::int32, a.shape());
  if (r.holdsFloats())
    a.copyToFloats(r.f());
  else
    a.copyToInt32(r.i());
  ctx.setOutput(0, std::move(r));
}

void updateStateKernel(OpContext& ctx) {
  const Tensor& s = ctx.in("state");
  const Tensor& v = ctx.in("value");
  if (!s.stateBuffer) ctx.fail("state is not a state");
  MLMultiArray& a = *s.stateBuffer;
  if (v.shape != a.shape()) ctx.fail("value shape does not match the state");
  if (a.dataType() == MLMultiArrayDataType::int32) {
    Tensor iv = v.asInts();
    a.copyFromInt32(iv.i());
  } else {
    Tensor fv = v.asFloats();
    a.copyFromFloats(fv.f());
  }
  ctx.setOutput(0, v);
}

void affineDequantizeKernel(OpContext& ctx) {
  const Tensor& q = ctx.in("quantized_data");
  Tensor zp = ctx.in("zero_point").asFloats();
  Tensor sc = ctx.in("scale").asFloats();
  int r = q.rank();
  int axis = r == 0 ? 0 : normalizeAxis(ctx, ctx.getInt("axis", 0), r);
  std::int64_t d = r == 0 ? 1 : q.shape[axis];
  auto okLen = [&](const Tensor& t) { return t.count() == 1 || (t.rank() == 1 && t.count() == d); };
  if (!okLen(zp) || !okLen(sc))
    ctx.fail("zero_point and scale must be scalars or one value per axis entry");
  std::int64_t inner = 1;
  for (int k = axis + 1; k < r; ++k) inner *= q.shape[k];
  Tensor res = Tensor::make(DType::fp32, q.shape);
  std::int64_t n = q.count();
  for (std::int64_t j = 0; j < n; ++j) {
    std::int64_t c = (j / inner) % d;
    float z = zp.count() == 1 ? zp.f()[0] : zp.f()[c];
    float s = sc.count() == 1 ? sc.f()[0] : sc.f()[c];
    res.f()[j] = (static_cast<float>(q.at(j)) - z) * s;
  }
  ctx.setOutput(0, std::move(res));
}

void constexprCastKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("source_val");
  std::string to = ctx.getString("output_dtype", "fp32");
  DType d;
  if (!parseDType(to, d) || !isFloat(d)) ctx.fail("unsupported output_dtype \"" + to + "\"");
  Tensor r = x.asFloats();
  r.dtype = d;
  ctx.setOutput(0, r);
}

// Two forms: packed (lut [2^n], indices uint8 bytes holding n-bit indices LSB first, shape),
// and blockwise (indices of the output shape, lut [..., bins, 1] with one table per block).
void lutToDenseKernel(OpContext& ctx) {
  Tensor lut = ctx.in("lut").asFloats();
  const Tensor& idx = ctx.in("indices");
  if (ctx.has("shape")) {
    auto shape = ctx.getInts("shape");
    for (auto s : shape) {
      if (s < 0) ctx.fail("negative dimension");
    }
    std::int64_t bins = lut.count();
    int bits = 0;
    while ((std::int64_t{1} << bits) < bins) ++bits;
    if ((std::int64_t{1} << bits) != bins ||
        (bits != 1 && bits != 2 && bits != 4 && bits != 6 && bits != 8)) {
      ctx.fail("lut must hold 2, 4, 16, 64 or 256 values");
    }
    std::int64_t n = shapeCount(shape);
    if (idx.count() * 8 < n * bits || idx.count() != (n * bits + 7) / 8)
      ctx.fail("indices hold the wrong number of bytes");
    Tensor res = Tensor::make(DType::fp32, shape);
    for (std::int64_t j = 0; j < n; ++j) {
      std::int64_t bit = j * bits;
      std::uint32_t v = 0;
      for (int b = 0; b < bits; ++b) {
        std::int64_t pos = bit + b;
        std::uint32_t byte = static_cast<std::uint32_t>(idx.intAt(pos / 8)) & 0xFF;
        v |= ((byte >> (pos % 8)) & 1u) << b;
      }
      res.f()[j] = lut.f()[v];
    }
    ctx.setOutput(0, std::move(res));
    return;
  }
  int r = idx.rank();
  if (lut.rank() != r + 2 || lut.shape.back() != 1) ctx.fail("lut must be [blocks…, bins, 1]");
  std::int64_t bins = lut.shape[r];
  std::vector<std::int64_t> block(r);
  for (int k = 0; k < r; ++k) {
    if (lut.shape[k] < 1 || idx.shape[k] % lut.shape[k] != 0)
      ctx.fail("lut blocks do not divide the indices");
    block[k] = idx.shape[k] / lut.shape[k];
  }
  auto is = stridesOf(idx.shape);
  Shape lutOuter(lut.shape.begin(), lut.shape.begin() + r);
  auto ls = stridesOf(lutOuter);
  Tensor res = Tensor::make(DType::fp32, idx.shape);
  std::int64_t n = idx.count();
  for (std::int64_t j = 0; j < n; ++j) {
    std::int64_t rem = j, lo = 0;
    for (int k = 0; k < r; ++k) {
      lo += (rem / is[k]) / block[k] * ls[k];
      rem %= is[k];
    }
    std::int64_t v = idx.intAt(j);
    if (v < 0 || v >= bins) ctx.fail("index outside the lut");
    res.f()[j] = lut.f()[lo * bins + v];
  }
  ctx.setOutput(0, std::move(res));
}

void blockwiseShiftScaleKernel(OpContext& ctx) {
  const Tensor& data = ctx.in("data");
  Tensor sc = ctx.in("scale").asFloats();
  const Tensor* off = ctx.opt("offset");
  Tensor of = off ? off->asFloats() : Tensor();
  int r = data.rank();
  if (sc.rank() != r || (off && of.shape != sc.shape))
    ctx.fail("scale and offset must have the rank of data");
  std::vector<std::int64_t> block(r);
  for (int k = 0; k < r; ++k) {
    if (sc.shape[k] < 1 || data.shape[k] % sc.shape[k] != 0)
      ctx.fail("scale blocks do not divide data");
    block[k] = data.shape[k] / sc.shape[k];
  }
  auto ds = stridesOf(data.shape), ss = stridesOf(sc.shape);
  Tensor res = Tensor::make(DType::fp32, data.shape);
  std::int64_t n = data.count();
  for (std::int64_t j = 0; j < n; ++j) {
    std::int64_t rem = j, so = 0;
    for (int k = 0; k < r; ++k) {
      so += (rem / ds[k]) / block[k] * ss[k];
      rem %= ds[k];
    }
    float v = static_cast<float>(data.at(j));
    if (off) v -= of.f()[so];
    res.f()[j] = v * sc.f()[so];
  }
  ctx.setOutput(0, std::move(res));
}

}  // namespace

void registerStateOps(std::vector<OpSpec>& ops) {
  ops.push_back({"read_state", {"input"}, {}, 1, 1, readStateKernel, false});
  ops.push_back({"coreml_update_state", {"state", "value"}, {}, 1, 1, updateStateKernel, false});
  ops.push_back({"constexpr_affine_dequantize",
                 {"quantized_data", "zero_point", "scale"},
                 {"axis"},
                 1,
                 1,
                 affineDequantizeKernel});
  ops.push_back({"constexpr_cast", {"source_val", "output_dtype"}, {}, 1, 1, constexprCastKernel});
  ops.push_back({"constexpr_lut_to_dense",
                 {"lut", "indices"},
                 {"shape", "vector_axis"},
                 1,
                 1,
                 lutToDenseKernel});
  ops.push_back({"constexpr_blockwise_shift_scale",
                 {"data", "scale"},
                 {"offset"},
                 1,
                 1,
                 blockwiseShiftScaleKernel});
}

}  // namespace coreml::mil
