/* The process-image logger: samples of chosen bit ranges of a master's process image, kept in a
 * ring and fetched in batches. Pure C.
 *
 * A logger reads: map the ranges into its sample (TarnPiLoggerMapCustom: a range of the inputs,
 * area 4, or the outputs, area 8, placed at a bit of the sample whose place in its byte is the
 * range's), choose what makes a sample (event filters, writes of image bits, or else each
 * flush), attach, and fetch the samples with TarnPiLoggerFlushData, oldest first; the ring holds
 * the newest TarnPiLoggerSetOutputPoolSize samples ("tarnpilogger.outputpoolsize", 16384 by
 * default) and drops the oldest when it is full. Detach before destroying.
 *
 * Created with a sync queue of the application's, the operations (map, attach event, write-event
 * offset, attach, detach, flush) answer 7 and complete when the application runs that queue; the
 * state and the result are then read with TarnPiLoggerGetStatus, and the buffers of a flush must
 * stay valid until then. Without a queue each waits for its operation and returns its result.
 *
 * State bits: 0x8 idle, 0x1 attaching, 0x2 attached, 0x4 detaching, 0x10 maps pending, 0x20 a map
 * finished, 0x40 a map failed, 0x80 mapped, 0x1000 a flush finished; reading the status clears
 * 0x20, 0x40, 0x1000 and the result.
 *
 * Results: 0x8047 for a handle that is not a logger (or a master); 0x803F for an operation the
 * state does not allow (attached: no map, filter or write-event offset; not idle: no destroy);
 * 0x8045 for a pool size or flush the state does not allow; 0x8041 for a detach of a logger that
 * is not attached; 0x8027 for an attach before a map has completed; 0x8002 for a client flag 1
 * (writer), area flags other than 4 or 8, offsets of different places in their bytes, a pool
 * size of 0 or a buffer without the written pointer; 0x8004 on the polled platform. */
#ifndef TARN_PILOGGER_H
#define TARN_PILOGGER_H

#include "tarn/tarn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

TARN_API TARN_RESULT TarnPiLoggerCreate(TARN_HANDLE master, uint32_t client_flags,
                                        TARN_HANDLE sync_queue, TARN_HANDLE* logger);
TARN_API TARN_RESULT TarnPiLoggerDestroy(TARN_HANDLE logger);
TARN_API TARN_RESULT TarnPiLoggerSetInputPoolSize(TARN_HANDLE logger, uint32_t records);
TARN_API TARN_RESULT TarnPiLoggerMapCustom(TARN_HANDLE logger, uint32_t bit_offset,
                                           uint32_t bit_size, uint32_t buffer_bit_offset,
                                           uint32_t area_flags);
TARN_API TARN_RESULT TarnPiLoggerAttachEvent(TARN_HANDLE logger, uint32_t event_code,
                                             uint32_t mask);
TARN_API TARN_RESULT TarnPiLoggerSetWriteEventOffset(TARN_HANDLE logger, uint32_t area_flags,
                                                     uint32_t bit_offset);
TARN_API TARN_RESULT TarnPiLoggerGetDeliveryBufferSize(TARN_HANDLE logger, uint32_t* bytes);
TARN_API TARN_RESULT TarnPiLoggerSetOutputPoolSize(TARN_HANDLE logger, uint32_t samples);
TARN_API TARN_RESULT TarnPiLoggerAttach(TARN_HANDLE logger);
TARN_API TARN_RESULT TarnPiLoggerDetach(TARN_HANDLE logger);
/* Copies up to buffer_size / (sample bytes) samples, oldest first, and writes the bytes copied;
 * with a last-value buffer, first the sample before them (zeros at first), and the newest copied
 * becomes the next one's. */
TARN_API TARN_RESULT TarnPiLoggerFlushData(TARN_HANDLE logger, void* last_value,
                                           uint32_t last_value_size, void* buffer,
                                           uint32_t buffer_size, uint32_t* written);
TARN_API TARN_RESULT TarnPiLoggerGetStatus(TARN_HANDLE logger, uint32_t* state,
                                           TARN_RESULT* result);

#ifdef __cplusplus
}
#endif

#endif
