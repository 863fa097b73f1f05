// Services of the data logger (module 0x17): every frame a master sends and every answer it gets,
// copied into slots of a caller's buffer on the RT executor, and the log file read back.
//
// Who calls what: the exports' services in the master environment, on the application's thread
// under the master lock; a start or stop posts one task to the RT executor, where the router's
// frame hooks log, and without a request out waits for it without time limit (the RT executor
// takes it at its next pass). The download reads a file; nothing else blocks.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_DATALOGGER = 0x17;

struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;

// Master: (buffer or null, in/out size) the log file's name.
inline constexpr Service<0x170000, char*, std::uint16_t*> SVC_DATALOGGER_GET_FILE_NAME{};
// Master: (buffer, size, counter stamps flag, queue, out request or null): with a request out 7
// and the request, which completes once RT logs; else waits.
inline constexpr Service<0x170001, void*, std::uint32_t, std::uint8_t, TARN_SYNC_QUEUE*,
                         TARN_ASYNC_REQUEST**>
    SVC_DATALOGGER_START_ASYNC{};
inline constexpr Service<0x170002, void*, std::uint32_t, std::uint8_t> SVC_DATALOGGER_START{};
// Master: (queue, out request or null) as the start.
inline constexpr Service<0x170003, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_DATALOGGER_STOP_ASYNC{};
inline constexpr Service<0x170004> SVC_DATALOGGER_STOP{};
// Master: (out byte) logging; 0x803F while a start or stop is under way.
inline constexpr Service<0x170005, std::uint8_t*> SVC_DATALOGGER_IS_STARTED{};
// Master: (buffer, in/out length, position, out end flag) a piece of the log file.
inline constexpr Service<0x170006, std::uint8_t*, std::uint32_t*, std::uint32_t, std::uint8_t*>
    SVC_DATALOGGER_DOWNLOAD{};
// RT, task (argument: the start's or stop's record): makes it effective.
inline constexpr TaskService<0x170007> SVC_DATALOGGER_APPLY{};
// Any environment, task of the start's or stop's request: its end on the master's side.
inline constexpr TaskService<0x170008> SVC_DATALOGGER_APPLIED{};
