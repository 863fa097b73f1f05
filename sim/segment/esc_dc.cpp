// The ESC's distributed clock: the local clock with its drift, the system time and the drift
// filter that follows received system times.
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
