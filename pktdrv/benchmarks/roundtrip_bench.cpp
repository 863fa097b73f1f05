// Round trip of one frame through the simulated back end and through the veth path (tarn-sim in
// a network namespace), and the rate of a 1,000-byte process-data frame through 100 slaves.
// Run by hand: build/<preset>/benchmarks/pktdrv_bench (the veth case needs root).
#include "base/byteorder.h"
#include "pktdrv/tests/driver_loader.h"
#include "pktdrv/tests/frames.h"
#include "pktdrv/tests/inbox.h"
#include "pktdrv/tests/netns.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>

namespace tarn::pktdrv::test {
namespace {

// One open adapter with its receiver; frames are sent from prepared bytes.
class Link {
public:
    // Stops at the first failure with adapter_ still 0 and the reason in error_, so a caller must
    // ask ok() before round_trip(). The inbox is registered as the receiver, which makes answers
    // arrive through its callback instead of by polling.
    Link(const std::string& adapter_name, bool in_place)
        : driver_(PKTDRV_LIBRARY_PATH, "DrvTxAffinity=0,DrvRxAffinity=0")
    {
        if (!driver_.ok()) {
            error_ = driver_.error();
            return;
        }
        adapter_ = driver_.open(adapter_name, &Inbox::on_receive, &inbox_);
        if (adapter_ == 0) {
            error_ = "cannot open " + adapter_name;
            return;
        }
        if (!in_place) {
            // The mask names what stays: every capability bit but the send scheduler's. Without
            // that one the simulated back end answers in fresh buffers instead of in the ones
            // sent.
            std::uint32_t keep = ~TARN_PKTDRV_CAP_SEND_SCHEDULER;
            driver_.table().control(driver_.context(), adapter_, TARN_PKTDRV_CONTROL_DISABLE_CAPS,
                                    &keep, sizeof(keep), nullptr, nullptr);
        }
    }
    // Answers that came too late for round_trip() may still lie in the inbox; they go back while
    // the adapter is open. Closing it here, in the body, means that the inbox whose address it was
    // given still exists.
    ~Link()
    {
        if (adapter_ != 0) {
            for (TARN_FRAME_BUFFER* left : inbox_.drain()) {
                driver_.release_chain(left);
            }
            driver_.table().close_adapter(driver_.context(), adapter_);
        }
    }
    bool ok() const { return adapter_ != 0; }
    const std::string& error() const { return error_; }

    // Sends `count` copies of the frame in one chain, waits for the answers and releases them.
    // Returns the working counter of the last answer's first datagram, or -1.
    int round_trip(const std::vector<std::uint8_t>& frame, std::size_t count = 1)
    {
        TARN_FRAME_BUFFER* head = nullptr;
        TARN_FRAME_BUFFER* tail = nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            TARN_FRAME_BUFFER* buffer = nullptr;
            if (driver_.table().get_buffer(driver_.context(), adapter_, &buffer) != 0) {
                return -1;
            }
            // The frame must fit the capacity of one driver buffer.
            std::memcpy(buffer->data, frame.data(), frame.size());
            buffer->length = static_cast<std::uint32_t>(frame.size());
            // Marks each buffer as a frame of its own, so a chain of 16 is 16 frames and not one
            // frame in 16 pieces.
            buffer->flags |= TARN_FRAME_FLAG_END_OF_FRAME;
            (tail == nullptr ? head : tail->next) = buffer;
            tail = buffer;
        }
        // A refused chain still belongs to the sender and has to be released; after a successful
        // send it is the driver's.
        if (driver_.table().send(driver_.context(), head, adapter_) != 0) {
            driver_.release_chain(head);
            return -1;
        }
        const std::vector<TARN_FRAME_BUFFER*> answers = inbox_.take(count, std::chrono::seconds(5));
        // Stays -1 when no answer can be parsed; otherwise the last one that parses decides.
        int wkc = -1;
        for (TARN_FRAME_BUFFER* answer : answers) {
            std::vector<Datagram> datagrams;
            if (parse_frame(answer->data, answer->length, datagrams) && !datagrams.empty()) {
                wkc = datagrams.front().wkc;
            }
            driver_.release_chain(answer);
        }
        // Fewer answers than frames within the five seconds count as failure, whatever counter the
        // others carried. They have been released by then all the same.
        return answers.size() == count ? wkc : -1;
    }

private:
    // Declared before the inbox and so destroyed after it: the driver library outlives the
    // buffers' last holder.
    LoadedDriver driver_;
    Inbox inbox_;
    TARN_PKTDRV_ADAPTER_HANDLE adapter_ = 0;
    std::string error_;
};

// Built once, so iterations pay for the trip and not for building the frame. Each slave that a
// broadcast read passes adds 1 to the working counter, which is why the callers with three slaves
// expect 3.
const std::vector<std::uint8_t>& brd_frame()
{
    static const std::vector<std::uint8_t> frame =
        build_frame({{BRD, 1, position_address(0, 0x0000), {0, 0}}});
    return frame;
}

// The argument picks the answer path: 0 switches the send scheduler capability off, 1 keeps it, so
// the two results differ by the cost of fresh answer buffers.
void BM_SimRoundTrip(benchmark::State& state)
{
    SegmentFolder folder({"TN-DI2008", "TN-DO2108", "TN-DI2008"});
    Link link("sim:" + folder.path(), state.range(0) != 0);
    if (!link.ok()) {
        state.SkipWithError(link.error().c_str());
        return;
    }
    for (auto _ : state) {
        if (link.round_trip(brd_frame()) != 3) {
            state.SkipWithError("wrong answer");
            break;
        }
    }
    state.SetLabel(state.range(0) != 0 ? "answered in place" : "fresh answer buffers");
}
// Wall-clock time, because the thread may sleep while it waits for the answer and its CPU time
// would leave that out.
BENCHMARK(BM_SimRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

// What a cycle pays the driver table per frame besides the wire: a transmit buffer taken and
// given back, and a look at a polled adapter with nothing received.
void BM_TableCallsPerFrame(benchmark::State& state)
{
    SegmentFolder folder({"TN-DI2008"});
    // The driver is used directly because Link would register a receiver; the null callback below
    // makes this a polled adapter.
    LoadedDriver driver(PKTDRV_LIBRARY_PATH, "DrvTxAffinity=0,DrvRxAffinity=0");
    const TARN_PKTDRV_ADAPTER_HANDLE adapter =
        driver.ok() ? driver.open("sim:" + folder.path(), nullptr, nullptr) : 0;
    if (adapter == 0) {
        state.SkipWithError(("driver or sim adapter not available: " + driver.error()).c_str());
        return;
    }
    // Fetched ahead of the loop so that only the three table calls are timed.
    const TARN_PKTDRV_EXPORTS& table = driver.table();
    const TARN_PKTDRV_CONTEXT context = driver.context();
    for (auto _ : state) {
        TARN_FRAME_BUFFER* buffer = nullptr;
        if (table.get_buffer(context, adapter, &buffer) != 0 ||
            table.release_buffer(context, buffer) != 0) {
            state.SkipWithError("buffer refused");
            break;
        }
        TARN_FRAME_BUFFER* chain = nullptr;
        // No frame was ever sent, so there is no chain to release; DoNotOptimize keeps the result
        // from being dropped.
        table.receive(context, &chain, adapter);
        benchmark::DoNotOptimize(chain);
    }
    table.close_adapter(context, adapter);
}
BENCHMARK(BM_TableCallsPerFrame);

// The simulator runs as a child process in its own namespace and the benchmark enters the
// master's, so frames cross a real veth pair and the kernel. Set-up order matters: pair,
// simulator, namespace, and only then the adapter.
void BM_VethRoundTrip(benchmark::State& state)
{
    std::string why_not;
    std::unique_ptr<VethPair> veth = VethPair::create(why_not);
    if (!veth) {
        state.SkipWithError(("veth path not available: " + why_not).c_str());
        return;
    }
    SegmentFolder folder({"TN-DI2008", "TN-DO2108", "TN-DI2008"});
    ChildProcess sim;
    std::vector<std::string> argv = veth->in_namespace(veth->sim_namespace());
    argv.insert(argv.end(), {TARN_SIM_PATH, "--quiet", veth->sim_interface(), folder.path()});
    std::string error;
    // The chain stops at the first failure. Waiting for the serving message before going on keeps
    // the first frame from being sent to a simulator that isn't listening yet.
    if (!sim.start(argv, error) ||
        !sim.wait_for_output("tarn-sim: serving", std::chrono::seconds(10)) ||
        !veth->enter_master(error)) {
        state.SkipWithError(("tarn-sim did not start: " + error + sim.output()).c_str());
        return;
    }
    {
        // The inner scope closes the adapter before leave() takes the benchmark out of the
        // namespace in which it was opened.
        Link link(veth->master_interface(), false);
        if (!link.ok()) {
            state.SkipWithError(link.error().c_str());
        } else {
            for (auto _ : state) {
                if (link.round_trip(brd_frame()) != 3) {
                    state.SkipWithError("wrong answer");
                    break;
                }
            }
        }
    }
    veth->leave();
    sim.stop(SIGTERM);
}
BENCHMARK(BM_VethRoundTrip)->UseRealTime();

// A cycle's look at a raw-socket adapter that its caller polls (receive event asked for) while
// nothing has arrived: the receive entry with one system call that finds the socket empty.
void BM_VethEmptyPoll(benchmark::State& state)
{
    // Needs no simulator, since nothing is to arrive; entering the master namespace is enough to
    // open the interface.
    std::string why_not;
    std::unique_ptr<VethPair> veth = VethPair::create(why_not);
    std::string error;
    if (!veth || !veth->enter_master(error)) {
        state.SkipWithError(("veth path not available: " + why_not + error).c_str());
        return;
    }
    {
        LoadedDriver driver(PKTDRV_LIBRARY_PATH, "DrvTxAffinity=0,DrvRxAffinity=0");
        const TARN_PKTDRV_ADAPTER_HANDLE adapter =
            driver.ok() ? driver.open(veth->master_interface(), nullptr, nullptr) : 0;
        std::int32_t fd = -1;
        std::uint32_t size = sizeof(fd);
        // The descriptor itself is not used: asking for it puts the adapter into the mode to be
        // measured. The size goes in as the room at fd.
        if (adapter == 0 ||
            driver.table().control(driver.context(), adapter, TARN_PKTDRV_CONTROL_RECEIVE_EVENT,
                                   nullptr, 0, &fd, &size) != 0) {
            state.SkipWithError("adapter or its receive event not available");
        } else {
            for (auto _ : state) {
                TARN_FRAME_BUFFER* chain = nullptr;
                driver.table().receive(driver.context(), &chain, adapter);
                benchmark::DoNotOptimize(chain);
                // Should a stray frame arrive after all, its buffers go back, or a long run could
                // use up the pool.
                if (chain != nullptr) {
                    driver.release_chain(chain);
                }
            }
        }
        // Checked apart from the error above, because the adapter can be open although its receive
        // event was refused.
        if (adapter != 0) {
            driver.table().close_adapter(driver.context(), adapter);
        }
    }
    veth->leave();
}
BENCHMARK(BM_VethEmptyPoll);

// 100 slaves, each with FMMU 0 mapping 10 bytes of its process memory into the logical image, and
// one LRW of 1,000 bytes over all of them; frames in flight per send given by the argument.
void BM_ProcessData100Slaves(benchmark::State& state)
{
    constexpr int kSlaves = 100;
    constexpr std::uint32_t kBytesPerSlave = 10;
    SegmentFolder folder(std::vector<std::string>(kSlaves, "TN-DI2008"));
    Link link("sim:" + folder.path(), false);
    if (!link.ok()) {
        state.SkipWithError(link.error().c_str());
        return;
    }
    // Station addresses 0x1000 + position, then the FMMUs, in frames that fit.
    std::vector<Datagram> addresses;
    // Auto-increment addressing: each slave adds 1 to the address and the one that sees 0 takes
    // the datagram, so slave 3 is reached with -3 (0xFFFD). At 14 bytes each (header 10, data 2,
    // counter 2), the 100 datagrams take 1,400 bytes and fit one frame.
    for (int i = 0; i < kSlaves; ++i) {
        std::vector<std::uint8_t> station(2);
        base::store_u16(station.data(), static_cast<std::uint16_t>(0x1000 + i));
        addresses.push_back(
            {APWR, 0, position_address(static_cast<std::int16_t>(-i), 0x0010), station});
    }
    // Only the first datagram's counter comes back: 1, for the one slave it addresses.
    if (link.round_trip(build_frame(addresses)) != 1) {
        state.SkipWithError("station addresses not set");
        return;
    }
    // An FMMU datagram takes 28 bytes (16 of data, 12 around them), so 25 make 700 while all 100
    // would make 2,800, too many for one Ethernet frame. kSlaves must stay a multiple of 25, or
    // the last group would address slaves that don't exist.
    for (int first = 0; first < kSlaves; first += 25) {
        std::vector<Datagram> fmmus;
        for (int i = first; i < first + 25; ++i) {
            const std::uint32_t logical = static_cast<std::uint32_t>(i) * kBytesPerSlave;
            std::vector<std::uint8_t> fmmu = {0,
                                              0,
                                              0,
                                              0, // logical start, below
                                              kBytesPerSlave,
                                              0, // length
                                              0,
                                              7, // logical start and stop bit
                                              0x00,
                                              0x10, // physical start 0x1000
                                              0,    // physical start bit
                                              0x03, // type: read and write
                                              0x01, // activate
                                              0,
                                              0,
                                              0};
            // Slave 37 gets logical bytes 370 to 379, so the slaves' windows join without gap or
            // overlap.
            base::store_u32(fmmu.data(), logical);
            // The low half of the address is the station, the high half the register, here FMMU 0:
            // slave 5 gives 0x06001005.
            fmmus.push_back(
                {FPWR, 0, static_cast<std::uint32_t>(0x1000 + i) | (0x0600u << 16), fmmu});
        }
        if (link.round_trip(build_frame(fmmus)) != 1) {
            state.SkipWithError("FMMUs not set");
            return;
        }
    }
    // Logical bytes 0 to 999, exactly what the 100 FMMUs cover together.
    const std::vector<std::uint8_t> lrw =
        build_frame({{LRW, 1, 0, std::vector<std::uint8_t>(kSlaves * kBytesPerSlave, 0x5A)}});
    const auto in_flight = static_cast<std::size_t>(state.range(0));
    int wkc = 0;
    for (auto _ : state) {
        wkc = link.round_trip(lrw, in_flight);
        // Only missing or unreadable answers end the run; the counter's value is reported below,
        // not compared.
        if (wkc < 0) {
            state.SkipWithError("lost answers");
            break;
        }
    }
    state.counters["wkc"] = wkc;
    state.counters["frame_bytes"] = static_cast<double>(lrw.size());
    // One iteration moves in_flight frames, so 1,000 iterations with 16 count as 16,000; kIsRate
    // divides that by the elapsed time.
    state.counters["frames_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * in_flight), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessData100Slaves)->Arg(1)->Arg(16)->UseRealTime();

} // namespace
} // namespace tarn::pktdrv::test
