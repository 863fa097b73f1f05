// The creation and destruction events of environments on which the registrar hangs its hooks.
//
// They belong to the creator (module 1, root environment), the master (module 3, master
// environments; master/instance/master_services.h) and the executor environments (module 0x0C);
// the owners declare them before they broadcast them. The creator's and the executor
// environments' descriptors live here until those modules' own services headers take them over.
#pragma once

#include "core/env/env.h"
#include "master/instance/master_services.h"

#include <cstdint>

// Root: every module has recorded its registrations. Broadcast once by the creator at start-up.
inline constexpr Service<0x10003> SVC_CREATOR_ON_MODULES_REGISTERED{};
// Root: a master environment was made (argument: the new master environment); every module sets
// up its per-master state. Broadcast by the creator on the thread that creates the master.
inline constexpr Service<0x10005, TARN_ENV*> SVC_CREATOR_ON_ENV_CREATED{};
// Root: modules free their library-level state. Broadcast once when the creator is destroyed.
inline constexpr Service<0x10007> SVC_CREATOR_ON_TEARDOWN{};
// Executor: the executor environment is about to be destroyed (argument: the master environment).
inline constexpr Service<0xC0005, TARN_ENV*> SVC_EXECUTOR_ON_ENV_DESTROYED{};
