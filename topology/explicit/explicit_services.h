// Services of the explicit device identification (module 0x2A), as far as the bus scan and the
// adapter-order matching of the topology module call them: checks that a slave found at a bus
// place is the configured slave it is taken for, by values that the slave shows (its alias, its
// SII alias, the answer to an ID request).
//
// The module itself is still to come: until it is there no handler answers (0x8004), and the
// topology takes that as "no check could be made" (the scan goes on without it, the matching
// accepts its candidate). Both are served in the work executor's environment.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_EXPLICIT = 0x2A;

struct TARN_ASYNC_REQUEST;

// Methods of a check (the mask's bits): the ENI's identification commands, and the values of
// kinds 2, 4 and 8.
inline constexpr std::uint32_t TARN_EXPLICIT_METHOD_COMMANDS = 0x1;
inline constexpr std::uint32_t TARN_EXPLICIT_METHOD_KIND_2 = 0x2;
inline constexpr std::uint32_t TARN_EXPLICIT_METHOD_KIND_4 = 0x4;
inline constexpr std::uint32_t TARN_EXPLICIT_METHOD_KIND_8 = 0x8;

// (configuration index, adapter index, position on the adapter, out request, method mask): starts
// a check of that slave at that place; 0 with the request, which completes with 0 when the
// expected value was found and with an error when not. The caller takes the request's result and
// fires its completion.
inline constexpr Service<0x2A0000, std::uint16_t, std::uint32_t, std::uint16_t, TARN_ASYNC_REQUEST**,
                         std::uint32_t>
    SVC_EXPLICIT_CHECK{};
// (configuration index, adapter index, position on the adapter, out flag): the last check of that
// slave at that place in this scan: 1 found, 0 not found; 0x8002 when none was made there.
inline constexpr Service<0x2A0001, std::uint16_t, std::uint32_t, std::uint16_t, std::uint8_t*>
    SVC_EXPLICIT_GET_RESULT{};
