// Named critical sections as services (module 0x15).
//
// Modules reach the OS layer's recursive critical sections through their environment like any
// other service; the master lock is built on them. Declared and implemented in the root and in
// every master environment (priority 127). The module has no context of its own. Any thread may
// call them; ENTER blocks until the section is free.
#pragma once

#include "core/env/env.h"
#include "core/os/os.h"
#include "core/services/critsect_services.h"

// Module entry: records the five services for root and master environments.
TARN_RESULT critsect_module_entry(TARN_ENV* env, void* module_context);
