// einsum of one or two operands as one batched matrix product: each label is a batch label
// (in both operands and the output), a row label (first operand and output), a column label
// (second operand and output) or a summed label (not in the output).
#include <algorithm>
#include <cctype>
#include <map>

#include "mil/OpsCommon.h"
#include "mil/TeamProduct.h"

namespace coreml::mil {

namespace {

struct Equation {
  std::vector<std::string> inputs;
  std::string output;
};

// Splits "ab,bc->ac" and replaces each "..." by as many fresh labels as the operand's rank
// leaves over, aligned from the right as broadcasting does.
Equation parseEquation(const OpContext& ctx, std::string text, const std::vector<int>& ranks) {
  text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
  Equation eq;
  const auto arrow = text.find("->");
  const std::string lhs = text.substr(0, arrow);
  std::size_t start = 0;
  while (true) {
    auto comma = lhs.find(',', start);
    eq.inputs.push_back(lhs.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (eq.inputs.size() != ranks.size()) {
    ctx.fail("the equation names " + std::to_string(eq.inputs.size()) + " operands, " +
             std::to_string(ranks.size()) + " are given");
  }
  // Labels for the dimensions under "...": letters the equation does not use.
  std::string fresh;
  for (char c : std::string("ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqponmlkjihgfedcba")) {
    if (text.find(c) == std::string::npos) fresh.insert(fresh.begin(), c);
  }
  std::size_t ellipsisRank = 0;
  for (std::size_t k = 0; k < eq.inputs.size(); ++k) {
    auto& in = eq.inputs[k];
    auto dots = in.find("...");
    std::size_t named = in.size() - (dots == std::string::npos ? 0 : 3);
    if (dots == std::string::npos) continue;
    if (static_cast<std::size_t>(ranks[k]) < named) ctx.fail("an operand has too few dimensions");
    std::size_t extra = static_cast<std::size_t>(ranks[k]) - named;
    if (extra > fresh.size()) ctx.fail("too many dimensions under \"...\"");
    ellipsisRank = std::max(ellipsisRank, extra);
    in = in.substr(0, dots) + fresh.substr(fresh.size() - extra) + in.substr(dots + 3);
  }
  if (arrow != std::string::npos) {
    eq.output = text.substr(arrow + 2);
    auto dots = eq.output.find("...");
    if (dots != std::string::npos) {
      eq.output = eq.output.substr(0, dots) + fresh.substr(fresh.size() - ellipsisRank) +
                  eq.output.substr(dots + 3);
    }
  } else {
    // Implicit output: the broadcast labels, then every label used once, in alphabetical order.
    std::map<char, int> uses;
    for (const auto& in : eq.inputs) {
      for (char c : in) ++uses[c];
    }
    eq.output = fresh.substr(fresh.size() - ellipsisRank);
    for (auto [c, n] : uses) {
      if (n == 1 && eq.output.find(c) == std::string::npos) eq.output += c;
    }
  }
  for (std::size_t k = 0; k < eq.inputs.size(); ++k) {
    const auto& in = eq.inputs[k];
    if (static_cast<int>(in.size()) != ranks[k]) {
      ctx.fail("operand " + std::to_string(k) + " has rank " + std::to_string(ranks[k]) +
               ", the equation gives it " + std::to_string(in.size()) + " labels");
    }
  }
  for (const auto* s : {&eq.inputs[0], &eq.output}) {
    for (char c : *s) {
      if (!std::isalpha(static_cast<unsigned char>(c)))
        ctx.fail("bad label '" + std::string(1, c) + "' in the equation");
    }
  }
  for (const auto& in : eq.inputs) {
    for (char c : in) {
      if (!std::isalpha(static_cast<unsigned char>(c)))
        ctx.fail("bad label '" + std::string(1, c) + "' in the equation");
      if (std::count(in.begin(), in.end(), c) > 1)
        ctx.fail("a label repeated inside one operand is not supported");
    }
  }
  for (char c : eq.output) {
    if (std::count(eq.output.begin(), eq.output.end(), c) > 1)
      ctx.fail("a label repeated in the output");
    bool found = false;
    for (const auto& in : eq.inputs) found |= in.find(c) != std::string::npos;
    if (!found) ctx.fail("output label '" + std::string(1, c) + "' is in no operand");
  }
  return eq;
}

// Copies the elements of `src` visited by `dims` with `strides` into a dense array.
void gather(const float* src, const std::vector<std::int64_t>& dims,
            const std::vector<std::int64_t>& strides, float* dst) {
  const std::size_t r = dims.size();
  std::int64_t n = 1;
  for (auto d : dims) n *= d;
  if (n == 0) return;
  std::vector<std::int64_t> idx(r, 0);
  std::int64_t off = 0;
  for (std::int64_t j = 0; j < n; ++j) {
    dst[j] = src[off];
    for (int k = static_cast<int>(r) - 1; k >= 0; --k) {
      off += strides[k];
      if (++idx[k] < dims[k]) break;
      off -= strides[k] * dims[k];
      idx[k] = 0;
    }
  }
}

struct Operand {
  const Tensor* t = nullptr;
  std::string labels;
  // Stride of a label in this operand; 0 when absent or broadcast (size 1).
  std::int64_t stride(char c) const {
    auto at = labels.find(c);
    if (at == std::string::npos || t->shape[at] == 1) return 0;
    return stridesOf(t->shape)[at];
  }
};

void einsumKernel(OpContext& ctx) {
  auto values = ctx.list("values");
  if (values.empty() || values.size() > 2) ctx.fail("einsum takes one or two operands");
  std::vector<Tensor> held;
  std::vector<int> ranks;
  for (const Tensor* t : values) {
    held.push_back(t->asFloats());
    ranks.push_back(held.back().rank());
  }
  Equation eq = parseEquation(ctx, ctx.getString("equation", ""), ranks);
  // A lone operand is multiplied by a scalar one: its labels become rows or summed labels.
  Tensor one = Tensor::scalarFloat(1.0f);
  Operand a{&held[0], eq.inputs[0]};
  Operand b{held.size() > 1 ? &held[1] : &one, held.size() > 1 ? eq.inputs[1] : ""};

  std::map<char, std::int64_t> size;
  for (const Operand* o : {&a, &b}) {
    for (std::size_t k = 0; k < o->labels.size(); ++k) {
      std::int64_t d = o->t->shape[k];
      auto [it, fresh] = size.emplace(o->labels[k], d);
      if (fresh || it->second == d || d == 1) continue;
      if (it->second == 1) {
        it->second = d;
        continue;
      }
      ctx.fail("label '" + std::string(1, o->labels[k]) + "' has sizes " +
               std::to_string(it->second) + " and " + std::to_string(d));
    }
  }
  std::string batch, rows, cols, summed;
  for (auto [c, n] : size) {
    const bool inA = a.labels.find(c) != std::string::npos;
    const bool inB = b.labels.find(c) != std::string::npos;
    const bool inOut = eq.output.find(c) != std::string::npos;
    if (!inOut)
      summed += c;
    else if (inA && inB)
      batch += c;
    else if (inA)
      rows += c;
    else
      cols += c;
  }
  auto dimsOf = [&](const std::string& labels) {
    std::vector<std::int64_t> d;
    for (char c : labels) d.push_back(size[c]);
    return d;
  };
  const std::int64_t B = shapeCount(dimsOf(batch)), M = shapeCount(dimsOf(rows)),
                     N = shapeCount(dimsOf(cols)), K = shapeCount(dimsOf(summed));
  for (std::int64_t n : {B * M * K, B * K * N, B * M * N}) {
    if (n > tensorElementLimit()) ctx.fail("the product is too large");
  }
  // A as [batch, rows, summed], B as [batch, summed, cols].
  auto lay = [&](const Operand& o, const std::string& order, std::vector<float>& dst) {
    std::vector<std::int64_t> strides;
    for (char c : order) strides.push_back(o.stride(c));
    dst.resize(static_cast<std::size_t>(shapeCount(dimsOf(order))));
    gather(o.t->f(), dimsOf(order), strides, dst.data());
  };
  std::vector<float> la, lb, prod(static_cast<std::size_t>(B * M * N), 0.0f);
  lay(a, batch + rows + summed, la);
  lay(b, batch + summed + cols, lb);
  if (K > 0 && M > 0 && N > 0) {
    ProductForm form;
    form.M = M;
    form.N = N;
    form.K = K;
    form.lda = K;
    form.ldb = N;
    form.ldc = N;
    teamProducts(form, B, [&](std::int64_t i) {
      return ProductOperands{la.data() + i * M * K, lb.data() + i * K * N, prod.data() + i * M * N};
    });
  }

  // The product is laid out [batch, rows, cols]; the output orders those labels its own way.
  const std::string prodLabels = batch + rows + cols;
  const auto prodStrides = stridesOf(dimsOf(prodLabels));
  std::vector<std::int64_t> outDims = dimsOf(eq.output), outStrides;
  for (char c : eq.output) outStrides.push_back(prodStrides[prodLabels.find(c)]);
  Tensor out = Tensor::make(DType::fp32, Shape(outDims.begin(), outDims.end()));
  gather(prod.data(), outDims, outStrides, out.f());
  ctx.setOutput(0, std::move(out));
}

}  // namespace

void registerEinsumOps(std::vector<OpSpec>& ops) {
  ops.push_back({"einsum", {"values", "equation"}, {}, 1, 1, einsumKernel});
}

}  // namespace coreml::mil
