// The background worker of a run: parameter transactions, snapshots and
// restores, off the step thread. Jobs run one at a time in the order posted;
// the step thread may wait for one (a change that must take effect at its
// step) or go on (asynchronous transactions, real-time runs).
#ifndef VQHOST_WORKER_H
#define VQHOST_WORKER_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vqhost {

class Worker {
 public:
  Worker();
  ~Worker();
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;

  // Queues a job; returns its number.
  uint64_t post(std::function<void()> job);
  // Blocks until job `seq` has run.
  void wait(uint64_t seq);
  // Runs what is queued, then ends the thread.
  void finish();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, std::function<void()>>> jobs_;
  uint64_t posted_ = 0, completed_ = 0;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace vqhost

#endif
