// Services of a secondary master's synchronisation window (module word 0x10016, serving services
// of the process-image update module 0x16). They exist only with master redundancy on.
//
// While the master is secondary, the primary's frames pass through its adapter: message pools on
// every cyclic command of the configuration mirror the primary's cyclic datagrams into frame
// images of this master, which go into its process image; pools on every configured slave's AL
// Control follow the primary's state writes into the slave module; and each mirrored frame's
// receive time locks this master's send time to the primary's, the takeover delay after it. Once
// ten frames of a cyclic lay inside the window ("master.secondary.syncwindow", or half the delay),
// the driver's hardware fast switch is armed through the router with twice the delay.
//
// The window also joins every recovery run of the auto-recovery beat: its request takes the place
// of the run's request so far and completes once that one has, with its failure or with 0.
//
// Who calls what: the captures and the frame work run on the RT executor, the state writes and
// the recovery join on WORK, the load and unload in the master environment. None of them blocks.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_SYNCWINDOW = 0x10016;

// Master tasks: the configuration load's drive, the unload's drive.
inline constexpr TaskService<0x16003E> SVC_PIUPDATE_SYNC_RESUME_LOAD{};
inline constexpr TaskService<0x16003F> SVC_PIUPDATE_SYNC_UNLOAD{};
// RT task: a drain behind every frame task still queued, before the unload frees the mirror.
inline constexpr TaskService<0x160040> SVC_PIUPDATE_SYNC_FREE{};
// RT tasks: a captured cyclic datagram (argument: the command's number in the mirror), a frame
// whose datagrams were captured (argument: its record).
inline constexpr TaskService<0x160041> SVC_PIUPDATE_SYNC_ON_DATAGRAM{};
inline constexpr TaskService<0x160042> SVC_PIUPDATE_SYNC_ON_FRAME{};
// WORK tasks: the primary wrote a slave's AL Control by station address, by position (argument:
// the slave's index).
inline constexpr TaskService<0x160043> SVC_PIUPDATE_SYNC_ON_STATE_WRITE{};
inline constexpr TaskService<0x160044> SVC_PIUPDATE_SYNC_ON_STATE_WRITE_BY_POSITION{};
// RT: (cyclic index, out byte) 1 when the cyclic was mirrored since the last check or none of its
// frames has a command switched on; 0 (and the secondary time-out checked, event 0x10160020) when
// its switched-on commands were missed. 0x8015 for a null out, 0x8002 for no such cyclic.
inline constexpr Service<0x160046, std::uint32_t, std::uint8_t*> SVC_PIUPDATE_SYNC_CHECK_CYCLIC{};
// RT tasks: cyclic operation started (argument 0) or stopped (not 0); the primary's writes by
// station address resume the window (0), its writes by position suspend it (not 0).
inline constexpr TaskService<0x16004A> SVC_PIUPDATE_SYNC_SET_CYCLIC_STOPPED{};
inline constexpr TaskService<0x16004B> SVC_PIUPDATE_SYNC_SET_SUSPENDED{};
// WORK task: the master took over from a primary whose frames it followed; the slaves whose
// states it has not learnt take the states the bus reports (SVC_SLAVE_TAKE_OVER_STATES).
inline constexpr TaskService<0x160048> SVC_PIUPDATE_SYNC_ON_TAKE_OVER{};
// RT task: the master became secondary; the commands' states are computed again.
inline constexpr TaskService<0x160050> SVC_PIUPDATE_SYNC_ON_BECOME_SECONDARY{};
// WORK task: the part of a recovery run that came before the window's has ended; the window's
// request of the run completes with its failure, or with 0.
inline constexpr TaskService<0x16004F> SVC_PIUPDATE_SYNC_AUTORECOVERY_DONE{};
