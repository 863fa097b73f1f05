// The rules of a secondary master's synchronisation window, as functions of their inputs: the AL
// Control byte of a captured state write, where a captured command's data lies in the frame
// image, the send-time correction that locks this master's timing to the primary's frames with
// the takeover delay as offset, and when the hardware fast switch is armed and disarmed. The
// secondary's part of the update applies them on the RT executor to what the message pools
// captured; they take nothing but numbers and bytes, so their tables test them.
#pragma once

#include <cstdint>

namespace tarn::syncwindow {

// Register of AL Control.
inline constexpr std::uint16_t kAlControlRegister = 0x0120;

// The AL Control byte of a captured write whose datagram header gives the register offset and
// whose payload has length bytes: the byte at 0x0120 - offset, when the payload holds it. A write
// that begins above 0x0120 or ends below it holds no AL Control byte.
constexpr bool al_control_byte(std::uint16_t offset, const std::uint8_t* payload,
                               std::uint32_t length, std::uint8_t* byte)
{
    if (payload == nullptr || offset > kAlControlRegister) {
        return false;
    }
    const std::uint32_t index = std::uint32_t{kAlControlRegister} - offset;
    if (index >= length) {
        return false;
    }
    *byte = payload[index];
    return true;
}

// Where a frame's first command's data lies in its image (Ethernet header 14, EtherCAT header
// 2, datagram header 10), and the next command's after one of length bytes (its 2-byte working
// counter and the next 10-byte header between).
inline constexpr std::uint32_t kFirstDataOffset = 26;
constexpr std::uint32_t next_data_offset(std::uint32_t offset, std::uint32_t length)
{
    return offset + length + 12;
}

// The correction of this master's next send time: the distance of the primary's frame (its
// capture time) from this master's last transmit stamp, brought into the half cycle before the
// stamp, plus the takeover delay, negated. It is 0 when the stamp lies delay ns after the
// primary's frame. A distance below minus half a cycle is not corrected. The stamps come from the
// drivers and may be anything: the sums wrap around in 64 bits instead of overflowing.
constexpr std::int64_t send_correction(std::uint64_t capture, std::uint64_t sent,
                                       std::uint64_t cycle, std::uint32_t delay)
{
    std::uint64_t diff = capture - sent;
    if (static_cast<std::int64_t>(diff) > static_cast<std::int64_t>(cycle) / 2) {
        diff -= cycle;
    }
    return static_cast<std::int64_t>(0 - (diff + delay));
}

// The largest timing error that counts as locked: the setting, or half the takeover delay when
// the setting is 0.
constexpr std::uint64_t window_of(std::uint32_t setting, std::uint32_t delay)
{
    return setting != 0 ? setting : delay / 2;
}

// The size of a correction, without overflow for the most negative one.
constexpr std::uint64_t error_of(std::int64_t correction)
{
    const auto bits = static_cast<std::uint64_t>(correction);
    return correction < 0 ? ~bits + 1 : bits;
}

// The fast-switch time-out handed to the driver when the lock has held: twice the delay, in 64
// bits.
constexpr std::uint64_t fast_switch_timeout(std::uint32_t delay)
{
    return std::uint64_t{delay} * 2;
}

// Frames in the window after which the fast switch is armed.
inline constexpr std::uint32_t kLockedFramesToArm = 10;

// An arm that the driver refused is tried again only after this many further locked frames, a
// wait that doubles with every further refusal up to the longest.
inline constexpr std::uint32_t kFirstArmRetryWait = 16;
inline constexpr std::uint32_t kLongestArmRetryWait = 1024;

enum class FastSwitchCall : std::uint8_t {
    none,
    arm,    // hand fast_switch_timeout(delay) to the driver
    disarm, // hand it 0
};

// The lock of one master: whether the fast switch is armed, whether cyclic operation stopped and
// whether the primary addressed AL Control by position, with the in-window count of each cyclic
// kept by the caller. Each event answers the call to make; the caller makes it and reports with
// confirm() whether it succeeded, and only then does the state change. A refused arm waits
// retry_wait locked frames before the next one; the wait is cleared by an arm that succeeds, a
// change of role and cyclic start or stop.
struct SyncLock {
    bool armed = false;
    bool stopped = false;
    bool suspended = false;
    std::uint32_t retry_wait = 0;    // locked frames still to pass before the next arm
    std::uint32_t retry_backoff = 0; // the wait that the last refusal set; 0: none refused

    // A frame of a cyclic whose in-window count is *count, with its correction and window.
    FastSwitchCall on_frame(std::uint32_t* count, std::int64_t correction, std::uint64_t window)
    {
        if (stopped || suspended) {
            return FastSwitchCall::none;
        }
        const bool locked = error_of(correction) <= window;
        if (armed) {
            return locked ? FastSwitchCall::none : FastSwitchCall::disarm;
        }
        if (!locked) {
            return FastSwitchCall::none; // the count is kept
        }
        *count += 1;
        if (*count < kLockedFramesToArm) {
            return FastSwitchCall::none;
        }
        if (retry_wait != 0) {
            --retry_wait;
            return FastSwitchCall::none;
        }
        return FastSwitchCall::arm;
    }
    // The primary wrote AL Control by position (suspend) or by station address (resume).
    FastSwitchCall on_state_write(bool by_position)
    {
        if (!by_position) {
            suspended = false;
            return FastSwitchCall::none;
        }
        suspended = true;
        return armed ? FastSwitchCall::disarm : FastSwitchCall::none;
    }
    // Cyclic operation stopped, or started again, which clears every cyclic's in-window count
    // (counts, cyclics of them).
    FastSwitchCall on_cyclic(bool stop, std::uint32_t* counts, std::uint32_t cyclics)
    {
        stopped = stop;
        forget_refusal();
        if (stop) {
            return armed ? FastSwitchCall::disarm : FastSwitchCall::none;
        }
        suspended = false;
        for (std::uint32_t i = 0; i < cyclics; ++i) {
            counts[i] = 0;
        }
        return FastSwitchCall::none;
    }
    // Bit 31 of the master status changed: a change of role always disarms.
    FastSwitchCall on_role_change()
    {
        forget_refusal();
        return armed ? FastSwitchCall::disarm : FastSwitchCall::none;
    }
    // The call was made; counts are the in-window counts of every cyclic (count of them), count
    // of the cyclic whose frame armed it.
    void confirm(FastSwitchCall call, bool succeeded, std::uint32_t* counts, std::uint32_t cyclics,
                 std::uint32_t* count)
    {
        if (call == FastSwitchCall::none) {
            return;
        }
        if (!succeeded) {
            if (call == FastSwitchCall::arm) { // tried again after the wait
                retry_backoff = retry_backoff == 0 ? kFirstArmRetryWait
                                : retry_backoff >= kLongestArmRetryWait / 2
                                    ? kLongestArmRetryWait
                                    : retry_backoff * 2;
                retry_wait = retry_backoff;
            }
            return; // a failed disarm keeps the counts
        }
        if (call == FastSwitchCall::arm) {
            armed = true;
            forget_refusal();
            if (count != nullptr) {
                *count = 0;
            }
            return;
        }
        armed = false;
        for (std::uint32_t i = 0; i < cyclics; ++i) {
            counts[i] = 0;
        }
    }
    void forget_refusal()
    {
        retry_wait = 0;
        retry_backoff = 0;
    }
};

} // namespace tarn::syncwindow
