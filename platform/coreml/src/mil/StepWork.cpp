#include "mil/StepWork.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace coreml::mil {

namespace {

constexpr double kMostWork = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2);

double valuesOf(const Tensor& t) {
  if (t.dtype == DType::string) return 0;
  double n = 1;
  for (std::int64_t d : t.shape) n *= static_cast<double>(std::max<std::int64_t>(d, 0));
  return n;
}

// The tensor an argument holds, or null for a list, a string or a missing argument.
const Tensor* tensorArg(const Step& step, const std::vector<Tensor>& slots, const char* name) {
  for (const auto& [key, operand] : step.args) {
    if (key != name) continue;
    if (operand.kind == Operand::Kind::list) return nullptr;
    const Tensor& t = operand.kind == Operand::Kind::slot ? slots[operand.slot] : operand.constant;
    return t.dtype == DType::string ? nullptr : &t;
  }
  return nullptr;
}

// A constant integer argument's values multiplied together (1 when absent or not constant).
double constantProduct(const Step& step, const char* name) {
  for (const auto& [key, operand] : step.args) {
    if (key != name || operand.kind != Operand::Kind::constant) continue;
    const Tensor& t = operand.constant;
    if (t.dtype == DType::string || !t.data) return 1;
    double product = 1;
    for (std::int64_t k = 0; k < t.count(); ++k) {
      product *= static_cast<double>(std::max<std::int64_t>(t.intAt(k), 1));
    }
    return product;
  }
  return 1;
}

double dim(const Tensor& t, int fromEnd) {
  const int rank = t.rank();
  return rank >= fromEnd ? static_cast<double>(t.shape[rank - fromEnd]) : 1.0;
}

// The multiply-adds of the step's products; 0 for a step that does none.
double productWork(const Step& step, const std::vector<Tensor>& slots) {
  const char* op = step.spec->name;
  const Tensor* x = tensorArg(step, slots, "x");
  if (const Tensor* w = tensorArg(step, slots, "weight"); x && w && w->rank() >= 2) {
    if (w->rank() == 2) return valuesOf(*x) / std::max(dim(*x, 1), 1.0) * valuesOf(*w);
    if (std::strcmp(op, "conv_transpose") == 0) {
      return valuesOf(*x) * valuesOf(*w) / std::max(static_cast<double>(w->shape[0]), 1.0);
    }
    // Each output position of each group reads one kernel window of every input channel of
    // its group: x's values per channel of a group, times the weight, over groups and strides.
    const double perChannel = valuesOf(*x) / std::max(static_cast<double>(w->shape[1]), 1.0);
    return perChannel * valuesOf(*w) / constantProduct(step, "groups") /
           constantProduct(step, "strides");
  }
  if (x && tensorArg(step, slots, "weight_ih")) {
    // Recurrent layers: every time step multiplies by every weight matrix once.
    double weights = 0;
    for (const auto& [key, operand] : step.args) {
      if (key.rfind("weight", 0) != 0) continue;
      if (const Tensor* w = tensorArg(step, slots, key.c_str())) weights += valuesOf(*w);
    }
    return valuesOf(*x) / std::max(dim(*x, 1), 1.0) * weights;
  }
  const Tensor* y = tensorArg(step, slots, "y");
  if (x && y && std::strcmp(op, "matmul") == 0) {
    // Either operand's values each meet one row or column of the other; the larger
    // dimension stands for it, as transposes are not looked at.
    return std::max(valuesOf(*x) * std::max(dim(*y, 1), dim(*y, 2)),
                    valuesOf(*y) * std::max(dim(*x, 1), dim(*x, 2)));
  }
  const Tensor* q = tensorArg(step, slots, "q");
  const Tensor* k = tensorArg(step, slots, "k");
  if (!q) q = tensorArg(step, slots, "query");
  if (!k) k = tensorArg(step, slots, "key");
  if (q && k) return 2 * valuesOf(*q) * dim(*k, 2);
  if (std::strcmp(op, "einsum") == 0) return kMostWork;
  return 0;
}

}  // namespace

std::int64_t estimateStepWork(const Step& step, const std::vector<Tensor>& slots) {
  // Nested blocks choose for their own steps.
  if (!step.blocks.empty()) return static_cast<std::int64_t>(kMostWork);
  double values = 0;
  for (const auto& [key, operand] : step.args) {
    if (operand.kind != Operand::Kind::list) {
      values +=
          valuesOf(operand.kind == Operand::Kind::slot ? slots[operand.slot] : operand.constant);
      continue;
    }
    for (const auto& item : operand.items) {
      if (item.kind != Operand::Kind::list) {
        values += valuesOf(item.kind == Operand::Kind::slot ? slots[item.slot] : item.constant);
      }
    }
  }
  // A result larger than the operands (a tile, a broadcast, a resize) is written value by
  // value; its size is known here when the program declares it.
  for (const auto& type : step.outTypes) {
    if (type.kind != TypeSpec::Kind::tensor || !type.rankKnown) continue;
    double n = 1;
    for (std::int64_t d : type.dims) n *= d < 0 ? 0.0 : static_cast<double>(d);
    values += n;
  }
  // A product reads its operands once; its multiply-adds are its work.
  const double products = productWork(step, slots);
  const double work = products > 0 ? products + values : values * kWorkPerValue;
  return static_cast<std::int64_t>(std::min(work, kMostWork));
}

}  // namespace coreml::mil
