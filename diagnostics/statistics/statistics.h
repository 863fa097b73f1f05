// The statistics module (module 0x23). Every counter belongs to the RT executor: the events of
// the process-image update and of the frame scheduler arrive there through an event client, the
// adapters' frames through the network driver's hooks, and a 1-second timer there publishes the
// values into a block of the inputs area. "Statistics.Control" (outputs) switches the RT part
// (bit 0) and the driver part (bit 1) through a trigger on its bits; the module echoes the word
// in "Statistics.Status".
#pragma once

#include "diagnostics/statistics/statistics_services.h"

#include <cstdint>

// The timing of one cyclic task, nanoseconds. A minimum of 0 means none yet; the averages are
// moving averages of weight 1/1024 that start at the first value.
struct TARN_STATISTICS_TIMING {
    std::uint64_t last_start;
    std::uint64_t period_state;
    std::uint64_t period_average;
    std::uint64_t period_minimum;
    std::uint64_t period_maximum;
    std::uint64_t response_state;
    std::uint64_t response_average;
    std::uint64_t response_minimum;
    std::uint64_t response_maximum;
};

// One more start at now (and, when not 0, the response of the update before it).
void statistics_timing_update(TARN_STATISTICS_TIMING* timing, std::uint64_t now,
                              std::uint64_t response);

// The counters of one adapter slot (its router channel index). Only FramesPerSecond and the four
// packet and byte counters change.
struct TARN_STATISTICS_ADAPTER {
    std::uint16_t frames_per_second;
    std::uint32_t rx_packets;
    std::uint32_t tx_packets;
    std::uint32_t rx_bytes;
    std::uint32_t tx_bytes;
    std::uint32_t tx_packets_at_refresh;
};

// The rates of a refresh at now (ns): frames per second of every slot and the bus load (bytes
// sent per second, all slots) since the refresh before; a first refresh (last 0) only records
// the time and the counts as the base of the next.
struct TARN_STATISTICS_RATES {
    std::uint64_t last_refresh;
    std::uint32_t previous_total;
    std::uint32_t bus_load;
};
void statistics_refresh_rates(TARN_STATISTICS_RATES* rates, TARN_STATISTICS_ADAPTER* adapters,
                              std::uint32_t count, std::uint64_t now);

// The sync window of a cyclic task from the setting's text: microseconds, or percent of the
// cycle time when the text holds "%"; 0 (no check) for a text without leading digits.
std::uint64_t statistics_sync_window(const char* text, std::uint64_t cycle_time_ns);

// The block of a cyclic task (60 bytes) and of an adapter slot (44 bytes), as published.
inline constexpr std::uint32_t TARN_STATISTICS_CYCLIC_BYTES = 60;
inline constexpr std::uint32_t TARN_STATISTICS_ADAPTER_BYTES = 44;
// The inputs block: Status, SendErrors, RecvErrors, ParseErrors, BusLoad, CPUUsage, then the
// cyclic blocks, then the adapter blocks.
inline constexpr std::uint32_t TARN_STATISTICS_HEAD_BYTES = 24;

TARN_RESULT statistics_module_entry(TARN_ENV* env, void* module_context);
