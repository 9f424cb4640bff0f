// The step thread writes nothing: a 10,000-step run of each controller module
// under strace, and between the first and the last step the thread that steps
// makes no write system call (write, writev, pwrite and the like), while the
// MAT-files still grow (another thread writes them). Runs where strace is
// installed; skipped elsewhere.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "host/loader/vq_loader.h"

namespace {

namespace fs = std::filesystem;

struct Counts {
  bool framed = false;
  long stepThreadWrites = 0;  // write calls of the stepping thread between the frames
  long otherWrites = 0;       // write calls of other threads between the frames
  std::map<std::string, long> stepThreadCalls;  // every call of the stepping thread in the frame
};

bool is_write_call(const std::string &name) {
  return name == "write" || name == "writev" || name == "pwrite64" || name == "pwritev" ||
         name == "pwritev2";
}

// strace -f output: "<pid> <call>(<args>) = <result>", calls of other threads
// interleaved, a call interrupted by another thread's as "<unfinished ...>"
// and its rest as "<... call resumed>".
Counts count_calls(const std::string &trace) {
  Counts c;
  std::ifstream in(trace);
  std::string line;
  long stepper = -1;
  bool inside = false;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    long pid = 0;
    std::string rest;
    if (!(s >> pid)) continue;
    std::getline(s, rest);
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    rest = rest.substr(start);
    if (rest.rfind("<...", 0) == 0 || rest.rfind("+++", 0) == 0 || rest.rfind("---", 0) == 0) {
      continue;
    }
    const std::string name = rest.substr(0, rest.find('('));
    if (name == "access" && rest.find("\"vq-steps-begin\"") != std::string::npos) {
      stepper = pid;
      inside = true;
      continue;
    }
    if (name == "access" && rest.find("\"vq-steps-end\"") != std::string::npos && pid == stepper) {
      c.framed = inside;
      break;
    }
    if (!inside) continue;
    if (pid == stepper) {
      ++c.stepThreadCalls[name];
      if (is_write_call(name)) ++c.stepThreadWrites;
    } else if (is_write_call(name)) {
      ++c.otherWrites;
    }
  }
  return c;
}

class StepSyscalls : public ::testing::TestWithParam<const char *> {};

TEST_P(StepSyscalls, NoWriteCallOnTheStepThread) {
  const std::string module = vq::module_path(GetParam());
  if (!fs::exists(module)) GTEST_SKIP() << "module not built: " << module;
  if (!fs::exists(VQ_STRACE)) GTEST_SKIP() << "strace not installed";
  char pattern[] = "/tmp/vq_syscalls_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string trace = dir + "/trace.txt";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(120);
    execl(VQ_STRACE, VQ_STRACE, "-f", "-qq", "-o", trace.c_str(), "-e",
          "trace=access,write,writev,pwrite64,pwritev,pwritev2,futex,sched_yield,nanosleep,"
          "clock_nanosleep,openat,close,fstat,newfstatat,lseek,mmap,munmap,brk",
          VQ_QUIET_RUNNER, module.c_str(), "10000", static_cast<char *>(nullptr));
    _exit(122);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the traced run failed";
  const Counts c = count_calls(trace);
  std::error_code ec;
  ASSERT_TRUE(c.framed) << "no frame of steps in " << trace;
  std::ostringstream calls;
  for (const auto &[name, n] : c.stepThreadCalls) calls << ' ' << name << ' ' << n;
  EXPECT_EQ(c.stepThreadWrites, 0) << "calls of the step thread:" << calls.str();
  // The files were written all the same, by the writer thread.
  EXPECT_GT(c.otherWrites, 0);
  std::printf("%s: step thread, 10,000 steps:%s\n", GetParam(),
              calls.str().empty() ? " no traced call" : calls.str().c_str());
  if (!HasFailure()) fs::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Modules, StepSyscalls,
                         ::testing::Values("kestrun_a", "kestrun_b", "velmora_b", "velmora_a"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param);
                         });

}  // namespace
