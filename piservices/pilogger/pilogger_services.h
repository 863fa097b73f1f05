// Services of the process-image logger (module 0x24): samples of chosen bit ranges of the process
// image, kept in a ring and handed to the application in batches. A logger is a reading
// process-image client with custom mapping (process/delivery) that lives on the SYNQ executor:
// the application maps the ranges it wants into the client's image, chooses what makes a
// delivery (event filters, writes of image bits, or each flush), attaches, and fetches the
// samples with flushes; every delivery of the client is one sample.
//
// The services run in the master environment under the master lock (the exports of
// tarn/tarn_pilogger.h); each takes the logger first and answers 0x8015 for none and 0x8002 for
// one that is not this master's. The operations (map custom, attach event, write-event offset,
// attach, detach, flush) run in order on the SYNQ executor: with a sync queue of the caller's the
// service answers 7 and the caller runs that queue, which completes them; without one it runs the
// logger's own queue until the operation has completed and answers its result.
//
// State bits: 0x8 idle (created, or detached), 0x1 attach in progress, 0x2 attached, 0x4 detach
// in progress, 0x10 maps pending, 0x20 a map finished, 0x40 a map failed, 0x80 mapped, 0x1000 a
// flush finished; a status read clears 0x1000, 0x40 and 0x20 and the last result.
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_types.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_PILOGGER = 0x24;

struct TARN_PI_LOGGER;
struct TARN_SYNC_QUEUE;

inline constexpr std::uint32_t TARN_PI_LOGGER_IDLE = 0x8;
inline constexpr std::uint32_t TARN_PI_LOGGER_ATTACHING = 0x1;
inline constexpr std::uint32_t TARN_PI_LOGGER_ATTACHED = 0x2;
inline constexpr std::uint32_t TARN_PI_LOGGER_DETACHING = 0x4;
inline constexpr std::uint32_t TARN_PI_LOGGER_MAPS_PENDING = 0x10;
inline constexpr std::uint32_t TARN_PI_LOGGER_MAP_DONE = 0x20;
inline constexpr std::uint32_t TARN_PI_LOGGER_MAP_FAILED = 0x40;
inline constexpr std::uint32_t TARN_PI_LOGGER_MAPPED = 0x80;
inline constexpr std::uint32_t TARN_PI_LOGGER_FLUSHED = 0x1000;

// Defaults of "tarnpilogger.inputpoolsize" (the client's delivery records) and
// "tarnpilogger.outputpoolsize" (the ring's samples).
inline constexpr std::uint32_t TARN_PI_LOGGER_DEFAULT_INPUT_POOL = 16;
inline constexpr std::uint32_t TARN_PI_LOGGER_DEFAULT_OUTPUT_POOL = 0x4000;

// (client flags, caller's queue or none, out logger): 0x8015 for no out; 0x8002 with the writer
// flag.
inline constexpr Service<0x240000, std::uint32_t, TARN_SYNC_QUEUE*, TARN_PI_LOGGER**>
    SVC_PI_LOGGER_CREATE{};
// (logger): 0x803F unless idle; with operations under way it goes once they have completed.
inline constexpr Service<0x240001, TARN_PI_LOGGER*> SVC_PI_LOGGER_DESTROY{};
// (logger, records): for the client's next creation; 0x8045 unless attached or idle, or while
// maps are pending or a map is reported; 0x8002 for 0.
inline constexpr Service<0x240002, TARN_PI_LOGGER*, std::uint32_t>
    SVC_PI_LOGGER_SET_INPUT_POOL_SIZE{};
// (logger, bit offset, bit size, image bit offset, area flags 4 or 8): 0x803F while attaching or
// attached; 0x8002 when the two offsets differ in their low three bits or for other area flags.
inline constexpr Service<0x240003, TARN_PI_LOGGER*, std::uint32_t, std::uint32_t, std::uint32_t,
                         std::uint32_t>
    SVC_PI_LOGGER_MAP_CUSTOM{};
// (logger, event code, mask): an event filter; 0x803F while attaching or attached.
inline constexpr Service<0x240004, TARN_PI_LOGGER*, std::uint32_t, std::uint32_t>
    SVC_PI_LOGGER_ATTACH_EVENT{};
// (logger, area flags, bit offset): each write of that image bit makes a sample; 0x803F while
// attaching or attached.
inline constexpr Service<0x240005, TARN_PI_LOGGER*, std::uint32_t, std::uint32_t>
    SVC_PI_LOGGER_SET_WRITE_EVENT_OFFSET{};
// (logger, out bytes of one sample): 0x8015 for no out; 0x803F while maps are pending.
inline constexpr Service<0x240006, TARN_PI_LOGGER*, std::uint32_t*>
    SVC_PI_LOGGER_GET_DELIVERY_BUFFER_SIZE{};
// (logger, samples): the ring's capacity from the next attach; 0x8045 while attaching or
// attached; 0x8002 for 0.
inline constexpr Service<0x240007, TARN_PI_LOGGER*, std::uint32_t>
    SVC_PI_LOGGER_SET_OUTPUT_POOL_SIZE{};
// (logger): 0x803F while attaching or attached; 0x8027 (its result) before a map has completed.
inline constexpr Service<0x240008, TARN_PI_LOGGER*> SVC_PI_LOGGER_ATTACH{};
// (logger): 0x8041 while detaching or idle.
inline constexpr Service<0x240009, TARN_PI_LOGGER*> SVC_PI_LOGGER_DETACH{};
// (logger, last-value buffer or none, its size, buffer or none, its size, out bytes written):
// 0x8045 unless attaching or attached, or while detaching or idle; 0x8002 for a buffer without
// the out.
inline constexpr Service<0x24000A, TARN_PI_LOGGER*, void*, std::uint32_t, void*, std::uint32_t,
                         std::uint32_t*>
    SVC_PI_LOGGER_FLUSH_DATA{};
// (logger, out state, out last result): 0x8015 for a missing out.
inline constexpr Service<0x24000C, TARN_PI_LOGGER*, std::uint32_t*, TARN_RESULT*>
    SVC_PI_LOGGER_GET_STATUS{};

// Task services: an operation's completion (in the thread that runs the logger's queue), an
// operation queued on the worker, the client's notification and one delivery (SYNQ).
inline constexpr TaskService<0x24000D> SVC_PI_LOGGER_FIRE_COMPLETION{};
inline constexpr TaskService<0x24000E> SVC_PI_LOGGER_RUN_OPERATION{};
inline constexpr TaskService<0x24000F> SVC_PI_LOGGER_ON_CLIENT_NOTIFY{};
inline constexpr TaskService<0x240010> SVC_PI_LOGGER_ON_DELIVERY{};
// A freed logger's worker goes on SYNQ.
inline constexpr TaskService<0x240011> SVC_PI_LOGGER_FREE_WORKER{};
