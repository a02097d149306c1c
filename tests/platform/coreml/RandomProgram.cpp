/*
 * Generates small random MIL programs from a seed and checks that compiling with rewrites on
 * predicts the same as with them off. Generator grows a pool of values whose shapes it tracks
 * itself, and each successful step writes operations that read the pool and adds their results to
 * it. disagreement loads one program both ways and compares predictions on random inputs at two
 * thread counts. checkSeed ties the two together: after a disagreement it regenerates the program
 * from the same seed with fewer operations, which works because a capped run makes the same draws
 * up to its cap.
 */
#include "RandomProgram.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include "coreml/CpuThreads.h"
#include "coreml/MLModelError.h"
#include "mil/CompiledFunction.h"
#include "mil/MilParser.h"
#include "mil/WeightFile.h"

namespace coreml_test {

namespace {

using mlmodel::DataType;
using mlmodel::MilWriter;
using mlmodel::Out;
using mlmodel::Var;
using Shape = std::vector<std::int64_t>;

// The empty shape counts as one element, which is how a scalar constant gets its single value.
std::int64_t countOf(const Shape& s) {
  std::int64_t n = 1;
  for (auto d : s) n *= d;
  return n;
}

// Writes one random program: a pool of values of known shapes that each new operation reads
// from, the recent ones more often (so that chains form) and some several times.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed), pick_(seed ^ 0x9e3779b97f4a7c15ull) {}

  // Makes one program per Generator, as the pool isn't cleared afterwards. maxSteps only stops the
  // loop earlier and changes no draw before that, so a cap of n yields the first n counted
  // operations of the uncapped program.
  RandomProgram make(std::optional<int> maxSteps) {
    RandomProgram p;
    // Points into the local p, so the helpers that write through w_ may run only during this call.
    w_ = &p.writer;
    const int inputs = 1 + static_cast<int>(below(2));
    // One batch size for both inputs, kept out of the shrinking below, which starts at the second
    // dimension. For example [3, 129, 129] has 49923 elements and becomes [3, 3, 129] with 1161.
    const std::int64_t batch = 1 + below(3);
    for (int k = 0; k < inputs; ++k) {
      Shape s = {batch};
      const int rank = 2 + static_cast<int>(below(3));
      for (int d = 1; d < rank; ++d) s.push_back(size());
      while (countOf(s) > 2000) *std::max_element(s.begin() + 1, s.end()) = 3;
      std::string name = "in" + std::to_string(k);
      pool_.push_back({w_->input(name, DataType::float32, s), s});
      p.inputs.emplace_back(name, s);
    }
    const int want = 3 + static_cast<int>(below(10));
    int made = 0;
    // A step that returns false isn't counted and the next draw tries again. It may already have
    // written operations, or even added values to the pool, as attention() can.
    while (made < want && (!maxSteps || made < *maxSteps)) {
      if (step()) ++made;
    }
    p.steps = made;
    // Outputs: the last value, some others (read by later operations too), at times an input.
    std::vector<std::size_t> outs = {pool_.size() - 1};
    // Stops before the last value, which is already in the list, so no value is output twice.
    // pick_ is first drawn here, so value k gets the same verdict in a shortened program as in the
    // full one, as long as it isn't the last there.
    for (std::size_t k = 0; k + 1 < pool_.size(); ++k) {
      if (pick_() % 4 == 0) outs.push_back(k);
    }
    int n = 0;
    for (std::size_t k : outs) w_->output("out" + std::to_string(n++), pool_[k].var);
    return p;
  }

 private:
  // A variable with the shape worked out here. The same shape is declared to the writer, so the
  // arithmetic in each step must match what the operation really yields. Ranks in the pool stay
  // between 1 and 4.
  struct Value {
    Var var;
    Shape shape;
  };

  // n must not be zero. Callers pass a size already known to be positive, such as that of the
  // pool, which holds at least one input.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  bool chance(int percent) { return static_cast<int>(below(100)) < percent; }
  // Keeps the top 24 bits of a draw, which a float holds exactly, and scales them into the range.
  // Plain arithmetic on the engine's output gives the same weights with any standard library,
  // which std::uniform_real_distribution doesn't promise.
  float uniform(float lo, float hi) {
    return lo + (hi - lo) * static_cast<float>(rng_() >> 40) / static_cast<float>(1 << 24);
  }
  std::int64_t size() {
    // 3 and 7 are listed twice and so come up twice as often as the others; equal sizes make
    // values of matching shape likelier.
    static const std::int64_t sizes[] = {1, 3, 7, 17, 3, 7, 129};
    return sizes[below(7)];
  }
  std::vector<float> values(std::int64_t n, float scale) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (auto& x : v) x = uniform(-scale, scale);
    return v;
  }
  Var constant(const Shape& s, float scale) { return w_->constant(values(countOf(s), scale), s); }
  static Out shaped(const Shape& s) { return {DataType::float32, s}; }

  // A recent value more often than an old one.
  const Value& any() {
    const std::size_t n = pool_.size();
    // The minimum covers a pool of one or two values, where counting back three would run past its
    // start.
    if (chance(60)) return pool_[n - 1 - below(std::min<std::size_t>(n, 3))];
    return pool_[below(n)];
  }
  // Gives up with null after eight draws, since the pool may hold no value of a wanted rank; the
  // step then fails and another is drawn.
  const Value* ofRank(int lo, int hi) {
    for (int tries = 0; tries < 8; ++tries) {
      const Value& v = any();
      const int r = static_cast<int>(v.shape.size());
      if (r >= lo && r <= hi) return &v;
    }
    return nullptr;
  }
  // v must be in the pool, so that at least one match exists and below() isn't given zero. The
  // match can be v itself, which yields operations that read one value twice.
  const Value* sameShapeAs(const Value& v) {
    std::vector<const Value*> found;
    for (const auto& u : pool_) {
      if (u.shape == v.shape) found.push_back(&u);
    }
    return found[below(found.size())];
  }
  // push_back may move the pool's storage, so references and pointers from any(), ofRank() and
  // sameShapeAs() must not be used after this call. Steps finish reading their operands first or
  // work on copies.
  Var add(Value v) {
    pool_.push_back(v);
    return v.var;
  }
  // Caps the size of a result, as products and concats could otherwise grow from step to step, and
  // refuses empty ones.
  bool fits(const Shape& s) const { return countOf(s) <= 6000 && countOf(s) > 0; }

  // A product of `x` with constant weights giving `n` features: linear, or matmul with the
  // weights either way round.
  std::optional<Value> product(const Value& x, std::int64_t n) {
    const std::int64_t k = x.shape.back();
    Shape s = x.shape;
    s.back() = n;
    if (!fits(s)) return std::nullopt;
    // Weights uniform within ±1.5/√k have a variance of 0.75/k, so a sum over k terms keeps
    // roughly the magnitude of its input however wide it is. For k = 129 the bound is about 0.13.
    const float scale = 1.5f / std::sqrt(static_cast<float>(k));
    const auto kind = below(3);
    if (kind == 0) {
      mlmodel::Args args = {{"x", x.var}, {"weight", constant({n, k}, scale)}};
      if (chance(50)) args.emplace_back("bias", constant({n}, 0.5f));
      return Value{w_->op("linear", args, shaped(s)), s};
    }
    if (x.shape.size() < 2) return std::nullopt;
    // Both layouts give the same result shape: weights [k, n] are used as they are, weights [n, k]
    // with transpose_y set.
    const bool ty = kind == 2;
    return Value{w_->op("matmul",
                        {{"x", x.var},
                         {"y", constant(ty ? Shape{n, k} : Shape{k, n}, scale)},
                         {"transpose_y", MilWriter::b(ty)}},
                        shaped(s)),
                 s};
  }

  bool step() {
    switch (below(15)) {
      case 0:
      case 1: {  // a product
        // x's reference isn't needed past product(), so the pool may grow from here on.
        auto p = product(any(), size());
        if (!p) return false;
        add(*p);
        // At times two activations straight after it, both in its chain.
        for (int k = 0; k < 2 && chance(35); ++k) {
          static const char* acts[] = {"silu", "sigmoid", "relu"};
          const auto a = below(4);
          mlmodel::Args args = {{"x", pool_.back().var}};
          if (a == 3) args.emplace_back("mode", MilWriter::s("SIGMOID_APPROXIMATION"));
          add({w_->op(a == 3 ? "gelu" : acts[a], args, shaped(p->shape)), p->shape});
        }
        return true;
      }
      case 2: {  // two products of one value added (one's chain then reads the other's result)
        const Value& x = any();
        const std::int64_t n = size();
        // Each call draws its own kind, so a linear can be added to a matmul. The sizes agree
        // because both use the same n.
        auto a = product(x, n);
        auto b = product(x, n);
        if (!a || !b) return false;
        const bool swap = chance(50);
        Value s{w_->op("add", {{"x", swap ? b->var : a->var}, {"y", swap ? a->var : b->var}},
                       shaped(a->shape)),
                a->shape};
        // The two addends join the pool as well as the sum, so either can be read again or become
        // an output, and can't then be folded away unseen.
        add(*a);
        add(*b);
        add(s);
        return true;
      }
      case 3: {  // matmul of runtime values, either transposed
        const Value* x = ofRank(2, 4);
        if (!x) return false;
        const Value& y = *sameShapeAs(*x);
        const bool tx = chance(50);
        Shape s = x->shape;
        // Exactly one side is transposed, so operands of equal shape always multiply to a square.
        // From [2, 7, 17], x·yᵀ gives [2, 7, 7] with depth 17, and xᵀ·y gives [2, 17, 17] with
        // depth 7.
        const std::int64_t rows = s[s.size() - (tx ? 1 : 2)];
        s[s.size() - 2] = rows;
        s.back() = rows;
        if (!fits(s)) return false;
        Var p = w_->op("matmul",
                       {{"x", x->var},
                        {"y", y.var},
                        {"transpose_x", MilWriter::b(tx)},
                        {"transpose_y", MilWriter::b(!tx)}},
                       shaped(s));
        // Divided by the depth, so that products of products keep their size.
        const std::int64_t depth = x->shape[x->shape.size() - (tx ? 2 : 1)];
        p = w_->op("real_div", {{"x", p}, {"y", MilWriter::f(static_cast<double>(depth))}},
                   shaped(s));
        add({p, s});
        return true;
      }
      case 4: {  // matmul by a vector
        const Value* x = ofRank(2, 4);
        if (!x) return false;
        // The product with a vector drops the last dimension: [2, 7, 17] by [17] gives [2, 7].
        // From rank 2 this makes the pool's rank 1 values.
        Shape s(x->shape.begin(), x->shape.end() - 1);
        Var p =
            w_->op("matmul", {{"x", x->var}, {"y", constant({x->shape.back()}, 1.0f)}}, shaped(s));
        if (chance(50)) p = w_->op("add", {{"x", p}, {"y", constant({s.back()}, 1.0f)}}, shaped(s));
        add({p, s});
        return true;
      }
      case 5:
        return convolution();
      case 6:
      case 7: {  // add, sub, mul or real_div by a constant
        const Value& x = any();
        static const char* ops[] = {"add", "sub", "mul", "real_div"};
        const std::string op = ops[below(4)];
        // Left empty, this is a scalar: for form 0, and for form 3 on a value of rank 1. The other
        // forms broadcast as one element of rank 3, one per last index, or one per row.
        Shape c;
        const auto form = below(4);
        if (form == 1) c = {1, 1, 1};
        if (form == 2) c = {x.shape.back()};
        if (form == 3 && x.shape.size() >= 2) c = {x.shape[x.shape.size() - 2], 1};
        std::vector<float> v = values(countOf(c), 1.0f);
        if (op == "real_div") {
          // Moves divisors away from zero: -0.2 becomes -0.8 and 0.2 becomes 0.8, so magnitudes
          // lie between 0.6 and 1.6.
          for (auto& e : v) e = (e < 0 ? -0.6f : 0.6f) + e;
        }
        Var k = w_->constant(v, c);
        // A constant of higher rank raises the rank of the result: [3, 7] with [1, 1, 1] gives [1,
        // 3, 7].
        Shape s = x.shape;
        while (s.size() < c.size()) s.insert(s.begin(), 1);
        // A division keeps the constant as its divisor, since a runtime value there could be zero
        // or close to it.
        const bool constantFirst = op != "real_div" && chance(30);
        add({w_->op(op, {{"x", constantFirst ? k : x.var}, {"y", constantFirst ? x.var : k}},
                    shaped(s)),
             s});
        return true;
      }
      case 8: {  // add, sub or mul of two values
        const Value& x = any();
        const Value& y = *sameShapeAs(x);
        static const char* ops[] = {"add", "sub", "mul"};
        const bool swap = chance(50);
        add({w_->op(ops[below(3)], {{"x", swap ? y.var : x.var}, {"y", swap ? x.var : y.var}},
                    shaped(x.shape)),
             x.shape});
        return true;
      }
      case 9:
      case 10: {  // an activation
        const Value& x = any();
        static const char* acts[] = {"relu", "sigmoid", "silu", "gelu", "tanh"};
        const std::string op = acts[below(5)];
        mlmodel::Args args = {{"x", x.var}};
        if (op == "gelu") {
          static const char* modes[] = {"EXACT", "TANH_APPROXIMATION", "SIGMOID_APPROXIMATION"};
          args.emplace_back("mode", MilWriter::s(modes[below(3)]));
        }
        add({w_->op(op, args, shaped(x.shape)), x.shape});
        return true;
      }
      case 11: {  // layer_norm or softmax
        const Value& x = any();
        if (chance(50)) {
          const std::int64_t last = x.shape.back();
          add({w_->op("layer_norm",
                      {{"x", x.var},
                       {"axes", MilWriter::ints({-1})},
                       {"gamma", constant({last}, 1.0f)},
                       {"beta", constant({last}, 0.5f)},
                       {"epsilon", MilWriter::f(1e-3)}},
                      shaped(x.shape)),
               x.shape});
        } else {
          // The cast comes before the subtraction to keep the arithmetic signed. Rank 3 gives -1,
          // -2 or -3.
          const auto axis = -1 - static_cast<std::int64_t>(below(x.shape.size()));
          add({w_->op("softmax", {{"x", x.var}, {"axis", MilWriter::i(axis)}}, shaped(x.shape)),
               x.shape});
        }
        return true;
      }
      case 12:
        return reshaping();
      case 13:
        return attention();
      default: {  // concat of two values, or a split in two
        const Value& x = any();
        if (chance(50)) {
          const Value& y = *sameShapeAs(x);
          Shape s = x.shape;
          s.back() *= 2;
          if (!fits(s)) return false;
          add({w_->op("concat",
                      {{"values", MilWriter::list({x.var, y.var})},
                       {"axis", MilWriter::i(-1)},
                       {"interleave", MilWriter::b(false)}},
                      shaped(s)),
               s});
          return true;
        }
        const std::int64_t last = x.shape.back();
        if (last < 2) return false;
        // Lies between 1 and last - 1, so neither part is empty; a size of 2 can only split into 1
        // and 1.
        const std::int64_t first = 1 + static_cast<std::int64_t>(below(last - 1));
        Shape a = x.shape, b = x.shape;
        a.back() = first;
        b.back() = last - first;
        auto parts = w_->ops("split",
                             {{"x", x.var},
                              {"axis", MilWriter::i(-1)},
                              {"split_sizes", MilWriter::ints({first, last - first})}},
                             2);
        // ops() is told just the number of results, so the shapes are set on the variables here,
        // before later operations read them.
        parts[0].shape = a;
        parts[1].shape = b;
        add({parts[0], a});
        add({parts[1], b});
        return true;
      }
    }
  }

  // reshape, transpose or slice_by_index.
  bool reshaping() {
    const Value& x = any();
    const std::size_t r = x.shape.size();
    Shape s = x.shape;
    const auto kind = below(3);
    if (kind == 0) {
      // Either merges the last two dimensions, [2, 3, 7] to [2, 21], or inserts a 1 at a random
      // place. Rank 4 can't take the insertion, which keeps the pool within rank 4.
      if (r >= 3 && chance(50)) {
        s[r - 2] *= s[r - 1];
        s.pop_back();
      } else if (r <= 3) {
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(below(r + 1)), 1);
      } else {
        return false;
      }
      add({w_->op("reshape", {{"x", x.var}, {"shape", MilWriter::ints(s)}}, shaped(s)), s});
      return true;
    }
    if (kind == 1) {
      if (r < 2) return false;
      Shape perm;
      for (std::size_t k = 0; k < r; ++k) perm.push_back(static_cast<std::int64_t>(k));
      // The two may be equal, giving a transpose that changes nothing. A single swap is its own
      // inverse, so the shape can be swapped in the same way as the permutation.
      const std::size_t a = below(r), b = below(r);
      std::swap(perm[a], perm[b]);
      std::swap(s[a], s[b]);
      add({w_->op("transpose", {{"x", x.var}, {"perm", MilWriter::ints(perm)}}, shaped(s)), s});
      return true;
    }
    const std::size_t axis = below(r);
    // Cutting one element from a dimension of 1 would leave an empty value. From [3, 7] on axis 1,
    // either the range 1 to 7 or 0 to 6 remains, 6 wide.
    if (s[axis] < 2) return false;
    Shape begin(r, 0), end = x.shape;
    if (chance(50)) {
      begin[axis] = 1;
    } else {
      end[axis] -= 1;
    }
    s[axis] -= 1;
    add({w_->op("slice_by_index",
                {{"x", x.var}, {"begin", MilWriter::ints(begin)}, {"end", MilWriter::ints(end)}},
                shaped(s)),
         s});
    return true;
  }

  // conv over [B, C, L] or [B, C, H, W]: regular, depthwise or pointwise.
  bool convolution() {
    const Value* x = ofRank(3, 4);
    if (!x) return false;
    const Shape& in = x->shape;
    const std::int64_t c = in[1];
    const auto kind = below(3);  // 0 regular, 1 depthwise, 2 pointwise
    const std::int64_t cout = kind == 1 ? c : std::min<std::int64_t>(size(), 17);
    const std::int64_t k = kind == 2 ? 1 : (chance(50) ? 3 : 1 + 2 * below(3));
    const std::int64_t stride = kind == 2 ? 1 : 1 + below(2);
    const bool same = chance(60);
    const std::size_t spatial = in.size() - 2;
    Shape weight = {cout, kind == 1 ? 1 : c};
    Shape s = {in[0], cout};
    for (std::size_t d = 0; d < spatial; ++d) {
      const std::int64_t n = in[2 + d];
      // With same padding the size is n / stride rounded up, so 17 at stride 2 gives 9. With valid
      // and a kernel of 3 it is (17 - 3) / 2 + 1 = 8. A kernel longer than the input is refused
      // for valid only.
      const std::int64_t o = same ? (n + stride - 1) / stride : (n - k) / stride + 1;
      if (!same && n < k) return false;
      weight.push_back(k);
      s.push_back(o);
    }
    // The weight count over cout is the number of inputs read per output element, so the product
    // is the number of multiplications, bounded to keep a prediction quick. The same ratio sets
    // the weight scale below, as k does in product().
    if (!fits(s) || countOf(s) * countOf(weight) / cout > 400000) return false;
    mlmodel::Args args = {
        {"x", x->var},
        {"weight", constant(weight, 1.5f / std::sqrt(float(countOf(weight) / cout)))},
        {"strides", MilWriter::ints(Shape(spatial, stride))},
        {"pad_type", MilWriter::s(same ? "same" : "valid")}};
    if (kind == 1) args.emplace_back("groups", MilWriter::i(c));
    if (chance(50)) args.emplace_back("bias", constant({cout}, 0.5f));
    add({w_->op("conv", args, shaped(s)), s});
    return true;
  }

  // softmax(q · kᵀ [· scale] [+ mask]) · v over keys and values made from the query's source.
  bool attention() {
    const Value* source = ofRank(2, 4);
    if (!source) return false;
    // Bounded queries: sharp softmaxes over large scores turn rounding into differences.
    const Value copy{w_->op("tanh", {{"x", source->var}}, shaped(source->shape)), source->shape};
    // Points at the local copy, not into the pool, so x stays valid when the keys and values are
    // added below.
    const Value* x = &copy;
    const std::int64_t m = x->shape[x->shape.size() - 2];
    auto k = product(*x, x->shape.back());
    auto v = product(*x, size());
    if (!k || !v) return false;
    add(*k);
    add(*v);
    Shape scores = x->shape;
    // Each of the m rows is scored against m keys: a source of [2, 7, 17] gives scores of [2, 7,
    // 7].
    scores.back() = m;
    if (!fits(scores)) return false;
    Var s = w_->op("matmul", {{"x", x->var}, {"y", k->var}, {"transpose_y", MilWriter::b(true)}},
                   shaped(scores));
    if (chance(70)) {
      // A factor of rank 3 makes scores of lower rank grow.
      const bool wide = chance(50);
      Var factor = w_->constant({0.35f}, wide ? Shape{1, 1, 1} : Shape{});
      if (wide) {
        while (scores.size() < 3) scores.insert(scores.begin(), 1);
      }
      s = w_->op("mul", {{"x", s}, {"y", factor}}, shaped(scores));
    }
    if (chance(60)) {
      // Full, one amount per key, or one per query. The last adds the same amount along a whole
      // softmax row, so mathematically it leaves the probabilities as they were.
      Shape mask = chance(50) ? Shape{m, m} : (chance(50) ? Shape{m} : Shape{m, 1});
      Var mv = w_->constant(values(countOf(mask), 2.0f), mask);
      s = w_->op("add", {{"x", s}, {"y", mv}}, shaped(scores));
    }
    Var p = w_->op("softmax", {{"x", s}, {"axis", MilWriter::i(-1)}}, shaped(scores));
    // Starts from the scores, not from v, because the wide factor may have raised the rank: [1, 7,
    // 7] by [7, 3] gives [1, 7, 3].
    Shape out = scores;
    out.back() = v->shape.back();
    add({w_->op("matmul", {{"x", p}, {"y", v->var}}, shaped(out)), out});
    return true;
  }

  // rng_ decides the operations, shapes and weights; pick_ decides only which values become
  // outputs, so that choice doesn't depend on how many draws the steps took.
  std::mt19937_64 rng_, pick_;
  MilWriter* w_ = nullptr;
  std::vector<Value> pool_;
};

std::shared_ptr<coreml::mil::CompiledFunction> load(const RandomProgram& p, bool rewrites) {
  // Lives until the function returns, so both parsing and compiling run under it.
  coreml::mil::RewritesSetting setting(rewrites);
  auto program = coreml::mil::parseProgram(p.writer.milText());
  return coreml::mil::compileFunction(program, program.functions.at(0),
                                      coreml::mil::WeightFile::fromBytes(p.writer.weightBytes()),
                                      "Random");
}

// One prediction: each output's values.
std::vector<std::vector<float>> predict(const coreml::mil::CompiledFunction& fn,
                                        const std::vector<coreml::mil::Tensor>& inputs) {
  std::vector<const Shape*> shapes;
  for (const auto& t : inputs) shapes.push_back(&t.shape);
  auto memory = fn.memory->lease(shapes);
  std::vector<coreml::mil::Tensor> slots(static_cast<std::size_t>(fn.slotCount));
  for (std::size_t k = 0; k < fn.inputs.size(); ++k) slots[fn.inputs[k].slot] = inputs[k];
  fn.execute(slots, nullptr, nullptr);
  std::vector<std::vector<float>> outs;
  for (const auto& o : fn.outputs) {
    // A negative slot marks an output that is a constant and has no place among the slots. The
    // values are copied out before the lease is reported completed.
    coreml::mil::Tensor t = (o.slot >= 0 ? slots[o.slot] : o.constant).asFloats();
    outs.emplace_back(t.f(), t.f() + t.count());
  }
  memory.completed();
  return outs;
}

std::string shapeText(const Shape& s) {
  std::string t = "[";
  for (std::size_t k = 0; k < s.size(); ++k) t += (k ? ", " : "") + std::to_string(s[k]);
  return t + "]";
}

}  // namespace

RandomProgram randomProgram(std::uint64_t seed, std::optional<int> maxSteps) {
  return Generator(seed).make(maxSteps);
}

// Returns a description of the first difference or failure, or nothing when both compilations
// agree. The plain version loads and predicts first, so a program that fails by itself is told
// apart from one that the rewrites break.
std::optional<std::string> disagreement(const RandomProgram& p) {
  std::shared_ptr<coreml::mil::CompiledFunction> fused, plain;
  try {
    plain = load(p, false);
  } catch (const coreml::MLModelError& e) {
    return "does not load with rewrites off: " + e.description();
  }
  try {
    fused = load(p, true);
  } catch (const coreml::MLModelError& e) {
    return "does not load with rewrites on: " + e.description();
  }
  const int saved = coreml::cpuThreadCount();
  std::optional<std::string> found;
  // A fixed seed repeats the same inputs on every call for a program. The engine runs on across
  // the loops, so the two thread counts with three predictions each see six different sets.
  std::mt19937 rng(7);
  for (int threads : {1, 8}) {
    coreml::setCpuThreadCount(threads);
    for (int run = 0; run < 3 && !found; ++run) {
      std::vector<coreml::mil::Tensor> inputs;
      for (const auto& [name, shape] : p.inputs) {
        auto t = coreml::mil::Tensor::make(coreml::mil::DType::fp32, shape);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (std::int64_t k = 0; k < t.count(); ++k) t.f()[k] = u(rng);
        inputs.push_back(t);
      }
      std::vector<std::vector<float>> a, b;
      try {
        b = predict(*plain, inputs);
      } catch (const coreml::MLModelError& e) {
        found = "fails with rewrites off: " + e.description();
        break;
      }
      try {
        a = predict(*fused, inputs);
      } catch (const coreml::MLModelError& e) {
        found = "fails with rewrites on: " + e.description();
        break;
      }
      for (std::size_t o = 0; o < a.size() && !found; ++o) {
        if (a[o].size() != b[o].size()) {
          found = "output " + std::to_string(o) + " has " + std::to_string(a[o].size()) +
                  " values against " + std::to_string(b[o].size());
          break;
        }
        for (std::size_t k = 0; k < a[o].size(); ++k) {
          const float x = a[o][k], y = b[o][k];
          // Equality is tested before the difference because two equal infinities subtract to NaN.
          if ((std::isnan(x) && std::isnan(y)) || x == y) continue;
          // The bound is absolute up to a magnitude of 1 and relative beyond: 0.00001 around 0.5,
          // 0.002 around 200. Written as a negated <=, it also reports a NaN on one side, for
          // which every comparison is false.
          if (!(std::fabs(x - y) <= 1e-5f * std::max(1.0f, std::fabs(y)))) {
            found = "output " + std::to_string(o) + " element " + std::to_string(k) + " is " +
                    std::to_string(x) + " with rewrites, " + std::to_string(y) + " without (" +
                    std::to_string(threads) + " threads, prediction " + std::to_string(run + 1) +
                    ")";
            break;
          }
        }
      }
    }
    // Leaves the outer loop by break, not by return, so that the caller's thread count is restored
    // below.
    if (found) break;
  }
  coreml::setCpuThreadCount(saved);
  if (found) {
    std::string in;
    for (const auto& [name, shape] : p.inputs) in += " " + name + shapeText(shape);
    *found += "; inputs" + in;
  }
  return found;
}

// Tries prefixes from one operation upwards, so the first to disagree is the shortest. A prefix
// outputs its own last value, so a wrong intermediate result can show there. If no shorter program
// disagrees, the full one is reported with its original finding.
std::optional<std::string> checkSeed(std::uint64_t seed) {
  RandomProgram full = randomProgram(seed);
  auto found = disagreement(full);
  if (!found) return std::nullopt;
  // The shortest prefix that still disagrees.
  for (int n = 1; n < full.steps; ++n) {
    RandomProgram shorter = randomProgram(seed, n);
    if (auto f = disagreement(shorter)) {
      return "seed " + std::to_string(seed) + ", first " + std::to_string(n) +
             " operations: " + *f + "\n" + shorter.text();
    }
  }
  return "seed " + std::to_string(seed) + ": " + *found + "\n" + full.text();
}

}  // namespace coreml_test
