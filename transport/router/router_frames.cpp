// The router's frame path in the RT executor environment: frames numbered and put on the send
// lists of the channels of their route, the lists handed to the driver at a flush, received
// frames identified by their number, reported to their owner, forwarded to the next channel of
// their route (over a closed ring or a broken line) and finished once every channel has answered.
//
// A frame number is written into the index byte of the frame's first datagram; numbers from 256
// up need a second datagram, whose index byte carries the high byte. Numbers live in two tables
// of records whose position is the number, so identifying an answer is one look-up whatever the
// count of frames in flight.
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "runtime/events/event_count.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "transport/commands/commands.h"
#include "transport/framelogger/framelogger_services.h"
#include "transport/netdrv/netdrv_services.h"
#include "transport/router/router.h"

#include <cstring>
#include <iterator>

namespace {

TARN_RESULT router_transmit(TARN_ENV* env, void* context, TARN_ROUTE* route, TARN_TRANSFER* owner,
                            TARN_FRAME_BUFFER* chain);
TARN_RESULT router_flush(TARN_ENV* env, void* context);
TARN_RESULT router_forget_frames(TARN_ENV* env, void* context, TARN_TRANSFER* owner);
TARN_RESULT router_poll_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                            std::uintptr_t argument);
TARN_RESULT router_forward_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT router_process_incoming(TARN_ENV* env, void* context);
TARN_RESULT router_driver_wait(TARN_ENV* env, void* context, std::uint32_t a, std::uint32_t b,
                               std::uint32_t c, std::uint32_t d);
TARN_RESULT router_on_frame_received(TARN_ENV* env, void* context, std::uint32_t adapter,
                                     TARN_FRAME_BUFFER* chain);
TARN_RESULT router_on_close_adapter(TARN_ENV* env, void* context, std::uint32_t adapter);
TARN_RESULT router_get_receive_statistics(TARN_ENV* env, void* context,
                                          TARN_ROUTER_RECEIVE_STATISTICS* statistics);

// What the frame path records: its three events in RT, the services that the scheduler calls
// there, the master's poll request and driver wait, and the hooks on the network driver.
constexpr TARN_MODULE_REGISTRATION kFrameRegistrations[] = {
    registrar_declare<SVC_ROUTER_FRAME_FILL>(TARN_ENV_KIND_RT),
    registrar_declare<SVC_ROUTER_FRAME_RECEIVED>(TARN_ENV_KIND_RT),
    registrar_declare<SVC_ROUTER_FRAME_DONE>(TARN_ENV_KIND_RT),
    registrar_declare<SVC_ROUTER_FRAME_CHECK>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_GET_RECEIVE_STATISTICS, router_get_receive_statistics>(
        TARN_ENV_KIND_MASTER | TARN_ENV_KIND_EXECUTORS),
    registrar_implement<SVC_ROUTER_TRANSMIT, router_transmit>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_FLUSH, router_flush>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_FORGET_FRAMES, router_forget_frames>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_POLL, router_poll_job>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_FORWARD_JOB, router_forward_job>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_ROUTER_PROCESS_INCOMING, router_process_incoming>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_ROUTER_DRIVER_WAIT, router_driver_wait>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_NETDRV_FRAME_RECEIVED, router_on_frame_received>(TARN_ENV_KIND_RT),
    registrar_hook<SVC_NETDRV_CLOSE_ADAPTER, router_on_close_adapter>(TARN_ENV_KIND_MASTER, 191),
};

constexpr TARN_TASK_DESC kPollJob = {TARN_EXECUTOR_RT, 0x2000, 0, SVC_ROUTER_POLL.id};

// With "tarnrouter.polling" set, the RT environment's context alone records this hook: every
// cycle of the master then polls the adapters, whether or not the drivers report frames.
TARN_RESULT router_poll_on_cycle(TARN_ENV* env, void*, std::uint64_t)
{
    return service_call(env, SVC_TASK_POST_LOCAL, &kPollJob, std::uintptr_t{0});
}

constexpr TARN_MODULE_REGISTRATION kPollingRegistrations[] = {
    registrar_hook<SVC_MASTER_EVT_CYCLE, router_poll_on_cycle>(TARN_ENV_KIND_RT, 127),
};
constexpr TARN_TASK_DESC kForwardJob = {TARN_EXECUTOR_RT, 0x2000, 0, SVC_ROUTER_FORWARD_JOB.id};

// Events of the router and of the master module raised here.
constexpr std::uint32_t kEventParseError = 0x1003000Au;
constexpr std::uint32_t kEventAlienFrame = 0x10110005u;
constexpr std::uint32_t kEventLateFrame = 0x10110006u;

constexpr std::uint32_t kNone = TARN_ROUTE_UNSET;
constexpr std::uint32_t kFirstDatagram = 16;
constexpr std::uint32_t kIndexOffset = 1;
constexpr std::uint32_t kLengthOffset = 6;
constexpr std::uint32_t kDatagramOverhead = 12;
// The high byte of a number travels in one index byte: no number above 0xFFFF.
constexpr std::uint32_t kLargestPool = 0x10000;

TARN_ROUTER* rt_router(TARN_ENV* env, void* context)
{
    auto* router = static_cast<TARN_ROUTER*>(context);
    return router != nullptr && router->env == env && router->frames != nullptr ? router : nullptr;
}

TARN_ROUTER* own_router(TARN_ENV* env, void* context)
{
    auto* router = static_cast<TARN_ROUTER*>(context);
    return router != nullptr && router->env == env ? router : nullptr;
}

// ---- bytes of a frame in a chain --------------------------------------------------------------

// The byte at an offset of the frame that starts the chain, walking the buffers' lengths up to
// the buffer that ends the frame; null when the frame is shorter.
std::uint8_t* frame_byte(TARN_FRAME_BUFFER* chain, std::uint32_t offset)
{
    for (TARN_FRAME_BUFFER* buffer = chain; buffer != nullptr; buffer = buffer->next) {
        if (offset < buffer->length) {
            return buffer->data + offset;
        }
        offset -= buffer->length;
        if ((buffer->flags & TARN_FRAME_FLAG_END_OF_FRAME) != 0) {
            break;
        }
    }
    return nullptr;
}

// The first datagram's index byte, length field and more-follows bit; null when the header is
// cut short.
std::uint8_t* first_datagram(TARN_FRAME_BUFFER* chain, std::uint32_t* length, bool* more)
{
    std::uint8_t* index = frame_byte(chain, kFirstDatagram + kIndexOffset);
    const std::uint8_t* low = frame_byte(chain, kFirstDatagram + kLengthOffset);
    const std::uint8_t* high = frame_byte(chain, kFirstDatagram + kLengthOffset + 1);
    if (index == nullptr || low == nullptr || high == nullptr) {
        return nullptr;
    }
    *length = static_cast<std::uint32_t>(*low) | (static_cast<std::uint32_t>(*high & 0x07) << 8);
    *more = (*high & 0x80) != 0;
    return index;
}

std::uint8_t* second_index_byte(TARN_FRAME_BUFFER* chain, std::uint32_t first_length)
{
    return frame_byte(chain, kFirstDatagram + first_length + kDatagramOverhead + kIndexOffset);
}

TARN_FRAME_BUFFER* last_of(TARN_FRAME_BUFFER* chain)
{
    while (chain->next != nullptr) {
        chain = chain->next;
    }
    return chain;
}

void chain_append(TARN_FRAME_CHAIN& list, TARN_FRAME_BUFFER* chain)
{
    if (list.head == nullptr) {
        list.head = chain;
    } else {
        list.tail->next = chain;
    }
    list.tail = last_of(chain);
}

// ---- frame-number tables ------------------------------------------------------------------------

// A record's list links are 16 bits wide; the table's heads and every position in the code are
// 32-bit with kNone.
std::uint32_t link_from(std::uint16_t link)
{
    return link == TARN_FRAME_LINK_NONE ? kNone : link;
}

std::uint16_t link_to(std::uint32_t at)
{
    return at == kNone ? TARN_FRAME_LINK_NONE : static_cast<std::uint16_t>(at);
}

TARN_RESULT table_init(TARN_ENV* env, TARN_FRAME_TABLE& table, std::uint32_t size,
                       std::uint32_t base)
{
    table = TARN_FRAME_TABLE{nullptr, size, base, kNone, kNone, kNone};
    table.records =
        static_cast<TARN_SENT_FRAME*>(env_alloc_zeroed(env, size * sizeof(TARN_SENT_FRAME)));
    if (table.records == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    for (std::uint32_t i = 0; i < size; ++i) {
        table.records[i].number = static_cast<std::uint16_t>(base + i);
        table.records[i].previous = link_to(i == 0 ? kNone : i - 1);
        table.records[i].next = link_to(i + 1 < size ? i + 1 : kNone);
    }
    table.free_head = size > 0 ? 0 : kNone;
    table.free_tail = size > 0 ? size - 1 : kNone;
    return TARN_S_OK;
}

TARN_SENT_FRAME* table_take(TARN_FRAME_TABLE& table)
{
    const std::uint32_t at = table.free_head;
    if (at == kNone) {
        return nullptr;
    }
    TARN_SENT_FRAME& record = table.records[at];
    table.free_head = link_from(record.next);
    if (table.free_head == kNone) {
        table.free_tail = kNone;
    } else {
        table.records[table.free_head].previous = TARN_FRAME_LINK_NONE;
    }
    record.previous = TARN_FRAME_LINK_NONE;
    record.next = link_to(table.used_head);
    if (table.used_head != kNone) {
        table.records[table.used_head].previous = link_to(at);
    }
    table.used_head = at;
    record.in_use = 1;
    return &record;
}

void table_give_back(TARN_FRAME_TABLE& table, TARN_SENT_FRAME* record)
{
    const auto at = static_cast<std::uint32_t>(record - table.records);
    if (record->previous != TARN_FRAME_LINK_NONE) {
        table.records[record->previous].next = record->next;
    } else {
        table.used_head = link_from(record->next);
    }
    if (record->next != TARN_FRAME_LINK_NONE) {
        table.records[record->next].previous = record->previous;
    }
    record->in_use = 0;
    record->owner = nullptr;
    record->entry = nullptr;
    record->next = TARN_FRAME_LINK_NONE;
    record->previous = link_to(table.free_tail);
    if (table.free_tail != kNone) {
        table.records[table.free_tail].next = link_to(at);
    } else {
        table.free_head = at;
    }
    table.free_tail = at;
}

TARN_FRAME_TABLE& table_of(TARN_ROUTER_FRAMES& frames, const TARN_SENT_FRAME* record)
{
    return record->number < TARN_ROUTER_FIRST_TABLE_SIZE ? frames.tables[0] : frames.tables[1];
}

// The record in use under a frame number, or null.
TARN_SENT_FRAME* table_find(TARN_ROUTER_FRAMES& frames, std::uint32_t number)
{
    for (std::uint32_t t = 0; t < frames.table_count; ++t) {
        TARN_FRAME_TABLE& table = frames.tables[t];
        if (number >= table.base && number - table.base < table.size) {
            TARN_SENT_FRAME& record = table.records[number - table.base];
            return record.in_use != 0 ? &record : nullptr;
        }
    }
    return nullptr;
}

// ---- numbering, copying, sending ----------------------------------------------------------------

// Numbers a frame for a route entry and puts it on the pending list of the entry's channel.
TARN_RESULT number_frame(TARN_ROUTER* router, TARN_FRAME_BUFFER* chain, TARN_TRANSFER* owner,
                         TARN_ROUTE_ENTRY* entry, TARN_SENT_FRAME** taken)
{
    TARN_ROUTER_FRAMES& frames = *router->frames;
    std::uint32_t length = 0;
    bool more = false;
    std::uint8_t* index = first_datagram(chain, &length, &more);
    if (index == nullptr) {
        return TARN_E_BUILD_FRAME;
    }
    const bool two_bytes = frames.table_count > 1 && more;
    TARN_SENT_FRAME* record = two_bytes ? table_take(frames.tables[1]) : nullptr;
    if (record == nullptr) {
        record = table_take(frames.tables[0]);
    }
    if (record == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    record->owner = owner;
    record->entry = entry;
    record->channel = static_cast<std::uint8_t>(entry->channel);
    record->send_time = ~std::uint64_t{0};
    *index = static_cast<std::uint8_t>(record->number);
    if (two_bytes) {
        std::uint8_t* high = second_index_byte(chain, length);
        if (high == nullptr) {
            table_give_back(table_of(frames, record), record);
            return TARN_E_BUILD_FRAME;
        }
        *high = static_cast<std::uint8_t>(record->number >> 8);
    }
    last_of(chain)->flags |= TARN_FRAME_FLAG_END_OF_FRAME;
    chain_append(frames.pending[entry->channel], chain);
    *taken = record;
    return TARN_S_OK;
}

TARN_RESULT release_chain(TARN_ENV* env, std::uint32_t adapter, TARN_FRAME_BUFFER* chain)
{
    return service_call(env, SVC_NETDRV_RELEASE_BUFFERS, adapter, chain);
}

// A copy of the frame that starts the chain in buffers of another adapter. An attached buffer is
// shared, not duplicated. A buffer too small for its source's bytes fails the copy: a cut frame
// would leave with wrong datagrams.
TARN_RESULT copy_chain(TARN_ENV* env, TARN_FRAME_BUFFER* source, std::uint32_t adapter,
                       TARN_FRAME_BUFFER** copy)
{
    TARN_FRAME_BUFFER* head = nullptr;
    TARN_FRAME_BUFFER* tail = nullptr;
    for (TARN_FRAME_BUFFER* from = source; from != nullptr; from = from->next) {
        if ((from->flags & TARN_FRAME_FLAG_ATTACHED) != 0 && from->next == nullptr && tail) {
            tail->attached = from;
            break;
        }
        TARN_FRAME_BUFFER* made = nullptr;
        TARN_RESULT result = service_call(env, SVC_NETDRV_GET_BUFFER, adapter, &made, 0u);
        if (TARN_SUCCEEDED(result) && made == nullptr) {
            result = TARN_E_NO_MEMORY;
        }
        if (TARN_SUCCEEDED(result) && made->capacity < from->length) {
            release_chain(env, adapter, made);
            result = TARN_E_BUILD_FRAME;
        }
        if (TARN_FAILED(result)) {
            if (head != nullptr) {
                release_chain(env, adapter, head);
            }
            return result;
        }
        made->length = from->length;
        std::memcpy(made->data, from->data, from->length);
        made->flags |= from->flags;
        made->attached = from->attached;
        made->next = nullptr;
        if (head == nullptr) {
            head = made;
        } else {
            tail->next = made;
        }
        tail = made;
        if ((from->flags & TARN_FRAME_FLAG_END_OF_FRAME) != 0) {
            break;
        }
    }
    if (head == nullptr) {
        return TARN_E_BUILD_FRAME;
    }
    *copy = head;
    return TARN_S_OK;
}

TARN_RESULT send_chain(TARN_ENV* env, std::uint32_t adapter, TARN_FRAME_BUFFER* chain)
{
    return service_broadcast(env, SVC_NETDRV_SEND, adapter, chain);
}

// Sends a chain and gives it back to the driver when the send fails.
TARN_RESULT send_or_release(TARN_ENV* env, std::uint32_t adapter, TARN_FRAME_BUFFER* chain)
{
    const TARN_RESULT result = send_chain(env, adapter, chain);
    if (TARN_FAILED(result)) {
        release_chain(env, adapter, chain);
    }
    return result;
}

std::uint32_t channel_adapter(const TARN_ROUTER* router, std::uint32_t channel)
{
    return channel < router->count ? router->channels[channel].adapter : kNone;
}

// ---- transmit -----------------------------------------------------------------------------------

// The size field of what the transfer carries, a command or a command list (the same place in
// both is the kind byte; the sizes differ in meaning but both are the frame's share).
std::uint32_t carried_size(const TARN_TRANSFER* owner)
{
    if (owner == nullptr || owner->carried == nullptr) {
        return 0;
    }
    if (*static_cast<const std::uint8_t*>(owner->carried) == TARN_COMMAND_KIND_LIST) {
        return static_cast<const TARN_COMMAND_LIST*>(owner->carried)->size;
    }
    return static_cast<const TARN_COMMAND*>(owner->carried)->size;
}

// After a failed transmit: the copies go back to the driver, the numbers taken back to their
// tables; the caller's own chain stays the caller's (its builder gives it back).
void transmit_failed(TARN_ENV* env, TARN_ROUTER* router, TARN_FRAME_BUFFER* original,
                     TARN_SENT_FRAME* const* taken, std::uint32_t count)
{
    TARN_ROUTER_FRAMES& frames = *router->frames;
    for (std::uint32_t c = 0; c < router->capacity; ++c) {
        TARN_FRAME_CHAIN& pending = frames.pending[c];
        if (pending.head == original) {
            last_of(original)->flags &= ~TARN_FRAME_FLAG_END_OF_FRAME;
        } else if (pending.head != nullptr) {
            release_chain(env, channel_adapter(router, c), pending.head);
        }
        pending = TARN_FRAME_CHAIN{};
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        table_give_back(table_of(frames, taken[i]), taken[i]);
    }
}

TARN_RESULT router_transmit(TARN_ENV* env, void* context, TARN_ROUTE* route, TARN_TRANSFER* owner,
                            TARN_FRAME_BUFFER* chain)
{
    TARN_ROUTER* router = rt_router(env, context);
    if (router == nullptr || route == nullptr || chain == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_ROUTE_ENTRY* first = router_first_usable(route);
    if (first == nullptr) {
        return TARN_S_OK;
    }
    if (first->channel >= router->capacity) {
        return TARN_E_ARRAY_BOUNDS;
    }
    TARN_ROUTER_FRAMES& frames = *router->frames;
    TARN_SENT_FRAME* taken[TARN_ROUTE_MAX_ENTRIES] = {};
    std::uint32_t count = 0;
    // The frame logger's hooks: answered without it (0x8004), which changes nothing here.
    service_call(env, SVC_FRAMELOGGER_ON_TRANSMIT, owner, carried_size(owner));
    if (router->timing.hw_scheduler != 0) {
        return router_hw_transmit(env, router, owner, first, chain);
    }
    TARN_RESULT result = number_frame(router, chain, owner, first, &taken[count]);
    if (TARN_FAILED(result)) {
        service_call(env, SVC_FRAMELOGGER_ON_TRANSMITTED, owner, first->channel, result);
        return result;
    }
    ++count;
    first->flags |= TARN_ROUTE_ENTRY_SENT;
    service_call(env, SVC_FRAMELOGGER_ON_TRANSMITTED, owner, first->channel, result);
    // The frame is filled before the copies for the other channels of its group are made: they
    // carry its data (its owner fills it once), and each gets its own number.
    service_broadcast(env, SVC_ROUTER_FRAME_FILL, owner, chain, first->channel);
    for (auto i = static_cast<std::uint32_t>(first - route->entries) + 1; i < route->entry_count;
         ++i) {
        TARN_ROUTE_ENTRY& entry = route->entries[i];
        if (!router_entry_usable(entry) || entry.group != first->group) {
            break;
        }
        TARN_FRAME_BUFFER* copy = nullptr;
        result = entry.channel < router->capacity ? copy_chain(env, chain, entry.adapter, &copy)
                                                  : TARN_E_ARRAY_BOUNDS;
        if (TARN_SUCCEEDED(result)) {
            result = number_frame(router, copy, owner, &entry, &taken[count]);
            if (TARN_FAILED(result)) {
                release_chain(env, entry.adapter, copy);
            } else {
                ++count;
            }
        }
        if (TARN_FAILED(result)) {
            transmit_failed(env, router, chain, taken, count);
            service_call(env, SVC_FRAMELOGGER_ON_TRANSMITTED, owner, first->channel, result);
            return result;
        }
        entry.flags |= TARN_ROUTE_ENTRY_SENT;
        service_call(env, SVC_FRAMELOGGER_ON_TRANSMITTED, owner, first->channel, result);
    }
    for (std::uint32_t c = 0; c < router->capacity; ++c) {
        if (frames.pending[c].head != nullptr && frames.pending[c].head != chain) {
            service_broadcast(env, SVC_ROUTER_FRAME_FILL, owner, frames.pending[c].head, c);
        }
    }
    for (std::uint32_t c = 0; c < router->capacity; ++c) {
        if (frames.pending[c].head != nullptr) {
            chain_append(frames.send[c], frames.pending[c].head);
            frames.pending[c] = TARN_FRAME_CHAIN{};
        }
    }
    return TARN_S_OK;
}

// ---- flush and forget ---------------------------------------------------------------------------

// Every frame of a send list that the driver refused is done with its error: its owner is found
// by its number, or (hardware-scheduled build) by the very buffer that carries it.
void fail_unsent(TARN_ENV* env, TARN_ROUTER* router, TARN_FRAME_BUFFER* list, std::uint32_t channel,
                 TARN_RESULT error)
{
    for (TARN_FRAME_BUFFER* frame = list; frame != nullptr;) {
        TARN_TRANSFER* owner = nullptr;
        if (router->timing.hw_scheduler != 0) {
            service_call(env, SVC_SCHEDULER_FIND_SENT, frame, &owner);
        } else if (const TARN_SENT_FRAME* record = router_identify(*router->frames, frame)) {
            owner = record->owner;
        }
        if (owner != nullptr) {
            service_broadcast(env, SVC_ROUTER_FRAME_DONE, owner, frame, channel, error);
        }
        TARN_FRAME_BUFFER* end = frame;
        while (end != nullptr && (end->flags & TARN_FRAME_FLAG_END_OF_FRAME) == 0) {
            end = end->next;
        }
        frame = end != nullptr ? end->next : nullptr;
    }
}

TARN_RESULT router_flush(TARN_ENV* env, void* context)
{
    TARN_ROUTER* router = rt_router(env, context);
    if (router == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_ROUTER_FRAMES& frames = *router->frames;
    for (std::uint32_t c = 0; c < router->capacity; ++c) {
        TARN_FRAME_CHAIN list = frames.send[c];
        if (list.head == nullptr) {
            continue;
        }
        frames.send[c] = TARN_FRAME_CHAIN{};
        list.tail->flags |= TARN_FRAME_FLAG_END_OF_LIST;
        // The hardware-scheduled build numbers no frame, so no frame record takes a send time.
        if (router->timing.hw_scheduler == 0 &&
            (router->timing.timed_send != 0 || router->timing.emulation != 0)) {
            router_store_send_time(router, list.head);
        }
        const std::uint32_t adapter = channel_adapter(router, c);
        const TARN_RESULT sent = send_chain(env, adapter, list.head);
        if (TARN_FAILED(sent)) {
            // The driver refused the list: its frames end now with the driver's error instead of
            // waiting for answers that cannot come.
            fail_unsent(env, router, list.head, c, sent);
            release_chain(env, adapter, list.head);
        }
    }
    return TARN_S_OK;
}

TARN_RESULT router_forget_frames(TARN_ENV* env, void* context, TARN_TRANSFER* owner)
{
    TARN_ROUTER* router = rt_router(env, context);
    if (router == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_ROUTER_FRAMES& frames = *router->frames;
    bool had_frames = false;
    for (std::uint32_t t = 0; t < frames.table_count; ++t) {
        TARN_FRAME_TABLE& table = frames.tables[t];
        for (std::uint32_t at = table.used_head; at != kNone;) {
            TARN_SENT_FRAME& record = table.records[at];
            at = link_from(record.next);
            if (record.owner == owner) {
                had_frames = true;
                table_give_back(table, &record);
            }
        }
    }
    // A frame that went out on a channel and never came back there is lost on that channel,
    // once per transfer however many numbers its copies had. Unnumbered frames of the
    // hardware-scheduled build count by their route alone.
    if ((had_frames || router->timing.hw_scheduler != 0) && owner != nullptr &&
        owner->route != nullptr && router->suspend_threshold != 0) {
        const TARN_ROUTE* route = owner->route;
        for (std::uint32_t i = 0; i < route->entry_count; ++i) {
            const TARN_ROUTE_ENTRY& entry = route->entries[i];
            if ((entry.flags & TARN_ROUTE_ENTRY_SENT) != 0 &&
                (entry.flags & TARN_ROUTE_ENTRY_ANSWERED) == 0) {
                router_count_lost(router, entry.adapter);
            }
        }
    }
    return TARN_S_OK;
}

// ---- receive ------------------------------------------------------------------------------------

TARN_RESULT foreign_frame(TARN_ENV* env, TARN_FRAME_BUFFER* chain, std::uint32_t number,
                          std::uint8_t role)
{
    std::uint8_t alien = 0;
    if (TARN_FAILED(service_call(env, SVC_ROUTER_IS_ALIEN_FRAME, chain, &alien))) {
        alien = 0;
    }
    if (alien == 0) {
        tarn_event_raise_counted(env, kEventLateFrame, number, 0u, 0u);
    } else if (role != 0) {
        tarn_event_raise_counted(env, kEventAlienFrame, number, 0u, 0u);
        service_call(env, SVC_ROUTER_SET_ACTIVE_MODE, 1u);
    } else {
        tarn_event_raise_counted(env, kEventParseError, TARN_E_FRAME_TYPE, 0u, 0u);
    }
    return TARN_E_FRAME_TYPE;
}

// Queues a forwarded copy for the forward job. The job sends the whole list on one adapter, so
// copies for another adapter first send what is queued on its own.
TARN_RESULT postpone(TARN_ENV* env, TARN_ROUTER_FRAMES& frames, std::uint32_t adapter,
                     TARN_FRAME_BUFFER* copy)
{
    if (frames.postponed.head != nullptr && frames.postponed_adapter != adapter) {
        TARN_FRAME_CHAIN earlier = frames.postponed;
        frames.postponed = TARN_FRAME_CHAIN{};
        send_or_release(env, frames.postponed_adapter, earlier.head);
    }
    last_of(copy)->flags |= TARN_FRAME_FLAG_END_OF_FRAME;
    chain_append(frames.postponed, copy);
    frames.postponed_adapter = adapter;
    if (frames.forward_posted == 0) {
        const TARN_RESULT posted = service_call(env, SVC_TASK_POST_LOCAL, &kForwardJob, 0u);
        if (TARN_FAILED(posted)) {
            return posted;
        }
        frames.forward_posted = 1;
    }
    return TARN_S_OK;
}

TARN_RESULT process_frame(TARN_ENV* env, TARN_ROUTER* router, std::uint32_t adapter,
                          std::uint32_t channel, TARN_FRAME_BUFFER* chain, std::uint8_t role)
{
    TARN_ROUTER_FRAMES& frames = *router->frames;
    std::uint32_t number = 0;
    TARN_SENT_FRAME* record =
        router_frame_number(frames, chain, &number) ? table_find(frames, number) : nullptr;
    if (record == nullptr || record->owner == nullptr) {
        return foreign_frame(env, chain, number, role);
    }
    TARN_TRANSFER* owner = record->owner;
    TARN_ROUTE* route = owner->route;
    if (route == nullptr) {
        return TARN_E_BAD_OBJECT;
    }
    // The owner checks the answer against what it sent before the frame counts as an answer.
    const TARN_RESULT checked = service_broadcast(env, SVC_ROUTER_FRAME_CHECK, owner, chain);
    if (TARN_FAILED(checked)) {
        router_refuse_frame(env, router, TarnFrameRefusal::not_as_sent, checked);
        return checked;
    }
    TARN_ROUTE_ENTRY* sent = record->entry;
    sent->receiving_channel = channel;
    sent->receiving_adapter = adapter;
    sent->flags |= TARN_ROUTE_ENTRY_ANSWERED;
    const bool forced = (sent->flags & TARN_ROUTE_ENTRY_FORCED) != 0;

    TARN_ROUTE_ENTRY* here = nullptr;
    for (std::uint32_t i = 0; i < route->entry_count; ++i) {
        if (route->entries[i].adapter == adapter) {
            here = &route->entries[i];
            break;
        }
    }
    TARN_ROUTE_ENTRY* target = sent;
    if (here != nullptr) {
        target = router_entry_usable(*here) ? here : router_first_usable(route);
    }
    const std::uint8_t complete = router_route_complete(route) ? 1 : 0;

    if (here != nullptr || forced) {
        const TARN_RESULT received =
            service_broadcast(env, SVC_ROUTER_FRAME_RECEIVED, owner, chain, channel, complete);
        if (TARN_FAILED(received)) {
            // The answer failed its owner's checks, and the datagrams before the failing one
            // were already delivered: the frame is finished now with that error, rather than
            // forwarded (delivering them again) or left to time out and be sent once more.
            service_broadcast(env, SVC_ROUTER_FRAME_DONE, owner, chain, channel, received);
            return received;
        }
    }
    if (complete != 0) {
        service_broadcast(env, SVC_ROUTER_FRAME_DONE, owner, chain, channel, TARN_S_OK);
        return TARN_S_OK;
    }
    if (forced) {
        return TARN_S_OK;
    }

    // Without an entry left to forward to, the frame waits for the copies still on their way (or
    // for its time-out): sending the answer out again would run its datagrams a second time.
    if (target == nullptr) {
        return TARN_S_OK;
    }
    const std::uint32_t out = target->adapter;
    TARN_FRAME_BUFFER* copy = nullptr;
    TARN_RESULT result = copy_chain(env, chain, out, &copy);
    if (TARN_FAILED(result)) {
        return result;
    }
    for (TARN_FRAME_BUFFER* buffer = copy; buffer != nullptr; buffer = buffer->next) {
        buffer->flags |= TARN_FRAME_FLAG_PREPARED;
    }
    record->entry = target;
    record->channel = static_cast<std::uint8_t>(target->channel);
    target->flags |= TARN_ROUTE_ENTRY_SENT;
    service_broadcast(env, SVC_ROUTER_FRAME_FILL, owner, copy, target->channel);
    if (frames.forward_postponed != 0) {
        return postpone(env, frames, out, copy);
    }
    last_of(copy)->flags |= TARN_FRAME_FLAG_END_OF_FRAME;
    result = send_or_release(env, out, copy);
    return TARN_FAILED(result) ? result : TARN_S_OK;
}

TARN_RESULT router_on_frame_received(TARN_ENV* env, void* context, std::uint32_t adapter,
                                     TARN_FRAME_BUFFER* chain)
{
    TARN_ROUTER* router = rt_router(env, context);
    if (router == nullptr || chain == nullptr) {
        return TARN_S_OK;
    }
    std::uint32_t channel = 0;
    while (channel < router->count && router->channels[channel].adapter != adapter) {
        ++channel;
    }
    if (channel == router->count) {
        tarn_event_raise_counted(env, kEventParseError, TARN_E_ADAPTER_NOT_FOUND, 0u, 0u);
        return TARN_E_ADAPTER_NOT_FOUND;
    }
    if ((chain->flags & TARN_FRAME_FLAG_TX_STAMP) != 0) {
        // The transmit stamp belongs to timed send, which reads it from its own hook.
        return TARN_S_OK;
    }
    if ((chain->flags & TARN_FRAME_FLAG_LINK_NOTE) != 0) {
        if (chain->length > 0 && chain->data[0] == 0) {
            router->channels[channel].state |= TARN_ROUTER_CHANNEL_SUSPENDED;
        }
        return TARN_S_OK;
    }
    constexpr std::uint32_t kStatusFlags =
        TARN_FRAME_FLAG_TX_STAMP | TARN_FRAME_FLAG_NOT_ANSWERED | TARN_FRAME_FLAG_ROLE_NOTE;
    if (router->timing.hw_scheduler != 0) {
        if ((chain->flags & kStatusFlags) == 0) {
            router_channel_resume(router, channel);
        }
        return router_hw_receive(env, router, chain, channel);
    }
    // Nothing of a frame is believed before the whole of it has been read: a refused frame is
    // delivered nowhere, and does not count as traffic of its channel either.
    const TarnFrameRefusal refusal = router_check_frame(chain);
    if (refusal != TarnFrameRefusal::none) {
        const TARN_RESULT result = router_refusal_result(refusal);
        router_refuse_frame(env, router, refusal, result);
        return result;
    }
    if ((chain->flags & kStatusFlags) == 0) {
        router_channel_resume(router, channel);
    }
    std::uint8_t role = 0;
    const TARN_RESULT filtered = service_call(env, SVC_ROUTER_FILTER_INCOMING, chain, &role);
    if (!TARN_FAILED(filtered)) {
        return filtered;
    }
    return process_frame(env, router, adapter, channel, chain, role);
}

TARN_RESULT router_get_receive_statistics(TARN_ENV*, void* context,
                                          TARN_ROUTER_RECEIVE_STATISTICS* statistics)
{
    const auto* router = static_cast<const TARN_ROUTER*>(context);
    if (statistics == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (router == nullptr || router->master == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    const TARN_ROUTER_REFUSALS& counts = router->master->refusals;
    *statistics =
        TARN_ROUTER_RECEIVE_STATISTICS{counts.refused.load(std::memory_order_relaxed),
                                       counts.not_ethercat.load(std::memory_order_relaxed),
                                       counts.bad_length.load(std::memory_order_relaxed),
                                       counts.bad_chain.load(std::memory_order_relaxed),
                                       counts.not_as_sent.load(std::memory_order_relaxed)};
    return TARN_S_OK;
}

// ---- jobs ---------------------------------------------------------------------------------------

TARN_RESULT router_forward_job(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_ROUTER* router = rt_router(env, context);
    if (router == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_ROUTER_FRAMES& frames = *router->frames;
    const TARN_FRAME_CHAIN list = frames.postponed;
    frames.postponed = TARN_FRAME_CHAIN{};
    frames.forward_posted = 0;
    if (list.head == nullptr) {
        return TARN_S_OK;
    }
    list.tail->flags |= TARN_FRAME_FLAG_END_OF_FRAME;
    return send_or_release(env, frames.postponed_adapter, list.head);
}

TARN_RESULT router_poll_job(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_ROUTER* router = rt_router(env, context);
    if (router == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    for (std::uint32_t c = 0; c < router->count; ++c) {
        const std::uint32_t adapter = router->channels[c].adapter;
        TARN_FRAME_BUFFER* chain = nullptr;
        if (TARN_FAILED(service_broadcast(env, SVC_NETDRV_POLL, adapter, &chain))) {
            continue;
        }
        while (chain != nullptr) {
            TARN_FRAME_BUFFER* last = chain;
            while (last->next != nullptr && (last->flags & TARN_FRAME_FLAG_END_OF_FRAME) == 0) {
                last = last->next;
            }
            TARN_FRAME_BUFFER* rest = last->next;
            last->next = nullptr;
            service_call(env, SVC_NETDRV_DELIVER, adapter, chain);
            release_chain(env, adapter, chain);
            chain = rest;
        }
    }
    return TARN_S_OK;
}

TARN_RESULT router_process_incoming(TARN_ENV* env, void*)
{
    return service_call(env, SVC_TASK_POST, &kPollJob, 0u, TARN_EXECUTOR_RT);
}

TARN_RESULT router_driver_wait(TARN_ENV* env, void*, std::uint32_t a, std::uint32_t b,
                               std::uint32_t c, std::uint32_t d)
{
    return service_call(env, SVC_NETDRV_CONTROL5, -1, a, b, c, d);
}

// A channel that goes away while another stays takes the frames in flight with it: a detached
// channel has left the master's table by now, and a refused attach never entered it. An adapter
// still in the table is closed by the master's teardown, whose RT executor takes no more jobs.
TARN_RESULT router_on_close_adapter(TARN_ENV* env, void* context, std::uint32_t adapter)
{
    TARN_ROUTER* router = own_router(env, context);
    if (router == nullptr || router->count != 1 || router->channels == nullptr ||
        router->channels[0].adapter == adapter) {
        return TARN_S_OK;
    }
    service_call(env, SVC_SCHEDULER_FAIL_IN_FLIGHT_ASYNC);
    return TARN_S_OK;
}

} // namespace

TARN_RESULT router_polling_record(TARN_ENV* rt)
{
    return registrar_record_table(rt, TARN_MODULE_ROUTER, kPollingRegistrations,
                                  std::size(kPollingRegistrations));
}

void router_send_list_append(TARN_FRAME_CHAIN& list, TARN_FRAME_BUFFER* chain)
{
    chain_append(list, chain);
}

TARN_RESULT router_foreign_frame(TARN_ENV* env, TARN_FRAME_BUFFER* chain, std::uint32_t number,
                                 std::uint8_t role)
{
    return foreign_frame(env, chain, number, role);
}

bool router_frame_number(const TARN_ROUTER_FRAMES& frames, TARN_FRAME_BUFFER* chain,
                         std::uint32_t* number)
{
    std::uint32_t length = 0;
    bool more = false;
    const std::uint8_t* index = first_datagram(chain, &length, &more);
    if (index == nullptr) {
        return false;
    }
    std::uint32_t value = *index;
    if (frames.table_count > 1 && more) {
        const std::uint8_t* high = second_index_byte(chain, length);
        if (high == nullptr) {
            return false;
        }
        value |= static_cast<std::uint32_t>(*high) << 8;
    }
    *number = value;
    return true;
}

TARN_SENT_FRAME* router_identify(TARN_ROUTER_FRAMES& frames, TARN_FRAME_BUFFER* chain)
{
    std::uint32_t number = 0;
    return router_frame_number(frames, chain, &number) ? table_find(frames, number) : nullptr;
}

// ---- channel suspension -------------------------------------------------------------------------

void router_count_lost(TARN_ROUTER* router, std::uint32_t adapter)
{
    for (std::uint32_t c = 0; c < router->count; ++c) {
        TARN_ROUTER_CHANNEL& channel = router->channels[c];
        if (channel.adapter != adapter || (channel.state & TARN_ROUTER_CHANNEL_SUSPENDED) != 0) {
            continue;
        }
        if (++channel.errors < router->suspend_threshold) {
            return;
        }
        channel.state |= TARN_ROUTER_CHANNEL_SUSPENDED;
        for (std::uint32_t i = 0; i < router->count; ++i) {
            if ((router->channels[i].state & TARN_ROUTER_CHANNEL_SUSPENDED) == 0) {
                return;
            }
        }
        router_channel_resume(router, (c + 1) % router->count);
        return;
    }
}

void router_channel_resume(TARN_ROUTER* router, std::uint32_t index)
{
    if (index < router->count) {
        router->channels[index].state &= ~TARN_ROUTER_CHANNEL_SUSPENDED;
        router->channels[index].errors = 0;
    }
}

bool router_route_complete(const TARN_ROUTE* route)
{
    for (std::uint32_t i = 0; i < route->entry_count; ++i) {
        const std::uint32_t flags = route->entries[i].flags;
        const bool answered = (flags & (TARN_ROUTE_ENTRY_SENT | TARN_ROUTE_ENTRY_ANSWERED)) ==
                              (TARN_ROUTE_ENTRY_SENT | TARN_ROUTE_ENTRY_ANSWERED);
        if (!answered && (flags & TARN_ROUTE_ENTRY_SUSPENDED) == 0) {
            return false;
        }
    }
    return true;
}

TARN_RESULT router_frames_create(TARN_ROUTER* router)
{
    TARN_ENV* env = router->env;
    auto* frames =
        static_cast<TARN_ROUTER_FRAMES*>(env_alloc_zeroed(env, sizeof(TARN_ROUTER_FRAMES)));
    if (frames == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    router->frames = frames;
    frames->forward_postponed = router->timing.fwd_postponed;
    frames->postponed_adapter = kNone;
    const std::uint32_t pool = router->pool_size < kLargestPool ? router->pool_size : kLargestPool;
    TARN_RESULT result = table_init(env, frames->tables[0], TARN_ROUTER_FIRST_TABLE_SIZE, 0);
    frames->table_count = 1;
    if (TARN_SUCCEEDED(result) && pool > TARN_ROUTER_FIRST_TABLE_SIZE) {
        result = table_init(env, frames->tables[1], pool - TARN_ROUTER_FIRST_TABLE_SIZE,
                            TARN_ROUTER_FIRST_TABLE_SIZE);
        frames->table_count = 2;
    }
    const std::uint32_t slots = router->capacity > 0 ? router->capacity : 1;
    if (TARN_SUCCEEDED(result)) {
        frames->pending =
            static_cast<TARN_FRAME_CHAIN*>(env_alloc_zeroed(env, slots * sizeof(TARN_FRAME_CHAIN)));
        frames->send =
            static_cast<TARN_FRAME_CHAIN*>(env_alloc_zeroed(env, slots * sizeof(TARN_FRAME_CHAIN)));
        if (frames->pending == nullptr || frames->send == nullptr) {
            result = TARN_E_NO_MEMORY;
        }
    }
    if (TARN_FAILED(result)) {
        router_frames_free(router);
    }
    return result;
}

void router_frames_free(TARN_ROUTER* router)
{
    TARN_ROUTER_FRAMES* frames = router->frames;
    if (frames == nullptr) {
        return;
    }
    TARN_ENV* env = router->env;
    for (std::uint32_t c = 0; c < router->capacity && frames->send != nullptr; ++c) {
        if (frames->send[c].head != nullptr) {
            release_chain(env, channel_adapter(router, c), frames->send[c].head);
        }
    }
    if (frames->postponed.head != nullptr) {
        release_chain(env, frames->postponed_adapter, frames->postponed.head);
    }
    for (TARN_FRAME_TABLE& table : frames->tables) {
        if (table.records != nullptr) {
            env_free(env, table.records);
        }
    }
    if (frames->pending != nullptr) {
        env_free(env, frames->pending);
    }
    if (frames->send != nullptr) {
        env_free(env, frames->send);
    }
    env_free(env, frames);
    router->frames = nullptr;
}

TARN_SENT_FRAME* router_sent_frame_of(TARN_ROUTER* router, TARN_FRAME_BUFFER* chain)
{
    return router->frames != nullptr && chain != nullptr ? router_identify(*router->frames, chain)
                                                         : nullptr;
}

void router_store_send_time(TARN_ROUTER* router, TARN_FRAME_BUFFER* chain)
{
    if (TARN_SENT_FRAME* record = router_sent_frame_of(router, chain)) {
        record->send_time = router->timing.send_time;
    }
}

TARN_RESULT router_frames_record(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_ROUTER, kFrameRegistrations,
                                  std::size(kFrameRegistrations));
}
