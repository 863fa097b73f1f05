// The virtual switch (module 0x40, see vswitch_services.h): a learning Ethernet switch whose ports
// are the EoE slaves and the host port. Its ports, its table and its frame buffers live in the
// state of the master's WORK executor environment; the master environment's state keeps only the
// setting "virtualswitch.maxaddresses" and posts the joins and the clean-up there.
#include "protocols/eoe/vswitch.h"

#include "core/env/env_services.h"
#include "core/ini/ini_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "core/registrar/registrar_master.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/params/param_keys.h"
#include "runtime/pool/pool.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn_ini.h"
#include "tarn/tarn_result.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Each frame takes one path: forward checks its size, has learn tie the source address to the
// sending port, then looks up the destination and hands the frame through deliver to one port or
// floods it. join and on_config_unload run on the master and only post tasks, which join_port and
// cleanup_table carry out on the WORK state. Table entries point straight into the list of ports,
// so both must be dropped together. Of the master's state, the frame path reads only
// max_addresses.
constexpr std::uint32_t kBuckets = 256;
constexpr std::uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::uint8_t kZero[6] = {};

// One heap block for each port, linked into VswitchState::ports. Blocks stay in place until
// free_ports, because table entries hold their addresses.
struct VswitchPort {
    std::uint16_t station; // 0: the host port
    // Runs from 0 to 15 and goes out with each delivery; deliver advances it only when the
    // handlers succeed.
    std::uint8_t frame_number;
    VswitchPort* next;
};

// A learned address with the place it was last seen: the switch port and the port number behind
// it. The port is borrowed from the list, not owned.
struct VswitchEntry {
    std::uint8_t mac[6];
    std::uint8_t port_number;
    VswitchPort* port;
};

// The entries array is exactly count long and may move when learn adds to it, so a pointer into it
// holds only until the next new address of this bucket.
struct VswitchBucket {
    std::uint32_t count;
    VswitchEntry* entries;
};

struct VswitchState {
    VswitchState* master; // the master environment's state (itself there)
    std::uint32_t max_addresses;
    // WORK only.
    TARN_ELEMENT_POOL* buffers;
    VswitchPort* ports; // the newest first
    // Indexed directly by the last byte of the address, so each of the 256 byte values has its own
    // bucket and no range check is needed.
    VswitchBucket table[kBuckets];
    // The sum of all bucket counts. learn compares it with the limit, so it must change together
    // with them.
    std::uint32_t learned;
};

TARN_RESULT state_init(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* block);
void state_fini(TARN_ENV* env, void* block);
TARN_RESULT on_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                             TARN_ASYNC_REQUEST** request);
TARN_RESULT get_buffer(TARN_ENV* env, void* context, void** buffer, std::uint32_t* capacity);
TARN_RESULT release_buffer(TARN_ENV* env, void* context, void* buffer);
TARN_RESULT join(TARN_ENV* env, void* context, std::uint16_t station);
TARN_RESULT forward(TARN_ENV* env, void* context, std::uint16_t station, std::uint8_t port_number,
                    const std::uint8_t* frame, std::uint32_t length);
TARN_RESULT join_port(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument);
TARN_RESULT cleanup_table(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t);
const void* param_owner(TARN_ENV* env, void* context);

// ---- texts ------------------------------------------------------------------------------------

int new_mac_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    // p1 carries the port number in its upper half and the station in its lower; p2 holds the
    // first four address bytes and p3 the last two in its upper half. learn packs them the same
    // way, so both must change together.
    return std::snprintf(
        text, size,
        "New MAC %02X:%02X:%02X:%02X:%02X:%02X has been assigned to slave %u "
        "Port %u.",
        static_cast<unsigned>(e.p2 >> 24), static_cast<unsigned>(e.p2 >> 16 & 0xFF),
        static_cast<unsigned>(e.p2 >> 8 & 0xFF), static_cast<unsigned>(e.p2 & 0xFF),
        static_cast<unsigned>(e.p3 >> 24), static_cast<unsigned>(e.p3 >> 16 & 0xFF),
        static_cast<unsigned>(e.p1 & 0xFFFF), static_cast<unsigned>(e.p1 >> 16));
}
int invalid_size_text(const TARN_EVENT& e, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Frame that has come from slave %u port %u has invalid size (%u bytes).",
                         static_cast<unsigned>(e.p1 & 0xFFFF), static_cast<unsigned>(e.p1 >> 16),
                         static_cast<unsigned>(e.p2));
}

// An entry with a null text uses its function instead, because its parameters are packed and have
// to be taken apart before printing.
constexpr TarnEventText kTexts[] = {
    {TARN_EVT_VSWITCH_NO_BUFFER,
     "Virtual Switch unable to allocate new frame buffer: error code 0x%04X."},
    {TARN_EVT_VSWITCH_JOINED, "Slave %u has joined Virtual Switch."},
    {TARN_EVT_VSWITCH_NEW_MAC, nullptr, new_mac_text},
    {TARN_EVT_VSWITCH_TOO_MANY_MACS, "Too many MACs are assigned to slave %u."},
    {TARN_EVT_VSWITCH_INVALID_SIZE, nullptr, invalid_size_text},
};

void max_addresses_text(const void* owner, char* buffer, std::uint32_t size)
{
    // The owner is what param_owner returned, thus the master's state. The value is printed signed
    // because the setting is attached as a 32-bit signed integer.
    std::snprintf(buffer, size, "%d",
                  static_cast<int>(static_cast<const VswitchState*>(owner)->max_addresses));
}
constexpr TARN_PARAM_KEY kParamKeys[] = {
    {"virtualswitch.maxaddresses", "Routing table size", max_addresses_text},
};
using Params = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

constexpr TARN_ENV_KIND_MASK kMasterAndWork = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK;
constexpr std::uint32_t kPriority = 127;
constexpr TARN_TASK_DESC kJoinDesc = {TARN_EXECUTOR_WORK, kPriority, 0, SVC_VSWITCH_JOIN_PORT.id};
constexpr TARN_TASK_DESC kCleanupDesc = {TARN_EXECUTOR_WORK, kPriority, 0,
                                         SVC_VSWITCH_CLEANUP_TABLE.id};

// The environment kind of a row decides which state its handler gets as context: join and the two
// master hooks run with the master's state, the frame and buffer services with that of WORK. The
// delivery event is only declared here; its handlers come from other modules.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<VswitchState>(kMasterAndWork, state_init, state_fini),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, on_read_parameters>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_PARAM_ENUM_NAMES, Params::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, Params::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, Params::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, Params::describe>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_VSWITCH_GET_BUFFER, get_buffer>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_VSWITCH_RELEASE_BUFFER, release_buffer>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_VSWITCH_JOIN, join>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_VSWITCH_FORWARD, forward>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_VSWITCH_EVT_DELIVER>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_VSWITCH_JOIN_PORT, join_port>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_VSWITCH_CLEANUP_TABLE, cleanup_table>(TARN_ENV_KIND_WORK),
};

VswitchState* state_of(void* context)
{
    return static_cast<VswitchState*>(context);
}

// Only the fields named here are set. The ports, the table, the pool and the count of learned
// addresses must already be zero when the block arrives, since state_fini and lookup rely on them.
TARN_RESULT state_init(TARN_ENV*, TARN_ENV_KIND_MASK kind, void* block)
{
    VswitchState* state = state_of(block);
    if ((kind & TARN_ENV_KIND_EXECUTORS) == 0) {
        state->master = state;
    }
    state->max_addresses = TARN_VSWITCH_DEFAULT_MAX_ADDRESSES;
    return TARN_S_OK;
}

// Frees the entry arrays without following their port pointers, so it may run after the ports are
// gone.
void free_table(TARN_ENV* env, VswitchState* state)
{
    for (VswitchBucket& bucket : state->table) {
        if (bucket.entries != nullptr) {
            (void)service_call(env, SVC_MEMORY_FREE, static_cast<void*>(bucket.entries));
        }
        // Back to a null array with count 0, from which learn can grow the bucket again.
        bucket = {};
    }
    // Without this reset the next configuration would meet the limit too early.
    state->learned = 0;
}

void free_ports(TARN_ENV* env, VswitchState* state)
{
    while (state->ports != nullptr) {
        // The link lies inside the block about to be freed, so it is read first.
        VswitchPort* next = state->ports->next;
        (void)service_call(env, SVC_MEMORY_FREE, static_cast<void*>(state->ports));
        state->ports = next;
    }
}

void state_fini(TARN_ENV* env, void* block)
{
    VswitchState* state = state_of(block);
    free_table(env, state);
    free_ports(env, state);
    // The pool exists only once a buffer has been asked for.
    if (state->buffers != nullptr) {
        elempool_destroy(env, &state->buffers);
    }
}

// The master's state, from any of its environments.
VswitchState* master_state(TARN_ENV* env, VswitchState* state)
{
    return registrar_master_state(env, state, TARN_MODULE_VSWITCH);
}

// The parameter hooks run in WORK, but the setting belongs to the master, so its state is the one
// to show.
const void* param_owner(TARN_ENV* env, void* context)
{
    return master_state(env, state_of(context));
}

// The result of raising is dropped: an event that cannot be reported does not change how a frame
// or a join ends.
void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2 = 0,
           std::uint32_t p3 = 0)
{
    (void)service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

TARN_RESULT on_read_parameters(TARN_ENV* env, void* context)
{
    VswitchState* state = state_of(context);
    if (state == nullptr) {
        return TARN_S_OK;
    }
    // Set back before each attach, so a configuration without the setting gets the default and not
    // the value of the one before.
    state->max_addresses = TARN_VSWITCH_DEFAULT_MAX_ADDRESSES;
    // The loader receives the address of the field, not a value, so the field must stay four bytes
    // wide to match the size passed here.
    return service_call_upward(env, SVC_INI_ATTACH_VARIABLE, static_cast<const char*>(nullptr),
                               "virtualswitch.maxaddresses", TARN_INI_TYPE_INT32,
                               static_cast<void*>(&state->max_addresses), std::uint32_t{4});
}

// ---- buffers ----------------------------------------------------------------------------------

TARN_RESULT get_buffer(TARN_ENV* env, void* context, void** buffer, std::uint32_t* capacity)
{
    VswitchState* state = state_of(context);
    if (buffer == nullptr || capacity == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *buffer = nullptr;
    TARN_RESULT result = TARN_S_OK;
    // The pool is made at the first request. It is asked not to clear its elements, so a borrower
    // must not count on what a buffer contains.
    if (state->buffers == nullptr) {
        result = elempool_create(env, &state->buffers, TARN_ELEMENT_POOL_NO_LIMIT,
                                 TARN_VSWITCH_BUFFER_SIZE, TARN_ELEMENT_POOL_NO_ZERO);
    }
    if (TARN_SUCCEEDED(result)) {
        std::uint32_t number = 0;
        result = elempool_get(env, state->buffers, buffer, &number);
    }
    // One check covers both a pool that could not be made and an element that could not be had;
    // either way the caller gets the pool's error and the event carries it.
    if (TARN_FAILED(result)) {
        raise(env, TARN_EVT_VSWITCH_NO_BUFFER, result);
        return result;
    }
    *capacity = TARN_VSWITCH_BUFFER_SIZE;
    return TARN_S_OK;
}

TARN_RESULT release_buffer(TARN_ENV* env, void* context, void* buffer)
{
    VswitchState* state = state_of(context);
    // Without a pool this state has lent nothing, so the buffer cannot be one of its own.
    if (state->buffers == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return elempool_put(env, state->buffers, buffer);
}

// ---- ports ------------------------------------------------------------------------------------

TARN_RESULT join(TARN_ENV* env, void*, std::uint16_t station)
{
    // Success means only that the task was posted; whether the port was made is decided later in
    // join_port.
    return service_call(env, SVC_TASK_POST, &kJoinDesc, std::uintptr_t{station},
                        TARN_EXECUTOR_WORK);
}

// Walks the list and returns null for a station that has not joined. The host's station 0 is
// searched like any other.
VswitchPort* find_port(const VswitchState* state, std::uint16_t station)
{
    for (VswitchPort* port = state->ports; port != nullptr; port = port->next) {
        if (port->station == station) {
            return port;
        }
    }
    return nullptr;
}

TARN_RESULT join_port(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    VswitchState* state = state_of(context);
    // Undoes the widening that join did to fit the station into the task argument.
    const auto station = static_cast<std::uint16_t>(argument);
    // A repeated join keeps the port with its counter and its learned addresses, and raises no
    // second event.
    if (find_port(state, station) != nullptr) {
        return TARN_S_OK;
    }
    void* block = nullptr;
    if (TARN_FAILED(service_call(env, SVC_MEMORY_ALLOC, sizeof(VswitchPort), &block)) ||
        block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* port = static_cast<VswitchPort*>(block);
    *port = {station, 0, state->ports};
    // Linked only once it is filled in. New ports go to the front, so a flood reaches the latest
    // one first.
    state->ports = port;
    raise(env, TARN_EVT_VSWITCH_JOINED, station);
    return TARN_S_OK;
}

TARN_RESULT on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    if (state_of(context) == nullptr) {
        return TARN_S_OK;
    }
    return service_call(env, SVC_TASK_POST, &kCleanupDesc, std::uintptr_t{0}, TARN_EXECUTOR_WORK);
}

// The ports go first, which leaves the table pointing at freed blocks until the next call empties
// it; no frame may be forwarded in between. The buffer pool is kept, so buffers lent before the
// unload can still be returned.
TARN_RESULT cleanup_table(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    VswitchState* state = state_of(context);
    free_ports(env, state);
    free_table(env, state);
    return TARN_S_OK;
}

// ---- forwarding -------------------------------------------------------------------------------

VswitchEntry* lookup(VswitchState* state, const std::uint8_t* mac)
{
    // The last byte picks the bucket, then the whole address is compared: 02:00:00:00:00:07 and
    // 02:00:00:00:01:07 share bucket 7 but stay two entries.
    VswitchBucket& bucket = state->table[mac[5]];
    for (std::uint32_t i = 0; i < bucket.count; ++i) {
        if (std::memcmp(bucket.entries[i].mac, mac, 6) == 0) {
            return &bucket.entries[i];
        }
    }
    return nullptr;
}

TARN_RESULT learn(TARN_ENV* env, VswitchState* state, const std::uint8_t* mac, VswitchPort* port,
                  std::uint8_t port_number)
{
    VswitchEntry* found = lookup(state, mac);
    if (found != nullptr) {
        found->port = port; // an address that moved follows its port
        found->port_number = port_number;
        return TARN_S_OK;
    }
    // The limit is read anew for each unknown address, so a changed setting applies at once to new
    // ones; entries already present stay, even above a lowered limit.
    const VswitchState* master = master_state(env, state);
    const std::uint32_t maximum =
        master != nullptr ? master->max_addresses : TARN_VSWITCH_DEFAULT_MAX_ADDRESSES;
    // With a limit of 512, the address that finds 511 learned still gets in and the next is
    // refused; a limit of 0 refuses all.
    if (state->learned >= maximum) {
        raise(env, TARN_EVT_VSWITCH_TOO_MANY_MACS, port->station);
        return TARN_E_BUFFER_LIMIT;
    }
    VswitchBucket& bucket = state->table[mac[5]];
    // The array grows through a copy of its pointer, so on failure the bucket still holds its old
    // entries and count.
    void* block = bucket.entries;
    if (TARN_FAILED(service_call(
            env, SVC_MEMORY_REALLOC,
            static_cast<std::uint32_t>((bucket.count + 1) * sizeof(VswitchEntry)), &block)) ||
        block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    bucket.entries = static_cast<VswitchEntry*>(block);
    VswitchEntry& entry = bucket.entries[bucket.count];
    std::memcpy(entry.mac, mac, 6);
    entry.port_number = port_number;
    entry.port = port;
    ++bucket.count;
    ++state->learned;
    // For example 02:00:00:00:00:01 seen on station 1001, port 2, gives p1 0x000203E9, p2
    // 0x02000000 and p3 0x00010000.
    raise(env, TARN_EVT_VSWITCH_NEW_MAC, std::uint32_t{port_number} << 16 | port->station,
          std::uint32_t{mac[0]} << 24 | std::uint32_t{mac[1]} << 16 | std::uint32_t{mac[2]} << 8 |
              mac[3],
          std::uint32_t{mac[4]} << 24 | std::uint32_t{mac[5]} << 16);
    return TARN_S_OK;
}

void deliver(TARN_ENV* env, VswitchPort* port, const std::uint8_t* frame, std::uint32_t length)
{
    const TARN_RESULT result =
        service_broadcast(env, SVC_VSWITCH_EVT_DELIVER, port->station, std::uint8_t{0},
                          port->frame_number, frame, length);
    if (!TARN_FAILED(result)) {
        // The mask wraps the counter: 15 + 1 is 16, and 16 & 0x0F is 0.
        port->frame_number = static_cast<std::uint8_t>((port->frame_number + 1) & 0x0F);
    }
}

TARN_RESULT forward(TARN_ENV* env, void* context, std::uint16_t station, std::uint8_t port_number,
                    const std::uint8_t* frame, std::uint32_t length)
{
    VswitchState* state = state_of(context);
    // The lower bound of 12 is what lets the code below read both addresses, bytes 0 to 5 and 6 to
    // 11, without further checks.
    if (frame == nullptr || length < TARN_VSWITCH_FRAME_MIN || length > TARN_VSWITCH_FRAME_MAX) {
        raise(env, TARN_EVT_VSWITCH_INVALID_SIZE, std::uint32_t{port_number} << 16 | station,
              length);
        return TARN_E_FRAME_SIZE;
    }
    const std::uint8_t* destination = frame;
    const std::uint8_t* source = frame + 6;
    // Null for a station that has not joined. Its frame is still forwarded, but nothing is
    // learned, as an entry needs a port to point to.
    VswitchPort* from = find_port(state, station);
    if (from != nullptr && std::memcmp(source, kBroadcast, 6) != 0 &&
        std::memcmp(source, kZero, 6) != 0) {
        (void)learn(env, state, source, from, port_number); // costs only the learning
    }
    // This comes after the learning, so a frame dropped here has still taught its source.
    if (std::memcmp(destination, kZero, 6) == 0) {
        return TARN_S_OK;
    }
    // Looked up only after learn, which may have moved the array this pointer leads into.
    const VswitchEntry* owner =
        std::memcmp(destination, kBroadcast, 6) == 0 ? nullptr : lookup(state, destination);
    if (owner == nullptr) {
        for (VswitchPort* port = state->ports; port != nullptr; port = port->next) {
            // With an unknown sender from is null, so no port is left out.
            if (port != from) {
                deliver(env, port, frame, length);
            }
        }
        return TARN_S_OK;
    }
    // Both must match. A frame from station 0, port 1, to an address learned on station 0, port 0,
    // does go back to station 0.
    if (owner->port == from && owner->port_number == port_number) {
        return TARN_S_OK; // it stays where it came from
    }
    deliver(env, owner->port, frame, length);
    return TARN_S_OK;
}

} // namespace

TARN_RESULT vswitch_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_VSWITCH, kRegistrations,
                                  std::size(kRegistrations));
}
