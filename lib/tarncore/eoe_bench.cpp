// A ping's round trip through EoE: an ICMP echo of 56 bytes from the virtual switch's host port
// through the EoE module, the fragment engine and a slave's mailboxes of 1486 bytes to the
// simulated slave's IP endpoint and back to the host port, on a master of the whole library whose
// channel is the simulated segment; against its floor: the same two mailbox packets (the echo
// request's EoE fragment written into SM0, the reply's read out of SM1) sent bare through the
// packet driver on the same segment, one datagram per frame.
// Run by hand: build/<preset>/benchmarks/eoe_bench.
#include "lib/tarncore/eoe_test_support.h"
#include "pktdrv/tests/bare_link.h"
#include "protocols/eoe/vswitch_services.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

using eoe_test::Bytes;
using namespace tarn::base;

constexpr mailbox_test::SlaveMailbox kSlave = {1, 1002, 0x1800, 1486, 0x1E00, 1486};
constexpr std::size_t kPingData = 56;

std::string segment()
{
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<Segment Name="bench">
  <Slave Name="coupler" Esi="tarn-couplers.xml" Device="TN-EC1100" Serial="1001"/>)") +
           eoe_test::segment_slave("port", kSlave) + "</Segment>\n";
}

std::string eni()
{
    return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<EtherCATConfig Version="1.3"><Config><Master><Info><Name>EoE</Name></Info></Master>)") +
           eoe_test::eni_slave("port", kSlave) + "</Config></EtherCATConfig>\n";
}

// The Set IP request's EoE packet: the slave's MAC and IP address.
Bytes set_ip_packet()
{
    Bytes p(EOE_HEADER_SIZE + EOE_SET_IP_BODY_SIZE);
    p[0] = EOE_TYPE_SET_IP_REQUEST;
    p[1] = EOE_LAST_FRAGMENT;
    store_u32(p.data() + 4, EOE_IP_HAS_MAC | EOE_IP_HAS_ADDRESS);
    const Bytes mac = eoe_test::slave_mac(kSlave.station);
    std::copy(mac.begin(), mac.end(), p.begin() + 4 + EOE_IP_MAC_OFFSET);
    const Bytes ip = {192, 168, 10, eoe_test::slave_ip_last(kSlave.station)};
    std::copy(ip.begin(), ip.end(), p.begin() + 4 + EOE_IP_ADDRESS_OFFSET);
    return p;
}

struct Host {
    std::mutex lock;
    std::size_t frames = 0;
};

TARN_RESULT host_deliver(TARN_ENV*, void* context, std::uint16_t station, std::uint8_t,
                         std::uint8_t, const std::uint8_t*, std::uint32_t)
{
    if (station == 0) {
        auto* host = static_cast<Host*>(context);
        const std::lock_guard<std::mutex> guard(host->lock);
        ++host->frames;
    }
    return TARN_S_OK;
}

// A master whose EoE exchanges the EoE module serves, the host port joined.
class Rig : public mailbox_test::MailboxRig {
public:
    bool start()
    {
        std::filesystem::create_directories(folder_);
        std::ofstream(folder_ / eoe_test::kEsiFile) << eoe_test::kEsi;
        if (open(segment(), "") != TARN_S_OK) {
            return false;
        }
        on_work([this](TARN_ENV* env) {
            env_unregister_handler(
                env, SVC_EOE_TRANSFER_ATTACH.id,
                env_generic_handler(SVC_COE_TRANSFER_ATTACH, mailbox_test::engine_attach),
                &engine_);
            env_register_handler(env, SVC_VSWITCH_EVT_DELIVER, host_deliver, &host, 127);
        });
        if (load_eni(eni()) != TARN_S_OK || bring_to(kSlave, 2) != TARN_S_OK) {
            return false;
        }
        announce(kSlave.station, 1, 2);
        return service_call(master_.master_env(), SVC_VSWITCH_JOIN, std::uint16_t{0}) == TARN_S_OK;
    }
    void stop()
    {
        on_work([this](TARN_ENV* env) {
            env_unregister_handler(env, SVC_VSWITCH_EVT_DELIVER, host_deliver, &host);
        });
        close();
    }
    // Forwards a frame from the host port and waits for the next frame there.
    bool round_trip(const Bytes& frame)
    {
        std::size_t before = 0;
        {
            const std::lock_guard<std::mutex> guard(host.lock);
            before = host.frames;
        }
        on_work([&](TARN_ENV* env) {
            service_call(env, SVC_VSWITCH_FORWARD, std::uint16_t{0}, std::uint8_t{0}, frame.data(),
                         static_cast<std::uint32_t>(frame.size()));
        });
        return wait_for([&] {
            const std::lock_guard<std::mutex> guard(host.lock);
            return host.frames > before;
        });
    }
    Host host;
};

// The slave's address is set first (through a mailbox stream of the master here, bare for the
// floor), outside the timed loop.
void BM_EoePingRoundTrip(benchmark::State& state)
{
    Rig rig;
    if (!rig.start()) {
        state.SkipWithError("no master on the segment");
        return;
    }
    mailbox_test::Request request;
    if (rig.send(request, kSlave.station, MAILBOX_TYPE_EOE, set_ip_packet()) != TARN_S_OK ||
        rig.finish(request) != TARN_S_OK) {
        state.SkipWithError("Set IP failed");
        rig.stop();
        return;
    }
    std::uint16_t sequence = 0;
    for (auto _ : state) {
        if (!rig.round_trip(eoe_test::ping(kSlave.station, kPingData, ++sequence))) {
            state.SkipWithError("no reply");
            break;
        }
    }
    rig.stop();
}
BENCHMARK(BM_EoePingRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

namespace pk = tarn::pktdrv::test;

// One EoE packet into SM0 (and its last byte), then SM1 read until the answer is there: the
// answer's EoE bytes, or empty when a datagram was not served.
Bytes bare_round_trip(pk::BareLink& link, std::uint8_t counter, const Bytes& eoe)
{
    Bytes packet(MAILBOX_HEADER_SIZE);
    mailbox_set_length(packet.data(), static_cast<std::uint16_t>(eoe.size()));
    mailbox_set_type(packet.data(), MAILBOX_TYPE_EOE);
    mailbox_set_counter(packet.data(), counter);
    packet.insert(packet.end(), eoe.begin(), eoe.end());
    Bytes last(1);
    Bytes header(MAILBOX_HEADER_SIZE);
    if (link.exchange(5, kSlave.station, kSlave.out_start, packet) != 1 ||
        link.exchange(5, kSlave.station, kSlave.out_start + kSlave.out_size - 1, last) != 1 ||
        link.exchange(4, kSlave.station, kSlave.in_start, header) != 1) {
        return {};
    }
    Bytes answer(mailbox_length(header.data()) + MAILBOX_HEADER_SIZE);
    Bytes release(1);
    if (link.exchange(4, kSlave.station, kSlave.in_start, answer) != 1 ||
        (answer.size() < kSlave.in_size &&
         link.exchange(4, kSlave.station, kSlave.in_start + kSlave.in_size - 1, release) != 1)) {
        return {};
    }
    return Bytes(answer.begin() + MAILBOX_HEADER_SIZE, answer.end());
}

// The echo request as one EoE fragment.
Bytes fragment_of(const Bytes& frame)
{
    Bytes p(EOE_HEADER_SIZE);
    p[1] = EOE_LAST_FRAGMENT;
    eoe_set_fragment(
        p.data(), 0,
        static_cast<std::uint8_t>(eoe_blocks(static_cast<std::uint32_t>(frame.size()))), 0);
    p.insert(p.end(), frame.begin(), frame.end());
    return p;
}

void BM_BareMailboxRoundTripsOfAPing(benchmark::State& state)
{
    const pk::SegmentFolder folder({});
    folder.write(eoe_test::kEsiFile, eoe_test::kEsi);
    pk::BareLink link(PKTDRV_LIBRARY_PATH, folder.write("segment.xml", segment()));
    if (!link.mailbox_to_preop(kSlave.station, kSlave.out_start, kSlave.out_size, kSlave.in_start,
                               kSlave.in_size)) {
        state.SkipWithError("no segment");
        return;
    }
    std::uint8_t counter = mailbox_next_counter(0);
    if (bare_round_trip(link, counter, set_ip_packet()).empty()) {
        state.SkipWithError("Set IP failed");
        return;
    }
    std::uint16_t sequence = 0;
    for (auto _ : state) {
        counter = mailbox_next_counter(counter);
        const Bytes reply = bare_round_trip(
            link, counter, fragment_of(eoe_test::ping(kSlave.station, kPingData, ++sequence)));
        if (reply.size() < EOE_HEADER_SIZE + 42) {
            state.SkipWithError("no reply");
            break;
        }
    }
}
BENCHMARK(BM_BareMailboxRoundTripsOfAPing)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
