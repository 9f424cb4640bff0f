// The recent samples of a run, shared by every stream to the page. One pump
// thread drains the run's sample ring into it; each stream reads from it with
// its own position and, when it falls behind by more than the history holds,
// loses the oldest rows (counted), never delays the run or another stream.
#ifndef VQHOST_SERVE_HISTORY_H
#define VQHOST_SERVE_HISTORY_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vqhost::serve {

// What the page can be sent back in time: the last kSeconds of the run (the
// longest chart window the page offers), in at most kBytes of rows.
struct HistorySize {
  static constexpr double kSeconds = 600;
  static constexpr size_t kBytes = size_t{256} << 20;
  size_t rows = 1;
  double seconds = 0;  // the time `rows` rows of steps of `step` cover, at most kSeconds
};
// The rows of `width` values that hold kSeconds of steps of `step` (s), or as
// many as kBytes holds; a step that is not a positive number takes kBytes.
HistorySize history_size(double step, size_t width);

class SampleHistory {
 public:
  // Rows of `width` values; room for `capacity` rows.
  SampleHistory(size_t width, size_t capacity);

  // Appends `n` rows laid out one after another.
  void append(const double *rows, size_t n);
  // No rows will follow.
  void finish();

  struct Read {
    uint64_t next = 0;   // position to read from next time
    uint64_t lost = 0;   // rows that had left the history before they were read
    size_t rows = 0;     // rows copied
  };
  // Copies up to `max` rows from position `from` on, each reduced to the
  // columns `cols`, appended to `out`.
  Read read(uint64_t from, size_t max, const std::vector<size_t> &cols, std::vector<double> &out) const;

  // Position after the newest row.
  uint64_t end() const;
  // Position of the oldest row still held.
  uint64_t begin() const;
  bool finished() const;
  // Waits until a row at or after `from` exists or no rows will follow, at
  // most `timeout`; true when there is something to read.
  bool wait(uint64_t from, std::chrono::milliseconds timeout) const;
  size_t width() const { return width_; }

 private:
  size_t width_, capacity_;
  std::vector<double> rows_;
  uint64_t end_ = 0;
  bool finished_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

}  // namespace vqhost::serve

#endif
