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

#include <cstddef>
#include <cstdint>

// Which environments receive a registration: a registration reaches an environment when its mask
// and the environment's kind share a bit.
using TARN_ENV_KIND_MASK = std::uint32_t;
inline constexpr TARN_ENV_KIND_MASK TARN_ENV_KIND_ROOT = 0x10000000u;
inline constexpr TARN_ENV_KIND_MASK TARN_ENV_KIND_MASTER = 0x20000000u;
inline constexpr TARN_ENV_KIND_MASK TARN_ENV_KIND_RT = 0x80000000u;
inline constexpr TARN_ENV_KIND_MASK TARN_ENV_KIND_WORK = 0x08000000u;
inline constexpr TARN_ENV_KIND_MASK TARN_ENV_KIND_SYNQ = 0x00800000u;
inline constexpr TARN_ENV_KIND_MASK TARN_ENV_KIND_SYS = 0x00080000u;
inline constexpr TARN_ENV_KIND_MASK TARN_ENV_KIND_EXECUTORS = 0x88880000u;
inline constexpr TARN_ENV_KIND_MASK TARN_ENV_KIND_ALL = 0xFFFF0000u;

using TARN_REGISTRATION_KIND = std::uint8_t;
inline constexpr TARN_REGISTRATION_KIND TARN_REGISTRATION_DECLARE = 1;   // without handler
inline constexpr TARN_REGISTRATION_KIND TARN_REGISTRATION_HOOK = 2;      // declared elsewhere
inline constexpr TARN_REGISTRATION_KIND TARN_REGISTRATION_IMPLEMENT = 3; // declare and implement

inline constexpr std::uint32_t TARN_MODULE_REGISTRAR = 0x25;
inline constexpr std::uint8_t TARN_PRIORITY_REGISTRAR_FIRST = 192;
inline constexpr std::uint8_t TARN_PRIORITY_REGISTRAR_LAST = 62;

// A module's per-environment state, passed as handler context to all of the module's handlers.
using TARN_MODULE_CONTEXT = void*;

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

// One registration in one environment, with what was installed of it there.
struct TARN_REGISTRATION_NODE {
    TARN_MODULE_RECORD* module;
    TARN_REGISTRATION* registration;
    std::uint8_t declared_here;
    std::uint8_t registered_here;
    void* context_used; // the handler context the handler was registered with
    TARN_REGISTRATION_NODE* next;
};

// One module in one environment.
struct TARN_MODULE_RECORD {
    TARN_MODULE_RECORD* origin; // the record this one was first made as (the root's, usually)
    std::uint32_t module_id;    // usually the module number; sub-modules use larger ids
    TARN_MODULE_CONTEXT context;
    TARN_REGISTRATION_NODE* first;
    TARN_REGISTRATION_NODE* last;
    TARN_MODULE_RECORD* next;
};

// The registrar's record of one environment.
struct TARN_REGISTRAR {
    TARN_ENV* env;
    TARN_ENV_KIND_MASK kind; // the environment's own kind bit(s)
    TARN_MODULE_RECORD* first;
    TARN_MODULE_RECORD* last;
};

// Services of the registrar; the handler context is the record of the environment they are
// installed in. Root: all five from the registrar's module entry; SET/REGISTER/GET_SELF are
// withdrawn at the end of SVC_CREATOR_ON_MODULES_REGISTERED. Master and executor environments:
// the first four exist only during their creation event; GET_MODULE_CONTEXT stays until the
// environment is destroyed. Called on the thread that sets environments up.

// (module id, context): finds or appends the module's record and sets its context; 0x8001.
inline constexpr Service<0x250000, std::uint32_t, TARN_MODULE_CONTEXT>
    SVC_REGISTRAR_SET_MODULE_CONTEXT{};
// (module id, out context): the module's context in this environment (null for a new record).
inline constexpr Service<0x250001, std::uint32_t, TARN_MODULE_CONTEXT*>
    SVC_REGISTRAR_GET_MODULE_CONTEXT{};
// (module id, kind, mask, service id, handler, priority): records a registration; 0x8002 for a
// duplicate, 0x8001 without memory.
inline constexpr Service<0x250002, std::uint32_t, TARN_REGISTRATION_KIND, TARN_ENV_KIND_MASK,
                         TARN_SERVICE_ID, TARN_SERVICE_HANDLER, std::uint8_t>
    SVC_REGISTRAR_REGISTER{};
// (out record): this environment's registrar record.
inline constexpr Service<0x250003, TARN_REGISTRAR**> SVC_REGISTRAR_GET_SELF{};
// Installs what the record holds into the environment; always 0.
inline constexpr Service<0x250004> SVC_REGISTRAR_INSTALL{};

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

// One line of a module's table of what it registers. The table is built inside the module's
// entry (never as a static object, so that nothing runs before the module list):
//
//     const TARN_MODULE_REGISTRATION table[] = {
//         registrar_line(TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_MASTER, SVC_X, x_handler),
//         registrar_line_declare(TARN_ENV_KIND_ALL, SVC_X_EVENT),
//     };
//     return registrar_record_table(env, module, table, std::size(table));
struct TARN_MODULE_REGISTRATION {
    TARN_REGISTRATION_KIND kind;
    TARN_ENV_KIND_MASK mask;
    TARN_SERVICE_ID service;
    TARN_SERVICE_HANDLER handler;
    std::uint8_t priority;
};

template <typename Descriptor>
TARN_MODULE_REGISTRATION registrar_line(TARN_REGISTRATION_KIND kind, TARN_ENV_KIND_MASK mask,
                                        Descriptor descriptor, typename Descriptor::Handler handler,
                                        std::uint8_t priority = TARN_PRIORITY_NORMAL)
{
    return {kind, mask, Descriptor::id, env_generic_handler(descriptor, handler), priority};
}

template <typename Descriptor>
TARN_MODULE_REGISTRATION registrar_line_declare(TARN_ENV_KIND_MASK mask, Descriptor)
{
    return {TARN_REGISTRATION_DECLARE, mask, Descriptor::id, nullptr, TARN_PRIORITY_NORMAL};
}

// Records every line of the table in order through SVC_REGISTRAR_REGISTER in env; the first
// failure is returned.
inline TARN_RESULT registrar_record_table(TARN_ENV* env, std::uint32_t module,
                                          const TARN_MODULE_REGISTRATION* table, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const TARN_MODULE_REGISTRATION& line = table[i];
        const TARN_RESULT result =
            service_call(env, SVC_REGISTRAR_REGISTER, module, line.kind, line.mask, line.service,
                         line.handler, line.priority);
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
// handler, each only once; what the environment refuses is retried at the next installation.
void registrar_install(TARN_REGISTRAR* record);
// Removes every handler and then every declaration that the record installed.
void registrar_uninstall(TARN_REGISTRAR* record);

// One entry of a module list.
struct TARN_MODULE_LIST_ENTRY {
    std::uint32_t module; // module number, TARN_MODULE_NONE for an entry that only hooks
    const char* name;
    TarnModuleEntry entry; // null while the module registers nothing
};
inline constexpr std::uint32_t TARN_MODULE_NONE = 0xFFFFFFFFu;
// The master configuration module: its own error ends a module list, not 0x8700.
inline constexpr std::uint32_t TARN_MODULE_MASTER_CONFIGURATION = 0x05;

// Calls the entries in order with (root, root), skipping null entries. The first entry failing
// stops the list with 0x8700, or with its own result for the master configuration module.
TARN_RESULT env_run_module_entries(TARN_ENV* root, const TARN_MODULE_LIST_ENTRY* entries,
                                   std::size_t count);
