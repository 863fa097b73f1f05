// Services of the mailbox states module (module 0x2E): the mailbox-states area of the logical
// address space, one bit per slave that is 1 while the slave's send mailbox (the one the master
// reads) is full, read every cycle by one LRD of the ENI's cyclic frames into the inputs. The
// module watches the bits on the RT executor and tells the mailbox module, on the WORK executor,
// when a slave's bit changes, so that a slave without a poll time is read when its bit says full.
//
// Who calls what: the mailbox module calls SET_MASK and REARM and hooks EVT_BIT, all on the WORK
// executor; the task services are the module's own steps, on the executor each line names. None
// of them blocks.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_MAILBOX_STATES = 0x2E;

// WORK: (station address) the slave's bit is reported again at the next scan, even unchanged,
// and every report still under way is dropped; the result of posting that to RT, 0x8002 when no
// bit belongs to the address.
inline constexpr Service<0x2E0000, std::uint16_t> SVC_MAILBOX_STATES_REARM{};
// WORK event, declared without a handler: (station address, 1 mailbox full / 0 empty).
inline constexpr Service<0x2E0001, std::uint16_t, std::uint8_t> SVC_MAILBOX_STATES_EVT_BIT{};
// WORK: (station address, state mask: INIT 1, PRE-OP 2, SAFE-OP 4, OP 8) the states in which the
// cyclic command that carries the area is needed for the slave's bit; 0x8002 when no bit belongs
// to the address; an error of the process-image range.
inline constexpr Service<0x2E0002, std::uint16_t, std::uint8_t> SVC_MAILBOX_STATES_SET_MASK{};

// Task services: RT start and stop of the area client, RT scan (persistent, skipped while a copy
// is queued), the WORK reports of a full and an empty bit and the RT re-arm setter (argument:
// bit << 16 | counter), and the configuration load and unload jobs on the caller's queue.
inline constexpr TaskService<0x2E0005> SVC_MAILBOX_STATES_START_JOB{};
inline constexpr TaskService<0x2E0006> SVC_MAILBOX_STATES_STOP_JOB{};
inline constexpr TaskService<0x2E0007> SVC_MAILBOX_STATES_SCAN_JOB{};
inline constexpr TaskService<0x2E0008> SVC_MAILBOX_STATES_REPORT_FULL{};
inline constexpr TaskService<0x2E0009> SVC_MAILBOX_STATES_REPORT_EMPTY{};
inline constexpr TaskService<0x2E000A> SVC_MAILBOX_STATES_SET_REARM{};
inline constexpr TaskService<0x2E000B> SVC_MAILBOX_STATES_LOAD_JOB{};
inline constexpr TaskService<0x2E000C> SVC_MAILBOX_STATES_LOAD_DONE{};
inline constexpr TaskService<0x2E000D> SVC_MAILBOX_STATES_UNLOAD_JOB{};
