// vqhost plot: PNG figures of a run, drawn by scripts/plot_run.py.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "host/core/model_info.h"
#include "host/vqhost/cli.h"

namespace fs = std::filesystem;

namespace vqhost::cli {

int cmd_plot(Args &a) {
  std::vector<std::string> args;
  while (a.more()) args.push_back(a.next(""));
  if (args.empty()) throw UsageError("plot needs a run's CSV file");
  fs::path script = fs::path(VQHOST_SOURCE_DIR) / "scripts" / "plot_run.py";
  if (!fs::exists(script)) throw UsageError("the plot script is missing: " + script.string());
  std::vector<char *> argv;
  std::string py = "/usr/bin/python3", sc = script.string();
  argv.push_back(py.data());
  argv.push_back(sc.data());
  for (auto &s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::cout.flush();
  pid_t pid = fork();
  if (pid < 0) throw RunError(std::string("cannot start the plot script: ") + std::strerror(errno));
  if (pid == 0) {
    execv(py.c_str(), argv.data());
    std::fprintf(stderr, "vqhost: cannot run %s: %s\n", py.c_str(), std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace vqhost::cli
