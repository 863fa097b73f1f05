// Services of the segment scanner (module 0x3E): synchronous accesses to a list of slaves, each
// performing the same access on every slave and waiting in the caller's thread until every one
// has answered: ESC memory by bus position, the ESC information registers 0x0000-0x0009 and the
// DL status register 0x0110 by position or station address, and the count of the slaves on the
// bus from the topology's variables.
//
// Who calls what: all of them are served in the master environment and called there by the
// exports (tarn/tarn_segmentscanner.h) under the master lock; every one blocks until its last
// slave has answered (the frame scheduler's time-outs bound that), running a private queue in
// the calling thread. On the polled platform, where nothing else would run the master's work
// while the caller waits, the list accesses are not declared (0x8004).
//
// A slave list holds count 16-bit positions (0 = the first slave) or station addresses; the
// buffer holds count x length bytes, slave i's at i x length. 0x8008 while the master is not
// connected. A position 0xFFFF is skipped: nothing is sent for it and its bytes stay as they
// were. The result is the first slave's error in list order other than 0x801A (working counter
// 0: nobody answered), else 0x801A when some slave had that, else 0; the data of a slave that
// failed is what its bytes held before or a partial read.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_SEGMENTSCANNER = 0x3E;

// (count, list, ESC offset, length, buffer): APRD of length bytes (at most 1486, else 0x8002) on
// every slave. 0x8002 for count 0, then 0x8015 for a null list or buffer.
inline constexpr Service<0x3E0005, std::uint16_t, const std::uint16_t*, std::uint16_t,
                         std::uint16_t, void*>
    SVC_SEGMENTSCANNER_READ_MEMORY_BY_POSITION{};
// (count, list, ESC offset, length, data): APWR of each slave's length bytes. 0x8015 for a null
// list or buffer, then 0x8002 for count 0.
inline constexpr Service<0x3E0006, std::uint16_t, const std::uint16_t*, std::uint16_t,
                         std::uint16_t, const void*>
    SVC_SEGMENTSCANNER_WRITE_MEMORY_BY_POSITION{};
// (count, list, buffer): the 2 bytes of register 0x0110 of every slave, by position or by
// station address; the 10 bytes of registers 0x0000-0x0009. 0x8002 for count 0, then 0x8015 for
// a null list or buffer.
inline constexpr Service<0x3E0007, std::uint16_t, const std::uint16_t*, void*>
    SVC_SEGMENTSCANNER_GET_DL_STATUS{};
inline constexpr Service<0x3E0008, std::uint16_t, const std::uint16_t*, void*>
    SVC_SEGMENTSCANNER_GET_DL_STATUS_BY_FIXED_ADDRESS{};
inline constexpr Service<0x3E0009, std::uint16_t, const std::uint16_t*, void*>
    SVC_SEGMENTSCANNER_GET_DL_INFO{};
inline constexpr Service<0x3E000A, std::uint16_t, const std::uint16_t*, void*>
    SVC_SEGMENTSCANNER_GET_DL_INFO_BY_FIXED_ADDRESS{};
// (out count): the slaves of every chain of the last bus scan, from the topology's variables
// "Topology.Chain.<n>.SlaveCount"; 0x8015 for a null out. The master's status is brought up to
// date first, waiting at most TARN_SEGMENTSCANNER_STATUS_WAIT_MS; its error, or a stored error of
// the status, is the result. Without the topology's variables the look-up's error (0x8002).
inline constexpr Service<0x3E001A, std::uint16_t*> SVC_SEGMENTSCANNER_GET_SLAVE_COUNT{};

inline constexpr std::uint32_t TARN_SEGMENTSCANNER_STATUS_WAIT_MS = 10000;

// Task service: one slave's datagram has come back (argument: the slave's record), on the call's
// private queue.
inline constexpr TaskService<0x3E0017> SVC_SEGMENTSCANNER_MEMORY_DONE{};
