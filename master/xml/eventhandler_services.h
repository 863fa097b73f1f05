// The two services of the event handler (module 6) that the XML parser module uses.
//
// The event handler declares and serves them; until its own header exists their descriptors live
// here, and that header takes them over unchanged. While nobody serves SVC_EVENTHANDLER_RAISE a
// raise answers 0x8004, which the raising code ignores: an event is a report, never a condition
// of the work that raises it.
#pragma once

#include "core/env/env.h"

#include <cstdint>

// An event: its code (severity bits 28-31, cacheable bit 27, module number in bits 16-26,
// message index in bits 0-15) and three parameters.
struct TARN_EVENT {
    std::uint32_t code;
    std::uint32_t p1;
    std::uint32_t p2;
    std::uint32_t p3;
};

// (code, p1, p2, p3): raises an event in the calling environment (master and executor
// environments); 0 or 0x8002 for code 0. Called on the thread that runs the environment.
inline constexpr Service<0x60005, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>
    SVC_EVENTHANDLER_RAISE{};

// (event, buffer, size, out length): hook chain of message texts, declared in the root and master
// environments. Each module formats only its own codes, writes at most size characters and sets
// the length; it leaves both alone for any other code. Every handler returns 0.
inline constexpr Service<0x60015, const TARN_EVENT*, char*, std::uint32_t, std::uint32_t*>
    SVC_EVENTHANDLER_FORMAT_MESSAGE{};
