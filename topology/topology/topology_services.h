// Services of the topology module (module 0x28): the bus scan of a master, what it found behind
// each of the master's adapters, how the adapters form the bus (the chain), and the verdict on the
// loaded configuration.
//
// A scan counts the slaves behind every adapter (router channel), reads each slave's DL status,
// DL control loop byte, AL status, station address and, where needed, its identity from the SII,
// matches the slaves it found to the configured slaves of the ENI, orders the adapters into the
// chain, installs the master's default route along it, tells the slave module where each
// configured slave sits and what it reports, and judges the configuration valid or invalid. It
// writes nothing to the slaves but the loop byte of their DL control register.
//
// Two adapter tables exist side by side: the scan table, which a running scan fills, and the
// active table, the result of the last completed scan. A completed scan swaps them, so readers of
// the active table never see a half-done scan. An adapter is named by its index in a table (equal
// to its router channel), a slave found on the bus by adapter index and position on the adapter
// (0 = the first slave behind it), a configured slave by its configuration index.
//
// Who calls what. Every service but those marked "M" is served in the work executor's
// environment, where the scan runs: callers are tasks of that executor (the scan's own helpers
// among them), so the tables are never touched from two threads and no service blocks. "M"
// services are served in the master environment, under the master lock. The scan-table services
// are meant for the modules that take part in a scan and are valid while one runs.
//
// Unless a line says otherwise: 0x8015 for a null out; "bounds" is 0x8002 for an adapter index not
// below the table's count or a position not below the adapter's slave count; "no table" is
// TARN_E_TOPOLOGY_NO_RESULT (0x8B0C) while the table has no entries.
#pragma once

#include "core/env/env.h"
#include "slaves/slave/slave_services.h"
#include "tarn/tarn_slaves.h"
#include "tarn/tarn_types.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_TOPOLOGY = 0x28;

struct TARN_ASYNC_REQUEST;
struct TARN_COMMAND;
struct TARN_EEPROM_REQUEST;
struct TARN_ROUTE;
struct TARN_SYNC_QUEUE;

// Results of the module that the library's table of codes does not hold.
// No scan result exists (no table, or no chain yet).
inline constexpr TARN_RESULT TARN_E_TOPOLOGY_NO_RESULT = 0x8B0C;
// No order of the adapters matched any mandatory configured slave by position.
inline constexpr TARN_RESULT TARN_E_TOPOLOGY_NO_MATCH = 0x9002;
// The configuration is invalid and no slave on the bus was recognised.
inline constexpr TARN_RESULT TARN_E_TOPOLOGY_UNRECOGNIZED = 0x9003;

// A configuration index that names no configured slave: a slave on the bus that matched none.
inline constexpr std::uint16_t TARN_TOPOLOGY_UNKNOWN_SLAVE = 0xFFFF;
// A linked adapter of -1: no answer was seen on any adapter.
inline constexpr std::int32_t TARN_TOPOLOGY_NO_LINK = -1;

// Flags of a slave found on the bus (TARN_BUS_SLAVE::flags), cleared for every scan.
inline constexpr std::uint32_t TARN_BUS_SLAVE_DL_STATUS = 0x01;       // DL status read
inline constexpr std::uint32_t TARN_BUS_SLAVE_STATION_ADDRESS = 0x02; // station address read, not 0
inline constexpr std::uint32_t TARN_BUS_SLAVE_AL_STATUS = 0x04;       // AL status read
inline constexpr std::uint32_t TARN_BUS_SLAVE_IDENTITY = 0x08;        // identity read from the SII
inline constexpr std::uint32_t TARN_BUS_SLAVE_DL_CONTROL = 0x10;      // loop byte read (corrected)

// SII read state of a slave (TARN_BUS_SLAVE::sii_state): not read in this scan; to be read again
// although the slave is known; otherwise the result of its last SII read.
inline constexpr std::uint32_t TARN_BUS_SLAVE_SII_NOT_READ = 2;
inline constexpr std::uint32_t TARN_BUS_SLAVE_SII_READ_AGAIN = 9;

// Kinds of explicit identification whose slots a slave record keeps (2, 4, 8 in this order).
inline constexpr std::uint32_t TARN_TOPOLOGY_EXPLICIT_KINDS = 3;

struct TARN_TOPOLOGY_ADAPTER;

// One slave found on the bus.
struct TARN_BUS_SLAVE {
    TARN_SLAVE_IDENTITY identity;   // SII words 8 to 15, once flag TARN_BUS_SLAVE_IDENTITY is set
    TARN_COMMAND* command;          // the datagram in flight
    TARN_EEPROM_REQUEST* eeprom;    // the SII read in flight
    TARN_ASYNC_REQUEST* request;    // the request of either
    std::uint32_t sii_state;        // TARN_BUS_SLAVE_SII_* or the last read's result
    std::uint16_t config_index;     // matched configured slave, TARN_TOPOLOGY_UNKNOWN_SLAVE: none
    std::uint16_t candidate_index;  // proposed by the adapter-order matching
    std::uint16_t best_candidate;   // the candidate of the best adapter order so far
    std::uint16_t position;         // on its adapter; the global bus position once matched
    std::uint32_t flags;            // TARN_BUS_SLAVE_*
    std::uint16_t dl_status;        // register 0x0110
    std::uint8_t dl_control_loop;   // register 0x0101
    std::uint8_t al_status;         // low byte of register 0x0130; 0 when its read failed
    std::uint16_t station_address;  // register 0x0010; 0 when not read
    std::uint16_t wkc;              // working counter of the slave's last datagram
    std::uint32_t value;            // a word for SVC_TOPOLOGY_SCAN_GET_VALUE / _SET_VALUE only
    TARN_TOPOLOGY_ADAPTER* adapter; // the adapter it was found behind
    std::uint16_t index_on_adapter; // its place behind that adapter, from 0
    // The explicit identification's slots of kinds 2, 4 and 8: a 16-bit and a 32-bit value each.
    std::uint16_t explicit_word[TARN_TOPOLOGY_EXPLICIT_KINDS];
    std::uint32_t explicit_value[TARN_TOPOLOGY_EXPLICIT_KINDS];
    std::uint8_t wire[16]; // what the last datagram or SII read brought, as it came
};

// One adapter (router channel) as a scan sees it.
struct TARN_TOPOLOGY_ADAPTER {
    TARN_BUS_SLAVE* slaves;     // the first of its slaves, null when it has none
    std::uint16_t slave_count;  // working counter of the broadcast read that counted them
    std::uint32_t number;       // router channel index, equal to its index in the table
    // The channel on which the answer to a datagram sent here came back, TARN_TOPOLOGY_NO_LINK
    // until one was seen: its own number for a line that ends at the adapter, the other adapter's
    // for a ring through both.
    std::int32_t linked;
    std::uint16_t previous_count;
    std::int32_t previous_linked;
    TARN_RESULT count_result;   // of the last count; 0x8041 before the first pass of a scan
    TARN_COMMAND* command;      // the datagram in flight
    TARN_ROUTE* route;          // a route of this adapter's channel alone
    std::uint16_t broadcast_wkc; // working counter of the last DL control broadcast
    TARN_ASYNC_REQUEST* request; // of the datagram in flight
    TARN_TOPOLOGY_ADAPTER* next; // the next adapter of the chain, null at its end
};

// ---------------------------------------------------------------------------------------------
// Events the module raises on the work executor (every hooked handler runs; the first error is
// the result).

// A scan started by auto-recovery or as a pending scan begins.
inline constexpr Service<0x280012> SVC_TOPOLOGY_EVT_SCAN_START{};
// The identification part of a scan is over, or the scan failed or was aborted before it.
inline constexpr Service<0x280013> SVC_TOPOLOGY_EVT_SCAN_END{};
// (in/out request): the modules that identify slaves assign configuration indexes in the scan
// table one after the other. Each subscriber lets its work start when the request it finds in the
// field completes (at once when there is none) and leaves a request of its own there; the scan
// waits for the last. The module's own adapter-order matching subscribes at priority 127, so that
// the hot-plug groups (159) come first.
inline constexpr Service<0x280014, TARN_ASYNC_REQUEST**> SVC_TOPOLOGY_EVT_IDENTIFY{};
// Auto-recovery aborted while a scan runs.
inline constexpr Service<0x280022> SVC_TOPOLOGY_EVT_ABORT{};

// ---------------------------------------------------------------------------------------------
// Reading the active table (the last completed scan)

// (adapter index, out linked adapter's number): bounds; 0x802B while no answer was seen.
inline constexpr Service<0x280000, std::uint32_t, std::uint32_t*> SVC_TOPOLOGY_GET_LINKED_ADAPTER{};
// (adapter number, out place along the chain, 0 = first): no table (also while there is no
// chain); 0x8002 for a number not below the count or not on the chain.
inline constexpr Service<0x280001, std::uint32_t, std::uint32_t*>
    SVC_TOPOLOGY_GET_ADAPTER_CHAIN_INDEX{};
// (place, out adapter number): no table (also while there is no chain); 0x8002 past the chain.
inline constexpr Service<0x280002, std::uint32_t, std::uint32_t*> SVC_TOPOLOGY_GET_CHAIN_ADAPTER{};
// (adapter index, out slave count): bounds.
inline constexpr Service<0x280006, std::uint32_t, std::uint16_t*>
    SVC_TOPOLOGY_GET_ADAPTER_SLAVE_COUNT{};
// (adapter index, position, out identity): bounds.
inline constexpr Service<0x280008, std::uint32_t, std::uint16_t, TARN_SLAVE_IDENTITY*>
    SVC_TOPOLOGY_GET_IDENTITY_AT{};
// (adapter index, position, out configuration index, TARN_TOPOLOGY_UNKNOWN_SLAVE: none): bounds.
inline constexpr Service<0x28000A, std::uint32_t, std::uint16_t, std::uint16_t*>
    SVC_TOPOLOGY_GET_SLAVE_INDEX_AT{};
// (adapter index, position, out position field: the global bus position of a matched slave, the
// position on the adapter of an unknown one): no table; bounds.
inline constexpr Service<0x28000F, std::uint32_t, std::uint16_t, std::int16_t*>
    SVC_TOPOLOGY_GET_POSITION_AT{};
// SVC_TOPOLOGY_GET_FIXED_ADDRESS_AT (0x280024), declared in slaves/slave/slave_services.h for the
// slave module that calls it: (global bus position, out fixed address of the configured slave
// found there, -1 for an unknown slave): no table (also while there is no chain); 0x8002 past the
// last slave of the chain; an error of SVC_SLAVE_GET_FIXED_ADDRESS.
// (fixed address, out position field of the slave matched to the configured slave with that
// address; adapters in table order): no table; 0x8002 when none; an error of
// SVC_SLAVE_GET_FIXED_ADDRESS.
inline constexpr Service<0x280025, std::uint16_t, std::int16_t*>
    SVC_TOPOLOGY_GET_POSITION_OF_ADDRESS{};
// (configuration index, out record): the first slave (adapters in table order) matched to that
// configured slave; the record stays valid until the next scan completes. No table; 0x800A when
// none.
inline constexpr Service<0x280027, std::uint16_t, const TARN_BUS_SLAVE**> SVC_TOPOLOGY_FIND_SLAVE{};
// (out link status): 0 before any result, 1 once a scan found slaves, 0x80 after a scan in which
// no adapter answered.
inline constexpr Service<0x28002D, std::uint8_t*> SVC_TOPOLOGY_GET_SLAVES_PRESENT{};

// ---------------------------------------------------------------------------------------------
// The scan table, for the modules that take part in a scan

// (adapter index, out route of that adapter's channel alone): 0x8002 for an index not below the
// count; no table when the adapter has no route.
inline constexpr Service<0x280003, std::uint32_t, TARN_ROUTE**> SVC_TOPOLOGY_GET_ADAPTER_ROUTE{};
// (adapter index, next adapter index): the chain goes from the first to the second; 0x8002 when
// either is not below the count.
inline constexpr Service<0x280004, std::uint32_t, std::uint32_t> SVC_TOPOLOGY_SET_NEXT_ADAPTER{};
// (adapter index): the chain starts there; 0x8002.
inline constexpr Service<0x280005, std::uint32_t> SVC_TOPOLOGY_SET_FIRST_ADAPTER{};
// (adapter index, out slave count): bounds.
inline constexpr Service<0x280007, std::uint32_t, std::uint16_t*>
    SVC_TOPOLOGY_SCAN_GET_SLAVE_COUNT{};
// (adapter index, position, out identity): bounds; 0x8081 while the identity was not read.
inline constexpr Service<0x280009, std::uint32_t, std::uint16_t, TARN_SLAVE_IDENTITY*>
    SVC_TOPOLOGY_SCAN_GET_IDENTITY{};
// (adapter index, position, out configuration index): bounds.
inline constexpr Service<0x28000B, std::uint32_t, std::uint16_t, std::uint16_t*>
    SVC_TOPOLOGY_SCAN_GET_SLAVE_INDEX{};
// (adapter index, position, configuration index): bounds.
inline constexpr Service<0x28000C, std::uint32_t, std::uint16_t, std::uint16_t>
    SVC_TOPOLOGY_SCAN_SET_SLAVE_INDEX{};
// (adapter index, position, out value word) and (adapter index, position, value): bounds.
inline constexpr Service<0x28000D, std::uint32_t, std::uint16_t, std::uint32_t*>
    SVC_TOPOLOGY_SCAN_GET_VALUE{};
inline constexpr Service<0x28000E, std::uint32_t, std::uint16_t, std::uint32_t>
    SVC_TOPOLOGY_SCAN_SET_VALUE{};
// (adapter index, position, out position): the position itself, once it is known to exist. No
// table; bounds.
inline constexpr Service<0x280010, std::uint32_t, std::uint16_t, std::int16_t*>
    SVC_TOPOLOGY_SCAN_CHECK_POSITION{};
// (adapter index, position, out station address): no table; bounds; 0x8081 while none was read.
inline constexpr Service<0x280011, std::uint32_t, std::uint16_t, std::uint16_t*>
    SVC_TOPOLOGY_SCAN_GET_STATION_ADDRESS{};
// (adapter index, position, out AL state, the low nibble of the AL status): bounds; 0x8081 while
// the AL status was not read.
inline constexpr Service<0x280023, std::uint32_t, std::uint16_t, std::uint8_t*>
    SVC_TOPOLOGY_SCAN_GET_AL_STATE{};
// (adapter index, position, kind 2, 4 or 8, out 32-bit value, out 16-bit value): the explicit
// identification's slot of that kind; another kind leaves both outs alone. 0x8015 when either out
// is null; the indexes are not checked (the caller names a slave of the scan table).
inline constexpr Service<0x280030, std::uint32_t, std::uint16_t, std::uint32_t, std::uint32_t*,
                         std::uint16_t*>
    SVC_TOPOLOGY_SCAN_GET_EXPLICIT_SLOT{};
// (adapter index, position, kind, 32-bit value, 16-bit value): writes that slot; another kind
// changes nothing. The indexes are not checked.
inline constexpr Service<0x280031, std::uint32_t, std::uint16_t, std::uint32_t, std::uint32_t,
                         std::uint16_t>
    SVC_TOPOLOGY_SCAN_SET_EXPLICIT_SLOT{};

// ---------------------------------------------------------------------------------------------
// Scans for other modules and the network state

// M and work: (out slave count, written when the scan is over; sync queue; out request). Asks for
// a scan and answers 0 with the request in *request, which completes with the scan's published
// result (TARN_E_ABORTED when a scan runs already or cyclic operation runs). The count is the sum
// of the active table's slave counts when that result is no error, else 0. Any null argument:
// 0x8015. A scan asked for this way is a full one only when an earlier scan of auto-recovery made
// it so and cyclic operation has not stopped since; otherwise it only counts the slaves.
inline constexpr Service<0x28002A, std::uint16_t*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_TOPOLOGY_SCAN_BUS{};
// M: (out state, out slave count of chain 0 or null, out slave count of chain 1 or null), read
// from the "Topology." variables of the process image: 0 for a single line (or no second chain),
// 0x101 or 0x102 for one ring through two adapters (0x101 when the ring leaves on the lower
// adapter number), 3 for two separate lines. The counts are 0xFFFF without a second chain.
// 0x8002 for a null state; 0x803A before cyclic operation was started; TARN_E_TOPOLOGY_NO_RESULT
// when two chains form neither a ring nor two lines (a chain whose answers were not seen), with
// nothing written; a failed image read's code, with nothing written.
inline constexpr Service<0x280018, std::uint16_t*, std::uint16_t*, std::uint16_t*>
    SVC_TOPOLOGY_GET_NETWORK_STATE{};
// M: (out count) the configured slaves that the last scans found on the bus (their online state,
// ".InfoData.OnlineState", is not 0). 0x8015; 0x803A before cyclic operation was started; the
// first failing look-up or read, with the count unwritten.
inline constexpr Service<0x280026, std::uint16_t*> SVC_TOPOLOGY_GET_ACTIVE_SLAVE_COUNT{};

// ---------------------------------------------------------------------------------------------
// The module's tasks (work executor unless marked "M"; argument as each says)

// Drives the scan on (argument 0), or takes the completion of one of the scan's operations (the
// slave or adapter record it concerned, or the request it waited for).
inline constexpr TaskService<0x280028> SVC_TOPOLOGY_RUN_STEP{};
// Persistent: starts a scan asked for through "Topology.ScanBus.Control" (argument 0) or by
// SVC_TOPOLOGY_SCAN_JOB (argument: where the scan's request is written). Nothing while cyclic
// operation runs or a scan runs.
inline constexpr TaskService<0x280015> SVC_TOPOLOGY_START_SCAN{};
// After a scan so started: its request goes and the pending scan starts.
inline constexpr TaskService<0x280016> SVC_TOPOLOGY_SCAN_DONE{};
// The scan of SVC_TOPOLOGY_SCAN_BUS and its end.
inline constexpr TaskService<0x28002B> SVC_TOPOLOGY_SCAN_JOB{};
inline constexpr TaskService<0x28002C> SVC_TOPOLOGY_SCAN_BUS_DONE{};
// One adapter's slave count has come back (argument: the adapter).
inline constexpr TaskService<0x28002F> SVC_TOPOLOGY_COUNT_DONE{};
// Argument 1: cyclic operation runs; 0: it stopped (the next scans only count).
inline constexpr TaskService<0x28001A> SVC_TOPOLOGY_SET_CYCLIC{};
// M: the configuration load's part in the master environment; work: the slave buffers.
inline constexpr TaskService<0x28001C> SVC_TOPOLOGY_LOAD_JOB{};
inline constexpr TaskService<0x28001D> SVC_TOPOLOGY_ALLOC_JOB{};
// M: the configuration unload's part; work: the tables and buffers.
inline constexpr TaskService<0x28001B> SVC_TOPOLOGY_UNLOAD_JOB{};
inline constexpr TaskService<0x28001E> SVC_TOPOLOGY_FREE_JOB{};
// M: the shutdown's part (the process-image objects); work: the tables.
inline constexpr TaskService<0x280017> SVC_TOPOLOGY_SHUTDOWN_JOB{};
inline constexpr TaskService<0x280029> SVC_TOPOLOGY_RELEASE_JOB{};
// M: the master's start step: the process-image variables, the control trigger.
inline constexpr TaskService<0x280019> SVC_TOPOLOGY_START_STEP_JOB{};
// The adapter-order matching: its start, the next orders, the verdict of one order's checks
// (argument: the finished check's request, or 0).
inline constexpr TaskService<0x28001F> SVC_TOPOLOGY_MATCH_JOB{};
inline constexpr TaskService<0x280020> SVC_TOPOLOGY_MATCH_NEXT{};
inline constexpr TaskService<0x280021> SVC_TOPOLOGY_MATCH_VERIFIED{};
