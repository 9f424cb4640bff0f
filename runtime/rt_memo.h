// The last result of a pure computation, kept with the bit patterns of the
// arguments it was computed from. The output function runs four times per step
// (the major evaluation and the integrator's three stages), and much of it is
// called again with the very same arguments (the inputs and the discrete
// states do not change within a step): a call site that keeps a memo returns
// the kept result when every argument is bit for bit the one it was computed
// from, and computes otherwise. The result is the same either way, the
// computations being deterministic functions of their arguments alone.
//
// One memo per call site, in static storage; the step thread only.
#ifndef VQ_RUNTIME_RT_MEMO_H
#define VQ_RUNTIME_RT_MEMO_H

#include <cmath>
#include <cstdint>
#include <cstring>

template <int N, int M>
struct rt_Memo {
  uint64_t key[N];
  double result[M];
  bool valid;

  // True when the kept result was computed from exactly these arguments.
  bool holds(const double (&args)[N]) const {
    if (!valid) return false;
    for (int k = 0; k < N; ++k) {
      uint64_t bits;
      std::memcpy(&bits, &args[k], sizeof bits);
      if (bits != key[k]) return false;
    }
    return true;
  }

  void keep(const double (&args)[N]) {
    for (int k = 0; k < N; ++k) std::memcpy(&key[k], &args[k], sizeof key[k]);
    valid = true;
  }
};

// compute() for these arguments, kept in m.
template <int N, typename F>
inline double rt_Kept(rt_Memo<N, 1> &m, const double (&args)[N], F compute) {
  if (!m.holds(args)) {
    m.result[0] = compute();
    m.keep(args);
  }
  return m.result[0];
}

// cos(x) and sin(x), kept in m.
inline void rt_KeptCosSin(rt_Memo<1, 2> &m, double x, double *c, double *s) {
  const double args[1] = {x};
  if (!m.holds(args)) {
    m.result[0] = std::cos(x);
    m.result[1] = std::sin(x);
    m.keep(args);
  }
  *c = m.result[0];
  *s = m.result[1];
}

// cos and sin of the measured heading, kept once for every block of a module
// that rotates by it (the pose error and the observer's body velocity): one
// memo, so that a step computes them once, not once per block.
inline void rt_KeptHeadingCosSin(double psi, double *c, double *s) {
  static rt_Memo<1, 2> heading;
  rt_KeptCosSin(heading, psi, c, s);
}

#endif
