// Services of the thread-services module (module 4): the OS layer's threads for modules that run
// threads of their own. Declared and implemented in the root and in master environments
// (priority 127). Any thread may call them; STOP waits for the thread up to its limit.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_OSTHREAD = 0x04;

struct TARN_THREAD;
using TarnOsThreadEntry = void (*)(void* argument);

// (name, reserved word, priority, affinity mask or 0, entry, argument, out thread): the result
// of TarnCreateThread (0, 0x8001, 0x8030 or 0x8806).
inline constexpr Service<0x40000, const char*, std::uint32_t, std::int32_t, std::uint64_t,
                         TarnOsThreadEntry, void*, TARN_THREAD**>
    SVC_OSTHREAD_CREATE{};
// (thread, time limit ms): asks the thread to stop and waits for it, as TarnStopThread; always 0.
inline constexpr Service<0x40001, TARN_THREAD*, std::uint32_t> SVC_OSTHREAD_STOP{};
