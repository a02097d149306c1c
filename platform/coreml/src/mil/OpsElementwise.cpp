/*
 * Computes the element-by-element operations: two-operand arithmetic, comparison and logic, a
 * three-way select, one-operand functions and casts. The two main kernels are templates over an
 * enum value, so the choice of operation is made at compile time and each loop holds a single
 * formula; the registration at the end binds every instance to its operation name. Values are
 * worked on in one of two storage forms, 32-bit floats or 32-bit integers, while the dtype tag
 * records the narrower type. Where an input dies at the step, the float paths may write the result
 * into its memory, so an element must be read before its place is written.
 */
#include <cmath>
#include <limits>

#include "coreml/Float16.h"
#include "mil/FastMath.h"
#include "mil/OpsCommon.h"
#include "mil/VectorMath.h"

namespace coreml::mil {

namespace {

// The order matters: isComparison treats eq and everything after it as giving a boolean, so
// arithmetic operations must stay above eq.
enum class Bin {
  add,
  sub,
  mul,
  div,
  pow,
  max,
  min,
  floorDiv,
  mod,
  eq,
  ne,
  lt,
  le,
  gt,
  ge,
  land,
  lor,
  lxor
};

// Covers the logical operations as well as the true comparisons, since both produce 0 or 1.
bool isComparison(Bin b) { return b >= Bin::eq; }

// Float form of one operation. Comparisons and logic return 1.0 or 0.0, which binaryKernel turns
// into integers afterwards; in the logical ones any nonzero value counts as true, NaN included.
template <Bin B>
inline float applyF(float a, float b) {
  if constexpr (B == Bin::add) return a + b;
  if constexpr (B == Bin::sub) return a - b;
  if constexpr (B == Bin::mul) return a * b;
  if constexpr (B == Bin::div) return a / b;
  if constexpr (B == Bin::pow) return std::pow(a, b);
  // A NaN on either side comes through: one in a is caught by the test, and one in b makes a > b
  // false, which selects b. The minimum works the same way.
  if constexpr (B == Bin::max) return std::isnan(a) || a > b ? a : b;
  if constexpr (B == Bin::min) return std::isnan(a) || a < b ? a : b;
  if constexpr (B == Bin::floorDiv) return std::floor(a / b);
  // The remainder takes the sign of the divisor: -7 mod 3 is -7 - (-3) * 3 = 2.
  if constexpr (B == Bin::mod) return a - std::floor(a / b) * b;
  if constexpr (B == Bin::eq) return a == b;
  if constexpr (B == Bin::ne) return a != b;
  if constexpr (B == Bin::lt) return a < b;
  if constexpr (B == Bin::le) return a <= b;
  if constexpr (B == Bin::gt) return a > b;
  if constexpr (B == Bin::ge) return a >= b;
  if constexpr (B == Bin::land) return (a != 0) && (b != 0);
  if constexpr (B == Bin::lor) return (a != 0) || (b != 0);
  if constexpr (B == Bin::lxor) return (a != 0) != (b != 0);
  return 0;
}

// Integer form of one operation. A zero divisor cannot be reported from here, so it sets divZero
// and yields 0; the flag is never cleared, which lets the caller test it once after the whole
// loop.
template <Bin B>
inline std::int32_t applyI(std::int32_t a, std::int32_t b, bool& divZero) {
  // Computed in 64 bits, as signed overflow in 32 bits is undefined. The narrowing keeps the low
  // 32 bits: 50000 * 50000 = 2500000000 becomes -1794967296 in the multiplication below.
  if constexpr (B == Bin::add) return static_cast<std::int32_t>(static_cast<std::int64_t>(a) + b);
  if constexpr (B == Bin::sub) return static_cast<std::int32_t>(static_cast<std::int64_t>(a) - b);
  if constexpr (B == Bin::mul) return static_cast<std::int32_t>(static_cast<std::int64_t>(a) * b);
  if constexpr (B == Bin::max) return a > b ? a : b;
  if constexpr (B == Bin::min) return a < b ? a : b;
  if constexpr (B == Bin::floorDiv || B == Bin::mod) {
    if (b == 0) {
      divZero = true;
      return 0;
    }
    std::int64_t q = static_cast<std::int64_t>(a) / b;
    // C++ division truncates toward zero, so an inexact quotient with operands of different sign
    // is one too high. For -7 and 3, q goes from -2 to -3, and the remainder is then -7 + 9 = 2.
    if ((static_cast<std::int64_t>(a) % b != 0) && ((a < 0) != (b < 0))) --q;
    if constexpr (B == Bin::floorDiv) return static_cast<std::int32_t>(q);
    return static_cast<std::int32_t>(a - q * b);
  }
  if constexpr (B == Bin::eq) return a == b;
  if constexpr (B == Bin::ne) return a != b;
  if constexpr (B == Bin::lt) return a < b;
  if constexpr (B == Bin::le) return a <= b;
  if constexpr (B == Bin::gt) return a > b;
  if constexpr (B == Bin::ge) return a >= b;
  if constexpr (B == Bin::land) return (a != 0) && (b != 0);
  if constexpr (B == Bin::lor) return (a != 0) || (b != 0);
  if constexpr (B == Bin::lxor) return (a != 0) != (b != 0);
  return 0;
}

// Broadcasts both operands to a common shape and applies B in float or integer form. The float
// form has direct loops for equal shapes and for a single-element operand; other shapes go row by
// row.
template <Bin B>
void binaryKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  const Tensor& y = ctx.in("y");
  Shape out = broadcastShapes(ctx, {&x.shape, &y.shape});
  // One float operand is enough to move the work to float. Division and power go there even for
  // two integer operands, so 1 / 2 gives 0.5.
  bool useFloat = x.holdsFloats() || y.holdsFloats() || B == Bin::div || B == Bin::pow;
  DType resultType = isComparison(B) ? DType::boolean : (useFloat ? DType::fp32 : DType::int32);
  if (useFloat) {
    // Written in place of an operand of the output's shape that dies here: each element is
    // read before its place is written.
    Tensor r = ctx.dyingInput("x", out, true);
    if (!r.data) r = ctx.dyingInput("y", out, true);
    if (!r.data) r = Tensor::make(DType::fp32, out);
    Tensor a = x.asFloats(), b = y.asFloats();
    const float* pa = a.f();
    const float* pb = b.f();
    float* pr = r.f();
    std::int64_t n = r.count();
    if (a.shape == out && b.shape == out) {
      parallelFor(n, 1 << 16, [&](std::int64_t s, std::int64_t e) {
        for (std::int64_t k = s; k < e; ++k) pr[k] = applyF<B>(pa[k], pb[k]);
      });
    } else if (b.count() == 1 && a.shape == out) {
      // Taken out before the loop, so every thread uses the same local value. The other operand
      // must already have the output's shape for its flat index to match.
      float v = pb[0];
      parallelFor(n, 1 << 16, [&](std::int64_t s, std::int64_t e) {
        for (std::int64_t k = s; k < e; ++k) pr[k] = applyF<B>(pa[k], v);
      });
    } else if (a.count() == 1 && b.shape == out) {
      float v = pa[0];
      for (std::int64_t k = 0; k < n; ++k) pr[k] = applyF<B>(v, pb[k]);
    } else {
      float* dst = pr;
      // For each row, o holds the starting offset of each operand and inc the step between its
      // elements; a step of 0 repeats one element along the row.
      forEachBroadcastRow(out, {&a.shape, &b.shape},
                          [&](const std::int64_t* o, const std::int64_t* inc, std::int64_t len) {
                            const float* sa = pa + o[0];
                            const float* sb = pb + o[1];
                            for (std::int64_t k = 0; k < len; ++k) {
                              dst[k] = applyF<B>(sa[k * inc[0]], sb[k * inc[1]]);
                            }
                            // The output is dense and dst is shared by all calls, so rows have to
                            // arrive one at a time and in output order.
                            dst += len;
                          });
    }
    // The 1.0 and 0.0 left by applyF must become integers before the tag changes, because booleans
    // are kept in integer storage.
    if (isComparison(B)) r = r.asInts();
    // Set explicitly because r may have come from a dying operand or from asInts, with another
    // tag.
    r.dtype = resultType;
    ctx.setOutput(0, std::move(r));
    return;
  }
  Tensor r = Tensor::make(resultType, out);
  const std::int32_t* pa = x.i();
  const std::int32_t* pb = y.i();
  std::int32_t* dst = r.i();
  bool divZero = false;
  forEachBroadcastRow(out, {&x.shape, &y.shape},
                      [&](const std::int64_t* o, const std::int64_t* inc, std::int64_t len) {
                        const std::int32_t* sa = pa + o[0];
                        const std::int32_t* sb = pb + o[1];
                        for (std::int64_t k = 0; k < len; ++k) {
                          dst[k] = applyI<B>(sa[k * inc[0]], sb[k * inc[1]], divZero);
                        }
                        dst += len;
                      });
  // Raised only after all rows are done and before the output is set, so no result with
  // placeholder zeros is handed on.
  if (divZero) ctx.fail("integer division by zero");
  ctx.setOutput(0, std::move(r));
}

// Picks a where cond is nonzero and b elsewhere, with all three broadcast together. Both branches
// are already computed tensors; a single float branch makes the result float, otherwise it is
// int32.
void selectKernel(OpContext& ctx) {
  const Tensor& c = ctx.in("cond");
  const Tensor& a = ctx.in("a");
  const Tensor& b = ctx.in("b");
  Shape out = broadcastShapes(ctx, {&c.shape, &a.shape, &b.shape});
  // Converting the condition first lets one test against zero serve every condition dtype.
  Tensor cond = c.asFloats();
  bool useFloat = a.holdsFloats() || b.holdsFloats();
  if (useFloat) {
    Tensor fa = a.asFloats(), fb = b.asFloats();
    Tensor r = Tensor::make(DType::fp32, out);
    float* dst = r.f();
    forEachBroadcastRow(out, {&cond.shape, &fa.shape, &fb.shape},
                        [&](const std::int64_t* o, const std::int64_t* inc, std::int64_t len) {
                          for (std::int64_t k = 0; k < len; ++k) {
                            // Each of the three operands has its own offset and step, so a scalar
                            // condition or branch needs no expanded copy.
                            dst[k] = cond.f()[o[0] + k * inc[0]] != 0 ? fa.f()[o[1] + k * inc[1]]
                                                                      : fb.f()[o[2] + k * inc[2]];
                          }
                          dst += len;
                        });
    ctx.setOutput(0, std::move(r));
    return;
  }
  Tensor r = Tensor::make(DType::int32, out);
  std::int32_t* dst = r.i();
  forEachBroadcastRow(out, {&cond.shape, &a.shape, &b.shape},
                      [&](const std::int64_t* o, const std::int64_t* inc, std::int64_t len) {
                        for (std::int64_t k = 0; k < len; ++k) {
                          dst[k] = cond.f()[o[0] + k * inc[0]] != 0 ? a.i()[o[1] + k * inc[1]]
                                                                    : b.i()[o[2] + k * inc[2]];
                        }
                        dst += len;
                      });
  ctx.setOutput(0, std::move(r));
}

enum class Un {
  relu,
  sigmoid,
  tanh,
  silu,
  exp,
  log,
  sqrt,
  rsqrt,
  abs,
  square,
  sin,
  cos,
  erf,
  floor,
  ceil,
  round,
  sign,
  inverse,
  softplus,
  softsign,
  gelu,
  leaky_relu,
  elu,
  clip,
  relu6,
  hard_sigmoid,
  logical_not,
  thresholded_relu,
  exp2,
  atan,
  asin,
  acos,
  tan,
  sinh,
  cosh,
  identity,
  threshold,
};

// x times the standard normal distribution function, written with erf: 0 at x = 0, close to x for
// large positive x and close to 0 for large negative x.
float geluExact(float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); }

// Applies U to every element. Identity and the integer forms of abs, square and sign leave early;
// the rest work on floats, through block routines where one is used and otherwise through the
// general loop at the end.
template <Un U>
void unaryKernel(OpContext& ctx) {
  const Tensor& x0 = ctx.in("x");
  // Returns before any conversion, so integer inputs keep their dtype and values.
  if (U == Un::identity) {
    ctx.setOutput(0, x0);
    return;
  }
  // These three have exact integer results, so integer input stays integer instead of passing
  // through float, which cannot hold every integer above 16777216.
  if ((U == Un::abs || U == Un::square || U == Un::sign) && !x0.holdsFloats()) {
    Tensor r = Tensor::make(DType::int32, x0.shape);
    std::int64_t n = r.count();
    for (std::int64_t k = 0; k < n; ++k) {
      std::int32_t v = x0.i()[k];
      if (U == Un::abs) r.i()[k] = v < 0 ? -v : v;
      if (U == Un::square) r.i()[k] = static_cast<std::int32_t>(static_cast<std::int64_t>(v) * v);
      if (U == Un::sign) r.i()[k] = (v > 0) - (v < 0);
    }
    ctx.setOutput(0, std::move(r));
    return;
  }
  // When x dies here, r may share its memory, and s and d below then point to the same place. Each
  // formula must therefore depend on its own element alone, and the block routines must accept
  // equal source and destination.
  Tensor r = ctx.dyingInput("x", x0.shape, true);
  if (!r.data) r = Tensor::make(DType::fp32, x0.shape);
  Tensor x = x0.asFloats();
  // The defaults depend on U because operations share these parameter names: a missing alpha is
  // 0.01 for leaky_relu, 0.2 for hard_sigmoid and 1 for the others, until clip reads its own
  // below.
  float alpha = static_cast<float>(
      ctx.getFloat("alpha", U == Un::leaky_relu ? 0.01 : (U == Un::hard_sigmoid ? 0.2 : 1.0)));
  float beta = static_cast<float>(ctx.getFloat("beta", U == Un::hard_sigmoid ? 0.5 : 0.0));
  // The default keeps a zero input finite: inverse gives about 1e12 and rsqrt about 1e6. For log
  // it is 0, so log of 0 is minus infinity unless an epsilon is given.
  float eps =
      static_cast<float>(ctx.getFloat("epsilon", U == Un::rsqrt || U == Un::inverse ? 1e-12 : 0.0));
  int geluMode = 0;
  if (U == Un::gelu) {
    std::string mode = ctx.getString("mode", "EXACT");
    if (mode == "EXACT")
      geluMode = 0;
    else if (mode == "TANH_APPROXIMATION")
      geluMode = 1;
    else if (mode == "SIGMOID_APPROXIMATION")
      geluMode = 2;
    else
      ctx.fail("unknown gelu mode \"" + mode + "\"");
  }
  if (U == Un::clip) {
    // Replaces the general default of 1 for alpha, which has no meaning as a lower bound here.
    alpha = static_cast<float>(ctx.getFloat("alpha", 0));
    beta = static_cast<float>(ctx.getFloat("beta", 0));
  }
  const float* s = x.f();
  float* d = r.f();
  if constexpr (U == Un::gelu) {
    // One loop per mode so that each one vectorises.
    parallelFor(r.count(), 1 << 15, [&](std::int64_t b, std::int64_t e) {
      if (geluMode == 1) {
        geluTanhValues(s + b, d + b, e - b);
      } else if (geluMode == 2) {
        geluSigmoidValues(s + b, d + b, e - b);
      } else {
        for (std::int64_t k = b; k < e; ++k) d[k] = geluExact(s[k]);
      }
    });
    ctx.setOutput(0, std::move(r));
    return;
  }
  if constexpr (U == Un::sigmoid || U == Un::tanh || U == Un::silu || U == Un::exp) {
    // Each call gets its own range of the arrays, shifted by b, with e - b as its length.
    parallelFor(r.count(), 1 << 15, [&](std::int64_t b, std::int64_t e) {
      if constexpr (U == Un::sigmoid) sigmoidValues(s + b, d + b, e - b);
      if constexpr (U == Un::tanh) tanhValues(s + b, d + b, e - b);
      if constexpr (U == Un::silu) siluValues(s + b, d + b, e - b);
      if constexpr (U == Un::exp) expValues(s + b, d + b, e - b);
    });
    ctx.setOutput(0, std::move(r));
    return;
  }
  parallelFor(r.count(), 1 << 15, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t k = b; k < e; ++k) {
      float v = s[k];
      float o = 0;
      // The comparison is false for NaN, so relu turns NaN into 0.
      if constexpr (U == Un::relu) o = v > 0 ? v : 0;
      if constexpr (U == Un::exp2) o = std::exp2(v);
      if constexpr (U == Un::log) o = std::log(v + eps);
      if constexpr (U == Un::sqrt) o = std::sqrt(v);
      if constexpr (U == Un::rsqrt) o = 1.0f / std::sqrt(v + eps);
      if constexpr (U == Un::abs) o = std::fabs(v);
      if constexpr (U == Un::square) o = v * v;
      if constexpr (U == Un::sin) o = std::sin(v);
      if constexpr (U == Un::cos) o = std::cos(v);
      if constexpr (U == Un::tan) o = std::tan(v);
      if constexpr (U == Un::atan) o = std::atan(v);
      if constexpr (U == Un::asin) o = std::asin(v);
      if constexpr (U == Un::acos) o = std::acos(v);
      if constexpr (U == Un::sinh) o = std::sinh(v);
      if constexpr (U == Un::cosh) o = std::cosh(v);
      if constexpr (U == Un::erf) o = std::erf(v);
      if constexpr (U == Un::floor) o = std::floor(v);
      if constexpr (U == Un::ceil) o = std::ceil(v);
      // Follows the current rounding mode, by default halves to even: 2.5 gives 2 and 3.5 gives 4.
      if constexpr (U == Un::round) o = std::nearbyint(v);
      if constexpr (U == Un::sign) o = static_cast<float>((v > 0) - (v < 0));
      if constexpr (U == Un::inverse) o = 1.0f / (v + eps);
      // Above 20 the exact result exceeds v by less than about 2e-9, far below float precision
      // there, and skipping exp also avoids its overflow for large v.
      if constexpr (U == Un::softplus) o = v > 20 ? v : std::log1p(std::exp(v));
      if constexpr (U == Un::softsign) o = v / (1.0f + std::fabs(v));
      if constexpr (U == Un::leaky_relu) o = v >= 0 ? v : alpha * v;
      if constexpr (U == Un::elu) o = v > 0 ? v : alpha * (std::exp(v) - 1.0f);
      // The upper bound is applied last, so it wins if alpha is greater than beta. A NaN input
      // passes through, since both comparisons are false.
      if constexpr (U == Un::clip) o = std::min(std::max(v, alpha), beta);
      if constexpr (U == Un::relu6) o = std::min(std::max(v, 0.0f), 6.0f);
      if constexpr (U == Un::hard_sigmoid) o = std::min(std::max(alpha * v + beta, 0.0f), 1.0f);
      if constexpr (U == Un::logical_not) o = v == 0 ? 1.0f : 0.0f;
      // Values under alpha become 0 here, while threshold below raises them to alpha: with alpha
      // 1, an input of 0.5 gives 0 and 1.
      if constexpr (U == Un::thresholded_relu) o = v >= alpha ? v : 0.0f;
      if constexpr (U == Un::threshold) o = std::max(v, alpha);
      d[k] = o;
    }
  });
  ctx.setOutput(0, std::move(r));
}

// Converts each element to the named dtype. Float targets are stored as 32-bit floats; integer and
// boolean targets are stored as 32-bit integers holding only values that the target can represent.
void castKernel(OpContext& ctx) {
  const Tensor& x = ctx.in("x");
  std::string name = ctx.getString("dtype", "");
  DType to;
  if (!parseDType(name, to) || to == DType::string) ctx.fail("cannot cast to \"" + name + "\"");
  Tensor r = Tensor::make(to, x.shape);
  std::int64_t n = x.count();
  if (isFloat(to)) {
    for (std::int64_t k = 0; k < n; ++k) {
      float v = static_cast<float>(x.at(k));
      // The round trip through half precision drops the digits fp16 cannot hold, while the storage
      // stays 32-bit.
      if (to == DType::fp16) v = halfToFloat(floatToHalf(v));
      r.f()[k] = v;
    }
  } else {
    for (std::int64_t k = 0; k < n; ++k) {
      // Read as double because a float cannot represent 2147483647, the upper int32 bound used
      // below.
      double v = x.at(k);
      std::int32_t o;
      if (to == DType::boolean) {
        // Tested before NaN, so NaN casts to true here but to 0 for the integer types.
        o = v != 0;
      } else if (std::isnan(v)) {
        o = 0;
      } else {
        // The int32 range is the starting point, and narrower types tighten it in the switch.
        double lo = -2147483648.0, hi = 2147483647.0;
        switch (to) {
          case DType::int8:
            lo = -128;
            hi = 127;
            break;
          case DType::uint8:
            lo = 0;
            hi = 255;
            break;
          case DType::int16:
            lo = -32768;
            hi = 32767;
            break;
          case DType::uint16:
            lo = 0;
            hi = 65535;
            break;
          default:
            break;
        }
        // Truncates toward zero and then saturates: 300.7 becomes 127 as int8, and -1.5 becomes 0
        // as uint8. The clamp must precede the conversion, since converting an out-of-range double
        // to an integer is undefined.
        o = static_cast<std::int32_t>(std::min(std::max(std::trunc(v), lo), hi));
      }
      r.i()[k] = o;
    }
  }
  ctx.setOutput(0, std::move(r));
}

}  // namespace

// Appends one entry per operation; naming a kernel here is also what instantiates its template. A
// new enum value needs both a formula in its kernel and a line here, or programs cannot reach it.
void registerElementwiseOps(std::vector<OpSpec>& ops) {
  auto bin = [&](const char* n, KernelFn k) { ops.push_back({n, {"x", "y"}, {}, 1, 1, k}); };
  bin("add", binaryKernel<Bin::add>);
  bin("sub", binaryKernel<Bin::sub>);
  bin("mul", binaryKernel<Bin::mul>);
  bin("real_div", binaryKernel<Bin::div>);
  bin("pow", binaryKernel<Bin::pow>);
  bin("maximum", binaryKernel<Bin::max>);
  bin("minimum", binaryKernel<Bin::min>);
  bin("floor_div", binaryKernel<Bin::floorDiv>);
  bin("mod", binaryKernel<Bin::mod>);
  bin("equal", binaryKernel<Bin::eq>);
  bin("not_equal", binaryKernel<Bin::ne>);
  bin("less", binaryKernel<Bin::lt>);
  bin("less_equal", binaryKernel<Bin::le>);
  bin("greater", binaryKernel<Bin::gt>);
  bin("greater_equal", binaryKernel<Bin::ge>);
  bin("logical_and", binaryKernel<Bin::land>);
  bin("logical_or", binaryKernel<Bin::lor>);
  bin("logical_xor", binaryKernel<Bin::lxor>);
  ops.push_back({"select", {"cond", "a", "b"}, {}, 1, 1, selectKernel});
  // The last argument names the parameters an operation may be given besides x. It should match
  // what unaryKernel reads for that U, such as epsilon for log.
  auto un = [&](const char* n, KernelFn k, std::vector<const char*> opt = {}) {
    ops.push_back({n, {"x"}, std::move(opt), 1, 1, k});
  };
  un("relu", unaryKernel<Un::relu>);
  un("sigmoid", unaryKernel<Un::sigmoid>);
  un("tanh", unaryKernel<Un::tanh>);
  un("silu", unaryKernel<Un::silu>);
  un("exp", unaryKernel<Un::exp>);
  un("exp2", unaryKernel<Un::exp2>);
  un("log", unaryKernel<Un::log>, {"epsilon"});
  un("sqrt", unaryKernel<Un::sqrt>);
  un("rsqrt", unaryKernel<Un::rsqrt>, {"epsilon"});
  un("abs", unaryKernel<Un::abs>);
  un("square", unaryKernel<Un::square>);
  un("sin", unaryKernel<Un::sin>);
  un("cos", unaryKernel<Un::cos>);
  un("tan", unaryKernel<Un::tan>);
  un("atan", unaryKernel<Un::atan>);
  un("asin", unaryKernel<Un::asin>);
  un("acos", unaryKernel<Un::acos>);
  un("sinh", unaryKernel<Un::sinh>);
  un("cosh", unaryKernel<Un::cosh>);
  un("erf", unaryKernel<Un::erf>);
  un("floor", unaryKernel<Un::floor>);
  un("ceil", unaryKernel<Un::ceil>);
  un("round", unaryKernel<Un::round>);
  un("sign", unaryKernel<Un::sign>);
  un("inverse", unaryKernel<Un::inverse>, {"epsilon"});
  un("softplus", unaryKernel<Un::softplus>);
  un("softsign", unaryKernel<Un::softsign>);
  un("gelu", unaryKernel<Un::gelu>, {"mode"});
  un("leaky_relu", unaryKernel<Un::leaky_relu>, {"alpha"});
  un("elu", unaryKernel<Un::elu>, {"alpha"});
  un("relu6", unaryKernel<Un::relu6>);
  // The registered name differs from the enum value, so search for both when changing this
  // operation.
  un("sigmoid_hard", unaryKernel<Un::hard_sigmoid>, {"alpha", "beta"});
  un("logical_not", unaryKernel<Un::logical_not>);
  un("thresholded_relu", unaryKernel<Un::thresholded_relu>, {"alpha"});
  un("threshold", unaryKernel<Un::threshold>, {"alpha"});
  un("identity", unaryKernel<Un::identity>);
  // Registered directly because its two bounds are listed beside x as main inputs, not as optional
  // ones.
  ops.push_back({"clip", {"x", "alpha", "beta"}, {}, 1, 1, unaryKernel<Un::clip>});
  ops.push_back({"cast", {"x", "dtype"}, {}, 1, 1, castKernel});
}

}  // namespace coreml::mil
