// Services of the trace module (module 0x38): the per-master trace that applications switch on
// and read line by line, and the feed that raises the library's log lines as events. Declared and
// implemented in master environments unless said; the exports of tarn_trace.h call them under the
// master lock in the application's thread, where the trace's own sync queue runs.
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

// The log feed. While a master has at least one taker, every line of the library's log sink is
// raised as an event of this module in the master's SYS executor environment (codes below), so
// that it reaches the master's event clients, the trace and the event trace file among them.
// (none): one taker more; the first one starts the feed. 0, or 0x8001 when no more masters can be
// fed at once. Any thread that works on the master.
inline constexpr Service<0x380008> SVC_TRACELOG_FEED_ACQUIRE{};
// (none): one taker less; the last one stops the feed. 0. Any thread that works on the master.
inline constexpr Service<0x380009> SVC_TRACELOG_FEED_RELEASE{};
// Task on the master's SYS executor (argument: the master's feed): raises the lines logged since
// its last pass. Posted by the log sink's writer, on whatever thread logged, without waiting.
inline constexpr TaskService<0x38000A> SVC_TRACELOG_FEED_PUMP{};

// Events of the feed: one line of the log, its level as the severity (error, warning,
// information, trace for debug). p1 the line's number, p2 its level (core/log), p3 its length.
// The text is kept for the last lines only: a line formatted after many more were logged says so.
inline constexpr std::uint32_t TARN_TRACELOG_EVENT_LOG_LINE = 0x00380001u;
