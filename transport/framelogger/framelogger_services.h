// Services of the frame logger (module 0x18): a ring of records, one per command-list transfer,
// with the time stamps of its stages from dispatch to completion.
//
// Where they live and who calls them:
// - master environment (the thread that holds the master): switching the log on and off, asking
//   whether it is on and reading finished records. Switching and reading post one task to the RT
//   executor; without a request out they wait for it without time limit.
// - RT executor environment (the RT executor thread): the stage hooks that the frame scheduler and
//   the router call for a transfer, and the copy of finished records. None of them blocks; while
//   the log is off they return at once. Every hook answers 0 (dispatch of a transfer already open
//   answers 2); the callers ignore the answer.
// - any environment: the two tasks that end a switch or a read.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_FRAMELOGGER = 0x18;

struct TARN_TRANSFER;
struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;

// Master: (enable byte, flags, capacity, in/out log id, sync queue, out request or null). Switching
// on writes the new log's id; switching off checks it unless flags bit 0 is set.
inline constexpr Service<0x180000, std::uint8_t, std::uint16_t, std::uint32_t, std::uint32_t*,
                         TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_FRAMELOGGER_SWITCH{};
// Master: as SVC_FRAMELOGGER_SWITCH, waiting for the switch.
inline constexpr Service<0x180001, std::uint8_t, std::uint16_t, std::uint32_t, std::uint32_t*>
    SVC_FRAMELOGGER_ENABLE{};
// Master: (out byte) whether logging is on; 0x803F while a switch or read is under way.
inline constexpr Service<0x180003, std::uint8_t*> SVC_FRAMELOGGER_IS_ENABLED{};
// Master: (maximum, out count, buffer of maximum records, sync queue, out request or null).
inline constexpr Service<0x180004, std::uint32_t, std::uint32_t*, std::uint8_t*, TARN_SYNC_QUEUE*,
                         TARN_ASYNC_REQUEST**>
    SVC_FRAMELOGGER_READ{};
// Master: as SVC_FRAMELOGGER_READ, waiting for the copy: 0 with records, 2 when none was ready, 9
// when the oldest transfer has not finished.
inline constexpr Service<0x180005, std::uint32_t, std::uint32_t*, std::uint8_t*>
    SVC_FRAMELOGGER_GET_LAST_FRAMES{};
// RT, task: copies finished records for a read.
inline constexpr TaskService<0x180007> SVC_FRAMELOGGER_COPY_RECORDS{};
// Any environment, task: applies a switch (first in RT, then in the master).
inline constexpr TaskService<0x180008> SVC_FRAMELOGGER_APPLY_SWITCH{};
// Any environment, task: a read has ended.
inline constexpr TaskService<0x180009> SVC_FRAMELOGGER_READ_DONE{};

// RT stage hooks, (transfer, ...).
inline constexpr Service<0x18000A, TARN_TRANSFER*> SVC_FRAMELOGGER_ON_SENT{};
inline constexpr Service<0x18000B, TARN_TRANSFER*> SVC_FRAMELOGGER_ON_DISPATCH{};
// (transfer, size of its command or command list)
inline constexpr Service<0x18000C, TARN_TRANSFER*, std::uint32_t> SVC_FRAMELOGGER_ON_TRANSMIT{};
// (transfer, channel index, the channel's result)
inline constexpr Service<0x18000D, TARN_TRANSFER*, std::uint32_t, TARN_RESULT>
    SVC_FRAMELOGGER_ON_TRANSMITTED{};
// (transfer, size received, channel index)
inline constexpr Service<0x18000E, TARN_TRANSFER*, std::uint32_t, std::uint32_t>
    SVC_FRAMELOGGER_ON_RECEIVED{};
inline constexpr Service<0x18000F, TARN_TRANSFER*> SVC_FRAMELOGGER_ON_ANSWER_COPIED{};
inline constexpr Service<0x180010, TARN_TRANSFER*> SVC_FRAMELOGGER_ON_TRANSFER_DONE{};
