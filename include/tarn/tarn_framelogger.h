/* The frame logger: a log, per master, of every transfer that carries a command list, from the
 * moment the frame scheduler dispatches it to the moment it completes, with the time stamps of its
 * stages. Pure C.
 *
 * The log is a ring that records until it is full; a full ring records nothing more until
 * records have been read, and the oldest records are never overwritten. Records are read in the
 * order the transfers were dispatched, and only once their transfer has finished. */
#ifndef TARN_FRAMELOGGER_H
#define TARN_FRAMELOGGER_H

#include "tarn/tarn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One record as TarnGetLastFrames copies it: 74 bytes, little-endian, without padding. Times are
 * nanoseconds since the log was switched on; a stage not reached holds its initial value. */
#pragma pack(push, 1)
typedef struct TARN_FRAMELOG_RECORD {
    uint32_t sequence;           /* counts the logged transfers from 0 */
    uint16_t kind;               /* 0: a frame of the process-image update; 1: any other transfer */
    uint64_t time_sent;          /* the scheduler sent its frame (0: not yet) */
    uint64_t time_dispatched;    /* the scheduler dispatched it */
    uint64_t time_transmit;      /* the router handed its frame to a channel (0: not yet) */
    uint16_t transmit_channel;   /* that channel's index (0xFFFF: none) */
    uint16_t transmit_size;      /* size of its command or command list */
    uint32_t transmit_result;    /* the channel's result (7 until transmitted) */
    uint64_t time_received;      /* its answer came back (0: not yet) */
    uint16_t receive_channel;    /* on this channel (0xFFFF: none) */
    uint16_t receive_size;       /* with this many bytes */
    uint32_t receive_result;     /* 0x8011 while transmitted and not answered, 0 once answered */
    uint64_t answer_time;        /* time spent copying the answer */
    uint32_t reserved;           /* 0xFFFFFFFF */
    uint64_t time_last_transmit; /* the last transmit event */
} TARN_FRAMELOG_RECORD;
#pragma pack(pop)

#define TARN_FRAMELOG_RECORD_SIZE 74u
#define TARN_FRAMELOG_DEFAULT_CAPACITY 256u
/* flags of TarnEnableFrameLogger: switch off whatever log is on, without the id check */
#define TARN_FRAMELOG_FLAG_ANY_LOG 0x0001u

/* Switches the master's frame logger on (enable 1) or off (enable 0) and returns when the switch
 * has taken effect. On: capacity records (0: TARN_FRAMELOG_DEFAULT_CAPACITY), and *log_id receives
 * the new log's id. Off: *log_id names the log to switch off, unless flags holds
 * TARN_FRAMELOG_FLAG_ANY_LOG. 0x803F when the logger is already so, or a switch or read is under
 * way; 0x8002 for a wrong log id, for TARN_FRAMELOG_FLAG_ANY_LOG when switching on, or for a null
 * log_id; 0x8001 without memory for the log. */
TARN_API TARN_RESULT TarnEnableFrameLogger(TARN_HANDLE master, uint8_t enable, uint16_t flags,
                                           uint32_t capacity, uint32_t* log_id);

/* *enabled becomes 1 while the frame logger is on. 0x8002 for a null pointer; 0x803F while a
 * switch or read is under way (*enabled is written all the same). */
TARN_API TARN_RESULT TarnFrameLoggerIsEnabled(TARN_HANDLE master, uint8_t* enabled);

/* Copies up to maximum finished records, oldest first, into buffer (room for maximum records of
 * TARN_FRAMELOG_RECORD_SIZE bytes) and removes them from the log; *count receives the number
 * copied. 0 with at least one record; 2 when no record was there; 9 when the oldest transfer has
 * not finished yet (nothing is copied, even if later ones have). 0x8045 while the logger is off;
 * 0x8002 for maximum 0 or a null pointer; 0x803F while a switch or read is under way. */
TARN_API TARN_RESULT TarnGetLastFrames(TARN_HANDLE master, uint32_t maximum, uint32_t* count,
                                       void* buffer);

#ifdef __cplusplus
}
#endif

#endif /* TARN_FRAMELOGGER_H */
