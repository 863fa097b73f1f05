// A streamed SoE write of 64 KiB (and the list's 4 length bytes) into the simulated drive's data
// buffer through a mailbox of 512 bytes, on a master of the whole library whose channel is the
// simulated segment: the request made with TarnMailboxSoEWriteRequestCreate, its data written as
// it takes them, its answer awaited on the application's queue; against the mailbox round trips
// the write needs sent bare through the packet driver on the same segment, one frame each: every
// fragment with the last byte of SM0, then the answer's header, packet and the last byte of SM1.
// Run by hand: build/<preset>/benchmarks/soe_bench.
#include "base/soe_wire.h"
#include "lib/tarncore/mailbox_test_support.h"
#include "pktdrv/tests/bare_link.h"
#include "tarn/tarn_mailbox.h"
#include "tarn/tarn_soe.h"
#include "tarn/tarn_sync.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

using namespace tarn::base;
using mailbox_test::Bytes;

constexpr mailbox_test::SlaveMailbox kDrive = {1, 1002, 0x1000, 512, 0x1800, 512};
constexpr std::uint16_t kBuffer = 0x8001;
constexpr std::size_t kItems = 0x10000;

const char kSegment[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Segment Name="bench">
  <Slave Name="coupler" Esi="tarn-couplers.xml" Device="TN-EC1100" Serial="1001"/>
  <Slave Name="drive" Esi="tarn-sercos.xml" Device="TN-SS7001" Serial="7001">
    <Mailbox Out="512" In="512" OutStart="0x1000" InStart="0x1800"/>
  </Slave>
</Segment>
)";

const char kEni[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<EtherCATConfig Version="1.3">
  <Config>
    <Master><Info><Name>SoE</Name></Info></Master>
    <Slave>
      <Info><Name>drive</Name><PhysAddr>1002</PhysAddr><VendorId>1</VendorId><ProductCode>2</ProductCode><RevisionNo>3</RevisionNo><SerialNo>4</SerialNo></Info>
      <Mailbox>
        <Send><Start>4096</Start><Length>512</Length></Send>
        <Recv><Start>6144</Start><Length>512</Length><PollTime>1</PollTime></Recv>
        <Protocol>SoE</Protocol>
      </Mailbox>
    </Slave>
  </Config>
</EtherCATConfig>
)";

// The list as the write carries it: current length (0xFFFF past 64 KiB), maximum, the items.
Bytes value()
{
    Bytes b(SOE_LIST_HEADER_SIZE + kItems);
    store_u16(b.data(), 0xFFFF);
    store_u16(b.data() + 2, 0xFFFF);
    for (std::size_t i = 0; i < kItems; ++i) {
        b[SOE_LIST_HEADER_SIZE + i] = static_cast<std::uint8_t>(i * 7);
    }
    return b;
}

void BM_SoeStreamedWrite64KiB(benchmark::State& state)
{
    mailbox_test::MailboxRig rig;
    if (rig.open(kSegment, "") != TARN_S_OK) {
        state.SkipWithError("no master on the segment");
        return;
    }
    rig.on_work([&rig](TARN_ENV* env) {
        env_unregister_handler(
            env, SVC_SOE_TRANSFER_ATTACH.id,
            env_generic_handler(SVC_COE_TRANSFER_ATTACH, mailbox_test::engine_attach),
            &rig.engine_);
    });
    TARN_HANDLE queue = 0;
    if (rig.load_eni(kEni) != TARN_S_OK || rig.bring_to(kDrive, 2) != TARN_S_OK ||
        TarnSyncQueueCreate(16, &queue) != TARN_S_OK) {
        state.SkipWithError("no master on the segment");
        return;
    }
    rig.announce(kDrive.station, 1, 2);
    const Bytes data = value();
    const TARN_HANDLE master = rig.master_.handle();
    for (auto _ : state) {
        TARN_HANDLE request = 0;
        if (TarnMailboxSoEWriteRequestCreate(master, kDrive.station, 0, SOE_ELEMENT_VALUE, kBuffer,
                                             TARN_SOE_STREAMED_LENGTH, queue,
                                             &request) != TARN_S_OK) {
            state.SkipWithError("no request");
            break;
        }
        std::size_t offered = 0;
        std::uint32_t flags = 0;
        std::uint32_t result = 0;
        while ((flags & TARN_MAILBOX_REQUEST_FINISHED) == 0) {
            if (offered < data.size()) {
                std::uint32_t taken = 0;
                TarnMailboxRequestWrite(request, data.data() + offered,
                                        static_cast<std::uint32_t>(data.size() - offered), 1,
                                        &taken);
                offered += taken;
            }
            std::uintptr_t word = 0;
            TarnSyncQueueWait(queue, 10, &word);
            TarnMailboxRequestGetStatus(request, &flags, &result);
        }
        std::uint8_t answer[8];
        std::uint32_t read = 0;
        const TARN_RESULT taken = TarnMailboxRequestRead(request, answer, sizeof(answer), &read);
        TarnMailboxRequestDestroy(request);
        if (taken != TARN_S_OK || read != 1) {
            state.SkipWithError("the write failed");
            break;
        }
    }
    TarnSyncQueueDestroy(queue);
}
BENCHMARK(BM_SoeStreamedWrite64KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

namespace pk = tarn::pktdrv::test;

void BM_BareMailboxRoundTrips64KiB(benchmark::State& state)
{
    const pk::SegmentFolder folder({});
    pk::BareLink link(PKTDRV_LIBRARY_PATH, folder.write("segment.xml", kSegment));
    if (!link.mailbox_to_preop(kDrive.station, kDrive.out_start, kDrive.out_size, kDrive.in_start,
                               kDrive.in_size)) {
        state.SkipWithError("no segment");
        return;
    }
    const Bytes data = value();
    const std::size_t room = kDrive.out_size - MAILBOX_HEADER_SIZE - SOE_HEADER_SIZE;
    std::uint8_t counter = 0;
    for (auto _ : state) {
        bool ok = true;
        // Full fragments counting down from 0xFFFF, then the shorter last one with the IDN.
        std::uint16_t left = 0xFFFF;
        for (std::size_t from = 0; ok && from <= data.size(); from += room, --left) {
            const std::size_t n = std::min(room, data.size() - from);
            const bool last = n < room;
            counter = mailbox_next_counter(counter);
            Bytes packet(MAILBOX_HEADER_SIZE + SOE_HEADER_SIZE);
            mailbox_set_length(packet.data(), static_cast<std::uint16_t>(SOE_HEADER_SIZE + n));
            mailbox_set_type(packet.data(), MAILBOX_TYPE_SOE);
            mailbox_set_counter(packet.data(), counter);
            soe_set_header(packet.data() + MAILBOX_HEADER_SIZE,
                           soe_header_byte(SOE_OPCODE_WRITE_REQUEST, 0, false, !last),
                           SOE_ELEMENT_VALUE, last ? kBuffer : left);
            packet.insert(packet.end(), data.begin() + static_cast<std::ptrdiff_t>(from),
                          data.begin() + static_cast<std::ptrdiff_t>(from + n));
            // The mailbox changes hands at its last byte: a shorter packet writes it apart.
            Bytes end(1);
            ok = link.exchange(5, kDrive.station, kDrive.out_start, packet) == 1 &&
                 (packet.size() == kDrive.out_size ||
                  link.exchange(5, kDrive.station, kDrive.out_start + kDrive.out_size - 1, end) ==
                      1);
            if (last) {
                break;
            }
        }
        Bytes header(MAILBOX_HEADER_SIZE);
        if (!ok || link.exchange(4, kDrive.station, kDrive.in_start, header) != 1) {
            state.SkipWithError("no answer");
            break;
        }
        Bytes answer(mailbox_length(header.data()) + MAILBOX_HEADER_SIZE);
        Bytes release(1);
        if (link.exchange(4, kDrive.station, kDrive.in_start, answer) != 1 ||
            link.exchange(4, kDrive.station, kDrive.in_start + kDrive.in_size - 1, release) != 1 ||
            soe_error(answer.data() + MAILBOX_HEADER_SIZE)) {
            state.SkipWithError("no answer");
            break;
        }
    }
}
BENCHMARK(BM_BareMailboxRoundTrips64KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
