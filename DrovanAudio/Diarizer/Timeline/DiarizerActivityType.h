#pragma once

namespace drovan {

// How a segment's activity is expressed: the mean probability over its active frames, or
// the mean log-odds.
enum class DiarizerActivityType { sigmoids, logits };

// sigmoids: the value itself; logits: ln(x / (1 − x)) of x clamped to [1e-6, 0.999999].
float evaluateActivity(DiarizerActivityType type, float probability) noexcept;

}  // namespace drovan
