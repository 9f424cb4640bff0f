/*
 * Runs posted jobs one after another on a single thread, with one mutex and one condition variable
 * serving the queue, the completion number and the stop flag.
 */
#include "host/core/worker.h"

namespace vqhost {

Worker::Worker() {
  thread_ = std::thread([this] {
    for (;;) {
      std::pair<uint64_t, std::function<void()>> job;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return !jobs_.empty() || done_; });
        // Reached with an empty queue only after the stop flag, so jobs already queued still run.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job.second();
      std::lock_guard<std::mutex> lk(mu_);
      completed_ = job.first;
      cv_.notify_all();
    }
  });
}

Worker::~Worker() { finish(); }

uint64_t Worker::post(std::function<void()> job) {
  std::lock_guard<std::mutex> lk(mu_);
  uint64_t seq = ++posted_;
  jobs_.emplace_back(seq, std::move(job));
  cv_.notify_all();
  return seq;
}

void Worker::wait(uint64_t seq) {
  std::unique_lock<std::mutex> lk(mu_);
  // Jobs complete in posting order, so a higher number covers the lower ones.
  cv_.wait(lk, [&] { return completed_ >= seq; });
}

void Worker::finish() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    done_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace vqhost
