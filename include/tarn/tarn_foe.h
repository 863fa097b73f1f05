/* File access over EtherCAT (FoE) of a master's slaves. Pure C.
 *
 * The file functions keep one open file per slave (its configuration index): TarnFoEOpen opens it
 * for reading (TARN_FOE_READ) or writing (TARN_FOE_WRITE), with the slave's FoE password as the
 * slave expects it (0 when it asks none); TarnFoERead returns as soon as data are there (at most
 * *length bytes, *length set to what was read) and 0 with *length 0 at the end of the file;
 * TarnFoEWrite takes what fits now (*length set to it; write the rest with further calls);
 * TarnFoEClose ends a write (the last data and its acknowledge) and the file. They block while the
 * slave works, without holding the master lock, each wait bounded by the FoE mailbox time-out
 * ("mailbox.foe.defaulttimeoutms"; a slave that keeps answering busy does not extend it); opened
 * with TARN_FOE_NONBLOCKING they return 9 instead of waiting. A slave's FoE error ends the
 * transfer with 0x8621 and releases the file; an error of the request releases it too.
 * Files are also read and written in BOOT, where only FoE passes the mailbox.
 *
 * The request functions make a bare FoE request (a mailbox request handle, driven and destroyed
 * with the functions of tarn/tarn_mailbox.h) on the application's sync queue: a read request's
 * answer is the file; a write request takes the file as its data, the end marked by the last
 * chunk. A request that ends with 0x8621 carries the slave's FoE error code as its error data,
 * which TarnMailboxFoEResponseExtractErrorCode gives. */
#ifndef TARN_FOE_H
#define TARN_FOE_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Open flags: exactly one of read and write, optionally non-blocking. */
#define TARN_FOE_READ 0x1u
#define TARN_FOE_WRITE 0x2u
#define TARN_FOE_NONBLOCKING 0x4u

/* 0x803F a file already open for the slave, 0x8002 bad flags or a name too long for one
 * request, 0x8015 a null name. */
TARN_API TARN_RESULT TarnFoEOpen(TARN_HANDLE master, uint16_t slave, const char* name,
                                 uint32_t password, uint32_t flags);
/* 0x8002 no file open for the slave, 0x8015 null pointers, 0x8002 *length 0. */
TARN_API TARN_RESULT TarnFoERead(TARN_HANDLE master, uint16_t slave, void* buffer,
                                 uint32_t* length);
TARN_API TARN_RESULT TarnFoEWrite(TARN_HANDLE master, uint16_t slave, const void* buffer,
                                  uint32_t* length);
TARN_API TARN_RESULT TarnFoEClose(TARN_HANDLE master, uint16_t slave);

/* A read (write) request of the file at the station address, made on the sync queue of the
 * application's (0x8047 for a handle that is none; 0x8015 for a null name or out). */
TARN_API TARN_RESULT TarnMailboxFoEReadRequestCreate(TARN_HANDLE master, uint16_t station_address,
                                                     uint32_t password, const char* name,
                                                     TARN_HANDLE queue, TARN_HANDLE* request);
TARN_API TARN_RESULT TarnMailboxFoEWriteRequestCreate(TARN_HANDLE master, uint16_t station_address,
                                                      uint32_t password, const char* name,
                                                      TARN_HANDLE queue, TARN_HANDLE* request);
/* The FoE error code of the error data of a request that ended with 0x8621: 0x8015 null
 * pointers, 0x803B fewer than 4 bytes. */
TARN_API TARN_RESULT TarnMailboxFoEResponseExtractErrorCode(TARN_HANDLE master, const void* data,
                                                            uint32_t length, uint32_t* code);

#ifdef __cplusplus
}
#endif

#endif /* TARN_FOE_H */
