// Services of the diagnostics module (module 0x34): the master's diagnostic word and one word per
// configured slave in "Master.InfoData.Diagnostics" and "<slave>.InfoData.Diagnostics", with the
// slaves' ESC error counters (0x0300 to 0x0313) in "<slave>.InfoData.Ports" when
// "diagnostics.slaveerrorcounters.enable" is set, and the services of TarnGetDiagnostics and
// TarnGetSlaveDiagnosticStates.
//
// Who calls what: GET and GET_SLAVE_STATES in the master environment, on the application's thread
// under the master lock; they read the variables back from the process image and wait for the
// WORK executor to have cleared the latched bits (and, for GET, to have read the lines), never for
// the bus. Every other part runs on the WORK executor, which owns the words: the events through an
// event client made at the master's start, the slaves' words and counters once per pass of the
// auto-recovery's beat. No handler blocks.
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_diagnostics.h"
#include "tarn/tarn_slaves.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_DIAGNOSTICS = 0x34;

// Master: (master record or null, count, slave indexes, count slave records).
inline constexpr Service<0x340004, TARN_MASTER_DIAGNOSTICS*, std::uint16_t, const std::uint16_t*,
                         TARN_SLAVE_DIAGNOSTICS*>
    SVC_DIAGNOSTICS_GET{};
// Master: (master word or null, count, slave indexes, count states, count identities).
inline constexpr Service<0x340003, std::uint32_t*, std::uint16_t, const std::uint16_t*,
                         std::uint32_t*, TARN_SLAVE_IDENTITY*>
    SVC_DIAGNOSTICS_GET_SLAVE_STATES{};

// WORK tasks: one delivered event (argument: its delivery record); the latched bits cleared and
// the lines read for an export (argument: the export's request record); the master word cleared
// at the cyclic stop; a pass once the parts before it are done; a counter read's completion
// (argument: the slave's record).
inline constexpr TaskService<0x340000> SVC_DIAGNOSTICS_ON_EVENT{};
inline constexpr TaskService<0x340002> SVC_DIAGNOSTICS_CLEAR_LATCHED{};
inline constexpr TaskService<0x340005> SVC_DIAGNOSTICS_GET_LINES{};
inline constexpr TaskService<0x340006> SVC_DIAGNOSTICS_CLEAR{};
inline constexpr TaskService<0x34000A> SVC_DIAGNOSTICS_PASS{};
inline constexpr TaskService<0x340011> SVC_DIAGNOSTICS_COUNTERS_READ{};
// The event client's life and the cyclic stop: the steps' bodies in the master environment, their
// work on WORK.
inline constexpr TaskService<0x340001> SVC_DIAGNOSTICS_START_STEP{};
inline constexpr TaskService<0x34000D> SVC_DIAGNOSTICS_CYCLIC_STOP_STEP{};
inline constexpr TaskService<0x340015> SVC_DIAGNOSTICS_ATTACH_EVENTS{};
inline constexpr TaskService<0x340016> SVC_DIAGNOSTICS_EVENTS_ATTACHED{};
inline constexpr TaskService<0x340017> SVC_DIAGNOSTICS_SHUTDOWN_STEP{};
inline constexpr TaskService<0x340018> SVC_DIAGNOSTICS_DETACH_EVENTS{};
inline constexpr TaskService<0x340019> SVC_DIAGNOSTICS_EVENTS_DETACHED{};
