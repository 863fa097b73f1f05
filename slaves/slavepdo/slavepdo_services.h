// Services of the slave PDO module (module 0x41): the process-data description of every slave
// of the ENI (its sync managers, RxPDOs and TxPDOs with their entries, its Send and Recv bit
// ranges), laid onto the process image when a configuration is loaded: every PDO entry has a
// process-image variable named "<slave>.<PDO>.<entry>" at the bit offset the sync-manager
// assignment gives it, created when the ENI has none and checked when it has one.
//
// Who calls what: the services are served in master environments and run in the caller's thread
// under the master lock (the exports of tarn/tarn_slavepdo.h). None of them blocks.
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_slavepdo.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_SLAVEPDO = 0x41;

// (slave fixed address, flags, in/out count, indexes or null): flag bit 0 the RxPDOs, bit 1 the
// TxPDOs (RxPDOs first, each in ENI order). Without an array the count receives the number of
// indexes; with one, at most the count given are copied, and the count becomes the number copied
// when that is smaller. 0x8015 without count; 0x8002 for an array with count 0 or a slave
// without process data.
inline constexpr Service<0x410000, std::uint16_t, std::uint32_t, std::uint32_t*, std::uint16_t*>
    SVC_SLAVEPDO_GET_PDO_INDEXES{};
// (slave fixed address, PDO index, out information, in/out name length, name buffer or null):
// the information, the length = name length + 1, the name when the buffer holds it (0x8027
// otherwise, the information and the length delivered all the same). 0x8015 without information
// or length; 0x8002 for a slave without process data or a PDO it lacks (RxPDOs searched first).
inline constexpr Service<0x410001, std::uint16_t, std::uint16_t, TARN_SLAVE_PDO_INFO*,
                         std::uint32_t*, char*>
    SVC_SLAVEPDO_GET_PDO_INFO{};
// (slave fixed address, PDO index, in/out count, variable ids or null): the ids of the variables
// of the PDO's entries, gap entries left out, in entry order; count and array as for the indexes.
inline constexpr Service<0x410002, std::uint16_t, std::uint16_t, std::uint32_t*, std::uint32_t*>
    SVC_SLAVEPDO_GET_PDO_ENTRIES{};

// Events of the module (p1 slave fixed address, p2 PDO index, p3 the reason below).
inline constexpr std::uint32_t TARN_EVENT_SLAVEPDO_INVALID_TXPDO = 0x10410001u;
inline constexpr std::uint32_t TARN_EVENT_SLAVEPDO_INVALID_RXPDO = 0x10410002u;
// What differs between an existing variable and the entry it is checked against.
inline constexpr std::uint32_t TARN_SLAVEPDO_REASON_OFFSET = 1;
inline constexpr std::uint32_t TARN_SLAVEPDO_REASON_SIZE = 2;
inline constexpr std::uint32_t TARN_SLAVEPDO_REASON_TYPE = 3;
inline constexpr std::uint32_t TARN_SLAVEPDO_REASON_STORAGE = 4;
