// Services of the last-failed-init-command module (module 0x33): for every configured slave the
// init command that failed last, from the init-command status events of the state machine and of
// the mailbox, in the slave's ".InfoData.LastInitErrorCmd" and through TarnGetFailedSlaveInitCmd.
//
// Who calls what: GET in the master environment, on the application's thread under the master
// lock; it never waits for the bus (a clear is posted to the WORK executor and not awaited). The
// recording, the clearing and GET_SLAVE_STATE run on the WORK executor; no handler blocks. The
// configuration's records are made and dropped within the load and unload hooks.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_LASTERRORINITCMD = 0x33;

// Master: (slave index, mode, out command type, out command index, out error type, out
// transition): mode 0 reads the entry, 2 posts its clear; 0x8007 without a configuration, 0x8002
// for an index past the slaves or a mode above 2, 0x8004 for mode 1, 0x8015 for a null out.
inline constexpr Service<0x330003, std::uint16_t, std::uint16_t, std::uint16_t*, std::uint16_t*,
                         std::uint16_t*, std::uint16_t*>
    SVC_LASTERRORINITCMD_GET{};
// WORK: (slave index, out command type last written): 1 a register init command, 2 to 7 the
// mailbox protocol of a mailbox init command, 0 none; 0x8002 without records or for an index past
// them, 0x8015 for a null out.
inline constexpr Service<0x330009, std::uint16_t, std::uint8_t*>
    SVC_LASTERRORINITCMD_GET_SLAVE_STATE{};

// WORK tasks: one delivered event (argument: its delivery record); the clear of one slave
// (argument: the configuration index).
inline constexpr TaskService<0x330000> SVC_LASTERRORINITCMD_ON_EVENT{};
inline constexpr TaskService<0x330002> SVC_LASTERRORINITCMD_CLEAR{};
// The event client's life: made and attached at the master's start, detached at its shutdown
// (the steps' bodies in the master environment, their work on WORK).
inline constexpr TaskService<0x33000C> SVC_LASTERRORINITCMD_START_STEP{};
inline constexpr TaskService<0x33000D> SVC_LASTERRORINITCMD_SUBSCRIBE{};
inline constexpr TaskService<0x33000E> SVC_LASTERRORINITCMD_SUBSCRIBED{};
inline constexpr TaskService<0x33000F> SVC_LASTERRORINITCMD_SHUTDOWN_STEP{};
inline constexpr TaskService<0x330010> SVC_LASTERRORINITCMD_UNSUBSCRIBE{};
inline constexpr TaskService<0x330011> SVC_LASTERRORINITCMD_UNSUBSCRIBED{};
