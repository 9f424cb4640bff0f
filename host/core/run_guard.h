// What keeps a run's surroundings sound: the lock on its work directory, the
// handling of the signals that end it, the real-time set-up of the step
// thread.
#ifndef VQHOST_RUN_GUARD_H
#define VQHOST_RUN_GUARD_H

#include <atomic>
#include <string>

namespace vqhost {

// An exclusive lock (flock) on "<dir>/.vqhost.lock" for the life of the
// object. Throws UsageError when another run holds it, RunError when the
// lock file cannot be created (with the path and the system's reason).
class WorkdirLock {
 public:
  explicit WorkdirLock(const std::string &dir);
  ~WorkdirLock();
  WorkdirLock(const WorkdirLock &) = delete;
  WorkdirLock &operator=(const WorkdirLock &) = delete;

 private:
  int fd_ = -1;
};

// While alive, SIGINT, SIGTERM and SIGHUP set the flag (to the signal's
// number) instead of ending the process; the previous handlers come back at
// the end.
class SignalCatcher {
 public:
  SignalCatcher();
  ~SignalCatcher();
  SignalCatcher(const SignalCatcher &) = delete;
  SignalCatcher &operator=(const SignalCatcher &) = delete;
  static const std::atomic<int> &flag();
};

// For a real-time run, on the step thread: locks the process's memory
// (mlockall) and asks for SCHED_FIFO. Returns one line saying what was not
// granted and why, empty when both were.
std::string setup_realtime_thread();

}  // namespace vqhost

#endif
