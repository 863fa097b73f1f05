/* CoE objects and emergencies of a master's slaves. Pure C.
 *
 * Asynchronous object transfers: the caller fills a TARN_COE_OBJECT, starts it with
 * TarnAddCoEObject (7 when it runs) and waits on the block's event with TarnWaitEvent, which runs
 * the transfer's end in the waiting thread and returns once the block is final: result, data and
 * *size written. The block, the buffers it names and the event stay the caller's and must live
 * until then.
 *
 * Emergencies: every emergency a CoE slave sends is raised as an information event (0x40310000 +
 * the slave's station address) and kept, with the master's local time at which it came, in a
 * queue per CoE slave of the configuration; the queue holds
 * "mailbox.coe.emergency.maxmessagescount" messages (64 by default, 0 switches the queues off)
 * and drops newer ones while it is full. */
#ifndef TARN_COE_H
#define TARN_COE_H

#include "tarn/tarn_syncobj.h"
#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Flags of a TARN_COE_OBJECT: a download or an upload, optionally with complete access (subindex
 * 0 or 1). Only 1, 2, 5 and 6 are accepted. */
#define TARN_COE_OBJECT_DOWNLOAD 0x01u
#define TARN_COE_OBJECT_UPLOAD 0x02u
#define TARN_COE_OBJECT_COMPLETE_ACCESS 0x04u

/* One SDO transfer of an object of the slave at a configuration index.
 *
 * Layout: the record is laid out for 64-bit pointers, every field on its natural boundary with
 * the padding written out, 48 bytes (offsets in the comments). Against the packed 32-bit form
 * of this record (31 bytes: size at 6 and data at 10 as 4-byte pointers, capacity 14, timeout
 * 18, reserved 22, result 23, the event a 32-bit handle at 27), size and data are 8-byte
 * pointers at 8 and 16, two padding bytes stand at 6 and three at 33, and the event is the wait
 * event itself (TarnCreateEvent) at 40. What goes on the wire is the same. */
typedef struct TARN_COE_OBJECT {
    uint16_t slave;      /*  0: the slave's configuration index */
    uint16_t index;      /*  2: object index */
    uint8_t subindex;    /*  4: subindex; 0 or 1 with complete access */
    uint8_t flags;       /*  5: TARN_COE_OBJECT_... */
    uint8_t padding0[2]; /*  6 */
    /* 8: in: the bytes to download (an upload passes 0 or null); out: the bytes received (0 when
     * the answer's buffer was handed over, below). */
    uint32_t* size;
    /* 16: the data to download, or the room for the upload's answer. An upload with data null
     * and capacity 0 is handed the answer's buffer: data then points at it and capacity is its
     * length; it is the library's memory and goes when the master is freed. */
    void* data;
    uint32_t capacity;            /* 24: room in data for what comes back (an upload's object
                                   * must fit, see below; an abort code takes min(capacity, 4)) */
    uint32_t timeout;             /* 28: ms, for the whole transfer however long the slave keeps
                                   * sending; 0 the master's default CoE time-out */
    uint8_t reserved;             /* 32: not used */
    uint8_t padding1[3];          /* 33 */
    TARN_RESULT result;           /* 36: 7 while it runs, then the transfer's result */
    TARN_WAIT_EVENT_HANDLE event; /* 40: signalled at the end; must be given */
} TARN_COE_OBJECT;

/* Starts the transfer the block describes: 7 when it runs (block result 7), then the block's
 * event. 0x8002 for a bad block (no block or event, other flags, a download without data or of
 * size 0, complete access past subindex 1), and nothing starts; likewise 0x8033 for a slave
 * whose mailbox has no CoE and 0x800A for a bad slave index or a slave without a mailbox.
 * Another error after the start is also the block's result, and the event is signalled. The
 * block's result at the end: 0 with the data copied (an upload's answer, *size bytes); 0x8621
 * when the slave aborted, its 4-byte abort code then being the answer's data (for a download
 * too, when capacity leaves room); 0x8621 with the abort code 0x06070010 when an upload's
 * object is larger than capacity (ended at the slave's first answer) or the slave's data
 * disagree with the size it announced; the request's error (a time-out 0x8018) otherwise. 0x8047
 * for a handle that names no master, 0x8044 while the library is not started. */
TARN_API TARN_RESULT TarnAddCoEObject(TARN_HANDLE master, TARN_COE_OBJECT* object);

/* The emergencies waiting for the slave (its configuration index, not its station address): 0 with *count >= 1; 2 with
 * *count 0; 0x800A for a slave without CoE; 0x8015 for a null count. With the queues off *count
 * is 0 and the result 0. 0x8047 for a handle that names no master, 0x8044 while the library is
 * not started. */
TARN_API TARN_RESULT TarnGetSlaveEmgMessagesCount(TARN_HANDLE master, uint16_t slave,
                                                  uint16_t* count);

/* The oldest waiting emergency of the slave: its error code, its five manufacturer bytes followed
 * by three zero bytes into data (8 bytes, or null), and its time stamp (ns of the master's local
 * time); remove = 1 takes it out of the queue. 2 when none waits (outputs zero); 0x800A, 0x8015
 * (null error code or time stamp) as above; with the queues off 2. */
TARN_API TARN_RESULT TarnGetSlaveNextEmgMessage(TARN_HANDLE master, uint16_t slave, uint8_t remove,
                                                uint16_t* error_code, uint8_t* data,
                                                uint64_t* time_stamp);

#ifdef __cplusplus
}
#endif

#endif /* TARN_COE_H */
