// Services of the memory statistics module (module 0x54): once a second the heaps of a running
// master are sampled and published as "Memory.*" variables of its process image. The module has
// no service of its own for other modules; its task services carry one sampling pass from thread
// to thread.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_MEMSTATS = 0x54;

// Task services. START (RT, argument: the module context) makes the periodic node and its timer;
// SAMPLE (argument: the mask of executor classes still due) samples what this thread serves and
// passes the rest on; TICK (SYNC) starts a pass with all four classes due; FLUSH (argument: the
// classes still to visit) follows any pass under way through every thread at the shutdown and
// then completes the shutdown's request; PUBLISH (RT, argument: the module context) hands the
// values to the process image and checks the pool; STOP (RT) stops the timer at the shutdown.
inline constexpr TaskService<0x540001> SVC_MEMSTATS_START{};
inline constexpr TaskService<0x540002> SVC_MEMSTATS_STOP{};
inline constexpr TaskService<0x540003> SVC_MEMSTATS_SAMPLE{};
inline constexpr TaskService<0x540004> SVC_MEMSTATS_TICK{};
inline constexpr TaskService<0x540005> SVC_MEMSTATS_FLUSH{};
inline constexpr TaskService<0x540006> SVC_MEMSTATS_PUBLISH{};
// Master environment task of the shutdown (argument: the module context): posts STOP to RT.
inline constexpr TaskService<0x540007> SVC_MEMSTATS_SHUTDOWN{};
// Master environment task of the shutdown, after the flush (argument: the module context): the
// writer of the block goes.
inline constexpr TaskService<0x540008> SVC_MEMSTATS_CLOSE{};

// The warning raised on RT while the pool's peak use is above three quarters of the configured
// pool size: (configured pool size, 0, 0).
inline constexpr std::uint32_t TARN_MEMSTATS_EVENT_LOW_MEMORY = 0x20540400;
