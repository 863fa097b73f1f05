/* The data logger: every EtherCAT frame a master sends and every answer it gets, copied into a
 * buffer of the caller's as a ring of fixed slots with a time stamp, the direction and the
 * channel, for a consumer (the remote-access server) that drains it into log files; and the log
 * file that consumer wrote, read back in pieces from the master's folder. Pure C.
 *
 * A slot of TARN_DATALOGGER_SLOT_BYTES at offset o of the buffer is used only when o + that size
 * is less than the buffer's size; the writer goes back to offset 0 otherwise. Little-endian, from
 * the slot's start: u64 time stamp (0 marks a free slot), u16 length (frame bytes + 4), the
 * frame's bytes (at most 1500), a 0 byte, the direction (0 sent, 1 received), u16 the channel.
 * The writer writes a slot's time stamp last and clears the time stamp of the slot after it; the
 * consumer takes the slots in order and sets the time stamp of each slot it has taken to 0. The
 * time stamps are written and cleared as whole 8-byte words when the buffer is 8-byte aligned. */
#ifndef TARN_DATALOGGER_H
#define TARN_DATALOGGER_H

#include "tarn/tarn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TARN_DATALOGGER_SLOT_BYTES 1528u
#define TARN_DATALOGGER_FRAME_BYTES 1500u
/* The smallest buffer a start takes: one slot and the time stamp of the next. */
#define TARN_DATALOGGER_MIN_BUFFER (TARN_DATALOGGER_SLOT_BYTES + 8u)
/* The log file's name in the master's folder, with its terminator: 13 bytes. */
#define TARN_DATALOGGER_FILE_NAME "logmqor.qlog"

/* Starts logging into the caller's buffer, which must stay valid and unmoved until the stop has
 * completed; with counter_stamps the time stamps are the master's
 * "Master.Runtime.TimestampCounter", else the local time in ns. 0x8015 null buffer, 0x8002 a size
 * below TARN_DATALOGGER_MIN_BUFFER, 0x803F while a start or stop is under way, 0x8045 while
 * logging. */
TARN_API TARN_RESULT TarnStartDataLogging(TARN_HANDLE master, void* buffer, uint32_t size,
                                          uint8_t counter_stamps);
/* Stops logging; the buffer is the caller's again once it returns. 0x8045 when not logging. */
TARN_API TARN_RESULT TarnStopDataLogging(TARN_HANDLE master);
/* 1 while logging; 0x803F while a start or stop is under way. */
TARN_API TARN_RESULT TarnIsDataLoggingStarted(TARN_HANDLE master, uint8_t* started);
/* The log file's name: without a buffer *size becomes 15; else at most *size - 1 characters and
 * a terminator, *size = min(*size, 15). 0x8015 null size, 0x8002 size 0. */
TARN_API TARN_RESULT TarnGetMasterLoggedFileName(TARN_HANDLE master, char* buffer, uint16_t* size);
/* Reads up to *length bytes of the log file in the master's folder from position on: *length the
 * bytes read, *end 1 when none were. 0x8002 null arguments, 0x8050 no folder (or one too long),
 * 0x8005 no file, 0x8052 positioning or reading failed. */
TARN_API TARN_RESULT TarnDownloadLogFileAsByteArray(TARN_HANDLE master, uint8_t* buffer,
                                                    uint32_t* length, uint32_t position,
                                                    uint8_t* end);

#ifdef __cplusplus
}
#endif

#endif
