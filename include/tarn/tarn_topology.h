/* What a master's bus scans found: how its adapters form the bus and how many of its configured
 * slaves are on it. Pure C.
 *
 * The master scans the bus while cyclic operation runs (auto-recovery starts the scans) and when
 * the application writes the first bit of the output variable "Topology.ScanBus.Control". After
 * every scan it publishes in the process image the number of chains ("Topology.Chains.Count"), a
 * status word whose bit 31 changes with every scan ("Topology.ScanBus.Status"), the scan's result
 * code ("Topology.ScanBus.Result": 0, or what made the scan fail) and, for each chain n of the
 * first "master.maxadapters" (default 2), the adapter where it leaves the master
 * ("Topology.Chain.<n>.OutputAdapter"), the adapter where its answers come back
 * ("Topology.Chain.<n>.InputAdapter", 0xFFFFFFFF when none came back) and its slave count
 * ("Topology.Chain.<n>.SlaveCount").
 *
 * Every function takes the master's lock while it runs: 0x8044 while the library is not
 * started, 0x8047 for a handle that names no master. */
#ifndef TARN_TOPOLOGY_H
#define TARN_TOPOLOGY_H

#include "tarn/tarn_types.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Network states of TarnGetMasterNetworkState. */
#define TARN_NETWORK_SINGLE_LINE 0x0000u    /* one line (or one adapter) */
#define TARN_NETWORK_RING_FIRST 0x0101u     /* a ring that leaves on the lower adapter number */
#define TARN_NETWORK_RING_SECOND 0x0102u    /* a ring that leaves on the higher adapter number */
#define TARN_NETWORK_TWO_LINES 0x0003u      /* two separate lines, one behind each adapter */

/* How the master's adapters form the bus, as the last scan published it: *state one of the
 * TARN_NETWORK_ values; the slave counts of chains 0 and 1 into the two counts that are not null
 * (0xFFFF each when there is no second chain). 0x8002 for a null state; 0x803A before cyclic
 * operation was started; 0x8B0C when the two chains form neither a ring nor two lines (answers
 * of one of them were not seen), and then nothing is written. */
TARN_API TARN_RESULT TarnGetMasterNetworkState(TARN_HANDLE master, uint16_t* state,
                                               uint16_t* chain0_slaves, uint16_t* chain1_slaves);

/* The number of configured slaves that the scans found on the bus. 0x8015 for a null count;
 * 0x803A before cyclic operation was started. */
TARN_API TARN_RESULT TarnGetActiveSlaveCount(TARN_HANDLE master, uint16_t* count);

/* Not supported: answers 0x8004 whatever its arguments. */
TARN_API TARN_RESULT TarnSetHotPlugTimeout(TARN_HANDLE master, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* TARN_TOPOLOGY_H */
