// A segmented SDO upload of 64 KiB from a drive with mailboxes of 1486 bytes, on a master of the
// whole library whose channel is the simulated segment (the CoE engine on a mailbox stream, the
// slave's mailbox state machine); against its floor: the same mailbox round trips (the initiate
// and every segment request written into SM0, each answer read out of SM1) sent bare through the
// packet driver on the same segment, one datagram per frame.
// Run by hand: build/<preset>/benchmarks/coe_bench.
#include "lib/tarncore/coe_test_support.h"
#include "pktdrv/tests/bare_link.h"
#include "protocols/coe/coe_services.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

using mailbox_test::Bytes;

constexpr mailbox_test::SlaveMailbox kDrive = {1, 1002, 0x1800, 1486, 0x1E00, 1486};
constexpr std::uint32_t kObjectBytes = 65536;

const char kSegment[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Segment Name="bench">
  <Slave Name="coupler" Esi="tarn-couplers.xml" Device="TN-EC1100" Serial="1001"/>
  <Slave Name="drive" Esi="tarn-servo.xml" Device="TN-SD5001" Serial="5001">
    <Mailbox Out="1486" In="1486" OutStart="0x1800" InStart="0x1E00"/>
    <Object Index="0x2000" Type="OCTET_STRING" Bytes="65536" Default="A1B2C3"/>
  </Slave>
</Segment>
)";

const char kEni[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<EtherCATConfig Version="1.3">
  <Config>
    <Master><Info><Name>CoE</Name></Info></Master>
    <Slave>
      <Info><Name>drive</Name><PhysAddr>1002</PhysAddr><VendorId>1</VendorId><ProductCode>2</ProductCode><RevisionNo>3</RevisionNo><SerialNo>4</SerialNo></Info>
      <Mailbox>
        <Send><Start>6144</Start><Length>1486</Length></Send>
        <Recv><Start>7680</Start><Length>1486</Length><PollTime>1</PollTime></Recv>
        <Protocol>CoE</Protocol>
      </Mailbox>
    </Slave>
  </Config>
</EtherCATConfig>
)";

void BM_CoeSegmentedUpload64KiB(benchmark::State& state)
{
    mailbox_test::MailboxRig rig;
    if (rig.open(kSegment, "") != TARN_S_OK) {
        state.SkipWithError("no master on the segment");
        return;
    }
    coe_test::serve_coe_by_module(rig);
    if (rig.load_eni(kEni) != TARN_S_OK || rig.bring_to(kDrive, 2) != TARN_S_OK) {
        state.SkipWithError("no master on the segment");
        return;
    }
    rig.announce(kDrive.station, 1, 2);
    const Bytes request = coe_test::sdo_request(true, 0x2000, 0, {}, false);
    for (auto _ : state) {
        Bytes answer;
        if (coe_test::run_transfer(rig, kDrive.station, request, &answer) != TARN_S_OK ||
            answer.size() != kObjectBytes) {
            state.SkipWithError("the upload failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kObjectBytes);
}
BENCHMARK(BM_CoeSegmentedUpload64KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

namespace pk = tarn::pktdrv::test;

// One mailbox round trip, bare: the packet into SM0 (and its last byte), the answer's header and
// the whole answer out of SM1 (the mailbox changes hands at its last byte). The answer's CoE
// bytes, or empty when a datagram was not served.
Bytes bare_round_trip(pk::BareLink& link, std::uint8_t counter, const Bytes& coe)
{
    Bytes packet(tarn::base::MAILBOX_HEADER_SIZE);
    tarn::base::mailbox_set_length(packet.data(), static_cast<std::uint16_t>(coe.size()));
    tarn::base::mailbox_set_type(packet.data(), tarn::base::MAILBOX_TYPE_COE);
    tarn::base::mailbox_set_counter(packet.data(), counter);
    packet.insert(packet.end(), coe.begin(), coe.end());
    Bytes last(1);
    Bytes header(tarn::base::MAILBOX_HEADER_SIZE);
    if (link.exchange(5, kDrive.station, kDrive.out_start, packet) != 1 ||
        link.exchange(5, kDrive.station, kDrive.out_start + kDrive.out_size - 1, last) != 1 ||
        link.exchange(4, kDrive.station, kDrive.in_start, header) != 1) {
        return {};
    }
    Bytes answer(tarn::base::mailbox_length(header.data()) + tarn::base::MAILBOX_HEADER_SIZE);
    Bytes release(1);
    if (link.exchange(4, kDrive.station, kDrive.in_start, answer) != 1 ||
        (answer.size() < kDrive.in_size &&
         link.exchange(4, kDrive.station, kDrive.in_start + kDrive.in_size - 1, release) != 1)) {
        return {};
    }
    return Bytes(answer.begin() + tarn::base::MAILBOX_HEADER_SIZE, answer.end());
}

void BM_BareRoundTripsOf64KiBUpload(benchmark::State& state)
{
    const pk::SegmentFolder folder({});
    {
        pk::BareLink link(PKTDRV_LIBRARY_PATH, folder.write("segment.xml", kSegment));
        if (!link.mailbox_to_preop(kDrive.station, kDrive.out_start, kDrive.out_size,
                                   kDrive.in_start, kDrive.in_size)) {
            state.SkipWithError("no segment");
            return;
        }
        std::uint8_t counter = 0;
        std::int64_t round_trips = 0;
        for (auto _ : state) {
            counter = tarn::base::mailbox_next_counter(counter);
            Bytes answer =
                bare_round_trip(link, counter, coe_test::sdo_request(true, 0x2000, 0, {}, false));
            ++round_trips;
            std::uint8_t toggle = 0;
            bool last = false;
            while (!answer.empty() && !last) {
                Bytes segment(tarn::base::COE_SDO_FRAME_SIZE, 0);
                tarn::base::coe_set_service(segment.data(), tarn::base::COE_SERVICE_SDO_REQUEST);
                segment[2] = static_cast<std::uint8_t>(0x60 | toggle << 4);
                counter = tarn::base::mailbox_next_counter(counter);
                answer = bare_round_trip(link, counter, segment);
                ++round_trips;
                last = !answer.empty() && (answer[2] & tarn::base::COE_SDO_LAST_SEGMENT) != 0;
                toggle ^= 1;
            }
            if (answer.empty()) {
                state.SkipWithError("no answer");
                break;
            }
        }
        state.counters["round_trips"] = benchmark::Counter(static_cast<double>(round_trips),
                                                           benchmark::Counter::kAvgIterations);
    }
}
BENCHMARK(BM_BareRoundTripsOf64KiBUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
