// Simulation-state snapshot: sizes, names, the items that always read NaN, a
// save/step/restore round trip and the clock restore.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/modules/module_support.h"

namespace vqt {
namespace {

// Takes snapshots with VQRT_GetSimState, writes them back with VQRT_SetSimState and compares the
// two, with the expected sizes, names and item positions coming from f(). The data falls into
// three groups, continuous, discrete and clock, each with a count, a name array and a value array.
// take() reads all three at once, and name_at() picks a name out of the fixed 100-byte slots. The
// module must be started first, and the restore cases step it before and after writing, so that a
// restored state is also seen to drive the following steps.
class SimState : public ModuleCase {
 protected:
  // Names and values run in parallel: the name of item k starts at byte 100 * k of its group's
  // name array.
  struct Snapshot {
    std::vector<double> cont, disc;
    std::vector<char> contNames, discNames, clockNames;
    std::vector<int32_t> clock;
  };

  Snapshot take() {
    Snapshot s;
    // The fill values make items that the call leaves unwritten stand out.
    s.cont.assign(static_cast<size_t>(f().numContItems), -1.0);
    s.disc.assign(static_cast<size_t>(f().numDiscItems), -1.0);
    s.clock.assign(1, -1);
    s.contNames.assign(static_cast<size_t>(100 * f().numContItems), 'x');
    s.discNames.assign(static_cast<size_t>(100 * f().numDiscItems), 'x');
    s.clockNames.assign(100, 'x');
    // Zero counts ask for the data; a -1 would turn the call into a size query, as SizeQuery
    // shows.
    int32_t nc = 0, nd = 0, nk = 0;
    EXPECT_EQ(m.VQRT_GetSimState(&nc, s.contNames.data(), s.cont.data(), &nd, s.discNames.data(),
                                 s.disc.data(), &nk, s.clockNames.data(), s.clock.data()),
              0);
    EXPECT_EQ(nc, 0);  // counts are neither read nor written here
    EXPECT_EQ(nd, 0);
    EXPECT_EQ(nk, 0);
    return s;
  }

  // Reads up to the first zero byte, so each name must be terminated within its slot.
  static std::string name_at(const std::vector<char> &names, int32_t item) {
    return std::string(&names[static_cast<size_t>(100 * item)]);
  }
};

TEST_P(SimState, SizeQuery) {
  start();
  for (int which = 0; which < 3; ++which) {
    int32_t counts[3] = {0, 0, 0};
    // A -1 in just one count is enough to have all three filled in, including those passed as 0.
    counts[which] = -1;
    EXPECT_EQ(m.VQRT_GetSimState(&counts[0], nullptr, nullptr, &counts[1], nullptr, nullptr,
                                 &counts[2], nullptr, nullptr),
              0);
    EXPECT_EQ(counts[0], f().numContItems);
    EXPECT_EQ(counts[1], f().numDiscItems);
    EXPECT_EQ(counts[2], 1);
  }
}

TEST_P(SimState, NamesAndFileHandles) {
  start();
  ASSERT_EQ(step(0), 0);
  const Snapshot s = take();
  EXPECT_EQ(name_at(s.contNames, f().firstCont.item), f().firstCont.name);
  EXPECT_EQ(name_at(s.contNames, f().lastCont.item), f().lastCont.name);
  EXPECT_EQ(name_at(s.discNames, f().firstDisc.item), f().firstDisc.name);
  EXPECT_EQ(name_at(s.discNames, f().disc3.item), f().disc3.name);
  // Byte 300 is the start of item 3, at 100 * 3; this pins the slot width without going through
  // name_at.
  EXPECT_EQ(std::string(&s.discNames[300]), f().disc3.name);
  EXPECT_EQ(name_at(s.discNames, f().lastDisc.item), f().lastDisc.name);
  EXPECT_EQ(name_at(s.clockNames, 0), "clockTick0");
  EXPECT_EQ(s.clock[0], 1);
  for (int32_t k = 0; k < f().numDiscItems; ++k) {
    // Checked in both directions: handle items must read NaN, and no other item may.
    const bool handle = k >= f().fileHandleFirst && k <= f().fileHandleLast;
    EXPECT_EQ(std::isnan(s.disc[static_cast<size_t>(k)]), handle) << "item " << k;
    // At most 99 characters leave one byte of the slot for the terminating zero.
    EXPECT_LE(name_at(s.discNames, k).size(), 99u);
  }
  // A vector field gives each of its elements the field's name.
  EXPECT_EQ(name_at(s.discNames, 1), f().firstDisc.name);
  EXPECT_EQ(name_at(s.discNames, 2), f().firstDisc.name);
}

TEST_P(SimState, GroupsWithoutArraysAreSkipped) {
  start();
  ASSERT_EQ(step(0), 0);
  std::vector<double> disc(static_cast<size_t>(f().numDiscItems), -1.0);
  std::vector<char> names(static_cast<size_t>(100 * f().numDiscItems), 'x');
  std::vector<double> cont(static_cast<size_t>(f().numContItems), -1.0);
  int32_t nc = 0, nd = 0, nk = 0;
  // The continuous group has values but no name array, and the clock has neither; only the
  // discrete group is complete.
  EXPECT_EQ(m.VQRT_GetSimState(&nc, nullptr, cont.data(), &nd, names.data(), disc.data(), &nk,
                               nullptr, nullptr),
            0);
  // One missing array skips the whole group, so even the values that had a place to go stay at -1.
  for (double v : cont) EXPECT_EQ(v, -1.0);
  EXPECT_EQ(name_at(names, 0), f().firstDisc.name);
}

TEST_P(SimState, RoundTripRepeatsTheRunBitForBit) {
  start();
  for (int k = 0; k < 10; ++k) ASSERT_EQ(step(k), 0);
  const Snapshot saved = take();

  // Outputs of steps 10 to 19, kept for comparison with the same steps after the restore.
  std::vector<std::vector<double>> first;
  for (int k = 10; k < 20; ++k) {
    std::vector<double> out;
    ASSERT_EQ(step(k, &out), 0);
    first.push_back(out);
  }
  const Snapshot later = take();
  EXPECT_NE(0, std::memcmp(later.cont.data(), saved.cont.data(),
                           saved.cont.size() * sizeof(double)))
      << "the states did not move: the round trip would prove nothing";

  // The values of the file handles are NaN; writing them changes nothing.
  std::vector<double> disc = saved.disc;
  for (int32_t k = f().fileHandleFirst; k <= f().fileHandleLast; ++k) {
    disc[static_cast<size_t>(k)] = 12345.0;
  }
  EXPECT_EQ(m.VQRT_SetSimState(saved.cont.data(), disc.data(), saved.clock.data()), 0);
  const Snapshot restored = take();
  EXPECT_EQ(0, std::memcmp(restored.cont.data(), saved.cont.data(),
                           saved.cont.size() * sizeof(double)));
  // Compared as bytes because the handle items are NaN, which never equals itself; this also shows
  // that the 12345.0 written above did not stick.
  EXPECT_EQ(0, std::memcmp(restored.disc.data(), saved.disc.data(),
                           saved.disc.size() * sizeof(double)));
  EXPECT_EQ(restored.clock[0], saved.clock[0]);

  for (int k = 10; k < 20; ++k) {
    std::vector<double> out;
    double t = -1.0;
    ASSERT_EQ(step(k, &out, &t), 0);
    EXPECT_EQ(0, std::memcmp(out.data(), first[static_cast<size_t>(k - 10)].data(),
                             out.size() * sizeof(double)))
        << "step " << k;
    // The first step after the restore is left out of the time check; from step 11 on the time
    // must be k * 0.01.
    if (k > 10) {
      EXPECT_EQ(t, k * 0.01);  // the time follows the restored counter
    }
  }
  // The files stayed open throughout: finalisation closes them normally.
  EXPECT_EQ(m.VQRT_FinalizeModel(), 0);
  EXPECT_EQ(static_cast<int32_t>(mat_files().size()), f().numMatFiles);
}

TEST_P(SimState, ClockRestore) {
  start();
  ASSERT_EQ(step(0), 0);
  const Snapshot before = take();
  const int32_t clock[1] = {100};
  // Null state arrays restore the clock alone; the comparisons below hold the other two groups to
  // their old contents.
  EXPECT_EQ(m.VQRT_SetSimState(nullptr, nullptr, clock), 0);
  const Snapshot after = take();
  EXPECT_EQ(after.clock[0], 100);
  EXPECT_EQ(0, std::memcmp(after.cont.data(), before.cont.data(),
                           before.cont.size() * sizeof(double)));
  EXPECT_EQ(0, std::memcmp(after.disc.data(), before.disc.data(),
                           before.disc.size() * sizeof(double)));
  // This step moves the counter from 100 to 101, so the next Schedule reports 101 * 0.01 = 1.01.
  ASSERT_EQ(step(1), 0);
  double t = -1.0;
  const std::vector<double> in = inputs(2);
  std::vector<double> out(static_cast<size_t>(f().numOutputs));
  ASSERT_EQ(m.VQRT_Schedule(in.data(), out.data(), &t, nullptr), 0);
  EXPECT_EQ(t, 1.01);
  EXPECT_EQ(m.VQRT_ModelUpdate(), 0);
  // 100 restored plus two completed steps.
  EXPECT_EQ(take().clock[0], 102);
}

VQ_INSTANTIATE_FOR_MODULES(SimState);

}  // namespace
}  // namespace vqt
