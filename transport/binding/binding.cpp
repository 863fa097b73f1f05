// The packet-driver binding: loading libpktdrv.so, its table under one lock (send and receive
// beside it), the open adapters and their counters.
#include "transport/binding/binding.h"

#include "core/files/files.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <thread>

namespace {

constexpr std::size_t kEntryCount = sizeof(TARN_PKTDRV_EXPORTS) / sizeof(void (*)());
static_assert(kEntryCount == 11);

// The folder of the shared object that holds this code (libtarncore.so, or a test program), with
// its trailing separator cut: where the packet driver is looked for first when no folder is set.
bool own_folder(char* out, std::size_t size)
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&own_folder), &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    const char* slash = std::strrchr(info.dli_fname, '/');
    if (slash == nullptr) {
        return false;
    }
    const auto length = static_cast<std::size_t>(slash - info.dli_fname);
    if (length + 1 > size) {
        return false;
    }
    std::memcpy(out, info.dli_fname, length);
    out[length] = '\0';
    return true;
}

// The dynamic loader's words for the open that has just failed.
void note_dlerror(char* why, std::size_t size)
{
    const char* text = dlerror();
    std::snprintf(why, size, "%s", text != nullptr ? text : "the dynamic loader gives no reason");
}

// Opens the driver library where pktdrv_load says it is looked for; without it, why not.
void* open_library(char* why, std::size_t why_size)
{
    char path[TARN_PKTDRV_PATH_SIZE];
    const char* folder = TarnGetEnv(TARN_PKTDRV_PATH_VARIABLE);
    if (folder != nullptr) {
        if (TARN_FAILED(file_path_join(path, sizeof(path), folder, TARN_PKTDRV_LIBRARY_NAME))) {
            std::snprintf(why, why_size,
                          "the folder that %s names makes a path of more than %zu "
                          "characters",
                          TARN_PKTDRV_PATH_VARIABLE, TARN_PKTDRV_PATH_SIZE - 1);
            return nullptr;
        }
        void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            note_dlerror(why, why_size);
        }
        return library;
    }
    char own[TARN_PKTDRV_PATH_SIZE];
    if (own_folder(own, sizeof(own)) &&
        TARN_SUCCEEDED(file_path_join(path, sizeof(path), own, TARN_PKTDRV_LIBRARY_NAME))) {
        if (void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
            return library;
        }
    }
    void* library = dlopen(TARN_PKTDRV_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        note_dlerror(why, why_size);
    }
    return library;
}

bool table_complete(const TARN_PKTDRV_EXPORTS* table)
{
    const bool entries[kEntryCount] = {
        table->init != nullptr,
        table->close != nullptr,
        table->open_adapter != nullptr,
        table->close_adapter != nullptr,
        table->get_buffer != nullptr,
        table->release_buffer != nullptr,
        table->send != nullptr,
        table->receive != nullptr,
        table->get_adapter_list != nullptr,
        table->control != nullptr,
        table->wait != nullptr,
    };
    for (bool present : entries) {
        if (!present) {
            return false;
        }
    }
    return true;
}

void binding_free(TARN_PKTDRV* binding)
{
    if (binding->lock != nullptr) {
        TarnDeleteCriticalSection(binding->lock);
    }
    std::free(binding);
}

// The list's links, read and written atomically: send and receive walk them without the lock
// while an open or a close changes them under it.
TARN_PKTDRV_ADAPTER* link_of(TARN_PKTDRV_ADAPTER*& link)
{
    return std::atomic_ref<TARN_PKTDRV_ADAPTER*>(link).load();
}

void set_link(TARN_PKTDRV_ADAPTER*& link, TARN_PKTDRV_ADAPTER* adapter)
{
    std::atomic_ref<TARN_PKTDRV_ADAPTER*>(link).store(adapter);
}

// Under the lock, or between enter_call and leave_call.
TARN_PKTDRV_ADAPTER* find_adapter(TARN_PKTDRV* binding, std::uint32_t handle)
{
    for (TARN_PKTDRV_ADAPTER* adapter = link_of(binding->adapters); adapter != nullptr;
         adapter = link_of(adapter->next)) {
        if (adapter->handle == handle) {
            return adapter;
        }
    }
    return nullptr;
}

// A send or a receive walks the list without the lock: the call is counted first, so that a
// close that has unlinked a record and then sees no call in progress knows that none still holds
// it (a call that comes after the count was read finds the list without it).
void enter_call(TARN_PKTDRV* binding)
{
    std::atomic_ref<std::uint32_t>(binding->calls).fetch_add(1);
}

void leave_call(TARN_PKTDRV* binding)
{
    std::atomic_ref<std::uint32_t>(binding->calls).fetch_sub(1);
}

// After an unlink: until every send and receive in progress has ended. Those are short (one
// driver call), so the close looks again after a short sleep.
void wait_for_calls(TARN_PKTDRV* binding)
{
    while (std::atomic_ref<std::uint32_t>(binding->calls).load() != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// A counter raised without the lock, and its reading under the lock.
void count_up(std::uint32_t& counter, std::uint32_t by)
{
    std::atomic_ref<std::uint32_t>(counter).fetch_add(by, std::memory_order_relaxed);
}

std::uint32_t count_of(std::uint32_t& counter)
{
    return std::atomic_ref<std::uint32_t>(counter).load(std::memory_order_relaxed);
}

// On the driver's thread, without the lock: the chain is the master's once its function has it.
// A chain the master cannot take is refused to the driver, which takes it back into its pool:
// kept here, nobody would ever release it.
TARN_PKTDRV_RESULT pktdrv_on_receive(void* context, TARN_PKTDRV_ADAPTER_HANDLE handle,
                                     TARN_FRAME_BUFFER* chain)
{
    auto* adapter = static_cast<TARN_PKTDRV_ADAPTER*>(context);
    count_up(adapter->counters.bytes_received, pktdrv_chain_length(chain));
    count_up(adapter->counters.frames_received, 1);
    if (chain == nullptr) {
        return TARN_S_OK;
    }
    const TARN_RESULT result = adapter->master_receive(adapter->master_context, handle, chain);
    if (TARN_FAILED(result)) {
        count_up(adapter->counters.receive_errors, 1);
        return result;
    }
    return TARN_S_OK;
}

// One UTF-8 sequence at *text into a code point; false for a malformed one.
bool decode_utf8(const unsigned char*& text, char32_t* code)
{
    const unsigned char lead = *text++;
    if (lead < 0x80) {
        *code = lead;
        return true;
    }
    int more = 0;
    char32_t value = 0;
    if ((lead & 0xE0) == 0xC0) {
        more = 1;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        more = 2;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        more = 3;
        value = lead & 0x07;
    } else {
        return false;
    }
    for (int i = 0; i < more; ++i) {
        if ((*text & 0xC0) != 0x80) {
            return false;
        }
        value = value << 6 | (*text++ & 0x3F);
    }
    constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[more] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return false;
    }
    *code = value;
    return true;
}

// A UTF-8 name as UTF-16 into the record's name, refused (never cut) when it does not fit.
bool widen_name(const char* name, char16_t* out)
{
    const auto* text = reinterpret_cast<const unsigned char*>(name);
    std::size_t used = 0;
    while (*text != 0) {
        char32_t code = 0;
        if (!decode_utf8(text, &code)) {
            return false;
        }
        const std::size_t units = code >= 0x10000 ? 2 : 1;
        if (used + units >= TARN_PKTDRV_NAME_SIZE) {
            return false;
        }
        if (units == 2) {
            code -= 0x10000;
            out[used++] = static_cast<char16_t>(0xD800 + (code >> 10));
            out[used++] = static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out[used++] = static_cast<char16_t>(code);
        }
    }
    out[used] = 0;
    return true;
}

// The driver's reason for the open it has just refused, into the caller's buffer (terminated).
void read_open_failure(TARN_PKTDRV* binding, char* reason, std::size_t reason_size)
{
    if (reason == nullptr || reason_size == 0) {
        return;
    }
    reason[0] = '\0';
    auto size = static_cast<std::uint32_t>(reason_size > 0xFFFFu ? 0xFFFFu : reason_size);
    const TARN_RESULT result = static_cast<TARN_RESULT>(binding->exports->control(
        binding->context, 0, TARN_PKTDRV_CONTROL_OPEN_ERROR, nullptr, 0, reason, &size));
    // A driver without the call, or one that wrote nothing, gives no reason.
    if (TARN_FAILED(result) || size == 0) {
        reason[0] = '\0';
        return;
    }
    reason[reason_size - 1] = '\0';
}

TARN_RESULT open_adapter(TARN_PKTDRV* binding, TARN_PKTDRV_ADAPTER* adapter, std::uint32_t origin,
                         std::uint32_t* handle, char* reason, std::size_t reason_size)
{
    TarnEnterCriticalSection(binding->lock);
    const bool callback = adapter->master_receive != nullptr;
    const TARN_PKTDRV_ADAPTER_HANDLE opened = binding->exports->open_adapter(
        binding->context, adapter->name, callback ? pktdrv_on_receive : nullptr,
        callback ? adapter : nullptr, origin);
    if (opened == 0) {
        read_open_failure(binding, reason, reason_size);
        TarnLeaveCriticalSection(binding->lock);
        std::free(adapter);
        return TARN_E_ADAPTER_NOT_FOUND;
    }
    adapter->handle = opened;
    adapter->next = link_of(binding->adapters);
    set_link(binding->adapters, adapter); // findable by send and receive from here on
    TarnLeaveCriticalSection(binding->lock);
    if (handle != nullptr) {
        *handle = opened;
    }
    return TARN_S_OK;
}

TARN_PKTDRV_ADAPTER* adapter_new(TARN_PKTDRV* binding, TARN_PKTDRV_RECEIVE_FN receive,
                                 void* context)
{
    auto* adapter = static_cast<TARN_PKTDRV_ADAPTER*>(std::calloc(1, sizeof(TARN_PKTDRV_ADAPTER)));
    if (adapter != nullptr) {
        adapter->owner = binding;
        adapter->master_receive = receive;
        adapter->master_context = context;
    }
    return adapter;
}

// The UTF-8 bytes of one UTF-16 name (stopping at its terminator); the count of bytes it needs.
// Writes only what fits below `room`.
std::size_t narrow_name(const char16_t* name, const char16_t* end, char* out, std::size_t room,
                        const char16_t** next)
{
    std::size_t used = 0;
    auto put = [&](unsigned value) {
        if (used < room) {
            out[used] = static_cast<char>(value);
        }
        ++used;
    };
    const char16_t* p = name;
    while (p < end && *p != 0) {
        char32_t code = *p++;
        if (code >= 0xD800 && code <= 0xDBFF && p < end && *p >= 0xDC00 && *p <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (*p++ - 0xDC00);
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD; // a lone surrogate cannot be written as UTF-8
        }
        if (code < 0x80) {
            put(code);
        } else if (code < 0x800) {
            put(0xC0 | code >> 6);
            put(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            put(0xE0 | code >> 12);
            put(0x80 | (code >> 6 & 0x3F));
            put(0x80 | (code & 0x3F));
        } else {
            put(0xF0 | code >> 18);
            put(0x80 | (code >> 12 & 0x3F));
            put(0x80 | (code >> 6 & 0x3F));
            put(0x80 | (code & 0x3F));
        }
    }
    put(0);
    *next = p < end ? p + 1 : end;
    return used;
}

} // namespace

bool pktdrv_widen_name(const char* name, char16_t* out)
{
    return name != nullptr && out != nullptr && widen_name(name, out);
}

std::size_t pktdrv_narrow_name(const char16_t* name, std::size_t length, char* out,
                               std::size_t room)
{
    const char16_t* next = nullptr;
    return narrow_name(name, name + length, out, room, &next);
}

std::uint32_t pktdrv_chain_length(const TARN_FRAME_BUFFER* chain)
{
    std::uint32_t length = 0;
    for (const TARN_FRAME_BUFFER* buffer = chain; buffer != nullptr; buffer = buffer->next) {
        length += buffer->length;
        if (buffer->attached != nullptr) {
            length += buffer->attached->length;
        }
    }
    return length;
}

TARN_RESULT pktdrv_load(TARN_PKTDRV** slot, const char* configuration)
{
    if (slot == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (*slot != nullptr) {
        ++(*slot)->extra_references;
        return TARN_S_OK;
    }
    auto* binding = static_cast<TARN_PKTDRV*>(std::calloc(1, sizeof(TARN_PKTDRV)));
    if (binding == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    TarnInitializeCriticalSection(&binding->lock, nullptr);
    char why[320] = "its lock cannot be created";
    binding->library = binding->lock != nullptr ? open_library(why, sizeof(why)) : nullptr;
    if (binding->library != nullptr) {
        binding->exports = static_cast<const TARN_PKTDRV_EXPORTS*>(
            dlsym(binding->library, TARN_PKTDRV_EXPORTS_SYMBOL));
        if (binding->exports == nullptr) {
            std::snprintf(why, sizeof(why), "it has no symbol %s", TARN_PKTDRV_EXPORTS_SYMBOL);
        } else if (!table_complete(binding->exports)) {
            std::snprintf(why, sizeof(why), "an entry of its table %s is empty",
                          TARN_PKTDRV_EXPORTS_SYMBOL);
        } else {
            const auto result = static_cast<TARN_RESULT>(
                binding->exports->init(binding->context, &binding->context, configuration));
            if (TARN_FAILED(result)) {
                binding->exports = nullptr;
                std::snprintf(why, sizeof(why), "its init refuses the configuration \"%s\": 0x%04X",
                              configuration != nullptr ? configuration : "",
                              static_cast<unsigned>(result));
            } else {
                *slot = binding;
                return TARN_S_OK;
            }
        }
        dlclose(binding->library);
    }
    tarn_log(TARN_LOG_ERROR, "Packet-driver binding: %s cannot be loaded: %s",
             TARN_PKTDRV_LIBRARY_NAME, why);
    binding_free(binding);
    return TARN_E_DRIVER_LOAD;
}

TARN_RESULT pktdrv_release(TARN_PKTDRV* binding)
{
    if (binding == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (binding->extra_references > 0) {
        --binding->extra_references;
        return TARN_S_OK;
    }
    // close_adapter waits for a receive callback in progress, so no callback runs on a record
    // once it is freed.
    TarnEnterCriticalSection(binding->lock);
    while (TARN_PKTDRV_ADAPTER* adapter = link_of(binding->adapters)) {
        set_link(binding->adapters, adapter->next);
        binding->exports->close_adapter(binding->context, adapter->handle);
        std::free(adapter);
    }
    TarnLeaveCriticalSection(binding->lock);
    binding->exports->close(binding->context);
    binding_free(binding);
    return TARN_S_OK;
}

TARN_RESULT pktdrv_open_adapter(TARN_PKTDRV* binding, const char* name,
                                TARN_PKTDRV_RECEIVE_FN receive, void* context,
                                std::uint32_t* handle, char* reason, std::size_t reason_size)
{
    if (binding == nullptr || name == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_PKTDRV_ADAPTER* adapter = adapter_new(binding, receive, context);
    if (adapter == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    if (!widen_name(name, adapter->name)) {
        std::free(adapter);
        return TARN_E_INVALID_ARGUMENTS;
    }
    return open_adapter(binding, adapter, TARN_PKTDRV_NAME_NARROW, handle, reason, reason_size);
}

TARN_RESULT pktdrv_open_adapter_w(TARN_PKTDRV* binding, const char16_t* name,
                                  TARN_PKTDRV_RECEIVE_FN receive, void* context,
                                  std::uint32_t* handle, char* reason, std::size_t reason_size)
{
    if (binding == nullptr || name == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    std::size_t length = 0;
    while (name[length] != 0) {
        if (++length >= TARN_PKTDRV_NAME_SIZE) {
            return TARN_E_INVALID_ARGUMENTS;
        }
    }
    TARN_PKTDRV_ADAPTER* adapter = adapter_new(binding, receive, context);
    if (adapter == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    std::memcpy(adapter->name, name, length * sizeof(char16_t));
    return open_adapter(binding, adapter, TARN_PKTDRV_NAME_WIDE, handle, reason, reason_size);
}

TARN_RESULT pktdrv_close_adapter(TARN_PKTDRV* binding, std::uint32_t handle)
{
    TarnCriticalSectionGuard guard(binding->lock);
    for (TARN_PKTDRV_ADAPTER** link = &binding->adapters; link_of(*link) != nullptr;
         link = &(*link)->next) {
        TARN_PKTDRV_ADAPTER* adapter = link_of(*link);
        if (adapter->handle == handle) {
            set_link(*link, adapter->next);
            binding->exports->close_adapter(binding->context, adapter->handle);
            wait_for_calls(binding); // a send or receive may still read the record
            std::free(adapter);
            return TARN_S_OK;
        }
    }
    return TARN_E_INVALID_ARGUMENTS;
}

TARN_RESULT pktdrv_get_buffer(TARN_PKTDRV* binding, std::uint32_t handle,
                              TARN_FRAME_BUFFER** buffer, std::uint32_t flags)
{
    const auto result = static_cast<TARN_RESULT>(binding->exports->get_buffer(
        binding->context, static_cast<TARN_PKTDRV_ADAPTER_HANDLE>(handle), buffer));
    if (result == TARN_S_OK) {
        (*buffer)->flags |= flags;
    }
    return result;
}

TARN_RESULT pktdrv_release_buffers(TARN_PKTDRV* binding, std::uint32_t, TARN_FRAME_BUFFER* chain)
{
    TARN_RESULT result = TARN_S_OK;
    while (chain != nullptr) {
        TARN_FRAME_BUFFER* next = chain->next;
        chain->next = nullptr;
        if (TARN_FAILED(static_cast<TARN_RESULT>(
                binding->exports->release_buffer(binding->context, chain)))) {
            result = TARN_E_BUSY;
        }
        chain = next;
    }
    return result;
}

// Send and receive take no lock (the driver's entries may run concurrently): they find the
// record between enter_call and leave_call and count atomically.
TARN_RESULT pktdrv_send(TARN_PKTDRV* binding, std::uint32_t handle, TARN_FRAME_BUFFER* chain)
{
    enter_call(binding);
    TARN_PKTDRV_ADAPTER* adapter = find_adapter(binding, handle);
    if (adapter == nullptr) {
        leave_call(binding);
        return TARN_E_ADAPTER_NOT_FOUND;
    }
    // Taken before the send: a sent chain is the driver's.
    const std::uint32_t length = pktdrv_chain_length(chain);
    const auto result =
        static_cast<TARN_RESULT>(binding->exports->send(binding->context, chain, adapter->handle));
    if (TARN_FAILED(result)) {
        count_up(adapter->counters.send_errors, 1);
    } else {
        count_up(adapter->counters.bytes_sent,
                 length < TARN_PKTDRV_MIN_FRAME_LENGTH ? TARN_PKTDRV_MIN_FRAME_LENGTH : length);
        count_up(adapter->counters.frames_sent, 1);
    }
    leave_call(binding);
    return result;
}

TARN_RESULT pktdrv_receive(TARN_PKTDRV* binding, std::uint32_t handle, TARN_FRAME_BUFFER** chain)
{
    enter_call(binding);
    TARN_PKTDRV_ADAPTER* adapter = find_adapter(binding, handle);
    if (adapter == nullptr) {
        leave_call(binding);
        return TARN_S_OK;
    }
    TARN_FRAME_BUFFER* received = nullptr;
    const auto result = static_cast<TARN_RESULT>(
        binding->exports->receive(binding->context, &received, adapter->handle));
    if (TARN_FAILED(result)) {
        count_up(adapter->counters.receive_errors, 1);
        leave_call(binding);
        return result;
    }
    if (received != nullptr) {
        count_up(adapter->counters.bytes_received, pktdrv_chain_length(received));
        count_up(adapter->counters.frames_received, 1);
    }
    leave_call(binding);
    *chain = received;
    return result;
}

TARN_RESULT pktdrv_get_adapter_list_w(TARN_PKTDRV* binding, char16_t* buffer, std::uint32_t* size,
                                      std::uint32_t* count)
{
    auto driver_count = static_cast<std::uint16_t>(*count);
    const auto result = static_cast<TARN_RESULT>(
        binding->exports->get_adapter_list(binding->context, buffer, size, &driver_count));
    *count = driver_count;
    return result;
}

// The driver writes UTF-16 into a work buffer of twice the caller's size; each name becomes
// UTF-8. A name that widens beyond the caller's buffer makes the whole answer 0x8027 with the
// size needed, so that no name is ever cut.
TARN_RESULT pktdrv_get_adapter_list(TARN_PKTDRV* binding, char* buffer, std::uint32_t* size,
                                    std::uint32_t* count)
{
    const std::uint32_t room = *size;
    std::uint32_t work_size = room * 2;
    auto* work = static_cast<char16_t*>(std::calloc(work_size / 2 + 1, sizeof(char16_t)));
    if (work == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    std::uint16_t driver_count = 0;
    TARN_RESULT result = static_cast<TARN_RESULT>(
        binding->exports->get_adapter_list(binding->context, work, &work_size, &driver_count));
    if (TARN_FAILED(result)) {
        // The UTF-16 size needed; its UTF-8 form needs at most as many bytes for the names the
        // drivers give (ASCII interface names and paths) and is asked again with it.
        *size = work_size;
    } else {
        const char16_t* next = work;
        const char16_t* end = work + work_size / 2;
        std::size_t used = 0;
        for (std::uint16_t i = 0; i < driver_count; ++i) {
            used += narrow_name(next, end, buffer + used, used < room ? room - used : 0, &next);
        }
        *size = static_cast<std::uint32_t>(used);
        if (used > room) {
            result = TARN_E_BUFFER_LIMIT;
        }
    }
    *count = driver_count;
    std::free(work);
    return result;
}

TARN_RESULT pktdrv_call6(TARN_PKTDRV* binding, std::uint32_t handle, std::uint32_t code,
                         const void* input, std::uint32_t input_size, void* output,
                         std::uint32_t* output_size)
{
    TarnCriticalSectionGuard guard(binding->lock);
    binding->exports->control(binding->context, static_cast<TARN_PKTDRV_ADAPTER_HANDLE>(handle),
                              code, input, input_size, output, output_size);
    return TARN_S_OK;
}

TARN_RESULT pktdrv_call5(TARN_PKTDRV* binding, std::int32_t adapter, std::uint32_t a,
                         std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    TarnCriticalSectionGuard guard(binding->lock);
    binding->exports->wait(binding->context, adapter, a, b, c, d);
    return TARN_S_OK;
}

TARN_RESULT pktdrv_get_adapter_counters(TARN_PKTDRV* binding, std::uint32_t handle,
                                        TARN_PKTDRV_COUNTERS* counters)
{
    if (counters == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TarnCriticalSectionGuard guard(binding->lock);
    TARN_PKTDRV_ADAPTER* adapter = find_adapter(binding, handle);
    if (adapter == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Send, receive and the receive callback count beside the lock.
    TARN_PKTDRV_COUNTERS& live = adapter->counters;
    counters->reserved0 = live.reserved0;
    counters->frames_sent = count_of(live.frames_sent);
    counters->bytes_sent = count_of(live.bytes_sent);
    counters->send_errors = count_of(live.send_errors);
    std::memcpy(counters->reserved, live.reserved, sizeof(live.reserved));
    counters->frames_received = count_of(live.frames_received);
    counters->bytes_received = count_of(live.bytes_received);
    counters->receive_errors = count_of(live.receive_errors);
    return TARN_S_OK;
}

TARN_RESULT pktdrv_reset_adapter_counters(TARN_PKTDRV* binding, std::uint32_t handle)
{
    TarnCriticalSectionGuard guard(binding->lock);
    TARN_PKTDRV_ADAPTER* adapter = find_adapter(binding, handle);
    if (adapter == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The fields counted beside the lock are set as they are counted.
    TARN_PKTDRV_COUNTERS& live = adapter->counters;
    live.reserved0 = 0;
    for (std::uint32_t& word : live.reserved) {
        word = 0;
    }
    for (std::uint32_t* counted : {&live.frames_received, &live.bytes_received,
                                   &live.receive_errors, &live.frames_sent, &live.bytes_sent,
                                   &live.send_errors}) {
        std::atomic_ref<std::uint32_t>(*counted).store(0, std::memory_order_relaxed);
    }
    return TARN_S_OK;
}

TARN_RESULT pktdrv_is_adapter_open(TARN_PKTDRV* binding, std::uint32_t handle, std::uint8_t* open)
{
    if (open == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TarnCriticalSectionGuard guard(binding->lock);
    if (find_adapter(binding, handle) == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *open = 1;
    return TARN_S_OK;
}
