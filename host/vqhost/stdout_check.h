// The standard output of a command that prints its result: every write is
// checked at the end, so a full disk or a closed pipe is reported rather
// than taken for success.
#ifndef VQHOST_STDOUT_CHECK_H
#define VQHOST_STDOUT_CHECK_H

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "host/core/file_io.h"
#include "host/core/model_info.h"

namespace vqhost::cli {

// Flushes std::cout (and the C stream under it); throws RunError with the
// system's reason when anything written to the standard output was lost.
inline void finish_stdout() {
  errno = 0;
  std::cout.flush();
  bool lost = !std::cout;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) lost = true;
  if (lost) {
    int err = errno ? errno : EIO;
    std::cout.clear();
    throw RunError("cannot write the standard output: " + system_reason(err));
  }
}

// Prints a usage text as the whole result of a command: exit status 0, or
// RunError as finish_stdout throws it.
inline int print_help(const char *text) {
  std::cout << text;
  finish_stdout();
  return 0;
}

}  // namespace vqhost::cli

#endif
