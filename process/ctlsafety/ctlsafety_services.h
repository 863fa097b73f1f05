// Services of the control-safety module (module 0x2F): one 32-bit word in the process image, the
// variable "Master.Control.SafetyStatus" (UDINT, bit k of the word in bit k of the variable), whose
// bits tell the application how the master's state transitions are set. Other modules set and clear
// bits; the module keeps the word, writes it into the image on every change and owns the
// variable's block and the writer through which it writes.
//
// Who calls what. Set and clear are served in the master environment: with an out request they
// answer 7 and the write completes on the RT executor; without one they block the calling thread,
// running the given sync queue (or the request's own) until it has, so they must not be called on
// an executor thread then. A second change while a write is in flight gets 0x803F.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_CTLSAFETY = 0x2F;

struct TARN_SYNC_QUEUE;
struct TARN_ASYNC_REQUEST;

inline constexpr const char* TARN_CTLSAFETY_VARIABLE = "Master.Control.SafetyStatus";

// The bits of the word, as the transition module sets them from its settings at every
// configuration load.
inline constexpr std::uint32_t TARN_SAFETY_TRANSITION_ATTEMPTS = 0x01;   // attempts not 1
inline constexpr std::uint32_t TARN_SAFETY_NO_SLAVE_FOLLOW_STATE = 0x02; // follow state off
inline constexpr std::uint32_t TARN_SAFETY_NO_GROUP_TRANSFER = 0x04;     // group transfer off
inline constexpr std::uint32_t TARN_SAFETY_NO_GROUP_WAIT = 0x08;         // group wait off
inline constexpr std::uint32_t TARN_SAFETY_COMMON_LOCK = 0x10;           // common lock on

// Master: (bits, sync queue or null, out request or null) ORs the bits into the word / removes
// them, and writes the word into the image. 0x8015 while no configuration has the variable bound
// (none loaded, or its load failed), 0x8002 for a variable of 0 bits, 0x803F while a write is in
// flight; else the write's result, or 7 with the out request (its completion releases it).
inline constexpr Service<0x2F0000, std::uint32_t, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_CTLSAFETY_SET_STATUS{};
inline constexpr Service<0x2F0001, std::uint32_t, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**>
    SVC_CTLSAFETY_CLEAR_STATUS{};

// The module's own tasks: the configuration load's drive (master), the write (RT), the release's
// drive (master) and the fence (RT) that the release posts behind a write still in flight.
inline constexpr TaskService<0x2F0002> SVC_CTLSAFETY_TASK_LOAD{};
inline constexpr TaskService<0x2F0005> SVC_CTLSAFETY_TASK_WRITE{};
inline constexpr TaskService<0x2F0006> SVC_CTLSAFETY_TASK_RELEASE{};
inline constexpr TaskService<0x2F0007> SVC_CTLSAFETY_TASK_FENCE{};
