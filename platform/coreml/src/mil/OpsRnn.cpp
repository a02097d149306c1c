// gru and rnn over x [T, B, I]; the input projection of every step is one product up front.
#include <cmath>
#include <cstring>

#include "mil/OpsCommon.h"
#include "mil/RecurrentActivation.h"
#include "mil/TeamProduct.h"

namespace coreml::mil {

namespace {

using ActFn = RecurrentActivation;

// A null lookup result means an unknown name. The error reports the name as the model gave it, and
// ctx.fail must not return, since nothing is returned after it.
ActFn activationNamed(const OpContext& ctx, const char* arg, const char* fallback) {
  const std::string name = ctx.getString(arg, fallback);
  // scaled_tanh takes no parameters here: its defaults (1, 1) make it tanh.
  if (const ActFn fn = recurrentActivationNamed(name == "scaled_tanh" ? "tanh" : name)) return fn;
  ctx.fail("unsupported " + std::string(arg) + " \"" + name + "\"");
}

struct Sequence {
  std::int64_t T = 0, B = 0, I = 0, H = 0;
  bool reverse = false;
  bool outputSequence = false;
};

// Takes H from weight_hh and then holds weight_ih to it, so the kernels can index by these sizes
// without further checks. For gru, with 3 gates and H = 4, weight_hh must be [12, 4] and weight_ih
// [12, I].
Sequence readSequence(const OpContext& ctx, const Tensor& x, const Tensor& wih, const Tensor& whh,
                      std::int64_t gates) {
  if (x.rank() != 3) ctx.fail("x must be [T, B, I]");
  Sequence s;
  s.T = x.shape[0];
  s.B = x.shape[1];
  s.I = x.shape[2];
  if (whh.rank() != 2 || whh.shape[0] != gates * whh.shape[1])
    ctx.fail("weight_hh must be [" + std::to_string(gates) + "H, H]");
  s.H = whh.shape[1];
  if (wih.rank() != 2 || wih.shape[0] != gates * s.H || wih.shape[1] != s.I)
    ctx.fail("weight_ih must be [" + std::to_string(gates) + "H, I]");
  const std::string dir = ctx.getString("direction", "forward");
  if (dir != "forward" && dir != "reverse") ctx.fail("unknown direction \"" + dir + "\"");
  s.reverse = dir == "reverse";
  s.outputSequence = ctx.getBool("output_sequence", false);
  // This product is the element count of the buffer that inputProjection allocates, so the limit
  // has to be tested before that call.
  if (s.T * s.B * gates * s.H > tensorElementLimit())
    ctx.fail("the sequence needs too much scratch memory");
  return s;
}

// A missing argument gives n zeros, which lets the kernels add it unconditionally. Only the
// element count is checked, so a tensor of shape [1, n] is accepted as well.
std::vector<float> optionalVector(const OpContext& ctx, const char* name, std::int64_t n) {
  std::vector<float> v(static_cast<std::size_t>(n), 0.0f);
  if (const Tensor* t = ctx.opt(name)) {
    Tensor f = t->asFloats();
    // Must come before the copy, which reads n values from the tensor.
    if (f.count() != n) ctx.fail(std::string(name) + " must hold " + std::to_string(n) + " values");
    std::memcpy(v.data(), f.f(), static_cast<std::size_t>(n) * sizeof(float));
  }
  return v;
}

// x·W_ihᵀ for every step at once: [T·B, G].
std::vector<float> inputProjection(const Tensor& x, const Tensor& wih, const Sequence& s,
                                   std::int64_t G) {
  std::vector<float> pre(static_cast<std::size_t>(s.T * s.B * G), 0.0f);
  if (s.T * s.B > 0 && G > 0 && s.I > 0) {
    // The steps and batch rows of x lie one after another, so [T, B, I] is read as a single matrix
    // of T·B rows.
    teamProduct('N', 'T', s.T * s.B, G, s.I, x.f(), s.I, wih.f(), s.I, false, pre.data(), G);
  }
  return pre;
}

// h·W_hhᵀ: [B, G].
void hiddenProjection(const std::vector<float>& h, const Tensor& whh, const Sequence& s,
                      std::int64_t G, std::vector<float>& out) {
  // With no hidden units there is nothing to multiply, and G is 0 as well.
  if (s.H == 0) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  teamProduct('N', 'T', s.B, G, s.H, h.data(), s.H, whh.f(), s.H, false, out.data(), G);
}

// Here h is the state after the last step processed, which for the reverse direction is the one at
// t = 0. Output 0 has three dimensions either way: the whole sequence, or [1, B, H] with just that
// state. Output 1 is set only if the model asks for it.
void setOutputs(OpContext& ctx, const Sequence& s, Tensor& seq, const std::vector<float>& h) {
  Tensor last = Tensor::make(DType::fp32, {s.B, s.H});
  std::memcpy(last.f(), h.data(), h.size() * sizeof(float));
  if (s.outputSequence) {
    ctx.setOutput(0, seq);
  } else {
    Tensor one = Tensor::make(DType::fp32, {1, s.B, s.H});
    std::memcpy(one.f(), h.data(), h.size() * sizeof(float));
    ctx.setOutput(0, one);
  }
  if (ctx.outputCount() > 1) ctx.setOutput(1, last);
}

// Returns a copy because the kernels overwrite the state in place at each step. The shape is free
// as long as the count matches.
std::vector<float> initialState(const OpContext& ctx, const Sequence& s) {
  Tensor h0 = ctx.in("initial_h").asFloats();
  if (h0.count() != s.B * s.H) ctx.fail("initial_h must hold B×H values");
  return std::vector<float>(h0.f(), h0.f() + s.B * s.H);
}

// Gates in the order reset, output (candidate), update. By default the hidden bias is added
// after the reset gate scales the hidden projection; with reset_after it is scaled with it.
void gruKernel(OpContext& ctx) {
  // All later arithmetic is on floats, so x and the weights are converted once here.
  Tensor x = ctx.in("x").asFloats();
  Tensor wih = ctx.in("weight_ih").asFloats();
  Tensor whh = ctx.in("weight_hh").asFloats();
  const Sequence s = readSequence(ctx, x, wih, whh, 3);
  // Each projected row holds three blocks of H values. For H = 4, reset is at 0 to 3, candidate at
  // 4 to 7 and update at 8 to 11.
  const std::int64_t H = s.H, G = 3 * H;
  const ActFn rec = activationNamed(ctx, "recurrent_activation", "sigmoid");
  const ActFn act = activationNamed(ctx, "activation", "tanh");
  const bool resetAfter = ctx.getBool("reset_after", false);
  const auto bias = optionalVector(ctx, "bias", G);
  const auto inputBias = optionalVector(ctx, "input_bias", G);
  std::vector<float> pre = inputProjection(x, wih, s, G);
  std::vector<float> h = initialState(ctx, s), hh(static_cast<std::size_t>(s.B * G));
  Tensor seq = Tensor::make(DType::fp32, {s.T, s.B, H});
  for (std::int64_t step = 0; step < s.T; ++step) {
    // Reverse visits t = 2, 1, 0 for T = 3, but reads and writes at the same t, so the output
    // sequence stays in the order of the input.
    const std::int64_t t = s.reverse ? s.T - 1 - step : step;
    // Has to run before the loops below, which overwrite h. The reset gate scales the projection
    // and not h itself, so one product per step serves all three gates.
    hiddenProjection(h, whh, s, G, hh);
    for (std::int64_t b = 0; b < s.B; ++b) {
      const float* xi = pre.data() + (t * s.B + b) * G;
      const float* hp = hh.data() + b * G;
      float* hb = h.data() + b * H;
      for (std::int64_t k = 0; k < H; ++k) {
        const float r = rec(xi[k] + inputBias[k] + hp[k] + bias[k]);
        const float z = rec(xi[2 * H + k] + inputBias[2 * H + k] + hp[2 * H + k] + bias[2 * H + k]);
        // With r = 0.5, a projection of 2 and a bias of 1, the default gives 2 and reset_after
        // gives 1.5.
        const float hidden =
            resetAfter ? r * (hp[H + k] + bias[H + k]) : r * hp[H + k] + bias[H + k];
        const float o = act(xi[H + k] + inputBias[H + k] + hidden);
        // The update gate weighs the old state: z = 1 keeps it and z = 0 replaces it. With z =
        // 0.25, o = 0.8 and an old value of 0.4 the new one is 0.7. Updating in place is fine
        // because the other units read hh, not h.
        hb[k] = (1.0f - z) * o + z * hb[k];
      }
    }
    // The step is stored whether or not output_sequence is set; setOutputs decides whether it is
    // returned.
    std::memcpy(seq.f() + t * s.B * H, h.data(), h.size() * sizeof(float));
  }
  setOutputs(ctx, s, seq, h);
}

// The single-gate counterpart of gruKernel: each new state is the activation of input projection
// plus hidden projection plus bias.
void rnnKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  Tensor wih = ctx.in("weight_ih").asFloats();
  Tensor whh = ctx.in("weight_hh").asFloats();
  const Sequence s = readSequence(ctx, x, wih, whh, 1);
  const std::int64_t H = s.H;
  const ActFn act = activationNamed(ctx, "activation", "tanh");
  const auto bias = optionalVector(ctx, "bias", H);
  std::vector<float> pre = inputProjection(x, wih, s, H);
  std::vector<float> h = initialState(ctx, s), hh(static_cast<std::size_t>(s.B * H));
  Tensor seq = Tensor::make(DType::fp32, {s.T, s.B, H});
  for (std::int64_t step = 0; step < s.T; ++step) {
    const std::int64_t t = s.reverse ? s.T - 1 - step : step;
    // Taken from the previous state in full, so the loop below may overwrite h element by element.
    hiddenProjection(h, whh, s, H, hh);
    const float* xi = pre.data() + t * s.B * H;
    // Batch rows and units are walked as one flat range, and j % H finds the unit: for H = 4, j =
    // 6 is unit 2 of batch row 1. With H = 0 the loop does not run, so there is no modulo by zero.
    for (std::int64_t j = 0; j < s.B * H; ++j) h[j] = act(xi[j] + hh[j] + bias[j % H]);
    std::memcpy(seq.f() + t * s.B * H, h.data(), h.size() * sizeof(float));
  }
  setOutputs(ctx, s, seq, h);
}

}  // namespace

// Both ops allow a second output, which setOutputs fills with the last state. The optional
// arguments in the second list are those the kernels replace with a default or zeros.
void registerRnnOps(std::vector<OpSpec>& ops) {
  ops.push_back({"gru",
                 {"x", "initial_h", "weight_ih", "weight_hh"},
                 {"bias", "direction", "output_sequence", "recurrent_activation", "activation",
                  "reset_after", "input_bias"},
                 1,
                 2,
                 gruKernel});
  ops.push_back({"rnn",
                 {"x", "initial_h", "weight_ih", "weight_hh"},
                 {"bias", "direction", "output_sequence", "activation"},
                 1,
                 2,
                 rnnKernel});
}

}  // namespace coreml::mil
