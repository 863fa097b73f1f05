/* Cyclic operation of a master: start and stop, the started state, and the updates an
 * application asks for itself. Pure C.
 *
 * Every function takes the master's lock while it runs: 0x8044 while the library is not started,
 * 0x8047 for a handle that names no master. While cyclic operation runs the master raises its
 * cycle every cycle time; while the master is connected and cyclic operation does not run, the
 * offline cycle goes on instead. */
#ifndef TARN_CYCLIC_H
#define TARN_CYCLIC_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts cyclic operation and returns once the start has finished: 0 when it runs. The cycle time
 * is in microseconds, from 10 to 100,000: 0 takes the external cycle time
 * (TarnSetExternalCycleTime), 1 and 0xFFFFFFFF the configuration's base cycle time, which any
 * other value must divide. The two further values are not used. 0x8040 for a cycle time that is
 * refused, 0x8008 when the master is not connected, 0x8007 when no configuration is loaded,
 * 0x802F when started already, 0x803F while a start or stop is in progress; 0x8045 on an
 * executor thread of the library, where a start cannot wait. */
TARN_API TARN_RESULT TarnStartCyclicOperation(TARN_HANDLE master, uint32_t cycle_time_us,
                                              uint32_t reserved1, uint32_t reserved2);

/* Starts cyclic operation on the sync queue (TarnSyncQueueCreate): 7 when the start runs as the
 * queue's tasks are run, for example by TarnSyncQueueWait; its end reports a word on the queue.
 * Flag bit 0: the cycles are timed from outside, the master runs no cycle timer. The checks of
 * TarnStartCyclicOperation answer with the same codes before anything changes. A start that fails
 * on the queue leaves the master not started (TarnIsMasterStarted gives 0), the master status
 * with bit 0x1000 and the error as its result (TarnMasterGetStatus), and event 0x4003001C
 * carrying the error. */
TARN_API TARN_RESULT TarnStartCyclicOperationAsync(TARN_HANDLE master, uint32_t cycle_time_us,
                                                   uint32_t flags, TARN_HANDLE sync_queue);

/* Stops cyclic operation and returns once the stop has finished: 0, also when it did not run.
 * 0x8008 when the master is not connected, 0x803F while a start or stop is in progress; 0x8045
 * on an executor thread of the library. */
TARN_API TARN_RESULT TarnStopCyclicOperation(TARN_HANDLE master);

/* Stops cyclic operation on the sync queue: 7 while the stop runs as the queue's tasks are run
 * (its end reports a word on the queue), 0 when it did not run. The handle's look-up error when
 * it names no sync queue. */
TARN_API TARN_RESULT TarnStopCyclicOperationAsync(TARN_HANDLE master, TARN_HANDLE sync_queue);

/* 1 in *started from the moment a start is accepted until a stop has finished or the start has
 * failed. 0x8015 for a null pointer. */
TARN_API TARN_RESULT TarnIsMasterStarted(TARN_HANDLE master, uint8_t* started);

/* Asks for one cycle now: 0 while cyclic operation runs; 2 when it does not, and the master then
 * makes one offline cycle. 0x8008 when not connected, 0x803A while a stop is in progress. */
TARN_API TARN_RESULT TarnUpdateProcessImage(TARN_HANDLE master);

/* Asks the cyclic task of that number for an update: 0; 0x8008 when not connected, 0x803A unless
 * cyclic operation runs. */
TARN_API TARN_RESULT TarnUpdateProcessImageCyclic(TARN_HANDLE master, uint32_t cyclic);

/* The input half, respectively the output half, of a separate input and output update: 0;
 * 0x8008 when not connected, 0x803A unless cyclic operation runs, 0x802B when the configuration
 * asks for no separate updates. */
TARN_API TARN_RESULT TarnUpdateProcessImageInputs(TARN_HANDLE master);
TARN_API TARN_RESULT TarnUpdateProcessImageOutputs(TARN_HANDLE master);

#ifdef __cplusplus
}
#endif

#endif
