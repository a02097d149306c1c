/*
 * Runs an LSTM over a [T, B, I] sequence, forward, backward or both. The kernel validates its
 * inputs and calls runDirection once per direction, which multiplies the whole sequence by the
 * input weights first and then walks through time, adding the recurrent product and updating the
 * states. A step ends in a fast cell for the usual configuration or in a general loop that handles
 * peepholes, clipping and other activations. Both directions write into one sequence buffer, side
 * by side on the last axis, and their final states are joined the same way.
 */
#include <cmath>
#include <cstring>
#include <optional>

#include "mil/FastMath.h"
#include "mil/OpsCommon.h"
#include "mil/RecurrentActivation.h"
#include "mil/SmallProduct.h"
#include "mil/TeamProduct.h"

namespace coreml::mil {

namespace {

using Act = RecurrentActivation;

// Nothing is returned after ctx.fail, so this relies on fail not coming back.
Act activation(const OpContext& ctx, const std::string& name) {
  if (const Act fn = recurrentActivationNamed(name)) return fn;
  ctx.fail("unsupported activation \"" + name + "\"");
}

// c [rows, n] = a [rows, k] · wᵀ (w is [n, k]) + beta · c (beta 0 or 1). A few rows (a single
// step of a single sequence, as streaming models run) are dot products read in place: sgemm
// would copy the whole of w into its packed layout at every call.
void rowsTimesTransposed(std::int64_t rows, std::int64_t n, std::int64_t k, const float* a,
                         const float* w, float beta, float* c) {
  if (rows <= kSmallProductRows) {
    SmallProduct product;
    product.rows = rows;
    product.outputs = n;
    product.depth = k;
    product.a = a;
    product.aStride = k;
    product.w = w;
    product.wStride = k;
    product.out = c;
    product.outRowStride = n;
    // Beta is reduced to a flag here and in the call below, so a value other than 0 or 1 would act
    // as 1.
    product.accumulate = beta != 0.0f;
    runSmallProduct(product);
    return;
  }
  teamProduct('N', 'T', rows, n, k, a, k, w, k, beta != 0.0f, c, n);
}

// The usual cell (sigmoid gates, tanh cell and output, no peepholes or clipping) over one
// batch row, in loops the compiler vectorises.
void standardCell(float* gates, const float* bias, std::int64_t H, float* c, float* h) {
  // The bias is added in place, which is fine because the caller refills gates at every step.
  if (bias) {
    for (std::int64_t k = 0; k < 4 * H; ++k) gates[k] += bias[k];
  }
  const float* gi = gates;
  const float* gf = gates + H;
  const float* go = gates + 2 * H;
  const float* gc = gates + 3 * H;
  for (std::int64_t k = 0; k < H; ++k) {
    // The new cell value needs the old c[k], so it is computed before the overwrite; the output
    // below uses the new one.
    const float cn =
        fastmath::sigmoid(gf[k]) * c[k] + fastmath::sigmoid(gi[k]) * fastmath::tanh(gc[k]);
    c[k] = cn;
    h[k] = fastmath::sigmoid(go[k]) * fastmath::tanh(cn);
  }
}

// One direction of an LSTM over x [T, B, I]. Gates are laid out input, forget, output,
// cell ("i f o g") in the weights and bias.
void runDirection(const OpContext& ctx, const Tensor& x, const Tensor& wih, const Tensor& whh,
                  const Tensor* bias, const Tensor* peep, bool reverse, const float* h0,
                  const float* c0, float* seqOut, std::int64_t seqStride, std::int64_t seqOffset,
                  float* hOut, float* cOut, Act rec, Act cellAct, Act outAct, float clip) {
  const std::int64_t T = x.shape[0], B = x.shape[1], I = x.shape[2], H = whh.shape[1];
  if (wih.rank() != 2 || wih.shape[0] != 4 * H || wih.shape[1] != I)
    ctx.fail("weight_ih must be [4H, I]");
  if (whh.rank() != 2 || whh.shape[0] != 4 * H) ctx.fail("weight_hh must be [4H, H]");
  if (bias && bias->count() != 4 * H) ctx.fail("bias must hold 4H values");
  if (peep && peep->count() != 3 * H) ctx.fail("peephole must hold 3H values");
  // Bounds the buffer of input products: T = 10, B = 2 and H = 3 take 10 * 2 * 4 * 3 = 240 floats.
  if (T * B * 4 * H > tensorElementLimit()) ctx.fail("the sequence needs too much scratch memory");
  // standardCell hard-codes these activations and has no peephole or clip, so a change to either
  // side must be matched in the other. A clip of 0 or less means no clipping.
  const bool standard = !peep && clip <= 0 && rec == recurrentSigmoid && cellAct == recurrentTanh &&
                        outAct == recurrentTanh;
  std::vector<float> pre(static_cast<std::size_t>(T * B * 4 * H));
  if (T * B > 0) {
    // The input product does not depend on the hidden state, so all time steps go through one
    // large multiplication.
    rowsTimesTransposed(T * B, 4 * H, I, x.f(), wih.f(), 0.0f, pre.data());
  }
  // Working copies, so the initial state tensors stay unmodified while h and c are updated.
  std::vector<float> h(h0, h0 + B * H), c(c0, c0 + B * H),
      gates(static_cast<std::size_t>(B * 4 * H));
  for (std::int64_t step = 0; step < T; ++step) {
    // Since t also places the output, a reverse pass still writes its results in input time order.
    std::int64_t t = reverse ? T - 1 - step : step;
    // Starts the step from its precomputed input part; the call below adds the recurrent part with
    // beta 1.
    std::memcpy(gates.data(), pre.data() + t * B * 4 * H, gates.size() * sizeof(float));
    rowsTimesTransposed(B, 4 * H, H, h.data(), whh.f(), 1.0f, gates.data());
    if (standard) {
      for (std::int64_t b = 0; b < B; ++b) {
        standardCell(gates.data() + b * 4 * H, bias ? bias->f() : nullptr, H, c.data() + b * H,
                     h.data() + b * H);
      }
    }
    for (std::int64_t b = 0; b < B && !standard; ++b) {
      float* g = gates.data() + b * 4 * H;
      for (std::int64_t k = 0; k < H; ++k) {
        float gi = g[k], gf = g[H + k], go = g[2 * H + k], gc = g[3 * H + k];
        if (bias) {
          gi += bias->f()[k];
          gf += bias->f()[H + k];
          go += bias->f()[2 * H + k];
          gc += bias->f()[3 * H + k];
        }
        // Kept aside because both the gates and the new cell value need the previous state.
        float cp = c[b * H + k];
        // The input and forget peepholes look at the old cell, while the output gate's looks at
        // the new one and so has to wait until cn is known.
        if (peep) {
          gi += peep->f()[k] * cp;
          gf += peep->f()[H + k] * cp;
        }
        // Clipping limits the values going into the activations. The output gate is clipped
        // further down, after its peephole term is added.
        if (clip > 0) {
          gi = std::min(std::max(gi, -clip), clip);
          gf = std::min(std::max(gf, -clip), clip);
          gc = std::min(std::max(gc, -clip), clip);
        }
        float cn = rec(gf) * cp + rec(gi) * cellAct(gc);
        if (peep) go += peep->f()[2 * H + k] * cn;
        if (clip > 0) go = std::min(std::max(go, -clip), clip);
        c[b * H + k] = cn;
        h[b * H + k] = rec(go) * outAct(cn);
      }
    }
    if (seqOut) {
      for (std::int64_t b = 0; b < B; ++b) {
        // With B = 2, H = 3 and two directions the stride is 6, so the backward result for t = 1,
        // b = 1 starts at 12 + 6 + 3 = 21.
        std::memcpy(seqOut + t * B * seqStride + b * seqStride + seqOffset, h.data() + b * H,
                    static_cast<std::size_t>(H) * sizeof(float));
      }
    }
  }
  // The state after the last step processed, which for a reverse pass is time 0. With T = 0 the
  // initial state comes back unchanged.
  std::memcpy(hOut, h.data(), h.size() * sizeof(float));
  std::memcpy(cOut, c.data(), c.size() * sizeof(float));
}

void lstmKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  if (x.rank() != 3) ctx.fail("x must be [T, B, I]");
  Tensor wih = ctx.in("weight_ih").asFloats();
  Tensor whh = ctx.in("weight_hh").asFloats();
  if (whh.rank() != 2) ctx.fail("weight_hh must be [4H, H]");
  const std::int64_t T = x.shape[0], B = x.shape[1], H = whh.shape[1];
  std::string dir = ctx.getString("direction", "forward");
  if (dir != "forward" && dir != "reverse" && dir != "bidirectional")
    ctx.fail("unknown direction \"" + dir + "\"");
  const int dirs = dir == "bidirectional" ? 2 : 1;
  bool outSeq = ctx.getBool("output_sequence", false);
  Act rec = activation(ctx, ctx.getString("recurrent_activation", "sigmoid"));
  Act cellAct = activation(ctx, ctx.getString("cell_activation", "tanh"));
  Act outAct = activation(ctx, ctx.getString("activation", "tanh"));
  float clip = static_cast<float>(ctx.getFloat("clip", 0));
  Tensor h0 = ctx.in("initial_h").asFloats();
  Tensor c0 = ctx.in("initial_c").asFloats();
  if (h0.count() != dirs * B * H || c0.count() != dirs * B * H)
    ctx.fail("initial_h and initial_c must hold B×H values per direction");
  auto optF = [&](const char* n) -> std::optional<Tensor> {
    if (const Tensor* t = ctx.opt(n)) return t->asFloats();
    return std::nullopt;
  };
  auto bias = optF("bias"), peep = optF("peephole");
  Shape seqShape{outSeq ? T : 1, B, dirs * H};
  // Always sized for the full sequence, because runDirection gets this buffer even when only the
  // last state is returned.
  Tensor seq = Tensor::make(DType::fp32, {T, B, dirs * H});
  Tensor hT = Tensor::make(DType::fp32, {1, B, dirs * H});
  Tensor cT = Tensor::make(DType::fp32, {1, B, dirs * H});
  std::vector<float> hd(static_cast<std::size_t>(B * H)), cd(static_cast<std::size_t>(B * H));
  for (int d = 0; d < dirs; ++d) {
    bool back = d == 1;
    Tensor wi = wih, wh = whh;
    std::optional<Tensor> bi = bias, pe = peep;
    // The backward pass replaces all four, so a missing bias_back or peephole_back means none, not
    // the forward one.
    if (back) {
      auto w1 = optF("weight_ih_back"), w2 = optF("weight_hh_back");
      if (!w1 || !w2) ctx.fail("bidirectional needs weight_ih_back and weight_hh_back");
      wi = *w1;
      wh = *w2;
      bi = optF("bias_back");
      pe = optF("peephole_back");
    }
    // A plain "reverse" uses the forward-named weights; only the second pass of a bidirectional
    // run takes the _back set.
    bool reverse = dir == "reverse" || back;
    runDirection(ctx, x, wi, wh, bi ? &*bi : nullptr, pe ? &*pe : nullptr, reverse,
                 h0.f() + d * B * H, c0.f() + d * B * H, seq.f(), dirs * H, d * H, hd.data(),
                 cd.data(), rec, cellAct, outAct, clip);
    for (std::int64_t b = 0; b < B; ++b) {
      // Joins the directions per batch row: with H = 3 and two directions, the backward state of
      // row 1 goes to 6 + 3 = 9.
      std::memcpy(hT.f() + b * dirs * H + d * H, hd.data() + b * H, H * sizeof(float));
      std::memcpy(cT.f() + b * dirs * H + d * H, cd.data() + b * H, H * sizeof(float));
    }
  }
  Tensor o = outSeq ? seq : hT;
  // Drops the leading dimension when the program declares the output with rank 2; an unknown rank
  // keeps all three.
  auto fit = [&](Tensor t, int k) {
    if (k < ctx.outputCount() && ctx.outType(k).rankKnown &&
        static_cast<int>(ctx.outType(k).dims.size()) == 2) {
      return t.reshaped({B, dirs * H});
    }
    return t;
  };
  ctx.setOutput(0, fit(o.reshaped(seqShape), 0));
  if (ctx.outputCount() > 1) ctx.setOutput(1, fit(hT, 1));
  if (ctx.outputCount() > 2) ctx.setOutput(2, fit(cT, 2));
}

}  // namespace

void registerRecurrentOps(std::vector<OpSpec>& ops) {
  ops.push_back({"lstm",
                 {"x", "initial_h", "initial_c", "weight_ih", "weight_hh"},
                 {"bias", "peephole", "weight_ih_back", "weight_hh_back", "bias_back",
                  "peephole_back", "direction", "output_sequence", "recurrent_activation",
                  "cell_activation", "activation", "clip"},
                 1,
                 3,
                 lstmKernel});
}

}  // namespace coreml::mil
