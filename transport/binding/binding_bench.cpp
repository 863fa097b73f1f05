// The packet-driver binding against the driver's own table, on the simulated back end: one
// broadcast read sent and its answer taken, polled or handed over by the receive callback to a
// waiting thread (the stand-in for the RT executor's thread picking the chain up). The driver
// rows call libpktdrv.so's table directly; the binding rows go through pktdrv_send and
// pktdrv_receive or the binding's receive callback, so the difference is the binding's cost.
// Run by hand: build/<preset>/benchmarks/binding_bench.
#include "pktdrv/tests/driver_loader.h"
#include "pktdrv/tests/frames.h"
#include "transport/binding/binding.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace tarn::pktdrv::test;

const std::vector<std::uint8_t>& brd_frame()
{
    static const std::vector<std::uint8_t> frame =
        build_frame({{BRD, 1, position_address(0, 0x0000), {0, 0}}});
    return frame;
}

// The broadcast read as the one frame of a send chain.
void put_brd_frame(TARN_FRAME_BUFFER* buffer)
{
    std::memcpy(buffer->data, brd_frame().data(), brd_frame().size());
    buffer->length = static_cast<std::uint32_t>(brd_frame().size());
    buffer->flags |= TARN_FRAME_FLAG_END_OF_FRAME;
}

SegmentFolder& segment()
{
    static SegmentFolder folder({"TN-DI2008", "TN-DO2108", "TN-DI2008"});
    return folder;
}

// The answer handed from the driver's thread to the waiting one.
struct HandOver {
    std::atomic<TARN_FRAME_BUFFER*> chain{nullptr};

    static TARN_PKTDRV_RESULT on_receive(void* context, TARN_PKTDRV_ADAPTER_HANDLE,
                                         TARN_FRAME_BUFFER* chain)
    {
        if ((chain->flags & TARN_FRAME_FLAG_LINK_NOTE) != 0) {
            return 0x8000u; // the driver takes link notes back
        }
        static_cast<HandOver*>(context)->chain.store(chain, std::memory_order_release);
        return 0;
    }

    TARN_FRAME_BUFFER* take()
    {
        TARN_FRAME_BUFFER* got = nullptr;
        while ((got = chain.exchange(nullptr, std::memory_order_acquire)) == nullptr) {
        }
        return got;
    }
};

// Which way the answer comes back.
enum Way : std::int64_t { kPolled = 0, kCallback = 1 };

// The measured loop, the same for both sides: a buffer taken, the broadcast read put in and sent,
// the answer taken from the hand-over (when given) or polled, and released.
template <typename Get, typename Send, typename Poll, typename Release>
void round_trips(benchmark::State& state, HandOver* hand_over, Get get, Send send, Poll poll,
                 Release release)
{
    for (auto _ : state) {
        TARN_FRAME_BUFFER* buffer = nullptr;
        if (!get(&buffer)) {
            state.SkipWithError("no buffer");
            break;
        }
        put_brd_frame(buffer);
        if (!send(buffer)) {
            state.SkipWithError("send failed");
            break;
        }
        TARN_FRAME_BUFFER* answer = nullptr;
        if (hand_over != nullptr) {
            answer = hand_over->take();
        } else {
            while (answer == nullptr) {
                poll(&answer);
            }
        }
        release(answer);
    }
    state.SetLabel(hand_over != nullptr ? "callback to a waiting thread" : "polled");
}

void BM_DriverRoundTrip(benchmark::State& state)
{
    const bool callback = state.range(0) == kCallback;
    LoadedDriver driver(PKTDRV_LIBRARY_PATH, "");
    HandOver hand_over;
    const TARN_PKTDRV_ADAPTER_HANDLE adapter =
        driver.ok() ? driver.open("sim:" + segment().path(),
                                  callback ? &HandOver::on_receive : nullptr, &hand_over)
                    : 0;
    if (adapter == 0) {
        state.SkipWithError(("driver or sim adapter not available: " + driver.error()).c_str());
        return;
    }
    const TARN_PKTDRV_EXPORTS& table = driver.table();
    const TARN_PKTDRV_CONTEXT context = driver.context();
    round_trips(
        state, callback ? &hand_over : nullptr,
        [&](TARN_FRAME_BUFFER** buffer) { return table.get_buffer(context, adapter, buffer) == 0; },
        [&](TARN_FRAME_BUFFER* chain) { return table.send(context, chain, adapter) == 0; },
        [&](TARN_FRAME_BUFFER** chain) { table.receive(context, chain, adapter); },
        [&](TARN_FRAME_BUFFER* chain) { driver.release_chain(chain); });
    table.close_adapter(context, adapter);
}
BENCHMARK(BM_DriverRoundTrip)->Arg(kPolled)->Arg(kCallback)->UseRealTime();

void BM_BindingRoundTrip(benchmark::State& state)
{
    const bool callback = state.range(0) == kCallback;
    setenv(TARN_PKTDRV_PATH_VARIABLE, PKTDRV_LIBRARY_DIR, 1);
    TARN_PKTDRV* binding = nullptr;
    if (pktdrv_load(&binding, "") != TARN_S_OK) {
        state.SkipWithError("the binding did not load the driver");
        return;
    }
    HandOver hand_over;
    std::uint32_t adapter = 0;
    if (pktdrv_open_adapter(binding, ("sim:" + segment().path()).c_str(),
                            callback ? &HandOver::on_receive : nullptr, &hand_over,
                            &adapter) != TARN_S_OK) {
        pktdrv_release(binding);
        state.SkipWithError("sim adapter not available");
        return;
    }
    round_trips(
        state, callback ? &hand_over : nullptr,
        [&](TARN_FRAME_BUFFER** buffer) {
            return pktdrv_get_buffer(binding, adapter, buffer, 0) == TARN_S_OK;
        },
        [&](TARN_FRAME_BUFFER* chain) { return pktdrv_send(binding, adapter, chain) == TARN_S_OK; },
        [&](TARN_FRAME_BUFFER** chain) { pktdrv_receive(binding, adapter, chain); },
        [&](TARN_FRAME_BUFFER* chain) { pktdrv_release_buffers(binding, adapter, chain); });
    pktdrv_close_adapter(binding, adapter);
    pktdrv_release(binding);
}
BENCHMARK(BM_BindingRoundTrip)->Arg(kPolled)->Arg(kCallback)->UseRealTime();

// The binding's poll of an adapter with nothing received: what an RT cycle pays to look.
void BM_BindingEmptyPoll(benchmark::State& state)
{
    setenv(TARN_PKTDRV_PATH_VARIABLE, PKTDRV_LIBRARY_DIR, 1);
    TARN_PKTDRV* binding = nullptr;
    std::uint32_t adapter = 0;
    if (pktdrv_load(&binding, "") != TARN_S_OK) {
        state.SkipWithError("the binding did not load the driver");
        return;
    }
    if (pktdrv_open_adapter(binding, ("sim:" + segment().path()).c_str(), nullptr, nullptr,
                            &adapter) != TARN_S_OK) {
        pktdrv_release(binding);
        state.SkipWithError("sim adapter not available");
        return;
    }
    for (auto _ : state) {
        TARN_FRAME_BUFFER* chain = nullptr;
        pktdrv_receive(binding, adapter, &chain);
        benchmark::DoNotOptimize(chain);
        if (chain != nullptr) {
            pktdrv_release_buffers(binding, adapter, chain);
        }
    }
    pktdrv_close_adapter(binding, adapter);
    pktdrv_release(binding);
}
BENCHMARK(BM_BindingEmptyPoll);

} // namespace
