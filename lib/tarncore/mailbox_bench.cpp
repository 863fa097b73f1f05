// Round trip of one mailbox exchange, a CoE upload request written into the slave's receive
// mailbox (SM0) and its answer read out of its send mailbox (SM1), on a master of the whole
// library whose channel is the simulated segment: through a mailbox stream, the protocol engine
// of the tests and the slave's mailbox state machine; against the same datagrams sent bare through
// the packet driver on the same segment, one frame each: the request, the last byte of SM0, the
// header, the packet and the last byte of SM1.
// Run by hand: build/<preset>/benchmarks/mailbox_bench.
#include "lib/tarncore/mailbox_test_support.h"
#include "pktdrv/tests/driver_loader.h"
#include "pktdrv/tests/frames.h"
#include "pktdrv/tests/inbox.h"

#include <benchmark/benchmark.h>
#include <cstring>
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

// The segment through the packet driver alone.
class BareLink {
public:
    explicit BareLink(const std::string& segment)
        : driver_(PKTDRV_LIBRARY_PATH, "DrvTxAffinity=0,DrvRxAffinity=0")
    {
        if (driver_.ok()) {
            adapter_ = driver_.open("sim:" + segment, &pk::Inbox::on_receive, &inbox_);
        }
    }
    ~BareLink()
    {
        if (adapter_ != 0) {
            for (TARN_FRAME_BUFFER* left : inbox_.drain()) {
                driver_.release_chain(left);
            }
            driver_.table().close_adapter(driver_.context(), adapter_);
        }
    }
    bool ok() const { return adapter_ != 0; }

    // One datagram in a frame of its own; its working counter (-1 without an answer), the answered
    // data into data.
    int exchange(std::uint8_t command, std::uint16_t adp, std::uint16_t ado, Bytes& data)
    {
        const Bytes frame =
            pk::build_frame({{command, 0x11, std::uint32_t{ado} << 16 | adp, data}});
        TARN_FRAME_BUFFER* buffer = nullptr;
        if (driver_.table().get_buffer(driver_.context(), adapter_, &buffer) != 0) {
            return -1;
        }
        std::memcpy(buffer->data, frame.data(), frame.size());
        buffer->length = static_cast<std::uint32_t>(frame.size());
        buffer->flags |= TARN_FRAME_FLAG_END_OF_FRAME;
        if (driver_.table().send(driver_.context(), buffer, adapter_) != 0) {
            driver_.release_chain(buffer);
            return -1;
        }
        const std::vector<TARN_FRAME_BUFFER*> answers = inbox_.take(1, std::chrono::seconds(5));
        int wkc = -1;
        for (TARN_FRAME_BUFFER* answer : answers) {
            std::vector<pk::Datagram> datagrams;
            if (pk::parse_frame(answer->data, answer->length, datagrams) && !datagrams.empty()) {
                wkc = datagrams.front().wkc;
                data = datagrams.front().data;
            }
            driver_.release_chain(answer);
        }
        return wkc;
    }

private:
    pk::LoadedDriver driver_;
    pk::Inbox inbox_;
    TARN_PKTDRV_ADAPTER_HANDLE adapter_ = 0;
};

void BM_BareDatagramsRoundTrip(benchmark::State& state)
{
    const auto folder = std::filesystem::temp_directory_path() /
                        ("tarn_mailbox_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    for (const auto& esi :
         std::filesystem::directory_iterator(std::filesystem::path(TARN_EXAMPLES_DIR) / "esi")) {
        std::filesystem::copy_file(esi.path(), folder / esi.path().filename(),
                                   std::filesystem::copy_options::skip_existing);
    }
    std::ofstream(folder / "segment.xml") << kSegment;
    {
        BareLink link((folder / "segment.xml").string());
        const auto sm = [](std::uint16_t start, std::uint8_t control) {
            return Bytes{static_cast<std::uint8_t>(start), static_cast<std::uint8_t>(start >> 8),
                         128, 0, control, 0, 1, 0};
        };
        Bytes station = {0xEA, 0x03};
        Bytes sm0 = sm(kDrive.out_start, 0x26);
        Bytes sm1 = sm(kDrive.in_start, 0x22);
        Bytes preop = {2, 0};
        if (!link.ok() || link.exchange(2, 0xFFFF, 0x0010, station) != 1 ||
            link.exchange(5, kDrive.station, 0x0800, sm0) != 1 ||
            link.exchange(5, kDrive.station, 0x0808, sm1) != 1 ||
            link.exchange(5, kDrive.station, 0x0120, preop) != 1) {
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
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_BareDatagramsRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
