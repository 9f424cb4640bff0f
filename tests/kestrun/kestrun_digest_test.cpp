// Bit-exact trajectories: a long run with every part of the controller active
// (elliptic path, speed assignment and update law, all gains, the integral
// action, resets, the VSP enable, a parameter commit) hashed over the bit
// patterns of every output and signal of every step. The reference digests
// are the same on every target (x86-64 and big-endian 32-bit PowerPC): the
// arithmetic follows one fixed operation order without fused operations.
#include <cinttypes>
#include <cstdio>

#include "tests/kestrun/kestrun_harness.h"

namespace kt {
namespace {

struct Fnv {
  uint64_t h = 1469598103934665603ull;
  void add(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int k = 0; k < 8; k++) {
      h ^= (bits >> (8 * k)) & 0xffu;
      h *= 1099511628211ull;
    }
  }
};

uint64_t trajectory_digest(const Revision &rev) {
  ModelRun run(rev);
  if (!run.ok()) return 0;
  Fnv fnv;
  run.in[R_X] = 6.0;
  run.in[R_Y] = 4.0;
  run.in[X_C] = 0.5;
  run.in[Y_C] = -0.25;
  run.in[U_D] = 0.3;
  run.in[K_P_X] = 0.8;
  run.in[K_P_Y] = 0.6;
  run.in[K_P_PSI] = 1.2;
  run.in[K_D_U] = 2.0;
  run.in[K_D_V] = 1.5;
  run.in[K_D_R] = 0.9;
  run.in[K_B_U] = 0.05;
  run.in[K_B_V] = 0.04;
  run.in[K_B_R] = 0.03;
  run.in[MY] = 0.02;
  run.in[DELTA] = 2.0;
  double x = 6.0, y = 0.5, psi = 1.4;
  for (int n = 0; n < 1500; n++) {
    // A vessel creeping around the path, with a heading that winds past pi.
    x -= 0.002 * (n % 7) - 0.003;
    y += 0.004;
    psi += 0.0031;
    run.in[X] = x;
    run.in[Y] = y;
    run.in[PSI] = psi;
    run.in[VSP_ON] = (n / 100) % 2 == 0 ? 1.0 : 0.0;
    run.in[RESET] = (n >= 700 && n < 705) ? 1.0 : 0.0;
    if (n == 900) run.set_param(1, 4, 20.0);
    const Step st = run.step();
    fnv.add(st.time);
    for (double v : st.out) fnv.add(v);
    for (double v : st.sig) fnv.add(v);
  }
  return fnv.h;
}

TEST(KestrunDigest, RevisionA) {
  TempDir dir;
  const uint64_t d = trajectory_digest(kRevA);
  EXPECT_EQ(d, 0x705a57f286b144f6ull) << "digest 0x" << std::hex << d;
}

TEST(KestrunDigest, RevisionB) {
  TempDir dir;
  const uint64_t d = trajectory_digest(kRevB);
  EXPECT_EQ(d, 0xe013fae7f8bb57faull) << "digest 0x" << std::hex << d;
}

}  // namespace
}  // namespace kt
