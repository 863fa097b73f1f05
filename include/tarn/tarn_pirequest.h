/* One-shot process-image requests: read or write a range of a master's inputs or outputs area
 * once, outside the cyclic exchange, on a consistent image. Pure C.
 *
 * Area flags: 4 inputs or 8 outputs (the create exports add read or write themselves; a flag
 * word with both areas, or none, gives 0x8002). A request has run when its create export returns;
 * its status is then 2 and its own result tells whether it could touch the range (0x850A for a
 * range outside the process image, 0x850B for a write that meets a writer of the same priority).
 * A request stays until TarnPIRequestDestroy; a master keeps at most
 * "processimage.maxrequestcount" requests alive (0x8001 beyond). A sync queue (a handle of
 * TarnSyncQueueCreate, or 0 for none) receives a word when the request has ended, and the create
 * export then returns 7. Without a started library every export answers 0x8044. */
#ifndef TARN_PIREQUEST_H
#define TARN_PIREQUEST_H

#include "tarn/tarn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads byte_count bytes from byte_offset. */
TARN_API TARN_RESULT TarnPIRequestReadCreate(TARN_HANDLE master, uint32_t area_flags,
                                             uint32_t byte_count, uint32_t byte_offset,
                                             TARN_HANDLE sync_queue, TARN_HANDLE* request);
/* Writes byte_count bytes of data at byte_offset; with a mask only the bits it sets. */
TARN_API TARN_RESULT TarnPIRequestWriteCreate(TARN_HANDLE master, uint32_t area_flags,
                                              uint32_t byte_count, uint32_t byte_offset,
                                              const void* data, const void* mask,
                                              TARN_HANDLE sync_queue, TARN_HANDLE* request);
/* Reads exactly the bits of a process-image variable (its id). */
TARN_API TARN_RESULT TarnPIRequestVariableReadCreate(TARN_HANDLE master, uint32_t reserved,
                                                     uint32_t variable_id, TARN_HANDLE sync_queue,
                                                     TARN_HANDLE* request);
/* Writes exactly the bits of a variable; data_length must be the number of bytes its bits touch
 * (0x8027 otherwise). */
TARN_API TARN_RESULT TarnPIRequestVariableWriteCreate(TARN_HANDLE master, uint32_t reserved,
                                                      uint32_t variable_id, uint32_t data_length,
                                                      const void* data, TARN_HANDLE sync_queue,
                                                      TARN_HANDLE* request);
/* Status 1 running, 2 done, and the request's own result. */
TARN_API TARN_RESULT TarnPIRequestGetStatus(TARN_HANDLE request, uint32_t* status,
                                            TARN_RESULT* result);
/* Copies up to length bytes of a finished read (under the mask when one is given); the first
 * byte holds the range's first bit. 1 when length is not the request's byte count. */
TARN_API TARN_RESULT TarnPIRequestGetData(TARN_HANDLE request, void* destination, const void* mask,
                                          uint32_t length, uint32_t* copied);
TARN_API TARN_RESULT TarnPIRequestDestroy(TARN_HANDLE request);

#ifdef __cplusplus
}
#endif

#endif
