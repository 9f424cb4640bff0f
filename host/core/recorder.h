// The recorder: takes the rows of a run from the step thread through a
// bounded queue and streams them, on its own thread, to the CSV, the trace and
// the caller's RowConsumer as the run goes. Memory stays bounded whatever the
// run length. Every write is checked: a file that fails stops being written,
// and what it lost is reported with the path and the system's reason.
//
// A row is [time, inputs..., outputs..., probed signals..., plant values...].
// The CSV's header is time, input/<port>..., then the outputs, signals and
// plant columns by name; times are written with 12 significant digits,
// every other value with 17 (the shortest that always reads back exactly).
// The trace's header needs the number of steps, known at the end only: its
// rows go to an unnamed temporary file beside it first, and the whole trace
// then to a file beside it that is moved into its place once complete.
#ifndef VQHOST_RECORDER_H
#define VQHOST_RECORDER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/core/file_io.h"
#include "host/core/sample_ring.h"

namespace vqhost {

struct RecorderSetup {
  std::string csvPath, tracePath;  // empty: not written
  std::string model;
  double baseStep = 0.01;
  int64_t firstStep = 0;           // step number of the first row (trace)
  std::vector<std::string> inputs, outputs, signals;  // signals: probes, then plant columns
  RowConsumer *consumer = nullptr;
  size_t queueRows = 8192;
};

class Recorder {
 public:
  // Opens the files (throws RunError with path and reason) and starts the thread.
  explicit Recorder(const RecorderSetup &setup);
  ~Recorder();
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  const std::vector<std::string> &header() const { return header_; }
  size_t width() const { return width_; }

  // Step thread: the storage of the next row (waits while the queue is full;
  // never allocates), then commit() once it is filled.
  double *next_row();
  void commit();

  // Ends the thread, completes and closes the files; returns what was lost
  // (one message per file), empty when everything reached the disk.
  std::vector<std::string> finish();
  int64_t csv_rows() const { return csvRows_; }
  int64_t stalls() const { return stalls_.load(); }

 private:
  void run();
  void write_row(const double *row, int64_t step);
  void fail_csv(const std::string &why);
  void fail_trace(const std::string &why);
  // The trace's header and its rows from the temporary file, into `out`.
  void write_trace(OutputFile &out);
  // The complete trace under its name; throws RunError.
  void finish_trace();

  RecorderSetup setup_;
  std::vector<std::string> header_;
  size_t width_ = 0, capacity_ = 0;
  std::vector<double> slots_;
  alignas(64) std::atomic<uint64_t> head_{0};
  alignas(64) std::atomic<uint64_t> tail_{0};
  std::atomic<bool> done_{false};
  std::atomic<int64_t> stalls_{0};
  std::thread thread_;

  OutputFile csv_;
  bool csvOk_ = false;
  int64_t csvRows_ = 0;
  std::string csvLost_;
  int traceTmp_ = -1;
  bool traceOk_ = false;
  int64_t traceRows_ = 0;
  std::string traceLost_;
  std::string buf_;
  bool consumerBegun_ = false;
};

}  // namespace vqhost

#endif
