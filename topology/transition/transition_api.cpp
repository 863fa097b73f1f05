// Transition module: the state requests and reads of the application (master environment,
// under the master lock), the slave unlock, and the exports of tarn/tarn_states.h.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "master/connection/connection_services.h"
#include "master/cyclic/cyclic_services.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn_states.h"
#include "topology/transition/transition.h"

#include <atomic>
#include <cstring>

namespace {

// Turns requests for and reads of a state into one-byte accesses to the process image, and lifts a
// slave's attempts lock through a posted task. An export hands its master handle and a service to
// on_master; the functions behind check the arguments and the configuration before they touch the
// image. The master's bytes lie at offsets kept in the context, while a slave's byte is found by
// looking up a variable named after the slave. A request only stores the wanted state, and no
// transition is carried out here. An unlock has two halves that share a heap record: one posts it,
// the other changes the lock and frees it.
constexpr TARN_TASK_DESC kUnlockDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                        SVC_TRANSITION_UNLOCK_SLAVE.id};
// Both are ORed with a TARN_PI_AREA_ value into the one flags word of a process image request.
constexpr std::uint32_t kRead = 2;
constexpr std::uint32_t kWrite = 1;

// A failed query does not count as "not configured": the active flag then decides alone. Query
// failed and active 1 gives true; query answered 0 and active 1 gives false.
bool configured(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self)
{
    std::uint8_t yes = 0;
    const TARN_RESULT result = service_call(env, SVC_MASTER_IS_CONFIGURED, &yes);
    return (TARN_FAILED(result) || yes != 0) &&
           std::atomic_ref<std::uint8_t>(self->active).load(std::memory_order_acquire) != 0;
}

// The values are compared one by one and are no mask, so 5 or 12 is refused. So is 0, which
// transition_request_slave_state admits by a check of its own.
bool valid_state(std::uint8_t state)
{
    return state == 1 || state == 2 || state == 3 || state == 4 || state == 8;
}

// The offset comes in bits and is divided down to a byte: 1208 reads byte 151. A remainder is
// dropped, so the whole byte that holds the bit is read.
TARN_RESULT read_byte(TARN_ENV* env, std::uint32_t area, std::uint32_t bit_offset,
                      std::uint8_t* value)
{
    TARN_ASYNC_REQUEST* slot = nullptr;
    return service_call(env, SVC_PI_REQUEST_READ_CREATE_EX, kRead | area, 1u, bit_offset / 8,
                        static_cast<void*>(value), static_cast<const void*>(nullptr),
                        static_cast<TARN_SYNC_QUEUE*>(nullptr), &slot);
}

TARN_RESULT write_byte(TARN_ENV* env, std::uint32_t bit_offset, std::uint8_t value)
{
    TARN_ASYNC_REQUEST* slot = nullptr;
    // Every bit of the byte is written. The value and the mask are locals, so the pointers passed
    // on are valid only until this function returns.
    const std::uint8_t mask = 0xFF;
    return service_call(env, SVC_PI_REQUEST_WRITE_CREATE_EX, kWrite | TARN_PI_AREA_OUTPUTS, 1u,
                        bit_offset / 8, static_cast<const void*>(&value),
                        static_cast<const void*>(&mask), static_cast<TARN_SYNC_QUEUE*>(nullptr),
                        &slot);
}

// A variable of a slave's: its name followed by the suffix.
TARN_RESULT slave_variable(TARN_ENV* env, std::uint16_t address, const char* suffix,
                           TARN_PI_VARIABLE_INFO_EX* info)
{
    char name[TARN_PI_VARIABLE_NAME_MAX + 1] = {};
    const std::uint32_t suffix_length = static_cast<std::uint32_t>(std::strlen(suffix));
    // The name may use only what the suffix leaves free, so that the strcat below has room.
    // ".InfoData.State" has 15 characters, which leaves TARN_PI_VARIABLE_NAME_MAX - 14 bytes.
    std::uint32_t length = static_cast<std::uint32_t>(sizeof(name)) - suffix_length;
    TARN_RESULT result = service_call(env, SVC_SLAVE_GET_NAME, address, name, &length);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::strcat(name, suffix);
    return service_call(env, SVC_PIVARS_GET_VARIABLE_EX, static_cast<const char*>(name), info);
}

// Carries an unlock from the caller to the work executor. The poster owns it until the post
// succeeds, the task afterwards. request stays null when the caller wants no completion.
struct UnlockRecord {
    TARN_TRANSITION_CONTEXT* context;
    TARN_ASYNC_REQUEST* request;
    std::uint16_t address;
};

} // namespace

TARN_RESULT transition_request_unlock_slave(TARN_ENV* env, void* context, std::uint16_t address,
                                            std::uint32_t word, TARN_ASYNC_REQUEST** request);

// Writes the master's byte first and, only with disable_slave_follow_state set, the same state
// into each slave's own request. The first slave that fails ends the loop; the bytes written
// before it, the master's included, keep the new state.
TARN_RESULT transition_request_master_state(TARN_ENV* env, void* context, std::uint8_t state)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(context);
    if (!valid_state(state)) {
        transition_raise(env, 0x102D0005, state);
        return TARN_E_INVALID_TRANSITION;
    }
    if (!configured(env, self)) {
        return TARN_E_NOT_CONFIGURED;
    }
    TARN_RESULT result = write_byte(env, self->requested_bit_offset, state);
    if (TARN_FAILED(result) || self->disable_slave_follow_state == 0) {
        return result;
    }
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        TARN_PI_VARIABLE_INFO_EX info{};
        const std::uint16_t address = self->slaves[i].fixed_address;
        result = slave_variable(env, address, ".Control.RequestedState", &info);
        if (TARN_SUCCEEDED(result)) {
            result = write_byte(env, info.bit_offset, state);
        }
        if (TARN_FAILED(result)) {
            return result;
        }
        // The unlock's result is ignored and no completion is asked for: a slave that cannot be
        // unlocked does not fail the state request.
        transition_request_unlock_slave(env, context, address, 0,
                                        static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    return TARN_S_OK;
}

TARN_RESULT transition_get_master_state(TARN_ENV* env, void* context, std::uint8_t* state)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(context);
    if (state == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (!configured(env, self)) {
        return TARN_E_NOT_CONFIGURED;
    }
    return read_byte(env, TARN_PI_AREA_INPUTS, self->current_bit_offset, state);
}

TARN_RESULT transition_get_master_requested_state(TARN_ENV* env, void* context,
                                                  std::uint8_t* state)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(context);
    if (state == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (!configured(env, self)) {
        return TARN_E_NOT_CONFIGURED;
    }
    // The requested state is read back from the outputs, where transition_request_master_state
    // wrote it; the current state comes from the inputs.
    return read_byte(env, TARN_PI_AREA_OUTPUTS, self->requested_bit_offset, state);
}

// The slave is named by its place in the context's list, not by its station address as in an
// unlock. Unlike the master's request, this one posts no unlock.
TARN_RESULT transition_request_slave_state(TARN_ENV* env, void* context, std::uint16_t index,
                                           std::uint8_t state)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(context);
    if (!configured(env, self)) {
        return TARN_E_NOT_CONFIGURED;
    }
    // Must come before the address is fetched, which the error events below need.
    if (index >= self->slave_count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const std::uint16_t address = self->slaves[index].fixed_address;
    if (state != 0 && !valid_state(state)) {
        transition_raise(env, 0x102D0006, address, state);
        return TARN_E_INVALID_ARGUMENTS;
    }
    // State 0 passes only while disable_slave_follow_state is 0. Otherwise it raises the same
    // event as an unknown state but returns a different result.
    if (state == 0 && self->disable_slave_follow_state != 0) {
        transition_raise(env, 0x102D0006, address, 0);
        return TARN_E_TRANSITION_FORBIDDEN;
    }
    TARN_PI_VARIABLE_INFO_EX info{};
    const TARN_RESULT result = slave_variable(env, address, ".Control.RequestedState", &info);
    return TARN_FAILED(result) ? result : write_byte(env, info.bit_offset, state);
}

namespace {

TARN_RESULT read_slave_byte(TARN_ENV* env, TARN_TRANSITION_CONTEXT* self, std::uint16_t index,
                            const char* suffix, std::uint8_t* state)
{
    // The configuration is checked before the arguments, so a null pointer on an unconfigured
    // master yields TARN_E_NOT_CONFIGURED. The master's getters check the pointer first.
    if (!configured(env, self)) {
        return TARN_E_NOT_CONFIGURED;
    }
    if (state == nullptr || index >= self->slave_count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_PI_VARIABLE_INFO_EX info{};
    const TARN_RESULT result =
        slave_variable(env, self->slaves[index].fixed_address, suffix, &info);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The bit offset counts within the variable's own area, so the direction has to choose the
    // area it is applied to.
    return read_byte(env, info.direction == TARN_PI_VARIABLE_INPUT ? TARN_PI_AREA_INPUTS
                                                                   : TARN_PI_AREA_OUTPUTS,
                     info.bit_offset, state);
}

} // namespace

TARN_RESULT transition_get_slave_state(TARN_ENV* env, void* context, std::uint16_t index,
                                       std::uint8_t* state)
{
    return read_slave_byte(env, transition_context(context), index, ".InfoData.State", state);
}

TARN_RESULT transition_get_slave_requested_state(TARN_ENV* env, void* context,
                                                 std::uint16_t index, std::uint8_t* state)
{
    return read_slave_byte(env, transition_context(context), index, ".Control.RequestedState",
                           state);
}

TARN_RESULT transition_get_bus_status(TARN_ENV* env, void* context, std::uint32_t* status)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(context);
    if (status == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (!configured(env, self)) {
        return TARN_E_NOT_CONFIGURED;
    }
    std::uint8_t started = 0;
    // Only a definite "not started" ends the call; when the query itself fails, the read is still
    // tried.
    if (TARN_SUCCEEDED(service_call(env, SVC_MASTER_IS_STARTED, &started)) && started == 0) {
        return TARN_E_NOT_STARTED;
    }
    std::uint8_t bytes[4] = {};
    TARN_ASYNC_REQUEST* slot = nullptr;
    const TARN_RESULT result = service_call(
        env, SVC_PI_REQUEST_READ_CREATE_EX, kRead | TARN_PI_AREA_INPUTS, 4u,
        self->bus_status_bit_offset / 8, static_cast<void*>(bytes),
        static_cast<const void*>(nullptr), static_cast<TARN_SYNC_QUEUE*>(nullptr), &slot);
    // The bytes are joined lowest first, whatever the host's byte order: 01 02 00 00 gives
    // 0x00000201. On a failed read *status is left as it was.
    if (TARN_SUCCEEDED(result)) {
        *status = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                  std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
    }
    return result;
}

// The address is not checked here. An unknown one shows only in the completion's result, and so
// only to a caller that passed request.
TARN_RESULT transition_request_unlock_slave(TARN_ENV* env, void* context, std::uint16_t address,
                                            std::uint32_t, TARN_ASYNC_REQUEST** request)
{
    TARN_TRANSITION_CONTEXT* self = transition_context(context);
    auto* record = static_cast<UnlockRecord*>(env_alloc_zeroed(env, sizeof(UnlockRecord)));
    if (record == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    record->context = self;
    record->address = address;
    TARN_RESULT result = TARN_S_OK;
    if (request != nullptr) {
        TARN_ASYNC_REQUEST* made = nullptr;
        result = service_call(env, SVC_ASYNCREQ_CREATE, &made);
        if (TARN_SUCCEEDED(result)) {
            // Puts the request into the record, through which the task later completes it.
            result = asyncreq_set_completion(made, nullptr, 0, &record->request);
            if (TARN_FAILED(result)) {
                service_call(env, SVC_ASYNCREQ_RELEASE, made);
            }
        }
        if (TARN_FAILED(result)) {
            env_free(env, record);
            return result;
        }
    }
    // Taken before the post: once posted, the task may run and free the record at any moment, so
    // the record must not be read after a successful post.
    TARN_ASYNC_REQUEST* made = record->request;
    // The work executor frees the record.
    result = service_call(env, SVC_TASK_POST, &kUnlockDesc, reinterpret_cast<std::uintptr_t>(record),
                          TARN_EXECUTOR_WORK);
    // No task will run, so the request and the record are still this function's to give back.
    if (TARN_FAILED(result)) {
        if (made != nullptr) {
            service_call(env, SVC_ASYNCREQ_RELEASE, made);
        }
        env_free(env, record);
        return result;
    }
    // Written only on success; by now the task may already have completed the request.
    if (request != nullptr) {
        *request = made;
    }
    return TARN_S_OK;
}

TARN_RESULT transition_unlock_slave(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* record = reinterpret_cast<UnlockRecord*>(argument);
    TARN_TRANSITION_CONTEXT* self = record->context;
    // Stands as the result when no slave in the list has the address.
    TARN_RESULT result = TARN_E_INVALID_SLAVE_INDEX;
    for (std::uint32_t i = 0; i < self->slave_count; ++i) {
        TARN_SLAVE_TRANSITION& slave = self->slaves[i];
        if (slave.fixed_address == record->address) {
            // Clears only the attempts bit and keeps the other lock bits. The failure count is
            // reset with it, and both happen before the lock is written out.
            slave.lock &= static_cast<std::uint8_t>(~TARN_TRANSITION_LOCK_ATTEMPTS);
            slave.failed_attempts = 0;
            result = transition_write_lock(env, self, &slave);
            break;
        }
    }
    // Fetched before the record is freed, because the completion comes last.
    TARN_ASYNC_REQUEST* request = record->request;
    env_free(env, record);
    if (request != nullptr) {
        asyncreq_complete(env, request, result);
    }
    // The task itself succeeds even when the unlock failed; that result goes to the request, if
    // there is one.
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Exports

namespace {

// std::type_identity_t keeps the arguments out of deduction, so Args comes from the service alone
// and the arguments convert to its types. Otherwise a uint8_t passed for a uint32_t parameter
// would make the deduction conflict.
template <std::uint32_t Id, typename... Args>
TARN_RESULT on_master(TARN_HANDLE master, Service<Id, Args...> service,
                      std::type_identity_t<Args>... args)
{
    return handle_call(library_root_env(), master, TARN_HANDLE_KIND_MASTER, service, args...);
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnRequestMasterState(TARN_HANDLE master, uint8_t state)
{
    return on_master(master, SVC_TRANSITION_REQUEST_MASTER_STATE, state);
}

TARN_API TARN_RESULT TarnGetMasterState(TARN_HANDLE master, uint8_t* state)
{
    return on_master(master, SVC_TRANSITION_GET_MASTER_STATE, state);
}

TARN_API TARN_RESULT TarnGetMasterReqState(TARN_HANDLE master, uint8_t* state)
{
    return on_master(master, SVC_TRANSITION_GET_MASTER_REQUESTED_STATE, state);
}

TARN_API TARN_RESULT TarnRequestSlaveState(TARN_HANDLE master, uint16_t index, uint8_t state)
{
    return on_master(master, SVC_TRANSITION_REQUEST_SLAVE_STATE, index, state);
}

TARN_API TARN_RESULT TarnGetSlaveState(TARN_HANDLE master, uint16_t index, uint8_t* state)
{
    return on_master(master, SVC_TRANSITION_GET_SLAVE_STATE, index, state);
}

TARN_API TARN_RESULT TarnGetSlaveReqState(TARN_HANDLE master, uint16_t index, uint8_t* state)
{
    return on_master(master, SVC_TRANSITION_GET_SLAVE_REQUESTED_STATE, index, state);
}

// Needs a started master, unlike the state reads, which need only a configured one.
TARN_API TARN_RESULT TarnGetBusStatus(TARN_HANDLE master, uint32_t* status)
{
    return on_master(master, SVC_TRANSITION_GET_BUS_STATUS, status);
}

TARN_API TARN_RESULT TarnClearSlaveStateError(TARN_HANDLE, uint16_t)
{
    return TARN_E_NOT_IMPLEMENTED;
}

} // extern "C"
