/* Vendor-specific packets over EtherCAT (VoE, mailbox type 15) of a master's slaves. Pure C.
 *
 * A VoE packet is a vendor id and a vendor type followed by at most 1474 data bytes. Three ways:
 * TarnMailboxVoERequestCreate makes a bare request (a mailbox request handle, driven and
 * destroyed with the functions of tarn/tarn_mailbox.h) whose packet already holds the VoE header;
 * its outgoing data are the packet's data, sent in one mailbox frame. TarnMasterVoEAddWriteData
 * hands one packet to the master, which sends it on its own: with a callback registered for the
 * slave (TarnMasterVoESetCallBackHandler) it returns 7 and the callback later gets the outcome
 * (kind 1, the write's result: 0x8621 for a mailbox error reply, 0x8638 for a packet larger than
 * the slave's mailbox), without one it returns 0 and nothing is reported. Packets that a slave
 * sends on its own are published in the inputs "Master.Mailbox.VoE.Input.PacketNumber",
 * ".SlaveAddress", ".VendorID", ".VendorType", ".DataLength" and ".Data" (PacketNumber counts
 * every published packet from 1 after each configuration load) and handed to the slave's
 * callback (kind 0). A packet of no more than the VoE header is taken and not published.
 *
 * Callbacks run on a thread of the master's own, one after another, never with the master lock
 * held; the report and its data are valid during the call only. */
#ifndef TARN_VOE_H
#define TARN_VOE_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TARN_VOE_DATA_MAX 1474u

/* Report kinds. */
#define TARN_VOE_REPORT_RECEIVED 0u
#define TARN_VOE_REPORT_WRITTEN 1u

#pragma pack(push, 1)
typedef struct TARN_VOE_REPORT {
    uint16_t station_address;
    uint32_t vendor_id;
    uint16_t vendor_type;
    uint32_t user_value; /* 0 for received packets */
    uint32_t kind;       /* TARN_VOE_REPORT_RECEIVED or TARN_VOE_REPORT_WRITTEN */
    uint16_t length;     /* data bytes after the VoE header; for a write the length queued */
    const void* data;
    uint32_t result; /* the write's result; 0 for received packets */
} TARN_VOE_REPORT;
#pragma pack(pop)

typedef void (*TARN_VOE_CALLBACK_HANDLER)(const TARN_VOE_REPORT* report);

/* A request for the slave at the station address on the application's sync queue: 0x8002 for
 * address or vendor id 0, 0x8047 for a queue handle that is none, 0x8015 for a null out. */
TARN_API TARN_RESULT TarnMailboxVoERequestCreate(TARN_HANDLE master, uint16_t station_address,
                                                 uint32_t vendor_id, uint16_t vendor_type,
                                                 TARN_HANDLE queue, TARN_HANDLE* request);
/* Queues one packet: 7 when the slave has a callback, else 0; 0x8002 for address or vendor id 0,
 * null data with a length or more than 1474 bytes, 0x8150 for a slave without VoE, 0x800A for
 * no such slave. A time-out of 0 is the VoE mailbox time-out ("mailbox.voe.defaulttimeoutms"). */
TARN_API TARN_RESULT TarnMasterVoEAddWriteData(TARN_HANDLE master, uint16_t station_address,
                                               uint32_t vendor_id, uint16_t vendor_type,
                                               uint32_t user_value, uint16_t length,
                                               const void* data, uint32_t timeout_ms);
/* The slave's callback (null takes it away): 0x8002 for address 0, 0x8150 for a slave without
 * VoE, 0x800A for no such slave. */
TARN_API TARN_RESULT TarnMasterVoESetCallBackHandler(TARN_HANDLE master, uint16_t station_address,
                                                     TARN_VOE_CALLBACK_HANDLER callback);

#ifdef __cplusplus
}
#endif

#endif /* TARN_VOE_H */
