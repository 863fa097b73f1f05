// Trace module (module 0x38): a pull-style view of a master's events. An application switches the
// trace on, chooses severity levels and categories, and fetches the traced events one at a time as
// text lines.
//
// The trace is an event-handler client on a sync queue of its own, created at each start with the
// maximum count + 100 entries; fetching a line runs that queue in the caller's thread until the
// client's next delivery has happened, then formats the client's last event. More than the
// maximum count of events between two fetches: the surplus is lost.
//
// Levels: 1 trace and information, 2 warning, 4 error. Categories: the TARN_TRACE_CATEGORY bits,
// each module number belonging to one category.
//
// A line: "[00000000][<letter>][<time high><time low>]<category>: <message text>", the time the
// local wall-clock time in nanoseconds as two 8-digit hexadecimal halves.
#pragma once

#include "core/env/env.h"
#include "master/trace/tracelog_services.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::uint16_t TARN_TRACE_DEFAULT_MAX_COUNT = 128;
inline constexpr std::uint16_t TARN_TRACE_DEFAULT_LEVELS = 4;
inline constexpr std::uint16_t TARN_TRACE_DEFAULT_CATEGORIES = 0xFFFF;

// The category bit (one of 0x0001 to 0x2000) of a module number.
std::uint16_t tracelog_module_category(std::uint32_t module);
// The name of a category bit; "General" for any other value.
const char* tracelog_category_name(std::uint16_t category);
// The level of an event code from its severity bits: 4 error, 2 warning, 1 information or trace,
// 0 for any combination.
std::uint16_t tracelog_event_level(std::uint32_t code);
// "T", "W", "E" for the levels 1, 2, 4; "" for any other.
const char* tracelog_level_letter(std::uint16_t level);
// The severity nibble of the filters for a levels mask: 1 for level 4, 2 for level 2, 0xC for 1.
std::uint32_t tracelog_severity_nibble(std::uint16_t levels);
// The prefix of a line for an event of that level and category at that time, at most size
// characters with the NUL; like snprintf, the prefix's full length.
int tracelog_format_prefix(char* buffer, std::size_t size, std::uint16_t level,
                           std::uint16_t category, std::uint64_t time_ns);

TARN_RESULT tracelog_module_entry(TARN_ENV* env, void* module_context);
