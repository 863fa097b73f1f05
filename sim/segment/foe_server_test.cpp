// The FoE server as a master meets it, packet by packet: files written and read back byte-exact
// in the standard and the bootstrap mailbox, the password, firmware only in BOOT, wrong packet
// numbers, packets out of turn, and the busy and error answers of the fault script.
#include "base/byteorder.h"
#include "sim/segment/foe_server.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace tarn::sim::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Plays the mailbox side for the server: it records what is sent and lets a test set the AL state
// and the faults between packets. FoE answers land in replies, mailbox errors in errors, so a test
// can tell the two apart.
class Context final : public MailboxContext {
public:
    explicit Context(const SlaveDescription& slave) : slave_(slave) {}
    void send(std::uint8_t type, std::span<const std::uint8_t> data, std::uint8_t,
              std::uint8_t) override
    {
        EXPECT_EQ(type, MAILBOX_TYPE_FOE);
        replies.emplace_back(data.begin(), data.end());
    }
    void send_error(std::uint16_t detail) override { errors.push_back(detail); }
    const SlaveDescription& slave() const override { return slave_; }
    AlState al_state() const override { return state; }
    std::uint16_t station_address() const override { return 1005; }
    std::uint64_t now_ns() const override { return 0; }
    const std::vector<Fault>& faults() const override { return fault_list; }
    std::uint64_t frame() const override { return 1; }

    AlState state = AlState::PreOp;
    std::vector<Fault> fault_list;
    std::vector<Bytes> replies;
    std::vector<std::uint16_t> errors;

private:
    // A reference, so the sizes that SetUp fills in after construction are seen by the server; the
    // description has to outlive the context.
    const SlaveDescription& slave_;
};

// Builds packets apart from the server's own helper, so that comparing a whole answer also checks
// the header layout and the zero second byte.
Bytes foe(std::uint8_t opcode, std::uint32_t value, const Bytes& data = {})
{
    std::uint8_t head[6] = {opcode, 0};
    base::store_u32(head + 2, value);
    Bytes b;
    b.reserve(6 + data.size());
    b.assign(head, head + 6);
    std::copy(data.begin(), data.end(), std::back_inserter(b));
    return b;
}

// The value field carries the password here, and the name goes out with its terminating zero.
Bytes request(std::uint8_t opcode, std::uint32_t password, const std::string& name)
{
    Bytes text(name.begin(), name.end());
    text.push_back(0);
    return foe(opcode, password, text);
}

Bytes pattern(std::size_t n)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Starts 1, 8, 15 and repeats after 256 bytes. Neighbouring full packets differ, so a
        // lost, doubled or swapped one shows: at 116 bytes a packet the second starts with 45, not
        // 1.
        b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return b;
}

std::uint32_t value_of(const Bytes& p)
{
    return base::load_u32(p.data() + 2);
}

class FoeServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The bootstrap mailbox is half the standard one, so a server that sized packets by the
        // wrong mailbox would fail the length checks.
        slave_.mailbox = {0x1000, 128, 0x1080, 128, 0x1000, 64, 0x1040, 64, MBX_FOE};
        slave_.foe_password = 0;
    }
    // Hands the server one packet and returns its answer, or empty bytes if it stayed silent.
    // Clearing first keeps an earlier answer from passing for a new one. Needs make() before it.
    Bytes take(const Bytes& packet)
    {
        context_.replies.clear();
        server_->on_request(context_, MailboxHeader{}, packet);
        return context_.replies.empty() ? Bytes{} : context_.replies.back();
    }
    // Starts over with an empty store and zeroed counters. The password is set first because the
    // server copies it on construction.
    void make(std::uint32_t password = 0)
    {
        slave_.foe_password = password;
        server_ = std::make_unique<FoeServer>(slave_);
    }
    // Writes the file as a master does; the number of data packets.
    std::uint32_t write(const std::string& name, const Bytes& file, std::size_t room,
                        std::uint32_t password = 0)
    {
        Bytes answer = take(request(2, password, name));
        EXPECT_EQ(answer, foe(4, 0));
        std::uint32_t number = 0;
        std::size_t at = 0;
        for (;;) {
            // A file that fills its last packet takes one more round with an empty part, since a
            // short packet is what ends the loop and the transfer. An empty file therefore still
            // counts one packet.
            const std::size_t part = std::min(room, file.size() - at);
            answer = take(foe(3, ++number,
                              Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                                    file.begin() + static_cast<std::ptrdiff_t>(at + part))));
            EXPECT_EQ(answer, foe(4, number));
            at += part;
            if (part < room) {
                return number;
            }
        }
    }
    // Asks with password 0, so it suits a server made without one. The room has to match the
    // mailbox in use, or the end of the file is misjudged.
    Bytes read(const std::string& name, std::size_t room)
    {
        Bytes file;
        Bytes answer = take(request(1, 0, name));
        for (std::uint32_t number = 1;; ++number) {
            EXPECT_EQ(answer.at(0), 3);
            EXPECT_EQ(value_of(answer), number);
            file.insert(file.end(), answer.begin() + 6, answer.end());
            // Worked out before the acknowledge overwrites the answer. The last packet is
            // acknowledged too, which takes the server back to idle.
            const bool last = answer.size() - 6 < room;
            answer = take(foe(4, number));
            if (last) {
                EXPECT_TRUE(answer.empty()) << "nothing after the last acknowledge";
                return file;
            }
        }
    }

    SlaveDescription slave_;
    Context context_{slave_};
    std::unique_ptr<FoeServer> server_;
};

TEST_F(FoeServerTest, FilesOfEverySizeClassGoBackAsTheyCameInBothMailboxes)
{
    for (const AlState state : {AlState::PreOp, AlState::Bootstrap}) {
        const std::size_t room = state == AlState::Bootstrap ? 64 - 12 : 128 - 12;
        // Covers an empty file, a single byte, exact multiples of the packet and a remainder.
        for (const std::size_t size :
             {std::size_t{0}, std::size_t{1}, room, 3 * room, 3 * room + 5, std::size_t{100000}}) {
            SCOPED_TRACE(std::to_string(size) + (state == AlState::Bootstrap ? " boot" : ""));
            make();
            context_.state = state;
            const Bytes file = pattern(size);
            // At 116 bytes a packet, 348 bytes make 3 + 1 = 4 packets, the last one empty; 353
            // also make 4, the last holding 5 bytes; 100000 make 863.
            EXPECT_EQ(write("f.bin", file, room), size / room + 1);
            EXPECT_EQ(server_->files().at("f.bin"), file);
            EXPECT_EQ(read("f.bin", room), file);
        }
    }
}

TEST_F(FoeServerTest, RefusesWhatAStandardSlaveRefuses)
{
    make(0x1234);
    EXPECT_EQ(take(request(1, 0x1234, "missing")), foe(5, FOE_ERROR_NOT_FOUND));
    EXPECT_EQ(take(request(2, 0x1235, "f")), foe(5, FOE_ERROR_ACCESS_DENIED));
    // The file does not exist either, but the password is judged first.
    EXPECT_EQ(take(request(1, 0, "f")), foe(5, FOE_ERROR_ACCESS_DENIED));
    EXPECT_EQ(take(request(2, 0x1234, "app.efw")), foe(5, FOE_ERROR_NOT_BOOTSTRAP));
    // The refusals before this left the server idle, so neither an acknowledge nor data belongs to
    // a transfer.
    EXPECT_EQ(take(foe(4, 1)), foe(5, FOE_ERROR_ILLEGAL)) << "an acknowledge out of turn";
    EXPECT_EQ(take(foe(3, 1)), foe(5, FOE_ERROR_ILLEGAL)) << "data out of turn";
    EXPECT_EQ(take(request(2, 0x1234, "f")), foe(4, 0));
    // Packet 1 is due after the request, so 2 is a gap and ends the write.
    EXPECT_EQ(take(foe(3, 2, pattern(116))), foe(5, FOE_ERROR_PACKET_NUMBER));
    context_.state = AlState::Bootstrap;
    // In BOOT the same name is accepted: five packets of 52 bytes carry 260 and the sixth the
    // remaining 40.
    EXPECT_EQ(write("app.efw", pattern(300), 52, 0x1234), 6u);
    context_.replies.clear();
    // Three bytes are less than the FoE header, so the complaint comes as a mailbox error and not
    // as an FoE answer.
    server_->on_request(context_, MailboxHeader{}, Bytes{3, 0, 1});
    EXPECT_EQ(context_.errors, (std::vector<std::uint16_t>{6}));
}

TEST_F(FoeServerTest, BusyAndErrorAnswersStandWhereTheScriptPutsThem)
{
    make();
    context_.fault_list.push_back(FaultFoeBusy{0, 2, 3});
    // Packets 1 and 2 are taken; the third is answered busy three times, then taken.
    EXPECT_EQ(take(request(2, 0, "f")), foe(4, 0));
    EXPECT_EQ(take(foe(3, 1, pattern(116))), foe(4, 1));
    for (int busy = 0; busy < 3; ++busy) {
        // Still packet 2 each time: busy answers do not advance the expected number, so the
        // repetition is accepted in the end.
        EXPECT_EQ(take(foe(3, 2, pattern(116))).at(0), 6);
    }
    EXPECT_EQ(take(foe(3, 2, pattern(116))), foe(4, 2));

    // A new server, so packets taken in the first half do not count here.
    make();
    // Packet 3 counts the request as 1, which puts the error on data packet 2, otherwise a valid
    // one.
    context_.fault_list = {FaultFoeError{0, 3, 0x8003}};
    EXPECT_EQ(take(request(2, 0, "g")), foe(4, 0));
    EXPECT_EQ(take(foe(3, 1, pattern(116))), foe(4, 1));
    EXPECT_EQ(take(foe(3, 2, pattern(116))), foe(5, 0x8003));
    // A write is filed only with its short packet, so one broken off earlier leaves no file.
    EXPECT_TRUE(server_->files().empty());
}

} // namespace
} // namespace tarn::sim::test
