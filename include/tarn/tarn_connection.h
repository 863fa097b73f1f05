/* A master's connection to its network adapters, and what it tells about itself. Pure C.
 *
 * A master reaches its EtherCAT segment through one adapter, or through two for cable
 * redundancy; each opened adapter is one of the master's channels. Adapter names are the packet
 * driver's ("sim:<segment file>" for a simulated segment, "sim:<file>#1" for its second port, or
 * a Linux interface name), as TarnMasterGetAdapters lists them; the 16-bit forms take UTF-16.
 * While a master is connected and not in cyclic operation it runs its offline cycle, every
 * "scheduler.offlinecycle.nanoseconds" (1 ms when 0).
 *
 * Every function runs in the caller's thread under the master's lock. The blocking ones
 * (TarnConnectMaster, TarnDisconnectMaster, and attach and detach without a queue) run the
 * master's work in the calling thread until it is done, and must not be called from a callback
 * of the library. Every buffer is the caller's. All of them answer 0x8044 without library and
 * 0x8047 for a handle that names no master. */
#ifndef TARN_CONNECTION_H
#define TARN_CONNECTION_H

#include "tarn/tarn_types.h"

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

/* Status bits of the connection in the master's status word (TarnMasterGetStatus). */
#define TARN_MASTER_STATUS_ATTACH_PENDING 0x08u
#define TARN_MASTER_STATUS_CONNECTED 0x10u /* at least one channel is open */
#define TARN_MASTER_STATUS_DETACH_PENDING 0x20u
#define TARN_MASTER_STATUS_NO_CHANNEL 0x40u

/* Connects the master to its adapter (mode 0) or, in mode 1, to both adapters for cable
 * redundancy: the primary first, then the secondary; when the secondary fails the primary is
 * detached again and the secondary's error returned. 0x8015 for a missing or empty name (the
 * secondary only in mode 1), 0x8009 when the master is connected already; the adapter's error
 * otherwise: 0x8060 when the packet driver cannot open it (no interface of that name, a segment
 * file that cannot be read, no right to raw sockets; the library's log says which), 0x8002 for a
 * name longer than the driver takes, 0x803F when another master holds it. The last argument is
 * not used. */
TARN_API TARN_RESULT TarnConnectMaster(TARN_HANDLE master, uint32_t mode, const char16_t* adapter,
                                       const char16_t* second_adapter, uint32_t reserved);
/* Detaches every channel, the last first. 0x8008 when not connected, 0x802F during cyclic
 * operation, 0x8004 on the polled platform. */
TARN_API TARN_RESULT TarnDisconnectMaster(TARN_HANDLE master);
/* Attaches one more adapter. The call answers 7 and the sync queue (TarnSyncQueueCreate), once
 * run, reports the words of the attach's steps and then the word naming the master (the word
 * that TarnMasterRefreshStatus reports on the queue) when the attach has settled; its outcome is
 * then the result stored with the master's status (TarnMasterGetStatus). 0x8047 for queue 0 or a
 * handle that is no sync queue, 0x8015 for a null name; the driver's refusal of the adapter at
 * once. */
TARN_API TARN_RESULT TarnAttachMaster(TARN_HANDLE master, const char* adapter, TARN_HANDLE queue);
TARN_API TARN_RESULT TarnAttachMasterW(TARN_HANDLE master, const char16_t* adapter,
                                       TARN_HANDLE queue);
/* Detaches the channel of an adapter, as TarnAttachMaster. */
TARN_API TARN_RESULT TarnDetachMaster(TARN_HANDLE master, const char* adapter, TARN_HANDLE queue);
TARN_API TARN_RESULT TarnDetachMasterW(TARN_HANDLE master, const char16_t* adapter,
                                       TARN_HANDLE queue);
/* The adapters the packet driver offers: their names one after another, each terminated, in the
 * buffer of *size bytes; *count names. All three pointers are required (0x8015). The 16-bit form
 * gives UTF-16 names, *size in bytes as well. */
TARN_API TARN_RESULT TarnMasterGetAdapters(TARN_HANDLE master, char* buffer, uint32_t* size,
                                           uint32_t* count);
TARN_API TARN_RESULT TarnMasterGetAdaptersW(TARN_HANDLE master, char16_t* buffer, uint32_t* size,
                                            uint32_t* count);
/* The text of the loaded ENI's "EtherCATConfig/CRC" with its terminator. A null buffer gives the
 * size needed in *size and 0; a short buffer 0x8027 and the size needed; 0x8047 while no ENI
 * declared one. */
TARN_API TARN_RESULT TarnMasterGetCRC(TARN_HANDLE master, char* buffer, uint32_t* size);
/* An XML document about the library and the master ("<root><about>...</about></root>"). *size 0
 * asks for the size to use (2048); 0x8054 when the document does not fit the buffer; on success
 * *size is the document's length. */
TARN_API TARN_RESULT TarnMasterAbout(TARN_HANDLE master, char* buffer, uint32_t* size);
/* The master's folder name, respectively its share name, into the buffer of *length
 * characters: always terminated and cut to the buffer; *length becomes the text's length + 1,
 * and 0x8027 when the buffer was shorter (length 0 and no buffer ask for that length). 0x8015
 * for a null length, or a length but no buffer. */
TARN_API TARN_RESULT TarnGetMasterFolderName(TARN_HANDLE master, char* buffer, uint16_t* length);
TARN_API TARN_RESULT TarnGetMasterFolderShareName(TARN_HANDLE master, char* buffer,
                                                  uint16_t* length);
/* The cycle time (ns) cyclic operation runs at when the application times it: it must divide
 * the configuration's base cycle time (else 0x8040); all ones takes the base cycle time (0x8040
 * when the configuration has none). 0x8004 while the process-image update is not there to say
 * the base cycle time. */
TARN_API TARN_RESULT TarnSetExternalCycleTime(TARN_HANDLE master, uint64_t cycle_time_ns);
/* Hands what the adapters received to the master now (the polled way of receiving). 0x8004 when
 * the master's router cannot do it. */
TARN_API TARN_RESULT TarnMasterProcessIncomingFrames(TARN_HANDLE master);

#ifdef __cplusplus
}
#endif

#endif /* TARN_CONNECTION_H */
