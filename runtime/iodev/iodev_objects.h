// What the request handlers of objects that remote clients make share: reading a request of u32
// values (with, last, one value of bytes) and telling whether an object id names a sync queue of
// the master.
#pragma once

#include "core/env/env.h"
#include "core/handles/handles_services.h"
#include "runtime/iodev/iodev_message.h"
#include "tarn/tarn_result.h"

#include <cstdint>

// The request's values: exactly count u32s, then, when data is given, one value of bytes (which
// may be empty); 0x8002 for any other shape.
inline TARN_RESULT iodev_read_u32s(const std::uint8_t* request, std::uint32_t capacity,
                                   std::uint32_t* values, std::uint32_t count,
                                   const std::uint8_t** data = nullptr,
                                   std::uint32_t* size = nullptr)
{
    TARN_IODEV_MESSAGE_VIEW view{};
    TARN_RESULT result = iodev_message_parse(request, capacity, &view);
    if (TARN_SUCCEEDED(result) && view.count != count + (data != nullptr ? 1 : 0)) {
        result = TARN_E_INVALID_ARGUMENTS;
    }
    for (std::uint32_t i = 0; TARN_SUCCEEDED(result) && i < count; ++i) {
        result = iodev_message_u32(&view, i, &values[i]);
    }
    if (TARN_SUCCEEDED(result) && data != nullptr) {
        result = iodev_message_value(&view, count, data, size);
    }
    return result;
}

// Whether the object is a sync queue of this master: the registry holds it as the record of a
// sync-queue handle whose object is the master environment. The registry takes its own lock,
// which is never entered inside a master's lock: called outside it.
inline bool iodev_is_master_queue(TARN_ENV* master, const void* object)
{
    for (std::uint32_t position = 0;; ++position) {
        TARN_HANDLE handle = 0;
        if (TARN_FAILED(service_call(master, SVC_HANDLE_ENUMERATE, TARN_HANDLE_KIND_SYNC_QUEUE,
                                     position, &handle))) {
            return false;
        }
        void* owner = nullptr;
        void* record = nullptr;
        if (TARN_SUCCEEDED(service_call(master, SVC_HANDLE_LOOKUP_EX, handle,
                                        TARN_HANDLE_KIND_SYNC_QUEUE, &owner,
                                        static_cast<std::uint32_t*>(nullptr), &record)) &&
            record == object && owner == master) {
            return true;
        }
    }
}
