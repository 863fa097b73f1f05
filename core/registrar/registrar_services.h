// Services of the module registrar (module 0x25) and the kinds and masks their arguments carry.
//
// The handler context is the registrar's record of the environment they are installed in. Root:
// all seven from the registrar's module entry; SET/REGISTER/GET_SELF/DECLARE_STATE are withdrawn
// at the end of SVC_CREATOR_ON_MODULES_REGISTERED. Master and executor environments: all but
// INSTALL; GET_MODULE_CONTEXT and FIND_REMOTE stay until the environment is destroyed, the others
// exist only during its creation event.
// Called on the thread that sets environments up; no handler blocks.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_REGISTRAR = 0x25;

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
inline constexpr TARN_REGISTRATION_KIND TARN_REGISTRATION_STATE = 4;     // per-environment state
inline constexpr TARN_REGISTRATION_KIND TARN_REGISTRATION_REMOTE = 5;    // a remote request

// A module's per-environment state, passed as handler context to all of the module's handlers.
using TARN_MODULE_CONTEXT = void*;

// What a module does with its per-environment state when the registrar has made it (the block
// zeroed; the environment's own kind bits, for an executor environment its class mask; an error
// fails the creation of the environment) and before the registrar frees it.
using TarnModuleStateInit = TARN_RESULT (*)(TARN_ENV* env, TARN_ENV_KIND_MASK kind, void* state);
using TarnModuleStateFini = void (*)(TARN_ENV* env, void* state);

struct TARN_REGISTRAR;

// A request that a remote client sends through the IO-device server, served on the master's SYS
// executor thread: (environment, handler context, the request's header word, the request buffer,
// its capacity). A module declares each of its remote requests in its table (registrar_remote);
// the server calls nothing else for a client, and the handler receives the module's context of
// the environment as every handler does.
using TarnRemoteRequestHandler = TARN_RESULT (*)(TARN_ENV*, void* context, std::uint32_t header,
                                                 std::uint8_t* request, std::uint32_t capacity);
template <std::uint32_t Id>
using RemoteRequest = Service<Id, std::uint32_t, std::uint8_t*, std::uint32_t>;

// (module id, context): finds or appends the module's record and sets its context; 0x8001.
inline constexpr Service<0x250000, std::uint32_t, TARN_MODULE_CONTEXT>
    SVC_REGISTRAR_SET_MODULE_CONTEXT{};
// (module id, out context): the module's context in this environment (null for a new record).
inline constexpr Service<0x250001, std::uint32_t, TARN_MODULE_CONTEXT*>
    SVC_REGISTRAR_GET_MODULE_CONTEXT{};
// (module id, kind, mask, service id, handler, priority): records a registration; 0x8002 for a
// duplicate within the module (said on standard output), 0x8001 without memory.
inline constexpr Service<0x250002, std::uint32_t, TARN_REGISTRATION_KIND, TARN_ENV_KIND_MASK,
                         TARN_SERVICE_ID, TARN_SERVICE_HANDLER, std::uint8_t>
    SVC_REGISTRAR_REGISTER{};
// (out record): this environment's registrar record.
inline constexpr Service<0x250003, TARN_REGISTRAR**> SVC_REGISTRAR_GET_SELF{};
// Installs what the record holds into the environment: 0, or 0x8700 once the environment has
// refused one of the record's declarations or handlers (see registrar_install).
inline constexpr Service<0x250004> SVC_REGISTRAR_INSTALL{};
// (module id, mask, size, init or null, fini or null): the module keeps a state of that size in
// every master or executor environment of the mask (registrar_state says how); 0x8002 for a size
// of 0, a mask with the root's bit or a second declaration, 0x8001 without memory.
inline constexpr Service<0x250005, std::uint32_t, TARN_ENV_KIND_MASK, std::uint32_t,
                         TarnModuleStateInit, TarnModuleStateFini>
    SVC_REGISTRAR_DECLARE_STATE{};
// (request id, out handler, out context): the remote request that the modules declared under
// that id for this environment, with its module's context there; 0x8004 when none did (also for
// an id whose module or index is 128 or more). It stays as long as the environment does.
inline constexpr Service<0x250006, TARN_SERVICE_ID, TarnRemoteRequestHandler*, void**>
    SVC_REGISTRAR_FIND_REMOTE{};
