// Absolute time limits for the OS layer's timed waits. Internal to core/os: every wait of the
// layer runs on CLOCK_MONOTONIC, so that a change of the wall clock never shortens or stretches it.
#pragma once

#include <cstdint>
#include <time.h>

// The CLOCK_MONOTONIC time limit_ms milliseconds from now.
inline timespec os_deadline_after_ms(std::uint32_t limit_ms)
{
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(limit_ms / 1000);
    deadline.tv_nsec += static_cast<long>(limit_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}
