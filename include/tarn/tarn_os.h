/* Clocks of the master library. Pure C. All times are unsigned 64-bit counts of nanoseconds. */
#ifndef TARN_OS_H
#define TARN_OS_H

#include "tarn/tarn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Local wall-clock time in ns since 2000-01-01 00:00:00 local time. The wall clock is read once,
 * at the first call that finds it at or after 2000; from then on the result advances with the
 * monotonic counter and does not follow later changes of the wall clock. 0 while the wall clock
 * is before 2000. */
TARN_API uint64_t TarnGetSystemTimeNs(void);

/* The time used for synchronisation: the same as TarnGetSystemTimeNs. */
TARN_API uint64_t TarnGetTimeForSynchronization(void);

/* Adjusting the system time clock is not offered; the call does nothing. */
TARN_API void TarnAdjustSystemTimeClock(void);

/* Writes the monotonic counter time in ns to *time_ns and returns true; false when time_ns is
 * null. */
TARN_API bool TarnTimerNsGetCurTimeStamp(uint64_t* time_ns);

/* Writes the minimum clock resolution, the value 10000, to *resolution and returns true; false
 * when resolution is null. */
TARN_API bool TarnTimerGetMinClockResolution(uint64_t* resolution);

#ifdef __cplusplus
}
#endif

#endif /* TARN_OS_H */
