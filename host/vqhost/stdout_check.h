// The standard output of a command that prints its result: every write is
// checked at the end, so a full disk or a closed pipe is reported rather
// than taken for success.
#ifndef VQHOST_STDOUT_CHECK_H
#define VQHOST_STDOUT_CHECK_H

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <streambuf>
#include <string>

#include "host/core/file_io.h"
#include "host/core/model_info.h"

namespace vqhost::cli {

// Put before std::cout's own buffer (watch_stdout()): remembers the system's
// reason for the first write to the standard output that failed. An output
// longer than the C stream's buffer fails at a write amid the command's text,
// and errno says nothing of it by the time the command checks its output.
class StdoutWatch : public std::streambuf {
 public:
  explicit StdoutWatch(std::streambuf *inner) : inner_(inner) {}
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return sync() == 0 ? traits_type::not_eof(c) : c;
    errno = 0;
    const int_type r = inner_->sputc(traits_type::to_char_type(c));
    if (traits_type::eq_int_type(r, traits_type::eof())) note();
    return r;
  }
  std::streamsize xsputn(const char *s, std::streamsize n) override {
    errno = 0;
    const std::streamsize put = inner_->sputn(s, n);
    if (put < n) note();
    return put;
  }
  int sync() override {
    errno = 0;
    const int r = inner_->pubsync();
    if (r != 0) note();
    return r;
  }

 private:
  void note() {
    if (!error_) error_ = errno ? errno : EIO;
  }
  std::streambuf *inner_;
  int error_ = 0;
};

// The watch in front of std::cout, made and put there at the first call
// (main makes it before any command writes). It is never destroyed: std::cout
// is flushed through it at the very end of the process.
inline StdoutWatch &watch_stdout() {
  static StdoutWatch *const watch = [] {
    auto *w = new StdoutWatch(std::cout.rdbuf());
    std::cout.rdbuf(w);
    return w;
  }();
  return *watch;
}

// The system's reason for the loss of output to the standard output: that
// of the first write that failed, else `err`, else EIO.
inline std::string stdout_reason(int err) {
  const int first = watch_stdout().error();
  return system_reason(first ? first : err ? err : EIO);
}

// Flushes std::cout (and the C stream under it); throws RunError with the
// system's reason when anything written to the standard output was lost.
inline void finish_stdout() {
  errno = 0;
  std::cout.flush();
  bool lost = !std::cout;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) lost = true;
  if (lost) {
    const std::string why = stdout_reason(errno);
    std::cout.clear();
    throw RunError("cannot write the standard output: " + why);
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
