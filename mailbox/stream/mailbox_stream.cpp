// Mailbox streams: routers, endpoints, streams, exchanges and ports (mailbox_stream.h).
#include "mailbox/stream/mailbox_stream.h"

#include "base/mailbox_wire.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/pool/pool.h"

#include <algorithm>
#include <cstring>

namespace {

// Raised by mailbox_exchange_create when no exchange could be made; the parameters are direction
// << 16 | station address, the mailbox type and the result. For direction 2 and station 1001
// (0x03E9) the first one is 0x000203E9.
constexpr std::uint32_t kEventExchangeRefused = 0x101F000A;
// Raised by mailbox_stream_check_deadline with the end's own address, then type << 16 | the peer's
// address. It is raised again at each later check of a stream that stays past its deadline.
constexpr std::uint32_t kEventStreamTimedOut = 0x101F0010;
constexpr std::uint64_t kNsPerMs = 1000000;

// ---- rings -------------------------------------------------------------------------------------

void ring_reset(TARN_MAILBOX_RING* ring)
{
    // The data bytes stay as they were; with both counts equal nothing of them can be read. The
    // capacity is set here each time because the stream pool hands out elements that are not
    // zeroed.
    ring->capacity = TARN_MAILBOX_RING_CAPACITY;
    ring->read_count = 0;
    ring->write_count = 0;
}

// The counts run on without being reduced to the capacity, so their plain difference is the fill
// level, and a full ring (difference = capacity) can be told from an empty one (difference 0).
std::uint32_t ring_available(const TARN_MAILBOX_RING* ring)
{
    return ring->write_count - ring->read_count;
}

std::uint32_t ring_room(const TARN_MAILBOX_RING* ring)
{
    // Capacity minus fill level. The intermediate sum may wrap in 32 bits, but the unsigned
    // subtraction brings it back into 0..capacity.
    return ring->capacity + ring->read_count - ring->write_count;
}

// The caller must have limited length to ring_room: nothing here stops a longer write from running
// over bytes that are still unread.
void ring_write(TARN_MAILBOX_RING* ring, const std::uint8_t* data, std::uint32_t length)
{
    if (length == 0) {
        return; // a write of nothing may come without data (and memcpy takes no null source)
    }
    // The counts may not wrap round the 32-bit range (2^32 is no multiple of the capacity):
    // before they would, both come down by the same multiple of the capacity.
    if (ring->write_count + length < ring->write_count) {
        // With a capacity of 1000, a read count of 4294967200, a write count of 4294967290 and 10
        // bytes to write, the sum would pass 2^32. Lowered is 4294967000, the counts become 200
        // and 290, and both the fill level (90) and the positions in the data are the same as
        // before.
        const std::uint32_t lowered = ring->read_count - ring->read_count % ring->capacity;
        ring->read_count -= lowered;
        ring->write_count -= lowered;
    }
    std::uint32_t at = ring->write_count % ring->capacity;
    // The part up to the end of the buffer goes first, the rest to its start. With a capacity of
    // 1000, position 990 and 25 bytes, 10 go to 990..999 and 15 to 0..14.
    const std::uint32_t first = std::min(length, ring->capacity - at);
    std::memcpy(ring->data + at, data, first);
    std::memcpy(ring->data, data + first, length - first);
    ring->write_count += length;
}

// The caller must have limited length to ring_available, or the read count would overtake the
// write count. With a null buffer the bytes are passed over, but the read count still moves on.
void ring_read(TARN_MAILBOX_RING* ring, std::uint8_t* buffer, std::uint32_t length)
{
    const std::uint32_t at = ring->read_count % ring->capacity;
    const std::uint32_t first = std::min(length, ring->capacity - at);
    if (buffer != nullptr) {
        std::memcpy(buffer, ring->data + at, first);
        std::memcpy(buffer + first, ring->data, length - first);
    }
    ring->read_count += length;
}

// ---- helpers -----------------------------------------------------------------------------------

void run(TarnMailboxEndAction action, TARN_ENV* env, TARN_MAILBOX_STREAM_END* end)
{
    if (action != nullptr) {
        action(env, end->context, end);
    }
}

// Tells an end that its peer has written, closed, failed or gone. The action runs within the
// caller's own call, so the states it may look at have to be set before.
void notify(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end)
{
    run(end->notify, env, end);
}

// Tells an end that its peer has taken bytes out of the ring it writes into, or has closed, so
// that a writer held up by a full ring can go on.
void notify_room(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end)
{
    run(end->room, env, end);
}

// Used before an end is released, so that nothing calls back into an owner that has finished with
// it.
void clear_actions(TARN_MAILBOX_STREAM_END* end)
{
    end->notify = nullptr;
    end->room = nullptr;
    end->release = nullptr;
    end->context = nullptr;
}

void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2, std::uint32_t p3)
{
    (void)service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

bool single_queue(const TARN_MAILBOX_ENDPOINT* endpoint)
{
    return (endpoint->flags & TARN_MAILBOX_ENDPOINT_SINGLE_QUEUE) != 0;
}

// Behind every entry of equal or higher priority, before the first of a lower one.
void insert_by_priority(TARN_MAILBOX_STREAM_END** head, TARN_MAILBOX_STREAM_END** tail,
                        TARN_MAILBOX_STREAM_END* end)
{
    // Equal priorities keep their order of arrival because the walk also passes equal ones. In a
    // list of priorities 3, 3, 1 a new 3 becomes the third entry, and so does a new 2.
    TARN_MAILBOX_STREAM_END* before = *head;
    while (before != nullptr && before->priority >= end->priority) {
        before = before->next;
    }
    end->next = before;
    // Without a lower entry the new one goes to the end of the list, so its predecessor is the old
    // tail, which is null for an empty list.
    end->previous = before != nullptr ? before->previous : *tail;
    if (end->previous != nullptr) {
        end->previous->next = end;
    } else {
        *head = end;
    }
    if (before != nullptr) {
        before->previous = end;
    } else {
        *tail = end;
    }
}

// The end must be in the very list that head and tail belong to; its neighbours are changed
// without a check. The links are cleared so that the end can be put into another list.
void remove_from(TARN_MAILBOX_STREAM_END** head, TARN_MAILBOX_STREAM_END** tail,
                 TARN_MAILBOX_STREAM_END* end)
{
    if (end->previous != nullptr) {
        end->previous->next = end->next;
    } else {
        *head = end->next;
    }
    if (end->next != nullptr) {
        end->next->previous = end->previous;
    } else {
        *tail = end->previous;
    }
    end->next = nullptr;
    end->previous = nullptr;
}

// Takes the end out of its endpoint's list without activating anything; false when it was in
// none.
bool dequeue(TARN_MAILBOX_STREAM_END* end, std::uint8_t* was)
{
    TARN_MAILBOX_ENDPOINT* endpoint = end->endpoint;
    *was = end->queued;
    if (endpoint == nullptr || end->queued == TARN_MAILBOX_END_UNQUEUED) {
        return false;
    }
    // The queue is found again through the end's channel, so the channel may not change while the
    // end is queued.
    TARN_MAILBOX_QUEUE* queue = mailbox_endpoint_queue(endpoint, end->channel);
    if (end->queued == TARN_MAILBOX_END_ACTIVE) {
        remove_from(&queue->active_head, &queue->active_tail, end);
    } else {
        remove_from(&queue->waiting_head, &queue->waiting_tail, end);
    }
    // Clearing the endpoint along with the state makes a later mailbox_endpoint_unlink of the same
    // end do nothing, which the release actions count on when they meet an end that is already
    // out.
    end->queued = TARN_MAILBOX_END_UNQUEUED;
    end->endpoint = nullptr;
    return true;
}

// The end's channel and priority must be set before, since they choose the list and the place in
// it. The channel must fit the endpoint: it indexes the queues unchecked.
void enqueue(TARN_MAILBOX_ENDPOINT* endpoint, TARN_MAILBOX_STREAM_END* end, std::uint8_t where)
{
    TARN_MAILBOX_QUEUE* queue = mailbox_endpoint_queue(endpoint, end->channel);
    if (where == TARN_MAILBOX_END_ACTIVE) {
        insert_by_priority(&queue->active_head, &queue->active_tail, end);
    } else {
        insert_by_priority(&queue->waiting_head, &queue->waiting_tail, end);
    }
    end->endpoint = endpoint;
    end->queued = where;
}

void stream_free(TARN_ENV* env, TARN_MAILBOX_STREAM* stream)
{
    (void)elempool_put(env, stream->router->stream_pool, stream);
}

// The endpoint's own release action: unlinks the end there and, when the peer went first,
// releases the end too.
void endpoint_default_release(TARN_ENV* env, void* context, TARN_MAILBOX_STREAM_END* end)
{
    // The action runs in two cases. When this end is being released itself, releasing is set and
    // only the unlinking is left to do. When the peer was released first, releasing is still 0,
    // and releasing this end from here is what lets the stream go back to its pool.
    mailbox_endpoint_unlink(env, static_cast<TARN_MAILBOX_ENDPOINT*>(context), end);
    if (end->releasing == 0) {
        mailbox_stream_release(env, end);
    }
}

// Sets a result on an end as a failure does: closed unless it is 0x8621, the peer notified.
void end_set_result(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end, TARN_RESULT code)
{
    // What this end had written and the peer had not read yet is dropped, so that the peer meets
    // the failure next and, after 0x8621, finds only the error data in the ring.
    end->send_ring->read_count = 0;
    end->send_ring->write_count = 0;
    end->result = code;
    if (code != TARN_E_MBX_ERROR_DATA) {
        end->closed = 1;
    }
    notify(env, end->peer);
}

void end_close(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end)
{
    // Closing works once; a second call tells the peer nothing. The bytes already written stay in
    // the ring, so the peer can read them to the end.
    if (end->closed == 0) {
        end->closed = 1;
        // The room action also runs at a close, because a peer that waits for room in a full ring
        // has to learn that this end is gone.
        notify_room(env, end->peer);
        notify(env, end->peer);
    }
}

void exchange_list_remove(TARN_MAILBOX_PORT* port, TARN_MAILBOX_EXCHANGE* exchange)
{
    if (exchange->previous != nullptr) {
        exchange->previous->next = exchange->next;
    } else {
        port->head = exchange->next;
    }
    if (exchange->next != nullptr) {
        exchange->next->previous = exchange->previous;
    } else {
        port->tail = exchange->previous;
    }
    exchange->next = nullptr;
    exchange->previous = nullptr;
}

void exchange_list_insert(TARN_MAILBOX_PORT* port, TARN_MAILBOX_EXCHANGE* exchange)
{
    // Same order as for the ends: higher priority first, equal ones by arrival.
    TARN_MAILBOX_EXCHANGE* before = port->head;
    while (before != nullptr && before->priority >= exchange->priority) {
        before = before->next;
    }
    exchange->next = before;
    exchange->previous = before != nullptr ? before->previous : port->tail;
    if (exchange->previous != nullptr) {
        exchange->previous->next = exchange;
    } else {
        port->head = exchange;
    }
    if (before != nullptr) {
        before->previous = exchange;
    } else {
        port->tail = exchange;
    }
}

void clear_held(TARN_ENV* env, TARN_MAILBOX_PORT* port)
{
    // The fields are emptied before the hook runs, so that the hook finds the port free for the
    // next packet.
    port->held_exchange = nullptr;
    port->held_packet = nullptr;
    port->held_capacity = 0;
    port->held_length = 0;
    if (port->after_delivery != nullptr) {
        port->after_delivery(env, port->after_delivery_context);
    }
}

// Closes, unlinks and releases the stream end of an exchange that has gone.
void retire_end(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end)
{
    // The order matters. The close comes first, so that the requester is told and can still read
    // the rest of the answer. The own actions are cleared next, so that the release does not come
    // back to the port. Unlinking an active end lets the next waiting stream of the channel have
    // its turn.
    end_close(env, end);
    clear_actions(end);
    if (end->stream->header_parsed != 0 && end->endpoint != nullptr) {
        mailbox_endpoint_unlink(env, end->endpoint, end);
    }
    mailbox_stream_release(env, end);
}

// The slave endpoint's action for a request of the master that becomes active there: an exchange
// with direction 2, the stream's header, and the end bound to the port.
TARN_RESULT port_on_queued(TARN_ENV* env, void* context, TARN_MAILBOX_STREAM_END* end)
{
    auto* port = static_cast<TARN_MAILBOX_PORT*>(context);
    TARN_MAILBOX_EXCHANGE* exchange = nullptr;
    // A failure goes back to mailbox_endpoint_activate, which fails the end with this result and
    // releases it.
    const TARN_RESULT result =
        mailbox_exchange_create(env, port, end, TARN_MAILBOX_FROM_MASTER, &exchange);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The exchange takes its own copy of the header, in which the address is already the
    // requester's. The tail is what follows from byte 4 on.
    std::memcpy(exchange->header, end->stream->header, sizeof(exchange->header));
    std::memcpy(exchange->header_tail, end->stream->header + 4, sizeof(exchange->header_tail));
    end->notify = nullptr;
    // These take the place of the endpoint's default actions. The release action runs when the
    // requester goes first, and it does not release this end: the exchange still points to it, and
    // the stream lives on until mailbox_port_release_done retires both.
    end->room = mailbox_port_reoffer;
    end->release = mailbox_port_reoffer;
    end->context = port;
    end->active = 1;
    return TARN_S_OK;
}

} // namespace

// ---- router, endpoints and ports ---------------------------------------------------------------

TARN_RESULT mailbox_router_create(TARN_ENV* env, const TARN_MAILBOX_ROUTER_DESC* desc,
                                  TARN_MAILBOX_ROUTER** router)
{
    if (desc == nullptr || router == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    auto* made =
        static_cast<TARN_MAILBOX_ROUTER*>(env_alloc_zeroed(env, sizeof(TARN_MAILBOX_ROUTER)));
    if (made == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // The same number sizes both pools, since an active request needs one stream and one exchange.
    made->max_active_operations = desc->max_active_operations;
    std::memcpy(made->timeouts, desc->timeouts, sizeof(made->timeouts));
    // Streams come out of this pool with old content, which is why mailbox_transfer_create clears
    // the fields one by one. The exchange pool is made without that flag.
    TARN_RESULT result = elempool_create(env, &made->stream_pool, desc->max_active_operations,
                                         sizeof(TARN_MAILBOX_STREAM), TARN_ELEMENT_POOL_NO_ZERO);
    if (TARN_SUCCEEDED(result)) {
        result = elempool_create(env, &made->exchange_pool, desc->max_active_operations,
                                 sizeof(TARN_MAILBOX_EXCHANGE), 0);
    }
    if (TARN_FAILED(result)) {
        // The router was allocated zeroed, so the pointer tells whether the first pool was made
        // before the failure.
        if (made->stream_pool != nullptr) {
            elempool_destroy(env, &made->stream_pool);
        }
        env_free(env, made);
        return TARN_E_NO_MEMORY;
    }
    *router = made;
    return TARN_S_OK;
}

TARN_RESULT mailbox_router_reserve(TARN_ENV* env, TARN_MAILBOX_ROUTER* router)
{
    // When the second pool cannot grow, the first keeps what it has gained; the error is returned
    // as it came.
    TARN_RESULT result = elempool_grow(env, router->stream_pool, router->max_active_operations);
    if (TARN_SUCCEEDED(result)) {
        result = elempool_grow(env, router->exchange_pool, router->max_active_operations);
    }
    return result;
}

void mailbox_router_destroy(TARN_ENV* env, TARN_MAILBOX_ROUTER* router)
{
    if (router == nullptr) {
        return;
    }
    // From the last one back, so that the endpoint list needs no moving. Endpoints put their
    // streams back into the pool, so the pools go after them. Ports have to be destroyed before
    // the router, because they use their endpoint and the exchange pool while they shut down.
    while (router->endpoint_count > 0) {
        mailbox_endpoint_destroy(env, router->endpoints[router->endpoint_count - 1]);
    }
    env_free(env, router->endpoints);
    elempool_destroy(env, &router->stream_pool);
    elempool_destroy(env, &router->exchange_pool);
    env_free(env, router);
}

// In milliseconds, as configured. An unknown type gets 0, which leaves the stream without a
// timeout, so that its deadline never starts; 0xFFFFFFFF is turned into the infinite timeout by
// mailbox_stream_parse_header.
std::uint32_t mailbox_type_timeout(const TARN_MAILBOX_ROUTER* router, std::uint32_t type)
{
    switch (type) {
    case tarn::base::MAILBOX_TYPE_ERROR:
        return router->timeouts[0];
    case tarn::base::MAILBOX_TYPE_AOE:
        return router->timeouts[1];
    case tarn::base::MAILBOX_TYPE_COE:
        return router->timeouts[2];
    case tarn::base::MAILBOX_TYPE_EOE:
        return router->timeouts[3];
    case tarn::base::MAILBOX_TYPE_FOE:
        return router->timeouts[4];
    case tarn::base::MAILBOX_TYPE_SOE:
        return router->timeouts[5];
    case tarn::base::MAILBOX_TYPE_VOE:
        return router->timeouts[6];
    default:
        return 0;
    }
}

TARN_RESULT mailbox_endpoint_create(TARN_ENV* env, TARN_MAILBOX_ROUTER* router,
                                    const TARN_MAILBOX_ENDPOINT_DESC* desc,
                                    TARN_MAILBOX_ENDPOINT** endpoint)
{
    if (router == nullptr || desc == nullptr || endpoint == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    auto* made =
        static_cast<TARN_MAILBOX_ENDPOINT*>(env_alloc_zeroed(env, sizeof(TARN_MAILBOX_ENDPOINT)));
    if (made == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    made->router = router;
    made->kind = desc->kind;
    made->address = desc->address;
    made->channel_count = desc->channel_count;
    made->flags = desc->flags;
    // The default actions of the ends that wait here: nothing on data or room, but a release
    // action that takes the end out of the queue when its requester gives up.
    made->end_actions = {nullptr, nullptr, endpoint_default_release};
    // Until mailbox_endpoint_open is called, mailbox_endpoint_link treats the endpoint as if it
    // did not exist.
    made->closed = 1;
    // One queue for all channels with the flag, else one for each channel. Without the flag a
    // channel count of 0 gives an endpoint without queues, and no channel passes the checks then.
    made->queue_count = (desc->flags & TARN_MAILBOX_ENDPOINT_SINGLE_QUEUE) != 0
                            ? 1u
                            : std::uint32_t{desc->channel_count};
    if (made->queue_count > 0) {
        made->queues = static_cast<TARN_MAILBOX_QUEUE*>(
            env_alloc_zeroed(env, sizeof(TARN_MAILBOX_QUEUE) * made->queue_count));
        if (made->queues == nullptr) {
            env_free(env, made);
            return TARN_E_NO_MEMORY;
        }
    }
    if (router->endpoint_count == router->endpoint_capacity) {
        // The list grows by one entry at a time. The new array is filled before the old one is
        // freed, so a failed allocation leaves the router's list as it was.
        const std::uint32_t capacity = router->endpoint_capacity + 1;
        auto* grown = static_cast<TARN_MAILBOX_ENDPOINT**>(
            env_alloc(env, sizeof(TARN_MAILBOX_ENDPOINT*) * capacity));
        if (grown == nullptr) {
            env_free(env, made->queues);
            env_free(env, made);
            return TARN_E_NO_MEMORY;
        }
        if (router->endpoint_count > 0) {
            std::memcpy(grown, router->endpoints,
                        sizeof(TARN_MAILBOX_ENDPOINT*) * router->endpoint_count);
        }
        env_free(env, router->endpoints);
        router->endpoints = grown;
        router->endpoint_capacity = capacity;
    }
    router->endpoints[router->endpoint_count++] = made;
    *endpoint = made;
    return TARN_S_OK;
}

TARN_RESULT mailbox_endpoint_destroy(TARN_ENV* env, TARN_MAILBOX_ENDPOINT* endpoint)
{
    if (endpoint == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_MAILBOX_ROUTER* router = endpoint->router;
    // Closed first: the releases below run actions of the owners, and a request that one of them
    // sends to this address is refused and not queued.
    endpoint->closed = 1;
    // Every end still queued goes: waiting ones first, then the active ones, channel by
    // channel; each is taken out before its release, so that nothing is activated any more.
    for (std::uint32_t q = 0; q < endpoint->queue_count; ++q) {
        TARN_MAILBOX_QUEUE* queue = &endpoint->queues[q];
        for (TARN_MAILBOX_STREAM_END** head : {&queue->waiting_head, &queue->active_head}) {
            while (*head != nullptr) {
                // The head is read again on each turn, because the release of one end may change
                // the list.
                TARN_MAILBOX_STREAM_END* end = *head;
                std::uint8_t was = 0;
                dequeue(end, &was);
                mailbox_stream_release(env, end);
            }
        }
    }
    std::uint32_t index = 0;
    while (index < router->endpoint_count && router->endpoints[index] != endpoint) {
        ++index;
    }
    if (index == router->endpoint_count) {
        return TARN_E_INVALID_POINTER;
    }
    // The entries behind move up by one, which keeps their order; mailbox_endpoint_find returns
    // the first match.
    std::memmove(router->endpoints + index, router->endpoints + index + 1,
                 sizeof(TARN_MAILBOX_ENDPOINT*) * (router->endpoint_count - index - 1));
    --router->endpoint_count;
    env_free(env, endpoint->queues);
    env_free(env, endpoint);
    return TARN_S_OK;
}

// The callback is set before the endpoint counts as open. It is asked about each end that a link
// makes active; a failing answer makes the endpoint drop that end.
void mailbox_endpoint_open(TARN_MAILBOX_ENDPOINT* endpoint, TarnMailboxOnQueued on_queued,
                           void* context)
{
    endpoint->on_queued = on_queued;
    endpoint->on_queued_context = context;
    endpoint->closed = 0;
}

// A linear search that returns the first endpoint with the address, or null. Creating an endpoint
// does not check whether its address is already in use.
TARN_MAILBOX_ENDPOINT* mailbox_endpoint_find(const TARN_MAILBOX_ROUTER* router,
                                             std::uint16_t address)
{
    for (std::uint32_t i = 0; i < router->endpoint_count; ++i) {
        if (router->endpoints[i]->address == address) {
            return router->endpoints[i];
        }
    }
    return nullptr;
}

TARN_MAILBOX_QUEUE* mailbox_endpoint_queue(TARN_MAILBOX_ENDPOINT* endpoint, std::uint8_t channel)
{
    // With a single queue the channel does not matter. Otherwise it must be below the channel
    // count, which the callers check.
    return &endpoint->queues[single_queue(endpoint) ? 0 : channel];
}

TARN_RESULT mailbox_port_create(TARN_ENV* env, TARN_MAILBOX_ROUTER* router,
                                std::uint16_t station_address, std::uint8_t channel_count,
                                TARN_MAILBOX_PORT** port)
{
    if (router == nullptr || port == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    auto* made = static_cast<TARN_MAILBOX_PORT*>(env_alloc_zeroed(env, sizeof(TARN_MAILBOX_PORT)));
    if (made == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // Flags of 0 give one queue per channel, so that each channel has at most one active request
    // while the others wait.
    const TARN_MAILBOX_ENDPOINT_DESC desc = {TARN_MAILBOX_ENDPOINT_KIND, station_address,
                                             channel_count, 0};
    const TARN_RESULT result = mailbox_endpoint_create(env, router, &desc, &made->endpoint);
    if (TARN_FAILED(result)) {
        env_free(env, made);
        return result;
    }
    made->router = router;
    made->station_address = station_address;
    *port = made;
    return TARN_S_OK;
}

void mailbox_port_destroy(TARN_ENV* env, TARN_MAILBOX_PORT* port)
{
    if (port == nullptr) {
        return;
    }
    // Without the hook, dropping a held packet during the abort below calls nobody back. The
    // exchanges go before the endpoint, because retiring their ends still uses its queues.
    port->after_delivery = nullptr;
    mailbox_port_abort_all(env, port, TARN_E_ABORTED);
    mailbox_endpoint_destroy(env, port->endpoint);
    env_free(env, port);
}

void mailbox_port_open(TARN_MAILBOX_PORT* port)
{
    // From here on each request that becomes active at the slave's address gets an exchange
    // through port_on_queued.
    mailbox_endpoint_open(port->endpoint, port_on_queued, port);
}

// ---- streams -----------------------------------------------------------------------------------

TARN_RESULT mailbox_transfer_create(TARN_ENV* env, TARN_MAILBOX_ROUTER* router,
                                    std::uint16_t own_address, std::uint8_t channel,
                                    const TARN_MAILBOX_NOTIFY_SET* notify_set, void* context,
                                    TARN_MAILBOX_STREAM_END** end_a)
{
    if (router == nullptr || end_a == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_MAILBOX_ENDPOINT* endpoint = mailbox_endpoint_find(router, own_address);
    if (endpoint == nullptr) {
        return TARN_E_INVALID_SLAVE_INDEX;
    }
    // The single queue is found without the channel, so the check is needed only where the channel
    // is an index.
    if (!single_queue(endpoint) && channel >= endpoint->channel_count) {
        return TARN_E_MBX_CHANNEL;
    }
    void* taken = nullptr;
    std::uint32_t number = 0;
    if (TARN_FAILED(elempool_get(env, router->stream_pool, &taken, &number))) {
        return TARN_E_NO_MEMORY;
    }
    auto* stream = static_cast<TARN_MAILBOX_STREAM*>(taken);
    stream->router = router;
    // The element may still hold an earlier stream. Clearing both ends sets their states, links
    // and actions to none, and the cleared timeout lets the header's type choose one.
    std::memset(&stream->end_a, 0, sizeof(stream->end_a));
    std::memset(&stream->end_b, 0, sizeof(stream->end_b));
    std::memset(stream->header, 0, sizeof(stream->header));
    stream->timeout = 0;
    stream->deadline = 0;
    stream->header_parsed = 0;
    ring_reset(&stream->ring_ab);
    ring_reset(&stream->ring_ba);

    TARN_MAILBOX_STREAM_END* a = &stream->end_a;
    TARN_MAILBOX_STREAM_END* b = &stream->end_b;
    a->stream = stream;
    a->own_address = own_address;
    a->channel = channel;
    // A fixed priority for the requester's end in its own endpoint's list. The other end gets its
    // priority from the header.
    a->priority = 3;
    a->peer = b;
    a->send_ring = &stream->ring_ab;
    a->receive_ring = &stream->ring_ba;
    if (notify_set != nullptr) {
        a->notify = notify_set->notify;
        a->room = notify_set->room;
        a->release = notify_set->release;
    }
    a->context = context;
    a->active = 1;
    // The second end is wired up but not active: it has no address before the header is parsed. If
    // the requester releases its end before that, mailbox_stream_release finds the peer inactive
    // and frees the stream at once.
    b->stream = stream;
    b->peer = a;
    b->send_ring = &stream->ring_ba;
    b->receive_ring = &stream->ring_ab;
    // Straight into the active list, without a turn in the waiting one and without asking the
    // endpoint's callback. A closed endpoint takes it too.
    enqueue(endpoint, a, TARN_MAILBOX_END_ACTIVE);
    *end_a = a;
    return TARN_S_OK;
}

TARN_RESULT mailbox_stream_write(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end,
                                 const std::uint8_t* data, std::uint32_t length,
                                 std::uint32_t* written)
{
    if (end == nullptr || written == nullptr || (data == nullptr && length != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    *written = 0;
    // An end that failed with 0x8621 stays open for the error data that follow.
    if (end->result != TARN_S_OK && end->result != TARN_E_MBX_ERROR_DATA) {
        // The end's own failure is looked at before the closed flag, since a failure also closes
        // the end: the writer gets the real reason and not the general error.
        return end->result;
    }
    if (end->peer->result != TARN_S_OK) {
        return end->peer->result;
    }
    if (end->closed != 0) {
        return TARN_E_GENERAL;
    }
    // A short write is no error. With room for 100 bytes and 250 to write, written is 100 and the
    // result is OK; the caller sends the rest after its room action has run.
    const std::uint32_t count = std::min(length, ring_room(end->send_ring));
    ring_write(end->send_ring, data, count);
    *written = count;
    TARN_MAILBOX_STREAM* stream = end->stream;
    // The first bytes from the requester are the mailbox header, which may arrive in several
    // writes. The write that completes it makes the link to the target endpoint. The peer is not
    // notified then, because the link itself calls the endpoint's callback when the stream's turn
    // has come.
    if (stream->header_parsed == 0 && end == &stream->end_a &&
        ring_available(&stream->ring_ab) >= tarn::base::MAILBOX_HEADER_SIZE) {
        const TARN_RESULT parsed = mailbox_stream_parse_header(env, stream);
        if (TARN_FAILED(parsed) && end->result == TARN_S_OK) {
            // Kept on the writer's end so that later writes return the same error; a result that
            // was set during the link is not replaced.
            end->result = parsed;
        }
        return parsed;
    }
    notify(env, end->peer);
    return TARN_S_OK;
}

TARN_RESULT mailbox_stream_parse_header(TARN_ENV* env, TARN_MAILBOX_STREAM* stream)
{
    if (stream == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    std::uint8_t header[tarn::base::MAILBOX_HEADER_SIZE];
    if (stream->header_parsed != 0 ||
        ring_available(&stream->ring_ab) < tarn::base::MAILBOX_HEADER_SIZE) {
        return TARN_E_GENERAL;
    }
    // Set before anything can fail: the header is taken out of the ring here, and a second try
    // would read the bytes behind it as a header.
    stream->header_parsed = 1;
    ring_read(&stream->ring_ab, header, sizeof(header));
    TARN_MAILBOX_STREAM_END* a = &stream->end_a;
    TARN_MAILBOX_STREAM_END* b = &stream->end_b;
    const std::uint16_t address = tarn::base::mailbox_address(header);
    // The address in the header names the target, so it becomes the own address of the second end.
    // Channel and priority decide where that end is queued.
    b->own_address = address;
    b->channel = tarn::base::mailbox_channel(header);
    b->priority = tarn::base::mailbox_priority(header);
    b->counter = tarn::base::mailbox_counter(header);
    if (address == a->own_address) {
        return TARN_E_MBX_HEADER_SYNTAX;
    }
    std::memcpy(stream->header, header, sizeof(header));
    // The stored header carries the requester's address in place of the target's. It must be
    // complete before the link below, which may run port_on_queued at once and have the header
    // copied into an exchange.
    tarn::base::mailbox_set_address(stream->header, a->own_address);
    // A timeout that is already there stays. Otherwise the configured one is used: 500 ms becomes
    // 500000000 ns, multiplied in 64 bits because 32 bits would overflow from 4295 ms on.
    if (stream->timeout == 0) {
        const std::uint32_t ms =
            mailbox_type_timeout(stream->router, tarn::base::mailbox_type(header));
        if (ms == 0xFFFFFFFFu) {
            stream->timeout = TARN_MAILBOX_TIMEOUT_INFINITE;
        } else if (ms != 0) {
            stream->timeout = std::uint64_t{ms} * kNsPerMs;
        }
    }
    std::uint8_t channel = 0;
    const TARN_RESULT linked = mailbox_endpoint_link(env, stream->router, b, address, &channel);
    if (TARN_FAILED(linked)) {
        return linked;
    }
    // This changes the channel only for an endpoint with a single queue, where the link sets it to
    // 0.
    tarn::base::mailbox_set_channel(stream->header, channel);
    return TARN_S_OK;
}

namespace {

TARN_RESULT read_ring(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end, std::uint8_t* buffer,
                      std::uint32_t length, std::uint32_t* read)
{
    // OK means the end of the stream: nothing left and the peer closed. With 10 bytes left and the
    // peer closed, a read of 4 gives TRY_AGAIN with read = 4, and a read of the other 6 gives OK.
    // So the count has to be used in both cases.
    const std::uint32_t count = std::min(length, ring_available(end->receive_ring));
    ring_read(end->receive_ring, buffer, count);
    *read = count;
    // Both are taken before the room action runs, because that action may write more bytes or
    // close the peer. The result describes the state at the time of the read.
    const bool drained = ring_available(end->receive_ring) == 0;
    const bool peer_closed = end->peer->closed != 0;
    notify_room(env, end->peer);
    return drained && peer_closed ? TARN_S_OK : TARN_S_TRY_AGAIN;
}

} // namespace

TARN_RESULT mailbox_stream_read(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end, std::uint8_t* buffer,
                                std::uint32_t length, std::uint32_t* read)
{
    if (end == nullptr || read == nullptr || (buffer == nullptr && length != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    *read = 0;
    // A failure of the peer comes before one of this end. After 0x8621 this read keeps returning
    // the error, and the bytes that follow come through mailbox_stream_read_error_data.
    if (end->peer->result != TARN_S_OK) {
        return end->peer->result;
    }
    if (end->result != TARN_S_OK) {
        return end->result;
    }
    return read_ring(env, end, buffer, length, read);
}

TARN_RESULT mailbox_stream_read_error_data(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end,
                                           std::uint8_t* buffer, std::uint32_t length,
                                           std::uint32_t* read)
{
    if (end == nullptr || read == nullptr || (buffer == nullptr && length != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    *read = 0;
    const TARN_RESULT peer = end->peer->result;
    if (peer == TARN_E_MBX_ERROR_DATA) {
        return read_ring(env, end, buffer, length, read);
    }
    // Error data exist only after 0x8621. Another failure of the peer is returned as it is, and a
    // peer that has not failed gives the general error.
    return TARN_FAILED(peer) ? peer : TARN_E_GENERAL;
}

TARN_RESULT mailbox_stream_read_any(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end,
                                    std::uint8_t* buffer, std::uint32_t length, std::uint32_t* read)
{
    if (end == nullptr || read == nullptr || (buffer == nullptr && length != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    // Neither end's result is looked at, so this reads what is in the ring even after a failure.
    return read_ring(env, end, buffer, length, read);
}

TARN_RESULT mailbox_stream_fail(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end, TARN_RESULT code)
{
    if (end == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (!TARN_FAILED(code)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Only an open end without a result can fail, so the first failure stays the one that the peer
    // sees.
    if (end->closed != 0 || end->result != TARN_S_OK) {
        return TARN_E_GENERAL;
    }
    end_set_result(env, end, code);
    return TARN_S_OK;
}

TARN_RESULT mailbox_stream_close(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end)
{
    if (end == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (end->closed != 0) {
        return TARN_E_GENERAL;
    }
    // A close leaves the result alone: the peer reads the remaining bytes and then gets OK as the
    // end of the stream.
    end_close(env, end);
    return TARN_S_OK;
}

void mailbox_stream_release(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end)
{
    if (end == nullptr || end->releasing != 0) {
        return;
    }
    // Set before the action runs, because the action may call back into this function;
    // endpoint_default_release tells the two cases apart by it.
    end->releasing = 1;
    const TarnMailboxEndAction action = end->release;
    void* context = end->context;
    // The actions are copied and cleared first, so that the end's own release action runs once and
    // neither of the other two runs after it.
    clear_actions(end);
    if (action != nullptr) {
        action(env, context, end);
    }
    end->active = 0;
    // An end that its owner released while it was still queued (one whose header was never
    // parsed, say) may not stay in an endpoint's list once the stream goes back to the pool.
    if (end->queued != TARN_MAILBOX_END_UNQUEUED) {
        mailbox_endpoint_unlink(env, end->endpoint, end);
    }
    TARN_MAILBOX_STREAM_END* peer = end->peer;
    if (peer->active != 0 && peer->releasing == 0) {
        // An end that was not closed is marked as aborted and its unread bytes are dropped. One
        // that was closed properly keeps them, so the peer can still read the answer after its
        // writer has gone.
        if (end->closed == 0) {
            end->closed = 1;
            if (end->result == TARN_S_OK) {
                end->result = TARN_E_ABORTED;
            }
            end->send_ring->read_count = 0;
            end->send_ring->write_count = 0;
        }
        notify(env, peer);
        // The peer's release action may release the peer and with it the stream: nothing of the
        // stream is touched after it.
        run(peer->release, env, peer);
        return;
    }
    // The last end to go frees the stream. If the peer is still active but in the middle of its
    // own release, nothing is freed here: the peer does it when control returns to it.
    if (peer->active == 0) {
        stream_free(env, end->stream);
    }
}

void mailbox_stream_detach(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end)
{
    if (end == nullptr) {
        return;
    }
    // The difference from mailbox_stream_release is that the owner's own actions are dropped
    // without being called. The peer is told as usual.
    clear_actions(end);
    if (end->queued != TARN_MAILBOX_END_UNQUEUED) {
        mailbox_endpoint_unlink(env, end->endpoint, end);
    }
    mailbox_stream_release(env, end);
}

std::uint32_t mailbox_stream_type(const TARN_MAILBOX_STREAM* stream)
{
    // Read from the stored header, which is all zero until mailbox_stream_parse_header has
    // accepted the request's header.
    return tarn::base::mailbox_type(stream->header);
}

std::uint32_t mailbox_stream_available(const TARN_MAILBOX_STREAM_END* end)
{
    return ring_available(end->receive_ring);
}

// Room is counted in the ring this end writes into, mailbox_stream_available in the one it reads
// from, so for one end the two numbers do not add up to the capacity.
std::uint32_t mailbox_stream_room(const TARN_MAILBOX_STREAM_END* end)
{
    return ring_room(end->send_ring);
}

// ---- endpoint queues ---------------------------------------------------------------------------

TARN_RESULT mailbox_endpoint_link(TARN_ENV* env, TARN_MAILBOX_ROUTER* router,
                                  TARN_MAILBOX_STREAM_END* end, std::uint16_t address,
                                  std::uint8_t* channel)
{
    TARN_MAILBOX_ENDPOINT* endpoint = mailbox_endpoint_find(router, address);
    if (endpoint == nullptr || endpoint->closed != 0) {
        return TARN_E_INVALID_SLAVE_INDEX;
    }
    // Changed before the end is queued, as the channel is used to find the queue again.
    if (single_queue(endpoint)) {
        end->channel = 0;
    } else if (end->channel >= endpoint->channel_count) {
        return TARN_E_MBX_CHANNEL;
    }
    if (channel != nullptr) {
        *channel = end->channel;
    }
    enqueue(endpoint, end, TARN_MAILBOX_END_WAITING);
    // From here on the requester's release tells this end, and the stream is freed only when both
    // ends have been released.
    end->active = 1;
    // A waiting end gets the endpoint's actions already, so that it leaves the queue when its
    // requester gives up before its turn.
    end->notify = endpoint->end_actions.notify;
    end->room = endpoint->end_actions.room;
    end->release = endpoint->end_actions.release;
    end->context = endpoint;
    // If the channel is free, the callback runs within this call. A refusal there is not returned
    // from the link: it is left as the result on the end, where the requester's next read or write
    // finds it.
    mailbox_endpoint_activate(env, endpoint, end->channel);
    return TARN_S_OK;
}

void mailbox_endpoint_activate(TARN_ENV* env, TARN_MAILBOX_ENDPOINT* endpoint, std::uint8_t channel)
{
    TARN_MAILBOX_QUEUE* queue = mailbox_endpoint_queue(endpoint, channel);
    // With one queue per channel, a waiting end moves up only when no other is active. A single
    // queue moves up all that wait. After a refusal the active list is empty again and the loop
    // tries the next one.
    while ((single_queue(endpoint) || queue->active_head == nullptr) &&
           queue->waiting_head != nullptr) {
        TARN_MAILBOX_STREAM_END* end = queue->waiting_head;
        remove_from(&queue->waiting_head, &queue->waiting_tail, end);
        insert_by_priority(&queue->active_head, &queue->active_tail, end);
        end->queued = TARN_MAILBOX_END_ACTIVE;
        // The endpoint's actions are set before the callback, which may replace them, as
        // port_on_queued does.
        end->notify = endpoint->end_actions.notify;
        end->room = endpoint->end_actions.room;
        end->release = endpoint->end_actions.release;
        end->context = endpoint;
        const TARN_RESULT accepted =
            endpoint->on_queued != nullptr
                ? endpoint->on_queued(env, endpoint->on_queued_context, end)
                : TARN_S_OK;
        if (TARN_FAILED(accepted)) {
            // Refused: the end leaves the list first, so that its release activates nothing.
            std::uint8_t was = 0;
            dequeue(end, &was);
            // A result that the callback has set itself stays. The close after this matters for
            // 0x8621, which end_set_result leaves open.
            if (end->closed == 0 && end->result == TARN_S_OK) {
                end_set_result(env, end, accepted);
            }
            end_close(env, end);
            mailbox_stream_release(env, end);
        }
    }
}

void mailbox_endpoint_unlink(TARN_ENV* env, TARN_MAILBOX_ENDPOINT* endpoint,
                             TARN_MAILBOX_STREAM_END* end)
{
    if (endpoint == nullptr || end == nullptr || end->endpoint != endpoint) {
        return;
    }
    std::uint8_t was = 0;
    const std::uint8_t channel = end->channel;
    // Only an active end that leaves makes a place free. Taking out a waiting one changes nothing
    // for the others.
    if (dequeue(end, &was) && was == TARN_MAILBOX_END_ACTIVE) {
        mailbox_endpoint_activate(env, endpoint, channel);
    }
}

// ---- deadlines ---------------------------------------------------------------------------------

bool mailbox_stream_check_deadline(TARN_ENV* env, TARN_MAILBOX_STREAM_END* end, std::uint64_t now)
{
    TARN_MAILBOX_STREAM* stream = end->stream;
    const std::uint64_t timeout = stream->timeout;
    // The first check with a time above 0 starts the deadline. With a timeout of 500000000 ns and
    // a first check at 1000000000, the deadline is 1500000000: a check at that very time still
    // passes, one at 1500000001 fails.
    if (now <= stream->deadline || timeout == TARN_MAILBOX_TIMEOUT_INFINITE) {
        return true;
    }
    if (stream->deadline != 0) {
        raise(env, kEventStreamTimedOut, end->own_address,
              mailbox_stream_type(stream) << 16 | end->peer->own_address, 0);
        // The stream itself is not changed here; mailbox_stream_expire is what sets the timeout on
        // its ends.
        return false;
    }
    if (timeout != 0 && now != 0) {
        stream->deadline = now + timeout;
    }
    return true;
}

void mailbox_stream_expire(TARN_ENV* env, TARN_MAILBOX_STREAM* stream)
{
    // An end that has already closed without an error is left alone, so a finished answer stays
    // readable. One that failed with 0x8621 may still be open for its error data, so it gets the
    // timeout and is closed.
    for (TARN_MAILBOX_STREAM_END* end : {&stream->end_a, &stream->end_b}) {
        if (end->closed == 0 && end->result == TARN_S_OK) {
            end_set_result(env, end, TARN_E_CALL_TIMEOUT);
        } else if (end->result == TARN_E_MBX_ERROR_DATA) {
            end->result = TARN_E_CALL_TIMEOUT;
            end_close(env, end);
        }
    }
}

// ---- exchanges and ports -----------------------------------------------------------------------

TARN_RESULT mailbox_exchange_create(TARN_ENV* env, TARN_MAILBOX_PORT* port,
                                    TARN_MAILBOX_STREAM_END* end, std::uint32_t direction,
                                    TARN_MAILBOX_EXCHANGE** exchange)
{
    if (port == nullptr || end == nullptr || exchange == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const std::uint32_t type = mailbox_stream_type(end->stream);
    void* taken = nullptr;
    std::uint32_t number = 0;
    TARN_RESULT result = elempool_get(env, port->router->exchange_pool, &taken, &number);
    if (TARN_FAILED(result)) {
        result = TARN_E_NO_MEMORY;
    } else {
        auto* made = static_cast<TARN_MAILBOX_EXCHANGE*>(taken);
        // The fields not set here, such as done and the engine's actions, count on the pool not
        // having been made with TARN_ELEMENT_POOL_NO_ZERO.
        made->end = end;
        made->channel = end->channel;
        made->priority = end->priority;
        made->type = type;
        made->counter = end->counter;
        made->direction = direction;
        // The service lets a protocol engine attach itself by setting the exchange's fill, receive
        // and release. The exchange enters the port's list only after that, so a refused one just
        // goes back to the pool and its release action is not called.
        result = service_call(env, SVC_MAILBOX_QUEUE_REQUEST, made, port->station_address,
                              end->channel, type, direction);
        if (TARN_SUCCEEDED(result)) {
            exchange_list_insert(port, made);
            *exchange = made;
            return TARN_S_OK;
        }
        (void)elempool_put(env, port->router->exchange_pool, made);
    }
    raise(env, kEventExchangeRefused, direction << 16 | port->station_address, type, result);
    return result;
}

void mailbox_exchange_finish(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange, TARN_RESULT code)
{
    TARN_MAILBOX_STREAM_END* end = exchange->end;
    // Without these two no packet is filled or received for the exchange any more. It stays in the
    // port's list, marked as done, until mailbox_port_release_done, so an engine may finish it
    // from within its own receive action.
    exchange->fill = nullptr;
    exchange->receive = nullptr;
    exchange->done = 1;
    // A success code leaves the stream end open; mailbox_exchange_complete closes it before it
    // comes here.
    if (end != nullptr && end->closed == 0 && end->result == TARN_S_OK && TARN_FAILED(code)) {
        end_set_result(env, end, code);
    }
}

void mailbox_exchange_remove(TARN_ENV* env, TARN_MAILBOX_PORT* port,
                             TARN_MAILBOX_EXCHANGE* exchange)
{
    // The port's references go first, then the engine's release action runs while the exchange is
    // still valid, and the pool gets it back last. The stream end is not touched; the caller has
    // to retire it.
    exchange_list_remove(port, exchange);
    if (port->last_written == exchange) {
        port->last_written = nullptr;
    }
    if (port->held_exchange == exchange) {
        clear_held(env, port);
    }
    if (exchange->release != nullptr) {
        exchange->release(env, exchange);
    }
    (void)elempool_put(env, port->router->exchange_pool, exchange);
}

void mailbox_port_release_done(TARN_ENV* env, TARN_MAILBOX_PORT* port)
{
    TARN_MAILBOX_EXCHANGE* exchange = port->head;
    while (exchange != nullptr) {
        // Both the next entry and the end are saved, because the removal clears the links and
        // gives the exchange back.
        TARN_MAILBOX_EXCHANGE* next = exchange->next;
        if (exchange->done != 0) {
            TARN_MAILBOX_STREAM_END* end = exchange->end;
            mailbox_exchange_remove(env, port, exchange);
            retire_end(env, end);
            // Retiring the end may have made the next waiting stream active, with an exchange
            // of its own: the walk starts over, it finds only what is still done.
            next = port->head;
        }
        exchange = next;
    }
}

void mailbox_port_abort_all(TARN_ENV* env, TARN_MAILBOX_PORT* port, TARN_RESULT code)
{
    // Finishing only marks an exchange and unlinks nothing, so the walk can go on; the marked ones
    // are taken out together afterwards.
    for (TARN_MAILBOX_EXCHANGE* exchange = port->head; exchange != nullptr;
         exchange = exchange->next) {
        if (exchange->done == 0) {
            mailbox_exchange_finish(env, exchange, code);
        }
    }
    mailbox_port_release_done(env, port);
}

void mailbox_port_reoffer(TARN_ENV* env, void* context, TARN_MAILBOX_STREAM_END* end)
{
    // Called as the room and release action of a port's end. It offers the held packet again when
    // the requester has read something or has gone, and does nothing when the held packet belongs
    // to another exchange.
    auto* port = static_cast<TARN_MAILBOX_PORT*>(context);
    TARN_MAILBOX_EXCHANGE* exchange = port->held_exchange;
    if (exchange == nullptr || exchange->end != end) {
        return;
    }
    // This stays when the exchange was finished in the meantime and has no receive action left:
    // the packet is then dropped and the port freed.
    TARN_RESULT result = TARN_E_GENERAL;
    if (exchange->receive != nullptr) {
        result = exchange->receive(env, exchange, port->held_packet, port->held_capacity,
                                   port->held_length);
    }
    if (result == TARN_S_TRY_AGAIN) {
        return;
    }
    // After 0x8621 the exchange is not finished from here, as the error data still pass through
    // its end.
    if (TARN_FAILED(result) && result != TARN_E_MBX_ERROR_DATA) {
        mailbox_exchange_finish(env, exchange, result);
    }
    clear_held(env, port);
}

TARN_RESULT mailbox_port_deliver(TARN_ENV* env, TARN_MAILBOX_PORT* port,
                                 TARN_MAILBOX_EXCHANGE* exchange, const std::uint8_t* data,
                                 std::uint32_t capacity, std::uint32_t length)
{
    // The exchange must still have its receive action, so it may not be finished.
    const TARN_RESULT result = exchange->receive(env, exchange, data, capacity, length);
    if (result == TARN_S_TRY_AGAIN) {
        port->held_exchange = exchange;
        // Only the pointer is kept, so the buffer must stay unchanged until the port lets go of it
        // and calls its after_delivery hook. As there is room for one held packet, no other may be
        // delivered before that.
        port->held_packet = data;
        port->held_capacity = capacity;
        port->held_length = length;
        return result;
    }
    if (TARN_FAILED(result) && result != TARN_E_MBX_ERROR_DATA) {
        mailbox_exchange_finish(env, exchange, result);
    }
    return result;
}

TARN_MAILBOX_EXCHANGE* mailbox_port_exchange_of(const TARN_MAILBOX_PORT* port,
                                                const TARN_MAILBOX_STREAM_END* end)
{
    for (TARN_MAILBOX_EXCHANGE* exchange = port->head; exchange != nullptr;
         exchange = exchange->next) {
        if (exchange->end == end) {
            return exchange;
        }
    }
    return nullptr;
}

// ---- the request's side of an exchange --------------------------------------------------------

namespace {

// The requester has written its last byte (or is gone).
bool request_ended(const TARN_MAILBOX_STREAM_END* end)
{
    return end->peer == nullptr || end->peer->closed != 0 || end->peer->active == 0;
}

// Fewer bytes there than asked for: the requester's error, 2 while it writes, else 0.
TARN_RESULT request_short(const TARN_MAILBOX_STREAM_END* end)
{
    // The failure is checked first, because a failed requester is usually closed as well and would
    // otherwise look like one that ended in order.
    if (end->peer != nullptr && TARN_FAILED(end->peer->result)) {
        return end->peer->result;
    }
    return request_ended(end) ? TARN_S_OK : TARN_S_NO_MORE_ITEMS;
}

} // namespace

TARN_RESULT mailbox_exchange_read(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                  std::uint8_t* data, std::uint32_t n, std::uint32_t* available)
{
    TARN_MAILBOX_STREAM_END* end = exchange->end;
    *available = mailbox_stream_available(end);
    // All or nothing. With 6 of 10 bytes there, nothing is taken out: the result is NO_MORE_ITEMS
    // while the requester still writes, and DATA_TOO_SHORT once it has closed. The number
    // available is returned in both cases.
    if (*available < n) {
        const TARN_RESULT waits = request_short(end);
        return waits != TARN_S_OK ? waits : TARN_E_MBX_DATA_TOO_SHORT;
    }
    std::uint32_t read = 0;
    const TARN_RESULT result = mailbox_stream_read(env, end, data, n, &read);
    // The read's OK and TRY_AGAIN both become OK, since the n bytes have been read either way.
    return TARN_FAILED(result) ? result : TARN_S_OK;
}

TARN_RESULT mailbox_exchange_read_some(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                       std::uint8_t* data, std::uint32_t n, std::uint32_t* count)
{
    TARN_MAILBOX_STREAM_END* end = exchange->end;
    const std::uint32_t available = mailbox_stream_available(end);
    *count = 0;
    // A short rest is handed out only when the request has ended. For n = 100 with 40 bytes there,
    // the caller waits while the requester writes; after its close the count is 40, and the next
    // call gives OK with a count of 0 as the end.
    if (available < n) {
        const TARN_RESULT waits = request_short(end);
        if (waits != TARN_S_OK) {
            return waits;
        }
    }
    const std::uint32_t wanted = available < n ? available : n;
    if (wanted == 0) {
        return TARN_S_OK;
    }
    const TARN_RESULT result = mailbox_stream_read(env, end, data, wanted, count);
    return TARN_FAILED(result) ? result : TARN_S_OK;
}

TARN_RESULT mailbox_exchange_write_answer(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange,
                                          const std::uint8_t* data, std::uint32_t n)
{
    TARN_MAILBOX_STREAM_END* end = exchange->end;
    // Answers are not split: without room for the whole piece nothing is written, and the caller
    // tries again later. So n may not be more than the ring's capacity, or it would never fit.
    if (mailbox_stream_room(end) < n) {
        return TARN_S_TRY_AGAIN;
    }
    std::uint32_t written = 0;
    const TARN_RESULT result = mailbox_stream_write(env, end, data, n, &written);
    return TARN_FAILED(result) ? result : TARN_S_OK;
}

// What was written of the answer and not yet read is dropped, and the end stays open. The engine
// then writes the error data and ends with mailbox_exchange_complete. On an end that is closed or
// has failed already this changes nothing.
void mailbox_exchange_fail_with_error_data(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange)
{
    (void)mailbox_stream_fail(env, exchange->end, TARN_E_MBX_ERROR_DATA);
}

void mailbox_exchange_complete(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange)
{
    // The close comes before the finish so that the requester sees the end of the answer; the
    // finish with OK then only marks the exchange as done.
    if (exchange->end != nullptr && exchange->end->closed == 0) {
        (void)mailbox_stream_close(env, exchange->end);
    }
    mailbox_exchange_finish(env, exchange, TARN_S_OK);
}
