// The configurator's objects: create, attach, portions, detach and destroy, the forced
// replacement of an attached load, the root-element check, and the texts of module 0x48's events.
#include "master/configurator/configurator.h"

#include "base/spelling.h"
#include "core/handles/handles_services.h"
#include "core/log/log.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "core/result/result.h"
#include "master/status/masterstatus_services.h"
#include "master/xml/xml_services.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler.h"
#include "runtime/pool/pool.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/master_name.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

TARN_RESULT configurator_state_init(TARN_ENV* master_env, TARN_ENV_KIND_MASK kind, void* state);
void configurator_state_fini(TARN_ENV* master_env, void* state);
TARN_RESULT configurator_on_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT configurator_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                          TARN_ASYNC_REQUEST** request);
TARN_RESULT configurator_on_config_load(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                        TARN_ASYNC_REQUEST** request);
TARN_RESULT configurator_on_element_start(TARN_ENV* env, void* context);
TARN_RESULT configurator_on_element_end(TARN_ENV* env, void* context);
TARN_RESULT svc_load_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_CONFIGURATOR** object);
TARN_RESULT svc_create(TARN_ENV* env, void* context, std::uint32_t queue, std::uint32_t* handle);
TARN_RESULT svc_attach(TARN_ENV* env, void* context, TARN_CONFIGURATOR* object,
                       std::uint32_t flags);
TARN_RESULT svc_load_eni(TARN_ENV* env, void* context, TARN_CONFIGURATOR* object, const char* data,
                         std::uint32_t length);
TARN_RESULT svc_get_status(TARN_ENV* env, void* context, TARN_CONFIGURATOR* object,
                           std::uint32_t* state, TARN_RESULT* result);
TARN_RESULT svc_detach(TARN_ENV* env, void* context, TARN_CONFIGURATOR* object);
TARN_RESULT svc_destroy(TARN_ENV* env, void* context, TARN_CONFIGURATOR* object);
TARN_RESULT attach_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                        std::uintptr_t argument);
TARN_RESULT detach_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                        std::uintptr_t argument);
TARN_RESULT portion_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                         std::uintptr_t argument);
TARN_RESULT status_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                        std::uintptr_t argument);
TARN_RESULT attach_retry(TARN_RESULT previous, TARN_ENV* env, void* context,
                         std::uintptr_t argument);

// The texts of the module's events.
constexpr TarnEventText kTexts[] = {
    {TARN_CONFIGURATOR_EVENT_START, "Load configuration: start"},
    {TARN_CONFIGURATOR_EVENT_PORTION, "Load configuration: data portion, size = %u"},
    {TARN_CONFIGURATOR_EVENT_POST_PROCESSING, "Load configuration: post processing"},
    {TARN_CONFIGURATOR_EVENT_DONE, "Load configuration: done"},
    {TARN_CONFIGURATOR_EVENT_DETACH_FAILED, "Configurator object detach failed with code 0x%04X"},
    {TARN_CONFIGURATOR_EVENT_DESTROY_FAILED, "Configurator object destroy failed with code 0x%04X"},
    // Raised when the forced replacement of the attached object fails: a text of its own, not the
    // destroy's.
    {TARN_CONFIGURATOR_EVENT_REPLACE_FAILED, "Configurator object replace failed with code 0x%04X"},
    {TARN_CONFIGURATOR_EVENT_ENI_FILE, "Configurator object can't read/write cached ENI file. "
                                       "Error code 0x%04X. File operation code %u"},
    {TARN_CONFIGURATOR_EVENT_PROJECT_FILE, "Configurator object can't read/write cached Project "
                                           "file. Error code 0x%04X. File operation code %u"},
    {TARN_CONFIGURATOR_EVENT_UNKNOWN_ELEMENT,
     "Load configuration: the element at line %u is none that an ENI has there; it is ignored"},
    {TARN_CONFIGURATOR_EVENT_MISSING_ELEMENT,
     "Load configuration: the element that ends at line %u lacks an element an ENI must give "
     "there"},
    {TARN_CONFIGURATOR_EVENT_NO_CYCLIC_FRAMES,
     "Load configuration: the slaves have %u process-data ranges, but the ENI has no cyclic frame: "
     "no process data is exchanged"},
};

// The configurator's check of an element's end runs before the readers' handlers.
constexpr std::uint8_t kElementEndPriority = 200;

// The objects left behind release their step's requests while the asynchronous requests' state
// of the master still stands: ahead of its handler of the master's destruction (normal priority).
constexpr std::uint8_t kReleasePriority = 140;

// What module 0x48 records. The services of the file store and of the string and file loads are
// recorded by configurator_store.cpp's table, which the entry records after this one.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<TARN_CONFIGURATOR_CONTEXT>(TARN_ENV_KIND_MASTER, configurator_state_init,
                                               configurator_state_fini),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, configurator_on_env_destroyed>(
        TARN_ENV_KIND_MASTER, kReleasePriority),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, configurator_on_config_unload>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_CONFIG_LOAD, configurator_on_config_load>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_START, configurator_on_element_start>(TARN_ENV_KIND_MASTER),
    // Ahead of the readers, which may refuse an element that lacks what they need with a code
    // alone: the check says what is missing first.
    registrar_hook<SVC_XML_EVT_ELEMENT_END, configurator_on_element_end>(TARN_ENV_KIND_MASTER,
                                                                         kElementEndPriority),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CONFIGURATOR_LOAD_START, svc_load_start>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CONFIGURATOR_CREATE, svc_create>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CONFIGURATOR_ATTACH, svc_attach>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CONFIGURATOR_LOAD_ENI, svc_load_eni>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CONFIGURATOR_GET_STATUS, svc_get_status>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CONFIGURATOR_DETACH, svc_detach>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CONFIGURATOR_DESTROY, svc_destroy>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CONFIGURATOR_ATTACH_DONE, attach_done>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CONFIGURATOR_DETACH_DONE, detach_done>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CONFIGURATOR_PORTION_DONE, portion_done>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CONFIGURATOR_DETACH_FINISH, status_done>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CONFIGURATOR_ATTACH_RETRY, attach_retry>(TARN_ENV_KIND_MASTER),
};

constexpr std::uint32_t kOwnQueueCapacity = 200;
constexpr std::uint32_t kForever = 0xFFFFFFFFu;
constexpr std::uint32_t kStateMask = 0x3F;
// Bits of the master status that a load owns.
constexpr std::uint32_t kLoadBits = TARN_MASTERSTATUS_LOADING | TARN_MASTERSTATUS_CONFIGURED;
constexpr char kRootElement[] = "EtherCATConfig";

// The steps end after everything queued behind their request (what modules handed on).
constexpr std::uint32_t kStepPriority = 0x2000;
const TARN_TASK_DESC kAttachDoneDesc = {TARN_EXECUTOR_ANY, kStepPriority, 0,
                                        SVC_CONFIGURATOR_ATTACH_DONE.id};
const TARN_TASK_DESC kDetachDoneDesc = {TARN_EXECUTOR_ANY, kStepPriority, 0,
                                        SVC_CONFIGURATOR_DETACH_DONE.id};
const TARN_TASK_DESC kPortionDoneDesc = {TARN_EXECUTOR_ANY, kStepPriority, 0,
                                         SVC_CONFIGURATOR_PORTION_DONE.id};
const TARN_TASK_DESC kStatusDoneDesc = {TARN_EXECUTOR_ANY, kStepPriority, 0,
                                        SVC_CONFIGURATOR_DETACH_FINISH.id};
const TARN_TASK_DESC kAttachRetryDesc = {TARN_EXECUTOR_ANY, kStepPriority, 0,
                                         SVC_CONFIGURATOR_ATTACH_RETRY.id};

TARN_CONFIGURATOR_CONTEXT* context_of(void* context)
{
    return static_cast<TARN_CONFIGURATOR_CONTEXT*>(context);
}

// What the end of a step reports on the queue: the handle that the application holds, or the
// object itself for the objects of string and file loads, which have none.
std::uintptr_t word_of(const TARN_CONFIGURATOR* object)
{
    return object->handle != 0 ? static_cast<std::uintptr_t>(object->handle)
                               : reinterpret_cast<std::uintptr_t>(object);
}

// The registry takes the creator's lock, and a master's creation takes the master's lock inside
// the creator's: the handle of an object is registered and removed with the master's lock left
// for that moment.
TARN_RESULT register_handle(TARN_ENV* env, TARN_CONFIGURATOR* object)
{
    service_call(env, SVC_MASTER_UNLOCK);
    const TARN_RESULT result = service_call_upward(
        env, SVC_HANDLE_REGISTER, static_cast<void*>(object), TARN_HANDLE_KIND_CONFIGURATOR,
        static_cast<void*>(env), 0u, &object->handle);
    service_call(env, SVC_MASTER_LOCK);
    return result;
}

void unregister_handle(TARN_ENV* env, TARN_CONFIGURATOR* object)
{
    if (object->handle == 0) {
        return;
    }
    service_call(env, SVC_MASTER_UNLOCK);
    service_call_upward(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(object),
                        TARN_HANDLE_KIND_CONFIGURATOR);
    service_call(env, SVC_MASTER_LOCK);
    object->handle = 0;
}

// The master status bits of a load; dropped on a master without the status module. The status
// module completes a change on the object's queue once the master's copy has it: a step that
// changed the bits ends only then (report_step_end), so that the status a caller reads after the
// step is the step's.
void set_load_bits(TARN_ENV* env, TARN_CONFIGURATOR* object, std::uint32_t bits, TARN_RESULT result)
{
    TARN_ASYNC_REQUEST* change = nullptr;
    const TARN_RESULT set =
        service_call(env, SVC_MASTERSTATUS_SET, bits, kLoadBits, result, object->queue, &change);
    if (set != TARN_S_PENDING || change == nullptr) {
        return;
    }
    if (TARN_SUCCEEDED(service_call(env, SVC_ASYNCREQ_ADD_TASK, change, &kStatusDoneDesc,
                                    reinterpret_cast<std::uintptr_t>(object)))) {
        object->status_request = change;
    }
}

// The step has ended: its word is reported now, or by status_done once the status change of the
// step has arrived.
void report_step_end(TARN_ENV* env, TARN_CONFIGURATOR* object)
{
    if (object->status_request != nullptr) {
        object->word_due = 1;
        return;
    }
    service_call(env, SVC_SYNCQUEUE_SET_WORD, object->queue, word_of(object));
}

// The object has ended: it is exactly idle with the result and no longer attached.
void end_object(TARN_CONFIGURATOR_CONTEXT* context, TARN_CONFIGURATOR* object, TARN_RESULT result)
{
    object->state = TARN_CONFIGURATOR_IDLE;
    object->result = result;
    if (context->attached == object) {
        context->attached = nullptr;
    }
}

// Waits for the step that the object's queue ends: in this thread when the object owns its
// queue, else the application's run of its queue does.
TARN_RESULT wait_for_step(TARN_ENV* env, TARN_CONFIGURATOR* object)
{
    if (object->callers_queue != nullptr) {
        return TARN_S_PENDING;
    }
    const TARN_RESULT waited = service_call(env, SVC_SYNCQUEUE_WAIT, object->queue, kForever,
                                            word_of(object), static_cast<std::uint32_t*>(nullptr));
    return TARN_FAILED(waited) ? waited : object->result;
}

// A step that ends without a request of its own: an object with its own queue waits here for the
// status change it made; on the application's queue the change arrives when that queue runs.
void wait_for_status(TARN_ENV* env, TARN_CONFIGURATOR* object)
{
    if (object->status_request == nullptr || object->callers_queue != nullptr) {
        return;
    }
    object->word_due = 1;
    service_call(env, SVC_SYNCQUEUE_WAIT, object->queue, kForever, word_of(object),
                 static_cast<std::uint32_t*>(nullptr));
}

// Takes the result of the step's request and releases it, with the step's own request when the
// modules' work had moved the pending one on: the first error of the two.
TARN_RESULT take_pending(TARN_ENV* env, TARN_CONFIGURATOR* object)
{
    TARN_RESULT result = TARN_S_OK;
    if (object->step != nullptr) {
        asyncreq_get_result(object->step, &result);
        service_call(env, SVC_ASYNCREQ_RELEASE, object->step);
        object->step = nullptr;
    }
    if (object->pending != nullptr) {
        TARN_RESULT last = TARN_S_OK;
        asyncreq_get_result(object->pending, &last);
        result = TARN_FAILED(result) ? result : last;
        service_call(env, SVC_ASYNCREQ_RELEASE, object->pending);
        object->pending = nullptr;
    }
    return result;
}

// The node of a step's end, taken from the object's queue before the modules have the event:
// their work may use up the queue, and a step whose end found no node would never end.
TARN_RESULT reserve_end(TARN_ENV* env, TARN_CONFIGURATOR* object, TARN_ASYNC_REQUEST* request,
                        const TARN_TASK_DESC& done, TARN_TASK_NODE** end)
{
    const TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_NODE, request, &done,
                                            reinterpret_cast<std::uintptr_t>(object), end);
    if (TARN_FAILED(result)) {
        service_call(env, SVC_ASYNCREQ_RELEASE, request);
    }
    return result;
}

// Completes the step's own request once the modules have had the event. A hook with work left
// either appended it to the request or made its own request the pending one (the current request
// of the chain); the step's end follows the last of them, so it runs after all their work. The
// end's node was reserved on the object's queue (reserve_end): it follows the last request when
// that one completes on the same queue, as the modules' requests of the chain do.
void complete_step(TARN_ENV* env, TARN_CONFIGURATOR* object, TARN_ASYNC_REQUEST* request,
                   const TARN_TASK_DESC& done, TARN_TASK_NODE* end, TARN_RESULT result)
{
    TARN_ASYNC_REQUEST* last = object->pending;
    const auto argument = reinterpret_cast<std::uintptr_t>(object);
    if (last == nullptr || last == request) {
        object->pending = request;
        service_call(env, SVC_ASYNCREQ_ADD_NODE, request, end);
        asyncreq_complete(env, request, result);
        return;
    }
    object->step = request;
    asyncreq_complete(env, request, result);
    if (last->thread_binding == 0 && last->sync_queue == object->queue) {
        service_call(env, SVC_ASYNCREQ_ADD_NODE, last, end);
        return;
    }
    if (TARN_SUCCEEDED(service_call(env, SVC_ASYNCREQ_ADD_TASK, last, &done, argument))) {
        service_call(env, SVC_SYNCQUEUE_FREE_NODE, object->queue, end);
        return;
    }
    // The end cannot follow the modules' work: it follows the step's own request, and the
    // request of that work stays with whoever completes it.
    object->step = nullptr;
    object->pending = request;
    service_call(env, SVC_ASYNCREQ_ADD_NODE, request, end);
}

// A request on the object's queue for a step; without a task yet when done is null.
TARN_RESULT create_step_request(TARN_ENV* env, TARN_CONFIGURATOR* object,
                                const TARN_TASK_DESC* done, TARN_ASYNC_REQUEST** out)
{
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &object->queue, &request);
    if (TARN_FAILED(result)) {
        return result;
    }
    asyncreq_set_completion(request, nullptr, 0, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    if (done == nullptr) {
        *out = request;
        return TARN_S_OK;
    }
    result = service_call(env, SVC_ASYNCREQ_ADD_TASK, request, done,
                          reinterpret_cast<std::uintptr_t>(object));
    if (TARN_FAILED(result)) {
        service_call(env, SVC_ASYNCREQ_RELEASE, request);
        return result;
    }
    *out = request;
    return TARN_S_OK;
}

// Ends an attached object for the one that replaces it: its parser goes, it is idle with 0x8041,
// and it never raises SVC_MASTER_EVT_CONFIG_LOAD.
void end_replaced(TARN_ENV* env, TARN_CONFIGURATOR_CONTEXT* context, TARN_CONFIGURATOR* object)
{
    if ((object->state & TARN_CONFIGURATOR_ATTACHED) != 0) {
        service_call_upward(env, SVC_XML_PARSER_DESTROY);
    }
    end_object(context, object, TARN_E_ABORTED);
}

// An object replaced by force in the middle of a step ends once that step has: the object that
// waits for it then attaches (its retry runs on its own queue).
void end_for_parked(TARN_ENV* env, TARN_CONFIGURATOR_CONTEXT* context, TARN_CONFIGURATOR* object)
{
    TARN_ASYNC_REQUEST* const parked = object->parked;
    if (parked == nullptr) {
        return;
    }
    object->parked = nullptr;
    if (object->state != TARN_CONFIGURATOR_IDLE) {
        end_replaced(env, context, object);
    }
    asyncreq_complete(env, parked, TARN_S_OK);
}

// Parks the replacing object behind the attached one that is in the middle of a step: a request
// on the waiting object's queue, its step in progress, whose end runs the retry.
TARN_RESULT park(TARN_ENV* env, TARN_CONFIGURATOR* object, TARN_CONFIGURATOR* attached)
{
    if (attached->parked != nullptr) {
        // Another load already waits for this one.
        return TARN_E_BUSY;
    }
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &object->queue, &request);
    if (TARN_FAILED(result)) {
        return result;
    }
    asyncreq_set_completion(request, nullptr, 0, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    result = service_call(env, SVC_ASYNCREQ_ADD_TASK, request, &kAttachRetryDesc,
                          reinterpret_cast<std::uintptr_t>(object));
    if (TARN_FAILED(result)) {
        service_call(env, SVC_ASYNCREQ_RELEASE, request);
        return result;
    }
    object->pending = request;
    attached->parked = request;
    return TARN_S_OK;
}

void unlink_live(TARN_CONFIGURATOR_CONTEXT* context, TARN_CONFIGURATOR* object)
{
    if (object->previous_live != nullptr) {
        object->previous_live->next_live = object->next_live;
    } else if (context->live == object) {
        context->live = object->next_live;
    }
    if (object->next_live != nullptr) {
        object->next_live->previous_live = object->previous_live;
    }
    object->next_live = nullptr;
    object->previous_live = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Hooks

TARN_RESULT configurator_state_init(TARN_ENV* master_env, TARN_ENV_KIND_MASK, void* state)
{
    auto* context = static_cast<TARN_CONFIGURATOR_CONTEXT*>(state);
    context->env = master_env;
    return elempool_create(master_env, &context->pool, TARN_ELEMENT_POOL_NO_LIMIT,
                           sizeof(TARN_CONFIGURATOR), 0);
}

void configurator_state_fini(TARN_ENV* master_env, void* state)
{
    auto* context = static_cast<TARN_CONFIGURATOR_CONTEXT*>(state);
    if (context->pool != nullptr) {
        elempool_destroy(master_env, &context->pool);
    }
}

// Objects that the application never destroyed go with the master: their handles first, so
// that nobody reaches them any more. Their pool goes with the module's state.
TARN_RESULT configurator_on_env_destroyed(TARN_ENV* env, void* context_word)
{
    TARN_CONFIGURATOR_CONTEXT* context = context_of(context_word);
    if (context == nullptr || context->env != env) {
        return TARN_S_OK;
    }
    if (context->attached != nullptr) {
        service_call_upward(env, SVC_XML_PARSER_DESTROY);
    }
    while (context->live != nullptr) {
        TARN_CONFIGURATOR* object = context->live;
        unlink_live(context, object);
        if (object->handle != 0) {
            service_call_upward(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(object),
                                TARN_HANDLE_KIND_CONFIGURATOR);
        }
        take_pending(env, object);
        if (object->callers_queue == nullptr && object->queue != nullptr) {
            service_call(env, SVC_SYNCQUEUE_RELEASE, object->queue);
        }
    }
    return TARN_S_OK;
}

TARN_RESULT configurator_on_config_unload(TARN_ENV*, void* context_word, TARN_SYNC_QUEUE*,
                                          TARN_ASYNC_REQUEST**)
{
    TARN_CONFIGURATOR_CONTEXT* context = context_of(context_word);
    context->root_ended = 0;
    context->depth = 0;
    context->root_name[0] = '\0';
    context->root_line = 0;
    context->root_column = 0;
    return TARN_S_OK;
}

TARN_RESULT configurator_on_config_load(TARN_ENV*, void* context_word, TARN_SYNC_QUEUE*,
                                        TARN_ASYNC_REQUEST**)
{
    return context_of(context_word)->root_ended != 0 ? TARN_S_OK : TARN_E_CONFIG_VERIFICATION;
}

// The levels are counted so that only the document's own root counts: a path test alone matches
// every path that ends in the root's name, "Other/EtherCATConfig" too. The root's own name is
// compared whole, so that "MyEtherCATConfig" is no ENI either.
// The elements that an ENI has below the elements whose content the configurator checks (the
// upper levels of the document, where a misspelt name loses a whole part of the configuration
// without a word); an element elsewhere is not judged.
struct EniLevel {
    const char* path;
    const char* children;      // separated by spaces
    const char* required = ""; // of the children, those an ENI must give
};
constexpr EniLevel kEniLevels[] = {
    {"EtherCATConfig", "Config CRC", "Config"},
    {"EtherCATConfig/Config", "Master Slave Cyclic ProcessImage Users", "Master ProcessImage"},
    {"EtherCATConfig/Config/Master",
     "Info MailboxStates EoE InitCmds DC DCUserShiftTime MaxFrameSize SeparateIOUpdate"},
    {"EtherCATConfig/Config/Master/Info", "Name Destination Source EtherType"},
    {"EtherCATConfig/Config/Master/MailboxStates", "StartAddr Count"},
    {"EtherCATConfig/Config/Slave",
     "Info ProcessData Mailbox InitCmds PreviousPort HotConnect DC ExternalDriverData"},
    {"EtherCATConfig/Config/Slave/Info",
     "Name PhysAddr AutoIncAddr Identification Physics VendorId ProductCode RevisionNo SerialNo "
     "ProductRevision",
     "PhysAddr"},
    {"EtherCATConfig/Config/Slave/ProcessData/Send", "BitStart BitLength"},
    {"EtherCATConfig/Config/Slave/ProcessData/Recv", "BitStart BitLength"},
    {"EtherCATConfig/Config/Cyclic", "Comment CycleTime Priority TaskId Frame CycleShiftTime"},
    {"EtherCATConfig/Config/Cyclic/Frame", "Comment Cmd"},
    {"EtherCATConfig/Config/Cyclic/Frame/Cmd",
     "State Comment Cmd Adp Ado Addr Data DataLength Cnt InputOffs OutputOffs CopyInfos MaxErrors "
     "OwnerPhysAddr InputDefaultData InputDefaultDataMask OutputDefaultData "
     "OutputDefaultDataMask"},
    {"EtherCATConfig/Config/ProcessImage", "Inputs Outputs"},
    {"EtherCATConfig/Config/ProcessImage/Inputs", "ByteSize Variable", "ByteSize"},
    {"EtherCATConfig/Config/ProcessImage/Outputs", "ByteSize Variable", "ByteSize"},
    {"EtherCATConfig/Config/ProcessImage/Inputs/Variable",
     "Name Comment DataType BitSize BitOffs MappingOutputs"},
    {"EtherCATConfig/Config/ProcessImage/Outputs/Variable",
     "Name Comment DataType BitSize BitOffs"},
};

// The level of the parent of an element, null for a parent whose content is not judged.
const EniLevel* eni_level(const char* parent, std::size_t length)
{
    for (const EniLevel& level : kEniLevels) {
        if (std::strlen(level.path) == length && std::strncmp(level.path, parent, length) == 0) {
            return &level;
        }
    }
    return nullptr;
}

// Calls visit(name, length) for each name of the list.
template <typename Visit> void each_child(const char* children, Visit visit)
{
    for (const char* at = children; *at != '\0';) {
        const std::size_t length = std::strcspn(at, " ");
        visit(at, length);
        at += length;
        at += *at == ' ' ? 1 : 0;
    }
}

// An element an ENI does not have where it stands: said with its line and path, and the element
// that was probably meant; the readers pass it over and the load goes on. A known element is
// marked in its parent's seen children.
void check_eni_element(TARN_ENV* env, TARN_CONFIGURATOR_CONTEXT* context, const char* path,
                       std::uint32_t line)
{
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        return;
    }
    const EniLevel* level = eni_level(path, static_cast<std::size_t>(slash - path));
    const char* name = slash + 1;
    // An attribute stands in the path as "Element#name": the element's own check has run.
    if (level == nullptr || std::strchr(name, '#') != nullptr) {
        return;
    }
    bool known = false;
    char meant[64] = "";
    std::size_t best = tarn::base::kFarApart;
    std::uint32_t bit = 1;
    // The parent is the level below this element's.
    const std::int32_t parent = context->depth - 2;
    each_child(level->children, [&](const char* child, std::size_t length) {
        char candidate[64];
        std::snprintf(candidate, sizeof(candidate), "%.*s", static_cast<int>(length), child);
        const std::uint32_t own = bit;
        bit <<= 1;
        if (std::strcmp(candidate, name) == 0) {
            known = true;
            if (parent >= 0 &&
                parent < static_cast<std::int32_t>(std::size(context->seen_children))) {
                context->seen_children[parent] |= own;
            }
            return;
        }
        const std::size_t distance = tarn::base::spelling_distance(candidate, name);
        if (tarn::base::close_enough(name, distance) && distance < best) {
            best = distance;
            std::snprintf(meant, sizeof(meant), "%s", candidate);
        }
    });
    if (known) {
        return;
    }
    char hint[96] = "";
    if (meant[0] != '\0') {
        std::snprintf(hint, sizeof(hint), "; did you mean \"%s\"?", meant);
    }
    tarn_log(TARN_LOG_WARNING,
             "Configurator: master \"%s\": line %u: the element \"%s\" (%s) is none that an ENI "
             "has in %.*s, which holds %s; it is ignored%s",
             master_name_for_log(env).text, static_cast<unsigned>(line), name, path,
             static_cast<int>(slash - path), path, level->children, hint);
    configurator_raise(env, TARN_CONFIGURATOR_EVENT_UNKNOWN_ELEMENT, line);
}

bool ends_with(const char* path, const char* tail)
{
    const std::size_t n = std::strlen(path);
    const std::size_t m = std::strlen(tail);
    return n >= m && std::strcmp(path + n - m, tail) == 0;
}

TARN_RESULT configurator_on_element_start(TARN_ENV* env, void* context_word)
{
    TARN_CONFIGURATOR_CONTEXT* context = context_of(context_word);
    if (++context->depth == 1) {
        service_call_upward(env, SVC_XML_GET_POSITION, context->root_name,
                            std::uint32_t{sizeof(context->root_name)}, &context->root_line,
                            &context->root_column);
        context->process_data_ranges = 0;
        context->cyclic_frames = 0;
        context->seen_children[0] = 0;
        return TARN_S_OK;
    }
    // Only inside an ENI's root: another document is refused whole when it ends.
    if (std::strcmp(context->root_name, kRootElement) != 0) {
        return TARN_S_OK;
    }
    char path[512];
    std::uint32_t line = 0;
    if (TARN_FAILED(service_call_upward(env, SVC_XML_GET_POSITION, path,
                                        std::uint32_t{sizeof(path)}, &line,
                                        static_cast<std::uint32_t*>(nullptr)))) {
        return TARN_S_OK;
    }
    if (context->depth - 1 < static_cast<std::int32_t>(std::size(context->seen_children))) {
        context->seen_children[context->depth - 1] = 0;
    }
    check_eni_element(env, context, path, line);
    if (ends_with(path, "EtherCATConfig/Config/Slave/ProcessData/Send") ||
        ends_with(path, "EtherCATConfig/Config/Slave/ProcessData/Recv")) {
        ++context->process_data_ranges;
    } else if (ends_with(path, "EtherCATConfig/Config/Cyclic/Frame")) {
        ++context->cyclic_frames;
    }
    return TARN_S_OK;
}

// An ENI that lays out process data for its slaves but has no frame to carry it (its Cyclic
// element misspelt, say) loads and runs, and not one bit moves: said once the document has ended.
void check_cyclic_frames(TARN_ENV* env, const TARN_CONFIGURATOR_CONTEXT* context)
{
    if (context->process_data_ranges == 0 || context->cyclic_frames != 0) {
        return;
    }
    tarn_log(TARN_LOG_WARNING,
             "Configurator: master \"%s\": the ENI's slaves have %u process-data ranges "
             "(Slave/ProcessData/Send and Recv), but the ENI has no cyclic frame "
             "(EtherCATConfig/Config/Cyclic/Frame): no process data is exchanged. Check the "
             "Cyclic element of the ENI",
             master_name_for_log(env).text, static_cast<unsigned>(context->process_data_ranges));
    configurator_raise(env, TARN_CONFIGURATOR_EVENT_NO_CYCLIC_FRAMES, context->process_data_ranges);
}

// An element of a checked level that ends without a child an ENI must give there: said before
// the readers refuse the element with a code alone, or a slave goes missing without a word.
void check_required(TARN_ENV* env, const TARN_CONFIGURATOR_CONTEXT* context)
{
    const std::int32_t at = context->depth - 1;
    if (at < 0 || at >= static_cast<std::int32_t>(std::size(context->seen_children)) ||
        std::strcmp(context->root_name, kRootElement) != 0) {
        return;
    }
    char path[512];
    std::uint32_t line = 0;
    if (TARN_FAILED(service_call_upward(env, SVC_XML_GET_POSITION, path,
                                        std::uint32_t{sizeof(path)}, &line,
                                        static_cast<std::uint32_t*>(nullptr)))) {
        return;
    }
    const EniLevel* level = eni_level(path, std::strlen(path));
    if (level == nullptr || level->required[0] == '\0') {
        return;
    }
    each_child(level->required, [&](const char* required, std::size_t length) {
        std::uint32_t bit = 1;
        bool seen = false;
        each_child(level->children, [&](const char* child, std::size_t child_length) {
            if (child_length == length && std::strncmp(child, required, length) == 0) {
                seen = (context->seen_children[at] & bit) != 0;
            }
            bit <<= 1;
        });
        if (seen) {
            return;
        }
        tarn_log(TARN_LOG_ERROR,
                 "Configurator: master \"%s\": line %u: the element %s ends without %.*s, which "
                 "an ENI must give there (%s/%.*s)",
                 master_name_for_log(env).text, static_cast<unsigned>(line), path,
                 static_cast<int>(length), required, path, static_cast<int>(length), required);
        configurator_raise(env, TARN_CONFIGURATOR_EVENT_MISSING_ELEMENT, line);
    });
}

TARN_RESULT configurator_on_element_end(TARN_ENV* env, void* context_word)
{
    TARN_CONFIGURATOR_CONTEXT* context = context_of(context_word);
    check_required(env, context);
    if (context->depth-- == 1 && std::strcmp(context->root_name, kRootElement) == 0) {
        context->root_ended = 1;
    }
    return TARN_S_OK;
}

// Why a document that is well-formed XML is no ENI; the XML parser module has said what it found
// wrong with one that is not.
void log_not_an_eni(TARN_ENV* env, const TARN_CONFIGURATOR_CONTEXT* context)
{
    const TarnMasterName name = master_name_for_log(env);
    const char* master = name.text;
    if (context->root_name[0] == '\0') {
        tarn_log(TARN_LOG_ERROR,
                 "Configurator: master \"%s\": the configuration has no root element; an ENI's "
                 "is \"%s\"",
                 master, kRootElement);
        return;
    }
    tarn_log(TARN_LOG_ERROR,
             "Configurator: master \"%s\": the configuration's root element at line %u column %u "
             "is \"%s\"; an ENI's is \"%s\"",
             master, context->root_line, context->root_column, context->root_name, kRootElement);
}

// ---------------------------------------------------------------------------------------------
// Task services: the ends of the steps, in the thread that runs the object's queue

TARN_RESULT attach_done(TARN_RESULT, TARN_ENV* env, void* context_word, std::uintptr_t argument)
{
    TARN_CONFIGURATOR_CONTEXT* context = context_of(context_word);
    auto* object = reinterpret_cast<TARN_CONFIGURATOR*>(argument);
    TARN_RESULT result = take_pending(env, object);
    if (object->parked != nullptr) {
        // Replaced while it attached: it ends before it gets a parser.
        if (TARN_FAILED(result)) {
            end_object(context, object, result);
        }
        end_for_parked(env, context, object);
        report_step_end(env, object);
        return TARN_S_OK;
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call_upward(env, SVC_XML_PARSER_CREATE,
                                     reinterpret_cast<std::uintptr_t>(object->queue));
    }
    if (TARN_FAILED(result)) {
        // The previous configuration is gone and no load runs any more.
        end_object(context, object, result);
        set_load_bits(env, object, 0, result);
    } else {
        object->result = TARN_S_OK;
        object->state = TARN_CONFIGURATOR_ATTACHED;
    }
    report_step_end(env, object);
    return TARN_S_OK;
}

TARN_RESULT detach_done(TARN_RESULT, TARN_ENV* env, void* context_word, std::uintptr_t argument)
{
    TARN_CONFIGURATOR_CONTEXT* context = context_of(context_word);
    auto* object = reinterpret_cast<TARN_CONFIGURATOR*>(argument);
    const TARN_RESULT result = take_pending(env, object);
    end_object(context, object, result);
    set_load_bits(env, object, TARN_FAILED(result) ? 0 : TARN_MASTERSTATUS_CONFIGURED,
                  TARN_FAILED(result) ? result : TARN_S_OK);
    report_step_end(env, object);
    // The load has ended on its own: it keeps its result, and the one that waited attaches.
    end_for_parked(env, context, object);
    return TARN_S_OK;
}

TARN_RESULT portion_done(TARN_RESULT, TARN_ENV* env, void* context_word, std::uintptr_t argument)
{
    auto* object = reinterpret_cast<TARN_CONFIGURATOR*>(argument);
    take_pending(env, object);
    object->state = (object->state & ~TARN_CONFIGURATOR_PARSING) | TARN_CONFIGURATOR_PORTION_DONE;
    // A load replaced while it parsed a portion goes no further.
    end_for_parked(env, context_of(context_word), object);
    report_step_end(env, object);
    return TARN_S_OK;
}

TARN_RESULT status_done(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* object = reinterpret_cast<TARN_CONFIGURATOR*>(argument);
    TARN_ASYNC_REQUEST* change = object->status_request;
    object->status_request = nullptr;
    if (change != nullptr) {
        asyncreq_fire_completion(env, change);
    }
    if (object->word_due != 0) {
        object->word_due = 0;
        service_call(env, SVC_SYNCQUEUE_SET_WORD, object->queue, word_of(object));
    }
    return TARN_S_OK;
}

// The replaced load has ended: the waiting object attaches now, without replacement. Its result
// is there when its queue reports it (or the new attach's step reports it later).
TARN_RESULT attach_retry(TARN_RESULT, TARN_ENV* env, void* context_word, std::uintptr_t argument)
{
    TARN_CONFIGURATOR_CONTEXT* context = context_of(context_word);
    auto* object = reinterpret_cast<TARN_CONFIGURATOR*>(argument);
    object->link = nullptr;
    service_call(env, SVC_SYNCQUEUE_SET_WORD, object->queue, std::uintptr_t{0});
    const TARN_RESULT waited = take_pending(env, object);
    TARN_RESULT result = waited;
    if (TARN_SUCCEEDED(waited)) {
        end_object(context, object, TARN_S_OK);
        // The attach runs here as an export runs it: under the master's lock, which the thread
        // that runs the application's queue does not hold.
        service_call(env, SVC_MASTER_LOCK);
        result = configurator_attach(env, context, object, 0);
        service_call(env, SVC_MASTER_UNLOCK);
        if (result == TARN_S_PENDING) {
            return TARN_S_OK;
        }
    } else {
        end_object(context, object, waited);
        configurator_raise(env, TARN_CONFIGURATOR_EVENT_REPLACE_FAILED, waited);
    }
    object->result = result;
    service_call(env, SVC_SYNCQUEUE_SET_WORD, object->queue, word_of(object));
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Services

TARN_RESULT svc_load_start(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                           TARN_CONFIGURATOR** object)
{
    return configurator_load_start(env, context_of(context), queue, true, object);
}

TARN_RESULT svc_create(TARN_ENV* env, void* context, std::uint32_t queue, std::uint32_t* handle)
{
    if (handle == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A look-up in the registry, like a registration, is made with the master's lock left.
    void* record = nullptr;
    service_call(env, SVC_MASTER_UNLOCK);
    const TARN_RESULT found = service_call_upward(
        env, SVC_HANDLE_LOOKUP_EX, static_cast<TARN_HANDLE>(queue), TARN_HANDLE_KIND_SYNC_QUEUE,
        static_cast<void**>(nullptr), static_cast<std::uint32_t*>(nullptr), &record);
    service_call(env, SVC_MASTER_LOCK);
    if (TARN_FAILED(found)) {
        return found;
    }
    TARN_CONFIGURATOR* object = nullptr;
    const TARN_RESULT result = configurator_load_start(
        env, context_of(context), static_cast<TARN_SYNC_QUEUE*>(record), true, &object);
    if (TARN_SUCCEEDED(result)) {
        *handle = object->handle;
    }
    return result;
}

TARN_RESULT svc_attach(TARN_ENV* env, void* context, TARN_CONFIGURATOR* object, std::uint32_t flags)
{
    return configurator_attach(env, context_of(context), object, flags);
}

TARN_RESULT svc_load_eni(TARN_ENV* env, void* context, TARN_CONFIGURATOR* object, const char* data,
                         std::uint32_t length)
{
    return configurator_load_eni(env, context_of(context), object, data, length);
}

TARN_RESULT svc_get_status(TARN_ENV*, void*, TARN_CONFIGURATOR* object, std::uint32_t* state,
                           TARN_RESULT* result)
{
    return configurator_get_status(object, state, result);
}

TARN_RESULT svc_detach(TARN_ENV* env, void* context, TARN_CONFIGURATOR* object)
{
    return configurator_detach(env, context_of(context), object);
}

TARN_RESULT svc_destroy(TARN_ENV* env, void* context, TARN_CONFIGURATOR* object)
{
    return configurator_destroy(env, context_of(context), object);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The steps

TARN_RESULT configurator_check_status(TARN_ENV* env, std::initializer_list<TarnStatusRule> rules)
{
    std::uint32_t status = 0;
    const TARN_RESULT result =
        service_call(env, SVC_MASTERSTATUS_PEEK, &status, static_cast<TARN_RESULT*>(nullptr));
    if (result == TARN_E_NOT_IMPLEMENTED) {
        return TARN_S_OK;
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    for (const TarnStatusRule& rule : rules) {
        if (((status & rule.bit) != 0) != rule.required) {
            return rule.refusal;
        }
    }
    return TARN_S_OK;
}

void configurator_raise(TARN_ENV* env, std::uint32_t code, std::uint32_t p1, std::uint32_t p2)
{
    service_call(env, SVC_EVENTHANDLER_RAISE, code, p1, p2, 0u);
}

TARN_RESULT configurator_load_start(TARN_ENV* env, TARN_CONFIGURATOR_CONTEXT* context,
                                    TARN_SYNC_QUEUE* queue, bool with_handle,
                                    TARN_CONFIGURATOR** out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (context == nullptr || context->pool == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    void* element = nullptr;
    TARN_RESULT result =
        elempool_get(env, context->pool, &element, static_cast<std::uint32_t*>(nullptr));
    if (TARN_FAILED(result)) {
        return result;
    }
    auto* object = static_cast<TARN_CONFIGURATOR*>(element);
    *object = TARN_CONFIGURATOR{};
    object->state = TARN_CONFIGURATOR_IDLE;
    object->queue = queue;
    object->callers_queue = queue;
    if (queue == nullptr) {
        result = service_call(env, SVC_SYNCQUEUE_CREATE, kOwnQueueCapacity, &object->queue);
    }
    if (TARN_SUCCEEDED(result) && with_handle) {
        result = register_handle(env, object);
        if (TARN_FAILED(result) && queue == nullptr) {
            service_call(env, SVC_SYNCQUEUE_RELEASE, object->queue);
        }
    }
    if (TARN_FAILED(result)) {
        elempool_put(env, context->pool, object);
        return result;
    }
    object->next_live = context->live;
    if (context->live != nullptr) {
        context->live->previous_live = object;
    }
    context->live = object;
    *out = object;
    configurator_raise(env, TARN_CONFIGURATOR_EVENT_START);
    return TARN_S_OK;
}

TARN_RESULT configurator_attach(TARN_ENV* env, TARN_CONFIGURATOR_CONTEXT* context,
                                TARN_CONFIGURATOR* object, std::uint32_t flags)
{
    if (object == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (object->state != TARN_CONFIGURATOR_IDLE) {
        return TARN_E_BUSY;
    }
    TARN_RESULT result = configurator_check_status(
        env, {{TARN_MASTERSTATUS_CYCLIC_STOPPED, true, TARN_E_ALREADY_STARTED},
              {TARN_MASTERSTATUS_CONNECTED, true, TARN_E_NOT_CONNECTED}});
    if (TARN_FAILED(result)) {
        return result;
    }
    object->state |= TARN_CONFIGURATOR_ATTACHING;
    object->result = TARN_S_OK;
    TARN_CONFIGURATOR* other = context->attached;
    if (other != nullptr) {
        if ((flags & TARN_CONFIGURATOR_REPLACE) == 0) {
            object->state &= ~TARN_CONFIGURATOR_ATTACHING;
            object->result = TARN_E_CONFIG_LOAD_STATE;
            return TARN_E_CONFIG_LOAD_STATE;
        }
        if (other->pending != nullptr) {
            // The other load is in the middle of a step, which must run to its end first: this
            // one waits for it on its queue. An object that owns its queue would wait here for
            // a step that only the application's run of the other queue ends.
            result = object->callers_queue != nullptr ? park(env, object, other) : TARN_E_BUSY;
            if (TARN_FAILED(result)) {
                configurator_raise(env, TARN_CONFIGURATOR_EVENT_REPLACE_FAILED, result);
                object->state &= ~TARN_CONFIGURATOR_ATTACHING;
                object->result = result;
                return result;
            }
            object->link = other;
            return wait_for_step(env, object);
        }
        end_replaced(env, context, other);
        object->link = other;
    }
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_TASK_NODE* end = nullptr;
    result = create_step_request(env, object, nullptr, &request);
    if (TARN_SUCCEEDED(result)) {
        result = reserve_end(env, object, request, kAttachDoneDesc, &end);
    }
    if (TARN_FAILED(result)) {
        object->state &= ~TARN_CONFIGURATOR_ATTACHING;
        object->result = result;
        return result;
    }
    context->attached = object;
    object->pending = request;
    object->cache_started = 0;
    result = service_broadcast(env, SVC_MASTER_EVT_CONFIG_UNLOAD, object->queue, &object->pending);
    set_load_bits(env, object, TARN_MASTERSTATUS_LOADING, TARN_S_OK);
    complete_step(env, object, request, kAttachDoneDesc, end,
                  TARN_FAILED(result) ? result : TARN_S_OK);
    return wait_for_step(env, object);
}

TARN_RESULT configurator_load_eni(TARN_ENV* env, TARN_CONFIGURATOR_CONTEXT* context,
                                  TARN_CONFIGURATOR* object, const char* data, std::uint32_t length)
{
    if (object == nullptr || data == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The file layer counts in signed 32 bits.
    if (length == 0 || length > 0x7FFFFFFFu) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if ((object->state & TARN_CONFIGURATOR_ATTACHED) == 0) {
        return TARN_E_CONFIG_LOAD_STATE;
    }
    if (object->pending != nullptr) {
        return TARN_E_BUSY;
    }
    TARN_RESULT result = configurator_check_status(
        env, {{TARN_MASTERSTATUS_CONNECTED, true, TARN_E_NOT_CONNECTED},
              {TARN_MASTERSTATUS_CYCLIC_RUNNING, false, TARN_E_ALREADY_STARTED}});
    if (TARN_FAILED(result)) {
        return result;
    }
    // The load's first portion starts it; the later ones are its data portions.
    if (object->cache_started == 0) {
        configurator_raise(env, TARN_CONFIGURATOR_EVENT_START);
    }
    result = configurator_cache_portion(env, object, data, length);
    if (TARN_FAILED(result)) {
        return result;
    }
    object->state |= TARN_CONFIGURATOR_PARSING;
    result = service_call_upward(env, SVC_XML_PARSE, data, length, std::uint8_t{0});
    // A reader that stopped the document has read all it wanted.
    object->result = result == TARN_S_NO_MORE_ITEMS ? TARN_S_OK : result;
    if (TARN_FAILED(object->result)) {
        object->state &= ~TARN_CONFIGURATOR_PARSING;
        configurator_detach(env, context, object);
        return object->result;
    }
    if (object->callers_queue == nullptr) {
        object->state =
            (object->state & ~TARN_CONFIGURATOR_PARSING) | TARN_CONFIGURATOR_PORTION_DONE;
        return TARN_S_OK;
    }
    TARN_ASYNC_REQUEST* request = nullptr;
    result = create_step_request(env, object, &kPortionDoneDesc, &request);
    if (TARN_FAILED(result)) {
        object->state =
            (object->state & ~TARN_CONFIGURATOR_PARSING) | TARN_CONFIGURATOR_PORTION_DONE;
        object->result = result;
        return result;
    }
    object->pending = request;
    asyncreq_complete(env, request, TARN_S_OK);
    return TARN_S_PENDING;
}

TARN_RESULT configurator_get_status(TARN_CONFIGURATOR* object, std::uint32_t* state,
                                    TARN_RESULT* result)
{
    if (object == nullptr || state == nullptr || result == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *state = object->state & kStateMask;
    object->state &= ~TARN_CONFIGURATOR_PORTION_DONE;
    *result = object->result;
    return TARN_S_OK;
}

TARN_RESULT configurator_detach(TARN_ENV* env, TARN_CONFIGURATOR_CONTEXT* context,
                                TARN_CONFIGURATOR* object)
{
    if (object == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (object->state == TARN_CONFIGURATOR_IDLE) {
        return TARN_E_NOT_PERMITTED;
    }
    if (object->pending != nullptr) {
        return TARN_E_BUSY;
    }
    if ((object->state & TARN_CONFIGURATOR_ATTACHED) != 0 && TARN_SUCCEEDED(object->result)) {
        // The portions were parsed as parts of a document still to go on; the end of the load is
        // its end. Expat may hold back the last token of a portion (the root's end tag too) until
        // it is told that nothing follows, whatever the portions' sizes.
        const TARN_RESULT ended = service_call_upward(env, SVC_XML_PARSE, "", 0u, std::uint8_t{1});
        if (TARN_FAILED(ended)) {
            object->result = ended;
        }
    }
    service_call_upward(env, SVC_XML_PARSER_DESTROY);
    if (context->root_ended == 0 && TARN_SUCCEEDED(object->result)) {
        log_not_an_eni(env, context);
        object->result = TARN_E_XML_CONTENT;
    }
    if (TARN_SUCCEEDED(object->result)) {
        check_cyclic_frames(env, context);
    }
    if (TARN_FAILED(object->result)) {
        // No configuration was built: the master is neither loading nor configured.
        const TARN_RESULT result = object->result;
        end_object(context, object, result);
        set_load_bits(env, object, 0, result);
        wait_for_status(env, object);
        return result;
    }
    object->state |= TARN_CONFIGURATOR_DETACHING;
    object->result = TARN_S_OK;
    TARN_ASYNC_REQUEST* request = nullptr;
    TARN_TASK_NODE* end = nullptr;
    TARN_RESULT result = create_step_request(env, object, nullptr, &request);
    if (TARN_SUCCEEDED(result)) {
        result = reserve_end(env, object, request, kDetachDoneDesc, &end);
    }
    if (TARN_FAILED(result)) {
        // The parser is gone and the modules never hear of the end: nothing was built. The load
        // ends here, so that the next one can attach.
        end_object(context, object, result);
        set_load_bits(env, object, 0, result);
        wait_for_status(env, object);
        return result;
    }
    object->pending = request;
    configurator_raise(env, TARN_CONFIGURATOR_EVENT_POST_PROCESSING);
    const TARN_RESULT loaded =
        service_call_or_chain(env, SVC_MASTER_EVT_CONFIG_LOAD, object->queue, &object->pending);
    if (TARN_FAILED(loaded)) {
        tarn_log(TARN_LOG_ERROR,
                 "Configurator: master \"%s\": the configuration is read, but a module refuses "
                 "to build it: 0x%04X (%s)",
                 master_name_for_log(env).text, static_cast<unsigned>(loaded),
                 return_code_text(loaded));
        object->result = loaded == TARN_E_NO_MEMORY ? TARN_E_NO_MEMORY : TARN_E_XML_CONTENT;
    }
    complete_step(env, object, request, kDetachDoneDesc, end, object->result);
    return wait_for_step(env, object);
}

TARN_RESULT configurator_destroy(TARN_ENV* env, TARN_CONFIGURATOR_CONTEXT* context,
                                 TARN_CONFIGURATOR* object)
{
    if (object == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (object->state != TARN_CONFIGURATOR_IDLE || object->pending != nullptr ||
        object->status_request != nullptr) {
        return TARN_E_BUSY;
    }
    if (object->callers_queue == nullptr) {
        service_call(env, SVC_SYNCQUEUE_RELEASE, object->queue);
    }
    configurator_raise(env, TARN_CONFIGURATOR_EVENT_DONE);
    unregister_handle(env, object);
    unlink_live(context, object);
    if (context->string_load == object) {
        context->string_load = nullptr;
    }
    // Objects that this one replaced keep no reference to it.
    for (TARN_CONFIGURATOR* other = context->live; other != nullptr; other = other->next_live) {
        if (other->link == object) {
            other->link = nullptr;
        }
    }
    return elempool_put(env, context->pool, object);
}

TARN_RESULT configurator_module_entry(TARN_ENV* env, void*)
{
    const TARN_RESULT result = registrar_record_table(env, TARN_MODULE_CONFIGURATOR, kRegistrations,
                                                      std::size(kRegistrations));
    if (TARN_FAILED(result)) {
        return result;
    }
    const TARN_RESULT stored = configurator_record_store(env);
    return TARN_FAILED(stored) ? stored : configurator_record_remote(env);
}
