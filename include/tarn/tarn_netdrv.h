/* The network driver: the adapters that the packet driver offers and whether it can be used.
 * Pure C.
 *
 * One prototype serves the library and its remote client alike: the driver is named by a number
 * and no pointer of the caller is ever called, so the same call can travel over a network. Driver
 * number 0 is the packet driver (libpktdrv.so), the only driver there is. Both functions start
 * the library first when it is not started (the start's error is returned, "already started" is
 * none). */
#ifndef TARN_NETDRV_H
#define TARN_NETDRV_H

#include "tarn/tarn_types.h"

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

/* Lists the network adapters of the packet driver: the Ethernet interfaces of the system, then
 * "sim:<file>" for every simulated segment the driver finds (the folder named by
 * TARN_PKTDRV_SIM_DIR, by default "segments" in the current directory). *count receives the
 * number of names, *names an array of that many zero-terminated UTF-16 names.
 *
 * Ownership: the array and the names belong to the library and stay valid, unchanged, until the
 * library stops, whatever other calls (also concurrent ones, from any thread) do meanwhile; the
 * caller never frees them. Repeated calls while the adapters stay the same return the same array.
 *
 * The driver number is not used. 0x8002 when count or names is null; 0x800C when the driver is
 * not loaded; 0x8001 when memory is short. */
TARN_API TARN_RESULT TarnGetAdapterList(uint32_t driver, uint16_t* count,
                                        const char16_t* const** names);

/* *available becomes 1 when the packet driver is loaded and can be used, else 0. 0x8015 when
 * available is null; 0x8002 for a driver number other than 0. */
TARN_API TARN_RESULT TarnDriverIsAvailable(uint32_t driver, uint8_t* available);

/* The packet driver's wait for the adapters of a master: the four values go to the driver
 * unchanged (their meaning is the driver's) and its answer is returned. The call holds the
 * master's lock while the driver waits. 0x8044 when the library is not started, 0x8047 for a
 * handle that names no master, 0x8004 when no network driver serves the master. */
TARN_API TARN_RESULT TarnDriverWait(TARN_HANDLE master, uint32_t a, uint32_t b, uint32_t c,
                                    uint32_t d);

#ifdef __cplusplus
}
#endif

#endif /* TARN_NETDRV_H */
