/* Process-image watchdogs: default values that go into a master's process image when a
 * process-image client stops exchanging data with it. Pure C.
 *
 * A watchdog is made on a master and attached to a process-image client. Every exchange of that
 * client's data with the image, and every TarnWatchdogReset, moves its deadline a time-out away
 * (unless it was made with flag 1, when only resets do). When the deadline passes the watchdog
 * expires: the outputs the client writes get its default values, again after every further
 * time-out until the client exchanges again. Its defaults are its own (TarnWatchdogSetDefaultValue)
 * and, where it has none, those the ENI gives the cyclic commands (OutputDefaultData and
 * InputDefaultData with their masks). A default bit with value v and mask k turns the image's bit x
 * into v | (k & x): mask 0 forces the value, mask 1 with value 0 leaves the bit, mask 1 with value
 * 1 forces a 1. The master raises event 0x40030008 ("Watchdog enabled") at the first expiry of a
 * watchdog made without flag 2, and again with p1 0 ("Watchdog disabled") once no expired
 * watchdog is left attached. A watchdog with time-out 0 never expires by itself.
 *
 * Flags: 1 exchanges do not re-arm it, 2 its expiry raises no event. State bits
 * (TarnWatchdogGetStatus): 0x1 attaching, 0x2 attached, 0x4 detaching, 0x8 detached (a new
 * watchdog), 0x10 reset pending, 0x20 reset done (cleared by the status read). Area flags of a
 * default: 4 inputs, 8 outputs, both allowed. The default's bits: bit k of the range (from 0)
 * is bit k mod 8 of byte k / 8 of data and mask, and stands for image bit bit_offset + k.
 *
 * Made with a sync queue (a handle of TarnSyncQueueCreate), attach, detach and reset return 7 and
 * finish on that queue, which reports the watchdog's handle; TarnWatchdogGetStatus then tells the
 * outcome. Made without one (0), they block until the master's real-time thread has done the
 * work and return its result. Time-out and defaults can be changed only while the watchdog is
 * neither attaching nor attached (0x803F). Loading a new configuration destroys every watchdog
 * that is detached. Without a started library every export answers 0x8044. */
#ifndef TARN_WATCHDOG_H
#define TARN_WATCHDOG_H

#include "tarn/tarn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A detached watchdog of the master, with time-out 0. 0x8015 without out pointer; 0x8047 for a
 * handle that names no master or sync queue. */
TARN_API TARN_RESULT TarnWatchdogCreate(TARN_HANDLE master, uint32_t flags, TARN_HANDLE sync_queue,
                                        TARN_HANDLE* watchdog);
/* Gives a detached watchdog back; 0x803F unless detached. */
TARN_API TARN_RESULT TarnWatchdogDestroy(TARN_HANDLE watchdog);
TARN_API TARN_RESULT TarnWatchdogSetTimeout(TARN_HANDLE watchdog, uint32_t milliseconds);
/* The watchdog's own default of bit_size bits from bit_offset: a later range wins where two
 * overlap. 0x8015 for a null data or mask; 0x8002 for a size of 0 or area flags without 4 and 8. */
TARN_API TARN_RESULT TarnWatchdogSetDefaultValue(TARN_HANDLE watchdog, uint32_t area_flags,
                                                 uint32_t bit_offset, uint32_t bit_size,
                                                 const void* data, const void* mask);
/* The range has no own default any more: its bits take the ENI's at the next attach. */
TARN_API TARN_RESULT TarnWatchdogClearDefaultValue(TARN_HANDLE watchdog, uint32_t area_flags,
                                                   uint32_t bit_offset, uint32_t bit_size);
/* As Clear, and the storage of the range is given back. */
TARN_API TARN_RESULT TarnWatchdogResetDefaultValue(TARN_HANDLE watchdog, uint32_t area_flags,
                                                   uint32_t bit_offset, uint32_t bit_size);
/* Attaches the two area clients of a process-image client (flags are kept with them); 0 and
 * nothing done when both are attached already; 0x8047 for a client not attached to the image. */
TARN_API TARN_RESULT TarnWatchdogAttachPIClient(TARN_HANDLE watchdog, TARN_HANDLE pi_client,
                                                uint32_t flags);
/* Takes every attachment out of force; 0 at once for a detached watchdog. */
TARN_API TARN_RESULT TarnWatchdogDetach(TARN_HANDLE watchdog);
/* Re-arms the watchdog; 0 at once for a detached watchdog. */
TARN_API TARN_RESULT TarnWatchdogReset(TARN_HANDLE watchdog);
/* The state bits and the result of the last attach, detach or reset that finished. */
TARN_API TARN_RESULT TarnWatchdogGetStatus(TARN_HANDLE watchdog, uint32_t* state, uint32_t* result);

#ifdef __cplusplus
}
#endif

#endif
