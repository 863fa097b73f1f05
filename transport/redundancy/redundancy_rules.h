// The timing rules of master redundancy, as functions of their inputs alone: the secondary
// time-out drawn at every master start, the silence that lets a secondary take over or makes a
// primary step down, and what the periodic check does. The module applies them on the RT executor
// with the master's local time; its tests and the tables beside them use them with any numbers.
#pragma once

#include <cstdint>

namespace tarn::redundancy {

// Defaults of "master.secondary.timeoutbase" and "master.secondary.timeoutfactor", ns.
inline constexpr std::uint32_t kDefaultTimeoutBase = 50000000u;
inline constexpr std::uint32_t kDefaultTimeoutFactor = 5000000u;

// The secondary time-out: base + (draw mod factor), summed in 64 bits; a factor of 0 adds
// nothing. draw is the pseudo-random number 0..32767 of the start.
constexpr std::uint64_t secondary_timeout(std::uint32_t base, std::uint32_t factor,
                                          std::uint32_t draw)
{
    return std::uint64_t{base} + (factor == 0 ? 0u : draw % factor);
}

// Whether the time since last activity is longer than the time-out. An elapsed time exactly
// equal to it is not; the difference is taken unsigned, as the local time only runs forwards.
constexpr bool silence_exceeds(std::uint64_t now, std::uint64_t last_activity,
                               std::uint64_t timeout)
{
    return now - last_activity > timeout;
}

// The period of the check of a master that became primary through a change of role: half the
// time-out base.
constexpr std::uint64_t primary_check_period(std::uint32_t base)
{
    return std::uint64_t{base >> 1};
}

// What one periodic check does.
enum class TickAction : std::uint8_t {
    nothing,        // no channel or no status: nothing changes, the counters stay
    counters_only,  // the counters are cleared, nothing else
    takeover_check, // secondary without a frame since the last check: the takeover check runs
    step_down,      // primary, silent for longer than the time-out: becomes secondary
    keep_alive,     // primary that sent at most one frame: queues the keep-alive datagram
};

struct TickInputs {
    bool has_channels;    // the router answered a channel count above 0
    bool status_read;     // the master status word was read
    bool secondary;       // bit 31 of that word
    bool frame_received;  // an ordinary frame came since the last check
    std::uint32_t frames_sent;
    std::uint64_t now;
    std::uint64_t last_activity;
    std::uint64_t timeout; // the secondary time-out
    bool keep_alive_command; // the keep-alive command exists
    bool keep_alive_pending; // its previous transfer is still queued
};

constexpr TickAction tick_action(const TickInputs& in)
{
    if (!in.has_channels || !in.status_read) {
        return TickAction::nothing;
    }
    if (in.secondary) {
        return in.frame_received ? TickAction::counters_only : TickAction::takeover_check;
    }
    if (!in.frame_received && silence_exceeds(in.now, in.last_activity, in.timeout)) {
        return TickAction::step_down;
    }
    if (in.frames_sent <= 1 && in.keep_alive_command && !in.keep_alive_pending) {
        return TickAction::keep_alive;
    }
    return TickAction::counters_only;
}

} // namespace tarn::redundancy
