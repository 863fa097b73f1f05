// Services of the CoE emergency module (module 0x31): every CoE emergency a slave sends is raised
// as an information event of the master (0x40310000 + the slave's station address), and the
// module, one client of the event handler among others, keeps the latest ones of every CoE slave
// of the configuration in a queue with their time stamps, which the application reads with
// TarnGetSlaveEmgMessagesCount and TarnGetSlaveNextEmgMessage (tarn/tarn_coe.h).
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_COE_EMERGENCY = 0x31;

// An emergency's event: code 0x40310000 + station address; p1 = error code << 16 | error register
// << 8 | data byte 4, p2 = data bytes 0-3 (little-endian), p3 = 0.
inline constexpr std::uint32_t TARN_EVT_COE_EMERGENCY = 0x40310000;
inline constexpr std::uint32_t TARN_EVT_COE_EMERGENCY_INIT_FAILED = 0x10310000;

// WORK (and every environment of the master): (station address, the 8 bytes after the CoE
// header: error code, error register, 5 data bytes): raises the emergency's event; always 0.
inline constexpr Service<0x310000, std::uint16_t, const std::uint8_t*> SVC_COE_EMERGENCY_RAISE{};
// Master, under the master lock: (slave index, out count) the messages of the slave whose time
// stamps are known: 0 with count >= 1, 2 with count 0; 0x800A for a slave without queue, 0x8015
// for a null count. Queues switched off: count 0, result 0.
inline constexpr Service<0x31000A, std::uint16_t, std::uint16_t*> SVC_COE_EMERGENCY_GET_COUNT{};
// Master, under the master lock: (slave index, remove, out error code, data (8 bytes) or null, out
// time stamp in ns of the master's local time): the oldest ready message, taken out of the queue
// when remove is set; 2 when none is ready (outputs zero); 0x800A, 0x8015 as above. Queues
// switched off: 2 without output.
inline constexpr Service<0x31000B, std::uint16_t, std::uint8_t, std::uint16_t*, std::uint8_t*,
                         std::uint64_t*>
    SVC_COE_EMERGENCY_GET_NEXT{};

// Task services of the module.
// SYNQ: the event client's delivery task (argument: the delivery record, the event first).
inline constexpr TaskService<0x310002> SVC_COE_EMERGENCY_ON_EVENT{};
// SYNQ: the client's set-up, its detach and the check after either.
inline constexpr TaskService<0x310001> SVC_COE_EMERGENCY_CLIENT_INIT{};
inline constexpr TaskService<0x310003> SVC_COE_EMERGENCY_CLIENT_DETACH{};
inline constexpr TaskService<0x310004> SVC_COE_EMERGENCY_CLIENT_CHECK{};
// Master: the bodies of the configuration load (the client's set-up) and of the unload and the
// shutdown (its detach), run behind the step chain's request.
inline constexpr TaskService<0x31000C> SVC_COE_EMERGENCY_CONFIG_LOAD_JOB{};
inline constexpr TaskService<0x31000E> SVC_COE_EMERGENCY_CONFIG_UNLOAD_JOB{};
// RT: a message's time stamp, the master's local time when it was queued.
inline constexpr TaskService<0x31000F> SVC_COE_EMERGENCY_TIME_DONE{};
