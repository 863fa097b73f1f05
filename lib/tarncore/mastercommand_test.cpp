// Master commands through the C API on a master of the whole library whose one channel is the
// basic simulated segment (5 slaves): every command type with its answered data, header and
// working counter; the grouping into frames as the driver is handed them; the size limits; the
// data parts; the busy rules of a send on the way; handles the module refuses.
#include "base/byteorder.h"
#include "lib/tarncore/mastercommand_test_support.h"
#include "tarn/tarn_mastercommand.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using mcmd_test::at;
using mcmd_test::Bytes;

constexpr std::uint32_t kAnsweredData = TARN_MCMD_RECEIVED | TARN_MCMD_DATA;
constexpr std::uint32_t kAnsweredHeader = TARN_MCMD_RECEIVED | TARN_MCMD_HEADER;
constexpr std::uint32_t kAnsweredWkc = TARN_MCMD_RECEIVED | TARN_MCMD_WKC;
constexpr std::uint32_t kSentData = TARN_MCMD_SENT | TARN_MCMD_DATA;
constexpr std::uint32_t kSentHeader = TARN_MCMD_SENT | TARN_MCMD_HEADER;
constexpr std::uint32_t kSentWkc = TARN_MCMD_SENT | TARN_MCMD_WKC;

// The datagram headers of a frame as the driver was handed it: (command, address, length) each.
struct Datagram {
    std::uint8_t command;
    std::uint32_t address;
    std::uint16_t length;
    std::uint16_t wkc;
    bool operator==(const Datagram&) const = default;
};

std::vector<Datagram> datagrams_of(const Bytes& frame)
{
    std::vector<Datagram> seen;
    for (std::size_t offset = 16; offset + 12 <= frame.size();) {
        const std::uint16_t field = tarn::base::load_u16(&frame[offset + 6]);
        const std::uint16_t length = field & 0x07FF;
        if (offset + 12 + length > frame.size()) {
            break;
        }
        seen.push_back({frame[offset], tarn::base::load_u32(&frame[offset + 2]), length,
                        tarn::base::load_u16(&frame[offset + 10 + length])});
        offset += 12 + length;
        if ((field & 0x8000) == 0) {
            break;
        }
    }
    return seen;
}

class MasterCommands : public mcmd_test::SegmentMaster {
protected:
    void TearDown() override
    {
        for (TARN_HANDLE command : made_) {
            TarnMasterCommandDestroy(handle(), command);
        }
        SegmentMaster::TearDown();
    }

    TARN_HANDLE make(std::uint8_t type, std::uint32_t address, std::uint16_t length,
                     std::uint32_t flags = TARN_MCMD_FLAG_RECEIVE_BUFFER, const Bytes& data = {})
    {
        TARN_HANDLE command = 0;
        EXPECT_EQ(TarnMasterCommandCreate(handle(), address, type, length, flags, &command),
                  TARN_S_OK);
        if (!data.empty()) {
            EXPECT_EQ(TarnMasterCommandSetData(handle(), command, data.data(),
                                               static_cast<std::uint32_t>(data.size()), kSentData),
                      TARN_S_OK);
        }
        made_.push_back(command);
        return command;
    }
    void forget(TARN_HANDLE command) { std::erase(made_, command); }

    Bytes part(TARN_HANDLE command, std::uint32_t selector)
    {
        std::uint32_t size = 0;
        EXPECT_EQ(TarnMasterCommandGetData(handle(), command, nullptr, &size, selector), TARN_S_OK);
        Bytes bytes(size);
        EXPECT_EQ(TarnMasterCommandGetData(handle(), command, bytes.data(), &size, selector),
                  TARN_S_OK);
        return bytes;
    }
    std::uint16_t wkc(TARN_HANDLE command, std::uint32_t selector = kAnsweredWkc)
    {
        const Bytes bytes = part(command, selector);
        return bytes.size() == 2 ? tarn::base::load_u16(bytes.data()) : 0xFFFF;
    }
    TARN_RESULT result_of(TARN_HANDLE command)
    {
        TARN_RESULT result = 0xFFFF;
        EXPECT_EQ(TarnMasterCommandGetResult(handle(), command, &result), TARN_S_OK);
        return result;
    }
    // The frames the driver was handed since the last call.
    std::vector<std::vector<Datagram>> new_frames()
    {
        const auto frames = sent_.snapshot();
        std::vector<std::vector<Datagram>> seen;
        for (std::size_t i = frames_seen_; i < frames.size(); ++i) {
            seen.push_back(datagrams_of(frames[i]));
        }
        frames_seen_ = frames.size();
        return seen;
    }
    std::size_t new_frame_count() { return new_frames().size(); }

    std::vector<TARN_HANDLE> made_;
    std::size_t frames_seen_ = 0;
};

// Every command type, one datagram per send, with its answered data, header and working counter.
TEST_F(MasterCommands, EveryCommandTypeCarriesItsDataAndWorkingCounter)
{
    for (const mcmd_test::CommandCase& c : mcmd_test::command_type_cases()) {
        SCOPED_TRACE(c.what);
        const TARN_HANDLE command =
            make(c.type, c.address, c.length, TARN_MCMD_FLAG_RECEIVE_BUFFER, c.sent);
        ASSERT_EQ(TarnMasterCommandsSend(handle(), &command, 1), TARN_S_OK);
        EXPECT_EQ(result_of(command), TARN_S_OK);
        EXPECT_EQ(part(command, kAnsweredData), c.expected());
        EXPECT_EQ(wkc(command), c.wkc);
        const Bytes header = part(command, kAnsweredHeader);
        ASSERT_EQ(header.size(), 10u);
        EXPECT_EQ(header[0], c.type);
        EXPECT_EQ(tarn::base::load_u32(&header[2]), c.answered_address);
        EXPECT_EQ(tarn::base::load_u16(&header[6]) & 0x07FF, c.length);
        // The frame left as the object describes it, with a working counter of 0.
        const auto frames = new_frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], (std::vector<Datagram>{{c.type, c.address, c.length, 0}}));
    }
}

// A frame is a run of commands up to one flagged as its end, and the flag the last command of a
// send gains stays with it.
TEST_F(MasterCommands, FramesEndWhereACommandSaysSo)
{
    const TARN_HANDLE a = make(7, at(0, 0x0000), 2, 0);
    const TARN_HANDLE b = make(7, at(0, 0x0010), 2, 0);
    const TARN_HANDLE c = make(7, at(0, 0x0130), 2, 0);
    const TARN_HANDLE first_ends = make(7, at(0, 0x0000), 2, TARN_MCMD_FLAG_FRAME_END);
    const TARN_HANDLE d = make(7, at(0, 0x0010), 2, 0);
    const TARN_HANDLE e = make(7, at(0, 0x0120), 2, 0);
    const Datagram da{7, at(0, 0x0000), 2, 0}, db{7, at(0, 0x0010), 2, 0},
        dc{7, at(0, 0x0130), 2, 0}, de{7, at(0, 0x0120), 2, 0};
    struct Case {
        const char* what;
        std::vector<TARN_HANDLE> commands;
        std::vector<std::vector<Datagram>> frames;
    } cases[] = {
        {"three without the flag", {a, b, c}, {{da, db, dc}}},
        {"the first flagged", {first_ends, d, e}, {{da}, {db, de}}},
        // c ended the first send's frame and keeps the flag.
        {"the last of an earlier send first", {c, a, b}, {{dc}, {da, db}}},
        {"the same array again", {c, a, b}, {{dc}, {da, db}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(TarnMasterCommandsSend(handle(), k.commands.data(),
                                         static_cast<std::uint16_t>(k.commands.size())),
                  TARN_S_OK);
        EXPECT_EQ(new_frames(), k.frames);
        // M of each sent header follows the frame it travelled in, whatever creation said.
        std::vector<bool> more;
        for (TARN_HANDLE command : k.commands) {
            more.push_back((part(command, kSentHeader)[7] & 0x80) != 0);
        }
        std::vector<bool> expected;
        for (const auto& frame : k.frames) {
            for (std::size_t i = 0; i < frame.size(); ++i) {
                expected.push_back(i + 1 < frame.size());
            }
        }
        EXPECT_EQ(more, expected);
        for (TARN_HANDLE command : k.commands) {
            EXPECT_EQ(result_of(command), TARN_S_OK);
            EXPECT_EQ(wkc(command), mcmd_test::kSlaves);
        }
    }
}

// 16 bytes of frame header and 12 per datagram besides its data: two of 737 bytes fill a frame
// of 1514 exactly, two of 740 do not fit and leave nothing; the data length is 1 to 1486.
TEST_F(MasterCommands, FrameAndDatagramSizesAreHeldToTheirLimits)
{
    const TARN_HANDLE fit[] = {make(7, at(0, 0x1000), 737, 0), make(7, at(0, 0x1000), 737, 0)};
    ASSERT_EQ(TarnMasterCommandsSend(handle(), fit, 2), TARN_S_OK);
    const auto frames = sent_.snapshot();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_GE(frames[0].size(), 1514u - 4u); // the frame's bytes, without a check sequence
    EXPECT_EQ(datagrams_of(frames[0]).size(), 2u);
    frames_seen_ = frames.size();

    const TARN_HANDLE over[] = {make(7, at(0, 0x1000), 740, 0), make(7, at(0, 0x1000), 740, 0)};
    EXPECT_EQ(TarnMasterCommandsSend(handle(), over, 2), TARN_E_FRAME_TOO_LONG);
    TARN_HANDLE largest = make(7, at(0, 0x1000), 1486, 0);
    EXPECT_EQ(TarnMasterCommandsSend(handle(), &largest, 1), TARN_S_OK);
    EXPECT_EQ(new_frames(), (std::vector<std::vector<Datagram>>{{{7, at(0, 0x1000), 1486, 0}}}));
    // A command of the refused pair still goes alone.
    EXPECT_EQ(TarnMasterCommandsSend(handle(), &over[0], 1), TARN_S_OK);
    EXPECT_EQ(new_frames(), (std::vector<std::vector<Datagram>>{{{7, at(0, 0x1000), 740, 0}}}));

    struct Refused {
        std::uint8_t type;
        std::uint16_t length;
    } refused[] = {{7, 0}, {7, 1487}, {14, 2}, {255, 2}};
    for (const Refused& r : refused) {
        TARN_HANDLE command = 0;
        EXPECT_EQ(TarnMasterCommandCreate(handle(), 0, r.type, r.length, 0, &command),
                  TARN_E_INVALID_ARGUMENTS)
            << int{r.type} << " " << r.length;
        EXPECT_EQ(command, 0u);
    }
    EXPECT_EQ(TarnMasterCommandCreate(handle(), 0, 7, 2, 0, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(new_frame_count(), 0u);
}

// The parts of both sides: sizes, short buffers, partial writes, the sent header as built and a
// sent working counter that stays with the object.
TEST_F(MasterCommands, TheDataPartsOfBothSides)
{
    const TARN_HANDLE plain = make(4, at(0x1234, 0x0910), 8, 0);
    EXPECT_EQ(part(plain, kSentHeader), (Bytes{4, 0, 0x34, 0x12, 0x10, 0x09, 8, 0x80, 0, 0}));
    const TARN_HANDLE last = make(10, 0x11223344, 3, TARN_MCMD_FLAG_FRAME_END);
    EXPECT_EQ(part(last, kSentHeader), (Bytes{10, 0, 0x44, 0x33, 0x22, 0x11, 3, 0, 0, 0}));

    std::uint32_t length = 0;
    EXPECT_EQ(TarnMasterCommandGetData(handle(), plain, nullptr, &length, kSentData), TARN_S_OK);
    EXPECT_EQ(length, 8u);
    std::uint8_t buffer[10] = {};
    length = 7;
    EXPECT_EQ(TarnMasterCommandGetData(handle(), plain, buffer, &length, kSentData),
              TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(TarnMasterCommandGetData(handle(), plain, buffer, nullptr, kSentData),
              TARN_E_INVALID_POINTER);

    const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(TarnMasterCommandSetData(handle(), plain, eight.data(), 8, kSentData), TARN_S_OK);
    const std::uint8_t four[] = {0xA1, 0xA2, 0xA3, 0xA4};
    ASSERT_EQ(TarnMasterCommandSetData(handle(), plain, four, 4, kSentData), TARN_S_OK);
    EXPECT_EQ(part(plain, kSentData), (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 5, 6, 7, 8}));
    EXPECT_EQ(TarnMasterCommandSetData(handle(), plain, eight.data(), 9, kSentData),
              TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(TarnMasterCommandSetData(handle(), plain, nullptr, 4, kSentData),
              TARN_E_INVALID_POINTER);

    struct Selector {
        std::uint32_t selector;
        TARN_RESULT get;
    } selectors[] = {
        {TARN_MCMD_DATA, TARN_E_INVALID_ARGUMENTS},
        {3 | TARN_MCMD_DATA, TARN_E_INVALID_ARGUMENTS},
        {TARN_MCMD_SENT, TARN_E_INVALID_ARGUMENTS},
        {TARN_MCMD_SENT | TARN_MCMD_DATA | TARN_MCMD_WKC, TARN_E_INVALID_ARGUMENTS},
        {TARN_MCMD_SENT | 32, TARN_E_INVALID_ARGUMENTS},
        // Made without a receive buffer: no answered data to read or write.
        {kAnsweredData, TARN_E_INVALID_ARGUMENTS},
        {kAnsweredHeader, TARN_S_OK},
        {kAnsweredWkc, TARN_S_OK},
    };
    for (const Selector& s : selectors) {
        length = sizeof(buffer);
        EXPECT_EQ(TarnMasterCommandGetData(handle(), plain, buffer, &length, s.selector), s.get)
            << s.selector;
        EXPECT_EQ(TarnMasterCommandSetData(handle(), plain, four, 2, s.selector), s.get)
            << s.selector;
    }

    // The sent working counter is the caller's own; the frame carries 0 there.
    const std::uint8_t counter[] = {0x34, 0x12};
    ASSERT_EQ(TarnMasterCommandSetData(handle(), last, counter, 2, kSentWkc), TARN_S_OK);
    EXPECT_EQ(wkc(last, kSentWkc), 0x1234);
    const TARN_HANDLE brd = make(7, at(0, 0x0000), 1, 0);
    ASSERT_EQ(TarnMasterCommandSetData(handle(), brd, counter, 1, kSentWkc), TARN_S_OK);
    ASSERT_EQ(TarnMasterCommandsSend(handle(), &brd, 1), TARN_S_OK);
    EXPECT_EQ(new_frames(), (std::vector<std::vector<Datagram>>{{{7, at(0, 0), 1, 0}}}));
    EXPECT_EQ(wkc(brd, kSentWkc), 0x0034);
    EXPECT_EQ(wkc(brd), mcmd_test::kSlaves);

    // A rewritten sent header sends its command and address; Len and M stay the frame's.
    const std::uint8_t rewritten[] = {8, 0x55, 0x00, 0x00, 0x00, 0x18, 0xFF, 0xFF};
    ASSERT_EQ(TarnMasterCommandSetData(handle(), brd, rewritten, sizeof(rewritten), kSentHeader),
              TARN_S_OK);
    ASSERT_EQ(TarnMasterCommandsSend(handle(), &brd, 1), TARN_S_OK);
    EXPECT_EQ(new_frames(), (std::vector<std::vector<Datagram>>{{{8, at(0, 0x1800), 1, 0}}}));
    EXPECT_EQ(part(brd, kSentHeader), (Bytes{8, 0x55, 0, 0, 0, 0x18, 1, 0x78, 0, 0}));
    EXPECT_EQ(wkc(brd), mcmd_test::kSlaves);
}

// While the frames of an asynchronous send are on the way (until the queue has reported them),
// the commands refuse what would read or change them; then each frame's first command is reported
// and every command answers.
TEST_F(MasterCommands, AnAsynchronousSendReportsEachFrameAndHoldsItsCommandsUntilThen)
{
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(8, &queue), TARN_S_OK);
    const TARN_HANDLE a = make(7, at(0, 0x0000), 2, TARN_MCMD_FLAG_RECEIVE_BUFFER);
    const TARN_HANDLE b =
        make(7, at(0, 0x0010), 2, TARN_MCMD_FLAG_RECEIVE_BUFFER | TARN_MCMD_FLAG_FRAME_END);
    const TARN_HANDLE c = make(8, at(0, 0x1800), 2, TARN_MCMD_FLAG_RECEIVE_BUFFER);
    const TARN_HANDLE commands[] = {a, b, c};
    ASSERT_EQ(TarnMasterCommandsSendAsync(handle(), commands, 3, queue), TARN_S_PENDING);

    std::uint8_t buffer[10] = {};
    std::uint32_t length = sizeof(buffer);
    TARN_RESULT result = 0;
    for (TARN_HANDLE command : commands) {
        EXPECT_EQ(TarnMasterCommandDestroy(handle(), command), TARN_E_BUSY);
        EXPECT_EQ(TarnMasterCommandGetResult(handle(), command, &result), TARN_E_BUSY);
        EXPECT_EQ(TarnMasterCommandGetData(handle(), command, buffer, &length, kAnsweredWkc),
                  TARN_E_BUSY);
        EXPECT_EQ(TarnMasterCommandSetData(handle(), command, buffer, 2, kSentData), TARN_E_BUSY);
        EXPECT_EQ(TarnMasterCommandGetData(handle(), command, buffer, &length, kSentHeader),
                  TARN_S_OK);
    }
    EXPECT_EQ(TarnMasterCommandsSend(handle(), &c, 1), TARN_E_BUSY);

    std::vector<std::uintptr_t> reported;
    for (int frame = 0; frame < 2; ++frame) {
        std::uintptr_t word = 0;
        ASSERT_EQ(TarnSyncQueueWait(queue, 20000, &word), TARN_S_STATE_CHANGED);
        reported.push_back(word);
    }
    EXPECT_EQ(reported, (std::vector<std::uintptr_t>{a, c}));
    for (TARN_HANDLE command : commands) {
        EXPECT_EQ(result_of(command), TARN_S_OK);
        EXPECT_EQ(wkc(command), mcmd_test::kSlaves);
    }
    EXPECT_EQ(new_frame_count(), 2u);
    for (TARN_HANDLE command : commands) {
        EXPECT_EQ(TarnMasterCommandDestroy(handle(), command), TARN_S_OK);
        forget(command);
    }
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

// Handles are checked before anything is queued.
TEST_F(MasterCommands, HandlesTheSendRefusesLeaveNothingQueued)
{
    const TARN_HANDLE good = make(7, at(0, 0), 2, 0);
    TARN_HANDLE gone = make(7, at(0, 0), 2, 0);
    ASSERT_EQ(TarnMasterCommandDestroy(handle(), gone), TARN_S_OK);
    forget(gone);
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(4, &queue), TARN_S_OK);

    struct Case {
        const char* what;
        std::vector<TARN_HANDLE> commands;
        TARN_RESULT result;
    } cases[] = {
        {"a destroyed command", {good, gone}, TARN_E_BAD_OBJECT},
        {"the master's handle", {handle()}, TARN_E_BAD_OBJECT},
        {"handle 0", {good, 0}, TARN_E_BAD_OBJECT},
        {"a command named twice", {good, good}, TARN_E_INVALID_ARGUMENTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto count = static_cast<std::uint16_t>(c.commands.size());
        EXPECT_EQ(TarnMasterCommandsSend(handle(), c.commands.data(), count), c.result);
        EXPECT_EQ(TarnMasterCommandsSendAsync(handle(), c.commands.data(), count, queue), c.result);
    }
    EXPECT_EQ(TarnMasterCommandsSend(handle(), nullptr, 1), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnMasterCommandsSend(handle(), &good, 0), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnMasterCommandsSendAsync(handle(), &good, 1, handle()), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnMasterCommandDestroy(handle(), gone), TARN_E_BAD_OBJECT);
    TARN_RESULT result = 0;
    EXPECT_EQ(TarnMasterCommandGetResult(handle(), gone, &result), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnMasterCommandGetResult(handle(), good, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(new_frame_count(), 0u);
    // The command that was refused with the others still sends.
    EXPECT_EQ(TarnMasterCommandsSend(handle(), &good, 1), TARN_S_OK);
    EXPECT_EQ(new_frame_count(), 1u);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

} // namespace
