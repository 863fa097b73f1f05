// The mailbox states module (module 0x2E): the ENI's mailbox-states area, one bit per slave that
// says its send mailbox is full, scanned on RT every time the cyclic update delivers the inputs
// that hold it, and reported to the mailbox module on WORK.
#include "mailbox/states/mailbox_states.h"

#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/xml/xml_services.h"
#include "process/image/pi_services.h"
#include "process/update/piupdate_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"
#include "slaves/slave/slave_services.h"

#include <cstring>
#include <iterator>

namespace {

// The registration table below takes these functions as template arguments, so they have to be
// declared ahead of it.
void states_fini(TARN_ENV* env, void* state);
TARN_RESULT states_on_xml_text(TARN_ENV* env, void* context);
TARN_RESULT states_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request);
TARN_RESULT states_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** request);
TARN_RESULT states_on_position_changed(TARN_ENV* env, void* context, std::uint16_t station,
                                       std::int16_t position, std::int16_t old_position);
TARN_RESULT states_rearm(TARN_ENV* env, void* context, std::uint16_t station);
TARN_RESULT states_set_mask(TARN_ENV* env, void* context, std::uint16_t station, std::uint8_t mask);
TARN_RESULT states_start_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);
TARN_RESULT states_stop_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                            std::uintptr_t argument);
TARN_RESULT states_scan_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                            std::uintptr_t argument);
TARN_RESULT states_report_full(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT states_report_empty(TARN_RESULT previous, TARN_ENV* env, void* context,
                                std::uintptr_t argument);
TARN_RESULT states_set_rearm(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);
TARN_RESULT states_load_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                            std::uintptr_t argument);
TARN_RESULT states_load_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                             std::uintptr_t argument);
TARN_RESULT states_unload_job(TARN_RESULT previous, TARN_ENV* env, void* context,
                              std::uintptr_t argument);

// The calls to raise() pass their values in the order in which the placeholders stand here, so a
// changed text needs the matching call changed with it. The last entry has a formatter in place of
// a text because it prints p2 as a signed number.
constexpr TarnEventText kTexts[] = {
    {0x102E0001, "Mailbox states module: failed get cyclics count, error 0x%04X"},
    {0x102E0002, "Mailbox states module: failed get frames count of cyclic %u, error 0x%04X"},
    {0x102E0003,
     "Mailbox states module: failed get commands count, cyclic %u, frame %u, error 0x%04X"},
    {0x102E0004, "Mailbox states module: failed to get cmd type, cyclic %u frame %u command %u"},
    {0x102E0005, "Mailbox states module: failed to get cmd addr, cyclic %u frame %u command %u"},
    {0x102E0006, "Mailbox states module: failed to get cmd size, cyclic %u frame %u command %u"},
    {0x102E0007, "Mailbox states module: failed to get cmd inputs, cyclic %u frame %u command %u"},
    {0x102E0008, "Mailbox states module: failed to start mailbox states processing, error 0x%04X"},
    {0x102E0009, "Mailbox states module: no cyclics with mailbox states"},
    {0x102E000A, nullptr,
     [](const TARN_EVENT& event, char* text, std::size_t size) {
         return std::snprintf(text, size,
                              "Mailbox states module: slave %u: invalid bit offset of mailbox "
                              "status (%d)",
                              event.p1, static_cast<int>(event.p2));
     }},
};

// The environment kind of a job's service has to agree with the executor in its task descriptor
// below: RT jobs are implemented in the RT environment, reports in WORK, and the SYNQ jobs of load
// and unload in MASTER. All handlers work on the one TARN_MAILBOX_STATES that the first entry
// registers.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<TARN_MAILBOX_STATES>(TARN_ENV_KIND_MASTER, nullptr, states_fini),
    registrar_hook<SVC_XML_EVT_ELEMENT_TEXT, states_on_xml_text>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, states_on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, states_on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_SLAVE_EVT_POSITION_CHANGED, states_on_position_changed>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_STATES_REARM, states_rearm>(TARN_ENV_KIND_WORK),
    registrar_declare<SVC_MAILBOX_STATES_EVT_BIT>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_STATES_SET_MASK, states_set_mask>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_STATES_START_JOB, states_start_job>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MAILBOX_STATES_STOP_JOB, states_stop_job>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MAILBOX_STATES_SCAN_JOB, states_scan_job>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MAILBOX_STATES_REPORT_FULL, states_report_full>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_STATES_REPORT_EMPTY, states_report_empty>(TARN_ENV_KIND_WORK),
    registrar_implement<SVC_MAILBOX_STATES_SET_REARM, states_set_rearm>(TARN_ENV_KIND_RT),
    registrar_implement<SVC_MAILBOX_STATES_LOAD_JOB, states_load_job>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_STATES_LOAD_DONE, states_load_done>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MAILBOX_STATES_UNLOAD_JOB, states_unload_job>(TARN_ENV_KIND_MASTER),
};

constexpr std::uint32_t kPriority = 0x2000;
constexpr TARN_TASK_DESC kStartJob = {TARN_EXECUTOR_RT, kPriority, 0,
                                      SVC_MAILBOX_STATES_START_JOB.id};
constexpr TARN_TASK_DESC kStopJob = {TARN_EXECUTOR_RT, kPriority, 0,
                                     SVC_MAILBOX_STATES_STOP_JOB.id};
// Unlike the other jobs, this one is not posted by the code here. states_start makes a single node
// from it and gives that node to the input trigger, so it has to outlive each run and is freed
// explicitly on unload or in states_fini.
constexpr TARN_TASK_DESC kScanJob = {TARN_EXECUTOR_RT, kPriority,
                                     TARN_TASK_PERSISTENT | TARN_TASK_SKIP_IF_QUEUED,
                                     SVC_MAILBOX_STATES_SCAN_JOB.id};
// The value of the bit is told by which of the two report jobs is posted, because the task
// argument is already taken up by the bit index and the re-arm counter.
constexpr TARN_TASK_DESC kReportFull = {TARN_EXECUTOR_WORK, kPriority, 0,
                                        SVC_MAILBOX_STATES_REPORT_FULL.id};
constexpr TARN_TASK_DESC kReportEmpty = {TARN_EXECUTOR_WORK, kPriority, 0,
                                         SVC_MAILBOX_STATES_REPORT_EMPTY.id};
constexpr TARN_TASK_DESC kSetRearm = {TARN_EXECUTOR_RT, kPriority, 0,
                                      SVC_MAILBOX_STATES_SET_REARM.id};
constexpr TARN_TASK_DESC kLoadJob = {TARN_EXECUTOR_SYNQ, kPriority, 0,
                                     SVC_MAILBOX_STATES_LOAD_JOB.id};
constexpr TARN_TASK_DESC kLoadDone = {TARN_EXECUTOR_SYNQ, kPriority, 0,
                                      SVC_MAILBOX_STATES_LOAD_DONE.id};
constexpr TARN_TASK_DESC kUnloadJob = {TARN_EXECUTOR_SYNQ, kPriority, 0,
                                       SVC_MAILBOX_STATES_UNLOAD_JOB.id};

// These codes have to stay equal to the codes in kTexts, which is where their messages are found.
constexpr std::uint32_t kEventCyclicCount = 0x102E0001;
constexpr std::uint32_t kEventFrameCount = 0x102E0002;
constexpr std::uint32_t kEventCommandCount = 0x102E0003;
constexpr std::uint32_t kEventCommandType = 0x102E0004;
constexpr std::uint32_t kEventCommandAddress = 0x102E0005;
constexpr std::uint32_t kEventCommandLength = 0x102E0006;
constexpr std::uint32_t kEventCommandInputs = 0x102E0007;
constexpr std::uint32_t kEventStartFailed = 0x102E0008;
constexpr std::uint32_t kEventNoCyclic = 0x102E0009;
constexpr std::uint32_t kEventInvalidBit = 0x102E000A;
// The EtherCAT command types for a logical read and a logical read/write, the two that bring
// logical memory into the inputs.
constexpr std::uint8_t kLrd = 10;
constexpr std::uint8_t kLrw = 12;
constexpr std::uint32_t kInputs = TARN_PI_AREA_INPUTS;
// Positions are signed 16-bit values, so they are cast to unsigned before the comparison: -1
// becomes 0xFFFF and matches, while an uncast -1 would be promoted to int and never equal 65535.
constexpr std::uint16_t kNotOnTheBus = 0xFFFF;

TARN_MAILBOX_STATES* states_of(void* context)
{
    return static_cast<TARN_MAILBOX_STATES*>(context);
}

void raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1 = 0, std::uint32_t p2 = 0,
           std::uint32_t p3 = 0)
{
    (void)service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, p3);
}

// Rounds the bit count up to whole bytes: 8 bits give (7 >> 3) + 1 = 1 and 9 bits give (8 >> 3) +
// 1 = 2. The count must not be zero, since count - 1 would wrap to a huge value; the load path
// returns early for an empty area before it gets here.
std::uint32_t area_bytes(const TARN_MAILBOX_STATES* states)
{
    return ((states->count - 1) >> 3) + 1;
}

// Packs a bit index and a re-arm counter into one task argument, with the counter in the low 16
// bits: bit 5 with counter 3 is 0x50003. states_set_rearm and report() take it apart with the same
// shift and mask, so the layout has to change in all three places together.
std::uintptr_t tag(std::uint32_t bit, std::uint16_t counter)
{
    return std::uintptr_t{bit} << 16 | counter;
}

// The first entry in bit order that the station owns.
TARN_MAILBOX_STATE_BIT* entry_of(TARN_MAILBOX_STATES* states, std::uint16_t station)
{
    // An entry that no slave has claimed yet has bit_number -1 and is passed over, because its
    // zeroed station address could otherwise match a station of 0. If a station owns several bits,
    // the lowest one is used for re-arm and mask.
    for (std::uint32_t i = 0; states->bits != nullptr && i < states->count; ++i) {
        if (states->bits[i].bit_number >= 0 && states->bits[i].station_address == station) {
            return &states->bits[i];
        }
    }
    return nullptr;
}

// Takes over the outcome of a request that a job was waiting for and lets its owner finish with
// it. A null request counts as success, which covers a load or unload that had nothing before it
// in the chain.
TARN_RESULT hand_back(TARN_ENV* env, TARN_ASYNC_REQUEST* request)
{
    TARN_RESULT result = TARN_S_OK;
    if (request != nullptr) {
        // The result is read first because the completion may free the request: for those from
        // new_rt_request it is release_request.
        asyncreq_get_result(request, &result);
        asyncreq_fire_completion(env, request);
    }
    return result;
}

// Ends the load or unload step that the master is waiting for. Jobs report their outcome through
// this call and not through their return value.
void complete_module(TARN_ENV* env, TARN_MAILBOX_STATES* states, TARN_RESULT result)
{
    TARN_ASYNC_REQUEST* request = states->module_request;
    // The pointer is cleared before completing, so the request can't be completed twice and
    // anything started by the completion finds the field free.
    states->module_request = nullptr;
    if (request != nullptr) {
        asyncreq_complete(env, request, result);
    }
}

// The context is the request itself, as set up in new_rt_request, so firing the completion frees
// the request that carried it.
TARN_RESULT release_request(TARN_ENV* env, std::uintptr_t context)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(context));
}

// A request on the stored queue whose completion releases it.
TARN_RESULT new_rt_request(TARN_ENV* env, TARN_MAILBOX_STATES* states)
{
    TARN_ASYNC_REQUEST* record = nullptr;
    const TARN_RESULT result =
        service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &states->queue, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    // After this rt_request holds the request. An RT job completes it, and the job waiting on the
    // sync queue then calls hand_back, which fires release_request.
    asyncreq_set_completion(record, release_request, reinterpret_cast<std::uintptr_t>(record),
                            &states->rt_request);
    return TARN_S_OK;
}

// Returns the area to its empty state. It is used for a new Count in the ENI, at the end of an
// unload and in states_fini, so it has to cope with an area that was only partly built.
void free_area(TARN_ENV* env, TARN_MAILBOX_STATES* states)
{
    // The ranges go first because the only pointers to them are in the bits array that is freed
    // below.
    for (std::uint32_t i = 0; states->bits != nullptr && i < states->count; ++i) {
        if (states->bits[i].range != nullptr) {
            (void)service_call(env, SVC_PIUPDATE_RANGE_DESTROY, states->bits[i].range);
            states->bits[i].range = nullptr;
        }
    }
    env_free(env, states->state_buffer);
    env_free(env, states->bits);
    states->state_buffer = nullptr;
    states->bits = nullptr;
    // With the count at zero, a late report or re-arm job fails its index check and leaves the
    // freed array alone.
    states->count = 0;
}

void states_fini(TARN_ENV* env, void* state)
{
    TARN_MAILBOX_STATES* states = states_of(state);
    if (states->scan_node != nullptr) {
        (void)service_call(env, SVC_TASK_FREE_NODE, states->scan_node);
        states->scan_node = nullptr;
    }
    free_area(env, states);
}

// ---- the ENI
// -------------------------------------------------------------------------------------

bool path_is(TARN_ENV* env, const char* pattern)
{
    // A failed path query is treated as no match, so the text is then simply not taken by this
    // module.
    std::uint8_t is = 0;
    return TARN_SUCCEEDED(service_call_upward(env, SVC_XML_PATH_IS, pattern, &is)) && is != 0;
}

// A slave's StatusBitAddr: the bit goes to the slave of the Slave element `level` levels up.
TARN_RESULT read_status_bit(TARN_ENV* env, TARN_MAILBOX_STATES* states, std::int32_t level,
                            std::uint32_t kind)
{
    std::uint32_t bit = 0;
    TARN_RESULT result = service_call_upward(env, SVC_XML_GET_UINT32, &bit);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The Count element has to come before any StatusBitAddr, because it creates the array. A bit
    // that arrives earlier meets a count of 0 and is refused like one past the end; with a count
    // of 8 the valid bits are 0 to 7.
    if (bit >= states->count || states->bits == nullptr) {
        std::uint16_t slaves = 0;
        (void)service_call(env, SVC_SLAVE_GET_COUNT, &slaves);
        raise(env, kEventInvalidBit, slaves, kind, 0);
        return TARN_E_CONFIG_VERIFICATION;
    }
    std::uintptr_t slave = 0;
    result = service_call_upward(env, SVC_XML_GET_LEVEL_DATA, level, &slave);
    if (TARN_SUCCEEDED(result)) {
        // The level data is the slave's handle, and the station address is written straight into
        // the entry that the bit selects.
        result =
            service_call(env, SVC_SLAVE_GET_FIXED_ADDRESS_BY_HANDLE,
                         static_cast<TARN_SLAVE_HANDLE>(slave), &states->bits[bit].station_address);
    }
    if (TARN_SUCCEEDED(result)) {
        // This marks the entry as claimed and is done only once the address is known. After a
        // failed lookup the entry keeps -1, and states_on_config_load would refuse the
        // configuration. The stored number equals the array index, which states_rearm relies on.
        states->bits[bit].bit_number = static_cast<std::int32_t>(bit);
    }
    return result;
}

TARN_RESULT states_on_xml_text(TARN_ENV* env, void* context)
{
    TARN_MAILBOX_STATES* states = states_of(context);
    if (states == nullptr) {
        return TARN_S_OK;
    }
    if (path_is(env, "EtherCATConfig/Config/Master/MailboxStates/Count")) {
        std::uint32_t count = 0;
        const TARN_RESULT read = service_call_upward(env, SVC_XML_GET_UINT32, &count);
        if (TARN_FAILED(read)) {
            return read;
        }
        // A repeated Count or a newly read configuration replaces the former array, and its ranges
        // are released before the pointers to them are lost.
        free_area(env, states);
        states->count = count;
        if (count != 0) {
            states->bits = static_cast<TARN_MAILBOX_STATE_BIT*>(
                env_alloc_zeroed(env, sizeof(TARN_MAILBOX_STATE_BIT) * count));
            if (states->bits == nullptr) {
                // The count goes back to zero with the failed allocation, because the loops over
                // the bits take a nonzero count to mean that the array exists.
                states->count = 0;
                return TARN_E_NO_MEMORY;
            }
            for (std::uint32_t i = 0; i < count; ++i) {
                // The memory is zeroed, but 0 is a valid bit number, so an unclaimed entry needs
                // -1. The other fields start at zero: last value empty, counters equal and mask 0.
                states->bits[i].bit_number = -1;
            }
        }
        return TARN_S_OK;
    }
    if (path_is(env, "EtherCATConfig/Config/Slave/Mailbox/Recv/StatusBitAddr")) {
        // Three levels up from StatusBitAddr are Recv, Mailbox and then Slave, whose level data is
        // the slave.
        return read_status_bit(env, states, -3, 8);
    }
    if (path_is(env, "EtherCATConfig/Config/Slave/Mailbox/Bootstrap/Recv/StatusBitAddr")) {
        // The Bootstrap element adds one level to the path, so the Slave element is four levels up
        // here.
        return read_status_bit(env, states, -4, 3);
    }
    if (path_is(env, "EtherCATConfig/Config/Master/MailboxStates/StartAddr")) {
        return service_call_upward(env, SVC_XML_GET_UINT32, &states->start_address);
    }
    return TARN_S_OK;
}

// ---- configuration load
// --------------------------------------------------------------------------

TARN_RESULT states_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                  TARN_ASYNC_REQUEST** request)
{
    TARN_MAILBOX_STATES* states = states_of(context);
    if (states == nullptr) {
        return TARN_S_OK;
    }
    // Every bit of the area must belong to a slave. With a Count of 4 and slaves for bits 0, 1 and
    // 3, the load stops at bit 2.
    for (std::uint32_t i = 0; i < states->count; ++i) {
        if (states->bits[i].bit_number < 0) {
            return TARN_E_CONFIG_VERIFICATION;
        }
    }
    if (states->count == 0) {
        return TARN_S_OK; // no area: nothing to build, no job to wait for
    }
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Kept because new_rt_request later creates its requests on this same queue, from inside the
    // load job.
    states->queue = queue;
    // The request of the preceding step is read out before the call that is given the same
    // pointer. It becomes the job's argument, so that states_load_job can take its result and fire
    // its completion.
    const auto incoming = reinterpret_cast<std::uintptr_t>(*request);
    const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, &kLoadJob,
                                            incoming, &states->module_request);
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

// The first LRD of the cyclic model, in cyclic, frame and command order, that covers the area;
// its command's address and input offset. An LRW reads the same bytes into the inputs, and the
// configuration tools put the area into one as well: it covers the area like an LRD. A getter's
// failure raises its event and is returned.
TARN_RESULT find_area_command(TARN_ENV* env, const TARN_MAILBOX_STATES* states,
                              std::uint32_t* address, std::uint32_t* input_offset)
{
    std::uint32_t cyclics = 0;
    TARN_RESULT result = service_call(env, SVC_PIUPDATE_GET_CYCLIC_COUNT, &cyclics);
    if (TARN_FAILED(result)) {
        raise(env, kEventCyclicCount, result);
        return result;
    }
    // The end is exclusive and counted in whole bytes. With a start of 0x1000 and 12 bits the area
    // takes 2 bytes and ends at 0x1002.
    const std::uint32_t end = states->start_address + area_bytes(states);
    for (std::uint32_t cyclic = 0; cyclic < cyclics; ++cyclic) {
        std::uint32_t frames = 0;
        result = service_call(env, SVC_PIUPDATE_GET_FRAME_COUNT, cyclic, &frames);
        if (TARN_FAILED(result)) {
            raise(env, kEventFrameCount, cyclic, result);
            return result;
        }
        for (std::uint32_t frame = 0; frame < frames; ++frame) {
            std::uint32_t commands = 0;
            result = service_call(env, SVC_PIUPDATE_GET_COMMAND_COUNT, cyclic, frame, &commands);
            if (TARN_FAILED(result)) {
                raise(env, kEventCommandCount, cyclic, frame, result);
                return result;
            }
            for (std::uint32_t command = 0; command < commands; ++command) {
                std::uint8_t type = 0;
                std::uint32_t at = 0;
                std::uint32_t length = 0;
                std::uint32_t offset = 0;
                struct Getter {
                    TARN_RESULT result;
                    std::uint32_t event;
                };
                // The initializers run in order and all four getters are called before any result
                // is looked at. The loop below then reports the first failure, in the order type,
                // address, length, input offset.
                const Getter getters[] = {
                    {service_call(env, SVC_PIUPDATE_GET_COMMAND_TYPE, cyclic, frame, command,
                                  &type),
                     kEventCommandType},
                    {service_call(env, SVC_PIUPDATE_GET_COMMAND_ADDRESS, cyclic, frame, command,
                                  &at),
                     kEventCommandAddress},
                    {service_call(env, SVC_PIUPDATE_GET_COMMAND_LENGTH, cyclic, frame, command,
                                  &length),
                     kEventCommandLength},
                    {service_call(env, SVC_PIUPDATE_GET_COMMAND_INPUT_OFFSET, cyclic, frame,
                                  command, &offset),
                     kEventCommandInputs},
                };
                for (const Getter& getter : getters) {
                    if (TARN_FAILED(getter.result)) {
                        raise(env, getter.event, cyclic, frame, command);
                        return getter.result;
                    }
                }
                // The command has to hold the whole area: a start of 0x1000 with an end of 0x1002
                // fits a command at 0x0F00 of length 0x200, which ends at 0x1100. An area split
                // over two commands matches neither of them.
                if ((type == kLrd || type == kLrw) && at <= states->start_address &&
                    at + length >= end) {
                    *address = at;
                    *input_offset = offset;
                    return TARN_S_OK;
                }
            }
        }
    }
    // Reached when every getter worked but no command covers the area. The event is raised here,
    // so states_load_job completes with the error without raising a second one.
    raise(env, kEventNoCyclic);
    return TARN_E_CONFIG_VERIFICATION;
}

// The RT side's pieces that the context does not hold yet; 7 and the start job on RT.
TARN_RESULT states_start(TARN_ENV* env, TARN_MAILBOX_STATES* states)
{
    // Each piece is made only if its pointer is still null, and a pointer is set back to null
    // after a failed create. What was already made stays in the context for the unload to take
    // down.
    if (states->state_buffer == nullptr) {
        states->state_buffer =
            static_cast<std::uint8_t*>(env_alloc_zeroed(env, area_bytes(states)));
        if (states->state_buffer == nullptr) {
            return TARN_E_NO_MEMORY;
        }
    }
    TARN_RESULT result = TARN_S_OK;
    // The scan node has to exist before the trigger, which is created with it. The trigger watches
    // the inputs at the first bit of the area.
    if (states->scan_node == nullptr) {
        result =
            service_call(env, SVC_TASK_CREATE, &kScanJob, reinterpret_cast<std::uintptr_t>(states),
                         &states->scan_node, TARN_EXECUTOR_RT);
        if (TARN_FAILED(result)) {
            states->scan_node = nullptr;
            return result;
        }
    }
    if (states->trigger == nullptr) {
        result = service_call(env, SVC_PI_TRIGGER_CREATE, kInputs, states->area_bit_offset,
                              states->scan_node, &states->trigger);
        if (TARN_FAILED(result)) {
            states->trigger = nullptr;
            return result;
        }
    }
    // The request has to be in rt_request before the start job is posted, because that job
    // completes it as its last act and may run at once on RT.
    result = new_rt_request(env, states);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_TASK_POST, &kStartJob, reinterpret_cast<std::uintptr_t>(states),
                          TARN_EXECUTOR_RT);
    if (TARN_FAILED(result)) {
        // The start job will never run, so nobody would complete this request. It is taken out of
        // the context and released directly.
        TARN_ASYNC_REQUEST* request = states->rt_request;
        states->rt_request = nullptr;
        (void)service_call(env, SVC_ASYNCREQ_RELEASE, request);
        return result;
    }
    // Success is reported as pending because the client is only created on RT. The caller must
    // then hang states_load_done on rt_request.
    return TARN_S_PENDING;
}

// Runs on the sync queue once the load has been accepted. It finds the area in the inputs, makes
// one range for each bit and starts the RT side; an error on the way completes the module request
// with that error, while the job itself returns success.
TARN_RESULT states_load_job(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_MAILBOX_STATES* states = states_of(context);
    const TARN_RESULT before = hand_back(env, reinterpret_cast<TARN_ASYNC_REQUEST*>(argument));
    // The step before this one failed, so its error is passed on and nothing is built.
    if (TARN_FAILED(before)) {
        complete_module(env, states, before);
        return TARN_S_OK;
    }
    if (states->count == 0) {
        complete_module(env, states, TARN_S_OK);
        return TARN_S_OK;
    }
    std::uint32_t address = 0;
    std::uint32_t input_offset = 0;
    TARN_RESULT result = find_area_command(env, states, &address, &input_offset);
    if (TARN_FAILED(result)) {
        complete_module(env, states, result);
        return TARN_S_OK;
    }
    // Turns the logical address into a bit offset in the inputs. With the area at 0x1000, a
    // command at 0x0F00 and its data at input byte 100, this is (0x100 + 100) * 8 = 2848, and bit
    // i of the area is input bit 2848 + i.
    states->area_bit_offset = (states->start_address - address + input_offset) * 8;
    // One range per bit lets the mask of each slave be set apart from the others. The loop ends at
    // the first real failure, and the ranges made so far stay in the array, where free_area finds
    // them.
    for (std::uint32_t i = 0; i < states->count && TARN_SUCCEEDED(result); ++i) {
        result = service_call(env, SVC_PIUPDATE_RANGE_CREATE, states->area_bit_offset + i, 1u,
                              kInputs, &states->bits[i].range);
        if (result == TARN_E_NOT_IMPLEMENTED) {
            // A cyclic update that switches no commands: the area's command stays in the frames
            // in every state, and there is no range to switch.
            states->bits[i].range = nullptr;
            result = TARN_S_OK;
        }
    }
    if (TARN_SUCCEEDED(result)) {
        result = states_start(env, states);
    }
    if (result == TARN_S_PENDING) {
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, states->rt_request, &kLoadDone,
                              reinterpret_cast<std::uintptr_t>(states->rt_request));
        if (TARN_SUCCEEDED(result)) {
            // The module request stays open here; states_load_done completes it after the start
            // job has finished.
            return TARN_S_OK;
        }
    }
    if (TARN_FAILED(result)) {
        raise(env, kEventStartFailed, result);
    }
    complete_module(env, states, result);
    return TARN_S_OK;
}

TARN_RESULT states_load_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_MAILBOX_STATES* states = states_of(context);
    auto* started = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    // The field is cleared before hand_back frees the request, so no stale pointer is left in the
    // context.
    if (states->rt_request == started) {
        states->rt_request = nullptr;
    }
    // The result of the start job becomes the result of the load, so a client that could not be
    // created or mapped fails the configuration.
    complete_module(env, states, hand_back(env, started));
    return TARN_S_OK;
}

// ---- RT: the area client and the scan
// --------------------------------------------------------------

TARN_RESULT states_start_job(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_MAILBOX_STATES* states = states_of(context);
    TARN_RESULT result = TARN_S_OK;
    // The client belongs to RT: it is created here and destroyed in states_stop_job, the same
    // executor that runs the scan. The scan therefore needs no lock around the pointer.
    if (states->client == nullptr) {
        result = service_call(env, SVC_PI_AREA_CLIENT_CREATE, &states->client,
                              TARN_PI_CLIENT_READER | kInputs);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(
                env, SVC_PI_AREA_CLIENT_MAP, states->client, states->area_bit_offset, states->count,
                static_cast<TARN_SYNC_QUEUE*>(nullptr), static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        }
        // A client that was created but could not be mapped is given back. The null pointer set
        // afterwards keeps the scan idle.
        if (TARN_FAILED(result) && states->client != nullptr) {
            (void)service_call(env, SVC_PI_AREA_CLIENT_DESTROY, states->client,
                               static_cast<TARN_SYNC_QUEUE*>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        }
        if (TARN_FAILED(result)) {
            states->client = nullptr;
        }
    }
    // Completing the request is what lets the waiting load go on, so it is done for success and
    // failure alike.
    return asyncreq_complete(env, states->rt_request, result);
}

TARN_RESULT states_stop_job(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_MAILBOX_STATES* states = states_of(context);
    // The ranges are only disabled here; destroying them is left to free_area on the sync queue,
    // after this job has completed its request.
    for (std::uint32_t i = 0; i < states->count; ++i) {
        if (states->bits[i].range != nullptr) {
            (void)service_call(env, SVC_PIUPDATE_RANGE_DISABLE, states->bits[i].range);
        }
    }
    if (states->client != nullptr) {
        (void)service_call(env, SVC_PI_AREA_CLIENT_DESTROY, states->client,
                           static_cast<TARN_SYNC_QUEUE*>(nullptr),
                           static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        // The trigger still exists at this point and may queue the scan again. The null client
        // makes such a scan return before it touches the buffer or the bits.
        states->client = nullptr;
    }
    return asyncreq_complete(env, states->rt_request, TARN_S_OK);
}

TARN_RESULT states_scan_job(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    TARN_MAILBOX_STATES* states = states_of(context);
    if (states->client == nullptr || states->state_buffer == nullptr) {
        return TARN_S_OK;
    }
    // The buffer filled here is the source for all the bit reads below, so one scan judges every
    // slave by the same state of the inputs.
    if (TARN_FAILED(service_call(env, SVC_PI_WRITE_ATTACHED, states->client,
                                 static_cast<void*>(states->state_buffer)))) {
        return TARN_S_OK;
    }
    for (std::uint32_t i = 0; i < states->count; ++i) {
        TARN_MAILBOX_STATE_BIT& bit = states->bits[i];
        std::uint8_t value = 0;
        if (TARN_FAILED(service_call(env, SVC_PI_AREA_CLIENT_READ_BITS, states->client,
                                     states->area_bit_offset + i, 1u, static_cast<void*>(&value),
                                     static_cast<const void*>(states->state_buffer)))) {
            continue;
        }
        // The read delivers one bit, and masking keeps the value at 0 or 1 for the comparison with
        // last_value.
        value &= 1;
        // A bit is reported when it changed, or when a re-arm arrived since the last report even
        // though it did not change. Since last_value starts at 0, a mailbox that is empty from the
        // start is not reported until it is re-armed.
        if (value == bit.last_value && bit.reported_counter == bit.requested_counter) {
            continue;
        }
        bit.reported_counter = bit.requested_counter;
        // The report carries the counter it was made under, so that WORK can tell whether it is
        // older than the latest re-arm.
        const TARN_RESULT posted =
            service_call(env, SVC_TASK_POST, value != 0 ? &kReportFull : &kReportEmpty,
                         tag(i, bit.requested_counter), TARN_EXECUTOR_WORK);
        // A report that could not be posted is made again at the next scan.
        if (TARN_SUCCEEDED(posted)) {
            bit.last_value = value;
        }
    }
    return TARN_S_OK;
}

// Brings a re-arm from WORK over to RT. WORK changes only request_counter and RT only
// requested_counter and reported_counter, so the executors exchange the value by task and do not
// write the same field.
TARN_RESULT states_set_rearm(TARN_RESULT, TARN_ENV*, void* context, std::uintptr_t argument)
{
    TARN_MAILBOX_STATES* states = states_of(context);
    const std::uint32_t bit = static_cast<std::uint32_t>(argument >> 16);
    // The area may have been replaced or removed between the posting and the run, so the index is
    // checked again.
    if (bit < states->count) {
        states->bits[bit].requested_counter = static_cast<std::uint16_t>(argument & 0xFFFFu);
    }
    return TARN_S_OK;
}

// ---- WORK: reports, re-arm and masks
// ----------------------------------------------------------------

TARN_RESULT report(TARN_ENV* env, TARN_MAILBOX_STATES* states, std::uintptr_t argument,
                   std::uint8_t value)
{
    const std::uint32_t bit = static_cast<std::uint32_t>(argument >> 16);
    if (bit >= states->count) {
        return TARN_S_OK;
    }
    const TARN_MAILBOX_STATE_BIT& entry = states->bits[bit];
    // If bit 5 was re-armed from counter 3 to 4 while a report tagged 0x50003 was waiting, 3
    // differs from 4 and the report is dropped. The scan after the re-arm posts 0x50004, which
    // passes.
    if (static_cast<std::uint16_t>(argument & 0xFFFFu) != entry.request_counter) {
        return TARN_S_OK; // made before the latest re-arm
    }
    (void)service_broadcast(env, SVC_MAILBOX_STATES_EVT_BIT, entry.station_address, value);
    return TARN_S_OK;
}

TARN_RESULT states_report_full(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    return report(env, states_of(context), argument, 1);
}

TARN_RESULT states_report_empty(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    return report(env, states_of(context), argument, 0);
}

// Asks for a fresh report of a station's bit, even if its value stays the same. A caller that has
// just dealt with a mailbox uses the next event for that station as the current state, because
// older reports no longer pass the counter check.
TARN_RESULT states_rearm(TARN_ENV* env, void* context, std::uint16_t station)
{
    TARN_MAILBOX_STATES* states = states_of(context);
    TARN_MAILBOX_STATE_BIT* entry = states != nullptr ? entry_of(states, station) : nullptr;
    if (entry == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The counter is raised before the job is posted, so reports already waiting on WORK are
    // outdated at once and not only when RT has seen the re-arm.
    ++entry->request_counter;
    return service_call(env, SVC_TASK_POST, &kSetRearm,
                        tag(static_cast<std::uint32_t>(entry->bit_number), entry->request_counter),
                        TARN_EXECUTOR_RT);
}

// Shared by states_set_mask and states_on_position_changed. The entry remembers the mask last
// applied, so a repeated request costs no call to the cyclic update.
TARN_RESULT apply_mask(TARN_ENV* env, TARN_MAILBOX_STATE_BIT* entry, std::uint8_t mask)
{
    if (entry->mask == mask) {
        return TARN_S_OK;
    }
    // There is no range when the cyclic update cannot switch commands; the mask is then only
    // remembered.
    const TARN_RESULT result =
        entry->range != nullptr ? service_call(env, SVC_PIUPDATE_RANGE_ENABLE, entry->range, mask)
                                : TARN_S_OK;
    // The old mask is kept after a failure, so asking for the same mask again makes a new attempt.
    if (TARN_FAILED(result)) {
        return result;
    }
    entry->mask = mask;
    return TARN_S_OK;
}

TARN_RESULT states_set_mask(TARN_ENV* env, void* context, std::uint16_t station, std::uint8_t mask)
{
    TARN_MAILBOX_STATES* states = states_of(context);
    // If the lookup fails, the mask given by the caller is replaced too: an unknown position is
    // handled like a slave that is missing.
    std::int16_t position = -1;
    const TARN_RESULT located =
        service_call(env, SVC_SLAVE_GET_POSITION, station, &position,
                     static_cast<std::int16_t*>(nullptr), static_cast<std::int16_t*>(nullptr));
    if (TARN_FAILED(located) || static_cast<std::uint16_t>(position) == kNotOnTheBus) {
        mask = 1; // a slave that is not on the bus is looked at in INIT only
    }
    TARN_MAILBOX_STATE_BIT* entry = states != nullptr ? entry_of(states, station) : nullptr;
    if (entry == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return apply_mask(env, entry, mask);
}

TARN_RESULT states_on_position_changed(TARN_ENV* env, void* context, std::uint16_t station,
                                       std::int16_t position, std::int16_t)
{
    TARN_MAILBOX_STATES* states = states_of(context);
    TARN_MAILBOX_STATE_BIT* entry = states != nullptr ? entry_of(states, station) : nullptr;
    if (entry == nullptr) {
        return TARN_S_OK;
    }
    // Mask 1 holds unless the slave is on the bus and its current state can be read. A slave that
    // comes back in state 8 gets mask 8, while one that disappears falls back to 1.
    std::uint32_t state = 0;
    std::uint8_t mask = 1;
    if (static_cast<std::uint16_t>(position) != kNotOnTheBus &&
        TARN_SUCCEEDED(service_call(env, SVC_SLAVE_GET_CURRENT_STATE, station, &state))) {
        mask = static_cast<std::uint8_t>(state);
    }
    (void)apply_mask(env, entry, mask);
    return TARN_S_OK;
}

// ---- configuration unload
// --------------------------------------------------------------------------

TARN_RESULT states_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                    TARN_ASYNC_REQUEST** request)
{
    TARN_MAILBOX_STATES* states = states_of(context);
    if (states == nullptr) {
        return TARN_S_OK;
    }
    if (states->count == 0 && states->bits == nullptr && states->scan_node == nullptr &&
        states->trigger == nullptr && states->state_buffer == nullptr) {
        return TARN_S_OK; // no area was made: nothing to take down
    }
    if (request == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Step 1 stops the RT side, step 2 removes the trigger and step 3 frees the memory. Without
    // any bits the job begins at step 3.
    states->unload_step = states->count != 0 ? 1 : 3;
    states->queue = queue;
    const auto incoming = reinterpret_cast<std::uintptr_t>(*request);
    const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_RUN_TASK, queue, request, &kUnloadJob,
                                            incoming, &states->module_request);
    return TARN_FAILED(result) ? result : TARN_S_PENDING;
}

// Runs up to three times for one unload. Each time it has to wait, it adds itself as a task to the
// request it waits for, and unload_step tells the next run where to go on. The argument is the
// request that has just finished: first the one of the preceding step, then the stop job's, then
// the trigger's.
TARN_RESULT states_unload_job(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    TARN_MAILBOX_STATES* states = states_of(context);
    auto* waited = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
    // Cleared before hand_back, whose completion frees the request when it is the one of the stop
    // job.
    if (waited != nullptr && waited == states->rt_request) {
        states->rt_request = nullptr;
    }
    (void)hand_back(env, waited); // an earlier failure of the chain does not stop the unload
    if (states->unload_step == 1) {
        TARN_RESULT result = new_rt_request(env, states);
        if (TARN_FAILED(result)) {
            complete_module(env, states, result);
            return TARN_S_OK;
        }
        result = service_call(env, SVC_TASK_POST, &kStopJob,
                              reinterpret_cast<std::uintptr_t>(states), TARN_EXECUTOR_RT);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(env, SVC_ASYNCREQ_ADD_TASK, states->rt_request, &kUnloadJob,
                                  reinterpret_cast<std::uintptr_t>(states->rt_request));
            if (TARN_SUCCEEDED(result)) {
                // The next run, after the stop job has completed its request, goes on with the
                // trigger.
                states->unload_step = 2;
                return TARN_S_OK;
            }
        } else {
            // The stop job was not posted, so nothing will complete the request. It is released
            // here and the unload goes on with the next step in this same run.
            TARN_ASYNC_REQUEST* request = states->rt_request;
            states->rt_request = nullptr;
            (void)service_call(env, SVC_ASYNCREQ_RELEASE, request);
        }
        states->unload_step = 2;
    }
    if (states->unload_step == 2) {
        // The step is moved on before the trigger is destroyed, so that a run queued by that call
        // lands in the final part and does not destroy the trigger twice.
        states->unload_step = 3;
        if (states->trigger != nullptr) {
            TARN_ASYNC_REQUEST* removed = nullptr;
            const TARN_RESULT result =
                service_call(env, SVC_PI_TRIGGER_DESTROY, states->trigger, states->queue, &removed);
            // Only a removal that is still pending, and to which this job could be added, ends the
            // run here. A removal that is done at once falls through to the final part.
            if (result == TARN_S_PENDING && removed != nullptr &&
                TARN_SUCCEEDED(service_call(env, SVC_ASYNCREQ_ADD_TASK, removed, &kUnloadJob,
                                            reinterpret_cast<std::uintptr_t>(removed)))) {
                return TARN_S_OK;
            }
        }
    }
    states->trigger = nullptr;
    // The node is freed after the trigger because the trigger was created with it and could still
    // queue it while it exists.
    if (states->scan_node != nullptr) {
        (void)service_call(env, SVC_TASK_FREE_NODE, states->scan_node);
        states->scan_node = nullptr;
    }
    // The buffer and the bits are used by the scan on RT, so they go only after the stop job and
    // the trigger have been dealt with.
    free_area(env, states);
    complete_module(env, states, TARN_S_OK);
    return TARN_S_OK;
}

} // namespace

TARN_RESULT mailbox_states_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_MAILBOX_STATES, kRegistrations,
                                  std::size(kRegistrations));
}
