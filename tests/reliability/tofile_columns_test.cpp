// The header a MAT-file gets at termination gives the number of complete
// columns in the file, whatever the block's Count says: a snapshot restore may
// set Count back, forward, negative or past the element limit while the file
// keeps what was written. Every file must then open in an outside reader with
// exactly the columns it holds, and those must be the columns of a run that
// was not disturbed.
#include <sys/stat.h>
#include <sys/wait.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/reliability/reliability_support.h"

namespace vqr {
namespace {

namespace fs = std::filesystem;

struct Block {
  const char *file;
  const char *var;
  int rows;
};

const std::vector<Block> &blocks_of(const std::string &module) {
  static const std::vector<Block> kestrun = {
      {"thrust_g.mat", "thrust_g", 4}, {"u_d_t.mat", "u_d_t", 2},
      {"v_s.mat", "v_s", 2},           {"s_dot.mat", "s_dot", 2},
      {"eta_d.mat", "eta_d", 4},       {"s.mat", "s", 2},
      {"eta.mat", "eta", 4},           {"lyap_V_s.mat", "lyap_V_s", 2},
      {"nu_hat.mat", "nu_hat", 4}};
  static const std::vector<Block> velmora = {
      {"u_d.mat", "u_d", 2},     {"nu_hat.mat", "nu_hat", 4}, {"tau_contr.mat", "tau_contr", 3},
      {"error.mat", "error", 3}, {"psi_d.mat", "psi_d", 2},   {"error_XY.mat", "error", 3},
      {"eta.mat", "eta", 4}};
  return module.rfind("kestrun", 0) == 0 ? kestrun : velmora;
}

class ToFileColumns : public ControllerCase {
 protected:
  // Moves the run's MAT-files into a folder of their own.
  std::string keep_files(const std::string &name) {
    const std::string dir = fs::current_path().string() + "/" + cm().module + "_" + name;
    fs::create_directories(dir);
    for (const Block &b : blocks_of(cm().module)) {
      if (fs::exists(b.file)) fs::rename(b.file, dir + "/" + b.file);
    }
    return dir;
  }
};

TEST_P(ToFileColumns, HeaderCountsTheColumnsInTheFile) {
  const int kBefore = 3, kAfter = 4;
  start();
  for (int k = 0; k < kBefore + kAfter; ++k) ASSERT_EQ(step(cm().inputs), 0);
  ASSERT_EQ(m.VQRT_FinalizeModel(), 0);
  const std::string ref = keep_files("reference");

  // Restored into every block's Count and Decimation after kBefore steps (the
  // decimation counter counts on from any value without overflowing).
  struct Case {
    const char *name;
    int32_t count;
    int32_t decimation;
  } const cases[] = {
      {"back_to_0", 0, 0},
      {"back_to_1", 1, INT32_MAX},
      {"minus_1", -1, INT32_MIN},
      {"minus_100000", -100000, -1},
      {"int32_min", INT32_MIN, INT32_MAX},
      {"forward_1000", 1000, 7},
      {"near_limit", 24999999, INT32_MAX},
      {"int32_max", INT32_MAX, INT32_MAX},
  };
  std::ofstream manifest("manifest.txt");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    start();
    for (int k = 0; k < kBefore; ++k) ASSERT_EQ(step(cm().inputs), 0);
    Snapshot s = snapshot();
    auto ends = [](const std::string &n, const std::string &suffix) {
      return n.size() > suffix.size() &&
             n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    int counts = 0, decimations = 0;
    for (size_t i = 0; i < s.disc.size(); ++i) {
      if (ends(s.discNames[i], ".Count")) {
        s.disc[i] = c.count;
        ++counts;
      } else if (ends(s.discNames[i], ".Decimation")) {
        s.disc[i] = c.decimation;
        ++decimations;
      }
    }
    ASSERT_EQ(static_cast<size_t>(counts), blocks_of(cm().module).size());
    ASSERT_EQ(static_cast<size_t>(decimations), blocks_of(cm().module).size());
    ASSERT_EQ(m.VQRT_SetSimState(nullptr, s.disc.data(), nullptr), 0);
    std::fflush(stdout);
    for (int k = 0; k < kAfter; ++k) ASSERT_EQ(step(cm().inputs), 0);
    EXPECT_EQ(error_message(), "");
    ASSERT_EQ(m.VQRT_FinalizeModel(), 0);
    const std::string dir = keep_files(c.name);
    for (const Block &b : blocks_of(cm().module)) {
      // Columns go on while Count x rows + 1 stays within the element limit
      // (the column that crosses it is still written).
      int64_t count = c.count;
      int written = kBefore;
      for (int k = 0; k < kAfter; ++k) {
        if (count * b.rows + 1 > 99999999) break;
        ++count;
        ++written;
      }
      manifest << dir << '/' << b.file << ' ' << b.var << ' ' << b.rows << ' ' << written << ' '
               << ref << '/' << b.file << '\n';
    }
  }
  manifest.close();

  const std::string cmd =
      std::string(VQ_PYTHON) + " " + VQ_TEST_SOURCE_DIR + "/../support/vqmat.py check manifest.txt";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, got);
  const int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
}

// A module unloaded without its terminate function: every column logged
// reaches its file behind the start's 0-column header (the columns handed to
// the writer thread and those still in the step's buffer), as the streams' own
// buffers reached it before; and no writer thread is left behind.
TEST_P(ToFileColumns, UnloadWithoutTerminateKeepsEveryColumn) {
  const int kSteps = 300;  // a buffer of 256 columns handed over, 44 columns in the next
  start();
  for (int k = 0; k < kSteps; ++k) ASSERT_EQ(step(cm().inputs), 0);
  m.unload();
  for (const Block &b : blocks_of(cm().module)) {
    const std::uintmax_t header = 20 + std::string(b.var).size() + 1;
    EXPECT_EQ(fs::file_size(b.file), header + std::uintmax_t(kSteps) * b.rows * 8) << b.file;
  }
}

INSTANTIATE_TEST_SUITE_P(Modules, ToFileColumns, ::testing::ValuesIn(controller_modules()),
                         module_test_name);

}  // namespace
}  // namespace vqr
