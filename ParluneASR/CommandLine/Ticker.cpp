/*
 * Converts progress fractions to whole percentages, comparing and printing under one lock.
 */
#include "CommandLine/Ticker.h"

#include <algorithm>
#include <cmath>

namespace parlune {

void Ticker::tick(double fraction) {
  double scaled = std::trunc(fraction * 100.0);
  // NaN becomes 0 here because clamp would let it through to the integer cast.
  if (!std::isfinite(scaled)) scaled = scaled > 0 ? 100 : 0;
  const auto p = static_cast<std::int64_t>(std::clamp(scaled, 0.0, 100.0));
  std::lock_guard lock(mutex_);
  if (p == last_) return;
  last_ = p;
  std::fprintf(out_, "%s = %lld%%\n", label_.c_str(), static_cast<long long>(p));
  std::fflush(out_);
}

}  // namespace parlune
