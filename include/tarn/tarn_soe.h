/* SoE (servo drive profile over EtherCAT) requests of a master's drives. Pure C.
 *
 * A request is a mailbox request (tarn/tarn_mailbox.h) made on a sync queue of the
 * application's and driven with the generic mailbox-request functions: write its data (a write's
 * value, exactly the total length given at its creation; none for a read), run the queue, read its
 * answer. The answer of a read is the element flags byte of the drive's answer followed by the
 * value (all fragments of it); that of a write its element flags byte. A drive that answers with
 * the Error bit ends the request with state 0x8621 and its 2-byte SoE error code as error data.
 * The extractors below take these answers apart.
 *
 * A slave is named by its station address; the drive number (0 to 7) addresses one drive of a
 * slave that holds several. Element flags: 0x01 data state, 0x02 name, 0x04 attribute, 0x08 unit,
 * 0x10 minimum, 0x20 maximum, 0x40 value, 0x80 default value.
 *
 * No function returns a buffer the library owns: every buffer is the caller's. */
#ifndef TARN_SOE_H
#define TARN_SOE_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A write's total length that leaves the length open: the value is streamed until the last chunk
 * of the request's data (for values of 64 KiB and more). */
#define TARN_SOE_STREAMED_LENGTH 0xFFFFu

/* The SoE read of elements of the IDN from the drive: 0x8002 for a drive number above 7 (nothing
 * made), 0x8047 when queue names no sync queue, 0x8015 for a null out (checked first). */
TARN_API TARN_RESULT TarnMailboxSoEReadRequestCreate(TARN_HANDLE master, uint16_t station_address,
                                                     uint8_t drive_number, uint8_t element_flags,
                                                     uint16_t idn, TARN_HANDLE queue,
                                                     TARN_HANDLE* request);
/* The SoE write of total_length bytes (written into the request afterwards), sent in as many
 * fragments as the slave's mailbox needs; TARN_SOE_STREAMED_LENGTH streams. Errors as above. */
TARN_API TARN_RESULT TarnMailboxSoEWriteRequestCreate(TARN_HANDLE master, uint16_t station_address,
                                                      uint8_t drive_number, uint8_t element_flags,
                                                      uint16_t idn, uint16_t total_length,
                                                      TARN_HANDLE queue, TARN_HANDLE* request);
/* The abort of a write that the drive holds (the write request with the Error bit set); its data,
 * if any, are written as a write's. Errors as above. */
TARN_API TARN_RESULT TarnMailboxSoEAbortRequestCreate(TARN_HANDLE master, uint16_t station_address,
                                                      uint8_t drive_number, uint8_t element_flags,
                                                      uint16_t idn, TARN_HANDLE queue,
                                                      TARN_HANDLE* request);

/* The value of an answer (its bytes behind the flags byte): min(length - 1, size) bytes into
 * buffer (or none with a null buffer) and length - 1 into *value_length (when not null). 0x8015
 * for null data, 0x803B for an answer without its flags byte. */
TARN_API TARN_RESULT TarnMailboxSoEResponseExtractData(TARN_HANDLE master, const void* data,
                                                       uint32_t length, void* buffer, uint32_t size,
                                                       uint32_t* value_length);
/* The element flags byte of an answer: 0x8015 for a null pointer, 0x803B for length 0. */
TARN_API TARN_RESULT TarnMailboxSoEResponseExtractElementFlags(TARN_HANDLE master, const void* data,
                                                               uint32_t length,
                                                               uint8_t* element_flags);
/* The SoE error code of error data: 0x8015 for a null pointer, 0x803B for fewer than 2 bytes. */
TARN_API TARN_RESULT TarnMailboxSoEResponseExtractErrorCode(TARN_HANDLE master, const void* data,
                                                            uint32_t length, uint16_t* error_code);

#ifdef __cplusplus
}
#endif

#endif /* TARN_SOE_H */
