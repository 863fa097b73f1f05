// Module registrar (module 0x25).
//
// A module never writes into environments itself. Its entry function records with the registrar
// what it declares, implements and hooks and for which kinds of environment; the registrar
// installs these registrations into every environment as it comes into being (the root at library
// start, a master environment inside SVC_CREATOR_ON_ENV_CREATED, an executor environment inside
// SVC_MASTER_EVT_EXECUTOR_ENV_CREATED), keeps per environment and per module the context that the
// module's handlers receive, and removes what it installed when the environment goes away.
//
// Every creation event opens with the registrar's priority-192 hook (the new environment gets a
// copy of its parent's record and the recording services) and closes with its priority-62 hook
// (the recording services are withdrawn and everything recorded is installed). Modules hook the
// creation events at priorities in between; there they may set their context or record
// registrations for the new environment only, by calling the services in that environment.
//
// Concurrency: all recording and installing happens on the thread that runs the module list,
// creates a master or creates executor environments; the registrar takes no lock. The
// destruction hooks run at priority 62 and remove handlers of the environment: a module must not
// hook the destruction events through the registrar below that priority.
#pragma once

#include "core/env/env.h"
#include "core/registrar/registrar_services.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

inline constexpr std::uint8_t TARN_PRIORITY_REGISTRAR_FIRST = 192;
inline constexpr std::uint8_t TARN_PRIORITY_REGISTRAR_LAST = 62;

struct TARN_MODULE_RECORD;

// One recorded registration, shared by every environment that receives it.
struct TARN_REGISTRATION {
    TARN_MODULE_RECORD* owner; // the module record that recorded it; only the owner frees it
    TARN_REGISTRATION_KIND kind;
    TARN_ENV_KIND_MASK mask;
    TARN_SERVICE_ID service;
    TARN_SERVICE_HANDLER handler; // null for TARN_REGISTRATION_DECLARE
    std::uint8_t priority;
};

// One registration in one environment, with what was installed of it there. The module record
// whose list holds the node is the one it belongs to. Every environment has one node per
// registration that can reach it, so the node is kept within the heap's smallest block.
struct TARN_REGISTRATION_NODE {
    TARN_REGISTRATION* registration;
    std::uint8_t declared_here;
    std::uint8_t registered_here;
    std::uint8_t refused; // the environment refused it; never tried again
    void* context_used;   // the handler context the handler was registered with
    TARN_REGISTRATION_NODE* next;
};
static_assert(sizeof(TARN_REGISTRATION_NODE) <= 32);

// What a module declared of its per-environment state (registrar_state), shared by every
// environment's record of the module; only the record that declared it frees it.
struct TARN_MODULE_STATE_DECL {
    TARN_ENV_KIND_MASK mask;
    std::uint32_t size;
    TarnModuleStateInit init;
    TarnModuleStateFini fini;
};

// One module in one environment.
struct TARN_MODULE_RECORD {
    TARN_MODULE_RECORD* origin; // the record this one was first made as (the root's, usually)
    std::uint32_t module_id;    // usually the module number; sub-modules use larger ids
    TARN_MODULE_CONTEXT context;
    TARN_REGISTRATION_NODE* first;
    TARN_REGISTRATION_NODE* last;
    TARN_MODULE_RECORD* next;
    const TARN_MODULE_STATE_DECL* state_decl; // null when the module declared no state
    void* state;                   // the state the registrar made in this environment, or null
    std::uint8_t state_ready;      // its init succeeded: the fini runs before it is freed
    std::uint8_t state_decl_owned; // this record declared the state and frees the declaration
};

// One remote request of an environment's table: what SVC_REGISTRAR_FIND_REMOTE answers.
struct TARN_REMOTE_REQUEST_ENTRY {
    TARN_SERVICE_ID id;
    TarnRemoteRequestHandler handler;
    void* context; // the declaring module's context in the environment
};

// The registrar's record of one environment.
struct TARN_REGISTRAR {
    TARN_ENV* env;
    TARN_ENV_KIND_MASK kind; // the environment's own kind bit(s)
    TARN_MODULE_RECORD* first;
    TARN_MODULE_RECORD* last;
    TARN_RESULT refused; // 0x8700 once the environment refused a registration, else 0
    // The remote requests declared for this environment, by ascending id; made by every
    // installation anew.
    TARN_REMOTE_REQUEST_ENTRY* remotes;
    std::uint32_t remote_count;
};

// Records a handler of a typed service (kind 2 or 3) for the module.
template <typename Descriptor>
TARN_RESULT registrar_record(TARN_ENV* env, std::uint32_t module, TARN_REGISTRATION_KIND kind,
                             TARN_ENV_KIND_MASK mask, Descriptor descriptor,
                             typename Descriptor::Handler handler,
                             std::uint8_t priority = TARN_PRIORITY_NORMAL)
{
    return service_call(env, SVC_REGISTRAR_REGISTER, module, kind, mask, Descriptor::id,
                        env_generic_handler(descriptor, handler), priority);
}

// Records the declaration, without handler, of a typed service for the module (kind 1).
template <typename Descriptor>
TARN_RESULT registrar_record_declare(TARN_ENV* env, std::uint32_t module, TARN_ENV_KIND_MASK mask,
                                     Descriptor)
{
    return service_call(env, SVC_REGISTRAR_REGISTER, module, TARN_REGISTRATION_DECLARE, mask,
                        Descriptor::id, TARN_SERVICE_HANDLER{nullptr}, TARN_PRIORITY_NORMAL);
}

// ---------------------------------------------------------------------------------------------
// A module's table of what it registers
//
// Every module records its services and hooks from one table that stands near the top of its
// file, right after the static prototypes, and that its entry hands to registrar_record_table:
//
//     constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
//         registrar_implement<SVC_X, x_handler>(TARN_ENV_KIND_MASTER),
//         registrar_hook<SVC_CREATOR_ON_TEARDOWN, x_on_teardown>(TARN_ENV_KIND_ROOT, 95),
//         registrar_declare<SVC_X_EVENT>(TARN_ENV_KIND_ALL),
//     };
//     ...
//     return registrar_record_table(env, TARN_MODULE_X, kRegistrations, std::size(kRegistrations));
//
// The lines are constant expressions, so the compiler makes the table and nothing runs before the
// module list. Descriptor and handler are template arguments: a handler whose signature is not
// the descriptor's does not compile.
struct TARN_MODULE_REGISTRATION {
    TARN_REGISTRATION_KIND kind;
    TARN_ENV_KIND_MASK mask;
    TARN_SERVICE_ID service;
    // The handler as a slot stores it. A constant line cannot hold the converted pointer itself
    // and names the function that converts it; a line made at run time holds it. Both are null
    // for a declaration.
    TARN_SERVICE_HANDLER handler;
    TARN_SERVICE_HANDLER (*handler_of)();
    std::uint8_t priority;
    // A state line (TARN_REGISTRATION_STATE) only: its size and what is done with it. The size
    // is asked of a function, so that the table may stand before the state's definition.
    std::uint32_t (*state_size)() = nullptr;
    TarnModuleStateInit state_init = nullptr;
    TarnModuleStateFini state_fini = nullptr;
};

template <auto Descriptor, typename decltype(Descriptor)::Handler Handler>
TARN_SERVICE_HANDLER registrar_handler_of()
{
    return env_generic_handler(Descriptor, Handler);
}

// Declares the service and registers the handler (kind 3).
template <auto Descriptor, typename decltype(Descriptor)::Handler Handler>
constexpr TARN_MODULE_REGISTRATION registrar_implement(TARN_ENV_KIND_MASK mask,
                                                       std::uint8_t priority = TARN_PRIORITY_NORMAL)
{
    return {TARN_REGISTRATION_IMPLEMENT,
            mask,
            decltype(Descriptor)::id,
            nullptr,
            &registrar_handler_of<Descriptor, Handler>,
            priority};
}

// Registers the handler on a service that its owner declares (kind 2).
template <auto Descriptor, typename decltype(Descriptor)::Handler Handler>
constexpr TARN_MODULE_REGISTRATION registrar_hook(TARN_ENV_KIND_MASK mask,
                                                  std::uint8_t priority = TARN_PRIORITY_NORMAL)
{
    return {TARN_REGISTRATION_HOOK,
            mask,
            decltype(Descriptor)::id,
            nullptr,
            &registrar_handler_of<Descriptor, Handler>,
            priority};
}

// Declares a request that remote clients may send (kind 5), served by the handler in the
// environments of the mask (the master's SYS executor environment, where the IO-device server
// runs). The line installs nothing into a slot: the registrar keeps the environment's remote
// requests in a table of their own, which the server's dispatch reads (SVC_REGISTRAR_FIND_REMOTE),
// so that a client reaches only what a module declared as a remote request, with the signature
// of a remote request. Two modules that declare one id for one environment stop its creation
// with 0x8700, as two implementations of one service do.
//
//     registrar_remote<SVC_SYNCQUEUE_REMOTE_CREATE, syncqueue_remote_create>(TARN_ENV_KIND_SYS),
template <auto Descriptor, typename decltype(Descriptor)::Handler Handler>
constexpr TARN_MODULE_REGISTRATION registrar_remote(TARN_ENV_KIND_MASK mask)
{
    static_assert(std::is_same_v<typename decltype(Descriptor)::Handler, TarnRemoteRequestHandler>,
                  "a remote request is described by a RemoteRequest<id>");
    return {TARN_REGISTRATION_REMOTE,
            mask,
            decltype(Descriptor)::id,
            nullptr,
            &registrar_handler_of<Descriptor, Handler>,
            TARN_PRIORITY_NORMAL};
}

// Declares the service without a handler (kind 1): an event, or a service whose handler the
// module registers later.
template <auto Descriptor>
constexpr TARN_MODULE_REGISTRATION registrar_declare(TARN_ENV_KIND_MASK mask)
{
    return {TARN_REGISTRATION_DECLARE, mask, decltype(Descriptor)::id, nullptr, nullptr,
            TARN_PRIORITY_NORMAL};
}

// The module's state in every environment of the mask (master and executor kinds; never the
// root's): the registrar takes a zeroed block of sizeof(State) from the environment's heap when
// it opens the environment, before any module's hook of the creation event runs, calls init (when
// given) and makes the block the module's context there, so that every handler the module
// registers in that environment receives it. When the environment is destroyed the registrar, at
// the end of the destruction event (priority 62, after the module's own hooks), calls fini (when
// given) and frees the block. An init that fails fails the creation of the environment.
// Environments outside the mask see the context of their parent, as every module's do; anyone
// finds the state by module number with SVC_REGISTRAR_GET_MODULE_CONTEXT.
//
//     constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
//         registrar_state<TARN_USERS_CONTEXT>(TARN_ENV_KIND_MASTER, nullptr, users_state_fini),
//         registrar_implement<SVC_USERS_LOCK, users_lock>(TARN_ENV_KIND_MASTER),
//     };
template <typename State> std::uint32_t registrar_state_size()
{
    static_assert(sizeof(State) <= 0xFFFFFFFFu, "a module state must fit a 32-bit size");
    return static_cast<std::uint32_t>(sizeof(State));
}

template <typename State>
constexpr TARN_MODULE_REGISTRATION registrar_state(TARN_ENV_KIND_MASK mask,
                                                   TarnModuleStateInit init = nullptr,
                                                   TarnModuleStateFini fini = nullptr)
{
    return {TARN_REGISTRATION_STATE,      mask, 0,   nullptr, nullptr, TARN_PRIORITY_NORMAL,
            &registrar_state_size<State>, init, fini};
}

// A line made at run time, for a table built inside a function (the handle registry's, and the
// stand-in modules of tests).
template <typename Descriptor>
TARN_MODULE_REGISTRATION registrar_line(TARN_REGISTRATION_KIND kind, TARN_ENV_KIND_MASK mask,
                                        Descriptor descriptor, typename Descriptor::Handler handler,
                                        std::uint8_t priority = TARN_PRIORITY_NORMAL)
{
    const TARN_SERVICE_HANDLER generic = env_generic_handler(descriptor, handler);
    return {kind, mask, Descriptor::id, generic, nullptr, priority};
}

// Records every line of the table in order through SVC_REGISTRAR_REGISTER (a state line through
// SVC_REGISTRAR_DECLARE_STATE) in env; the first failure is returned.
inline TARN_RESULT registrar_record_table(TARN_ENV* env, std::uint32_t module,
                                          const TARN_MODULE_REGISTRATION* table, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const TARN_MODULE_REGISTRATION& line = table[i];
        if (line.kind == TARN_REGISTRATION_STATE) {
            const TARN_RESULT result =
                service_call(env, SVC_REGISTRAR_DECLARE_STATE, module, line.mask,
                             line.state_size != nullptr ? line.state_size() : 0u, line.state_init,
                             line.state_fini);
            if (TARN_FAILED(result)) {
                return result;
            }
            continue;
        }
        const TARN_SERVICE_HANDLER handler =
            line.handler_of != nullptr ? line.handler_of() : line.handler;
        const TARN_RESULT result = service_call(env, SVC_REGISTRAR_REGISTER, module, line.kind,
                                                line.mask, line.service, handler, line.priority);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return TARN_S_OK;
}

// A module entry function: (root environment, module context) -> TARN_RESULT. The module list
// passes the root environment as both arguments.
using TarnModuleEntry = TARN_RESULT (*)(TARN_ENV* env, void* module_context);

// The registrar's own entry: makes the root record, implements its five services in the root and
// hooks the creator's events there. The creator must have declared SVC_CREATOR_ON_MODULES_
// REGISTERED, SVC_CREATOR_ON_ENV_CREATED and SVC_CREATOR_ON_TEARDOWN before.
TARN_RESULT registrar_module_entry(TARN_ENV* env, void* module_context);

// Installs the record's registrations into its environment: first every declaration, then every
// handler, each only once. A hook whose service is not declared yet waits for the next
// installation (its owner may declare it later). Everything else the environment refuses (a
// service declared already, by another module or directly; the same handler and context twice at
// one priority; no memory) means two parts of the library claim one slot: the refusal is said
// once on standard output, naming the module, the service and the environment's kind, the
// registration is left out for good (an implementation does not join the other's handler chain)
// and this and every later installation of the record answer 0x8700, so that the library start
// or the creation of the environment fails. Each installation makes the environment's table of
// remote requests anew from the declarations that reach it, refusing a second one of an id.
TARN_RESULT registrar_install(TARN_REGISTRAR* record);
// Removes every handler and then every declaration that the record installed.
void registrar_uninstall(TARN_REGISTRAR* record);

// One entry of a module list.
struct TARN_MODULE_LIST_ENTRY {
    std::uint32_t module; // module number, TARN_MODULE_NONE for an entry that only hooks
    const char* name;
    TarnModuleEntry entry; // null while the module registers nothing
};
inline constexpr std::uint32_t TARN_MODULE_NONE = 0xFFFFFFFFu;
// The master configuration module (module 5, TARN_MODULE_MASTERCONFIG): its own error ends a
// module list, not 0x8700.
inline constexpr std::uint32_t TARN_MODULE_MASTER_CONFIGURATION = 0x05;

// Calls the entries in order with (root, root), skipping null entries. The first entry failing
// stops the list with 0x8700, or with its own result for the master configuration module.
TARN_RESULT env_run_module_entries(TARN_ENV* root, const TARN_MODULE_LIST_ENTRY* entries,
                                   std::size_t count);
