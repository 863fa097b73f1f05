// The parameter interface module (module 0x4F): its events, the parameters channel and the
// channel's message texts. See params.h.
#include "runtime/params/params.h"

#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler.h"
#include "runtime/params/param_keys.h"
#include "runtime/tasks/tasks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

TARN_RESULT params_state_init(TARN_ENV* master, TARN_ENV_KIND_MASK, void* state);
TARN_RESULT params_format_message(TARN_ENV* env, void* context, const TARN_EVENT* event,
                                  char* buffer, std::uint32_t size, std::uint32_t* length);
TARN_RESULT paramchannel_process(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT paramchannel_answer_later(TARN_RESULT previous, TARN_ENV* env, void* context,
                                      std::uintptr_t argument);
TARN_RESULT paramchannel_result_event(TARN_RESULT previous, TARN_ENV* env, void* context,
                                      std::uintptr_t argument);

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_declare<SVC_PARAM_ENUM_NAMES>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_PARAM_GET_TEXT>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_PARAM_SET_TEXT>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_PARAM_DESCRIBE>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_PARAMCHANNEL_PROCESS, paramchannel_process>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_PARAMCHANNEL_ANSWER_LATER, paramchannel_answer_later>(
        TARN_ENV_KIND_WORK),
    registrar_implement<SVC_PARAMCHANNEL_RESULT_EVENT, paramchannel_result_event>(
        TARN_ENV_KIND_WORK),
    registrar_state<TARN_PARAMCHANNEL>(TARN_ENV_KIND_MASTER, params_state_init),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, params_format_message>(TARN_ENV_KIND_ROOT |
                                                                           TARN_ENV_KIND_MASTER),
};

const TARN_TASK_DESC kAnswerLaterDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_PARAMCHANNEL_ANSWER_LATER.id};
const TARN_TASK_DESC kResultEventDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_PARAMCHANNEL_RESULT_EVENT.id};

constexpr char kPrefix[] = "Parameterschannel module: ";

// The invalid-variable texts keep the variables' names as the channel has always spelt them.
const char* invalid_variable_text(std::uint32_t code)
{
    switch (code) {
    case 0x104F0001:
        return "invalid Parameterschannel.Outputs.Control pi variable:";
    case 0x104F0002:
        return "invalid Parameterschannel.Outputs.Request pi variable:";
    case 0x104F0003:
        return "invalid Parameterschannel.Outputs.Data pi variable:";
    case 0x104F0004:
        return "invalid Parameterschannel.Intputs.Data pi variable:";
    case 0x104F0005:
        return "invalid Parameterschannel.Intputs.Result pi variable:";
    case 0x104F0006:
        return "invalid Parameterschannel.Intputs.Status pi variable:";
    default:
        return nullptr;
    }
}

TARN_PARAMCHANNEL* channel_of(void* context)
{
    return static_cast<TARN_PARAMCHANNEL*>(context);
}

// The data buffer is the answer's data: the handlers write it in place, and an answer without new
// text carries the previous one.
void answer(TARN_ENV* env, TARN_PARAMCHANNEL* channel, TARN_RESULT result)
{
    channel->result = result;
    channel->status = channel->last_control;
    channel->answers.fetch_add(1, std::memory_order_release);
    (void)service_call(env, SVC_TASK_POST, &kResultEventDesc,
                       reinterpret_cast<std::uintptr_t>(channel), TARN_EXECUTOR_WORK);
}

// ---------------------------------------------------------------------------------------------
// Life cycle and texts

TARN_RESULT params_state_init(TARN_ENV* master, TARN_ENV_KIND_MASK, void* state)
{
    static_cast<TARN_PARAMCHANNEL*>(state)->master_env = master;
    return TARN_S_OK;
}

TARN_RESULT params_format_message(TARN_ENV* env, void*, const TARN_EVENT* event, char* buffer,
                                  std::uint32_t size, std::uint32_t* length)
{
    if (event == nullptr || buffer == nullptr || length == nullptr || size == 0 ||
        ((event->code >> 16) & 0x7FFu) != TARN_MODULE_PARAMS) {
        return TARN_S_OK;
    }
    int written = 0;
    const char* invalid = invalid_variable_text(event->code);
    if (invalid != nullptr) {
        written = std::snprintf(buffer, size, "%s%s", kPrefix, invalid);
    } else if (event->code == TARN_PARAMCHANNEL_EVENT_RESULT) {
        written = std::snprintf(buffer, size, "%sresult %04X", kPrefix, event->p1);
    } else {
        return TARN_S_OK;
    }
    if (written < 0) {
        return TARN_S_OK;
    }
    std::uint32_t total =
        static_cast<std::uint32_t>(written) < size ? static_cast<std::uint32_t>(written) : size - 1;
    if (invalid != nullptr && total < size - 1) {
        // The process-image variables' own text of the failure follows with the same parameters.
        const TARN_EVENT cause = {0x101D0002, event->p1, event->p2, event->p3};
        std::uint32_t more = 0;
        service_call_or_chain(env, SVC_EVENTHANDLER_FORMAT_MESSAGE, &cause, buffer + total,
                              size - total, &more);
        total += more;
    }
    *length = total;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Tasks

TARN_RESULT paramchannel_process(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_PARAMCHANNEL* channel = reinterpret_cast<TARN_PARAMCHANNEL*>(argument);
    if (channel == nullptr) {
        channel = channel_of(context);
    }
    if (channel == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    const std::uint32_t control = channel->control.load(std::memory_order_acquire);
    if (((control ^ channel->last_control) & TARN_PARAMCHANNEL_TOGGLE) == 0) {
        return TARN_S_OK;
    }
    channel->last_control = control;
    channel->result_word = TARN_E_INVALID_ARGUMENTS;
    // A request text without terminator ends at the last byte of its variable.
    char key[TARN_PARAMCHANNEL_REQUEST_SIZE];
    param_request_text(channel->request, sizeof(key), key);
    TARN_ASYNC_REQUEST* pending = nullptr;
    TARN_RESULT raised = TARN_S_OK;
    std::uint8_t handled = 0;
    switch (control & 0x7Fu) {
    case TARN_PARAMCHANNEL_LIST: {
        std::int32_t position = param_request_position(key);
        TARN_RESULT result = TARN_S_NO_MORE_ITEMS;
        raised = service_broadcast(env, SVC_PARAM_ENUM_NAMES, &position, channel->data,
                                   TARN_PARAMCHANNEL_DATA_SIZE, &pending, &result);
        channel->result_word = result;
        handled = 1;
        break;
    }
    case TARN_PARAMCHANNEL_READ:
    case TARN_PARAMCHANNEL_DESCRIBE: {
        TARN_RESULT result = TARN_E_INVALID_ARGUMENTS;
        raised = (control & 0x7Fu) == TARN_PARAMCHANNEL_READ
                     ? service_broadcast(env, SVC_PARAM_GET_TEXT, static_cast<const char*>(key),
                                         channel->data, TARN_PARAMCHANNEL_DATA_SIZE, &handled,
                                         &pending, &result)
                     : service_broadcast(env, SVC_PARAM_DESCRIBE, static_cast<const char*>(key),
                                         channel->data, TARN_PARAMCHANNEL_DATA_SIZE, &handled,
                                         &pending, &result);
        channel->result_word = result;
        break;
    }
    default:
        break;
    }
    if (handled != 0) {
        if (TARN_FAILED(raised)) {
            // The request is taken; a failing event leaves the answer as it was.
            return TARN_S_OK;
        }
        if (pending != nullptr) {
            channel->pending = pending;
            return service_call(env, SVC_ASYNCREQ_ADD_TASK, pending, &kAnswerLaterDesc,
                                reinterpret_cast<std::uintptr_t>(channel));
        }
    }
    answer(env, channel, channel->result_word);
    return TARN_S_OK;
}

TARN_RESULT paramchannel_answer_later(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* channel = reinterpret_cast<TARN_PARAMCHANNEL*>(argument);
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(channel->pending, &result);
    service_call(env, SVC_ASYNCREQ_RELEASE, channel->pending);
    channel->pending = nullptr;
    answer(env, channel, result);
    return TARN_S_OK;
}

TARN_RESULT paramchannel_result_event(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    const auto* channel = reinterpret_cast<const TARN_PARAMCHANNEL*>(argument);
    return service_call(env, SVC_EVENTHANDLER_RAISE, TARN_PARAMCHANNEL_EVENT_RESULT,
                        channel->result, channel->status, 0u);
}

} // namespace

const TARN_TASK_DESC TARN_PARAMCHANNEL_PROCESS_DESC = {
    TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0, SVC_PARAMCHANNEL_PROCESS.id};

TARN_PARAMCHANNEL* paramchannel_of(TARN_ENV* master_env)
{
    TARN_MODULE_CONTEXT context = nullptr;
    if (master_env == nullptr ||
        TARN_FAILED(service_call(master_env, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_PARAMS,
                                 &context))) {
        return nullptr;
    }
    TARN_PARAMCHANNEL* channel = channel_of(context);
    return channel != nullptr && channel->master_env == master_env ? channel : nullptr;
}

TARN_RESULT params_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_PARAMS, kRegistrations,
                                  std::size(kRegistrations));
}
