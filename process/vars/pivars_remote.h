// The request handlers of the process-image variables for remote clients of the IO-device server
// (pivars_remote.cpp), and the readers of their requests' values.
#pragma once

#include "core/env/env.h"

#include <cstdint>

// Records the remote handlers and the hook that gives them their state; called by the module
// entry after the module's own services.
TARN_RESULT pivars_remote_record(TARN_ENV* env);

// The request's values, which come from a peer, checked within the first capacity bytes: exactly
// `count` u32 values, value i no more than bounds[i]. 0x8002 for a malformed message, a missing,
// extra or other-sized value, or one beyond its bound.
TARN_RESULT pivars_remote_read_values(const std::uint8_t* request, std::uint32_t capacity,
                                      const std::uint32_t* bounds, std::uint32_t count,
                                      std::uint32_t* values);
// A request whose one value is a variable name: its bytes, one terminator at its end optional,
// none inside (0x8002), at most TARN_PI_VARIABLE_NAME_MAX characters (0x8027). name receives the
// text with its terminator and holds TARN_PI_VARIABLE_NAME_MAX + 1 bytes.
TARN_RESULT pivars_remote_read_name(const std::uint8_t* request, std::uint32_t capacity,
                                    char* name);
