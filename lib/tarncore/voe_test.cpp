// VoE through the C API, on a master of the whole library connected to the example segment, whose
// drive serves VoE (it keeps what the master writes, echoes packets and sends storms of packets of
// its own, sim/segment/voe_server.h) with a mailbox of a full frame (1486 bytes) and is brought to
// PRE-OP by the master's own state machine: queued writes with and without a callback, their
// bounds (1474 data bytes pass, 1475 are refused), bare requests, the packets of the slave's own
// published in the process image and handed to the callback, a storm of them, and packets of no
// more than a header or shorter.
#include "lib/tarncore/drive_master_test_support.h"
#include "tarn/tarn_mailbox.h"
#include "tarn/tarn_piaccess.h"
#include "tarn/tarn_pivars.h"
#include "tarn/tarn_sync.h"
#include "tarn/tarn_voe.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using tarn_test::eventually;
using tarn_test::kDriveStation;
using tarn_test::replace_once;

constexpr std::uint16_t kAiStation = 1004; // a slave without VoE
// Any value but 0 would do, since a vendor of 0 is refused.
constexpr std::uint32_t kVendor = 0x00000E7A;
// The simulated server's commands (sim/segment/voe_server.h).
constexpr std::uint16_t kEcho = 0xEC00;
// The command's data start with the number of packets wanted, low byte first; the bytes after it
// come back in each packet.
constexpr std::uint16_t kStorm = 0xEC01;
// The type the storm's packets carry. Their first two data bytes are a running number that starts
// at 1.
constexpr std::uint16_t kStormPacket = 0xEC02;
constexpr std::uint16_t kShort = 0xEC03;
// The drive sends nothing back for this type, so such a write leaves the published packet number
// alone.
constexpr std::uint16_t kPlain = 0x0101;

// The product i * 11 repeats every 256 bytes, so i >> 8 is added to tell the blocks apart and
// expose data shifted by a whole block. With seed 3, byte 0 is 3, byte 1 is 14 and byte 256 is 4
// rather than 3 again.
Bytes pattern(std::size_t n, std::uint8_t seed)
{
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 11 + (i >> 8));
    }
    return bytes;
}

// What the callbacks got, in order.
struct Seen {
    std::uint16_t station;
    std::uint32_t vendor_id;
    std::uint16_t vendor_type;
    std::uint32_t user_value;
    std::uint32_t kind;
    std::uint32_t result;
    Bytes data;
};

// Guards g_seen, which collect appends to while the test polls it. Both are globals because the
// callback is a plain function and the tests register it without any context of their own.
std::mutex g_mutex;
std::vector<Seen> g_seen;

void collect(const TARN_VOE_REPORT* report)
{
    Seen seen{report->station_address,
              report->vendor_id,
              report->vendor_type,
              report->user_value,
              report->kind,
              report->result,
              {}};
    const auto* data = static_cast<const std::uint8_t*>(report->data);
    // A report without data leaves the vector empty, and no arithmetic is done on a null pointer.
    if (report->length != 0 && data != nullptr) {
        seen.data.assign(data, data + report->length);
    }
    // The data are copied before the lock is taken, so it is held only while the finished record
    // is moved in.
    const std::lock_guard<std::mutex> lock(g_mutex);
    g_seen.push_back(std::move(seen));
}

// Returns a copy, so a test can walk through the reports without the lock while further ones
// arrive.
std::vector<Seen> seen()
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    return g_seen;
}

// Meant for polling: it takes the lock briefly and doesn't copy the stored frames.
std::size_t seen_count()
{
    const std::lock_guard<std::mutex> lock(g_mutex);
    return g_seen.size();
}

// The drive with VoE and a mailbox of a whole frame each way (SM0 at 0x1800, SM1 at 0x1E00), in
// its description and in the configuration.
class VoeMaster : public tarn_test::DriveMaster {
public:
    // The two edit functions are static because the base constructor receives them before this
    // object exists. The list is cleared only after the base is constructed and before a test
    // registers collect, so each test counts from zero.
    VoeMaster() : DriveMaster("Voe", edit_esi, edit_eni, "mailbox.voe.defaulttimeoutms=3000\n")
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        g_seen.clear();
    }

    // A published input variable of up to 32 bits.
    std::uint32_t input(const char* name)
    {
        TARN_PI_VARIABLE_INFO_EX info = {};
        EXPECT_EQ(TarnMasterPiGetVariableEx(handle(), name, &info), TARN_S_OK) << name;
        // Starts at 0 because a variable narrower than 32 bits fills only part of it.
        std::uint32_t value = 0;
        EXPECT_EQ(TarnGetInputVariable(handle(), static_cast<std::uint16_t>(info.bit_size),
                                       static_cast<std::uint16_t>(info.bit_offset), &value),
                  TARN_S_OK);
        return value;
    }
    // Reads the data as bytes, since they are far larger than the 32 bits input() can take. The
    // caller gives the length it expects, because the variable keeps its full size however short
    // the packet was.
    Bytes input_data(std::size_t length)
    {
        TARN_PI_VARIABLE_INFO_EX info = {};
        EXPECT_EQ(TarnMasterPiGetVariableEx(handle(), "Master.Mailbox.VoE.Input.Data", &info),
                  TARN_S_OK);
        // The variable has room for the largest packet: 1474 bytes, or 11792 bits.
        EXPECT_EQ(info.bit_size, 1474u * 8);
        Bytes data(length);
        EXPECT_EQ(TarnGetInputs(handle(), static_cast<std::uint16_t>(info.bit_offset / 8),
                                data.data(), static_cast<std::uint16_t>(length)),
                  TARN_S_OK);
        return data;
    }

private:
    static void edit_esi(std::string& esi)
    {
        // The two mailboxes must not overlap: the first starts at 0x1800 (6144) and ends before
        // 7630, and the second starts at 0x1E00 (7680).
        replace_once(esi, "MaxSize=\"512\" DefaultSize=\"256\" StartAddress=\"#x1000\"",
                     "MaxSize=\"1486\" DefaultSize=\"1486\" StartAddress=\"#x1800\"");
        replace_once(esi, "MaxSize=\"512\" DefaultSize=\"256\" StartAddress=\"#x1200\"",
                     "MaxSize=\"1486\" DefaultSize=\"1486\" StartAddress=\"#x1E00\"");
        replace_once(esi, "<FoE/>", "<FoE/>\n          <VoE/>");
    }
    static void edit_eni(std::string& eni, std::size_t mailbox)
    {
        // Searches backwards from the mailbox section for the drive's name, so that the next two
        // replacements start at the drive's own entries and not at those of a slave listed
        // earlier.
        const std::size_t drive = eni.rfind("<Name><![CDATA[drive (TN-SD5001)]]></Name>", mailbox);
        // Address and length are written low byte first: 0018 is 0x1800 and CE05 is 0x05CE, or
        // 1486. The bytes after them stay as they were.
        replace_once(eni, "<Data>0010000126000100</Data>", "<Data>0018CE0526000100</Data>", drive);
        replace_once(eni, "<Data>0012000122000100</Data>", "<Data>001ECE0522000100</Data>", drive);
        // The same addresses and lengths again, this time in decimal. They have to agree with the
        // data replaced above and with the description.
        replace_once(eni, "<Start>4096</Start>\n          <Length>256</Length>",
                     "<Start>6144</Start>\n          <Length>1486</Length>", mailbox);
        replace_once(eni, "<Start>4608</Start>\n          <Length>256</Length>",
                     "<Start>7680</Start>\n          <Length>1486</Length>", mailbox);
        replace_once(eni, "<Protocol>FoE</Protocol>",
                     "<Protocol>FoE</Protocol>\n        <Protocol>VoE</Protocol>", mailbox);
    }
};

TEST(VoeWrites, AFullFramePassesOneByteMoreIsRefusedAndTheCallbackGetsBoth)
{
    VoeMaster m;
    const TARN_HANDLE master = m.handle();
    // Registered before the writes, because a write returns TARN_S_PENDING only when a callback is
    // there to report its end; otherwise it returns TARN_S_OK.
    ASSERT_EQ(TarnMasterVoESetCallBackHandler(master, kDriveStation, collect), TARN_S_OK);
    // The largest write fills the mailbox exactly: 1486 bytes less 6 for the mailbox header and 6
    // for the VoE header leave 1474.
    const Bytes full = pattern(TARN_VOE_DATA_MAX, 3);
    const Bytes more = pattern(TARN_VOE_DATA_MAX + 1, 3);
    // Refused at the call itself, so it must never be reported. Its user value of 77 differs from
    // the 42 below, which would tell the two apart.
    EXPECT_EQ(TarnMasterVoEAddWriteData(master, kDriveStation, kVendor, kEcho, 77,
                                        static_cast<std::uint16_t>(more.size()), more.data(), 0),
              TARN_E_INVALID_ARGUMENTS);
    ASSERT_EQ(TarnMasterVoEAddWriteData(master, kDriveStation, kVendor, kEcho, 42,
                                        static_cast<std::uint16_t>(full.size()), full.data(), 0),
              TARN_S_PENDING);
    // The write's report, then the slave's echo of the whole frame.
    ASSERT_TRUE(eventually([] { return seen_count() >= 2; }));
    const std::vector<Seen> got = seen();
    // Exactly two reports: one for the accepted write and one for its echo, with none for the
    // refused write.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, TARN_VOE_REPORT_WRITTEN);
    EXPECT_EQ(got[0].result, TARN_S_OK);
    EXPECT_EQ(got[0].user_value, 42u);
    EXPECT_EQ(got[0].station, kDriveStation);
    EXPECT_EQ(got[0].data, full);
    EXPECT_EQ(got[1].kind, TARN_VOE_REPORT_RECEIVED);
    EXPECT_EQ(got[1].vendor_id, kVendor);
    EXPECT_EQ(got[1].vendor_type, kEcho);
    // A received packet belongs to no write, so it doesn't carry the 42 of the write that caused
    // it.
    EXPECT_EQ(got[1].user_value, 0u);
    EXPECT_EQ(got[1].result, 0u);
    EXPECT_EQ(got[1].data, full);
    // And in the process image.
    EXPECT_EQ(m.input("Master.Mailbox.VoE.Input.PacketNumber"), 1u);
    // The image describes the echo, not the write: the packet number above is 1 because only
    // received packets are counted.
    EXPECT_EQ(m.input("Master.Mailbox.VoE.Input.SlaveAddress"), kDriveStation);
    EXPECT_EQ(m.input("Master.Mailbox.VoE.Input.VendorID"), kVendor);
    EXPECT_EQ(m.input("Master.Mailbox.VoE.Input.VendorType"), kEcho);
    EXPECT_EQ(m.input("Master.Mailbox.VoE.Input.DataLength"), TARN_VOE_DATA_MAX);
    EXPECT_EQ(m.input_data(full.size()), full);
}

TEST(VoeWrites, WithoutACallbackTheyReturnZeroAndAreReportedToNobody)
{
    VoeMaster m;
    const TARN_HANDLE master = m.handle();
    const Bytes data = pattern(100, 9);
    EXPECT_EQ(TarnMasterVoEAddWriteData(master, kDriveStation, kVendor, kPlain, 1,
                                        static_cast<std::uint16_t>(data.size()), data.data(), 0),
              TARN_S_OK);
    // Null data are accepted when the length is 0; the same pointer with a length of 1 is refused
    // in the test of bad arguments.
    EXPECT_EQ(TarnMasterVoEAddWriteData(master, kDriveStation, kVendor, kPlain, 2, 0, nullptr, 0),
              TARN_S_OK);
    // A callback registered and taken away again: the echo is published, but goes to nobody.
    ASSERT_EQ(TarnMasterVoESetCallBackHandler(master, kDriveStation, collect), TARN_S_OK);
    // A null handler takes the registration away, and the write that follows returns TARN_S_OK
    // again instead of TARN_S_PENDING.
    ASSERT_EQ(TarnMasterVoESetCallBackHandler(master, kDriveStation, nullptr), TARN_S_OK);
    EXPECT_EQ(TarnMasterVoEAddWriteData(master, kDriveStation, kVendor, kEcho, 3,
                                        static_cast<std::uint16_t>(data.size()), data.data(), 0),
              TARN_S_OK);
    // With no callback to wait for, the image is the only sign that the echo has arrived. A packet
    // number of 1 also shows that the two plain writes brought nothing back.
    ASSERT_TRUE(eventually([&] { return m.input("Master.Mailbox.VoE.Input.PacketNumber") == 1u; }));
    EXPECT_EQ(m.input("Master.Mailbox.VoE.Input.DataLength"), data.size());
    EXPECT_EQ(m.input_data(data.size()), data);
    // That no report comes can only be checked by leaving time for a late one, so the test waits a
    // little after the packet was published.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(seen_count(), 0u);
}

TEST(VoeWrites, BadArgumentsAndSlavesWithoutVoEAreRefused)
{
    VoeMaster m;
    const TARN_HANDLE master = m.handle();
    const std::uint8_t byte = 1;
    struct Case {
        const char* what;
        std::uint16_t station;
        std::uint32_t vendor;
        std::uint16_t length;
        const void* data;
        TARN_RESULT result;
    };
    // Each row spoils one argument and keeps the others good, so the result can only come from
    // that one. Station 0 is a bad argument, while an unused station such as 4711 is a missing
    // slave.
    const Case cases[] = {
        {"station 0", 0, kVendor, 1, &byte, TARN_E_INVALID_ARGUMENTS},
        {"vendor 0", kDriveStation, 0, 1, &byte, TARN_E_INVALID_ARGUMENTS},
        {"null data with a length", kDriveStation, kVendor, 1, nullptr, TARN_E_INVALID_ARGUMENTS},
        {"a slave without VoE", kAiStation, kVendor, 1, &byte, TARN_E_VOE_NOT_SUPPORTED},
        {"no such slave", 4711, kVendor, 1, &byte, TARN_E_INVALID_SLAVE_INDEX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            TarnMasterVoEAddWriteData(master, c.station, c.vendor, kPlain, 0, c.length, c.data, 0),
            c.result);
        // The handler call takes neither vendor nor data. In the rows that spoil one of those the
        // station is good, so the call would succeed and not return the row's result.
        if (c.vendor != 0 && c.data != nullptr) {
            EXPECT_EQ(TarnMasterVoESetCallBackHandler(master, c.station, collect), c.result);
        }
    }
    TARN_HANDLE queue = 0;
    // A request needs a queue at its creation, so a real one is made here to keep it from being
    // the reason for a refusal.
    ASSERT_EQ(TarnSyncQueueCreate(16, &queue), TARN_S_OK);
    TARN_HANDLE request = 0;
    EXPECT_EQ(TarnMailboxVoERequestCreate(master, kDriveStation, 0, kPlain, queue, &request),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnMailboxVoERequestCreate(master, 0, kVendor, kPlain, queue, &request),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnMailboxVoERequestCreate(master, kDriveStation, kVendor, kPlain, queue, nullptr),
              TARN_E_INVALID_POINTER);
    // The master's handle is valid but of the wrong kind for a queue, which gives a different
    // error from a bad argument.
    EXPECT_EQ(TarnMailboxVoERequestCreate(master, kDriveStation, kVendor, kPlain, master, &request),
              TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

// A bare request: the VoE header is there, the caller's data follow; its echo comes back on its
// own.
TEST(VoeRequests, ABareRequestCarriesItsDataInOneFrame)
{
    VoeMaster m;
    const TARN_HANDLE master = m.handle();
    ASSERT_EQ(TarnMasterVoESetCallBackHandler(master, kDriveStation, collect), TARN_S_OK);
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(16, &queue), TARN_S_OK);
    // The sizes cover a header alone, an ordinary packet and a frame filled to the last byte.
    for (const std::size_t size : {std::size_t{0}, std::size_t{300}, std::size_t{1474}}) {
        SCOPED_TRACE(size);
        // Taken before the request is sent, so its echo can't be counted already. A bare request
        // brings no report of its own writing, hence one new report for each size with data.
        const std::size_t before = seen_count();
        TARN_HANDLE request = 0;
        ASSERT_EQ(
            TarnMailboxVoERequestCreate(master, kDriveStation, kVendor, kEcho, queue, &request),
            TARN_S_OK);
        // The size also serves as seed, cut to a byte: 300 gives 44 and 1474 gives 194. An echo
        // left from an earlier round would therefore not match.
        const Bytes data = pattern(size, static_cast<std::uint8_t>(size));
        std::uint32_t flags = 0;
        std::uint32_t state = 0;
        std::size_t at = 0;
        bool ended = false;
        ASSERT_TRUE(eventually([&] {
            // Writing goes on until the request has taken everything. An empty request still needs
            // one successful write, since ended becomes true only after a call that didn't fail.
            if (!ended) {
                std::uint32_t taken = 0;
                const TARN_RESULT written = TarnMailboxRequestWrite(
                    request, data.data() + at, static_cast<std::uint32_t>(data.size() - at), 1,
                    &taken);
                // A failed write moves nothing on and is tried again in the next round from the
                // same position. A successful one may take less than was offered, so at advances
                // by taken.
                if (!TARN_FAILED(written)) {
                    at += taken;
                    ended = at == data.size();
                }
            }
            std::uintptr_t word = 0;
            // The wait only paces the loop. Its result is ignored because the status read below
            // decides whether the request has finished.
            TarnSyncQueueWait(queue, 10, &word);
            return TarnMailboxRequestGetStatus(request, &flags, &state) == TARN_S_OK &&
                   (flags & TARN_MAILBOX_REQUEST_FINISHED) != 0;
        }));
        // Finished doesn't yet mean successful, so the error flag and the state from the last
        // status call are checked separately.
        EXPECT_EQ(flags & TARN_MAILBOX_REQUEST_ERROR_DATA, 0u);
        EXPECT_EQ(state, 0u);
        EXPECT_EQ(TarnMailboxRequestDestroy(request), TARN_S_OK);
        if (size == 0) {
            continue; // a header alone comes back, and is not published
        }
        // The echo comes separately from the end of the request, so it may still be on its way
        // when the request has finished.
        ASSERT_TRUE(eventually([&] { return seen_count() == before + 1; }));
        const std::vector<Seen> got = seen();
        EXPECT_EQ(got.back().kind, TARN_VOE_REPORT_RECEIVED);
        EXPECT_EQ(got.back().data, data);
    }
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

// The slave's own packets: a storm of them each reaches the callback in order and is counted in
// the image; packets of a header alone or shorter reach nobody and leave the master working.
TEST(VoeUnsolicited, AStormOfPacketsIsDeliveredInOrderAndCounted)
{
    VoeMaster m;
    const TARN_HANDLE master = m.handle();
    ASSERT_EQ(TarnMasterVoESetCallBackHandler(master, kDriveStation, collect), TARN_S_OK);
    constexpr std::uint16_t kCount = 200;
    // Two bytes of count and 40 of filler. The count of 200 is sent as C8 00, and each packet of
    // the storm is expected with the same 42 bytes of length.
    Bytes command(2 + 40, 0x5C);
    command[0] = kCount & 0xFF;
    command[1] = kCount >> 8;
    ASSERT_EQ(TarnMasterVoEAddWriteData(master, kDriveStation, kVendor, kStorm, 0,
                                        static_cast<std::uint16_t>(command.size()), command.data(),
                                        0),
              TARN_S_PENDING);
    // One report for the write and 200 for the packets make 201.
    ASSERT_TRUE(eventually([&] { return seen_count() >= kCount + 1u; }));
    const std::vector<Seen> got = seen();
    ASSERT_EQ(got.size(), kCount + 1u);
    EXPECT_EQ(got[0].kind, TARN_VOE_REPORT_WRITTEN);
    // Entry 0 is the write's report and the packets are numbered from 1, so the index in the list
    // is also the number the packet must carry.
    for (std::uint16_t i = 1; i <= kCount; ++i) {
        const Seen& s = got[i];
        ASSERT_EQ(s.kind, TARN_VOE_REPORT_RECEIVED) << i;
        EXPECT_EQ(s.vendor_type, kStormPacket);
        // The size is asserted before the bytes are read, so a short packet ends the test instead
        // of being read past its end.
        ASSERT_EQ(s.data.size(), 42u);
        // Puts the number together low byte first. Comparing it with the index catches a lost,
        // doubled or swapped packet.
        EXPECT_EQ(s.data[0] | s.data[1] << 8, i);
        EXPECT_EQ(s.data[2], 0x5C);
    }
    // The write isn't counted here: the list holds 201 reports, but the image stands at 200.
    EXPECT_EQ(m.input("Master.Mailbox.VoE.Input.PacketNumber"), kCount);
    EXPECT_EQ(m.input("Master.Mailbox.VoE.Input.VendorType"), kStormPacket);

    // A packet shorter than a header and an echo of nothing (a header alone) are taken and not
    // published; the next one is.
    ASSERT_EQ(TarnMasterVoEAddWriteData(master, kDriveStation, kVendor, kShort, 0, 0, nullptr, 0),
              TARN_S_PENDING);
    ASSERT_EQ(TarnMasterVoEAddWriteData(master, kDriveStation, kVendor, kEcho, 0, 0, nullptr, 0),
              TARN_S_PENDING);
    // The only one of the three writes whose answer carries data. Its echo comes after the other
    // two answers and so marks the point by which they have been dealt with.
    const Bytes data = pattern(10, 1);
    ASSERT_EQ(TarnMasterVoEAddWriteData(master, kDriveStation, kVendor, kEcho, 0,
                                        static_cast<std::uint16_t>(data.size()), data.data(), 0),
              TARN_S_PENDING);
    // The 201 reports so far, three for the new writes and one for the last echo make 205.
    ASSERT_TRUE(eventually([&] { return seen_count() >= kCount + 5u; }));
    const std::vector<Seen> after = seen();
    // The exact number proves that neither the short packet nor the empty echo reached the
    // callback.
    ASSERT_EQ(after.size(), kCount + 5u);
    EXPECT_EQ(after[kCount + 1].kind, TARN_VOE_REPORT_WRITTEN);
    EXPECT_EQ(after[kCount + 2].kind, TARN_VOE_REPORT_WRITTEN);
    EXPECT_EQ(after[kCount + 3].kind, TARN_VOE_REPORT_WRITTEN);
    // The echo must be the last entry, behind the reports of all three writes.
    EXPECT_EQ(after[kCount + 4].kind, TARN_VOE_REPORT_RECEIVED);
    EXPECT_EQ(after[kCount + 4].data, data);
    // Only the echo with data raised the packet number, from 200 to 201.
    EXPECT_EQ(m.input("Master.Mailbox.VoE.Input.PacketNumber"), kCount + 1u);
}

} // namespace
