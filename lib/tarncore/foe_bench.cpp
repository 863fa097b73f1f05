// An FoE write of a 4 MiB file to a drive with mailboxes of 1486 bytes, on a master of the whole
// library whose channel is the simulated segment (the FoE engine on a mailbox stream, the slave's
// mailbox state machine, the segment's FoE server); against its floor: the same mailbox round
// trips (the write request and every data packet written into SM0, each acknowledge read out of
// SM1) sent bare through the packet driver on the same segment, one datagram per frame.
// Run by hand: build/<preset>/benchmarks/foe_bench.
#include "lib/tarncore/coe_test_support.h"
#include "pktdrv/tests/bare_link.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

using mailbox_test::Bytes;

// Station, addresses and sizes have to agree with the drive's Mailbox element in kSegment. The out
// mailbox covers 0x1800 to 0x1DCD (1486 bytes), so it ends below the in mailbox at 0x1E00.
constexpr mailbox_test::SlaveMailbox kDrive = {1, 1002, 0x1800, 1486, 0x1E00, 1486};
constexpr std::uint32_t kFileBytes = 4u << 20;
// File bytes in one full data packet: the mailbox less its 6-byte header and the 6 bytes of
// foe_packet, 1474. The 4 MiB file makes 2845 full packets and a last one of 774 bytes.
constexpr std::uint32_t kDataPart = 1486 - 12;

const char kSegment[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<Segment Name="bench">
  <Slave Name="coupler" Esi="tarn-couplers.xml" Device="TN-EC1100" Serial="1001"/>
  <Slave Name="drive" Esi="tarn-servo.xml" Device="TN-SD5001" Serial="5001">
    <Mailbox Out="1486" In="1486" OutStart="0x1800" InStart="0x1E00"/>
  </Slave>
</Segment>
)";

const std::string kEni = mailbox_test::coupler_and_drive_eni(
    "FoE", kDrive, "<PollTime>1</PollTime>", "<Protocol>FoE</Protocol>");

// The six bytes before an FoE packet's name or data: opcode, a zero byte, then the 32-bit value,
// which is 0 in the write requests here and the packet number in data packets.
Bytes foe_packet(std::uint8_t opcode, std::uint32_t value)
{
    Bytes b(6, 0);
    b[0] = opcode;
    tarn::base::store_u32(b.data() + 2, value);
    return b;
}

void BM_FoeWrite4MiB(benchmark::State& state)
{
    mailbox_test::MailboxRig rig;
    if (rig.open(kSegment, "") != TARN_S_OK) {
        state.SkipWithError("no master on the segment");
        return;
    }
    // Takes the rig's own engine off the FoE attach service before the configuration is loaded, so
    // that it does not attach to the transfers measured below. The id is the FoE service's, while
    // the handler is wrapped through the CoE service's type.
    rig.on_work([&rig](TARN_ENV* env) {
        env_unregister_handler(
            env, SVC_FOE_TRANSFER_ATTACH.id,
            env_generic_handler(SVC_COE_TRANSFER_ATTACH, mailbox_test::engine_attach),
            &rig.engine_);
    });
    if (rig.load_eni(kEni) != TARN_S_OK || rig.bring_to(kDrive, 2) != TARN_S_OK) {
        state.SkipWithError("no master on the segment");
        return;
    }
    rig.announce(kDrive.station, 1, 2);
    const Bytes file = coe_test::pattern(kFileBytes, 3);
    for (auto _ : state) {
        coe_test::Transfer t;
        Bytes out(tarn::base::MAILBOX_HEADER_SIZE);
        tarn::base::mailbox_set_length(out.data(), 12);
        tarn::base::mailbox_set_address(out.data(), kDrive.station);
        tarn::base::mailbox_set_type(out.data(), tarn::base::MAILBOX_TYPE_FOE);
        // Opcode 2 asks for a write. The name with its terminator and then the whole file follow
        // in one buffer; unlike the bare benchmark, this function cuts no packets and counts none.
        const Bytes head = foe_packet(2, 0);
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), {'f', 'w', 0});
        out.insert(out.end(), file.begin(), file.end());
        t.out = std::move(out);
        TARN_RESULT opened = TARN_S_OK;
        // The steps are chained through opened, which is read once on_work returns, so the body
        // must have run by then. The transfer gets the address of t, which therefore has to
        // outlive it.
        rig.on_work([&](TARN_ENV* env) {
            TARN_MAILBOX_ROUTER* router = nullptr;
            opened = service_call(env, SVC_MAILBOX_GET_ROUTER, &router);
            if (TARN_SUCCEEDED(opened)) {
                opened = mailbox_transfer_create(env, router, 0, 0, &coe_test::kTransferActions, &t,
                                                 &t.end);
            }
            if (TARN_SUCCEEDED(opened)) {
                coe_test::transfer_pump(env, &t);
            }
        });
        // A transfer that ended before this line is still seen, since the promise keeps its state
        // for the future. When opening failed, the && skips the wait of up to 120 s.
        std::future<void> done = t.done.get_future();
        const bool ended = TARN_SUCCEEDED(opened) &&
                           done.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
        // Runs on success, failure and time-out alike, so that the stream is released before t
        // leaves scope. As t.result is tested afterwards, ending an already finished transfer must
        // keep its first result.
        rig.on_work([&](TARN_ENV* env) {
            if (t.end != nullptr) {
                mailbox_stream_release(env, t.end);
            }
            t.end = nullptr;
            coe_test::transfer_end(&t, TARN_E_CALL_TIMEOUT);
        });
        if (!ended || t.result != TARN_S_OK) {
            state.SkipWithError("the write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFileBytes);
}
// Real time, because the benchmark thread mostly waits while other threads do the transfer.
BENCHMARK(BM_FoeWrite4MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

namespace pk = tarn::pktdrv::test;

// One mailbox round trip, bare (as the CoE benchmark's): the packet into SM0 (and its last
// byte), the answer's header and the whole answer out of SM1. The answer's FoE bytes, or empty.
Bytes bare_round_trip(pk::BareLink& link, std::uint8_t counter, const Bytes& foe)
{
    Bytes packet(tarn::base::MAILBOX_HEADER_SIZE);
    tarn::base::mailbox_set_length(packet.data(), static_cast<std::uint16_t>(foe.size()));
    tarn::base::mailbox_set_type(packet.data(), tarn::base::MAILBOX_TYPE_FOE);
    tarn::base::mailbox_set_counter(packet.data(), counter);
    packet.insert(packet.end(), foe.begin(), foe.end());
    Bytes last(1);
    Bytes header(tarn::base::MAILBOX_HEADER_SIZE);
    // A packet shorter than the mailbox needs the extra write to its last byte, 0x1DCD, since the
    // sync manager hands the buffer over only when that byte is written. The 15-byte request needs
    // it; a full data packet of 1486 bytes reaches it by itself.
    if (link.exchange(5, kDrive.station, kDrive.out_start, packet) != 1 ||
        (packet.size() < kDrive.out_size &&
         link.exchange(5, kDrive.station, kDrive.out_start + kDrive.out_size - 1, last) != 1) ||
        link.exchange(4, kDrive.station, kDrive.in_start, header) != 1) {
        return {};
    }
    Bytes answer(tarn::base::mailbox_length(header.data()) + tarn::base::MAILBOX_HEADER_SIZE);
    Bytes release(1);
    // Reading the mailbox's last byte frees it for the next answer, so a short answer takes one
    // more read.
    if (link.exchange(4, kDrive.station, kDrive.in_start, answer) != 1 ||
        (answer.size() < kDrive.in_size &&
         link.exchange(4, kDrive.station, kDrive.in_start + kDrive.in_size - 1, release) != 1)) {
        return {};
    }
    return Bytes(answer.begin() + tarn::base::MAILBOX_HEADER_SIZE, answer.end());
}

void BM_BareRoundTripsOf4MiBWrite(benchmark::State& state)
{
    const pk::SegmentFolder folder({});
    pk::BareLink link(PKTDRV_LIBRARY_PATH, folder.write("segment.xml", kSegment));
    if (!link.mailbox_to_preop(kDrive.station, kDrive.out_start, kDrive.out_size, kDrive.in_start,
                               kDrive.in_size)) {
        state.SkipWithError("no segment");
        return;
    }
    const Bytes file = coe_test::pattern(kFileBytes, 3);
    // Kept across iterations, so that no packet repeats the counter of the one before, which a
    // slave may take for a resend.
    std::uint8_t counter = 0;
    std::int64_t round_trips = 0;
    for (auto _ : state) {
        Bytes request = foe_packet(2, 0);
        request.insert(request.end(), {'f', 'w', 0});
        counter = tarn::base::mailbox_next_counter(counter);
        Bytes answer = bare_round_trip(link, counter, request);
        ++round_trips;
        std::uint32_t number = 0;
        std::size_t at = 0;
        // A part shorter than kDataPart ends the file, so a size that is an exact multiple would
        // close with an empty data packet. An empty answer stops the loop early.
        for (bool last = false; !answer.empty() && !last;) {
            const std::size_t part = std::min<std::size_t>(kDataPart, file.size() - at);
            Bytes data = foe_packet(3, ++number);
            data.insert(data.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                        file.begin() + static_cast<std::ptrdiff_t>(at + part));
            at += part;
            last = part < kDataPart;
            counter = tarn::base::mailbox_next_counter(counter);
            answer = bare_round_trip(link, counter, data);
            ++round_trips;
        }
        // Opcode 4 is the acknowledge; the answer tested here is the last one received.
        if (answer.empty() || answer[0] != 4) {
            state.SkipWithError("no acknowledge");
            break;
        }
    }
    // Averaged per iteration: one request and 2846 data packets give 2847 for a complete write.
    state.counters["round_trips"] =
        benchmark::Counter(static_cast<double>(round_trips), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFileBytes);
}
BENCHMARK(BM_BareRoundTripsOf4MiBWrite)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace

BENCHMARK_MAIN();
