#include <oneapi/dnnl/dnnl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "coreml/MLModelError.h"
#include "mil/CpuClones.h"
#include "mil/Dnnl.h"
#include "mil/Epilogue.h"
#include "mil/ForkHeldMutex.h"
#include "mil/Fusion.h"
#include "mil/OpsCommon.h"
#include "mil/PackedWeights.h"
#include "mil/ShallowProduct.h"
#include "mil/SmallProduct.h"
#include "mil/SpatialWindow.h"
#include "mil/TeamProduct.h"
#include "mil/WeightFile.h"

namespace coreml::mil {

namespace {

using dnnl::memory;
using Tag = dnnl::memory::format_tag;

Tag plainTag(std::size_t rank) {
  switch (rank) {
    case 1:
      return Tag::a;
    case 2:
      return Tag::ab;
    case 3:
      return Tag::abc;
    case 4:
      return Tag::abcd;
    default:
      return Tag::abcde;
  }
}

memory::desc plainDesc(const memory::dims& dims) {
  return memory::desc(dims, memory::data_type::f32, plainTag(dims.size()));
}

// A product or convolution prepared for one set of shapes: the primitive, the layout it wants
// its constant weights in, and how much of the epilogue it applies itself.
// One primitive serves every prediction of the model, concurrent ones included, so it owns no
// memory it writes: it is made with the user scratchpad mode and each call passes its own
// (the library's own scratchpad, without its concurrent-execution build, is one buffer that
// simultaneous calls overwrite).
struct Compiled {
  dnnl::primitive primitive;
  memory::desc weightsDesc;
  memory::desc dstDesc;
  memory::desc scratchpadDesc;
  memory::desc srcDesc;  // the layout a convolution reads its input in
};

dnnl::primitive_attr attrWith(const dnnl::post_ops& ops) {
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  attr.set_post_ops(ops);
  return attr;
}

// An addition applied as a post-op: its position in the post-op chain and its layout.
struct Addend {
  int postOp = 0;
  memory::desc desc;
  const Tensor* tensor = nullptr;
};

// Predictions at once get teams of different sizes, so a key may first be asked for while
// other predictions run; the library's primitive cache is entered by one maker at a time.
ForkHeldMutex productMaking{ForkHeldMutex::Kind::productMaking};

struct ProductPlan : KernelPlan {
  Epilogue epilogue;
  Tensor weight;  // the constant weight as the program stores it; null when it is a runtime value

  // A linear layer's weight as the tile kernel's strips (made at load, for layers whose rows
  // the program declares and that take the kernel then); null otherwise.
  std::shared_ptr<const StripWeights> strips;

  ForkHeldMutex mutex{ForkHeldMutex::Kind::productPlan};
  std::vector<std::pair<memory::desc, memory>> packed;
  std::map<std::vector<std::int64_t>, std::shared_ptr<const Compiled>> compiled;

  // The constant weight in `desc`'s layout, reordered once per layout and kept.
  memory packedWeights(const memory::desc& desc, const memory::desc& plainDesc) {
    std::lock_guard<ForkHeldMutex> lock(mutex);
    for (const auto& [d, m] : packed) {
      if (d == desc) return m;
    }
    memory plain(plainDesc, dnnlEngine(), weight.data);
    memory target(desc, dnnlEngine());
    dnnl::reorder(plain, target).execute(dnnlStream(), plain, target);
    dnnlStream().wait();
    packed.emplace_back(desc, target);
    // The reordered copy is what the product reads: the file's pages go back to the system
    // (read again from the file should a kernel ever need the stored layout).
    WeightFile::releasePages(weight.data, static_cast<std::size_t>(weight.count()) * sizeof(float));
    return target;
  }

  template <typename Make>
  std::shared_ptr<const Compiled> compiledFor(const std::vector<std::int64_t>& key, Make make) {
    {
      std::lock_guard<ForkHeldMutex> lock(mutex);
      auto it = compiled.find(key);
      if (it != compiled.end()) return it->second;
    }
    // One that waited for another maker looks again: it may have made this very key.
    std::lock_guard<ForkHeldMutex> one(productMaking);
    {
      std::lock_guard<ForkHeldMutex> lock(mutex);
      auto it = compiled.find(key);
      if (it != compiled.end()) return it->second;
    }
    auto c = std::make_shared<const Compiled>(make());
    std::lock_guard<ForkHeldMutex> lock(mutex);
    return compiled.emplace(key, c).first->second;
  }
};

ProductPlan* productPlan(const OpContext& ctx) { return dynamic_cast<ProductPlan*>(ctx.plan()); }

// The leading epilogue items the library can apply as post-ops to a dense result of
// `outShape` whose channels lie on `channelAxis` (viewed by the primitive as `dstDims`):
// activations, scales, and additions of a tensor of the result's shape or of one value per
// channel. Appends the addends to `addends` and a description of the choice to `key`.
// An addend as the post-op choice sees it: its shape, and the tensor itself at run time.
struct AddendView {
  Shape shape;
  const Tensor* tensor = nullptr;
};
using AddendLookup = std::function<std::optional<AddendView>(const std::string& operand)>;

// Whether `y` broadcasts to `out` without growing it.
bool broadcastsInto(const Shape& y, const Shape& out) {
  if (y.size() > out.size()) return false;
  const std::size_t off = out.size() - y.size();
  for (std::size_t k = 0; k < y.size(); ++k) {
    if (y[k] != 1 && y[k] != out[off + k]) return false;
  }
  return true;
}

std::size_t postOpsFor(const AddendLookup& addendOf, const Epilogue* ep, const Shape& outShape,
                       int channelAxis, const memory::dims& dstDims, dnnl::post_ops& ops,
                       std::vector<Addend>& addends, std::vector<std::int64_t>& key) {
  if (!ep) return 0;
  const std::int64_t outCount = shapeCount(outShape);
  const std::int64_t channels = outShape[channelAxis];
  const int trailing = static_cast<int>(outShape.size()) - 1 - channelAxis;
  std::size_t k = 0;
  bool scaled = false;
  std::vector<std::pair<dnnl::algorithm, float>> eltwise;
  for (; k < ep->items.size(); ++k) {
    const auto& item = ep->items[k];
    using Kind = Epilogue::Item::Kind;
    if (item.kind == Kind::activation) {
      dnnl::algorithm alg = dnnl::algorithm::eltwise_relu;
      float alpha = 0;
      switch (item.activation) {
        case Activation::relu:
          break;
        case Activation::sigmoid:
          alg = dnnl::algorithm::eltwise_logistic;
          break;
        case Activation::silu:
          alg = dnnl::algorithm::eltwise_swish;
          alpha = 1.0f;
          break;
        case Activation::geluExact:
          alg = dnnl::algorithm::eltwise_gelu_erf;
          break;
        case Activation::geluTanh:
          alg = dnnl::algorithm::eltwise_gelu_tanh;
          break;
        case Activation::geluSigmoid:
          alg = dnnl::algorithm::eltwise_swish;
          alpha = 1.702f;
          break;
      }
      // The library's products apply one function for two post-ops of the same kind with
      // different parameters (silu and the sigmoid gelu, both swish): the second runs after.
      bool clash = false;
      for (const auto& [a, p] : eltwise) clash = clash || (a == alg && p != alpha);
      if (clash) break;
      eltwise.emplace_back(alg, alpha);
      ops.append_eltwise(1.0f, alg, alpha, 0.0f);
      key.push_back(100 + static_cast<int>(item.activation));
      continue;
    }
    if (item.kind == Kind::scale) {
      // The library's products compute a wrong result with two linear post-ops in one chain.
      if (scaled) break;
      scaled = true;
      ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_linear, item.scale, 0.0f);
      key.push_back(200);
      continue;
    }
    auto y = addendOf(item.operand);
    if (!y || !broadcastsInto(y->shape, outShape)) break;
    const std::int64_t count = shapeCount(y->shape);
    const int rank = static_cast<int>(y->shape.size());
    memory::dims dims(dstDims.size(), 1);
    if (count == outCount) {
      dims = dstDims;
      key.push_back(300);
    } else if (count == channels && rank > trailing && y->shape[rank - 1 - trailing] == channels &&
               dstDims[trailing == 0 ? dstDims.size() - 1 : 1] == channels) {
      // One value per channel: [N] after a product, [C, 1] or [1, C, 1] after a convolution.
      // The primitive's channels must be the result's (a product by a vector has one column
      // per row, its result's last axis being the rows).
      dims[trailing == 0 ? dims.size() - 1 : 1] = channels;
      key.push_back(301);
    } else {
      break;
    }
    ops.append_binary(dnnl::algorithm::binary_add, plainDesc(dims));
    addends.push_back({static_cast<int>(k), plainDesc(dims), y->tensor});
  }
  return k;
}

// Addends at run time: float tensors only (others take the generic path).
AddendLookup runtimeAddends(const OpContext& ctx) {
  return [&ctx](const std::string& name) -> std::optional<AddendView> {
    const Tensor& y = ctx.in(name.c_str());
    if (!y.holdsFloats()) return std::nullopt;
    return AddendView{y.shape, &y};
  };
}

void executeCompiled(const Compiled& c, std::unordered_map<int, memory> args,
                     const std::vector<Addend>& addends) {
  for (const auto& a : addends) {
    args.emplace(DNNL_ARG_ATTR_MULTIPLE_POST_OP(a.postOp) | DNNL_ARG_SRC_1,
                 memory(a.desc, dnnlEngine(), a.tensor->data));
  }
  std::shared_ptr<void> scratchpad;
  if (const std::size_t bytes = c.scratchpadDesc.get_size()) {
    scratchpad = allocateStorage(bytes);
    args.emplace(DNNL_ARG_SCRATCHPAD, memory(c.scratchpadDesc, dnnlEngine(), scratchpad.get()));
  }
  c.primitive.execute(dnnlStream(), args);
  dnnlStream().wait();
}

// out[M, N] = x[M, K] · W (+ bias), W stored [K, N] or, when `wTransposed`, [N, K], in blocks
// fixed by the shape. The library's product primitive is made for a team, and on processors
// without AVX-512 it divides its work, and with it the sums, by the team's size.
void weightProduct(const float* x, const float* w, bool wTransposed, const float* bias,
                   std::int64_t M, std::int64_t K, std::int64_t N, float* out) {
  teamProduct('N', wTransposed ? 'T' : 'N', M, N, K, x, K, w, wTransposed ? K : N, false, out, N);
  if (!bias) return;
  parallelFor(M, std::max<std::int64_t>(1, kParallelElements / std::max<std::int64_t>(N, 1)),
              [&](std::int64_t first, std::int64_t last) {
                for (std::int64_t m = first; m < last; ++m) {
                  float* row = out + m * N;
                  for (std::int64_t n = 0; n < N; ++n) row[n] += bias[n];
                }
              });
}

Tensor finish(OpContext& ctx, Tensor r, std::size_t fused) {
  const Epilogue* ep = epilogueOf(ctx);
  if (ep && fused < ep->items.size()) return ep->applyTo(ctx, std::move(r), fused);
  return r;
}

// What a thread holds between steps: one buffer, grown to the most a step has asked of it and
// shared by every step that needs one while it runs (a packed product's panel, the planes of a
// convolution pair). A buffer per kind of step would hold their sizes added up on every thread
// of the team, where one holds the largest. Valid until the thread's next call.
float* threadScratch(std::int64_t values) {
  thread_local std::vector<float> scratch;
  if (static_cast<std::int64_t>(scratch.size()) < values) {
    scratch = std::vector<float>();  // the old buffer goes before the new one is touched
    scratch.resize(static_cast<std::size_t>(values));
  }
  return scratch.data();
}

// What a thread holds to expand a packed weight: one panel of decoded values, the same buffer
// for every product it takes part in. 256 KB stays in a core's second-level cache beside the
// rows of the other operand it meets; a buffer per product and per thread sized by the whole
// weight's rows would cost every thread of the team its own megabytes.
constexpr std::int64_t kPanelValues = std::int64_t{1} << 16;
// The most rows of a panel (and so 512 columns). The library's product runs at about half
// its rate on 64 rows (it packs the other operand once per call) and at its full rate from
// 128; 512 columns cost it nothing against 1024.
constexpr std::int64_t kPanelRows = 128;
// The depth of a panel the library's product meets (the tile kernel's take the whole 512):
// each of its calls takes packing buffers by the depth and gives them back, and the
// allocator keeps what the largest took in every thread of the team (about 2 MB per thread at
// 512 with AVX-512 kernels).
constexpr std::int64_t kLibraryPanelDepth = 128;

float* decodePanel() { return threadScratch(kPanelValues); }

// A panel of a packed [N, K] weight: rows [row, row + rows), columns [column, column + depth),
// decoded row after row (`depth` apart), or, for the tile kernel, as the strips of Wᵀ it reads
// (panelProduct).
struct WeightPanel {
  std::int64_t row = 0, rows = 0, column = 0, depth = 0;
  const float* values = nullptr;
  bool first() const { return column == 0; }
};

// Decodes the panel's rows of a packed [N, K] weight as strips of kPanelStripColumns rows,
// each [depth][kPanelStripColumns], zeros past the last row.
void decodeStrips(const PackedValues& weight, std::int64_t K, const WeightPanel& p, float* out) {
  constexpr std::int64_t kPiece = 64;
  float piece[kPanelStripColumns * kPiece];
  for (std::int64_t s = 0; s * kPanelStripColumns < p.rows; ++s) {
    float* strip = out + s * p.depth * kPanelStripColumns;
    const std::int64_t rows = std::min(kPanelStripColumns, p.rows - s * kPanelStripColumns);
    for (std::int64_t k0 = 0; k0 < p.depth; k0 += kPiece) {
      const std::int64_t depth = std::min(kPiece, p.depth - k0);
      for (std::int64_t r = 0; r < rows; ++r) {
        weight.decode((p.row + s * kPanelStripColumns + r) * K + p.column + k0, depth,
                      piece + r * kPiece);
      }
      for (std::int64_t k = 0; k < depth; ++k) {
        float* to = strip + (k0 + k) * kPanelStripColumns;
        for (std::int64_t r = 0; r < kPanelStripColumns; ++r) {
          to[r] = r < rows ? piece[r * kPiece + k] : 0.0f;
        }
      }
    }
  }
}

// Runs `use(panel, part)` over a packed [N, K] weight, panel by panel (`rows` rows each), for
// each of `parts` parts of the other operand: a task of the team decodes a panel into the
// thread's panel buffer and hands it to the parts of that task, the panels of a block of rows
// in order of their columns. The columns a panel spans do not depend on the team; callers
// choose the rows and the parts so that no sum does either.
//
// Panels the library's product meets are kLibraryPanelDepth deep (`library`). With `strips`,
// the panel is decoded as the tile kernel's strips of Wᵀ: 16 of its rows at a
// time, a piece of their columns through a small buffer on the stack, into [depth][16].
template <typename Use>
void forEachDecodedPanel(const PackedValues& weight, std::int64_t N, std::int64_t K,
                         std::int64_t rows, std::int64_t parts, bool strips, bool library,
                         Use use) {
  const std::int64_t depth = std::min(K, library ? kLibraryPanelDepth : kPanelValues / kPanelRows);
  const std::int64_t blocks = (N + rows - 1) / rows;
  parallelFor(blocks * parts, 1, [&](std::int64_t first, std::int64_t last) {
    // On the caller (one task, or a team of one) the library would take the team itself.
    const CallerOnlyScope oneThread(true);
    float* buffer = decodePanel();
    for (std::int64_t task = first; task < last;) {
      const std::int64_t block = task / parts;
      const std::int64_t end = std::min(last, (block + 1) * parts);
      WeightPanel panel;
      panel.row = block * rows;
      panel.rows = std::min(rows, N - panel.row);
      panel.values = buffer;
      for (panel.column = 0; panel.column < K; panel.column += depth) {
        panel.depth = std::min(depth, K - panel.column);
        if (strips) {
          decodeStrips(weight, K, panel, buffer);
        } else {
          for (std::int64_t r = 0; r < panel.rows; ++r) {
            weight.decode((panel.row + r) * K + panel.column, panel.depth,
                          buffer + r * panel.depth);
          }
        }
        for (std::int64_t t = task; t < end; ++t) use(panel, t % parts);
      }
      task = end;
    }
  });
}

// out[M, N] = x[M, K] · Wᵀ (+ bias) for a packed weight W [N, K].
void packedProduct(const PackedValues& weight, const float* x, const float* bias, std::int64_t M,
                   std::int64_t K, std::int64_t N, float* out) {
  const std::int64_t team = syncDnnlThreads();
  // Dot products read in place give each result on its own: their panels may follow the team.
  // The library's products sum by the shape of the block, which stays fixed: panels of
  // kPanelRows outputs, each met by blocks of x's rows.
  const bool dots = M <= kSmallProductRows;
  const std::int64_t rows =
      dots ? std::clamp<std::int64_t>((N + team - 1) / team, 1, kPanelRows) : kPanelRows;
  const std::int64_t parts = dots ? 1 : (M + kProductBlockRows - 1) / kProductBlockRows;
  // On the tile kernel the panel is decoded as the strips it reads, and x's rows are read
  // where they lie: no other copy of either, and none of the library's packing buffers.
  const int lanes = dots ? 0 : tileKernelLanes();
  const bool strips = lanes > 0;
  forEachDecodedPanel(weight, N, K, rows, parts, strips, !dots && !strips,
                      [&](const WeightPanel& p, std::int64_t part) {
                        const std::int64_t m0 = part * kProductBlockRows;
                        const std::int64_t mRows = std::min(kProductBlockRows, M - m0);
                        const float* xs = x + m0 * K + p.column;
                        float* o = out + m0 * N + p.row;
                        const bool last = p.column + p.depth == K;
                        if (dots) {
                          SmallProduct product;
                          product.rows = M;
                          product.outputs = p.rows;
                          product.depth = p.depth;
                          product.a = xs;
                          product.aStride = K;
                          product.w = p.values;
                          product.wStride = p.depth;
                          product.bias = bias && p.first() ? bias + p.row : nullptr;
                          product.out = o;
                          product.outRowStride = N;
                          product.accumulate = !p.first();
                          runSmallProduct(product);
                          return;
                        }
                        if (strips) {
                          panelProduct(lanes, mRows, p.rows, p.depth, xs, K, p.values, o, N,
                                       !p.first());
                        } else {
                          dnnl_sgemm('N', 'T', mRows, p.rows, p.depth, 1.0f, xs, K, p.values,
                                     p.depth, p.first() ? 0.0f : 1.0f, o, N);
                        }
                        if (!bias || !last) return;
                        for (std::int64_t m = 0; m < mRows; ++m) {
                          float* row = o + m * N;
                          for (std::int64_t n = 0; n < p.rows; ++n) row[n] += bias[p.row + n];
                        }
                      });
}

void matmulKernel(OpContext& ctx) {
  Tensor x = ctx.in("x").asFloats();
  Tensor y = ctx.in("y").asFloats();
  bool tx = ctx.getBool("transpose_x", false);
  bool ty = ctx.getBool("transpose_y", false);
  if (x.rank() == 0 || y.rank() == 0) ctx.fail("matmul needs tensors of rank 1 or more");
  bool xVec = x.rank() == 1, yVec = y.rank() == 1;
  Shape xs = x.shape, ys = y.shape;
  if (xVec) {
    xs.insert(xs.begin(), 1);
    tx = false;
  }
  if (yVec) {
    ys.push_back(1);
    ty = false;
  }
  std::int64_t M = tx ? xs[xs.size() - 1] : xs[xs.size() - 2];
  std::int64_t Kx = tx ? xs[xs.size() - 2] : xs[xs.size() - 1];
  std::int64_t Ky = ty ? ys[ys.size() - 1] : ys[ys.size() - 2];
  std::int64_t N = ty ? ys[ys.size() - 2] : ys[ys.size() - 1];
  if (Kx != Ky) {
    ctx.fail("inner dimensions differ (" + std::to_string(Kx) + " and " + std::to_string(Ky) + ")");
  }
  std::int64_t K = Kx;
  Shape xb(xs.begin(), xs.end() - 2), yb(ys.begin(), ys.end() - 2);
  Shape batch = broadcastShapes(ctx, {&xb, &yb});
  Shape out = batch;
  out.push_back(M);
  out.push_back(N);
  Tensor r = Tensor::make(DType::fp32, out);
  std::int64_t nb = shapeCount(batch);
  const std::int64_t xMat = xs[xs.size() - 1] * xs[xs.size() - 2];
  const std::int64_t yMat = ys[ys.size() - 1] * ys[ys.size() - 2];
  const int lda = static_cast<int>(xs.back());
  const int ldb = static_cast<int>(ys.back());
  Shape finalShape = out;
  if (xVec) finalShape.erase(finalShape.end() - 2);
  if (yVec) finalShape.erase(finalShape.end() - 1);
  if (M == 0 || N == 0 || nb == 0) {
    // Nothing to compute.
  } else if (K == 0) {
    std::fill(r.f(), r.f() + r.count(), 0.0f);
  } else if (shapeCount(yb) == 1 && !tx && ty && shapeCount(xb) == nb &&
             M * nb <= kSmallProductRows) {
    // A few rows against y stored [N, K]: dot products read in place.
    SmallProduct product;
    product.rows = M * nb;
    product.outputs = N;
    product.depth = K;
    product.a = x.f();
    product.aStride = K;
    product.w = y.f();
    product.wStride = K;
    product.out = r.f();
    product.outRowStride = N;
    runSmallProduct(product);
  } else if (shapeCount(yb) == 1 && !tx && shapeCount(xb) == nb) {
    // One weight matrix for every batch: a single product over all rows.
    weightProduct(x.f(), y.f(), ty, nullptr, M * nb, K, N, r.f());
  } else {
    // Offsets of each batch's matrices under broadcasting.
    std::vector<std::int64_t> xo, yo;
    xo.reserve(nb);
    yo.reserve(nb);
    forEachBroadcastRow(batch, {&xb, &yb},
                        [&](const std::int64_t* o, const std::int64_t* inc, std::int64_t len) {
                          for (std::int64_t k = 0; k < len; ++k) {
                            xo.push_back((o[0] + k * inc[0]) * xMat);
                            yo.push_back((o[1] + k * inc[1]) * yMat);
                          }
                        });
    if (batch.empty()) {
      xo = {0};
      yo = {0};
    }
    // Every product of the batch in blocks fixed by its shape, all over the team at once.
    ProductForm form;
    form.ta = tx ? 'T' : 'N';
    form.tb = ty ? 'T' : 'N';
    form.M = M;
    form.N = N;
    form.K = K;
    form.lda = lda;
    form.ldb = ldb;
    form.ldc = N;
    teamProducts(form, nb, [&](std::int64_t b) {
      return ProductOperands{x.f() + xo[b], y.f() + yo[b], r.f() + b * M * N};
    });
  }
  ctx.setOutput(0, finish(ctx, r.reshaped(finalShape), 0));
}

// A linear layer whose weight stays packed (fp16, palettized, block-quantized).
void packedLinearKernel(OpContext& ctx, const Tensor& w) {
  Tensor x = ctx.in("x").asFloats();
  const Tensor* b = ctx.opt("bias");
  if (w.rank() != 2) ctx.fail("weight must be [out, in]");
  if (x.rank() < 1) ctx.fail("x must have rank 1 or more");
  const std::int64_t N = w.shape[0], K = w.shape[1];
  if (x.shape.back() != K) {
    ctx.fail("x has " + std::to_string(x.shape.back()) + " features, weight expects " +
             std::to_string(K));
  }
  Tensor bias;
  if (b) {
    bias = b->asFloats();
    if (bias.count() != N) ctx.fail("bias must hold " + std::to_string(N) + " values");
  }
  Shape out = x.shape;
  out.back() = N;
  Tensor r = Tensor::make(DType::fp32, out);
  const std::int64_t M =
      K > 0 ? x.count() / K : shapeCount(Shape(x.shape.begin(), x.shape.end() - 1));
  if (M > 0 && N > 0 && K > 0) {
    packedProduct(*w.packed, x.f(), b ? bias.f() : nullptr, M, K, N, r.f());
  } else if (M > 0 && N > 0) {
    for (std::int64_t m = 0; m < M; ++m) {
      for (std::int64_t n = 0; n < N; ++n) r.f()[m * N + n] = b ? bias.f()[n] : 0.0f;
    }
  }
  ctx.setOutput(0, finish(ctx, std::move(r), 0));
}

void linearKernel(OpContext& ctx) {
  if (const Tensor* packed = ctx.packedArg("weight")) return packedLinearKernel(ctx, *packed);
  Tensor x = ctx.in("x").asFloats();
  Tensor w = ctx.in("weight").asFloats();
  const Tensor* b = ctx.opt("bias");
  if (w.rank() != 2) ctx.fail("weight must be [out, in]");
  if (x.rank() < 1) ctx.fail("x must have rank 1 or more");
  std::int64_t N = w.shape[0], K = w.shape[1];
  if (x.shape.back() != K) {
    ctx.fail("x has " + std::to_string(x.shape.back()) + " features, weight expects " +
             std::to_string(K));
  }
  Tensor bias;
  if (b) {
    bias = b->asFloats();
    if (bias.count() != N) ctx.fail("bias must hold " + std::to_string(N) + " values");
  }
  Shape out = x.shape;
  out.back() = N;
  Tensor r = Tensor::make(DType::fp32, out);
  std::int64_t M = x.count() / std::max<std::int64_t>(K, 1);
  if (K == 0) M = shapeCount(Shape(x.shape.begin(), x.shape.end() - 1));
  if (M > 0 && N > 0 && K > 0 && M <= kSmallProductRows) {
    SmallProduct product;
    product.rows = M;
    product.outputs = N;
    product.depth = K;
    product.a = x.f();
    product.aStride = K;
    product.w = w.f();
    product.wStride = K;
    product.bias = b ? bias.f() : nullptr;
    product.out = r.f();
    product.outRowStride = N;
    runSmallProduct(product);
  } else if (M > 0 && N > 0 && K > 0) {
    const ProductPlan* plan = productPlan(ctx);
    const int lanes = plan && plan->strips && plan->weight.data == w.data ? tileKernelLanes() : 0;
    if (lanes > 0) {
      stripProduct(*plan->strips, lanes, M, x.f(), K, r.f(), N, b ? bias.f() : nullptr);
    } else {
      weightProduct(x.f(), w.f(), true, b ? bias.f() : nullptr, M, K, N, r.f());
    }
  } else if (M > 0 && N > 0) {
    for (std::int64_t m = 0; m < M; ++m) {
      if (b) {
        std::memcpy(r.f() + m * N, bias.f(), N * sizeof(float));
      } else {
        std::fill(r.f() + m * N, r.f() + (m + 1) * N, 0.0f);
      }
    }
  }
  ctx.setOutput(0, finish(ctx, std::move(r), 0));
}

struct ConvGeometry {
  int spatial = 0;  // 1 or 2 (1-D convolutions run as H = 1)
  std::int64_t N = 0, Cin = 0, Cout = 0, groups = 1;
  std::int64_t inH = 1, inW = 1, kH = 1, kW = 1, outH = 1, outW = 1;
  std::int64_t sH = 1, sW = 1, dH = 1, dW = 1;
  std::int64_t padT = 0, padB = 0, padL = 0, padR = 0;
};

std::vector<std::int64_t> intsOr(OpContext& ctx, const char* name, std::size_t n, std::int64_t v) {
  if (!ctx.has(name)) return std::vector<std::int64_t>(n, v);
  auto out = ctx.getInts(name);
  if (out.size() != n) ctx.fail(std::string(name) + " must hold " + std::to_string(n) + " values");
  return out;
}

// Pads for "same": the output keeps ceil(in / stride) positions.
void samePads(std::int64_t in, std::int64_t k, std::int64_t s, std::int64_t d, bool lower,
              std::int64_t& before, std::int64_t& after) {
  std::int64_t out = (in + s - 1) / s;
  std::int64_t total = std::max<std::int64_t>((out - 1) * s + (k - 1) * d + 1 - in, 0);
  before = lower ? (total + 1) / 2 : total / 2;
  after = total - before;
}

ConvGeometry convGeometry(OpContext& ctx, const Tensor& x, const Tensor& w, bool transpose) {
  ConvGeometry g;
  if (x.rank() != 3 && x.rank() != 4) ctx.fail("x must be [N, C, W] or [N, C, H, W]");
  if (w.rank() != x.rank()) ctx.fail("weight rank must match x");
  g.spatial = x.rank() - 2;
  std::size_t sp = static_cast<std::size_t>(g.spatial);
  g.N = x.shape[0];
  g.Cin = x.shape[1];
  g.groups = ctx.getInt("groups", 1);
  if (g.groups < 1 || g.Cin % g.groups != 0) ctx.fail("groups must divide the input channels");
  if (!transpose) {
    g.Cout = w.shape[0];
    if (w.shape[1] * g.groups != g.Cin) ctx.fail("weight input channels do not match x");
    if (g.Cout % g.groups != 0) ctx.fail("groups must divide the output channels");
  } else {
    if (w.shape[0] != g.Cin) ctx.fail("weight input channels do not match x");
    g.Cout = w.shape[1] * g.groups;
  }
  if (g.spatial == 2) {
    g.inH = x.shape[2];
    g.kH = w.shape[2];
  }
  g.inW = x.shape.back();
  g.kW = w.shape.back();
  auto strides = intsOr(ctx, "strides", sp, 1);
  auto dil = intsOr(ctx, "dilations", sp, 1);
  for (auto v : strides) {
    if (v < 1) ctx.fail("strides must be positive");
  }
  for (auto v : dil) {
    if (v < 1) ctx.fail("dilations must be positive");
  }
  if (g.spatial == 2) {
    g.sH = strides[0];
    g.dH = dil[0];
  }
  g.sW = strides.back();
  g.dW = dil.back();
  std::string padType = ctx.getString("pad_type", ctx.has("pad") ? "custom" : "valid");
  if (padType == "custom") {
    auto pad = intsOr(ctx, "pad", 2 * sp, 0);
    for (auto v : pad) {
      if (v < 0) ctx.fail("pads must not be negative");
    }
    if (g.spatial == 2) {
      g.padT = pad[0];
      g.padB = pad[1];
    }
    g.padL = pad[2 * sp - 2];
    g.padR = pad[2 * sp - 1];
  } else if (padType == "same" || padType == "same_lower") {
    bool lower = padType == "same_lower";
    if (transpose) {
      // Output = input × stride; the surplus of the full transposed span is cropped.
      auto crop = [&](std::int64_t in, std::int64_t k, std::int64_t s, std::int64_t d,
                      std::int64_t& b, std::int64_t& a) {
        std::int64_t full = (in - 1) * s + (k - 1) * d + 1;
        std::int64_t total = std::max<std::int64_t>(full - in * s, 0);
        b = lower ? (total + 1) / 2 : total / 2;
        a = total - b;
      };
      if (g.spatial == 2) crop(g.inH, g.kH, g.sH, g.dH, g.padT, g.padB);
      crop(g.inW, g.kW, g.sW, g.dW, g.padL, g.padR);
    } else {
      if (g.spatial == 2) samePads(g.inH, g.kH, g.sH, g.dH, lower, g.padT, g.padB);
      samePads(g.inW, g.kW, g.sW, g.dW, lower, g.padL, g.padR);
    }
  } else if (padType != "valid") {
    ctx.fail("unknown pad_type \"" + padType + "\"");
  }
  if (!transpose) {
    std::int64_t spanH = (g.kH - 1) * g.dH + 1, spanW = (g.kW - 1) * g.dW + 1;
    std::int64_t h = g.inH + g.padT + g.padB - spanH, w2 = g.inW + g.padL + g.padR - spanW;
    if (h < 0 || w2 < 0) ctx.fail("the kernel is larger than the padded input");
    g.outH = h / g.sH + 1;
    g.outW = w2 / g.sW + 1;
  } else {
    g.outH = (g.inH - 1) * g.sH + (g.kH - 1) * g.dH + 1 - g.padT - g.padB;
    g.outW = (g.inW - 1) * g.sW + (g.kW - 1) * g.dW + 1 - g.padL - g.padR;
    if (ctx.has("output_shape")) {
      auto os = ctx.getInts("output_shape");
      if (os.size() != static_cast<std::size_t>(x.rank()))
        ctx.fail("output_shape has the wrong rank");
      std::int64_t wantW = os.back(), wantH = g.spatial == 2 ? os[2] : 1;
      if (wantW < 1 || wantH < 1 || wantW > g.outW + g.padR || wantH > g.outH + g.padB) {
        ctx.fail("output_shape does not fit the transposed convolution");
      }
      g.outW = wantW;
      g.outH = wantH;
    }
    if (g.outH < 1 || g.outW < 1) ctx.fail("the padding leaves no output");
  }
  return g;
}

// Adds the bias to each output plane and applies `activation` (the activation that follows
// the convolution, when it runs here) to the plane while it is in cache.
void addBias(OpContext& ctx, Tensor& r, const ConvGeometry& g,
             std::optional<Activation> activation = std::nullopt) {
  const Tensor* b = ctx.opt("bias");
  if (!b && !activation) return;
  Tensor bias;
  if (b) {
    bias = b->asFloats();
    if (bias.count() != g.Cout) ctx.fail("bias must hold one value per output channel");
  }
  const std::int64_t plane = g.outH * g.outW;
  parallelFor(g.N * g.Cout,
              std::max<std::int64_t>(1, kParallelElements / std::max<std::int64_t>(plane, 1)),
              [&](std::int64_t first, std::int64_t last) {
                for (std::int64_t nc = first; nc < last; ++nc) {
                  float* p = r.f() + nc * plane;
                  if (bias.data) {
                    const float v = bias.f()[nc % g.Cout];
                    for (std::int64_t k = 0; k < plane; ++k) p[k] += v;
                  }
                  if (activation) applyActivation(*activation, p, plane);
                }
              });
}

// The activation that directly follows a convolution in its epilogue, if any.
std::optional<Activation> leadingActivation(const OpContext& ctx) {
  const Epilogue* ep = epilogueOf(ctx);
  if (ep && ep->items[0].kind == Epilogue::Item::Kind::activation) return ep->items[0].activation;
  return std::nullopt;
}

Shape convOutShape(const ConvGeometry& g) {
  if (g.spatial == 1) return {g.N, g.Cout, g.outW};
  return {g.N, g.Cout, g.outH, g.outW};
}

struct ConvDims {
  memory::dims src, weights, dst, strides, dilates, padL, padR;
  memory::desc weightsPlain;
};

ConvDims convDims(const ConvGeometry& g) {
  ConvDims d;
  auto sp = [&](std::int64_t h, std::int64_t w) {
    return g.spatial == 2 ? memory::dims{h, w} : memory::dims{w};
  };
  d.src = {g.N, g.Cin};
  d.dst = {g.N, g.Cout};
  for (auto v : sp(g.inH, g.inW)) d.src.push_back(v);
  for (auto v : sp(g.outH, g.outW)) d.dst.push_back(v);
  d.weights = g.groups == 1 ? memory::dims{g.Cout, g.Cin / g.groups}
                            : memory::dims{g.groups, g.Cout / g.groups, g.Cin / g.groups};
  for (auto v : sp(g.kH, g.kW)) d.weights.push_back(v);
  d.strides = sp(g.sH, g.sW);
  d.dilates = sp(g.dH - 1, g.dW - 1);
  d.padL = sp(g.padT, g.padL);
  d.padR = sp(g.padB, g.padR);
  d.weightsPlain = plainDesc(d.weights);
  return d;
}

// The input and the result are in the layouts the primitive prefers. Over the plain layouts
// the library can only unfold the input into a product, whose sums over the input channels it
// splits by the team's size on some shapes (four threads or more on a 256-channel, 3-tap
// filter): the values would then depend on the team. Its direct convolutions over blocked
// layouts divide only the outputs among the threads, each summing all its terms in one order.
dnnl::convolution_forward::primitive_desc convPrimitiveDesc(const ConvDims& d, bool hasBias,
                                                            const dnnl::primitive_attr& attr) {
  const memory::desc wDesc(d.weights, memory::data_type::f32, Tag::any);
  memory::desc bDesc = hasBias ? plainDesc({d.dst[1]}) : memory::desc();
  return dnnl::convolution_forward::primitive_desc(
      dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                      dnnl::algorithm::convolution_direct,
                                      memory::desc(d.src, memory::data_type::f32, Tag::any), wDesc,
                                      bDesc, memory::desc(d.dst, memory::data_type::f32, Tag::any),
                                      d.strides, d.dilates, d.padL, d.padR),
      attr, dnnlEngine());
}

// The convolution through the library, with the epilogue's leading items as post-ops;
// returns how many were applied. The input is reordered into the primitive's layout and the
// result back from its own; an addition of a whole result's tensor (plain, unlike the
// primitive's result) is left to the epilogue.
std::size_t dnnlConv(OpContext& ctx, ProductPlan* plan, const Tensor& x, const Tensor& w,
                     const ConvGeometry& g, const float* bias, const Shape& outShape, float* out) {
  const int threads = syncDnnlThreads();
  const Epilogue* ep = plan ? &plan->epilogue : nullptr;
  ConvDims d = convDims(g);
  dnnl::post_ops ops;
  std::vector<Addend> addends;
  std::vector<std::int64_t> key = {g.N,    g.Cin,  g.inH,    g.inW,  threads, bias != nullptr,
                                   g.sH,   g.sW,   g.dH,     g.dW,   g.padT,  g.padB,
                                   g.padL, g.padR, g.groups, g.Cout, g.kH,    g.kW};
  const std::int64_t outCount = shapeCount(outShape);
  const AddendLookup all = runtimeAddends(ctx);
  const AddendLookup perChannel = [&](const std::string& name) -> std::optional<AddendView> {
    auto y = all(name);
    if (y && shapeCount(y->shape) == outCount) return std::nullopt;
    return y;
  };
  const std::size_t fused = postOpsFor(perChannel, ep, outShape, 1, d.dst, ops, addends, key);
  const bool packedWeight = plan && plan->weight.data && w.data == plan->weight.data;
  auto make = [&] {
    auto pd = convPrimitiveDesc(d, bias != nullptr, attrWith(ops));
    return Compiled{dnnl::convolution_forward(pd), pd.weights_desc(), pd.dst_desc(),
                    pd.scratchpad_desc(), pd.src_desc()};
  };
  std::shared_ptr<const Compiled> c =
      plan ? plan->compiledFor(key, make) : std::make_shared<const Compiled>(make());
  std::unordered_map<int, memory> args;
  memory source(plainDesc(d.src), dnnlEngine(), x.data);
  if (c->srcDesc == source.get_desc()) {
    args.emplace(DNNL_ARG_SRC, source);
  } else {
    memory blockedSource(c->srcDesc, dnnlEngine());
    dnnl::reorder(source, blockedSource).execute(dnnlStream(), source, blockedSource);
    dnnlStream().wait();
    args.emplace(DNNL_ARG_SRC, blockedSource);
  }
  // A weight known only at run time is reordered at each call: with the weight's plain layout
  // the library may choose another kernel, summing in another order, than for the same
  // weight held as a constant.
  memory plainWeights(d.weightsPlain, dnnlEngine(), w.data);
  if (packedWeight) {
    args.emplace(DNNL_ARG_WEIGHTS, plan->packedWeights(c->weightsDesc, d.weightsPlain));
  } else if (c->weightsDesc == d.weightsPlain) {
    args.emplace(DNNL_ARG_WEIGHTS, plainWeights);
  } else {
    memory reordered(c->weightsDesc, dnnlEngine());
    dnnl::reorder(plainWeights, reordered).execute(dnnlStream(), plainWeights, reordered);
    dnnlStream().wait();
    args.emplace(DNNL_ARG_WEIGHTS, reordered);
  }
  if (bias) {
    args.emplace(DNNL_ARG_BIAS,
                 memory(plainDesc({g.Cout}), dnnlEngine(), const_cast<float*>(bias)));
  }
  memory result(plainDesc(d.dst), dnnlEngine(), out);
  if (c->dstDesc == result.get_desc()) {
    args.emplace(DNNL_ARG_DST, result);
    executeCompiled(*c, std::move(args), addends);
    return fused;
  }
  memory blocked(c->dstDesc, dnnlEngine());
  args.emplace(DNNL_ARG_DST, blocked);
  executeCompiled(*c, std::move(args), addends);
  dnnl::reorder(blocked, result).execute(dnnlStream(), blocked, result);
  dnnlStream().wait();
  return fused;
}

// How a depthwise filter reads its input plane: each row padded with zeros on both sides and,
// with a horizontal stride, split into its stride phases, so that every tap of every output
// column reads a valid place and consecutive columns read consecutive values. Row ih starts at
// rows + ih·rowStep; column tap kj of output column ow reads at ow + read[kj] from there.
struct DepthwiseInput {
  std::int64_t padded = 0;  // the padded row's length
  std::int64_t phase = 0;   // the length of one stride phase of it
  bool inPlace = false;     // no padding needed and no stride: the plane is read as it is
  std::vector<std::int64_t> read;
  const float* rows = nullptr;
  std::int64_t rowStep = 0;
};

DepthwiseInput depthwiseInput(const ConvGeometry& g) {
  DepthwiseInput in;
  const std::int64_t reach = (g.outW - 1) * g.sW + (g.kW - 1) * g.dW + 1;
  in.padded = std::max(reach, g.padL + g.inW);
  in.phase = (in.padded + g.sW - 1) / g.sW;
  in.inPlace = g.sW == 1 && g.padL == 0 && reach <= g.inW;
  for (std::int64_t kj = 0; kj < g.kW; ++kj) {
    const std::int64_t k = kj * g.dW;
    in.read.push_back(in.inPlace ? k : (k % g.sW) * in.phase + k / g.sW);
  }
  in.rowStep = in.inPlace ? g.inW : g.sW * in.phase;
  return in;
}

// The element loops below are built for each vector width the processor may have. The sums
// keep their order; the wider builds round each multiply-add once.
#define DEPTHWISE_CLONES MIL_CPU_CLONES

// Writes the padded phases of each row of an input plane (`in.rowStep` values per row).
DEPTHWISE_CLONES void padPhases(const ConvGeometry& g, const DepthwiseInput& in, const float* src,
                                float* out) {
  const std::int64_t L = in.phase;
  for (std::int64_t ih = 0; ih < g.inH; ++ih) {
    const float* __restrict line = src + ih * g.inW;
    float* row = out + ih * in.rowStep;
    if (g.sW == 1) {
      std::fill(row, row + g.padL, 0.0f);
      std::copy(line, line + g.inW, row + g.padL);
      std::fill(row + g.padL + g.inW, row + L, 0.0f);
    } else if (g.sW == 2) {
      // Padded column k is phase k mod 2 at k / 2: the input's even and odd columns land in
      // the phases (and at the offsets) that the padding's parity gives.
      const std::int64_t q = g.padL / 2, r = g.padL % 2;
      const std::int64_t evens = (g.inW + 1) / 2, odds = g.inW / 2;
      float* __restrict e = row + r * L + q;
      float* __restrict o = row + (1 - r) * L + q + r;
      for (std::int64_t j = 0; j < odds; ++j) {
        e[j] = line[2 * j];
        o[j] = line[2 * j + 1];
      }
      if (evens > odds) e[odds] = line[g.inW - 1];
      std::fill(row + r * L, e, 0.0f);
      std::fill(e + evens, row + r * L + L, 0.0f);
      std::fill(row + (1 - r) * L, o, 0.0f);
      std::fill(o + odds, row + (1 - r) * L + L, 0.0f);
    } else {
      for (std::int64_t p = 0; p < g.sW; ++p) {
        for (std::int64_t j = 0; j < L; ++j) {
          const std::int64_t c = j * g.sW + p - g.padL;
          row[p * L + j] = c >= 0 && c < g.inW ? line[c] : 0.0f;
        }
      }
    }
  }
}

// 8 floats: one register of the AVX builds (two of the plain one). Wider vectors than the
// build's registers go through the stack on every term, at a fraction of the speed.
typedef float Lanes8 __attribute__((vector_size(32), aligned(4)));

// Output columns [ow, ow + 8·V) of row oh of a depthwise plane: the terms gathered in
// registers, in tap order, and stored once. Inlined into each build of depthwisePlane.
template <int V>
__attribute__((always_inline)) inline void depthwiseBlock(const ConvGeometry& g,
                                                          const DepthwiseInput& in, const float* wk,
                                                          float bias, std::int64_t oh,
                                                          std::int64_t kiFirst, std::int64_t kiLast,
                                                          std::int64_t ow, float* d) {
  static_assert(V == 2 || V == 4);
  Lanes8 a[V] = {};
  for (int v = 0; v < V; ++v) a[v] = bias - a[v];  // bias in every lane
  const std::int64_t* read = in.read.data();
  for (std::int64_t ki = kiFirst; ki < kiLast; ++ki) {
    const float* row = in.rows + (oh * g.sH - g.padT + ki * g.dH) * in.rowStep + ow;
    for (std::int64_t kj = 0; kj < g.kW; ++kj) {
      const float wv = wk[ki * g.kW + kj];
      const Lanes8 w8 = wv - Lanes8{};
      const float* s = row + read[kj];
      for (int v = 0; v < V; ++v) a[v] += w8 * *reinterpret_cast<const Lanes8*>(s + 8 * v);
    }
  }
  for (int v = 0; v < V; ++v) *reinterpret_cast<Lanes8*>(d + ow + 8 * v) = a[v];
}

// One output plane of a depthwise filter `wk` over an input plane as `in` reads it: each
// output is the bias plus each tap's term, in tap order. Columns go in blocks of 32 and 16,
// the last one overlapping the one before; rows narrower than a block one by one.
DEPTHWISE_CLONES void depthwisePlane(const ConvGeometry& g, const DepthwiseInput& in,
                                     const float* wk, float bias, float* dst) {
  for (std::int64_t oh = 0; oh < g.outH; ++oh) {
    float* d = dst + oh * g.outW;
    std::int64_t kiFirst = 0, kiLast = g.kH;
    while (kiFirst < g.kH && oh * g.sH - g.padT + kiFirst * g.dH < 0) ++kiFirst;
    while (kiLast > kiFirst && oh * g.sH - g.padT + (kiLast - 1) * g.dH >= g.inH) --kiLast;
    if (g.outW < 16) {
      for (std::int64_t ow = 0; ow < g.outW; ++ow) {
        float acc = bias;
        for (std::int64_t ki = kiFirst; ki < kiLast; ++ki) {
          const float* row = in.rows + (oh * g.sH - g.padT + ki * g.dH) * in.rowStep + ow;
          for (std::int64_t kj = 0; kj < g.kW; ++kj) {
            acc += wk[ki * g.kW + kj] * row[in.read[static_cast<std::size_t>(kj)]];
          }
        }
        d[ow] = acc;
      }
      continue;
    }
    std::int64_t ow = 0;
    for (; ow + 32 <= g.outW; ow += 32) {
      depthwiseBlock<4>(g, in, wk, bias, oh, kiFirst, kiLast, ow, d);
    }
    if (g.outW - ow > 16) {
      depthwiseBlock<2>(g, in, wk, bias, oh, kiFirst, kiLast, ow, d);
    }
    if (ow < g.outW) depthwiseBlock<2>(g, in, wk, bias, oh, kiFirst, kiLast, g.outW - 16, d);
  }
}

#undef DEPTHWISE_CLONES

// The values the padded phases of one input plane take (none when it is read in place).
std::int64_t depthwiseRowsValues(const ConvGeometry& g, const DepthwiseInput& in) {
  return in.inPlace ? 0 : g.inH * in.rowStep;
}

// Points `in` at an input plane, padding and splitting it into `buffer` (of
// depthwiseRowsValues) unless it is read in place.
void depthwiseRowsOf(const ConvGeometry& g, DepthwiseInput& in, const float* plane, float* buffer) {
  if (in.inPlace) {
    in.rows = plane;
    return;
  }
  padPhases(g, in, plane, buffer);
  in.rows = buffer;
}

// Depthwise planes [first, last) of N·C, channel nc mod C each.
void depthwisePlanes(const ConvGeometry& g, const float* x, const float* w, const float* bias,
                     float* out, std::int64_t first, std::int64_t last) {
  const std::int64_t kk = g.kH * g.kW, inPlane = g.inH * g.inW, outPlane = g.outH * g.outW;
  DepthwiseInput in = depthwiseInput(g);
  float* buffer = threadScratch(depthwiseRowsValues(g, in));
  for (std::int64_t nc = first; nc < last; ++nc) {
    const std::int64_t c = nc % g.Cout;
    depthwiseRowsOf(g, in, x + nc * inPlane, buffer);
    depthwisePlane(g, in, w + c * kk, bias ? bias[c] : 0.0f, out + nc * outPlane);
  }
}

// A convolution with few output positions per image: each output is the dot product of a
// weight row with the input window under it, gathered once per position (or read in place
// when the window is a plain run of one input row).
void smallConv(const ConvGeometry& g, const Tensor& x, const Tensor& w, const float* bias,
               Tensor& r) {
  const std::int64_t cinG = g.Cin / g.groups, coutG = g.Cout / g.groups;
  const std::int64_t kk = g.kH * g.kW, rows = cinG * kk;
  const std::int64_t inPlane = g.inH * g.inW, outPlane = g.outH * g.outW;
  const bool inPlace = cinG == 1 && g.inH == 1 && g.kH == 1 && g.dW == 1 && g.padL == 0 &&
                       (g.outW - 1) * g.sW + g.kW <= g.inW;
  float* windows = inPlace ? nullptr : threadScratch(outPlane * rows);
  for (std::int64_t n = 0; n < g.N; ++n) {
    for (std::int64_t gr = 0; gr < g.groups; ++gr) {
      const float* src = x.f() + (n * g.Cin + gr * cinG) * inPlane;
      SmallProduct product;
      product.rows = outPlane;
      product.outputs = coutG;
      product.depth = rows;
      product.a = src;
      product.aStride = g.sW;
      if (!inPlace) {
        for (std::int64_t oh = 0; oh < g.outH; ++oh) {
          for (std::int64_t ow = 0; ow < g.outW; ++ow) {
            float* window = windows + (oh * g.outW + ow) * rows;
            for (std::int64_t c = 0; c < cinG; ++c) {
              for (std::int64_t ki = 0; ki < g.kH; ++ki) {
                const std::int64_t ih = oh * g.sH - g.padT + ki * g.dH;
                float* d = window + (c * g.kH + ki) * g.kW;
                if (ih < 0 || ih >= g.inH) {
                  std::fill(d, d + g.kW, 0.0f);
                  continue;
                }
                const float* line = src + c * inPlane + ih * g.inW;
                for (std::int64_t kj = 0; kj < g.kW; ++kj) {
                  const std::int64_t iw = ow * g.sW - g.padL + kj * g.dW;
                  d[kj] = iw >= 0 && iw < g.inW ? line[iw] : 0.0f;
                }
              }
            }
          }
        }
        product.a = windows;
        product.aStride = rows;
      }
      product.w = w.f() + gr * coutG * rows;
      product.wStride = rows;
      product.bias = bias ? bias + gr * coutG : nullptr;
      product.out = r.f() + (n * g.Cout + gr * coutG) * outPlane;
      product.outRowStride = 1;
      product.outStride = outPlane;
      runSmallProduct(product);
    }
  }
}

// A pointwise convolution whose weight [Cout, Cin, 1…] stays packed: per image,
// out[Cout, positions] = W · x[Cin, positions], a block of W's rows at a time. False when the
// geometry is another (the caller then reads the weight expanded).
bool packedPointwiseConv(OpContext& ctx, const Tensor& x, const Tensor& w) {
  ConvGeometry g = convGeometry(ctx, x, w, false);
  const bool pointwise = g.kH * g.kW == 1 && g.sH == 1 && g.sW == 1 && g.groups == 1 &&
                         g.padT + g.padB + g.padL + g.padR == 0;
  if (!pointwise) return false;
  Tensor r = Tensor::make(DType::fp32, convOutShape(g));
  const std::int64_t positions = g.outH * g.outW;
  if (r.count() > 0 && g.Cin > 0) {
    // Each panel meets every image in blocks of positions fixed by the shape.
    const std::int64_t columnBlocks = (positions + kProductBlockColumns - 1) / kProductBlockColumns;
    // Read once: the panels' depth and every block's kernel follow it, and a unit chosen while
    // the product runs would otherwise sum some outputs' panels on one kernel and some on the
    // other.
    const int lanes = tileKernelLanes();
    forEachDecodedPanel(*w.packed, g.Cout, g.Cin, kPanelRows, g.N * columnBlocks, false, lanes == 0,
                        [&](const WeightPanel& p, std::int64_t part) {
                          const std::int64_t n = part / columnBlocks;
                          const std::int64_t j = part % columnBlocks * kProductBlockColumns;
                          ProductForm form;
                          form.M = p.rows;
                          form.N = std::min(kProductBlockColumns, positions - j);
                          form.K = p.depth;
                          form.lda = p.depth;
                          form.ldb = positions;
                          form.ldc = positions;
                          form.accumulate = !p.first();
                          blockProduct(lanes, form,
                                       {p.values, x.f() + (n * g.Cin + p.column) * positions + j,
                                        r.f() + (n * g.Cout + p.row) * positions + j});
                        });
  } else {
    std::fill(r.f(), r.f() + r.count(), 0.0f);
  }
  const std::optional<Activation> activation = leadingActivation(ctx);
  addBias(ctx, r, g, activation);
  ctx.setOutput(0, finish(ctx, std::move(r), activation ? 1 : 0));
  return true;
}

void convKernel(OpContext& ctx) {
  if (ctx.in("x").rank() == 5) return conv3dKernel(ctx);
  if (const Tensor* packed = ctx.packedArg("weight")) {
    if (packedPointwiseConv(ctx, ctx.in("x").asFloats(), *packed)) return;
  }
  Tensor x = ctx.in("x").asFloats();
  Tensor w = ctx.in("weight").asFloats();
  ConvGeometry g = convGeometry(ctx, x, w, false);
  Tensor r = Tensor::make(DType::fp32, convOutShape(g));
  const std::int64_t cinG = g.Cin / g.groups, coutG = g.Cout / g.groups;
  const std::int64_t kk = g.kH * g.kW, outPlane = g.outH * g.outW, inPlane = g.inH * g.inW;
  const std::int64_t rows = cinG * kk;
  if (cinG == 1 && coutG == 1) {
    // Depthwise: one small filter per channel, summed directly per output plane; a product
    // would be all overhead.
    Tensor bias;
    if (const Tensor* b = ctx.opt("bias")) {
      bias = b->asFloats();
      if (bias.count() != g.Cout) ctx.fail("bias must hold one value per output channel");
    }
    parallelFor(g.N * g.Cout, 4, [&](std::int64_t b, std::int64_t e) {
      depthwisePlanes(g, x.f(), w.f(), bias.data ? bias.f() : nullptr, r.f(), b, e);
    });
    ctx.setOutput(0, finish(ctx, std::move(r), 0));
    return;
  }
  if (outPlane <= kSmallProductRows && r.count() > 0 && x.count() > 0) {
    Tensor bias;
    if (const Tensor* b = ctx.opt("bias")) {
      bias = b->asFloats();
      if (bias.count() != g.Cout) ctx.fail("bias must hold one value per output channel");
    }
    smallConv(g, x, w, bias.data ? bias.f() : nullptr, r);
    ctx.setOutput(0, finish(ctx, std::move(r), 0));
    return;
  }
  const bool pointwise =
      kk == 1 && g.sH == 1 && g.sW == 1 && g.padT + g.padB + g.padL + g.padR == 0 && g.groups == 1;
  if (pointwise && r.count() > 0 && x.count() > 0) {
    // A product per image: out[Cout, positions] = W[Cout, Cin] · x[Cin, positions].
    for (std::int64_t n = 0; n < g.N; ++n) {
      teamProduct('N', 'N', g.Cout, outPlane, g.Cin, w.f(), g.Cin, x.f() + n * g.Cin * inPlane,
                  inPlane, false, r.f() + n * g.Cout * outPlane, outPlane);
    }
    const std::optional<Activation> activation = leadingActivation(ctx);
    addBias(ctx, r, g, activation);
    ctx.setOutput(0, finish(ctx, std::move(r), activation ? 1 : 0));
    return;
  }
  Tensor bias;
  if (const Tensor* b = ctx.opt("bias")) {
    bias = b->asFloats();
    if (bias.count() != g.Cout) ctx.fail("bias must hold one value per output channel");
  }
  // Few terms per output (a first layer over one channel): the unfolded product below.
  if (rows >= kShallowProductDepth && r.count() > 0 && x.count() > 0) {
    std::size_t fused =
        dnnlConv(ctx, productPlan(ctx), x, w, g, bias.data ? bias.f() : nullptr, r.shape, r.f());
    ctx.setOutput(0, finish(ctx, std::move(r), fused));
    return;
  }
  // An activation right after the convolution runs on each part of the result as it is made.
  const std::optional<Activation> activation = leadingActivation(ctx);
  const bool direct = kk == 1 && g.sH == 1 && g.sW == 1 && g.padT + g.padB + g.padL + g.padR == 0;
  if (!direct && rows * outPlane > tensorElementLimit())
    ctx.fail("the convolution needs too much scratch memory");
  std::vector<float> cols(direct ? 0 : static_cast<std::size_t>(rows * outPlane));
  for (std::int64_t n = 0; n < g.N; ++n) {
    for (std::int64_t gr = 0; gr < g.groups; ++gr) {
      const float* src = x.f() + (n * g.Cin + gr * cinG) * inPlane;
      const float* colp = src;
      if (!direct) {
        parallelFor(rows, std::max<std::int64_t>(1, 16384 / outPlane),
                    [&](std::int64_t b, std::int64_t e) {
                      for (std::int64_t row = b; row < e; ++row) {
                        std::int64_t c = row / kk, ki = (row % kk) / g.kW, kj = row % g.kW;
                        float* dst = cols.data() + row * outPlane;
                        const float* plane = src + c * inPlane;
                        for (std::int64_t oh = 0; oh < g.outH; ++oh) {
                          std::int64_t ih = oh * g.sH - g.padT + ki * g.dH;
                          float* d = dst + oh * g.outW;
                          if (ih < 0 || ih >= g.inH) {
                            std::fill(d, d + g.outW, 0.0f);
                            continue;
                          }
                          const float* line = plane + ih * g.inW;
                          std::int64_t off = kj * g.dW - g.padL;
                          for (std::int64_t ow = 0; ow < g.outW; ++ow) {
                            std::int64_t iw = ow * g.sW + off;
                            d[ow] = (iw >= 0 && iw < g.inW) ? line[iw] : 0.0f;
                          }
                        }
                      }
                    });
        colp = cols.data();
      }
      ShallowProduct product;
      product.rows = coutG;
      product.columns = outPlane;
      product.depth = rows;
      product.w = w.f() + gr * coutG * rows;
      product.b = colp;
      product.bias = bias.data ? bias.f() + gr * coutG : nullptr;
      product.out = r.f() + (n * g.Cout + gr * coutG) * outPlane;
      product.activation = activation;
      runShallowProduct(product);
    }
  }
  ctx.setOutput(0, finish(ctx, std::move(r), activation ? 1 : 0));
}

// The plane-by-plane form of ConvChainPlan: for each output channel, the first convolution's
// plane (with its activations and scales) and at once the depthwise filter over it, both in
// cache. Shapes, weights or an epilogue it cannot take run the two steps one after the other.
void convChainKernel(OpContext& ctx) {
  const auto& plan = *static_cast<const ConvChainPlan*>(ctx.plan());
  OpContext first = ctx.forStep(plan.first);
  OpContext second = ctx.forStep(plan.second);
  auto separately = [&] {
    convKernel(first);
    convKernel(second);
    first.release(plan.first.outSlots[0]);
  };
  const Tensor& input = first.in("x");
  const Tensor& weightA = first.in("weight");
  const Tensor* weightB = second.opt("weight");
  const Epilogue* epA = epilogueOf(first);
  bool fits = input.rank() == 3 || input.rank() == 4;
  fits = fits && weightB && weightA.rank() == input.rank() && weightB->rank() == input.rank();
  if (epA) {
    for (const auto& item : epA->items) {
      fits = fits && item.kind != Epilogue::Item::Kind::add;
    }
  }
  if (!fits) return separately();
  Tensor x = input.asFloats();
  Tensor wA = weightA.asFloats();
  Tensor wB = weightB->asFloats();
  const ConvGeometry gA = convGeometry(first, x, wA, false);
  Tensor mid;
  mid.shape = convOutShape(gA);
  const ConvGeometry gB = convGeometry(second, mid, wB, false);
  if (gA.Cin != 1 || gA.groups != 1 || gB.groups != gB.Cin || gB.Cout != gB.Cin || x.count() == 0 ||
      shapeCount(mid.shape) == 0) {
    return separately();
  }
  auto biasOf = [](OpContext& c, std::int64_t channels) {
    Tensor bias;
    if (const Tensor* b = c.opt("bias")) {
      bias = b->asFloats();
      if (bias.count() != channels) c.fail("bias must hold one value per output channel");
    }
    return bias;
  };
  const Tensor biasA = biasOf(first, gA.Cout), biasB = biasOf(second, gB.Cout);
  Tensor r = Tensor::make(DType::fp32, convOutShape(gB));
  const std::int64_t kkA = gA.kH * gA.kW, kkB = gB.kH * gB.kW;
  const std::int64_t planeA = gA.outH * gA.outW, planeB = gB.outH * gB.outW;
  DepthwiseInput inA = depthwiseInput(gA);
  const DepthwiseInput inB = depthwiseInput(gB);
  // The input's padded phases, shared by every channel's first filter.
  Tensor inputRows = Tensor::make(DType::fp32, {inA.inPlace ? 1 : gA.inH * inA.rowStep});
  for (std::int64_t n = 0; n < gA.N; ++n) {
    const float* plane = x.f() + n * gA.inH * gA.inW;
    if (inA.inPlace) {
      inA.rows = plane;
    } else {
      padPhases(gA, inA, plane, inputRows.f());
      inA.rows = inputRows.f();
    }
    parallelFor(gA.Cout, 1, [&](std::int64_t b, std::int64_t e) {
      // The first filter's plane, then the second's padded phases of it.
      const std::int64_t middleValues = (planeA + 15) / 16 * 16;
      float* middle = threadScratch(middleValues + depthwiseRowsValues(gB, inB));
      DepthwiseInput in = inB;
      for (std::int64_t c = b; c < e; ++c) {
        depthwisePlane(gA, inA, wA.f() + c * kkA, biasA.data ? biasA.f()[c] : 0.0f, middle);
        if (epA) {
          for (const auto& item : epA->items) {
            if (item.kind == Epilogue::Item::Kind::activation) {
              applyActivation(item.activation, middle, planeA);
            } else {
              for (std::int64_t k = 0; k < planeA; ++k) middle[k] *= item.scale;
            }
          }
        }
        depthwiseRowsOf(gB, in, middle, middle + middleValues);
        depthwisePlane(gB, in, wB.f() + c * kkB, biasB.data ? biasB.f()[c] : 0.0f,
                       r.f() + (n * gB.Cout + c) * planeB);
      }
    });
  }
  ctx.setOutput(0, finish(second, std::move(r), 0));
}

void convTransposeKernel(OpContext& ctx) {
  if (ctx.in("x").rank() == 5) return convTranspose3dKernel(ctx);
  Tensor x = ctx.in("x").asFloats();
  Tensor w = ctx.in("weight").asFloats();
  ConvGeometry g = convGeometry(ctx, x, w, true);
  Tensor r = Tensor::make(DType::fp32, convOutShape(g));
  std::fill(r.f(), r.f() + r.count(), 0.0f);
  const std::int64_t cinG = g.Cin / g.groups, coutG = g.Cout / g.groups;
  const std::int64_t kk = g.kH * g.kW, inPlane = g.inH * g.inW, outPlane = g.outH * g.outW;
  const std::int64_t rows = coutG * kk;
  if (rows * inPlane > tensorElementLimit())
    ctx.fail("the convolution needs too much scratch memory");
  std::vector<float> cols(static_cast<std::size_t>(rows * inPlane));
  for (std::int64_t n = 0; n < g.N; ++n) {
    for (std::int64_t gr = 0; gr < g.groups; ++gr) {
      // cols[coutG*kk, inPlane] = W_g^T · x_g, with W_g = [cinG, coutG*kk].
      const float* wg = w.f() + gr * cinG * rows;
      const float* xg = x.f() + (n * g.Cin + gr * cinG) * inPlane;
      teamProduct('T', 'N', rows, inPlane, cinG, wg, rows, xg, inPlane, false, cols.data(),
                  inPlane);
      float* outBase = r.f() + (n * g.Cout + gr * coutG) * outPlane;
      parallelFor(coutG, 1, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t c = b; c < e; ++c) {
          float* plane = outBase + c * outPlane;
          for (std::int64_t ki = 0; ki < g.kH; ++ki) {
            for (std::int64_t kj = 0; kj < g.kW; ++kj) {
              const float* src = cols.data() + ((c * g.kH + ki) * g.kW + kj) * inPlane;
              for (std::int64_t ih = 0; ih < g.inH; ++ih) {
                std::int64_t oh = ih * g.sH + ki * g.dH - g.padT;
                if (oh < 0 || oh >= g.outH) continue;
                for (std::int64_t iw = 0; iw < g.inW; ++iw) {
                  std::int64_t ow = iw * g.sW + kj * g.dW - g.padL;
                  if (ow < 0 || ow >= g.outW) continue;
                  plane[oh * g.outW + ow] += src[ih * g.inW + iw];
                }
              }
            }
          }
        }
      });
    }
  }
  addBias(ctx, r, g);
  ctx.setOutput(0, finish(ctx, std::move(r), 0));
}

}  // namespace

void registerLinalgOps(std::vector<OpSpec>& ops) {
  ops.push_back({"matmul", {"x", "y"}, {"transpose_x", "transpose_y"}, 1, 1, matmulKernel});
  ops.push_back({"linear", {"x", "weight"}, {"bias"}, 1, 1, linearKernel});
  ops.push_back({"conv",
                 {"x", "weight"},
                 {"bias", "strides", "pad_type", "pad", "dilations", "groups"},
                 1,
                 1,
                 convKernel});
  ops.push_back({"conv_transpose",
                 {"x", "weight"},
                 {"bias", "strides", "pad_type", "pad", "dilations", "groups", "output_shape"},
                 1,
                 1,
                 convTransposeKernel});
}

const OpSpec& convChainOp() {
  static const OpSpec spec{"conv_chain", {"x", "weight"}, {}, 1, 1, convChainKernel, false};
  return spec;
}

bool readsPacked(const Step& step, const std::string& name) {
  const std::string op = step.spec->name;
  if (op.rfind("constexpr_", 0) == 0) return true;
  if (name != "weight" || (op != "linear" && op != "conv")) return false;
  const Operand* w = nullptr;
  for (const auto& [k, o] : step.args) {
    if (k == "weight") w = &o;
  }
  if (!w || w->kind != Operand::Kind::constant) return false;
  if (op == "linear") return w->constant.rank() == 2;
  // A pointwise convolution: kernel 1 × 1, one group, stride 1 (as far as known at load).
  if (w->constant.rank() != 3 && w->constant.rank() != 4) return false;
  for (int d = 2; d < w->constant.rank(); ++d) {
    if (w->constant.shape[d] != 1) return false;
  }
  for (const auto& [k, o] : step.args) {
    if (k != "groups" && k != "strides") continue;
    if (o.kind != Operand::Kind::constant || !o.constant.data) return false;
    for (std::int64_t j = 0; j < o.constant.count(); ++j) {
      if (o.constant.intAt(j) != 1) return false;
    }
  }
  return true;
}

bool takesEpilogue(const std::string& opName) {
  return opName == "linear" || opName == "matmul" || opName == "conv" || opName == "conv_transpose";
}

const Epilogue* epilogueOf(const OpContext& ctx) {
  ProductPlan* plan = productPlan(ctx);
  return plan && !plan->epilogue.items.empty() ? &plan->epilogue : nullptr;
}

namespace {

const Operand* argOf(const Step& step, const char* name) {
  for (const auto& [k, o] : step.args) {
    if (k == name) return &o;
  }
  return nullptr;
}

const Tensor* constantArg(const Step& step, const char* name) {
  const Operand* o = argOf(step, name);
  return o && o->kind == Operand::Kind::constant && o->constant.data ? &o->constant : nullptr;
}

// The declared shape of a runtime argument when every dimension is known.
std::optional<Shape> declaredShape(const Step& step, const char* name,
                                   const std::function<const TypeSpec*(int)>& declaredType) {
  const Operand* o = argOf(step, name);
  if (!o || o->kind != Operand::Kind::slot) return std::nullopt;
  const TypeSpec* t = declaredType(o->slot);
  if (!t || !t->rankKnown) return std::nullopt;
  for (auto d : t->dims) {
    if (d < 0) return std::nullopt;
  }
  return t->dims;
}

// Programs whose functions share a weight (a model's prefill and its steps, loaded apart) share
// its strips: the weight known by its place in its file, and its values compared with the
// strips before they are shared. Nothing else tells a file written again apart: a copy that
// keeps times puts them back, and a writer through a shared mapping moves them late or never.
// Entries of strips no plan holds any more are dropped as others are made.
struct SharedStrips {
  ForkHeldMutex mutex{ForkHeldMutex::Kind::stripWeights};
  struct Entry {
    WeightFile::Place place;
    std::int64_t rows, depth;
    std::weak_ptr<const StripWeights> strips;
  };
  std::vector<Entry> entries;
};
// Made as the program starts and never destroyed, as the weight files' mappings.
SharedStrips* const liveStrips = new SharedStrips();

std::shared_ptr<const StripWeights> sharedStrips(const WeightFile::Place& place, const float* w,
                                                 std::int64_t N, std::int64_t K) {
  SharedStrips& shared = *liveStrips;
  // Strips of the same place made by others, compared with `w` outside the lock (on the team):
  // loads of other programs do not wait for it. Those compared already are not again.
  std::vector<std::shared_ptr<const StripWeights>> compared;
  std::shared_ptr<const StripWeights> made;
  bool mapped = false;
  for (;;) {
    std::vector<std::shared_ptr<const StripWeights>> others;
    {
      std::lock_guard<ForkHeldMutex> lock(shared.mutex);
      for (const auto& e : shared.entries) {
        if (!(e.place == place && e.rows == N && e.depth == K)) continue;
        auto live = e.strips.lock();
        if (live && std::find(compared.begin(), compared.end(), live) == compared.end()) {
          others.push_back(std::move(live));
        }
      }
      if (others.empty() && made) {
        std::erase_if(shared.entries,
                      [](const SharedStrips::Entry& e) { return e.strips.expired(); });
        shared.entries.push_back({place, N, K, made});
        return made;
      }
    }
    if (!mapped) {
      WeightFile::mapPagesIn(w, static_cast<std::size_t>(N * K) * sizeof(float));
      mapped = true;
    }
    for (auto& other : others) {
      if (other->holdValuesOf(w)) return other;
      compared.push_back(std::move(other));
    }
    if (!made) made = std::make_shared<const StripWeights>(w, N, K);
  }
}

// A linear layer of more rows than the dot products take, on the tile kernel, whose weight lies
// in a mapped weight file: its weight as the kernel's strips, and the file's pages of the
// stored layout go back to the system (read again from the file should a product on another
// unit need them). A weight held in memory of its own (expanded at the load) keeps that one
// copy.
void packStrips(ProductPlan& plan, const Shape& xShape) {
  const Tensor& w = plan.weight;
  if (w.rank() != 2 || !tileKernelChosen()) return;
  const std::int64_t N = w.shape[0], K = w.shape[1];
  if (N <= 0 || K <= 0 || xShape.back() != K || shapeCount(xShape) / K <= kSmallProductRows) {
    return;
  }
  const std::size_t bytes = static_cast<std::size_t>(N * K) * sizeof(float);
  const auto place = WeightFile::placeOf(w.data, bytes);
  if (!place) return;
  plan.strips = sharedStrips(*place, w.f(), N, K);
  WeightFile::releasePages(w.data, bytes);
}

// Reorders a convolution's constant weight for the shapes the program declares, so that the
// first prediction finds it ready.
void packAtLoad(ProductPlan& plan, const Step& step,
                const std::function<const TypeSpec*(int)>& declaredType) {
  const std::string op = step.spec->name;
  const bool hasBias = constantArg(step, "bias") != nullptr || argOf(step, "bias") != nullptr;
  auto xShape = declaredShape(step, "x", declaredType);
  if (!xShape || xShape->empty()) return;
  if (op == "linear") return packStrips(plan, *xShape);
  // Products by a constant matrix read it where it is (weightProduct).
  if (op != "conv") return;
  syncDnnlThreads();
  for (const char* geometryArg : {"strides", "pad_type", "pad", "dilations", "groups"}) {
    const Operand* o = argOf(step, geometryArg);
    if (o && o->kind != Operand::Kind::constant) return;
  }
  std::vector<Tensor> noSlots;
  OpContext ctx(step, noSlots, nullptr);
  Tensor x;
  x.shape = *xShape;
  ConvGeometry g = convGeometry(ctx, x, plan.weight, false);
  const std::int64_t rows = g.Cin / g.groups * g.kH * g.kW;
  if (rows < kShallowProductDepth || g.outH * g.outW <= kSmallProductRows ||
      (g.kH * g.kW == 1 && g.sH == 1 && g.sW == 1 && g.groups == 1 &&
       g.padT + g.padB + g.padL + g.padR == 0)) {
    return;
  }
  ConvDims d = convDims(g);
  auto pd = convPrimitiveDesc(d, hasBias, dnnl::primitive_attr());
  plan.packedWeights(pd.weights_desc(), d.weightsPlain);
}

}  // namespace

std::shared_ptr<KernelPlan> makeProductPlan(
    const Step& step, Epilogue epilogue,
    const std::function<const TypeSpec*(int slot)>& declaredType) {
  auto plan = std::make_shared<ProductPlan>();
  plan->epilogue = std::move(epilogue);
  const std::string op = step.spec->name;
  const Tensor* w = constantArg(step, op == "matmul" ? "y" : "weight");
  if (w && w->holdsFloats() && op != "conv_transpose") {
    plan->weight = *w;
    try {
      packAtLoad(*plan, step, declaredType);
    } catch (const std::exception&) {
      // Shapes the library cannot take, or geometry that fails: the kernel reports or handles
      // it at run time, as without a plan.
    }
  }
  return plan;
}

}  // namespace coreml::mil
