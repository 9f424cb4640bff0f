// kestrun's MAT-files and module file, checked with readers nobody here
// wrote: scipy.io.loadmat for the ToFile MAT-files, pyelftools for the
// descriptor sections. Also the start-up failure when a file cannot be
// created and the early end of a step after a failed write.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/kestrun/kestrun_harness.h"

namespace kt {
namespace {

struct MatVar {
  std::string variable;
  int rows = -1;
  int cols = -1;
  std::vector<double> data;  // column by column
  double at(int r, int c) const { return data[static_cast<size_t>(c * rows + r)]; }
};

// Runs one of the shared outside readers (tests/support) with args.
std::string run_reader(const char *reader, const std::string &args) {
  const std::string cmd = std::string(VQ_PYTHON3) + " " + reader + " " + args + " 2>&1";
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  return out;
}

// Reads MAT-files with scipy.io.loadmat, keyed by file name.
std::map<std::string, MatVar> load_mats(const std::vector<std::string> &files) {
  std::string args = "dump";
  for (const std::string &f : files) args += " " + f;
  std::istringstream in(run_reader(VQ_MAT_READER, args));
  std::map<std::string, MatVar> result;
  std::string file;
  while (in >> file) {
    MatVar v;
    in >> v.variable >> v.rows >> v.cols;
    for (int k = 0; k < v.rows * v.cols; k++) {
      std::string hex;
      in >> hex;
      v.data.push_back(std::strtod(hex.c_str(), nullptr));
    }
    result[file] = v;
  }
  return result;
}

const char *const kFiles[9] = {"thrust_g.mat", "u_d_t.mat", "v_s.mat",      "s_dot.mat", "eta_d.mat",
                               "s.mat",        "eta.mat",   "lyap_V_s.mat", "nu_hat.mat"};

class Files : public BothRevisions {};

// After N major steps and finalisation every file holds one column per step:
// [t1; logged signals], t1 = n * 0.01; lyap_V_s.mat logs zeros.
TEST_P(Files, MatFilesAfterARun) {
  const int N = 7;
  std::vector<Step> steps;
  {
    ModelRun run(rev());
    ASSERT_TRUE(run.ok());
    run.in[R_X] = 1.0;  // the first step: s = 0 at the major evaluation
    steps.push_back(run.step());
    run.in[R_Y] = 2.0;
    run.in[U_D] = 0.6;
    run.in[X] = 0.5;
    run.in[Y] = 0.2;
    run.in[PSI] = 3.0;
    run.in[K_P_X] = 1.0;
    run.in[K_D_U] = 0.5;
    run.in[MY] = 0.1;
    for (int n = 1; n < N; n++) {
      run.in[PSI] += 0.1;
      steps.push_back(run.step());
    }
    EXPECT_EQ(run.finalize(), 0);
  }
  std::vector<std::string> files(kFiles, kFiles + 9);
  const auto mats = load_mats(files);
  ASSERT_EQ(mats.size(), 9u);
  struct Expect {
    const char *file;
    const char *variable;
    std::vector<int> signals;  // -1: the constant 0.0
  };
  const Expect expects[] = {
      {"thrust_g.mat", "thrust_g", {SIG_TAU, SIG_TAU + 1, SIG_TAU + 2}},
      {"u_d_t.mat", "u_d_t", {rev().sigUdT}},
      {"v_s.mat", "v_s", {rev().sigVs}},
      {"s_dot.mat", "s_dot", {rev().sigSDot}},
      {"eta_d.mat", "eta_d", {SIG_ETA_D, SIG_ETA_D + 1, SIG_PSI_DW}},
      {"s.mat", "s", {SIG_S}},
      {"eta.mat", "eta", {SIG_X, SIG_Y, SIG_PSI_M}},
      {"lyap_V_s.mat", "lyap_V_s", {-1}},
      {"nu_hat.mat", "nu_hat", {SIG_NU, SIG_NU + 1, SIG_NU + 2}},
  };
  for (const Expect &e : expects) {
    SCOPED_TRACE(e.file);
    const auto it = mats.find(e.file);
    ASSERT_NE(it, mats.end());
    const MatVar &m = it->second;
    EXPECT_EQ(m.variable, e.variable);
    ASSERT_EQ(m.rows, 1 + static_cast<int>(e.signals.size()));
    ASSERT_EQ(m.cols, N);
    for (int n = 0; n < N; n++) {
      EXPECT_EQ(m.at(0, n), n * 0.01) << "time of column " << n;
      for (size_t r = 0; r < e.signals.size(); r++) {
        const double want = e.signals[r] < 0 ? 0.0 : steps[n].sig[e.signals[r]];
        EXPECT_EQ(m.at(static_cast<int>(r) + 1, n), want) << "row " << r + 1 << " column " << n;
      }
    }
  }
  // The first column of s.mat is (0.0, 0.0).
  EXPECT_EQ(mats.at("s.mat").at(1, 0), 0.0);
}

std::string &current_module() {
  static std::string name;
  return name;
}

// Runs the start in a child process, which exits normally (flushing what the
// module left open), and reports the model's error text in a file.
std::string start_in_child() {
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 0;
    {
      vq::Module mod;
      if (!mod.load(vq::module_path(current_module()))) _exit(3);
      mod.VQRT_InitializeModel(-1.0, nullptr, nullptr, nullptr, nullptr);
      mod.VQRT_ModelStart();
      double in[NUM_IN] = {};
      double out[NUM_OUT];
      const int32_t rc = mod.VQRT_Schedule(in, out, nullptr, nullptr);
      mod.VQRT_ModelUpdate();
      char buf[256];
      int32_t len = sizeof buf;
      std::ofstream f("error.txt");
      if (mod.VQRT_ModelError(buf, &len) != 0) f << std::string(buf, static_cast<size_t>(len));
      f << "\n" << rc << "\n";
      code = mod.VQRT_FinalizeModel();
    }
    std::exit(code == 1 ? 0 : 4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream f("error.txt");
  std::string text;
  std::getline(f, text);
  return text;
}

// A directory in place of "v_s.mat": the start ends at that file with
// "Error creating .mat file v_s.mat"; the two files before it hold their
// 0-column headers, the later ones are not created; no step is computed.
TEST_P(Files, StartFailsWhenAFileCannotBeCreated) {
  ASSERT_EQ(mkdir("v_s.mat", 0755), 0);
  current_module() = rev().module;
  EXPECT_EQ(start_in_child(), "Error creating .mat file v_s.mat");
  std::ifstream f("error.txt");
  std::string line;
  std::getline(f, line);
  std::getline(f, line);
  EXPECT_EQ(line, "1") << "the framework refuses to step";
  const auto mats = load_mats({"thrust_g.mat", "u_d_t.mat"});
  ASSERT_EQ(mats.size(), 2u);
  EXPECT_EQ(mats.at("thrust_g.mat").rows, 4);
  EXPECT_EQ(mats.at("thrust_g.mat").cols, 0);
  EXPECT_EQ(mats.at("thrust_g.mat").variable, "thrust_g");
  EXPECT_EQ(mats.at("u_d_t.mat").rows, 2);
  EXPECT_EQ(mats.at("u_d_t.mat").cols, 0);
  for (int k = 3; k < 9; k++) {
    struct stat st;
    EXPECT_NE(stat(kFiles[k], &st), 0) << kFiles[k] << " must not be created";
  }
}

// A write that fails ("thrust_g.mat" is a device that is always full) ends
// the output function right after that block: the actuator commands, the
// rate of s and the VSP speed, all computed after it, keep the values the
// step before left, while the speed assignment (v_s, u_d_t), which comes
// before the control law, already holds this step's values; the run stops.
// The path is degenerate (r_x = r_y = 0) and there is no integral gain, so
// nothing depends on the states and the values the step before left (those
// of the integrator's last stage) are those of its major evaluation; u_d,
// x, the heading and the VSP enable change at every step so that held
// values are told apart from new ones.
TEST_P(Files, FailedWriteEndsTheStep) {
  ASSERT_EQ(symlink("/dev/full", "thrust_g.mat"), 0);
  ModelRun run(rev());
  ASSERT_TRUE(run.ok());
  Step prev = run.step();
  EXPECT_EQ(run.model_error(), "");
  int n = 1;
  for (; n < 5000; n++) {
    run.in[PSI] = 0.0001 * n;
    run.in[X] = 1.0 + 0.0001 * n;
    run.in[U_D] = 0.001 * n;
    run.in[VSP_ON] = (n % 2 == 0) ? 1.0 : 0.0;
    const Step st = run.step();
    if (run.model_error().empty()) {
      EXPECT_EQ(st.sig[SIG_ALPHA], -st.sig[SIG_TAU + 2]);
      prev = st;
      continue;
    }
    EXPECT_EQ(run.model_error(), "Error writing to MAT-file thrust_g.mat");
    // Held: everything after the failed block.
    EXPECT_EQ(st.sig[SIG_ALPHA], prev.sig[SIG_ALPHA]);
    EXPECT_NE(st.sig[SIG_ALPHA], -st.sig[SIG_TAU + 2]);
    EXPECT_EQ(st.sig[SIG_U_BT], prev.sig[SIG_U_BT]);
    EXPECT_EQ(st.sig[rev().sigUVsp], prev.sig[rev().sigUVsp]);
    EXPECT_EQ(st.sig[rev().sigSDot], prev.sig[rev().sigSDot]);
    EXPECT_EQ(st.sig[rev().sigOmega], prev.sig[rev().sigOmega]);
    EXPECT_NE(st.sig[rev().sigOmega], run.in[VSP_ON] == 1.0 ? 0.3 : 0.0);
    // Current: the speed assignment, computed before the control law:
    // N = sqrt(r_x^2 S^2 + r_y^2 C^2) = 0, v_s = u_d / (2 pi N + 0.0001),
    // u_d_t = (2 pi N) v_s = 0.
    const double theta = st.sig[SIG_S] * 6.283185307179586;
    const double S = std::sin(theta);
    const double C = std::cos(theta);
    const double rx = run.in[R_X];
    const double ry = run.in[R_Y];
    const double N = std::sqrt(rx * rx * S * S + ry * ry * C * C);
    const double v_s = run.in[U_D] / (N * 6.283185307179586 + 0.0001);
    EXPECT_EQ(st.sig[rev().sigVs], v_s);
    EXPECT_NE(st.sig[rev().sigVs], prev.sig[rev().sigVs]);
    EXPECT_EQ(st.sig[rev().sigUdT], (N * 6.283185307179586) * v_s);
    EXPECT_EQ(run.step().rc, 1);
    break;
  }
  EXPECT_LT(n, 5000) << "the write never failed";
}

// The bytes of a hex text, and an int32 or a double read from them in the
// file's byte order.
std::vector<uint8_t> hex_bytes(const std::string &hex) {
  std::vector<uint8_t> bytes;
  for (size_t k = 0; k + 1 < hex.size(); k += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(k, 2), nullptr, 16)));
  }
  return bytes;
}

template <typename T>
T file_number(const std::vector<uint8_t> &bytes, bool big) {
  const bool swap = big != (std::endian::native == std::endian::big);
  uint8_t b[sizeof(T)] = {};
  for (size_t k = 0; k < sizeof(T) && k < bytes.size(); k++) {
    b[k] = bytes[swap ? sizeof(T) - 1 - k : k];
  }
  T v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

// Descriptor sections as pyelftools reads them from the module file.
TEST_P(Files, DescriptorSections) {
  std::istringstream in(run_reader(VQ_ELF_READER, "raw " + vq::module_path(rev().module)));
  std::map<std::string, std::pair<long, long>> sections;  // size, alignment
  std::map<std::string, std::vector<uint8_t>> contents;
  int elfclass = 0;
  bool big = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string kind, name;
    l >> kind >> name;
    if (kind == "class") {
      elfclass = std::stoi(name);
    } else if (kind == "endian") {
      big = name == "big";
    } else if (kind == "section") {
      long align = 0, size = 0;
      std::string hex;
      l >> align >> size >> hex;
      sections[name] = {size, align};
      contents[name] = hex_bytes(hex == "-" ? "" : hex);
    }
  }
  std::map<std::string, long> values;
  for (const char *name : {".VQCO.paramlistsize", ".VQCO.siglistsize", ".VQCO.extlistsize"}) {
    values[name] = file_number<int32_t>(contents[name], big);
  }
  const double first_default = file_number<double>(contents[".VQCO.defaultparams"], big);
  const long params = rev().numParams;
  EXPECT_EQ(values[".VQCO.paramlistsize"], params);
  EXPECT_EQ(values[".VQCO.siglistsize"], 59);
  EXPECT_EQ(values[".VQCO.extlistsize"], 36);
  EXPECT_EQ(sections[".VQCO.defaultparams"].first, rev().revB ? 2048 : 2032);
  EXPECT_EQ(sections[".VQCO.defaultparams"].second % 8, 0);
  EXPECT_EQ(sections[".VQCO.defaultparamsizes"].first, 12 * (rev().revB ? 245 : 243));
  EXPECT_EQ(sections[".VQCO.paramdimlist"].first, 4 * 2 * params);
  EXPECT_EQ(sections[".VQCO.sigdimlist"].first, 4 * 2 * 59);
  EXPECT_EQ(first_default, 16.79);
  const long paramRec = elfclass == 32 ? 32 : 40;
  const long sigRec = elfclass == 32 ? 44 : 64;
  const long extRec = elfclass == 32 ? 28 : 40;
  EXPECT_EQ(sections[".VQCO.paramlist"].first, params * paramRec) << "no terminator";
  EXPECT_EQ(sections[".VQCO.siglist"].first, 60 * sigRec) << "59 records and the terminator";
  EXPECT_EQ(sections[".VQCO.extlist"].first, 37 * extRec) << "36 records and the terminator";
  EXPECT_EQ(sections[".VQCO.compiledmodelname"].first, elfclass == 32 ? 4 : 8);
}

KT_BOTH_REVISIONS(Files);

}  // namespace
}  // namespace kt
