// Black-box test of the cyclic model through the C API: a master on the simulated basic segment
// loads an ENI whose Cyclic section the ENI writer laid out, and the tasks, the frame images and
// their templates in the process image are seen through the exports; the watchdog exports on it.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string here, not an error; only the caller's check
// of the load can show it.
std::string read_file(const fs::path& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Each char becomes one UTF-16 unit and nothing is decoded, so the text has to be plain ASCII.
std::u16string wide(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

// Little-endian, low byte first: 0x3C, 0x10 reads as 0x103C. The index is not checked, so at + 1
// must lie inside the vector.
std::uint16_t u16(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t u32(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    // The high half is widened before the shift; as a promoted int, a half of 0x8000 or more would
    // not fit after moving up 16 bits.
    return u16(bytes, at) | std::uint32_t{u16(bytes, at + 2)} << 16;
}

class CyclicModel : public ::testing::Test {
protected:
    // Leaves the master connected but without a configuration, so each test loads its own. The ini
    // file has to exist before the library is initialised from its path.
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        folder_ =
            fs::path(::testing::TempDir()) / ("tarn_cyclic_model_" + std::to_string(::getpid()));
        const std::string adapter =
            tarn_test::segment_folder(TARN_EXAMPLES_DIR, folder_, "basic.xml");
        fs::create_directories(folder_ / "files");
        ini_ = std::make_unique<tarn_test::IniFile>(tarn_test::library_section(
            resource_manager_.endpoint(), "DefaultFolder=" + (folder_ / "files").string() + "\n"));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("Cyclic", &master_), TARN_S_OK);
        ASSERT_EQ(TarnConnectMaster(master_, 0, wide(adapter).c_str(), nullptr, 0), TARN_S_OK);
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion ended SetUp early, and the handle may then still be
        // 0. The master goes before the library, without a disconnect first.
        if (master_ != 0) {
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }

    TARN_RESULT load(const std::string& eni)
    {
        std::uint32_t identifier = 0;
        // The length goes along explicitly and does not count a terminating null.
        return TarnLoadConfigFromString(master_, eni.data(), static_cast<std::uint32_t>(eni.size()),
                                        1, &identifier);
    }

    // The result is in bits, so the tests compare it with 8 times a byte position.
    std::uint32_t bit_offset(const std::string& name)
    {
        TARN_PI_VARIABLE_INFO_EX info{};
        EXPECT_EQ(TarnMasterPiGetVariableEx(master_, name.c_str(), &info), TARN_S_OK) << name;
        return info.bit_offset;
    }

    std::vector<std::uint8_t> outputs(std::uint32_t offset, std::uint32_t count)
    {
        TARN_HANDLE request = 0;
        // The filler differs from the 0xFF and 0 that the frame test expects, so bytes the read
        // left untouched would not pass for those.
        std::vector<std::uint8_t> bytes(count, 0xEE);
        // The count stands before the offset here, the reverse of this helper's own parameters.
        EXPECT_EQ(TarnPIRequestReadCreate(master_, 8, count, offset, 0, &request), TARN_S_OK);
        std::uint32_t copied = 0;
        EXPECT_EQ(TarnPIRequestGetData(request, bytes.data(), nullptr, count, &copied), TARN_S_OK);
        EXPECT_EQ(TarnPIRequestDestroy(request), TARN_S_OK);
        return bytes;
    }

    // As a member it is constructed before SetUp asks for its endpoint and outlives TearDown. Port
    // 0 lets the system pick a free port.
    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<tarn_test::IniFile> ini_;
    fs::path folder_;
    TARN_HANDLE master_ = 0;
};

// A plain TEST without the fixture, so no library is initialised around these calls. The 7 in
// number must survive, since a refused call leaves its output alone.
TEST(CyclicModelWithoutLibrary, TheExportsAnswerBadContext)
{
    std::uint32_t number = 7;
    TARN_HANDLE watchdog = 0;
    EXPECT_EQ(TarnProcessImageGetCyclicNumByTaskId(1, "Task 1", &number), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(TarnWatchdogCreate(1, 0, 0, &watchdog), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(TarnWatchdogReset(1), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(number, 7u);
}

TEST_F(CyclicModel, TheTasksAndTheirFrameImagesStandInTheProcessImage)
{
    ASSERT_EQ(load(read_file(TARN_CYCLIC_ENI)), TARN_S_OK);
    std::uint32_t number = 7;
    EXPECT_EQ(TarnProcessImageGetCyclicNumByTaskId(master_, "Task 2", &number), TARN_S_OK);
    // Task numbers count from 0, so "Task 2" is 1, the same index as in the "Task.1." variable
    // names. The next call shows that the name is case-sensitive.
    EXPECT_EQ(number, 1u);
    EXPECT_EQ(TarnProcessImageGetCyclicNumByTaskId(master_, "task 2", &number),
              TARN_E_CYCLIC_TASK_NOT_FOUND);
    EXPECT_EQ(TarnProcessImageGetCyclicNumByTaskId(master_, nullptr, &number),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnProcessImageGetCyclicNumByTaskId(master_ + 1, "Task 2", &number),
              TARN_E_BAD_OBJECT);

    // Task 1's frame: its header at byte 0, the datagrams at 16, 35 and 62, 76 bytes in all.
    EXPECT_EQ(bit_offset("Task.0.Output.Frame.0.Head"), 0u);
    // Each datagram takes a 10-byte header, its data and a 2-byte working counter. With 7, 15 and
    // 2 data bytes after the 16 header bytes: 16 + 19 = 35, 35 + 27 = 62, 62 + 14 = 76. So the
    // data of command 1 starts at 35 + 10 = 45 and the counter of command 2 at 62 + 12 = 74.
    EXPECT_EQ(bit_offset("Task.0.Output.Frame.0.Cmd.1.Head"), 8u * 35);
    EXPECT_EQ(bit_offset("Task.0.Input.Frame.0.Cmd.1.Data"), 8u * 45);
    EXPECT_EQ(bit_offset("Task.0.Input.Frame.0.Cmd.2.Wcnt"), 8u * 74);
    // Task 2's frame images stand at bytes 76 (inputs) and 80 (outputs).
    EXPECT_EQ(bit_offset("Task.1.Input.Frame.0.Head"), 8u * 76);
    EXPECT_EQ(bit_offset("Task.1.Output.Frame.0.Head"), 8u * 80);
    // The ENI's variable of the di lies in the data of task 1's LRD.
    EXPECT_EQ(bit_offset("Slave 2 (di (TN-DI2008)).Inputs.Input 1"), 8u * 45);

    // The frame that goes out: its header, then no-operation datagrams of the ENI's lengths and
    // addresses, each but the last saying that one more follows.
    const std::vector<std::uint8_t> frame = outputs(0, 76);
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 6),
              std::vector<std::uint8_t>(6, 0xFF));
    // The EtherType 0x88A4 is in network order, high byte first, unlike the little-endian EtherCAT
    // fields that u16 and u32 read.
    EXPECT_EQ(frame[12], 0x88u);
    EXPECT_EQ(frame[13], 0xA4u);
    // The low bits hold the length of all datagrams, 76 - 16 = 60, and the top four bits hold type
    // 1.
    EXPECT_EQ(u16(frame, 14), 0x1000u | 60);
    const struct {
        std::size_t at;
        std::uint32_t address;
        std::uint16_t length;
    } datagrams[] = {{16, 16777216, 0x8000 | 7}, {35, 33554432, 0x8000 | 15}, {62, 19922944, 2}};
    for (const auto& d : datagrams) {
        SCOPED_TRACE(d.at);
        EXPECT_EQ(frame[d.at], 0u);
        EXPECT_EQ(u32(frame, d.at + 2), d.address);
        EXPECT_EQ(u16(frame, d.at + 6), d.length);
    }
}

TEST_F(CyclicModel, WatchdogExportsOnAMaster)
{
    ASSERT_EQ(load(read_file(TARN_CYCLIC_ENI)), TARN_S_OK);
    TARN_HANDLE watchdog = 0;
    EXPECT_EQ(TarnWatchdogCreate(master_, 0, 0, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnWatchdogCreate(master_ + 1, 0, 0, &watchdog), TARN_E_BAD_OBJECT);
    ASSERT_EQ(TarnWatchdogCreate(master_, 0, 0, &watchdog), TARN_S_OK);
    std::uint32_t state = 0;
    // Starts at a value other than the expected 0, so the check proves that the call wrote it.
    std::uint32_t result = 0xFFFF;
    ASSERT_EQ(TarnWatchdogGetStatus(watchdog, &state, &result), TARN_S_OK);
    EXPECT_EQ(state, 0x8u);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(TarnWatchdogGetStatus(watchdog, nullptr, &result), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnWatchdogSetTimeout(watchdog, 20), TARN_S_OK);
    const std::uint8_t data[2] = {0x01, 0x80};
    const std::uint8_t mask[2] = {0x00, 0x00};
    // Offset and size are in bits: 208 / 8 is byte 26, where the first datagram's data begins (16
    // + 10), and 16 bits match the two-byte arrays. An all-zero mask is accepted, a null one is
    // not.
    EXPECT_EQ(TarnWatchdogSetDefaultValue(watchdog, 8, 208, 16, data, mask), TARN_S_OK);
    EXPECT_EQ(TarnWatchdogSetDefaultValue(watchdog, 8, 208, 16, data, nullptr),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnWatchdogSetDefaultValue(watchdog, 1, 208, 16, data, mask),
              TARN_E_INVALID_ARGUMENTS);
    // Clears just the first 8 of the 16 bits set above.
    EXPECT_EQ(TarnWatchdogClearDefaultValue(watchdog, 8, 208, 8), TARN_S_OK);
    EXPECT_EQ(TarnWatchdogResetDefaultValue(watchdog, 12, 208, 16), TARN_S_OK);
    // A size of zero bits is refused.
    EXPECT_EQ(TarnWatchdogResetDefaultValue(watchdog, 8, 208, 0), TARN_E_INVALID_ARGUMENTS);
    // Detached, its reset and detach do nothing; a handle that names no client is refused.
    EXPECT_EQ(TarnWatchdogReset(watchdog), TARN_S_OK);
    EXPECT_EQ(TarnWatchdogDetach(watchdog), TARN_S_OK);
    EXPECT_EQ(TarnWatchdogAttachPIClient(watchdog, master_, 0), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnWatchdogDestroy(watchdog), TARN_S_OK);
    // The handle is dead after the first destroy, so a second destroy and a status query both find
    // no object.
    EXPECT_EQ(TarnWatchdogDestroy(watchdog), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnWatchdogGetStatus(watchdog, &state, &result), TARN_E_BAD_OBJECT);

    // One made with the application's queue; a new configuration gives back the detached ones.
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(4, &queue), TARN_S_OK);
    ASSERT_EQ(TarnWatchdogCreate(master_, 3, queue, &watchdog), TARN_S_OK);
    EXPECT_EQ(TarnWatchdogReset(watchdog), TARN_S_OK);
    // Loading again while the watchdog still exists is what ends it: its handle is refused
    // afterwards without a destroy call.
    ASSERT_EQ(load(read_file(TARN_CYCLIC_ENI)), TARN_S_OK);
    EXPECT_EQ(TarnWatchdogGetStatus(watchdog, &state, &result), TARN_E_BAD_OBJECT);
    // The queue outlives the watchdog made with it, and the test has to destroy it itself.
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

} // namespace
