// Reading the ENI's Cyclic section: the XML element events of the configuration load fill the
// cyclic tasks, their frames and their commands. The record being read is always the last task,
// its last frame and that frame's last command.
#include "master/xml/xml_services.h"
#include "process/update/piupdate.h"
#include "process/vars/pivars.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"

#include <cstring>

namespace {

constexpr char kConfig[] = "EtherCATConfig/Config";
constexpr char kCyclic[] = "EtherCATConfig/Config/Cyclic";
// The start handler tests this path before the exact paths of Cyclic, Frame and Cmd, so it has to
// match Cyclic itself as well as what lies below it.
constexpr char kCyclicAny[] = "EtherCATConfig/Config/Cyclic~";
constexpr char kFrame[] = "EtherCATConfig/Config/Cyclic/Frame";
constexpr char kCommand[] = "EtherCATConfig/Config/Cyclic/Frame/Cmd";
constexpr char kSeparateIo[] = "EtherCATConfig/Config/Master/SeparateIOUpdate";

// The persistent node of a task: run on RT, skipped while a copy is queued.
const TARN_TASK_DESC kCycleTaskDesc = {TARN_EXECUTOR_RT, TARN_TASK_PRIORITY_NORMAL,
                                       TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                       SVC_PIUPDATE_JOB_CYCLE_TASK.id};

PiupdateState* state_of(void* context)
{
    return static_cast<PiupdateState*>(context);
}

// The current text into a record's own text, grown to fit.
TARN_RESULT read_text(TARN_ENV* env, char** text)
{
    // The first call passes no buffer and only asks for the size; TARN_E_BUFFER_LIMIT is the
    // expected answer. Any other result goes back to the caller with the record's text untouched.
    std::uint32_t size = 0;
    TARN_RESULT result =
        service_call_upward(env, SVC_XML_GET_STRING, static_cast<char*>(nullptr), &size);
    if (result != TARN_E_BUFFER_LIMIT) {
        return result;
    }
    // The reallocation works on a copy of the pointer, so on failure the record still holds its
    // former block. An element that comes twice reuses the block of the first, and the later text
    // replaces the earlier.
    void* block = *text;
    result = service_call(env, SVC_MEMORY_REALLOC, static_cast<std::size_t>(size), &block);
    if (TARN_FAILED(result) || block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    *text = static_cast<char*>(block);
    // The block already belongs to the caller here, even if this second read fails.
    return service_call_upward(env, SVC_XML_GET_STRING, *text, &size);
}

TARN_RESULT read_u32(TARN_ENV* env, std::uint32_t* value)
{
    return service_call_upward(env, SVC_XML_GET_UINT32, value);
}

// A number whose read result is not checked: a text that is no number counts as 0.
std::uint32_t lenient_u32(TARN_ENV* env)
{
    std::uint32_t value = 0;
    // The value is set back to 0 on failure, so nothing a failed read may have left in it gets
    // through.
    if (TARN_FAILED(read_u32(env, &value))) {
        value = 0;
    }
    return value;
}

// Appends a new task to the state's list. The record is linked and numbered only after its task
// node exists, so a failure leaves the list and the count as they were.
TARN_RESULT begin_cyclic(TARN_ENV* env, PiupdateState* state)
{
    auto* cyclic = static_cast<TARN_CYCLIC*>(env_alloc_zeroed(env, sizeof(TARN_CYCLIC)));
    if (cyclic == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    cyclic->owner = state;
    cyclic->remaining_time = ~std::uint64_t{0};
    // The node carries the record's address as its argument, so a record must stay at its address
    // once created. Later ordering by priority therefore relinks the records and does not move
    // them.
    const TARN_RESULT result =
        service_call(env, SVC_TASK_CREATE, &kCycleTaskDesc,
                     reinterpret_cast<std::uintptr_t>(cyclic), &cyclic->task, TARN_EXECUTOR_RT);
    if (TARN_FAILED(result)) {
        // The record is not in the list yet, so nothing else could release it.
        env_free(env, cyclic);
        return result;
    }
    // Numbers count from 0 in the order of the ENI and stay with the task when the list is sorted
    // by Priority.
    cyclic->number = state->cyclic_count++;
    if (state->last_cyclic != nullptr) {
        state->last_cyclic->next = cyclic;
    } else {
        state->cyclics = cyclic;
    }
    state->last_cyclic = cyclic;
    return TARN_S_OK;
}

// Appends a frame to the last task. The record starts zeroed, so a factor the ENI leaves out stays
// 0.
TARN_RESULT begin_frame(TARN_ENV* env, PiupdateState* state)
{
    TARN_CYCLIC* cyclic = state->last_cyclic;
    if (cyclic == nullptr) {
        return TARN_S_OK;
    }
    auto* frame = static_cast<TARN_CYCLIC_FRAME*>(env_alloc_zeroed(env, sizeof(TARN_CYCLIC_FRAME)));
    if (frame == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    frame->cyclic = cyclic;
    frame->number = cyclic->frame_count++;
    if (cyclic->last_frame != nullptr) {
        cyclic->last_frame->next = frame;
    } else {
        cyclic->frames = frame;
    }
    cyclic->last_frame = frame;
    return TARN_S_OK;
}

// Appends a command to the last frame of the last task; without such a frame the element is passed
// over and the load goes on.
TARN_RESULT begin_command(TARN_ENV* env, PiupdateState* state)
{
    TARN_CYCLIC_FRAME* frame =
        state->last_cyclic != nullptr ? state->last_cyclic->last_frame : nullptr;
    if (frame == nullptr) {
        return TARN_S_OK;
    }
    auto* command =
        static_cast<TARN_CYCLIC_COMMAND*>(env_alloc_zeroed(env, sizeof(TARN_CYCLIC_COMMAND)));
    if (command == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    command->frame = frame;
    command->number = frame->command_count++;
    // Splitting a frame for SeparateIOUpdate renumbers the commands but leaves this number alone.
    // If the middle one of three commands is a pure write, the two kept commands get the numbers 0
    // and 1 with ENI numbers 0 and 2, and the moved one gets 0 with ENI number 1.
    command->eni_number = command->number;
    if (frame->last_command != nullptr) {
        frame->last_command->next = command;
    } else {
        frame->commands = command;
    }
    frame->last_command = command;
    return TARN_S_OK;
}

// The command's State: one element per state, named by its first letter.
TARN_RESULT read_state(TARN_ENV* env, TARN_CYCLIC_COMMAND* command)
{
    char* text = nullptr;
    TARN_RESULT result = read_text(env, &text);
    if (TARN_SUCCEEDED(result)) {
        // Only the first letter counts. An empty text ends in the default case and fails the load.
        // The bits are ORed in, so several State elements add up.
        switch (text != nullptr ? text[0] : '\0') {
        case 'I':
            command->states |= TARN_CYCLIC_STATE_INIT;
            break;
        case 'P':
            command->states |= TARN_CYCLIC_STATE_PREOP;
            break;
        case 'S':
            command->states |= TARN_CYCLIC_STATE_SAFEOP;
            break;
        case 'O':
            command->states |= TARN_CYCLIC_STATE_OP;
            break;
        default:
            result = TARN_E_XML_CONTENT;
        }
    }
    // The text is temporary and is released on the failure paths too, since a read can fail after
    // its block was allocated.
    env_free(env, text);
    return result;
}

// The value of an element of the current command.
TARN_RESULT command_text(TARN_ENV* env, TARN_CYCLIC* cyclic, TARN_CYCLIC_COMMAND* command)
{
    constexpr char kPrefix[] = "EtherCATConfig/Config/Cyclic/Frame/Cmd/";
    // The command's fields, tested in this order; the first that matches applies.
    enum Field {
        // The enumerators index kNames, so both lists must keep the same order and a new field
        // needs an entry in each.
        kState,
        kComment,
        kCmd,
        kAddr,
        kAdp,
        kAdo,
        kMaxErrors,
        kInputOffs,
        kOutputOffs,
        kDataLength,
        kData,
        kCnt,
        kInputDefault,
        kOwner,
        kCount
    };
    static constexpr const char* kNames[kCount] = {"State",
                                                   "Comment",
                                                   "Cmd",
                                                   "Addr",
                                                   "Adp",
                                                   "Ado",
                                                   "MaxErrors",
                                                   "InputOffs",
                                                   "OutputOffs",
                                                   "DataLength",
                                                   "Data",
                                                   "Cnt",
                                                   "InputDefaultData",
                                                   "OwnerPhysAddr"};
    // Room for the prefix, its terminator and a name of up to 24 characters. The copy below checks
    // no length; the longest name now, InputDefaultData, has 16.
    char path[sizeof(kPrefix) + 24];
    int field = 0;
    // When no name matches, the loop ends with kCount, and the switch ignores the element.
    for (; field < kCount; ++field) {
        std::memcpy(path, kPrefix, sizeof(kPrefix) - 1);
        std::strcpy(path + sizeof(kPrefix) - 1, kNames[field]);
        if (pivars_xml_path_is(env, path)) {
            break;
        }
    }
    TARN_RESULT result = TARN_S_OK;
    switch (field) {
    case kState:
        return read_state(env, command);
    case kComment:
        return read_text(env, &command->comment);
    case kCmd:
        result = service_call_upward(env, SVC_XML_GET_UINT8, &command->cmd);
        // The flag belongs to the task: one pure write command in any of its frames sets it, and
        // nothing here clears it.
        if (TARN_SUCCEEDED(result) && piupdate_pure_write(command->cmd)) {
            cyclic->writes = 1;
        }
        return result;
    // Addr replaces the whole address, including halves set earlier by Adp or Ado.
    case kAddr:
        return read_u32(env, &command->address);
    case kAdp:
        // Adp fills the low 16 bits and Ado the high 16, each keeping the other's half, so they
        // may come in either order. Adp 0x1001 with Ado 0x0130 gives 0x01301001. Bits above 16 of
        // either value are dropped.
        command->address = (command->address & 0xFFFF0000u) | (lenient_u32(env) & 0xFFFFu);
        return TARN_S_OK;
    case kAdo:
        command->address = (command->address & 0x0000FFFFu) | (lenient_u32(env) << 16);
        return TARN_S_OK;
    case kMaxErrors:
        return read_u32(env, &command->max_errors);
    case kInputOffs:
    case kOutputOffs: {
        TARN_CYCLIC_PLACE& place =
            command->place[field == kInputOffs ? kPiupdateInputs : kPiupdateOutputs];
        place.offs = lenient_u32(env);
        // Tells an offset of 0 from a missing one; the layout gives a command without an offset a
        // place of its own.
        place.given = 1;
        return TARN_S_OK;
    }
    case kDataLength:
        // DataLength and Data share this flag, so the length has a single source: a second element
        // of either kind fails the configuration.
        if (command->length_given != 0) {
            return TARN_E_CONFIG_VERIFICATION;
        }
        command->data_length = lenient_u32(env);
        command->length_given = 1;
        return TARN_S_OK;
    case kData: {
        if (command->length_given != 0) {
            return TARN_E_CONFIG_VERIFICATION;
        }
        std::uint32_t count = 0;
        // Without a buffer the call only yields the count, which becomes the data length; the
        // bytes are not stored here.
        service_call_upward(env, SVC_XML_GET_HEX_DATA, static_cast<std::uint8_t*>(nullptr), &count);
        command->data_length = count;
        command->length_given = 1;
        command->has_data = 1;
        return TARN_S_OK;
    }
    case kCnt:
        return service_call_upward(env, SVC_XML_GET_UINT16, &command->cnt);
    case kInputDefault:
        // The default bytes themselves are the watchdog module's.
        command->has_data = 1;
        return TARN_S_OK;
    case kOwner: {
        std::uint16_t owner = 0;
        result = service_call_upward(env, SVC_XML_GET_UINT16, &owner);
        if (TARN_FAILED(result)) {
            return result;
        }
        void* block = command->owners;
        // The array grows by one entry per OwnerPhysAddr: with two owners present, 3 * 2 = 6 bytes
        // are asked for. The count rises only after the block is stored, so array and count still
        // agree after a failure.
        result = service_call(env, SVC_MEMORY_REALLOC,
                              (command->owner_count + 1) * sizeof(std::uint16_t), &block);
        if (TARN_FAILED(result) || block == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        command->owners = static_cast<std::uint16_t*>(block);
        command->owners[command->owner_count++] = owner;
        return TARN_S_OK;
    }
    default:
        return TARN_S_OK;
    }
}

TARN_RESULT cyclic_text(TARN_ENV* env, TARN_CYCLIC* cyclic)
{
    // The task's own elements are tested before a frame is required, so they are accepted before
    // the first Frame as well as after it.
    if (pivars_xml_path_is(env, "EtherCATConfig/Config/Cyclic/Comment")) {
        return read_text(env, &cyclic->comment);
    }
    if (pivars_xml_path_is(env, "EtherCATConfig/Config/Cyclic/CycleTime")) {
        // The product is formed in 64 bits, because from 4294968 on it would no longer fit 32. A
        // task left with a cycle time of 0 is skipped when the base cycle time is computed.
        cyclic->cycle_time = std::uint64_t{lenient_u32(env)} * 1000;
        return TARN_S_OK;
    }
    if (pivars_xml_path_is(env, "EtherCATConfig/Config/Cyclic/CycleShiftTime")) {
        cyclic->shift_time = std::uint64_t{lenient_u32(env)} * 1000;
        return TARN_S_OK;
    }
    if (pivars_xml_path_is(env, "EtherCATConfig/Config/Cyclic/Priority")) {
        // Unlike the times, a bad number fails here. A task without Priority keeps 0 and so sorts
        // to the front.
        return read_u32(env, &cyclic->priority);
    }
    if (pivars_xml_path_is(env, "EtherCATConfig/Config/Cyclic/TaskId")) {
        return read_text(env, &cyclic->task_id);
    }
    TARN_CYCLIC_FRAME* frame = cyclic->last_frame;
    if (frame == nullptr) {
        return TARN_S_OK;
    }
    if (pivars_xml_path_is(env, "EtherCATConfig/Config/Cyclic/Frame/Comment")) {
        return read_text(env, &frame->comment);
    }
    if (pivars_xml_path_is(env, "EtherCATConfig/Config/Cyclic/Frame#CycleTimeFactor")) {
        return read_u32(env, &frame->cycle_time_factor);
    }
    if (pivars_xml_path_is(env, "EtherCATConfig/Config/Cyclic/Frame#CycleTimeShiftFactor")) {
        return read_u32(env, &frame->cycle_time_shift_factor);
    }
    if (frame->last_command == nullptr) {
        return TARN_S_OK;
    }
    // The task goes along because a pure write command marks it.
    return command_text(env, cyclic, frame->last_command);
}

} // namespace

TARN_RESULT piupdate_on_element_start(TARN_ENV* env, void* context)
{
    PiupdateState* state = state_of(context);
    if (pivars_xml_path_is(env, kConfig)) {
        // Each configuration starts from the default, so a SeparateIOUpdate read from an earlier
        // one does not carry over.
        state->separate_io = state->separate_io_default;
        return TARN_S_OK;
    }
    if (!pivars_xml_path_is(env, kCyclicAny)) {
        return TARN_S_OK;
    }
    if (pivars_xml_path_is(env, kCyclic)) {
        return begin_cyclic(env, state);
    }
    if (pivars_xml_path_is(env, kFrame)) {
        return begin_frame(env, state);
    }
    if (pivars_xml_path_is(env, kCommand)) {
        return begin_command(env, state);
    }
    return TARN_S_OK;
}

TARN_RESULT piupdate_on_element_text(TARN_ENV* env, void* context)
{
    PiupdateState* state = state_of(context);
    // This element lies outside Cyclic and must be tested before the check below. The value is
    // used only when Config ends, so Master may come before or after the tasks.
    if (pivars_xml_path_is(env, kSeparateIo)) {
        return service_call_upward(env, SVC_XML_GET_BOOL, &state->separate_io);
    }
    if (state->last_cyclic == nullptr || !pivars_xml_path_is(env, kCyclicAny)) {
        return TARN_S_OK;
    }
    return cyclic_text(env, state->last_cyclic);
}

TARN_RESULT piupdate_on_element_end(TARN_ENV* env, void* context)
{
    // Ends of Cyclic, Frame and Cmd need no action, as the next start element makes a new current
    // record. The check waits for the end of Config, when all tasks are known, and its failure is
    // returned to the reader.
    if (!pivars_xml_path_is(env, kConfig)) {
        return TARN_S_OK;
    }
    return piupdate_check(env, state_of(context));
}
