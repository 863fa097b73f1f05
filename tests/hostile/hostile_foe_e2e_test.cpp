// FoE file transfers of a master of the whole library over veth: the hostile responder stands
// between the master and tarn-sim (serving the basic example segment, whose drive keeps a file
// store) and, case by case, rewrites the drive's FoE answers. A plain write and read go through
// byte-exact while tshark captures them, and its ecat_mailbox dissector finds no FoE packet
// malformed or warned about; then a data packet with the wrong number, an unexpected opcode, a
// packet too short for the FoE header, an answer of busy without end and an error packet each end
// the transfer with their code within the FoE time-out, and the next plain transfer works.
#include "base/byteorder.h"
#include "pktdrv/tests/netns.h"
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tarn/tarn_foe.h"
#include "tests/hostile/hostile.h"
#include "tests/master_test_support.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tarn_test::hostile;
namespace fs = std::filesystem;
namespace pk = tarn::pktdrv::test;

constexpr std::uint16_t kDrive = 4; // configuration index of the example's drive
constexpr std::uint16_t kDriveStation = 1005;
// The mailbox header and the FoE header behind it are both six bytes long, so this one constant
// serves for both.
constexpr std::size_t kHeader = 6;

enum class Answer { kPlain, kWrongNumber, kUnexpectedOpcode, kShort, kEndlessBusy, kError };

// The drive's FoE answer as the case has it.
void rewrite(Answer answer, MailboxAnswer& a)
{
    // The low four bits of byte 5 hold the mailbox protocol, and 4 is FoE, so the drive's other
    // mailbox answers pass unchanged. The size is tested first because byte 5 need not be there.
    if (answer == Answer::kPlain || a.size < kHeader || (a.packet[5] & 0x0F) != 4) {
        return;
    }
    // The transport reads a packet's header first, then the whole packet: the length goes with
    // the header.
    if (answer == Answer::kShort) {
        // Length 5 is one byte less than the FoE header needs. This case touches only the mailbox
        // header, so it must come before the twelve-byte check, which would let a read of the
        // header alone through unchanged.
        tarn::base::store_u16(a.packet, 5);
        return;
    }
    // The cases below write up to byte 11 of the packet: six bytes of mailbox header, then the
    // opcode at 0 and a 32-bit field at 2 to 5 of the FoE header.
    if (a.size < 2 * kHeader) {
        return;
    }
    std::uint8_t* foe = a.packet + kHeader;
    switch (answer) {
    case Answer::kWrongNumber:
        // Only data packets (opcode 3) are changed; their number goes up by one, so packet 1
        // arrives as 2.
        if (foe[0] == 3) {
            tarn::base::store_u32(foe + 2, tarn::base::load_u32(foe + 2) + 1);
        }
        break;
    case Answer::kUnexpectedOpcode:
        foe[0] = 2;
        break;
    case Answer::kEndlessBusy:
        foe[0] = 6;
        tarn::base::store_u32(foe + 2, 0);
        // Length 6 ends the packet after the FoE header, so file data left behind it does not
        // count.
        tarn::base::store_u16(a.packet, 6);
        break;
    case Answer::kError:
        foe[0] = 5;
        tarn::base::store_u32(foe + 2, 0x8003);
        tarn::base::store_u16(a.packet, 6);
        break;
    // Both have returned above. They stand here so that the switch names every enumerator without
    // a default.
    case Answer::kPlain:
    case Answer::kShort:
        break;
    }
}

// Gives the frame numbers in the capture that match the display filter, one per row. The filter
// goes to the shell in single quotes and so must not contain any.
std::vector<std::string> rows_of(const std::string& capture, const std::string& filter)
{
    std::string output;
    pk::run_command("tshark -n -r " + capture + " -Y '" + filter +
                        "' -T fields -e frame.number 2>/dev/null",
                    &output);
    std::vector<std::string> rows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            rows.push_back(line);
        }
    }
    return rows;
}

// Bytes wrap at 256, and seed + i * 11 alone would repeat every 256 bytes. The i >> 9 term shifts
// the pattern by one every 512 bytes: with seed 3, byte 0 is 3 and byte 512 is 4, so misplaced
// blocks show up in a comparison.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 11 + (i >> 9));
    }
    return bytes;
}

class HostileFoe : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why_not = segment_.start(
            TARN_SIM_PATH, (fs::path(TARN_EXAMPLES_DIR) / "segments" / "basic.xml").string());
        // A skip or a failed assertion here keeps the test body from running, but TearDown still
        // runs and has to cope with a half-built fixture.
        if (why_not.rfind("skipped", 0) == 0) {
            GTEST_SKIP() << why_not;
        }
        ASSERT_EQ(why_not, "");
        // The hook is set once and looks up the current case at each answer, so a test changes the
        // drive's behaviour just by storing to answer_.
        segment_.responder().mutator().set_mailbox_hook([this](MailboxAnswer& a) {
            if (a.station == kDriveStation) {
                rewrite(answer_.load(), a);
            }
        });
        folder_ =
            fs::path(::testing::TempDir()) / ("tarn_hostile_foe_" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        resmgr_ = std::make_unique<tarn::resmgr::Server>();
        // The second section bears the name the master is created with below. Its time-out of 2000
        // ms is what bounds the case of endless busy.
        ini_ = std::make_unique<tarn_test::IniFile>(tarn_test::library_section(
            resmgr_->endpoint(), "tarnnetdrv.drvconfigstr=DrvTxAffinity=0,DrvRxAffinity=0\n"
                                 "[HostileFoe]\nmailbox.foe.defaulttimeoutms=2000\n"
                                 "scheduler.oncepercycle=0\n"));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("HostileFoe", &master_), TARN_S_OK);
        const std::string name = segment_.master_interface();
        const std::u16string adapter(name.begin(), name.end());
        ASSERT_EQ(TarnConnectMaster(master_, 0, adapter.c_str(), nullptr, 0), TARN_S_OK);
        ASSERT_EQ(
            TarnLoadConfigFromFileA(
                master_, (fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml").string().c_str()),
            TARN_S_OK);
        ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
        ASSERT_EQ(TarnRequestMasterState(master_, 2), TARN_S_OK);
        std::uint8_t state = 0;
        // The request's success does not show that the drive has arrived, so its state is polled.
        // State 2 is pre-operational, in which mailbox transfers work.
        ASSERT_TRUE(tarn_test::eventually([&] {
            return TarnGetSlaveState(master_, kDrive, &state) == TARN_S_OK && state == 2;
        })) << "drive state "
            << int{state};
    }

    void TearDown() override
    {
        // Still running only if an assertion left the test early; the capture is deleted below, so
        // it need not be finished properly.
        if (tshark_.running()) {
            tshark_.stop(SIGKILL);
        }
        if (master_ != 0) {
            TarnStopCyclicOperation(master_);
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
            TarnVoveDestroy();
        }
        segment_.stop();
        fs::remove_all(folder_);
    }

    // The length goes in as the bytes left and comes back as the step to advance by. The first
    // error is returned without a close.
    TARN_RESULT write(const char* name, const std::vector<std::uint8_t>& file)
    {
        TARN_RESULT result = TarnFoEOpen(master_, kDrive, name, 0, TARN_FOE_WRITE);
        std::size_t at = 0;
        while (result == TARN_S_OK && at < file.size()) {
            auto length = static_cast<std::uint32_t>(file.size() - at);
            result = TarnFoEWrite(master_, kDrive, file.data() + at, &length);
            at += length;
        }
        return result == TARN_S_OK ? TarnFoEClose(master_, kDrive) : result;
    }
    // A successful read of length 0 marks the end of the file; 5000 bytes take at least eight
    // reads of up to 700 before it. After an error, the file keeps what had arrived.
    TARN_RESULT read(const char* name, std::vector<std::uint8_t>* file)
    {
        file->clear();
        TARN_RESULT result = TarnFoEOpen(master_, kDrive, name, 0, TARN_FOE_READ);
        while (result == TARN_S_OK) {
            std::uint8_t buffer[700];
            std::uint32_t length = sizeof(buffer);
            result = TarnFoERead(master_, kDrive, buffer, &length);
            if (result != TARN_S_OK || length == 0) {
                break;
            }
            file->insert(file->end(), buffer, buffer + length);
        }
        return result == TARN_S_OK ? TarnFoEClose(master_, kDrive) : result;
    }

    HostileSegment segment_;
    fs::path folder_;
    std::unique_ptr<tarn::resmgr::Server> resmgr_;
    std::unique_ptr<tarn_test::IniFile> ini_;
    TARN_HANDLE master_ = 0;
    pk::ChildProcess tshark_;
    // Atomic because the hook may read it while the test stores the next case.
    std::atomic<Answer> answer_{Answer::kPlain};
};

TEST_F(HostileFoe, PlainTransfersDecodeCleanlyAndEveryHostileAnswerEndsWithItsCode)
{
    const std::vector<std::uint8_t> file = pattern(5000, 3);
    std::vector<std::uint8_t> back;
    if (pk::run_command("command -v tshark") == 0) {
        const std::string capture = (folder_ / "foe.pcapng").string();
        std::string error;
        ASSERT_TRUE(tshark_.start({"tshark", "-n", "-i", segment_.master_interface(), "-f",
                                   "ether proto 0x88a4", "-w", capture},
                                  error))
            << error;
        // Transfers begin only once tshark is capturing, or the first packets would be missing.
        ASSERT_TRUE(tshark_.wait_for_output("Capture started", std::chrono::seconds(20)));
        ASSERT_EQ(write("plain.bin", file), TARN_S_OK);
        ASSERT_EQ(read("plain.bin", &back), TARN_S_OK);
        EXPECT_EQ(back, file);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // SIGINT lets tshark complete the capture file and exit with 0, which the reads below
        // depend on.
        EXPECT_EQ(tshark_.stop(SIGINT), 0);
        // Checked first: without any FoE rows, the empty result of the next filter would prove
        // nothing.
        EXPECT_FALSE(rows_of(capture, "ecat_mailbox.foe").empty()) << "FoE packets decoded";
        EXPECT_TRUE(rows_of(capture,
                            "ecat_mailbox.foe && (_ws.malformed || _ws.expert.severity >= warning)")
                        .empty());
    } else {
        // The write is needed even without tshark, since every case below reads this file back.
        ASSERT_EQ(write("plain.bin", file), TARN_S_OK);
    }

    struct Case {
        const char* name;
        Answer answer;
        TARN_RESULT result;
    };
    const Case cases[] = {
        {"a data packet with the wrong number", Answer::kWrongNumber, TARN_E_MBX_PROTOCOL_HEADER},
        {"an unexpected opcode", Answer::kUnexpectedOpcode, TARN_E_MBX_PROTOCOL_HEADER},
        {"a packet too short for the header", Answer::kShort, TARN_E_MBX_DATA_TOO_SHORT},
        {"busy without end", Answer::kEndlessBusy, TARN_E_CALL_TIMEOUT},
        {"an error packet", Answer::kError, TARN_E_MBX_ERROR_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer_.store(c.answer);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(read("plain.bin", &back), c.result);
        // Far above the 2 s time-out: this limit catches a hang, not a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
        // A failed transfer must leave nothing open, so a close now has to be refused.
        EXPECT_EQ(TarnFoEClose(master_, kDrive), TARN_E_INVALID_ARGUMENTS) << "released";
        answer_.store(Answer::kPlain);
        // Gives late answers to the failed transfer time to pass before the next one opens.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(read("plain.bin", &back), TARN_S_OK) << "the next transfer";
        EXPECT_EQ(back, file);
    }
}

} // namespace
