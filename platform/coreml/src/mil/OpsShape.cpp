/*
 * Rearranges, cuts, joins, pads and creates tensors, moving elements as 4-byte words whatever
 * their type. Transposes, splits and slices are first reduced to an output shape, a source stride
 * per axis and a base offset, and stridedGather then does the copying. Ops that only regroup
 * dimensions pass through reshaped, while concat and stack share one joining routine that turns
 * mixed inputs into floats. Kernels check their arguments before they copy, because the copying
 * loops do no bounds checks.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "mil/OpsCommon.h"

namespace coreml::mil {

// The output element at index (i, j, ...) is read from base + i * srcStride[0] + j * srcStride[1]
// and so on. Transposing [2, 3] uses outShape [3, 2] and strides [1, 3], so element (2, 1) reads
// offset 5. Strides may be negative, as for a reversed slice. Callers must make sure that each
// offset reached lies inside x.
Tensor stridedGather(const Tensor& x, const Shape& outShape,
                     const std::vector<std::int64_t>& srcStride, std::int64_t base) {
  Tensor r = Tensor::make(x.dtype, outShape);
  std::int64_t n = r.count();
  // Leaving early protects the divisions by dimension sizes below. It also means that base is
  // never used for an empty result, where it may point past the end of the source.
  if (n == 0) return r;
  const int rank = static_cast<int>(outShape.size());
  const auto* src = static_cast<const std::int32_t*>(x.data);  // 4-byte elements either way
  auto* dst = static_cast<std::int32_t*>(r.data);
  if (rank == 0) {
    // A scalar has no last axis, so the row logic below cannot apply to it.
    dst[0] = src[base];
    return r;
  }
  const std::int64_t inner = outShape[rank - 1];
  const std::int64_t innerStride = srcStride[rank - 1];
  if (rank >= 2 && innerStride != 1 && srcStride[rank - 2] == 1 && inner >= 8 &&
      outShape[rank - 2] >= 8) {
    // A transpose of the last two axes: each output row gathers a column of the source. Done in
    // tiles of 8 × 8, so that the lines read and written stay in cache; with a row length of a
    // large power of two, more lines of a tile than that would share one set of the cache.
    const std::int64_t R = outShape[rank - 2], C = inner, tile = 8;
    // A task is one block of up to 8 output rows in one plane, so no two tasks write the same row.
    // With R = 20 there are 3 blocks, the last with 4 rows.
    const std::int64_t planes = n / (R * C), rowBlocks = (R + tile - 1) / tile;
    parallelFor(planes * rowBlocks, std::max<std::int64_t>(1, kParallelElements / (tile * C)),
                [&](std::int64_t first, std::int64_t last) {
                  for (std::int64_t task = first; task < last; ++task) {
                    const std::int64_t plane = task / rowBlocks;
                    const std::int64_t i0 = (task % rowBlocks) * tile;
                    const std::int64_t i1 = std::min(R, i0 + tile);
                    std::int64_t off = base;
                    // Splits the plane number into indices on the leading axes, last axis fastest.
                    // For leading axes [2, 3], plane 4 is index (1, 1).
                    for (std::int64_t k = rank - 3, rem = plane; k >= 0; --k) {
                      off += rem % outShape[k] * srcStride[k];
                      rem /= outShape[k];
                    }
                    std::int32_t* d = dst + plane * R * C;
                    for (std::int64_t j0 = 0; j0 < C; j0 += tile) {
                      const std::int64_t j1 = std::min(C, j0 + tile);
                      for (std::int64_t j = j0; j < j1; ++j) {
                        // Consecutive output rows are adjacent in the source, as the stride of the
                        // second-to-last axis is 1 in this branch. Plain column[i] therefore walks
                        // down the column.
                        const std::int32_t* column = src + off + j * innerStride;
                        for (std::int64_t i = i0; i < i1; ++i) d[i * C + j] = column[i];
                      }
                    }
                  }
                });
    return r;
  }
  const std::int64_t rows = n / inner;
  // Each part finds its first source row itself.
  const std::int64_t grain = std::max<std::int64_t>(1, kParallelElements / inner);
  parallelFor(rows, grain, [&](std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> idx(static_cast<std::size_t>(rank), 0);
    std::int64_t off = base;
    // Converts the number of the first row into an index per leading axis and the matching source
    // offset. After that the offset is only adjusted from row to row.
    for (std::int64_t k = rank - 2, rem = first; k >= 0; --k) {
      idx[k] = rem % outShape[k];
      rem /= outShape[k];
      off += idx[k] * srcStride[k];
    }
    for (std::int64_t row = first; row < last; ++row) {
      std::int32_t* d = dst + row * inner;
      // Rows that are contiguous in the source are copied in one go; others, including reversed
      // ones, go element by element.
      if (innerStride == 1) {
        std::memcpy(d, src + off, static_cast<std::size_t>(inner) * 4);
      } else {
        for (std::int64_t k = 0; k < inner; ++k) d[k] = src[off + k * innerStride];
      }
      // Steps to the next row like an odometer. When an axis is full, its whole span is taken off
      // the offset, its index returns to 0 and the carry goes to the axis on its left.
      for (int k = rank - 2; k >= 0; --k) {
        ++idx[k];
        off += srcStride[k];
        if (idx[k] < outShape[k]) break;
        off -= srcStride[k] * outShape[k];
        idx[k] = 0;
      }
    }
  });
  return r;
}

namespace {

void reshapeKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  auto req = ctx.getInts("shape");
  Shape out;
  // Product of all requested sizes except the -1, from which the missing one is worked out.
  std::int64_t known = 1;
  int infer = -1;
  for (std::size_t k = 0; k < req.size(); ++k) {
    std::int64_t d = req[k];
    if (d == -1) {
      if (infer >= 0) ctx.fail("only one dimension may be -1");
      infer = static_cast<int>(k);
      // A placeholder that holds the position until the size is known.
      out.push_back(1);
      continue;
    }
    if (d == 0) {
      // A 0 copies the input's dimension at the same place: counted from the left before
      // iOS17, from the right since, where a 0 with no dimension there stands for 1.
      if (ctx.opset() >= 17) {
        // For x of [2, 3, 4] and a shape of [0, -1], the 0 is second from the right and copies 3,
        // giving [3, 8]. Counted from the left it copies 2 and gives [2, 12].
        const std::size_t fromRight = req.size() - k;
        d = fromRight <= x.shape.size() ? x.shape[x.shape.size() - fromRight] : 1;
      } else {
        if (k >= x.shape.size()) ctx.fail("0 in shape refers past the input rank");
        d = x.shape[k];
      }
    }
    if (d < 0) ctx.fail("negative dimension in shape");
    out.push_back(d);
    known *= d;
  }
  std::int64_t n = x.count();
  if (infer >= 0) {
    // With a 0 among the other sizes, any value would fit the -1, so none can be inferred.
    // Otherwise the division must be exact: 24 elements with a known size of 5 fail.
    if (known == 0 || n % known != 0) ctx.fail("cannot infer the -1 dimension");
    out[infer] = n / known;
  }
  if (shapeCount(out) != n) ctx.fail("reshape changes the element count");
  ctx.setOutput(0, x.reshaped(out));
}

// Axis k of the output walks axis perm[k] of the input, so its stride is simply borrowed. For x of
// [2, 3, 4] and perm [2, 0, 1], the output is [4, 2, 3] with source strides [1, 12, 4].
void transposeKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  auto perm = ctx.getInts("perm");
  int r = x.rank();
  if (static_cast<int>(perm.size()) != r) ctx.fail("perm must list every axis");
  std::vector<bool> seen(r, false);
  auto st = stridesOf(x.shape);
  Shape out(r);
  std::vector<std::int64_t> src(r);
  for (int k = 0; k < r; ++k) {
    int a = normalizeAxis(ctx, perm[k], r);
    // As perm has exactly r entries, refusing repeats is enough to ensure that no axis is left
    // out.
    if (seen[a]) ctx.fail("perm repeats an axis");
    seen[a] = true;
    out[k] = x.shape[a];
    src[k] = st[a];
  }
  ctx.setOutput(0, stridedGather(x, out, src, 0));
}

// The axes are positions in the result, not in x: [3, 4] with axes 0 and 2 becomes [1, 3, 1, 4].
void expandDimsKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  auto axes = ctx.getInts("axes");
  int outRank = x.rank() + static_cast<int>(axes.size());
  std::vector<bool> isNew(outRank, false);
  for (auto a : axes) {
    int k = normalizeAxis(ctx, a, outRank);
    if (isNew[k]) ctx.fail("axes repeat");
    isNew[k] = true;
  }
  Shape out;
  std::size_t j = 0;
  // Since repeated axes were refused, exactly x.rank() positions are not new, and j stays within
  // the shape of x.
  for (int k = 0; k < outRank; ++k) out.push_back(isNew[k] ? 1 : x.shape[j++]);
  ctx.setOutput(0, x.reshaped(out));
}

void squeezeKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  int r = x.rank();
  std::vector<bool> drop(r, false);
  if (ctx.has("axes")) {
    for (auto a : ctx.getInts("axes")) {
      // An axis longer than 1 stays, as a squeeze of such an axis leaves a tensor unchanged.
      int k = normalizeAxis(ctx, a, r);
      drop[k] = x.shape[k] == 1;
    }
  } else {
    // Without axes, each dimension of size 1 goes.
    for (int k = 0; k < r; ++k) drop[k] = x.shape[k] == 1;
  }
  Shape out;
  for (int k = 0; k < r; ++k) {
    if (!drop[k]) out.push_back(x.shape[k]);
  }
  ctx.setOutput(0, x.reshaped(out));
}

// The size that common has at axis is ignored and replaced by the sum over vals. The other sizes
// must already agree, which both callers check. The list must not be empty.
void concatLike(OpContext& ctx, const std::vector<Tensor>& vals, int axis, const Shape& common) {
  // Output = values stacked along `axis` of their (equal-rank) shapes.
  int r = static_cast<int>(common.size());
  Shape out = common;
  out[axis] = 0;
  bool anyFloat = false;
  for (const auto& v : vals) anyFloat |= v.holdsFloats();
  for (const auto& v : vals) out[axis] += v.shape[axis];
  // One float input makes the whole result fp32, and integer inputs are converted before they are
  // copied. Otherwise the first value sets the type.
  Tensor res = Tensor::make(anyFloat ? DType::fp32 : vals[0].dtype, out);
  std::int64_t outer = 1, inner = 1;
  for (int k = 0; k < axis; ++k) outer *= out[k];
  for (int k = axis + 1; k < r; ++k) inner *= out[k];
  // Counted in elements, as is pos, the place of the current value within each output row. Joining
  // [2, 3] and [2, 1] on axis 1 gives rows of 4, and the second value lands at offsets 3 and 7.
  std::int64_t rowOut = out[axis] * inner;
  std::int64_t pos = 0;
  for (const auto& v0 : vals) {
    Tensor v = anyFloat ? v0.asFloats() : v0;
    std::int64_t rowIn = v.shape[axis] * inner;
    for (std::int64_t o = 0; o < outer; ++o) {
      std::memcpy(static_cast<char*>(res.data) + (o * rowOut + pos) * 4,
                  static_cast<const char*>(v.data) + o * rowIn * 4,
                  static_cast<std::size_t>(rowIn) * 4);
    }
    pos += rowIn;
  }
  ctx.setOutput(0, std::move(res));
}

// Every value has the same shape; the output takes element k of each value in turn along
// `axis`, so that value i lands at k·n + i.
void concatInterleaved(OpContext& ctx, const std::vector<Tensor>& vals, int axis) {
  // Taking element k from each value in turn, [a0, a1] and [b0, b1] become [a0, b0, a1, b1].
  const Shape& shape = vals[0].shape;
  for (const auto& v : vals) {
    if (v.shape != shape) ctx.fail("interleaved values must all have the same shape");
  }
  bool anyFloat = false;
  for (const auto& v : vals) anyFloat |= v.holdsFloats();
  const std::int64_t n = static_cast<std::int64_t>(vals.size());
  Shape out = shape;
  out[axis] *= n;
  Tensor res = Tensor::make(anyFloat ? DType::fp32 : vals[0].dtype, out);
  std::int64_t outer = 1, inner = 1, d = shape[axis];
  for (int k = 0; k < axis; ++k) outer *= shape[k];
  for (std::size_t k = axis + 1; k < shape.size(); ++k) inner *= shape[k];
  const std::size_t rowBytes = static_cast<std::size_t>(inner) * 4;
  char* dst = static_cast<char*>(res.data);
  for (std::int64_t i = 0; i < n; ++i) {
    Tensor v = anyFloat ? vals[i].asFloats() : vals[i];
    const char* src = static_cast<const char*>(v.data);
    for (std::int64_t o = 0; o < outer; ++o) {
      for (std::int64_t k = 0; k < d; ++k) {
        // The part o * d + k numbers the rows of a source value. Multiplying by n leaves room for
        // one row from each value, and i picks the place among them.
        std::memcpy(dst + ((o * d + k) * n + i) * rowBytes, src + (o * d + k) * rowBytes, rowBytes);
      }
    }
  }
  ctx.setOutput(0, std::move(res));
}

void concatKernel(OpContext& ctx) {
  auto list = ctx.list("values");
  if (list.empty()) ctx.fail("nothing to concatenate");
  int r = list[0]->rank();
  if (r == 0) ctx.fail("cannot concatenate scalars");
  int axis = normalizeAxis(ctx, ctx.getInt("axis", 0), r);
  std::vector<Tensor> vals;
  for (auto* t : list) {
    // Ranks are compared first, so that the size check below does not index past a shorter shape.
    if (t->rank() != r) ctx.fail("values differ in rank");
    for (int k = 0; k < r; ++k) {
      if (k != axis && t->shape[k] != list[0]->shape[k]) ctx.fail("values differ outside the axis");
    }
    vals.push_back(*t);
  }
  if (ctx.getBool("interleave", false)) {
    concatInterleaved(ctx, vals, axis);
    return;
  }
  concatLike(ctx, vals, axis, list[0]->shape);
}

// Reduces stacking to concatenation by giving each value a new axis of size 1. Two tensors of [3]
// stacked on axis 1 become [3, 1] each and [3, 2] together. Scalars work too, unlike in concat.
void stackKernel(OpContext& ctx) {
  auto list = ctx.list("values");
  if (list.empty()) ctx.fail("nothing to stack");
  int r = list[0]->rank();
  // The range is r + 1 because the new axis may also come after the last one.
  int axis = normalizeAxis(ctx, ctx.getInt("axis", 0), r + 1);
  std::vector<Tensor> vals;
  Shape common = list[0]->shape;
  common.insert(common.begin() + axis, 1);
  for (auto* t : list) {
    if (t->shape != list[0]->shape) ctx.fail("values differ in shape");
    vals.push_back(t->reshaped(common));
  }
  concatLike(ctx, vals, axis, common);
}

void splitKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  int r = x.rank();
  int axis = normalizeAxis(ctx, ctx.getInt("axis", 0), r);
  std::int64_t dim = x.shape[axis];
  std::vector<std::int64_t> sizes;
  if (ctx.has("split_sizes")) {
    sizes = ctx.getInts("split_sizes");
    std::int64_t sum = 0;
    for (auto s : sizes) {
      if (s < 0) ctx.fail("negative split size");
      sum += s;
    }
    if (sum != dim) ctx.fail("split sizes do not add up to the axis size");
  } else {
    // Without either argument the number of outputs decides the number of parts.
    std::int64_t n = ctx.getInt("num_splits", ctx.outputCount());
    if (n < 1) ctx.fail("num_splits must be positive");
    // Rounded up, so the last parts may be shorter or empty: 10 into 4 gives 3, 3, 3, 1, and 5
    // into 4 gives 2, 2, 1, 0. The max with 0 covers parts that would start beyond the end.
    std::int64_t each = (dim + n - 1) / n;
    for (std::int64_t k = 0; k < n; ++k)
      sizes.push_back(std::max<std::int64_t>(0, std::min(each, dim - k * each)));
  }
  if (static_cast<int>(sizes.size()) != ctx.outputCount())
    ctx.fail("the number of outputs does not match the split");
  auto st = stridesOf(x.shape);
  std::int64_t start = 0;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    Shape out = x.shape;
    out[axis] = sizes[k];
    // Each part keeps the strides of x and differs only in its size along axis and in where it
    // starts.
    ctx.setOutput(static_cast<int>(k), stridedGather(x, out, st, start * st[axis]));
    start += sizes[k];
  }
}

}  // namespace

// Turns the arguments into the form stridedGather takes. The counts keep a 1 for each squeezed
// axis so that they line up with the strides, while resultShape leaves those axes out.
SliceWindow resolveSliceByIndex(const OpContext& ctx, const Shape& shape) {
  int r = static_cast<int>(shape.size());
  auto begin = ctx.getInts("begin");
  auto end = ctx.getInts("end");
  auto stride = ctx.has("stride") ? ctx.getInts("stride") : std::vector<std::int64_t>(r, 1);
  auto mask = [&](const char* n) {
    if (!ctx.has(n)) return std::vector<std::int64_t>(r, 0);
    return ctx.getInts(n);
  };
  auto bm = mask("begin_mask"), em = mask("end_mask"), sm = mask("squeeze_mask");
  if (static_cast<int>(begin.size()) != r || static_cast<int>(end.size()) != r ||
      static_cast<int>(stride.size()) != r || static_cast<int>(bm.size()) != r ||
      static_cast<int>(em.size()) != r || static_cast<int>(sm.size()) != r) {
    ctx.fail("begin, end, stride and masks must have one value per axis");
  }
  auto st = stridesOf(shape);
  SliceWindow win;
  Shape& out = win.counts;
  for (int k = 0; k < r; ++k) {
    std::int64_t d = shape[k], s = stride[k];
    if (s == 0) ctx.fail("stride 0");
    std::int64_t b = begin[k], e = end[k];
    // A squeezed axis takes the single index begin and ignores end, stride and the other two
    // masks. An index out of range fails here, where the ordinary ranges below are clamped.
    if (sm[k]) {
      if (b < 0) b += d;
      if (b < 0 || b >= d) ctx.fail("squeezed index out of range");
      win.base += b * st[k];
      out.push_back(1);
      win.strides.push_back(st[k]);
      continue;
    }
    if (s > 0) {
      if (bm[k]) b = 0;
      if (em[k]) e = d;
      if (b < 0) b += d;
      if (e < 0) e += d;
      b = std::clamp<std::int64_t>(b, 0, d);
      e = std::clamp<std::int64_t>(e, 0, d);
      // Rounds up so that a partial last stride still yields an element. For d = 10, begin -3, end
      // 10 and stride 2, b is 7 and n is 2: positions 7 and 9.
      std::int64_t n = e > b ? (e - b + s - 1) / s : 0;
      out.push_back(n);
    } else {
      if (bm[k]) b = d - 1;
      if (em[k]) e = -d - 1;
      if (b < 0) b += d;
      // A masked end means one before index 0, so it must not be shifted by d and is set to -1
      // afterwards. An explicit -1 still means the last element. With d = 5, stride -2 and both
      // ends masked, b = 4, e = -1 and n = 3: positions 4, 2 and 0.
      if (e < 0 && !em[k]) e += d;
      if (em[k]) e = -1;
      b = std::clamp<std::int64_t>(b, -1, d - 1);
      e = std::clamp<std::int64_t>(e, -1, d - 1);
      std::int64_t n = b > e ? (b - e + (-s) - 1) / (-s) : 0;
      out.push_back(n);
    }
    // On an empty axis b may have been clamped to d or -1, outside the data, so it is left out of
    // the base.
    if (out.back() > 0) win.base += b * st[k];
    win.strides.push_back(st[k] * s);
  }
  for (int k = 0; k < r; ++k) {
    if (!sm[k]) win.resultShape.push_back(out[k]);
  }
  return win;
}

namespace {

// Gathers with the squeezed axes still present as size 1 and drops them by a reshape at the end.
void sliceByIndexKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  SliceWindow win = resolveSliceByIndex(ctx, x.shape);
  Tensor res = stridedGather(x, win.counts, win.strides, win.base);
  ctx.setOutput(0, res.reshaped(win.resultShape));
}

void sliceBySizeKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  int r = x.rank();
  auto begin = ctx.getInts("begin");
  auto size = ctx.getInts("size");
  if (static_cast<int>(begin.size()) != r || static_cast<int>(size.size()) != r) {
    ctx.fail("begin and size must have one value per axis");
  }
  auto st = stridesOf(x.shape);
  Shape out;
  std::int64_t base = 0;
  for (int k = 0; k < r; ++k) {
    std::int64_t d = x.shape[k], b = begin[k];
    if (b < 0) b += d;
    // A size of -1 takes everything from begin on: with d = 10 and begin -4, b is 6 and n is 4. A
    // range that does not fit fails instead of being clamped as in slice_by_index.
    std::int64_t n = size[k] == -1 ? d - b : size[k];
    if (b < 0 || n < 0 || b + n > d) ctx.fail("slice outside axis " + std::to_string(k));
    out.push_back(n);
    base += b * st[k];
  }
  ctx.setOutput(0, stridedGather(x, out, st, base));
}

void padKernel(OpContext& ctx) {
  const Tensor& x0 = ctx.in("x");
  auto pad = ctx.getInts("pad");
  std::string mode = ctx.getString("mode", "constant");
  int r = x0.rank();
  if (pad.size() % 2 != 0 || static_cast<int>(pad.size() / 2) > r)
    ctx.fail("pad must hold pairs for the last axes");
  Tensor x = x0;
  float cv = static_cast<float>(ctx.getFloat("constant_val", 0.0));
  std::vector<std::int64_t> before(r, 0), after(r, 0);
  // The pairs belong to the last axes: with rank 4 and four values, the first pair pads axis 2 and
  // the second axis 3. Earlier axes keep zero padding.
  int first = r - static_cast<int>(pad.size() / 2);
  for (int k = first; k < r; ++k) {
    before[k] = pad[2 * (k - first)];
    after[k] = pad[2 * (k - first) + 1];
    if (before[k] < 0 || after[k] < 0) ctx.fail("negative pad");
    // Reflection does not repeat the edge element, so an axis of d values can supply at most d - 1
    // on each side.
    if (mode == "reflect" && (before[k] >= x.shape[k] || after[k] >= x.shape[k]))
      ctx.fail("reflect pad larger than the axis");
    if (mode == "replicate" && x.shape[k] == 0 && before[k] + after[k] > 0)
      ctx.fail("cannot replicate an empty axis");
  }
  if (mode != "constant" && mode != "reflect" && mode != "replicate")
    ctx.fail("unknown pad mode \"" + mode + "\"");
  Shape out(r);
  for (int k = 0; k < r; ++k) out[k] = x.shape[k] + before[k] + after[k];
  Tensor res = Tensor::make(x.dtype, out);
  if (res.count() == 0) {
    ctx.setOutput(0, std::move(res));
    return;
  }
  // Both storage classes hold 4-byte elements: rows are copied as bits.
  std::uint32_t fillBits;
  // The fill value is stored as the bits of the element type, so one copying loop serves both
  // types. For integers the constant is first truncated to an integer.
  if (x.holdsFloats()) {
    std::memcpy(&fillBits, &cv, 4);
  } else {
    const std::int32_t ci = static_cast<std::int32_t>(cv);
    std::memcpy(&fillBits, &ci, 4);
  }
  // Lets source compare a small integer for each padded element instead of a string.
  const int modeCode = mode == "constant" ? 0 : mode == "reflect" ? 1 : 2;
  // The source index of padded index `c` on an axis of `d` values; -1 for the fill value.
  auto source = [modeCode](std::int64_t c, std::int64_t d) -> std::int64_t {
    if (c >= 0 && c < d) return c;
    if (modeCode == 0) return -1;
    // Mirrors around the edge elements: with d = 4, c = -1 maps to 1 and c = 4 maps to 2.
    if (modeCode == 1) return c < 0 ? -c : 2 * (d - 1) - c;
    return c < 0 ? 0 : d - 1;
  };
  const auto* src = static_cast<const std::uint32_t*>(x.data);
  auto* dst = static_cast<std::uint32_t*>(res.data);
  // A scalar is handled as one row of width 1 with no padding.
  const std::int64_t inW = r ? x.shape[r - 1] : 1, outW = r ? out[r - 1] : 1;
  const std::int64_t left = r ? before[r - 1] : 0;
  const std::int64_t rows = res.count() / outW;
  auto xs = stridesOf(x.shape);
  // Output coordinates of the current row on the leading axes, advanced like an odometer.
  std::vector<std::int64_t> at(static_cast<std::size_t>(std::max(r - 1, 0)), 0);
  for (std::int64_t row = 0; row < rows; ++row) {
    std::int64_t base = 0;
    bool filled = false;
    for (int k = 0; k + 1 < r; ++k) {
      // When constant padding is in use, one leading index outside the source makes the entire row
      // fill. In the other modes each index maps to a real source row.
      const std::int64_t c = source(at[k] - before[k], x.shape[k]);
      if (c < 0) {
        filled = true;
        break;
      }
      base += c * xs[k];
    }
    std::uint32_t* d = dst + row * outW;
    if (filled) {
      std::fill(d, d + outW, fillBits);
    } else {
      const std::uint32_t* line = src + base;
      for (std::int64_t j = 0; j < left; ++j) {
        const std::int64_t c = source(j - left, inW);
        d[j] = c < 0 ? fillBits : line[c];
      }
      // The middle of the row is an unchanged source row, so only the two margins need a lookup
      // per element.
      if (inW > 0) std::memcpy(d + left, line, static_cast<std::size_t>(inW) * 4);
      for (std::int64_t j = left + inW; j < outW; ++j) {
        const std::int64_t c = source(j - left, inW);
        d[j] = c < 0 ? fillBits : line[c];
      }
    }
    // Advances the rightmost leading axis, carrying to the left whenever one wraps around.
    for (int k = r - 2; k >= 0; --k) {
      if (++at[k] < out[k]) break;
      at[k] = 0;
    }
  }
  ctx.setOutput(0, std::move(res));
}

void tileKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  auto reps = ctx.getInts("reps");
  int r = x.rank();
  if (static_cast<int>(reps.size()) != r) ctx.fail("reps must have one value per axis");
  Shape out(r);
  for (int k = 0; k < r; ++k) {
    if (reps[k] < 1) ctx.fail("reps must be positive");
    out[k] = x.shape[k] * reps[k];
  }
  Tensor res = Tensor::make(x.dtype, out);
  auto xs = stridesOf(x.shape), os = stridesOf(out);
  std::int64_t n = res.count();
  const auto* src = static_cast<const std::int32_t*>(x.data);
  auto* dst = static_cast<std::int32_t*>(res.data);
  if (r == 0) {
    if (n > 0) dst[0] = src[0];
    ctx.setOutput(0, std::move(res));
    return;
  }
  // Row by row: an output row is its source row repeated, so the index arithmetic (divisions
  // per axis) is paid once a row rather than once an element, which made a tile of a few values
  // into hundreds of megabytes take seconds.
  const std::int64_t inW = x.shape[r - 1], outW = out[r - 1];
  for (std::int64_t start = 0; outW > 0 && start < n; start += outW) {
    std::int64_t rem = start, off = 0;
    for (int k = 0; k + 1 < r; ++k) {
      // Recovers the output index on axis k and wraps it to the source size. For x of [2, 3] with
      // reps [2, 2], start = 18 is output row 3, which maps to source row 1 at offset 3.
      off += ((rem / os[k]) % x.shape[k]) * xs[k];
      rem %= os[k];
    }
    std::int32_t* row = dst + start;
    if (inW == 1) {
      std::fill_n(row, outW, src[off]);
    } else {
      // The output width is a multiple of inW, so the last copy ends exactly at the end of the
      // row.
      for (std::int64_t at = 0; at < outW; at += inW) std::copy_n(src + off, inW, row + at);
    }
  }
  ctx.setOutput(0, std::move(res));
}

void shapeKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  Tensor r = Tensor::make(DType::int32, {static_cast<std::int64_t>(x.rank())});
  for (int k = 0; k < x.rank(); ++k) r.i()[k] = static_cast<std::int32_t>(x.shape[k]);
  ctx.setOutput(0, std::move(r));
}

// The type of the result follows value; without one, the result is floats filled with 0.
void fillKernel(OpContext& ctx) {
  auto shape = ctx.getInts("shape");
  for (auto d : shape) {
    if (d < 0) ctx.fail("negative dimension");
  }
  const Tensor* v = ctx.opt("value");
  bool fl = !v || v->holdsFloats();
  Tensor r = Tensor::make(fl ? DType::fp32 : DType::int32, shape);
  std::int64_t n = r.count();
  if (fl)
    std::fill(r.f(), r.f() + n, v ? static_cast<float>(v->at(0)) : 0.0f);
  else
    std::fill(r.i(), r.i() + n, v->i()[0]);
  ctx.setOutput(0, std::move(r));
}

void range1dKernel(OpContext& ctx) {
  const Tensor& s = ctx.in("start");
  const Tensor& e = ctx.in("end");
  const Tensor& st = ctx.in("step");
  double a = s.at(0), b = e.at(0), c = st.at(0);
  if (c == 0) ctx.fail("step 0");
  // The end is exclusive and a partial last step counts: from 0 to 5 by 2 gives 3 values, 0, 2 and
  // 4. A step pointing away from the end makes the quotient negative, and the result is empty.
  double nd = std::ceil((b - a) / c);
  std::int64_t n = nd > 0 ? static_cast<std::int64_t>(nd) : 0;
  if (n > (1 << 28)) ctx.fail("range too long");
  // Integers come out only if start, end and step are all integers.
  bool fl = s.holdsFloats() || e.holdsFloats() || st.holdsFloats();
  Tensor r = Tensor::make(fl ? DType::fp32 : DType::int32, {n});
  // Each value is computed from its index and not from the one before, so rounding errors do not
  // build up along the range.
  for (std::int64_t k = 0; k < n; ++k) {
    if (fl)
      r.f()[k] = static_cast<float>(a + k * c);
    else
      r.i()[k] = static_cast<std::int32_t>(a + k * c);
  }
  ctx.setOutput(0, std::move(r));
}

}  // namespace

// As in the other tables, names in the second list are those the kernels can do without. Split
// allows up to 4096 outputs, and its kernel checks that their number equals the number of parts.
void registerShapeOps(std::vector<OpSpec>& ops) {
  ops.push_back({"reshape", {"x", "shape"}, {}, 1, 1, reshapeKernel});
  ops.push_back({"transpose", {"x", "perm"}, {}, 1, 1, transposeKernel});
  ops.push_back({"expand_dims", {"x", "axes"}, {}, 1, 1, expandDimsKernel});
  ops.push_back({"squeeze", {"x"}, {"axes"}, 1, 1, squeezeKernel});
  ops.push_back({"concat", {"values", "axis"}, {"interleave"}, 1, 1, concatKernel});
  ops.push_back({"stack", {"values", "axis"}, {}, 1, 1, stackKernel});
  ops.push_back({"split", {"x", "axis"}, {"num_splits", "split_sizes"}, 1, 4096, splitKernel});
  ops.push_back({"slice_by_index",
                 {"x", "begin", "end"},
                 {"stride", "begin_mask", "end_mask", "squeeze_mask"},
                 1,
                 1,
                 sliceByIndexKernel});
  ops.push_back({"slice_by_size", {"x", "begin", "size"}, {}, 1, 1, sliceBySizeKernel});
  ops.push_back({"pad", {"x", "pad"}, {"mode", "constant_val"}, 1, 1, padKernel});
  ops.push_back({"tile", {"x", "reps"}, {}, 1, 1, tileKernel});
  ops.push_back({"shape", {"x"}, {}, 1, 1, shapeKernel});
  ops.push_back({"fill", {"shape"}, {"value"}, 1, 1, fillKernel});
  ops.push_back({"range_1d", {"start", "end", "step"}, {}, 1, 1, range1dKernel});
}

}  // namespace coreml::mil
