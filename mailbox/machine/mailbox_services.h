// Services of the mailbox module (module 0x1F): one mailbox context per configured slave with a
// mailbox, which moves the packets of the master's mailbox streams into the slave's receive
// mailbox (SM0) and the slave's answers out of its send mailbox (SM1), keeps the mailbox counters,
// repeats a packet that a lost frame swallowed and turns mailbox error replies into result codes.
//
// Who calls what: the protocol engines and the mailbox requests reach a slave only through the
// streams of mailbox/stream/mailbox_stream.h; of the services here they use the router (to make
// streams) and the protocol checks. Every service runs on the WORK executor unless its line says
// otherwise; none of them blocks. The task services are the module's own steps.
//
// The protocols' side of the contract stands here too, below the protocol modules that serve it
// (a contract lives with the lowest layer that uses it): the attach services through which the
// mailbox module hands an exchange to the protocol's engine, and the services that take over a
// packet a slave sent on its own. They keep the ids of the protocol modules; a call finds no
// handler (0x8004) where that protocol is not set up.
#pragma once

#include "core/env/env.h"
#include "slaves/slave/slave_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_MAILBOX = 0x1F;

// The mailbox types of the header's Type: 0 ERR (error reply), 1 AoE, 2 EoE, 3 CoE, 4 FoE,
// 5 SoE, 15 VoE.
using TARN_MAILBOX_TYPE = std::uint32_t;

struct TARN_MAILBOX_ROUTER;
struct TARN_MAILBOX_EXCHANGE;
struct TARN_MAILBOX_REQUEST;

// The module's event of a request whose data end before what its protocol header announces
// (p1 type << 16 | station address, p2 the bytes wanted, p3 the bytes there); the protocol engines
// raise it.
inline constexpr std::uint32_t TARN_EVT_MAILBOX_DATA_SHORT = 0x101F000F;

// ---- the module's services ---------------------------------------------------------------------

// (out router): the master's router (WORK); 0x8015 for a null out.
inline constexpr Service<0x1F000E, TARN_MAILBOX_ROUTER**> SVC_MAILBOX_GET_ROUTER{};
// (type): 0 when a slave context supports the type, else 0x8032; every environment.
inline constexpr Service<0x1F000F, TARN_MAILBOX_TYPE> SVC_MAILBOX_IS_PROTOCOL_SUPPORTED{};
// SVC_MAILBOX_CHECK_PROTOCOL_BY_ADDRESS (0x1F0010), declared in slaves/slave/slave_services.h,
// where the slave module calls it: (station address, type) 0 when that slave supports the type;
// the protocol's "not supported" code when not; 0x8002 for an unknown type; 0x800A for no slave
// context of that address. Every environment.
// (slave index, type): as by address, the slave found by its configuration index.
inline constexpr Service<0x1F0011, std::uint16_t, std::uint16_t>
    SVC_MAILBOX_CHECK_PROTOCOL_BY_INDEX{};
// (exchange, station address, channel, type, direction 2 a request of the master / 1 a packet of
// the slave): checks the slave and its protocol and attaches the protocol's engine to the
// exchange; 0x800A for no such slave, the protocol's code when the slave lacks it, 0x801B for a
// protocol other than FoE in BOOT, 0x8004 for a type without an engine. Called by the stream
// layer when an exchange is made.
inline constexpr Service<0x1F0012, TARN_MAILBOX_EXCHANGE*, std::uint16_t, std::uint8_t,
                         TARN_MAILBOX_TYPE, std::uint32_t>
    SVC_MAILBOX_QUEUE_REQUEST{};
// (out count): the slaves with at least one mailbox protocol (master and WORK); 0x8015 for null.
inline constexpr Service<0x1F001B, std::uint32_t*> SVC_MAILBOX_GET_SLAVE_COUNT{};

// Task services (priority 0x2000; WORK unless noted).
// RT: the cycle event client's delivery, which runs where the event is raised, so that the
// cyclic update's event wakes no other thread.
inline constexpr TaskService<0x1F0000> SVC_MAILBOX_CYCLE_EVENT{};
// RT, priority 0: behind every delivery of the detached cycle event client still queued there;
// then the client's release runs on WORK (posted from RT, or brought by its timer when that post
// fails).
inline constexpr TaskService<0x1F0003> SVC_MAILBOX_CYCLE_DRAINED{};
// Persistent, skipped while a copy is queued: a slave context's poll timer.
inline constexpr TaskService<0x1F0001> SVC_MAILBOX_POLL_TICK{};
inline constexpr TaskService<0x1F0002> SVC_MAILBOX_STOP_DONE{};
inline constexpr TaskService<0x1F0004> SVC_MAILBOX_CLIENT_RELEASE{};
inline constexpr TaskService<0x1F0005> SVC_MAILBOX_TIMER_RELEASED{};
// The release's timer, stopped: its task goes.
inline constexpr TaskService<0x1F0007> SVC_MAILBOX_RELEASE_TIMER_STOPPED{};
inline constexpr TaskService<0x1F0006> SVC_MAILBOX_START{};
inline constexpr TaskService<0x1F0009> SVC_MAILBOX_STOP_SLAVES{};
inline constexpr TaskService<0x1F000A> SVC_MAILBOX_TEARDOWN{};
// SYNQ: the configuration load's subscription of the counter pools.
inline constexpr TaskService<0x1F0013> SVC_MAILBOX_SUBSCRIBE_POOLS{};
inline constexpr TaskService<0x1F0014> SVC_MAILBOX_START_DONE{};
// Any executor: the configuration unload and the cyclic stop.
inline constexpr TaskService<0x1F0015> SVC_MAILBOX_UNLOAD{};
inline constexpr TaskService<0x1F0016> SVC_MAILBOX_CYCLIC_STOP{};
inline constexpr TaskService<0x1F0019> SVC_MAILBOX_POOL_MESSAGE{};
// (argument: the slave context) runs the context's state functions.
inline constexpr TaskService<0x1F001A> SVC_MAILBOX_RUN_STATE_MACHINE{};

// ---- the protocols' side (served by the protocol modules) --------------------------------------

// (exchange, station address, channel, direction): the engine allocates its context and installs
// on the exchange its release operation, its context and, for direction 2 (a request of the
// master), its fill operation, for direction 1 (a packet of the slave), its receive operation;
// 0x8001 without memory. WORK.
inline constexpr Service<0x450000, TARN_MAILBOX_EXCHANGE*, std::uint16_t, std::uint8_t,
                         std::uint32_t>
    SVC_AOE_TRANSFER_ATTACH{};
inline constexpr Service<0x3F0000, TARN_MAILBOX_EXCHANGE*, std::uint16_t, std::uint8_t,
                         std::uint32_t>
    SVC_EOE_TRANSFER_ATTACH{};
inline constexpr Service<0x2C0000, TARN_MAILBOX_EXCHANGE*, std::uint16_t, std::uint8_t,
                         std::uint32_t>
    SVC_COE_TRANSFER_ATTACH{};
inline constexpr Service<0x3C0000, TARN_MAILBOX_EXCHANGE*, std::uint16_t, std::uint8_t,
                         std::uint32_t>
    SVC_FOE_TRANSFER_ATTACH{};
inline constexpr Service<0x430000, TARN_MAILBOX_EXCHANGE*, std::uint16_t, std::uint8_t,
                         std::uint32_t>
    SVC_SOE_TRANSFER_ATTACH{};
inline constexpr Service<0x320000, TARN_MAILBOX_EXCHANGE*, std::uint16_t, std::uint8_t,
                         std::uint32_t>
    SVC_VOE_TRANSFER_ATTACH{};
// (station address, request): the protocol takes over a mailbox request made for a packet that
// the slave sent on its own. WORK.
inline constexpr Service<0x3F0001, std::uint16_t, TARN_MAILBOX_REQUEST*>
    SVC_EOE_ACCEPT_UNSOLICITED{};
inline constexpr Service<0x2C0008, std::uint16_t, TARN_MAILBOX_REQUEST*>
    SVC_COE_ACCEPT_UNSOLICITED{};
inline constexpr Service<0x430001, std::uint16_t, TARN_MAILBOX_REQUEST*>
    SVC_SOE_ACCEPT_UNSOLICITED{};
inline constexpr Service<0x320002, std::uint16_t, TARN_MAILBOX_REQUEST*>
    SVC_VOE_ACCEPT_UNSOLICITED{};
