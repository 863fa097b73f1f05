// Cost of passing frames through the segment: a cyclic LRW frame over a line of plain devices in
// OP, and an acyclic frame of register reads.
#include "sim/segment/segment_test_frames.h"

#include <benchmark/benchmark.h>

namespace tarn::sim::test {
namespace {

// Sets up the line as a master would: describe the slaves, create the segment, write each slave's
// registers by position, then raise all states together. The segment gets no protocol servers.
std::unique_ptr<Segment> line_of(std::size_t count)
{
    SegmentDescription description;
    for (std::size_t i = 0; i < count; ++i) {
        description.slaves.push_back(
            make_slave("s" + std::to_string(i), {.mailbox = false, .outputs = 4, .inputs = 4}));
        auto& sms = description.slaves.back().sync_managers;
        // Without a mailbox, process data takes the first two SyncManagers. Start, length and
        // control must match the register writes to 0x0800 and 0x0808 below.
        sms = {{0x1000, 4, 0x64, 1, SmType::Outputs}, {0x1100, 4, 0x20, 1, SmType::Inputs}};
    }
    std::string error;
    auto segment = Segment::create(description, {}, error);
    std::uint64_t now = 0;
    // Each reading moves time on by 1 µs, so segment time depends on the number of readings, not
    // on how fast the host runs.
    segment->set_time_source([now]() mutable { return now += 1000; });
    // Stations, SyncManagers, FMMUs, then OP.
    auto run = [&](Frame& frame) {
        segment->process_frame(frame.bytes().data(), frame.bytes().size(), SegmentPort::Primary);
    };
    for (std::size_t i = 0; i < count; ++i) {
        // Auto-increment address: each slave adds one and the one that sees 0 executes, so slave 2
        // needs 0xFFFE.
        const auto position = static_cast<std::uint16_t>(0 - i);
        Frame frame;
        frame.add(APWR, position, 0x0010, le16(static_cast<std::uint16_t>(0x1001 + i)));
        frame.add(APWR, position, 0x0800, {0x00, 0x10, 4, 0, 0x64, 0, 1, 0});
        frame.add(APWR, position, 0x0808, {0x00, 0x11, 4, 0, 0x20, 0, 1, 0});
        // Each slave owns 8 logical bytes, outputs before inputs: slave 3 has outputs at 24..27
        // and inputs at 28..31.
        const auto out = static_cast<std::uint32_t>(8 * i);
        std::vector<std::uint8_t> outputs = {0, 0, 0, 0, 4, 0, 0, 7, 0x00, 0x10, 0, 2, 1, 0, 0, 0};
        std::vector<std::uint8_t> inputs = {0, 0, 0, 0, 4, 0, 0, 7, 0x00, 0x11, 0, 1, 1, 0, 0, 0};
        // Fills only the low 16 bits of the 32-bit logical start, enough while the image stays
        // within 64 KiB.
        base::store_u16(outputs.data(), static_cast<std::uint16_t>(out)); // logical start
        base::store_u16(inputs.data(), static_cast<std::uint16_t>(out + 4));
        frame.add(APWR, position, 0x0600, std::move(outputs));
        frame.add(APWR, position, 0x0610, std::move(inputs));
        run(frame);
    }
    // PRE-OP, SAFE-OP, OP in turn, as a slave may not jump from INIT to OP.
    for (const std::uint8_t state : {std::uint8_t{2}, std::uint8_t{4}, std::uint8_t{8}}) {
        Frame frame;
        frame.add(BWR, 0, 0x0120, {state, 0});
        run(frame);
    }
    return segment;
}

// Passes a fresh copy of the frame through the segment on every iteration.
void pass_frames(benchmark::State& state, Segment& segment, const std::vector<std::uint8_t>& bytes)
{
    for (auto _ : state) {
        // process_frame changes the frame in place, so reuse would carry over working counters.
        // The copy is part of the measured time.
        auto copy = bytes;
        benchmark::DoNotOptimize(
            segment.process_frame(copy.data(), copy.size(), SegmentPort::Primary));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_CyclicLrw(benchmark::State& state)
{
    const auto count = static_cast<std::size_t>(state.range(0));
    auto segment = line_of(count);
    Frame frame;
    // One datagram spans the whole image: 100 slaves give 800 bytes.
    frame.add_logical(LRW, 0, std::vector<std::uint8_t>(8 * count, 0x5A));
    frame.add(BRD, 0, 0x0130, {0, 0});
    pass_frames(state, *segment, frame.bytes());
}
BENCHMARK(BM_CyclicLrw)->Arg(1)->Arg(10)->Arg(100);

void BM_RegisterReads(benchmark::State& state)
{
    auto segment = line_of(10);
    Frame frame;
    for (std::uint16_t i = 0; i < 10; ++i) {
        // Addresses the stations line_of assigned, 0x1001 to 0x100A; six bytes reach from AL
        // status through the AL status code.
        frame.add(FPRD, static_cast<std::uint16_t>(0x1001 + i), 0x0130, {0, 0, 0, 0, 0, 0});
    }
    pass_frames(state, *segment, frame.bytes());
}
BENCHMARK(BM_RegisterReads);

} // namespace
} // namespace tarn::sim::test
