// What kestrun's lists mean beyond their descriptor sections (whose decoded
// content tests/modules/descriptors/ holds): the two parameters that share the
// inertia matrix, the snapshot item list, the model identity and build texts.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "tests/kestrun/kestrun_harness.h"

namespace kt {
namespace {

class Tables : public BothRevisions {};

// Entries 0 and 1 are one matrix.
TEST_P(Tables, SharedInertiaMatrix) {
  ModelRun run(rev(), false);
  ASSERT_TRUE(run.ok());
  run.set_param(1, 4, 30.0);
  EXPECT_EQ(run.get_param(0, 4), 30.0);
  EXPECT_EQ(run.get_param(1, 4), 30.0);
  run.set_param(0, 7, -1.5);
  EXPECT_EQ(run.get_param(1, 7), -1.5);
}

// Snapshot item counts and a few names of the model's item list.
TEST_P(Tables, SnapshotItems) {
  ModelRun run(rev());
  ASSERT_TRUE(run.ok());
  int32_t nc = -1, nd = -1, nk = -1;
  run.mod.VQRT_GetSimState(&nc, nullptr, nullptr, &nd, nullptr, nullptr, &nk, nullptr, nullptr);
  EXPECT_EQ(nc, 4);
  EXPECT_EQ(nd, 761);
  EXPECT_EQ(nk, 1);
  static char dn[761 * 100];
  char cn[400], kn[100];
  double cv[4], dv[761];
  int32_t kv[1];
  nc = nd = nk = 0;
  run.mod.VQRT_GetSimState(&nc, cn, cv, &nd, dn, dv, &nk, kn, kv);
  EXPECT_STREQ(cn + 0, "Integrator_CSTATE");
  EXPECT_STREQ(cn + 300, "Integrator_CSTATE_a");
  const std::pair<int, const char *> names[] = {
      {0, "&kestrun_DW.Delay_DSTATE"},
      {2, "&kestrun_DW.Delay_DSTATE"},
      {3, "&kestrun_DW.x_DWORK1"},
      {23, "&kestrun_DW.Delta_DWORK1"},
      {26, "&kestrun_DW.Memory3_PreviousInput"},
      {41, "&kestrun_DW.v_hat_DWORK1"},
      {42, "&kestrun_DW.ToFile_PWORK"},
      {50, "&kestrun_DW.nu_hat_PWORK"},
      {51, "&kestrun_DW.VQCorvaneSignalProbe1_DWORK2"},
      {53, "&kestrun_DW.Integrator_IWORK_p.IcNeedsLoading"},
      {54, "&kestrun_DW.ToFile_IWORK.Count"},
      {71, "&kestrun_DW.nu_hat_IWORK.Decimation"},
      {72, "&kestrun_DW.x_DWORK2"},
      {88, "&kestrun_DW.x_DWORK2"},
      {89, "&kestrun_DW.y_DWORK2"},
      {683, "&kestrun_DW.v_hat_DWORK2"},
      {700, "&kestrun_DW.VQCorvaneSignalProbe1_DWORK1"},
      {760, "&kestrun_DW.VQCorvaneSignalProbe1_DWORK3"},
  };
  for (const auto &[k, name] : names) EXPECT_STREQ(dn + 100 * k, name) << k;
  // After start: the files are open (handles read as NaN), both integrators
  // must load their initial conditions, the ToFile counters are 0 and -1.
  for (int k = 42; k <= 50; k++) EXPECT_TRUE(std::isnan(dv[k])) << k;
  EXPECT_EQ(dv[52], 1.0);
  EXPECT_EQ(dv[53], 1.0);
  for (int b = 0; b < 9; b++) {
    EXPECT_EQ(dv[54 + 2 * b], 0.0);
    EXPECT_EQ(dv[55 + 2 * b], -1.0);
  }
  // After one step the counters show one column per file.
  run.step();
  nc = nd = nk = 0;
  run.mod.VQRT_GetSimState(&nc, cn, cv, &nd, dn, dv, &nk, kn, kv);
  EXPECT_EQ(dv[52], 0.0);
  EXPECT_EQ(dv[53], 0.0);
  for (int b = 0; b < 9; b++) {
    EXPECT_EQ(dv[54 + 2 * b], 1.0);
    EXPECT_EQ(dv[55 + 2 * b], 0.0);
  }
  EXPECT_EQ(kv[0], 1);
}

// Identity texts.
TEST_P(Tables, ModelIdentity) {
  ModelRun run(rev(), false);
  ASSERT_TRUE(run.ok());
  char name[32] = {};
  int32_t len = sizeof name - 1;
  double step = 0.0;
  int32_t nin = 0, nout = 0, ntasks = 0;
  EXPECT_EQ(run.mod.VQRT_GetModelSpec(name, &len, &step, &nin, &nout, &ntasks), 0);
  EXPECT_EQ(std::string(name, static_cast<size_t>(len)), "kestrun");
  EXPECT_EQ(step, 0.01);
  EXPECT_EQ(nin, 21);
  EXPECT_EQ(nout, 15);
  EXPECT_EQ(ntasks, 1);
}

// The build-information banner names the revision's version and date.
TEST_P(Tables, VersionTexts) {
  ModelRun run(rev(), false);
  ASSERT_TRUE(run.ok());
  std::fflush(stdout);
  const int saved = dup(1);
  FILE *capture = std::fopen("banner.txt", "w+");
  ASSERT_NE(capture, nullptr);
  dup2(fileno(capture), 1);
  char detail[128];
  int32_t len = sizeof detail;
  run.mod.VQRT_GetBuildInfo(detail, &len);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::rewind(capture);
  std::string text;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, capture)) > 0) text.append(buf, n);
  std::fclose(capture);
  EXPECT_NE(text.find("Model Name: kestrun\n"), std::string::npos) << text;
  if (rev().revB) {
    EXPECT_NE(text.find("Model Version: 1.65\nCompiled On: Wed Jun 03 16:18:39 2015"),
              std::string::npos)
        << text;
  } else {
    EXPECT_NE(text.find("Model Version: 1.54\nCompiled On: Sat May 23 20:17:32 2015"),
              std::string::npos)
        << text;
  }
}

KT_BOTH_REVISIONS(Tables);

}  // namespace
}  // namespace kt
