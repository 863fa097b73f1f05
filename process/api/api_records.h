// What the exports of the process image look up besides the handle they are called on: the
// record that a handle of another kind names (a sync queue, a process-image client), found in the
// root's registry. The record is the owner's; the caller hands it to the owner's service.
#pragma once

#include "core/env/env.h"
#include "core/handles/handles_services.h"
#include "tarn/tarn_types.h"

#include <cstdint>

// The record of a handle of the kind; 0x8047 for a handle that names none of that kind.
inline TARN_RESULT api_record_of(TARN_ENV* root, TARN_HANDLE handle, TARN_HANDLE_KIND kind,
                                 void** record)
{
    *record = nullptr;
    return service_call(root, SVC_HANDLE_LOOKUP_EX, handle, kind, static_cast<void**>(nullptr),
                        static_cast<std::uint32_t*>(nullptr), record);
}

// The sync queue of a handle of TarnSyncQueueCreate; handle 0 is none (null, 0).
template <typename Queue>
inline TARN_RESULT api_sync_queue_of(TARN_ENV* root, TARN_HANDLE handle, Queue** queue)
{
    *queue = nullptr;
    if (handle == 0) {
        return TARN_S_OK;
    }
    void* record = nullptr;
    const TARN_RESULT result = api_record_of(root, handle, TARN_HANDLE_KIND_SYNC_QUEUE, &record);
    *queue = static_cast<Queue*>(record);
    return result;
}
