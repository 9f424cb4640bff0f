/*
 * Gives each module test a fresh library in a private directory and drives it through start, step
 * and error queries. A global gtest environment creates the directory and stores it in g_work_dir,
 * which the copy and MAT-file helpers read, so they work only after that environment is set up.
 * ModuleCase::SetUp then copies, loads and checks the module, and TearDown unloads and deletes the
 * copy. In between, a test calls start() before step(), and the overloads taking a module let a
 * second copy run beside the first.
 */
#include "tests/modules/module_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "framework/vq_globals.h"

namespace vqt {
namespace {

std::string g_work_dir;

// Moves the program into a private directory before the first test and removes
// the directory after the last.
class WorkDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/vq_modules_XXXXXX";
    const char *dir = mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    // Stored before chdir, so TearDown can remove the directory even if the change into it fails.
    g_work_dir = dir;
    ASSERT_EQ(chdir(dir), 0);
  }
  void TearDown() override {
    if (g_work_dir.empty()) return;
    std::error_code ec;
    // Leaves the directory before deleting it. The error_code overloads keep a failed cleanup from
    // throwing.
    std::filesystem::current_path("/tmp", ec);
    std::filesystem::remove_all(g_work_dir, ec);
  }
};

::testing::Environment *const kWorkDir =
    ::testing::AddGlobalTestEnvironment(new WorkDirEnvironment);

// Copies are numbered copy0.so, copy1.so and so on, so that several can be loaded side by side,
// each with its own statics. An empty string reports a failed copy.
std::string private_copy(const std::string &source) {
  static std::atomic<int> counter{0};
  const std::string target =
      g_work_dir + "/copy" + std::to_string(counter.fetch_add(1)) + ".so";
  std::error_code ec;
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing,
                             ec);
  return ec ? std::string() : target;
}

}  // namespace

std::string work_dir() { return g_work_dir; }

std::string module_file(const ModuleFacts &f) { return vq::module_path(f.module); }

bool file_exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Returns -1 when the pipe cannot be opened or the child was ended by a signal. Only standard
// output is captured, and single quotes keep spaces within one argument.
int run_python(const std::string &script, const std::vector<std::string> &args, std::string *out) {
  std::string cmd = std::string(VQ_PYTHON) + " " + VQ_TEST_SOURCE_DIR + "/" + script;
  for (const std::string &a : args) cmd += " '" + a + "'";
  FILE *p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // The output has been read to its end by now, so the child cannot be stuck on a full pipe while
  // it is waited for.
  const int status = ::pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> mat_files() {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(g_work_dir)) {
    if (e.path().extension() == ".mat") names.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order, so sorting makes the lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

void remove_mat_files() {
  for (const std::string &n : mat_files()) std::filesystem::remove(g_work_dir + "/" + n);
}

// MAT-files of the previous test are removed before loading, so those found later belong to this
// test.
void ModuleCase::SetUp() {
  const std::string path = module_file(f());
  if (!file_exists(path)) GTEST_SKIP() << "module not built: " << path;
  remove_mat_files();
  const std::string copy = private_copy(path);
  ASSERT_FALSE(copy.empty());
  ASSERT_TRUE(m.load(copy)) << m.error();
  ASSERT_TRUE(m.complete()) << copy << " lacks calls of the model-interface API";
}

void ModuleCase::TearDown() {
  // The path is fetched before unloading. gtest calls TearDown after a skip in SetUp too, when
  // there may be no copy to remove.
  const std::string copy = m.path();
  m.unload();
  if (!copy.empty()) std::remove(copy.c_str());
}

bool ModuleCase::load_copy(vq::Module &into) {
  const std::string copy = private_copy(module_file(f()));
  return !copy.empty() && into.load(copy) && into.complete();
}

void ModuleCase::start(double finalTime) { start(m, finalTime); }

// A failed ASSERT leaves only this helper; the calling test carries on with the failure recorded.
void ModuleCase::start(vq::Module &mod, double finalTime) {
  double base = 0.0;
  int32_t nIn = 0, nOut = 0, nTasks = 0;
  ASSERT_EQ(mod.VQRT_InitializeModel(finalTime, &base, &nIn, &nOut, &nTasks), 0);
  ASSERT_EQ(nIn, f().numInputs);
  ASSERT_EQ(nOut, f().numOutputs);
  ASSERT_EQ(mod.VQRT_ModelStart(), 0);
}

std::vector<double> ModuleCase::inputs(int k) const {
  std::vector<double> in = f().inputs;
  in.resize(static_cast<size_t>(f().numInputs), 0.0);
  // For kKestrunA, whose first nominal input is 1.0, step 3 gets 1.03. The row needs at least one
  // input.
  in[0] += 0.01 * k;
  return in;
}

int32_t ModuleCase::step(int k, std::vector<double> *outputs, double *time) {
  return step(m, k, outputs, time);
}

int32_t ModuleCase::step(vq::Module &mod, int k, std::vector<double> *outputs, double *time) {
  const std::vector<double> in = inputs(k);
  std::vector<double> local(static_cast<size_t>(f().numOutputs));
  std::vector<double> &out = outputs != nullptr ? *outputs : local;
  // Zeroed on each call, so an output the model leaves unwritten does not show the value of the
  // step before.
  out.assign(static_cast<size_t>(f().numOutputs), 0.0);
  const int32_t r = mod.VQRT_Schedule(in.data(), out.data(), time, nullptr);
  EXPECT_EQ(mod.VQRT_ModelUpdate(), 0);
  return r;
}

std::string ModuleCase::error_message() { return error_message(m); }

std::string ModuleCase::error_message(vq::Module &mod) {
  char buf[512];
  // The length goes in as the buffer size and comes back as the text length, from which the string
  // is built.
  int32_t len = sizeof buf;
  if (mod.VQRT_ModelError(buf, &len) == 0) return std::string();
  return std::string(buf, static_cast<size_t>(len));
}

int32_t ModuleCase::param_commit_flag() {
  return m.global<VQ_ExportGlobals>("PELexportglobals")->paramCommitFlag;
}

std::string module_name(const ::testing::TestParamInfo<const ModuleFacts *> &info) {
  return info.param->module;
}

}  // namespace vqt
