// Mailbox streams: the layer under every mailbox conversation of a master.
//
// A requester (a mailbox request, working for a protocol module) writes one complete mailbox
// packet, header first, into its end of a stream (end A). The header's Address names the
// destination endpoint: writing the sixth byte parses the header and links the far end (end B) to
// that endpoint, where the endpoint's owner takes it up. A slave's endpoint belongs to the slave's
// mailbox port: the mailbox module turns the active end there into an exchange, to which a
// protocol engine attaches its fill, receive and release operations, writes its packets into the
// slave and feeds the answers back into the stream. The Master endpoint (address 0) receives the
// streams that slaves open by sending packets on their own.
//
// A stream carries data both ways through two rings of 1486 bytes and a result code on each
// side, and expires after a time-out that defaults per mailbox type. Streams and exchanges come
// from the router's pools, whose maximum is "mailbox.maxactiveoperations".
//
// Plain functions, called directly by the mailbox module, the mailbox request module and the
// protocol engines. Everything here runs on the master's WORK executor only: nothing locks,
// nothing blocks, and notify actions run synchronously inside the operation that triggers them,
// so an action must not release the end that its caller is working on.
#pragma once

#include "core/env/env.h"
#include "mailbox/machine/mailbox_services.h"

#include <cstdint>

struct TARN_ELEMENT_POOL;
struct TARN_MAILBOX_ROUTER;
struct TARN_MAILBOX_ENDPOINT;
struct TARN_MAILBOX_STREAM;
struct TARN_MAILBOX_STREAM_END;
struct TARN_MAILBOX_EXCHANGE;
struct TARN_MAILBOX_PORT;

inline constexpr std::uint32_t TARN_MAILBOX_RING_CAPACITY = 1486;
// Endpoint flag: one queue pair for all channels.
inline constexpr std::uint32_t TARN_MAILBOX_ENDPOINT_SINGLE_QUEUE = 0x2;
inline constexpr std::uint8_t TARN_MAILBOX_ENDPOINT_KIND = 1;
inline constexpr std::uint16_t TARN_MAILBOX_MASTER_ADDRESS = 0;
inline constexpr std::uint8_t TARN_MAILBOX_MASTER_CHANNELS = 255;
// Time-outs: 0 none, all ones infinite.
inline constexpr std::uint64_t TARN_MAILBOX_TIMEOUT_INFINITE = ~std::uint64_t{0};
// Exchange directions.
inline constexpr std::uint32_t TARN_MAILBOX_FROM_SLAVE = 1;
inline constexpr std::uint32_t TARN_MAILBOX_FROM_MASTER = 2;

// An action on a stream end: (environment, the owner's context, the end).
using TarnMailboxEndAction = void (*)(TARN_ENV* env, void* context, TARN_MAILBOX_STREAM_END* end);
// An endpoint's action for an end that becomes active there; an error refuses the end.
using TarnMailboxOnQueued = TARN_RESULT (*)(TARN_ENV* env, void* context,
                                            TARN_MAILBOX_STREAM_END* end);

// The actions an end gets: notify when the peer has written data, set a result, closed or gone;
// room when the peer has read data (room was made) or closed; release when this end is released,
// and, when the peer is released first, when the peer goes.
struct TARN_MAILBOX_NOTIFY_SET {
    TarnMailboxEndAction notify;
    TarnMailboxEndAction room;
    TarnMailboxEndAction release;
};

// A ring of one direction: byte i of the stream lies at (count + i) modulo the capacity.
struct TARN_MAILBOX_RING {
    std::uint8_t data[TARN_MAILBOX_RING_CAPACITY];
    std::uint32_t capacity;
    std::uint32_t read_count;
    std::uint32_t write_count;
};

// Where an end is queued at an endpoint.
inline constexpr std::uint8_t TARN_MAILBOX_END_UNQUEUED = 0;
inline constexpr std::uint8_t TARN_MAILBOX_END_WAITING = 1;
inline constexpr std::uint8_t TARN_MAILBOX_END_ACTIVE = 2;

struct TARN_MAILBOX_STREAM_END {
    TARN_MAILBOX_STREAM* stream;
    std::uint16_t own_address; // end A: the creator's endpoint; end B: the header's Address
    std::uint8_t channel;      // 0 to 63
    std::uint8_t priority;     // 0 to 3; 3 first
    std::uint8_t counter;      // end B: the header's Counter
    TARN_MAILBOX_STREAM_END* peer;
    TARN_MAILBOX_RING* send_ring;
    TARN_MAILBOX_RING* receive_ring;
    TarnMailboxEndAction notify;
    TarnMailboxEndAction room;
    TarnMailboxEndAction release;
    void* context;
    std::uint8_t active;    // active at an endpoint or bound to an owner
    std::uint8_t closed;    // has finished sending
    std::uint8_t releasing; // its release has begun
    TARN_RESULT result;     // this side's result, 0 while none
    // Queue links at the endpoint that holds it.
    TARN_MAILBOX_ENDPOINT* endpoint;
    std::uint8_t queued; // TARN_MAILBOX_END_UNQUEUED, _WAITING or _ACTIVE
    TARN_MAILBOX_STREAM_END* next;
    TARN_MAILBOX_STREAM_END* previous;
};

struct TARN_MAILBOX_STREAM {
    TARN_MAILBOX_ROUTER* router;
    TARN_MAILBOX_STREAM_END end_a;
    TARN_MAILBOX_STREAM_END end_b;
    // The header to send to the destination: Length and bytes 4 and 5 as the creator wrote them,
    // Address replaced by end A's own address, Channel by the channel end B got.
    std::uint8_t header[6];
    std::uint64_t timeout;  // ns; 0 none, all ones infinite
    std::uint64_t deadline; // local time in ns; 0 not armed
    TARN_MAILBOX_RING ring_ab;
    TARN_MAILBOX_RING ring_ba;
    std::uint8_t header_parsed;
};

struct TARN_MAILBOX_QUEUE {
    TARN_MAILBOX_STREAM_END* active_head;
    TARN_MAILBOX_STREAM_END* active_tail;
    TARN_MAILBOX_STREAM_END* waiting_head;
    TARN_MAILBOX_STREAM_END* waiting_tail;
};

struct TARN_MAILBOX_ENDPOINT_DESC {
    std::uint8_t kind;
    std::uint16_t address;
    std::uint8_t channel_count;
    std::uint32_t flags;
};

struct TARN_MAILBOX_ENDPOINT {
    TARN_MAILBOX_ROUTER* router;
    std::uint8_t kind;
    std::uint16_t address;      // the slave's station address; 0 for the Master endpoint
    std::uint8_t channel_count; // 1 for a slave endpoint, 255 for the Master endpoint
    std::uint32_t flags;        // TARN_MAILBOX_ENDPOINT_SINGLE_QUEUE
    TarnMailboxOnQueued on_queued;
    void* on_queued_context;
    TARN_MAILBOX_NOTIFY_SET end_actions; // handed to every end that becomes active here
    std::uint8_t closed;                 // 1: links are refused
    std::uint32_t queue_count;
    TARN_MAILBOX_QUEUE* queues;
};

struct TARN_MAILBOX_ROUTER_DESC {
    std::uint32_t max_active_operations;
    // Milliseconds: general (type 0), AoE, CoE, EoE, FoE, SoE, VoE.
    std::uint32_t timeouts[7];
};

struct TARN_MAILBOX_ROUTER {
    TARN_ELEMENT_POOL* stream_pool;
    TARN_ELEMENT_POOL* exchange_pool;
    std::uint32_t max_active_operations;
    std::uint32_t timeouts[7];
    TARN_MAILBOX_ENDPOINT** endpoints;
    std::uint32_t endpoint_count;
    std::uint32_t endpoint_capacity;
    std::uint64_t current_time; // master local time in ns of the latest poll or request step
};

// The protocol engine's operations on an exchange (installed by its attach service). Fill
// produces the data of the next packet after the header into buffer (at most capacity bytes)
// and gives its length: 0 takes the packet; an error other than 0x8621 finishes the exchange;
// any other result means nothing to send now. Receive consumes a packet's data (length bytes;
// capacity is the receive mailbox less the header): 9 when it cannot take the packet yet (it is
// offered again when the stream has room), an error other than 0x8621 finishes the exchange.
// Release frees what the engine holds for the exchange.
using TarnMailboxFill = TARN_RESULT (*)(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                        std::uint8_t* buffer, std::uint32_t capacity,
                                        std::uint32_t* length);
using TarnMailboxReceive = TARN_RESULT (*)(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                           const std::uint8_t* data, std::uint32_t capacity,
                                           std::uint32_t length);
using TarnMailboxRelease = void (*)(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange);

struct TARN_MAILBOX_EXCHANGE {
    TARN_MAILBOX_STREAM_END* end; // end B at the slave's endpoint, or end A of a slave's stream
    std::uint8_t header[4];       // Length placeholder and Address, as sent
    std::uint8_t header_tail[2];  // header bytes 4 and 5, as sent
    std::uint8_t channel;
    std::uint8_t priority;
    std::uint32_t type; // TARN_MAILBOX_TYPE
    std::uint8_t counter;
    std::uint8_t done;
    std::uint32_t direction; // TARN_MAILBOX_FROM_SLAVE or TARN_MAILBOX_FROM_MASTER
    TARN_MAILBOX_EXCHANGE* next;
    TARN_MAILBOX_EXCHANGE* previous;
    TarnMailboxFill fill;
    TarnMailboxReceive receive;
    TarnMailboxRelease release;
    void* context; // the engine's
};

using TarnMailboxPortAction = void (*)(TARN_ENV* env, void* context);

struct TARN_MAILBOX_PORT {
    TARN_MAILBOX_ROUTER* router;
    TARN_MAILBOX_ENDPOINT* endpoint;
    std::uint16_t station_address;
    // The packet held back for an exchange whose receiver could not take it yet.
    TARN_MAILBOX_EXCHANGE* held_exchange;
    const std::uint8_t* held_packet;
    std::uint32_t held_capacity;
    std::uint32_t held_length;
    // Run after each delivered packet.
    TarnMailboxPortAction after_delivery;
    void* after_delivery_context;
    TARN_MAILBOX_EXCHANGE* head; // the slave's exchanges in priority order
    TARN_MAILBOX_EXCHANGE* tail;
    TARN_MAILBOX_EXCHANGE* last_written;
};

// ---- router, endpoints and ports ---------------------------------------------------------------

// The router with its stream and exchange pools of max active operations each; 0x8001 without
// memory (nothing kept). The pools grow as streams are taken; mailbox_router_reserve makes them in
// full.
TARN_RESULT mailbox_router_create(TARN_ENV* env, const TARN_MAILBOX_ROUTER_DESC* desc,
                                  TARN_MAILBOX_ROUTER** router);
// Makes every stream and exchange of the pools now, so that no later operation allocates; 0x8001
// without memory (what was made stays).
TARN_RESULT mailbox_router_reserve(TARN_ENV* env, TARN_MAILBOX_ROUTER* router);
// Destroys every endpoint still registered, the pools and the router.
void mailbox_router_destroy(TARN_ENV* env, TARN_MAILBOX_ROUTER* router);
// The default time-out in ms of a mailbox type: 0 general, 1 AoE, 2 EoE, 3 CoE, 4 FoE, 5 SoE,
// 15 VoE; any other type 0 (none).
std::uint32_t mailbox_type_timeout(const TARN_MAILBOX_ROUTER* router, std::uint32_t type);

// An endpoint, registered in the router, closed (links refused) until its owner opens it; 0x8001
// without memory.
TARN_RESULT mailbox_endpoint_create(TARN_ENV* env, TARN_MAILBOX_ROUTER* router,
                                    const TARN_MAILBOX_ENDPOINT_DESC* desc,
                                    TARN_MAILBOX_ENDPOINT** endpoint);
// Releases every end still queued there (waiting lists first), removes the endpoint from the
// router (0x8015 when it is not registered) and frees it.
TARN_RESULT mailbox_endpoint_destroy(TARN_ENV* env, TARN_MAILBOX_ENDPOINT* endpoint);
// Installs the action for ends that become active and opens the endpoint.
void mailbox_endpoint_open(TARN_MAILBOX_ENDPOINT* endpoint, TarnMailboxOnQueued on_queued,
                           void* context);
// The registered endpoint of the address, null when none.
TARN_MAILBOX_ENDPOINT* mailbox_endpoint_find(const TARN_MAILBOX_ROUTER* router,
                                             std::uint16_t address);

// A slave's port: its endpoint (kind 1, the station address, the channel count, flags 0, closed).
TARN_RESULT mailbox_port_create(TARN_ENV* env, TARN_MAILBOX_ROUTER* router,
                                std::uint16_t station_address, std::uint8_t channel_count,
                                TARN_MAILBOX_PORT** port);
// Ends every exchange (0x8041), destroys the endpoint and frees the port.
void mailbox_port_destroy(TARN_ENV* env, TARN_MAILBOX_PORT* port);
// Opens the slave's endpoint for requests of the master: a stream that becomes active there gets
// an exchange (direction 2) through SVC_MAILBOX_QUEUE_REQUEST and is bound to the port.
void mailbox_port_open(TARN_MAILBOX_PORT* port);

// ---- streams -----------------------------------------------------------------------------------

// Takes a stream from the pool (0x8001 at its maximum) and puts end A, with the notify set (or
// none) and context, into the active list of its own endpoint (0x800A when the address has none,
// 0x8633 for a channel not below the endpoint's channel count), without that endpoint's action.
TARN_RESULT mailbox_transfer_create(TARN_ENV* env, TARN_MAILBOX_ROUTER* router,
                                    std::uint16_t own_address, std::uint8_t channel,
                                    const TARN_MAILBOX_NOTIFY_SET* notify, void* context,
                                    TARN_MAILBOX_STREAM_END** end_a);
// Writes at most the free room of the end's send ring; the first 6 bytes that end A writes are
// the header, parsed when the sixth arrives (its result returned). The end's own result, else the
// peer's, when one is set; 0x8003 for a closed end.
TARN_RESULT mailbox_stream_write(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end,
                                 const std::uint8_t* data, std::uint32_t length,
                                 std::uint32_t* written);
TARN_RESULT mailbox_stream_parse_header(TARN_ENV* env, TARN_MAILBOX_STREAM* stream);
// Reads at most the available data: the peer's result, else the own, when one is set; 0 when
// everything was taken and the peer is closed, else 9 (more may come).
TARN_RESULT mailbox_stream_read(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end, std::uint8_t* buffer,
                                std::uint32_t length, std::uint32_t* read);
// Reads the error data of a peer whose result is 0x8621; else the peer's error, or 0x8003.
TARN_RESULT mailbox_stream_read_error_data(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end,
                                           std::uint8_t* buffer, std::uint32_t length,
                                           std::uint32_t* read);
// Reads without looking at the results.
TARN_RESULT mailbox_stream_read_any(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end,
                                    std::uint8_t* buffer, std::uint32_t length,
                                    std::uint32_t* read);
// Ends this side with an error (0x8002 without the error bit, 0x8003 for a closed end or one
// that has a result): the send ring is emptied, the end closed unless the code is 0x8621 (error
// data may follow), the peer notified.
TARN_RESULT mailbox_stream_fail(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end, TARN_RESULT code);
// This side has sent everything: 0x8003 when closed already; the peer's room, then notify action.
TARN_RESULT mailbox_stream_close(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end);
// Runs the end's release action once and makes it inactive. An open end whose peer is still active
// is closed with 0x8041 and the peer notified and told (its release action); the stream goes back
// to the pool when both ends are released.
void mailbox_stream_release(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end);
// Releases the end without running its actions, unlinked from the endpoint that holds it.
void mailbox_stream_detach(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end);
// The stream's type: the header's Type.
std::uint32_t mailbox_stream_type(const TARN_MAILBOX_STREAM* stream);
// Bytes waiting to be read by the end, and free room of its send ring.
std::uint32_t mailbox_stream_available(const TARN_MAILBOX_STREAM_END* end);
std::uint32_t mailbox_stream_room(const TARN_MAILBOX_STREAM_END* end);

// ---- endpoint queues ---------------------------------------------------------------------------

// Links an end to the endpoint of the address (0x800A for none or a closed one, 0x8633 for a
// channel not below its channel count): into the waiting list in priority order, active, and the
// endpoint's channel activated. The channel the end got is written back.
TARN_RESULT mailbox_endpoint_link(TARN_ENV* env, TARN_MAILBOX_ROUTER* router,
                                  TARN_MAILBOX_STREAM_END* end, std::uint16_t address,
                                  std::uint8_t* channel);
// While the channel has no active end (always for a single queue) and ends wait: the first one
// becomes active with the endpoint's end actions and runs the endpoint's action; an end that the
// action refuses gets its result, is closed and released.
void mailbox_endpoint_activate(TARN_ENV* env, TARN_MAILBOX_ENDPOINT* endpoint,
                               std::uint8_t channel);
// Takes the end out of the endpoint's lists; an active end makes room for the next waiting one.
void mailbox_endpoint_unlink(TARN_ENV* env, TARN_MAILBOX_ENDPOINT* endpoint,
                             TARN_MAILBOX_STREAM_END* end);
// The queue pair of a channel at the endpoint.
TARN_MAILBOX_QUEUE* mailbox_endpoint_queue(TARN_MAILBOX_ENDPOINT* endpoint, std::uint8_t channel);

// ---- deadlines ---------------------------------------------------------------------------------

// False when the stream of the end has expired at now (event 0x101F0010 raised); arms a deadline
// that nobody set yet.
bool mailbox_stream_check_deadline(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end, std::uint64_t now);
// The expired stream's open ends fail with 0x8018.
void mailbox_stream_expire(TARN_ENV* env, TARN_MAILBOX_STREAM* stream);

// ---- exchanges and ports -----------------------------------------------------------------------

// Takes an exchange for the end, queues it with SVC_MAILBOX_QUEUE_REQUEST (which attaches the
// protocol engine) and puts it into the port's list in priority order. A failure returns it to
// the pool, raises 0x101F000A (direction << 16 | station address, type, code) and is returned.
TARN_RESULT mailbox_exchange_create(TARN_ENV* env, TARN_MAILBOX_PORT* port,
                                    TARN_MAILBOX_STREAM_END* end, std::uint32_t direction,
                                    TARN_MAILBOX_EXCHANGE** exchange);
// Ends the exchange with a code: its stream end gets the code as result (when it has none and is
// open), its fill and receive operations are removed and it is marked done.
void mailbox_exchange_finish(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange, TARN_RESULT code);
// Takes the exchange out of the port's list (and out of the held packet), runs its release
// operation and returns it to the pool.
void mailbox_exchange_remove(TARN_ENV* env, TARN_MAILBOX_PORT* port,
                             TARN_MAILBOX_EXCHANGE* exchange);
// Removes every exchange marked done; closes, unlinks and releases its stream end.
void mailbox_port_release_done(TARN_ENV* env, TARN_MAILBOX_PORT* port);
// Ends every exchange not yet done with the code, then as mailbox_port_release_done.
void mailbox_port_abort_all(TARN_ENV* env, TARN_MAILBOX_PORT* port, TARN_RESULT code);
// An end action (context: the port): offers the held packet of the end's exchange again.
void mailbox_port_reoffer(TARN_ENV* env, void* context, TARN_MAILBOX_STREAM_END* end);
// Delivers a packet's data to the exchange's receive operation: 9 holds the packet in the port
// (offered again when the stream has room); an error other than 0x8621 finishes the exchange.
// Returns the receive operation's result.
TARN_RESULT mailbox_port_deliver(TARN_ENV* env, TARN_MAILBOX_PORT* port,
                                 TARN_MAILBOX_EXCHANGE* exchange, const std::uint8_t* data,
                                 std::uint32_t capacity, std::uint32_t length);
// The request's side of an exchange, as a protocol engine reads and answers it. Exactly n bytes
// of the request's outgoing data: 0; 2 while fewer are there and the requester still writes; the
// requester's error; 0x8636 when its data ended with fewer (available then says how many: the
// caller raises the event it owes).
TARN_RESULT mailbox_exchange_read(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                  std::uint8_t* data, std::uint32_t n, std::uint32_t* available);
// Up to n bytes: 2 while fewer than n are there and the requester still writes, else what there
// is (count); the requester's error.
TARN_RESULT mailbox_exchange_read_some(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                       std::uint8_t* data, std::uint32_t n, std::uint32_t* count);
// Appends n bytes to the answer: 0; 9 while there is no room for all of them; the stream's error.
TARN_RESULT mailbox_exchange_write_answer(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                          const std::uint8_t* data, std::uint32_t n);
// The answer so far is dropped and the request's result becomes 0x8621; what is written
// afterwards is its error data.
void mailbox_exchange_fail_with_error_data(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange);
// The engine is done: the answer ends (the end is closed) and the exchange is finished with 0.
void mailbox_exchange_complete(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange);
// The exchange that a stream end belongs to at the port, null when none.
TARN_MAILBOX_EXCHANGE* mailbox_port_exchange_of(const TARN_MAILBOX_PORT* port,
                                                const TARN_MAILBOX_STREAM_END* end);
