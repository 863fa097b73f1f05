// The master status module (module 0x56): the records behind the services of
// masterstatus_services.h and the module entry of the fixed module list.
#pragma once

#include "core/env/env.h"
#include "master/status/masterstatus_services.h"

#include <atomic>
#include <cstdint>

struct TARN_MASTERSTATUS_SHARED;

// The module's context in one environment of a master.
struct TARN_MASTERSTATUS_CONTEXT {
    std::uint32_t kind; // 0x20000000 master, else the executor environment's class bits
    // This environment's copy, written only by the thread that runs the environment; atomic so
    // that a reader on another thread (a test, a diagnostic) reads a whole word.
    std::atomic<std::uint32_t> status;
    TARN_RESULT result; // stored with the last change made here
    TARN_MASTERSTATUS_SHARED* shared;
};

// One per master, from the master environment's heap.
struct TARN_MASTERSTATUS_SHARED {
    TARN_ENV* environment; // the master environment
    TARN_MASTERSTATUS_CONTEXT* master;
    // The executor environments' contexts; set while the environments are made, before any task
    // runs, and cleared as they go.
    TARN_MASTERSTATUS_CONTEXT* executors[4];
    std::uint8_t stopping; // the shutdown began: master-side changes apply at once
};

TARN_RESULT masterstatus_module_entry(TARN_ENV* env, void* module_context);
