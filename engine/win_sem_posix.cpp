/*
 * Emulates counting semaphores with a fixed array of slots, each holding a pthread mutex, a
 * condition variable and a count. A handle is the address of a slot, and the calls that take one
 * first match it against the array. Creation claims a free slot, waits and releases move its count
 * under the slot mutex, and closing frees the slot for reuse. Creation and closing also hold the
 * pool mutex, taken before the slot mutex; the reverse order could deadlock.
 */
#include "engine/win_sem_posix.h"

#include <pthread.h>

namespace {

// `mutex` guards the fields below it. While a slot is in use, 0 <= count <= maximum holds.
struct SemaphoreSlot {
  pthread_mutex_t mutex;
  pthread_cond_t available;
  int inUse;
  LONG count;
  LONG maximum;
};

// Static initialisers make the pool usable without a set-up call. Closing does not destroy the
// mutex or the condition, so a waiter woken by the close can still use both.
#define ENGINE_SEM_SLOT_INIT {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0}

SemaphoreSlot semaphorePool[ENGINE_SEM_POOL_SIZE] = {
    ENGINE_SEM_SLOT_INIT, ENGINE_SEM_SLOT_INIT, ENGINE_SEM_SLOT_INIT, ENGINE_SEM_SLOT_INIT,
    ENGINE_SEM_SLOT_INIT, ENGINE_SEM_SLOT_INIT, ENGINE_SEM_SLOT_INIT, ENGINE_SEM_SLOT_INIT};

pthread_mutex_t poolMutex = PTHREAD_MUTEX_INITIALIZER;

// The slot a handle names, or null for a handle that is not from the pool.
SemaphoreSlot *slotOf(HANDLE handle) {
  // Comparing addresses means a foreign handle is never dereferenced.
  for (int i = 0; i < ENGINE_SEM_POOL_SIZE; ++i) {
    if (handle == static_cast<HANDLE>(&semaphorePool[i])) return &semaphorePool[i];
  }
  return nullptr;
}

}  // namespace

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCSTR) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) return nullptr;
  HANDLE result = nullptr;
  pthread_mutex_lock(&poolMutex);
  for (int i = 0; i < ENGINE_SEM_POOL_SIZE && result == nullptr; ++i) {
    SemaphoreSlot &slot = semaphorePool[i];
    pthread_mutex_lock(&slot.mutex);
    if (!slot.inUse) {
      slot.inUse = 1;
      slot.count = initialCount;
      slot.maximum = maximumCount;
      result = static_cast<HANDLE>(&slot);
    }
    pthread_mutex_unlock(&slot.mutex);
  }
  pthread_mutex_unlock(&poolMutex);
  return result;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  SemaphoreSlot *slot = slotOf(handle);
  if (slot == nullptr || milliseconds != INFINITE) return WAIT_FAILED;
  // The test is repeated after each wake-up: a broadcast wakes all waiters, and another thread may
  // already have taken the last unit.
  pthread_mutex_lock(&slot->mutex);
  while (slot->inUse && slot->count == 0) pthread_cond_wait(&slot->available, &slot->mutex);
  DWORD result = WAIT_FAILED;
  if (slot->inUse) {
    slot->count -= 1;
    result = WAIT_OBJECT_0;
  }
  pthread_mutex_unlock(&slot->mutex);
  return result;
}

BOOL ReleaseSemaphore(HANDLE handle, LONG releaseCount, LPLONG previousCount) {
  SemaphoreSlot *slot = slotOf(handle);
  if (slot == nullptr || releaseCount <= 0) return 0;
  BOOL result = 0;
  pthread_mutex_lock(&slot->mutex);
  // Subtracting avoids the overflow that count + releaseCount could cause. With count 2 and
  // maximum 5, releasing 3 passes and releasing 4 fails with the count unchanged.
  if (slot->inUse && releaseCount <= slot->maximum - slot->count) {
    if (previousCount != nullptr) *previousCount = slot->count;
    slot->count += releaseCount;
    pthread_cond_broadcast(&slot->available);
    result = 1;
  }
  pthread_mutex_unlock(&slot->mutex);
  return result;
}

BOOL CloseHandle(HANDLE handle) {
  SemaphoreSlot *slot = slotOf(handle);
  if (slot == nullptr) return 0;
  pthread_mutex_lock(&poolMutex);
  pthread_mutex_lock(&slot->mutex);
  // Closing a slot that is already free returns 0.
  BOOL result = slot->inUse;
  slot->inUse = 0;
  slot->count = 0;
  // A thread still waiting on a closed semaphore gives up instead of waiting forever.
  pthread_cond_broadcast(&slot->available);
  pthread_mutex_unlock(&slot->mutex);
  pthread_mutex_unlock(&poolMutex);
  return result;
}
