// Process-image variables module (module 0x1D): the request handlers through which remote clients
// of the IO-device server find variables, read their records, names, owners and PDO entries, and
// list them. They run on the master's SYS executor thread, where the server delivers requests;
// each reads and checks its arguments from the peer's message, turns object ids into variable ids
// through the server's object table, calls the look-up service in the master environment under
// the master lock, as the exports do, and replies with the result and the output values.
//
// Everything in a request comes from the network: every value must be there with its size, every
// number must fit the argument it stands for, and the count a list asks for is bounded by what one
// reply can carry before any memory is sized from it.
#include "process/vars/pivars_remote.h"

#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "process/vars/pivars_table.h"
#include "runtime/iodev/iodev.h"
#include "runtime/iodev/iodev_message.h"
#include "runtime/iodev/iodev_reply.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/taskqueue_services.h"

#include <cstring>
#include <iterator>

namespace {

// The module's state in a SYS environment, from that environment's heap.
struct PivarsRemote {
    TARN_ENV* master;
    void* pivars; // the master's module context
    // The remote list buffer: the change counter, the ids, and a count word after them.
    std::uint32_t* words;
    std::uint32_t word_capacity;
};

TARN_RESULT pivars_remote_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                                  std::uint32_t class_mask, std::uint32_t key);
TARN_RESULT pivars_remote_find(TARN_ENV* env, void* context, std::uint32_t header,
                               std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT pivars_remote_get(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT pivars_remote_list(TARN_ENV* env, void* context, std::uint32_t header,
                               std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT pivars_remote_list_filter_slave(TARN_ENV* env, void* context, std::uint32_t header,
                                            std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT pivars_remote_list_filter_entry(TARN_ENV* env, void* context, std::uint32_t header,
                                            std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT pivars_remote_get_info(TARN_ENV* env, void* context, std::uint32_t header,
                                   std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT pivars_remote_get_info_ex(TARN_ENV* env, void* context, std::uint32_t header,
                                      std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT pivars_remote_get_entry_info(TARN_ENV* env, void* context, std::uint32_t header,
                                         std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT pivars_remote_get_name(TARN_ENV* env, void* context, std::uint32_t header,
                                   std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT pivars_remote_get_owner(TARN_ENV* env, void* context, std::uint32_t header,
                                    std::uint8_t* request, std::uint32_t capacity);

constexpr TARN_MODULE_REGISTRATION kRemoteRegistrations[] = {
    registrar_hook<SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, pivars_remote_on_executor_env_created>(
        TARN_ENV_KIND_MASTER),
    registrar_remote<SVC_PIVARS_GET_REQUEST, pivars_remote_get>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PIVARS_FIND_REQUEST, pivars_remote_find>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PIVARS_LIST_REQUEST, pivars_remote_list>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PIVARS_LIST_FILTER_SLAVE_REQUEST, pivars_remote_list_filter_slave>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PIVARS_LIST_FILTER_ENTRY_REQUEST, pivars_remote_list_filter_entry>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PIVARS_GET_INFO_REQUEST, pivars_remote_get_info>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PIVARS_GET_INFO_EX_REQUEST, pivars_remote_get_info_ex>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PIVARS_GET_ENTRY_INFO_REQUEST, pivars_remote_get_entry_info>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PIVARS_GET_NAME_REQUEST, pivars_remote_get_name>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_PIVARS_GET_OWNER_REQUEST, pivars_remote_get_owner>(TARN_ENV_KIND_SYS),
};

// The master lock around one call into the master environment; a master without the lock's
// module has no lock to enter.
class MasterLock {
public:
    explicit MasterLock(TARN_ENV* master)
        : master_(master), held_(TARN_SUCCEEDED(service_call(master, SVC_MASTER_LOCK)))
    {
    }
    ~MasterLock()
    {
        if (held_) {
            service_call(master_, SVC_MASTER_UNLOCK);
        }
    }
    MasterLock(const MasterLock&) = delete;
    MasterLock& operator=(const MasterLock&) = delete;

private:
    TARN_ENV* master_;
    bool held_;
};

template <std::uint32_t Id, typename... Args, typename... Passed>
TARN_RESULT call_master(const PivarsRemote& remote, Service<Id, Args...> service, Passed... args)
{
    MasterLock lock(remote.master);
    return service_call(remote.master, service, args...);
}

constexpr std::uint32_t kAnyU32 = 0xFFFFFFFFu;

PivarsRemote* remote_of(void* context)
{
    auto* remote = static_cast<PivarsRemote*>(context);
    return remote != nullptr && remote->master != nullptr && remote->pivars != nullptr ? remote
                                                                                       : nullptr;
}

// The most ids a reply can carry beside `others` further u32 values.
std::uint32_t ids_that_fit(std::uint32_t limit, std::uint32_t others)
{
    // A message of w u32 values takes 12 + 8 * w bytes.
    const std::uint32_t values = limit < TARN_IODEV_EMPTY_REPLY_SIZE ? 0 : (limit - 12) / 8;
    return values > others ? values - others : 0;
}

// Object ids stand for variable ids in the server's table. A variable id travels as the table's
// pointer-sized value; an object of another kind never fits 32 bits and is no variable.
TARN_RESULT variable_of(TARN_ENV* env, std::uint32_t object_id, std::uint32_t* id)
{
    void* object = nullptr;
    TARN_RESULT result = service_call(env, SVC_IODEV_LOOKUP_OBJECT, object_id, &object);
    if (TARN_SUCCEEDED(result)) {
        const auto value = reinterpret_cast<std::uintptr_t>(object);
        if (value > 0xFFFFFFFFu) {
            return TARN_E_INVALID_ARGUMENTS;
        }
        *id = static_cast<std::uint32_t>(value);
    }
    return result;
}

TARN_RESULT object_of(TARN_ENV* env, std::uint32_t id, std::uint32_t* object_id)
{
    void* object = reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
    if (TARN_SUCCEEDED(service_call(env, SVC_IODEV_FIND_OBJECT_ID, object, object_id,
                                    static_cast<std::uint8_t*>(nullptr)))) {
        return TARN_S_OK;
    }
    return service_call(env, SVC_IODEV_REGISTER_OBJECT, object, object_id);
}

// A request whose one value is an object id: serve(remote, variable id, result of the look-up)
// calls the service and replies; a request that does not parse gets the error reply.
template <typename Serve>
TARN_RESULT serve_variable(TARN_ENV* env, void* context, const std::uint8_t* request,
                           std::uint32_t capacity, Serve serve)
{
    PivarsRemote* remote = remote_of(context);
    if (remote == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    std::uint32_t object_id = 0;
    const TARN_RESULT parsed =
        pivars_remote_read_values(request, capacity, &kAnyU32, 1, &object_id);
    if (TARN_FAILED(parsed)) {
        return parsed;
    }
    std::uint32_t id = 0;
    const TARN_RESULT found = variable_of(env, object_id, &id);
    return serve(*remote, id, found);
}

// Replies {result, change counter, object id} for a variable id that the service found.
TARN_RESULT reply_found(TARN_ENV* env, const PivarsRemote& remote, std::uint32_t header,
                        std::uint32_t capacity, TARN_RESULT result, std::uint32_t id)
{
    std::uint32_t values[2] = {pivars_table_change_counter(remote.pivars), 0};
    if (TARN_SUCCEEDED(result)) {
        result = object_of(env, id, &values[1]);
    }
    return iodev_reply_u32_in_place(env, header, capacity, result, values, 2);
}

TARN_RESULT pivars_remote_find(TARN_ENV* env, void* context, std::uint32_t header,
                               std::uint8_t* request, std::uint32_t capacity)
{
    PivarsRemote* remote = remote_of(context);
    if (remote == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    char name[TARN_PI_VARIABLE_NAME_MAX + 1];
    TARN_RESULT result = pivars_remote_read_name(request, capacity, name);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint32_t id = 0;
    result = call_master(*remote, SVC_PIVARS_FIND, static_cast<const char*>(name), &id);
    return reply_found(env, *remote, header, capacity, result, id);
}

TARN_RESULT pivars_remote_get(TARN_ENV* env, void* context, std::uint32_t header,
                              std::uint8_t* request, std::uint32_t capacity)
{
    PivarsRemote* remote = remote_of(context);
    if (remote == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    std::uint32_t number = 0;
    TARN_RESULT result = pivars_remote_read_values(request, capacity, &kAnyU32, 1, &number);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint32_t id = 0;
    result = call_master(*remote, SVC_PIVARS_GET, number, &id);
    return reply_found(env, *remote, header, capacity, result, id);
}

// The record of GET_INFO or GET_INFO_EX as four u32 values.
template <typename Info, typename Svc>
TARN_RESULT remote_info(TARN_ENV* env, void* context, std::uint32_t header,
                        const std::uint8_t* request, std::uint32_t capacity, Svc service)
{
    return serve_variable(
        env, context, request, capacity,
        [&](const PivarsRemote& remote, std::uint32_t id, TARN_RESULT result) {
            Info info{};
            if (TARN_SUCCEEDED(result)) {
                result = call_master(remote, service, id, &info);
            }
            const std::uint32_t values[4] = {info.direction,
                                             static_cast<std::uint32_t>(info.data_type),
                                             info.bit_size, info.bit_offset};
            return iodev_reply_u32_in_place(env, header, capacity, result, values, 4);
        });
}

TARN_RESULT pivars_remote_get_info(TARN_ENV* env, void* context, std::uint32_t header,
                                   std::uint8_t* request, std::uint32_t capacity)
{
    return remote_info<TARN_PI_VARIABLE_INFO>(env, context, header, request, capacity,
                                              SVC_PIVARS_GET_INFO);
}

TARN_RESULT pivars_remote_get_info_ex(TARN_ENV* env, void* context, std::uint32_t header,
                                      std::uint8_t* request, std::uint32_t capacity)
{
    return remote_info<TARN_PI_VARIABLE_INFO_EX>(env, context, header, request, capacity,
                                                 SVC_PIVARS_GET_INFO_EX);
}

TARN_RESULT pivars_remote_get_owner(TARN_ENV* env, void* context, std::uint32_t header,
                                    std::uint8_t* request, std::uint32_t capacity)
{
    return serve_variable(env, context, request, capacity,
                          [&](const PivarsRemote& remote, std::uint32_t id, TARN_RESULT result) {
                              std::uint16_t owner = 0;
                              if (TARN_SUCCEEDED(result)) {
                                  result = call_master(remote, SVC_PIVARS_GET_OWNER, id, &owner);
                              }
                              const std::uint32_t value = owner;
                              return iodev_reply_u32_in_place(env, header, capacity, result, &value,
                                                              1);
                          });
}

TARN_RESULT pivars_remote_get_entry_info(TARN_ENV* env, void* context, std::uint32_t header,
                                         std::uint8_t* request, std::uint32_t capacity)
{
    return serve_variable(
        env, context, request, capacity,
        [&](const PivarsRemote& remote, std::uint32_t id, TARN_RESULT result) {
            std::uint16_t index = 0;
            std::uint8_t subindex = 0;
            if (TARN_SUCCEEDED(result)) {
                result = call_master(remote, SVC_PIVARS_GET_ENTRY_INFO, id, &index, &subindex);
            }
            const std::uint32_t values[2] = {index, subindex};
            return iodev_reply_u32_in_place(env, header, capacity, result, values, 2);
        });
}

// GET_NAME: (object id, field length) -> {name field of that length, length}. The field holds the
// name with its terminator when the service copied it, zeros otherwise; a field that the reply
// cannot carry is 0x8027 and no reply.
TARN_RESULT pivars_remote_get_name(TARN_ENV* env, void* context, std::uint32_t header,
                                   std::uint8_t* request, std::uint32_t capacity)
{
    PivarsRemote* remote = remote_of(context);
    if (remote == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    std::uint32_t arguments[2] = {};
    const std::uint32_t bounds[2] = {kAnyU32, kAnyU32};
    TARN_RESULT result = pivars_remote_read_values(request, capacity, bounds, 2, arguments);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint8_t* buffer = nullptr;
    std::uint32_t limit = 0;
    result = iodev_reply_room(env, capacity, &buffer, &limit);
    if (TARN_FAILED(result)) {
        return result;
    }
    // result, n = 2, three offsets, the field, the length.
    constexpr std::uint32_t kFieldAt = TARN_IODEV_AREA_AT;
    const std::uint32_t field = arguments[1];
    if (field > limit || limit - field < kFieldAt + 4) {
        return TARN_E_BUFFER_LIMIT;
    }
    std::uint32_t id = 0;
    result = variable_of(env, arguments[0], &id);
    // The name is copied into a buffer of its own, never longer than the longest name, so that
    // the peer's length never sizes more than the reply it asked for.
    char name[TARN_PI_VARIABLE_NAME_MAX + 1] = {};
    std::uint32_t length = field < static_cast<std::uint32_t>(sizeof(name)) ? field : sizeof(name);
    if (TARN_SUCCEEDED(result)) {
        result =
            call_master(*remote, SVC_PIVARS_GET_NAME, id, field != 0 ? name : nullptr, &length);
    } else {
        length = 0;
    }
    std::memset(buffer + kFieldAt, 0, field);
    if (TARN_SUCCEEDED(result)) {
        std::memcpy(buffer + kFieldAt, name, length < field ? length : field);
    }
    return iodev_reply_area(env, header, buffer, result, field, length);
}

// Grows the remote list buffer to hold `words` words; its content is not kept.
TARN_RESULT reserve_words(TARN_ENV* env, PivarsRemote& remote, std::uint32_t words)
{
    if (words <= remote.word_capacity) {
        return TARN_S_OK;
    }
    auto* grown = static_cast<std::uint32_t*>(env_alloc(env, std::size_t{words} * 4));
    if (grown == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    env_free(env, remote.words);
    remote.words = grown;
    remote.word_capacity = words;
    return TARN_S_OK;
}

// One remote list: words[0] the change counter, then the ids the service listed, translated into
// object ids. The count a peer asks for is bounded by the ids one reply carries beside its
// `others` values (change counter, count) before anything is sized from it; the buffer holds
// those values too. count_only runs the list without a
// buffer. Calls list(ids or null, in/out count) in the master environment.
template <typename List>
TARN_RESULT remote_list(TARN_ENV* env, PivarsRemote& remote, std::uint32_t capacity,
                        bool count_only, std::uint32_t requested, std::uint32_t others,
                        std::uint32_t* listed, TARN_RESULT* result, List list)
{
    std::uint8_t* buffer = nullptr;
    std::uint32_t limit = 0;
    TARN_RESULT got = iodev_reply_room(env, capacity, &buffer, &limit);
    if (TARN_FAILED(got)) {
        return got;
    }
    std::uint32_t bound = ids_that_fit(limit, others);
    bound = bound < TARN_PIVARS_LIST_MAX ? bound : TARN_PIVARS_LIST_MAX;
    const std::uint32_t count = requested < bound ? requested : bound;
    got = reserve_words(env, remote, (count_only ? 0 : count) + others);
    if (TARN_FAILED(got)) {
        return got;
    }
    remote.words[0] = pivars_table_change_counter(remote.pivars);
    *listed = count;
    {
        MasterLock lock(remote.master);
        *result = list(count_only ? nullptr : remote.words + 1, listed);
    }
    if (TARN_FAILED(*result)) {
        *listed = 0;
        return TARN_S_OK;
    }
    if (count_only) {
        // The buffer is made ready for the ids a next request will fetch; not needed for this
        // reply, so a heap without room for it changes nothing here.
        const std::uint32_t ready = *listed < bound ? *listed : bound;
        reserve_words(env, remote, ready + others);
        remote.words[0] = pivars_table_change_counter(remote.pivars);
        return TARN_S_OK;
    }
    for (std::uint32_t i = 0; i < *listed && TARN_SUCCEEDED(*result); ++i) {
        *result = object_of(env, remote.words[1 + i], &remote.words[1 + i]);
    }
    if (TARN_FAILED(*result)) {
        *listed = 0;
    }
    return TARN_S_OK;
}

TARN_RESULT pivars_remote_list(TARN_ENV* env, void* context, std::uint32_t header,
                               std::uint8_t* request, std::uint32_t capacity)
{
    PivarsRemote* remote = remote_of(context);
    if (remote == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // count only (0 or 1), count, flags
    const std::uint32_t bounds[3] = {1, kAnyU32, kAnyU32};
    std::uint32_t arguments[3] = {};
    TARN_RESULT got = pivars_remote_read_values(request, capacity, bounds, 3, arguments);
    if (TARN_FAILED(got)) {
        return got;
    }
    const bool count_only = arguments[0] != 0;
    const std::uint32_t flags = arguments[2];
    TARN_RESULT result = TARN_S_OK;
    std::uint32_t listed = 0;
    got = remote_list(env, *remote, capacity, count_only, arguments[1], 1, &listed, &result,
                      [&](std::uint32_t* ids, std::uint32_t* count) {
                          return service_call(remote->master, SVC_PIVARS_LIST, ids, count, flags);
                      });
    if (TARN_FAILED(got)) {
        return got;
    }
    if (count_only) {
        remote->words[1] = listed;
        return iodev_reply_u32_in_place(env, header, capacity, result, remote->words, 2);
    }
    return iodev_reply_u32_in_place(env, header, capacity, result, remote->words, 1 + listed);
}

// The two filters: {change counter, object ids, count}; count 0 asks for the count only.
template <typename List>
TARN_RESULT remote_filter(TARN_ENV* env, PivarsRemote& remote, std::uint32_t header,
                          std::uint32_t capacity, std::uint32_t requested, List list)
{
    TARN_RESULT result = TARN_S_OK;
    std::uint32_t listed = 0;
    const bool count_only = requested == 0;
    const TARN_RESULT got =
        remote_list(env, remote, capacity, count_only, requested, 2, &listed, &result, list);
    if (TARN_FAILED(got)) {
        return got;
    }
    const std::uint32_t ids = count_only ? 0 : listed;
    remote.words[1 + ids] = listed;
    return iodev_reply_u32_in_place(env, header, capacity, result, remote.words, ids + 2);
}

TARN_RESULT pivars_remote_list_filter_slave(TARN_ENV* env, void* context, std::uint32_t header,
                                            std::uint8_t* request, std::uint32_t capacity)
{
    PivarsRemote* remote = remote_of(context);
    if (remote == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // count, station address, flags
    const std::uint32_t bounds[3] = {kAnyU32, 0xFFFF, kAnyU32};
    std::uint32_t arguments[3] = {};
    const TARN_RESULT got = pivars_remote_read_values(request, capacity, bounds, 3, arguments);
    if (TARN_FAILED(got)) {
        return got;
    }
    const auto station = static_cast<std::uint16_t>(arguments[1]);
    const std::uint32_t flags = arguments[2];
    return remote_filter(env, *remote, header, capacity, arguments[0],
                         [&](std::uint32_t* ids, std::uint32_t* count) {
                             return service_call(remote->master, SVC_PIVARS_LIST_FILTER_SLAVE, ids,
                                                 count, station, flags);
                         });
}

TARN_RESULT pivars_remote_list_filter_entry(TARN_ENV* env, void* context, std::uint32_t header,
                                            std::uint8_t* request, std::uint32_t capacity)
{
    PivarsRemote* remote = remote_of(context);
    if (remote == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // count, CoE index, subindex, flags
    const std::uint32_t bounds[4] = {kAnyU32, 0xFFFF, 0xFF, kAnyU32};
    std::uint32_t arguments[4] = {};
    const TARN_RESULT got = pivars_remote_read_values(request, capacity, bounds, 4, arguments);
    if (TARN_FAILED(got)) {
        return got;
    }
    const auto index = static_cast<std::uint16_t>(arguments[1]);
    const auto subindex = static_cast<std::uint8_t>(arguments[2]);
    const std::uint32_t flags = arguments[3];
    return remote_filter(env, *remote, header, capacity, arguments[0],
                         [&](std::uint32_t* ids, std::uint32_t* count) {
                             return service_call(remote->master, SVC_PIVARS_LIST_FILTER_ENTRY, ids,
                                                 count, index, subindex, flags);
                         });
}

// The SYS environment of a master gets the module's remote state as its module context, before
// the registrar installs the handlers there; the other executor environments get none.
TARN_RESULT pivars_remote_on_executor_env_created(TARN_ENV* env, void* context, TARN_ENV* executor,
                                                  std::uint32_t class_mask, std::uint32_t)
{
    PivarsRemote* remote = nullptr;
    if ((class_mask & TARN_EXECUTOR_SYS) != 0 && context != nullptr) {
        remote = static_cast<PivarsRemote*>(env_alloc_zeroed(executor, sizeof(PivarsRemote)));
        if (remote == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        remote->master = env;
        remote->pivars = context;
    }
    return service_call(executor, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_PIVARS,
                        static_cast<TARN_MODULE_CONTEXT>(remote));
}

} // namespace

TARN_RESULT pivars_remote_record(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_PIVARS, kRemoteRegistrations,
                                  std::size(kRemoteRegistrations));
}
