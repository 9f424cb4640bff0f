// The VxWorks semaphore stand-in: ERROR for null and deleted ids, binary
// semantics, release of a waiter by a give from another thread, flush and
// delete waking waiters.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include "platform/vxworks.h"

namespace {

TEST(Semaphore, NullIdIsAnError) {
  EXPECT_EQ(semTake(nullptr, WAIT_FOREVER), ERROR);
  EXPECT_EQ(semTake(nullptr, NO_WAIT), ERROR);
  EXPECT_EQ(semGive(nullptr), ERROR);
  EXPECT_EQ(semFlush(nullptr), ERROR);
  EXPECT_EQ(semDelete(nullptr), ERROR);
}

TEST(Semaphore, DeletedIdIsAnErrorEvenAfterItsSlotIsReused) {
  SEM_ID a = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
  ASSERT_NE(a, nullptr);
  EXPECT_LE(reinterpret_cast<uintptr_t>(a), uintptr_t{0xFFFFFFFFu});  // fits a 32-bit field
  EXPECT_EQ(semDelete(a), OK);
  EXPECT_EQ(semTake(a, WAIT_FOREVER), ERROR);  // does not block, does not crash
  EXPECT_EQ(semGive(a), ERROR);
  EXPECT_EQ(semFlush(a), ERROR);
  EXPECT_EQ(semDelete(a), ERROR);
  SEM_ID b = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(semTake(a, NO_WAIT), ERROR);  // the stale id does not reach the new semaphore
  EXPECT_EQ(semTake(b, NO_WAIT), OK);
  EXPECT_EQ(semGive(a), ERROR);
  EXPECT_EQ(semTake(b, NO_WAIT), ERROR);  // still taken: the stale give did nothing
  EXPECT_EQ(semDelete(b), OK);
  // An id that was never handed out.
  EXPECT_EQ(semGive(reinterpret_cast<SEM_ID>(uintptr_t{0x12345})), ERROR);
}

TEST(Semaphore, BinarySemantics) {
  SEM_ID full = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
  SEM_ID empty = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
  ASSERT_NE(full, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(semTake(full, WAIT_FOREVER), OK);  // initially available
  EXPECT_EQ(semTake(full, NO_WAIT), ERROR);    // now taken
  EXPECT_EQ(semTake(empty, NO_WAIT), ERROR);
  EXPECT_EQ(semGive(full), OK);
  EXPECT_EQ(semGive(full), OK);  // giving a full binary semaphore keeps it at one
  EXPECT_EQ(semTake(full, NO_WAIT), OK);
  EXPECT_EQ(semTake(full, NO_WAIT), ERROR);
  EXPECT_EQ(semTake(full, 1), ERROR);  // a bounded wait ends
  EXPECT_EQ(semDelete(full), OK);
  EXPECT_EQ(semDelete(empty), OK);
  EXPECT_GT(sysClkRateGet(), 0);
}

TEST(Semaphore, GiveFromAnotherThreadReleasesAWaiter) {
  SEM_ID s = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(semTake(s, WAIT_FOREVER), OK);
  std::atomic<int> state{0};
  std::thread waiter([&] {
    state = 1;
    STATUS r = semTake(s, WAIT_FOREVER);
    state = r == OK ? 2 : 3;
  });
  while (state.load() == 0) std::this_thread::yield();
  std::thread giver([&] { EXPECT_EQ(semGive(s), OK); });
  giver.join();
  waiter.join();
  EXPECT_EQ(state.load(), 2);
  EXPECT_EQ(semTake(s, NO_WAIT), ERROR);  // the waiter holds it now
  EXPECT_EQ(semGive(s), OK);
  EXPECT_EQ(semDelete(s), OK);
}

TEST(Semaphore, FlushReleasesWaitersAndDeleteFailsThem) {
  for (int mode = 0; mode < 2; ++mode) {
    SEM_ID s = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    ASSERT_NE(s, nullptr);
    std::atomic<int> started{0};
    std::atomic<int> ok{0}, failed{0};
    std::thread t[3];
    for (auto &th : t) {
      th = std::thread([&] {
        ++started;
        (semTake(s, WAIT_FOREVER) == OK ? ok : failed)++;
      });
    }
    while (started.load() < 3) std::this_thread::yield();
    // Keep releasing until all three are out: a waiter that has not yet
    // blocked when the call is made is caught by the next one.
    while (ok.load() + failed.load() < 3) {
      if (mode == 0) {
        EXPECT_EQ(semFlush(s), OK);
      } else {
        semDelete(s);  // OK once, then ERROR for the deleted id
      }
      std::this_thread::yield();
    }
    for (auto &th : t) th.join();
    if (mode == 0) {
      EXPECT_EQ(ok.load(), 3);
      EXPECT_EQ(semTake(s, NO_WAIT), ERROR);  // a flush leaves the state as it was
      EXPECT_EQ(semDelete(s), OK);
    } else {
      EXPECT_EQ(ok.load() + failed.load(), 3);
      EXPECT_EQ(semGive(s), ERROR);
    }
  }
}

TEST(Semaphore, ManyCreateDeleteCycles) {
  for (int i = 0; i < 5000; ++i) {
    SEM_ID s = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
    ASSERT_NE(s, nullptr) << i;
    ASSERT_EQ(semTake(s, WAIT_FOREVER), OK);
    ASSERT_EQ(semGive(s), OK);
    ASSERT_EQ(semDelete(s), OK);
  }
  // The pool holds many live semaphores at once (repeated initialisations).
  SEM_ID ids[200];
  for (auto &id : ids) {
    id = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
    ASSERT_NE(id, nullptr);
  }
  for (auto &id : ids) EXPECT_EQ(semDelete(id), OK);
}

}  // namespace
