// The router's redundancy extension (module word 0x10011, serving services of the router): the
// drivers' role, the hardware sniffer that tells another master's frames apart, the filter of
// received frames by role and the takeover delay. Its rules stand here as functions of their
// inputs, so that they are tested case by case; router_redundancy.cpp applies them.
#pragma once

#include "core/env/env.h"

#include <cstdint>

struct TARN_FRAME_BUFFER;

inline constexpr std::uint32_t TARN_MODULE_ROUTER_REDUNDANCY = 0x10011;
// The takeover delay that is not set ("master.secondary.takeoverdelay" default).
inline constexpr std::uint32_t TARN_ROUTER_TAKEOVER_DELAY_UNSET = 0xFFFFFFFFu;
// Master status bit 29: the driver's hardware fast switch is armed.
inline constexpr std::uint32_t TARN_MASTERSTATUS_FAST_SWITCH = 0x20000000u;

namespace tarn::router {

// The effective takeover delay at the start of cyclic operation: the setting when it is set,
// else a tenth of the cycle time when that is known. The tenth is taken in 64 bits and kept
// below the unset value, so that a cycle of more than 429 ms does not wrap into a short delay.
constexpr std::uint32_t takeover_delay(std::uint32_t setting, std::uint64_t cycle_time)
{
    if (setting != TARN_ROUTER_TAKEOVER_DELAY_UNSET || cycle_time == 0) {
        return setting;
    }
    const std::uint64_t tenth = cycle_time / 10;
    return tenth >= TARN_ROUTER_TAKEOVER_DELAY_UNSET ? TARN_ROUTER_TAKEOVER_DELAY_UNSET - 1
                                                      : static_cast<std::uint32_t>(tenth);
}

// The status bits that the driver's answer to the role call sets under the mask of both role
// bits: 1 secondary (the fast switch is off then), 0 primary; any other answer (a driver that
// left it untouched) changes nothing.
struct RoleBits {
    bool change;
    std::uint32_t bits;
};
constexpr RoleBits role_bits(std::uint32_t answer)
{
    if (answer == 1) {
        return {true, 0x80000000u};
    }
    if (answer == 0) {
        return {true, 0};
    }
    return {false, 0};
}

// The sniffer's set-up word of control call 53.
constexpr std::uint32_t sniffer_setup_word(std::uint32_t irq_mask, std::uint32_t irq_request)
{
    return irq_mask << 16 | irq_request;
}

// Whether a frame came from another master: the IRQ word of its first datagram, masked, differs
// from the request the sniffer answers. With both settings at 0 no frame is. A frame too short to
// hold that word is none.
bool is_alien_frame(const TARN_FRAME_BUFFER* chain, std::uint32_t irq_mask,
                    std::uint32_t irq_request);

// What the filter does with a received frame in a role.
struct FilterOutcome {
    TARN_RESULT result;   // 0: consumed (dropped or a role note); 0x8036: the router goes on
    bool set_role;        // a role note changes the role bits ...
    std::uint32_t bits;   // ... to these, under the mask 0xA0000000
};
// flags: the first buffer's; first_byte: the frame's first data byte (a role note's new role);
// secondary: bit 31 of the master status.
FilterOutcome filter_outcome(std::uint32_t flags, std::uint8_t first_byte, bool secondary);

} // namespace tarn::router

// The extension's registration, called by the router's entry: the role services always, the rest
// once the modules have registered and only with master redundancy on.
TARN_RESULT router_redundancy_module_entry(TARN_ENV* env, void* module_context);
