/* ADS over EtherCAT (AoE, mailbox type 1) of a master's slaves. Pure C.
 *
 * An AoE command goes to a slave's AoE server, known by its NetId and port; the answer comes back
 * to the source NetId and port given. The request functions make a bare request (a mailbox
 * request handle, driven and destroyed with the functions of tarn/tarn_mailbox.h) on the
 * application's sync queue: a Read request starts with a write of no bytes that marks the last
 * chunk, the writing commands take their write data (exactly the write length given) as the
 * request's data. Header and data that do not fit the slave's mailbox go as a chain of fragments.
 * The answer holds the command's data: the result word, for Read and ReadWrite also the length
 * word and the data (TarnMailboxAoEResponseExtractResult,
 * TarnMailboxAoEReadResponseExtractDataInfo). An answer with an AoE error code ends the request
 * with state 0x8621; its error data are the 4-byte error code.
 *
 * TarnAoECommandAdd runs one command of a TARN_AOE_COMMAND record: it returns 7 with *status 7,
 * and the command runs while the caller waits for the record's event (TarnWaitEvent), which is
 * signalled when *status holds the outcome: 0 when the slave answered, 0x8300 when it answered
 * with an AoE error code (then in *error_code), else the error (0x8018 for no answer in time). */
#ifndef TARN_AOE_H
#define TARN_AOE_H

#include "tarn/tarn_syncobj.h"
#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TARN_AOE_NETID {
    uint8_t b[6];
} TARN_AOE_NETID;

/* Commands. */
#define TARN_AOE_READ 2u
#define TARN_AOE_WRITE 3u
#define TARN_AOE_WRITE_CONTROL 5u
#define TARN_AOE_READ_WRITE 9u

#pragma pack(push, 1)
typedef struct TARN_AOE_COMMAND {
    TARN_AOE_NETID* target_netid;
    uint16_t target_port;
    TARN_AOE_NETID* source_netid;
    uint16_t source_port;
    uint32_t command;      /* TARN_AOE_READ, _WRITE, _WRITE_CONTROL or _READ_WRITE */
    uint32_t index_group;  /* WriteControl: the AoE state in the low 16 bits */
    uint32_t index_offset; /* WriteControl: the device state in the low 16 bits */
    uint32_t* read_length; /* in: bytes to read (Read, ReadWrite); out: the answer's length word */
    uint32_t write_length;
    void* data;           /* the write data; receives the read data */
    uint32_t* error_code; /* or null: the AoE error code of an error answer, else 0 */
    uint32_t* result;     /* or null: the answer's result word */
    uint32_t timeout;     /* ms; 0 the AoE mailbox time-out ("mailbox.aoe.defaulttimeoutms") */
    TARN_RESULT* status;  /* 7 while the command runs, then its outcome */
    TARN_WAIT_EVENT_HANDLE event; /* made with TarnCreateEvent, signalled at the end */
} TARN_AOE_COMMAND;
#pragma pack(pop)

/* The request functions: 0x8047 for a queue handle that is none, 0x8015 for a null out. */
TARN_API TARN_RESULT TarnMailboxAoEReadRequestCreate(
    TARN_HANDLE master, uint16_t station_address, TARN_AOE_NETID target_netid, uint16_t target_port,
    TARN_AOE_NETID source_netid, uint16_t source_port, uint32_t index_group, uint32_t index_offset,
    uint32_t read_length, TARN_HANDLE queue, TARN_HANDLE* request);
TARN_API TARN_RESULT TarnMailboxAoEWriteRequestCreate(
    TARN_HANDLE master, uint16_t station_address, TARN_AOE_NETID target_netid, uint16_t target_port,
    TARN_AOE_NETID source_netid, uint16_t source_port, uint32_t index_group, uint32_t index_offset,
    uint32_t write_length, TARN_HANDLE queue, TARN_HANDLE* request);
TARN_API TARN_RESULT TarnMailboxAoEWriteControlRequestCreate(
    TARN_HANDLE master, uint16_t station_address, TARN_AOE_NETID target_netid, uint16_t target_port,
    TARN_AOE_NETID source_netid, uint16_t source_port, uint16_t aoe_state, uint16_t device_state,
    uint32_t write_length, TARN_HANDLE queue, TARN_HANDLE* request);
TARN_API TARN_RESULT TarnMailboxAoEReadWriteRequestCreate(
    TARN_HANDLE master, uint16_t station_address, TARN_AOE_NETID target_netid, uint16_t target_port,
    TARN_AOE_NETID source_netid, uint16_t source_port, uint32_t index_group, uint32_t index_offset,
    uint32_t read_length, uint32_t write_length, TARN_HANDLE queue, TARN_HANDLE* request);
/* The result word of an answer: 0x8015 null pointers, 0x803B fewer than 4 bytes. */
TARN_API TARN_RESULT TarnMailboxAoEResponseExtractResult(TARN_HANDLE master, const void* data,
                                                         uint32_t length, uint32_t* result);
/* A read answer's data: up to size bytes of them into buffer (when given) and the length word
 * into *data_length (when given); 0x8015 null data, 0x803B fewer than 8 bytes. */
TARN_API TARN_RESULT TarnMailboxAoEReadResponseExtractDataInfo(TARN_HANDLE master, const void* data,
                                                               uint32_t length, void* buffer,
                                                               uint32_t size,
                                                               uint32_t* data_length);
/* Starts the command on the slave of that configuration index: 7; 0x8002 for a record that
 * lacks what its command needs or a command other than the four; 0x8303 for a slave without AoE,
 * 0x800A for no such slave. */
TARN_API TARN_RESULT TarnAoECommandAdd(TARN_HANDLE master, uint16_t slave,
                                       TARN_AOE_COMMAND* command);

#ifdef __cplusplus
}
#endif

#endif /* TARN_AOE_H */
