// What logging a frame costs the RT executor: one slot written (its frame copied, the stamps of
// the slot and of the next one) for the shortest and the longest EtherCAT frame, against the time
// such a frame takes on a 100 Mbit/s and on a 1 Gbit/s line. ns_per_frame below the line's time
// per frame (with its preamble and gap: 6.72 us / 672 ns for 60 bytes, 123 us / 12.3 us for 1514
// bytes) keeps up with the line with no slot lost, as long as the consumer takes them.
#include "diagnostics/datalogger/datalogger.h"
#include "pktdrv/pktdrv.h"
#include "tarn/tarn_datalogger.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void write_slots(benchmark::State& state)
{
    const auto length = static_cast<std::uint32_t>(state.range(0));
    std::vector<std::uint8_t> frame(length, 0x5A);
    TARN_FRAME_BUFFER buffer{length, length, 0x2, nullptr, nullptr, nullptr, frame.data()};
    constexpr std::uint32_t kSlots = 256;
    std::vector<std::uint64_t> ring((kSlots + 1) * TARN_DATALOGGER_SLOT_BYTES / 8, 0);
    TARN_DATALOGGER_RECORD record{0, reinterpret_cast<std::uint8_t*>(ring.data()),
                                  static_cast<std::uint32_t>(ring.size() * 8), 0, 0};
    std::uint64_t stamp = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(datalogger_write_slot(&record, &buffer, 0, 0, ++stamp));
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * length);
}

BENCHMARK(write_slots)->Arg(60)->Arg(1514);

} // namespace

BENCHMARK_MAIN();
