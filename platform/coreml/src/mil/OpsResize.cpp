// Resizing of the trailing dimensions by nearest neighbour or (bi)linear sampling. Every
// variant resamples one dimension at a time: for linear sampling that is the same as sampling
// all of them at once.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "mil/OpsCommon.h"

namespace coreml::mil {

namespace {

// Where output position i samples the input, as a coordinate in [0, in - 1].
enum class Grid { alignCorners, strictAlignCorners, asymmetric, offsetCorners, halfPixel };

// Names match exactly, case included. No return follows the last line, so the function depends on
// ctx.fail not coming back.
Grid gridFromSamplingMode(const OpContext& ctx, const std::string& mode) {
  if (mode == "DEFAULT") return Grid::asymmetric;
  if (mode == "ALIGN_CORNERS") return Grid::alignCorners;
  if (mode == "STRICT_ALIGN_CORNERS") return Grid::strictAlignCorners;
  if (mode == "OFFSET_CORNERS") return Grid::offsetCorners;
  if (mode == "UNALIGN_CORNERS") return Grid::halfPixel;
  ctx.fail("unknown sampling_mode \"" + mode + "\"");
}

// The result is clamped to the input, so callers can index with its floor without a check of their
// own. For in = 4 and out = 8, halfPixel puts i = 0 at -0.25, clamped to 0, and i = 7 at 3.25,
// clamped to 3. The size in must be at least 1, which runPlans ensures.
double gridPoint(Grid grid, std::int64_t i, std::int64_t in, std::int64_t out) {
  const double n = static_cast<double>(in), m = static_cast<double>(out);
  double g = 0;
  switch (grid) {
    case Grid::alignCorners:
      // A single output would divide by m - 1 = 0. It takes the middle of the input instead: for
      // in = 5, position 2.
      g = out == 1 ? (n - 1) / 2 : i * (n - 1) / (m - 1);
      break;
    case Grid::strictAlignCorners:
      // Differs from alignCorners only for a single output, which samples position 0 and not the
      // middle.
      g = out == 1 ? 0 : i * (n - 1) / (m - 1);
      break;
    case Grid::asymmetric:
      g = i * n / m;
      break;
    case Grid::offsetCorners: {
      // Samples sit in the middle of out equal steps. For in = 5 and out = 4 the step is 1 and the
      // points are 0.5, 1.5, 2.5 and 3.5. The floor of 1 keeps the step above zero for in = 1,
      // where the final clamp brings each point back to 0.
      const double delta = std::max(1.0, n - 1) / m;
      g = 0.5 * delta + i * delta;
      break;
    }
    case Grid::halfPixel:
      g = (i + 0.5) * n / m - 0.5;
      break;
  }
  return std::min(n - 1, std::max(0.0, g));
}

// The two input positions and the weight of the second for each output position.
struct Taps {
  // The three vectors are indexed by output position and have equal length. The positions lie in
  // [0, in - 1], which lets resampleAxis read without bounds checks.
  std::vector<std::int64_t> lo, hi;
  std::vector<float> frac;
};

// nearestScaled takes input position floor(i / scale) whatever the grid.
enum class Interp { linear, nearestFloor, nearestRound, nearestScaled };

// How one dimension is resampled.
struct AxisPlan {
  int axis;
  std::int64_t out;
  // Not consulted for nearestScaled, which works from scale alone; scale in turn matters only to
  // that mode.
  Grid grid = Grid::asymmetric;
  Interp interp = Interp::linear;
  double scale = 1;
};

// Builds the table once per axis, so that resampleAxis can reuse it for each outer slice. A linear
// point g = 1.25 gives lo = 1, hi = 2 and a weight of 0.25 for hi.
Taps taps(const AxisPlan& plan, std::int64_t in) {
  const std::int64_t out = plan.out;
  const Interp interp = plan.interp;
  Taps t;
  for (std::int64_t i = 0; i < out; ++i) {
    const double g = interp == Interp::nearestScaled ? std::floor(i / plan.scale)
                                                     : gridPoint(plan.grid, i, in, out);
    std::int64_t lo = 0, hi = 0;
    float frac = 0;
    if (interp == Interp::linear) {
      lo = static_cast<std::int64_t>(std::floor(g));
      // At the last input position lo + 1 would run past the end. There hi falls back to in - 1
      // and the weight is 0.
      hi = std::min(lo + 1, in - 1);
      frac = static_cast<float>(g - lo);
    } else {
      // Both taps coincide and frac stays 0, which marks the position as a plain copy. Rounding
      // sends halves up: g = 1.5 takes position 2. The cap matters for nearestScaled, whose
      // quotient has not been through the clamp in gridPoint.
      lo = hi = std::min(in - 1, static_cast<std::int64_t>(
                                     std::floor(interp == Interp::nearestRound ? g + 0.5 : g)));
    }
    t.lo.push_back(lo);
    t.hi.push_back(hi);
    t.frac.push_back(frac);
  }
  return t;
}

// Resamples dimension `axis` of `x` to `out` positions. Positions taken whole are copied
// bit for bit, so that nearest-neighbour sampling keeps integers exact.
Tensor resampleAxis(const Tensor& x, int axis, std::int64_t out, const Taps& t) {
  // The tensor is treated as [outer, in, inner], with the dimensions before and after axis folded
  // together. The table t must have been built for this axis length and for the same out.
  Shape shape = x.shape;
  const std::int64_t in = shape[axis];
  shape[axis] = out;
  std::int64_t outer = 1, inner = 1;
  for (int k = 0; k < axis; ++k) outer *= x.shape[k];
  for (int k = axis + 1; k < x.rank(); ++k) inner *= x.shape[k];
  Tensor r = Tensor::make(x.dtype, shape);
  // Small slices are grouped and large ones stand alone: with out * inner = 1024 the second
  // argument is 4, and from 4096 upwards it is 1. The inner max avoids a division by zero when a
  // slice holds nothing.
  parallelFor(outer, std::max<std::int64_t>(1, 4096 / std::max<std::int64_t>(out * inner, 1)),
              [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t o = begin; o < end; ++o) {
                  const float* src = x.f() + o * in * inner;
                  float* dst = r.f() + o * out * inner;
                  for (std::int64_t i = 0; i < out; ++i) {
                    const float* a = src + t.lo[i] * inner;
                    const float* b = src + t.hi[i] * inner;
                    const float w = t.frac[i];
                    float* d = dst + i * inner;
                    // Nearest-neighbour tables have only zero weights, so integer tensors never
                    // reach the float arithmetic below. For linear sampling the copy also keeps an
                    // infinite neighbour from turning the value into NaN through 0 * inf.
                    if (w == 0) {
                      std::memcpy(d, a, static_cast<std::size_t>(inner) * sizeof(float));
                    } else {
                      for (std::int64_t k = 0; k < inner; ++k) d[k] = a[k] + w * (b[k] - a[k]);
                    }
                  }
                }
              });
  return r;
}

// Sizes are checked for the whole result before any sampling table is built, so that a model
// asking for a huge output fails instead of allocating.
void runPlans(OpContext& ctx, const Tensor& x0, const std::vector<AxisPlan>& plans) {
  Shape final = x0.shape;
  // Going from [4, 100] to [100, 4] passes through [100, 100], more than either end holds, so the
  // final shape alone would be too weak a bound.
  Shape largest = x0.shape;  // every intermediate result fits in this
  for (const auto& p : plans) {
    if (p.out < 1) ctx.fail("resized sizes must be positive");
    if (p.out > tensorElementLimit()) ctx.fail("the resized tensor is too large");
    final[p.axis] = p.out;
    largest[p.axis] = std::max(largest[p.axis], p.out);
  }
  // Counted without overflow: a zero anywhere makes the whole empty.
  const std::int64_t limit = tensorElementLimit();
  std::int64_t count = 1;
  const bool empty = std::find(largest.begin(), largest.end(), 0) != largest.end();
  for (auto d : largest) {
    if (empty) break;
    // Dividing first keeps the product in range: count <= limit / d implies count * d <= limit.
    // The division is sound because shapes with a zero have already left the loop.
    if (count > limit / d) ctx.fail("the resized tensor is too large");
    count *= d;
  }
  // An untouched dimension of 0 makes the result empty, so no table is needed. A resized dimension
  // cannot be the cause, as its new size is at least 1.
  if (shapeCount(final) == 0) {
    ctx.setOutput(0, Tensor::make(x0.dtype, final));
    return;
  }
  // One linear plan is enough to convert the input to floats. With no plans at all this is true,
  // and x passes through unchanged.
  const bool whole = std::all_of(plans.begin(), plans.end(),
                                 [](const AxisPlan& p) { return p.interp != Interp::linear; });
  Tensor x = whole ? x0 : x0.asFloats();
  for (const auto& p : plans) {
    // Only a dimension that is itself being resized from 0 gets here. It has no element to sample
    // from.
    if (x.shape[p.axis] == 0) ctx.fail("cannot resize an empty dimension");
    // Each pass works on the result of the one before, so the table is built from the current size
    // of x, not that of x0.
    x = resampleAxis(x, p.axis, p.out, taps(p, x.shape[p.axis]));
  }
  ctx.setOutput(0, std::move(x));
}

// Guarantees that the r - 2 and r - 1 used by the callers are valid axes.
void requireRank3(const OpContext& ctx, const Tensor& x) {
  if (x.rank() < 3) ctx.fail("x must have rank 3 or more");
}

// Rounds down: a size of 5 scaled by 1.5 gives 7. A size of 3 scaled by 0.25 gives 0 and fails, as
// does any empty dimension.
std::int64_t scaledSize(const OpContext& ctx, std::int64_t in, double scale) {
  // Written as a negated comparison so that NaN fails too.
  if (!(scale > 0) || !std::isfinite(scale)) ctx.fail("scale factors must be positive");
  const double out = std::floor(static_cast<double>(in) * scale);
  // The range is tested while the value is still a double, because converting one that does not
  // fit in an integer is undefined.
  if (out < 1 || out > static_cast<double>(tensorElementLimit()))
    ctx.fail("the scale factor gives an empty or oversized output");
  return static_cast<std::int64_t>(out);
}

// An absent argument counts as size 1, which matters for resize_bilinear, where the target sizes
// are optional.
std::int64_t targetSize(const OpContext& ctx, const char* name) {
  std::int64_t v = ctx.getInt(name, 1);
  if (v < 1) ctx.fail(std::string(name) + " must be positive");
  return v;
}

// Keeps the given scale for sampling instead of the ratio of sizes, since rounding the output size
// down makes them differ. With in = 3 and scale 1.6, out is 4 and position 3 reads floor(3 / 1.6)
// = 1, where the ratio would give floor(2.25) = 2.
void upsampleNearestKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  requireRank3(ctx, x);
  const int r = x.rank();
  std::vector<AxisPlan> plans;
  for (auto [axis, name] :
       {std::pair{r - 2, "scale_factor_height"}, {r - 1, "scale_factor_width"}}) {
    const double scale = ctx.getFloat(name, 1);
    AxisPlan p{axis, scaledSize(ctx, x.shape[axis], scale)};
    p.interp = Interp::nearestScaled;
    p.scale = scale;
    plans.push_back(p);
  }
  runPlans(ctx, x, plans);
}

void resizeNearestKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  requireRank3(ctx, x);
  const int r = x.rank();
  std::vector<AxisPlan> plans;
  for (auto [axis, name] : {std::pair{r - 2, "target_size_height"}, {r - 1, "target_size_width"}}) {
    // Reads floor(i * in / out): going from 4 to 6 positions takes inputs 0, 0, 1, 2, 2, 3.
    plans.push_back({axis, targetSize(ctx, name), Grid::asymmetric, Interp::nearestFloor});
  }
  runPlans(ctx, x, plans);
}

void upsampleBilinearKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  requireRank3(ctx, x);
  const int r = x.rank();
  const bool alignCorners = ctx.getBool("align_corners", true);
  // The default is the opposite of align_corners, and the value has an effect only when
  // align_corners is false. The asymmetric grid therefore needs both flags to be false.
  const bool halfPixel = ctx.getBool("half_pixel_centers", !alignCorners);
  const Grid grid =
      alignCorners ? Grid::strictAlignCorners : (halfPixel ? Grid::halfPixel : Grid::asymmetric);
  std::vector<AxisPlan> plans;
  for (auto [axis, name] :
       {std::pair{r - 2, "scale_factor_height"}, {r - 1, "scale_factor_width"}}) {
    plans.push_back({axis, scaledSize(ctx, x.shape[axis], ctx.getFloat(name, 1)), grid});
  }
  runPlans(ctx, x, plans);
}

void resizeBilinearKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  requireRank3(ctx, x);
  const int r = x.rank();
  const Grid grid = gridFromSamplingMode(ctx, ctx.getString("sampling_mode", "DEFAULT"));
  std::vector<AxisPlan> plans;
  for (auto [axis, name] : {std::pair{r - 2, "target_size_height"}, {r - 1, "target_size_width"}}) {
    plans.push_back({axis, targetSize(ctx, name), grid});
  }
  runPlans(ctx, x, plans);
}

// The trailing `resized_dims` dimensions take their sizes from the end of `shape` (0 keeps
// the input's size).
void resizeKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  const auto shape = ctx.getInts("shape");
  const std::int64_t dims = ctx.getInt("resized_dims", 0);
  // These bounds keep both the axis and the index into shape non-negative in the loop below.
  if (dims < 0 || dims > static_cast<std::int64_t>(shape.size()) ||
      static_cast<std::int64_t>(shape.size()) > x.rank())
    ctx.fail("resized_dims must not exceed the size of shape, nor shape the rank of x");
  const std::string interpolation = ctx.getString("interpolation_mode", "LINEAR");
  const Grid grid = gridFromSamplingMode(ctx, ctx.getString("sampling_mode", "DEFAULT"));
  // Nearest neighbour rounds down on the asymmetric grid and to the closest position, halves up,
  // on the others.
  Interp interp;
  if (interpolation == "LINEAR")
    interp = Interp::linear;
  else if (interpolation == "NEAREST_NEIGHBOR")
    interp = grid == Grid::asymmetric ? Interp::nearestFloor : Interp::nearestRound;
  else
    ctx.fail("unknown interpolation_mode \"" + interpolation + "\"");
  std::vector<AxisPlan> plans;
  for (std::int64_t k = 0; k < dims; ++k) {
    // Both indices count from the end. With rank 4, three sizes in shape and dims = 2, k = 0 pairs
    // axis 2 with shape[1], and shape[0] is ignored.
    const int axis = static_cast<int>(x.rank() - dims + k);
    std::int64_t out = shape[shape.size() - dims + k];
    // A kept size still gets a plan, because sampling at equal size need not be the identity:
    // OFFSET_CORNERS from 4 to 4 samples 0.375, 1.125 and so on.
    if (out == 0) out = x.shape[axis];
    if (out < 0) ctx.fail("shape must not hold negative sizes");
    // An empty dimension that keeps its size gets no plan, since runPlans refuses sizes below 1.
    if (out == 0) continue;
    plans.push_back({axis, out, grid, interp});
  }
  runPlans(ctx, x, plans);
}

}  // namespace

// The second list of names holds arguments for which the kernels have a fallback. The names must
// match the strings the kernels look up.
void registerResizeOps(std::vector<OpSpec>& ops) {
  ops.push_back({"upsample_nearest_neighbor",
                 {"x"},
                 {"scale_factor_height", "scale_factor_width"},
                 1,
                 1,
                 upsampleNearestKernel});
  ops.push_back({"resize_nearest_neighbor",
                 {"x", "target_size_height", "target_size_width"},
                 {},
                 1,
                 1,
                 resizeNearestKernel});
  ops.push_back(
      {"upsample_bilinear",
       {"x"},
       {"scale_factor_height", "scale_factor_width", "align_corners", "half_pixel_centers"},
       1,
       1,
       upsampleBilinearKernel});
  ops.push_back({"resize_bilinear",
                 {"x"},
                 {"target_size_height", "target_size_width", "sampling_mode"},
                 1,
                 1,
                 resizeBilinearKernel});
  ops.push_back({"resize",
                 {"x", "shape", "resized_dims"},
                 {"interpolation_mode", "sampling_mode"},
                 1,
                 1,
                 resizeKernel});
}

}  // namespace coreml::mil
