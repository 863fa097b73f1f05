// Round trip of one mailbox exchange, a CoE upload request written into the slave's receive
// mailbox (SM0) and its answer read out of its send mailbox (SM1), on a master of the whole
// library whose channel is the simulated segment: through a mailbox stream, the protocol engine
// of the tests and the slave's mailbox state machine; against the same datagrams sent bare through
// the packet driver on the same segment, one frame each: the request, the last byte of SM0, the
// header, the packet and the last byte of SM1.
// Run by hand: build/<preset>/benchmarks/mailbox_bench.
#include "lib/tarncore/mailbox_test_support.h"
#include "pktdrv/tests/bare_link.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

using mailbox_test::Bytes;

constexpr mailbox_test::SlaveMailbox kDrive = {1, 1002, 0x1000, 128, 0x1080, 128};

const char kSegment[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Segment Name="bench">
  <Slave Name="coupler" Esi="tarn-couplers.xml" Device="TN-EC1100" Serial="1001"/>
  <Slave Name="drive" Esi="tarn-servo.xml" Device="TN-SD5001" Serial="5001">
    <Mailbox Out="128" In="128" OutStart="0x1000" InStart="0x1080"/>
  </Slave>
</Segment>
)";

const char kEni[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<EtherCATConfig Version="1.3">
  <Config>
    <Master><Info><Name>Mailbox</Name></Info></Master>
    <Slave>
      <Info><Name>drive</Name><PhysAddr>1002</PhysAddr><VendorId>1</VendorId><ProductCode>2</ProductCode><RevisionNo>3</RevisionNo><SerialNo>4</SerialNo></Info>
      <Mailbox>
        <Send><Start>4096</Start><Length>128</Length></Send>
        <Recv><Start>4224</Start><Length>128</Length><PollTime>1000</PollTime></Recv>
        <Protocol>CoE</Protocol>
      </Mailbox>
    </Slave>
  </Config>
</EtherCATConfig>
)";

// SDO upload of 0x1000:0, the device type: an expedited answer of 16 bytes.
const Bytes kUpload = {0x00, 0x20, 0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0};

void BM_MailboxRoundTrip(benchmark::State& state)
{
    mailbox_test::MailboxRig rig;
    if (rig.open(kSegment, "") != TARN_S_OK || rig.load_eni(kEni) != TARN_S_OK ||
        rig.bring_to(kDrive, 2) != TARN_S_OK) {
        state.SkipWithError("no master on the segment");
        return;
    }
    rig.announce(kDrive.station, 1, 2);
    for (auto _ : state) {
        mailbox_test::Request request;
        if (rig.send(request, kDrive.station, 3, kUpload) != TARN_S_OK ||
            rig.finish(request) != TARN_S_OK) {
            state.SkipWithError("the exchange failed");
            break;
        }
    }
}
BENCHMARK(BM_MailboxRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

namespace pk = tarn::pktdrv::test;

void BM_BareDatagramsRoundTrip(benchmark::State& state)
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
        for (auto _ : state) {
            counter = tarn::base::mailbox_next_counter(counter);
            Bytes request(tarn::base::MAILBOX_HEADER_SIZE);
            tarn::base::mailbox_set_length(request.data(),
                                           static_cast<std::uint16_t>(kUpload.size()));
            tarn::base::mailbox_set_type(request.data(), 3);
            tarn::base::mailbox_set_counter(request.data(), counter);
            request.insert(request.end(), kUpload.begin(), kUpload.end());
            Bytes last(1);
            Bytes header(6);
            const bool written =
                link.exchange(5, kDrive.station, kDrive.out_start, request) == 1 &&
                link.exchange(5, kDrive.station, kDrive.out_start + 127, last) == 1;
            if (!written || link.exchange(4, kDrive.station, kDrive.in_start, header) != 1) {
                state.SkipWithError("no answer");
                break;
            }
            Bytes packet(tarn::base::mailbox_length(header.data()) + 6u);
            Bytes release(1);
            if (link.exchange(4, kDrive.station, kDrive.in_start, packet) != 1 ||
                link.exchange(4, kDrive.station, kDrive.in_start + 127, release) != 1) {
                state.SkipWithError("no answer");
                break;
            }
        }
    }
}
BENCHMARK(BM_BareDatagramsRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
