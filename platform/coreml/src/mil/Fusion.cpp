/*
 * Rewrites a compiled function's step list so that chains of steps run as one. Fuser records which
 * step makes and which reads each slot, then makes three passes: attention patterns, element-wise
 * steps behind a product or convolution, and pairs of convolutions. A pass follows values that
 * have a single reader, builds a merged step, puts it in the place of the chain's last step and
 * marks the others as removed. Step numbers are positions in the list, so compact, which drops the
 * marked steps, also rebuilds the records.
 */
#include "mil/Fusion.h"

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "mil/Epilogue.h"

namespace coreml::mil {

namespace {

// The result points into the step's own args, so it must not be used after that step is moved,
// overwritten or given further arguments.
const Operand* argOf(const Step& step, const char* name) {
  for (const auto& [k, o] : step.args) {
    if (k == name) return &o;
  }
  return nullptr;
}

// Accepts one element of any rank, so a [1, 1, 1] constant passes too; scaleStep therefore checks
// the rank separately. Integer constants give no value.
std::optional<double> constantScalar(const Operand* o) {
  if (!o || o->kind != Operand::Kind::constant || !o->constant.data || !o->constant.holdsFloats() ||
      o->constant.count() != 1) {
    return std::nullopt;
  }
  return o->constant.at(0);
}

// A boolean argument's value when known at load (its default, false, when absent).
std::optional<bool> knownFlag(const Step& step, const char* name) {
  const Operand* o = argOf(step, name);
  if (!o) return false;
  if (o->kind != Operand::Kind::constant || !o->constant.data || o->constant.count() != 1) {
    return std::nullopt;
  }
  return o->constant.at(0) != 0;
}

bool isSlot(const Operand* o, int slot) {
  return o && o->kind == Operand::Kind::slot && o->slot == slot;
}

bool touchesState(const Step& step) {
  std::string op = step.spec->name;
  return op == "read_state" || op == "coreml_update_state";
}

class Fuser {
 public:
  explicit Fuser(CompiledFunction& cf) : cf_(cf) {
    // Outputs and states are read from outside the step list, so their slots must survive;
    // soleConsumer refuses them even when just one step reads them.
    for (const auto& o : cf.outputs) keep_.insert(o.slot);
    for (const auto& s : cf.states) keep_.insert(s.slot);
    for (const auto& in : cf.inputs) declared_[in.slot] = in.type;
    // Filled once: a merged step keeps the slots of the chain's last step, so these types stay
    // right through all passes.
    for (const auto& st : cf.steps) {
      for (std::size_t k = 0; k < st.outSlots.size(); ++k) {
        declared_[st.outSlots[k]] = st.outTypes[k];
      }
    }
    countUses();
  }

  void run() {
    // Attention goes first, because the epilogue pass could otherwise fold the scale and mask
    // steps into the first product and hide the pattern. Convolution pairs go last, so the steps
    // they copy already carry their epilogue plans.
    fuseAttention();
    fuseEpilogues();
    fuseConvChains();
  }

 private:
  // Counts reads, not readers: mul(x, x) gives x two uses, so x has no sole consumer and is never
  // folded. Operands inside lists count as well, hence the recursion.
  void countUses() {
    uses_.clear();
    consumer_.clear();
    producer_.clear();
    std::function<void(const Operand&, int)> mark = [&](const Operand& o, int s) {
      if (o.kind == Operand::Kind::slot) {
        ++uses_[o.slot];
        consumer_[o.slot] = s;
      }
      for (const auto& item : o.items) mark(item, s);
    };
    for (std::size_t s = 0; s < cf_.steps.size(); ++s) {
      for (const auto& [k, o] : cf_.steps[s].args) mark(o, static_cast<int>(s));
      for (int slot : cf_.steps[s].outSlots) producer_[slot] = static_cast<int>(s);
    }
  }

  // The one step that reads `slot`, when the value is read once and not returned.
  std::optional<int> soleConsumer(int slot) const {
    if (keep_.count(slot)) return std::nullopt;
    auto u = uses_.find(slot);
    if (u == uses_.end() || u->second != 1) return std::nullopt;
    return consumer_.at(slot);
  }

  // The step producing `slot` when the value feeds only `consumerStep` and nothing else.
  std::optional<int> soleProducer(const Operand* o, int consumerStep) const {
    if (!o || o->kind != Operand::Kind::slot) return std::nullopt;
    auto c = soleConsumer(o->slot);
    // The value must feed exactly the step the caller came from, as the walk goes backwards
    // through the chain.
    if (!c || *c != consumerStep) return std::nullopt;
    auto p = producer_.find(o->slot);
    if (p == producer_.end()) return std::nullopt;
    const Step& st = cf_.steps[p->second];
    // A producer with several outputs cannot be folded away, since its other values might still be
    // needed.
    if (st.outSlots.size() != 1) return std::nullopt;
    return p->second;
  }

  // Looks strictly between the two positions: 2 and 5 check steps 3 and 4. A merged step runs at
  // the chain's last place, so the reads of its earlier steps move later, and a state step in
  // between would then run before them.
  bool stateStepBetween(int first, int last) const {
    for (int s = first + 1; s < last; ++s) {
      if (touchesState(cf_.steps[s])) return true;
    }
    return false;
  }

  bool floatValue(const Operand& o) const {
    if (o.kind == Operand::Kind::constant) return o.constant.data && o.constant.holdsFloats();
    if (o.kind != Operand::Kind::slot) return false;
    auto d = declared_.find(o.slot);
    return d != declared_.end() && d->second.kind == TypeSpec::Kind::tensor &&
           isFloat(d->second.dtype);
  }

  // Moves the merged step into the place of the chain's last step and drops the others.
  void replaceChain(const std::vector<int>& chain, Step merged) {
    // This refers to the very element overwritten below, so its outputs and names are copied into
    // merged first. Readers of the last slot then need no change.
    const Step& last = cf_.steps[chain.back()];
    merged.outSlots = last.outSlots;
    merged.outTypes = last.outTypes;
    merged.outNames = last.outNames;
    merged.varName = last.varName;
    cf_.steps[chain.back()] = std::move(merged);
    // The steps are only marked, which keeps every position valid until compact runs.
    for (std::size_t k = 0; k + 1 < chain.size(); ++k) removed_.insert(chain[k]);
  }

  // Shifts the positions of the steps, so step numbers, references and argOf results obtained
  // earlier are invalid after it.
  void compact() {
    std::vector<Step> kept;
    for (std::size_t s = 0; s < cf_.steps.size(); ++s) {
      if (!removed_.count(static_cast<int>(s))) kept.push_back(std::move(cf_.steps[s]));
    }
    cf_.steps = std::move(kept);
    removed_.clear();
    countUses();
  }

  // softmax(matmul(q, k, transpose_y) [· scale] [+ mask]) · v, read backwards from the
  // second product.
  void fuseAttention() {
    for (std::size_t s = 0; s < cf_.steps.size(); ++s) {
      const Step& out = cf_.steps[s];
      // knownFlag gives no value for a flag unknown at load, and that compares unequal to false,
      // so such a product is skipped too.
      if (std::string(out.spec->name) != "matmul" || knownFlag(out, "transpose_x") != false ||
          knownFlag(out, "transpose_y") != false) {
        continue;
      }
      int at = static_cast<int>(s);
      auto softmax = soleProducer(argOf(out, "x"), at);
      if (!softmax || std::string(cf_.steps[*softmax].spec->name) != "softmax") continue;
      const Step& sm = cf_.steps[*softmax];
      if (!softmaxOverLastAxis(sm)) continue;
      std::vector<int> chain = {*softmax, at};
      int cur = *softmax;
      const Operand* mask = nullptr;
      double scale = 1.0;
      auto prev = soleProducer(argOf(sm, "x"), cur);
      // The mask addition is optional; without it, prev is already the scaling step or the scores'
      // product.
      if (prev && std::string(cf_.steps[*prev].spec->name) == "add") {
        const Step& add = cf_.steps[*prev];
        const Operand* x = argOf(add, "x");
        const Operand* y = argOf(add, "y");
        auto fromX = soleProducer(x, *prev);
        auto fromY = soleProducer(y, *prev);
        auto isScores = [&](std::optional<int> p) { return p && isScoreStep(cf_.steps[*p]); };
        // An addition does not say which side holds the scores. The side made by a product or a
        // scaling is taken as the scores and the other becomes the mask; if both qualify, x wins.
        const Operand* scores = isScores(fromX) ? x : isScores(fromY) ? y : nullptr;
        if (!scores) continue;
        mask = scores == x ? y : x;
        if (mask->kind == Operand::Kind::list || !floatValue(*mask)) continue;
        chain.insert(chain.begin(), *prev);
        cur = *prev;
        prev = soleProducer(scores, cur);
      }
      if (!prev) continue;
      // Scaling is optional too, and at most one such step is accepted here. Its factor becomes
      // the "scale" argument, which is 1 when the step is absent.
      if (auto scaled = scaleStep(*prev)) {
        scale = scaled->first;
        chain.insert(chain.begin(), *prev);
        cur = *prev;
        prev = soleProducer(scaled->second, cur);
        if (!prev) continue;
      }
      const Step& qk = cf_.steps[*prev];
      // Only the form with the second operand transposed matches, because the kernel always
      // multiplies by k transposed.
      if (std::string(qk.spec->name) != "matmul" || knownFlag(qk, "transpose_x") != false ||
          knownFlag(qk, "transpose_y") != true) {
        continue;
      }
      chain.insert(chain.begin(), *prev);
      if (stateStepBetween(chain.front(), chain.back())) continue;
      Step merged;
      merged.spec = &fusedAttentionOp();
      merged.line = qk.line;
      auto plan = std::make_shared<AttentionPlan>();
      // Copied in program order before replaceChain changes the list, since the kernel falls back
      // to these steps for shapes it does not handle.
      for (int k : chain) plan->steps.push_back(cf_.steps[k]);
      merged.plan = std::move(plan);
      merged.args.emplace_back("q", *argOf(qk, "x"));
      merged.args.emplace_back("k", *argOf(qk, "y"));
      merged.args.emplace_back("v", *argOf(out, "y"));
      if (mask) merged.args.emplace_back("mask", *mask);
      Operand scaleArg;
      scaleArg.constant = Tensor::scalarFloat(static_cast<float>(scale));
      merged.args.emplace_back("scale", scaleArg);
      replaceChain(chain, std::move(merged));
      // Later patterns see the rewritten list.
      compact();
      // Wraps to 0 at the loop's increment, so the search starts over on the shortened list. It
      // ends because each fusion turns at least three steps into one.
      s = static_cast<std::size_t>(-1);
    }
  }

  bool softmaxOverLastAxis(const Step& sm) const {
    const Operand* axis = argOf(sm, "axis");
    std::int64_t a = -1;
    if (axis) {
      if (axis->kind != Operand::Kind::constant || !axis->constant.data ||
          axis->constant.count() != 1) {
        return false;
      }
      // An absent axis counts as -1. A non-negative axis needs a declared rank to compare with:
      // for rank 3, axis 2 is the last one.
      a = axis->constant.intAt(0);
    }
    if (a == -1) return true;
    const Operand* x = argOf(sm, "x");
    if (!x || x->kind != Operand::Kind::slot) return false;
    auto d = declared_.find(x->slot);
    return d != declared_.end() && d->second.rankKnown &&
           a == static_cast<std::int64_t>(d->second.dims.size()) - 1;
  }

  // A step that can be the scores' scaling or the scores' product itself.
  bool isScoreStep(const Step& st) const {
    std::string op = st.spec->name;
    if (op == "matmul") return true;
    // The position comes from the address, so st must be an element of cf_.steps and never a copy.
    return scaleStep(static_cast<int>(&st - cf_.steps.data())).has_value();
  }

  // mul by, or real_div by, a constant scalar: the factor and the scaled operand.
  // The factor must not broadcast the scaled value to a higher rank ([1, 1, 1] times a
  // matrix is a [1, N, M] tensor), which a factor applied in place would lose.
  std::optional<std::pair<double, const Operand*>> scaleStep(int s) const {
    const Step& st = cf_.steps[s];
    std::string op = st.spec->name;
    const Operand* x = argOf(st, "x");
    const Operand* y = argOf(st, "y");
    // A [1] factor on a matrix keeps rank 2 and is accepted. If the scaled value's rank is not
    // declared, only a factor of rank 0 is certain to keep it.
    auto keepsRank = [this](const Operand* factor, const Operand* scaled) {
      if (factor->constant.rank() == 0) return true;
      auto d = declared_.find(scaled->slot);
      return d != declared_.end() && d->second.rankKnown &&
             d->second.dims.size() >= factor->constant.shape.size();
    };
    if (op == "mul") {
      if (auto c = constantScalar(y); c && x && x->kind == Operand::Kind::slot && keepsRank(y, x)) {
        return std::make_pair(*c, x);
      }
      if (auto c = constantScalar(x); c && y && y->kind == Operand::Kind::slot && keepsRank(x, y)) {
        return std::make_pair(*c, y);
      }
    }
    if (op == "real_div") {
      // Only the divisor may be the constant: x / 4 becomes a factor of 0.25, while 4 / x is no
      // scaling. A zero divisor is left as a separate step.
      if (auto c = constantScalar(y);
          c && *c != 0 && x && x->kind == Operand::Kind::slot && keepsRank(y, x)) {
        return std::make_pair(1.0 / *c, x);
      }
    }
    return std::nullopt;
  }

  // One element-wise step reading `slot`, as an epilogue item; null when it is not one.
  std::optional<Epilogue::Item> epilogueItem(const Step& st, int slot, int addendIndex,
                                             Step& product) const {
    std::string op = st.spec->name;
    if (st.outSlots.size() != 1 || !isFloat(st.outTypes[0].dtype)) return std::nullopt;
    Epilogue::Item item;
    const Operand* x = argOf(st, "x");
    if (op == "relu" || op == "sigmoid" || op == "silu" || op == "gelu") {
      if (!isSlot(x, slot)) return std::nullopt;
      item.kind = Epilogue::Item::Kind::activation;
      item.activation = op == "relu"      ? Activation::relu
                        : op == "sigmoid" ? Activation::sigmoid
                        : op == "silu"    ? Activation::silu
                                          : Activation::geluExact;
      if (op == "gelu") {
        const Operand* mode = argOf(st, "mode");
        std::string m = "EXACT";
        if (mode) {
          // A mode that is not a constant string leaves the formula unknown at load, so the step
          // stays on its own.
          if (mode->kind != Operand::Kind::constant || mode->constant.dtype != DType::string) {
            return std::nullopt;
          }
          m = mode->constant.text;
        }
        if (m == "TANH_APPROXIMATION") {
          item.activation = Activation::geluTanh;
        } else if (m == "SIGMOID_APPROXIMATION") {
          item.activation = Activation::geluSigmoid;
        } else if (m != "EXACT") {
          return std::nullopt;
        }
      }
      return item;
    }
    if (op == "mul" || op == "real_div") {
      auto scaled = scaleStep(static_cast<int>(&st - cf_.steps.data()));
      // The scaled operand must be the chain's running value, not some other slot.
      if (!scaled || !isSlot(scaled->second, slot)) return std::nullopt;
      item.kind = Epilogue::Item::Kind::scale;
      item.scale = static_cast<float>(scaled->first);
      return item;
    }
    if (op == "add") {
      const Operand* y = argOf(st, "y");
      // Addition works from either side, so the addend is whichever operand is not the running
      // value.
      const Operand* other = isSlot(x, slot) ? y : isSlot(y, slot) ? x : nullptr;
      if (!other || other->kind == Operand::Kind::list || !floatValue(*other)) {
        return std::nullopt;
      }
      item.kind = Epilogue::Item::Kind::add;
      // The index is the number of items so far, so relu followed by add yields "addend1". An add
      // always appends an item, which keeps the names distinct. The operand joins the product's
      // arguments under that name, where applyTo looks it up.
      item.operand = "addend" + std::to_string(addendIndex);
      product.args.emplace_back(item.operand, *other);
      return item;
    }
    return std::nullopt;
  }

  void fuseEpilogues() {
    // Returns pointers into declared_, which no pass changes after the constructor.
    auto declaredType = [this](int slot) -> const TypeSpec* {
      auto d = declared_.find(slot);
      return d == declared_.end() ? nullptr : &d->second;
    };
    for (std::size_t s = 0; s < cf_.steps.size(); ++s) {
      Step& st = cf_.steps[s];
      if (removed_.count(static_cast<int>(s)) || merged_.count(static_cast<int>(s)) ||
          !takesEpilogue(st.spec->name) || st.outSlots.size() != 1) {
        continue;
      }
      // Built on a copy, because epilogueItem adds arguments to it while the list must still show
      // the steps as they were.
      Step merged = st;
      Epilogue epilogue;
      std::vector<int> chain = {static_cast<int>(s)};
      int slot = st.outSlots[0];
      while (auto next = soleConsumer(slot)) {
        // A step another chain has taken (folded away, or the place of its fused step) is
        // not this one's: taking it again would drop that chain's product and read its
        // result before anything makes it.
        if (removed_.count(*next) || merged_.count(*next)) break;
        if (stateStepBetween(chain.back(), *next) || touchesState(cf_.steps[*next])) break;
        auto item =
            epilogueItem(cf_.steps[*next], slot, static_cast<int>(epilogue.items.size()), merged);
        if (!item) break;
        // Consecutive scales become one factor (one post-op fewer; the library's products
        // also mishandle two linear post-ops in a row).
        if (item->kind == Epilogue::Item::Kind::scale && !epilogue.items.empty() &&
            epilogue.items.back().kind == Epilogue::Item::Kind::scale) {
          // A scale of 0.5 followed by one of 4 leaves a single item of 2.
          epilogue.items.back().scale *= item->scale;
        } else {
          epilogue.items.push_back(*item);
        }
        chain.push_back(*next);
        slot = cf_.steps[*next].outSlots[0];
      }
      // Made even when nothing was folded in, as the plan also prepares the constant weights at
      // load.
      merged.plan = makeProductPlan(merged, std::move(epilogue), declaredType);
      if (chain.size() == 1) {
        st.plan = merged.plan;
        continue;
      }
      // The fused step now sits at a position this loop has yet to reach; the mark keeps it from
      // being taken as the start of a new chain.
      merged_.insert(chain.back());
      replaceChain(chain, std::move(merged));
    }
    // Done once after the loop, since removed_, merged_ and the use records all hold positions in
    // the unshortened list.
    compact();
  }

  // The constant weight of a convolution with one input channel per group, or null.
  const Tensor* singleInputWeight(const Step& st) const {
    if (std::string(st.spec->name) != "conv" || st.outSlots.size() != 1) return nullptr;
    const Operand* w = argOf(st, "weight");
    // Dimension 1 of the weight is the number of input channels per group; ranks 3 and 4 are one
    // and two spatial dimensions.
    if (!w || w->kind != Operand::Kind::constant || !w->constant.data ||
        (w->constant.rank() != 3 && w->constant.rank() != 4) || w->constant.shape[1] != 1) {
      return nullptr;
    }
    // Every other argument is known at load, so that the fused step reads only "x".
    for (const auto& [name, o] : st.args) {
      // This covers addends attached by fuseEpilogues as well: an "addend0" held in a slot rules
      // the convolution out.
      if (name != "x" && o.kind != Operand::Kind::constant) return nullptr;
    }
    return &w->constant;
  }

  // A convolution over one input plane whose result only a depthwise convolution over as many
  // channels reads (a first layer and the one after it): one step, plane by plane.
  void fuseConvChains() {
    for (std::size_t s = 0; s < cf_.steps.size(); ++s) {
      const Step& second = cf_.steps[s];
      const Tensor* wB = singleInputWeight(second);
      if (!wB) continue;
      const int at = static_cast<int>(s);
      auto prev = soleProducer(argOf(second, "x"), at);
      if (!prev || stateStepBetween(*prev, at)) continue;
      const Step& first = cf_.steps[*prev];
      const Tensor* wA = singleInputWeight(first);
      // The first convolution must make as many channels as the second has outputs: [32, 1, 3, 3]
      // pairs with [32, 1, 3, 3] but not with [64, 1, 3, 3].
      if (!wA || wA->rank() != wB->rank() || wA->shape[0] != wB->shape[0]) continue;
      Step merged;
      merged.spec = &convChainOp();
      merged.line = first.line;
      merged.opset = first.opset;
      // The first convolution's arguments supply the one runtime input, "x"; the second's are
      // constants apart from the value between the two.
      merged.args = first.args;
      auto plan = std::make_shared<ConvChainPlan>();
      // Both steps are copied whole, with their plans, before replaceChain overwrites the second
      // one's place.
      plan->first = first;
      plan->second = second;
      merged.plan = std::move(plan);
      replaceChain({*prev, at}, std::move(merged));
    }
    compact();
  }

  CompiledFunction& cf_;
  std::set<int> keep_;
  std::map<int, TypeSpec> declared_;
  // Positions of fused steps during fuseEpilogues; they mean nothing once compact has shifted the
  // list.
  std::set<int> merged_;
  std::map<int, int> uses_;
  std::map<int, int> consumer_;
  std::map<int, int> producer_;
  std::set<int> removed_;
};

}  // namespace

void fuseSteps(CompiledFunction& function) { Fuser(function).run(); }

}  // namespace coreml::mil
