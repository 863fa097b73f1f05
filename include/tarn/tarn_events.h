/* Events of a master: generating the application's own events and the texts of event codes.
 * Pure C. */
#ifndef TARN_EVENTS_H
#define TARN_EVENTS_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An event: its code (severity bits 28-31, cache bit 27, module number bits 16-26, message index
 * bits 0-15) and three parameters. */
typedef struct TARN_EVENT {
    uint32_t code;
    uint32_t p1;
    uint32_t p2;
    uint32_t p3;
} TARN_EVENT;

/* Raises an application event on the master: its module number (bits 16-26) must be 0x6FF, else
 * 0x8002. 0x8047 for a handle that names no master, 0x8044 while the library is not started. */
TARN_API TARN_RESULT TarnMasterEventGenerate(TARN_HANDLE master, uint32_t code, uint32_t p1,
                                             uint32_t p2, uint32_t p3);

/* Writes the text of the event, at most size characters (terminated when there is room), into
 * the buffer and its length into *length. The master argument is not used: the texts are the
 * library's. 0x8015 for a null length, 0x8002 when no module knows the code, 0x8044 while the
 * library is not started. */
TARN_API TARN_RESULT TarnMasterEventGetEventDescription(TARN_HANDLE master, const TARN_EVENT* event,
                                                        char* buffer, uint32_t size,
                                                        uint32_t* length);

#ifdef __cplusplus
}
#endif

#endif /* TARN_EVENTS_H */
