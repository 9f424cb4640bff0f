// A counting malloc for the allocation tests: a program that links
// tests/support/counting_malloc.cpp replaces malloc and its kin for the whole
// process (with ENABLE_EXPORTS, the modules' calls resolve to it too) and counts
// the calls made while the count is switched on.
#ifndef VQ_TESTS_SUPPORT_COUNTING_MALLOC_H
#define VQ_TESTS_SUPPORT_COUNTING_MALLOC_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VQ_COUNT_ALLOCATIONS 0
#else
#define VQ_COUNT_ALLOCATIONS 1
#endif

namespace vq_test::alloc_count {

// Sets the count back to zero.
void reset();
// The calls counted since the last reset.
long counted();
// Counts the calls made on the calling thread only, or stops doing so.
void on_this_thread(bool on);
// Counts the calls made on every thread, or stops doing so.
void on_every_thread(bool on);

}  // namespace vq_test::alloc_count

#endif
