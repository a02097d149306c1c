/*
 * Copies data between a state's backing MLMultiArray and ordinary tensors. Reading yields a fresh
 * fp32 or int32 tensor, while updating overwrites the array in place, so a later read through the
 * same array gets the new contents.
 */
#include <cmath>
#include <cstring>

#include "coreml/Float16.h"
#include "coreml/MLMultiArray.h"
#include "mil/OpsCommon.h"

namespace coreml::mil {

namespace {

void readStateKernel(OpContext& ctx) {
  const Tensor& s = ctx.in("input");
  if (!s.stateBuffer) ctx.fail("input is not a state");
  const MLMultiArray& a = *s.stateBuffer;
  Tensor r = Tensor::make(isFloat(s.dtype) ? DType::fp32 : DType::int32, a.shape());
  if (r.holdsFloats())
    a.copyToFloats(r.f());
  else
    a.copyToInt32(r.i());
  ctx.setOutput(0, std::move(r));
}

void updateStateKernel(OpContext& ctx) {
  const Tensor& s = ctx.in("state");
  const Tensor& v = ctx.in("value");
  if (!s.stateBuffer) ctx.fail("state is not a state");
  MLMultiArray& a = *s.stateBuffer;
  // Checked before either copy, because the copies take a bare pointer with no length and rely on
  // the value having as many elements as the array.
  if (v.shape != a.shape()) ctx.fail("value shape does not match the state");
  if (a.dataType() == MLMultiArrayDataType::int32) {
    Tensor iv = v.asInts();
    a.copyFromInt32(iv.i());
  } else {
    Tensor fv = v.asFloats();
    a.copyFromFloats(fv.f());
  }
  ctx.setOutput(0, v);
}

}  // namespace

void registerStateOps(std::vector<OpSpec>& ops) {
  ops.push_back({"read_state", {"input"}, {}, 1, 1, readStateKernel, false});
  ops.push_back({"coreml_update_state", {"state", "value"}, {}, 1, 1, updateStateKernel, false});
}

}  // namespace coreml::mil
