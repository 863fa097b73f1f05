// Services of the DC module (module 0x22): a master's distributed clocks. From the ENI it learns
// the slaves that take part in distributed clocks, their shift times and whether the master or a
// slave is the reference clock; at the configuration load it finds the cyclic command that
// distributes the system time (BWR or ARMW to register 0x0910) and an optional APWR that adjusts
// the reference clock. Its part of every auto-recovery run brings the slaves' clocks into line
// (offsets, initial drift compensation); the transition module asks it whether a slave may go on
// to SAFE-OPERATIONAL and OPERATIONAL and lets it compute the SYNC0 start time.
//
// Who calls what: the read services in the master and WORK environments, the flag setter and the
// start-up tasks on WORK; none of them blocks. The exports' services run in the master
// environment under the master lock.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_DC = 0x22;

// The configuration status word (SVC_DC_GET_CONFIG_STATUS).
inline constexpr std::uint32_t TARN_DC_CONFIG_MASTER_DISTRIBUTES = 0x01; // cyclic BWR
inline constexpr std::uint32_t TARN_DC_CONFIG_SLAVE_REFERENCE = 0x02;    // cyclic ARMW
inline constexpr std::uint32_t TARN_DC_CONFIG_PROPAGATION = 0x04;
inline constexpr std::uint32_t TARN_DC_CONFIG_MASTER_SYNC = 0x08;
inline constexpr std::uint32_t TARN_DC_CONFIG_ADJUST_TERMINAL = 0x10;
inline constexpr std::uint32_t TARN_DC_CONFIG_ADJUST_MASTER = 0x20;
inline constexpr std::uint32_t TARN_DC_CONFIG_MASTER_TIME_AS_REF = 0x40;

// The DC flags of a slave table entry (SVC_DC_GET_SLAVE_FLAGS).
inline constexpr std::uint32_t TARN_DC_FLAG_SYNCHRONISED = 0x001;
inline constexpr std::uint32_t TARN_DC_FLAG_ADJUST = 0x002;
inline constexpr std::uint32_t TARN_DC_FLAG_DELAY = 0x004;
inline constexpr std::uint32_t TARN_DC_FLAG_OFFSET_CURRENT = 0x008;
inline constexpr std::uint32_t TARN_DC_FLAG_WIDTH_KNOWN = 0x010;
inline constexpr std::uint32_t TARN_DC_FLAG_64BIT = 0x020;
inline constexpr std::uint32_t TARN_DC_FLAG_REF_CAPABLE = 0x040;
inline constexpr std::uint32_t TARN_DC_FLAG_REFERENCE = 0x080;

// The lock bit of SVC_TRANSITION_QUERY_SLAVE_FLAGS that the module owns: the slave's DC start-up
// has to finish first.
inline constexpr std::uint8_t TARN_DC_LOCK_STARTUP = 0x02;

// Master: none; 0.
inline constexpr Service<0x220000> SVC_DC_PRESENT{};
// Master and WORK: (out count) the DC slaves of the ENI, without the master's entry.
inline constexpr Service<0x22000A, std::uint32_t*> SVC_DC_GET_SLAVE_COUNT{};
// Master and WORK: (index below the count, out station address); 0x8002 for a larger index.
inline constexpr Service<0x22000B, std::uint32_t, std::uint16_t*> SVC_DC_GET_SLAVE_ADDRESS{};
// Master and WORK: (station address, out flags); address 0 is the master's entry; an address
// that is not in the table answers 0x8002 with flags 0.
inline constexpr Service<0x22000C, std::uint16_t, std::uint32_t*> SVC_DC_GET_SLAVE_FLAGS{};
// WORK: (station address, value, mask) new = old & ~mask | value & mask; a change of the
// reference clock's bits is applied to the master's entry too, which switches the distribution
// command on and off with its bit 0; clearing it clears bits 0-3 of every slave. 0x8002 for an
// address that is not in the table.
inline constexpr Service<0x22000D, std::uint16_t, std::uint32_t, std::uint32_t>
    SVC_DC_SET_SLAVE_FLAGS{};
// Master and WORK: (out word) the configuration status word.
inline constexpr Service<0x22000E, std::uint32_t*> SVC_DC_GET_CONFIG_STATUS{};
// Master and WORK: (value, mask) new = value & mask | old & ~mask; 0.
inline constexpr Service<0x22000F, std::uint32_t, std::uint32_t> SVC_DC_UPDATE_CONFIG_STATUS{};
// Master and WORK: (out address) the reference clock's station address, 0 for the master;
// 0x8015 for a null pointer.
inline constexpr Service<0x220010, std::uint16_t*> SVC_DC_GET_REFCLOCK_ADDRESS{};
// Master, WORK and RT: (out ns) the cycle time of the distribution command's cyclic task, set at
// the cyclic start; 0 without DC.
inline constexpr Service<0x220011, std::uint64_t*> SVC_DC_GET_CYCLE_TIME{};
// WORK: (out address) the DC slave with the lowest bus position (the first of equal positions;
// the last of the table when none is on the bus); 0x8015 for a null pointer, 0x802B with event
// 0x1022005B for an empty table.
inline constexpr Service<0x220026, std::uint16_t*> SVC_DC_FIND_REFCLOCK{};
// Master: (out ns) the master's DC system time offset against its local time, as the last
// start-up computed it; 0x8007 without a configuration.
inline constexpr Service<0x220013, std::int64_t*> SVC_DC_GET_SYSTEM_TIME_OFFSET{};

// The exports' services (master environment).
// (u32 ns) the user shift time that SYNC0 start times add; 0x8007 without a configuration.
inline constexpr Service<0x220020, std::uint32_t> SVC_DC_SET_USER_SHIFT_TIME{};
// (out 8 bytes) the reference clock's time minus the master's system time as the start-up last
// measured it; 0x8015 for a null pointer, 0x8007 without a configuration.
inline constexpr Service<0x220021, std::int64_t*> SVC_DC_GET_MASTER_SHIFT_TIME{};
// () every slave latches the receive times of its ports (BWR of 4 zero bytes to 0x0900).
inline constexpr Service<0x220022> SVC_DC_INIT_PORTS_RECEIVE_TIME{};

// The configuration load's task (master environment, on the loader's queue; argument: the
// request of the load's previous part).
inline constexpr TaskService<0x220018> SVC_DC_TASK_CONFIG_LOAD{};

// Tasks of the start-up run (WORK; argument: the module's context or the record named).
inline constexpr TaskService<0x220004> SVC_DC_TASK_RECOVERY_START{};
inline constexpr TaskService<0x220005> SVC_DC_TASK_DETECT{}; // argument: the probe
inline constexpr TaskService<0x220007> SVC_DC_TASK_TIMES_READ{};
inline constexpr TaskService<0x22001D> SVC_DC_TASK_COMPUTE_OFFSETS{};
inline constexpr TaskService<0x220008> SVC_DC_TASK_OFFSET_WRITTEN{}; // argument: the write
inline constexpr TaskService<0x22001F> SVC_DC_TASK_DRIFT_SEND{};
inline constexpr TaskService<0x220009> SVC_DC_TASK_DRIFT_FRAME_DONE{}; // argument: the frame
// WORK: the SYNC0 start time of an init command (argument: the slave's entry).
inline constexpr TaskService<0x22001E> SVC_DC_TASK_SYNC0_START_TIME{};
