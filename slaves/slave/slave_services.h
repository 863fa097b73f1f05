// Services of the slave module (module 0x27): the register of a master's configured slaves, one
// record per "EtherCATConfig/Config/Slave" element of the loaded ENI that has a PhysAddr.
//
// Naming a slave. The services take one of three keys, as each line says:
//   - configuration index: the record's place in the table, from 0, in ENI order;
//   - fixed address: the station address of Info/PhysAddr, compared as 16 bits; a look-up walks
//     the table from index 0 and takes the first record with the address;
//   - slave handle: the word that the slave module's ENI reader stores as the level data of the
//     Slave element while the ENI is parsed (SVC_XML_GET_LEVEL_DATA from inside that element).
// Records never move while their configuration is loaded (the table holds them one by one), so a
// slave handle stays valid until the configuration is unloaded. Keep slaves by configuration
// index or fixed address, not by handle, beyond the parse.
//
// Unless a line says otherwise, a fixed address that no record has and an index at or past the
// slave count give 0x8002; an out pointer must be valid unless the line names 0x8015 for it.
//
// Who calls what. "M" services are served in the master environment, where the exports call them
// under the master lock and the master's own tasks call them; "W" services in the work
// executor's environment, where the topology, the state machine and the mailbox transport call
// them from their work tasks (an "M W" service in both). The run-time facts (positions, states,
// online state, hot-plug mark) are written only by the W set services, on the work executor, and
// may be read from either side. None of the services blocks, except the two bulk reads
// (SVC_SLAVE_GET_ACTIVE_POSITIONS and SVC_SLAVE_GET_ONLINE_STATES), which run in the calling
// application thread until the work executor has answered, and must not be called from an
// executor thread. The table itself changes only while an ENI is parsed (master environment,
// under the master lock) and while it is released on SVC_MASTER_EVT_CONFIG_UNLOAD.
#pragma once

#include "core/env/env.h"
#include "process/update/piupdate_services.h"
#include "process/vars/pislave_services.h"
#include "tarn/tarn_slaves.h"
#include "tarn/tarn_types.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_SLAVE = 0x27;

// The word that names a slave's record during the parse (see above); 0 names none.
using TARN_SLAVE_HANDLE = std::uintptr_t;

// EtherCAT states as the AL status code gives them (TARN_STATE): 0 none.
inline constexpr std::uint32_t TARN_SLAVE_STATE_NONE = 0;
inline constexpr std::uint32_t TARN_SLAVE_STATE_INIT = 1;
inline constexpr std::uint32_t TARN_SLAVE_STATE_PREOP = 2;
inline constexpr std::uint32_t TARN_SLAVE_STATE_BOOT = 3;
inline constexpr std::uint32_t TARN_SLAVE_STATE_SAFEOP = 4;
inline constexpr std::uint32_t TARN_SLAVE_STATE_OP = 8;
// Bit of the AL status byte (the online state) that tells an error indication.
inline constexpr std::uint32_t TARN_SLAVE_AL_ERROR = 0x10;

// The flags bits of SVC_TRANSITION_QUERY_SLAVE_FLAGS that the slave module answers.
inline constexpr std::uint8_t TARN_SLAVE_LOCK_STARTUP_DELAY = 0x20;
inline constexpr std::uint8_t TARN_SLAVE_LOCK_AL_ERROR = 0x40;

// ---------------------------------------------------------------------------------------------
// What the ENI gives (M W unless noted)

// SVC_SLAVE_GET_NAME (0x270000, M W), declared in process/vars/pislave_services.h: (fixed address,
// buffer or null, in/out length) copies the name with its terminator; the length becomes the
// name's length + 1. A null buffer gives only the length (0); a buffer shorter than that 0x8027
// and the needed length; an empty table 0x8002.

// (configuration index, out address): 0x800A for an index at or past the count.
inline constexpr Service<0x270001, std::uint16_t, std::uint16_t*> SVC_SLAVE_GET_FIXED_ADDRESS{};
// (fixed address, out global position, out adapter index or null, out position on adapter or
// null): -1 (0xFFFF) each until the topology has found the slave.
inline constexpr Service<0x270002, std::uint16_t, std::int16_t*, std::int16_t*, std::int16_t*>
    SVC_SLAVE_GET_POSITION{};
// (fixed address, out physics): Info/Physics, port 0 in the low byte, one of 'Y', 'K', 'F', 'H'
// or 0 per port.
inline constexpr Service<0x270003, std::uint16_t, std::uint32_t*> SVC_SLAVE_GET_PHYSICS{};
// (fixed address, out identity).
inline constexpr Service<0x270004, std::uint16_t, TARN_SLAVE_IDENTITY*> SVC_SLAVE_GET_IDENTITY{};
// (fixed address, buffer or null, in/out length): Info/ProductRevision as SVC_SLAVE_GET_NAME
// gives the name; 0x8002 for a slave without one.
inline constexpr Service<0x270005, std::uint16_t, char*, std::uint32_t*>
    SVC_SLAVE_GET_PRODUCT_REVISION{};
// (out count): the number of records; always 0.
inline constexpr Service<0x270006, std::uint16_t*> SVC_SLAVE_GET_COUNT{};
// (configuration index, out mark): 1 for a member of a hot-plug group.
inline constexpr Service<0x270007, std::uint16_t, std::uint8_t*> SVC_SLAVE_GET_HOTPLUG_FLAG{};
// M: (configuration index, mark): stores the hot-plug mark (the hot-plug groups' ENI reader).
inline constexpr Service<0x270008, std::uint16_t, std::uint8_t> SVC_SLAVE_SET_HOTPLUG_FLAG{};
// (slave handle, out address): 0x8002 for a word that names no record of the table.
inline constexpr Service<0x270009, TARN_SLAVE_HANDLE, std::uint16_t*>
    SVC_SLAVE_GET_FIXED_ADDRESS_BY_HANDLE{};
// (fixed address, out configuration index).
inline constexpr Service<0x27000C, std::uint16_t, std::uint16_t*> SVC_SLAVE_GET_INDEX{};
// (fixed address): 0 when a record with a name has the address, else 0x8002.
inline constexpr Service<0x270021, std::uint16_t> SVC_SLAVE_CHECK_FIXED_ADDRESS{};
// M: (fixed address, out bit start, out bit length): the slave's first input (output) range;
// 0x8015 for a null out, 0x8042 for a slave without such a range.
inline constexpr Service<0x270016, std::uint16_t, std::uint32_t*, std::uint32_t*>
    SVC_SLAVE_GET_INPUTS_RANGE{};
inline constexpr Service<0x270017, std::uint16_t, std::uint32_t*, std::uint32_t*>
    SVC_SLAVE_GET_OUTPUTS_RANGE{};

// ---------------------------------------------------------------------------------------------
// What the master learns while it runs (W: the work executor's environment)

// W: (configuration index, global position, adapter index, position on adapter): the topology
// reports where it found the slave (-1, -1, -1: lost). A change raises 0x40070005 and
// SVC_SLAVE_EVT_POSITION_CHANGED, and turns the slave's process-data ranges on (a position
// found) or off (-1); the ".InfoData.AdapterIndex", ".PositionOnAdapter" and ".PositionIndex"
// variables are written in every case. Answers the last write's result.
inline constexpr Service<0x27000A, std::uint16_t, std::int16_t, std::int16_t, std::int16_t>
    SVC_SLAVE_SET_POSITION{};
// W, declared only: broadcast (fixed address, new global position, old global position) after a
// slave's position changed; hooks answer 0.
inline constexpr Service<0x270030, std::uint16_t, std::int16_t, std::int16_t>
    SVC_SLAVE_EVT_POSITION_CHANGED{};
// W: (fixed address, state): the state machine reports the slave's current state; a change
// raises 0x40070001 and, while the slave has a position, turns its ranges on for the new state;
// ".InfoData.State" is written in every case (a failed write is answered).
inline constexpr Service<0x27000D, std::uint16_t, std::uint32_t> SVC_SLAVE_SET_CURRENT_STATE{};
// W: the master took over a segment that another master ran (a secondary that followed the
// primary's frames): every slave whose current state it has not learnt takes the state the bus
// reports for it (its online state) as its current state, now and when the topology reports it
// later, so that the master goes on from there instead of taking the slaves through INIT anew.
// Ends when the master becomes secondary again.
inline constexpr Service<0x270037> SVC_SLAVE_TAKE_OVER_STATES{};
// W: (fixed address, out state).
inline constexpr Service<0x27000E, std::uint16_t, std::uint32_t*> SVC_SLAVE_GET_CURRENT_STATE{};
// W: (configuration index, out state).
inline constexpr Service<0x270019, std::uint16_t, std::uint32_t*>
    SVC_SLAVE_GET_CURRENT_STATE_BY_INDEX{};
// W: (fixed address, state): 0 when the low byte of the state is the current state, else 0x8002.
inline constexpr Service<0x270026, std::uint16_t, std::uint32_t> SVC_SLAVE_CHECK_STATE{};
// W: (fixed address, state): the state the running transition leads to (no event);
// ".InfoData.NextState" is written in every case.
inline constexpr Service<0x27000F, std::uint16_t, std::uint32_t> SVC_SLAVE_SET_NEXT_STATE{};
// W: (fixed address, out state): the requested state, read from the slave's
// ".Control.RequestedState" variable unless a held state stands.
inline constexpr Service<0x270011, std::uint16_t, std::uint32_t*> SVC_SLAVE_GET_REQUESTED_STATE{};
// W: (configuration index, state): holds that requested state against the variable; always 0.
inline constexpr Service<0x270014, std::uint16_t, std::uint32_t> SVC_SLAVE_HOLD_REQUESTED_STATE{};
// W: (configuration index): drops the hold and reads ".Control.RequestedState" again; a failed
// read keeps the hold and is answered.
inline constexpr Service<0x270015, std::uint16_t> SVC_SLAVE_REFRESH_REQUESTED_STATE{};
// W: (fixed address, AL status byte or 0): the AL status the bus scan read (0: not on the
// bus). ".InfoData.OnlineState" is written first (its failure is answered and nothing else
// changes); coming onto or leaving the bus raises 0x40070002; a change may start the start-up
// delay ("transition.StartupDelayMs").
inline constexpr Service<0x270012, std::uint16_t, std::uint32_t> SVC_SLAVE_SET_ONLINE_STATE{};
// W: (fixed address, out AL status byte or 0).
inline constexpr Service<0x270013, std::uint16_t, std::uint32_t*> SVC_SLAVE_GET_ONLINE_STATE{};
// W: (configuration index, out global position): 0x8015 for a null out.
inline constexpr Service<0x270022, std::uint16_t, std::int16_t*> SVC_SLAVE_GET_POSITION_BY_INDEX{};
// W: (fixed address, DL status): writes ".InfoData.DLStatus"; answers the write's result.
inline constexpr Service<0x270025, std::uint16_t, std::uint16_t> SVC_SLAVE_SET_DL_STATUS{};
// W: (fixed address, vendor, product, revision, serial): writes the 16 bytes of
// ".InfoData.SlaveIdentity"; answers the write's result.
inline constexpr Service<0x270010, std::uint16_t, std::uint32_t, std::uint32_t, std::uint32_t,
                         std::uint32_t>
    SVC_SLAVE_SET_IDENTITY_VARIABLE{};

// ---------------------------------------------------------------------------------------------
// What the exports ask (M, called under the master lock; 0x8007 while no configuration is loaded
// where the line says so)

// (out count): 0x8015 for a null out; 0x8007.
inline constexpr Service<0x270029, std::uint16_t*> SVC_SLAVE_GET_CONFIGURED_COUNT{};
// (configuration index, out address): 0x800A for an index at or past the count; 0x8015.
inline constexpr Service<0x27002C, std::uint16_t, std::uint16_t*>
    SVC_SLAVE_GET_FIXED_ADDRESS_CHECKED{};
// (configuration index, buffer or null, in/out length): 0x8007; 0x8002 for an index at or past
// the count or a slave without name; 0x8015 for a null length; then as SVC_SLAVE_GET_NAME.
inline constexpr Service<0x270023, std::uint16_t, char*, std::uint32_t*>
    SVC_SLAVE_GET_NAME_BY_INDEX{};
// (fixed address, buffer or null, in/out length): the same by address.
inline constexpr Service<0x270024, std::uint16_t, char*, std::uint32_t*>
    SVC_SLAVE_GET_NAME_CHECKED{};
// (configuration index, out bit length, out bit start): the first input (output) range, its low
// 16 bits; a slave without one leaves both outs and answers 0. 0x800A for an index at or past the
// count, 0x8015 for a null out, 0x8007.
inline constexpr Service<0x27002A, std::uint16_t, std::uint16_t*, std::uint16_t*>
    SVC_SLAVE_GET_INPUTS_INFO{};
inline constexpr Service<0x27002B, std::uint16_t, std::uint16_t*, std::uint16_t*>
    SVC_SLAVE_GET_OUTPUTS_INFO{};
// The same with 32-bit outs.
inline constexpr Service<0x27002E, std::uint16_t, std::uint32_t*, std::uint32_t*>
    SVC_SLAVE_GET_INPUTS_INFO_EX{};
inline constexpr Service<0x27002F, std::uint16_t, std::uint32_t*, std::uint32_t*>
    SVC_SLAVE_GET_OUTPUTS_INFO_EX{};
// (configuration index, in capacity, in array pointer, out count): every input (output) range
// copied into *array. In this order: 0x8002 for an index at or past the count; a capacity of 0 or
// below the number of ranges gives the number and 0x8027; 0x8015 for a null array; 0x8007.
inline constexpr Service<0x270035, std::uint16_t, std::uint16_t*, TARN_SLAVE_PI_RANGE**,
                         std::uint16_t*>
    SVC_SLAVE_GET_INPUTS_INFO_ALL{};
inline constexpr Service<0x270036, std::uint16_t, std::uint16_t*, TARN_SLAVE_PI_RANGE**,
                         std::uint16_t*>
    SVC_SLAVE_GET_OUTPUTS_INFO_ALL{};
// (fixed address, feature, out result): feature TARN_SLAVE_FEATURE_MAILBOX (tarn/tarn_slaves.h)
// only (else 0x8002), 0x8015 for a null out; the result is 1 when the mailbox transport supports
// any protocol for the slave, else 0; answers 0.
inline constexpr Service<0x27002D, std::uint16_t, std::uint16_t, std::uint8_t*>
    SVC_SLAVE_CHECK_FEATURE{};
// Blocking bulk reads (application thread, see above).
// (count, configuration indexes, out positions): the slaves' ".InfoData.PositionIndex"; 0x8002
// for a count of 0, an index at or past the count or a slave without name, 0x8015 for a null
// array; the first failing read stops.
inline constexpr Service<0x27000B, std::uint16_t, const std::uint16_t*, std::uint16_t*>
    SVC_SLAVE_GET_ACTIVE_POSITIONS{};
// (count, bus positions, out AL status bytes): the ".InfoData.OnlineState" of the configured
// slave that the topology found at each position; 0x8002 for a count of 0, 0x8015 for a null
// array, the failure of SVC_TOPOLOGY_GET_FIXED_ADDRESS_AT for a position without one.
inline constexpr Service<0x270027, std::uint16_t, const std::uint16_t*, std::uint8_t*>
    SVC_SLAVE_GET_ONLINE_STATES{};

// ---------------------------------------------------------------------------------------------
// The module's tasks (argument as each says)

// Drives the configuration load's step job on (any executor).
inline constexpr TaskService<0x270018> SVC_SLAVE_JOB_CONTINUE{};
// Drives the release of the table on (any executor).
inline constexpr TaskService<0x270020> SVC_SLAVE_JOB_RELEASE{};
// Work: resolves bus positions to fixed addresses for SVC_SLAVE_GET_ONLINE_STATES.
inline constexpr TaskService<0x270028> SVC_SLAVE_JOB_RESOLVE_POSITIONS{};
// Work: the start-up delay has run out (persistent, not queued twice).
inline constexpr TaskService<0x270031> SVC_SLAVE_JOB_STARTUP_DELAY_OVER{};
// Work: the start-up delay's timer has stopped.
inline constexpr TaskService<0x270032> SVC_SLAVE_JOB_STARTUP_TIMER_STOPPED{};
// Master: the shutdown's part of the slave module.
inline constexpr TaskService<0x270033> SVC_SLAVE_JOB_STARTUP_SHUTDOWN{};
// Work: stops the start-up delay's timer at shutdown.
inline constexpr TaskService<0x270034> SVC_SLAVE_JOB_STARTUP_STOP_TIMER{};

// ---------------------------------------------------------------------------------------------
// What the slave module asks of the modules above it. These contracts live here, below the
// modules that serve or raise them, and keep those modules' ids; without them no handler answers
// (0x8004) and the slave module takes that as the line says.

// Declared and raised by the state machine (module 0x2D) on the work executor before it moves a
// slave: (fixed address, current state, target state, in/out lock flags). Every subscriber sets
// or clears its own bits and answers 0; the slave module answers TARN_SLAVE_LOCK_STARTUP_DELAY
// while the start-up delay runs and TARN_SLAVE_LOCK_AL_ERROR for an AL error indication on the
// way up to SAFE-OPERATIONAL or OPERATIONAL. Without the state machine nobody raises it.
inline constexpr Service<0x2D000B, std::uint16_t, std::uint32_t, std::uint32_t, std::uint8_t*>
    SVC_TRANSITION_QUERY_SLAVE_FLAGS{};
// Raised by the state machine (module 0x2D) on the work executor during a pass: (fixed address,
// previous current state, new current state), after the slave module stored the new state. The
// ESC register commands hook it; its handlers must not block.
inline constexpr Service<0x2D0015, std::uint16_t, std::uint8_t, std::uint8_t>
    SVC_TRANSITION_SLAVE_STATE_CHANGED{};
// Served by the topology (module 0x28) on the work executor: (global bus position, out fixed
// address of the configured slave found there, -1 for a slave that matched none). Without the
// topology SVC_SLAVE_GET_ONLINE_STATES answers 0x8004.
inline constexpr Service<0x280024, std::uint16_t, std::int16_t*>
    SVC_TOPOLOGY_GET_FIXED_ADDRESS_AT{};
// Served by the mailbox transport (module 0x1F) in every environment: (fixed address, mailbox
// type) 0 when the slave supports the protocol. Without the mailbox transport no slave has a
// mailbox for SVC_SLAVE_CHECK_FEATURE.
inline constexpr Service<0x1F0010, std::uint16_t, std::uint16_t>
    SVC_MAILBOX_CHECK_PROTOCOL_BY_ADDRESS{};
