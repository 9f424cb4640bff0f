// Stand-in for the few VxWorks services the controller modules use: binary
// semaphores, the system clock rate and the floating-point classifier. Built on
// POSIX primitives so the modules build and run on Linux.
//
// Semaphores behave as the framework's shims rely on: a binary semaphore that
// may be created initially available (SEM_FULL), taken with an infinite wait,
// given from any thread. A null or deleted id gives ERROR, never a crash.
// An id is an opaque token that fits in 32 bits (not a pointer to follow).
#ifndef VQ_PLATFORM_VXWORKS_H
#define VQ_PLATFORM_VXWORKS_H

#include <cstdint>

typedef int STATUS;
struct vq_semaphore;
typedef vq_semaphore *SEM_ID;

enum { OK = 0, ERROR = -1 };
enum { WAIT_FOREVER = -1, NO_WAIT = 0 };
enum { SEM_Q_FIFO = 0, SEM_Q_PRIORITY = 1 };
enum SEM_B_STATE { SEM_EMPTY = 0, SEM_FULL = 1 };

SEM_ID semBCreate(int options, SEM_B_STATE initialState);
STATUS semTake(SEM_ID id, int timeoutTicks);
STATUS semGive(SEM_ID id);
STATUS semFlush(SEM_ID id);
STATUS semDelete(SEM_ID id);
int sysClkRateGet(void);

// Floating-point classes reported by fpTypeGet.
enum { FP_CLASS_INFINITE = 1, FP_CLASS_ZERO = 2, FP_CLASS_NORMAL = 3, FP_CLASS_NAN = 4,
       FP_CLASS_SUBNORMAL = 5 };
// Classifies x; stores the class through result when it is not null and returns it.
int fpTypeGet(double x, double *result);

#endif
