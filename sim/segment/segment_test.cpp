// Frame processing of the segment: every command type with its working counter, auto-increment
// and configured addressing, FMMU bit mapping, routing through lines, junctions and rings, and the
// frame faults of the script.
#include "sim/segment/segment_test_support.h"

#include <map>
#include <ostream>
#include <thread>

namespace tarn::sim::test {
namespace {

// Three slaves in a line. Their aliases differ in the low bits of both bytes, so a read of 0x0012
// tells which slave answered, and a broadcast read gives 0x0A0A | 0x0B0B | 0x0C0C = 0x0F0F.
class CommandTest : public SegmentTest {
protected:
    void SetUp() override
    {
        build_line({make_slave("a", {.alias = 0x0A0A}), make_slave("b", {.alias = 0x0B0B}),
                    make_slave("c", {.alias = 0x0C0C})});
        // Gives the slaves the station addresses 0x1001, 0x1002 and 0x1003 that the
        // configured-address rows use. This takes three datagrams, which
        // FrameKeepsLayoutAndCountsEveryDatagram includes in its total.
        assign_stations();
    }
};

// One datagram and what must come back of it. The expected working counter follows the EtherCAT
// rule: a slave adds 1 for a read, 1 for a write, and 3 when a read-write command does both, so
// BRW over three slaves gives 9.
struct CommandCase {
    const char* name;
    std::uint8_t command;
    // For position addressing this is zero minus the position, because each slave adds one as the
    // datagram passes and the slave that receives zero answers. 0xFFFE arrives at the third slave
    // as 0x0000 and leaves it as 0x0001. Broadcasts are counted up the same way, while configured
    // addresses come back unchanged.
    std::uint16_t adp;
    std::uint16_t ado;
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> expect_data; // empty: not checked
    std::uint16_t expect_wkc;
    std::uint16_t expect_adp;
};

// Each row runs in its own frame, in order: later rows see what earlier rows wrote.
TEST_F(CommandTest, EveryCommandTypeGivesDataAndWorkingCounter)
{
    // The rows build on one another through the register at 0x0200, so a row cannot be moved or
    // removed alone. Before BRW every slave holds 0x0001. The first slave stores the sent 0x0002
    // and passes on 0x0002 | 0x0001 = 0x0003, which the other two store. In the ARMW and FRMW rows
    // the addressed second slave reads its 0x0007 into the datagram, so the first slave stores the
    // master's value and the third stores 0x0007; one read and two writes count 3. Writes to
    // read-only registers still count but change nothing.
    const std::vector<CommandCase> cases = {
        {"APRD first slave", APRD, 0x0000, 0x0010, {0, 0}, {0x01, 0x10}, 1, 0x0003},
        {"APRD third slave", APRD, 0xFFFE, 0x0010, {0, 0}, {0x03, 0x10}, 1, 0x0001},
        {"APRD past the end", APRD, 0xFFFD, 0x0010, {0xEE, 0xEE}, {0xEE, 0xEE}, 0, 0x0000},
        {"APWR event mask", APWR, 0xFFFF, 0x0200, {0x34, 0x12}, {0x34, 0x12}, 1, 0x0002},
        {"APRW swaps", APRW, 0xFFFF, 0x0200, {0x78, 0x56}, {0x34, 0x12}, 3, 0x0002},
        {"FPRD reads back", FPRD, 0x1002, 0x0200, {0, 0}, {0x78, 0x56}, 1, 0x1002},
        {"FPRD unknown station", FPRD, 0x7777, 0x0200, {1, 2}, {1, 2}, 0, 0x7777},
        {"FPWR", FPWR, 0x1003, 0x0200, {0x11, 0x00}, {}, 1, 0x1003},
        {"FPRW", FPRW, 0x1003, 0x0200, {0x22, 0x00}, {0x11, 0x00}, 3, 0x1003},
        {"FPRD alias not enabled", FPRD, 0x0B0B, 0x0012, {0, 0}, {0, 0}, 0, 0x0B0B},
        {"enable alias", FPWR, 0x1002, 0x0103, {0x01}, {}, 1, 0x1002},
        {"FPRD by alias", FPRD, 0x0B0B, 0x0012, {0, 0}, {0x0B, 0x0B}, 1, 0x0B0B},
        {"BRD ORs", BRD, 0x0000, 0x0012, {0, 0}, {0x0F, 0x0F}, 3, 0x0003},
        {"BWR", BWR, 0x0000, 0x0200, {0x01, 0x00}, {}, 3, 0x0003},
        // each slave writes what reaches it: the sent value ORed with the slaves before it
        {"BRW", BRW, 0x0000, 0x0200, {0x02, 0x00}, {0x03, 0x00}, 9, 0x0003},
        {"BRW wrote the incoming value", FPRD, 0x1001, 0x0200, {0, 0}, {0x02, 0x00}, 1, 0x1001},
        {"BRW wrote the ORed value", FPRD, 0x1003, 0x0200, {0, 0}, {0x03, 0x00}, 1, 0x1003},
        {"FPWR before ARMW", FPWR, 0x1002, 0x0200, {0x07, 0x00}, {}, 1, 0x1002},
        {"NOP", NOP, 0x0000, 0x0200, {0xAB, 0xCD}, {0xAB, 0xCD}, 0, 0x0000},
        {"ARMW second reads", ARMW, 0xFFFF, 0x0200, {0x09, 0x00}, {0x07, 0x00}, 3, 0x0002},
        {"ARMW upstream wrote the master's value",
         FPRD,
         0x1001,
         0x0200,
         {0, 0},
         {0x09, 0x00},
         1,
         0x1001},
        {"ARMW downstream wrote the read value",
         FPRD,
         0x1003,
         0x0200,
         {0, 0},
         {0x07, 0x00},
         1,
         0x1003},
        {"FRMW second reads", FRMW, 0x1002, 0x0200, {0x04, 0x00}, {0x07, 0x00}, 3, 0x1002},
        {"FRMW upstream wrote the master's value",
         FPRD,
         0x1001,
         0x0200,
         {0, 0},
         {0x04, 0x00},
         1,
         0x1001},
        {"FRMW downstream wrote the read value",
         FPRD,
         0x1003,
         0x0200,
         {0, 0},
         {0x07, 0x00},
         1,
         0x1003},
        {"read-only type register", APWR, 0x0000, 0x0000, {0x55}, {}, 1, 0x0003},
        {"type unchanged", APRD, 0x0000, 0x0000, {0}, {0x11}, 1, 0x0003},
        {"AL status read-only", BWR, 0x0000, 0x0130, {0x08}, {}, 3, 0x0003},
        {"AL status still INIT", BRD, 0x0000, 0x0130, {0}, {0x01}, 3, 0x0003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        frame.add(c.command, c.adp, c.ado, c.data);
        // A frame that does not come back ends the test at once, since the later rows depend on
        // what this one wrote.
        ASSERT_EQ(send(frame), FrameExit::Primary);
        EXPECT_EQ(frame.wkc(0), c.expect_wkc);
        EXPECT_EQ(frame.adp(0), c.expect_adp);
        if (!c.expect_data.empty()) {
            EXPECT_EQ(frame.data(0), c.expect_data);
        }
    }
}

TEST_F(CommandTest, FrameKeepsLayoutAndCountsEveryDatagram)
{
    Frame frame;
    frame.add(BRD, 0, 0x0000, {0});
    // The slave adds to the counter it receives instead of setting it, so 5 comes back as 6.
    frame.add(FPRD, 0x1002, 0x0010, {0, 0}, 5); // a working counter already counting
    frame.add(NOP, 0, 0, {0, 0, 0});
    // A copy, because the segment works on the frame's own buffer and the original bytes are
    // needed for comparison afterwards.
    const auto sent = frame.bytes();
    ASSERT_EQ(send(frame), FrameExit::Primary);
    const auto& back = frame.bytes();
    ASSERT_EQ(back.size(), sent.size());
    EXPECT_EQ(back[6], 0x02); // locally administered bit of the source address
    // Bytes 12 to 15 are the EtherType and the EtherCAT header with its length and type;
    // processing must leave them as they were sent.
    EXPECT_TRUE(std::equal(sent.begin() + 12, sent.begin() + 16, back.begin() + 12));
    EXPECT_EQ(frame.wkc(0), 3);
    EXPECT_EQ(frame.wkc(1), 6);
    EXPECT_EQ(frame.wkc(2), 0);
    // A datagram takes 10 bytes of header, its data and 2 bytes of working counter. With 1 byte of
    // data the second starts at 13, and with 2 bytes in that one the third starts at 13 + 14 = 27.
    const std::size_t datagram_offsets[] = {0, 13, 27};
    for (std::size_t i = 0; i < 3; ++i) {
        // The datagrams start at byte 16, after 14 bytes of Ethernet header and 2 of EtherCAT
        // header, and the length field lies 6 bytes into a datagram. For the second one that is 16
        // + 6 + 13 = 35.
        EXPECT_EQ(frame.length_field(i),
                  base::load_u16(sent.data() + 16 + 6 + datagram_offsets[i]));
    }
    // The NOP is included in the count although no slave answers it.
    EXPECT_EQ(segment_->statistics().datagrams, 3u + 3u); // three station assignments before
}

TEST_F(CommandTest, OtherFramesPassUnchanged)
{
    std::vector<std::uint8_t> ip(60, 0x5A);
    // EtherType 0x0800 is IPv4, so this is a valid Ethernet frame that is not EtherCAT.
    ip[12] = 0x08;
    ip[13] = 0x00;
    auto copy = ip;
    // Handed over directly, because the Frame helper builds EtherCAT frames and this buffer is
    // none.
    EXPECT_EQ(segment_->process_frame(ip.data(), ip.size(), SegmentPort::Primary),
              FrameExit::Primary);
    EXPECT_EQ(ip, copy);

    Frame frame; // EtherCAT type 4 (network variables) is not processed either
    frame.add(BRD, 0, 0x0000, {0});
    // The upper four bits of byte 15 hold the EtherCAT type and the lower ones belong to the
    // length, so the length is kept and just the type is replaced.
    frame.bytes()[15] = static_cast<std::uint8_t>((frame.bytes()[15] & 0x0F) | 0x40);
    ASSERT_EQ(send(frame), FrameExit::Primary);
    // A processed BRD would have counted 3 here; zero shows that the slaves took the frame for
    // foreign although it passed through them.
    EXPECT_EQ(frame.wkc(0), 0);
}

TEST_F(CommandTest, IrqFieldCarriesMaskedEvents)
{
    // AL status event (0x0210 bit 3) after a state change; unmasked it stays out of the field.
    ASSERT_EQ(single(BWR, 0, 0x0120, {0x02, 0x00}), 3);
    // The event is already pending here, but the mask at 0x0200 is still zero, so the field must
    // stay empty.
    Frame quiet;
    quiet.add(NOP, 0, 0, {0, 0});
    send(quiet);
    EXPECT_EQ(quiet.irq(0), 0);
    // Opens the mask for bit 3. The event itself came from the state change before and is still
    // pending, so the next frame reports it without a new change.
    ASSERT_EQ(single(BWR, 0, 0x0200, le16(0x0008)), 3);
    // Three datagrams in one frame show the order of processing: the first still carries the
    // event, the second acknowledges it in each slave it passes, and the third must already find
    // it gone.
    Frame frame;
    frame.add(NOP, 0, 0, {0, 0});
    frame.add(BRD, 0, 0x0130, {0, 0}); // reading the AL status acknowledges the event
    frame.add(NOP, 0, 0, {0, 0});
    send(frame);
    EXPECT_EQ(frame.irq(0), 0x0008);
    EXPECT_EQ(frame.irq(2), 0x0000);
}

// ---- FMMUs ------------------------------------------------------------------------------------

struct Fmmu {
    // The logical area is counted in bytes, and the two bit numbers trim its first and last byte.
    // Length 3 with start bit 6 and stop bit 1 covers 2 + 8 + 2 = 12 bits. Whole bytes use start
    // bit 0 and stop bit 7.
    std::uint32_t logical;
    std::uint16_t length;
    std::uint8_t start_bit;
    std::uint8_t stop_bit;
    std::uint16_t physical;
    // Bit of the first physical byte that takes the first mapped bit; it need not equal start_bit,
    // so a mapping can shift bits as well as move them.
    std::uint8_t physical_bit;
    std::uint8_t type; // 1 read, 2 write
};

// Lays out the 16 bytes of one FMMU register block, with multi-byte fields in little-endian order,
// as they are written from 0x0600 on. Bytes 13 to 15 stay zero.
std::vector<std::uint8_t> fmmu_bytes(const Fmmu& f)
{
    std::vector<std::uint8_t> b(16, 0);
    base::store_u32(b.data(), f.logical);
    base::store_u16(b.data() + 4, f.length);
    b[6] = f.start_bit;
    b[7] = f.stop_bit;
    base::store_u16(b.data() + 8, f.physical);
    b[10] = f.physical_bit;
    b[11] = f.type;
    b[12] = 0x01; // activate
    return b;
}

// One logical access to a line of two slaves. An empty FMMU list leaves a slave unmapped, and an
// empty memory before the access is not written, so the slave keeps its power-on content.
struct LogicalCase {
    const char* name;
    std::vector<Fmmu> slave0;
    std::vector<Fmmu> slave1;
    std::vector<std::uint8_t> memory0; // at 0x1000 before the access
    std::vector<std::uint8_t> memory1;
    std::uint8_t command;
    std::uint32_t address;
    std::vector<std::uint8_t> data;
    // Compared in each case, unlike the memories, since an empty list here would not skip the
    // check. Bytes that no read FMMU covers must come back as sent.
    std::vector<std::uint8_t> expect_data;
    std::uint16_t expect_wkc;
    std::vector<std::uint8_t> expect_memory0; // at 0x1000 after; empty: not checked
    std::vector<std::uint8_t> expect_memory1;
};

// Printed by its name: the bytes of the case would show addresses, different in every run.
void PrintTo(const LogicalCase& test, std::ostream* out)
{
    *out << test.name;
}

// Each case builds its own segment, so no FMMU or memory content carries over from one case to the
// next.
class LogicalTest : public SegmentTest, public ::testing::WithParamInterface<LogicalCase> {};

TEST_P(LogicalTest, MapsThroughFmmus)
{
    const auto& c = GetParam();
    build_line({make_slave("a"), make_slave("b")});
    assign_stations();
    // Pointers to the fields of both slaves let one loop configure them by index.
    const std::vector<Fmmu>* lists[2] = {&c.slave0, &c.slave1};
    const std::vector<std::uint8_t>* memories[2] = {&c.memory0, &c.memory1};
    for (std::size_t s = 0; s < 2; ++s) {
        for (std::size_t i = 0; i < lists[s]->size(); ++i) {
            // FMMU i sits at 0x0600 + 16 * i, so a second one goes to 0x0610. The write must count
            // 1, otherwise the logical access would be tested against a missing mapping.
            ASSERT_EQ(single(FPWR, station(s), static_cast<std::uint16_t>(0x0600 + 16 * i),
                             fmmu_bytes((*lists[s])[i])),
                      1);
        }
        // The start values go in by physical address, which does not depend on the FMMUs just
        // written. An empty list has nothing to send and is left out.
        if (!memories[s]->empty()) {
            ASSERT_EQ(single(FPWR, station(s), 0x1000, *memories[s]), 1);
        }
    }
    Frame frame;
    frame.add_logical(c.command, c.address, c.data);
    ASSERT_EQ(send(frame), FrameExit::Primary);
    EXPECT_EQ(frame.wkc(0), c.expect_wkc);
    EXPECT_EQ(frame.data(0), c.expect_data);
    if (!c.expect_memory0.empty()) {
        // Looks at the slave's memory itself, because a working counter and returned data alone
        // would not show where a write landed, or that a rejected write left the memory alone.
        EXPECT_EQ(peek(0, 0x1000, c.expect_memory0.size()), c.expect_memory0);
    }
    if (!c.expect_memory1.empty()) {
        EXPECT_EQ(peek(1, 0x1000, c.expect_memory1.size()), c.expect_memory1);
    }
}

// Worked numbers for the less obvious cases. In lwr_offset_into_fmmu the datagram covers 0x0FFFE
// to 0x10001, so the two 9s miss and 7 and 8 land at the start of the mapping. In lrw_two_slaves
// the writing slave adds 2 and the reading one 1, giving 3. In lrd_bits the sent 0xFF loses bits 2
// to 5 and takes 0101 there: 0xC3 | 0x14 = 0xD7. In lwr_bits_across_bytes twelve ones fill
// physical bits 3 to 14, which reads 0xF8, 0x7F.
INSTANTIATE_TEST_SUITE_P(
    Fmmu, LogicalTest,
    ::testing::Values(
        LogicalCase{"lwr_bytes",
                    {{0x10000, 4, 0, 7, 0x1000, 0, 2}},
                    {},
                    {},
                    {},
                    LWR,
                    0x10000,
                    {1, 2, 3, 4},
                    {1, 2, 3, 4},
                    1,
                    {1, 2, 3, 4},
                    {}},
        LogicalCase{"lwr_offset_into_fmmu",
                    {{0x10000, 4, 0, 7, 0x1000, 0, 2}},
                    {},
                    {},
                    {},
                    LWR,
                    0x0FFFE,
                    {9, 9, 7, 8},
                    {9, 9, 7, 8},
                    1,
                    {7, 8, 0, 0},
                    {}},
        LogicalCase{"lrd_bytes",
                    {{0x10000, 2, 0, 7, 0x1000, 0, 1}},
                    {},
                    {0xAA, 0xBB},
                    {},
                    LRD,
                    0x10000,
                    {0, 0, 0xCC},
                    {0xAA, 0xBB, 0xCC},
                    1,
                    {},
                    {}},
        LogicalCase{"lrd_misses",
                    {{0x10000, 2, 0, 7, 0x1000, 0, 1}},
                    {},
                    {0xAA},
                    {},
                    LRD,
                    0x20000,
                    {5},
                    {5},
                    0,
                    {},
                    {}},
        LogicalCase{"lrd_ignores_write_fmmu",
                    {{0x10000, 2, 0, 7, 0x1000, 0, 2}},
                    {},
                    {0xAA},
                    {},
                    LRD,
                    0x10000,
                    {5},
                    {5},
                    0,
                    {},
                    {}},
        LogicalCase{"lwr_ignores_read_fmmu",
                    {{0x10000, 1, 0, 7, 0x1000, 0, 1}},
                    {},
                    {0xAA},
                    {},
                    LWR,
                    0x10000,
                    {5},
                    {5},
                    0,
                    {0xAA},
                    {}},
        LogicalCase{"lrw_two_slaves",
                    {{0x10000, 1, 0, 7, 0x1000, 0, 2}},
                    {{0x10001, 1, 0, 7, 0x1000, 0, 1}},
                    {},
                    {0x77},
                    LRW,
                    0x10000,
                    {0x11, 0x22},
                    {0x11, 0x77},
                    3,
                    {0x11},
                    {0x77}},
        LogicalCase{"lrw_read_and_write_same_slave",
                    {{0x10000, 1, 0, 7, 0x1000, 0, 2}, {0x10000, 1, 0, 7, 0x1001, 0, 1}},
                    {},
                    {0x00, 0x5A},
                    {},
                    LRW,
                    0x10000,
                    {0x33},
                    {0x5A},
                    3,
                    {0x33, 0x5A},
                    {}},
        // 4 bits: logical 0x10000 bits 4-7 to physical 0x1000 bits 0-3
        LogicalCase{"lwr_bits",
                    {{0x10000, 1, 4, 7, 0x1000, 0, 2}},
                    {},
                    {0xF0},
                    {},
                    LWR,
                    0x10000,
                    {0xA5},
                    {0xA5},
                    1,
                    {0xFA},
                    {}},
        // logical bits 2-5 from physical bits 0-3 (0x5): other bits pass
        LogicalCase{"lrd_bits",
                    {{0x10000, 1, 2, 5, 0x1000, 0, 1}},
                    {},
                    {0xF5},
                    {},
                    LRD,
                    0x10000,
                    {0xFF},
                    {0xD7},
                    1,
                    {},
                    {}},
        // two slaves share one logical byte: a bits 0-3, b bits 4-7 (from physical bit 4)
        LogicalCase{"lrd_shared_byte",
                    {{0x10000, 1, 0, 3, 0x1000, 0, 1}},
                    {{0x10000, 1, 4, 7, 0x1000, 4, 1}},
                    {0x0C},
                    {0x90},
                    LRD,
                    0x10000,
                    {0x00},
                    {0x9C},
                    2,
                    {},
                    {}},
        // 12 bits across a byte boundary: logical 0x10000 bit 6 .. 0x10002 bit 1, physical
        // 0x1000 bit 3 on
        LogicalCase{"lwr_bits_across_bytes",
                    {{0x10000, 3, 6, 1, 0x1000, 3, 2}},
                    {},
                    {0, 0},
                    {},
                    LWR,
                    0x10000,
                    {0xC0, 0xFF, 0x03},
                    {0xC0, 0xFF, 0x03},
                    1,
                    {0xF8, 0x7F},
                    {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- topology and routing ---------------------------------------------------------------------

TEST_F(SegmentTest, JunctionPortComesBeforePortOne)
{
    auto a = make_slave("a");
    auto branch = make_slave("branch", {.alias = 0x00BB});
    auto line = make_slave("line", {.alias = 0x00CC});
    // The peer numbers decide where the cables go: slave 1 hangs on port 3 and slave 2 on port 1.
    // Frames leave through port 3 before port 1, so the branch gets position 1 and the line
    // position 2.
    a.ports[3] = {true, PortPhysical::EBus, PortLink::Junction, 1};
    a.ports[1] = {true, PortPhysical::EBus, PortLink::Next, 2};
    build_line({a, branch, line});
    std::vector<std::uint8_t> out;
    // The alias read at a position names the slave found there, which shows the visiting order; a
    // broadcast count alone would be the same for either order.
    EXPECT_EQ(single(APRD, 0xFFFF, 0x0012, {0, 0}, &out), 1);
    EXPECT_EQ(out, le16(0x00BB));
    EXPECT_EQ(single(APRD, 0xFFFE, 0x0012, {0, 0}, &out), 1);
    EXPECT_EQ(out, le16(0x00CC));
    // Counts 3 when each slave processes the frame once; passing back through the first slave on
    // the way from the branch to the line must not count again.
    EXPECT_EQ(single(BRD, 0, 0x0000, {0}), 3);
}

// A frame sent into a line or ring of four slaves, with at most one broken link.
struct RouteCase {
    const char* name;
    bool ring;
    int break_after; // link between this slave and the next one broken; -1 none
    // A slave processes frames on their way in from port 0, so a frame entering an intact ring at
    // the secondary port runs through it backwards and returns with a working counter of 0.
    SegmentPort entry;
    FrameExit expect_exit;
    std::uint16_t expect_wkc; // BRD of all slaves
    // Bit 14 of the datagram's length field, set when a frame is turned round at a closed port 0.
    // That happens when it comes from the secondary side and reaches a break; a turn at a closed
    // port 1 leaves the bit clear.
    bool expect_circulating;
};

// Printed by its name: the bytes of the case would show addresses, different in every run.
void PrintTo(const RouteCase& test, std::ostream* out)
{
    *out << test.name;
}

// Runs one RouteCase on a freshly built segment, so a link broken in one case does not affect
// another.
class RouteTest : public SegmentTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, FramesFindTheirWay)
{
    const auto& c = GetParam();
    build_line({make_slave("a"), make_slave("b"), make_slave("c"), make_slave("d")}, c.ring);
    if (c.break_after >= 0) {
        // Asserted because a link that was not broken would leave the case testing the intact
        // topology.
        ASSERT_TRUE(segment_->set_link(static_cast<std::size_t>(c.break_after),
                                       static_cast<std::size_t>(c.break_after + 1), false));
    }
    Frame frame;
    frame.add(BRD, 0, 0x0000, {0});
    EXPECT_EQ(send(frame, c.entry), c.expect_exit);
    // A lost frame has no returned content to judge, so the counter and the circulating bit are
    // left alone.
    if (c.expect_exit != FrameExit::Lost) {
        EXPECT_EQ(frame.wkc(0), c.expect_wkc);
        EXPECT_EQ((frame.length_field(0) & 0x4000) != 0, c.expect_circulating);
    }
}

// With the link between slaves 1 and 2 broken, a frame from the primary port is processed by a and
// b and turned back: counter 2. From the secondary port it passes d unprocessed, is turned at c's
// port 0, and is then processed by c and d on its way back: also 2, with the circulating bit set.
// A break after the first slave leaves b, c and d on that side, hence 3.
INSTANTIATE_TEST_SUITE_P(
    Topology, RouteTest,
    ::testing::Values(
        RouteCase{"line", false, -1, SegmentPort::Primary, FrameExit::Primary, 4, false},
        RouteCase{"line_break", false, 1, SegmentPort::Primary, FrameExit::Primary, 2, false},
        RouteCase{"line_secondary_unconnected", false, -1, SegmentPort::Secondary, FrameExit::Lost,
                  0, false},
        RouteCase{"ring_primary", true, -1, SegmentPort::Primary, FrameExit::Secondary, 4, false},
        RouteCase{"ring_secondary_passes", true, -1, SegmentPort::Secondary, FrameExit::Primary, 0,
                  false},
        RouteCase{"ring_break_primary", true, 1, SegmentPort::Primary, FrameExit::Primary, 2,
                  false},
        RouteCase{"ring_break_secondary", true, 1, SegmentPort::Secondary, FrameExit::Secondary, 2,
                  true},
        RouteCase{"ring_break_first", true, 0, SegmentPort::Secondary, FrameExit::Secondary, 3,
                  true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SegmentTest, LinkStateShowsInDlStatusAndCounters)
{
    build_line({make_slave("a"), make_slave("b"), make_slave("c")});
    assign_stations();
    std::vector<std::uint8_t> out;
    // Slave 1 is the middle one, so it has a neighbour on both of its ports and can show a link
    // loss on port 1 while still being reachable through port 0.
    ASSERT_EQ(single(FPRD, station(1), 0x0110, {0, 0}, &out), 1);
    // PDI operational, watchdog ok, link on ports 0 and 1, port 0/1 open with communication,
    // ports 2/3 closed
    EXPECT_EQ(out, le16(0x0001 | 0x0002 | 0x0010 | 0x0020 | 0x0200 | 0x0800 | 0x1000 | 0x4000));
    ASSERT_TRUE(segment_->set_link(1, 2, false));
    ASSERT_EQ(single(FPRD, station(1), 0x0110, {0, 0}, &out), 1);
    // Compared with before, port 1 loses its link bit 0x0020 and its communication bit 0x0800 and
    // gains the loop-closed bit 0x0400: 0x5A33 becomes 0x5613.
    EXPECT_EQ(out, le16(0x0001 | 0x0002 | 0x0010 | 0x0200 | 0x0400 | 0x1000 | 0x4000));
    // The lost link counters start at 0x0310 with one byte a port, so 0x0311 belongs to port 1.
    ASSERT_EQ(single(FPRD, station(1), 0x0311, {0}, &out), 1);
    EXPECT_EQ(out[0], 1) << "lost link counter port 1";
    ASSERT_TRUE(segment_->set_link(1, 2, true));
    // In its default loop mode the port opens again by itself when the link returns, so the third
    // slave answers without any further write.
    EXPECT_EQ(single(BRD, 0, 0x0000, {0}), 3);
    // The write goes to port 0's counter, yet port 1's is zero afterwards: writing one counter of
    // the group clears its neighbour too.
    EXPECT_EQ(single(FPWR, station(1), 0x0310, {0}), 1); // a write clears
    ASSERT_EQ(single(FPRD, station(1), 0x0311, {0}, &out), 1);
    EXPECT_EQ(out[0], 0);
    // Slaves 0 and 2 have slave 1 between them, so there is no link to change and the call must
    // report that.
    EXPECT_FALSE(segment_->set_link(0, 2, false)) << "not neighbours";
}

// A loop setting written to the middle of three slaves, and the way a broadcast takes afterwards.
struct LoopCase {
    const char* name;
    // Two bits a port, port 0 lowest: 00 auto, 01 auto close, 10 open, 11 closed. 0x0C is
    // therefore port 1 closed and 0x20 is port 2 open.
    std::uint8_t loop; // 0x0101 of the middle slave
    FrameExit expect_exit;
    std::uint16_t expect_wkc;
};

// Printed by its name: the bytes of the case would show addresses, different in every run.
void PrintTo(const LoopCase& test, std::ostream* out)
{
    *out << test.name;
}

class LoopTest : public SegmentTest, public ::testing::WithParamInterface<LoopCase> {};

// The setting is sent to position 1 with an ordinary frame, then a broadcast shows how many slaves
// can still be reached.
TEST_P(LoopTest, DlControlLoopBitsRouteFrames)
{
    const auto& c = GetParam();
    auto last = make_slave("c");
    auto middle = make_slave("b");
    middle.ports[2] = {true, PortPhysical::EBus, PortLink::None, -1}; // present, unplugged
    build_line({make_slave("a"), middle, last});
    Frame setup; // a forced-open port without link already loses this frame
    setup.add(APWR, 0xFFFF, 0x0101, {c.loop});
    // The exit is deliberately not checked. With 0x20 the middle slave takes the setting while the
    // frame passes, and the frame is then sent out of the open port without a link, so it does not
    // come back.
    send(setup);
    Frame frame;
    frame.add(BRD, 0, 0x0000, {0});
    EXPECT_EQ(send(frame), c.expect_exit);
    if (c.expect_exit != FrameExit::Lost) {
        EXPECT_EQ(frame.wkc(0), c.expect_wkc);
    }
}

// With port 1 closed the frame turns at the middle slave and counts 2. Forcing port 1 open changes
// nothing while its link is up, and forcing port 2 open without a link sends the frame into
// nothing.
INSTANTIATE_TEST_SUITE_P(Dl, LoopTest,
                         ::testing::Values(LoopCase{"auto", 0x00, FrameExit::Primary, 3},
                                           LoopCase{"port1_closed", 0x0C, FrameExit::Primary, 2},
                                           LoopCase{"port1_open", 0x08, FrameExit::Primary, 3},
                                           LoopCase{"port2_forced_open_without_link", 0x20,
                                                    FrameExit::Lost, 0}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Auto close (loop bits 01): a port closed by a link loss stays closed when the link returns,
// until the mode is written again or a frame arrives through it.
TEST_F(SegmentTest, AutoCloseKeepsAPortClosedUntilReopened)
{
    // A ring, so that a frame can also arrive at slave b's port 1 from the other side; in a line,
    // nothing would come in there once the port has closed.
    build_line({make_slave("a"), make_slave("b"), make_slave("c")}, true);
    ASSERT_EQ(single(APWR, 0xFFFF, 0x0101, {0x04}), 1); // slave b port 1 auto close
    // Sends a broadcast and returns its working counter. That value means something just for
    // frames that come back, so the call that expects a loss ignores it.
    auto all = [&](SegmentPort entry, FrameExit expect) {
        Frame frame;
        frame.add(BRD, 0, 0x0000, {0});
        EXPECT_EQ(send(frame, entry), expect);
        return frame.wkc(0);
    };
    EXPECT_EQ(all(SegmentPort::Primary, FrameExit::Secondary), 3);
    ASSERT_TRUE(segment_->set_link(1, 2, false));
    ASSERT_TRUE(segment_->set_link(1, 2, true));
    // The link is up again, but b still turns the frame round, so a and b count 2 and the frame
    // leaves where it came in instead of at the secondary port.
    EXPECT_EQ(all(SegmentPort::Primary, FrameExit::Primary), 2) << "still closed";
    // The same value as before is written. The write itself reopens the port, not a change of the
    // setting.
    ASSERT_EQ(single(APWR, 0xFFFF, 0x0101, {0x04}), 1);
    EXPECT_EQ(all(SegmentPort::Primary, FrameExit::Secondary), 3) << "reopened by writing";

    ASSERT_TRUE(segment_->set_link(1, 2, false));
    ASSERT_TRUE(segment_->set_link(1, 2, true));
    // Coming from the secondary side, the frame passes c backwards and reaches b's closed port 1.
    // It is lost itself, and its gain shows in the next frame from the primary port.
    all(SegmentPort::Secondary, FrameExit::Lost); // arrives at the closed port and opens it
    EXPECT_EQ(all(SegmentPort::Primary, FrameExit::Secondary), 3) << "reopened by a frame";
}

// The loop setting of each port (0x0101, two bits a port: auto, auto close, open, closed) as
// the DL status (0x0110) reports it and as frames go, on a slave with links on ports 0 and 1 and
// nothing plugged into ports 2 and 3.
TEST_F(SegmentTest, DlStatusFollowsTheLoopSettingOfEachPort)
{
    constexpr std::uint16_t kRunning = 0x0003;        // PDI operational, watchdog
    constexpr std::uint16_t kLinks = 0x0010 | 0x0020; // ports 0 and 1
    constexpr std::uint16_t kCommunication = 0x0200 | 0x0800;
    // The loop-closed bits lie two apart from bit 8 on, with the communication bits between them:
    // port 1 gives 0x0400, port 2 gives 0x1000 and port 3 gives 0x4000.
    auto closed = [](int port) { return static_cast<std::uint16_t>(0x0100 << (2 * port)); };
    struct Case {
        const char* name;
        std::uint8_t loop;
        // Just the loop-closed bits; the bits common to the cases are ORed in at the comparison.
        // Closing port 1 by setting does not take away its link or communication bit, since the
        // cable is still plugged in.
        std::uint16_t dl_status;
        FrameExit exit;
        std::uint16_t wkc;
    };
    // 0x21 is 01 for port 0 and 10 for port 2. Port 0 has a link, so auto close leaves it open,
    // while port 2 counts as open without a link: its closed bit is missing and the frame is lost
    // there.
    const Case cases[] = {
        {"all auto", 0x00, static_cast<std::uint16_t>(closed(2) | closed(3)), FrameExit::Primary,
         3},
        {"0x21: port 0 auto close, port 2 open", 0x21, closed(3), FrameExit::Lost, 0},
        {"port 1 closed", 0x0C, static_cast<std::uint16_t>(closed(1) | closed(2) | closed(3)),
         FrameExit::Primary, 2},
        {"port 1 open", 0x08, static_cast<std::uint16_t>(closed(2) | closed(3)), FrameExit::Primary,
         3},
        {"port 3 open", 0x80, closed(2), FrameExit::Lost, 0},
        {"ports 2 and 3 closed", 0xF0, static_cast<std::uint16_t>(closed(2) | closed(3)),
         FrameExit::Primary, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto middle = make_slave("b");
        middle.ports[2] = {true, PortPhysical::Mii, PortLink::None, -1};
        middle.ports[3] = {true, PortPhysical::Mii, PortLink::None, -1};
        // Rebuilt for each case, because after a setting that loses frames no further frame could
        // be relied on to reset it.
        build_line({make_slave("a"), middle, make_slave("c")});
        Frame setup;
        setup.add(APWR, 0xFFFF, 0x0101, {c.loop});
        send(setup);
        // peek() also answers in the cases where no frame comes back, so the register can be
        // checked even when the setting makes the segment lose frames.
        EXPECT_EQ(peek(1, 0x0101, 1)[0], c.loop);
        const std::uint16_t status = base::load_u16(peek(1, 0x0110, 2).data());
        EXPECT_EQ(status, kRunning | kLinks | kCommunication | c.dl_status) << std::hex << status;
        Frame frame;
        frame.add(BRD, 0, 0x0110, {0, 0});
        EXPECT_EQ(send(frame), c.exit);
        if (c.exit != FrameExit::Lost) {
            EXPECT_EQ(frame.wkc(0), c.wkc);
        }
    }
}

// The fault script can let datagrams that touch a register range pass a slave unanswered:
// neither read nor written, no working counter, while the auto-increment address still counts.
TEST_F(SegmentTest, IgnoredRegistersAreNotAnswered)
{
    // One ignored range and the working counters of four datagrams that touch 0x0110. They travel
    // in the same frame, so the fault must act on each datagram separately and not on the whole
    // frame.
    struct Case {
        const char* name;
        // In order: the slave, or -1 for every slave; the first register and the length of the
        // range; the kind of access; the first frame of the fault; and the frame from which it no
        // longer holds, with 0 for no end.
        FaultIgnoreRegister fault;
        std::uint16_t status_wkc; // FPRD 0x0110 of slave b
        std::uint16_t brd_wkc;    // BRD 0x0110
        std::uint16_t write_wkc;  // FPWR 0x0110..0x0111 of slave b (read-only, still counted)
        std::uint16_t next_wkc;   // APRD 0x0110 of slave c behind it
    };
    // An overlap of one byte is enough: a fault on 0x0111 alone also suppresses the two-byte read
    // from 0x0110. A fault limited to reads leaves the write answered, and the other way round.
    const Case cases[] = {
        {"DL status of b", {1, 0x0110, 2, AccessKind::Any, 1, 0}, 0, 2, 0, 1},
        {"reads of b", {1, 0x0111, 1, AccessKind::Read, 1, 0}, 0, 2, 1, 1},
        {"writes of b", {1, 0x0110, 1, AccessKind::Write, 1, 0}, 1, 3, 0, 1},
        {"another range", {1, 0x0130, 2, AccessKind::Any, 1, 0}, 1, 3, 1, 1},
        {"every slave", {-1, 0x0100, 0x20, AccessKind::Any, 1, 0}, 0, 0, 0, 0},
        {"later frames", {1, 0x0110, 2, AccessKind::Any, 100, 0}, 1, 3, 1, 1},
        {"until frame 5", {1, 0x0110, 2, AccessKind::Any, 1, 5}, 1, 3, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentDescription d;
        d.slaves = {make_slave("a"), make_slave("b"), make_slave("c")};
        d.faults.push_back({c.fault, "t:1"});
        build(d);
        assign_stations(); // frames 1-3
        // An extra frame moves the count on, so the main frame is number 5. The fault with the end
        // 5 still acts on frame 4 and no longer on frame 5, which shows that the end is exclusive.
        if (c.fault.until != 0) {
            EXPECT_EQ(single(FPRD, station(1), 0x0110, {0, 0}), 0) << "frame 4 still ignored";
        }
        Frame frame;
        // 0xEE is sent so that untouched data can be told from a register read as zero.
        frame.add(FPRD, station(1), 0x0110, {0xEE, 0xEE});
        frame.add(BRD, 0, 0x0110, {0, 0});
        frame.add(FPWR, station(1), 0x0110, {0, 0});
        frame.add(APRD, 0xFFFE, 0x0110, {0, 0});
        ASSERT_EQ(send(frame), FrameExit::Primary);
        EXPECT_EQ(frame.wkc(0), c.status_wkc);
        if (c.status_wkc == 0) {
            EXPECT_EQ(frame.data(0), (std::vector<std::uint8_t>{0xEE, 0xEE})) << "data untouched";
        }
        EXPECT_EQ(frame.wkc(1), c.brd_wkc);
        EXPECT_EQ(frame.wkc(2), c.write_wkc);
        EXPECT_EQ(frame.wkc(3), c.next_wkc);
        // The address starts at 0xFFFE and passes three slaves: 0xFFFE + 3 wraps to 0x0001, also
        // when slaves ignore the datagram.
        EXPECT_EQ(frame.adp(3), 0x0001) << "every slave counts the position";
    }
}

// Pulling the cable into a slave takes it and the slaves behind it off the segment; plugging it
// in again brings them back as from power-on. A group the script plugs in first starts pulled.
TEST_F(SegmentTest, GroupsArePulledAndPluggedIn)
{
    SegmentDescription d;
    d.slaves = {make_slave("a"), make_slave("b"), make_slave("c"), make_slave("d")};
    // Slave d hangs on c's junction port 3. The link has to be described from both ends, so d
    // names c and that port as its upstream side.
    d.slaves[2].ports[3] = {true, PortPhysical::EBus, PortLink::Junction, 3};
    d.slaves[3].upstream_slave = 2;
    d.slaves[3].upstream_port = 3;
    d.faults.push_back({FaultPlug{3, 4, true}, "t:1"});
    d.faults.push_back({FaultPlug{1, 8, false}, "t:2"});
    d.faults.push_back({FaultPlug{1, 10, true}, "t:3"});
    // A group plugged in counts frames as the segment does: d leaves frame 7 alone.
    d.faults.push_back({FaultIgnoreRegister{3, 0x0000, 1, AccessKind::Any, 7, 8}, "t:4"});
    build(d);
    // One frame of the script. The faults are tied to frame numbers, so the steps must stay in
    // this order with exactly one frame each.
    struct Step {
        const char* name;
        std::uint16_t wkc;   // BRD
        bool assign = false; // station addresses for the slaves there
    };
    // Pulling b at frame 8 takes c and d along, as they are reached through it, so the counter
    // falls from 4 to 1. Plugging b in at frame 10 brings back d as well, giving 4 again.
    const Step steps[] = {
        {"frame 1: d not there yet", 3}, {"frame 2", 3},           {"frame 3", 3},
        {"frame 4: d plugged in", 4},    {"frame 5", 4, true},     {"frame 6", 4},
        {"frame 7: d ignores it", 3},    {"frame 8: b pulled", 1}, {"frame 9", 1},
        {"frame 10: b plugged in", 4},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Frame frame;
        frame.add(BRD, 0, 0x0000, {0});
        // In frame 5 the four address assignments follow the broadcast in the same frame, so they
        // do not shift the frame numbers. Position i is sent as 0 - i, which wraps to 0xFFFF for
        // the second slave.
        for (std::uint16_t i = 0; step.assign && i < 4; ++i) {
            frame.add(APWR, static_cast<std::uint16_t>(0 - i), 0x0010, le16(station(i)));
        }
        EXPECT_EQ(send(frame), FrameExit::Primary);
        EXPECT_EQ(frame.wkc(0), step.wkc);
    }
    EXPECT_EQ(base::load_u16(peek(0, 0x0010, 2).data()), station(0)) << "a kept its address";
    // Slaves b, c and d got addresses in frame 5 and lost them when they were pulled. Zero shows
    // that they came back with power-on values, whereas a was powered throughout.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(base::load_u16(peek(i, 0x0010, 2).data()), 0) << "slave " << i << " powered up";
    }
    EXPECT_EQ(peek(0, 0x0311, 1)[0], 1) << "a lost the link on port 1 once";

    // The same by hand, as tarn-sim's control does it.
    ASSERT_TRUE(segment_->set_plugged(2, false));
    // Pulling c takes d with it, so the broadcast below finds just a and b.
    EXPECT_FALSE(segment_->plugged(2));
    EXPECT_EQ(peek(1, 0x0110, 2)[0] & 0x20, 0) << "no link on b's port 1";
    EXPECT_EQ(single(BRD, 0, 0x0000, {0}), 2);
    ASSERT_TRUE(segment_->set_plugged(2, true));
    EXPECT_EQ(single(BRD, 0, 0x0000, {0}), 4);
    // The description has slaves 0 to 3, so index 4 does not exist and the call must refuse it.
    EXPECT_FALSE(segment_->set_plugged(4, true));
}

// A second line on the master's secondary port: each port sees its own line, with auto-increment
// positions counted from its first slave.
TEST_F(SegmentTest, SecondLineOnTheSecondaryPort)
{
    // The list holds both lines one after the other. The mark on x begins the second line, and y
    // and z continue it without a mark of their own.
    SegmentDescription d;
    d.slaves = {make_slave("a", {.alias = 0x0A}), make_slave("b", {.alias = 0x0B}),
                make_slave("x", {.alias = 0x10}), make_slave("y", {.alias = 0x11}),
                make_slave("z", {.alias = 0x12})};
    d.slaves[2].on_secondary_port = true;
    build(d);
    EXPECT_TRUE(segment_->has_secondary_port());
    EXPECT_TRUE(segment_->secondary_described());
    struct Case {
        const char* name;
        SegmentPort entry;
        std::uint16_t count;
        // Position 1 is the second slave of whichever line the frame entered: b on the primary
        // port, y on the secondary. Counting through the whole list would give b for both.
        std::uint16_t second_alias; // APRD position -1
    };
    const Case cases[] = {{"primary", SegmentPort::Primary, 2, 0x0B},
                          {"secondary", SegmentPort::Secondary, 3, 0x11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        frame.add(BRD, 0, 0x0000, {0});
        frame.add(APRD, 0xFFFF, 0x0012, {0, 0});
        // The two lines are not joined, so a frame has to leave at the port where it entered.
        EXPECT_EQ(send(frame, c.entry),
                  c.entry == SegmentPort::Primary ? FrameExit::Primary : FrameExit::Secondary);
        EXPECT_EQ(frame.wkc(0), c.count);
        EXPECT_EQ(frame.data(1), le16(c.second_alias));
    }
    // Pulling the second line's cable leaves its port without a segment.
    ASSERT_TRUE(segment_->set_plugged(2, false));
    // With x pulled, y and z behind it are gone as well, so a frame at this port finds no slave to
    // turn it round.
    Frame frame;
    frame.add(BRD, 0, 0x0000, {0});
    EXPECT_EQ(send(frame, SegmentPort::Secondary), FrameExit::Lost);
}

// ---- frame faults -----------------------------------------------------------------------------

// A burst of losses: the next frames at either port reach no slave, the one after passes.
TEST_F(SegmentTest, ALossOfABurstSwallowsTheNextFramesAtEitherPort)
{
    SegmentDescription d;
    d.slaves = {make_slave("a"), make_slave("b")};
    build(d);
    // Asked for directly, not through the fault script, so the burst begins with the next frame
    // whatever its number.
    segment_->lose_frames(3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Frame frame;
        frame.add(BWR, 0, 0x0200, le16(static_cast<std::uint16_t>(i + 1)));
        // The second frame goes in at the secondary port. Had it not used up one of the three
        // losses, the fourth frame at the primary port would be lost and the check below would
        // fail.
        EXPECT_EQ(send(frame, i == 1 ? SegmentPort::Secondary : SegmentPort::Primary),
                  FrameExit::Lost);
    }
    // The lost frames carried 1, 2 and 3, so any of them reaching the slave would have left a
    // value other than zero in the mask.
    EXPECT_EQ(peek(0, 0x0200, 1)[0], 0) << "no slave saw a lost frame";
    Frame frame;
    frame.add(BWR, 0, 0x0200, le16(4));
    EXPECT_EQ(send(frame), FrameExit::Primary);
    EXPECT_EQ(frame.wkc(0), 2);
    EXPECT_EQ(segment_->statistics().lost_frames, 3u);
}

TEST_F(SegmentTest, FaultScriptDropsCorruptsAndBreaks)
{
    SegmentDescription d;
    d.slaves = {make_slave("a"), make_slave("b"), make_slave("c")};
    // The script counts frames from 1. A drop names the frame and the slave it was on its way
    // into, with -1 for a loss before the first slave. The link break names both neighbours, the
    // first frame affected and the frame at which the link is whole again.
    d.faults.push_back({FaultDropFrame{2, -1}, "t:1"});
    d.faults.push_back({FaultDropFrame{3, 2}, "t:2"});
    d.faults.push_back({FaultCorruptFrame{4, 1, 0}, "t:3"});
    d.faults.push_back({FaultLinkBreak{1, 2, 6, 8}, "t:4"});
    build(d);

    // Each step writes its own number to the event mask, so the masks afterwards show which frame
    // a slave last accepted.
    struct Step {
        const char* name;
        std::uint16_t value; // BWR 0x0200 with this value
        FrameExit exit;
        std::uint16_t wkc;
    };
    const Step steps[] = {
        {"frame 1 passes", 0x0001, FrameExit::Primary, 3},
        {"frame 2 dropped before the first slave", 0x0002, FrameExit::Lost, 0},
        {"frame 3 lost on its way into slave 2", 0x0003, FrameExit::Lost, 0},
        {"frame 4 corrupted into slave 1", 0x0004, FrameExit::Lost, 0},
        {"frame 5 passes", 0x0005, FrameExit::Primary, 3},
        {"frame 6 link broken", 0x0006, FrameExit::Primary, 2},
        {"frame 7 link broken", 0x0007, FrameExit::Primary, 2},
        {"frame 8 healed", 0x0008, FrameExit::Primary, 3},
    };
    // Kept for the checks after the loop, because a lost frame gives no working counter and the
    // registers are the sole trace of how far it got.
    std::vector<std::vector<std::uint8_t>> seen; // event masks after each step
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        Frame frame;
        frame.add(BWR, 0, 0x0200, le16(step.value));
        // Not asserted, so that the steps go on after a mismatch and the later frame numbers still
        // match the script.
        const FrameExit exit = send(frame);
        EXPECT_EQ(exit, step.exit);
        if (exit != FrameExit::Lost) {
            EXPECT_EQ(frame.wkc(0), step.wkc);
        }
        seen.push_back({peek(0, 0x0200, 1)[0], peek(1, 0x0200, 1)[0], peek(2, 0x0200, 1)[0]});
    }
    // Frame 2 never reached a slave, frame 3 was processed by the first two, frame 4 only by the
    // first (the bad FCS keeps the others from taking it).
    EXPECT_EQ(seen[1], (std::vector<std::uint8_t>{1, 1, 1}));
    // Frame 3 was lost between slaves 1 and 2, so the first two hold 3 and the last still holds 1
    // from the first frame.
    EXPECT_EQ(seen[2], (std::vector<std::uint8_t>{3, 3, 1}));
    // Frame 4 was good when slave 0 took it and was damaged after that, so slaves 1 and 2 keep
    // what they had.
    EXPECT_EQ(seen[3], (std::vector<std::uint8_t>{4, 3, 1}));
    // The slave that first receives the damaged frame counts it as invalid. The slaves that get it
    // afterwards, slave 2 further on and slave 0 on the way back, count a forwarded error instead,
    // so the place of the damage can be told from the counters.
    EXPECT_EQ(peek(1, 0x0300, 1)[0], 1) << "invalid frame counter port 0 of slave 1";
    EXPECT_EQ(peek(0, 0x0309, 1)[0], 1) << "forwarded RX error port 1 of slave 0";
    EXPECT_EQ(peek(2, 0x0308, 1)[0], 1) << "forwarded RX error port 0 of slave 2";
    EXPECT_EQ(peek(2, 0x0300, 1)[0], 0);
    EXPECT_EQ(peek(1, 0x0311, 1)[0], 1) << "lost link of the break";
    // Frames 2, 3 and 4. The corrupted frame is counted as lost as well as corrupted, while the
    // two frames turned back at the broken link came home and are not counted.
    EXPECT_EQ(segment_->statistics().lost_frames, 3u);
    EXPECT_EQ(segment_->statistics().corrupted_frames, 1u);

    Frame clear;
    // A one-byte write to 0x0300 clears the counters of the whole group, the forwarded errors at
    // 0x0309 included.
    clear.add(BWR, 0, 0x0300, {0});
    send(clear);
    EXPECT_EQ(peek(1, 0x0300, 1)[0], 0);
    EXPECT_EQ(peek(0, 0x0309, 1)[0], 0);
}

// The longest time without process data that the slaves saw: only frames with a logical command
// that reach a slave count, and the measure begins anew when asked, the time from there to the
// next such frame included.
TEST_F(SegmentTest, TheLongestGapBetweenProcessDataFramesIsMeasured)
{
    SegmentDescription d;
    d.slaves = {make_slave("a"), make_slave("b")};
    d.faults.push_back({FaultDropFrame{5, -1}, "t:1"}); // the fifth frame reaches no slave
    build(d);
    // One frame, with the statistics expected after it. The totals run on from step to step, so
    // the order matters.
    struct Step {
        const char* what;
        std::uint64_t after_ns; // since the previous frame
        std::uint8_t command;
        bool restart; // the measure begins anew before the frame
        // A running total that a restart does not reset: it goes from 4 to 5 in the restart step.
        std::uint64_t frames;
        std::uint64_t longest_ns;
    };
    // The register read adds to the gap without ending it: 9 ms and 1 ms make 10 ms for the third
    // process data frame. The dropped frame does not end one either, so the next gap is 20 ms plus
    // 1 microsecond, 20001000 ns.
    const Step steps[] = {
        {"the first begins the measure", 500, LRW, false, 1, 0},
        {"a second one 2 ms later", 2000000, LRD, false, 2, 2000000},
        {"a register read is no process data", 9000000, FPRD, false, 2, 2000000},
        {"one 10 ms after the last", 1000000, LWR, false, 3, 10000000},
        {"one that never reached a slave", 20000000, LRW, false, 3, 10000000},
        {"shorter gaps keep the longest", 1000, LRW, false, 4, 20001000},
        {"a restart forgets it and measures from the restart", 5000000, LRW, true, 5, 5000000},
        {"and goes on from there", 3000000, LRW, false, 6, 5000000},
        {"a longer one after it", 7000000, LRW, false, 7, 7000000},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Restarted before the clock moves on, so the step's 5 ms lie between the restart and the
        // frame and become the new longest gap.
        if (step.restart) {
            segment_->restart_gap_measure();
        }
        // In the first step 500 - 1000 wraps round in unsigned arithmetic, and the 1000 that
        // send() adds bring the clock to 500 ns after its old value.
        now_ += step.after_ns - 1000; // send() adds its microsecond
        Frame frame;
        if (step.command == FPRD) {
            frame.add(FPRD, 0x1001, 0x0130, {0, 0});
        } else {
            // No FMMU is configured, so no slave answers the logical command; it counts as process
            // data because of its command alone.
            frame.add_logical(step.command, 0x10000, {0, 0});
        }
        send(frame);
        const SegmentStatistics statistics = segment_->statistics();
        EXPECT_EQ(statistics.process_data_frames, step.frames);
        EXPECT_EQ(statistics.longest_process_data_gap_ns, step.longest_ns);
    }
}

TEST_F(SegmentTest, RejectsBrokenDescriptions)
{
    struct Bad {
        const char* name;
        SegmentDescription description;
    };
    SegmentDescription empty;
    SegmentDescription no_sii;
    no_sii.slaves = {make_slave("a")};
    // Too short to hold the SII's fixed header, so there is no usable EEPROM content.
    no_sii.slaves[0].sii.resize(8);
    SegmentDescription bad_peer;
    bad_peer.slaves = {make_slave("a")};
    bad_peer.slaves[0].ports[1].link = PortLink::Next;
    // There is one slave, so peer 5 points outside the list.
    bad_peer.slaves[0].ports[1].peer_slave = 5;
    SegmentDescription bad_break;
    bad_break.slaves = {make_slave("a"), make_slave("b"), make_slave("c")};
    // Slaves 0 and 2 are joined through slave 1 and not directly, so there is no link to break.
    bad_break.faults.push_back({FaultLinkBreak{0, 2, 1, 0}, "t:9"});
    const Bad cases[] = {{"no slaves", empty},
                         {"no SII", no_sii},
                         {"bad peer", bad_peer},
                         {"break between strangers", bad_break}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // Creation must give no segment and must also say why; the error text starts empty for
        // each case, so it cannot be left over from the one before.
        EXPECT_EQ(Segment::create(c.description, {}, error), nullptr);
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(SegmentTest, SummaryLineNamesStateAndPorts)
{
    build_line({make_slave("coupler", {.alias = 7}), make_slave("io")});
    assign_stations();
    // Checked piece by piece, so the wording and order of the rest of the line may change without
    // breaking the test.
    const std::string line = segment_->summary_line(0);
    EXPECT_NE(line.find("coupler"), std::string::npos) << line;
    EXPECT_NE(line.find("0x1001"), std::string::npos) << line;
    EXPECT_NE(line.find("INIT"), std::string::npos) << line;
    EXPECT_NE(line.find("ports oo--"), std::string::npos) << line;
    // The last slave has nothing behind its port 1, so that port is closed and its letter changes
    // from o to c. Ports 2 and 3 are not there and show as dashes.
    EXPECT_NE(segment_->summary_line(1).find("ports oc--"), std::string::npos);
}

} // namespace
} // namespace tarn::sim::test

namespace tarn::sim::test {
namespace {

// ---- example descriptions ---------------------------------------------------------------------

struct ExampleCase {
    const char* file;
    // Where a frame leaves after a full pass: the secondary port for the ring, the primary port
    // for the others.
    FrameExit exit;
};

// Printed by its name: the bytes of the case would show addresses, different in every run.
void PrintTo(const ExampleCase& test, std::ostream* out)
{
    *out << test.file;
}

// Each example is driven with plain frames. The exit of the case decides what exchange() takes as
// an answer.
class ExampleTest : public SegmentTest, public ::testing::WithParamInterface<ExampleCase> {
protected:
    // Sends until an answer comes back: the examples carry frame faults.
    Frame exchange(std::uint8_t command, std::uint16_t adp, std::uint16_t ado,
                   std::vector<std::uint8_t> data)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            // Built anew for each attempt, so that counters and data from an attempt that came out
            // elsewhere do not leak into the next. A repeated command may already have been
            // carried out by a slave, so exchange() suits requests that may be done twice.
            Frame frame;
            frame.add(command, adp, ado, data);
            if (send(frame) == GetParam().exit) {
                return frame;
            }
        }
        ADD_FAILURE() << "no answer";
        return Frame{};
    }
};

// Every slave answers at the auto-increment position of its place in the description, and its
// EEPROM holds the serial number the description gave it.
TEST_P(ExampleTest, BusOrderAndEepromFollowTheDescription)
{
    SegmentDescription description;
    std::string error;
    // Asserted with the loader's error text, since nothing after this can work on a description
    // that was not read.
    ASSERT_TRUE(load_segment_description(
        std::string(TARN_EXAMPLES_DIR) + "/segments/" + GetParam().file, description, error))
        << error;
    build(description, default_mailbox_servers());
    const std::size_t count = description.slaves.size();
    Frame all = exchange(BRD, 0, 0x0000, {0});
    EXPECT_EQ(all.wkc(0), count);
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(description.slaves[i].name);
        // The unsigned wrap gives the auto-increment address: 0, 0xFFFF, 0xFFFE and so on for the
        // first, second and third slave.
        const auto position = static_cast<std::uint16_t>(0 - i);
        // Six bytes from 0x0502: the command 0x0100 for reading, then the 32-bit word address at
        // 0x0504. Word 0x0E of the SII holds the serial number. Sending both in one datagram sets
        // the address together with the command that uses it.
        std::vector<std::uint8_t> command = {0x00, 0x01};
        const auto word = le32(0x0E);
        command.insert(command.end(), word.begin(), word.end());
        ASSERT_EQ(exchange(APWR, position, 0x0502, command).wkc(0), 1);
        // Starts with the busy bit set so that the loop asks at least once. The limit of 20 polls
        // ends the test with a failure if the interface stays busy.
        std::uint16_t status = 0x8000;
        for (int poll = 0; poll < 20 && (status & 0x8000) != 0; ++poll) {
            const auto d = exchange(APRD, position, 0x0502, {0, 0}).data(0);
            status = base::load_u16(d.data());
        }
        // Bit 15 is busy and bits 13 and 14 report errors. The data at 0x0508 is valid just when
        // the three are clear.
        ASSERT_EQ(status & 0xE000, 0);
        EXPECT_EQ(u32(exchange(APRD, position, 0x0508, {0, 0, 0, 0}).data(0)),
                  description.slaves[i].identity.serial);
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleTest,
                         ::testing::Values(ExampleCase{"basic.xml", FrameExit::Primary},
                                           ExampleCase{"junction.xml", FrameExit::Primary},
                                           ExampleCase{"ring.xml", FrameExit::Secondary}),
                         [](const auto& param_info) {
                             std::string name = param_info.param.file;
                             // The parts of a test name may hold letters, digits and underscores,
                             // so the extension is cut off with its dot: basic.xml becomes basic.
                             return name.substr(0, name.find('.'));
                         });

// A master's start-up from the description alone: SyncManagers and FMMUs as the SII describes
// them take every example slave to OP, and one LRW reaches all of their process data; what it
// writes to the digital outputs comes back in the digital inputs wired to them.
TEST_F(SegmentTest, ExampleSlavesReachOpWithTheirDescribedConfiguration)
{
    SegmentDescription description;
    std::string error;
    ASSERT_TRUE(load_segment_description(std::string(TARN_EXAMPLES_DIR) + "/segments/basic.xml",
                                         description, error))
        << error;
    build(description, default_mailbox_servers());
    assign_stations();
    // The next free logical address. The mappings follow one another without gaps, so one datagram
    // from 0x10000 on covers them.
    std::uint32_t logical = 0x10000;
    std::uint16_t expected_wkc = 0;
    std::map<std::string, std::uint32_t> outputs_at; // logical address of a slave's outputs
    std::map<std::string, std::uint32_t> inputs_at;
    for (std::size_t i = 0; i < description.slaves.size(); ++i) {
        const auto& slave = description.slaves[i];
        SCOPED_TRACE(slave.name);
        // Process data SyncManagers take their length from the slave's process data, the others,
        // such as those of the mailbox, from their own description. Both loops below use it, so a
        // SyncManager and its FMMU agree on the length.
        auto length_of = [&](const SyncManagerDescription& sm) -> std::uint16_t {
            switch (sm.type) {
            case SmType::Outputs:
                return slave.process_data.sm2_length;
            case SmType::Inputs:
                return slave.process_data.sm3_length;
            default:
                return sm.length;
            }
        };
        for (std::size_t n = 0; n < slave.sync_managers.size(); ++n) {
            const auto& sm = slave.sync_managers[n];
            const std::uint16_t length = length_of(sm);
            // One SyncManager block of 8 bytes at 0x0800 + 8 * n: start address, length, control
            // byte and, at offset 6, the activation.
            std::vector<std::uint8_t> bytes(8, 0);
            base::store_u16(bytes.data(), sm.start);
            base::store_u16(bytes.data() + 2, length);
            bytes[4] = sm.control;
            // A SyncManager without any bytes stays switched off, whatever its description says
            // about being enabled.
            bytes[6] = static_cast<std::uint8_t>(length != 0 ? sm.enable & 0x01 : 0);
            ASSERT_EQ(single(FPWR, station(i), static_cast<std::uint16_t>(0x0800 + 8 * n), bytes),
                      1);
        }
        bool reads = false;
        bool writes = false;
        for (std::size_t f = 0; f < slave.fmmus.size(); ++f) {
            // FMMUs for other uses than inputs and outputs become Unused here, and the loop below
            // then maps nothing for them.
            const SmType wanted = slave.fmmus[f] == FmmuUsage::Outputs  ? SmType::Outputs
                                  : slave.fmmus[f] == FmmuUsage::Inputs ? SmType::Inputs
                                                                        : SmType::Unused;
            for (const auto& sm : slave.sync_managers) {
                const std::uint16_t length = length_of(sm);
                if (sm.type != wanted || wanted == SmType::Unused || length == 0) {
                    continue;
                }
                const bool out = wanted == SmType::Outputs;
                // Maps whole bytes: the start bits stay 0 and the stop bit is 7. Outputs are
                // written by the master and get type 2, inputs are read and get type 1.
                std::vector<std::uint8_t> bytes(16, 0);
                base::store_u32(bytes.data(), logical);
                base::store_u16(bytes.data() + 4, length);
                bytes[7] = 0x07;
                base::store_u16(bytes.data() + 8, sm.start);
                bytes[11] = out ? 0x02 : 0x01;
                bytes[12] = 0x01;
                ASSERT_EQ(
                    single(FPWR, station(i), static_cast<std::uint16_t>(0x0600 + 16 * f), bytes),
                    1);
                (out ? outputs_at : inputs_at)[slave.name] = logical;
                logical += length;
                (out ? writes : reads) = true;
                // One FMMU covers one SyncManager, so the search ends at the first that fits.
                break;
            }
        }
        // An LRW counts 1 for a slave that is read and 2 for one that is written, so a slave with
        // both inputs and outputs adds 3.
        expected_wkc =
            static_cast<std::uint16_t>(expected_wkc + (reads ? 1 : 0) + (writes ? 2 : 0));
    }
    // PRE-OP, SAFE-OP and OP have to be requested in this order, and each state must be reached
    // before the next is asked for.
    for (const std::uint8_t state : {std::uint8_t{0x02}, std::uint8_t{0x04}, std::uint8_t{0x08}}) {
        ASSERT_EQ(single(BWR, 0, 0x0120, {state, 0}), description.slaves.size());
        for (std::size_t i = 0; i < description.slaves.size(); ++i) {
            std::vector<std::uint8_t> status;
            // Six bytes from 0x0130 take in the AL status and, at offset 4, the AL status code,
            // which the message shows if a slave refuses the state. An error flag in the status
            // byte would also fail the comparison.
            single(FPRD, station(i), 0x0130, {0, 0, 0, 0, 0, 0}, &status);
            EXPECT_EQ(status[0], state) << description.slaves[i].name << " code 0x" << std::hex
                                        << base::load_u16(status.data() + 4);
        }
    }
    EXPECT_GT(expected_wkc, 0);
    // Makes sure the two names were mapped before they are looked up: operator[] on a map would
    // otherwise insert address 0, and subtracting 0x10000 from it would index far outside the
    // image.
    ASSERT_EQ(outputs_at.count("do"), 1u);
    ASSERT_EQ(inputs_at.count("di"), 1u);
    // Sized to the sum of the mapped lengths, so the LRW reaches exactly the configured areas.
    std::vector<std::uint8_t> image(logical - 0x10000, 0);
    image[outputs_at["do"] - 0x10000] = 0x5A;
    for (int i = 0; i < 2; ++i) {
        Frame cycle;
        cycle.add_logical(LRW, 0x10000, image);
        send(cycle);
        EXPECT_EQ(cycle.wkc(0), expected_wkc);
        // The inputs still read zero in the first cycle, because the outputs it carries take
        // effect after the inputs have been sampled. The 0x5A appears in the second.
        EXPECT_EQ(cycle.data(0)[inputs_at["di"] - 0x10000], i == 0 ? 0x00 : 0x5A) << "cycle " << i;
    }
}

// ---- threads ----------------------------------------------------------------------------------

TEST_F(SegmentTest, FramesFromSeveralThreadsAreSerialised)
{
    // No station addresses are assigned, so that the frame total at the end holds just the frames
    // of the threads.
    build_line({make_slave("a"), make_slave("b")});
    constexpr int frames_per_thread = 500;
    auto worker = [&](std::uint16_t value, int* bad) {
        for (int i = 0; i < frames_per_thread; ++i) {
            Frame frame;
            // Both threads swap the same register of the first slave. The old value may come from
            // either of them, so the counters are checked and the data is not.
            frame.add(APRW, 0, 0x0200, le16(value));
            frame.add(BRD, 0, 0x0000, {0});
            // Goes straight to the segment, because send() also moves the fixture's clock, which
            // the two threads would then change at the same time.
            const FrameExit exit = segment_->process_frame(
                frame.bytes().data(), frame.bytes().size(), SegmentPort::Primary);
            // A read-write at one slave gives 3 and the broadcast over two gives 2. Mismatches are
            // counted in an int of the thread's own, so the threads share nothing but the segment.
            if (exit != FrameExit::Primary || frame.wkc(0) != 3 || frame.wkc(1) != 2) {
                ++*bad;
            }
            (void)segment_->summary_line(1);
        }
    };
    int bad_a = 0;
    int bad_b = 0;
    std::thread a(worker, std::uint16_t{0x1111}, &bad_a);
    std::thread b(worker, std::uint16_t{0x2222}, &bad_b);
    a.join();
    b.join();
    // Read after both joins, so the counts are final and no thread is still writing them.
    EXPECT_EQ(bad_a + bad_b, 0);
    // Two threads with 500 frames each give 1000; a smaller total would mean that updates of the
    // counter were lost between the threads.
    EXPECT_EQ(segment_->statistics().ethercat_frames, 2u * frames_per_thread);
}

} // namespace
} // namespace tarn::sim::test
