/*
 * Runs the reliability tests in one temporary working directory for the whole process and gives
 * each test its own copy of a controller module to drive. A global environment creates the
 * directory and enters it before the first test; the fixture then copies the module there, loads
 * the copy, and unloads and deletes it afterwards. Tests call start() before step(), because
 * start() sets the port counts that size the output buffer. The remaining helpers turn the
 * module's C-style query calls into plain values and strings.
 */
#include "tests/reliability/reliability_support.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vqr {
namespace {

namespace fs = std::filesystem;

std::string g_work_dir;

class WorkDir : public ::testing::Environment {
 public:
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
  void SetUp() override {
    char pattern[] = "/tmp/vq_reliability_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    g_work_dir = pattern;
    ASSERT_EQ(chdir(pattern), 0);
  }
  // Leaves the directory before deleting it. Errors go into ec, so cleanup neither throws nor
  // fails the run, and an empty name means that no directory was created.
  void TearDown() override {
    std::error_code ec;
    fs::current_path("/tmp", ec);
    if (!g_work_dir.empty()) fs::remove_all(g_work_dir, ec);
  }
};

::testing::Environment *const kWorkDir = ::testing::AddGlobalTestEnvironment(new WorkDir);

}  // namespace

const std::vector<ControllerModule> &controller_modules() {
  // Values are positional, in the order of the comment above each group. velmora_b has one more
  // than velmora_a (12 against 11): the 2.0 at index 5 is Delta, which shifts all later inputs by
  // one.
  static const std::vector<ControllerModule> modules = {
      // x, y, psi, VSP_on, u_d, reset, x_c, y_c, r_x, r_y, K_d_r, K_d_u, K_d_v,
      // K_p_psi, K_p_x, K_p_y, my, K_b_r, K_b_u, K_b_v, Delta
      {"kestrun_a", {1.0, 0.5, 0.1, 1.0, 0.2, 0.0, 0.0, 0.0, 5.0, 3.0, 1.0,
                     1.0, 1.0, 1.0, 1.0, 1.0, 0.5, 0.1, 0.1, 0.1, 1.0}},
      {"kestrun_b", {1.0, 0.5, 0.1, 1.0, 0.2, 0.0, 0.0, 0.0, 5.0, 3.0, 1.0,
                     1.0, 1.0, 1.0, 1.0, 1.0, 0.5, 0.1, 0.1, 0.1, 1.0}},
      // Kp_u, Kp_psi, Ki_psi, Ki_u, Kd_psi, [Delta,] reset, u_r, x, y, psi, VSP_on
      {"velmora_a", {1.0, 1.0, 0.1, 0.1, 0.5, 0.0, 0.5, 0.0, 0.0, 0.1, 1.0}},
      {"velmora_b", {1.0, 1.0, 0.1, 0.1, 0.5, 2.0, 0.0, 0.5, 0.0, 0.0, 0.1, 1.0}},
  };
  return modules;
}

void ControllerCase::SetUp() {
  const std::string path = vq::module_path(cm().module);
  if (!fs::exists(path)) GTEST_SKIP() << "module not built: " << path;
  static std::atomic<int> counter{0};
  // Numbered from 0 across all tests of the process (copy0.so, copy1.so, ...), so no two tests
  // load the same file name.
  copy_ = g_work_dir + "/copy" + std::to_string(counter.fetch_add(1)) + ".so";
  fs::copy_file(path, copy_, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(m.load(copy_)) << m.error();
  ASSERT_TRUE(m.complete());
}

// Also runs after a skipped SetUp, when copy_ is still empty and there is no file to delete.
void ControllerCase::TearDown() {
  m.unload();
  if (!copy_.empty()) std::remove(copy_.c_str());
}

// A failing ASSERT leaves only this function; the calling test goes on unless it checks for fatal
// failures itself.
void ControllerCase::start() {
  double base = 0.0;
  int32_t nTasks = 0;
  ASSERT_EQ(m.VQRT_InitializeModel(-1.0, &base, &numInputs, &numOutputs, &nTasks), 0);
  ASSERT_EQ(static_cast<size_t>(numInputs), cm().inputs.size());
  ASSERT_EQ(m.VQRT_ModelStart(), 0);
}

void ControllerCase::restart() {
  ASSERT_EQ(m.VQRT_FinalizeModel(), 0);
  start();
}

// The update follows even a failing Schedule, whose result is returned for the test to judge. The
// input must hold at least numInputs values; its size is not checked here.
int32_t ControllerCase::step(const std::vector<double> &in, std::vector<double> *outputs) {
  std::vector<double> out(static_cast<size_t>(numOutputs), 0.0);
  const int32_t r = m.VQRT_Schedule(in.data(), out.data(), nullptr, nullptr);
  EXPECT_EQ(m.VQRT_ModelUpdate(), 0);
  if (outputs != nullptr) *outputs = out;
  return r;
}

int32_t ControllerCase::parameter(const std::string &name) {
  int32_t index = -1;
  std::vector<char> id(name.begin(), name.end());
  id.push_back('\0');
  // The length passed in counts the terminating zero: a four-letter name gives 5.
  int32_t len = static_cast<int32_t>(id.size());
  if (m.VQRT_GetParameterSpec(&index, id.data(), &len, nullptr, nullptr, nullptr, nullptr,
                              nullptr) != 0) {
    return -1;
  }
  return index;
}

// Multiplies the dimensions, so 2 by 3 gives 6; a failed query gives 0.
int32_t ControllerCase::parameter_width(int32_t index) {
  int32_t dims[8];
  int32_t numDims = 8;
  if (m.VQRT_GetParameterSpec(&index, nullptr, nullptr, nullptr, nullptr, nullptr, dims,
                              &numDims) != 0) {
    return 0;
  }
  int32_t w = 1;
  for (int32_t d = 0; d < numDims; ++d) w *= dims[d];
  return w;
}

int32_t ControllerCase::input_port(const std::string &name) {
  const int32_t n = m.VQRT_GetExtIOSpec(-1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int32_t i = 0; i < n; ++i) {
    char buf[128];
    // Filled with non-zero bytes so that a name written without its terminator cannot match by
    // luck; the last byte keeps the comparison inside the buffer.
    std::memset(buf, 'x', sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    int32_t index = 0, sti = 0, kind = 0;
    m.VQRT_GetExtIOSpec(i, &index, buf, &sti, &kind, nullptr, nullptr);
    if (kind == 0 && name == buf) return index;
  }
  return -1;
}

int32_t ControllerCase::num_signals() {
  int32_t index = -1;
  return m.VQRT_GetSignalSpec(&index, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr);
}

// The value is read from the third slot, which stays 0.0 if the call writes nothing there.
double ControllerCase::probe(int32_t signal) {
  const int32_t req[2] = {0, signal};
  double values[3] = {0.0, 0.0, 0.0};
  int32_t len = 3;
  m.VQRT_ProbeSignals(req, 2, values, &len);
  return values[2];
}

std::string ControllerCase::signal_identifier(int32_t signal) {
  char buf[256];
  int32_t len = sizeof buf;
  int32_t index = signal;
  if (m.VQRT_GetSignalSpec(&index, buf, &len, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr) != 0) {
    return std::string();
  }
  return std::string(buf, static_cast<size_t>(len));
}

// Here a zero result means there is no message, whereas for the specification queries above zero
// means success.
std::string ControllerCase::error_message() {
  char buf[512];
  int32_t len = sizeof buf;
  if (m.VQRT_ModelError(buf, &len) == 0) return std::string();
  return std::string(buf, static_cast<size_t>(len));
}

// Two passes: the first, with null buffers, obtains the three counts; the second fills buffers of
// those sizes. Names lie in slots of 100 characters, so name 2 starts at offset 200 and is read up
// to its terminator.
ControllerCase::Snapshot ControllerCase::snapshot() {
  int32_t c[3] = {-1, -1, -1};
  m.VQRT_GetSimState(&c[0], nullptr, nullptr, &c[1], nullptr, nullptr, &c[2], nullptr, nullptr);
  std::vector<char> n0(static_cast<size_t>(c[0]) * 100), n1(static_cast<size_t>(c[1]) * 100),
      n2(static_cast<size_t>(c[2]) * 100);
  Snapshot s;
  s.cont.resize(static_cast<size_t>(c[0]));
  s.disc.resize(static_cast<size_t>(c[1]));
  s.clock.resize(static_cast<size_t>(c[2]));
  int32_t z[3] = {0, 0, 0};
  m.VQRT_GetSimState(&z[0], n0.data(), s.cont.data(), &z[1], n1.data(), s.disc.data(), &z[2],
                     n2.data(), s.clock.data());
  for (int32_t i = 0; i < c[0]; ++i) s.contNames.emplace_back(&n0[static_cast<size_t>(i) * 100]);
  for (int32_t i = 0; i < c[1]; ++i) s.discNames.emplace_back(&n1[static_cast<size_t>(i) * 100]);
  return s;
}

std::string module_test_name(const ::testing::TestParamInfo<ControllerModule> &info) {
  return info.param.module;
}

}  // namespace vqr
