// The memory statistics module (module 0x54).
//
// While a master runs, a pass once a second of the master's local time samples the heap of each
// executor environment on its own thread (the classes RT, WORK, SYNC and SYS), the master
// environment's heap in the master lock, the root environment's heap ("Creator") and the global
// pool, and publishes the figures as 21 UDINT variables "Memory." + scope + ".Alloc",
// ".MaxAlloc" and ".OperationsPerSecond" of the master's inputs (scopes Global, Creator, Master,
// RT, WORK, SYNC, SYS). The pass starts on SYNC, visits the threads in the order SYNC, SYS, WORK,
// RT and ends on RT, where the values go to the image and the warning 0x20540400 is raised while
// the pool's peak lies above three quarters of the configured "MemoryPoolSize".
#pragma once

#include "core/env/env.h"
#include "master/memstats/memstats_services.h"

#include <atomic>
#include <cstdint>

struct TARN_PI_AREA_CLIENT;
struct TARN_TASK_NODE;
struct TARN_ASYNC_REQUEST;

inline constexpr std::uint32_t TARN_MEMSTATS_SCOPE_COUNT = 7;
// Index of each scope in the published values.
enum TarnMemstatsScope : std::uint32_t {
    TARN_MEMSTATS_GLOBAL = 0,
    TARN_MEMSTATS_CREATOR = 1,
    TARN_MEMSTATS_MASTER = 2,
    TARN_MEMSTATS_RT = 3,
    TARN_MEMSTATS_WORK = 4,
    TARN_MEMSTATS_SYNC = 5,
    TARN_MEMSTATS_SYS = 6,
};

// One scope's published values, in the order of its variables.
struct TARN_MEMSTATS_VALUES {
    std::uint32_t alloc;      // bytes in use
    std::uint32_t max_alloc;  // peak bytes in use
    std::uint32_t operations; // allocations and frees since the previous sample
};

// Per master, from the master environment's heap.
struct TARN_MEMSTATS_CONTEXT {
    TARN_ENV* root;
    TARN_ENV* master;
    // The storage the variables are published from (84 bytes), written by the sampling threads
    // and handed to the image on RT.
    TARN_MEMSTATS_VALUES values[TARN_MEMSTATS_SCOPE_COUNT];
    std::uint32_t previous_operations[TARN_MEMSTATS_SCOPE_COUNT];
    TARN_PI_AREA_CLIENT* writer;
    std::uint32_t block_bit_offset;
    TARN_TASK_NODE* node;                 // the periodic TICK, made and freed on RT
    void* timer;                          // its system-time timer, started and stopped on RT
    TARN_ASYNC_REQUEST* shutdown_request; // completed once the flush is through
    TARN_ASYNC_REQUEST* close_request;    // completed once the writer is gone
    std::uint32_t pool_size;              // "MemoryPoolSize" as configured
    // Finished passes and raised warnings (the figures tests wait on).
    std::atomic<std::uint32_t> passes;
    std::atomic<std::uint32_t> warnings;
    // Set while a pass is on its way from SYNC to RT: a tick in that time starts none, so no
    // thread samples into the values while RT publishes them.
    std::atomic<bool> in_pass;
};
static_assert(sizeof(TARN_MEMSTATS_CONTEXT) <= 256, "the module context stays small");

// Whether the warning is due for a pool of configured size whose peak use is peak: while less
// than a quarter of the size is left; never for size 0, and also when the peak lies beyond the
// configured size (the pool's area is the size rounded up to a power of two).
bool memstats_pool_warning_due(std::uint32_t size, std::uint64_t peak);

// The module's context in a master environment (tests and diagnostics); null without one.
const TARN_MEMSTATS_CONTEXT* memstats_context(TARN_ENV* master);

TARN_RESULT memstats_module_entry(TARN_ENV* env, void* module_context);
