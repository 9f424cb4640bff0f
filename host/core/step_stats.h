// Durations of the steps of a run (call times, wake-up lateness) in a fixed
// logarithmic histogram: 1 % wide bins from 1 ns to 100 s, the exact maximum
// kept aside. Bounded memory whatever the run length; add() neither
// allocates nor blocks.
#ifndef VQHOST_STEP_STATS_H
#define VQHOST_STEP_STATS_H

#include <array>
#include <cstdint>

#include "host/core/runner.h"

namespace vqhost {

class DurationHistogram {
 public:
  void add(int64_t ns);
  int64_t count() const { return count_; }
  // The q-quantile (0 < q <= 1) in seconds: the upper edge of its bin.
  double quantile(double q) const;
  CallStats stats() const;

 private:
  static constexpr int kBins = 2560;
  std::array<int64_t, kBins> bins_{};
  int64_t count_ = 0, max_ = 0;
};

}  // namespace vqhost

#endif
