// Module registrar: records the modules' registrations and installs them per environment kind.
#include "core/registrar/registrar.h"

#include "core/log/log.h"
#include "core/registrar/lifecycle_services.h"
#include "tarn/tarn_result.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Services of the registrar.
TARN_RESULT registrar_set_module_context(TARN_ENV* env, void* context, std::uint32_t module_id,
                                         TARN_MODULE_CONTEXT module_context);
TARN_RESULT registrar_get_module_context(TARN_ENV* env, void* context, std::uint32_t module_id,
                                         TARN_MODULE_CONTEXT* module_context);
TARN_RESULT registrar_register(TARN_ENV* env, void* context, std::uint32_t module_id,
                               TARN_REGISTRATION_KIND kind, TARN_ENV_KIND_MASK mask,
                               TARN_SERVICE_ID service, TARN_SERVICE_HANDLER handler,
                               std::uint8_t priority);
TARN_RESULT registrar_get_self(TARN_ENV* env, void* context, TARN_REGISTRAR** record);
TARN_RESULT registrar_install_service(TARN_ENV* env, void* context);
TARN_RESULT registrar_declare_state(TARN_ENV* env, void* context, std::uint32_t module_id,
                                    TARN_ENV_KIND_MASK mask, std::uint32_t size,
                                    TarnModuleStateInit init, TarnModuleStateFini fini);
TARN_RESULT registrar_find_remote(TARN_ENV* env, void* context, TARN_SERVICE_ID id,
                                  TarnRemoteRequestHandler* handler, void** handler_context);

// Hooks on the creation and destruction events.
TARN_RESULT registrar_on_modules_registered(TARN_ENV* env, void* context);
TARN_RESULT registrar_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master_env);
TARN_RESULT registrar_on_sub_env_created(TARN_ENV* env, void* context, TARN_ENV* executor_env,
                                         std::uint32_t class_mask, std::uint32_t thread_key);
TARN_RESULT registrar_on_teardown(TARN_ENV* env, void* context);
TARN_RESULT registrar_on_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT registrar_on_sub_env_destroyed(TARN_ENV* env, void* context, TARN_ENV* master_env);

// What the registrar implements in the root (priority 127, context the root record); in master
// and executor environments the same without SVC_REGISTRAR_INSTALL, for the time of their
// creation event. Its hooks (registered directly, not recorded):
//   root      SVC_CREATOR_ON_MODULES_REGISTERED      192 record / 62 null
//   root      SVC_CREATOR_ON_ENV_CREATED             192 record / 62 null
//   root      SVC_CREATOR_ON_TEARDOWN                62 record
//   master    SVC_MASTER_EVT_ENV_DESTROYED           62 record
//   master    SVC_MASTER_EVT_EXECUTOR_ENV_CREATED    192 record / 62 null
//   executor  SVC_EXECUTOR_ON_ENV_DESTROYED          62 record

// ---------------------------------------------------------------------------------------------
// Records

TARN_MODULE_RECORD* record_find_module(TARN_REGISTRAR* record, std::uint32_t module_id)
{
    // A module_id stands once in a record: record_find_or_append_module looks here before it
    // appends, and registrar_create_env_record copies a list that has no duplicates. The first
    // match is therefore the only one.
    for (TARN_MODULE_RECORD* module = record->first; module != nullptr; module = module->next) {
        if (module->module_id == module_id) {
            return module;
        }
    }
    return nullptr;
}

// Appends at the tail, so the list keeps the order in which the modules were first named.
// Installation, state set-up and the copies for new environments walk it in that order. The module
// must arrive with a null next, which the zeroed allocation gives it.
void record_append_module(TARN_REGISTRAR* record, TARN_MODULE_RECORD* module)
{
    if (record->last != nullptr) {
        record->last->next = module;
    } else {
        record->first = module;
    }
    record->last = module;
}

// The nodes keep the order of recording in the same way. Installation walks it, so when two
// registrations claim one slot the earlier one gets it and the later one is refused.
void module_append_node(TARN_MODULE_RECORD* module, TARN_REGISTRATION_NODE* node)
{
    if (module->last != nullptr) {
        module->last->next = node;
    } else {
        module->first = node;
    }
    module->last = node;
}

// The first mention of an id creates its module, whether a registration, a context or only a
// question for a context names it. Null therefore means that memory ran out, not that the module
// is unknown.
TARN_MODULE_RECORD* record_find_or_append_module(TARN_REGISTRAR* record, std::uint32_t module_id)
{
    if (TARN_MODULE_RECORD* module = record_find_module(record, module_id)) {
        return module;
    }
    auto* module =
        static_cast<TARN_MODULE_RECORD*>(env_alloc_zeroed(record->env, sizeof(TARN_MODULE_RECORD)));
    if (module == nullptr) {
        return nullptr;
    }
    // A module first seen here is its own origin. registrar_create_env_record carries the pointer
    // on unchanged, so the copies in master and executor environments still lead to this first
    // record of the module.
    module->origin = module;
    module->module_id = module_id;
    record_append_module(record, module);
    return module;
}

// The modules' states of the environment go, each after its fini, in the order of the modules.
void record_free_states(TARN_REGISTRAR* record)
{
    for (TARN_MODULE_RECORD* module = record->first; module != nullptr; module = module->next) {
        // Also skips the modules that record_make_states did not reach because an earlier one
        // failed.
        if (module->state == nullptr) {
            continue;
        }
        // state_ready is set only after init succeeded. A state whose init failed is freed without
        // its fini, so an init that fails must itself release what it had acquired.
        if (module->state_ready != 0 && module->state_decl->fini != nullptr) {
            module->state_decl->fini(record->env, module->state);
        }
        // The context is cleared only while it still points to the state. One that the module set
        // in its place through SVC_REGISTRAR_SET_MODULE_CONTEXT is not the registrar's to drop.
        if (module->context == module->state) {
            module->context = nullptr;
        }
        env_free(record->env, module->state);
        module->state = nullptr;
        module->state_ready = 0;
    }
}

// The state of every module that keeps one in environments of this kind, made, set up and
// made the module's context.
TARN_RESULT record_make_states(TARN_REGISTRAR* record)
{
    for (TARN_MODULE_RECORD* module = record->first; module != nullptr; module = module->next) {
        const TARN_MODULE_STATE_DECL* decl = module->state_decl;
        // The declaration may be inherited from the parent's record; its mask decides whether this
        // kind of environment gets a state of its own.
        if (decl == nullptr || (decl->mask & record->kind) == 0) {
            continue;
        }
        module->state = env_alloc_zeroed(record->env, decl->size);
        if (module->state == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        // Replaces the context copied from the parent. Say a module has context A in the root and
        // declares a state for masters: the master's record shows its state S1. An executor
        // environment outside the mask then inherits S1, while one inside the mask gets its own S2
        // here.
        module->context = module->state;
        if (decl->init != nullptr) {
            const TARN_RESULT result = decl->init(record->env, record->kind, module->state);
            // The states made so far, this one included, stay in the record; the caller gives them
            // back with record_free.
            if (TARN_FAILED(result)) {
                return result;
            }
        }
        module->state_ready = 1;
    }
    return TARN_S_OK;
}

// Frees the record and what it owns, and accepts null and half-built records. Whatever was
// installed or offered from the record must be gone before: the handlers carry the module
// contexts, which may be states freed here, and the registrar's services carry the record itself.
void record_free(TARN_REGISTRAR* record)
{
    if (record == nullptr) {
        return;
    }
    // The states go first because their fini is reached through state_decl, which the loop below
    // may free.
    record_free_states(record);
    TARN_ENV* env = record->env;
    TARN_MODULE_RECORD* module = record->first;
    while (module != nullptr) {
        TARN_REGISTRATION_NODE* node = module->first;
        while (node != nullptr) {
            TARN_REGISTRATION_NODE* next = node->next;
            // owner is the module in the record where the registration was made; the nodes in
            // records made from that one only point to it. So a parent's record must outlive its
            // children's records, and the test must come before the node is freed.
            if (node->registration->owner == module) {
                env_free(env, node->registration);
            }
            env_free(env, node);
            node = next;
        }
        TARN_MODULE_RECORD* next_module = module->next;
        // The flag is set only where the state was declared. Inherited copies have it at 0 from
        // the zeroed allocation and leave the declaration to the parent's record.
        if (module->state_decl_owned != 0) {
            env_free(env, const_cast<TARN_MODULE_STATE_DECL*>(module->state_decl));
        }
        env_free(env, module);
        module = next_module;
    }
    if (record->remotes != nullptr) {
        env_free(env, record->remotes);
    }
    env_free(env, record);
}

// The zeroed record starts with no modules, no remote requests and no refusal. kind is compared
// with masks bit by bit, so it may hold more than one bit, as an executor environment's class mask
// can.
TARN_REGISTRAR* record_create(TARN_ENV* env, TARN_ENV_KIND_MASK kind)
{
    auto* record = static_cast<TARN_REGISTRAR*>(env_alloc_zeroed(env, sizeof(TARN_REGISTRAR)));
    if (record != nullptr) {
        record->env = env;
        record->kind = kind;
    }
    return record;
}

// The new environment's record: its parent's modules in the same order, with their contexts and
// a node for every registration that can reach the environment or the environments made from it
// (the kinds in reach), nothing installed yet. A node of any other registration would never be
// installed from this record nor copied on, and every environment of every master would carry it.
TARN_RESULT registrar_create_env_record(TARN_ENV* env, const TARN_REGISTRAR* parent,
                                        TARN_ENV_KIND_MASK kind, TARN_ENV_KIND_MASK reach,
                                        TARN_REGISTRAR** out)
{
    TARN_REGISTRAR* record = record_create(env, kind);
    if (record == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    for (const TARN_MODULE_RECORD* source = parent->first; source != nullptr;
         source = source->next) {
        auto* module =
            static_cast<TARN_MODULE_RECORD*>(env_alloc_zeroed(env, sizeof(TARN_MODULE_RECORD)));
        if (module == nullptr) {
            record_free(record);
            return TARN_E_NO_MEMORY;
        }
        module->origin = source->origin;
        module->module_id = source->module_id;
        module->context = source->context;
        module->state_decl = source->state_decl;
        // Linked before its nodes are made, so that record_free finds this module and its nodes
        // when an allocation below fails.
        record_append_module(record, module);
        for (const TARN_REGISTRATION_NODE* from = source->first; from != nullptr;
             from = from->next) {
            // A master's record keeps registrations meant only for an executor class, though they
            // are never installed in the master itself. They wait there to be copied into the
            // executor environments whose class mask shares a bit with them.
            if ((from->registration->mask & reach) == 0) {
                continue;
            }
            auto* node = static_cast<TARN_REGISTRATION_NODE*>(
                env_alloc_zeroed(env, sizeof(TARN_REGISTRATION_NODE)));
            if (node == nullptr) {
                record_free(record);
                return TARN_E_NO_MEMORY;
            }
            // The registration is shared but the node is new. declared_here, registered_here and
            // refused sit in the node, so each environment tracks its own installation, and a
            // refusal in one leaves the others untouched.
            node->registration = from->registration;
            module_append_node(module, node);
        }
    }
    // The states come once all modules are in the record, and before the callers offer the
    // registrar's services in this environment, so an init cannot count on those services there.
    // The caller receives the record only if every init succeeds.
    const TARN_RESULT made = record_make_states(record);
    if (TARN_FAILED(made)) {
        record_free(record);
        return made;
    }
    *out = record;
    return TARN_S_OK;
}

// One common bit is enough: a mask of 0x6 reaches a record of kind 0x2 (0x6 & 0x2 = 0x2) but not
// one of kind 0x8 (0x6 & 0x8 = 0).
bool registration_reaches(const TARN_REGISTRATION* registration, const TARN_REGISTRAR* record)
{
    return (registration->mask & record->kind) != 0;
}

// Selects the nodes for the first pass of registrar_install. An implementation passes both this
// test and the next one, since it declares its service and then serves it.
bool kind_declares(TARN_REGISTRATION_KIND kind)
{
    return kind == TARN_REGISTRATION_DECLARE || kind == TARN_REGISTRATION_IMPLEMENT;
}

// Selects the nodes for the second pass. A hook needs the service declared by someone else; a
// remote request passes neither test and goes into the table of install_remote_requests instead.
bool kind_has_handler(TARN_REGISTRATION_KIND kind)
{
    return kind == TARN_REGISTRATION_HOOK || kind == TARN_REGISTRATION_IMPLEMENT;
}

// Two parts of the library claim one slot of the environment: the registration is left out for
// good, the refusal said once, and the record's installations answer 0x8700 from now on.
void record_refusal(TARN_REGISTRAR* record, const TARN_MODULE_RECORD* module,
                    TARN_REGISTRATION_NODE* node, const char* what, TARN_RESULT result)
{
    // The mark keeps later installations from trying the node again and logging the same refusal
    // twice. The result in the record is never reset, so a later pass that finds nothing new to
    // refuse still answers it.
    node->refused = 1;
    record->refused = TARN_E_MODULE_INIT;
    tarn_log(TARN_LOG_ERROR,
             "Module registrar: module 0x%02" PRIX32 ": service 0x%06" PRIX32 " %s in the "
             "environment of kind 0x%08" PRIX32 " (0x%04" PRIX32 "); it is not installed.",
             module->module_id, node->registration->service, what, record->kind, result);
}

// ---------------------------------------------------------------------------------------------
// Services

TARN_RESULT registrar_set_module_context(TARN_ENV*, void* context, std::uint32_t module_id,
                                         TARN_MODULE_CONTEXT module_context)
{
    TARN_MODULE_RECORD* module =
        record_find_or_append_module(static_cast<TARN_REGISTRAR*>(context), module_id);
    if (module == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // Handlers already installed keep the context they were registered with; the new one serves
    // those installed afterwards. The table of remote requests is rebuilt by each installation and
    // takes the new context then.
    module->context = module_context;
    return TARN_S_OK;
}

TARN_RESULT registrar_get_module_context(TARN_ENV*, void* context, std::uint32_t module_id,
                                         TARN_MODULE_CONTEXT* module_context)
{
    if (module_context == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Asking for a module that the record does not know adds it and answers success with a null
    // context. Callers must check the context as well as the result.
    TARN_MODULE_RECORD* module =
        record_find_or_append_module(static_cast<TARN_REGISTRAR*>(context), module_id);
    if (module == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    *module_context = module->context;
    return TARN_S_OK;
}

TARN_RESULT registrar_register(TARN_ENV*, void* context, std::uint32_t module_id,
                               TARN_REGISTRATION_KIND kind, TARN_ENV_KIND_MASK mask,
                               TARN_SERVICE_ID service, TARN_SERVICE_HANDLER handler,
                               std::uint8_t priority)
{
    // The record belongs to the environment whose service was called. A line recorded in the root
    // reaches the masters created later, while one recorded in a master environment stays with
    // that master and the executor environments made from it. Nothing is installed here; that is
    // left to registrar_install.
    auto* record = static_cast<TARN_REGISTRAR*>(context);
    TARN_MODULE_RECORD* module = record_find_or_append_module(record, module_id);
    if (module == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // Two lines of one module collide when kind and service agree and their masks share a bit.
    // Masks 0x2 and 0x6 overlap in 0x2 and collide; 0x2 and 0x4 may stand side by side. Clashes
    // between different modules show only at installation.
    for (const TARN_REGISTRATION_NODE* node = module->first; node != nullptr; node = node->next) {
        const TARN_REGISTRATION* present = node->registration;
        if (present->kind != kind || present->service != service || (present->mask & mask) == 0) {
            continue;
        }
        // A module may hook one service with several handlers, but not with the same handler
        // twice, even at another priority. For the other kinds a second line is refused whatever
        // its handler.
        if (kind != TARN_REGISTRATION_HOOK || present->handler == handler) {
            tarn_log(TARN_LOG_ERROR,
                     "Module registrar: module 0x%02" PRIX32 " records service 0x%06" PRIX32
                     " twice for environments of kind 0x%08" PRIX32 "; the second is refused.",
                     module_id, service, present->mask & mask);
            return TARN_E_INVALID_ARGUMENTS;
        }
    }
    auto* registration =
        static_cast<TARN_REGISTRATION*>(env_alloc_zeroed(record->env, sizeof(TARN_REGISTRATION)));
    if (registration == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* node = static_cast<TARN_REGISTRATION_NODE*>(
        env_alloc_zeroed(record->env, sizeof(TARN_REGISTRATION_NODE)));
    // Nothing is linked to the module until both blocks exist, so a failure leaves the record as
    // it was, apart from a module that may have been added.
    if (node == nullptr) {
        env_free(record->env, registration);
        return TARN_E_NO_MEMORY;
    }
    // Makes this module the one that frees the registration in record_free; copies of the node in
    // other records fail the owner test there.
    registration->owner = module;
    registration->kind = kind;
    registration->mask = mask;
    registration->service = service;
    registration->handler = handler;
    registration->priority = priority;
    node->registration = registration;
    module_append_node(module, node);
    return TARN_S_OK;
}

TARN_RESULT registrar_declare_state(TARN_ENV*, void* context, std::uint32_t module_id,
                                    TARN_ENV_KIND_MASK mask, std::uint32_t size,
                                    TarnModuleStateInit init, TarnModuleStateFini fini)
{
    auto* record = static_cast<TARN_REGISTRAR*>(context);
    // The root's record comes from record_create alone, which makes no states, so a mask that
    // includes the root is refused as a whole, even if it names other kinds too. A size of 0 is
    // refused because the state serves as the module's context and needs memory to point to.
    if (size == 0 || (mask & TARN_ENV_KIND_ROOT) != 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_MODULE_RECORD* module = record_find_or_append_module(record, module_id);
    if (module == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // A declaration inherited from the parent counts as well: a module that declared its state in
    // the root cannot declare another in a master environment.
    if (module->state_decl != nullptr) {
        tarn_log(TARN_LOG_ERROR,
                 "Module registrar: module 0x%02" PRIX32 " declares its state twice; the second "
                 "is refused.",
                 module_id);
        return TARN_E_INVALID_ARGUMENTS;
    }
    auto* decl = static_cast<TARN_MODULE_STATE_DECL*>(
        env_alloc_zeroed(record->env, sizeof(TARN_MODULE_STATE_DECL)));
    if (decl == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // Only stored here. record_make_states reads it while a record is being created, so the
    // declaration serves environments made from this record afterwards.
    decl->mask = mask;
    decl->size = size;
    decl->init = init;
    decl->fini = fini;
    module->state_decl = decl;
    module->state_decl_owned = 1;
    return TARN_S_OK;
}

// Lets finish_env find the record of an environment, since the hook that calls it was registered
// with a null context.
TARN_RESULT registrar_get_self(TARN_ENV*, void* context, TARN_REGISTRAR** record)
{
    if (record == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *record = static_cast<TARN_REGISTRAR*>(context);
    return TARN_S_OK;
}

// Can be called again at any time while it is offered: registrar_install skips what is installed
// already and picks up what was recorded since.
TARN_RESULT registrar_install_service(TARN_ENV*, void* context)
{
    return registrar_install(static_cast<TARN_REGISTRAR*>(context));
}

TARN_RESULT registrar_find_remote(TARN_ENV*, void* context, TARN_SERVICE_ID id,
                                  TarnRemoteRequestHandler* handler, void** handler_context)
{
    if (handler == nullptr || handler_context == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const auto* record = static_cast<const TARN_REGISTRAR*>(context);
    std::uint32_t low = 0;
    // With no record or an empty table the range is empty, and the search ends at once without
    // touching remotes.
    std::uint32_t high = record != nullptr ? record->remote_count : 0;
    // Binary search over [low, high), which relies on the ascending ids that
    // install_remote_requests keeps. With ids 10, 20, 30 and a search for 30, middle is 1, 20 is
    // too small, low becomes 2 and entry 2 matches. For 25, entry 2 is too large, high becomes 2
    // and the range is empty.
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        const TARN_REMOTE_REQUEST_ENTRY& entry = record->remotes[middle];
        if (entry.id == id) {
            *handler = entry.handler;
            *handler_context = entry.context;
            return TARN_S_OK;
        }
        if (entry.id < id) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return TARN_E_NOT_IMPLEMENTED;
}

// ---------------------------------------------------------------------------------------------
// Offering and withdrawing the registrar's services

// Unregisters the handler and undeclares the service, but only when it was this handler that
// served it: a slot that someone else serves stays as it is.
template <typename Descriptor>
void withdraw(TARN_ENV* env, Descriptor descriptor, typename Descriptor::Handler handler,
              void* context)
{
    // A failure means that this handler with this context was not serving here. That makes the
    // call usable on paths where the service may never have been offered or was withdrawn before.
    if (TARN_FAILED(env_unregister_handler(env, descriptor, handler, context))) {
        return;
    }
    // Starts at 0 so that the declaration stays unless the environment reports the slot as free.
    std::uint8_t is_free = 0;
    env_service_is_free(env, Descriptor::id, &is_free);
    if (is_free != 0) {
        env_undeclare_service(env, Descriptor::id);
    }
}

// The services every environment offers while it is being set up; the module contexts and the
// remote requests stay after it (withdraw_lasting_services).
TARN_RESULT offer_recording_services(TARN_ENV* env, TARN_REGISTRAR* record)
{
    // The first failure ends the chain and leaves the services before it in place. Each has the
    // record as its context, so the caller's clean-up must withdraw them before the record is
    // freed: registrar_entry_undo does so in the root, the destruction hooks elsewhere.
    TARN_RESULT result =
        env_implement(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, registrar_set_module_context, record);
    if (TARN_SUCCEEDED(result)) {
        result = env_implement(env, SVC_REGISTRAR_GET_MODULE_CONTEXT, registrar_get_module_context,
                               record);
    }
    if (TARN_SUCCEEDED(result)) {
        result = env_implement(env, SVC_REGISTRAR_REGISTER, registrar_register, record);
    }
    if (TARN_SUCCEEDED(result)) {
        result = env_implement(env, SVC_REGISTRAR_GET_SELF, registrar_get_self, record);
    }
    if (TARN_SUCCEEDED(result)) {
        result = env_implement(env, SVC_REGISTRAR_DECLARE_STATE, registrar_declare_state, record);
    }
    if (TARN_SUCCEEDED(result)) {
        result = env_implement(env, SVC_REGISTRAR_FIND_REMOTE, registrar_find_remote, record);
    }
    return result;
}

// What stays with the environment until it goes: the module contexts and the remote requests.
void withdraw_lasting_services(TARN_ENV* env, TARN_REGISTRAR* record)
{
    withdraw(env, SVC_REGISTRAR_GET_MODULE_CONTEXT, registrar_get_module_context, record);
    withdraw(env, SVC_REGISTRAR_FIND_REMOTE, registrar_find_remote, record);
}

// At the end of a creation event nothing more can be recorded for the environment.
void withdraw_recording_services(TARN_ENV* env, TARN_REGISTRAR* record)
{
    withdraw(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, registrar_set_module_context, record);
    withdraw(env, SVC_REGISTRAR_REGISTER, registrar_register, record);
    withdraw(env, SVC_REGISTRAR_GET_SELF, registrar_get_self, record);
    withdraw(env, SVC_REGISTRAR_DECLARE_STATE, registrar_declare_state, record);
}

// Installs into env what its own record holds once the modules' hooks of the creation event ran.
TARN_RESULT finish_env(TARN_ENV* env)
{
    // The record has to be fetched before the withdrawal below, which takes SVC_REGISTRAR_GET_SELF
    // away. For the same reason this can succeed only once for an environment.
    TARN_REGISTRAR* record = nullptr;
    const TARN_RESULT result = service_call(env, SVC_REGISTRAR_GET_SELF, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    withdraw_recording_services(env, record);
    return registrar_install(record);
}

// ---------------------------------------------------------------------------------------------
// Hooks

TARN_RESULT registrar_on_modules_registered(TARN_ENV* env, void* context)
{
    // The same function is hooked twice and the context tells the calls apart: the record at the
    // start of the broadcast, null at its end.
    if (context != nullptr) {
        return registrar_install(static_cast<TARN_REGISTRAR*>(context));
    }
    // Installing again picks up what the modules' own hooks of this broadcast recorded.
    return finish_env(env);
}

TARN_RESULT registrar_on_env_created(TARN_ENV*, void* context, TARN_ENV* master_env)
{
    if (master_env == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The late call, after the modules' own hooks of this event had their turn to record
    // registrations and contexts for the new master. The early call, with the root's record as
    // context, opens the environment so that they can.
    if (context == nullptr) {
        return finish_env(master_env);
    }
    TARN_REGISTRAR* record = nullptr;
    // Executor environments, of whatever class, are made from the master's record; only what
    // is for the root alone stays behind.
    TARN_RESULT result =
        registrar_create_env_record(master_env, static_cast<TARN_REGISTRAR*>(context),
                                    TARN_ENV_KIND_MASTER, ~TARN_ENV_KIND_ROOT, &record);
    if (TARN_FAILED(result)) {
        return result;
    }
    // This hook comes before the others because it takes over ownership of the record. Its low
    // priority lets the modules' own destruction handlers of higher priority run while their
    // states and contexts still exist.
    result = env_register_handler(master_env, SVC_MASTER_EVT_ENV_DESTROYED,
                                  registrar_on_env_destroyed, record, TARN_PRIORITY_REGISTRAR_LAST);
    // No hook knows the record yet, so it must be freed here. After a later failure, freeing it
    // here as well would free it twice.
    if (TARN_FAILED(result)) {
        record_free(record);
        return result;
    }
    // Past this point the destruction hook frees the record whatever fails.
    result =
        env_register_handler(master_env, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED,
                             registrar_on_sub_env_created, record, TARN_PRIORITY_REGISTRAR_FIRST);
    // The early and late hooks for executor environments mirror the pair on the root's creation
    // event: the first carries the master's record as the parent to copy, the second carries null
    // and finishes the installation.
    if (TARN_SUCCEEDED(result)) {
        result = env_register_handler(master_env, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED,
                                      registrar_on_sub_env_created, nullptr,
                                      TARN_PRIORITY_REGISTRAR_LAST);
    }
    if (TARN_SUCCEEDED(result)) {
        // Offered last, so the modules can start recording only when the hooks that install and
        // free their records are in place.
        result = offer_recording_services(master_env, record);
    }
    return result;
}

TARN_RESULT registrar_on_sub_env_created(TARN_ENV*, void* context, TARN_ENV* executor_env,
                                         std::uint32_t class_mask, std::uint32_t)
{
    if (executor_env == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // As for a master, the null context marks the end of the creation event, when what the modules
    // recorded for this executor environment is installed.
    if (context == nullptr) {
        return finish_env(executor_env);
    }
    TARN_REGISTRAR* record = nullptr;
    // Nothing is made from an executor environment's record.
    TARN_RESULT result = registrar_create_env_record(
        executor_env, static_cast<TARN_REGISTRAR*>(context), class_mask, class_mask, &record);
    // The class mask served as both kind and reach: only registrations sharing a bit with it were
    // copied, and the same mask decides which module states were made.
    if (TARN_FAILED(result)) {
        return result;
    }
    result =
        env_register_handler(executor_env, SVC_EXECUTOR_ON_ENV_DESTROYED,
                             registrar_on_sub_env_destroyed, record, TARN_PRIORITY_REGISTRAR_LAST);
    // Until the destruction hook is registered the record is still this function's to free; from
    // then on the hook owns it, even if offering the services below fails.
    if (TARN_FAILED(result)) {
        record_free(record);
        return result;
    }
    return offer_recording_services(executor_env, record);
}

TARN_RESULT registrar_on_teardown(TARN_ENV* env, void* context)
{
    auto* record = static_cast<TARN_REGISTRAR*>(context);
    // The handlers come out first, while the record still knows which of them it registered and
    // with which contexts. Everything that carries the record as its context follows, and the
    // record itself goes last.
    registrar_uninstall(record);
    withdraw_lasting_services(env, record);
    env_unregister_handler(env, SVC_CREATOR_ON_ENV_CREATED, registrar_on_env_created, record);
    env_unregister_handler(env, SVC_CREATOR_ON_ENV_CREATED, registrar_on_env_created, nullptr);
    // The start-up hooks go as well: the record they carry is freed below.
    env_unregister_handler(env, SVC_CREATOR_ON_MODULES_REGISTERED, registrar_on_modules_registered,
                           record);
    env_unregister_handler(env, SVC_CREATOR_ON_MODULES_REGISTERED, registrar_on_modules_registered,
                           nullptr);
    // The hook removes itself while it is running; the record it received stays valid until the
    // end of this function.
    env_unregister_handler(env, SVC_CREATOR_ON_TEARDOWN, registrar_on_teardown, record);
    // SVC_REGISTRAR_INSTALL exists only in the root and survives the end of start-up, so it is
    // withdrawn here and not with the recording services.
    withdraw(env, SVC_REGISTRAR_INSTALL, registrar_install_service, record);
    record_free(record);
    return TARN_S_OK;
}

TARN_RESULT registrar_on_env_destroyed(TARN_ENV* env, void* context)
{
    auto* record = static_cast<TARN_REGISTRAR*>(context);
    // Same order as in the root: modules' handlers, registrar's services, registrar's hooks, then
    // the record. The executor environments must be gone by now, because their nodes point to
    // registrations and state declarations that this record and the root's own.
    registrar_uninstall(record);
    withdraw_lasting_services(env, record);
    // A master whose creation failed half-way may still have the recording services.
    withdraw_recording_services(env, record);
    env_unregister_handler(env, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, registrar_on_sub_env_created,
                           record);
    env_unregister_handler(env, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, registrar_on_sub_env_created,
                           nullptr);
    env_unregister_handler(env, SVC_MASTER_EVT_ENV_DESTROYED, registrar_on_env_destroyed, record);
    record_free(record);
    return TARN_S_OK;
}

TARN_RESULT registrar_on_sub_env_destroyed(TARN_ENV* env, void* context, TARN_ENV*)
{
    auto* record = static_cast<TARN_REGISTRAR*>(context);
    // Frees only what this environment owns. Registrations and state declarations inherited from
    // the master's record are left to the owner.
    registrar_uninstall(record);
    withdraw_lasting_services(env, record);
    withdraw_recording_services(env, record);
    env_unregister_handler(env, SVC_EXECUTOR_ON_ENV_DESTROYED, registrar_on_sub_env_destroyed,
                           record);
    record_free(record);
    return TARN_S_OK;
}

// Both passes of install_remote_requests use this test, so the second never meets more entries
// than the first counted.
bool is_remote_request(const TARN_REGISTRATION_NODE* node, const TARN_REGISTRAR* record)
{
    return node->registration->kind == TARN_REGISTRATION_REMOTE && node->refused == 0 &&
           registration_reaches(node->registration, record);
}

// The record's table of remote requests, made anew from the modules' declarations that reach
// its environment, by ascending id. A second declaration of an id is refused as a second
// implementation of a service would be; without memory the table stays empty and the
// installation answers 0x8700.
void install_remote_requests(TARN_REGISTRAR* record)
{
    TARN_ENV* env = record->env;
    // The old table goes first and the count drops to 0, so each early return below leaves a
    // consistent empty table. Building it anew also picks up contexts and declarations that
    // changed since the previous installation.
    if (record->remotes != nullptr) {
        env_free(env, record->remotes);
        record->remotes = nullptr;
    }
    record->remote_count = 0;
    // The first pass counts an upper bound for the allocation. Duplicates are included, so the
    // table may end up with unused entries at its end; remote_count tells how many are valid.
    std::uint32_t count = 0;
    for (const TARN_MODULE_RECORD* module = record->first; module != nullptr;
         module = module->next) {
        for (const TARN_REGISTRATION_NODE* node = module->first; node != nullptr;
             node = node->next) {
            count += is_remote_request(node, record) ? 1 : 0;
        }
    }
    if (count == 0) {
        return;
    }
    auto* table = static_cast<TARN_REMOTE_REQUEST_ENTRY*>(
        env_alloc_zeroed(env, count * sizeof(TARN_REMOTE_REQUEST_ENTRY)));
    // Marked in the record and not returned, so that registrar_install reports it through its
    // common result and the services already installed stay.
    if (table == nullptr) {
        record->refused = TARN_E_MODULE_INIT;
        tarn_log(TARN_LOG_ERROR,
                 "Module registrar: no memory for the remote requests of the environment of kind "
                 "0x%08" PRIX32 ".",
                 record->kind);
        return;
    }
    std::uint32_t used = 0;
    for (TARN_MODULE_RECORD* module = record->first; module != nullptr; module = module->next) {
        for (TARN_REGISTRATION_NODE* node = module->first; node != nullptr; node = node->next) {
            if (!is_remote_request(node, record)) {
                continue;
            }
            const TARN_SERVICE_ID id = node->registration->service;
            // Insertion sort from the end: at moves down past every larger id. With 0x10 and 0x30
            // in the table and 0x20 to insert, at goes from 2 to 1 and stops because 0x10 is not
            // larger.
            std::uint32_t at = used;
            while (at > 0 && table[at - 1].id > id) {
                --at;
            }
            // After the loop an equal id can only stand directly before at. The module earlier in
            // the list keeps the request; the later node is marked refused and leaves no gap,
            // since used does not advance.
            if (at > 0 && table[at - 1].id == id) {
                record_refusal(record, module, node, "is declared as a remote request already",
                               TARN_E_ABORTED);
                continue;
            }
            // Shifts the larger entries up by one; in the example above one entry moves from index
            // 1 to 2. An id larger than all others has at equal to used and moves nothing. memmove
            // is needed because the ranges overlap.
            std::memmove(&table[at + 1], &table[at], (used - at) * sizeof(table[0]));
            // The line was made from a RemoteRequest descriptor (registrar_remote checks it), so
            // the handler goes back to the type it was declared with.
            table[at] = TARN_REMOTE_REQUEST_ENTRY{
                id, reinterpret_cast<TarnRemoteRequestHandler>(node->registration->handler),
                module->context};
            ++used;
        }
    }
    // The table reaches the record only when it is complete and sorted, as registrar_find_remote
    // expects.
    record->remotes = table;
    record->remote_count = used;
}

// Undoes a failed registrar entry; every step may find nothing to undo.
void registrar_entry_undo(TARN_ENV* env, TARN_REGISTRAR* record)
{
    // Services and hooks are withdrawn before the record is freed, because they carry it as their
    // context. The failure of the entry is what the caller reports, so the results here are
    // ignored.
    withdraw_recording_services(env, record);
    withdraw_lasting_services(env, record);
    withdraw(env, SVC_REGISTRAR_INSTALL, registrar_install_service, record);
    env_unregister_handler(env, SVC_CREATOR_ON_MODULES_REGISTERED, registrar_on_modules_registered,
                           record);
    env_unregister_handler(env, SVC_CREATOR_ON_MODULES_REGISTERED, registrar_on_modules_registered,
                           nullptr);
    env_unregister_handler(env, SVC_CREATOR_ON_ENV_CREATED, registrar_on_env_created, record);
    env_unregister_handler(env, SVC_CREATOR_ON_ENV_CREATED, registrar_on_env_created, nullptr);
    env_unregister_handler(env, SVC_CREATOR_ON_TEARDOWN, registrar_on_teardown, record);
    record_free(record);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Installing

TARN_RESULT registrar_install(TARN_REGISTRAR* record)
{
    if (record == nullptr) {
        return TARN_S_OK;
    }
    // Runs at least twice for the root, at the start and at the end of its start-up event. The
    // marks in the nodes make it repeatable: each pass handles only what is still open. A refusal
    // does not stop the pass; the rest is installed and the refusal is answered at the end.
    TARN_ENV* env = record->env;
    // All declarations first, so that the order of the modules does not matter.
    for (TARN_MODULE_RECORD* module = record->first; module != nullptr; module = module->next) {
        for (TARN_REGISTRATION_NODE* node = module->first; node != nullptr; node = node->next) {
            const TARN_REGISTRATION* registration = node->registration;
            if (!kind_declares(registration->kind) || node->declared_here != 0 ||
                node->refused != 0 || !registration_reaches(registration, record)) {
                continue;
            }
            const TARN_RESULT result = env_declare_service(env, registration->service);
            // Only a declaration made by this node is marked, so registrar_uninstall never
            // undeclares a service that belongs to someone else.
            if (TARN_SUCCEEDED(result)) {
                node->declared_here = 1;
            } else {
                // An implementation refused here is skipped by the second loop too, so its handler
                // does not end up on a service that another part declared.
                record_refusal(record, module, node,
                               result == TARN_E_ABORTED ? "is declared already"
                                                        : "cannot be declared",
                               result);
            }
        }
    }
    for (TARN_MODULE_RECORD* module = record->first; module != nullptr; module = module->next) {
        for (TARN_REGISTRATION_NODE* node = module->first; node != nullptr; node = node->next) {
            const TARN_REGISTRATION* registration = node->registration;
            // Implementations arrive here with their service declared by the loop above; for hooks
            // the owner may be a later module or code that declares its services directly.
            if (!kind_has_handler(registration->kind) || node->registered_here != 0 ||
                node->refused != 0 || !registration_reaches(registration, record)) {
                continue;
            }
            // A hook waits until the owner of its service has declared it.
            std::uint8_t declared = 0;
            env_service_is_declared(env, registration->service, &declared);
            // Not a refusal: the node stays unmarked, so a later installation tries it again. A
            // hook skipped at the start of the root's start-up event is taken at its end if its
            // service has been declared by then. One still undeclared is passed over without a log
            // line.
            if (declared == 0) {
                continue;
            }
            const TARN_RESULT result =
                env_register_handler(env, registration->service, registration->handler,
                                     module->context, registration->priority);
            if (TARN_SUCCEEDED(result)) {
                node->registered_here = 1;
                // Kept because the module may change its context later. Unregistering has to name
                // the same handler and context pair that was registered, and module->context may
                // no longer be that.
                node->context_used = module->context;
            } else {
                record_refusal(record, module, node,
                               result == TARN_E_ABORTED ? "has this handler already"
                                                        : "does not take the handler",
                               result);
            }
        }
    }
    // Comes after the handlers and reads the module contexts as they stand now.
    install_remote_requests(record);
    return record->refused;
}

void registrar_uninstall(TARN_REGISTRAR* record)
{
    if (record == nullptr) {
        return;
    }
    TARN_ENV* env = record->env;
    // Two passes in the reverse order of installation: all handlers leave before any service is
    // undeclared, so a hook of one module is off another module's service before that service
    // goes.
    for (TARN_MODULE_RECORD* module = record->first; module != nullptr; module = module->next) {
        for (TARN_REGISTRATION_NODE* node = module->first; node != nullptr; node = node->next) {
            if (node->registered_here == 0) {
                continue;
            }
            // The mark is cleared only on success, so it keeps telling what is still registered
            // and a repeated call tries just the rest.
            if (TARN_SUCCEEDED(env_unregister_handler(env, node->registration->service,
                                                      node->registration->handler,
                                                      node->context_used))) {
                node->registered_here = 0;
            }
        }
    }
    for (TARN_MODULE_RECORD* module = record->first; module != nullptr; module = module->next) {
        for (TARN_REGISTRATION_NODE* node = module->first; node != nullptr; node = node->next) {
            if (node->declared_here == 0) {
                continue;
            }
            if (TARN_SUCCEEDED(env_undeclare_service(env, node->registration->service))) {
                node->declared_here = 0;
            }
        }
    }
}

// Sets up the registrar in the root environment: its record, its services and its hooks on the
// start-up, master creation and teardown events. It must run before the entry of any module that
// calls these services. From here on the broadcasts drive everything, and registrar_on_teardown
// frees the record.
TARN_RESULT registrar_module_entry(TARN_ENV* env, void*)
{
    if (env == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_REGISTRAR* record = record_create(env, TARN_ENV_KIND_ROOT);
    if (record == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    TARN_RESULT result = offer_recording_services(env, record);
    if (TARN_SUCCEEDED(result)) {
        result = env_implement(env, SVC_REGISTRAR_INSTALL, registrar_install_service, record);
    }
    if (TARN_SUCCEEDED(result)) {
        // Early hook with the record: installs what the module entries recorded before the
        // start-up event reaches the handlers of lower priority.
        result = env_register_handler(env, SVC_CREATOR_ON_MODULES_REGISTERED,
                                      registrar_on_modules_registered, record,
                                      TARN_PRIORITY_REGISTRAR_FIRST);
    }
    if (TARN_SUCCEEDED(result)) {
        // Late hook with null: ends the recording in the root and installs once more.
        result = env_register_handler(env, SVC_CREATOR_ON_MODULES_REGISTERED,
                                      registrar_on_modules_registered, nullptr,
                                      TARN_PRIORITY_REGISTRAR_LAST);
    }
    if (TARN_SUCCEEDED(result)) {
        // The context is the root's record, the parent from which the record of every new master
        // is copied.
        result = env_register_handler(env, SVC_CREATOR_ON_ENV_CREATED, registrar_on_env_created,
                                      record, TARN_PRIORITY_REGISTRAR_FIRST);
    }
    if (TARN_SUCCEEDED(result)) {
        result = env_register_handler(env, SVC_CREATOR_ON_ENV_CREATED, registrar_on_env_created,
                                      nullptr, TARN_PRIORITY_REGISTRAR_LAST);
    }
    if (TARN_SUCCEEDED(result)) {
        result = env_register_handler(env, SVC_CREATOR_ON_TEARDOWN, registrar_on_teardown, record,
                                      TARN_PRIORITY_REGISTRAR_LAST);
    }
    // The root's destruction cannot be relied on to clean up here, since the teardown hook is
    // registered last and may be missing. So all steps are undone at once.
    if (TARN_FAILED(result)) {
        registrar_entry_undo(env, record);
    }
    return result;
}

// Runs the entries in list order and stops at the first failure. Entries that already ran are not
// undone here; that is left to the caller. A null list is accepted only with a count of 0, which
// succeeds without doing anything.
TARN_RESULT env_run_module_entries(TARN_ENV* root, const TARN_MODULE_LIST_ENTRY* entries,
                                   std::size_t count)
{
    if (root == nullptr || (entries == nullptr && count != 0)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const TARN_MODULE_LIST_ENTRY& entry = entries[i];
        if (entry.entry == nullptr) {
            continue;
        }
        // The root is passed both as the environment and as the entry's second argument.
        const TARN_RESULT result = entry.entry(root, root);
        if (TARN_FAILED(result)) {
            // Only the master configuration module's own error reaches the caller unchanged; a
            // failure of any other module becomes TARN_E_MODULE_INIT, whatever its cause.
            return entry.module == TARN_MODULE_MASTER_CONFIGURATION ? result : TARN_E_MODULE_INIT;
        }
    }
    return TARN_S_OK;
}
