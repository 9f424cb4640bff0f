// ToFile blocks: each logs one column [time; values] per major step into a
// MAT-file Level 4 of its own, and rewrites the header with the final column
// count when the model terminates. A model instantiates one ToFileBlock per
// block (file name, variable name, rows and the block's fixed message texts) and
// keeps the block's work data (file handle, Count, Decimation) in its work record.
//
// The step thread makes no system call for logging: each open file gets two
// column buffers at start (static storage), the step appends its column to one,
// and a full buffer is handed to a writer thread of lower priority (started
// with the first file, stopped with the last) while the step fills the other.
// The step that hands over a buffer first collects the result of the buffer
// handed before it, waiting for the writer only if it is behind; so which step
// reports a failed write does not depend on thread timing. A buffer that
// failed is the last thing written to its file.
#ifndef VQ_RUNTIME_RT_TOFILE_H
#define VQ_RUNTIME_RT_TOFILE_H

#include <cstdint>
#include <cstdio>

// Writes the five header integers and the variable name at the file's current
// position (type 0 on a little-endian processor, 1000 on a big-endian one).
// 0 on success, 1 as soon as one write fails.
int32_t rt_WriteMat4FileHeader(FILE *file, int32_t rows, int32_t columns, const char *name);

// Largest number of rows (time + logged elements) a block may have; a column is
// assembled on the stack and written with one call.
enum { VQ_TOFILE_MAX_ROWS = 16 };

// Fixed configuration and message texts of one block. Every text is a constant
// literal of its own, so the model's errorText can point at it.
struct ToFileBlock {
  const char *fileName;
  const char *variableName;
  int32_t rows;                 // 1 + logged elements
  const char *errCreate;        // "Error creating .mat file <file>"
  const char *errHeader;        // "Error writing mat file header to file <file>"
  const char *errWrite;         // "Error writing to MAT-file <file>"
  const char *errClose;         // "Error closing MAT-file <file>"
  const char *errReopen;        // "Error reopening MAT-file <file>"
  const char *errRewrite;       // "Error writing header for <var> to MAT-file <file>"
  const char *limitNotice;      // element-limit notice printed once to stdout
};

#define VQ_TOFILE_BLOCK(file, var, rows)                                                  \
  {file, var, rows, "Error creating .mat file " file,                                     \
   "Error writing mat file header to file " file, "Error writing to MAT-file " file,      \
   "Error closing MAT-file " file, "Error reopening MAT-file " file,                      \
   "Error writing header for " var " to MAT-file " file,                                  \
   "*** The ToFile block will stop logging data before\n"                                 \
   "    the simulation has ended, because it has reached\n"                               \
   "    the maximum number of elements (100000000)\n"                                     \
   "    allowed in MAT-file " file ".\n"}

// Where the step appends the next column of a buffered file. While the buffer
// being filled has room, no write failed and the column leaves the element
// limit ahead, appending a column is writing it at next and moving next on,
// with Count one up and Decimation 0: the short path that a model's log takes
// (rt_ToFileSetLogFailed); everything else goes through rt_ToFileLog, which
// keeps the lane. Step thread and start and terminate functions only.
struct ToFileLane {
  FILE *file;          // the stream; null: none
  double *next;        // where the next column goes
  double *end;         // end of the buffer being filled: next == end, no room
  int32_t rows;        // 1 + logged elements
  int32_t countBelow;  // a Count below this is still below the element limit one column later
  bool failed;         // a write failed: nothing more goes to this file
};

// Bytes ahead of the next column that the step claims for writing as it logs
// one. The writer thread has read the buffer being filled when it wrote it
// last, so its lines are shared with the writer's core; a store to such a
// line waits until the other core's copy is given up, which, on every line of
// every column, added about half to a velmora step whenever the writer ran on
// another core. Asking for the lines this far ahead (a write prefetch, a hint
// without effect on any value) has them owned again by the time they are written.
enum { VQ_TOFILE_CLAIM_AHEAD_BYTES = 512 };

// Asks for the cache line at p to be owned for writing; p need not be valid.
[[gnu::always_inline]] inline void rt_ToFileClaimLine(const void *p) {
#if defined(__x86_64__) || defined(__i386__)
  // prefetchw, whatever -march says: a hint, a no-op on processors without it.
  __asm__("prefetchw %0" : : "m"(*static_cast<const char *>(p)));
#else
  __builtin_prefetch(p, 1, 3);
#endif
}

// The lane of an open stream (pwork as rt_ToFileOpen set it); null when the
// stream has no column buffers and each column is written at once.
ToFileLane *rt_ToFileLaneOf(void *pwork);

// Work data of one block, as it lies in the model's work record.
struct ToFileIWork {
  int32_t Count;        // columns written so far
  int32_t Decimation;   // -1 at start, +1 per major step, 0 when a column is written
};

// Start function: create the file and write the 0-column header. On failure sets
// *errorText and returns 1: the caller ends its start function at once.
int32_t rt_ToFileOpen(const ToFileBlock *blk, void **pwork, ToFileIWork *iwork,
                      const char **errorText);

// Output function, major steps only. values holds rows - 1 doubles. On a failed
// write sets *errorText and returns 1: the caller ends its output function.
int32_t rt_ToFileLog(const ToFileBlock *blk, void *pwork, ToFileIWork *iwork, double time,
                     const double *values, const char **errorText);

// Columns per buffer: a file gets its buffers handed over every this many steps.
enum { VQ_TOFILE_BUFFER_COLUMNS = 256 };

// Writes what a block has logged so far to its file (waiting for the writer
// thread, then the columns not yet handed over) and flushes the stream, so the
// file can be read while the run goes on. Not for the step thread. 0 on
// success, 1 when a write failed (now or before).
int32_t rt_ToFileFlush(void *pwork);

// Terminate function: the columns not yet written go to the file (a failure
// there, like one of the final flush, reports the close message; a buffer the
// writer failed on that no step collected reports the write message); then
// close, reopen, rewrite the header with the number of complete columns the
// file holds (a partial column at its end is cut off), close. A failure is recorded in *errorText (a failing close or reopen, and
// an error the run already had, are kept over later messages), and the file is
// still put right as far as it can be: its data is cut to what the header on
// the file says, and a file left shorter than its header is removed. The
// caller goes on with its next block whatever happened here.
void rt_ToFileClose(const ToFileBlock *blk, void **pwork, ToFileIWork *iwork,
                    const char **errorText);

#endif
