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
    for (auto _ : state) {
        TARN_FRAME_BUFFER* buffer = nullptr;
        if (table.get_buffer(driver.context(), adapter, &buffer) != 0) {
            state.SkipWithError("no buffer");
            break;
        }
        std::memcpy(buffer->data, brd_frame().data(), brd_frame().size());
        buffer->length = static_cast<std::uint32_t>(brd_frame().size());
        buffer->flags |= TARN_FRAME_FLAG_END_OF_FRAME;
        if (table.send(driver.context(), buffer, adapter) != 0) {
            state.SkipWithError("send failed");
            break;
        }
        TARN_FRAME_BUFFER* answer = nullptr;
        if (callback) {
            answer = hand_over.take();
        } else {
            while (answer == nullptr) {
                table.receive(driver.context(), &answer, adapter);
            }
        }
        driver.release_chain(answer);
    }
    table.close_adapter(driver.context(), adapter);
    state.SetLabel(callback ? "callback to a waiting thread" : "polled");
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
    for (auto _ : state) {
        TARN_FRAME_BUFFER* buffer = nullptr;
        if (pktdrv_get_buffer(binding, adapter, &buffer, 0) != TARN_S_OK) {
            state.SkipWithError("no buffer");
            break;
        }
        std::memcpy(buffer->data, brd_frame().data(), brd_frame().size());
        buffer->length = static_cast<std::uint32_t>(brd_frame().size());
        buffer->flags |= TARN_FRAME_FLAG_END_OF_FRAME;
        if (pktdrv_send(binding, adapter, buffer) != TARN_S_OK) {
            state.SkipWithError("send failed");
            break;
        }
        TARN_FRAME_BUFFER* answer = nullptr;
        if (callback) {
            answer = hand_over.take();
        } else {
            while (answer == nullptr) {
                pktdrv_receive(binding, adapter, &answer);
            }
        }
        pktdrv_release_buffers(binding, adapter, answer);
    }
    pktdrv_close_adapter(binding, adapter);
    pktdrv_release(binding);
    state.SetLabel(callback ? "callback to a waiting thread" : "polled");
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
