// The master-context interface of the threads module (module 0x47): what an application uses to
// shape the executor threads of a master context before it starts it, and to create and destroy
// masters on it (include/tarn/tarn_context.h exports these).
//
// The services are declared and implemented in the root environment (priority 127). They are
// called by the exports on the application's thread; the configuration services only change the
// context's settings and never block. SVC_THREADS_CREATE_MASTER and SVC_THREADS_DESTROY_MASTER
// hand the master to the creator, which returns 7 and lets the caller run the given sync queue
// until the start or the teardown has completed.
//
// The configuration services share these rules: thread index 0 to 3 (else 0x8002); a context
// already initialised answers 0x8509; on the polled platform they answer 0x8004; the first
// successful call resets the context's settings to the built-in defaults (base task pool size
// from "MemoryPoolSize") and marks the context customised, so that the library's thread settings
// are no longer merged in when it starts; every call raises the thread count to at least
// index + 1.
#pragma once

#include "core/env/env.h"
#include "master/context/context_services.h"
#include "runtime/threads/threads.h"
#include "tarn/tarn_types.h"

#include <cstdint>

// The threads module's entry followed by the master-context interface's records; the module
// list's entry of module 0x47.
TARN_RESULT threads_context_module_entry(TARN_ENV* env, void* module_context);
