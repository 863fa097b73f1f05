// The receive path of the network driver on the simulated back end: one broadcast read sent
// through the RT services of a master and its answer picked up on the RT executor thread, where
// the frame-received hook signals the sending thread. Against BM_DriverRoundTrip of binding_bench
// (the driver's own round trip, same segment, answer handed to a waiting thread) the difference is
// what the binding, the receive entry, the task post and the RT executor's wake-up cost.
// Run by hand: build/<preset>/benchmarks/netdrv_bench.
#include "pktdrv/tests/frames.h"
#include "runtime/events/eventhandler.h"
#include "transport/netdrv/netdrv.h"
#include "transport/netdrv/netdrv_test_support.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace tarn::pktdrv::test;

SegmentFolder& segment()
{
    static SegmentFolder folder({"TN-DI2008", "TN-DO2108", "TN-DI2008"});
    return folder;
}

const std::vector<std::uint8_t>& brd_frame()
{
    static const std::vector<std::uint8_t> frame =
        build_frame({{BRD, 1, position_address(0, 0x0000), {0, 0}}});
    return frame;
}

std::atomic<std::uint64_t> g_delivered{0};

// On the RT executor thread, for every delivered frame: the signal the sender spins on.
TARN_RESULT on_frame_received(TARN_ENV*, void*, std::uint32_t, TARN_FRAME_BUFFER*)
{
    g_delivered.fetch_add(1, std::memory_order_release);
    return TARN_S_OK;
}

// The library with one master on executor threads and the simulated segment opened by it.
class Library : public tarn_bench::MasterLibrary {
public:
    Library() : MasterLibrary("netdrv_bench")
    {
        if (!error().empty()) {
            return;
        }
        env_register_handler(rt(), SVC_NETDRV_FRAME_RECEIVED.id,
                             env_generic_handler(SVC_NETDRV_FRAME_RECEIVED, on_frame_received),
                             nullptr, 100);
        const std::string name = "sim:" + segment().path();
        if (service_call(master(), SVC_NETDRV_OPEN_ADAPTER, name.c_str(), &handle_) != TARN_S_OK) {
            fail("sim adapter not available");
        }
    }
    std::uint32_t handle() const { return handle_; }

private:
    std::uint32_t handle_ = 0;
};

// Sent from the benchmark's thread through the RT services, answered by the segment, taken by
// the driver's callback into a receive entry, run by the receive task on the RT executor thread,
// delivered to the hook and released there.
void BM_ReceiveToRtHandOver(benchmark::State& state)
{
    Library library;
    if (!library.error().empty()) {
        state.SkipWithError(library.error().c_str());
        return;
    }
    TARN_ENV* rt = library.rt();
    const std::uint32_t handle = library.handle();
    for (auto _ : state) {
        TARN_FRAME_BUFFER* buffer = nullptr;
        if (service_call(rt, SVC_NETDRV_GET_BUFFER, handle, &buffer,
                         TARN_FRAME_FLAG_END_OF_FRAME) != TARN_S_OK) {
            state.SkipWithError("no buffer");
            break;
        }
        std::memcpy(buffer->data, brd_frame().data(), brd_frame().size());
        buffer->length = static_cast<std::uint32_t>(brd_frame().size());
        const std::uint64_t before = g_delivered.load(std::memory_order_acquire);
        if (service_broadcast(rt, SVC_NETDRV_SEND, handle, buffer) != TARN_S_OK) {
            service_call(rt, SVC_NETDRV_RELEASE_BUFFERS, handle, buffer);
            state.SkipWithError("send failed");
            break;
        }
        while (g_delivered.load(std::memory_order_acquire) == before) {
        }
    }
    state.SetLabel("answer delivered on the RT executor thread");
}
BENCHMARK(BM_ReceiveToRtHandOver)->UseRealTime();

} // namespace
