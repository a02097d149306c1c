/*
 * Gathers the operations from the registration functions into one table searched by name, and
 * supplies the shape arithmetic that kernels share. broadcastShapes works out a result shape, and
 * forEachBroadcastRow then walks such a shape row by row, using stridesOf to find each input's
 * place.
 */
#include <map>

#include "mil/OpsCommon.h"

namespace coreml::mil {

namespace {

const std::map<std::string, OpSpec>& table() {
  // Built on the first lookup and not changed afterwards, so the pointers findOp hands out stay
  // valid while the program runs.
  static const std::map<std::string, OpSpec> t = [] {
    std::vector<OpSpec> ops;
    registerElementwiseOps(ops);
    registerLinalgOps(ops);
    registerShapeOps(ops);
    registerReduceOps(ops);
    registerRecurrentOps(ops);
    registerStateOps(ops);
    registerSortOps(ops);
    registerIndexingOps(ops);
    registerRandomOps(ops);
    registerNNOps(ops);
    registerEinsumOps(ops);
    registerPoolOps(ops);
    registerResizeOps(ops);
    registerRnnOps(ops);
    registerCompressionOps(ops);
    registerControlFlowOps(ops);
    std::map<std::string, OpSpec> m;
    // emplace does not overwrite: if two operations share a name, the one registered first stays.
    for (auto& op : ops) m.emplace(op.name, op);
    return m;
  }();
  return t;
}

}  // namespace

const OpSpec* findOp(const std::string& name) {
  const auto& t = table();
  auto it = t.find(name);
  return it == t.end() ? nullptr : &it->second;
}

// For rank 4, axis -1 becomes 3 and axis 4 fails. Rank 0 accepts no axis.
int normalizeAxis(const OpContext& ctx, std::int64_t axis, int rank) {
  if (axis < -rank || axis >= rank) {
    ctx.fail("axis " + std::to_string(axis) + " is outside rank " + std::to_string(rank));
  }
  return static_cast<int>(axis < 0 ? axis + rank : axis);
}

Shape broadcastShapes(const OpContext& ctx, const std::vector<const Shape*>& shapes) {
  std::size_t rank = 0;
  for (auto* s : shapes) rank = std::max(rank, s->size());
  Shape out(rank, 1);
  for (auto* s : shapes) {
    // Shapes line up at their last dimension: [3,1] with [2,1,4] gives [2,3,4].
    std::size_t off = rank - s->size();
    for (std::size_t k = 0; k < s->size(); ++k) {
      std::int64_t d = (*s)[k];
      std::int64_t& o = out[off + k];
      if (d == o || d == 1) continue;
      if (o == 1) {
        o = d;
        continue;
      }
      std::string text;
      for (auto* t : shapes) {
        text += " [";
        for (std::size_t j = 0; j < t->size(); ++j) {
          if (j) text += ',';
          text += std::to_string((*t)[j]);
        }
        text += "]";
      }
      ctx.fail("shapes cannot be broadcast:" + text);
    }
  }
  return out;
}

std::vector<std::int64_t> stridesOf(const Shape& shape) {
  std::vector<std::int64_t> s(shape.size(), 1);
  // Row-major: [2,3,4] gives [12,4,1].
  for (int k = static_cast<int>(shape.size()) - 2; k >= 0; --k) s[k] = s[k + 1] * shape[k + 1];
  return s;
}

void forEachBroadcastRow(
    const Shape& out, const std::vector<const Shape*>& ins,
    const std::function<void(const std::int64_t*, const std::int64_t*, std::int64_t)>& row) {
  const std::size_t r = out.size();
  const std::size_t m = ins.size();
  for (auto d : out) {
    if (d == 0) return;
  }
  std::vector<std::vector<std::int64_t>> st(m, std::vector<std::int64_t>(r, 0));
  for (std::size_t j = 0; j < m; ++j) {
    const Shape& s = *ins[j];
    auto full = stridesOf(s);
    std::size_t off = r - s.size();
    // A stride of 0 repeats a dimension of size 1. Inputs must not have more dimensions than the
    // result.
    for (std::size_t k = 0; k < s.size(); ++k) st[j][off + k] = s[k] == 1 ? 0 : full[k];
  }
  std::vector<std::int64_t> offs(m, 0), incs(m, 0);
  if (r == 0) {
    row(offs.data(), incs.data(), 1);
    return;
  }
  for (std::size_t j = 0; j < m; ++j) incs[j] = st[j][r - 1];
  std::int64_t n = out[r - 1];
  std::vector<std::int64_t> idx(r, 0);
  while (true) {
    row(offs.data(), incs.data(), n);
    int k = static_cast<int>(r) - 2;
    for (; k >= 0; --k) {
      ++idx[k];
      for (std::size_t j = 0; j < m; ++j) offs[j] += st[j][k];
      if (idx[k] < out[k]) break;
      // Undoes the steps of a finished dimension before the next outer one advances.
      for (std::size_t j = 0; j < m; ++j) offs[j] -= st[j][k] * out[k];
      idx[k] = 0;
    }
    if (k < 0) return;
  }
}

}  // namespace coreml::mil
