// Master commands on the wire: the master's one channel is an AF_PACKET adapter on a veth pair
// whose other end tarn-sim serves with the basic segment, each end in a network namespace of its
// own. Every command type goes out in a frame of its own; tshark captures the exchange, and each
// sent and each returned datagram it decodes must match the command object field by field:
// command, address, length, data and working counter. Skipped where veth or tshark are missing.
#include "base/byteorder.h"
#include "lib/tarncore/mastercommand_test_support.h"
#include "lib/tarncore/wire_e2e_test_support.h"
#include "pktdrv/tests/netns.h"
#include "tarn/tarn_mastercommand.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using mcmd_test::Bytes;

// One datagram as tshark decoded it.
struct Decoded {
    unsigned command = 0;
    std::uint32_t address = 0;
    unsigned length = 0;
    Bytes data;
    unsigned wkc = 0;
    bool operator==(const Decoded&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Decoded& d)
{
    out << "cmd " << d.command << " address 0x" << std::hex << d.address << std::dec << " len "
        << d.length << " wkc " << d.wkc << " data";
    for (std::uint8_t byte : d.data) {
        out << ' ' << int{byte};
    }
    return out;
}

unsigned number(const std::string& field)
{
    return field.empty() ? 0u : static_cast<unsigned>(std::stoul(field, nullptr, 0));
}

Bytes hex_bytes(const std::string& field)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < field.size(); i += 2) {
        if (field[i] == ':') {
            ++i;
        }
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(field.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The bytes of every EtherCAT frame of the capture, from tshark's hex dump.
std::vector<Bytes> frame_bytes(const std::string& capture)
{
    std::string output;
    tarn::pktdrv::test::run_command("tshark -n -r " + capture + " -Y ecat -x 2>/dev/null", &output);
    std::vector<Bytes> frames(1);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            if (!frames.back().empty()) {
                frames.emplace_back();
            }
            continue;
        }
        // "0010  01 02 ...  ascii": up to 16 bytes after the offset.
        for (std::size_t at = 6; at + 2 <= line.size() && at < 6 + 16 * 3; at += 3) {
            if (line[at] == ' ') {
                break;
            }
            frames.back().push_back(
                static_cast<std::uint8_t>(std::stoul(line.substr(at, 2), nullptr, 16)));
        }
    }
    if (frames.back().empty()) {
        frames.pop_back();
    }
    return frames;
}

// The datagrams of the capture, one per frame, in the order they crossed the master's end. Where
// tshark shows the data as registers rather than as data, the data are its bytes of the frame.
std::vector<Decoded> decode(const std::string& capture)
{
    const std::vector<Bytes> frames = frame_bytes(capture);
    std::string output;
    tarn::pktdrv::test::run_command(
        "tshark -n -r " + capture +
            " -Y ecat -T fields -E separator=/t -e ecat.cmd -e ecat.adp -e ecat.ado -e ecat.lad "
            "-e ecat.subframe.length -e ecat.data -e ecat.cnt 2>/dev/null",
        &output);
    std::vector<Decoded> seen;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) {
            fields.push_back(field);
        }
        fields.resize(7);
        Decoded d;
        d.command = number(fields[0]);
        d.address = fields[3].empty() ? (number(fields[2]) << 16 | number(fields[1]))
                                      : static_cast<std::uint32_t>(number(fields[3]));
        d.length = number(fields[4]);
        d.data = hex_bytes(fields[5]);
        d.wkc = number(fields[6]);
        const std::size_t n = seen.size();
        if (d.data.empty() && n < frames.size() && frames[n].size() >= 26 + d.length) {
            d.data.assign(frames[n].begin() + 26, frames[n].begin() + 26 + d.length);
        }
        seen.push_back(d);
    }
    return seen;
}

class MasterCommandsOnTheWire : public mcmd_test::SegmentMaster {
protected:
    void before_master() override
    {
        std::filesystem::create_directories(folder_);
        const std::string skip = wire_.start(folder_, segment().substr(4)); // without "sim:"
        if (!skip.empty()) {
            GTEST_SKIP() << skip;
        }
    }
    std::string adapter() override { return wire_.master_interface(); }
    void TearDown() override
    {
        for (TARN_HANDLE command : made_) {
            TarnMasterCommandDestroy(handle(), command);
        }
        SegmentMaster::TearDown();
        wire_.stop();
    }

    wire_test::WireCapture wire_;
    std::vector<TARN_HANDLE> made_;
};

Bytes part(TARN_HANDLE master, TARN_HANDLE command, std::uint32_t selector)
{
    Bytes bytes(1600);
    auto length = static_cast<std::uint32_t>(bytes.size());
    EXPECT_EQ(TarnMasterCommandGetData(master, command, bytes.data(), &length, selector),
              TARN_S_OK);
    bytes.resize(length);
    return bytes;
}

TEST_F(MasterCommandsOnTheWire, TheCaptureMatchesEveryCommandFieldByField)
{
    std::vector<Decoded> expected;
    for (const mcmd_test::CommandCase& c : mcmd_test::command_type_cases()) {
        SCOPED_TRACE(c.what);
        TARN_HANDLE command = 0;
        ASSERT_EQ(TarnMasterCommandCreate(handle(), c.address, c.type, c.length,
                                          TARN_MCMD_FLAG_RECEIVE_BUFFER, &command),
                  TARN_S_OK);
        made_.push_back(command);
        if (!c.sent.empty()) {
            ASSERT_EQ(TarnMasterCommandSetData(handle(), command, c.sent.data(),
                                               static_cast<std::uint32_t>(c.sent.size()),
                                               TARN_MCMD_SENT | TARN_MCMD_DATA),
                      TARN_S_OK);
        }
        ASSERT_EQ(TarnMasterCommandsSend(handle(), &command, 1), TARN_S_OK);
        TARN_RESULT result = 0xFFFF;
        ASSERT_EQ(TarnMasterCommandGetResult(handle(), command, &result), TARN_S_OK);
        EXPECT_EQ(result, TARN_S_OK);

        // The sent and the answered side as the object holds them.
        const Bytes sent_header = part(handle(), command, TARN_MCMD_SENT | TARN_MCMD_HEADER);
        const Bytes header = part(handle(), command, TARN_MCMD_RECEIVED | TARN_MCMD_HEADER);
        const Bytes wkc = part(handle(), command, TARN_MCMD_RECEIVED | TARN_MCMD_WKC);
        ASSERT_EQ(header.size(), 10u);
        expected.push_back({sent_header[0], tarn::base::load_u32(&sent_header[2]),
                            tarn::base::load_u16(&sent_header[6]) & 0x07FFu,
                            part(handle(), command, TARN_MCMD_SENT | TARN_MCMD_DATA), 0u});
        expected.push_back({header[0], tarn::base::load_u32(&header[2]),
                            tarn::base::load_u16(&header[6]) & 0x07FFu,
                            part(handle(), command, TARN_MCMD_RECEIVED | TARN_MCMD_DATA),
                            unsigned{tarn::base::load_u16(wkc.data())}});
        // And as the segment was to answer.
        EXPECT_EQ(expected.back().data, c.expected());
        EXPECT_EQ(expected.back().wkc, c.wkc);
        EXPECT_EQ(expected.back().address, c.answered_address);
    }
    // Let the capture take the last frames in before it ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(wire_.stop_capture(), 0) << wire_.capture_output();
    const std::vector<Decoded> seen = decode(wire_.capture());
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], expected[i]) << (i % 2 == 0 ? "sent " : "returned ") << i / 2;
    }
    EXPECT_EQ(wire_.flagged_frames(), "") << "frames with a malformed part or an expert warning";
}

} // namespace
