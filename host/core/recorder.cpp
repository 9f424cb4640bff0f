/*
 * Moves rows from the step thread to up to three sinks through a single-producer, single-consumer
 * ring indexed by the counters head_ and tail_. The producer calls next_row(), fills the slot and
 * calls commit(); run() picks the slot up, write_row() hands it to the CSV, the trace and the
 * consumer, and only then does tail_ free it. File state and error texts have no lock, so finish()
 * joins the thread before it reads them and builds the final trace.
 */
#include "host/core/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "host/core/csv.h"
#include "host/core/model_info.h"
#include "host/core/trace.h"

namespace vqhost {

namespace {

// An unnamed file in the directory of `path` (removed by the system when closed).
int unnamed_file_beside(const std::string &path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
#ifdef O_TMPFILE
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  // Reached when O_TMPFILE is refused, as it is on some file systems; mkstemp writes the chosen
  // name into tmpl, and unlinking that name leaves the file reachable through the descriptor
  // alone.
  std::string tmpl = dir + "/.vqhost-trace-XXXXXX";
  fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw RunError("cannot create a temporary file in " + dir + " for the trace " + path + ": " +
                             system_reason(errno));
  ::unlink(tmpl.c_str());
  return fd;
}

// write() may take fewer bytes than asked: of 100 with 60 taken, the loop goes on with the last
// 40.
bool write_all(int fd, const char *p, size_t n, int &err) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

Recorder::Recorder(const RecorderSetup &s) : setup_(s) {
  header_.push_back("time");
  for (const auto &n : s.inputs) header_.push_back("input/" + n);
  for (const auto &n : s.outputs) header_.push_back(n);
  for (const auto &n : s.signals) header_.push_back(n);
  width_ = header_.size();
  // A power of two lets a mask replace the modulo on the counters; a queueRows of 5000 gives 8192.
  capacity_ = 1;
  while (capacity_ < std::max<size_t>(s.queueRows, 2)) capacity_ <<= 1;
  // Each slot has one double in front of the row for the step number: with 2 inputs, 3 outputs and
  // 4 signals width_ is 10 and a slot takes 11.
  slots_.assign(capacity_ * (width_ + 1), 0.0);
  buf_.reserve(64 * width_ + 64);

  if (!s.csvPath.empty()) {
    csv_.open(s.csvPath);
    std::string h;
    for (size_t c = 0; c < header_.size(); ++c) h += (c ? "," : "") + csv_field(header_[c]);
    h += "\n";
    csv_.write(h);
    csvOk_ = true;
  }
  if (!s.tracePath.empty()) {
    traceTmp_ = unnamed_file_beside(s.tracePath);
    traceOk_ = true;
  }
  if (setup_.consumer) {
    setup_.consumer->begin(header_);
    consumerBegun_ = true;
  }
  // Started last, because run() uses the ring, the buffer and the files set up above.
  thread_ = std::thread([this] { run(); });
}

// Without a finish() the queue is still drained, but the trace is not assembled and its temporary
// rows vanish with the descriptor.
Recorder::~Recorder() {
  if (thread_.joinable()) {
    done_.store(true);
    thread_.join();
  }
  if (traceTmp_ >= 0) ::close(traceTmp_);
}

double *Recorder::next_row() {
  const uint64_t head = head_.load(std::memory_order_relaxed);
  if (head - tail_.load(std::memory_order_acquire) >= capacity_) {
    stalls_.fetch_add(1, std::memory_order_relaxed);
    while (head - tail_.load(std::memory_order_acquire) >= capacity_)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Points at the step number, with the time one further on. With capacity 8 and width 10, a head
  // of 10 gives slot 2 at offset 22.
  return slots_.data() + (head & (capacity_ - 1)) * (width_ + 1);
}

// The release store publishes the filled slot; run() sees its contents through the acquire load of
// head_.
void Recorder::commit() { head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

void Recorder::fail_csv(const std::string &why) {
  csvOk_ = false;
  csvLost_ = "CSV " + setup_.csvPath + ": rows from " + std::to_string(csvRows_ + 1) + " on are lost (" + why + ")";
}

void Recorder::fail_trace(const std::string &why) {
  traceOk_ = false;
  traceLost_ = "trace " + setup_.tracePath + ": incomplete after " + std::to_string(traceRows_) + " steps (" + why + ")";
}

// A file that failed is skipped from then on, while the other sinks still get their rows.
void Recorder::write_row(const double *row, int64_t step) {
  if (csvOk_) {
    buf_.clear();
    char num[40];
    for (size_t c = 0; c < width_; ++c) {
      int n = std::snprintf(num, sizeof num, c == 0 ? "%.12g" : "%.17g", row[c]);
      if (c) buf_ += ',';
      buf_.append(num, static_cast<size_t>(n));
    }
    buf_ += '\n';
    try {
      csv_.write(buf_);
      ++csvRows_;
    } catch (const RunError &e) {
      fail_csv(e.what());
    }
  }
  if (traceOk_) {
    buf_.clear();
    buf_ += std::to_string(step);
    for (size_t c = 0; c < width_; ++c) {
      buf_ += '\t';
      append_hex(buf_, bits_of(row[c]));
    }
    buf_ += '\n';
    int err = 0;
    if (write_all(traceTmp_, buf_.data(), buf_.size(), err)) ++traceRows_;
    else fail_trace("cannot write the temporary file beside it: " + system_reason(err));
  }
  // The span points into the ring, so it holds only during this call: the slot may be reused once
  // tail_ moves on.
  if (setup_.consumer) setup_.consumer->row(std::span<const double>(row, width_));
}

void Recorder::run() {
  for (;;) {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) {
      // head_ is read again after done_ is seen: a row committed between the first look and the
      // flag would otherwise be left behind.
      if (done_.load(std::memory_order_acquire) && tail == head_.load(std::memory_order_acquire)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const double *slot = slots_.data() + (tail & (capacity_ - 1)) * (width_ + 1);
    write_row(slot + 1, static_cast<int64_t>(slot[0]));
    tail_.store(tail + 1, std::memory_order_release);
  }
}

void Recorder::write_trace(OutputFile &out) {
  std::string h = "vqhost-trace 1\nmodel\t" + setup_.model + "\nbase-step\t";
  append_hex(h, bits_of(setup_.baseStep));
  h += "\ncolumns\t" + std::to_string(width_) + "\n";
  // Column 0 is the time, so the first input gets 1. The order must match the header_ built in the
  // constructor, as the rows carry no names.
  size_t c = 0;
  h += "column\t0\ttime\ttime\n";
  auto col = [&](const char *kind, const std::string &name) {
    h += "column\t" + std::to_string(++c) + "\t" + kind + "\t" + name + "\n";
  };
  for (const auto &x : setup_.inputs) col("input", x);
  for (const auto &x : setup_.outputs) col("output", x);
  for (const auto &x : setup_.signals) col("signal", x);
  h += "steps\t" + std::to_string(traceRows_) + "\n";
  out.write(h);
  if (::lseek(traceTmp_, 0, SEEK_SET) != 0) throw RunError("cannot read back the trace's rows: " + system_reason(errno));
  std::vector<char> chunk(1 << 20);
  for (;;) {
    ssize_t r = ::read(traceTmp_, chunk.data(), chunk.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw RunError("cannot read back the trace's rows: " + system_reason(errno));
    if (r == 0) break;
    out.write(chunk.data(), static_cast<size_t>(r));
  }
  out.write("end\n");
}

void Recorder::finish_trace() {
  // Into its place once complete: a run that fails to complete it leaves an
  // earlier trace as it was, and a hard link of that one is not written
  // through; a symbolic link stays and its file is replaced.
  write_into_place(place_of(setup_.tracePath), setup_.tracePath, [this](OutputFile &out) { write_trace(out); });
}

std::vector<std::string> Recorder::finish() {
  std::vector<std::string> lost;
  // The join comes first: after it no row can follow the consumer's end(), and the counters and
  // messages no longer change under this thread.
  if (thread_.joinable()) {
    done_.store(true, std::memory_order_release);
    thread_.join();
  }
  if (consumerBegun_) {
    setup_.consumer->end();
    consumerBegun_ = false;
  }
  if (csv_.is_open()) {
    try {
      csv_.close(true);
    } catch (const RunError &e) {
      if (csvLost_.empty())
        csvLost_ = "CSV " + setup_.csvPath + ": the last rows did not reach the disk (" + std::string(e.what()) + ")";
    }
  }
  if (!csvLost_.empty()) lost.push_back(csvLost_);
  if (traceTmp_ >= 0) {
    try {
      finish_trace();
    } catch (const RunError &e) {
      if (traceLost_.empty()) traceLost_ = "trace " + setup_.tracePath + ": not complete (" + std::string(e.what()) + ")";
    }
    ::close(traceTmp_);
    traceTmp_ = -1;
  }
  if (!traceLost_.empty()) lost.push_back(traceLost_);
  return lost;
}

}  // namespace vqhost
