/* The named variables of a master's process image: finding them by name, number, id or place,
 * listing them, their owning slaves and PDO entries, and the offsets and sizes of all inputs or
 * outputs. Pure C.
 *
 * A variable has a number (the master's number base plus a running count; 0 on the first master)
 * and an id (the number + 0x80000000, modulo 2^32). The id is also the variable's handle: the
 * exports that take an id need no master handle. Every export answers 0x8007 while the master
 * has not been opened (the lists excepted), 0x8002 for a variable that does not exist, 0x8047 for
 * a handle that names no master or variable, 0x8044 without a started library. */
#ifndef TARN_PIVARS_H
#define TARN_PIVARS_H

#include "tarn/tarn_datatype.h"
#include "tarn/tarn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A variable's record (12 bytes). The padding bytes are never written. */
typedef struct TARN_PI_VARIABLE_INFO {
    uint8_t direction; /* 1 input, 0 output */
    uint8_t reserved[3];
    TARN_DATA_TYPE data_type;
    uint16_t bit_size;   /* low 16 bits */
    uint16_t bit_offset; /* low 16 bits */
} TARN_PI_VARIABLE_INFO;

/* The same with 32-bit size and offset (16 bytes). */
typedef struct TARN_PI_VARIABLE_INFO_EX {
    uint8_t direction; /* 1 input, 0 output */
    uint8_t reserved[3];
    TARN_DATA_TYPE data_type;
    uint32_t bit_size;
    uint32_t bit_offset;
} TARN_PI_VARIABLE_INFO_EX;

/* List flags: inputs only, outputs only, PDO entries only, not PDO entries only. */
#define TARN_PI_LIST_INPUTS 1u
#define TARN_PI_LIST_OUTPUTS 2u
#define TARN_PI_LIST_PDO_ENTRIES 4u
#define TARN_PI_LIST_NOT_PDO_ENTRIES 8u

/* The id of the variable of that whole, case-sensitive name; 0x8015 without name or out. */
TARN_API TARN_RESULT TarnMasterPiVariableFind(TARN_HANDLE master, const char* name, uint32_t* id);
/* The id of the variable of that number. */
TARN_API TARN_RESULT TarnMasterPiVariableGet(TARN_HANDLE master, uint32_t number, uint32_t* id);
/* The number of the variable of that id. */
TARN_API TARN_RESULT TarnMasterPiVariableGetId(TARN_HANDLE master, uint32_t id, uint32_t* number);
/* The record of a variable; 0x8015 without out. The _Ex form writes the padding as 0. */
TARN_API TARN_RESULT TarnMasterPiVariableGetInfo(uint32_t id, TARN_PI_VARIABLE_INFO* info);
TARN_API TARN_RESULT TarnMasterPiVariableGetInfoEx(uint32_t id, TARN_PI_VARIABLE_INFO_EX* info);
/* The name with its terminator. *length becomes the name's length + 1 whenever the variable
 * exists; without a buffer or when *length is not more than the name's length, 0x8027 and nothing
 * is written to the buffer. 0x8015 without length. */
TARN_API TARN_RESULT TarnMasterPiVariableGetName(uint32_t id, char* buffer, uint32_t* length);
/* The station address of the owning slave (0 when none). */
TARN_API TARN_RESULT TarnMasterPiVariableGetOwner(uint32_t id, uint16_t* owner);
/* The CoE index and subindex of the PDO entry the variable is mapped to (0 when none). */
TARN_API TARN_RESULT TarnMasterPiVariableGetEntryInfo(uint32_t id, uint16_t* index,
                                                      uint8_t* subindex);
/* The ids of the variables that the flags let through, in creation order. Without ids, *count
 * becomes the number of them; with ids, at most *count ids are written (a count of 0 is 0x8002)
 * and *count becomes the number written. At most 65,535 ids. */
TARN_API TARN_RESULT TarnMasterPiVariableList(TARN_HANDLE master, uint32_t* ids, uint32_t* count,
                                              uint32_t flags);
/* The same for the variables that the slave of that station address owns. */
TARN_API TARN_RESULT TarnMasterPiVariableListFilterSlave(TARN_HANDLE master, uint32_t* ids,
                                                         uint32_t* count, uint16_t station_address,
                                                         uint32_t flags);
/* The same for the variables mapped to that PDO entry (of any slave). */
TARN_API TARN_RESULT TarnMasterPiVariableListFilterEntry(TARN_HANDLE master, uint32_t* ids,
                                                         uint32_t* count, uint16_t index,
                                                         uint8_t subindex, uint32_t flags);
/* Bit offsets and sizes of the inputs (outputs), in creation order, leaving out the 1-bit ones
 * when exclude_bits is non-zero. Capacity 0: *count becomes the number of them. Otherwise both
 * arrays are needed (0x8002) and the first min(capacity, number) entries are written. */
TARN_API TARN_RESULT TarnGetInputVariables(TARN_HANDLE master, uint8_t exclude_bits,
                                           uint16_t capacity, uint16_t* offsets, uint16_t* sizes,
                                           uint16_t* count);
TARN_API TARN_RESULT TarnGetInputVariablesEx(TARN_HANDLE master, uint8_t exclude_bits,
                                             uint32_t capacity, uint32_t* offsets, uint32_t* sizes,
                                             uint32_t* count);
TARN_API TARN_RESULT TarnGetOutputVariables(TARN_HANDLE master, uint8_t exclude_bits,
                                            uint16_t capacity, uint16_t* offsets, uint16_t* sizes,
                                            uint16_t* count);
TARN_API TARN_RESULT TarnGetOutputVariablesEx(TARN_HANDLE master, uint8_t exclude_bits,
                                              uint32_t capacity, uint32_t* offsets, uint32_t* sizes,
                                              uint32_t* count);
/* The record of the variable of that name. */
TARN_API TARN_RESULT TarnMasterPiGetVariable(TARN_HANDLE master, const char* name,
                                             TARN_PI_VARIABLE_INFO* info);
TARN_API TARN_RESULT TarnMasterPiGetVariableEx(TARN_HANDLE master, const char* name,
                                               TARN_PI_VARIABLE_INFO_EX* info);
/* The record of the variable of that number, then its name when a buffer is given: 0x8027 (the
 * record already written, nothing in the buffer) when the name's length is not less than size. */
TARN_API TARN_RESULT TarnMasterPiGetVariableById(TARN_HANDLE master, uint32_t number,
                                                 TARN_PI_VARIABLE_INFO* info, char* name,
                                                 uint32_t size);
TARN_API TARN_RESULT TarnMasterPiGetVariableByIdEx(TARN_HANDLE master, uint32_t number,
                                                   TARN_PI_VARIABLE_INFO_EX* info, char* name,
                                                   uint32_t size);
/* The number of variables (static and ordinary). */
TARN_API TARN_RESULT TarnMasterPiGetVariablesCount(TARN_HANDLE master, uint32_t* count);

#ifdef __cplusplus
}
#endif

#endif
