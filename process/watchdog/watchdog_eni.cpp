// The ENI's defaults: every Cyclic/Frame/Cmd element read into a record of its default data and
// masks, the inputs and outputs default lists built from them at the configuration load, and the
// release of the configuration.
#include "master/xml/xml_services.h"
#include "process/update/piupdate_services.h"
#include "process/vars/pivars.h"
#include "process/watchdog/watchdog.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/pool/pool.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"

#include <cstring>

namespace {

using Record = TARN_WATCHDOG_ENI_COMMAND;

// Drives the release job onward through watchdog_task_release; any executor may run it.
const TARN_TASK_DESC kReleaseDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                     SVC_WATCHDOG_TASK_RELEASE_CONFIG.id};
// Bound to RT because the list in force may be taken only there.
const TARN_TASK_DESC kClearDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL, 0,
                                   SVC_WATCHDOG_TASK_CLEAR_ACTIVE.id};

WatchdogState* state_of(void* context)
{
    return static_cast<WatchdogState*>(context);
}

// The current text as hex bytes into a new buffer of the record; its byte count becomes the
// record's data length, which must agree with one set before.
TARN_RESULT read_hex(TARN_ENV* env, Record* record, std::uint8_t** target)
{
    // First of two passes: with no buffer the service is asked just for the size, and
    // TARN_E_BUFFER_LIMIT is the expected answer, with the size in count.
    std::uint32_t count = 0;
    TARN_RESULT result =
        service_call_upward(env, SVC_XML_GET_HEX_DATA, static_cast<std::uint8_t*>(nullptr), &count);
    // A success here means there were no bytes to fetch, which is a content error; a real failure
    // is passed on as it is.
    if (result != TARN_E_BUFFER_LIMIT) {
        return TARN_FAILED(result) ? result : TARN_E_XML_CONTENT;
    }
    // Checked before allocating, so a mismatch leaves the record untouched. After a DataLength of
    // 4, default data of 2 bytes is refused.
    if (record->length_set != 0 && count != record->data_length) {
        return TARN_E_CONFIG_VERIFICATION;
    }
    auto* bytes = static_cast<std::uint8_t*>(env_alloc_zeroed(env, count));
    if (bytes == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    result = service_call_upward(env, SVC_XML_GET_HEX_DATA, bytes, &count);
    if (TARN_FAILED(result)) {
        env_free(env, bytes);
        return result;
    }
    // The old buffer goes only once the new one is filled, so a failed read keeps the earlier
    // contents. A repeated default element of equal length thus replaces the first.
    env_free(env, *target);
    *target = bytes;
    record->data_length = count;
    record->length_set = 1;
    return TARN_S_OK;
}

// Tells whether the record already uses default elements, which exclude a plain Data element.
bool has_defaults(const Record& r)
{
    return r.input_data != nullptr || r.input_mask != nullptr || r.output_data != nullptr ||
           r.output_mask != nullptr;
}

// One direction's defaults of every record into its list.
TARN_RESULT build_list(TARN_ENV* env, WatchdogState* state, std::uint32_t area)
{
    // Records are taken in document order, so where two commands cover the same image bits the
    // later one wins.
    const bool inputs = area == kWatchdogInputs;
    for (std::uint32_t i = 0; i < state->command_count; ++i) {
        const Record& r = state->commands[i];
        const std::uint8_t* data = inputs ? r.input_data : r.output_data;
        // A mask without its data adds nothing to the list.
        if (data == nullptr) {
            continue;
        }
        // Where the data lies comes from the layout of the cyclic model: the ENI's own offset is
        // that of the datagram's header in a complete frame image.
        std::uint32_t offset = 0;
        // The service is asked by the zero-based position of the command. The offset counts bytes:
        // offset 6 with a data length of 2 becomes bits 48..63 in the list.
        TARN_RESULT result = inputs ? service_call(env, SVC_PIUPDATE_GET_COMMAND_INPUT_OFFSET,
                                                   r.cyclic, r.frame, r.command, &offset)
                                    : service_call(env, SVC_PIUPDATE_GET_COMMAND_OUTPUT_OFFSET,
                                                   r.cyclic, r.frame, r.command, &offset);
        // The first failure ends the build, and the event names the command concerned. Ranges
        // already set stay in the list until watchdog_free_eni releases it.
        if (TARN_FAILED(result)) {
            service_call(env, SVC_EVENTHANDLER_RAISE,
                         inputs ? TARN_EVT_WATCHDOG_INPUT_OFFSET : TARN_EVT_WATCHDOG_OUTPUT_OFFSET,
                         r.cyclic, r.frame, r.command);
            return result;
        }
        // Default data without its mask replaces the data: a mask of all 0.
        result = watchdog_defaults_set(env, &state->eni[area], 8 * offset, 8 * r.data_length, data,
                                       inputs ? r.input_mask : r.output_mask);
        if (TARN_FAILED(result)) {
            service_call(env, SVC_EVENTHANDLER_RAISE,
                         inputs ? TARN_EVT_WATCHDOG_INPUT_DEFAULTS
                                : TARN_EVT_WATCHDOG_OUTPUT_DEFAULTS,
                         r.cyclic, r.frame, r.command);
            return result;
        }
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The release

TARN_RESULT release_step_request(TARN_ENV* env, std::uintptr_t context)
{
    // Completion callback of the RT request: the context is the request itself, which is released
    // once it has completed.
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(context));
}

// Declared ahead because step_clear returns it as the next step.
TarnStep step_free(TARN_ENV* env, TARN_STEP_JOB* job, void* context);

// The attachments leave the list in force on RT, which owns it.
TarnStep step_clear(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    WatchdogState* state = state_of(context);
    TARN_SYNC_QUEUE* queue = job->queue;
    if (queue == nullptr) {
        // A caller without a queue has no executors to wait for (a master being set up by hand):
        // nothing runs on RT, and the list is taken here.
        watchdog_task_clear_active(TARN_S_OK, env, state, 0);
        return {step_free};
    }
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &request);
    if (TARN_SUCCEEDED(result)) {
        // Set before the task is posted, since RT may complete the request before the post
        // returns.
        asyncreq_set_completion(request, release_step_request,
                                reinterpret_cast<std::uintptr_t>(request), nullptr);
        result = service_call(env, SVC_TASK_POST, &kClearDesc,
                              reinterpret_cast<std::uintptr_t>(request), TARN_EXECUTOR_RT);
        // A task that was not posted will never complete the request, so its completion callback
        // cannot release it and this has to.
        if (TARN_FAILED(result)) {
            service_call(env, SVC_ASYNCREQ_RELEASE, request);
        }
    }
    // Ends the job with the error. step_free does not run, so the attachments and the
    // configuration data stay allocated rather than being freed while RT may still use them.
    if (TARN_FAILED(result)) {
        job->result = result;
        return {};
    }
    // step_free has to wait for RT to finish, because it frees what RT was using until then.
    stepjob_await(job, request);
    return {step_free};
}

// Gives back what the configuration brought, and every watchdog that is detached (the others stay,
// without attachments, until they are detached).
TarnStep step_free(TARN_ENV* env, TARN_STEP_JOB*, void* context)
{
    // The taken list is dropped first and its pointer cleared, so that a later release does not
    // drop the same attachments again.
    WatchdogState* state = state_of(context);
    watchdog_drop_attachments(env, state, state->release.taken);
    state->release.taken = nullptr;
    watchdog_free_eni(env, state);
    watchdog_for_each(
        state, [env, state](TARN_WATCHDOG* watchdog) { watchdog_destroy(env, state, watchdog); });
    return {};
}

} // namespace

// Counters are raised when an element starts and so count from 1, while records hold positions
// from 0. The third Cmd in the first Frame of the second Cyclic is stored as cyclic 1, frame 0,
// command 2. A new Cyclic restarts the frames, and a new Frame restarts the commands.
TARN_RESULT watchdog_on_element_start(TARN_ENV* env, void* context)
{
    WatchdogState* state = state_of(context);
    if (pivars_xml_path_is(env, "EtherCATConfig/Config/Cyclic")) {
        ++state->cyclic_counter;
        state->frame_counter = 0;
    } else if (pivars_xml_path_is(env, "EtherCATConfig/Config/Cyclic/Frame")) {
        ++state->frame_counter;
        state->command_counter = 0;
    } else if (pivars_xml_path_is(env, "EtherCATConfig/Config/Cyclic/Frame/Cmd")) {
        ++state->command_counter;
        // The local copy keeps state->commands valid if the resize fails. Growth may move the
        // array, so a pointer to a record must not be held across the start of another Cmd.
        void* block = state->commands;
        const TARN_RESULT result = service_call(
            env, SVC_MEMORY_REALLOC, (state->command_count + 1) * sizeof(Record), &block);
        if (TARN_FAILED(result) || block == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        state->commands = static_cast<Record*>(block);
        Record& record = state->commands[state->command_count++];
        // Null buffers and a cleared length_set are what read_hex and watchdog_free_eni rely on,
        // and a resize does not promise zeroed memory.
        std::memset(&record, 0, sizeof(record));
        record.cyclic = state->cyclic_counter - 1;
        record.frame = state->frame_counter - 1;
        record.command = state->command_counter - 1;
    }
    return TARN_S_OK;
}

// Text belongs to the record opened last by watchdog_on_element_start. Within a Cmd, a plain Data
// element excludes DataLength and the default elements, in whichever order they come.
TARN_RESULT watchdog_on_element_text(TARN_ENV* env, void* context)
{
    WatchdogState* state = state_of(context);
    // Without a record, the index command_count - 1 below would wrap.
    if (state->command_count == 0 ||
        !pivars_xml_path_is(env, "EtherCATConfig/Config/Cyclic/Frame/Cmd/~")) {
        return TARN_S_OK;
    }
    Record* record = &state->commands[state->command_count - 1];
    if (pivars_xml_path_is(env, "EtherCATConfig/Config/Cyclic/Frame/Cmd/DataLength")) {
        if (record->data != nullptr) {
            return TARN_E_CONFIG_VERIFICATION;
        }
        std::uint32_t length = 0;
        const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_UINT32, &length);
        if (TARN_FAILED(result)) {
            return result;
        }
        // DataLength may come before or after the defaults, but both must give the same size; a
        // repeated DataLength must agree as well.
        if (record->length_set != 0 && length != record->data_length) {
            return TARN_E_CONFIG_VERIFICATION;
        }
        record->data_length = length;
        record->length_set = 1;
        return TARN_S_OK;
    }
    if (pivars_xml_path_is(env, "EtherCATConfig/Config/Cyclic/Frame/Cmd/Data")) {
        // length_set also catches a second Data element, because read_hex sets it for the first.
        if (record->length_set != 0 || has_defaults(*record)) {
            return TARN_E_CONFIG_VERIFICATION;
        }
        return read_hex(env, record, &record->data);
    }
    // Pairs an element path with the record member it fills, so one loop and one read_hex call
    // serve all four defaults.
    struct Default {
        const char* path;
        std::uint8_t* Record::*field;
    };
    static constexpr Default kDefaults[] = {
        {"EtherCATConfig/Config/Cyclic/Frame/Cmd/InputDefaultData", &Record::input_data},
        {"EtherCATConfig/Config/Cyclic/Frame/Cmd/InputDefaultDataMask", &Record::input_mask},
        {"EtherCATConfig/Config/Cyclic/Frame/Cmd/OutputDefaultData", &Record::output_data},
        {"EtherCATConfig/Config/Cyclic/Frame/Cmd/OutputDefaultDataMask", &Record::output_mask},
    };
    for (const Default& d : kDefaults) {
        if (pivars_xml_path_is(env, d.path)) {
            // A record that carries plain Data takes no defaults.
            if (record->data != nullptr) {
                return TARN_E_CONFIG_VERIFICATION;
            }
            return read_hex(env, record, &(record->*d.field));
        }
    }
    // Text of other elements under Cmd is accepted and ignored.
    return TARN_S_OK;
}

// Runs once the records have been read, as build_list walks them all. Outputs are tried only after
// the inputs succeeded; a failure leaves the lists built so far in place.
TARN_RESULT watchdog_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                    TARN_ASYNC_REQUEST**)
{
    WatchdogState* state = state_of(context);
    TARN_RESULT result = build_list(env, state, kWatchdogInputs);
    if (TARN_SUCCEEDED(result)) {
        result = build_list(env, state, kWatchdogOutputs);
    }
    return result;
}

// Starts the job at step_clear, with step_free to follow. The state is passed both as the steps'
// context and as the task argument, from which watchdog_task_release finds the job again.
TARN_RESULT watchdog_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                      TARN_ASYNC_REQUEST** request)
{
    WatchdogState* state = state_of(context);
    return stepjob_start_driven(env, &state->release.job, step_clear, state, queue, request,
                                &kReleaseDesc, reinterpret_cast<std::uintptr_t>(state));
}

// Resumes the job where it waits. The task itself reports success; a failed step leaves its error
// in the job's result.
TARN_RESULT watchdog_task_release(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* state = reinterpret_cast<WatchdogState*>(argument);
    stepjob_continue(env, &state->release.job, state, &kReleaseDesc, argument);
    return TARN_S_OK;
}

// Also works on a state that holds no records. The default lists have their own copies of the
// bits, so the record buffers can go before them.
void watchdog_free_eni(TARN_ENV* env, WatchdogState* state)
{
    for (std::uint32_t i = 0; i < state->command_count; ++i) {
        Record& r = state->commands[i];
        env_free(env, r.input_data);
        env_free(env, r.input_mask);
        env_free(env, r.output_data);
        env_free(env, r.output_mask);
        env_free(env, r.data);
    }
    env_free(env, state->commands);
    // Null pointer and zero counts let the next configuration start afresh: its first Cmd
    // allocates a new array and its positions begin at 0 again.
    state->commands = nullptr;
    state->command_count = 0;
    state->cyclic_counter = 0;
    state->frame_counter = 0;
    state->command_counter = 0;
    watchdog_defaults_free(env, &state->eni[kWatchdogInputs]);
    watchdog_defaults_free(env, &state->eni[kWatchdogOutputs]);
}
