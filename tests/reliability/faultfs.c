/* File-fault shim of the reliability tests, loaded with LD_PRELOAD: fails the
 * Nth fopen, fwrite or fclose on the files it watches, once or from then on,
 * with ENOSPC or EIO. Without FAULTFS_OP it only passes the calls through
 * (and traces them when asked).
 *
 * Environment:
 *   FAULTFS_OP     fopen, fwrite or fclose: the call to fail (unset: none)
 *   FAULTFS_N      which call of that kind fails, counted from 1
 *   FAULTFS_MODE   once (only the Nth call) or always (the Nth and every later one)
 *   FAULTFS_ERRNO  ENOSPC or EIO
 *   FAULTFS_MATCH  watch only paths ending in this text (default ".mat")
 *   FAULTFS_TRACE  file to append one line per watched call to:
 *                  "fopen <path> <mode>", "fwrite <path> <size> <count>", "fclose <path>"
 *
 * How a failure looks to the caller, as a full disk or a failing device would
 * make it look:
 *   fopen:  no stream, errno set, nothing created.
 *   fwrite: ENOSPC writes the first half of the items and returns that short
 *           count; EIO writes nothing and returns 0. errno set either way.
 *   fclose: the stream is released in both cases and EOF returned with errno
 *           set; ENOSPC discards what was still buffered (it never reaches the
 *           file), EIO lets it reach the file.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>

typedef FILE *(*fopen_fn)(const char *, const char *);
typedef size_t (*fwrite_fn)(const void *, size_t, size_t, FILE *);
typedef int (*fclose_fn)(FILE *);

enum { OP_NONE, OP_FOPEN, OP_FWRITE, OP_FCLOSE };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int configured;
static int fault_op = OP_NONE;
static long fault_n;
static int fault_always;
static int fault_errno = ENOSPC;
static const char *match = ".mat";
static const char *trace_path;
static long calls[4];

/* Streams opened on watched paths, with their paths. */
enum { MAX_STREAMS = 256 };
static struct {
  FILE *stream;
  char path[256];
} watched[MAX_STREAMS];

static fopen_fn real_fopen_p, real_fopen64_p;
static fwrite_fn real_fwrite_p;
static fclose_fn real_fclose_p;

static void configure(void) {
  if (configured) return;
  configured = 1;
  real_fopen_p = (fopen_fn)dlsym(RTLD_NEXT, "fopen");
  real_fopen64_p = (fopen_fn)dlsym(RTLD_NEXT, "fopen64");
  real_fwrite_p = (fwrite_fn)dlsym(RTLD_NEXT, "fwrite");
  real_fclose_p = (fclose_fn)dlsym(RTLD_NEXT, "fclose");
  const char *op = getenv("FAULTFS_OP");
  if (op != NULL) {
    if (strcmp(op, "fopen") == 0)
      fault_op = OP_FOPEN;
    else if (strcmp(op, "fwrite") == 0)
      fault_op = OP_FWRITE;
    else if (strcmp(op, "fclose") == 0)
      fault_op = OP_FCLOSE;
  }
  const char *n = getenv("FAULTFS_N");
  fault_n = n != NULL ? atol(n) : 0;
  const char *mode = getenv("FAULTFS_MODE");
  fault_always = mode != NULL && strcmp(mode, "always") == 0;
  const char *e = getenv("FAULTFS_ERRNO");
  if (e != NULL && strcmp(e, "EIO") == 0) fault_errno = EIO;
  const char *m = getenv("FAULTFS_MATCH");
  if (m != NULL) match = m;
  trace_path = getenv("FAULTFS_TRACE");
}

static int watched_path(const char *path) {
  if (path == NULL) return 0;
  size_t lp = strlen(path), lm = strlen(match);
  return lp >= lm && strcmp(path + lp - lm, match) == 0;
}

static int find(FILE *stream) {
  for (int i = 0; i < MAX_STREAMS; ++i) {
    if (watched[i].stream == stream && stream != NULL) return i;
  }
  return -1;
}

static void trace(const char *fmt, const char *path, const char *extra) {
  if (trace_path == NULL) return;
  FILE *t = real_fopen_p(trace_path, "a");
  if (t == NULL) return;
  fprintf(t, fmt, path, extra);
  real_fclose_p(t);
}

/* Counts a watched call of kind op; nonzero when it is to fail. */
static int strikes(int op) {
  long k = ++calls[op];
  if (op != fault_op || fault_n <= 0) return 0;
  return fault_always ? k >= fault_n : k == fault_n;
}

static FILE *do_fopen(int large, const char *path, const char *mode) {
  pthread_mutex_lock(&lock);
  configure();
  fopen_fn real = large && real_fopen64_p != NULL ? real_fopen64_p : real_fopen_p;
  if (!watched_path(path)) {
    pthread_mutex_unlock(&lock);
    return real(path, mode);
  }
  trace("fopen %s %s\n", path, mode);
  if (strikes(OP_FOPEN)) {
    pthread_mutex_unlock(&lock);
    errno = fault_errno;
    return NULL;
  }
  FILE *f = real(path, mode);
  if (f != NULL) {
    for (int i = 0; i < MAX_STREAMS; ++i) {
      if (watched[i].stream == NULL) {
        watched[i].stream = f;
        snprintf(watched[i].path, sizeof watched[i].path, "%s", path);
        break;
      }
    }
  }
  pthread_mutex_unlock(&lock);
  return f;
}

FILE *fopen(const char *path, const char *mode) { return do_fopen(0, path, mode); }

FILE *fopen64(const char *path, const char *mode) { return do_fopen(1, path, mode); }

size_t fwrite(const void *data, size_t size, size_t count, FILE *stream) {
  pthread_mutex_lock(&lock);
  configure();
  const int i = find(stream);
  if (i < 0) {
    pthread_mutex_unlock(&lock);
    return real_fwrite_p(data, size, count, stream);
  }
  char extra[64];
  snprintf(extra, sizeof extra, "%zu %zu", size, count);
  trace("fwrite %s %s\n", watched[i].path, extra);
  if (strikes(OP_FWRITE)) {
    size_t done = 0;
    if (fault_errno == ENOSPC && count / 2 > 0) done = real_fwrite_p(data, size, count / 2, stream);
    pthread_mutex_unlock(&lock);
    errno = fault_errno;
    return done;
  }
  pthread_mutex_unlock(&lock);
  return real_fwrite_p(data, size, count, stream);
}

int fclose(FILE *stream) {
  pthread_mutex_lock(&lock);
  configure();
  const int i = find(stream);
  if (i < 0) {
    pthread_mutex_unlock(&lock);
    return real_fclose_p(stream);
  }
  trace("fclose %s%s\n", watched[i].path, "");
  watched[i].stream = NULL;
  if (strikes(OP_FCLOSE)) {
    if (fault_errno == ENOSPC) __fpurge(stream);
    real_fclose_p(stream);
    pthread_mutex_unlock(&lock);
    errno = fault_errno;
    return EOF;
  }
  pthread_mutex_unlock(&lock);
  return real_fclose_p(stream);
}
