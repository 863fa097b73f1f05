// Autoconfigurator module (module 0x50): the per-master object, its runs in passes, the tree
// services over autoconfig_tree.cpp, and the texts of the autoconfigurator's events.
//
// A run is a chain of passes on the object's sync queue. A pass start broadcasts
// SVC_AUTOCONF_ON_RUN, whose hooks (the providers') chain their steps behind the pass request one
// after another; the pass-done task behind the last of them decides whether another pass
// follows: one does while the pass changed the tree and the budget lasts. The run-done task,
// appended to the run request, reports the object on the queue, which ends a blocking Run's wait.
//
// Everything runs under the master lock: the services in the caller's thread, the run's tasks in
// the thread that processes the object's queue (the caller of a blocking Run, or whoever runs the
// application's queue, one task at a time under the lock).
#include "autoconfig/autoconfig.h"

#include "autoconfig/autoconfig_tree.h"
#include "autoconfig/providers/provider_frame.h"
#include "autoconfig/providers/providers.h"
#include "core/handles/handles_services.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/syncqueue/syncqueue_services.h"

#include <cstring>
#include <iterator>

namespace {

// One record per master, the context the services below get back through state_of. It ties the
// whole module to a single object per master: check() compares pointers handed in against it, and
// the queue tasks use it to see whether the object they were made for is still there.
struct AutoconfState {
    // ac_create fills this in as its last step and teardown clears it as its last, so a half-built
    // object is not reachable through the services.
    TARN_AUTOCONF_OBJECT* object; // the master's object, or null
};

// The functions are declared up front because kRegistrations names them as template arguments,
// ahead of their definitions.
TARN_RESULT ac_on_env_leaving(TARN_ENV* env, void* context);
TARN_RESULT ac_on_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT ac_create(TARN_ENV* env, void* context, TARN_HANDLE caller_queue, TARN_HANDLE* out);
TARN_RESULT ac_destroy(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object);
TARN_RESULT ac_new_generation(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object);
TARN_RESULT ac_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object, std::int32_t passes);
TARN_RESULT ac_get_status(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                          std::uint32_t* flags, std::uint32_t* status);
// The two queue tasks differ in their argument: ac_pass_done gets the last request of the pass's
// chain, ac_run_done gets the object itself. Both ignore the previous result they are handed and
// read the result from a request instead.
TARN_RESULT ac_pass_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                         std::uintptr_t argument);
TARN_RESULT ac_run_done(TARN_RESULT previous, TARN_ENV* env, void* context,
                        std::uintptr_t argument);
TARN_RESULT ac_find(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                    const char* path, std::uint32_t index, std::uint32_t* id);
TARN_RESULT ac_add_node(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                        std::uint32_t base, const char* path, std::uint32_t* id);
TARN_RESULT ac_remove(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t id);
TARN_RESULT ac_remove_by_path(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                              std::uint32_t base, const char* path, std::uint32_t index);
TARN_RESULT ac_node_changed(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                            std::uint32_t base, const char* path, std::uint32_t index,
                            std::uint8_t* changed, std::uint32_t* id);
TARN_RESULT ac_subtree_changed(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                               std::uint32_t base, const char* path, std::uint32_t index,
                               std::uint8_t* changed, std::uint32_t* id);
TARN_RESULT ac_get_index(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                         std::uint32_t id, std::uint32_t* index);
TARN_RESULT ac_set_none(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                        std::uint32_t base, const char* path, std::uint32_t index,
                        std::uint32_t* id);
TARN_RESULT ac_set_sdword(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                          std::uint32_t base, const char* path, std::uint32_t index,
                          std::int32_t value, std::uint32_t* id);
TARN_RESULT ac_set_blob(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                        std::uint32_t base, const char* path, std::uint32_t index, const void* data,
                        std::uint32_t length, std::uint32_t* id);
TARN_RESULT ac_set_blob_ex(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                           std::uint32_t base, const char* path, std::uint32_t index,
                           std::uint32_t offset, const void* data, std::uint32_t length,
                           std::uint32_t* id);
TARN_RESULT ac_get_sdword(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                          std::uint32_t base, const char* path, std::uint32_t index,
                          std::int32_t* value, std::uint32_t* id);
TARN_RESULT ac_get_blob_ptr(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                            std::uint32_t base, const char* path, std::uint32_t index,
                            const void** data, std::uint32_t* length, std::uint32_t* id);
// The typed setters and getters of one shape, for each value type they serve.
template <std::uint32_t Type>
TARN_RESULT ac_set_number(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                          std::uint32_t base, const char* path, std::uint32_t index,
                          std::uint32_t value, std::uint32_t* id);
template <std::uint32_t Type>
TARN_RESULT ac_set_text(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                        std::uint32_t base, const char* path, std::uint32_t index, const char* text,
                        std::uint32_t* id);
template <std::uint32_t Type>
TARN_RESULT ac_set_text_ex(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                           std::uint32_t base, const char* path, std::uint32_t index,
                           std::uint32_t offset, const char* text, std::uint32_t* id);
template <std::uint32_t Type>
TARN_RESULT ac_get_number(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                          std::uint32_t base, const char* path, std::uint32_t index,
                          std::uint32_t* value, std::uint32_t* id);
template <std::uint32_t Type>
TARN_RESULT ac_get_text_ptr(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                            std::uint32_t base, const char* path, std::uint32_t index,
                            const char** text, std::uint32_t* id);
// Buffer is char for strings and attributes and void for blobs, so that the signature fits the
// service it is registered for. Both forms end in the same untyped copy_out.
template <std::uint32_t Type, typename Buffer>
TARN_RESULT ac_copy_out(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                        std::uint32_t base, const char* path, std::uint32_t index, Buffer* buffer,
                        std::uint32_t* size, std::uint32_t* id);
template <std::uint32_t Type, typename Buffer>
TARN_RESULT ac_copy_out_from(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                             std::uint32_t base, const char* path, std::uint32_t index,
                             std::uint32_t offset, Buffer* buffer, std::uint32_t* size,
                             std::uint32_t* id);
TARN_RESULT ac_serialization_start(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                                   std::uint32_t reserved);
TARN_RESULT ac_serialize_subtree_start(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                                       std::uint32_t option, std::uint32_t base, const char* path,
                                       std::uint32_t index);
TARN_RESULT ac_serialization_terminate(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object);
TARN_RESULT ac_serialize(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object, char* buffer,
                         std::uint32_t size, std::uint32_t* written);
TARN_RESULT ac_load_start(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                          std::uint32_t reserved);
TARN_RESULT ac_load_done(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object);
TARN_RESULT ac_load_data(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                         const char* data, std::uint32_t length);

// These four build texts that a plain format cannot: a parameter picks a word, two values share
// one parameter, or a constant is printed beside the event's own values.
int missing_field_text(const TARN_EVENT& event, char* text, std::size_t size);
int map_request_text(const TARN_EVENT& event, char* text, std::size_t size);
int safety_link_text(const TARN_EVENT& event, char* text, std::size_t size);
int name_too_long_text(const TARN_EVENT& event, char* text, std::size_t size);

// A run still under way on the object's own queue (its blocking Run's wait was refused, on an
// executor thread) is run to its end when the master goes, ahead of the requests' and the queues'
// own ends (priority 127 and below), so that no task of it is left behind on freed records.
constexpr std::uint8_t kFinishRunPriority = 150;
// The passes of the own queue that finishing a run may take: a step that waits for something
// that never comes does not hold the master's end.
constexpr std::uint32_t kFinishRunPasses = 100000;

// An entry holds either a printf-style format or a null format and a function that writes the
// text. A new event whose parameters print as they are needs only a format; one with packed or
// coded parameters needs a function.
constexpr TarnEventText kTexts[] = {
    {0x10500001, "Autoconfigurator: got invalid type on deserialization: %u"},
    {0x10500002, "Autoconfigurator: got invalid attribute on deserialization"},
    {0x10500003, nullptr, name_too_long_text},
    {0x10500004, "Autoconfigurator: failed to set pimap element offset (direction %u, item id %u, "
                 "value %u)"},
    {0x10500005, "Autoconfigurator: failed to alloc item for bus io request %u: error 0x%04X"},
    {0x10500006, "Autoconfigurator: invalid EtherCAT command found in bus io request %u"},
    {0x10500007, nullptr, missing_field_text},
    {0x10500008, "Autoconfigurator: maximum frame size mismatch: allowed %u requested %u with Bus "
                 "IO request %u"},
    {0x10500009, nullptr, map_request_text},
    {0x1050000A, "Autoconfigurator: failed to init cyclic frames: cyclic %u frame %u command %u"},
    {0x1050000B, "Autoconfigurator: failed to build cyclic frames: cyclic %u frame %u command %u"},
    {0x1050000C, "Autoconfigurator: not all data is read from %u slave's EEPROM: expected %u, "
                 "read %u"},
    {0x1050000D, "Autoconfigurator: CRC check failed for %u slave's EEPROM"},
    {0x1050000E, "Autoconfigurator: failed to open ESI directory, error 0x%04X"},
    {0x1050000F, "Autoconfigurator: MAX_PATH value exceeded while parsing ESI directory, required "
                 "%u, allowed %u"},
    {0x10500010, "Autoconfigurator: parse ESI file error, code 0x%04X"},
    {0x10500011, "Autoconfigurator: appropriate device not found in ESI, required vendor %u, "
                 "product %u, revision %u"},
    {0x10500013, "Autoconfigurator: slave %u in configuration cannot be reference clock"},
    {0x10500014, "Autoconfigurator: cannot get Fmmu type from config provider: Slave %u, Fmmu No "
                 "%u, error 0x%04X"},
    {0x10500015, "Autoconfigurator: cannot get Su type from config provider: Slave %u, Su No %u, "
                 "error 0x%04X"},
    {0x10500016, "Autoconfigurator: cannot get Sm type from config provider: Slave %u, Sm No %u, "
                 "error 0x%04X"},
    {0x10500017, "Autoconfigurator: cannot get Sm start address from config provider: Slave %u, "
                 "Sm No %u, error 0x%04X"},
    {0x10500018, "Autoconfigurator: Sm Bootstrap configuration is invalid in config provider: "
                 "Slave %u, Sm No %u, error 0x%04X"},
    {0x10500019, "Autoconfigurator: Sm Bootstrap configuration is invalid in config provider: "
                 "Slave %u, Sm No %u, error 0x%04X"},
    {0x1050001A, "Autoconfigurator: Sm Bootstrap configuration is invalid in config provider: "
                 "Slave %u, Pdo No %u, Entry No %u"},
    {0x1050001B, "Autoconfigurator: error at Pdo setting according to Su in config provider: "
                 "Slave %u, Pdo No %u, error 0x%04X"},
    {0x1050001C, "Autoconfigurator: there is not enough IP addresses to assing to EoE slaves"},
    {0x1050001D, "Autoconfigurator: invalid DC operation mode No. is requested for slave %u"},
    {0x1050001F, nullptr, safety_link_text},
    {0x10500020, "Autoconfigurator: %u slave's EEPROM holds a category of type %u at word %u that "
                 "runs past its bounds, or no end marker: what lies past it is not used"},
    {0x4050001E, "Autoconfigurator: automatically use of slave %u as reference clock with width "
                 "%u for DC"},
};

// The table that makes the functions of this file reachable as services. The master's end is
// hooked twice: ac_on_env_leaving with its raised priority finishes a run first, then
// ac_on_env_destroyed frees the object. ON_RUN is only declared here, for the providers to hook.
// FIND_BY_PATH and GET_ID share ac_find. PASS_DONE and RUN_DONE are registered as services because
// the tasks kPassDone and kRunDone name their step by service id. The event texts are also
// registered for the root environment, the rest for masters only.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<AutoconfState>(TARN_ENV_KIND_MASTER, nullptr, nullptr),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, ac_on_env_leaving>(TARN_ENV_KIND_MASTER,
                                                                    kFinishRunPriority),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, ac_on_env_destroyed>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
    registrar_declare<SVC_AUTOCONF_ON_RUN>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_CREATE, ac_create>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_DESTROY, ac_destroy>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_GET_DWORD, ac_get_number<TARN_AUTOCONF_NODE_DWORD>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_SET_DWORD, ac_set_number<TARN_AUTOCONF_NODE_DWORD>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_GET_SDWORD, ac_get_sdword>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_SET_SDWORD, ac_set_sdword>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_GET_STRING_PTR, ac_get_text_ptr<TARN_AUTOCONF_NODE_STRING>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_GET_STRING, ac_copy_out<TARN_AUTOCONF_NODE_STRING, char>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_SET_STRING, ac_set_text<TARN_AUTOCONF_NODE_STRING>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_GET_BLOB_PTR, ac_get_blob_ptr>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_GET_BLOB, ac_copy_out<TARN_AUTOCONF_NODE_BLOB, void>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_SET_BLOB, ac_set_blob>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_SET_NONE, ac_set_none>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_GET_ATTRIBUTE_PTR,
                        ac_get_text_ptr<TARN_AUTOCONF_NODE_ATTRIBUTE>>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_GET_ATTRIBUTE,
                        ac_copy_out<TARN_AUTOCONF_NODE_ATTRIBUTE, char>>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_SET_ATTRIBUTE, ac_set_text<TARN_AUTOCONF_NODE_ATTRIBUTE>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_GET_DWORD_REF, ac_get_number<TARN_AUTOCONF_NODE_DWORD_REF>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_SET_DWORD_REF, ac_set_number<TARN_AUTOCONF_NODE_DWORD_REF>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_GET_STRING_EX,
                        ac_copy_out_from<TARN_AUTOCONF_NODE_STRING, char>>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_SET_STRING_EX, ac_set_text_ex<TARN_AUTOCONF_NODE_STRING>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_GET_ATTRIBUTE_EX,
                        ac_copy_out_from<TARN_AUTOCONF_NODE_ATTRIBUTE, char>>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_SET_ATTRIBUTE_EX,
                        ac_set_text_ex<TARN_AUTOCONF_NODE_ATTRIBUTE>>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_GET_BLOB_EX, ac_copy_out_from<TARN_AUTOCONF_NODE_BLOB, void>>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_SET_BLOB_EX, ac_set_blob_ex>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_GET_INDEX, ac_get_index>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_SUBTREE_CHANGED, ac_subtree_changed>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_NODE_CHANGED, ac_node_changed>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_NEW_GENERATION, ac_new_generation>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_FIND_BY_PATH, ac_find>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_REMOVE, ac_remove>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_RUN, ac_run>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_ADD_NODE, ac_add_node>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_GET_ID, ac_find>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_REMOVE_BY_PATH, ac_remove_by_path>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_GET_STATUS, ac_get_status>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_SERIALIZATION_START, ac_serialization_start>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_SERIALIZE_SUBTREE_START, ac_serialize_subtree_start>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_SERIALIZATION_TERMINATE, ac_serialization_terminate>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_SERIALIZE, ac_serialize>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_LOAD_START, ac_load_start>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_LOAD_DONE, ac_load_done>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_LOAD_DATA, ac_load_data>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_PASS_DONE, ac_pass_done>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_RUN_DONE, ac_run_done>(TARN_ENV_KIND_MASTER),
};

// The task descriptions that pass_start and ac_run append to requests; each leads back to a
// service of this table, which then runs from the object's queue.
constexpr TARN_TASK_DESC kPassDone = autoconf_step_desc(SVC_AUTOCONF_PASS_DONE);
constexpr TARN_TASK_DESC kRunDone = autoconf_step_desc(SVC_AUTOCONF_RUN_DONE);
// Used only for the queue that ac_create makes when the application gives none.
constexpr std::uint32_t kOwnQueueCapacity = 100;
// The timeout of the blocking wait in ac_run, as opposed to the zero timeout with which
// ac_on_env_leaving steps through the queue.
constexpr std::uint32_t kForever = 0xFFFFFFFFu;

AutoconfState* state_of(void* context)
{
    return static_cast<AutoconfState*>(context);
}

// Guards the services against foreign and outdated pointers. It compares addresses without reading
// through object, so a pointer kept after ac_destroy is refused while the master has no object.
// The separate null test is needed: with no object created, state->object is null too and would
// match a null argument.
TARN_RESULT check(void* context, const TARN_AUTOCONF_OBJECT* object)
{
    const AutoconfState* state = state_of(context);
    if (object == nullptr || state == nullptr || state->object != object) {
        return TARN_E_BAD_OBJECT;
    }
    return TARN_S_OK;
}

// The queue an application gave at the creation, found again through its handle: 0x8047 once
// the application has destroyed it.
TARN_RESULT caller_queue(TARN_ENV* env, TARN_HANDLE handle, TARN_SYNC_QUEUE** queue)
{
    // The lookup asks for the sync queue kind, so a handle has to name a queue to be accepted. The
    // output is written only on success: when ac_run refreshes object->queue through this function
    // and the lookup fails, the old pointer stays in place but the run is refused.
    void* record = nullptr;
    const TARN_RESULT result = service_call_upward(
        env, SVC_HANDLE_LOOKUP_EX, handle, TARN_HANDLE_KIND_SYNC_QUEUE,
        static_cast<void**>(nullptr), static_cast<std::uint32_t*>(nullptr), &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    // A lookup that succeeds without a record is turned into an error, so that callers may use the
    // queue after any success.
    if (record == nullptr) {
        return TARN_E_BAD_OBJECT;
    }
    *queue = static_cast<TARN_SYNC_QUEUE*>(record);
    return TARN_S_OK;
}

// Frees the object and everything it holds; its handle goes first.
void teardown(TARN_ENV* env, AutoconfState* state, TARN_AUTOCONF_OBJECT* object)
{
    // Teardown also serves ac_create when it fails halfway. A zero handle means that the object
    // was never registered, and the unregistering is left out.
    if (object->handle != 0) {
        service_call(env, SVC_HANDLE_UNREGISTER, static_cast<void*>(object),
                     TARN_HANDLE_KIND_AUTOCONFIGURATOR);
    }
    // The dump and the load go before the tree, since a dump is started on a node of that tree.
    autoconf_dump_release(object);
    autoconf_load_release(object);
    autoconf_tree_free(object);
    // Only a queue the object made for itself is released. With a nonzero caller_queue the queue
    // belongs to the application, which may still be using it for other work.
    if (object->caller_queue == 0 && object->queue != nullptr) {
        service_call(env, SVC_SYNCQUEUE_RELEASE, object->queue);
    }
    env_free(env, object);
    // Cleared at the end, after which check() refuses the old pointer and ac_create accepts a new
    // object for this master.
    state->object = nullptr;
}

// The completion callback of a pass request. pass_start passes the request as its own argument, so
// firing the completion gives the request back; nobody may touch the request after that.
TARN_RESULT release_request(TARN_ENV* env, std::uintptr_t request)
{
    return service_call(env, SVC_ASYNCREQ_RELEASE, reinterpret_cast<TARN_ASYNC_REQUEST*>(request));
}

// Starts a pass: a new generation of changes, the providers' steps chained behind the pass
// request, the pass-done task behind the last of them.
TARN_RESULT pass_start(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object)
{
    // The counter and the flags open a new generation, the same way ac_new_generation does on
    // demand. MODIFIED has to be cleared before the providers' steps run, because ac_pass_done
    // takes the flag as the sign that this very pass changed the tree.
    ++object->pass_counter;
    object->flags = (object->flags | TARN_AUTOCONF_FLAG_STARTED) & ~TARN_AUTOCONF_FLAG_MODIFIED;
    // The create call is given the address of a local copy, so whatever it does with the variable,
    // object->queue keeps its value.
    TARN_SYNC_QUEUE* queue = object->queue;
    TARN_ASYNC_REQUEST* pass = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &pass);
    if (TARN_FAILED(result)) {
        return result;
    }
    // link is the tail of the chain. It starts at the pass request and is handed to the hooks by
    // address, so that each provider can append behind it and move it on to its own last request.
    // If no hook moves it, the tail is still the pass request itself.
    TARN_ASYNC_REQUEST* link = nullptr;
    asyncreq_set_completion(pass, release_request, reinterpret_cast<std::uintptr_t>(pass), &link);
    const TARN_RESULT hooks = service_broadcast(env, SVC_AUTOCONF_ON_RUN, object, queue, &link);
    // The tail serves twice: the pass-done task is appended to it, and it is also the task's
    // argument, from which ac_pass_done reads the result of the chain.
    result = service_call(env, SVC_ASYNCREQ_ADD_TASK, link, &kPassDone,
                          reinterpret_cast<std::uintptr_t>(link));
    // The pass request is completed last, when the steps and the pass-done task already hang on
    // it. The outcome of the hooks travels in the request and is not returned: with no step
    // chained, ac_pass_done finds it there and ends the run with it. The value returned tells only
    // whether the pass-done task could be appended.
    asyncreq_complete(env, pass, hooks);
    return result;
}

// Ending a run only completes the run request with the result; the bookkeeping is left to
// ac_run_done, the task appended to that request. Without a run request nothing happens, which
// covers a pass-done task that outlives a run whose start failed.
void end_run(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, TARN_RESULT result)
{
    if (object->run_request != nullptr) {
        asyncreq_complete(env, object->run_request, result);
    }
}

// ---- event texts -------------------------------------------------------------------------------

int name_too_long_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    // The event carries only the requested length, in p1. The allowed one is a constant, printed
    // as TARN_AUTOCONF_SEGMENT_MAX plus one.
    return std::snprintf(text, size,
                         "Autoconfigurator: requested element which name is too long (requested "
                         "%u, allowed %u)",
                         static_cast<unsigned>(event.p1), TARN_AUTOCONF_SEGMENT_MAX + 1);
}

// p1 is the request number and p2 a code for the field: 1, 2 and 3 have names, any other value
// prints an empty one. With p1 = 7 and p2 = 2 the text ends in "missing required field bitsize in
// Bus IO request 7".
int missing_field_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    const char* field = event.p2 == 1   ? "type"
                        : event.p2 == 2 ? "bitsize"
                        : event.p2 == 3 ? "wcnt"
                                        : "";
    return std::snprintf(text, size,
                         "Autoconfigurator: missing required field %s in Bus IO request %u", field,
                         static_cast<unsigned>(event.p1));
}

// p1 chooses the direction: 1 reads as inputs, any other value as outputs. For example p1 = 1, p2
// = 64 and p3 = 0x8047 give "direction inputs frame bit size 64 error 0x8047".
int map_request_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    return std::snprintf(text, size,
                         "Autoconfigurator: failed to init map request: direction %s frame bit "
                         "size %u error 0x%04X",
                         event.p1 == 1 ? "inputs" : "outputs", static_cast<unsigned>(event.p2),
                         static_cast<unsigned>(event.p3));
}

// Two of the parameters are packed. The low half of p1 is the slave and its high half holds flags;
// the low half of p2 is the index and its high half the subindex. With p1 = 0x00020005, p2 =
// 0x00016000 and p3 = 3 the text names slave 5, "txpdo entry", index 0x6000, subindex 1 and
// connection number 3.
int safety_link_text(const TARN_EVENT& event, char* text, std::size_t size)
{
    // The flag is bit 1 of the high half, so bit 17 of p1: 0x00020005 shifted by 16 gives 2 and
    // prints the word "entry", 0x00000005 gives 0 and leaves it out.
    const bool entry = ((event.p1 >> 16) & 0x2u) != 0;
    return std::snprintf(text, size,
                         "Autoconfigurator: unlinked safety conection detected for slave %u, "
                         "%spdo %s(index = 0x%04X, subindex = %u, SafetyConnNumber = %u)",
                         static_cast<unsigned>(event.p1 & 0xFFFFu), "tx", entry ? "entry " : "",
                         static_cast<unsigned>(event.p2 & 0xFFFFu),
                         static_cast<unsigned>(event.p2 >> 16), static_cast<unsigned>(event.p3));
}

// ---- life cycle ---------------------------------------------------------------------------------

TARN_RESULT ac_on_env_leaving(TARN_ENV* env, void* context)
{
    // Drives a run that is still open on the object's own queue to its end while the object still
    // exists; the freeing follows in ac_on_env_destroyed.
    AutoconfState* state = state_of(context);
    TARN_AUTOCONF_OBJECT* object = state != nullptr ? state->object : nullptr;
    if (object == nullptr || object->caller_queue != 0) {
        return TARN_S_OK; // an application's queue drops the master's work itself
    }
    // Each round gives the queue a wait of zero length, which lets its pending work proceed
    // without blocking the master's end. The loop stops when ac_run_done has cleared run_request,
    // or when the rounds are used up.
    for (std::uint32_t pass = 0; pass < kFinishRunPasses && object->run_request != nullptr;
         ++pass) {
        const TARN_RESULT result = service_call(env, SVC_SYNCQUEUE_WAIT, object->queue, 0u,
                                                reinterpret_cast<std::uintptr_t>(object),
                                                static_cast<std::uint32_t*>(nullptr));
        // A timeout is the ordinary outcome of a zero wait and only means that the run has not
        // reported yet. Any other failure means that waiting again would not help, so the loop
        // gives up, and the hook still reports success.
        if (TARN_FAILED(result) && result != TARN_E_CALL_TIMEOUT) {
            break;
        }
    }
    return TARN_S_OK;
}

// The object goes with its master even if the application never destroyed it. Unlike ac_destroy
// this does not ask whether a run is open, because the hook before it has already tried to finish
// one.
TARN_RESULT ac_on_env_destroyed(TARN_ENV* env, void* context)
{
    AutoconfState* state = state_of(context);
    if (state != nullptr && state->object != nullptr) {
        teardown(env, state, state->object);
    }
    return TARN_S_OK;
}

// Makes the one object a master may have. A caller handle of 0 asks for an own queue, which makes
// later runs blocking; any other handle must name a living sync queue, and runs on it return at
// once as pending.
TARN_RESULT ac_create(TARN_ENV* env, void* context, TARN_HANDLE caller, TARN_HANDLE* out)
{
    AutoconfState* state = state_of(context);
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (state == nullptr) {
        return TARN_E_BAD_OBJECT;
    }
    // A second creation is refused until the first object is destroyed, since the state has room
    // for one only.
    if (state->object != nullptr) {
        return TARN_E_BUSY;
    }
    TARN_SYNC_QUEUE* queue = nullptr;
    // The application's queue is looked up before anything is allocated, so a bad handle leaves
    // nothing to undo.
    if (caller != 0) {
        const TARN_RESULT found = caller_queue(env, caller, &queue);
        if (TARN_FAILED(found)) {
            return found;
        }
    }
    // The record is zeroed, and later code counts on it: no run request, no flags, no passes left
    // and, until registration succeeds, no handle.
    auto* object =
        static_cast<TARN_AUTOCONF_OBJECT*>(env_alloc_zeroed(env, sizeof(TARN_AUTOCONF_OBJECT)));
    if (object == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    object->env = env;
    object->caller_queue = caller;
    object->queue = queue;
    TARN_RESULT result = TARN_S_OK;
    if (caller == 0) {
        result = service_call(env, SVC_SYNCQUEUE_CREATE, kOwnQueueCapacity, &object->queue);
        // At this point the record is the only thing to undo, with neither a queue nor a tree, so
        // it is freed directly. Failures further down go through teardown.
        if (TARN_FAILED(result)) {
            env_free(env, object);
            return result;
        }
    }
    // The tree is set up before the handle is registered, so a handle does not come to name an
    // object without a root.
    result = autoconf_tree_init(object);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_HANDLE_REGISTER, static_cast<void*>(object),
                              TARN_HANDLE_KIND_AUTOCONFIGURATOR, static_cast<void*>(env), 0u,
                              &object->handle);
    }
    if (TARN_FAILED(result)) {
        // Forces the sign for "not registered", so that teardown does not try to unregister a
        // handle after a failed registration.
        object->handle = 0;
        teardown(env, state, object);
        return result;
    }
    // From here on check() accepts the object. Nothing below can fail, so the state does not have
    // to be taken back.
    state->object = object;
    *out = object->handle;
    return TARN_S_OK;
}

// Destroying is refused while a run is open, because the queued steps and the run-done task still
// refer to the object. The application has to let the run finish first; only the end of the master
// overrides this.
TARN_RESULT ac_destroy(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object)
{
    const TARN_RESULT checked = check(context, object);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    if ((object->flags & TARN_AUTOCONF_FLAG_BUSY) != 0 || object->run_request != nullptr) {
        return TARN_E_BUSY;
    }
    teardown(env, state_of(context), object);
    return TARN_S_OK;
}

// Opens a new generation of changes by hand: the counter and the flags move just as at the start
// of a pass, but no request is made and no provider is called. A caller can use it to separate the
// changes it has seen from those still to come.
TARN_RESULT ac_new_generation(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object)
{
    const TARN_RESULT checked = check(context, object);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    ++object->pass_counter;
    object->flags = (object->flags | TARN_AUTOCONF_FLAG_STARTED) & ~TARN_AUTOCONF_FLAG_MODIFIED;
    return TARN_S_OK;
}

// Hands out the flags and the last stored result. The status is written by ac_run_done with the
// outcome of a run and also by ac_add_node, so a node added after a run replaces that run's
// result. Both outputs are required.
TARN_RESULT ac_get_status(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object,
                          std::uint32_t* flags, std::uint32_t* status)
{
    const TARN_RESULT checked = check(context, object);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    if (flags == nullptr || status == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *flags = object->flags;
    *status = object->status;
    return TARN_S_OK;
}

// ---- runs --------------------------------------------------------------------------------------

TARN_RESULT ac_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object, std::int32_t passes)
{
    // passes is the budget that ac_pass_done counts down. At least one pass runs whatever it is: 0
    // and 1 both give exactly one, 3 allows up to three while each pass changes the tree, and -1
    // sets no limit, so the run goes on until a pass leaves the tree unchanged.
    const TARN_RESULT checked = check(context, object);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    // Runs do not nest. The request is tested beside the flag because it is set earlier: BUSY
    // follows only after the whole start has succeeded.
    if (object->run_request != nullptr || (object->flags & TARN_AUTOCONF_FLAG_BUSY) != 0) {
        return TARN_E_BUSY;
    }
    // The queue is found again for each run, since the application may have destroyed it after the
    // creation or after the last run. The pointer stored earlier is not used before this lookup
    // has renewed it.
    if (object->caller_queue != 0) {
        const TARN_RESULT found = caller_queue(env, object->caller_queue, &object->queue);
        if (TARN_FAILED(found)) {
            return found;
        }
    }
    TARN_SYNC_QUEUE* queue = object->queue;
    TARN_ASYNC_REQUEST* record = nullptr;
    TARN_RESULT result = service_call(env, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The run request gets no completion callback, so ac_run_done has to release it explicitly.
    // The call also fills object->run_request, which marks the run as open.
    asyncreq_set_completion(record, nullptr, 0, &object->run_request);
    // The budget is set before the pass starts, as ac_pass_done reads it to decide whether another
    // pass follows.
    object->remaining_passes = passes;
    result = pass_start(env, object);
    if (TARN_SUCCEEDED(result)) {
        // Appending after the pass start is in time: the run request is completed only by end_run,
        // and that is called from ac_pass_done, a task that needs the queue to be processed first.
        result = service_call(env, SVC_ASYNCREQ_ADD_TASK, object->run_request, &kRunDone,
                              reinterpret_cast<std::uintptr_t>(object));
    }
    if (TARN_FAILED(result)) {
        // Takes the run back. If the pass did start and only the run-done task could not be added,
        // a pass-done task is still on the queue. It will find no passes left and no run request,
        // so it neither starts another pass nor tries to complete the released request.
        asyncreq_fire_completion(env, record);
        service_call(env, SVC_ASYNCREQ_RELEASE, record);
        object->run_request = nullptr;
        object->remaining_passes = 0;
        return result;
    }
    // Set only once both tasks are in place, because ac_run_done is what clears it again. A failed
    // start therefore cannot leave the object busy for good.
    object->flags |= TARN_AUTOCONF_FLAG_BUSY;
    // On an application's queue the steps run when the application processes that queue, so the
    // call cannot wait for them. The outcome is read later through ac_get_status, once BUSY is
    // gone.
    if (object->caller_queue != 0) {
        return TARN_S_PENDING;
    }
    // On the own queue this wait is what processes the tasks, in the calling thread. It ends when
    // ac_run_done sets the word it waits for, which is the object's address.
    const TARN_RESULT waited = service_call(env, SVC_SYNCQUEUE_WAIT, object->queue, kForever,
                                            reinterpret_cast<std::uintptr_t>(object),
                                            static_cast<std::uint32_t*>(nullptr));
    // Success here says that the run came to its end, not that it went well: a step's failure is
    // not returned but stands in object->status. A refused wait is returned as it is, and the run
    // then stays open on the queue.
    return TARN_FAILED(waited) ? waited : TARN_S_OK;
}

// Decides what follows a pass. It returns success even when the run failed, as the failure is
// passed on through the run request instead of the task's own result.
TARN_RESULT ac_pass_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    // The object is taken from the state and not from the argument, so a task left over after a
    // teardown finds null and does nothing.
    TARN_AUTOCONF_OBJECT* object = state_of(context)->object;
    if (object == nullptr) {
        return TARN_S_OK;
    }
    // Zero must not be counted down: it would become -1, which stands for no limit, and a
    // single-pass run would turn into an endless one. With a budget of 3 and changes in each pass
    // the values here are 2, 1 and 0, and the third pass is the last.
    if (object->remaining_passes != 0 && object->remaining_passes != -1) {
        --object->remaining_passes;
    }
    if (argument != 0) {
        auto* last = reinterpret_cast<TARN_ASYNC_REQUEST*>(argument);
        TARN_RESULT result = TARN_S_OK;
        // The result has to be read before the completion is fired. When no provider chained a
        // step, the last request is the pass request itself, and its completion is
        // release_request, which gives it back.
        asyncreq_get_result(last, &result);
        asyncreq_fire_completion(env, last);
        // A failed chain ends the run at once with its own result, even if the pass changed the
        // tree and there are passes left.
        if (TARN_FAILED(result)) {
            end_run(env, object, result);
            return TARN_S_OK;
        }
    }
    // Another pass is needed only if this one changed something, as the providers may have to
    // react to each other's changes. A pass that leaves MODIFIED clear means the tree has settled,
    // and the run ends with success even if the budget is not used up.
    if ((object->flags & TARN_AUTOCONF_FLAG_MODIFIED) != 0 && object->remaining_passes != 0) {
        const TARN_RESULT started = pass_start(env, object);
        // If the next pass cannot start, nothing would be left to end the run, so it is ended here
        // with that error. Otherwise a blocking caller would go on waiting.
        if (TARN_FAILED(started)) {
            end_run(env, object, started);
        }
        return TARN_S_OK;
    }
    end_run(env, object, TARN_S_OK);
    return TARN_S_OK;
}

// Runs when end_run has completed the run request, so once per run, and closes the run: it wakes
// the waiter, stores the result and makes the object ready for the next run.
TARN_RESULT ac_run_done(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    auto* object = reinterpret_cast<TARN_AUTOCONF_OBJECT*>(argument);
    // The address is compared with the current object before anything is read through it, so a
    // task for an object that is gone is dropped.
    if (object == nullptr || state_of(context)->object != object) {
        return TARN_S_OK;
    }
    // The word is the object's address, the same value that ac_run and ac_on_env_leaving wait for.
    // It is set on an application's queue as well.
    service_call(env, SVC_SYNCQUEUE_SET_WORD, object->queue, argument);
    // The record is kept in a local because object->run_request is cleared before the request is
    // released, so the object does not hold a pointer to a released request.
    TARN_ASYNC_REQUEST* const record = object->run_request;
    TARN_RESULT result = TARN_S_OK;
    // The result is read and stored while the request still exists; after the release the status
    // is the only place where it is kept.
    asyncreq_get_result(record, &result);
    object->status = result;
    asyncreq_fire_completion(env, record);
    object->run_request = nullptr;
    service_call(env, SVC_ASYNCREQ_RELEASE, record);
    // With the flag and the run request both cleared, ac_run and ac_destroy accept the object
    // again.
    object->flags &= ~TARN_AUTOCONF_FLAG_BUSY;
    object->remaining_passes = 0;
    return TARN_S_OK;
}

// ---- the tree -----------------------------------------------------------------------------------

// Checks the object and resolves the node (flags of autoconfig_tree.h).
TARN_RESULT node_at(void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                    const char* path, std::uint32_t index, std::uint32_t flags,
                    TARN_AUTOCONF_NODE** node)
{
    // The flags decide what happens to a path that does not exist: the getters, finders and
    // removers pass 0 and create nothing, while the setters pass TARN_AUTOCONF_PATH_CREATE.
    const TARN_RESULT checked = check(context, object);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    return autoconf_resolve(object, base, path, index, flags, TARN_AUTOCONF_NODE_NONE, node);
}

// The id is an optional output for the services that use this helper. The node must not be null,
// so it is called only after a successful resolve.
void give_id(std::uint32_t* id, const TARN_AUTOCONF_NODE* node)
{
    if (id != nullptr) {
        *id = node->id;
    }
}

// Looks a node up without creating it. Here the id is the whole answer, so unlike in the setters
// and getters a null id is an error. The object is checked ahead of the pointer, so a bad object
// is reported as such even when both are wrong.
TARN_RESULT ac_find(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                    const char* path, std::uint32_t index, std::uint32_t* id)
{
    const TARN_RESULT checked = check(context, object);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    if (id == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_AUTOCONF_NODE* node = nullptr;
    const TARN_RESULT result = node_at(context, object, base, path, index, 0, &node);
    if (TARN_SUCCEEDED(result)) {
        *id = node->id;
    }
    return result;
}

// Adds a node with the append flag, where the setters use the create flag. It takes no index from
// the caller, and the node gets no value here; a setter can supply one later.
TARN_RESULT ac_add_node(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                        const char* path, std::uint32_t* id)
{
    const TARN_RESULT checked = check(context, object);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    TARN_AUTOCONF_NODE* node = nullptr;
    // The error is preset and stays if the path is null or empty, as an addition needs a name.
    TARN_RESULT result = TARN_E_INVALID_ARGUMENTS;
    if (path != nullptr && path[0] != '\0') {
        result = autoconf_resolve(object, base, path, 0, TARN_AUTOCONF_PATH_APPEND,
                                  TARN_AUTOCONF_NODE_NONE, &node);
    }
    // Failures are recorded too, so ac_get_status shows why the last addition was refused. Only a
    // bad object leaves no trace, because there is nothing to write it to.
    object->status = result;
    if (TARN_SUCCEEDED(result)) {
        give_id(id, node);
    }
    return result;
}

// Removes by id; an unknown id is an invalid argument, so removing the same node twice is reported
// the second time.
TARN_RESULT ac_remove(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t id)
{
    const TARN_RESULT checked = check(context, object);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    TARN_AUTOCONF_NODE* node = autoconf_find_id(object, id);
    // The root is the object itself: it stays.
    if (node == nullptr || node == &object->root) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    autoconf_remove(object, node);
    return TARN_S_OK;
}

TARN_RESULT ac_remove_by_path(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object,
                              std::uint32_t base, const char* path, std::uint32_t index)
{
    TARN_AUTOCONF_NODE* node = nullptr;
    // The lookup does not create, so removing a path that does not exist fails without leaving a
    // node behind.
    const TARN_RESULT result = node_at(context, object, base, path, index, 0, &node);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The root is embedded in the object and can be reached through a base and path as well, so it
    // is refused here just as in ac_remove.
    if (node == &object->root) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    autoconf_remove(object, node);
    return TARN_S_OK;
}

// The body shared by the two change services; Subtree chooses between testing the node alone and
// testing it together with what lies below it. The outputs are written only on success, and the
// answer is exactly 0 or 1.
template <bool Subtree>
TARN_RESULT changed_test(void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                         const char* path, std::uint32_t index, std::uint8_t* changed,
                         std::uint32_t* id)
{
    const TARN_RESULT checked = check(context, object);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    if (changed == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_AUTOCONF_NODE* node = nullptr;
    const TARN_RESULT result = node_at(context, object, base, path, index, 0, &node);
    if (TARN_FAILED(result)) {
        return result;
    }
    *changed =
        (Subtree ? autoconf_subtree_changed(object, node) : autoconf_node_changed(object, node))
            ? 1
            : 0;
    give_id(id, node);
    return TARN_S_OK;
}

TARN_RESULT ac_node_changed(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object,
                            std::uint32_t base, const char* path, std::uint32_t index,
                            std::uint8_t* changed, std::uint32_t* id)
{
    return changed_test<false>(context, object, base, path, index, changed, id);
}

TARN_RESULT ac_subtree_changed(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object,
                               std::uint32_t base, const char* path, std::uint32_t index,
                               std::uint8_t* changed, std::uint32_t* id)
{
    return changed_test<true>(context, object, base, path, index, changed, id);
}

TARN_RESULT ac_get_index(TARN_ENV*, void*, TARN_AUTOCONF_OBJECT* object, std::uint32_t id,
                         std::uint32_t* index)
{
    if (object == nullptr) {
        return TARN_E_BAD_OBJECT;
    }
    if (index == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const TARN_AUTOCONF_NODE* node = autoconf_find_id(object, id);
    if (node == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The index is the number of earlier siblings with the same name and the same type. For
    // siblings a, b, a, a of one type the last one gets 2, as b does not count. An attribute that
    // shares its name with a string node is numbered apart from it.
    std::uint32_t count = 0;
    for (const TARN_AUTOCONF_NODE* at = node->previous; at != nullptr; at = at->previous) {
        if (at->type == node->type && std::strcmp(at->name, node->name) == 0) {
            ++count;
        }
    }
    *index = count;
    return TARN_S_OK;
}

// Setters: the path resolved with creation, then the value set.
TARN_RESULT set_number(void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                       const char* path, std::uint32_t index, std::uint32_t type,
                       std::uint32_t value, std::uint32_t* id)
{
    TARN_AUTOCONF_NODE* node = nullptr;
    TARN_RESULT result =
        node_at(context, object, base, path, index, TARN_AUTOCONF_PATH_CREATE, &node);
    // The value is stored in the node itself, so no data pointer is passed, and its length is 4
    // bytes, or 0 for a node without a value. The type goes along with the value, which lets a
    // setter turn an existing node into another type.
    if (TARN_SUCCEEDED(result)) {
        result = autoconf_set_value(object, node, type, value, nullptr,
                                    type == TARN_AUTOCONF_NODE_NONE ? 0 : 4);
    }
    if (TARN_SUCCEEDED(result)) {
        give_id(id, node);
    }
    return result;
}

TARN_RESULT set_bytes(void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                      const char* path, std::uint32_t index, std::uint32_t type, const void* source,
                      std::uint32_t length, std::uint32_t* id)
{
    // A null source is refused before the path is resolved, so a faulty call does not create
    // nodes. The object is still checked first, to keep the order of errors the same as elsewhere.
    if (source == nullptr) {
        const TARN_RESULT checked = check(context, object);
        return TARN_FAILED(checked) ? checked : TARN_E_INVALID_POINTER;
    }
    TARN_AUTOCONF_NODE* node = nullptr;
    TARN_RESULT result =
        node_at(context, object, base, path, index, TARN_AUTOCONF_PATH_CREATE, &node);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The value is copied, so the caller may reuse its buffer at once. An empty value still
    // allocates one byte: that keeps a null pointer meaning "out of memory" and gives the node a
    // data pointer although its length is 0.
    auto* copy = static_cast<std::uint8_t*>(env_alloc(object->env, length == 0 ? 1 : length));
    if (copy == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    if (length > 0) {
        std::memcpy(copy, source, length);
    }
    // The copy is handed over to autoconf_set_value; nothing here uses or frees it afterwards.
    result = autoconf_set_value(object, node, type, 0, copy, length);
    if (TARN_SUCCEEDED(result)) {
        give_id(id, node);
    }
    return result;
}

// Texts are stored with their terminator, so "abc" has the length 4, and the getters count on
// finding it there.
TARN_RESULT set_text(void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                     const char* path, std::uint32_t index, std::uint32_t type, const char* text,
                     std::uint32_t* id)
{
    // A null text must not reach strlen. It gets the length 0 here and set_bytes then refuses the
    // null pointer.
    const std::size_t length = text != nullptr ? std::strlen(text) + 1 : 0;
    // Lengths in the tree have 32 bits. Without this test a longer text would be cut silently by
    // the cast below.
    if (length > 0xFFFFFFFFu) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    return set_bytes(context, object, base, path, index, type, text,
                     static_cast<std::uint32_t>(length), id);
}

// Writes part of a value from an offset, for callers that deliver it in pieces. The source goes
// straight to autoconf_set_portion without a copy made here, and as in set_bytes a null source is
// refused before any node is created.
TARN_RESULT set_portion(void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                        const char* path, std::uint32_t index, std::uint32_t type,
                        std::uint32_t offset, const void* source, std::uint32_t count,
                        std::uint32_t* id)
{
    if (source == nullptr) {
        const TARN_RESULT checked = check(context, object);
        return TARN_FAILED(checked) ? checked : TARN_E_INVALID_POINTER;
    }
    TARN_AUTOCONF_NODE* node = nullptr;
    TARN_RESULT result =
        node_at(context, object, base, path, index, TARN_AUTOCONF_PATH_CREATE, &node);
    if (TARN_SUCCEEDED(result)) {
        result = autoconf_set_portion(object, node, type, offset, source, count);
    }
    if (TARN_SUCCEEDED(result)) {
        give_id(id, node);
    }
    return result;
}

TARN_RESULT ac_set_none(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                        const char* path, std::uint32_t index, std::uint32_t* id)
{
    return set_number(context, object, base, path, index, TARN_AUTOCONF_NODE_NONE, 0, id);
}

TARN_RESULT ac_set_sdword(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object,
                          std::uint32_t base, const char* path, std::uint32_t index,
                          std::int32_t value, std::uint32_t* id)
{
    // The number is kept as unsigned bits, so -1 is stored as 0xFFFFFFFF; ac_get_sdword turns it
    // back.
    return set_number(context, object, base, path, index, TARN_AUTOCONF_NODE_SDWORD,
                      static_cast<std::uint32_t>(value), id);
}

TARN_RESULT ac_set_blob(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                        const char* path, std::uint32_t index, const void* data,
                        std::uint32_t length, std::uint32_t* id)
{
    return set_bytes(context, object, base, path, index, TARN_AUTOCONF_NODE_BLOB, data, length, id);
}

TARN_RESULT ac_set_blob_ex(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object,
                           std::uint32_t base, const char* path, std::uint32_t index,
                           std::uint32_t offset, const void* data, std::uint32_t length,
                           std::uint32_t* id)
{
    return set_portion(context, object, base, path, index, TARN_AUTOCONF_NODE_BLOB, offset, data,
                       length, id);
}

// Getters: the node found without creation, of the getter's type.
TARN_RESULT typed_node(void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                       const char* path, std::uint32_t index, std::uint32_t type,
                       TARN_AUTOCONF_NODE** node)
{
    // The getters are strict about types: a node that exists with another type is an invalid
    // argument, not converted. The node pointer is filled in that case too, so callers have to go
    // by the result.
    const TARN_RESULT result = node_at(context, object, base, path, index, 0, node);
    if (TARN_FAILED(result)) {
        return result;
    }
    return (*node)->type == type ? TARN_S_OK : TARN_E_INVALID_ARGUMENTS;
}

TARN_RESULT get_number(void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                       const char* path, std::uint32_t index, std::uint32_t type,
                       std::uint32_t* value, std::uint32_t* id)
{
    const TARN_RESULT checked = check(context, object);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    // The null test stands before the lookup and is also what ac_get_sdword relies on for its own
    // null output.
    if (value == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_AUTOCONF_NODE* node = nullptr;
    const TARN_RESULT result = typed_node(context, object, base, path, index, type, &node);
    if (TARN_SUCCEEDED(result)) {
        *value = node->number;
        give_id(id, node);
    }
    return result;
}

TARN_RESULT ac_get_sdword(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object,
                          std::uint32_t base, const char* path, std::uint32_t index,
                          std::int32_t* value, std::uint32_t* id)
{
    // get_number writes unsigned values, so a local takes the number. A null value is passed on as
    // null, which makes get_number refuse the call; on success value is therefore known not to be
    // null. The cast restores the sign: 0xFFFFFFFF reads as -1.
    std::uint32_t number = 0;
    const TARN_RESULT result =
        get_number(context, object, base, path, index, TARN_AUTOCONF_NODE_SDWORD,
                   value != nullptr ? &number : nullptr, id);
    if (TARN_SUCCEEDED(result)) {
        *value = static_cast<std::int32_t>(number);
    }
    return result;
}

// Returns a pointer into the node, not a copy. The caller does not own it and should not keep it
// across changes to the tree; ac_copy_out gives a copy where one is needed.
TARN_RESULT get_text_ptr(void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                         const char* path, std::uint32_t index, std::uint32_t type,
                         const char** text, std::uint32_t* id)
{
    const TARN_RESULT checked = check(context, object);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    if (text == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_AUTOCONF_NODE* node = nullptr;
    const TARN_RESULT result = typed_node(context, object, base, path, index, type, &node);
    if (TARN_SUCCEEDED(result)) {
        // An attribute made by a path without a text yet reads as the empty text.
        *text = node->data != nullptr ? reinterpret_cast<const char*>(node->data) : "";
        give_id(id, node);
    }
    return result;
}

TARN_RESULT ac_get_blob_ptr(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object,
                            std::uint32_t base, const char* path, std::uint32_t index,
                            const void** data, std::uint32_t* length, std::uint32_t* id)
{
    const TARN_RESULT checked = check(context, object);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    // Either output may be left out, to ask for the data or the length alone, but not both. As
    // with texts, the data pointer leads into the node and is not the caller's to free.
    if (data == nullptr && length == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_AUTOCONF_NODE* node = nullptr;
    const TARN_RESULT result =
        typed_node(context, object, base, path, index, TARN_AUTOCONF_NODE_BLOB, &node);
    if (TARN_SUCCEEDED(result)) {
        if (data != nullptr) {
            *data = node->data;
        }
        if (length != nullptr) {
            *length = node->length;
        }
        give_id(id, node);
    }
    return result;
}

// The whole value into the caller's buffer.
TARN_RESULT copy_out(void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                     const char* path, std::uint32_t index, std::uint32_t type, void* buffer,
                     std::uint32_t* size, std::uint32_t* id)
{
    const TARN_RESULT checked = check(context, object);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    // size carries the room in and the length out. A size of 0 allows a null buffer, which is how
    // a caller asks for the length: a text "abc" then answers TARN_E_BUFFER_LIMIT with size 4, and
    // a second call with 4 bytes of room succeeds.
    if (size == nullptr || (*size != 0 && buffer == nullptr)) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_AUTOCONF_NODE* node = nullptr;
    const TARN_RESULT result = typed_node(context, object, base, path, index, type, &node);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The id is given before the room is tested, so a call that only asks for the length learns
    // the id as well.
    give_id(id, node);
    // An attribute made by a path without a text yet holds the empty text.
    const bool empty_text = type != TARN_AUTOCONF_NODE_BLOB && node->data == nullptr;
    // The empty text still needs one byte for its terminator, although the node holds no data.
    const std::uint32_t length = empty_text ? 1 : node->length;
    // The room has to be saved before size is overwritten with the length. The length is reported
    // in both cases, and nothing is copied unless the whole value fits.
    const std::uint32_t room = *size;
    *size = length;
    if (room < length) {
        return TARN_E_BUFFER_LIMIT;
    }
    if (empty_text) {
        static_cast<char*>(buffer)[0] = '\0';
    } else if (length > 0) {
        std::memcpy(buffer, node->data, length);
    }
    return TARN_S_OK;
}

// A portion of the value from the offset.
TARN_RESULT copy_out_from(void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                          const char* path, std::uint32_t index, std::uint32_t type,
                          std::uint32_t offset, void* buffer, std::uint32_t* size,
                          std::uint32_t* id)
{
    const TARN_RESULT checked = check(context, object);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    // As in copy_out a null buffer is allowed only with a size of 0. Here it always means the
    // question for the length, while a real buffer that is too small receives a part of the value.
    if (size == nullptr || (*size != 0 && buffer == nullptr)) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_AUTOCONF_NODE* node = nullptr;
    const TARN_RESULT result = typed_node(context, object, base, path, index, type, &node);
    if (TARN_FAILED(result)) {
        return result;
    }
    give_id(id, node);
    const bool text = type != TARN_AUTOCONF_NODE_BLOB;
    // The length of the whole value, terminator included for texts. A node without data counts as
    // the bare terminator if it is a text and as nothing if it is a blob.
    const std::uint32_t whole = node->data == nullptr ? (text ? 1 : 0) : node->length;
    if (buffer == nullptr) {
        *size = whole;
        return TARN_E_BUFFER_LIMIT;
    }
    // Offsets count in the content without the terminator. For "hello" whole is 6 and value_length
    // 5, so offset 5 already answers TARN_E_NO_CONTENT, which tells a reader working in portions
    // to stop. A node without data has no content, so it also ends here and its null pointer is
    // not read.
    const std::uint32_t value_length = text ? whole - 1 : whole;
    if (offset >= value_length) {
        return TARN_E_NO_CONTENT;
    }
    const std::uint32_t left = value_length - offset;
    // The terminator is offered along with the last part of a text. For "hello" from offset 2,
    // left is 3 and available 4: with room for 10 the caller gets "llo" and the terminator, with
    // room for 2 only "ll".
    const std::uint32_t available = text ? left + 1 : left;
    const std::uint32_t count = *size < available ? *size : available;
    std::memcpy(buffer, node->data + offset, count);
    *size = count;
    // The comparison is with left and not with available, so a text counts as complete once its
    // characters are copied. In the example above, room for 2 gives TARN_S_BUFFER_LIMIT, while
    // room for 3 gives TARN_S_OK with "llo" but no terminator; callers must go by size and not
    // expect one.
    return count < left ? TARN_S_BUFFER_LIMIT : TARN_S_OK;
}

// The templates from here on turn the node type into a constant of the function, because a service
// has no parameter for it. Each registered type thus gets its own function over one shared body.
template <std::uint32_t Type>
TARN_RESULT ac_set_number(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object,
                          std::uint32_t base, const char* path, std::uint32_t index,
                          std::uint32_t value, std::uint32_t* id)
{
    return set_number(context, object, base, path, index, Type, value, id);
}

template <std::uint32_t Type>
TARN_RESULT ac_set_text(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                        const char* path, std::uint32_t index, const char* text, std::uint32_t* id)
{
    return set_text(context, object, base, path, index, Type, text, id);
}

template <std::uint32_t Type>
TARN_RESULT ac_set_text_ex(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object,
                           std::uint32_t base, const char* path, std::uint32_t index,
                           std::uint32_t offset, const char* text, std::uint32_t* id)
{
    // The terminator is not counted here, unlike in set_text, as a portion may lie in the middle
    // of a text. A null text counts as 0 and is refused by set_portion.
    const auto count = static_cast<std::uint32_t>(text != nullptr ? std::strlen(text) : 0);
    return set_portion(context, object, base, path, index, Type, offset, text, count, id);
}

template <std::uint32_t Type>
TARN_RESULT ac_get_number(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object,
                          std::uint32_t base, const char* path, std::uint32_t index,
                          std::uint32_t* value, std::uint32_t* id)
{
    return get_number(context, object, base, path, index, Type, value, id);
}

template <std::uint32_t Type>
TARN_RESULT ac_get_text_ptr(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object,
                            std::uint32_t base, const char* path, std::uint32_t index,
                            const char** text, std::uint32_t* id)
{
    return get_text_ptr(context, object, base, path, index, Type, text, id);
}

template <std::uint32_t Type, typename Buffer>
TARN_RESULT ac_copy_out(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t base,
                        const char* path, std::uint32_t index, Buffer* buffer, std::uint32_t* size,
                        std::uint32_t* id)
{
    return copy_out(context, object, base, path, index, Type, buffer, size, id);
}

template <std::uint32_t Type, typename Buffer>
TARN_RESULT ac_copy_out_from(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object,
                             std::uint32_t base, const char* path, std::uint32_t index,
                             std::uint32_t offset, Buffer* buffer, std::uint32_t* size,
                             std::uint32_t* id)
{
    return copy_out_from(context, object, base, path, index, Type, offset, buffer, size, id);
}

// ---- the dump and the load ----------------------------------------------------------------------

TARN_RESULT ac_serialization_start(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object,
                                   std::uint32_t)
{
    const TARN_RESULT checked = check(context, object);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    // A dump of the whole tree starts at the first child of the root, so the root itself is not
    // its starting node. With an empty tree the start is null.
    return autoconf_dump_start(object, 0, object->root.first_child);
}

TARN_RESULT ac_serialize_subtree_start(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object,
                                       std::uint32_t option, std::uint32_t base, const char* path,
                                       std::uint32_t index)
{
    // Starts on the named node itself, found without creating it, and passes the caller's option
    // through, where the whole-tree dump uses 0.
    TARN_AUTOCONF_NODE* node = nullptr;
    const TARN_RESULT result = node_at(context, object, base, path, index, 0, &node);
    if (TARN_FAILED(result)) {
        return result;
    }
    return autoconf_dump_start(object, option, node);
}

// Ends a dump that the caller does not want to read to its end. teardown releases a dump that was
// left open.
TARN_RESULT ac_serialization_terminate(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object)
{
    const TARN_RESULT checked = check(context, object);
    return TARN_FAILED(checked) ? checked : autoconf_dump_terminate(object);
}

// Writes the next part of the dump into the buffer. The position is kept with the object between
// calls, so one of the two start services has to come first, and written is needed to know how
// much of the buffer was used.
TARN_RESULT ac_serialize(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object, char* buffer,
                         std::uint32_t size, std::uint32_t* written)
{
    const TARN_RESULT checked = check(context, object);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    if (buffer == nullptr || written == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return autoconf_dump(object, buffer, size, written);
}

// A load goes through three services in order: this one opens it, ac_load_data takes the text in
// one or more pieces, and ac_load_done closes it. The state between the calls belongs to the
// object, and teardown releases it.
TARN_RESULT ac_load_start(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object, std::uint32_t)
{
    const TARN_RESULT checked = check(context, object);
    return TARN_FAILED(checked) ? checked : autoconf_load_start(object);
}

TARN_RESULT ac_load_done(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object)
{
    const TARN_RESULT checked = check(context, object);
    return TARN_FAILED(checked) ? checked : autoconf_load_done(object);
}

TARN_RESULT ac_load_data(TARN_ENV*, void* context, TARN_AUTOCONF_OBJECT* object, const char* data,
                         std::uint32_t length)
{
    const TARN_RESULT checked = check(context, object);
    if (TARN_FAILED(checked)) {
        return checked;
    }
    // Null data is refused even with a length of 0.
    if (data == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return autoconf_load_data(object, data, length);
}

} // namespace

// Opens the object test to code outside this file, since check() has internal linkage. The context
// must be this module's own state, as it is cast without a test of its type.
TARN_RESULT autoconf_check_object(void* context, const TARN_AUTOCONF_OBJECT* object)
{
    return check(context, object);
}

// The module's own table goes first, because it declares SVC_AUTOCONF_ON_RUN, the event the
// providers hook. If it cannot be recorded, the providers are not entered at all.
TARN_RESULT autoconfig_module_entry(TARN_ENV* env, void*)
{
    const TARN_RESULT result = registrar_record_table(env, TARN_MODULE_AUTOCONF, kRegistrations,
                                                      std::size(kRegistrations));
    if (TARN_FAILED(result)) {
        return result;
    }
    return autoconf_providers_entry(env);
}
