// The seven ToFile MAT-files of velmora, read back after a run by an outside
// reader (scipy.io.loadmat), and the file failures at start and while logging.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/vq_tables.h"
#include "tests/velmora/velmora_harness.h"

namespace vt {
namespace {

struct Matrix {
  std::string var;
  int rows = 0;
  int cols = 0;
  std::vector<double> values;  // column by column
  double at(int row, int col) const {
    return values[static_cast<size_t>(col) * static_cast<size_t>(rows) + static_cast<size_t>(row)];
  }
};

// Runs the reader over the files; one entry per file (the files hold one
// variable each).
std::map<std::string, Matrix> read_mat_files(const std::vector<std::string> &files) {
  std::string cmd = std::string(VQ_PYTHON3) + " " + VQ_MAT_READER + " dump";
  for (const std::string &f : files) cmd += " " + f;
  std::map<std::string, Matrix> result;
  FILE *p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return result;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string file;
    Matrix m;
    in >> file >> m.var >> m.rows >> m.cols;
    std::string v;
    while (in >> v) m.values.push_back(std::strtod(v.c_str(), nullptr));
    EXPECT_EQ(m.values.size(), static_cast<size_t>(m.rows) * static_cast<size_t>(m.cols)) << line;
    EXPECT_EQ(result.count(file), 0u) << "one variable per file: " << file;
    result[file] = m;
  }
  return result;
}

bool exists(const char *name) {
  struct stat st;
  return stat(name, &st) == 0;
}

class Files : public ::testing::TestWithParam<const Revision *> {
 protected:
  const Revision &rev() const { return *GetParam(); }
  TempDir dir_;
};

std::string rev_name(const ::testing::TestParamInfo<const Revision *> &info) {
  return info.param->revA ? "RevA" : "RevB";
}

// A run of 7 steps: every file holds 7 columns [t; values] with t = 0, 0.01,
// ..., 0.06 and the values of the signals at each major step; both
// "error.mat" and "error_XY.mat" name their variable "error".
TEST_P(Files, MatFilesAfterARun) {
  const int N = 7;
  std::vector<Step> steps;
  std::vector<Inputs> inputs;
  {
    ModelRun r(rev());
    ASSERT_TRUE(r.ok());
    r.in.Kp_u = 1.0;
    r.in.Kp_psi = 0.5;
    r.in.Ki_psi = 0.1;
    r.in.u_r = 0.8;
    for (int n = 0; n < N; n++) {
      r.in.x = 2.0 + 0.3 * n;
      r.in.y = -1.5 + 0.05 * n;
      r.in.psi = 0.1 * n - 0.2;
      inputs.push_back(r.in);
      steps.push_back(r.step());
    }
    ASSERT_EQ(r.finalize(), 0);
  }

  struct FileSpec {
    const char *file;
    const char *var;
    int rows;
  };
  const FileSpec files[] = {
      {"u_d.mat", "u_d", 2},         {"nu_hat.mat", "nu_hat", 4}, {"tau_contr.mat", "tau_contr", 3},
      {"error.mat", "error", 3},     {"psi_d.mat", "psi_d", 2},   {"error_XY.mat", "error", 3},
      {"eta.mat", "eta", 4},
  };
  std::vector<std::string> names;
  for (const FileSpec &f : files) names.push_back(f.file);
  const std::map<std::string, Matrix> mats = read_mat_files(names);
  ASSERT_EQ(mats.size(), 7u);

  // Header type: 0 on a little-endian processor, 1000 on a big-endian one.
  for (const FileSpec &f : files) {
    FILE *fp = std::fopen(f.file, "rb");
    ASSERT_NE(fp, nullptr);
    int32_t type = -1;
    ASSERT_EQ(std::fread(&type, sizeof type, 1, fp), 1u);
    std::fclose(fp);
    EXPECT_EQ(type, __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 1000 : 0) << f.file;
  }

  for (const FileSpec &f : files) {
    ASSERT_EQ(mats.count(f.file), 1u) << f.file;
    const Matrix &m = mats.at(f.file);
    EXPECT_EQ(m.var, f.var) << f.file;
    EXPECT_EQ(m.rows, f.rows) << f.file;
    ASSERT_EQ(m.cols, N) << f.file;
    for (int n = 0; n < N; n++) EXPECT_EQ(m.at(0, n), n * 0.01) << f.file << " column " << n;
  }

  for (int n = 0; n < N; n++) {
    const double *o = steps[static_cast<size_t>(n)].out;
    const Inputs &in = inputs[static_cast<size_t>(n)];
    EXPECT_EQ(mats.at("u_d.mat").at(1, n), o[U_D]);
    EXPECT_EQ(mats.at("nu_hat.mat").at(1, n), o[U_HAT]);
    EXPECT_EQ(mats.at("nu_hat.mat").at(2, n), o[V_HAT]);
    EXPECT_EQ(mats.at("nu_hat.mat").at(3, n), o[R_HAT]);
    EXPECT_EQ(mats.at("tau_contr.mat").at(1, n), -1.0 * o[U_VSP]);
    EXPECT_EQ(mats.at("tau_contr.mat").at(2, n), -1.0 * o[ALPHA1]);
    EXPECT_EQ(mats.at("error.mat").at(1, n), o[ERROR_U]);
    EXPECT_EQ(mats.at("error.mat").at(2, n), o[ERROR_PSI]);
    EXPECT_EQ(mats.at("psi_d.mat").at(1, n), o[PSI_D]);
    EXPECT_EQ(mats.at("error_XY.mat").at(1, n), o[ERROR_X]);
    EXPECT_EQ(mats.at("error_XY.mat").at(2, n), o[ERROR_Y]);
    EXPECT_EQ(mats.at("eta.mat").at(1, n), in.x);
    EXPECT_EQ(mats.at("eta.mat").at(2, n), in.y);
    EXPECT_EQ(mats.at("eta.mat").at(3, n), in.psi);
  }
}

// A file that cannot be created ends the start function at once: the message
// names the file, later files are not created, and the run does not step.
TEST_P(Files, CreateFailureStopsTheStart) {
  const char *all[] = {"u_d.mat", "nu_hat.mat", "tau_contr.mat", "error.mat",
                       "psi_d.mat", "error_XY.mat", "eta.mat"};
  for (int b = 0; b < 7; b += 3) {
    TempDir sub;
    ASSERT_EQ(mkdir(all[b], 0755), 0);
    ModelRun r(rev(), false);
    ASSERT_TRUE(r.ok());
    r.mod.VQRT_ModelStart();
    EXPECT_EQ(r.model_error(), std::string("Error creating .mat file ") + all[b]);
    for (int k = 0; k < 7; k++) {
      if (k != b) {
        EXPECT_EQ(exists(all[k]), k < b) << all[k];
      }
    }
    // The rest of the start function did not run: the waypoint index is
    // still cleared.
    EXPECT_EQ(r.item("&velmora_DW.i"), 0.0);
    EXPECT_EQ(r.schedule().rc, 1);
    r.update();
  }
}

// "nu_hat.mat" behind /dev/full: once its buffered data cannot be written the
// output function ends right after that write, so Gain1 and delta keep the
// previous step's values while the heading command has moved on.
TEST_P(Files, WriteFailureSkipsTheRestOfTheStep) {
  ASSERT_EQ(symlink("/dev/full", "nu_hat.mat"), 0);
  ModelRun r(rev());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.model_error(), "");
  r.in.Kp_psi = 1.0;
  Step prev;
  bool failed = false;
  for (int n = 0; n < 2000 && !failed; n++) {
    r.in.psi = 0.001 * n;
    const Step s = r.schedule();
    if (!r.model_error().empty()) {
      failed = true;
      EXPECT_EQ(r.model_error(), "Error writing to MAT-file nu_hat.mat");
      EXPECT_NE(s.out[ALPHA1], prev.out[ALPHA1]);
      EXPECT_EQ(s.out[DELTA], prev.out[DELTA]);
      EXPECT_EQ(s.sig[rev().sig(S_GAIN1)], prev.sig[rev().sig(S_GAIN1)]);
      EXPECT_EQ(s.sig[rev().sig(S_GAIN1) + 1], prev.sig[rev().sig(S_GAIN1) + 1]);
    } else {
      EXPECT_EQ(s.out[DELTA], -1.0 * s.out[ALPHA1]);
    }
    r.update();
    prev = s;
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(r.schedule().rc, 1);
  r.update();
}

// The element limit: with Count just below it a block writes one more column,
// prints the notice with its own file name once, and then writes nothing.
TEST_P(Files, ElementLimitNoticeOnce) {
  struct Case {
    const char *item;
    double count;
    const char *file;
  };
  const Case cases[] = {
      {"&velmora_DW.ToFile_IWORK.Count", 49999999, "u_d.mat"},
      {"&velmora_DW.ToFile1_IWORK.Count", 33333332, "tau_contr.mat"},
      {"&velmora_DW.ToFile4_IWORK.Count", 24999999, "eta.mat"},
  };
  for (const Case &c : cases) {
    ModelRun r(rev());
    ASSERT_TRUE(r.ok());
    r.set_item(c.item, c.count);
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    r.steps(3);
    std::fflush(stdout);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, std::string("*** The ToFile block will stop logging data before\n"
                                   "    the simulation has ended, because it has reached\n"
                                   "    the maximum number of elements (100000000)\n"
                                   "    allowed in MAT-file ") +
                           c.file + ".\n");
    EXPECT_EQ(r.item(c.item), c.count + 1);
    EXPECT_EQ(r.model_error(), "");
  }
}

// The descriptor sections in the module file, read by an outside ELF reader:
// one table per section with the model's counts, and the default parameter
// image equal to the one the module loads.
TEST_P(Files, DescriptorSections) {
  std::vector<std::string> files = {vq::module_path(rev().module)};
  const std::string reloc = vq::module_dir() + "/" + rev().module + ".o";
  if (exists(reloc.c_str())) files.push_back(reloc);

  ModelRun r(rev(), false);
  ASSERT_TRUE(r.ok());
  const auto *image = r.mod.global<unsigned char>("velmora_P");
  ASSERT_NE(image, nullptr);
  const size_t recordSize = rev().revA ? 2008 : 2056;
  const size_t numTriples = rev().revA ? 241 : 247;
  const size_t nSig = static_cast<size_t>(rev().numSig);
  const size_t nExt = static_cast<size_t>(rev().numIn) + 24;
  const std::map<std::string, size_t> want = {
      {".VQCO.defaultparams", recordSize},
      {".VQCO.defaultparamsizes", 12 * numTriples},
      {".VQCO.paramlist", 29 * sizeof(VQ_ParamRecord)},
      {".VQCO.paramlistsize", 4},
      {".VQCO.paramdimlist", 4 * 2 * 29},
      {".VQCO.siglist", (nSig + 1) * sizeof(VQ_SignalRecord)},
      {".VQCO.siglistsize", 4},
      {".VQCO.sigdimlist", 4 * 2 * nSig},
      {".VQCO.extlist", (nExt + 1) * sizeof(VQ_ExtIORecord)},
      {".VQCO.extlistsize", 4},
      {".VQCO.compiledmodelname", sizeof(const char *)},
  };
  std::string hex;
  for (size_t k = 0; k < recordSize; k++) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", image[k]);
    hex += b;
  }
  for (const std::string &file : files) {
    const std::string cmd = std::string(VQ_PYTHON3) + " " + VQ_ELF_READER + " raw " + file;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << cmd;
    std::map<std::string, std::pair<size_t, size_t>> got;
    std::string fileImage;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream in(line);
      std::string kind, name, contents;
      size_t size = 0, align = 0;
      in >> kind >> name >> align >> size >> contents;
      if (kind != "section") continue;
      got[name] = {size, align};
      if (name == ".VQCO.defaultparams") fileImage = contents;
    }
    for (const auto &[name, size] : want) {
      ASSERT_EQ(got.count(name), 1u) << file << ": " << name;
      EXPECT_EQ(got[name].first, size) << file << ": " << name;
    }
    EXPECT_EQ(got[".VQCO.defaultparams"].second % 8, 0u) << file;
    EXPECT_EQ(fileImage, hex) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(Velmora, Files, ::testing::Values(&kRevB, &kRevA), rev_name);

}  // namespace
}  // namespace vt
