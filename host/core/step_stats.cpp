/*
 * Sorts durations into logarithmic bins and reads quantiles back by adding up the bin counts from
 * the shortest durations, so a quantile costs a scan and no sort.
 */
#include "host/core/step_stats.h"

#include <cmath>

namespace vqhost {

namespace {
// Bin k holds durations in [1.01^k, 1.01^(k+1)) ns; bin 0 also everything below.
const double kLogStep = std::log(1.01);
}

void DurationHistogram::add(int64_t ns) {
  if (ns < 0) ns = 0;
  // 1000 ns gives 6.9078 / 0.00995 = 694.2, so bin 694. 0 and 1 ns skip the logarithm and go to
  // bin 0.
  int k = ns <= 1 ? 0 : static_cast<int>(std::log(static_cast<double>(ns)) / kLogStep);
  if (k >= kBins) k = kBins - 1;
  ++bins_[static_cast<size_t>(k)];
  ++count_;
  if (ns > max_) max_ = ns;
}

double DurationHistogram::quantile(double q) const {
  if (count_ == 0) return 0.0;
  const auto rank = static_cast<int64_t>(std::ceil(q * static_cast<double>(count_)));
  int64_t seen = 0;
  for (int k = 0; k < kBins; ++k) {
    seen += bins_[static_cast<size_t>(k)];
    if (seen >= rank && seen > 0) {
      double edge = std::exp(kLogStep * (k + 1));
      // A bin's upper edge can lie above the longest duration seen, so the exact maximum caps it.
      return std::min(edge, static_cast<double>(max_)) * 1e-9;
    }
  }
  return static_cast<double>(max_) * 1e-9;
}

CallStats DurationHistogram::stats() const {
  CallStats c;
  c.count = count_;
  c.median = quantile(0.5);
  c.p99 = quantile(0.99);
  c.p999 = quantile(0.999);
  c.p9999 = quantile(0.9999);
  c.max = static_cast<double>(max_) * 1e-9;
  return c;
}

}  // namespace vqhost
