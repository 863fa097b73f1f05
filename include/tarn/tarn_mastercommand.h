/* Master commands: EtherCAT datagrams that the application builds itself. Pure C.
 *
 * A command object holds one datagram: its command type (0 NOP to 13 ARMW), its 32-bit address
 * (position or station address in the low 16 bits and the register offset in the high 16 bits,
 * or a logical address) and its data length (1 to 1486). Its sent side is the datagram header
 * built at creation, the data (zeroed) and a working counter that stays with the object; its
 * answered side is the header, the data (only with TARN_MCMD_FLAG_RECEIVE_BUFFER) and the
 * working counter of the datagram that came back.
 *
 * An array of commands is sent in frames: a frame is a run of consecutive commands that ends
 * with a command flagged TARN_MCMD_FLAG_FRAME_END, and the last command of every send gains that
 * flag for good. A frame holds at most 1514 bytes: 16 of frame header and, per datagram, 12 and
 * its data. Every command of a frame reports that frame's outcome through
 * TarnMasterCommandGetResult; the working counters are per command.
 *
 * The objects belong to the master; each lives from Create to Destroy (or until the master is
 * freed) and can be sent any number of times, one send at a time. While its frame is on the way,
 * reading the answered side, writing either side, reading the result and destroying it answer
 * 0x803F. Every function takes the master's handle first and answers 0x8044 while the library is
 * not started and 0x8047 for a handle that names no master, or no command of that master. */
#ifndef TARN_MASTERCOMMAND_H
#define TARN_MASTERCOMMAND_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creation flags. */
#define TARN_MCMD_FLAG_RECEIVE_BUFFER 2u /* keep the answered data */
#define TARN_MCMD_FLAG_FRAME_END 4u      /* the command ends its frame */

/* Data selector: one side OR one part. */
#define TARN_MCMD_RECEIVED 1u /* the answered side */
#define TARN_MCMD_SENT 2u     /* the sent side */
#define TARN_MCMD_HEADER 4u   /* the 10-byte datagram header */
#define TARN_MCMD_DATA 8u     /* the data, data length bytes */
#define TARN_MCMD_WKC 16u     /* the working counter, 2 bytes little-endian as in the frame */

/* Creates a command and writes its handle. 0x8015 for a null handle pointer; 0x8002 for a type
 * above 13 or a length of 0 or above 1486; 0x8001 without memory. Other flag bits are kept and
 * have no effect. */
TARN_API TARN_RESULT TarnMasterCommandCreate(TARN_HANDLE master, uint32_t address,
                                             uint8_t command_type, uint16_t data_length,
                                             uint32_t flags, TARN_HANDLE* command);

/* Destroys a command; 0x803F while its frame is on the way. */
TARN_API TARN_RESULT TarnMasterCommandDestroy(TARN_HANDLE master, TARN_HANDLE command);

/* Copies one part into the caller's buffer. With a null buffer only the part's size is written
 * to *length; a *length below the size gives 0x8027 and the size in *length. 0x8015 for a null
 * length pointer; 0x8002 for a selector that names not exactly one side and one part, and for
 * the answered data of a command made without TARN_MCMD_FLAG_RECEIVE_BUFFER. */
TARN_API TARN_RESULT TarnMasterCommandGetData(TARN_HANDLE master, TARN_HANDLE command, void* buffer,
                                              uint32_t* length, uint32_t selector);

/* Copies length bytes to the start of one part (the rest stays as it was). 0x8015 for a null
 * source, 0x8002 for length 0 or a selector as above, 0x8027 for a length above the part's
 * size. The frame takes the command type and address of the sent header as it stands, also when
 * the caller rewrote them; the rest of the header on the wire is the frame's: the index byte is
 * the frame number, Len the data length, M set on every datagram but the frame's last, IRQ 0.
 * Every send rewrites Len and M of the sent header to what went on the wire. */
TARN_API TARN_RESULT TarnMasterCommandSetData(TARN_HANDLE master, TARN_HANDLE command,
                                              const void* source, uint32_t length,
                                              uint32_t selector);

/* The outcome of the frame the command travelled in last (0 before its first send). 0x8015 for
 * a null pointer. */
TARN_API TARN_RESULT TarnMasterCommandGetResult(TARN_HANDLE master, TARN_HANDLE command,
                                                TARN_RESULT* result);

/* Sends the commands and waits until every frame has returned, was lost or was aborted; 0 then,
 * also when frames failed (their outcome is each command's result). 0x8015 for a null array,
 * 0x8002 for count 0 and for a command named twice, 0x803F for a command on the way, 0x8609 for
 * a frame above 1514 bytes or above the scheduler's maximum frame size; nothing is sent then.
 * The master's other exports can be called while this one waits. 0x8004 on the polled
 * platform, where only the asynchronous send exists. */
TARN_API TARN_RESULT TarnMasterCommandsSend(TARN_HANDLE master, const TARN_HANDLE* commands,
                                            uint16_t count);

/* As TarnMasterCommandsSend, but answers 7 once the frames are queued: each finished frame then
 * reports its first command's handle into the sync queue (TarnSyncQueueWait gives 0x000A and
 * the handle). Until the queue has reported every frame the commands of the send answer 0x803F.
 * 0x8047 for a handle that names no sync queue. */
TARN_API TARN_RESULT TarnMasterCommandsSendAsync(TARN_HANDLE master, const TARN_HANDLE* commands,
                                                 uint16_t count, TARN_HANDLE queue);

#ifdef __cplusplus
}
#endif

#endif /* TARN_MASTERCOMMAND_H */
