// Services of the master's connection to its adapters (module 3): attaching and detaching adapters,
// connecting and disconnecting, the offline cycle that keeps the master's cycle going while it is
// connected and not in cyclic operation, the external cycle time, the master's information
// services and the request handlers that serve some of them to remote IO-device clients.
//
// Who calls what:
// - master environment, under the master lock (the exports): attach, detach, connect, disconnect,
//   the queries, the information services, the external cycle time and the offline timer's
//   control. Attach and detach with a sync queue return 7 at once; without one, and connect and
//   disconnect always, they run a queue of their own in the calling thread until the router has
//   finished (they never block an executor thread: on the polled platform they need the caller's
//   queue).
// - the completions run as tasks of the queue the caller gave (in the thread that runs it).
// - RT executor environment: the offline tick and the cycle counter.
// - SYS executor environment: the request handlers of remote clients (they take the master lock
//   around the master's service, as the exports do).
#pragma once

#include "core/env/env.h"
#include "runtime/iodev/iodev_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "tarn/tarn_types.h"

#include <cstdint>

struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;

// Bits of the master status word that the connection keeps (the first four) or reads.
inline constexpr std::uint32_t TARN_LINK_ATTACH_PENDING = 0x08;
inline constexpr std::uint32_t TARN_LINK_CONNECTED = 0x10; // at least one channel is open
inline constexpr std::uint32_t TARN_LINK_DETACH_PENDING = 0x20;
inline constexpr std::uint32_t TARN_LINK_NO_CHANNEL = 0x40;
inline constexpr std::uint32_t TARN_LINK_CONFIGURED = 0x100;       // the configurator's
inline constexpr std::uint32_t TARN_LINK_CYCLIC = 0x400;           // cyclic operation's
inline constexpr std::uint32_t TARN_LINK_TIMED_SEND = 0x40000000u; // the router's (RT)

// ---- attach, detach, connect ------------------------------------------------------------------

// Master: (UTF-8 adapter name, sync queue or null) attaches the adapter as the master's next
// channel. With a queue: 7, and the queue's word becomes the master environment once the attach
// has settled. Without one: the outcome (0x8002 on the polled platform). 0x8015 for no name.
inline constexpr Service<0x30017, const char*, TARN_SYNC_QUEUE*> SVC_MASTER_ATTACH{};
// Master: as SVC_MASTER_ATTACH with a UTF-16 name.
inline constexpr Service<0x30050, const char16_t*, TARN_SYNC_QUEUE*> SVC_MASTER_ATTACH_WIDE{};
// Master: (name, sync-queue handle) the handle (0x8047 for 0) resolved, then SVC_MASTER_ATTACH.
inline constexpr Service<0x30056, const char*, TARN_HANDLE> SVC_MASTER_ATTACH_API{};
inline constexpr Service<0x30051, const char16_t*, TARN_HANDLE> SVC_MASTER_ATTACH_W{};
// Master: detaching the channel of an adapter, in the same four forms.
inline constexpr Service<0x30018, const char*, TARN_SYNC_QUEUE*> SVC_MASTER_DETACH{};
inline constexpr Service<0x30052, const char16_t*, TARN_SYNC_QUEUE*> SVC_MASTER_DETACH_WIDE{};
inline constexpr Service<0x30057, const char*, TARN_HANDLE> SVC_MASTER_DETACH_API{};
inline constexpr Service<0x30053, const char16_t*, TARN_HANDLE> SVC_MASTER_DETACH_W{};
// Master: (mode, primary name, secondary name) attaches the primary adapter, and in mode 1 the
// secondary too (a failing secondary detaches the primary again). 0x8015 for a missing name,
// 0x8009 when connected already; the outcome otherwise.
inline constexpr Service<0x30014, std::uint32_t, const char16_t*, const char16_t*>
    SVC_MASTER_CONNECT{};
// Master: detaches every channel, the last first. 0x802F during cyclic operation, 0x8008 when not
// connected, 0x8004 on the polled platform.
inline constexpr Service<0x30016> SVC_MASTER_DISCONNECT{};
// Master: (queue, in/out request) starts detaching every channel; the request completes with the
// outcome. The result of handing the work over.
inline constexpr Service<0x3002A, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**> SVC_MASTER_DETACH_ALL{};
// Master: (out byte) status bit 0x10 (connected); 0x8015 for no out. SVC_MASTER_IS_CONFIGURED
// (status bit 0x100), which the process image asks, stands in
// runtime/tasks/master_hooks_services.h.
inline constexpr Service<0x30015, std::uint8_t*> SVC_MASTER_IS_CONNECTED{};

// Task services of the attach and detach completions (argument: the router's request).
inline constexpr TaskService<0x30046> SVC_MASTER_ATTACH_DONE{};
inline constexpr TaskService<0x3004D> SVC_MASTER_DETACH_DONE{};
inline constexpr TaskService<0x3006A> SVC_MASTER_LINK_SETTLED{};
// The detach of every channel: the task that runs it as a step job, and drives it on.
inline constexpr TaskService<0x3003E> SVC_MASTER_DETACH_ALL_STEP{};

// ---- the offline cycle ------------------------------------------------------------------------

// RT task: one offline cycle (the scheduler's budget follows the offline cycle time, the counter
// grows by one, SVC_MASTER_EVT_CYCLE is raised with the offline cycle time). The offline timer
// posts it as a persistent node; any environment may post it once, in a descriptor of its own for
// the RT class, to raise exactly one offline cycle (the argument is not read).
inline constexpr TaskService<0x30034> SVC_MASTER_OFFLINE_TICK{};
// RT: (out counter) the cycles raised so far, of every source.
inline constexpr Service<0x30047, std::uint32_t*> SVC_MASTER_GET_CYCLE_COUNTER{};
// Master, tasks of the shutdown: the configuration dropped, then the offline timer deleted.
inline constexpr TaskService<0x3003C> SVC_MASTER_SHUTDOWN_UNLOAD{};
inline constexpr TaskService<0x3003D> SVC_MASTER_SHUTDOWN_DONE{};
// Master: (ns) the cycle time cyclic operation uses when it runs on external timing; all ones
// takes the configuration's base cycle time. 0x8040 when it does not divide the base cycle time,
// or asks for one the configuration does not have.
inline constexpr Service<0x30023, std::uint64_t> SVC_MASTER_SET_EXTERNAL_CYCLE_TIME{};
// Master: the offline timer's control for cyclic operation. STOP deletes the timer (0; cyclic
// start calls it); UPDATE starts it when the master's copy of the status says connected, not
// cyclic and not paced by transmit stamps, and stops it otherwise (the stop of cyclic operation
// calls it once status bit 0x400 is cleared in the master's copy); START starts it whatever the
// status says, except on the polled platform. Each answers the failure of making the timer.
inline constexpr Service<0x3006C> SVC_MASTER_OFFLINE_TIMER_STOP{};
inline constexpr Service<0x3006D> SVC_MASTER_OFFLINE_TIMER_UPDATE{};
inline constexpr Service<0x3006E> SVC_MASTER_OFFLINE_TIMER_START{};

// ---- information ------------------------------------------------------------------------------

// Master: (buffer, in/out size) the "about" document; *size 0 asks for the size to use (2048);
// 0x8054 when the document does not fit.
inline constexpr Service<0x30025, char*, std::uint32_t*> SVC_MASTER_ABOUT{};
// Master: (buffer, in/out size, out count) the packet driver's adapter list; 0x8015 when any is
// missing.
inline constexpr Service<0x30065, char*, std::uint32_t*, std::uint32_t*> SVC_MASTER_GET_ADAPTERS{};
inline constexpr Service<0x3004C, char16_t*, std::uint32_t*, std::uint32_t*>
    SVC_MASTER_GET_ADAPTERS_W{};
// Master: (buffer or null, in/out length) the folder share name ("ShareName"), with the rule of
// SVC_MASTER_GET_FOLDER_NAME.
inline constexpr Service<0x30048, char*, std::uint16_t*> SVC_MASTER_GET_FOLDER_SHARE_NAME{};

// ---- request handlers of remote IO-device clients (SYS executor environments) -----------------

inline constexpr IodevRequest<0x30065> SVC_MASTER_IODEV_GET_ADAPTERS{};
inline constexpr IodevRequest<0x3004C> SVC_MASTER_IODEV_GET_ADAPTERS_W{};
inline constexpr IodevRequest<0x3002B> SVC_MASTER_IODEV_GET_CRC{};
inline constexpr IodevRequest<0x30025> SVC_MASTER_IODEV_ABOUT{};
inline constexpr IodevRequest<0x30056> SVC_MASTER_IODEV_ATTACH{};
inline constexpr IodevRequest<0x30051> SVC_MASTER_IODEV_ATTACH_W{};
inline constexpr IodevRequest<0x30057> SVC_MASTER_IODEV_DETACH{};
inline constexpr IodevRequest<0x30053> SVC_MASTER_IODEV_DETACH_W{};
inline constexpr IodevRequest<0x30023> SVC_MASTER_IODEV_SET_EXTERNAL_CYCLE_TIME{};
inline constexpr IodevRequest<0x110013> SVC_MASTER_IODEV_PROCESS_INCOMING{};
inline constexpr IodevRequest<0x30066> SVC_MASTER_IODEV_GET_VERSION{};
inline constexpr IodevRequest<0x30067> SVC_MASTER_IODEV_GET_OBJECT_ID{};
inline constexpr IodevRequest<0x3001F> SVC_MASTER_IODEV_GET_FOLDER_NAME{};
inline constexpr IodevRequest<0x30048> SVC_MASTER_IODEV_GET_FOLDER_SHARE_NAME{};
