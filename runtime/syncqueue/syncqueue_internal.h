// What the sync-queue module's exports share with the module: the root environment of the
// running library and the API handle table of queues created through the API (kind 2). The
// handle table stands in for the library's handle registry until that serves kind 2; its ids are
// 32-bit, never addresses.
#pragma once

#include "core/env/env.h"
#include "runtime/syncqueue/syncqueue.h"

#include <cstdint>

// The root environment while the module is installed, else null.
TARN_ENV* syncqueue_root_env();
TARN_RESULT syncqueue_handle_add(TARN_SYNC_QUEUE* queue, std::uint32_t* handle);
void syncqueue_handle_remove(std::uint32_t handle);
// 0x8047 for an id that names no queue.
TARN_RESULT syncqueue_handle_lookup(std::uint32_t handle, TARN_SYNC_QUEUE** queue);
