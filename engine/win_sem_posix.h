// Stand-in for the four Windows semaphore calls the engine uses, for builds on
// POSIX systems. A semaphore created here has an initial and a maximum count,
// a wait takes one unit (only an infinite wait is supported, which is all the
// engine asks for) and a release gives units back up to the maximum.
//
// Semaphores live in a small static pool: creation fails (returns null) when
// every slot is in use, as CreateSemaphoreA does when the system runs out of
// handles. A handle that is null, closed or not from the pool makes every call
// fail without touching anything.
#ifndef ENGINE_WIN_SEM_POSIX_H
#define ENGINE_WIN_SEM_POSIX_H

#include <cstdint>

typedef void *HANDLE;
typedef int BOOL;
typedef int32_t LONG;
typedef uint32_t DWORD;
typedef long *LPLONG;
typedef const char *LPCSTR;
typedef void *LPSECURITY_ATTRIBUTES;

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_FAILED 0xFFFFFFFFu

// Number of semaphores that can exist at the same time.
#define ENGINE_SEM_POOL_SIZE 8

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount,
                        LPCSTR name);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL ReleaseSemaphore(HANDLE handle, LONG releaseCount, LPLONG previousCount);
BOOL CloseHandle(HANDLE handle);

#endif
