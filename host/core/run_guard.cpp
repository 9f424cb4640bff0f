/*
 * Guards what a run shares with the rest of the system. WorkdirLock and SignalCatcher undo in
 * their destructors what their constructors did, so the object's scope is the scope of the lock or
 * the handlers. The caught signal's number sits in one process-wide atomic that flag() exposes for
 * polling, while setup_realtime_thread() changes the process and the calling thread with nothing
 * here to undo it.
 */
#include "host/core/run_guard.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "host/core/file_io.h"
#include "host/core/model_info.h"

namespace vqhost {

WorkdirLock::WorkdirLock(const std::string &dir) {
  const std::string path = dir + "/.vqhost.lock";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) throw RunError("cannot create the lock file " + path + ": " + system_reason(errno));
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close() may change errno.
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    if (err == EWOULDBLOCK)
      throw UsageError("the work directory " + dir + " is in use by another run (" + path +
                       " is locked); give each run its own --workdir");
    throw RunError("cannot lock " + path + ": " + system_reason(err));
  }
}

WorkdirLock::~WorkdirLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

namespace {
std::atomic<int> g_signal{0};
// There is one set of saved handlers, so only one SignalCatcher may live at a time.
struct sigaction g_old[3];
const int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
// Only stores the number, as little else is allowed inside a signal handler.
extern "C" void on_signal(int sig) { g_signal.store(sig); }
}  // namespace

SignalCatcher::SignalCatcher() {
  // Cleared before the handlers go in, so that a signal caught by an earlier object does not show
  // up again.
  g_signal.store(0);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int k = 0; k < 3; ++k) sigaction(kSignals[k], &sa, &g_old[k]);
}

SignalCatcher::~SignalCatcher() {
  for (int k = 0; k < 3; ++k) sigaction(kSignals[k], &g_old[k], nullptr);
}

const std::atomic<int> &SignalCatcher::flag() { return g_signal; }

std::string setup_realtime_thread() {
  std::string missing;
  if (::mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
    missing += "memory not locked (mlockall: " + system_reason(errno) + ")";
  sched_param sp{};
  sp.sched_priority = 50;
  int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  if (rc != 0)
    missing += std::string(missing.empty() ? "" : "; ") + "normal priority (SCHED_FIFO: " + system_reason(rc) + ")";
  return missing.empty() ? std::string() : "real-time set-up not granted: " + missing;
}

}  // namespace vqhost
