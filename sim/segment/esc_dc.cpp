// The ESC's distributed clock: the local clock with its drift, the system time, the drift
// filter that follows received system times, and the SYNC0/SYNC1 pulse units.
#include "sim/segment/esc.h"

#include <algorithm>
#include <cmath>

namespace tarn::sim {

namespace {

// Drift filter of the local clock: proportional and integral gains per received system time,
// and the largest rate change the clock adjustment can make (one nanosecond in about 1.27 us).
constexpr double DC_GAIN_P = 0.1;
constexpr double DC_GAIN_I = 0.01;
constexpr double DC_MAX_CORRECTION = 0.0008;

} // namespace

// ---- distributed clock ------------------------------------------------------------------------

long double Esc::local_time(std::uint64_t global_ns) const
{
    const long double elapsed =
        static_cast<long double>(static_cast<std::int64_t>(global_ns - clock_base_global_));
    const long double rate = 1.0L + static_cast<long double>(desc_.dc_drift_ppm) * 1e-6L +
                             static_cast<long double>(clock_correction_);
    return clock_base_local_ + elapsed * rate;
}

void Esc::dc_advance(std::uint64_t global_ns)
{
    clock_base_local_ = local_time(global_ns);
    clock_base_global_ = global_ns;
}

std::uint64_t Esc::dc_system_time_at_epu() const
{
    const auto local = static_cast<std::uint64_t>(std::llround(local_time(epu_time_)));
    std::uint64_t system_time = local + read64(REG_DC_SYSTEM_TIME_OFFSET);
    if (!desc_.esc.dc_64bit) {
        system_time &= 0xFFFFFFFF;
    }
    return system_time;
}

void Esc::set_clock_origin(std::uint64_t global_ns)
{
    clock_base_global_ = global_ns;
    clock_base_local_ = static_cast<long double>(desc_.dc_start_offset_ns);
    epu_time_ = global_ns;
}

std::uint64_t Esc::dc_mask(std::uint64_t value) const
{
    return desc_.esc.dc_64bit ? value : (value & 0xFFFFFFFF);
}

std::int64_t Esc::dc_distance(std::uint64_t a, std::uint64_t b) const
{
    if (desc_.esc.dc_64bit) {
        return static_cast<std::int64_t>(a - b);
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a - b));
}

// ---- SYNC0 / SYNC1 ----------------------------------------------------------------------------
//
// The cyclic unit starts when the master sets 0x0981 bit 0 with a start time (0x0990) still
// ahead of the system time; a start time already past starts nothing. SYNC0 pulses at the start
// time and every SYNC0 cycle time after it (cycle time 0: one pulse). SYNC1 follows SYNC0: with
// a SYNC1 cycle time shorter than SYNC0's it pulses that long after each SYNC0 pulse, otherwise
// with the first SYNC0 pulse after the SYNC1 cycle time has passed, and so on in that rhythm.
// While running, 0x0990 and 0x0998 read the system time of the next pulse. The status bits
// (0x098E, 0x098F): with a pulse length (0x0982, in 10 ns) they show the pulse while it lasts;
// with length 0 (acknowledge mode) a pulse sets them until they are read.

void Esc::sync_activate()
{
    const std::uint8_t activation = mem_[REG_DC_ACTIVATION];
    const std::uint64_t now = dc_system_time_at_epu();
    mem_[REG_DC_ACTIVATION_STATUS] = 0;
    if (dc_distance(sync_start_, now) <= 0) {
        if ((activation & 0x20) != 0) {
            mem_[REG_DC_ACTIVATION_STATUS] = 0x04; // plausibility check: start time not ahead
        }
        return;
    }
    const std::uint64_t cycle0 = read32(REG_DC_SYNC0_CYCLE);
    const std::uint64_t cycle1 = read32(REG_DC_SYNC1_CYCLE);
    sync_running_ = true;
    sync0_next_ = sync_start_;
    sync0_single_done_ = false;
    sync1_single_done_ = false;
    if (cycle0 == 0) {
        sync1_next_ = dc_mask(sync_start_ + cycle1);
        sync1_period_ = 0;
    } else if (cycle1 < cycle0) {
        sync1_next_ = dc_mask(sync_start_ + cycle1);
        sync1_period_ = cycle0;
    } else {
        const std::uint64_t pulses = (cycle1 + cycle0 - 1) / cycle0;
        sync1_next_ = dc_mask(sync_start_ + pulses * cycle0);
        sync1_period_ = pulses * cycle0;
    }
    sync_pulsed_ = {};
    write64(REG_DC_SYNC0_START, sync0_next_);
    write64(REG_DC_SYNC1_NEXT, sync1_next_);
    mem_[REG_DC_ACTIVATION_STATUS] = static_cast<std::uint8_t>((activation >> 1) & 0x03);
}

void Esc::sync_deactivate()
{
    sync_running_ = false;
    mem_[REG_DC_ACTIVATION_STATUS] = 0;
    mem_[REG_DC_SYNC0_STATUS] = 0;
    mem_[REG_DC_SYNC1_STATUS] = 0;
}

void Esc::sync_advance(std::uint64_t system_time)
{
    if (!sync_running_) {
        return;
    }
    const std::uint8_t activation = mem_[REG_DC_ACTIVATION];
    const std::uint64_t pulse_ns = std::uint64_t{read16(REG_DC_SYNC_PULSE_LENGTH)} * 10;
    const std::uint64_t cycle0 = read32(REG_DC_SYNC0_CYCLE);
    struct Unit {
        std::uint64_t& next;
        std::uint64_t period;
        bool& single_done;
        std::uint16_t status;
        std::uint16_t next_register;
        bool generated;
    };
    Unit units[2] = {
        {sync0_next_, cycle0, sync0_single_done_, REG_DC_SYNC0_STATUS, REG_DC_SYNC0_START,
         (activation & 0x02) != 0},
        {sync1_next_, sync1_period_, sync1_single_done_, REG_DC_SYNC1_STATUS, REG_DC_SYNC1_NEXT,
         (activation & 0x04) != 0},
    };
    for (std::size_t i = 0; i < 2; ++i) {
        Unit& unit = units[i];
        const std::int64_t since = dc_distance(system_time, unit.next);
        if (!unit.single_done && since >= 0) {
            // One or more pulses since the last look: the last of them is the one that counts.
            const std::uint64_t missed =
                unit.period == 0 ? 0 : static_cast<std::uint64_t>(since) / unit.period;
            const std::uint64_t last = dc_mask(unit.next + missed * unit.period);
            sync_last_pulse_[i] = last;
            sync_pulsed_[i] = unit.generated;
            if (unit.period == 0) {
                unit.single_done = true;
            } else {
                unit.next = dc_mask(last + unit.period);
            }
            if (unit.generated && pulse_ns == 0) {
                mem_[unit.status] |= 0x01;
            }
        }
        if (pulse_ns != 0) {
            const bool within =
                sync_pulsed_[i] && dc_distance(system_time, sync_last_pulse_[i]) >= 0 &&
                static_cast<std::uint64_t>(dc_distance(system_time, sync_last_pulse_[i])) <
                    pulse_ns;
            mem_[unit.status] = within ? 0x01 : 0x00;
        }
        write64(unit.next_register, unit.next);
    }
}

void Esc::sync_status_read(std::uint32_t first, std::uint32_t last)
{
    if (read16(REG_DC_SYNC_PULSE_LENGTH) != 0) {
        return; // the status follows the pulse
    }
    for (std::uint32_t a :
         {std::uint32_t{REG_DC_SYNC0_STATUS}, std::uint32_t{REG_DC_SYNC1_STATUS}}) {
        if (a >= first && a <= last) {
            mem_[a] = 0;
        }
    }
}

// A received system time is compared with the local copy (plus the configured delay); the
// difference drives the rate of the local clock until both agree.
void Esc::dc_system_time_written(std::uint64_t value, int width)
{
    const std::uint64_t local_copy = dc_system_time_at_epu();
    const std::uint64_t expected = value + read32(REG_DC_SYSTEM_TIME_DELAY);
    const double diff = width == 64
                            ? static_cast<double>(static_cast<std::int64_t>(local_copy - expected))
                            : static_cast<double>(static_cast<std::int32_t>(
                                  static_cast<std::uint32_t>(local_copy - expected)));
    const int depth = mem_[REG_DC_FILTER_DEPTH] & 0x0F;
    if (!have_diff_) {
        filtered_diff_ = diff;
    } else {
        filtered_diff_ += (diff - filtered_diff_) / static_cast<double>(1 << depth);
    }
    const double magnitude = std::min(std::fabs(filtered_diff_), double{0x7FFFFFFF});
    std::uint32_t reg = static_cast<std::uint32_t>(std::llround(magnitude));
    if (filtered_diff_ < 0) {
        reg |= 0x80000000u; // local copy smaller than the received time
    }
    write32(REG_DC_SYSTEM_TIME_DIFF, reg);

    const long double now_local = local_time(epu_time_);
    if (have_diff_) {
        const double interval = static_cast<double>(now_local - last_diff_local_);
        if (interval > 0) {
            dc_advance(epu_time_);
            const double error_rate = diff / interval;
            const double integral = clock_integral_ - DC_GAIN_I * error_rate;
            if (std::fabs(integral) <= DC_MAX_CORRECTION) {
                clock_integral_ = integral;
            }
            clock_correction_ = std::clamp(clock_integral_ - DC_GAIN_P * error_rate,
                                           -DC_MAX_CORRECTION, DC_MAX_CORRECTION);
            const double speed = std::clamp(clock_correction_ * 1e6, -32767.0, 32767.0);
            write16(REG_DC_SPEED_COUNTER_DIFF,
                    static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(speed))));
        }
    }
    have_diff_ = true;
    last_diff_local_ = now_local;
}

} // namespace tarn::sim
