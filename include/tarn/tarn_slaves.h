/* The configured slaves of a master: the slaves that the loaded ENI names
 * ("EtherCATConfig/Config/Slave"), with their names, station addresses, identities and
 * process-data ranges, and what the master has learnt of them while it runs (bus positions and
 * states). Pure C.
 *
 * A slave is named by its configuration index (its place among the ENI's Slave elements that
 * have a PhysAddr, from 0), by its fixed (station) address, or by its position on the bus. A
 * look-up by address takes the first slave in configuration order with that address.
 *
 * Every function takes the master's lock while it runs: 0x8044 while the library is not
 * started, 0x8047 for a handle that names no master, 0x8007 while no configuration is loaded
 * (where the function says so). No function keeps or frees a buffer of the caller's. */
#ifndef TARN_SLAVES_H
#define TARN_SLAVES_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A slave's identity as the ENI gives it (Info/VendorId, ProductCode, RevisionNo, SerialNo),
 * unsigned 32-bit words. */
typedef struct TARN_SLAVE_IDENTITY {
    uint32_t vendor_id;
    uint32_t product_code;
    uint32_t revision_no;
    uint32_t serial_no;
} TARN_SLAVE_IDENTITY;

/* One process-data range of a slave in the process image (ProcessData/Send for outputs,
 * ProcessData/Recv for inputs), in bits; 8 bytes. */
typedef struct TARN_SLAVE_PI_RANGE {
    uint32_t bit_start;
    uint32_t bit_length;
} TARN_SLAVE_PI_RANGE;

/* The number of configured slaves. 0x8015 without out; 0x8007 without configuration. */
TARN_API TARN_RESULT TarnGetSlaveCount(TARN_HANDLE master, uint16_t* count);

/* The station address of the slave with that configuration index. 0x800A for an index at or past
 * the count; 0x8015 without out. */
TARN_API TARN_RESULT TarnGetSlaveFixAddress(TARN_HANDLE master, uint16_t index,
                                            uint16_t* fixed_address);

/* The slave's ENI name with its terminator. *length is the buffer's size on entry and becomes
 * the name's length + 1. Without a buffer only the length is written (0); with a buffer shorter
 * than that, 0x8027 and nothing is copied. 0x8002 for an index at or past the count; 0x8015
 * without length; 0x8007 without configuration. */
TARN_API TARN_RESULT TarnGetSlaveNameByConfigurationIndex(TARN_HANDLE master, uint16_t index,
                                                          char* buffer, uint32_t* length);
/* The same for the slave with that station address; 0x8002 when no slave has it. */
TARN_API TARN_RESULT TarnMasterGetSlaveName(TARN_HANDLE master, uint16_t fixed_address,
                                            char* buffer, uint32_t* length);

/* The identity the ENI gives the slave with that station address (not read from the slave).
 * 0x8002 when no slave has it. */
TARN_API TARN_RESULT TarnMasterGetSlaveSIIContent(TARN_HANDLE master, uint16_t fixed_address,
                                                  TARN_SLAVE_IDENTITY* identity);

/* The first input (output) range of the slave with that configuration index, cut to 16 bits: its
 * length and start in bits. A slave without such a range leaves both outs as they are and
 * answers 0. 0x800A for an index at or past the count; 0x8015 without an out; 0x8007 without
 * configuration. */
TARN_API TARN_RESULT TarnGetSlavePIInputsInfo(TARN_HANDLE master, uint16_t index,
                                              uint16_t* bit_length, uint16_t* bit_start);
TARN_API TARN_RESULT TarnGetSlavePIOutputsInfo(TARN_HANDLE master, uint16_t index,
                                               uint16_t* bit_length, uint16_t* bit_start);
/* The same in 32 bits. */
TARN_API TARN_RESULT TarnGetSlavePIInputsInfoEx(TARN_HANDLE master, uint16_t index,
                                                uint32_t* bit_length, uint32_t* bit_start);
TARN_API TARN_RESULT TarnGetSlavePIOutputsInfoEx(TARN_HANDLE master, uint16_t index,
                                                 uint32_t* bit_length, uint32_t* bit_start);
/* Every input (output) range of the slave, in ENI order, copied into the caller's array *ranges
 * of *capacity entries; *count becomes their number. In this order: 0x8002 for an index at or
 * past the count; 0x8027 with *count set when *capacity is 0 or below the number of ranges (the
 * array is not needed then); 0x8015 without ranges, *ranges or count; 0x8007 without
 * configuration. */
TARN_API TARN_RESULT TarnGetSlavePIInputsInfoAll(TARN_HANDLE master, uint16_t index,
                                                 uint16_t* capacity, TARN_SLAVE_PI_RANGE** ranges,
                                                 uint16_t* count);
TARN_API TARN_RESULT TarnGetSlavePIOutputsInfoAll(TARN_HANDLE master, uint16_t index,
                                                  uint16_t* capacity, TARN_SLAVE_PI_RANGE** ranges,
                                                  uint16_t* count);

/* For count slaves given by configuration index, the bus position where each was found, read
 * from its "<name>.InfoData.PositionIndex" variable (0xFFFF: not found). 0x8002 for a count of 0,
 * an index at or past the count or a slave without name; 0x8015 without an array. Blocks the
 * calling thread for the read; the first failure stops it. */
TARN_API TARN_RESULT TarnGetSlaveActivePosIndex(TARN_HANDLE master, uint16_t count,
                                                const uint16_t* indexes, uint16_t* positions);

/* For count bus positions, the AL status byte last read from the configured slave found there
 * (its "<name>.InfoData.OnlineState" variable; 0: not on the bus). 0x8002 for a count of 0; 0x8015
 * without an array; the failure of the position look-up for a position where no configured slave
 * was found. Blocks the calling thread until the master's work executor has resolved the
 * positions. */
TARN_API TARN_RESULT TarnGetSlaveStateByPosIndex(TARN_HANDLE master, uint16_t count,
                                                 const uint16_t* positions, uint8_t* states);

/* Features that ApiTarnCheckSlaveFeatureByFixAddr asks about. */
#define TARN_SLAVE_FEATURE_MAILBOX 1u

/* Whether the slave with that station address has the feature: *result 1 or 0, answer 0. Only
 * TARN_SLAVE_FEATURE_MAILBOX (any mailbox protocol) is known, else 0x8002; 0x8015 without
 * result. */
TARN_API TARN_RESULT ApiTarnCheckSlaveFeatureByFixAddr(TARN_HANDLE master, uint16_t fixed_address,
                                                       uint16_t feature, uint8_t* result);

#ifdef __cplusplus
}
#endif

#endif /* TARN_SLAVES_H */
