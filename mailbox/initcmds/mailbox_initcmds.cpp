// The mailbox init commands (sub-module 0x1001F of the mailbox module): the reader of the parts
// every protocol's InitCmd elements share, and the run of a slave's commands of one transition
// step as mailbox requests, one after another, on the WORK executor. The protocol modules attach
// their request builders and answer checks to the commands (mailbox_initcmds_services.h).
#include "mailbox/initcmds/mailbox_initcmds.h"

#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "mailbox/request/mailbox_request_services.h"
#include "master/xml/xml_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/taskqueue.h"
#include "slaves/slave/slave_services.h"
#include "tarn/tarn_result.h"
#include "topology/transition/transition_services.h"

#include <cstring>
#include <iterator>

namespace {

// Runs in two phases that share one state record. While the configuration is parsed, the element
// hooks build an entry per station and append a command record per InitCmd, and the load hook
// disables commands that no protocol has claimed. Later, on the WORK executor, a transition step
// opens a set for one station: run_next starts the first matching command, and the request's
// notifications lead through initcmds_request_done back to run_next until none is left or one
// fails. A set ends through complete_set, whose callback set_done drops the request and the answer
// buffer. Unload frees the records behind work still queued.
void initcmds_state_fini(TARN_ENV* env, void* state);
TARN_RESULT initcmds_on_element_start(TARN_ENV* env, void* context);
TARN_RESULT initcmds_on_element_text(TARN_ENV* env, void* context);
TARN_RESULT initcmds_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** request);
TARN_RESULT initcmds_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                      TARN_ASYNC_REQUEST** request);
TARN_RESULT initcmds_run(TARN_ENV* env, void* context, std::uint16_t station,
                         std::uint16_t step_mask, TARN_ASYNC_REQUEST** request);
TARN_RESULT initcmds_on_abort(TARN_ENV* env, void* context);
TARN_RESULT initcmds_start_after(TARN_RESULT previous, TARN_ENV* env, void* context,
                                 std::uintptr_t argument);
TARN_RESULT initcmds_request_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                                  std::uintptr_t argument);
TARN_RESULT initcmds_release(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);

constexpr std::uint8_t kUnloadPriority = TARN_PRIORITY_NORMAL - 16;
// Wherever the unload's queue runs it: the master environment or the work executor.
constexpr TARN_ENV_KIND_MASK kMasterAndWork = TARN_ENV_KIND_MASTER | TARN_ENV_KIND_WORK;

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<TARN_MAILBOX_INITCMDS>(TARN_ENV_KIND_MASTER, nullptr, initcmds_state_fini),
    registrar_hook<SVC_XML_EVT_ELEMENT_START, initcmds_on_element_start>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_TEXT, initcmds_on_element_text>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, initcmds_on_config_load>(TARN_ENV_KIND_MASTER),
    // Below the other modules' unloads: a transition pass that still runs the commands ends in
    // the transition module's, and the release waits behind it.
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, initcmds_on_config_unload>(TARN_ENV_KIND_MASTER,
                                                                            kUnloadPriority),
    registrar_implement<SVC_MAILBOX_INITCMDS_RELEASE, initcmds_release>(kMasterAndWork),
    registrar_hook<SVC_TRANSITION_MAILBOX_INIT_COMMANDS, initcmds_run>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_TRANSITION_EVT_ABORT, initcmds_on_abort>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_INITCMDS_START_AFTER, initcmds_start_after>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_INITCMDS_REQUEST_DONE, initcmds_request_done>(
        TARN_ENV_KIND_WORK),
};

constexpr TARN_TASK_DESC kStartAfterDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                            SVC_MAILBOX_INITCMDS_START_AFTER.id};
constexpr TARN_TASK_DESC kReleaseDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                         SVC_MAILBOX_INITCMDS_RELEASE.id};
// Persistent because one request notifies more than once: for room to write, for data to read and
// at its end, and initcmds_request_done has to see all of these.
constexpr TARN_TASK_DESC kRequestDoneDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL,
                                             TARN_TASK_PERSISTENT,
                                             SVC_MAILBOX_INITCMDS_REQUEST_DONE.id};

// The patterns carry ~oE where a protocol's element name would stand, so one reader serves the
// common parts of the protocols' commands.
constexpr const char* kProtocolPath = "EtherCATConfig/Config/Slave/Mailbox/~oE/InitCmds";
constexpr const char* kCommandPath = "EtherCATConfig/Config/Slave/Mailbox/~oE/InitCmds/InitCmd";
constexpr const char* kTransitionPath =
    "EtherCATConfig/Config/Slave/Mailbox/~oE/InitCmds/InitCmd/Transition";
constexpr const char* kCommentPath =
    "EtherCATConfig/Config/Slave/Mailbox/~oE/InitCmds/InitCmd/Comment";
constexpr const char* kTimeoutPath =
    "EtherCATConfig/Config/Slave/Mailbox/~oE/InitCmds/InitCmd/Timeout";
constexpr const char* kDataPath = "EtherCATConfig/Config/Slave/Mailbox/~oE/InitCmds/InitCmd/Data";
constexpr const char* kDisabledPath =
    "EtherCATConfig/Config/Slave/Mailbox/~oE/InitCmds/InitCmd/Disabled";

// The transition codes in the order of their TARN_TRANSITION_MASK bits (BB is bit 0).
constexpr const char* kTransitions[16] = {"BB", "BI", "IB", "II", "IP", "PI", "PP", "PS",
                                          "SI", "SP", "SS", "SO", "OI", "OP", "OS", "OO"};
// The report's code of a single transition (from-state << 8 | to-state); BB and OO give 0.
constexpr std::uint16_t kTransitionCodes[16] = {0,      0x0301, 0x0103, 0x0101, 0x0102, 0x0201,
                                                0x0202, 0x0204, 0x0401, 0x0402, 0x0404, 0x0408,
                                                0x0801, 0x0802, 0x0804, 0};

constexpr TARN_EVENT_CODE kEvtCommandFailed = 0x40070004u;

TARN_MAILBOX_INITCMDS* state_of(void* context)
{
    return static_cast<TARN_MAILBOX_INITCMDS*>(context);
}

// A failing service call counts as no match, so the hooks simply go on to their next pattern.
bool path_is(TARN_ENV* env, const char* pattern)
{
    std::uint8_t is = 0;
    return TARN_SUCCEEDED(service_call_upward(env, SVC_XML_PATH_IS, pattern, &is)) && is != 0;
}

// Grows an array by one zeroed entry; null when memory is short (the old array stays).
template <typename T> T* grow_by_one(TARN_ENV* env, T** array, std::uint32_t* count)
{
    // The entries move to a new block, so a pointer into the array is dead after the next growth.
    // They are moved bytewise, which asks for plain data types as T.
    auto* grown = static_cast<T*>(env_alloc_zeroed(env, sizeof(T) * (*count + 1)));
    if (grown == nullptr) {
        return nullptr;
    }
    // On the first growth there is no old array yet, and memcpy must not be given a null source
    // even for zero bytes.
    if (*count != 0) {
        std::memcpy(grown, *array, sizeof(T) * *count);
    }
    env_free(env, *array);
    *array = grown;
    return &grown[(*count)++];
}

// Frees the command records, the arrays and the answer buffers, but not what a record points to.
// release_commands therefore calls free_command on the records first; in the other order the
// pointers inside them would be lost.
void free_commands(TARN_ENV* env, TARN_MAILBOX_INITCMDS* state)
{
    for (std::uint32_t i = 0; i < state->slave_count; ++i) {
        TARN_MAILBOX_INITCMD_SLAVE& slave = state->slaves[i];
        for (std::uint32_t c = 0; c < slave.command_count; ++c) {
            env_free(env, slave.commands[c]);
        }
        env_free(env, slave.commands);
        env_free(env, slave.answer);
    }
    env_free(env, state->slaves);
    state->slaves = nullptr;
    state->slave_count = 0;
}

// Frees what the record owns, including the protocol module's protocol_record, and leaves the
// record itself to free_commands. The pointers are cleared so that the emptied record holds no
// dangling ones.
void free_command(TARN_ENV* env, TARN_MAILBOX_INIT_COMMAND* command)
{
    env_free(env, command->data);
    env_free(env, command->comment);
    env_free(env, command->protocol_record);
    command->data = nullptr;
    command->comment = nullptr;
    command->protocol_record = nullptr;
}

// ---- the ENI
// ---------------------------------------------------------------------------------------

TARN_RESULT initcmds_on_element_start(TARN_ENV* env, void* context)
{
    TARN_MAILBOX_INITCMDS* state = state_of(context);
    if (path_is(env, kProtocolPath)) {
        std::uintptr_t handle = 0;
        std::uint16_t station = 0;
        // Levels count up from the current element at 0: InitCmds is 0, the protocol -1, Mailbox
        // -2 and Slave -3, so this reads the slave handle kept at the Slave element.
        TARN_RESULT result = service_call_upward(env, SVC_XML_GET_LEVEL_DATA, -3, &handle);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS_BY_HANDLE,
                                  static_cast<TARN_SLAVE_HANDLE>(handle), &station);
        }
        if (TARN_FAILED(result)) {
            return result;
        }
        TARN_MAILBOX_INITCMD_SLAVE* slave = nullptr;
        // A slave with InitCmds under several protocols gets a single entry. Its commands then
        // share one array and run in the order they were read, whatever their protocol.
        for (std::uint32_t i = 0; i < state->slave_count; ++i) {
            if (state->slaves[i].station_address == station) {
                slave = &state->slaves[i];
            }
        }
        if (slave == nullptr) {
            slave = grow_by_one(env, &state->slaves, &state->slave_count);
            if (slave == nullptr) {
                return TARN_E_NO_MEMORY;
            }
            slave->station_address = station;
        }
        // The entry is kept by its index: the array moves when it grows.
        return service_call_upward(
            env, SVC_XML_SET_LEVEL_DATA, 0,
            std::uintptr_t{static_cast<std::uint32_t>(slave - state->slaves)} + 1);
    }
    if (path_is(env, kCommandPath)) {
        std::uintptr_t index = 0;
        TARN_RESULT result = service_call_upward(env, SVC_XML_GET_LEVEL_DATA, -1, &index);
        // The value is the entry's index plus one, so that 0 can mean that nothing was stored: the
        // first slave is kept as 1 and read back as slaves[0]. Anything above slave_count names no
        // entry.
        if (TARN_FAILED(result) || index == 0 || index > state->slave_count) {
            return TARN_FAILED(result) ? result : TARN_E_CONFIG_VERIFICATION;
        }
        TARN_MAILBOX_INITCMD_SLAVE& slave = state->slaves[index - 1];
        // The record is a block of its own and the slave's array holds just its address. Growing
        // the array thus leaves the record in place, and the pointers kept in current and in the
        // level data stay good.
        auto* command = static_cast<TARN_MAILBOX_INIT_COMMAND*>(
            env_alloc_zeroed(env, sizeof(TARN_MAILBOX_INIT_COMMAND)));
        if (command == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        // The slot is taken after the record exists. The other way round, a failed allocation
        // would leave a counted null entry, which the loops over the commands would dereference.
        TARN_MAILBOX_INIT_COMMAND** at = grow_by_one(env, &slave.commands, &slave.command_count);
        if (at == nullptr) {
            env_free(env, command);
            return TARN_E_NO_MEMORY;
        }
        *at = command;
        // The text hook fills this record until the next InitCmd replaces it; the load hook and
        // the release clear it.
        state->current = command;
        return service_call_upward(env, SVC_XML_SET_LEVEL_DATA, 0,
                                   reinterpret_cast<std::uintptr_t>(command));
    }
    return TARN_S_OK;
}

TARN_RESULT read_transition(TARN_ENV* env, TARN_MAILBOX_INIT_COMMAND* command)
{
    // Room for a two-letter code and its terminator.
    char text[3] = {};
    std::uint32_t length = sizeof(text);
    const TARN_RESULT result = service_call_upward(env, SVC_XML_GET_STRING, text, &length);
    if (TARN_FAILED(result)) {
        return result;
    }
    for (std::uint32_t bit = 0; bit < 16; ++bit) {
        if (std::strcmp(text, kTransitions[bit]) == 0) {
            // Codes are added up, so a command with several Transition elements runs in each of
            // those steps: IP is bit 4 and PS bit 7, which together give 0x90.
            command->transitions |= 1u << bit;
            return TARN_S_OK;
        }
    }
    return TARN_E_CONFIG_VERIFICATION;
}

TARN_RESULT read_comment(TARN_ENV* env, TARN_MAILBOX_INIT_COMMAND* command)
{
    // Reads in two passes: the call without a buffer is expected to fail with TARN_E_BUFFER_LIMIT
    // and give the length, and the second fills a buffer of that size. With another result,
    // success included, there is nothing to fetch and the comment stays as it was.
    std::uint32_t length = 0;
    TARN_RESULT result =
        service_call_upward(env, SVC_XML_GET_STRING, static_cast<char*>(nullptr), &length);
    if (result != TARN_E_BUFFER_LIMIT) {
        return result;
    }
    // A repeated Comment element replaces the earlier text instead of leaking it.
    env_free(env, command->comment);
    command->comment = static_cast<char*>(env_alloc_zeroed(env, length + 1));
    if (command->comment == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    return service_call_upward(env, SVC_XML_GET_STRING, command->comment, &length);
}

TARN_RESULT read_data(TARN_ENV* env, TARN_MAILBOX_INIT_COMMAND* command)
{
    // A data_length already set in the record fixes the size of the buffer and skips the sizing
    // call.
    std::uint32_t length = command->data_length;
    if (length == 0) {
        const TARN_RESULT sized = service_call_upward(env, SVC_XML_GET_HEX_DATA,
                                                      static_cast<std::uint8_t*>(nullptr), &length);
        // TARN_E_BUFFER_LIMIT is the normal reply to a sizing call without a buffer, so it is let
        // through while other failures end the read.
        if (sized != TARN_E_BUFFER_LIMIT && TARN_FAILED(sized)) {
            return sized;
        }
    }
    // Pointer and length are cleared together before the new allocation. If that fails, the record
    // claims no bytes it does not have, and run_next can still trust data_length.
    env_free(env, command->data);
    command->data = nullptr;
    command->data_length = 0;
    if (length == 0) {
        return TARN_S_OK;
    }
    command->data = static_cast<std::uint8_t*>(env_alloc_zeroed(env, length));
    if (command->data == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // This is the allocated size, whatever length the second call reports. The buffer starts
    // zeroed, so bytes the reader does not write are sent as zeros.
    command->data_length = length;
    return service_call_upward(env, SVC_XML_GET_HEX_DATA, command->data, &length);
}

TARN_RESULT initcmds_on_element_text(TARN_ENV* env, void* context)
{
    // Text that comes before the first InitCmd has no record to go to.
    TARN_MAILBOX_INIT_COMMAND* command = state_of(context)->current;
    if (command == nullptr) {
        return TARN_S_OK;
    }
    if (path_is(env, kTransitionPath)) {
        return read_transition(env, command);
    }
    if (path_is(env, kCommentPath)) {
        return read_comment(env, command);
    }
    if (path_is(env, kTimeoutPath)) {
        return service_call_upward(env, SVC_XML_GET_UINT32, &command->timeout_ms);
    }
    if (path_is(env, kDataPath)) {
        return read_data(env, command);
    }
    if (path_is(env, kDisabledPath)) {
        return service_call_upward(env, SVC_XML_GET_BOOL, &command->disabled);
    }
    return TARN_S_OK;
}

// Parsing is over, so the parse cursor is dropped. A command that lacks its protocol, create or
// finish by now is disabled, because run_next and initcmds_request_done call both pointers without
// a check. It stays in the array and keeps its position.
TARN_RESULT initcmds_on_config_load(TARN_ENV*, void* context, TARN_SYNC_QUEUE*,
                                    TARN_ASYNC_REQUEST**)
{
    TARN_MAILBOX_INITCMDS* state = state_of(context);
    state->current = nullptr;
    for (std::uint32_t i = 0; i < state->slave_count; ++i) {
        TARN_MAILBOX_INITCMD_SLAVE& slave = state->slaves[i];
        for (std::uint32_t c = 0; c < slave.command_count; ++c) {
            TARN_MAILBOX_INIT_COMMAND* command = slave.commands[c];
            if (command->protocol == 0 || command->create == nullptr ||
                command->finish == nullptr) {
                command->disabled = 1;
            }
        }
    }
    return TARN_S_OK;
}

void release_commands(TARN_ENV* env, TARN_MAILBOX_INITCMDS* state)
{
    for (std::uint32_t i = 0; i < state->slave_count; ++i) {
        TARN_MAILBOX_INITCMD_SLAVE& slave = state->slaves[i];
        for (std::uint32_t c = 0; c < slave.command_count; ++c) {
            free_command(env, slave.commands[c]);
        }
    }
    free_commands(env, state);
    state->current = nullptr;
}

// A pass of the work executor may still run the commands: they go behind the requests of the
// hooks before, the transition module's among them, which ends once no pass runs.
TARN_RESULT initcmds_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                      TARN_ASYNC_REQUEST** request)
{
    TARN_MAILBOX_INITCMDS* state = state_of(context);
    // The release task still holds the state pointer and will free the records itself; freeing
    // them here too would free them twice.
    if (state->release != nullptr) {
        return TARN_S_OK; // an earlier unload's release is still on its way
    }
    // Without a request to queue behind, or without any slave entries, there is nothing to wait
    // for and the records go at once.
    if (request == nullptr || *request == nullptr || state->slave_count == 0) {
        release_commands(env, state);
        return TARN_S_OK;
    }
    const TARN_RESULT result =
        service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, &kReleaseDesc,
                     reinterpret_cast<std::uintptr_t>(state), &state->release);
    if (TARN_FAILED(result)) {
        state->release = nullptr;
        release_commands(env, state);
        return TARN_S_OK;
    }
    // The unload is done when initcmds_release completes the request kept in state->release.
    return TARN_S_PENDING;
}

TARN_RESULT initcmds_release(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* state = reinterpret_cast<TARN_MAILBOX_INITCMDS*>(argument);
    release_commands(env, state);
    // The field is cleared before the request is completed, so that whatever the completion sets
    // off no longer sees a release under way.
    TARN_ASYNC_REQUEST* own = state->release;
    state->release = nullptr;
    if (own != nullptr) {
        asyncreq_complete(env, own, TARN_S_OK);
    }
    return TARN_S_OK;
}

void initcmds_state_fini(TARN_ENV* env, void* state)
{
    // The null request selects the immediate path of the unload: at the end of the state there is
    // no queue to wait in.
    initcmds_on_config_unload(env, state, nullptr, nullptr);
}

// ---- running a set (WORK)
// --------------------------------------------------------------------------

std::uint16_t transition_code(std::uint16_t mask)
{
    for (std::uint32_t bit = 0; bit < 16; ++bit) {
        if (mask == (1u << bit)) {
            return kTransitionCodes[bit];
        }
    }
    return 0;
}

// Packs two values into each of the first two parameters. A failure at station 0x03E9 in step IP
// gives 0x010203E9: the transition code above, the station below. The second holds the command's
// protocol above and the low 16 bits of its array position, which counts skipped commands too.
void report(TARN_ENV* env, TARN_MAILBOX_INITCMD_SLAVE* slave, std::uint32_t position,
            TARN_RESULT result)
{
    const TARN_MAILBOX_INIT_COMMAND* command = slave->commands[position];
    (void)service_call(
        env, SVC_EVENTHANDLER_RAISE, kEvtCommandFailed,
        std::uint32_t{transition_code(slave->step_mask)} << 16 | slave->station_address,
        command->protocol << 16 | (position & 0xFFFFu), static_cast<std::uint32_t>(result));
}

// Ends the set at most once: set_request is taken out before the completion, so a later call finds
// null and does nothing. The completion can lead to set_done, which frees the answer buffer, so
// callers must not use the answer after this.
void complete_set(TARN_ENV* env, TARN_MAILBOX_INITCMD_SLAVE* slave, TARN_RESULT result)
{
    TARN_ASYNC_REQUEST* set = slave->set_request;
    slave->set_request = nullptr;
    if (set != nullptr) {
        (void)asyncreq_complete(env, set, result);
    }
}

// The set's completion callback: the set request goes, and with it the answer buffer.
TARN_RESULT set_done(TARN_ENV* env, std::uintptr_t context)
{
    // complete_set has already cleared set_request, so the request is released through its second
    // pointer, set_handle.
    auto* slave = reinterpret_cast<TARN_MAILBOX_INITCMD_SLAVE*>(context);
    TARN_ASYNC_REQUEST* set = slave->set_handle;
    slave->set_handle = nullptr;
    if (set != nullptr) {
        (void)service_call(env, SVC_ASYNCREQ_RELEASE, set);
    }
    env_free(env, slave->answer);
    slave->answer = nullptr;
    // The capacity goes back to 0 with the buffer. collect_answer allocates when count equals
    // capacity, so a stale capacity would let the next set write through a null pointer.
    slave->answer_capacity = 0;
    slave->answer_count = 0;
    return TARN_S_OK;
}

// Stops the whole set: the commands after this one do not run. The report comes first because it
// reads the slave's step_mask, which a new set may overwrite once this one is completed.
void fail_command(TARN_ENV* env, TARN_MAILBOX_INITCMD_SLAVE* slave, std::uint32_t position,
                  TARN_RESULT result)
{
    report(env, slave, position, result);
    complete_set(env, slave, result);
}

// Starts one command and returns; the loop merely passes over commands that are disabled or belong
// to other steps. With step mask 0x10 and commands for 0x10, 0x80 and 0x90, the first runs, the
// next call skips the second and runs the third, and the call after that completes the set.
void run_next(TARN_ENV* env, TARN_MAILBOX_INITCMD_SLAVE* slave)
{
    while (slave->next_index < slave->command_count) {
        TARN_MAILBOX_INIT_COMMAND* command = slave->commands[slave->next_index];
        if ((command->transitions & slave->step_mask) == 0 || command->disabled != 0) {
            ++slave->next_index;
            continue;
        }
        const std::uint32_t position = slave->next_index;
        // Forgets the previous command's answer but keeps its buffer, which the set goes on using.
        slave->answer_count = 0;
        // Must be reset before create, which may itself count bytes as already written.
        command->bytes_sent = 0;
        TARN_RESULT result =
            command->create(env, slave->station_address, command, &slave->current_request);
        if (TARN_SUCCEEDED(result) && command->timeout_ms != 0) {
            result = service_call(env, SVC_MAILBOX_REQUEST_SET_TIMEOUT, slave->current_request,
                                  command->timeout_ms);
        }
        // The notification is attached before any data is written, so that one caused by the write
        // has somewhere to go.
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_MAILBOX_REQUEST_SET_COMPLETION, slave->current_request,
                                  &kRequestDoneDesc, reinterpret_cast<std::uintptr_t>(slave));
        }
        if (TARN_SUCCEEDED(result)) {
            // What the builder has counted as written (an upload's compare data) stays back.
            const std::uint32_t sent = command->bytes_sent < command->data_length
                                           ? command->bytes_sent
                                           : command->data_length;
            // The request may take less than it is offered. With 100 bytes of data, 40 counted by
            // the builder and 20 taken here, bytes_sent becomes 60, and initcmds_request_done
            // sends the other 40 when the request has room. The limit on sent keeps the unsigned
            // difference from wrapping.
            std::uint32_t taken = 0;
            result = service_call(env, SVC_MAILBOX_REQUEST_WRITE_DATA, slave->current_request,
                                  static_cast<const void*>(command->data + sent),
                                  command->data_length - sent, 1u, &taken);
            command->bytes_sent = sent + taken;
        }
        // From here on next_index - 1 is the command under way, which is how initcmds_request_done
        // finds it.
        slave->next_index = position + 1;
        if (TARN_FAILED(result)) {
            // finish is called for a request that exists, with no answer and no flags. It gets the
            // failure and returns the result that is reported.
            if (slave->current_request != nullptr) {
                result =
                    command->finish(env, command, slave->current_request, nullptr, 0, 0, result);
            }
            slave->current_request = nullptr;
            fail_command(env, slave, position, result);
        }
        return;
    }
    // Also reached at once when no command matches the step, so a set can be complete before
    // initcmds_run returns.
    complete_set(env, slave, TARN_S_OK);
}

TARN_MAILBOX_INITCMD_SLAVE* find_slave(TARN_MAILBOX_INITCMDS* state, std::uint16_t station)
{
    for (std::uint32_t i = 0; i < state->slave_count; ++i) {
        if (state->slaves[i].station_address == station) {
            return &state->slaves[i];
        }
    }
    return nullptr;
}

TARN_RESULT initcmds_run(TARN_ENV* env, void* context, std::uint16_t station,
                         std::uint16_t step_mask, TARN_ASYNC_REQUEST** request)
{
    TARN_MAILBOX_INITCMDS* state = state_of(context);
    TARN_MAILBOX_INITCMD_SLAVE* slave = find_slave(state, station);
    // A station without an entry is an error here, unlike one whose commands all belong to other
    // steps, whose set succeeds without sending anything.
    if (slave == nullptr || request == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Step mask, position and answer are kept per slave, so a slave can have just one set under
    // way, while sets of different slaves do not disturb each other.
    slave->step_mask = step_mask;
    slave->next_index = 0;
    TARN_ASYNC_REQUEST* set = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE, &set);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_ASYNC_REQUEST* handle = nullptr;
    (void)asyncreq_set_completion(set, set_done, reinterpret_cast<std::uintptr_t>(slave), &handle);
    slave->set_request = set;
    slave->set_handle = set;
    // With no request from an earlier subscriber, the set starts within this call. The caller's
    // pointer is filled in first because run_next may already complete the set.
    if (*request == nullptr) {
        *request = handle;
        run_next(env, slave);
        return TARN_S_OK;
    }
    // Another subscriber's set runs first: this one starts behind it.
    result = service_call(env, SVC_ASYNCREQ_ADD_TASK, *request, &kStartAfterDesc,
                          reinterpret_cast<std::uintptr_t>(slave));
    // Nothing would ever start this set, so it is taken back and the caller keeps the earlier
    // request unchanged.
    if (TARN_FAILED(result)) {
        slave->set_request = nullptr;
        slave->set_handle = nullptr;
        (void)service_call(env, SVC_ASYNCREQ_RELEASE, set);
        return result;
    }
    // The caller now holds the handle of this set alone, so initcmds_start_after has to take the
    // earlier request's result and fire its completion.
    slave->preceding = *request;
    *request = handle;
    return TARN_S_OK;
}

TARN_RESULT initcmds_start_after(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* slave = reinterpret_cast<TARN_MAILBOX_INITCMD_SLAVE*>(argument);
    if (slave->preceding != nullptr) {
        // The result is read before the completion is fired, since a completion callback may
        // release the request, as set_done does.
        TARN_RESULT before = TARN_S_OK;
        (void)asyncreq_get_result(slave->preceding, &before);
        (void)asyncreq_fire_completion(env, slave->preceding);
        slave->preceding = nullptr;
        // A step whose earlier part failed is not continued: this set ends as aborted without
        // sending a command.
        if (TARN_FAILED(before)) {
            complete_set(env, slave, TARN_E_ABORTED);
            return TARN_S_OK;
        }
    }
    // An abort that came while this set was waiting found no current request to stop, so the flag
    // is what keeps it from starting.
    if (state_of(context)->abort != 0) {
        complete_set(env, slave, TARN_E_ABORTED);
        return TARN_S_OK;
    }
    run_next(env, slave);
    return TARN_S_OK;
}

// Collects the answer into the set's buffer, growing it by 100 bytes whenever it is full.
TARN_RESULT collect_answer(TARN_ENV* env, TARN_MAILBOX_INITCMD_SLAVE* slave)
{
    constexpr std::uint32_t kGrowth = 100;
    for (;;) {
        if (slave->answer_count == slave->answer_capacity) {
            auto* grown =
                static_cast<std::uint8_t*>(env_alloc(env, slave->answer_capacity + kGrowth));
            if (grown == nullptr) {
                return TARN_E_NO_MEMORY;
            }
            if (slave->answer_count != 0) {
                std::memcpy(grown, slave->answer, slave->answer_count);
            }
            env_free(env, slave->answer);
            slave->answer = grown;
            slave->answer_capacity += kGrowth;
        }
        const std::uint32_t room = slave->answer_capacity - slave->answer_count;
        std::uint32_t read = 0;
        const TARN_RESULT result =
            service_call(env, SVC_MAILBOX_REQUEST_READ_DATA, slave->current_request,
                         static_cast<void*>(slave->answer + slave->answer_count), room, &read);
        // Counted before the result is checked, so bytes delivered along with a failure are kept.
        slave->answer_count += read;
        if (TARN_FAILED(result)) {
            return result;
        }
        if (read < room) {
            return TARN_S_OK;
        }
    }
}

// Handles one notification of the command under way: it sends more data, collects the answer, or
// ends the command and moves on. Until the request reports that it is finished, the command stays
// current and the next notification continues from the kept counters.
TARN_RESULT initcmds_request_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* slave = reinterpret_cast<TARN_MAILBOX_INITCMD_SLAVE*>(argument);
    TARN_MAILBOX_REQUEST* request = slave->current_request;
    // A notification without a current request belongs to a command that has already been ended.
    if (request == nullptr || slave->next_index == 0) {
        return TARN_S_OK;
    }
    const std::uint32_t position = slave->next_index - 1;
    TARN_MAILBOX_INIT_COMMAND* command = slave->commands[position];
    std::uint32_t flags = 0;
    std::uint32_t word = 0;
    TARN_RESULT result = service_call(env, SVC_MAILBOX_REQUEST_GET_STATUS, request, &flags, &word);
    // The status word is the request's own result; if it cannot be read, that failure takes its
    // place.
    TARN_RESULT state = TARN_FAILED(result) ? result : static_cast<TARN_RESULT>(word);
    // While data is left to send, a notification with room does nothing but write the next piece.
    if ((flags & TARN_MAILBOX_STATUS_ROOM) != 0 && command->bytes_sent < command->data_length) {
        std::uint32_t taken = 0;
        result = service_call(env, SVC_MAILBOX_REQUEST_WRITE_DATA, request,
                              static_cast<const void*>(command->data + command->bytes_sent),
                              command->data_length - command->bytes_sent, 1u, &taken);
        command->bytes_sent += taken;
        if (TARN_FAILED(result)) {
            (void)service_call(env, SVC_MAILBOX_REQUEST_ABORT, request);
        }
        return TARN_S_OK;
    }
    // Error data is not collected as an answer; finish sees its flag and has the request to read
    // it from.
    if ((flags & TARN_MAILBOX_STATUS_DATA) != 0 && !TARN_FAILED(state) &&
        (flags & TARN_MAILBOX_STATUS_ERROR_DATA) == 0) {
        const TARN_RESULT collected = collect_answer(env, slave);
        state = TARN_FAILED(collected) ? collected : state;
    }
    // A failed request that is still open is aborted first, and the command is then ended by the
    // notification that reports it finished.
    if (TARN_FAILED(state) && (flags & TARN_MAILBOX_STATUS_FINISHED) == 0) {
        const TARN_RESULT aborted = service_call(env, SVC_MAILBOX_REQUEST_ABORT, request);
        if (TARN_FAILED(aborted)) {
            fail_command(env, slave, position, state);
        }
        return TARN_S_OK;
    }
    if ((flags & TARN_MAILBOX_STATUS_FINISHED) == 0) {
        return TARN_S_OK;
    }
    // Cleared before finish, so that an abort no longer reaches for this request and a late
    // notification is ignored.
    slave->current_request = nullptr;
    result =
        command->finish(env, command, request, slave->answer, slave->answer_count, flags, state);
    // finish has the last word: its result, not the request's state, decides whether the set goes
    // on.
    if (TARN_FAILED(result)) {
        fail_command(env, slave, position, result);
        return TARN_S_OK;
    }
    run_next(env, slave);
    return TARN_S_OK;
}

// Sets the flag for sets still waiting to start and aborts the requests under way. It completes no
// set itself; that is left to the notifications of the aborted requests.
TARN_RESULT initcmds_on_abort(TARN_ENV* env, void* context)
{
    TARN_MAILBOX_INITCMDS* state = state_of(context);
    state->abort = 1;
    for (std::uint32_t i = 0; i < state->slave_count; ++i) {
        if (state->slaves[i].current_request != nullptr) {
            (void)service_call(env, SVC_MAILBOX_REQUEST_ABORT, state->slaves[i].current_request);
        }
    }
    return TARN_S_OK;
}

} // namespace

TARN_RESULT mailbox_initcmds_entry(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_MAILBOX_INITCMDS, kRegistrations,
                                  std::size(kRegistrations));
}
