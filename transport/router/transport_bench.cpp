// The frame transport on the simulated back end, in ratios to what it is built on:
// - BM_TransportRoundTrip: one list of one broadcast read queued from the master environment,
//   packed, numbered, sent, identified, checked, copied and completed, the caller woken by its
//   request; against BM_ReceiveToRtHandOver of netdrv_bench, the same frame on the same segment
//   sent through the network driver's RT services and its answer seen by a hook on the RT
//   executor thread.
// - BM_Identify: finding the frame number of an answer among 1 and among 3,840 frames in flight
//   (the whole second number table).
// Run by hand: build/<preset>/benchmarks/transport_bench.
#include "pktdrv/tests/frames.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "transport/commands/commands.h"
#include "transport/netdrv/netdrv_services.h"
#include "transport/netdrv/netdrv_test_support.h"
#include "transport/router/router.h"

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

// One master whose only channel is the simulated segment, attached through the router.
class Library : public tarn_bench::MasterLibrary {
public:
    Library() : MasterLibrary("transport_bench")
    {
        if (!error().empty()) {
            return;
        }
        const std::string name = "sim:" + segment().path();
        std::uint32_t index = 0;
        TARN_ASYNC_REQUEST* request = nullptr;
        service_call(master(), SVC_MASTER_LOCK);
        TARN_RESULT result = service_call(master(), SVC_ROUTER_ATTACH_ADAPTER, name.c_str(), &index,
                                          static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
        if (result == TARN_S_PENDING) {
            result = service_call(master(), SVC_ASYNCREQ_WAIT, request, 30000u);
            service_call(master(), SVC_ASYNCREQ_FIRE, request);
        }
        service_call(master(), SVC_MASTER_UNLOCK);
        if (result != TARN_S_OK ||
            service_call(master(), SVC_NETDRV_FIND_ADAPTER, name.c_str(), &adapter_) != TARN_S_OK) {
            fail("sim adapter not attached");
        }
    }
    std::uint32_t adapter() const { return adapter_; }

private:
    std::uint32_t adapter_ = 0;
};

void BM_TransportRoundTrip(benchmark::State& state)
{
    Library library;
    if (!library.error().empty()) {
        state.SkipWithError(library.error().c_str());
        return;
    }
    TARN_ENV* master = library.master();
    // Every queued list leaves at once rather than with the next cycle time: nothing else runs
    // on the RT executor yet, so its state is set from here.
    void* context = nullptr;
    service_call(library.rt(), SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_SCHEDULER, &context);
    TARN_SCHEDULER_STATE* rt_state = scheduler_state_of(library.rt(), context);
    rt_state->once_per_cycle = 0;
    TARN_COMMAND* command = nullptr;
    TARN_COMMAND_LIST* list = nullptr;
    std::uint16_t wkc = 0;
    service_call(master, SVC_SCHEDULER_COMMAND_CREATE, std::uint32_t{0}, TARN_COMMAND_TYPE{7}, 2u,
                 &command);
    service_call(master, SVC_SCHEDULER_COMMAND_SET_WKC_BUFFER, command, &wkc);
    service_call(master, SVC_SCHEDULER_LIST_CREATE, &list);
    service_call(master, SVC_SCHEDULER_LIST_ADD, list, command);
    service_call(master, SVC_MASTER_LOCK);
    for (auto _ : state) {
        TARN_ASYNC_REQUEST* request = nullptr;
        if (service_call(master, SVC_SCHEDULER_QUEUE, static_cast<void*>(list), &request) !=
            TARN_S_OK) {
            state.SkipWithError("not queued");
            break;
        }
        const TARN_RESULT result = service_call(master, SVC_ASYNCREQ_WAIT, request, 30000u);
        service_call(master, SVC_ASYNCREQ_FIRE, request);
        if (result != TARN_S_OK || wkc != 3) {
            state.SkipWithError("no answer");
            break;
        }
    }
    service_call(master, SVC_MASTER_UNLOCK);
    service_call(master, SVC_SCHEDULER_LIST_FREE, list);
    service_call(master, SVC_SCHEDULER_COMMAND_FREE, command);
    state.SetLabel("queued, packed, sent, answered and completed to the caller");
}
BENCHMARK(BM_TransportRoundTrip)->UseRealTime();

// Frames of two datagrams numbered on the RT router (from this thread, before any traffic) fill
// the second number table; one of them is then identified over and over.
void BM_Identify(benchmark::State& state)
{
    Library library;
    if (!library.error().empty()) {
        state.SkipWithError(library.error().c_str());
        return;
    }
    TARN_ENV* rt = library.rt();
    TARN_ROUTER* router = router_of(rt);
    const auto in_flight = static_cast<std::uint32_t>(state.range(0));
    static TARN_TRANSFER owner{};
    service_call(rt, SVC_ROUTER_ROUTE_CREATE_KIND, 1u, &owner.route);
    service_call(rt, SVC_ROUTER_ROUTE_RESOLVE, owner.route);
    const std::vector<std::uint8_t> frame = build_frame(
        {{BRD, 0, position_address(0, 0), {0, 0}}, {BRD, 0, position_address(0, 2), {0, 0}}});
    std::vector<std::uint8_t> last;
    for (std::uint32_t i = 0; i < in_flight; ++i) {
        TARN_FRAME_BUFFER* buffer = nullptr;
        owner.route->entries[0].flags = 0;
        if (service_call(rt, SVC_ROUTER_ROUTE_GET_BUFFER, owner.route, 0u, &buffer) != TARN_S_OK) {
            state.SkipWithError("no buffer");
            return;
        }
        std::memcpy(buffer->data, frame.data(), frame.size());
        buffer->length = static_cast<std::uint32_t>(frame.size());
        if (service_call(rt, SVC_ROUTER_TRANSMIT, owner.route, &owner, buffer) != TARN_S_OK) {
            state.SkipWithError("numbers ran out");
            return;
        }
        last.assign(buffer->data, buffer->data + buffer->length);
    }
    TARN_FRAME_BUFFER answer{};
    answer.data = last.data();
    answer.length = static_cast<std::uint32_t>(last.size());
    answer.capacity = answer.length;
    answer.flags = TARN_FRAME_FLAG_END_OF_FRAME;
    for (auto _ : state) {
        benchmark::DoNotOptimize(router_identify(*router->frames, &answer));
    }
    service_call(rt, SVC_ROUTER_FORGET_FRAMES, &owner);
    service_call(rt, SVC_ROUTER_FLUSH);
    service_call(rt, SVC_ROUTER_ROUTE_FREE, owner.route);
    owner.route = nullptr;
    state.SetLabel(std::to_string(in_flight) + " frames in flight");
}
BENCHMARK(BM_Identify)->Arg(1)->Arg(3840);

} // namespace
