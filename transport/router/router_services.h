// Services of the router (module 0x11): the channels of a master (its opened adapters, the same
// indices in every executor environment), routes over them and the buffers taken through them, the
// hand-over of a built frame, and the fill event raised for every channel a frame leaves on.
//
// Where they live and who calls them:
// - master environment (the thread that holds the master): attaching and detaching channels. They
//   open or find the adapter, post the change and return 7; the caller learns the outcome through
//   its request. None of them blocks but on the network driver's open (one request to the
//   resource manager).
// - every environment but the root: the channel count, routes made, copied, extended and freed
//   in the caller's environment, and the default route's pointer. None of them blocks.
// - RT executor environment (the RT executor thread): channel look-ups, resolving routes, the
//   default route, buffers through a route, transmit and the fill event. None of them blocks.
// - the channel change's tasks run in the master environment and in each executor environment in
//   turn (RT, then WORK, SYS, SYNQ); nobody else calls them.
// - RT executor environment: transmit, flush, forgetting a transfer's frames, the poll job and the
//   forward job; the receive hook on the network driver's received frames. None of them blocks.
// - master environment: asking for a poll of the adapters, and the driver's wait (which blocks
//   for as long as the packet driver waits).
#pragma once

#include "core/env/env.h"
#include "master/systime/systime_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_ROUTER = 0x11;

// An adapter or channel of a route not resolved yet.
inline constexpr std::uint32_t TARN_ROUTE_UNSET = 0xFFFFFFFFu;
// Master status bit of an active timed send (or its emulation), which the router sets and the
// frame scheduler reads.
inline constexpr std::uint32_t TARN_MASTERSTATUS_TIMED_SEND = 0x40000000u;
// Master status bit 31: the master is secondary (master redundancy), set by the router's
// extension; the frame scheduler reads it.
inline constexpr std::uint32_t TARN_MASTERSTATUS_SECONDARY = 0x80000000u;

// A route, the record that the route services hand out and that a transfer carries: its entries
// (channel and adapter of each), grouped.
struct TARN_ROUTE;

inline constexpr std::uint32_t TARN_ROUTE_ENTRY_FORCED = 0x80000000u;
inline constexpr std::uint32_t TARN_ROUTE_ENTRY_SUSPENDED = 0x40000000u;
inline constexpr std::uint32_t TARN_ROUTE_ENTRY_ANSWERED = 0x20000000u;
inline constexpr std::uint32_t TARN_ROUTE_ENTRY_SENT = 0x10000000u;
inline constexpr std::uint32_t TARN_ROUTE_MAX_ENTRIES = 2;

struct TARN_ROUTE_ENTRY {
    TARN_ROUTE* route;
    std::uint32_t group;   // the route's group count when the entry was added
    std::uint32_t flags;   // TARN_ROUTE_ENTRY_*
    std::uint32_t channel; // channel index
    std::uint32_t adapter; // TARN_ROUTE_UNSET until resolved
    std::uint32_t receiving_channel;
    std::uint32_t receiving_adapter;
};

struct TARN_ROUTE {
    TARN_ROUTE_ENTRY entries[TARN_ROUTE_MAX_ENTRIES];
    std::uint32_t group_limit; // TARN_ROUTE_UNSET: none; 1 once a group holds two entries
    std::uint32_t group_count; // groups are numbered from 1
    std::uint32_t entry_count;
    TARN_ROUTE* source; // the route this one was copied from, through SVC_ROUTER_ROUTE_COPY
};

struct TARN_TRANSFER;
struct TARN_FRAME_BUFFER;
struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;

// Services (arguments after environment and handler context).

// RT: a transmit buffer from the adapter of the route's first usable entry, with the flags ORed
// in; 0x8010 when no entry is usable or resolved.
inline constexpr Service<0x110000, TARN_ROUTE*, std::uint32_t, TARN_FRAME_BUFFER**>
    SVC_ROUTER_ROUTE_GET_BUFFER{};
// RT: gives a chain back through the adapter of the route's first usable entry; 0x8805 when none.
inline constexpr Service<0x110001, TARN_ROUTE*, TARN_FRAME_BUFFER*>
    SVC_ROUTER_ROUTE_RELEASE_BUFFER{};
// All but root: (out route) an empty route from the caller environment's pool.
inline constexpr Service<0x110002, TARN_ROUTE**> SVC_ROUTER_ROUTE_CREATE{};
// All but root: a route of a kind: 1 a copy of the default route (RT only), 2 all channels as one
// group, 100 + n channel n only (forced).
inline constexpr Service<0x110003, std::uint32_t, TARN_ROUTE**> SVC_ROUTER_ROUTE_CREATE_KIND{};
// All but root: (route, channel index, new-group byte, forced byte) adds one entry; 0x8027 for a
// third entry, 0x8047 when the groups do not allow it.
inline constexpr Service<0x110005, TARN_ROUTE*, std::uint32_t, std::uint8_t, std::uint8_t>
    SVC_ROUTER_ROUTE_ADD_CHANNEL{};
// Master and the executor environments but RT: (route, sync queue, out request or null) has the
// RT default route set from the route. With an out request it returns the request (the caller
// waits for it and fires it); without one it waits for the result, without time limit (master
// only).
inline constexpr Service<0x110006, TARN_ROUTE*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_ROUTER_SUBMIT{};
// RT: (route) the default route becomes a copy of it; the route stays the caller's.
inline constexpr Service<0x110007, TARN_ROUTE*> SVC_ROUTER_SET_DEFAULT_ROUTE{};
// RT: (route) fills the entries' adapters and suspended flags; 0x803B for a channel that is none.
inline constexpr Service<0x110008, TARN_ROUTE*> SVC_ROUTER_ROUTE_RESOLVE{};
// All but root: gives a route back to the pool; a null route is nothing to do.
inline constexpr Service<0x110009, TARN_ROUTE*> SVC_ROUTER_ROUTE_FREE{};
// RT: numbers the frame of the owner and sends it on every channel of the route.
inline constexpr Service<0x11000A, TARN_ROUTE*, TARN_TRANSFER*, TARN_FRAME_BUFFER*>
    SVC_ROUTER_TRANSMIT{};
// RT event: the owner's frame (its first buffer) is about to leave on the channel with that index.
inline constexpr Service<0x11000B, TARN_TRANSFER*, TARN_FRAME_BUFFER*, std::uint32_t>
    SVC_ROUTER_FRAME_FILL{};
// RT: hands every channel's send list to the driver; send errors give the buffers back and are
// not reported. 0.
inline constexpr Service<0x11000C> SVC_ROUTER_FLUSH{};
// RT event: (owner, received chain, receiving channel index, route-complete byte) a frame of the
// owner came back on a channel of its route (or anywhere, for a forced entry).
inline constexpr Service<0x11000D, TARN_TRANSFER*, TARN_FRAME_BUFFER*, std::uint32_t, std::uint8_t>
    SVC_ROUTER_FRAME_RECEIVED{};
// RT event: (owner, received chain, channel index, result) the owner's frame is finished on
// every channel of its route.
inline constexpr Service<0x11000E, TARN_TRANSFER*, TARN_FRAME_BUFFER*, std::uint32_t, TARN_RESULT>
    SVC_ROUTER_FRAME_DONE{};

// A received frame is checked whole before anything of it reaches its owner: the router itself
// checks that it is an EtherCAT frame of type 1 whose length lies inside the frame, whose
// datagrams lie inside that length and whose more-follows bits end with its last datagram
// exactly; then it raises this event, on which the owner checks the answer against what it sent
// (each datagram's command and length). A frame that fails either check is refused whole: no
// datagram of it is delivered, no route entry counts it as an answer, nothing is forwarded, it is
// counted (SVC_ROUTER_GET_RECEIVE_STATISTICS) and event 0x1003000A carries the reason, so that
// its transfer ends as one that got no answer. In the hardware-scheduled build, whose transfers
// wait for no deadline, the frame scheduler checks the answer whole in its frame-received hook
// and ends the transfer at once; the router counts what it refused there.
// RT event (software-scheduled build): (owner, received chain) 0 when the answer is the owner's,
// else the reason.
inline constexpr Service<0x110041, TARN_TRANSFER*, TARN_FRAME_BUFFER*> SVC_ROUTER_FRAME_CHECK{};

// The received frames a master's router refused whole, counted since the master was made; each
// frame counts once in refused and once under its reason. The counts wrap silently.
struct TARN_ROUTER_RECEIVE_STATISTICS {
    // Every frame refused.
    std::uint32_t refused;
    // An EtherType other than 0x88A4 or an EtherCAT type other than 1 (0x8036).
    std::uint32_t not_ethercat;
    // An EtherCAT length beyond the frame, or a datagram beyond that length (0x8035).
    std::uint32_t bad_length;
    // More-follows bits that do not end with the last datagram (0x8038).
    std::uint32_t bad_chain;
    // Refused by its owner: a command or a length other than those sent.
    std::uint32_t not_as_sent;
};
// Master or executor environment: (out statistics) the master's counts; 0x8015 for a null out,
// 0x8044 without the router's context. Read from any thread: each count is one atomic word.
inline constexpr Service<0x110040, TARN_ROUTER_RECEIVE_STATISTICS*>
    SVC_ROUTER_GET_RECEIVE_STATISTICS{};
// RT: (owner) every frame number of the owner goes back; each channel its frame went out on and
// did not come back on counts one lost frame, once per transfer however many numbers the copies of
// its group had (not once for every number: a frame lost on one channel is not lost twice). A
// later answer is a foreign frame.
inline constexpr Service<0x11000F, TARN_TRANSFER*> SVC_ROUTER_FORGET_FRAMES{};
// Master: posts the poll job to the RT executor; the posting's result.
inline constexpr Service<0x110013> SVC_ROUTER_PROCESS_INCOMING{};
// RT, task: polls every channel's adapter once and delivers what came.
inline constexpr TaskService<0x11001A> SVC_ROUTER_POLL{};
// RT: (role) the redundancy role of the channels' drivers, served by the router's redundancy
// extension.
inline constexpr Service<0x110021, std::uint32_t> SVC_ROUTER_SET_ACTIVE_MODE{};
// RT: (chain, in/out role byte) the redundancy extension's filter of received frames: a result
// without the error bit consumes the frame; an error lets the router process it.
inline constexpr Service<0x110026, TARN_FRAME_BUFFER*, std::uint8_t*> SVC_ROUTER_FILTER_INCOMING{};
// RT: (chain, out byte) 1 when the frame was sent by another master.
inline constexpr Service<0x11002B, TARN_FRAME_BUFFER*, std::uint8_t*> SVC_ROUTER_IS_ALIEN_FRAME{};
// Master: (a, b, c, d) the packet driver's wait on every adapter; the driver's result.
inline constexpr Service<0x11002C, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>
    SVC_ROUTER_DRIVER_WAIT{};
// RT, local task: sends the postponed forwarded copies on the adapter of the latest forward.
inline constexpr TaskService<0x110033> SVC_ROUTER_FORWARD_JOB{};
// Master: (UTF-8 adapter name, out channel index, sync queue, in/out request) opens the adapter
// and attaches it as the next channel; 7, or the open's error.
inline constexpr Service<0x110010, const char*, std::uint32_t*, TARN_SYNC_QUEUE*,
                         TARN_ASYNC_REQUEST**>
    SVC_ROUTER_ATTACH_ADAPTER{};
// Master: (channel index, sync queue, in/out request) detaches the channel; 7, 0x8002 for an
// index not below the channel count.
inline constexpr Service<0x110011, std::uint32_t, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_ROUTER_DETACH_CHANNEL{};
// Master: (UTF-8 adapter name, sync queue, in/out request) detaches the channel of that adapter;
// 7, 0x8002 when the name is not open or its adapter is no channel.
inline constexpr Service<0x110012, const char*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_ROUTER_DETACH_ADAPTER{};
// All but root: (out count) the channels of this environment's table.
inline constexpr Service<0x110014, std::uint32_t*> SVC_ROUTER_GET_CHANNEL_COUNT{};
// All but root, task: applies a channel change to this environment's table (and, in RT, to the
// default route); its argument is the change.
inline constexpr TaskService<0x110015> SVC_ROUTER_CHANNEL_APPLY{};
// Every environment, task: one environment's step of a channel change.
inline constexpr TaskService<0x110016> SVC_ROUTER_CHANNEL_CHANGE_STEP{};
// All but root: (route a, route b, out byte) 1 when b descends from a by copies.
inline constexpr Service<0x110018, TARN_ROUTE*, TARN_ROUTE*, std::uint8_t*>
    SVC_ROUTER_ROUTE_IS_COPY_OF{};
// All but root: (source route, out route) a copy that remembers its source.
inline constexpr Service<0x110019, TARN_ROUTE*, TARN_ROUTE**> SVC_ROUTER_ROUTE_COPY{};
// RT: (adapter handle, out index) the channel of an adapter; 0x8002 when it is none.
inline constexpr Service<0x11001B, std::uint32_t, std::uint32_t*> SVC_ROUTER_GET_CHANNEL_INDEX{};
// RT, task: sets the default route for a submission and completes its request.
inline constexpr TaskService<0x110017> SVC_ROUTER_SET_DEFAULT_ROUTE_JOB{};
// Master, task: starts a channel change in the executor environments.
inline constexpr TaskService<0x11001C> SVC_ROUTER_CHANNEL_CHANGE_START{};
// Master, task: ends a channel change once every executor environment answered.
inline constexpr TaskService<0x11001D> SVC_ROUTER_CHANNEL_CHANGE_FINISH{};
// RT: (channel index, out adapter handle) 0x8015 for a null out, 0x8002 for no such channel.
inline constexpr Service<0x110020, std::uint32_t, std::uint32_t*> SVC_ROUTER_GET_CHANNEL_ADAPTER{};
// All but root: (out route) the environment's default route (null outside RT).
inline constexpr Service<0x110034, TARN_ROUTE**> SVC_ROUTER_GET_DEFAULT_ROUTE{};
// Master: as SVC_ROUTER_ATTACH_ADAPTER with a UTF-16 name.
inline constexpr Service<0x110035, const char16_t*, std::uint32_t*, TARN_SYNC_QUEUE*,
                         TARN_ASYNC_REQUEST**>
    SVC_ROUTER_ATTACH_ADAPTER_W{};
// Master: as SVC_ROUTER_DETACH_ADAPTER with a UTF-16 name.
inline constexpr Service<0x110036, const char16_t*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_ROUTER_DETACH_ADAPTER_W{};

// ---- timing and the driver's control calls ----------------------------------------------------
//
// All in the RT executor environment (the RT executor thread) but the cyclic jobs, which start in
// the master environment. None of them blocks but on the network driver's lock.

// RT: (cycle, correction) moves the send time on and sends a transmit-stamp buffer on channel 0;
// 0 without channels, or the buffer's error.
inline constexpr Service<0x110022, std::uint64_t, std::uint64_t> SVC_ROUTER_TIMED_SEND_ADJUST{};
// RT: (correction) writes the send-time correction the scheduler was given into the process
// image, served by the router's extension.
inline constexpr Service<0x11002A, std::uint64_t> SVC_ROUTER_PUBLISH_ADJUST{};
// SVC_ROUTER_TX_STAMP, the RT event of a transmit stamp that came back, stands in the system
// time's services header: the system time hooks it, as the offline cycle does.
// RT: (out) the first 8 bytes of the last transmit stamp; 0x8015 for a null out.
inline constexpr Service<0x110027, std::uint64_t*> SVC_ROUTER_GET_SENT_TIMESTAMP{};
// RT: (selector, out value) one 64-bit value of the driver (control call 54). The selector points
// either at a 32-bit selector word or at the first buffer of a received chain, whose receive time
// the driver then answers: a pointer serves both on every platform. 0x8015 for a null selector or
// out; 0x8040 when the driver answers no 8-byte value; the control call's error.
inline constexpr Service<0x11002E, const void*, std::uint64_t*> SVC_ROUTER_GET_DRIVER_STATISTIC{};
// RT: (received chain, out send time) the time its frame was sent: with timed send the send time
// its frame left with (software-scheduled build), else the driver's (hardware-scheduled build);
// 0x8015 for a null argument, 0x8040 when the time is not known.
inline constexpr Service<0x110030, TARN_FRAME_BUFFER*, std::uint64_t*>
    SVC_ROUTER_GET_ADAPTER_TIME{};
// RT: (capability mask, out byte) 1 when a channel's driver reports every bit of the mask (link
// up is 0x01); 0x8002 for mask 0, 0x8015 for a null out.
inline constexpr Service<0x110031, std::uint32_t, std::uint8_t*> SVC_ROUTER_TEST_LINK{};
// RT: (out byte) whether master redundancy is on; without a handler it is off.
inline constexpr Service<0x110032, std::uint8_t*> SVC_ROUTER_IS_REDUNDANCY_ENABLED{};
// RT: (adapter handle) programs the adapter's hardware sniffer; served with redundancy.
inline constexpr Service<0x11001E, std::uint32_t> SVC_ROUTER_SNIFFER_SETUP{};
// RT: (out delay, ns) the takeover delay of a secondary: "master.secondary.takeoverdelay", or a
// tenth of the cycle time once cyclic operation started when that is not set; 0x8015 for a null
// out, 0x8040 while no delay is known. Served with redundancy.
inline constexpr Service<0x110028, std::uint32_t*> SVC_ROUTER_GET_TAKEOVER_DELAY{};
// RT: (time-out, ns) arms the hardware fast switch of channel 0's adapter with the time-out (0
// disarms it): master status bit 0x20000000 follows it, control call 56 hands it to the driver
// and, when that succeeded, "Master.Router.RM.HwFastSwitchTimeout" shows it; the control call's
// result, or the channel's error. Served with redundancy.
inline constexpr Service<0x110029, std::uint64_t> SVC_ROUTER_SET_FAST_SWITCH_TIMEOUT{};
// RT: (sent stamp, received stamp) a secondary's last transmit stamp and the receive stamp of the
// primary's frame it locks to, shown in "Master.Router.RM.SentTimeStamp" and
// "Master.Router.RM.RxTimeStamp"; the result of the second write. Served with redundancy.
inline constexpr Service<0x11002D, std::uint64_t, std::uint64_t> SVC_ROUTER_SET_RM_TIMESTAMPS{};
// Master task: the extension's start-step job (the reader of "Master.Control" with the trigger on
// its toggle bit, the "Master.Router.RM." variables), driven on by its requests.
inline constexpr TaskService<0x110024> SVC_ROUTER_EXT_START_JOB{};
// Master task, then an RT task: the shutdown's job removes the trigger, has RT free the toggle
// task's node and let go of the extension's clients, then destroys them one after another.
inline constexpr TaskService<0x110025> SVC_ROUTER_EXT_SHUTDOWN_JOB{};
inline constexpr TaskService<0x110039> SVC_ROUTER_EXT_RELEASE_ON_RT{};
// RT task, posted by the trigger on "Master.Control.Toggle" (argument: the extension's record):
// reads "Master.Control" (event 0x10110001 when that fails); when bit 0 differs from the last
// toggle bit it is kept, and with bit 1 set a primary steps down (SVC_ROUTER_SET_ACTIVE_MODE 1)
// and a secondary sends its sniffer request again. Served with redundancy.
inline constexpr TaskService<0x11001F> SVC_ROUTER_ON_CONTROL_TOGGLE{};
// RT: sends the sniffer's IRQ request again on every channel while the master is secondary;
// failures are reported as events; 0. Served with redundancy.
inline constexpr Service<0x11002F> SVC_ROUTER_RESEND_SNIFFER_REQUEST{};
// Master, then RT, tasks: the master's cycle time reaches the RT context when cyclic operation
// starts, and 0 when it stops.
inline constexpr TaskService<0x110037> SVC_ROUTER_CYCLIC_START_JOB{};
inline constexpr TaskService<0x110038> SVC_ROUTER_CYCLIC_STOP_JOB{};
