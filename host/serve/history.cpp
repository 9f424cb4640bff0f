/*
 * Keeps the newest sample rows in a fixed ring and lets readers copy them out by position. A
 * position counts the rows appended since the start, so it keeps growing while its slot is the
 * position modulo the capacity. One mutex guards the rows, end_ and finished_; append and finish
 * wake the readers blocked in wait, which then call read and go on from its next.
 */
#include "host/serve/history.h"

#include <algorithm>
#include <cmath>

namespace vqhost::serve {

HistorySize history_size(double step, size_t width) {
  HistorySize h;
  const size_t most = std::max<size_t>(HistorySize::kBytes / (sizeof(double) * std::max<size_t>(width, 1)), 2);
  if (!(step > 0) || !std::isfinite(step)) {
    h.rows = most;
    return h;
  }
  // One row more than the steps of kSeconds: the oldest row is kSeconds
  // before the newest.
  const double wanted = std::ceil(HistorySize::kSeconds / step - 1e-9) + 1;
  // A step of 0.1 s and width 10 gives 6001 rows, well below the 3355443 that fit.
  h.rows = wanted < static_cast<double>(most) ? static_cast<size_t>(wanted) : most;
  h.seconds = std::min(HistorySize::kSeconds, static_cast<double>(h.rows - 1) * step);
  return h;
}

// At least one row, since the capacity is a divisor; rows_ is sized from the adjusted member,
// which is initialised before it.
SampleHistory::SampleHistory(size_t width, size_t capacity)
    : width_(width), capacity_(std::max<size_t>(capacity, 1)), rows_(width * capacity_) {}

void SampleHistory::append(const double *rows, size_t n) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t k = 0; k < n; ++k) {
      // With capacity 4, position 5 overwrites position 1 in slot 1.
      std::copy_n(rows + k * width_, width_, rows_.begin() + static_cast<ptrdiff_t>((end_ % capacity_) * width_));
      ++end_;
    }
  }
  cv_.notify_all();
}

void SampleHistory::finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

uint64_t SampleHistory::end() const {
  std::lock_guard<std::mutex> lock(mu_);
  return end_;
}

uint64_t SampleHistory::begin() const {
  std::lock_guard<std::mutex> lock(mu_);
  return end_ > capacity_ ? end_ - capacity_ : 0;
}

bool SampleHistory::finished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

bool SampleHistory::wait(uint64_t from, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return end_ > from || finished_; });
  // False after finish once the reader has taken everything.
  return end_ > from;
}

SampleHistory::Read SampleHistory::read(uint64_t from, size_t max, const std::vector<size_t> &cols,
                                        std::vector<double> &out) const {
  std::lock_guard<std::mutex> lock(mu_);
  Read r;
  const uint64_t oldest = end_ > capacity_ ? end_ - capacity_ : 0;
  // With capacity 4, end_ 10 and from 3, reading starts at 6 and 3 rows are lost.
  if (from < oldest) {
    r.lost = oldest - from;
    from = oldest;
  }
  if (from > end_) from = end_;
  const uint64_t stop = std::min<uint64_t>(end_, from + max);
  for (uint64_t p = from; p < stop; ++p) {
    const double *row = rows_.data() + (p % capacity_) * width_;
    // An unknown column reads as 0.0, so each row keeps cols.size() values.
    for (size_t c : cols) out.push_back(c < width_ ? row[c] : 0.0);
  }
  r.rows = static_cast<size_t>(stop - from);
  r.next = stop;
  return r;
}

}  // namespace vqhost::serve
