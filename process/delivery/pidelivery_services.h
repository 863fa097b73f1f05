// Services of the process-image delivery module (module 0x13), which is still to come: the
// process-image clients through which modules exchange values with applications. Declared for the
// modules that publish through them; until the module comes they have no handler and answer
// 0x8004.
#pragma once

#include "core/env/env.h"
#include "process/vars/pivars_services.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_PIDELIVERY = 0x13;

struct TARN_PI_CLIENT;
struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;

// Tags of a client's list besides those of the variable entries.
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_CLIENT_KIND = 0x2001;
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_EXECUTOR_MASK = 0x2002;
inline constexpr std::uint32_t TARN_PI_SPEC_TAG_DELIVERY_TASK = 0x2004;

// (list, out client, sync queue, out request): master environment; completes once attached.
inline constexpr Service<0x13002E, const TARN_PI_VARIABLE_SPEC*, TARN_PI_CLIENT**, TARN_SYNC_QUEUE*,
                         TARN_ASYNC_REQUEST**>
    SVC_PI_CLIENT_CREATE_FROM_LIST{};
// (client, area flag 4 or 8, bit offset, bit size, out value).
inline constexpr Service<0x130004, TARN_PI_CLIENT*, std::uint32_t, std::uint32_t, std::uint32_t,
                         void*>
    SVC_PI_CLIENT_GET_VARIABLE{};
// (client, area flag, bit offset, bit size, source): writes and schedules the delivery.
inline constexpr Service<0x130003, TARN_PI_CLIENT*, std::uint32_t, std::uint32_t, std::uint32_t,
                         const void*>
    SVC_PI_CLIENT_SET_VARIABLE{};
// What the watchdogs ask of a client (master environment): (client, out inputs area client, out
// outputs area client) the two area clients through which it reads its inputs and writes its
// outputs; (client, out status, out events) its status word (bit 0x2: attached to the process
// image) and event word, clearing the event word and the status bits outside 0x7FFFE99F.
inline constexpr std::uint32_t TARN_PI_CLIENT_STATUS_ATTACHED = 0x2;
struct TARN_PI_AREA_CLIENT;
inline constexpr Service<0x130017, TARN_PI_CLIENT*, TARN_PI_AREA_CLIENT**, TARN_PI_AREA_CLIENT**>
    SVC_PI_CLIENT_GET_BUFFERS{};
inline constexpr Service<0x130018, TARN_PI_CLIENT*, std::uint32_t*, std::uint32_t*>
    SVC_PI_CLIENT_GET_STATUS{};
// Event (master environment): a client attached to the process image is being detached, before it
// leaves the image; the raiser does not use the result.
inline constexpr Service<0x130010, TARN_PI_CLIENT*> SVC_PI_CLIENT_EVT_DETACHING{};

// (client, executor class mask, sync queue, out request).
inline constexpr Service<0x130032, TARN_PI_CLIENT*, std::uint32_t, TARN_SYNC_QUEUE*,
                         TARN_ASYNC_REQUEST**>
    SVC_PI_CLIENT_CLOSE{};
