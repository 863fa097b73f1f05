// Services of the master-command module (module 0x4C): EtherCAT datagrams that the application
// builds itself, sent in frames of its choosing through the frame scheduler.
//
// Declared and implemented in every master environment. The exports of tarn_mastercommand.h call
// them in the caller's thread under the master lock; only SVC_MASTERCOMMAND_SEND blocks, and it
// leaves the master lock while its private queue waits for the frames. The completion task runs
// on the queue of the send, in the thread that runs that queue.
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_mastercommand.h"
#include "tarn/tarn_types.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_MASTERCOMMAND = 0x4C;

// (address, command type, data length, flags, out handle): 0x8015 for a null out; 0x8002 for a
// type above 13 or a length of 0 or above 1486; 0x8001 without memory.
inline constexpr Service<0x4C0000, std::uint32_t, std::uint8_t, std::uint16_t, std::uint32_t,
                         TARN_HANDLE*>
    SVC_MASTERCOMMAND_CREATE{};
// (handle): the look-up's error; 0x803F while the command's frame is on the way.
inline constexpr Service<0x4C0001, TARN_HANDLE> SVC_MASTERCOMMAND_DESTROY{};
// (handle, buffer or null, in/out length, selector): one part of one side (tarn_mastercommand.h).
inline constexpr Service<0x4C0002, TARN_HANDLE, void*, std::uint32_t*, std::uint32_t>
    SVC_MASTERCOMMAND_GET_DATA{};
// (handle, source, length, selector).
inline constexpr Service<0x4C0003, TARN_HANDLE, const void*, std::uint32_t, std::uint32_t>
    SVC_MASTERCOMMAND_SET_DATA{};
// (handles, count): 0 once every frame has returned (whatever its outcome).
inline constexpr Service<0x4C0004, const TARN_HANDLE*, std::uint16_t> SVC_MASTERCOMMAND_SEND{};
// (handle, out result): the outcome of the frame the command travelled in last.
inline constexpr Service<0x4C0005, TARN_HANDLE, TARN_RESULT*> SVC_MASTERCOMMAND_GET_RESULT{};
// Task on the queue of a send, argument: the first command of a finished frame.
inline constexpr TaskService<0x4C0006> SVC_MASTERCOMMAND_TRANSFER_DONE{};
// (handles, count, sync queue handle): 7 once the frames are queued.
inline constexpr Service<0x4C0007, const TARN_HANDLE*, std::uint16_t, TARN_HANDLE>
    SVC_MASTERCOMMAND_SEND_ASYNC{};
