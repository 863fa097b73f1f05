// Segment scanner (module 0x3E): its EEPROM services over lists of slaves (the memory services
// are segmentscanner_memory.cpp), each slave one EEPROM
// request (SVC_EEPROM_RUN_REQUEST), all in flight at once on a private sync queue that the
// calling thread runs until the last one has completed.
#include "slaves/segmentscanner/segmentscanner.h"

#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/connection/connection_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/threads/threads_services.h"
#include "slaves/eeprom/eeprom_services.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <iterator>

namespace {

// Records the scanner's services with the registrar and carries out the EEPROM ones. The reads,
// writes and checksum update check their arguments and end in run_list, which starts the requests,
// collects their completions and folds the results per slave into one. The SII content call goes
// back through the read-by-position service instead. Nothing is kept between calls: the arrays and
// the queue belong to a single call. The module entry has to record the tables before the open
// hook can run, and that hook may withdraw services again.
TARN_RESULT on_open(TARN_ENV* env, void* context);
TARN_RESULT read_by_position(TARN_ENV* env, void* context, std::uint16_t count,
                             const std::uint16_t* positions, std::uint16_t offset,
                             std::uint16_t length, std::uint8_t* buffer);
// The services by station address and the writes, which check their pointers first.
template <std::uint32_t Kind, typename Data>
TARN_RESULT checked_list(TARN_ENV* env, void* context, std::uint16_t count,
                         const std::uint16_t* slaves, std::uint16_t offset, std::uint16_t length,
                         Data* buffer);
TARN_RESULT update_checksum(TARN_ENV* env, void* context, std::uint16_t count,
                            const std::uint16_t* positions);
TARN_RESULT get_sii_content(TARN_ENV* env, void* context, std::uint16_t count,
                            const std::uint16_t* positions, std::uint8_t* buffer);

// The first entry hooks the master's open event, the others implement services. The checked_list
// entries differ only in the request kind and in whether the data is const. A new service that
// waits through run_list also has to be named in on_open.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_MASTER_EVT_OPEN, on_open>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SEGMENTSCANNER_READ_EEPROM_BY_POSITION, read_by_position>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SEGMENTSCANNER_READ_EEPROM_BY_FIXED_ADDRESS,
                        checked_list<TARN_EEPROM_READ_BY_STATION, std::uint8_t>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SEGMENTSCANNER_WRITE_EEPROM_BY_POSITION,
                        checked_list<TARN_EEPROM_WRITE_BY_POSITION, const std::uint8_t>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SEGMENTSCANNER_WRITE_EEPROM_BY_FIXED_ADDRESS,
                        checked_list<TARN_EEPROM_WRITE_BY_STATION, const std::uint8_t>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SEGMENTSCANNER_UPDATE_EEPROM_CHECKSUM, update_checksum>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_SEGMENTSCANNER_GET_SII_CONTENT, get_sii_content>(
        TARN_ENV_KIND_MASTER),
};

constexpr std::uint32_t kPolledPlatform = 3;
constexpr std::uint32_t kForever = 0xFFFFFFFFu;
// Bytes per slave in get_sii_content, whose buffer must hold count times as many: 3 slaves need
// 384.
constexpr std::uint16_t kSiiContentBytes = 128;
constexpr std::uint16_t kChecksumBytes = 14; // words 0 to 6

// On the polled platform no thread of the library would answer the waits of the list services:
// they are taken out, and their calls answer 0x8004.
TARN_RESULT on_open(TARN_ENV* env, void*)
{
    std::uint32_t kind = 0;
    // A failed query counts as not polled, so the services stay declared.
    if (TARN_SUCCEEDED(service_call_upward(env, SVC_THREADS_GET_PLATFORM_KIND, &kind)) &&
        kind == kPolledPlatform) {
        // The list also names services that segmentscanner_memory.cpp records. The SII content
        // service is not in it but depends on the read by position, which is. The slave count is
        // absent too: it tests for polling itself and answers TARN_E_NOT_IMPLEMENTED.
        for (const TARN_SERVICE_ID id :
             {SVC_SEGMENTSCANNER_READ_EEPROM_BY_POSITION.id,
              SVC_SEGMENTSCANNER_READ_EEPROM_BY_FIXED_ADDRESS.id,
              SVC_SEGMENTSCANNER_WRITE_EEPROM_BY_POSITION.id,
              SVC_SEGMENTSCANNER_WRITE_EEPROM_BY_FIXED_ADDRESS.id,
              SVC_SEGMENTSCANNER_UPDATE_EEPROM_CHECKSUM.id,
              SVC_SEGMENTSCANNER_READ_MEMORY_BY_POSITION.id,
              SVC_SEGMENTSCANNER_WRITE_MEMORY_BY_POSITION.id, SVC_SEGMENTSCANNER_GET_DL_STATUS.id,
              SVC_SEGMENTSCANNER_GET_DL_STATUS_BY_FIXED_ADDRESS.id,
              SVC_SEGMENTSCANNER_GET_DL_INFO.id,
              SVC_SEGMENTSCANNER_GET_DL_INFO_BY_FIXED_ADDRESS.id}) {
            env_undeclare_service(env, id);
        }
    }
    return TARN_S_OK;
}

// One EEPROM request per slave, all in flight together; waits for every one of them.
TARN_RESULT run_list(TARN_ENV* env, std::uint32_t kind, std::uint16_t count,
                     const std::uint16_t* slaves, std::uint16_t offset, std::uint16_t length,
                     std::uint8_t* buffer)
{
    // A failed query is reported as not connected, whatever its own error was.
    std::uint8_t connected = 0;
    if (TARN_FAILED(service_call(env, SVC_MASTER_IS_CONNECTED, &connected)) || connected == 0) {
        return TARN_E_NOT_CONNECTED;
    }
    // Both arrays are indexed by the place in the list, which ties a completion to its slave's
    // result. A null request means that nothing is in flight for that place.
    auto** requests = static_cast<TARN_ASYNC_REQUEST**>(
        env_alloc_zeroed(env, sizeof(TARN_ASYNC_REQUEST*) * count));
    auto* results = static_cast<TARN_RESULT*>(env_alloc_zeroed(env, sizeof(TARN_RESULT) * count));
    TARN_SYNC_QUEUE* queue = nullptr;
    TARN_RESULT result = requests != nullptr && results != nullptr ? TARN_S_OK : TARN_E_NO_MEMORY;
    if (TARN_SUCCEEDED(result)) {
        // A quarter more than the number of slaves, but at least 50: 100 slaves give 125, while 20
        // give 25 and so 50.
        const std::uint32_t capacity = std::max<std::uint32_t>(count + count / 4u, 50u);
        result = service_call(env, SVC_SYNCQUEUE_CREATE, capacity, &queue);
    }
    if (TARN_FAILED(result)) {
        env_free(env, requests);
        env_free(env, results);
        return result;
    }
    std::uint32_t pending = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        // Slave i owns the bytes from i * length: with length 16 the third slave starts at byte
        // 32. The size_t keeps the product out of int arithmetic, which large counts and lengths
        // would overflow. The checksum update has no buffer, so its parts are null.
        std::uint8_t* part = buffer != nullptr ? buffer + std::size_t{i} * length : nullptr;
        results[i] = service_call(env, SVC_EEPROM_RUN_REQUEST, kind, slaves[i],
                                  std::uint32_t{offset}, std::uint32_t{length}, part, queue,
                                  &requests[i]);
        // Only a pending request is waited for. Any other answer is already final in results[i],
        // and counting it would leave the loop below waiting for a completion that does not come.
        // A slave that fails here does not stop the next ones from being started.
        if (results[i] == TARN_S_PENDING) {
            ++pending;
        } else {
            requests[i] = nullptr;
        }
    }
    TARN_RESULT waited = TARN_S_OK;
    while (pending > 0) {
        std::uintptr_t word = 0;
        waited = service_call(env, SVC_SYNCQUEUE_PROCESS, queue, kForever, &word,
                              static_cast<std::uint32_t*>(nullptr));
        if (TARN_FAILED(waited)) {
            break;
        }
        // The word from the queue is the address of the completed request. A word that matches no
        // entry changes nothing, and the loop goes on waiting.
        for (std::uint16_t i = 0; i < count; ++i) {
            if (requests[i] != nullptr && reinterpret_cast<std::uintptr_t>(requests[i]) == word) {
                asyncreq_get_result(requests[i], &results[i]);
                // Firing the completion destroys the request.
                asyncreq_fire_completion(env, requests[i]);
                // Clearing the entry keeps the destroyed request from being compared or used
                // again.
                requests[i] = nullptr;
                --pending;
                break;
            }
        }
    }
    result = TARN_FAILED(waited) ? waited : TARN_S_OK;
    // The first failure in list order wins, not the first in time: success, error A, error B
    // returns A. The caller is not told which slave failed, and the others have been attempted all
    // the same.
    for (std::uint16_t i = 0; i < count && TARN_SUCCEEDED(result); ++i) {
        if (TARN_FAILED(results[i])) {
            result = results[i];
        }
    }
    service_call(env, SVC_SYNCQUEUE_RELEASE, queue);
    env_free(env, requests);
    env_free(env, results);
    return result;
}

TARN_RESULT read_by_position(TARN_ENV* env, void*, std::uint16_t count,
                             const std::uint16_t* positions, std::uint16_t offset,
                             std::uint16_t length, std::uint8_t* buffer)
{
    // The count is judged before the pointers, so a count of 0 with a null buffer gives
    // TARN_E_INVALID_ARGUMENTS. checked_list tests the other way round and gives
    // TARN_E_INVALID_POINTER.
    if (count == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (positions == nullptr || buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return run_list(env, TARN_EEPROM_READ_BY_POSITION, count, positions, offset, length, buffer);
}

template <std::uint32_t Kind, typename Data>
TARN_RESULT checked_list(TARN_ENV* env, void*, std::uint16_t count, const std::uint16_t* slaves,
                         std::uint16_t offset, std::uint16_t length, Data* buffer)
{
    if (slaves == nullptr || buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (count == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // A write request only reads the data it is given.
    return run_list(env, Kind, count, slaves, offset, length, const_cast<std::uint8_t*>(buffer));
}

TARN_RESULT update_checksum(TARN_ENV* env, void*, std::uint16_t count,
                            const std::uint16_t* positions)
{
    // Unlike in the other services, a null list counts as an invalid argument here, not as an
    // invalid pointer.
    if (count == 0 || positions == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return run_list(env, TARN_EEPROM_CHECKSUM_BY_POSITION, count, positions, 0,
                    kChecksumBytes, nullptr);
}

TARN_RESULT get_sii_content(TARN_ENV* env, void*, std::uint16_t count,
                            const std::uint16_t* positions, std::uint8_t* buffer)
{
    if (positions == nullptr || buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // This goes through the service, not the function, so it fails too once on_open has withdrawn
    // the read. A count of 0 passes the check above and is refused there.
    return service_call(env, SVC_SEGMENTSCANNER_READ_EEPROM_BY_POSITION, count, positions,
                        std::uint16_t{0}, kSiiContentBytes, buffer);
}

} // namespace

TARN_RESULT segmentscanner_module_entry(TARN_ENV* env, void*)
{
    // The first table that fails ends the entry with its error; tables recorded before it are not
    // taken back here.
    TARN_RESULT result = registrar_record_table(env, TARN_MODULE_SEGMENTSCANNER, kRegistrations,
                                                std::size(kRegistrations));
    if (TARN_SUCCEEDED(result)) {
        result = segmentscanner_memory_record(env);
    }
    if (TARN_SUCCEEDED(result)) {
        result = segmentscanner_records_record(env);
    }
    return result;
}
