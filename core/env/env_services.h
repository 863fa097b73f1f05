// Services of the environments themselves (module 0x0B): the memory services.
//
// Every environment declares and implements them on its own heap when it is created (priority
// 127, the heap as handler context). They return 0 in every case: a failed allocation leaves a
// null pointer. A failed reallocation writes null while the old block stays allocated. Called by
// any module on the thread that runs the environment (calls on one environment must not overlap);
// the handlers never block, except for the pool's lock while a heap takes or gives back a chunk.
//
// env.h includes this header after the descriptor templates and before the allocation helpers
// that call these services; the guard below therefore comes after the include of env.h, so that
// whichever of the two a unit includes first, the descriptors are there before the helpers.
#include "core/env/env.h"

#ifndef TARN_CORE_ENV_ENV_SERVICES_H
#define TARN_CORE_ENV_ENV_SERVICES_H

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_MEMORY = 0x0B;

// (size, out block): a block of the environment's heap, or null.
inline constexpr Service<0xB0000, std::size_t, void**> SVC_MEMORY_ALLOC{};
// (block): gives the block back.
inline constexpr Service<0xB0001, void*> SVC_MEMORY_FREE{};
// (size, in/out block): resizes the block; null out when it cannot (the old block stays).
inline constexpr Service<0xB0002, std::size_t, void**> SVC_MEMORY_REALLOC{};

#endif
