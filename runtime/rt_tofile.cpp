// MAT-file Level 4 header writer, the three phases of a ToFile block and the
// writer thread that takes the file writing off the step thread.
#include "runtime/rt_tofile.h"

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "runtime/rt_byteorder.h"

namespace {

// A file stops growing before this many elements (time rows included).
constexpr int64_t kMaxElements = 99999999;

// Beginning of every header-rewrite message (VQ_TOFILE_BLOCK).
constexpr char kRewritePrefix[] = "Error writing header for ";

bool past_limit(int32_t count, int32_t rows) {
  return static_cast<int64_t>(count) * rows + 1 > kMaxElements;
}

bool write_int32(FILE *file, int32_t v) { return std::fwrite(&v, sizeof v, 1, file) == 1; }

// Bytes of a block's header: five 32-bit integers and the name with its zero byte.
int64_t header_length(const ToFileBlock *blk) {
  return 20 + static_cast<int64_t>(std::strlen(blk->variableName)) + 1;
}

// Size of a regular file; false for anything else (a device, a pipe), whose
// size says nothing about what was written to it.
bool regular_size(const struct stat &st, int64_t *size) {
  if (!S_ISREG(st.st_mode)) return false;
  *size = static_cast<int64_t>(st.st_size);
  return true;
}

// A message of the terminate phase. What the caller hears of that phase is
// its first failing close or reopen, and an error the run had before it stays
// the run's error; so a message replaces only that of a failed header
// rewrite of an earlier file, or none.
void record(const char **errorText, const char *message) {
  if (*errorText == nullptr ||
      std::strncmp(*errorText, kRewritePrefix, sizeof kRewritePrefix - 1) == 0) {
    *errorText = message;
  }
}

// A regular file shorter than its header holds nothing a reader could use,
// and no reader could open it: it is not left behind.
void remove_if_headerless(const ToFileBlock *blk) {
  struct stat st;
  int64_t size = 0;
  if (::stat(blk->fileName, &st) == 0 && regular_size(st, &size) && size < header_length(blk)) {
    std::remove(blk->fileName);
  }
}


// ---------------------------------------------------------------------------
// Column buffers and the writer thread.
//
// Each open file has a slot: its stream, two buffers of
// VQ_TOFILE_BUFFER_COLUMNS columns carved from a static pool at start, the
// buffer being filled and the state of the one handed over. Handing over is a
// single-producer single-consumer queue of jobs (the step thread produces, the
// writer consumes, in order), so the writes reach the files in the order the
// steps handed them over. The step thread only loads and stores atomics, unless
// it finds the writer behind: then it wakes it (a semaphore post) and blocks
// until the buffer it must collect is written, and from then on wakes it at
// the first handover that finds it asleep (steps faster than real time, where
// a system call per round of buffers costs less than waiting for the writer's
// next look).

constexpr int kSlots = 32;
constexpr int32_t kPoolDoubles = 32768;
constexpr int32_t kPageDoubles = 4096 / sizeof(double);
constexpr size_t kLineBytes = 64;  // a cache line
constexpr uint32_t kQueueLength = 64;  // > kSlots: a slot has at most one buffer in flight
constexpr long kWriterPollNs = 2000000;  // the writer looks for work at least this often

enum Flight : int32_t { kIdle = 0, kHanded = 1, kWritten = 2, kFailed = 3 };

struct Slot {
  ToFileLane lane;   // the stream (null: free), the next column, rows, failed
  int32_t capacity;  // columns per buffer; 0: each column is written at once
  double *buffer[2];
  int32_t fill;      // index of the buffer being filled (from buffer[fill] to lane.next)
  // The other buffer: kIdle, or handed over and its result. The writer stores
  // the result: on a cache line of its own, so that the store does not take
  // away the line of a lane the step is using (which cost that step a miss,
  // one step for each file after every handover).
  alignas(kLineBytes) std::atomic<int32_t> flight;
};

// Doubles of the buffer being filled.
size_t filled(const Slot &s) { return static_cast<size_t>(s.lane.next - s.buffer[s.fill]); }

// The buffer being filled starts empty.
void start_buffer(Slot *s) {
  s->lane.next = s->buffer[s->fill];
  s->lane.end = s->lane.next == nullptr ? nullptr : s->lane.next + s->capacity * s->lane.rows;
  if (s->lane.next == nullptr) return;
  // The lines the short path's claims do not reach: it claims from its first
  // column on, this far ahead.
  const char *const first = reinterpret_cast<const char *>(s->lane.next);
  const size_t bytes = static_cast<size_t>(s->lane.end - s->lane.next) * sizeof(double);
  for (size_t at = 0; at < bytes && at < VQ_TOFILE_CLAIM_AHEAD_BYTES; at += kLineBytes) {
    rt_ToFileClaimLine(first + at);
  }
}

struct Job {
  FILE *file;
  const double *data;
  size_t count;  // doubles
  std::atomic<int32_t> *flight;
};

Slot g_slots[kSlots];
int g_slotsUsed = 0;  // slots [0, g_slotsUsed) may be in use
int g_openSlots = 0;
// Slot of a stream: open addressing on the stream's address, rebuilt whenever
// a slot is taken or released (never on the step thread).
constexpr uint32_t kIndexLength = 128;  // a power of two, > 2 kSlots
int8_t g_index[kIndexLength];           // slot number + 1, 0 for none
alignas(kPageDoubles * sizeof(double)) double g_pool[kPoolDoubles];
int32_t g_poolUsed = 0;

// What the step and the writer thread share besides the buffers and the
// streams, each on cache lines of its own: a store to a line that another
// core holds takes the line from it, and the next use there waits for it
// (with the writer's tail beside the module's resolved ports, a step after
// each job the writer finished paid such a miss).
struct alignas(kLineBytes) Handover {
  Job queue[kQueueLength];
  alignas(kLineBytes) std::atomic<uint32_t> head{0};  // next job to hand over (step thread)
  alignas(kLineBytes) std::atomic<uint32_t> tail{0};  // next job to write (writer thread)
  alignas(kLineBytes) std::atomic<bool> stopping{false};
  alignas(kLineBytes) std::atomic<bool> waiting{false};
  // The writer is about to sleep or sleeps on wake: the first handover that
  // finds it so (and clears it) wakes it, the others of that step need not.
  alignas(kLineBytes) std::atomic<bool> sleeping{false};
  alignas(kLineBytes) sem_t wake;  // the writer sleeps on it between its looks for work
  alignas(kLineBytes) sem_t done;  // posted after each job while a thread waits for the writer
};
Handover g_handover;
bool g_writerRunning = false;
// Set once a step had to wait for the writer (the steps come faster than the
// writer's polling): from then on a handover wakes the writer at once when it sleeps.
bool g_hurry = false;
pthread_t g_writer;

// One job: the buffer goes to the stream and is flushed, so that nothing of it
// waits in the stream's own buffer (what is on the file is what was written).
void write_job(const Job &j) {
  const size_t n = std::fwrite(j.data, sizeof(double), j.count, j.file);
  const bool flushed = std::fflush(j.file) == 0;
  j.flight->store(n == j.count && flushed ? kWritten : kFailed, std::memory_order_seq_cst);
  if (g_handover.waiting.load(std::memory_order_seq_cst)) sem_post(&g_handover.done);
}

void *writer_main(void *) {
  for (;;) {
    uint32_t t = g_handover.tail.load(std::memory_order_relaxed);
    while (t != g_handover.head.load(std::memory_order_acquire)) {
      write_job(g_handover.queue[t % kQueueLength]);
      ++t;
      g_handover.tail.store(t, std::memory_order_seq_cst);
      if (g_handover.waiting.load(std::memory_order_seq_cst)) sem_post(&g_handover.done);
    }
    if (g_handover.stopping.load(std::memory_order_acquire)) {
      if (t == g_handover.head.load(std::memory_order_acquire)) break;
      continue;
    }
    // Asleep from here on unless the queue has work after all: a handover
    // stores the head before it looks at sleeping, so one of the two sees
    // the other.
    g_handover.sleeping.store(true, std::memory_order_seq_cst);
    if (t != g_handover.head.load(std::memory_order_seq_cst)) {
      g_handover.sleeping.store(false, std::memory_order_relaxed);
      continue;
    }
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += kWriterPollNs;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_nsec -= 1000000000L;
      until.tv_sec += 1;
    }
    while (sem_timedwait(&g_handover.wake, &until) != 0 && errno == EINTR) {
    }
    g_handover.sleeping.store(false, std::memory_order_seq_cst);
  }
  return nullptr;
}

// Starts the writer below the priority of the thread that starts the model
// (an ordinary time-shared thread), with every signal blocked. False when no
// thread can be had: the files are then written on the step thread.
bool start_writer() {
  if (g_writerRunning) return true;
  if (sem_init(&g_handover.wake, 0, 0) != 0) return false;
  if (sem_init(&g_handover.done, 0, 0) != 0) {
    sem_destroy(&g_handover.wake);
    return false;
  }
  g_handover.stopping.store(false, std::memory_order_relaxed);
  g_hurry = false;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
  sched_param prio{};
  prio.sched_priority = 0;
  pthread_attr_setschedparam(&attr, &prio);
  int rc = pthread_create(&g_writer, &attr, writer_main, nullptr);
  if (rc != 0) rc = pthread_create(&g_writer, nullptr, writer_main, nullptr);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    sem_destroy(&g_handover.wake);
    sem_destroy(&g_handover.done);
    return false;
  }
  g_writerRunning = true;
  return true;
}

// Blocks until the writer has written a job, after a last look at the
// condition (done() true: no wait).
template <typename Done>
void wait_for_writer(Done done) {
  g_handover.waiting.store(true, std::memory_order_seq_cst);
  sem_post(&g_handover.wake);
  while (!done()) {
    while (sem_wait(&g_handover.done) != 0 && errno == EINTR) {
    }
  }
  g_handover.waiting.store(false, std::memory_order_seq_cst);
}

// Waits until every buffer handed over is written.
void drain() {
  if (!g_writerRunning) return;
  auto empty = [] {
    return g_handover.tail.load(std::memory_order_seq_cst) ==
           g_handover.head.load(std::memory_order_relaxed);
  };
  if (!empty()) wait_for_writer(empty);
}

void stop_writer() {
  if (!g_writerRunning) return;
  g_handover.stopping.store(true, std::memory_order_release);
  sem_post(&g_handover.wake);
  pthread_join(g_writer, nullptr);
  sem_destroy(&g_handover.wake);
  sem_destroy(&g_handover.done);
  g_writerRunning = false;
}


uint32_t index_of(const FILE *f) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(f);
  return static_cast<uint32_t>((a >> 4) ^ (a >> 11)) & (kIndexLength - 1);
}

void rebuild_index() {
  for (uint32_t i = 0; i < kIndexLength; ++i) g_index[i] = 0;
  for (int k = 0; k < g_slotsUsed; ++k) {
    if (g_slots[k].lane.file == nullptr) continue;
    uint32_t i = index_of(g_slots[k].lane.file);
    while (g_index[i] != 0) i = (i + 1) & (kIndexLength - 1);
    g_index[i] = static_cast<int8_t>(k + 1);
  }
}

Slot *find_slot(const FILE *f) {
  for (uint32_t i = index_of(f);; i = (i + 1) & (kIndexLength - 1)) {
    const int k = g_index[i];
    if (k == 0) return nullptr;
    if (g_slots[k - 1].lane.file == f) return &g_slots[k - 1];
  }
}

void release_slot(Slot *s) {
  s->lane.file = nullptr;
  s->lane.next = s->lane.end = nullptr;
  while (g_slotsUsed > 0 && g_slots[g_slotsUsed - 1].lane.file == nullptr) --g_slotsUsed;
  rebuild_index();
  if (--g_openSlots == 0) {
    stop_writer();
    g_poolUsed = 0;
  }
}

// Start function: a slot for a newly opened stream, with buffers when the pool
// and the writer allow. A stream closed without the terminate function may
// have left a slot behind under the same address: it is dropped first.
void attach_slot(FILE *f, int32_t rows) {
  drain();
  for (int i = 0; i < g_slotsUsed; ++i) {
    if (g_slots[i].lane.file == f) release_slot(&g_slots[i]);
  }
  Slot *s = nullptr;
  for (int i = 0; i < kSlots && s == nullptr; ++i) {
    if (g_slots[i].lane.file == nullptr) s = &g_slots[i];
  }
  if (s == nullptr) return;  // no slot: the file is written directly
  const bool rowsFit = rows >= 1 && rows <= VQ_TOFILE_MAX_ROWS;
  // Each buffer begins a page (the pool is page-aligned, a buffer's length
  // rounded up to whole pages): the writer's core, reading a buffer from start
  // to end, prefetches lines past its end, though not past the page, and lines
  // it takes from the buffer the step is filling cost the step a miss each.
  const int32_t half =
      rowsFit ? (VQ_TOFILE_BUFFER_COLUMNS * rows + kPageDoubles - 1) / kPageDoubles * kPageDoubles
              : 0;
  const int32_t need = 2 * half;
  const bool buffered = rowsFit && kPoolDoubles - g_poolUsed >= need && start_writer();
  s->lane.file = f;
  s->lane.rows = rows;
  s->lane.countBelow = buffered ? (kMaxElements - 1) / rows : 0;
  s->lane.failed = false;
  s->capacity = buffered ? VQ_TOFILE_BUFFER_COLUMNS : 0;
  s->buffer[0] = buffered ? &g_pool[g_poolUsed] : nullptr;
  s->buffer[1] = buffered ? &g_pool[g_poolUsed + half] : nullptr;
  if (buffered) g_poolUsed += need;
  s->fill = 0;
  start_buffer(s);
  s->flight.store(kIdle, std::memory_order_relaxed);
  ++g_openSlots;
  const int index = static_cast<int>(s - g_slots);
  if (index + 1 > g_slotsUsed) g_slotsUsed = index + 1;
  rebuild_index();
}

// The result of the buffer in flight, waiting for the writer if needed; the
// slot has none in flight afterwards.
int32_t collect(Slot *s) {
  int32_t st = s->flight.load(std::memory_order_acquire);
  if (st == kHanded) {
    g_hurry = true;
    wait_for_writer([s] { return s->flight.load(std::memory_order_seq_cst) != kHanded; });
    st = s->flight.load(std::memory_order_acquire);
  }
  s->flight.store(kIdle, std::memory_order_relaxed);
  return st;
}

void hand_over(Slot *s) {
  const uint32_t h = g_handover.head.load(std::memory_order_relaxed);
  Job &j = g_handover.queue[h % kQueueLength];
  j.file = s->lane.file;
  j.data = s->buffer[s->fill];
  j.count = filled(*s);
  j.flight = &s->flight;
  s->flight.store(kHanded, std::memory_order_relaxed);
  g_handover.head.store(h + 1, std::memory_order_seq_cst);
  if (g_hurry && g_handover.sleeping.exchange(false, std::memory_order_seq_cst)) {
    sem_post(&g_handover.wake);
  }
  s->fill = 1 - s->fill;
  start_buffer(s);
}

// A module unloaded (or a process ending) without the terminate function: the
// columns logged so far still reach their files, as the streams' own buffers
// would have reached them, and no thread is left running in code that is gone.
__attribute__((destructor)) void stop_writer_at_unload() {
  drain();
  for (int k = 0; k < g_slotsUsed; ++k) {
    Slot &s = g_slots[k];
    if (s.lane.file == nullptr || s.lane.failed || s.capacity == 0 || filled(s) == 0) continue;
    const size_t count = filled(s);
    if (std::fwrite(s.buffer[s.fill], sizeof(double), count, s.lane.file) != count) {
      s.lane.failed = true;
    }
    std::fflush(s.lane.file);
    start_buffer(&s);
  }
  stop_writer();
}

// Terminate and flush: what is still in the slot's buffer goes to the stream,
// and the stream is flushed. False when that failed.
bool write_rest(Slot *s, FILE *f) {
  bool good = true;
  if (!s->lane.failed && s->capacity > 0 && filled(*s) > 0) {
    const size_t count = filled(*s);
    good = std::fwrite(s->buffer[s->fill], sizeof(double), count, f) == count;
    start_buffer(s);
  }
  if (std::fflush(f) != 0) good = false;
  if (!good) s->lane.failed = true;
  return good;
}

}  // namespace

int32_t rt_WriteMat4FileHeader(FILE *file, int32_t rows, int32_t columns, const char *name) {
  // Type: IEEE big-endian double full matrix (1000) or little-endian (0), by
  // the processor's byte order found at run time.
  const int32_t type = vq_rt::little_endian() ? 0 : 1000;
  const int32_t nameLength = static_cast<int32_t>(std::strlen(name)) + 1;

  if (!write_int32(file, type)) return 1;
  if (!write_int32(file, rows)) return 1;
  if (!write_int32(file, columns)) return 1;
  if (!write_int32(file, 0)) return 1;  // imaginary flag
  if (!write_int32(file, nameLength)) return 1;
  if (std::fwrite(name, 1, static_cast<size_t>(nameLength), file) !=
      static_cast<size_t>(nameLength)) {
    return 1;
  }
  return 0;
}

int32_t rt_ToFileOpen(const ToFileBlock *blk, void **pwork, ToFileIWork *iwork,
                      const char **errorText) {
  FILE *f = std::fopen(blk->fileName, "wb");
  if (f == nullptr) {
    *errorText = blk->errCreate;
    return 1;
  }
  if (rt_WriteMat4FileHeader(f, blk->rows, 0, blk->variableName) != 0) {
    *errorText = blk->errHeader;
    // The handle is not kept, so the file is not left open either, and
    // without its header it is no MAT-file: it goes.
    std::fclose(f);
    remove_if_headerless(blk);
    return 1;
  }
  iwork->Count = 0;
  iwork->Decimation = -1;
  attach_slot(f, blk->rows);
  *pwork = f;
  return 0;
}

// A column written at once to a file without buffers (no slot could be had).
__attribute__((noinline)) int32_t log_direct(const ToFileBlock *blk, FILE *f, ToFileIWork *iwork,
                                             double time, const double *values,
                                             const char **errorText) {
  const int32_t rows = blk->rows;
  double column[VQ_TOFILE_MAX_ROWS];
  column[0] = time;
  for (int32_t i = 1; i < rows; ++i) column[i] = values[i - 1];
  if (std::fwrite(column, sizeof(double), static_cast<size_t>(rows), f) !=
      static_cast<size_t>(rows)) {
    *errorText = blk->errWrite;
    return 1;
  }
  ++iwork->Count;
  if (past_limit(iwork->Count, rows)) std::fputs(blk->limitNotice, stdout);
  return 0;
}

__attribute__((noinline, cold)) void limit_notice(const ToFileBlock *blk) {
  std::fputs(blk->limitNotice, stdout);
}

// Step thread, major steps only: allocates nothing and, while the writer
// keeps up, makes no system call; prints only the one element-limit notice.
int32_t rt_ToFileLog(const ToFileBlock *blk, void *pwork, ToFileIWork *iwork, double time,
                     const double *values, const char **errorText) {
  // Counted on in 32 bits as the target does, wrapping instead of overflowing
  // (a restored snapshot may hold any value).
  iwork->Decimation = static_cast<int32_t>(static_cast<uint32_t>(iwork->Decimation) + 1u);
  if (past_limit(iwork->Count, blk->rows)) return 0;  // element limit reached: write nothing
  FILE *f = static_cast<FILE *>(pwork);
  if (f == nullptr) return 0;
  iwork->Decimation = 0;

  const int32_t rows = blk->rows;
  if (rows < 1 || rows > VQ_TOFILE_MAX_ROWS) {
    *errorText = blk->errWrite;
    return 1;
  }
  Slot *s = find_slot(f);
  if (s == nullptr || s->capacity == 0 || s->lane.rows != rows) {
    return log_direct(blk, f, iwork, time, values, errorText);
  }
  if (s->lane.failed) {
    *errorText = blk->errWrite;
    return 1;
  }
  if (s->lane.next == s->lane.end) {
    // Handing over buffer k+1 collects buffer k.
    if (collect(s) == kFailed) {
      s->lane.failed = true;
      *errorText = blk->errWrite;
      return 1;
    }
    hand_over(s);
  }
  double *column = s->lane.next;
  column[0] = time;
  for (int32_t i = 1; i < rows; ++i) column[i] = values[i - 1];
  s->lane.next = column + rows;
  ++iwork->Count;
  if (past_limit(iwork->Count, rows)) limit_notice(blk);
  return 0;
}

ToFileLane *rt_ToFileLaneOf(void *pwork) {
  Slot *s = pwork == nullptr ? nullptr : find_slot(static_cast<FILE *>(pwork));
  return s == nullptr || s->capacity == 0 ? nullptr : &s->lane;
}

int32_t rt_ToFileFlush(void *pwork) {
  FILE *f = static_cast<FILE *>(pwork);
  if (f == nullptr) return 0;
  drain();
  Slot *s = find_slot(f);
  if (s == nullptr) return std::fflush(f) == 0 ? 0 : 1;
  if (s->flight.load(std::memory_order_acquire) == kFailed) s->lane.failed = true;
  return write_rest(s, f) && !s->lane.failed ? 0 : 1;
}

// Terminate phase. Every file is closed and rewritten whatever failed before
// it: a model's terminate function goes on with its next file. The header gets the number of complete columns the file holds,
// which is what a reader will find behind it; Count can say otherwise (a
// column written only in part before a write failure, a snapshot restore
// that set Count back or to any other value). A partial column at the end is
// cut off.
void rt_ToFileClose(const ToFileBlock *blk, void **pwork, ToFileIWork *iwork,
                    const char **errorText) {
  FILE *f = static_cast<FILE *>(*pwork);
  if (f == nullptr) return;  // never opened
  *pwork = nullptr;            // the stream is gone whatever fclose reports
  // Every buffer handed over is written (in the order handed over) before the
  // terminate function writes anything itself.
  drain();
  Slot *s = find_slot(f);
  if (s != nullptr) {
    // A buffer the writer failed on after the last step that could collect it.
    if (s->flight.load(std::memory_order_acquire) == kFailed) {
      s->lane.failed = true;
      record(errorText, blk->errWrite);
    }
    if (!write_rest(s, f)) record(errorText, blk->errClose);
    release_slot(s);
  }
  if (std::fclose(f) != 0) record(errorText, blk->errClose);  // the file is still there

  const int64_t headerLength = header_length(blk);
  const int64_t columnBytes = static_cast<int64_t>(blk->rows) * 8;
  f = std::fopen(blk->fileName, "r+b");
  if (f == nullptr) {
    record(errorText, blk->errReopen);
    // The header on the file still says 0 columns: the data behind it is cut
    // off, so that the file stays one a reader opens.
    struct stat st;
    int64_t size = 0;
    if (::stat(blk->fileName, &st) == 0 && regular_size(st, &size) && size > headerLength) {
      (void)::truncate(blk->fileName, static_cast<off_t>(headerLength));
    }
    remove_if_headerless(blk);
    return;
  }

  const int fd = ::fileno(f);
  struct stat st;
  int64_t size = 0;
  const bool regular = ::fstat(fd, &st) == 0 && regular_size(st, &size);
  int32_t columns = iwork->Count;
  if (regular && columnBytes > 0) {
    int64_t complete = size > headerLength ? (size - headerLength) / columnBytes : 0;
    if (complete > INT32_MAX) complete = INT32_MAX;
    columns = static_cast<int32_t>(complete);
    const int64_t end = headerLength + complete * columnBytes;
    if (size > end) (void)::ftruncate(fd, static_cast<off_t>(end));
  }

  // The header goes out before the close, so that a close that fails cannot
  // take it along.
  if (rt_WriteMat4FileHeader(f, blk->rows, columns, blk->variableName) != 0 ||
      std::fflush(f) != 0) {
    record(errorText, blk->errRewrite);
    if (regular) {
      // Part of the new header may have reached the file: the data is cut to
      // the column count the file now says.
      std::fflush(f);
      std::clearerr(f);
      int32_t onFile = 0;
      if (std::fseek(f, 8, SEEK_SET) == 0 && std::fread(&onFile, sizeof onFile, 1, f) == 1 &&
          onFile >= 0 && onFile < columns) {
        (void)::ftruncate(fd, static_cast<off_t>(headerLength + onFile * columnBytes));
      }
    }
  }
  if (std::fclose(f) != 0) record(errorText, blk->errClose);
  remove_if_headerless(blk);
}
