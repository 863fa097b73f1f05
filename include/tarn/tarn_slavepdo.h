/* The PDO description of the configured slaves as the ENI gives it (module 0x41): the indexes
 * of a slave's PDOs, a PDO's attributes and name, and the process-image variables of its entries.
 * Every function takes the master's handle and copies into the caller's buffers. */
#ifndef TARN_SLAVEPDO_H
#define TARN_SLAVEPDO_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Flag bits of a PDO. */
#define TARN_SLAVE_PDO_FIXED 0x1u
#define TARN_SLAVE_PDO_MANDATORY 0x2u
#define TARN_SLAVE_PDO_VIRTUAL 0x4u
/* Which PDOs TarnSlavePdoGetPDOIndexes lists. */
#define TARN_SLAVE_PDO_RX 0x1u
#define TARN_SLAVE_PDO_TX 0x2u

/* A PDO's attributes (32 bytes): the flag bits and the ENI's attributes, -1 where it gives none. */
typedef struct TARN_SLAVE_PDO_INFO {
    uint32_t flags;
    int32_t sm;
    int32_t su;
    int32_t pdo_order;
    int32_t os_fac;
    int32_t os_min;
    int32_t os_max;
    int32_t os_index_inc;
} TARN_SLAVE_PDO_INFO;

/* The indexes of the slave's RxPDOs (flag 1) and TxPDOs (flag 2), RxPDOs first. Without an array
 * *count receives their number; with one, at most *count are copied and *count becomes the number
 * copied when that is smaller. */
TARN_API TARN_RESULT TarnSlavePdoGetPDOIndexes(TARN_HANDLE master, uint16_t fixed_address,
                                               uint32_t flags, uint32_t* count, uint16_t* indexes);
/* The PDO's attributes and name; *length becomes the name's length + 1, and 0x8027 when the
 * buffer (or none) cannot hold it (the attributes are filled all the same). */
TARN_API TARN_RESULT TarnSlavePdoGetPDOInfo(TARN_HANDLE master, uint16_t fixed_address,
                                            uint16_t pdo_index, TARN_SLAVE_PDO_INFO* info,
                                            uint32_t* length, char* name);
/* The ids of the process-image variables of the PDO's entries (gap entries have none), in entry
 * order; *count and the array as for TarnSlavePdoGetPDOIndexes. */
TARN_API TARN_RESULT TarnSlavePdoGetPDOEntries(TARN_HANDLE master, uint16_t fixed_address,
                                               uint16_t pdo_index, uint32_t* count, uint32_t* ids);

#ifdef __cplusplus
}
#endif

#endif
