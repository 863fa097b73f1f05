// Services of the trace module (module 0x38): the per-master trace that applications switch on
// and read line by line. Declared and implemented in master environments; the exports of
// tarn_trace.h call them under the master lock in the application's thread, where the trace's
// own sync queue runs.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_TRACELOG = 0x38;

// (mode) 1 starts the trace when it is off, 0 stops it when it is on, anything else does nothing;
// the start's or stop's result, else 0.
inline constexpr Service<0x380000, std::uint16_t> SVC_TRACELOG_SET_MODE{};
// (out mode) 1 while on, 0 while off; 0x8015 without out argument.
inline constexpr Service<0x380001, std::uint16_t*> SVC_TRACELOG_GET_MODE{};
// (count) events that may wait between two fetches; restarts a running trace. 0.
inline constexpr Service<0x380002, std::uint16_t> SVC_TRACELOG_SET_MAX_COUNT{};
inline constexpr Service<0x380003, std::uint16_t*> SVC_TRACELOG_GET_MAX_COUNT{};
// (levels, categories) which severities and categories are traced; restarts a running trace. 0.
inline constexpr Service<0x380004, std::uint16_t, std::uint16_t> SVC_TRACELOG_SET_CATEGORIES{};
inline constexpr Service<0x380005, std::uint16_t*, std::uint16_t*> SVC_TRACELOG_GET_CATEGORIES{};
// (out level, out category, buffer, size, out length) the next traced event as a text line
// (tracelog.h). 10 when a line was taken; 2 when nothing waits; 0x8045 while the trace is off.
inline constexpr Service<0x380006, std::uint16_t*, std::uint16_t*, char*, std::uint32_t,
                         std::uint32_t*>
    SVC_TRACELOG_GET_LAST_ERROR{};
// (two values) not served by this library: always 0x8004.
inline constexpr Service<0x380007, std::uint32_t, std::uint32_t> SVC_TRACELOG_ADD_MESSAGE{};
