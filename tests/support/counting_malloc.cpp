/*
 * Supplies the allocation functions of the program, each adding to one shared count and then
 * handing the request to glibc's own `__libc_` entry point. A call counts when its thread's flag
 * or the process-wide flag is set. In a build with the address or thread sanitizer the
 * replacements drop out, so the count stays at zero.
 */
#include "tests/support/counting_malloc.h"

#include <atomic>
#include <cstddef>

namespace {
thread_local bool t_counting = false;
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

namespace vq_test::alloc_count {
void reset() { g_allocations.store(0); }
long counted() { return g_allocations.load(); }
void on_this_thread(bool on) { t_counting = on; }
void on_every_thread(bool on) { g_counting.store(on); }
}  // namespace vq_test::alloc_count

#if VQ_COUNT_ALLOCATIONS
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

// A request adds one even when both flags are on.
static inline void vq_count(void) {
  if (t_counting || g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
}
void *malloc(size_t n) {
  vq_count();
  return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
  vq_count();
  return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
  vq_count();
  return __libc_realloc(p, n);
}
void *memalign(size_t alignment, size_t n) {
  vq_count();
  return __libc_memalign(alignment, n);
}
void *aligned_alloc(size_t alignment, size_t n) {
  vq_count();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void **out, size_t alignment, size_t n) {
  vq_count();
  void *p = __libc_memalign(alignment, n);
  // Failure is reported only through the return value; *out is left as it was.
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void free(void *p) { __libc_free(p); }
}
#endif
