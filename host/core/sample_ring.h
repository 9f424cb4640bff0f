// What a run hands out while it goes, besides its files:
//   RowConsumer  every recorded row, losslessly, on the recorder's thread (the
//                columns and values of the CSV, bit for bit);
//   SampleRing   a bounded single-producer, single-consumer ring of per-step
//                samples that never blocks the step thread: when the reader
//                falls behind, the newest samples are dropped and counted.
#ifndef VQHOST_SAMPLE_RING_H
#define VQHOST_SAMPLE_RING_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vqhost {

class RowConsumer {
 public:
  virtual ~RowConsumer() = default;
  // Once, before the first row: the column names, as in the CSV's header.
  virtual void begin(const std::vector<std::string> &columns) = 0;
  // One row per step, in step order.
  virtual void row(std::span<const double> values) = 0;
  // Once, after the last row (also after a failed or interrupted run).
  virtual void end() {}
};

// Keeps every row in memory: for tests and short runs in code.
class CollectRows : public RowConsumer {
 public:
  void begin(const std::vector<std::string> &columns) override { header = columns; }
  void row(std::span<const double> values) override { rows.emplace_back(values.begin(), values.end()); }
  std::vector<std::string> header;
  std::vector<std::vector<double>> rows;
};

class SampleRing {
 public:
  // Room for `capacity` samples (rounded up to a power of two).
  explicit SampleRing(size_t capacity = 4096);
  SampleRing(const SampleRing &) = delete;
  SampleRing &operator=(const SampleRing &) = delete;

  // ---- the run's side ----
  // Before the first push, from the thread that starts the run: the columns
  // of every sample; allocates the storage.
  void configure(const std::vector<std::string> &columns);
  // From the step thread: copies one sample (columns().size() values); never
  // blocks or allocates. False when the ring was full and the sample dropped.
  bool push(const double *values);
  // After the last push.
  void finish();

  // ---- the reader's side (one thread) ----
  bool configured() const { return configured_.load(std::memory_order_acquire); }
  // Valid once configured().
  const std::vector<std::string> &columns() const { return columns_; }
  size_t width() const { return width_; }
  // Takes the oldest sample into `out` (width() values); false when none.
  bool pop(double *out);
  // Takes up to `max` samples, appended to `out` row after row; returns how many.
  size_t pop_many(std::vector<double> &out, size_t max);
  bool finished() const { return finished_.load(std::memory_order_acquire); }

  uint64_t pushed() const { return pushed_.load(std::memory_order_relaxed); }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  size_t capacity_ = 0, mask_ = 0, width_ = 0;
  std::vector<std::string> columns_;
  std::vector<double> slots_;
  alignas(64) std::atomic<uint64_t> head_{0};  // next to write (producer)
  alignas(64) std::atomic<uint64_t> tail_{0};  // next to read (consumer)
  std::atomic<uint64_t> pushed_{0}, dropped_{0};
  std::atomic<bool> configured_{false}, finished_{false};
};

}  // namespace vqhost

#endif
