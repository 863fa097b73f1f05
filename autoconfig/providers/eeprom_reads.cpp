// The providers' SII reads on the run's queue.
#include "autoconfig/providers/eeprom_reads.h"

#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "slaves/eeprom/eeprom_services.h"

namespace {

// Carries one EEPROM read from creation to release, with the caller's record holding its two
// request pointers in between. autoconf_read_start creates the request, sets these flags, executes
// it on the queue and appends the step task to the completion. That task calls autoconf_read_take
// for the result and bytes, and autoconf_read_release then destroys the request. The record must
// stay in place until the step has run.
constexpr std::uint32_t kReadFlags =
    TARN_EEPROM_IGNORE_PDI | TARN_EEPROM_IGNORE_CHECKSUM | TARN_EEPROM_IGNORE_LOADING;

TARN_RESULT release_self(TARN_ENV* env, std::uintptr_t request)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(request));
}

} // namespace

TARN_RESULT autoconf_read_start(TARN_ENV* env, TARN_SYNC_QUEUE* queue, TARN_AUTOCONF_READ* read,
                                std::uint16_t position, std::uint32_t offset, std::uint32_t length,
                                const TARN_TASK_DESC* step, std::uintptr_t argument)
{
    // The stages run only while the previous one succeeded. If setting the flags or executing
    // fails, the new request stays in the record for autoconf_read_release to destroy.
    TARN_RESULT result = service_call(env, SVC_EEPROM_READ_BY_POSITION_CREATE, position, offset,
                                      length, &read->request, static_cast<TARN_HANDLE*>(nullptr));
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EEPROM_SET_FLAGS, read->request, kReadFlags);
    }
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call(env, SVC_EEPROM_EXECUTE_REQUEST, read->request, queue, &read->completion);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, read->completion, step, argument);
        if (TARN_FAILED(result)) {
            // The read runs on without anyone to take it: the request goes with the master.
            read->request = nullptr;
        }
    }
    return result;
}

TARN_RESULT autoconf_read_take(TARN_ENV* env, TARN_AUTOCONF_READ* read, void* buffer,
                               std::uint32_t* length)
{
    TARN_RESULT result = TARN_S_OK;
    // The result is fetched before the completion is fired; completion is not touched after that.
    asyncreq_get_result(read->completion, &result);
    asyncreq_fire_completion(env, read->completion);
    std::uint32_t status = TARN_S_OK;
    // A read can complete successfully and still have a failed request status, so that status
    // replaces the result before any data is fetched.
    if (TARN_SUCCEEDED(result) &&
        TARN_SUCCEEDED(service_call(env, SVC_EEPROM_GET_REQUEST_STATUS, read->request, &status))) {
        result = status;
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EEPROM_GET_DATA, read->request, buffer, length);
    }
    return result;
}

void autoconf_read_release(TARN_ENV* env, TARN_AUTOCONF_READ* read)
{
    if (read->request != nullptr) {
        service_call(env, SVC_EEPROM_DESTROY_REQUEST, read->request);
        // The null makes a second release do nothing.
        read->request = nullptr;
    }
}

TARN_RESULT autoconf_wait_request(TARN_ENV* env, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request)
{
    TARN_ASYNC_REQUEST* made = nullptr;
    const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &made);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The request is its own callback argument, so release_self gives back exactly this one.
    asyncreq_set_completion(made, release_self, reinterpret_cast<std::uintptr_t>(made), request);
    return TARN_S_OK;
}
