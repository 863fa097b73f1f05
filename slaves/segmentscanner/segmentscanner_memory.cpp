// Segment scanner (module 0x3E): its memory services over lists of slaves. A list access builds
// one datagram per slave, holds the frame scheduler so that all of them leave together, and runs
// a private queue in the calling thread until every datagram has come back; the slave count
// reads the topology's variables once the master's status is fresh.
#include "core/registrar/registrar.h"
#include "master/connection/connection_services.h"
#include "master/status/masterstatus_services.h"
#include "process/delivery/pidelivery_services.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/taskqueue.h"
#include "slaves/segmentscanner/segmentscanner.h"
#include "tarn/tarn_pivars.h"
#include "tarn/tarn_result.h"
#include "transport/commands/commands_services.h"
#include "transport/router/router_services.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

TARN_RESULT read_memory(TARN_ENV* env, void* context, std::uint16_t count,
                        const std::uint16_t* list, std::uint16_t offset, std::uint16_t length,
                        void* buffer);
TARN_RESULT write_memory(TARN_ENV* env, void* context, std::uint16_t count,
                         const std::uint16_t* list, std::uint16_t offset, std::uint16_t length,
                         const void* buffer);
template <std::uint32_t Kind, std::uint16_t Offset, std::uint16_t Length>
TARN_RESULT read_registers(TARN_ENV* env, void* context, std::uint16_t count,
                           const std::uint16_t* list, void* buffer);
TARN_RESULT get_slave_count(TARN_ENV* env, void* context, std::uint16_t* count);
TARN_RESULT memory_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                        std::uintptr_t argument);

// Kind words of the accesses: memory (0x10000000), read 0x100 or write 0x200, by position 0x1000
// or by station address 0x2000, the command code in the low byte.
constexpr std::uint32_t kMemory = 0x10000000u;
constexpr std::uint32_t kRead = 0x100;
constexpr std::uint32_t kWrite = 0x200;
constexpr std::uint32_t kByPosition = 0x1000;
constexpr std::uint32_t kByAddress = 0x2000;
constexpr std::uint32_t kAprd = kMemory | kByPosition | kRead | 1;
constexpr std::uint32_t kApwr = kMemory | kByPosition | kWrite | 2;
constexpr std::uint32_t kFprd = kMemory | kByAddress | kRead | 4;

constexpr std::uint16_t kDlInfo = 0x0000;
constexpr std::uint16_t kDlInfoLength = 10;
constexpr std::uint16_t kDlStatus = 0x0110;
constexpr std::uint16_t kDlStatusLength = 2;
constexpr std::uint16_t kSkipped = 0xFFFF;
constexpr std::uint32_t kMaxLength = 1486;
constexpr std::uint32_t kPiWrite = 1; // a process-image request's write flag

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_SEGMENTSCANNER_READ_MEMORY_BY_POSITION, read_memory>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SEGMENTSCANNER_WRITE_MEMORY_BY_POSITION, write_memory>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SEGMENTSCANNER_GET_DL_STATUS,
                        read_registers<kAprd, kDlStatus, kDlStatusLength>>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SEGMENTSCANNER_GET_DL_STATUS_BY_FIXED_ADDRESS,
                        read_registers<kFprd, kDlStatus, kDlStatusLength>>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SEGMENTSCANNER_GET_DL_INFO,
                        read_registers<kAprd, kDlInfo, kDlInfoLength>>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SEGMENTSCANNER_GET_DL_INFO_BY_FIXED_ADDRESS,
                        read_registers<kFprd, kDlInfo, kDlInfoLength>>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SEGMENTSCANNER_GET_SLAVE_COUNT, get_slave_count>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SEGMENTSCANNER_MEMORY_DONE, memory_done>(TARN_ENV_KIND_MASTER),
};

// Runs on the call's private queue, in the calling thread.
constexpr TARN_TASK_DESC kMemoryDoneDesc = {0xFFFF0000u, TARN_TASK_PRIORITY_NORMAL, 0,
                                            SVC_SEGMENTSCANNER_MEMORY_DONE.id};

// One slave of a list access.
struct SlaveAccess {
    TARN_COMMAND* command;
    TARN_ASYNC_REQUEST* transfer;
    TARN_RESULT result;
    std::uint16_t wkc;
    std::uint8_t pending; // its datagram is on the way
};

TARN_RESULT connected(TARN_ENV* env)
{
    std::uint8_t is = 0;
    const TARN_RESULT result = service_call(env, SVC_MASTER_IS_CONNECTED, &is);
    return TARN_SUCCEEDED(result) && is != 0 ? TARN_S_OK : TARN_E_NOT_CONNECTED;
}

// The datagram of slave i: false when it is skipped.
bool build(TARN_ENV* env, std::uint32_t kind, std::uint16_t entry, std::uint16_t offset,
           std::uint16_t length, std::uint8_t* data, SlaveAccess* slave)
{
    std::uint32_t address = std::uint32_t{offset} << 16;
    if ((kind & kByPosition) != 0) {
        if (entry == kSkipped) {
            return false;
        }
        address |= static_cast<std::uint16_t>(0u - entry);
    } else {
        address |= entry;
    }
    if (length > kMaxLength) {
        slave->result = TARN_E_INVALID_ARGUMENTS;
        return false;
    }
    slave->result = segmentscanner_make_command(env, kind, address, length, data, &slave->wkc,
                                                &slave->command);
    return TARN_SUCCEEDED(slave->result);
}

// The list access of every memory service: one datagram per slave, all released to the
// scheduler together, waited for on a private queue.
TARN_RESULT run_memory(TARN_ENV* env, std::uint32_t kind, std::uint16_t count,
                       const std::uint16_t* list, std::uint16_t offset, std::uint16_t length,
                       std::uint8_t* buffer)
{
    if (TARN_FAILED(connected(env))) {
        return TARN_E_NOT_CONNECTED;
    }
    auto* slaves = static_cast<SlaveAccess*>(env_alloc_zeroed(env, sizeof(SlaveAccess) * count));
    if (slaves == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // A read lands in an area of its own first: a slave that does not answer leaves the caller's
    // bytes as they were.
    const bool reads = (kind & kRead) != 0;
    std::uint8_t* landing = buffer;
    if (reads) {
        landing = static_cast<std::uint8_t*>(
            env_alloc_zeroed(env, std::max<std::size_t>(std::size_t{count} * length, 1)));
        if (landing == nullptr) {
            env_free(env, slaves);
            return TARN_E_NO_MEMORY;
        }
    }
    TARN_SYNC_QUEUE* queue = nullptr;
    const std::uint32_t capacity = std::max<std::uint32_t>(count + count / 4u, 50u);
    TARN_RESULT result = service_call_upward(env, SVC_SYNCQUEUE_CREATE, capacity, &queue);
    if (TARN_FAILED(result)) {
        if (reads) {
            env_free(env, landing);
        }
        env_free(env, slaves);
        return result;
    }
    for (std::uint16_t i = 0; i < count; ++i) {
        build(env, kind, list[i], offset, length, landing + std::size_t{i} * length, &slaves[i]);
    }
    std::uint32_t pending = 0;
    service_call(env, SVC_SCHEDULER_HOLD);
    for (std::uint16_t i = 0; i < count; ++i) {
        SlaveAccess& slave = slaves[i];
        if (slave.command == nullptr) {
            continue;
        }
        TARN_SYNC_QUEUE* on = queue;
        slave.result = service_call(env, SVC_SCHEDULER_QUEUE_EX, static_cast<void*>(slave.command),
                                    &on, &slave.transfer);
        if (TARN_SUCCEEDED(slave.result)) {
            slave.result = service_call(env, SVC_ASYNCREQ_ADD_TASK, slave.transfer,
                                        &kMemoryDoneDesc, reinterpret_cast<std::uintptr_t>(&slave));
            if (TARN_FAILED(slave.result)) {
                // Without its continuation nobody would hear of it: it ends here, aborted.
                service_call(env, SVC_SCHEDULER_TRANSFER_ABORT, slave.transfer, slave.result);
                continue;
            }
            slave.pending = 1;
            ++pending;
        } else {
            slave.transfer = nullptr;
        }
    }
    service_call(env, SVC_SCHEDULER_RELEASE);
    // Every datagram comes back or expires in the scheduler; a failed run is repeated.
    std::uint32_t failed_runs = 0;
    while (pending != 0) {
        std::uintptr_t word = 0;
        const TARN_RESULT ran = service_call_upward(env, SVC_SYNCQUEUE_PROCESS, queue, 0xFFFFFFFFu,
                                                    &word, static_cast<std::uint32_t*>(nullptr));
        if (TARN_FAILED(ran) && ran != TARN_E_CALL_TIMEOUT && ++failed_runs > 1000) {
            result = ran;
            break;
        }
        pending = 0;
        for (std::uint16_t i = 0; i < count; ++i) {
            pending += slaves[i].pending;
        }
    }
    TARN_RESULT first_error = TARN_S_OK;
    bool missing = false;
    for (std::uint16_t i = 0; i < count; ++i) {
        SlaveAccess& slave = slaves[i];
        if (slave.transfer != nullptr && slave.pending == 0 &&
            TARN_FAILED(service_call(env, SVC_ASYNCREQ_FIRE, slave.transfer))) {
            service_call(env, SVC_SCHEDULER_TRANSFER_FREE, slave.transfer);
        }
        if (slave.command != nullptr && slave.pending == 0) {
            service_call(env, SVC_SCHEDULER_COMMAND_FREE, slave.command);
        }
        if (reads && slave.command != nullptr && slave.pending == 0 &&
            TARN_SUCCEEDED(slave.result)) {
            std::memcpy(buffer + std::size_t{i} * length, landing + std::size_t{i} * length,
                        length);
        }
        if (slave.result == TARN_E_INVALID_WKC) {
            missing = true;
        } else if (TARN_FAILED(slave.result) && TARN_SUCCEEDED(first_error)) {
            first_error = slave.result;
        }
    }
    if (pending == 0) {
        service_call_upward(env, SVC_SYNCQUEUE_RELEASE, queue);
        env_free(env, slaves);
        if (reads) {
            env_free(env, landing);
        }
    }
    // A queue that failed for good leaves the datagrams still on their way where they are:
    // their records cannot be given back under them.
    if (TARN_FAILED(result)) {
        return result;
    }
    if (TARN_FAILED(first_error)) {
        return first_error;
    }
    return missing ? TARN_RESULT{TARN_E_INVALID_WKC} : TARN_RESULT{TARN_S_OK};
}

TARN_RESULT memory_done(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t argument)
{
    auto* slave = reinterpret_cast<SlaveAccess*>(argument);
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(slave->transfer, &result);
    if (TARN_SUCCEEDED(result) && slave->wkc == 0) {
        result = TARN_E_INVALID_WKC;
    }
    slave->result = result;
    slave->pending = 0;
    return TARN_S_OK;
}

TARN_RESULT read_memory(TARN_ENV* env, void*, std::uint16_t count, const std::uint16_t* list,
                        std::uint16_t offset, std::uint16_t length, void* buffer)
{
    if (count == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (list == nullptr || buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return run_memory(env, kAprd, count, list, offset, length, static_cast<std::uint8_t*>(buffer));
}

TARN_RESULT write_memory(TARN_ENV* env, void*, std::uint16_t count, const std::uint16_t* list,
                         std::uint16_t offset, std::uint16_t length, const void* buffer)
{
    if (list == nullptr || buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (count == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The scheduler only reads a write's data.
    return run_memory(env, kApwr, count, list, offset, length,
                      const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(buffer)));
}

template <std::uint32_t Kind, std::uint16_t Offset, std::uint16_t Length>
TARN_RESULT read_registers(TARN_ENV* env, void*, std::uint16_t count, const std::uint16_t* list,
                           void* buffer)
{
    if (count == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (list == nullptr || buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return run_memory(env, Kind, count, list, Offset, Length, static_cast<std::uint8_t*>(buffer));
}

// The master's status, brought up to date from RT within a bound: the refresh reports the
// master environment on the queue once it has completed.
TARN_RESULT fresh_status(TARN_ENV* env, TARN_SYNC_QUEUE* queue)
{
    // On the polled platform nothing would run RT while this thread waits: the master's copy
    // is taken as it stands.
    TARN_RESULT result = taskqueue_is_polled()
                             ? TARN_RESULT{TARN_S_OK}
                             : service_call(env, SVC_MASTERSTATUS_REFRESH, queue);
    if (result == TARN_S_PENDING) {
        result = service_call_upward(
            env, SVC_SYNCQUEUE_WAIT, queue, TARN_SEGMENTSCANNER_STATUS_WAIT_MS,
            reinterpret_cast<std::uintptr_t>(env), static_cast<std::uint32_t*>(nullptr));
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint32_t status = 0;
    TARN_RESULT stored = TARN_S_OK;
    result = service_call(env, SVC_MASTERSTATUS_PEEK, &status, &stored);
    return TARN_FAILED(result) ? result : TARN_FAILED(stored) ? stored : TARN_RESULT{TARN_S_OK};
}

// One entry of the count's client: its words and the range it gives by descriptor.
struct CountEntry {
    PiSpecEntry words;
    TARN_PI_VARIABLE_INFO_EX range;
};

// The chains' records of the topology lie this many bits apart.
constexpr std::uint32_t kChainStride = 96;
constexpr std::uint32_t kMasterStarted = 0x400;

struct CountList {
    PiSpecHead head;
    TARN_PI_VARIABLE_SPEC* list; // 3 + entries + 1 words
    CountEntry* entries;         // status, result, one per channel
    std::uint32_t count;
};

void fill_count_entry(CountEntry& e, const char* name, const TARN_PI_VARIABLE_INFO_EX* range,
                      bool listen)
{
    if (range != nullptr) {
        e.range = *range;
    }
    pi_spec_fill_entry(e.words, name, name != nullptr ? nullptr : &e.range, nullptr,
                       TARN_EVT_SEGMENTSCANNER_MAP_VARIABLE, listen);
}

// Runs the queue until the word comes, at most the status wait's bound.
TARN_RESULT await_word(TARN_ENV* env, TARN_SYNC_QUEUE* queue, std::uintptr_t word)
{
    return service_call_upward(env, SVC_SYNCQUEUE_WAIT, queue, TARN_SEGMENTSCANNER_STATUS_WAIT_MS,
                               word, static_cast<std::uint32_t*>(nullptr));
}

// A request of the client's jobs: its result once it has completed, its completion fired.
TARN_RESULT await_request(TARN_ENV* env, TARN_SYNC_QUEUE* queue, TARN_RESULT started,
                          TARN_ASYNC_REQUEST* request)
{
    if (started != TARN_S_PENDING || request == nullptr) {
        return TARN_FAILED(started) ? started : TARN_S_OK;
    }
    TARN_RESULT result = await_word(env, queue, reinterpret_cast<std::uintptr_t>(request));
    if (TARN_SUCCEEDED(result)) {
        asyncreq_get_result(request, &result);
        asyncreq_fire_completion(env, request);
    }
    // A request that did not complete in time stays with its job.
    return result;
}

// Asks for a scan through the topology's control bit.
TARN_RESULT request_scan(TARN_ENV* env)
{
    TARN_PI_VARIABLE_INFO_EX control{};
    TARN_RESULT result =
        service_call(env, SVC_PIVARS_GET_VARIABLE_EX, "Topology.ScanBus.Control", &control);
    if (TARN_FAILED(result)) {
        return result;
    }
    const auto bit = static_cast<std::uint8_t>(1u << (control.bit_offset % 8));
    TARN_ASYNC_REQUEST* slot = nullptr;
    return service_call(env, SVC_PI_REQUEST_WRITE_CREATE_EX, kPiWrite | TARN_PI_AREA_OUTPUTS, 1u,
                        control.bit_offset / 8, static_cast<const void*>(&bit),
                        static_cast<const void*>(&bit), static_cast<TARN_SYNC_QUEUE*>(nullptr),
                        &slot);
}

// Steps 4 to 8 of the count: a reader of the scan's status, result and every chain's count,
// refreshed by an update (cyclic operation runs) or by the scan it asks for; closed again.
TARN_RESULT count_through_client(TARN_ENV* env, TARN_SYNC_QUEUE* queue, std::uint32_t channels,
                                 const TARN_PI_VARIABLE_INFO_EX& chain, std::uint32_t status,
                                 std::uint16_t* count)
{
    CountList l{};
    l.count = 2 + channels;
    l.entries = static_cast<CountEntry*>(env_alloc_zeroed(env, sizeof(CountEntry) * l.count));
    l.list = static_cast<TARN_PI_VARIABLE_SPEC*>(
        env_alloc_zeroed(env, sizeof(TARN_PI_VARIABLE_SPEC) * (l.count + 4)));
    if (l.entries == nullptr || l.list == nullptr) {
        env_free(env, l.entries);
        env_free(env, l.list);
        return TARN_E_NO_MEMORY;
    }
    std::size_t k = pi_spec_fill_head(l.head, l.list, TARN_PI_CLIENT_FLAG_READER,
                                      TARN_ENV_KIND_MASTER, nullptr);
    fill_count_entry(l.entries[0], "Topology.ScanBus.Status", nullptr, true);
    fill_count_entry(l.entries[1], "Topology.ScanBus.Result", nullptr, false);
    for (std::uint32_t c = 0; c < channels; ++c) {
        TARN_PI_VARIABLE_INFO_EX range = chain;
        range.bit_offset = chain.bit_offset + kChainStride * c;
        fill_count_entry(l.entries[2 + c], nullptr, &range, false);
    }
    for (std::uint32_t i = 0; i < l.count; ++i) {
        l.list[k++] = pi_spec_word(l.entries[i].words.list);
    }
    TARN_PI_CLIENT* client = nullptr;
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_RESULT result = service_call(env, SVC_PI_CLIENT_CREATE_FROM_LIST,
                                      static_cast<const TARN_PI_VARIABLE_SPEC*>(l.list), &client,
                                      queue, &request);
    result = await_request(env, queue, result, request);
    TARN_PI_VARIABLE_INFO_EX scan_result{};
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_PIVARS_GET_VARIABLE_EX, "Topology.ScanBus.Result",
                              &scan_result);
    }
    if (TARN_SUCCEEDED(result)) {
        result = (status & kMasterStarted) != 0 ? service_call(env, SVC_PI_CLIENT_UPDATE, client)
                                                 : request_scan(env);
        if (result == TARN_S_PENDING) {
            result = TARN_S_OK;
        }
    }
    if (TARN_SUCCEEDED(result)) {
        result = await_word(env, queue, reinterpret_cast<std::uintptr_t>(client));
    }
    std::uint32_t value = 0;
    if (TARN_SUCCEEDED(result)) {
        const std::uint32_t area = scan_result.direction == TARN_PI_VARIABLE_INPUT
                                       ? TARN_PI_AREA_INPUTS
                                       : TARN_PI_AREA_OUTPUTS;
        result = service_call(env, SVC_PI_CLIENT_GET_VARIABLE, client, area,
                              scan_result.bit_offset, scan_result.bit_size,
                              static_cast<void*>(&value));
    }
    std::uint32_t sum = 0;
    for (std::uint32_t c = 0; c < channels && TARN_SUCCEEDED(result); ++c) {
        const TARN_PI_VARIABLE_INFO_EX& range = l.entries[2 + c].range;
        std::uint32_t slaves = 0;
        result = service_call(env, SVC_PI_CLIENT_GET_VARIABLE, client,
                              range.direction == TARN_PI_VARIABLE_INPUT ? TARN_PI_AREA_INPUTS
                                                                        : TARN_PI_AREA_OUTPUTS,
                              range.bit_offset, range.bit_size, static_cast<void*>(&slaves));
        sum += slaves & 0xFFFF;
    }
    if (client != nullptr) {
        TARN_ASYNC_REQUEST* closing = nullptr;
        const TARN_RESULT closed =
            await_request(env, queue,
                          service_call(env, SVC_PI_CLIENT_CLOSE, client, TARN_ENV_KIND_MASTER,
                                       queue, &closing),
                          closing);
        if (TARN_SUCCEEDED(result)) {
            result = closed;
        }
    }
    env_free(env, l.entries);
    env_free(env, l.list);
    if (TARN_FAILED(result)) {
        return result;
    }
    *count = static_cast<std::uint16_t>(sum);
    return value;
}

TARN_RESULT get_slave_count(TARN_ENV* env, void*, std::uint16_t* count)
{
    if (count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    std::uint32_t channels = 0;
    service_call(env, SVC_ROUTER_GET_CHANNEL_COUNT, &channels);
    TARN_SYNC_QUEUE* queue = nullptr;
    TARN_RESULT result = service_call_upward(env, SVC_SYNCQUEUE_CREATE, 150u, &queue);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = fresh_status(env, queue);
    TARN_PI_VARIABLE_INFO_EX chain{};
    if (TARN_SUCCEEDED(result)) {
        *count = 0;
        result =
            service_call(env, SVC_PIVARS_GET_VARIABLE_EX, "Topology.Chain.0.SlaveCount", &chain);
    }
    if (TARN_SUCCEEDED(result) && taskqueue_is_polled()) {
        // The scan's answer comes through tasks that only the application's own thread runs:
        // waiting for it here would never end.
        result = TARN_E_NOT_IMPLEMENTED;
    }
    if (TARN_SUCCEEDED(result)) {
        std::uint32_t status = 0;
        TARN_RESULT stored = TARN_S_OK;
        service_call(env, SVC_MASTERSTATUS_PEEK, &status, &stored);
        result = count_through_client(env, queue, channels, chain, status, count);
    }
    service_call_upward(env, SVC_SYNCQUEUE_RELEASE, queue);
    return result;
}

} // namespace

TARN_RESULT segmentscanner_make_command(TARN_ENV* env, std::uint32_t kind, std::uint32_t address,
                                        std::uint32_t length, std::uint8_t* data,
                                        std::uint16_t* wkc, TARN_COMMAND** command)
{
    const TARN_RESULT result = service_call(
        env, SVC_SCHEDULER_COMMAND_CREATE, address,
        TARN_COMMAND_TYPE{static_cast<std::uint8_t>(kind & 0xFF)}, length, command);
    if (TARN_FAILED(result)) {
        *command = nullptr;
        return result;
    }
    if ((kind & kWrite) != 0) {
        service_call(env, SVC_SCHEDULER_COMMAND_SET_WRITE_BUFFER, *command,
                     static_cast<const std::uint8_t*>(data));
    } else {
        service_call(env, SVC_SCHEDULER_COMMAND_SET_READ_BUFFER, *command, data);
    }
    service_call(env, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, *command, wkc);
    return result;
}

TARN_RESULT segmentscanner_memory_record(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_SEGMENTSCANNER, kRegistrations,
                                  std::size(kRegistrations));
}
