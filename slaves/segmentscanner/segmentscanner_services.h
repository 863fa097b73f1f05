// Services of the segment scanner (module 0x3E): access to a list of slaves in one blocking
// call. These are its EEPROM services: each reads, writes or updates the checksum of the same
// EEPROM range of every listed slave through one EEPROM request per slave (the EEPROM module,
// slaves/eeprom/eeprom_services.h), all of them at once, and waits in the calling thread until
// the last one has completed.
//
// Who calls what. They are served in the master environment, where the exports of
// tarn/tarn_slaveaccess.h call them in the application's thread under the master lock; they run
// a private sync queue in that thread (the lock is left while it sleeps) and must not be called
// from an executor thread (the wait answers 0x8045 there). On the polled platform the four
// list services are not declared (0x8004): nothing would answer the wait.
//
// Arguments: (count, list of count 16-bit bus positions or station addresses, byte offset in the
// EEPROM, length in bytes per slave, buffer of count x length bytes: slave i's part at
// i x length). Result: 0x8008 while the master is not connected; 0x8001 without memory; else the
// first error among the slaves' requests in list order (the EEPROM module's codes), else 0. A
// slave that failed leaves its part of the buffer as it was or partly read.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_SEGMENTSCANNER = 0x3E;

// Count 0 gives 0x8002, then a null list or buffer 0x8015.
inline constexpr Service<0x3E0000, std::uint16_t, const std::uint16_t*, std::uint16_t,
                         std::uint16_t, std::uint8_t*>
    SVC_SEGMENTSCANNER_READ_EEPROM_BY_POSITION{};
// These three: a null list or buffer gives 0x8015, then count 0 0x8002.
inline constexpr Service<0x3E0001, std::uint16_t, const std::uint16_t*, std::uint16_t,
                         std::uint16_t, std::uint8_t*>
    SVC_SEGMENTSCANNER_READ_EEPROM_BY_FIXED_ADDRESS{};
// The writes take the buffer as their data (an odd length or 0 fails every slave with 0x8002).
inline constexpr Service<0x3E0002, std::uint16_t, const std::uint16_t*, std::uint16_t,
                         std::uint16_t, const std::uint8_t*>
    SVC_SEGMENTSCANNER_WRITE_EEPROM_BY_POSITION{};
inline constexpr Service<0x3E0003, std::uint16_t, const std::uint16_t*, std::uint16_t,
                         std::uint16_t, const std::uint8_t*>
    SVC_SEGMENTSCANNER_WRITE_EEPROM_BY_FIXED_ADDRESS{};
// (count, positions): the SII checksum (word 7) of every listed slave; count 0 or a null list
// gives 0x8002.
inline constexpr Service<0x3E0004, std::uint16_t, const std::uint16_t*>
    SVC_SEGMENTSCANNER_UPDATE_EEPROM_CHECKSUM{};
// (count, positions, buffer of 128 bytes per slave): words 0 to 63 of each slave's SII through
// SVC_SEGMENTSCANNER_READ_EEPROM_BY_POSITION; a null list or buffer gives 0x8015. Declared on
// the polled platform too, where its call of the read answers 0x8004.
inline constexpr Service<0x3E0019, std::uint16_t, const std::uint16_t*, std::uint8_t*>
    SVC_SEGMENTSCANNER_GET_SII_CONTENT{};

// Its memory services: ESC memory by bus position, the ESC information registers 0x0000-0x0009
// and the DL status register 0x0110 by position or station address, one datagram per slave, all
// released to the frame scheduler together and waited for on a private queue in the calling
// thread (the scheduler's time-outs bound the wait); not declared on the polled platform either.
// The slave count reads the topology's variables.
//
// Arguments as above, the buffer holding count x length bytes. A position 0xFFFF is skipped:
// nothing is sent for it and its bytes stay as they were. Result: 0x8008 while the master is not
// connected; the first slave's error in list order other than 0x801A (working counter 0: nobody
// answered), else 0x801A when some slave had that, else 0.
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
// date first, waiting at most TARN_SEGMENTSCANNER_STATUS_WAIT_MS (on the polled platform, where
// nothing would answer the wait, the master's copy is taken as it stands); its error, or a stored
// error of the status, is the result. Without the topology's variables the look-up's error
// (0x8002).
inline constexpr Service<0x3E001A, std::uint16_t*> SVC_SEGMENTSCANNER_GET_SLAVE_COUNT{};

inline constexpr std::uint32_t TARN_SEGMENTSCANNER_STATUS_WAIT_MS = 10000;

// Task service: one slave's datagram has come back (argument: the slave's record), on the call's
// private queue.
inline constexpr TaskService<0x3E0017> SVC_SEGMENTSCANNER_MEMORY_DONE{};

// The request records in the process image (segmentscanner_records.cpp). At every configuration
// load the module takes a block of (D + 4) x N + 12 bytes of the inputs and one of (D + 14) x N + 8
// bytes of the outputs (N "ss.eeprom.maxrecordscount", D "ss.eeprom.maxdatalength") and publishes
// the "SegmentScanner." variables in them; "SegmentScanner.MaxCount" and
// "SegmentScanner.MaxDataLength" hold N and D. A change of "SegmentScanner.OutputsTrigger" runs the
// first RecordsCount records (at most N): each an EEPROM access (Operation 0x20000000) or one
// datagram (0x10000000: APRD or APWR by position, 0x1000, or with position field 0, 0x8000;
// FPRD or FPWR by station address, 0x2000; the read flag 0x100 with a read command, the write
// flag 0x200 with a write; any other memory word gets 0x8016); its Result and read data go to the
// inputs, and when every record is done InputsTrigger takes the OutputsTrigger value. The unload
// lets a batch on its way end before the clients and blocks go.
// Chain steps of the configuration load and unload (tasks, argument the module's record).
inline constexpr TaskService<0x3E000B> SVC_SEGMENTSCANNER_BUILD_STEP{};
inline constexpr TaskService<0x3E000C> SVC_SEGMENTSCANNER_RELEASE_STEP{};
// Work executor tasks: the trigger run; a record's EEPROM request or datagram has come back.
inline constexpr TaskService<0x3E0013> SVC_SEGMENTSCANNER_ON_TRIGGER{};
inline constexpr TaskService<0x3E0016> SVC_SEGMENTSCANNER_RECORD_DONE{};
inline constexpr TaskService<0x3E0018> SVC_SEGMENTSCANNER_BATCH_MEMORY_DONE{};
// Work executor task of the release (argument the module's record): no batch starts any more, and
// the release goes on to close the clients once the batch on its way has ended.
inline constexpr TaskService<0x3E001C> SVC_SEGMENTSCANNER_BATCH_CLOSING{};
// Work executor task of a release that found no room for a client's close (argument the module's
// record): the clients are detached there and destroyed when their detach ends (the clients'
// notification runs the task again), then the release completes from there.
inline constexpr TaskService<0x3E001D> SVC_SEGMENTSCANNER_DROP_CLIENT{};

inline constexpr std::uint32_t TARN_EVT_SEGMENTSCANNER_COMMAND_SIZE = 0x103E0001u;    // size, D
inline constexpr std::uint32_t TARN_EVT_SEGMENTSCANNER_GET_RECORD = 0x103E0002u;      // n, code
inline constexpr std::uint32_t TARN_EVT_SEGMENTSCANNER_SET_INIT_DATA = 0x103E0003u;   // code
inline constexpr std::uint32_t TARN_EVT_SEGMENTSCANNER_SET_RESULT = 0x103E0004u;      // n, code
inline constexpr std::uint32_t TARN_EVT_SEGMENTSCANNER_MAP_MAX_COUNT = 0x103E0008u;
inline constexpr std::uint32_t TARN_EVT_SEGMENTSCANNER_MAP_OUTPUT_TRIGGER = 0x103E0009u;
inline constexpr std::uint32_t TARN_EVT_SEGMENTSCANNER_MAP_VARIABLE = 0x103E000Au;

// RT task (argument: a request, which it completes with the last code): while the master is forced
// primary and the last frame carried another primary's keep-alive (mode value 64), the redundancy
// part's takeover check runs. Nothing of the library posts it.
inline constexpr TaskService<0x3E001B> SVC_SEGMENTSCANNER_CHECK_REDUNDANCY{};
inline constexpr std::uint32_t TARN_SEGMENTSCANNER_MODE_OTHER_PRIMARY = 64;
