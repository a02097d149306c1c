// Operations that move elements by index: gathers and scatters, slices written in place,
// reversals, windows, and the block rearrangements between space, depth and batch.
//
// Every tensor is held as 4-byte elements (float or int32), so moving elements never needs
// their type; only the combining scatter modes look at the values.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mil/OpsCommon.h"

namespace coreml::mil {

namespace {

using Word = std::uint32_t;

// Offsets added to these pointers count elements, not bytes; only the memcpy sizes are multiplied
// by sizeof(Word). Copying through an unsigned integer keeps the bits of every float and int32
// exactly.
const Word* words(const Tensor& t) { return static_cast<const Word*>(t.data); }
Word* words(Tensor& t) { return static_cast<Word*>(t.data); }

// Multiplies the sizes in the half-open range [from, to). An empty range gives 1, which is what
// lets the kernels treat "no axes before" or "no axes after" as a single block. For [2, 3, 4],
// from 1 to 3 gives 12, and from 3 to 3 gives 1.
std::int64_t product(const Shape& s, std::size_t from, std::size_t to) {
  std::int64_t n = 1;
  for (std::size_t k = from; k < to && k < s.size(); ++k) n *= s[k];
  return n;
}

std::string shapeText(const Shape& s) {
  std::string out = "[";
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (k) out += ", ";
    out += std::to_string(s[k]);
  }
  return out + "]";
}

// Index values arrive as int32 whatever their declared integer type.
Tensor indicesOf(const OpContext& ctx, const char* name) {
  const Tensor& t = ctx.in(name);
  // The kernels read the result through i(), so float storage is refused here instead of having
  // its bits taken as integers.
  if (t.holdsFloats()) ctx.fail(std::string(name) + " must hold integers");
  return t;
}

// An index into an axis of size `d`. Before iOS17 negative indices count from the end. From
// iOS17 on they are out of bounds, with an undefined (but memory-safe) result unless
// validate_indices asks for an error; counting them from the end, as before, is that result.
// Any other index outside the axis fails the operation rather than touch memory outside it.
std::int64_t resolveIndex(const OpContext& ctx, std::int64_t v, std::int64_t d) {
  if (v < 0 && ctx.opset() >= 17 && ctx.getBool("validate_indices", false)) {
    ctx.fail("negative index " + std::to_string(v) + " with validate_indices set");
  }
  // With d = 5, -2 becomes 3 and passes, while -6 becomes -1 and fails the range test below. The
  // error quotes v, the value the model supplied, rather than the shifted one.
  const std::int64_t r = v < 0 ? v + d : v;
  if (r < 0 || r >= d) {
    ctx.fail("index " + std::to_string(v) + " is outside an axis of size " + std::to_string(d));
  }
  return r;
}

// ---- gathers --------------------------------------------------------------------------

int batchDimsOf(const OpContext& ctx, const Tensor& indices) {
  // A negative batch_dims counts from the rank of indices, so -1 with rank 3 indices means 2. A
  // value equal to the rank is allowed: no index axes are left, and each batch entry makes a
  // single pick.
  std::int64_t b = ctx.getInt("batch_dims", 0);
  if (b < 0) b += indices.rank();
  if (b < 0 || b > indices.rank()) ctx.fail("batch_dims is outside the rank of indices");
  return static_cast<int>(b);
}

// Reads the first b sizes of both shapes, so b must not exceed either rank. Both callers establish
// that before calling.
void checkBatchShape(const OpContext& ctx, const Tensor& x, const Tensor& indices, int b) {
  for (int k = 0; k < b; ++k) {
    if (x.shape[k] != indices.shape[k]) {
      ctx.fail("x " + shapeText(x.shape) + " and indices " + shapeText(indices.shape) +
               " differ in the first " + std::to_string(b) + " (batch) dimensions");
    }
  }
}

// output[b…, p…, i…, q…] = x[b…, p…, indices[b…, i…], q…] with b the batch_dims leading axes.
void gatherKernel(OpContext& ctx) {
  // Treats x as [batch, outer, d, inner] and copies one run of `inner` elements per pick. For x
  // [2, 3, 4], indices [2, 5], axis 1 and batch_dims 1, this gives batch 2, outer 1, d 3, inner 4,
  // picks 5 and an output of [2, 5, 4].
  const Tensor& x = ctx.in("x");
  Tensor idx = indicesOf(ctx, "indices");
  const int r = x.rank();
  if (r == 0) ctx.fail("cannot gather from a scalar");
  const int axis = normalizeAxis(ctx, ctx.getInt("axis", 0), r);
  const int b = batchDimsOf(ctx, idx);
  // The batch axes must come before the gathered one, because `outer` is the product of the axes
  // between them.
  if (b > axis) ctx.fail("batch_dims must not exceed axis");
  checkBatchShape(ctx, x, idx, b);

  const std::int64_t batch = product(x.shape, 0, b);
  const std::int64_t outer = product(x.shape, b, axis);
  const std::int64_t d = x.shape[axis];
  const std::int64_t inner = product(x.shape, axis + 1, r);
  const std::int64_t picks = product(idx.shape, b, idx.shape.size());
  Shape out(x.shape.begin(), x.shape.begin() + axis);
  out.insert(out.end(), idx.shape.begin() + b, idx.shape.end());
  out.insert(out.end(), x.shape.begin() + axis + 1, x.shape.end());

  // Indices are resolved once, before the output is allocated, and then reused for every `outer`
  // step. The batch axes lead in indices, so flat element j is pick j % picks of batch j / picks.
  std::vector<std::int64_t> rows(static_cast<std::size_t>(batch * picks));
  for (std::size_t j = 0; j < rows.size(); ++j) rows[j] = resolveIndex(ctx, idx.i()[j], d);

  Tensor res = Tensor::make(x.dtype, out);
  const Word* src = words(x);
  Word* dst = words(res);
  const std::size_t rowBytes = static_cast<std::size_t>(inner) * sizeof(Word);
  for (std::int64_t bi = 0; bi < batch; ++bi) {
    for (std::int64_t o = 0; o < outer; ++o) {
      // The plane holds the d rows that the picks choose from. With outer 3, d 5 and inner 2,
      // batch 1 and o = 2 start at (1 * 3 + 2) * 5 * 2 = 50. The target uses the same formula with
      // picks in place of d, since that axis changes size in the output.
      const Word* plane = src + (bi * outer + o) * d * inner;
      Word* target = dst + (bi * outer + o) * picks * inner;
      for (std::int64_t j = 0; j < picks; ++j) {
        // rows already lie within [0, d), so this copy stays inside the plane. When the axis is
        // the last one, inner is 1 and each copy moves a single word.
        std::memcpy(target + j * inner, plane + rows[bi * picks + j] * inner, rowBytes);
      }
    }
  }
  ctx.setOutput(0, std::move(res));
}

// The (outer, axis, inner) layout shared by the along-axis gather and scatter, after
// checking that `indices` matches `x` on every other axis.
struct AxisLanes {
  // d is the size of the data along `axis`, and picks is the size of indices there. The two may
  // differ, so a position in the data steps by d and a position in indices, output or updates
  // steps by picks.
  int axis = 0;
  std::int64_t outer = 1, d = 1, inner = 1, picks = 1;
};

AxisLanes alongAxis(const OpContext& ctx, const Tensor& x, const Tensor& idx) {
  const int r = x.rank();
  // Equal ranks make it valid to read idx.shape[k] for each axis of x, and let one outer/inner
  // split describe both tensors.
  if (r == 0 || idx.rank() != r) ctx.fail("indices must have the rank of the data");
  AxisLanes l;
  l.axis = normalizeAxis(ctx, ctx.getInt("axis", 0), r);
  for (int k = 0; k < r; ++k) {
    if (k != l.axis && idx.shape[k] != x.shape[k]) {
      ctx.fail("indices " + shapeText(idx.shape) + " differ from the data " + shapeText(x.shape) +
               " outside axis " + std::to_string(l.axis));
    }
  }
  // For x [2, 3, 4] with indices [2, 5, 4] and axis 1, the lanes are outer 2, d 3, inner 4 and
  // picks 5.
  l.outer = product(x.shape, 0, l.axis);
  l.d = x.shape[l.axis];
  l.inner = product(x.shape, l.axis + 1, r);
  l.picks = idx.shape[l.axis];
  return l;
}

void gatherAlongAxisKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  Tensor idx = indicesOf(ctx, "indices");
  AxisLanes l = alongAxis(ctx, x, idx);
  // The output takes the shape of indices, as each index yields exactly one element.
  Tensor res = Tensor::make(x.dtype, idx.shape);
  const Word* src = words(x);
  Word* dst = words(res);
  for (std::int64_t o = 0; o < l.outer; ++o) {
    for (std::int64_t j = 0; j < l.picks; ++j) {
      // Each element has its own index, so whole runs can't be copied as in gatherKernel. With
      // outer 2, d 3, inner 4 and picks 5, the element at o = 1, j = 2, i = 3 is flat 31 in
      // indices and output; an index value of 0 reads x at (1 * 3 + 0) * 4 + 3 = 15.
      const std::int64_t at = (o * l.picks + j) * l.inner;
      for (std::int64_t i = 0; i < l.inner; ++i) {
        std::int64_t v = resolveIndex(ctx, idx.i()[at + i], l.d);
        dst[at + i] = src[(o * l.d + v) * l.inner + i];
      }
    }
  }
  ctx.setOutput(0, std::move(res));
}

// Where each index tuple of a gather_nd / scatter_nd points: the element offset, within one
// batch of the data, of the block it selects.
struct NdIndex {
  int batchDims = 0;
  int depth = 0;                 // indices.shape[-1]
  std::int64_t batch = 1;        // product of the batch dimensions
  std::int64_t tuples = 1;       // index tuples per batch
  std::int64_t block = 1;        // elements each tuple selects
  std::vector<std::int64_t> at;  // batch * tuples offsets
};

// Turns each index tuple into a flat offset once, so gather_nd and scatter_nd only add the start
// of the batch. The offsets leave the batch part out: a caller must add bi * perBatch itself.
NdIndex resolveNd(const OpContext& ctx, const Tensor& data, const Tensor& idx) {
  // The depth is read from the last axis, so a scalar has to be refused before shape.back().
  if (idx.rank() == 0) ctx.fail("indices must have at least one dimension");
  NdIndex nd;
  nd.depth = static_cast<int>(idx.shape.back());
  nd.batchDims = static_cast<int>(ctx.getInt("batch_dims", 0));
  // The last axis of indices holds the tuple itself and can't be a batch axis, hence the rank less
  // one.
  if (nd.batchDims < 0 || nd.batchDims > idx.rank() - 1)
    ctx.fail("batch_dims must be between 0 and the rank of indices less one");
  // A tuple may name at most the axes that follow the batch ones. This also bounds batchDims by
  // the data rank, which checkBatchShape relies on.
  if (nd.batchDims + nd.depth > data.rank()) {
    ctx.fail("indices of depth " + std::to_string(nd.depth) + " with " +
             std::to_string(nd.batchDims) + " batch dimensions exceed the data rank " +
             std::to_string(data.rank()));
  }
  checkBatchShape(ctx, data, idx, nd.batchDims);
  const std::size_t b = static_cast<std::size_t>(nd.batchDims);
  nd.batch = product(data.shape, 0, b);
  nd.tuples = product(idx.shape, b, idx.shape.size() - 1);
  // When the tuple names every remaining axis this range is empty and the block is one element.
  // With depth 0 the single empty tuple selects the whole batch at offset 0.
  nd.block = product(data.shape, b + nd.depth, data.shape.size());
  std::vector<std::int64_t> stride(nd.depth);
  std::int64_t s = nd.block;
  // Builds strides from the innermost indexed axis outward, starting at the block size. For data
  // [4, 5, 6] with depth 2 and no batch axes, block is 6 and the strides are {30, 6}, so the tuple
  // (2, 3) points at 60 + 18 = 78.
  for (int k = nd.depth - 1; k >= 0; --k) {
    stride[k] = s;
    s *= data.shape[b + k];
  }
  const std::int64_t n = nd.batch * nd.tuples;
  nd.at.resize(static_cast<std::size_t>(n));
  for (std::int64_t t = 0; t < n; ++t) {
    std::int64_t off = 0;
    for (int k = 0; k < nd.depth; ++k) {
      // Each component is checked against its own axis. Checking only the sum would let an
      // oversized component spill into a neighbouring row and still look valid.
      off += resolveIndex(ctx, idx.i()[t * nd.depth + k], data.shape[b + k]) * stride[k];
    }
    nd.at[t] = off;
  }
  return nd;
}

void gatherNdKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  Tensor idx = indicesOf(ctx, "indices");
  NdIndex nd = resolveNd(ctx, x, idx);
  // The last axis of indices is consumed by the tuples; the axes of x that they don't name take
  // its place. Indices [7, 2] into x [4, 5, 6] give [7, 6].
  Shape out(idx.shape.begin(), idx.shape.end() - 1);
  out.insert(out.end(), x.shape.begin() + nd.batchDims + nd.depth, x.shape.end());
  Tensor res = Tensor::make(x.dtype, out);
  const std::int64_t perBatch = product(x.shape, nd.batchDims, x.shape.size());
  const std::size_t blockBytes = static_cast<std::size_t>(nd.block) * sizeof(Word);
  for (std::int64_t bi = 0; bi < nd.batch; ++bi) {
    for (std::int64_t t = 0; t < nd.tuples; ++t) {
      // k numbers the tuples across all batches, and serves both as the place in nd.at and as the
      // block number in the output.
      const std::int64_t k = bi * nd.tuples + t;
      std::memcpy(words(res) + k * nd.block, words(x) + bi * perBatch + nd.at[k], blockBytes);
    }
  }
  ctx.setOutput(0, std::move(res));
}

// ---- scatters -------------------------------------------------------------------------

enum class ScatterMode { update, add, sub, mul, div, max, min };

// The mode name is matched exactly, and a name outside the table fails the operation instead of
// falling back to a default. Only an omitted mode becomes "add".
ScatterMode scatterModeOf(const OpContext& ctx) {
  static const std::pair<const char*, ScatterMode> modes[] = {
      {"update", ScatterMode::update}, {"add", ScatterMode::add}, {"sub", ScatterMode::sub},
      {"mul", ScatterMode::mul},       {"div", ScatterMode::div}, {"max", ScatterMode::max},
      {"min", ScatterMode::min},
  };
  const std::string mode = ctx.getString("mode", "add");
  for (const auto& [name, m] : modes) {
    if (mode == name) return m;
  }
  ctx.fail("unknown scatter mode \"" + mode + "\"");
}

// The context is unused here; it is a parameter so that apply can call both overloads in the same
// way. Division by zero isn't an error for floats, unlike for integers.
float combine(const OpContext&, ScatterMode mode, float current, float update) {
  switch (mode) {
    case ScatterMode::update:
      return update;
    case ScatterMode::add:
      return current + update;
    case ScatterMode::sub:
      return current - update;
    case ScatterMode::mul:
      return current * update;
    case ScatterMode::div:
      return current / update;
    case ScatterMode::max:
      // std::max and std::min return their first argument when a comparison with NaN is false. A
      // NaN update therefore leaves the current value in place, and a NaN already in the data
      // stays there.
      return std::max(current, update);
    case ScatterMode::min:
      return std::min(current, update);
  }
  return update;
}

// Integer results wrap to int32 rather than overflow: a model cannot make the runtime
// misbehave through the values it scatters.
std::int32_t combine(const OpContext& ctx, ScatterMode mode, std::int32_t current,
                     std::int32_t update) {
  // Widening first means that no operation below can overflow: sums, differences and products of
  // two int32 values fit in 64 bits. 2147483647 + 1 narrows to -2147483648, and dividing
  // -2147483648 by -1, which would overflow in 32 bits, narrows back to -2147483648.
  const std::int64_t a = current, b = update;
  switch (mode) {
    case ScatterMode::update:
      return update;
    case ScatterMode::add:
      return static_cast<std::int32_t>(a + b);
    case ScatterMode::sub:
      return static_cast<std::int32_t>(a - b);
    case ScatterMode::mul:
      return static_cast<std::int32_t>(a * b);
    case ScatterMode::div:
      // Integer division by zero is undefined in C++, so it has to become a failure before the
      // division is reached.
      if (b == 0) ctx.fail("integer division by zero");
      return static_cast<std::int32_t>(a / b);
    case ScatterMode::max:
      return std::max(current, update);
    case ScatterMode::min:
      return std::min(current, update);
  }
  return update;
}

// The output starts as a copy of the data; updates of the data's storage class.
struct ScatterTarget {
  Tensor out;
  Tensor updates;
  ScatterMode mode;
};

// Copying the data first means that elements no index names keep their value, and that the input
// tensor itself is never written.
ScatterTarget scatterTarget(const OpContext& ctx, const Tensor& data) {
  ScatterTarget t;
  t.mode = scatterModeOf(ctx);
  t.out = Tensor::make(data.dtype, data.shape);
  std::memcpy(t.out.data, data.data, static_cast<std::size_t>(data.count()) * sizeof(Word));
  const Tensor& u = ctx.in("updates");
  // Bringing the updates to the storage class of the data here lets apply choose its branch from
  // the output alone.
  t.updates = data.holdsFloats() ? u.asFloats() : u.asInts();
  return t;
}

// Applies update element `from` to output element `to`.
void apply(const OpContext& ctx, ScatterTarget& t, std::int64_t to, std::int64_t from) {
  // Reads the current output element, not the original data, so a second update to the same
  // element builds on the first.
  if (t.out.holdsFloats()) {
    t.out.f()[to] = combine(ctx, t.mode, t.out.f()[to], t.updates.f()[from]);
  } else {
    t.out.i()[to] = combine(ctx, t.mode, t.out.i()[to], t.updates.i()[from]);
  }
}

void expectUpdatesShape(const OpContext& ctx, const Tensor& updates, const Shape& want) {
  // The shapes must be equal, with no broadcasting. The scatter loops depend on it, because they
  // compute positions in the updates from the indices and data shapes alone.
  if (updates.shape != want) {
    ctx.fail("updates have shape " + shapeText(updates.shape) + " where " + shapeText(want) +
             " is needed");
  }
}

// Updates in index order, so that with repeated indices the last update wins and the
// combining modes apply each in turn.
void scatterKernel(OpContext& ctx) {
  const Tensor& data = ctx.in("data");
  Tensor idx = indicesOf(ctx, "indices");
  const int r = data.rank();
  if (r == 0) ctx.fail("cannot scatter into a scalar");
  const int axis = normalizeAxis(ctx, ctx.getInt("axis", 0), r);
  ScatterTarget t = scatterTarget(ctx, data);
  // The updates have the data's shape with the scattered axis replaced by the whole shape of
  // indices. Data [4, 5] with indices [3] and axis 0 needs updates [3, 5]; with axis 1 it needs
  // [4, 3].
  Shape want(data.shape.begin(), data.shape.begin() + axis);
  want.insert(want.end(), idx.shape.begin(), idx.shape.end());
  want.insert(want.end(), data.shape.begin() + axis + 1, data.shape.end());
  expectUpdatesShape(ctx, t.updates, want);
  const std::int64_t outer = product(data.shape, 0, axis), d = data.shape[axis];
  const std::int64_t inner = product(data.shape, axis + 1, r), picks = idx.count();
  std::vector<std::int64_t> rows(static_cast<std::size_t>(picks));
  // The same rows apply to each outer step, so a bad index fails before any element is combined.
  for (std::int64_t j = 0; j < picks; ++j) rows[j] = resolveIndex(ctx, idx.i()[j], d);
  for (std::int64_t o = 0; o < outer; ++o) {
    for (std::int64_t j = 0; j < picks; ++j) {
      for (std::int64_t i = 0; i < inner; ++i) {
        // The destination steps by d and the source by picks. For data [2, 4], axis 1 and rows {3,
        // 0}, the pair o = 1, j = 0 combines update 1 * 2 + 0 = 2 into element 1 * 4 + 3 = 7.
        apply(ctx, t, (o * d + rows[j]) * inner + i, (o * picks + j) * inner + i);
      }
    }
  }
  ctx.setOutput(0, std::move(t.out));
}

void scatterAlongAxisKernel(OpContext& ctx) {
  const Tensor& data = ctx.in("data");
  Tensor idx = indicesOf(ctx, "indices");
  AxisLanes l = alongAxis(ctx, data, idx);
  ScatterTarget t = scatterTarget(ctx, data);
  // There is one update per index, so an update and its index share the flat position at + i.
  expectUpdatesShape(ctx, t.updates, idx.shape);
  for (std::int64_t o = 0; o < l.outer; ++o) {
    // j runs upward, so when several indices in a lane name the same element their updates apply
    // in that order and "update" keeps the last one.
    for (std::int64_t j = 0; j < l.picks; ++j) {
      const std::int64_t at = (o * l.picks + j) * l.inner;
      for (std::int64_t i = 0; i < l.inner; ++i) {
        std::int64_t v = resolveIndex(ctx, idx.i()[at + i], l.d);
        apply(ctx, t, (o * l.d + v) * l.inner + i, at + i);
      }
    }
  }
  ctx.setOutput(0, std::move(t.out));
}

void scatterNdKernel(OpContext& ctx) {
  const Tensor& data = ctx.in("data");
  Tensor idx = indicesOf(ctx, "indices");
  NdIndex nd = resolveNd(ctx, data, idx);
  ScatterTarget t = scatterTarget(ctx, data);
  Shape want(idx.shape.begin(), idx.shape.end() - 1);
  // One block per tuple: indices [7, 2] into data [4, 5, 6] need updates [7, 6].
  want.insert(want.end(), data.shape.begin() + nd.batchDims + nd.depth, data.shape.end());
  expectUpdatesShape(ctx, t.updates, want);
  const std::int64_t perBatch = product(data.shape, nd.batchDims, data.shape.size());
  for (std::int64_t bi = 0; bi < nd.batch; ++bi) {
    // k runs over this batch's share of the tuples. nd.at[k] is relative to the batch, so bi *
    // perBatch is added for the data, while the updates are addressed by k directly.
    for (std::int64_t k = bi * nd.tuples; k < (bi + 1) * nd.tuples; ++k) {
      for (std::int64_t e = 0; e < nd.block; ++e) {
        apply(ctx, t, bi * perBatch + nd.at[k] + e, k * nd.block + e);
      }
    }
  }
  ctx.setOutput(0, std::move(t.out));
}

// ---- slices, masks and reversals ------------------------------------------------------

void sliceUpdateKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  const Tensor& update0 = ctx.in("update");
  SliceWindow win = resolveSliceByIndex(ctx, x.shape);
  // The update may have either the slice's result shape or its per-axis counts. The loop below
  // takes its elements in flat order, so its exact shape no longer matters after this check.
  if (update0.shape != win.resultShape && update0.shape != win.counts) {
    ctx.fail("update has shape " + shapeText(update0.shape) + " but the slice has shape " +
             shapeText(win.resultShape));
  }
  Tensor update = x.holdsFloats() ? update0.asFloats() : update0.asInts();
  Tensor res = Tensor::make(x.dtype, x.shape);
  std::memcpy(res.data, x.data, static_cast<std::size_t>(x.count()) * sizeof(Word));
  const std::int64_t n = update.count();
  const int r = static_cast<int>(win.counts.size());
  std::vector<std::int64_t> pos(r, 0);
  std::int64_t off = win.base;
  // Walks the window like an odometer, keeping the offset up to date instead of recomputing it.
  // With base 1, counts [2, 3] and strides {8, 2}, it visits 1, 3, 5, 9, 11, 13.
  for (std::int64_t j = 0; j < n; ++j) {
    words(res)[off] = words(update)[j];
    for (int k = r - 1; k >= 0; --k) {
      off += win.strides[k];
      if (++pos[k] < win.counts[k]) break;
      // Undoes the full run along an axis that has wrapped before the next outer axis advances. In
      // the example above, 5 steps to 7, drops by 6 to 1, and then the outer stride takes it to 9.
      off -= win.strides[k] * win.counts[k];
      pos[k] = 0;
    }
  }
  ctx.setOutput(0, std::move(res));
}

// Keeps element (m, n) of each innermost matrix when m - n <= lower and n - m <= upper (a
// negative bound keeping its whole triangle); zeroes the rest.
void bandPartKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  if (x.rank() < 2) ctx.fail("band_part needs a tensor of rank 2 or more");
  const std::int64_t lower = ctx.getInt("lower", -1), upper = ctx.getInt("upper", -1);
  const std::int64_t rows = x.shape[x.rank() - 2], cols = x.shape[x.rank() - 1];
  // The rank check above keeps size() - 2 from wrapping, as it is unsigned. At rank 2 the range is
  // empty and there is one matrix.
  const std::int64_t mats = product(x.shape, 0, x.shape.size() - 2);
  Tensor res = Tensor::make(x.dtype, x.shape);
  const Word* src = words(x);
  Word* dst = words(res);
  for (std::int64_t b = 0; b < mats; ++b) {
    for (std::int64_t m = 0; m < rows; ++m) {
      for (std::int64_t n = 0; n < cols; ++n) {
        const std::int64_t at = (b * rows + m) * cols + n;
        // With lower 0 and upper 1, (1, 0) is zeroed since m - n = 1 exceeds 0, (0, 1) is kept,
        // and (0, 2) is zeroed since n - m = 2 exceeds 1. The defaults of -1 keep the whole
        // matrix.
        const bool keep = (lower < 0 || m - n <= lower) && (upper < 0 || n - m <= upper);
        dst[at] = keep ? src[at] : 0;  // 0 is zero for float and int storage alike
      }
    }
  }
  ctx.setOutput(0, std::move(res));
}

void reverseKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  const int r = x.rank();
  // Without `axes` every axis starts flipped; with it none does, so an empty list reverses
  // nothing.
  std::vector<bool> flip(r, !ctx.has("axes"));
  if (ctx.has("axes")) {
    // Each listed axis flips once more, so an axis listed twice comes back unchanged.
    for (auto a : ctx.getInts("axes")) {
      const int k = normalizeAxis(ctx, a, r);
      flip[k] = !flip[k];
    }
  }
  auto st = stridesOf(x.shape);
  std::int64_t base = 0;
  for (int k = 0; k < r; ++k) {
    // An empty axis is skipped because shape - 1 would be -1 and move the base before the start of
    // the data.
    if (!flip[k] || x.shape[k] == 0) continue;
    // Reversal needs no loop of its own: the read starts at the last element of the axis and steps
    // backwards. Shape [2, 3] flipped on axis 1 has base 2 and strides {3, -1}, reading 2, 1, 0,
    // 5, 4, 3.
    base += (x.shape[k] - 1) * st[k];
    st[k] = -st[k];
  }
  ctx.setOutput(0, stridedGather(x, x.shape, st, base));
}

// Along `seq_axis`, reverses the first lengths[b] elements of batch b (`batch_axis`).
void reverseSequenceKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  Tensor lengths = indicesOf(ctx, "lengths");
  const int r = x.rank();
  if (r < 2) ctx.fail("reverse_sequence needs a tensor of rank 2 or more");
  const int seq = normalizeAxis(ctx, ctx.getInt("seq_axis", 0), r);
  const int batch = normalizeAxis(ctx, ctx.getInt("batch_axis", 0), r);
  // Both axes default to 0, so a model that gives neither of them stops here.
  if (seq == batch) ctx.fail("seq_axis and batch_axis must differ");
  if (lengths.rank() != 1 || lengths.shape[0] != x.shape[batch]) {
    ctx.fail("lengths must hold one value per batch entry (" + std::to_string(x.shape[batch]) +
             ")");
  }
  // All lengths are checked before anything is copied. A length beyond the axis would make the
  // mirrored read below land in other data.
  for (std::int64_t b = 0; b < x.shape[batch]; ++b) {
    const std::int64_t len = lengths.i()[b];
    if (len < 0 || len > x.shape[seq]) {
      ctx.fail("length " + std::to_string(len) + " is outside [0, " + std::to_string(x.shape[seq]) +
               "]");
    }
  }
  Tensor res = Tensor::make(x.dtype, x.shape);
  const auto st = stridesOf(x.shape);
  const std::int64_t n = x.count();
  const Word* src = words(x);
  Word* dst = words(res);
  for (std::int64_t j = 0; j < n; ++j) {
    // Recovers a coordinate from the flat position: dividing by the stride drops the inner axes
    // and the remainder drops the outer ones. An empty tensor never enters the loop, so neither
    // size is zero here.
    const std::int64_t s = (j / st[seq]) % x.shape[seq];
    const std::int64_t b = (j / st[batch]) % x.shape[batch];
    const std::int64_t len = lengths.i()[b];
    // Position s reads from len - 1 - s, a move of len - 1 - 2s steps. With len 4, s = 1 moves +1
    // to 2 and s = 3 moves -3 to 0. Positions at or past the length are copied as they are.
    dst[j] = s < len ? src[j + (len - 1 - 2 * s) * st[seq]] : src[j];
  }
  ctx.setOutput(0, std::move(res));
}

// output[…, w, s, …] = x[…, w·stride + s, …]: a window axis and a size axis replace `axis`.
void slidingWindowsKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  const int r = x.rank();
  if (r == 0) ctx.fail("sliding_windows needs a tensor");
  const int axis = normalizeAxis(ctx, ctx.getInt("axis", 0), r);
  const std::int64_t size = ctx.getInt("size", 1), stride = ctx.getInt("stride", 1);
  const std::int64_t d = x.shape[axis];
  // Requiring size <= d guarantees at least one window, and with size >= 1 it also turns away an
  // empty axis.
  if (size < 1 || size > d) {
    ctx.fail("window size " + std::to_string(size) + " must be between 1 and the axis size " +
             std::to_string(d));
  }
  if (stride < 1) ctx.fail("stride must be positive");
  const auto st = stridesOf(x.shape);
  Shape out;
  std::vector<std::int64_t> src;
  for (int k = 0; k < r; ++k) {
    if (k == axis) {
      // Only full windows count. With d 7, size 3 and stride 2 there are 4 / 2 + 1 = 3 windows,
      // starting at 0, 2 and 4; with d 8 there are still 3, and the last element belongs to none.
      out.push_back((d - size) / stride + 1);
      // Both new axes step along the same axis of x, the first by whole strides and the second by
      // single elements. Overlapping windows simply read the same elements again.
      src.push_back(st[k] * stride);
      out.push_back(size);
      src.push_back(st[k]);
    } else {
      out.push_back(x.shape[k]);
      src.push_back(st[k]);
    }
  }
  ctx.setOutput(0, stridedGather(x, out, src, 0));
}

// ---- block rearrangements of [n, c, h, w] tensors --------------------------------------

struct Nchw {
  // The braced return in nchwOf fills these by position, so the order of the fields matters. For
  // [2, 3, 4, 5] the strides are sn 60, sc 20, sh 5 and sw 1.
  std::int64_t n, c, h, w;
  std::int64_t sn, sc, sh, sw;  // element strides
};

Nchw nchwOf(const OpContext& ctx, const Tensor& x) {
  if (x.rank() != 4) ctx.fail("x must have rank 4 ([n, c, h, w]), not " + std::to_string(x.rank()));
  return {x.shape[0],
          x.shape[1],
          x.shape[2],
          x.shape[3],
          x.shape[1] * x.shape[2] * x.shape[3],
          x.shape[2] * x.shape[3],
          x.shape[3],
          1};
}

std::int64_t factorOf(const OpContext& ctx, const char* name) {
  // A missing factor reads as 0 and fails like any other non-positive one, so callers can divide
  // by the result.
  const std::int64_t f = ctx.getInt(name, 0);
  if (f < 1) ctx.fail(std::string(name) + " must be positive");
  return f;
}

// The six-axis view each rearrangement reads, then the four-axis shape it produces.
void rearrange(OpContext& ctx, const Tensor& x, const Shape& view,
               const std::vector<std::int64_t>& strides, const Shape& out) {
  // The gather lays elements out in the row-major order of the view, and the reshape then only
  // merges neighbouring axes. The view must therefore list its axes in output order and hold as
  // many elements as `out`.
  ctx.setOutput(0, stridedGather(x, view, strides, 0).reshaped(out));
}

// output[n, (i·b + j)·c + k, y, z] = x[n, k, y·b + i, z·b + j]
void spaceToDepthKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  Nchw t = nchwOf(ctx, x);
  const std::int64_t b = factorOf(ctx, "block_size");
  if (t.h % b || t.w % b) ctx.fail("height and width must be multiples of block_size");
  // Splits height into (y, i) and width into (z, j), then puts i and j ahead of the channels. For
  // x [1, 1, 4, 4] and b = 2, output channel 1 has i = 0, j = 1 and reads elements 1, 3, 9 and 11.
  rearrange(ctx, x, {t.n, b, b, t.c, t.h / b, t.w / b},
            {t.sn, t.sh, t.sw, t.sc, t.sh * b, t.sw * b}, {t.n, t.c * b * b, t.h / b, t.w / b});
}

// The inverse of space_to_depth: output[n, k, y·b + i, z·b + j] = x[n, (i·b + j)·c' + k, y, z].
void depthToSpaceKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  Nchw t = nchwOf(ctx, x);
  const std::int64_t b = factorOf(ctx, "block_size");
  if (t.c % (b * b)) ctx.fail("channels must be a multiple of block_size squared");
  const std::int64_t c = t.c / (b * b);
  // One step in j skips c channels and one in i skips b * c. With 8 channels and b = 2, c is 2,
  // and i = 1, j = 0, k = 1 reads channel (2 + 0) * 2 + 1 = 5.
  rearrange(ctx, x, {t.n, c, t.h, b, t.w, b}, {t.sn, t.sc, t.sh, t.sc * b * c, t.sw, t.sc * c},
            {t.n, c, t.h * b, t.w * b});
}

// output[n, k, y·f + i, z·f + j] = x[n, k·f² + i·f + j, y, z]
void pixelShuffleKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  Nchw t = nchwOf(ctx, x);
  const std::int64_t f = factorOf(ctx, "upscale_factor");
  if (t.c % (f * f)) ctx.fail("channels must be a multiple of upscale_factor squared");
  const std::int64_t c = t.c / (f * f);
  // Unlike depth_to_space, the f * f offsets of one output channel are adjacent input channels.
  // With 8 channels and f = 2, k = 1, i = 1, j = 0 reads channel 4 + 2 + 0 = 6, so the two kernels
  // can't stand in for each other once c exceeds 1.
  rearrange(ctx, x, {t.n, c, t.h, f, t.w, f}, {t.sn, t.sc * f * f, t.sh, t.sc * f, t.sw, t.sc},
            {t.n, c, t.h * f, t.w * f});
}

// The inverse of pixel_shuffle: output[n, k·f² + i·f + j, y, z] = x[n, k, y·f + i, z·f + j].
void pixelUnshuffleKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  Nchw t = nchwOf(ctx, x);
  const std::int64_t f = factorOf(ctx, "downscale_factor");
  if (t.h % f || t.w % f) ctx.fail("height and width must be multiples of downscale_factor");
  // The channel axis comes before the two offset axes in the view, which puts the offsets of one
  // channel side by side. space_to_depth places it after them.
  rearrange(ctx, x, {t.n, t.c, f, f, t.h / f, t.w / f},
            {t.sn, t.sc, t.sh, t.sw, t.sh * f, t.sw * f}, {t.n, t.c * f * f, t.h / f, t.w / f});
}

struct Block2d {
  std::int64_t bh, bw;
  std::int64_t top, bottom, left, right;  // paddings or crops
};

Block2d block2dOf(const OpContext& ctx, const char* edges) {
  auto shape = ctx.getInts("block_shape");
  const Tensor& e = ctx.in(edges);
  if (shape.size() != 2) ctx.fail("block_shape must hold two values");
  // The four values are read in row-major order: the first row is top and bottom, the second left
  // and right.
  if (e.count() != 4 || e.holdsFloats()) ctx.fail(std::string(edges) + " must be a [2, 2] array");
  Block2d b{shape[0], shape[1], e.i()[0], e.i()[1], e.i()[2], e.i()[3]};
  // Both callers divide by bh and bw, so zero has to be ruled out here.
  if (b.bh < 1 || b.bw < 1) ctx.fail("block_shape must be positive");
  if (b.top < 0 || b.bottom < 0 || b.left < 0 || b.right < 0)
    ctx.fail(std::string(edges) + " must not be negative");
  return b;
}

// Pads the spatial axes, then moves each (i, j) offset of a block into the batch:
// output[(i·bw + j)·n + m, k, y, z] = padded[m, k, y·bh + i, z·bw + j].
void spaceToBatchKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  Nchw t = nchwOf(ctx, x);
  Block2d b = block2dOf(ctx, "paddings");
  // With h 3, top 1, bottom 0 and bh 2, the padded height is 4 and the output height 2.
  const std::int64_t ph = t.h + b.top + b.bottom, pw = t.w + b.left + b.right;
  if (ph % b.bh || pw % b.bw) ctx.fail("padded height and width must be multiples of the block");
  const std::int64_t oh = ph / b.bh, ow = pw / b.bw;
  Tensor res = Tensor::make(x.dtype, {b.bh * b.bw * t.n, t.c, oh, ow});
  const Word* src = words(x);
  Word* dst = words(res);
  // The loops run in the output's memory order, with i, j and m together forming the batch axis,
  // because dst just advances by one element. Reordering them would scramble the result.
  for (std::int64_t i = 0; i < b.bh; ++i) {
    for (std::int64_t j = 0; j < b.bw; ++j) {
      for (std::int64_t m = 0; m < t.n; ++m) {
        for (std::int64_t k = 0; k < t.c; ++k) {
          for (std::int64_t y = 0; y < oh; ++y) {
            // The padding is never materialised: a padded position is mapped back to x, and one
            // that falls outside reads as zero. With bh 2 and top 1, i = 0 gives sy = -1 for y =
            // 0, which is padding, and sy = 1 for y = 1.
            const std::int64_t sy = y * b.bh + i - b.top;
            for (std::int64_t z = 0; z < ow; ++z) {
              const std::int64_t sz = z * b.bw + j - b.left;
              const bool inside = sy >= 0 && sy < t.h && sz >= 0 && sz < t.w;
              *dst++ = inside ? src[m * t.sn + k * t.sc + sy * t.sh + sz] : 0;
            }
          }
        }
      }
    }
  }
  ctx.setOutput(0, std::move(res));
}

// The inverse of space_to_batch, then crops the spatial axes.
void batchToSpaceKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  Nchw t = nchwOf(ctx, x);
  Block2d b = block2dOf(ctx, "crops");
  if (t.n % (b.bh * b.bw)) ctx.fail("the batch must be a multiple of the block size");
  const std::int64_t n = t.n / (b.bh * b.bw);
  // Crops may remove everything, giving an empty output, but not more. With h 2, bh 2, top 1 and
  // bottom 0 the output height is 3.
  const std::int64_t oh = t.h * b.bh - b.top - b.bottom, ow = t.w * b.bw - b.left - b.right;
  if (oh < 0 || ow < 0) ctx.fail("crops are larger than the output");
  Tensor res = Tensor::make(x.dtype, {n, t.c, oh, ow});
  const Word* src = words(x);
  Word* dst = words(res);
  for (std::int64_t m = 0; m < n; ++m) {
    for (std::int64_t k = 0; k < t.c; ++k) {
      for (std::int64_t y = 0; y < oh; ++y) {
        // Adding the crop back gives the row in the uncropped result; its remainder picks the
        // block offset and its quotient the input row. With bh 2 and top 1, y = 0 gives py = 1, i
        // = 1, sy = 0. The crops aren't negative, so sy stays below h.
        const std::int64_t py = y + b.top, i = py % b.bh, sy = py / b.bh;
        for (std::int64_t z = 0; z < ow; ++z) {
          const std::int64_t pz = z + b.left, j = pz % b.bw, sz = pz / b.bw;
          // Uses the batch order that space_to_batch writes. With bw 2 and n 3, i = 1, j = 0, m =
          // 2 comes from batch entry (2 + 0) * 3 + 2 = 8.
          const std::int64_t sb = (i * b.bw + j) * n + m;
          *dst++ = src[sb * t.sn + k * t.sc + sy * t.sh + sz];
        }
      }
    }
  }
  ctx.setOutput(0, std::move(res));
}

// Removes crop_height[0] rows from the top and crop_height[1] from the bottom of the last two
// axes, and likewise crop_width columns.
void cropKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  const int r = x.rank();
  if (r < 3) ctx.fail("crop needs a tensor of rank 3 or more");
  auto ch = ctx.getInts("crop_height"), cw = ctx.getInts("crop_width");
  if (ch.size() != 2 || cw.size() != 2) ctx.fail("crop_height and crop_width hold two values");
  Shape out = x.shape;
  const std::int64_t crops[2][2] = {{ch[0], ch[1]}, {cw[0], cw[1]}};
  std::int64_t base = 0;
  const auto st = stridesOf(x.shape);
  // a = 0 handles the height and a = 1 the width, on the last two axes.
  for (int a = 0; a < 2; ++a) {
    const int k = r - 2 + a;
    if (crops[a][0] < 0 || crops[a][1] < 0 || crops[a][0] + crops[a][1] > x.shape[k])
      ctx.fail("crop amounts do not fit an axis of size " + std::to_string(x.shape[k]));
    // Cropping changes only the sizes and the starting offset, not the strides. Shape [1, 5, 6]
    // with crop_height {1, 2} and crop_width {2, 0} becomes [1, 2, 4] with base 1 * 6 + 2 = 8.
    out[k] = x.shape[k] - crops[a][0] - crops[a][1];
    base += crops[a][0] * st[k];
  }
  ctx.setOutput(0, stridedGather(x, out, st, base));
}

// ---- values made from indices ---------------------------------------------------------

void oneHotKernel(OpContext& ctx) {
  Tensor idx = indicesOf(ctx, "indices");
  const std::int64_t depth = ctx.getInt("one_hot_vector_size", 0);
  if (depth < 0) ctx.fail("one_hot_vector_size must not be negative");
  const int r = idx.rank();
  std::int64_t axis = ctx.getInt("axis", -1);
  // The new axis can also go after the last one, so there are r + 1 places and the range is [-r -
  // 1, r]. -1 becomes r, which appends it.
  if (axis < -r - 1 || axis > r) ctx.fail("axis " + std::to_string(axis) + " is out of range");
  if (axis < 0) axis += r + 1;
  const Tensor* on = ctx.opt("on_value");
  const Tensor* off = ctx.opt("off_value");
  // One float value makes the whole result float; with neither value given the result is int32
  // ones and zeros.
  const bool floats = (on && on->holdsFloats()) || (off && off->holdsFloats());
  Shape out = idx.shape;
  out.insert(out.begin() + axis, depth);
  Tensor res = Tensor::make(floats ? DType::fp32 : DType::int32, out);
  // The new axis goes in front of index axis `axis`, so that axis belongs to `inner`.
  const std::int64_t outer = product(idx.shape, 0, axis);
  const std::int64_t inner = product(idx.shape, axis, idx.shape.size());
  auto fill = [&](auto* dst, auto onValue, auto offValue) {
    // Everything starts as the off value, then one element per index is set. Indices {1, 0, 2}
    // with depth 3 and axis -1 set elements 1, 3 and 8.
    std::fill(dst, dst + res.count(), offValue);
    for (std::int64_t o = 0; o < outer; ++o) {
      for (std::int64_t i = 0; i < inner; ++i) {
        const std::int64_t v = idx.i()[o * inner + i];
        // Negative values aren't counted from the end here, unlike in resolveIndex. With depth 0
        // any index at all fails.
        if (v < 0 || v >= depth) {
          ctx.fail("index " + std::to_string(v) + " is outside [0, " + std::to_string(depth) + ")");
        }
        dst[(o * depth + v) * inner + i] = onValue;
      }
    }
  };
  if (floats) {
    // at() is used here because one of the two values may hold integers while the other holds
    // floats.
    fill(res.f(), on ? static_cast<float>(on->at(0)) : 1.0f,
         off ? static_cast<float>(off->at(0)) : 0.0f);
  } else {
    fill(res.i(), on ? on->i()[0] : 1, off ? off->i()[0] : 0);
  }
  ctx.setOutput(0, std::move(res));
}

// The coordinates of each non-zero element, in row-major order: [count, rank].
void nonZeroKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  const std::int64_t n = x.count();
  const int r = x.rank();
  // The output's first size is the number of matches, so the positions are collected before it can
  // be allocated.
  std::vector<std::int64_t> found;
  for (std::int64_t j = 0; j < n; ++j) {
    if (x.at(j) != 0) found.push_back(j);
  }
  Tensor res = Tensor::make(DType::int32, {static_cast<std::int64_t>(found.size()), r});
  const auto st = stridesOf(x.shape);
  for (std::size_t f = 0; f < found.size(); ++f) {
    for (int k = 0; k < r; ++k) {
      // For shape [2, 3], flat position 5 becomes (5 / 3) % 2 = 1 and (5 / 1) % 3 = 2. An empty x
      // finds nothing, so there is no remainder by zero.
      res.i()[f * r + k] = static_cast<std::int32_t>((found[f] / st[k]) % x.shape[k]);
    }
  }
  ctx.setOutput(0, std::move(res));
}

// ---- shapes taken from other tensors --------------------------------------------------

void flatten2dKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  const int r = x.rank();
  std::int64_t axis = ctx.getInt("axis", 1);
  // An axis equal to the rank is allowed and gives [count, 1], while 0 gives [1, count]. For [2,
  // 3, 4], 1 gives [2, 12] and -1 becomes 2, giving [6, 4].
  if (axis < -r || axis > r) ctx.fail("axis " + std::to_string(axis) + " is out of range");
  if (axis < 0) axis += r;
  const std::size_t a = static_cast<std::size_t>(axis);
  ctx.setOutput(0, x.reshaped({product(x.shape, 0, a), product(x.shape, a, x.shape.size())}));
}

void reshapeLikeKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  auto refs = ctx.list("ref_tensors");
  auto begins = ctx.getInts("begins"), ends = ctx.getInts("ends");
  auto masks = ctx.getInts("end_masks");
  if (begins.size() != refs.size() || ends.size() != refs.size() || masks.size() != refs.size())
    ctx.fail("ref_tensors, begins, ends and end_masks must have the same length");
  Shape out;
  for (std::size_t k = 0; k < refs.size(); ++k) {
    const Shape& s = refs[k]->shape;
    const std::int64_t r = static_cast<std::int64_t>(s.size());
    // Only a set mask means "to the end". An end of 0 without one stays 0 and selects no axes when
    // begin is 0.
    std::int64_t b = begins[k], e = masks[k] ? r : ends[k];
    if (b < 0) b += r;
    if (e < 0) e += r;
    // b > e also catches an end that is still negative, since b is known to be at least 0 by then.
    if (b < 0 || e > r || b > e) ctx.fail("a begin/end pair is outside its reference's rank");
    // The selected pieces are joined in the order of the references. Axes 1 to 3 of [2, 3, 4]
    // followed by 0 to 1 of [5, 6] give [3, 4, 5]; a pair with begin equal to end adds nothing.
    out.insert(out.end(), s.begin() + b, s.begin() + e);
  }
  if (shapeCount(out) != x.count())
    ctx.fail("shape " + shapeText(out) + " does not hold the " + std::to_string(x.count()) +
             " elements of x");
  ctx.setOutput(0, x.reshaped(out));
}

void fillLikeKernel(OpContext& ctx) {
  const Tensor& ref = ctx.in("ref_tensor");
  const Tensor* v = ctx.opt("value");
  if (v && v->count() != 1) ctx.fail("value must be one number");
  // A missing value means float zeros. The integer branch below can therefore read v without
  // testing it, as it is reached only when v is present.
  const bool floats = !v || v->holdsFloats();
  Tensor res = Tensor::make(floats ? DType::fp32 : DType::int32, ref.shape);
  const std::int64_t n = res.count();
  if (floats)
    std::fill(res.f(), res.f() + n, v ? v->f()[0] : 0.0f);
  else
    std::fill(res.i(), res.i() + n, v->i()[0]);
  ctx.setOutput(0, std::move(res));
}

}  // namespace

// Appends to the caller's list and leaves existing entries alone. The kernels have internal
// linkage, so this table is what makes them reachable from outside. The strings must match the
// names the kernels and their helpers ask the context for.
void registerIndexingOps(std::vector<OpSpec>& ops) {
  ops.push_back(
      {"gather", {"x", "indices"}, {"axis", "batch_dims", "validate_indices"}, 1, 1, gatherKernel});
  // validate_indices is listed with the gathers and scatters because resolveIndex reads it, though
  // none of their kernels mentions it.
  ops.push_back({"gather_along_axis",
                 {"x", "indices"},
                 {"axis", "validate_indices"},
                 1,
                 1,
                 gatherAlongAxisKernel});
  ops.push_back(
      {"gather_nd", {"x", "indices"}, {"batch_dims", "validate_indices"}, 1, 1, gatherNdKernel});
  ops.push_back({"scatter",
                 {"data", "indices", "updates"},
                 {"axis", "mode", "validate_indices"},
                 1,
                 1,
                 scatterKernel});
  ops.push_back({"scatter_along_axis",
                 {"data", "indices", "updates"},
                 {"axis", "mode", "validate_indices"},
                 1,
                 1,
                 scatterAlongAxisKernel});
  ops.push_back({"scatter_nd",
                 {"data", "indices", "updates"},
                 {"mode", "validate_indices"},
                 1,
                 1,
                 scatterNdKernel});
  // sliceUpdateKernel itself names only x and update; it passes the context to resolveSliceByIndex
  // to work out the window.
  ops.push_back({"slice_update",
                 {"x", "update", "begin", "end"},
                 {"stride", "begin_mask", "end_mask", "squeeze_mask"},
                 1,
                 1,
                 sliceUpdateKernel});
  ops.push_back({"band_part", {"x"}, {"lower", "upper"}, 1, 1, bandPartKernel});
  ops.push_back({"reverse", {"x"}, {"axes"}, 1, 1, reverseKernel});
  ops.push_back({"reverse_sequence",
                 {"x", "lengths"},
                 {"seq_axis", "batch_axis"},
                 1,
                 1,
                 reverseSequenceKernel});
  ops.push_back({"sliding_windows", {"x", "axis", "size"}, {"stride"}, 1, 1, slidingWindowsKernel});
  ops.push_back({"space_to_depth", {"x", "block_size"}, {}, 1, 1, spaceToDepthKernel});
  ops.push_back({"depth_to_space", {"x", "block_size"}, {}, 1, 1, depthToSpaceKernel});
  ops.push_back({"pixel_shuffle", {"x", "upscale_factor"}, {}, 1, 1, pixelShuffleKernel});
  ops.push_back({"pixel_unshuffle", {"x", "downscale_factor"}, {}, 1, 1, pixelUnshuffleKernel});
  ops.push_back({"space_to_batch", {"x", "block_shape", "paddings"}, {}, 1, 1, spaceToBatchKernel});
  ops.push_back({"batch_to_space", {"x", "block_shape", "crops"}, {}, 1, 1, batchToSpaceKernel});
  ops.push_back({"crop", {"x", "crop_height", "crop_width"}, {}, 1, 1, cropKernel});
  ops.push_back({"one_hot",
                 {"indices", "one_hot_vector_size"},
                 {"axis", "on_value", "off_value"},
                 1,
                 1,
                 oneHotKernel});
  ops.push_back({"non_zero", {"x"}, {}, 1, 1, nonZeroKernel});
  ops.push_back({"flatten2d", {"x"}, {"axis"}, 1, 1, flatten2dKernel});
  ops.push_back({"reshape_like",
                 {"x", "ref_tensors", "begins", "ends", "end_masks"},
                 {},
                 1,
                 1,
                 reshapeLikeKernel});
  ops.push_back({"fill_like", {"ref_tensor"}, {"value"}, 1, 1, fillLikeKernel});
}

}  // namespace coreml::mil
