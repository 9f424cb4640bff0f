// VxWorks services over POSIX threads.
//
// Binary semaphores live in a fixed static pool. An id is not a pointer but an
// encoded (slot, generation) pair: deleting a semaphore advances its slot's
// generation, so a stale id never matches again and is answered with ERROR
// without touching freed storage. Take and give allocate nothing; one mutex
// guards the pool, and each slot waits on its own condition variable.
#include "platform/vxworks.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

namespace {

// Slots of the pool. Each module initialisation creates two semaphores, and a
// new initialisation without finalisation does not delete the earlier ones, so
// the pool is sized for many of them.
constexpr uint32_t kSlotBits = 10;
constexpr uint32_t kNumSlots = (1u << kSlotBits) - 1;  // slot number 0 is never used
constexpr uint32_t kGenerationMask = (1u << (32 - kSlotBits)) - 1;
constexpr int kSysClkRate = 60;                         // VxWorks' default tick rate, ticks/s

struct Slot {
  bool inUse;
  bool condReady;        // cond initialised (once; never destroyed, waiters may linger)
  bool full;             // binary state: available
  uint32_t generation;   // advances at every delete
  uint32_t flushCount;   // advances at every flush: releases the current waiters
  uint32_t waiters;      // threads blocked in semTake on this slot
  pthread_cond_t cond;
};

pthread_mutex_t g_poolLock = PTHREAD_MUTEX_INITIALIZER;
Slot g_slots[kNumSlots + 1];

SEM_ID encode(uint32_t slot, uint32_t generation) {
  uintptr_t v = (static_cast<uintptr_t>(generation & kGenerationMask) << kSlotBits) | slot;
  return reinterpret_cast<SEM_ID>(v);
}

// The slot of a live id, or null. Call with g_poolLock held.
Slot *lookup(SEM_ID id) {
  uintptr_t v = reinterpret_cast<uintptr_t>(id);
  if (v == 0) return nullptr;
  uint32_t slot = static_cast<uint32_t>(v & ((1u << kSlotBits) - 1));
  uint32_t generation = static_cast<uint32_t>(v >> kSlotBits) & kGenerationMask;
  if (slot == 0 || slot > kNumSlots) return nullptr;
  if (reinterpret_cast<uintptr_t>(encode(slot, generation)) != v) return nullptr;  // stray bits
  Slot *s = &g_slots[slot];
  if (!s->inUse || s->generation != generation) return nullptr;
  return s;
}

// Absolute CLOCK_MONOTONIC deadline `ticks` system ticks from now.
timespec deadline_after(int ticks) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  long long ns = static_cast<long long>(ticks) * (1000000000LL / kSysClkRate);
  ts.tv_sec += static_cast<time_t>(ns / 1000000000LL);
  ts.tv_nsec += static_cast<long>(ns % 1000000000LL);
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

}  // namespace

SEM_ID semBCreate(int options, SEM_B_STATE initialState) {
  (void)options;  // FIFO or priority order: the pool wakes waiters in the order pthreads does
  if (initialState != SEM_EMPTY && initialState != SEM_FULL) return nullptr;
  pthread_mutex_lock(&g_poolLock);
  SEM_ID id = nullptr;
  for (uint32_t i = 1; i <= kNumSlots; ++i) {
    Slot &s = g_slots[i];
    // A deleted slot is reused only once every thread that waited on it has left.
    if (s.inUse || s.waiters != 0) continue;
    if (!s.condReady) {
      pthread_condattr_t attr;
      pthread_condattr_init(&attr);
      pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
      int rc = pthread_cond_init(&s.cond, &attr);
      pthread_condattr_destroy(&attr);
      if (rc != 0) break;
      s.condReady = true;
    }
    s.inUse = true;
    s.full = initialState == SEM_FULL;
    s.flushCount = 0;
    id = encode(i, s.generation);
    break;
  }
  pthread_mutex_unlock(&g_poolLock);
  return id;
}

STATUS semTake(SEM_ID id, int timeoutTicks) {
  pthread_mutex_lock(&g_poolLock);
  Slot *s = lookup(id);
  if (s == nullptr) {
    pthread_mutex_unlock(&g_poolLock);
    return ERROR;
  }
  STATUS status = OK;
  if (!s->full) {
    if (timeoutTicks == NO_WAIT || (timeoutTicks < 0 && timeoutTicks != WAIT_FOREVER)) {
      status = ERROR;
    } else {
      const uint32_t generation = s->generation;
      const uint32_t flushCount = s->flushCount;
      const bool forever = timeoutTicks == WAIT_FOREVER;
      timespec until{};
      if (!forever) until = deadline_after(timeoutTicks);
      ++s->waiters;
      for (;;) {
        if (s->generation != generation || !s->inUse) {  // deleted while waiting
          status = ERROR;
          break;
        }
        if (s->flushCount != flushCount) break;           // released by semFlush
        if (s->full) break;                               // given
        int rc = forever ? pthread_cond_wait(&s->cond, &g_poolLock)
                         : pthread_cond_timedwait(&s->cond, &g_poolLock, &until);
        if (rc == ETIMEDOUT && !s->full) {
          status = ERROR;
          break;
        }
      }
      --s->waiters;
      if (status == OK && s->flushCount == flushCount) s->full = false;  // took it
    }
  } else {
    s->full = false;
  }
  pthread_mutex_unlock(&g_poolLock);
  return status;
}

STATUS semGive(SEM_ID id) {
  pthread_mutex_lock(&g_poolLock);
  Slot *s = lookup(id);
  if (s == nullptr) {
    pthread_mutex_unlock(&g_poolLock);
    return ERROR;
  }
  s->full = true;
  pthread_cond_signal(&s->cond);
  pthread_mutex_unlock(&g_poolLock);
  return OK;
}

STATUS semFlush(SEM_ID id) {
  pthread_mutex_lock(&g_poolLock);
  Slot *s = lookup(id);
  if (s == nullptr) {
    pthread_mutex_unlock(&g_poolLock);
    return ERROR;
  }
  if (s->waiters != 0) {
    ++s->flushCount;
    pthread_cond_broadcast(&s->cond);
  }
  pthread_mutex_unlock(&g_poolLock);
  return OK;
}

STATUS semDelete(SEM_ID id) {
  pthread_mutex_lock(&g_poolLock);
  Slot *s = lookup(id);
  if (s == nullptr) {
    pthread_mutex_unlock(&g_poolLock);
    return ERROR;
  }
  s->inUse = false;
  s->full = false;
  s->generation = (s->generation + 1) & kGenerationMask;
  if (s->waiters != 0) pthread_cond_broadcast(&s->cond);  // they return ERROR
  pthread_mutex_unlock(&g_poolLock);
  return OK;
}

int sysClkRateGet(void) { return kSysClkRate; }

int fpTypeGet(double x, double *result) {
  int cls;
  switch (std::fpclassify(x)) {
    case FP_NAN: cls = FP_CLASS_NAN; break;
    case FP_INFINITE: cls = FP_CLASS_INFINITE; break;
    case FP_ZERO: cls = FP_CLASS_ZERO; break;
    case FP_SUBNORMAL: cls = FP_CLASS_SUBNORMAL; break;
    default: cls = FP_CLASS_NORMAL; break;
  }
  if (result != nullptr) *result = static_cast<double>(cls);
  return cls;
}
