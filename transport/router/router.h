// The router (module 0x11): each environment's channel table, routes over its channels and the
// default route of the RT executor environment. Its tests read these records directly.
#pragma once

#include "transport/router/router_services.h"

#include <atomic>
#include <cstdint>

struct TARN_ELEMENT_POOL;

// One opened adapter; its index is its place in the table.
struct TARN_ROUTER_CHANNEL {
    std::uint32_t adapter; // the network driver's handle
    std::uint32_t errors;  // frames lost since it last received an ordinary frame
    std::uint32_t state;   // TARN_ROUTER_CHANNEL_SUSPENDED
};
inline constexpr std::uint32_t TARN_ROUTER_CHANNEL_SUSPENDED = 0x1;

struct TARN_ROUTER;

// ---- the frame path (RT executor environment) --------------------------------------------------

// A frame number in use: which transfer's frame it is, on which route entry and channel it went.
// 32 bytes, so that the second table of the default pool (3,840 records) fits a 128 KiB block of
// the buddy heap rather than taking a 256 KiB one in every master.
struct TARN_SENT_FRAME {
    TARN_TRANSFER* owner;
    TARN_ROUTE_ENTRY* entry;
    std::uint64_t send_time; // ~0 when none
    std::uint16_t previous;  // in-use or free list, by position; TARN_FRAME_LINK_NONE ends it
    std::uint16_t next;
    std::uint16_t number; // a pool holds at most 0x10000 numbers
    std::uint8_t channel; // a router holds at most TARN_ROUTER_MAX_CHANNELS
    std::uint8_t in_use;
};
static_assert(sizeof(TARN_SENT_FRAME) == 32);
inline constexpr std::uint16_t TARN_FRAME_LINK_NONE = 0xFFFF;

// Frame numbers base .. base + size - 1; a record's number is its position plus base. Given-back
// records go to the tail of the free list, so the number free longest is taken first.
struct TARN_FRAME_TABLE {
    TARN_SENT_FRAME* records;
    std::uint32_t size;
    std::uint32_t base;
    std::uint32_t free_head;
    std::uint32_t free_tail;
    std::uint32_t used_head; // records in use, for forgetting an owner's frames
};

// A chain of buffers with its last buffer.
struct TARN_FRAME_CHAIN {
    TARN_FRAME_BUFFER* head;
    TARN_FRAME_BUFFER* tail;
};

inline constexpr std::uint32_t TARN_ROUTER_FIRST_TABLE_SIZE = 256;

struct TARN_ROUTER_FRAMES {
    TARN_FRAME_TABLE tables[2]; // the second only with a pool size above 256
    std::uint32_t table_count;
    TARN_FRAME_CHAIN* pending; // per channel slot (channel capacity)
    TARN_FRAME_CHAIN* send;
    TARN_FRAME_CHAIN postponed; // forwarded copies waiting for the forward job
    std::uint32_t postponed_adapter;
    std::uint8_t forward_posted;
    std::uint8_t forward_postponed; // "tarnrouter.fwd.postponed", default 1
};

// One channel change on its way through the environments. The executor environments that have
// applied it are remembered in order, so that a change one of them refuses is taken back from all
// the others before the caller hears of it.
struct TARN_ROUTER_CHANNEL_REQUEST {
    TARN_ROUTER* router;              // the master environment's
    TARN_ASYNC_REQUEST* child;        // completed when every executor environment answered
    TARN_ASYNC_REQUEST** caller_slot; // the caller's in/out request while the attach runs
    std::uint32_t kinds;              // executor classes that have applied it
    std::uint32_t adapter;            // TARN_ROUTE_UNSET until opened
    std::uint32_t index;              // channel index
    std::uint8_t kind;                // 1 attach, 0 detach
    std::uint8_t master_removed;      // a detach took the channel out of the master's table
    TARN_RESULT failure;              // not 0 while the change is being taken back
    std::uint32_t applied[4];         // the kinds of the environments that applied it, in order
    std::uint32_t applied_count;
    TARN_ROUTE saved_default; // the RT default route before a detach changed it
};

// A default route on its way to RT.
struct TARN_ROUTER_SUBMISSION {
    TARN_ROUTER* router; // the submitting environment's
    TARN_ROUTE* route;
    TARN_ASYNC_REQUEST* request;
};

// The driver's timed send as the router drives it (router_timing.cpp). The settings are the
// master's, copied into every executor environment; the rest lives in the RT environment.
struct TARN_ROUTER_TIMING {
    std::uint8_t timed_send;    // "master.timedsend.enable"
    std::uint8_t emulation;     // "master.timedsend.emulation.enable" (software-scheduled build)
    std::uint8_t hw_scheduler;  // the hardware-scheduled build is the one registered
    std::uint8_t fwd_postponed; // "tarnrouter.fwd.postponed" (software-scheduled build)
    std::uint64_t send_time;    // the driver's time at which the next frames are to leave
    std::uint64_t last_stamp;   // the first 8 bytes of the last transmit stamp that came back
    std::uint32_t outstanding;  // transmit-stamp buffers sent and not yet back
    TARN_ROUTER_CHANNEL_REQUEST* parked; // a detach of the last channel waiting for them
    std::uint8_t last_detach; // a detach of the last channel is under way: no stamp is sent
    std::uint64_t cycle_time; // the master's cycle time while cyclic operation runs, else 0
    TARN_ASYNC_REQUEST* cyclic_request; // master: the request of a cyclic start or stop job
};

// The counts of SVC_ROUTER_GET_RECEIVE_STATISTICS, written by the RT executor, read by anyone.
struct TARN_ROUTER_REFUSALS {
    std::atomic<std::uint32_t> refused;
    std::atomic<std::uint32_t> not_ethercat;
    std::atomic<std::uint32_t> bad_length;
    std::atomic<std::uint32_t> bad_chain;
    std::atomic<std::uint32_t> not_as_sent;
};

struct TARN_ROUTER {
    TARN_ENV* env;
    // The master environment's context (itself there): where the refusals are counted.
    TARN_ROUTER* master;
    TARN_ROUTER_REFUSALS refusals; // used in the master environment's context
    std::uint32_t pool_size;       // "tarnrouter.pool.size"
    std::uint32_t classes;         // 0 in the master environment, else the executor classes
    std::uint32_t capacity;        // "master.maxadapters"
    std::uint32_t count;           // channels in the table
    TARN_ROUTER_CHANNEL* channels;
    TARN_ELEMENT_POOL* route_pool;
    TARN_ELEMENT_POOL* submit_pool;  // default routes submitted from this environment
    TARN_ELEMENT_POOL* request_pool; // master environment only
    TARN_ROUTE* default_route;       // RT only
    std::uint8_t polling;            // "tarnrouter.polling"
    std::uint32_t suspend_threshold; // "tarnrouter.routing.channel_deactivating_errors_cnt"
    TARN_ROUTER_TIMING timing;
    TARN_ROUTER_FRAMES* frames; // RT only, made once the channel capacity is known
};

inline constexpr std::uint32_t TARN_ROUTER_POOL_SIZE_DEFAULT = 4096;
inline constexpr std::uint32_t TARN_ROUTER_MAX_ADAPTERS_DEFAULT = 2;
inline constexpr std::uint32_t TARN_ROUTER_SUSPEND_THRESHOLD_DEFAULT = 3;

inline constexpr std::uint32_t TARN_ROUTER_FWD_POSTPONED_DEFAULT = 1;

// RT: negotiates the driver's capabilities for an adapter being attached and switches its timed
// send; 0 or the reason the attach fails (0x800E, 0x8A20 to 0x8A23, a failed control call).
TARN_RESULT router_negotiate(TARN_ENV* env, TARN_ROUTER* router, std::uint32_t adapter);
// The time a transmit stamp that came back carries: its first 8 bytes, little-endian; false when
// the buffer holds fewer (the stamp then keeps its value).
bool router_stamp_of(const TARN_FRAME_BUFFER* frame, std::uint64_t* stamp);
// RT: a detach of the last channel waits while transmit stamps are out; true when it was parked
// and goes on once the last one is back.
bool router_park_detach(TARN_ROUTER* router, TARN_ROUTER_CHANNEL_REQUEST* change);
// RT: the last channel is gone; timed send is no longer active.
void router_timing_last_channel_gone(TARN_ENV* env, TARN_ROUTER* router);
// Master: attaches the timing settings of the build to the master's context.
void router_timing_read_parameters(TARN_ENV* env, TARN_ROUTER* router);
// The timing services and hooks of the build, recorded with the router's other registrations.
TARN_RESULT router_timing_record(TARN_ENV* root, bool hw_scheduler);

// The router's context in an environment, or null when it has none there.
TARN_ROUTER* router_of(TARN_ENV* env);

// The module entries of the two builds; the INI file decides which one registers its services.
TARN_RESULT router_module_entry(TARN_ENV* env, void* module_context);
TARN_RESULT router_hw_module_entry(TARN_ENV* env, void* module_context);

// The frame path of an RT context: frame-number tables and the channels' lists (router_frames.cpp).
TARN_RESULT router_frames_create(TARN_ROUTER* router);
// Gives back what the lists still hold and frees the tables.
void router_frames_free(TARN_ROUTER* router);
// Records the transmit and receive services and hooks of module 0x11.
TARN_RESULT router_frames_record(TARN_ENV* env);
// Records, while the RT executor environment is being made, the hook that polls every adapter on
// each cycle event of the master ("tarnrouter.polling").
TARN_RESULT router_polling_record(TARN_ENV* rt);

// The frame number a received frame carries: its first datagram's index byte, and with the
// second table present and another datagram behind the first, the second's index byte as the
// high byte. False when the frame is too short for the headers it needs.
bool router_frame_number(const TARN_ROUTER_FRAMES& frames, TARN_FRAME_BUFFER* chain,
                         std::uint32_t* number);

// The frame number in use that a received frame carries, or null: one look-up, however many
// frames are in flight.
TARN_SENT_FRAME* router_identify(TARN_ROUTER_FRAMES& frames, TARN_FRAME_BUFFER* chain);

// Channel suspension: a lost frame on the channel of an adapter (error count, suspension, and one
// channel always left usable); an ordinary frame received on a channel resumes it.
void router_count_lost(TARN_ROUTER* router, std::uint32_t adapter);
void router_channel_resume(TARN_ROUTER* router, std::uint32_t index);
// The first usable entry of a route, or null.
TARN_ROUTE_ENTRY* router_first_usable(TARN_ROUTE* route);
bool router_entry_usable(const TARN_ROUTE_ENTRY& entry);
// The sent-frame record of a frame by its number (a received answer, or a frame on its way out),
// or null when the number is not in use.
TARN_SENT_FRAME* router_sent_frame_of(TARN_ROUTER* router, TARN_FRAME_BUFFER* chain);
// With timed send, the frame at the head of a send list leaves at the current send time.
void router_store_send_time(TARN_ROUTER* router, TARN_FRAME_BUFFER* chain);
// A chain put at the end of a channel's send list.
void router_send_list_append(TARN_FRAME_CHAIN& list, TARN_FRAME_BUFFER* chain);
// A received frame that no transfer owns: late (event 0x10110006), another master's (0x10110005,
// and this master turns secondary when it holds a role) or not EtherCAT's; 0x8036 either way.
TARN_RESULT router_foreign_frame(TARN_ENV* env, TARN_FRAME_BUFFER* chain, std::uint32_t number,
                                 std::uint8_t role);
// Hardware-scheduled build (router_hw.cpp): a frame put on the send list of its route's first
// usable entry, unnumbered; and a received chain matched to its transfer by the scheduler.
TARN_RESULT router_hw_transmit(TARN_ENV* env, TARN_ROUTER* router, TARN_TRANSFER* owner,
                               TARN_ROUTE_ENTRY* entry, TARN_FRAME_BUFFER* chain);
TARN_RESULT router_hw_receive(TARN_ENV* env, TARN_ROUTER* router, TARN_FRAME_BUFFER* chain,
                              std::uint32_t channel);
// Every entry either sent and answered, or suspended.
bool router_route_complete(const TARN_ROUTE* route);

// Why a received frame is refused (router_check.cpp).
enum class TarnFrameRefusal : std::uint8_t {
    none,
    not_ethercat,
    bad_length,
    bad_chain,
    not_as_sent
};
// The router's own check of a received frame (the buffers up to the one that ends the frame):
// an EtherCAT frame of type 1 with at least one datagram, its EtherCAT length inside the frame,
// every datagram inside that length, and the more-follows bits ending with the datagram that ends
// exactly at that length. The frame may carry padding behind it.
TarnFrameRefusal router_check_frame(const TARN_FRAME_BUFFER* chain);
// The result code of a refusal: 0x8036, 0x8035, 0x8038; not_as_sent has the owner's code.
TARN_RESULT router_refusal_result(TarnFrameRefusal refusal);
// The reason of a check's result code: the router's own codes back to theirs, any other code
// the owner's (not_as_sent).
TarnFrameRefusal router_refusal_of(TARN_RESULT result);
// Counts a refused frame in the master's statistics.
void router_count_refusal(TARN_ROUTER* router, TarnFrameRefusal refusal);
// Counts a refused frame and raises event 0x1003000A with the result.
void router_refuse_frame(TARN_ENV* env, TARN_ROUTER* router, TarnFrameRefusal refusal,
                         TARN_RESULT result);
