// The request handlers through which remote clients of the IO-device server reach the
// connection's services: adapters, CRC, about, attach and detach, the external cycle time, the
// incoming frames, the master's version and object id, and the two folder names.
//
// They run on the master's SYS executor thread, where the server delivers requests. A request is
// a peer's bytes: the server has checked the message's layout, and every value is checked here
// before it is used (a value that is missing reads as 0, as the protocol has it). The master's
// service is called under the master lock, as the exports call it: without the lock a remote
// caller would race the application's threads on the master's heap and its state. An object id
// of a queue is taken only as the record of a sync-queue handle of this master.
#include "base/byteorder.h"
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "core/registrar/registrar.h"
#include "master/connection/connection.h"
#include "master/instance/master.h"
#include "master/lock/master_lock.h"
#include "runtime/iodev/iodev.h"
#include "runtime/iodev/iodev_message.h"
#include "runtime/iodev/iodev_reply.h"
#include "tarn/tarn_master.h"
#include "transport/router/router_services.h"

#include <cstring>
#include <iterator>

namespace {

// Declared ahead because the table below takes the handlers as template arguments, while their
// bodies need the helpers that follow it. context leads to the master, and header goes back with
// the reply.
TARN_RESULT remote_get_adapters(TARN_ENV* env, void* context, std::uint32_t header,
                                std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_get_adapters_w(TARN_ENV* env, void* context, std::uint32_t header,
                                  std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_get_crc(TARN_ENV* env, void* context, std::uint32_t header,
                           std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_about(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                         std::uint32_t capacity);
TARN_RESULT remote_attach(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity);
TARN_RESULT remote_attach_w(TARN_ENV* env, void* context, std::uint32_t header,
                            std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_detach(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity);
TARN_RESULT remote_detach_w(TARN_ENV* env, void* context, std::uint32_t header,
                            std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_set_external_cycle_time(TARN_ENV* env, void* context, std::uint32_t header,
                                           std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_process_incoming(TARN_ENV* env, void* context, std::uint32_t header,
                                    std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_get_version(TARN_ENV* env, void* context, std::uint32_t header,
                               std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_get_object_id(TARN_ENV* env, void* context, std::uint32_t header,
                                 std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_get_folder_name(TARN_ENV* env, void* context, std::uint32_t header,
                                   std::uint8_t* request, std::uint32_t capacity);
TARN_RESULT remote_get_share_name(TARN_ENV* env, void* context, std::uint32_t header,
                                  std::uint8_t* request, std::uint32_t capacity);

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_remote<SVC_MASTER_IODEV_GET_ADAPTERS, remote_get_adapters>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MASTER_IODEV_GET_ADAPTERS_W, remote_get_adapters_w>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MASTER_IODEV_GET_CRC, remote_get_crc>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MASTER_IODEV_ABOUT, remote_about>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MASTER_IODEV_ATTACH, remote_attach>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MASTER_IODEV_ATTACH_W, remote_attach_w>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MASTER_IODEV_DETACH, remote_detach>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MASTER_IODEV_DETACH_W, remote_detach_w>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MASTER_IODEV_SET_EXTERNAL_CYCLE_TIME, remote_set_external_cycle_time>(
        TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MASTER_IODEV_PROCESS_INCOMING, remote_process_incoming>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MASTER_IODEV_GET_VERSION, remote_get_version>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MASTER_IODEV_GET_OBJECT_ID, remote_get_object_id>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MASTER_IODEV_GET_FOLDER_NAME, remote_get_folder_name>(TARN_ENV_KIND_SYS),
    registrar_remote<SVC_MASTER_IODEV_GET_FOLDER_SHARE_NAME, remote_get_share_name>(
        TARN_ENV_KIND_SYS),
};

// Replies take the room of the server's buffer, up to one record's payload.
constexpr std::uint32_t kAnyCapacity = 0xFFFFFFFFu;
// The longest adapter name a request may carry, in bytes (UTF-16: twice the characters).
constexpr std::uint32_t kNameLimit = 1024;

using tarn::base::load_u16;
using tarn::base::load_u32;
using tarn::base::load_u64;
using tarn::base::store_u32;

// The context is read as the master's descriptor, whose env is what the lock and the master's
// services are called with. A null context gives a null master instead of being dereferenced.
TARN_ENV* master_of(void* context)
{
    const auto* master = static_cast<const TARN_MASTER_DESCRIPTOR*>(context);
    return master != nullptr ? master->env : nullptr;
}

// The request's checked view; its values are what the handlers read.
struct Request {
    TARN_IODEV_MESSAGE_VIEW view;
};

// The handlers start with this, those that read no value included, so a message that does not
// parse is turned away before a service runs.
TARN_RESULT parse(const std::uint8_t* bytes, std::uint32_t capacity, Request* request)
{
    return iodev_message_parse(bytes, capacity, &request->view);
}

// Value i as a number of at most 8 bytes, little-endian; a missing value is 0, one of another
// size is refused.
TARN_RESULT number(const Request& request, std::uint32_t index, std::uint64_t* value)
{
    *value = 0;
    const std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    // A failed lookup counts as a missing value: the 0 stored above stands and the call succeeds,
    // so the handlers need no test for an index past the request's values.
    if (TARN_FAILED(iodev_message_value(&request.view, index, &bytes, &size))) {
        return TARN_S_OK;
    }
    // A number may come in 2, 4 or 8 bytes. The bytes 10 27 in a two-byte value give 0x2710, which
    // is 10000. A value that is there but has 1 or 3 bytes falls to the default and is refused,
    // unlike a missing one.
    switch (size) {
    case 2:
        *value = load_u16(bytes);
        return TARN_S_OK;
    case 4:
        *value = load_u32(bytes);
        return TARN_S_OK;
    case 8:
        *value = load_u64(bytes);
        return TARN_S_OK;
    default:
        return TARN_E_INVALID_ARGUMENTS;
    }
}

TARN_RESULT number_u32(const Request& request, std::uint32_t index, std::uint32_t* value)
{
    std::uint64_t wide = 0;
    const TARN_RESULT result = number(request, index, &wide);
    if (TARN_FAILED(result)) {
        return result;
    }
    // A peer may send a 32-bit quantity in 8 bytes as long as it fits. Without this test
    // 0x100000000 would be cut to 0 and pass for a missing value.
    if (wide > 0xFFFFFFFFu) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *value = static_cast<std::uint32_t>(wide);
    return TARN_S_OK;
}

// Value i as a terminated text of Char in out (room for kNameLimit bytes and the terminator): a
// missing or empty value is no text (*present false); a text cut short by a NUL ends there.
template <typename Char>
TARN_RESULT text(const Request& request, std::uint32_t index, Char* out, bool* present)
{
    *present = false;
    const std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    if (TARN_FAILED(iodev_message_value(&request.view, index, &bytes, &size)) || size == 0) {
        return TARN_S_OK;
    }
    // A UTF-16 value of 5 bytes would end in half a character, and one above kNameLimit exceeds
    // the room promised for out; both are refused rather than cut.
    if (size % sizeof(Char) != 0 || size > kNameLimit) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const std::uint32_t count = size / static_cast<std::uint32_t>(sizeof(Char));
    for (std::uint32_t i = 0; i < count; ++i) {
        out[i] = sizeof(Char) == 1 ? static_cast<Char>(bytes[i])
                                   : static_cast<Char>(load_u16(bytes + 2 * i));
    }
    // count is at most 1024 for char and 512 for char16_t, so the terminator stays inside an array
    // of kNameLimit + 1 elements. A text whose first character is NUL is then reported as absent,
    // like an empty value.
    out[count] = 0;
    *present = out[0] != 0;
    return TARN_S_OK;
}

template <std::uint32_t Id, typename... Args, typename... Passed>
TARN_RESULT locked_call(TARN_ENV* master, Service<Id, Args...> service, Passed... args)
{
    // The guard lives until the service has returned, so what the service writes through the
    // pointers in args is written under the lock. The callers send their replies after it is
    // released.
    const TarnMasterLockGuard lock(master);
    return service_call(master, service, args...);
}

// The sync-queue handle of this master whose record the object table's entry is; 0x8047 when
// the entry is no such queue.
TARN_RESULT queue_handle(TARN_ENV* sys, TARN_ENV* master, std::uint32_t id, TARN_HANDLE* handle)
{
    void* queue = nullptr;
    // The SYS object table turns the id into a bare pointer, and the handle search then proves
    // that it is the record of a sync queue of this master. Until that succeeds its type is
    // unknown, so it is used as a search key and not dereferenced here.
    const TARN_RESULT result = service_call(sys, SVC_IODEV_LOOKUP_OBJECT, id, &queue);
    return TARN_FAILED(result) ? result
                               : handle_find(library_root_env(), TARN_HANDLE_KIND_SYNC_QUEUE, queue,
                                             master, handle);
}

// ---------------------------------------------------------------------------------------------
// Buffers: adapters, CRC, about

// One request value, the size of the caller's buffer (in units of Unit bytes), and a reply of
// that buffer and one u32 the service leaves (the count or the size).
template <typename Unit, typename Call>
TARN_RESULT buffer_and_word(TARN_ENV* env, std::uint32_t header, std::uint8_t* bytes,
                            std::uint32_t capacity, Call call)
{
    Request request{};
    TARN_RESULT result = parse(bytes, capacity, &request);
    std::uint32_t units = 0;
    if (TARN_SUCCEEDED(result)) {
        result = number_u32(request, 0, &units);
    }
    // A bad request ends here with its code, before the service is called. A failure of the
    // service itself takes the other way, inside the reply.
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint8_t* buffer = nullptr;
    std::uint32_t limit = 0;
    result = iodev_reply_room(env, kAnyCapacity, &buffer, &limit);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The limit is divided instead of the size multiplied, since the product may not fit 32 bits:
    // 0x80000001 units of 2 bytes would wrap to 2. limit / 2 is at most 0x7FFFFFFF, so the
    // division refuses it.
    if (units > limit / sizeof(Unit)) {
        return TARN_E_BUFFER_LIMIT;
    }
    IodevReply reply(buffer, limit, 2);
    // The reply has two values, the buffer and the word, and both are reserved before the call. A
    // reply that could not carry the outcome is thus refused while the service has not yet run.
    std::uint8_t* room = reply.reserve(units * sizeof(Unit));
    std::uint8_t* word = reply.reserve(4);
    if (room == nullptr || word == nullptr) {
        return TARN_E_BUFFER_LIMIT;
    }
    std::uint32_t value = 0;
    // The service writes straight into the reply's first value, with no copy in between. The word
    // goes through a local that starts at 0, so it is defined even if the service fails without
    // setting it.
    const TARN_RESULT called = call(reinterpret_cast<Unit*>(room), units, &value);
    store_u32(word, value);
    return reply.send(env, header, called);
}

TARN_RESULT remote_get_adapters(TARN_ENV* env, void* context, std::uint32_t header,
                                std::uint8_t* request, std::uint32_t capacity)
{
    TARN_ENV* master = master_of(context);
    return buffer_and_word<char>(env, header, request, capacity,
                                 [master](char* buffer, std::uint32_t size, std::uint32_t* count) {
                                     // The reply's word is the adapter count. size is the lambda's
                                     // own copy, so what the service may leave in it is not sent.
                                     return locked_call(master, SVC_MASTER_GET_ADAPTERS, buffer,
                                                        &size, count);
                                 });
}

TARN_RESULT remote_get_adapters_w(TARN_ENV* env, void* context, std::uint32_t header,
                                  std::uint8_t* request, std::uint32_t capacity)
{
    TARN_ENV* master = master_of(context);
    return buffer_and_word<char16_t>(
        env, header, request, capacity,
        [master](char16_t* buffer, std::uint32_t characters, std::uint32_t* count) {
            // The client counts characters and the service is given bytes, so 260 characters
            // become 520. The product cannot overflow, because buffer_and_word has already held
            // characters to limit / 2.
            std::uint32_t size = characters * 2;
            return locked_call(master, SVC_MASTER_GET_ADAPTERS_W, buffer, &size, count);
        });
}

TARN_RESULT remote_get_crc(TARN_ENV* env, void* context, std::uint32_t header,
                           std::uint8_t* request, std::uint32_t capacity)
{
    TARN_ENV* master = master_of(context);
    // Here the reply's word is a size, not a count. It goes in as the room offered and comes back
    // as the service leaves it. The about handler works the same way.
    return buffer_and_word<char>(env, header, request, capacity,
                                 [master](char* buffer, std::uint32_t size, std::uint32_t* after) {
                                     *after = size;
                                     return locked_call(master, SVC_MASTER_GET_CRC, buffer, after);
                                 });
}

TARN_RESULT remote_about(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                         std::uint32_t capacity)
{
    TARN_ENV* master = master_of(context);
    return buffer_and_word<char>(env, header, request, capacity,
                                 [master](char* buffer, std::uint32_t size, std::uint32_t* after) {
                                     *after = size;
                                     return locked_call(master, SVC_MASTER_ABOUT, buffer, after);
                                 });
}

// ---------------------------------------------------------------------------------------------
// Attach and detach, the external cycle time, the incoming frames

template <typename Char, auto Service>
TARN_RESULT name_and_queue(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* bytes,
                           std::uint32_t capacity)
{
    // Serves attach and detach in both character widths. Value 0 of the request is the adapter
    // name, which may be missing, and value 1 the object id of the sync queue, which the lookup
    // below has to find.
    TARN_ENV* master = master_of(context);
    Request request{};
    TARN_RESULT result = parse(bytes, capacity, &request);
    // One element above kNameLimit leaves room for the terminator. The limit counts bytes, so a
    // char16_t name fills at most 513 of the 1025 elements.
    Char name[kNameLimit + 1] = {};
    bool present = false;
    std::uint32_t id = 0;
    if (TARN_SUCCEEDED(result)) {
        result = text(request, 0, name, &present);
    }
    if (TARN_SUCCEEDED(result)) {
        result = number_u32(request, 1, &id);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_HANDLE queue = 0;
    // The id becomes a handle before the master lock is taken, and a missing id goes through the
    // same lookup as 0. If no queue is found the service is skipped, yet the client still gets a
    // reply with that code.
    result = queue_handle(env, master, id, &queue);
    if (TARN_SUCCEEDED(result)) {
        // A missing name is passed as null, not as a pointer to an empty text, so the service can
        // tell that none was given.
        result =
            locked_call(master, Service, present ? name : static_cast<const Char*>(nullptr), queue);
    }
    return iodev_reply_u32_in_place(env, header, kAnyCapacity, result, nullptr, 0);
}

// This and the next three wrappers choose a character type and a service. The two must agree,
// because text cuts the request's bytes into characters of that type.
TARN_RESULT remote_attach(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity)
{
    return name_and_queue<char, SVC_MASTER_ATTACH_API>(env, context, header, request, capacity);
}

TARN_RESULT remote_attach_w(TARN_ENV* env, void* context, std::uint32_t header,
                            std::uint8_t* request, std::uint32_t capacity)
{
    return name_and_queue<char16_t, SVC_MASTER_ATTACH_W>(env, context, header, request, capacity);
}

TARN_RESULT remote_detach(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* request,
                          std::uint32_t capacity)
{
    return name_and_queue<char, SVC_MASTER_DETACH_API>(env, context, header, request, capacity);
}

TARN_RESULT remote_detach_w(TARN_ENV* env, void* context, std::uint32_t header,
                            std::uint8_t* request, std::uint32_t capacity)
{
    return name_and_queue<char16_t, SVC_MASTER_DETACH_W>(env, context, header, request, capacity);
}

TARN_RESULT remote_set_external_cycle_time(TARN_ENV* env, void* context, std::uint32_t header,
                                           std::uint8_t* bytes, std::uint32_t capacity)
{
    Request request{};
    TARN_RESULT result = parse(bytes, capacity, &request);
    std::uint64_t time = 0;
    if (TARN_SUCCEEDED(result)) {
        // The time keeps all 64 bits, so number is used and not number_u32. A client may also send
        // it in 2 or 4 bytes, and a missing value reaches the service as 0.
        result = number(request, 0, &time);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    const TARN_RESULT called =
        locked_call(master_of(context), SVC_MASTER_SET_EXTERNAL_CYCLE_TIME, time);
    return iodev_reply_u32_in_place(env, header, kAnyCapacity, called, nullptr, 0);
}

TARN_RESULT remote_process_incoming(TARN_ENV* env, void* context, std::uint32_t header,
                                    std::uint8_t* bytes, std::uint32_t capacity)
{
    Request request{};
    const TARN_RESULT result = parse(bytes, capacity, &request);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_ENV* master = master_of(context);
    TARN_RESULT called = TARN_S_OK;
    {
        // Written out because locked_call makes a single service call and this is a broadcast. The
        // inner scope ends the guard, so the lock is free again before the reply is written.
        const TarnMasterLockGuard lock(master);
        called = service_broadcast(master, SVC_ROUTER_PROCESS_INCOMING);
    }
    return iodev_reply_u32_in_place(env, header, kAnyCapacity, called, nullptr, 0);
}

// ---------------------------------------------------------------------------------------------
// Version, object id, folder names

TARN_RESULT remote_get_version(TARN_ENV* env, void*, std::uint32_t header, std::uint8_t* bytes,
                               std::uint32_t capacity)
{
    Request request{};
    const TARN_RESULT result = parse(bytes, capacity, &request);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint32_t words[2] = {};
    // The version does not depend on a master, so the context is unnamed and the public export is
    // called without the lock. Both words start at 0 and are sent with the result even when the
    // export fails.
    const TARN_RESULT version = TarnGetMasterVersion(&words[0], &words[1]);
    return iodev_reply_u32_in_place(env, header, kAnyCapacity, version, words, 2);
}

TARN_RESULT remote_get_object_id(TARN_ENV* env, void* context, std::uint32_t header,
                                 std::uint8_t* bytes, std::uint32_t capacity)
{
    Request request{};
    TARN_RESULT result = parse(bytes, capacity, &request);
    if (TARN_FAILED(result)) {
        return result;
    }
    void* master = master_of(context);
    std::uint32_t id = 0;
    // The object is the master's environment pointer itself. The search comes first so that a
    // master already in the table keeps its id; a failed search leads to a registration, whose
    // result replaces the search's. Both calls go to the SYS environment, and the master lock is
    // not taken.
    result = service_call(env, SVC_IODEV_FIND_OBJECT_ID, master, &id,
                          static_cast<std::uint8_t*>(nullptr));
    if (TARN_FAILED(result)) {
        result = service_call(env, SVC_IODEV_REGISTER_OBJECT, master, &id);
    }
    return iodev_reply_u32_in_place(env, header, kAnyCapacity, result, &id, 1);
}

template <auto Service>
TARN_RESULT folder_text(TARN_ENV* env, void* context, std::uint32_t header, std::uint8_t* bytes,
                        std::uint32_t capacity)
{
    Request request{};
    TARN_RESULT result = parse(bytes, capacity, &request);
    std::uint64_t asked = 0;
    if (TARN_SUCCEEDED(result)) {
        result = number(request, 0, &asked);
    }
    // The service counts the length in 16 bits. Without this test a request for 0x10000 bytes
    // would be cut to 0 and turn into a call without a buffer.
    if (TARN_SUCCEEDED(result) && asked > 0xFFFF) {
        result = TARN_E_INVALID_ARGUMENTS;
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint8_t* buffer = nullptr;
    std::uint32_t limit = 0;
    result = iodev_reply_room(env, kAnyCapacity, &buffer, &limit);
    if (TARN_FAILED(result)) {
        return result;
    }
    IodevReply reply(buffer, limit, 2);
    auto length = static_cast<std::uint16_t>(asked);
    std::uint8_t* room = reply.reserve(length);
    std::uint8_t* needed = reply.reserve(2);
    if (room == nullptr || needed == nullptr) {
        return TARN_E_BUFFER_LIMIT;
    }
    // A length of 0 passes null instead of the address of an empty room, so the service can tell
    // that no buffer was offered.
    const TARN_RESULT called =
        locked_call(master_of(context), Service,
                    length != 0 ? reinterpret_cast<char*>(room) : nullptr, &length);
    // The length is sent whatever the result, and the text before it still takes the full size
    // asked for: with 64 asked and 20 left in length, the first value has 64 bytes.
    tarn::base::store_u16(needed, length);
    return reply.send(env, header, called);
}

TARN_RESULT remote_get_folder_name(TARN_ENV* env, void* context, std::uint32_t header,
                                   std::uint8_t* request, std::uint32_t capacity)
{
    return folder_text<SVC_MASTER_GET_FOLDER_NAME>(env, context, header, request, capacity);
}

TARN_RESULT remote_get_share_name(TARN_ENV* env, void* context, std::uint32_t header,
                                  std::uint8_t* request, std::uint32_t capacity)
{
    return folder_text<SVC_MASTER_GET_FOLDER_SHARE_NAME>(env, context, header, request, capacity);
}

} // namespace

// Records the table for the master module and returns the registrar's answer unchanged. The count
// comes from the array, so it follows when a row is added.
TARN_RESULT connection_record_remote(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_MASTER, kRegistrations,
                                  std::size(kRegistrations));
}
