// The parameter interface module (module 0x4F): its events, the parameters channel and the
// channel's message texts. See params.h.
#include "runtime/params/params.h"

#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler.h"
#include "runtime/params/param_keys.h"
#include "runtime/pipublish/pipublish.h"
#include "runtime/tasks/tasks.h"
#include "tarn/tarn_datatype.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// Serves parameter requests one at a time through a TARN_PARAMCHANNEL record, which all the tasks
// here share. The master's start step publishes the record's variables and sets a watch that posts
// paramchannel_process on WORK. That task copies the outputs, takes the request if its toggle bit
// changed, broadcasts the matching parameter event to the modules and lets answer write the reply,
// or leaves this to paramchannel_answer_later when a handler is still pending. Shutdown runs in a
// fixed order: the watch goes first, then a task posts a last step to WORK, which drops the
// clients and completes the shutdown request.
TARN_RESULT params_state_init(TARN_ENV* master, TARN_ENV_KIND_MASK, void* state);
TARN_RESULT params_format_message(TARN_ENV* env, void* context, const TARN_EVENT* event,
                                  char* buffer, std::uint32_t size, std::uint32_t* length);
TARN_RESULT paramchannel_process(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT paramchannel_answer_later(TARN_RESULT previous, TARN_ENV* env, void* context,
                                      std::uintptr_t argument);
TARN_RESULT paramchannel_result_event(TARN_RESULT previous, TARN_ENV* env, void* context,
                                      std::uintptr_t argument);
TARN_RESULT paramchannel_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);
TARN_RESULT paramchannel_step_async(TARN_RESULT previous, TARN_ENV* env, void* context,
                                    std::uintptr_t argument);
TARN_RESULT params_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                 TARN_ASYNC_REQUEST** request);
TARN_RESULT params_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                               TARN_ASYNC_REQUEST** request);

// The handlers are template arguments here, which is why they are declared above the table. The
// record belongs to the MASTER environment, while the parameter events and the tasks that serve a
// request are registered for WORK.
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
    registrar_implement<SVC_PARAMCHANNEL_STEP, paramchannel_step>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_PARAMCHANNEL_STEP_ASYNC, paramchannel_step_async>(TARN_ENV_KIND_MASTER),
    registrar_state<TARN_PARAMCHANNEL>(TARN_ENV_KIND_MASTER, params_state_init),
    registrar_hook<SVC_MASTER_EVT_START_STEP, params_on_start_step>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_SHUTDOWN, params_on_shutdown>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, params_format_message>(TARN_ENV_KIND_ROOT |
                                                                           TARN_ENV_KIND_MASTER),
};

// Attached to a pending request by paramchannel_process; the channel is its argument.
const TARN_TASK_DESC kAnswerLaterDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_PARAMCHANNEL_ANSWER_LATER.id};
const TARN_TASK_DESC kResultEventDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_PARAMCHANNEL_RESULT_EVENT.id};
// The node the watch posts: a copy at a time, none while one waits.
const TARN_TASK_DESC kWatchedDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL,
                                     TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                     SVC_PARAMCHANNEL_PROCESS.id};
// Below the request task: a request the watch posted before it went is served first.
const TARN_TASK_DESC kStopDesc = {TARN_EXECUTOR_WORK, 0, 0, SVC_PARAMCHANNEL_STEP.id};
// First half of the shutdown: its function only posts kStopDesc, and the clients and the node are
// let go there, on WORK.
const TARN_TASK_DESC kShutdownDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_PARAMCHANNEL_STEP_ASYNC.id};

// The variables, in the order of their blocks: the outputs as the application writes them, the
// inputs as the channel answers. Each names its event for a variable that cannot be made.
constexpr TARN_DATA_TYPE kUdint = TARN_DATA_TYPE_UDINT;
constexpr TARN_DATA_TYPE kString = TARN_DATA_TYPE_STRING;
// Sizes and offsets are in bits and must match the byte offsets paramchannel_process copies from:
// Control at 0, Request at 32 (byte 4), Data at 32 + 2048 = 2080 (byte 260). The end, 2080 + 32768
// = 34848 bits, is the 4356 bytes of TARN_PARAMCHANNEL_OUTPUTS_BYTES.
constexpr TARN_PI_PUBLISHED_VARIABLE kOutputs[] = {
    {"Parameterschannel.Outputs.Control", kUdint, 32, 0, 0x104F0001},
    {"Parameterschannel.Outputs.Request", kString, TARN_PARAMCHANNEL_REQUEST_SIZE * 8, 32,
     0x104F0002},
    {"Parameterschannel.Outputs.Data", kString, TARN_PARAMCHANNEL_OUT_DATA_SIZE * 8,
     32 + TARN_PARAMCHANNEL_REQUEST_SIZE * 8, 0x104F0003},
};
// Same layout in bits: Data starts at 64 (byte 8) and ends at 64 + 131072 = 131136 bits, the 16392
// bytes of TARN_PARAMCHANNEL_INPUTS_BYTES. The event codes run against the order of the variables,
// so a new entry needs its own case in invalid_variable_text.
constexpr TARN_PI_PUBLISHED_VARIABLE kInputs[] = {
    {"Parameterschannel.Inputs.Status", kUdint, 32, 0, 0x104F0006},
    {"Parameterschannel.Inputs.Result", kUdint, 32, 32, 0x104F0005},
    {"Parameterschannel.Inputs.Data", kString, TARN_PARAMCHANNEL_DATA_SIZE * 8, 64, 0x104F0004},
};
// The writer writes the record's answer as it stands: status, result and data in a row.
static_assert(offsetof(TARN_PARAMCHANNEL, result) == offsetof(TARN_PARAMCHANNEL, status) + 4);
// answer passes only the address of status, so a field put between these three would shift the
// whole block.
static_assert(offsetof(TARN_PARAMCHANNEL, data) == offsetof(TARN_PARAMCHANNEL, status) + 8);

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
        // Null tells params_format_message that the code is not one of the variable failures.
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
    // The status repeats the control word taken, toggle bit included, so the application can tell
    // which request this answer belongs to.
    channel->status = channel->last_control;
    // The writer is null without a process image and after the last shutdown step; the answer then
    // stays in the record only.
    if (TARN_PI_AREA_CLIENT* writer = channel->writer.load(std::memory_order_acquire)) {
        (void)pipublish_write(env, writer, &channel->status);
    }
    // Counted only after the record is complete: whoever reads the new count with acquire order
    // also sees the result, status and data that belong to it.
    channel->answers.fetch_add(1, std::memory_order_release);
    (void)service_call(env, SVC_TASK_POST, &kResultEventDesc,
                       reinterpret_cast<std::uintptr_t>(channel), TARN_EXECUTOR_WORK);
}

// ---------------------------------------------------------------------------------------------
// Life cycle and texts

TARN_RESULT params_state_init(TARN_ENV* master, TARN_ENV_KIND_MASK, void* state)
{
    // paramchannel_of compares this field with the environment it is asked about.
    static_cast<TARN_PARAMCHANNEL*>(state)->master_env = master;
    return TARN_S_OK;
}

TARN_RESULT params_format_message(TARN_ENV* env, void*, const TARN_EVENT* event, char* buffer,
                                  std::uint32_t size, std::uint32_t* length)
{
    // Bits 16 to 26 of an event code name the module: 0x404F000A shifted is 0x404F, masked 0x04F.
    // For another module's event the length stays untouched and the result is still TARN_S_OK.
    if (event == nullptr || buffer == nullptr || length == nullptr || size == 0 ||
        ((event->code >> 16) & 0x7FFu) != TARN_MODULE_PARAMS) {
        return TARN_S_OK;
    }
    int written = 0;
    const char* invalid = invalid_variable_text(event->code);
    if (invalid != nullptr) {
        written = std::snprintf(buffer, size, "%s%s", kPrefix, invalid);
    } else if (event->code == TARN_PARAMCHANNEL_EVENT_RESULT) {
        // p1 is the answer's result as paramchannel_result_event raises it, so 0x8002 reads
        // "result 8002".
        written = std::snprintf(buffer, size, "%sresult %04X", kPrefix, event->p1);
    } else {
        return TARN_S_OK;
    }
    if (written < 0) {
        return TARN_S_OK;
    }
    // snprintf returns the length the full text would have had, not what it stored. A text of 37
    // characters in a 20-byte buffer therefore counts as 19, the characters before the terminator.
    std::uint32_t total =
        static_cast<std::uint32_t>(written) < size ? static_cast<std::uint32_t>(written) : size - 1;
    if (invalid != nullptr && total < size - 1) {
        // The process-image variables' own text of the failure follows with the same parameters.
        const TARN_EVENT cause = {0x101D0002, event->p1, event->p2, event->p3};
        // Stays 0 when nobody formats the cause, so the total then covers this module's text
        // alone.
        std::uint32_t more = 0;
        // The second text starts on the first one's terminator. The cause carries module 0x01D, so
        // if this call reaches params_format_message again, it returns at the module check and
        // does not recurse.
        service_call_or_chain(env, SVC_EVENTHANDLER_FORMAT_MESSAGE, &cause, buffer + total,
                              size - total, &more);
        total += more;
    }
    *length = total;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The channel in the process image

// The two blocks, the reader of the outputs, the request task's node and the watch on the toggle
// bit. Without a process image (0x8004) the channel has only its record; any other failure fails
// the master's start, whose end frees what was made with the master.
TARN_RESULT params_on_start_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                 TARN_ASYNC_REQUEST**)
{
    TARN_PARAMCHANNEL* channel = channel_of(context);
    if (channel == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    std::uint32_t outputs = 0;
    TARN_RESULT result =
        pipublish_block(env, queue, TARN_PI_AREA_OUTPUTS, TARN_PARAMCHANNEL_OUTPUTS_BYTES, kOutputs,
                        std::size(kOutputs), &outputs, nullptr);
    // Only this first call decides whether there is a process image. Returning here leaves
    // channel->node unset, which is what params_on_shutdown tests.
    if (result == TARN_E_NOT_IMPLEMENTED) {
        return TARN_S_OK;
    }
    TARN_PI_AREA_CLIENT* reader = nullptr;
    TARN_PI_AREA_CLIENT* writer = nullptr;
    // Each step from here on runs only if all before it succeeded, so the first failure falls
    // through to the common cleanup with its own result.
    if (TARN_SUCCEEDED(result)) {
        result = pipublish_reader(env, queue, TARN_PI_AREA_OUTPUTS, outputs,
                                  TARN_PARAMCHANNEL_OUTPUTS_BYTES, &reader);
    }
    std::uint32_t inputs = 0;
    if (TARN_SUCCEEDED(result)) {
        result = pipublish_block(env, queue, TARN_PI_AREA_INPUTS, TARN_PARAMCHANNEL_INPUTS_BYTES,
                                 kInputs, std::size(kInputs), &inputs, &writer);
    }
    TARN_TASK_NODE* node = nullptr;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_TASK_CREATE, &kWatchedDesc,
                              reinterpret_cast<std::uintptr_t>(channel), &node, TARN_EXECUTOR_WORK);
    }
    if (TARN_SUCCEEDED(result)) {
        // Control starts at bit 0 of the block and the toggle 0x80 is its bit 7, hence the offset
        // of 7.
        result = pipublish_watch(env, TARN_PI_AREA_OUTPUTS, outputs + 7, node, &channel->watch);
        if (TARN_FAILED(result)) {
            // The node is not in the record yet, so no later step would find it to free it.
            service_call(env, SVC_TASK_FREE_NODE, node);
        }
    }
    if (TARN_FAILED(result)) {
        pipublish_close(env, queue, reader);
        pipublish_close(env, queue, writer);
        return result;
    }
    channel->node = node;
    // The release stores pair with the acquire loads in paramchannel_process and answer, which run
    // on WORK.
    channel->reader.store(reader, std::memory_order_release);
    channel->writer.store(writer, std::memory_order_release);
    return TARN_S_OK;
}

// No request is posted once the watch has gone; the last step on WORK, behind any request
// posted before, lets the clients and the node go.
TARN_RESULT params_on_shutdown(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                               TARN_ASYNC_REQUEST** request)
{
    TARN_PARAMCHANNEL* channel = channel_of(context);
    // The node marks a completed start with a process image. paramchannel_step clears it, so a
    // shutdown after that step has nothing left to do.
    if (channel == nullptr || channel->node == nullptr) {
        return TARN_S_OK;
    }
    pipublish_unwatch(env, channel->watch);
    channel->watch = nullptr;
    // The request is kept in the record because a later task completes it: paramchannel_step in
    // the normal case, paramchannel_step_async if the post fails.
    return service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, &kShutdownDesc,
                        reinterpret_cast<std::uintptr_t>(channel), &channel->shutdown_request);
}

TARN_RESULT paramchannel_step_async(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* channel = reinterpret_cast<TARN_PARAMCHANNEL*>(argument);
    const TARN_RESULT posted =
        service_call(env, SVC_TASK_POST, &kStopDesc, argument, TARN_EXECUTOR_WORK);
    // When the post fails, paramchannel_step will not run, so the request is completed here with
    // the error; otherwise the shutdown would stay open.
    if (TARN_FAILED(posted) && channel->shutdown_request != nullptr) {
        TARN_ASYNC_REQUEST* done = channel->shutdown_request;
        channel->shutdown_request = nullptr;
        asyncreq_complete(env, done, posted);
    }
    return TARN_S_OK;
}

// The clients live on the master's heap, which this thread must not touch while the
// application's threads use it: the process image frees them with the master.
TARN_RESULT paramchannel_step(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* channel = reinterpret_cast<TARN_PARAMCHANNEL*>(argument);
    // From here on paramchannel_process and answer find null and work on the record alone.
    channel->reader.store(nullptr, std::memory_order_release);
    channel->writer.store(nullptr, std::memory_order_release);
    // The watch that posts this node was removed in params_on_shutdown, before this step was
    // posted.
    if (channel->node != nullptr) {
        service_call(env, SVC_TASK_FREE_NODE, channel->node);
        channel->node = nullptr;
    }
    TARN_ASYNC_REQUEST* done = channel->shutdown_request;
    // Cleared before completion, so that the request is completed only once.
    channel->shutdown_request = nullptr;
    return done != nullptr ? asyncreq_complete(env, done, TARN_S_OK) : TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Tasks

TARN_RESULT paramchannel_process(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_PARAMCHANNEL* channel = reinterpret_cast<TARN_PARAMCHANNEL*>(argument);
    // A task posted with 0 as its argument falls back to the module's context.
    if (channel == nullptr) {
        channel = channel_of(context);
    }
    if (channel == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // With the process image the outputs come from there; a read that fails takes no request.
    if (TARN_PI_AREA_CLIENT* reader = channel->reader.load(std::memory_order_acquire)) {
        // last_control is not touched on this path, so the same request still counts as new on the
        // next run.
        if (TARN_FAILED(pipublish_read(env, reader, channel->delivered))) {
            return TARN_S_OK;
        }
        std::uint32_t delivered = 0;
        // The block arrives as plain bytes: 0 to 3 are the control word, 4 to 259 the request, 260
        // to 4355 the data. memcpy reads the word without any demand on its alignment.
        std::memcpy(&delivered, channel->delivered, sizeof(delivered));
        std::memcpy(channel->request, channel->delivered + 4, sizeof(channel->request));
        std::memcpy(channel->out_data, channel->delivered + 4 + sizeof(channel->request),
                    sizeof(channel->out_data));
        channel->control.store(delivered, std::memory_order_release);
    }
    const std::uint32_t control = channel->control.load(std::memory_order_acquire);
    // Only a change of bit 7 makes a request. With 0x02 taken last, 0x83 differs in that bit and
    // is served, while 0x03 changes just the command and is ignored.
    if (((control ^ channel->last_control) & TARN_PARAMCHANNEL_TOGGLE) == 0) {
        return TARN_S_OK;
    }
    // Taken before any work is done, so a second post for the same control word returns at the
    // test above.
    channel->last_control = control;
    // This stands as the answer for a command that none of the cases below knows.
    channel->result_word = TARN_E_INVALID_ARGUMENTS;
    // A request text without terminator ends at the last byte of its variable.
    char key[TARN_PARAMCHANNEL_REQUEST_SIZE];
    param_request_text(channel->request, sizeof(key), key);
    TARN_ASYNC_REQUEST* pending = nullptr;
    TARN_RESULT raised = TARN_S_OK;
    std::uint8_t handled = 0;
    // The mask drops the toggle bit: 0x83 and 0x03 both mean command 3.
    switch (control & 0x7Fu) {
    case TARN_PARAMCHANNEL_LIST: {
        // All modules count this one variable down. With position 4 and a first table of three
        // keys, 1 is left for the next table, whose second key is then the one listed.
        std::int32_t position = param_request_position(key);
        // Remains the answer when the position lies beyond the last key of all tables.
        TARN_RESULT result = TARN_S_NO_MORE_ITEMS;
        raised = service_broadcast(env, SVC_PARAM_ENUM_NAMES, &position, channel->data,
                                   TARN_PARAMCHANNEL_DATA_SIZE, &pending, &result);
        channel->result_word = result;
        // The listing event has no handled flag of its own; setting it here lets the checks for a
        // failed or pending event below apply to it too.
        handled = 1;
        break;
    }
    case TARN_PARAMCHANNEL_READ:
    case TARN_PARAMCHANNEL_DESCRIBE: {
        // Stays the answer when no module knows the key: handled is then still 0, and the code
        // goes straight to answer.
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
            // Nothing is answered yet. The record keeps the request until
            // paramchannel_answer_later has read its result and released it.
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
    // The result is read before the release, since the request may be gone afterwards. It replaces
    // the result_word set when the event was raised.
    asyncreq_get_result(channel->pending, &result);
    service_call(env, SVC_ASYNCREQ_RELEASE, channel->pending);
    channel->pending = nullptr;
    answer(env, channel, result);
    return TARN_S_OK;
}

TARN_RESULT paramchannel_result_event(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    const auto* channel = reinterpret_cast<const TARN_PARAMCHANNEL*>(argument);
    // The values come from the record when this task runs, not from the moment it was posted.
    return service_call(env, SVC_EVENTHANDLER_RAISE, TARN_PARAMCHANNEL_EVENT_RESULT,
                        channel->result, channel->status, 0u);
}

} // namespace

// The same task as kWatchedDesc without its flags. The poster passes the record as argument.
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
    // A context alone does not prove that the environment is a master: the record must also name
    // it as its own, or the caller gets null.
    return channel != nullptr && channel->master_env == master_env ? channel : nullptr;
}

TARN_RESULT params_module_entry(TARN_ENV* env, void*)
{
    // Only the table is recorded here; the record and the variables come from its state and
    // start-step entries.
    return registrar_record_table(env, TARN_MODULE_PARAMS, kRegistrations,
                                  std::size(kRegistrations));
}
