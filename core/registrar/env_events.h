// The creation and destruction events of environments on which the registrar hangs its hooks.
//
// They belong to the creator (module 1, root environment; master/creator/creator_services.h), the
// master (module 3, master environments) and the executor environments (module 0x0C); the owners
// declare them before they broadcast them. The master's and the executor environments'
// descriptors live here until those modules' own headers take them over.
#pragma once

#include "core/env/env.h"
#include "master/creator/creator_services.h"

#include <cstdint>

// Master: the master environment is about to be destroyed; every module frees its state there.
inline constexpr Service<0x30006> SVC_MASTER_EVT_ENV_DESTROYED{};
// Master: an executor environment was made (executor environment, its class mask, thread key).
inline constexpr Service<0x30008, TARN_ENV*, std::uint32_t, std::uint32_t>
    SVC_MASTER_EVT_EXECUTOR_ENV_CREATED{};
// Executor: the executor environment is about to be destroyed (argument: the master environment).
inline constexpr Service<0xC0005, TARN_ENV*> SVC_EXECUTOR_ON_ENV_DESTROYED{};
