// File faults: every fopen, fwrite and fclose that a short run of a
// controller module makes on its MAT-files is failed in turn (by the faultfs
// shim, in a child process), once or from then on, with ENOSPC or EIO. The run
// is long enough for every file to hand two full buffers to the writer thread
// and to have a partial one left for the terminate function. For
// every one the module must report the message its failure rules give, stop
// stepping when they say so, and leave only MAT-files that an outside reader
// (scipy.io.loadmat) opens, with a header whose column count is the number of
// complete columns in the file and data equal to the first columns of a run
// without faults.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/loader/vq_loader.h"
#include "runtime/rt_tofile.h"

namespace {

namespace fs = std::filesystem;

const int kBuffer = VQ_TOFILE_BUFFER_COLUMNS;  // columns per buffer handed over
const int kSteps = 2 * kBuffer + 88;

struct Block {
  const char *file;
  const char *var;
  int rows;
};

struct Model {
  const char *module;
  std::vector<Block> blocks;  // in open, log and close order
};

const std::vector<Block> kKestrunBlocks = {
    {"thrust_g.mat", "thrust_g", 4}, {"u_d_t.mat", "u_d_t", 2},       {"v_s.mat", "v_s", 2},
    {"s_dot.mat", "s_dot", 2},       {"eta_d.mat", "eta_d", 4},       {"s.mat", "s", 2},
    {"eta.mat", "eta", 4},           {"lyap_V_s.mat", "lyap_V_s", 2}, {"nu_hat.mat", "nu_hat", 4},
};
const std::vector<Block> kVelmoraBlocks = {
    {"u_d.mat", "u_d", 2},     {"nu_hat.mat", "nu_hat", 4}, {"tau_contr.mat", "tau_contr", 3},
    {"error.mat", "error", 3}, {"psi_d.mat", "psi_d", 2},   {"error_XY.mat", "error", 3},
    {"eta.mat", "eta", 4},
};

const Model kModels[] = {
    {"kestrun_a", kKestrunBlocks},
    {"kestrun_b", kKestrunBlocks},
    {"velmora_a", kVelmoraBlocks},
    {"velmora_b", kVelmoraBlocks},
};

// Message texts of a block.
std::string msg_create(const Block &b) { return std::string("Error creating .mat file ") + b.file; }
std::string msg_header(const Block &b) {
  return std::string("Error writing mat file header to file ") + b.file;
}
std::string msg_write(const Block &b) { return std::string("Error writing to MAT-file ") + b.file; }
std::string msg_close(const Block &b) { return std::string("Error closing MAT-file ") + b.file; }
std::string msg_reopen(const Block &b) { return std::string("Error reopening MAT-file ") + b.file; }
std::string msg_rewrite(const Block &b) {
  return std::string("Error writing header for ") + b.var + " to MAT-file " + b.file;
}

enum Op { kFopen, kFwrite, kFclose };
const char *const kOpNames[] = {"fopen", "fwrite", "fclose"};

struct Fault {
  Op op;
  int n;        // which call of that kind, from 1
  bool always;  // the Nth call and every later one
  bool enospc;  // ENOSPC (short writes, lost buffers) or EIO
};

std::string describe(const Fault &f) {
  std::ostringstream s;
  s << kOpNames[f.op] << " #" << f.n << (f.always ? " from then on" : " once") << " with "
    << (f.enospc ? "ENOSPC" : "EIO");
  return s.str();
}

// What a run under a fault must show.
struct Expected {
  std::vector<int> schedule;  // result of each Schedule
  std::string error;          // VQRT_ModelError after the steps
  int finalize = 0;
  std::string stderrText;    // what the finalisation prints
  std::string errorAfter;    // VQRT_ModelError after the finalisation
  std::vector<int> columns;  // per block: columns in its file, -1 for no file
};

// The module's ToFile algorithm, run against the fault: start (create, header),
// kSteps logging steps, and the finalisation's terminate (close, reopen, cut
// to the complete columns, header rewrite, close), with the message rules:
// a failure in the start or output function ends that function; the
// terminate function goes through every file whatever fails, and its message
// is that of the first failing close or reopen, or else of the last failing
// header rewrite, unless the run already had an error.
class Oracle {
 public:
  Oracle(const Model &m, const Fault &f) : m_(m), f_(f) {}

  Expected run() {
    Expected e;
    const size_t nb = m_.blocks.size();
    e.columns.assign(nb, -1);
    std::vector<bool> open(nb, false);

    // Start function.
    for (size_t b = 0; b < nb && error_.empty(); ++b) {
      if (fails(kFopen)) {
        error_ = msg_create(m_.blocks[b]);
        break;
      }
      e.columns[b] = 0;
      bool headerFailed = false;
      for (int field = 0; field < 6 && !headerFailed; ++field) headerFailed = fails(kFwrite);
      if (headerFailed) {
        error_ = msg_header(m_.blocks[b]);
        fails(kFclose);     // the stream is closed
        e.columns[b] = -1;  // and the file without a header removed
        break;
      }
      open[b] = true;
    }

    // Steps: a step whose output function failed still reports 0; the next
    // ones compute nothing and report 1. A file's column goes into its
    // buffer; when the buffer is full, the step first collects the result of
    // the buffer handed over before (a failure ends the output function at
    // that block, the column not logged), then hands the full one over. The
    // writer writes the buffers in the order handed over.
    std::vector<int> buffered(nb, 0);
    std::vector<bool> inflight(nb, false), inflightFailed(nb, false), failed(nb, false);
    for (int k = 0; k < kSteps; ++k) {
      if (!error_.empty()) {
        e.schedule.push_back(1);
        continue;
      }
      e.schedule.push_back(0);
      for (size_t b = 0; b < nb; ++b) {
        if (!open[b]) continue;
        if (buffered[b] == kBuffer) {
          if (inflight[b] && inflightFailed[b]) {
            error_ = msg_write(m_.blocks[b]);
            failed[b] = true;
            inflight[b] = false;
            break;
          }
          inflight[b] = true;
          inflightFailed[b] = write(b, kBuffer);
          buffered[b] = 0;
        }
        ++buffered[b];
      }
    }
    e.error = error_;

    // Finalisation: an error on record is printed and reported, but the
    // files are closed and rewritten all the same.
    e.finalize = error_.empty() ? 0 : 1;
    e.stderrText = error_.empty() ? "" : error_ + "\n";
    // A message of the terminate function replaces only a header-rewrite
    // message of an earlier file (or none): after a failing close or reopen,
    // and after an error of the run itself, the message stays.
    auto record = [&](const std::string &msg) {
      if (error_.empty() || error_.rfind("Error writing header for ", 0) == 0) error_ = msg;
    };
    for (size_t b = 0; b < nb; ++b) {
      if (!open[b]) continue;
      const Block &blk = m_.blocks[b];
      // A buffer that failed after the last step that could collect it.
      if (inflight[b] && inflightFailed[b]) {
        record(msg_write(blk));
        failed[b] = true;
      }
      // The columns not yet handed over are written and flushed (a failure
      // there is one of closing); nothing is left in the stream's buffer.
      if (!failed[b] && buffered[b] > 0 && write(b, buffered[b])) record(msg_close(blk));
      if (fails(kFclose)) record(msg_close(blk));
      if (fails(kFopen)) {
        record(msg_reopen(blk));
        e.columns[b] = 0;  // not reopened: the data is cut back to the 0-column header
        continue;
      }
      const int complete = static_cast<int>(written_[b] / blk.rows);
      int failedField = -1;
      for (int field = 0; field < 6 && failedField < 0; ++field) {
        if (fails(kFwrite)) failedField = field;
      }
      int onDisk = complete;
      if (failedField >= 0) {
        record(msg_rewrite(blk));
        // The fields before the failing one are new, the rest as before: the
        // column count is new only once its field (the third) was written.
        if (failedField <= 2) onDisk = 0;
      }
      if (fails(kFclose)) record(msg_close(blk));
      e.columns[b] = onDisk;
    }
    e.errorAfter = error_;
    return e;
  }

 private:
  // One data write of `columns` columns of block b; true when it fails. What
  // reaches the file: everything, half of the numbers (ENOSPC) or none (EIO).
  bool write(size_t b, int columns) {
    const long count = static_cast<long>(columns) * m_.blocks[b].rows;
    const bool failed = fails(kFwrite);
    written_[b] += failed ? (f_.enospc ? count / 2 : 0) : count;
    return failed;
  }

  bool fails(Op op) {
    const int k = ++calls_[op];
    if (op != f_.op) return false;
    return f_.always ? k >= f_.n : k == f_.n;
  }

  const Model &m_;
  Fault f_;
  int calls_[3] = {0, 0, 0};
  std::string error_;
  std::vector<long> written_ = std::vector<long>(m_.blocks.size(), 0);  // numbers on the file
};

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the fault runner in dir with the shim and the given shim settings.
// Returns false when the child did not exit normally with status 0.
bool run_child(const std::string &module, const std::string &dir,
               const std::vector<std::string> &env, std::string *out, std::string *err) {
  const std::string outPath = dir + "/runner.out";
  const std::string errPath = dir + "/runner.err";
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(121);
    dup2(o, 1);
    dup2(e, 2);
    for (const char *v : {"FAULTFS_OP", "FAULTFS_N", "FAULTFS_MODE", "FAULTFS_ERRNO",
                          "FAULTFS_TRACE", "FAULTFS_MATCH"}) {
      unsetenv(v);
    }
    for (const std::string &kv : env) putenv(const_cast<char *>(kv.c_str()));
    setenv("LD_PRELOAD", VQ_FAULTFS, 1);
    const std::string steps = std::to_string(kSteps);
    execl(VQ_FAULT_RUNNER, VQ_FAULT_RUNNER, module.c_str(), steps.c_str(),
          static_cast<char *>(nullptr));
    _exit(122);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  *out = read_file(outPath);
  *err = read_file(errPath);
  fs::remove(outPath);
  fs::remove(errPath);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Report {
  std::vector<int> schedule;
  std::string error, errorAfter;
  int finalize = -1;
};

Report parse(const std::string &out) {
  Report r;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("schedule ", 0) == 0) {
      int k = 0, v = 0;
      std::sscanf(line.c_str(), "schedule %d %d", &k, &v);
      r.schedule.push_back(v);
    } else if (line.rfind("error_after ", 0) == 0) {
      r.errorAfter = line.substr(12);
    } else if (line.rfind("error ", 0) == 0) {
      r.error = line.substr(6);
    } else if (line.rfind("finalize ", 0) == 0) {
      r.finalize = std::atoi(line.c_str() + 9);
    }
  }
  return r;
}

class FileFaults : public ::testing::TestWithParam<Model> {
 protected:
  void SetUp() override {
    module_ = vq::module_path(GetParam().module);
    if (!fs::exists(module_)) GTEST_SKIP() << "module not built: " << module_;
    char pattern[] = "/tmp/vq_faults_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty() && !HasFailure()) fs::remove_all(root_, ec);
    if (HasFailure()) std::fprintf(stderr, "run directories kept in %s\n", root_.c_str());
  }

  std::string fresh_dir(const std::string &name) {
    const std::string d = root_ + "/" + name;
    fs::create_directories(d);
    return d;
  }

  std::string module_;
  std::string root_;
};

TEST_P(FileFaults, EveryFaultIsReportedAndLeavesReadableFiles) {
  const Model &m = GetParam();
  const size_t nb = m.blocks.size();

  // A run without faults, traced: the calls and their order are the ones the
  // oracle walks through, and its files are the reference data.
  const std::string ref = fresh_dir("reference");
  std::string out, err;
  ASSERT_TRUE(run_child(module_, ref, {"FAULTFS_TRACE=" + ref + "/trace.txt"}, &out, &err))
      << out << err;
  const Report refReport = parse(out);
  ASSERT_EQ(refReport.schedule, std::vector<int>(kSteps, 0));
  ASSERT_EQ(refReport.error, "");
  ASSERT_EQ(refReport.finalize, 0);
  ASSERT_EQ(refReport.errorAfter, "");
  ASSERT_EQ(err, "");

  std::vector<std::string> expectedTrace;
  for (const Block &b : m.blocks) {
    expectedTrace.push_back(std::string("fopen ") + b.file + " wb");
    for (int field = 0; field < 6; ++field) {
      const int size = field < 5 ? 4 : 1;
      const int count = field < 5 ? 1 : static_cast<int>(std::strlen(b.var)) + 1;
      expectedTrace.push_back(std::string("fwrite ") + b.file + " " + std::to_string(size) + " " +
                              std::to_string(count));
    }
  }
  // Two rounds of full buffers from the writer thread, in the order handed over.
  for (int round = 0; round < 2; ++round) {
    for (const Block &b : m.blocks) {
      expectedTrace.push_back(std::string("fwrite ") + b.file + " 8 " +
                              std::to_string(b.rows * kBuffer));
    }
  }
  for (const Block &b : m.blocks) {
    expectedTrace.push_back(std::string("fwrite ") + b.file + " 8 " +
                            std::to_string(b.rows * (kSteps - 2 * kBuffer)));
    expectedTrace.push_back(std::string("fclose ") + b.file);
    expectedTrace.push_back(std::string("fopen ") + b.file + " r+b");
    for (int field = 0; field < 6; ++field) {
      const int size = field < 5 ? 4 : 1;
      const int count = field < 5 ? 1 : static_cast<int>(std::strlen(b.var)) + 1;
      expectedTrace.push_back(std::string("fwrite ") + b.file + " " + std::to_string(size) + " " +
                              std::to_string(count));
    }
    expectedTrace.push_back(std::string("fclose ") + b.file);
  }
  std::vector<std::string> trace;
  {
    std::istringstream in(read_file(ref + "/trace.txt"));
    std::string line;
    while (std::getline(in, line)) trace.push_back(line);
  }
  fs::remove(ref + "/trace.txt");
  ASSERT_EQ(trace, expectedTrace);
  int calls[3] = {0, 0, 0};
  for (const std::string &t : trace) {
    for (int op = 0; op < 3; ++op) {
      if (t.rfind(std::string(kOpNames[op]) + " ", 0) == 0) ++calls[op];
    }
  }

  // Every fault; the MAT-files of all runs are checked by one reader run.
  std::ofstream manifest(root_ + "/manifest.txt");
  int runs = 0;
  for (int op = 0; op < 3; ++op) {
    for (int n = 1; n <= calls[op]; ++n) {
      for (int variant = 0; variant < 4; ++variant) {
        const Fault f{static_cast<Op>(op), n, (variant & 1) != 0, (variant & 2) == 0};
        const std::string dir = fresh_dir("run" + std::to_string(runs++));
        const std::vector<std::string> env = {
            std::string("FAULTFS_OP=") + kOpNames[op], "FAULTFS_N=" + std::to_string(n),
            std::string("FAULTFS_MODE=") + (f.always ? "always" : "once"),
            std::string("FAULTFS_ERRNO=") + (f.enospc ? "ENOSPC" : "EIO")};
        SCOPED_TRACE(describe(f) + " in " + dir);
        ASSERT_TRUE(run_child(module_, dir, env, &out, &err)) << out << err;
        const Report r = parse(out);
        const Expected e = Oracle(m, f).run();
        EXPECT_EQ(r.schedule, e.schedule);
        EXPECT_EQ(r.error, e.error);
        EXPECT_EQ(r.finalize, e.finalize);
        EXPECT_EQ(err, e.stderrText);
        EXPECT_EQ(r.errorAfter, e.errorAfter);
        for (size_t b = 0; b < nb; ++b) {
          const std::string path = dir + "/" + m.blocks[b].file;
          if (e.columns[b] < 0) {
            EXPECT_FALSE(fs::exists(path)) << m.blocks[b].file << " should not be left";
          } else if (fs::exists(path)) {
            manifest << path << ' ' << m.blocks[b].var << ' ' << m.blocks[b].rows << ' '
                     << e.columns[b] << ' ' << ref << '/' << m.blocks[b].file << '\n';
          } else {
            ADD_FAILURE() << m.blocks[b].file << " missing";
          }
        }
        if (HasFailure()) return;
      }
    }
  }
  for (const Block &b : m.blocks) {
    manifest << ref << '/' << b.file << ' ' << b.var << ' ' << b.rows << ' ' << kSteps << ' ' << ref
             << '/' << b.file << '\n';
  }
  manifest.close();
  std::printf("%s: %d faulted runs (%d fopen, %d fwrite, %d fclose calls, 4 variants each)\n",
              m.module, runs, calls[0], calls[1], calls[2]);

  const std::string cmd = std::string(VQ_PYTHON) + " " + VQ_TEST_SOURCE_DIR +
                          "/../support/vqmat.py check " + root_ + "/manifest.txt";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, got);
  const int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  std::printf("%s", text.c_str());
}

INSTANTIATE_TEST_SUITE_P(Modules, FileFaults, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<Model> &info) {
                           return std::string(info.param.module);
                         });

}  // namespace
