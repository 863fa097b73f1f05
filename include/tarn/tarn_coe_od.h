/* SDO information and the object dictionaries of CoE slaves. Pure C.
 *
 * SDO information requests: TarnMailboxCoEODListRequestCreate, ...ObjDescRequestCreate and
 * ...EntryDescRequestCreate make a mailbox request (an API handle, driven and destroyed with the
 * functions of tarn/tarn_mailbox.h) on the application's sync queue; the engine gathers every
 * fragment of the answer, and TarnMailboxRequestRead then gives the answer's data without its
 * mailbox, CoE and SDO-information headers (an object list: the 16-bit indexes; an object
 * description: data type, maximum subindex, object code, name; an entry description: value info,
 * data type, bit length, object access, the values the value info announces, description). The
 * ...ResponseExtract... functions pick single fields out of such data, or the abort code out of
 * the error data of a request that ended with 0x8621. They keep no state: null data or a null
 * required output is 0x8015, data too short 0x803B, a value the value info says is absent 0x8055.
 *
 * Slave object dictionaries: TarnSlaveODCreateObject makes an empty dictionary of a slave
 * (configuration index), TarnSlaveODGetObjectsIndexes, ...GetDescription and
 * ...GetEntryDescription fill it asynchronously: each takes a call block naming a wait event of
 * TarnCreateEvent, answers 7 and signals the event when the block's result is written (0x8104 when
 * the slave refused or the transfer failed). The records below are then read directly; they
 * belong to the library and stay valid until the dictionary is destroyed, its master freed or the
 * configuration it was read under unloaded (then every dictionary of the master goes, and a
 * dictionary pointer kept from before is refused with 0x8002). A later answer for the same object
 * or entry updates the record in place, so pointers handed out before stay valid.
 * TarnMasterODPrepareObjectForCA reads what complete access to one object needs and lays out its
 * two images; ...CAUploadRequest / ...CADownloadRequest move a whole image with one complete-access
 * transfer (they block; "CoECompleteAccessTimeoutMs", 7000 ms by default, bounds each transfer)
 * and ...CAGetValue / ...CASetValue read or write one entry in the images.
 *
 * Layout. The records are laid out with the natural alignment of the platform: every pointer on
 * its own 8-byte boundary on 64-bit systems, with the gaps named as reserved fields, so that a
 * compiler's packing pragmas play no part. The field order is that of the former packed 32-bit
 * records; what changed against them: pointers take 8 bytes; the result pointers of the call
 * blocks (the object and entry records) are full pointers instead of 32-bit fields, and the wait
 * event is a TARN_WAIT_EVENT_HANDLE instead of a 32-bit handle; padding stands before every
 * pointer and after the last field. Offsets on 64-bit systems (32-bit packed in brackets):
 *   TARN_COE_OD (32 bytes [16]): slave 0 [0], list_type 2 [2], indexes 8 [4], count 16 [8],
 *     busy 18 [10], objects 24 [12].
 *   TARN_COE_OD_OBJECT (72 [25]): max_subindex 0 [0], object_code 1 [1], name 8 [2],
 *     entry_slots 16 [6], entries 24 [8], upload_size 32 [12], upload_image 40 [14],
 *     download_size 48 [18], download_image 56 [20], last_subindex 64 [24].
 *   TARN_COE_OD_ENTRY (64 [37]): description 0 [0], value_info 8 [4], data_type 10 [5],
 *     bit_length 12 [7], object_access 14 [9], unit_low 16 [11], default_value 24 [13],
 *     maximum_value 32 [17], minimum_value 40 [21], read_offset 48 [25], write_offset 52 [29],
 *     unit_type 56 [33].
 *   Call blocks (48 [31]): the call's own fields, then timeout 28 [18], result 36 [23], event 40
 *     [27]. The SDO-information wire formats are not affected. */
#ifndef TARN_COE_OD_H
#define TARN_COE_OD_H

#include "tarn/tarn_syncobj.h"
#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of an entry's value info (request and answer). */
#define TARN_COE_VALUE_INFO_UNIT_TYPE 0x08u
#define TARN_COE_VALUE_INFO_DEFAULT 0x10u
#define TARN_COE_VALUE_INFO_MINIMUM 0x20u
#define TARN_COE_VALUE_INFO_MAXIMUM 0x40u

/* One entry (subindex) of an object. The values hold n = (bit_length - 1) / 8 + 1 bytes
 * (none for bit length 0), or are null when the slave did not give them. */
typedef struct TARN_COE_OD_ENTRY {
    char* description;      /* zero-terminated */
    uint8_t value_info;     /* as answered */
    uint8_t reserved0;
    uint16_t data_type;
    uint16_t bit_length;
    uint16_t object_access; /* bits 0-2 read access, bits 3-5 write access */
    uint16_t unit_low;      /* low half of unit_type */
    uint8_t reserved1[6];
    uint8_t* default_value;
    uint8_t* maximum_value;
    uint8_t* minimum_value;
    uint32_t read_offset;  /* bit offset in the upload image */
    uint32_t write_offset; /* bit offset in the download image */
    uint32_t unit_type;
    uint32_t reserved2;
} TARN_COE_OD_ENTRY;

/* One object. entries has entry_slots pointers, one per subindex, null where not described. */
typedef struct TARN_COE_OD_OBJECT {
    uint8_t max_subindex;
    uint8_t object_code;
    uint8_t reserved0[6];
    char* name; /* zero-terminated */
    uint16_t entry_slots;
    uint8_t reserved1[6];
    TARN_COE_OD_ENTRY** entries;
    uint16_t upload_size; /* bytes of the upload image (which has 2 bytes more room) */
    uint8_t reserved2[6];
    uint8_t* upload_image;
    uint16_t download_size;
    uint8_t reserved3[6];
    uint8_t* download_image;
    uint8_t last_subindex; /* subindex of the entry description stored last */
    uint8_t reserved4[7];
} TARN_COE_OD_OBJECT;

/* A slave's dictionary: count indexes in list order, and as many object slots (null until the
 * object is described). */
typedef struct TARN_COE_OD {
    uint16_t slave; /* the slave's configuration index */
    uint16_t list_type;
    uint8_t reserved0[4];
    uint16_t* indexes;
    uint16_t count;
    uint16_t busy; /* while non-zero, destruction only sets bit 15 */
    uint8_t reserved1[4];
    TARN_COE_OD_OBJECT** objects;
} TARN_COE_OD;

/* Call blocks of the asynchronous gets. timeout: the request's time-out in ms (0 the mailbox's
 * default for CoE); result: 7 while the call runs, then its result; event: signalled when the
 * result is written (must not be null). */
typedef struct TARN_COE_OD_INDEXES_CALL {
    TARN_COE_OD* od;
    uint8_t reserved0[20];
    uint32_t timeout;
    uint8_t reserved[4];
    TARN_RESULT result;
    TARN_WAIT_EVENT_HANDLE event;
} TARN_COE_OD_INDEXES_CALL;

typedef struct TARN_COE_OD_DESCRIPTION_CALL {
    uint16_t index;
    uint8_t reserved0[6];
    TARN_COE_OD_OBJECT* object; /* out */
    uint8_t reserved1[12];
    uint32_t timeout;
    uint8_t reserved[4];
    TARN_RESULT result;
    TARN_WAIT_EVENT_HANDLE event;
} TARN_COE_OD_DESCRIPTION_CALL;

typedef struct TARN_COE_OD_ENTRY_CALL {
    uint16_t index;
    uint8_t subindex;
    uint8_t value_info;
    uint8_t reserved0[4];
    TARN_COE_OD_ENTRY* entry; /* out */
    uint8_t reserved1[12];
    uint32_t timeout;
    uint8_t reserved[4];
    TARN_RESULT result;
    TARN_WAIT_EVENT_HANDLE event;
} TARN_COE_OD_ENTRY_CALL;

/* SDO information requests of the slave at the station address on the sync queue (0x8047 for a
 * handle that is no sync queue, 0x8015 for a null out request). List types 0 (the counts of
 * lists 1 to 5), 1 all objects, 2 RxPDO mappable, 3 TxPDO mappable, 4 backup, 5 settings; a
 * request of another list type fails when it is sent (0x8635). */
TARN_API TARN_RESULT TarnMailboxCoEODListRequestCreate(TARN_HANDLE master, uint16_t station_address,
                                                       uint16_t list_type, TARN_HANDLE queue,
                                                       TARN_HANDLE* request);
TARN_API TARN_RESULT TarnMailboxCoEObjDescRequestCreate(TARN_HANDLE master,
                                                        uint16_t station_address, uint16_t index,
                                                        TARN_HANDLE queue, TARN_HANDLE* request);
TARN_API TARN_RESULT TarnMailboxCoEEntryDescRequestCreate(TARN_HANDLE master,
                                                          uint16_t station_address, uint16_t index,
                                                          uint8_t subindex, uint8_t value_info,
                                                          TARN_HANDLE queue, TARN_HANDLE* request);

/* Extractors. Texts are copied up to size - 1 bytes and terminated; *length (when given) is the
 * whole text's length with its terminator. Values copy min(size, n) bytes. */
TARN_API TARN_RESULT TarnMailboxCoEResponseExtractAbortCode(TARN_HANDLE master, const void* data,
                                                            uint32_t length, uint32_t* code);
TARN_API TARN_RESULT TarnMailboxCoEODListResponseExtractIndexes(TARN_HANDLE master,
                                                                const void* data, uint32_t length,
                                                                uint16_t* indexes,
                                                                uint32_t entries, uint32_t* count);
TARN_API TARN_RESULT TarnMailboxCoEObjDescResponseExtractDataType(TARN_HANDLE master,
                                                                  const void* data,
                                                                  uint32_t length,
                                                                  uint16_t* data_type);
TARN_API TARN_RESULT TarnMailboxCoEObjDescResponseExtractMaxSubindex(TARN_HANDLE master,
                                                                     const void* data,
                                                                     uint32_t length,
                                                                     uint8_t* max_subindex);
TARN_API TARN_RESULT TarnMailboxCoEObjDescResponseExtractObjectCode(TARN_HANDLE master,
                                                                    const void* data,
                                                                    uint32_t length,
                                                                    uint8_t* object_code);
TARN_API TARN_RESULT TarnMailboxCoEObjDescResponseExtractName(TARN_HANDLE master, const void* data,
                                                              uint32_t length, char* buffer,
                                                              uint32_t size, uint32_t* text_length);
TARN_API TARN_RESULT TarnMailboxCoEEntryDescResponseExtractValueInfo(TARN_HANDLE master,
                                                                     const void* data,
                                                                     uint32_t length,
                                                                     uint8_t* value_info);
TARN_API TARN_RESULT TarnMailboxCoEEntryDescResponseExtractDataType(TARN_HANDLE master,
                                                                    const void* data,
                                                                    uint32_t length,
                                                                    uint16_t* data_type);
TARN_API TARN_RESULT TarnMailboxCoEEntryDescResponseExtractUnitType(TARN_HANDLE master,
                                                                    const void* data,
                                                                    uint32_t length,
                                                                    uint32_t* unit_type);
TARN_API TARN_RESULT TarnMailboxCoEEntryDescResponseExtractBitLength(TARN_HANDLE master,
                                                                     const void* data,
                                                                     uint32_t length,
                                                                     uint16_t* bit_length);
TARN_API TARN_RESULT TarnMailboxCoEEntryDescResponseExtractDefValue(TARN_HANDLE master,
                                                                    const void* data,
                                                                    uint32_t length, void* buffer,
                                                                    uint32_t size);
TARN_API TARN_RESULT TarnMailboxCoEEntryDescResponseExtractMinValue(TARN_HANDLE master,
                                                                    const void* data,
                                                                    uint32_t length, void* buffer,
                                                                    uint32_t size);
TARN_API TARN_RESULT TarnMailboxCoEEntryDescResponseExtractMaxValue(TARN_HANDLE master,
                                                                    const void* data,
                                                                    uint32_t length, void* buffer,
                                                                    uint32_t size);
TARN_API TARN_RESULT TarnMailboxCoEEntryDescResponseExtractDescription(
    TARN_HANDLE master, const void* data, uint32_t length, char* buffer, uint32_t size,
    uint32_t* text_length);
TARN_API TARN_RESULT TarnMailboxCoEEntryDescResponseExtractObjectAccess(TARN_HANDLE master,
                                                                        const void* data,
                                                                        uint32_t length,
                                                                        uint16_t* object_access);

/* Dictionaries: at most 200 per master (0x8001 beyond); slave is the slave's configuration index
 * (not its station address), and the slave must have CoE. */
TARN_API TARN_RESULT TarnSlaveODCreateObject(TARN_HANDLE master, uint16_t slave,
                                             uint16_t list_type, TARN_COE_OD** od);
/* 0, or 0x8002 for a dictionary that is not in use in this master. */
TARN_API TARN_RESULT TarnSlaveODDestroyObject(TARN_HANDLE master, TARN_COE_OD* od);
/* The three gets (slave: its configuration index, as the dictionary's): 7 and later the block's
 * event, or an error at once (0x8002 for a block
 * without event or a dictionary not of this master). The entry get answers 0 with the record in
 * the block, without a transfer, when the entry is known already; an entry of an object that is
 * not described fails with 0x8002 in the block. */
TARN_API TARN_RESULT TarnSlaveODGetObjectsIndexes(TARN_HANDLE master, uint16_t slave,
                                                  TARN_COE_OD_INDEXES_CALL* call);
TARN_API TARN_RESULT TarnSlaveODGetDescription(TARN_HANDLE master, uint16_t slave, TARN_COE_OD* od,
                                               TARN_COE_OD_DESCRIPTION_CALL* call);
TARN_API TARN_RESULT TarnSlaveODGetEntryDescription(TARN_HANDLE master, uint16_t slave,
                                                    TARN_COE_OD* od, TARN_COE_OD_ENTRY_CALL* call);
/* Blocking: reads the index list when there is none, the object's description, subindex 0 and
 * the descriptions of entries 1 to N, and lays out the images; *max_subindex = N. */
TARN_API TARN_RESULT TarnMasterODPrepareObjectForCA(TARN_HANDLE master, TARN_COE_OD* od,
                                                    uint16_t index, uint8_t* max_subindex);
TARN_API TARN_RESULT TarnMasterODObjectCAUploadRequest(TARN_HANDLE master, TARN_COE_OD* od,
                                                       uint16_t index);
TARN_API TARN_RESULT TarnMasterODObjectCADownloadRequest(TARN_HANDLE master, TARN_COE_OD* od,
                                                         uint16_t index);
/* The entry's bits from the upload image into buffer (bit 0 of its first byte on); *size in: the
 * buffer's bytes, out: the entry's. 0x8102 for an entry without read access, 0x8027 for a buffer
 * too small, 0x8103 for an entry not described. */
TARN_API TARN_RESULT TarnMasterODObjectCAGetValue(TARN_HANDLE master, TARN_COE_OD* od,
                                                  uint16_t index, uint8_t subindex, void* buffer,
                                                  uint32_t* size);
/* The entry's bit length of data into the download image; 0x8101 for an entry without write
 * access. */
TARN_API TARN_RESULT TarnMasterODObjectCASetValue(TARN_HANDLE master, TARN_COE_OD* od,
                                                  uint16_t index, uint8_t subindex,
                                                  const void* data);

#ifdef __cplusplus
}
#endif

#endif /* TARN_COE_OD_H */
