// Black-box tests of the EEPROM exports (tarn/tarn_eeprom.h) and the list functions
// (tarn/tarn_slaveaccess.h): what they refuse before anything is sent, the master that is not
// connected, handles of the wrong kind, a read's data on the basic simulated segment and on the
// polled platform.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kVendor = 0x00000E7A; // Tarn Devices, SII words 8-9

class EepromExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        ini_ = std::make_unique<tarn_test::IniFile>(
            tarn_test::library_section(resource_manager_.endpoint()));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("Eeprom", &master_), TARN_S_OK);
        ASSERT_EQ(TarnSyncQueueCreate(32, &queue_), TARN_S_OK);
    }
    void TearDown() override
    {
        if (master_ != 0) {
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        EXPECT_EQ(TarnSyncQueueDestroy(queue_), TARN_S_OK);
        TarnVoveDestroy();
        if (!folder_.empty()) {
            fs::remove_all(folder_);
        }
    }

    // Connects the master to a copy of the basic segment (five slaves) with the example devices.
    void connect()
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_eeprom_" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        const fs::path examples(TARN_EXAMPLES_DIR);
        fs::copy_file(examples / "segments" / "basic.xml", folder_ / "basic.xml",
                      fs::copy_options::overwrite_existing);
        for (const fs::directory_entry& esi : fs::directory_iterator(examples / "esi")) {
            fs::copy_file(esi.path(), folder_ / esi.path().filename(),
                          fs::copy_options::overwrite_existing);
        }
        const std::string name = "sim:" + (folder_ / "basic.xml").string();
        const std::u16string adapter(name.begin(), name.end());
        ASSERT_EQ(TarnConnectMaster(master_, 0, adapter.c_str(), nullptr, 0), TARN_S_OK);
    }

    std::uint32_t run(TARN_HANDLE request)
    {
        EXPECT_EQ(TarnSlaveEEPROMRequestExecute(request, queue_), TARN_S_PENDING);
        std::uintptr_t word = 0;
        EXPECT_EQ(TarnSyncQueueWait(queue_, 20000, &word), TARN_S_STATE_CHANGED);
        EXPECT_EQ(word, request) << "the queue reports the request's handle";
        std::uint32_t status = 0;
        EXPECT_EQ(TarnSlaveEEPROMRequestGetStatus(request, &status), TARN_S_OK);
        return status;
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<tarn_test::IniFile> ini_;
    fs::path folder_;
    TARN_HANDLE master_ = 0;
    TARN_HANDLE queue_ = 0;
};

// What the creates refuse: no out pointer, no data, a write of 0 or an odd number of bytes, an
// odd offset (nothing is created: the handle stays as it was).
TEST_F(EepromExports, CreatesRefuseWhatTheyCannotRun)
{
    const std::uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(TarnSlaveEEPROMRequestReadByPositionCreate(master_, 0, 0, 8, nullptr),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnSlaveEEPROMRequestUpdateCRCByPhysicalAddress(master_, 0x1001, nullptr),
              TARN_E_INVALID_POINTER);
    struct Case {
        std::uint32_t length;
        const void* data;
        TARN_RESULT result;
    };
    for (const Case& c : {Case{0, data, TARN_E_INVALID_ARGUMENTS},
                          Case{3, data, TARN_E_INVALID_ARGUMENTS},
                          Case{1, data, TARN_E_INVALID_ARGUMENTS},
                          Case{4, nullptr, TARN_E_INVALID_POINTER}}) {
        TARN_HANDLE request = 0xABCD;
        EXPECT_EQ(TarnSlaveEEPROMRequestWriteByPositionCreate(master_, 0, 0, c.length, c.data,
                                                              &request),
                  c.result)
            << c.length;
        EXPECT_EQ(request, 0xABCDu);
        EXPECT_EQ(TarnSlaveEEPROMRequestWriteByPhysicalAddress(master_, 0x1001, 0, c.length,
                                                               c.data, &request),
                  c.result)
            << c.length;
        EXPECT_EQ(request, 0xABCDu);
    }
    // The slave is sent word addresses: an odd byte offset is refused by every create.
    for (const std::uint32_t offset : {0x201u, 1u, 0xFFFFu}) {
        TARN_HANDLE request = 0xABCD;
        EXPECT_EQ(TarnSlaveEEPROMRequestReadByPositionCreate(master_, 0, offset, 2, &request),
                  TARN_E_INVALID_ARGUMENTS)
            << offset;
        EXPECT_EQ(
            TarnSlaveEEPROMRequestReadByPhysicalAddressCreate(master_, 0x1001, offset, 2, &request),
            TARN_E_INVALID_ARGUMENTS)
            << offset;
        EXPECT_EQ(
            TarnSlaveEEPROMRequestWriteByPositionCreate(master_, 0, offset, 2, data, &request),
            TARN_E_INVALID_ARGUMENTS)
            << offset;
        EXPECT_EQ(TarnSlaveEEPROMRequestWriteByPhysicalAddress(master_, 0x1001, offset, 2, data,
                                                               &request),
                  TARN_E_INVALID_ARGUMENTS)
            << offset;
        EXPECT_EQ(request, 0xABCDu);
    }
    TARN_HANDLE even = 0;
    ASSERT_EQ(TarnSlaveEEPROMRequestReadByPositionCreate(master_, 0, 0x200, 2, &even), TARN_S_OK);
    EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(even), TARN_S_OK);
}

// A master that is not connected executes nothing: 0x8008, the request stays unexecuted (its
// status 7) and can be destroyed; the list functions answer the same after their own checks.
TEST_F(EepromExports, NothingRunsWithoutConnection)
{
    TARN_HANDLE request = 0;
    ASSERT_EQ(TarnSlaveEEPROMRequestReadByPositionCreate(master_, 0, 0, 8, &request), TARN_S_OK);
    EXPECT_EQ(TarnSlaveEEPROMRequestExecute(request, queue_), TARN_E_NOT_CONNECTED);
    EXPECT_EQ(TarnSlaveEEPROMRequestExecute(request, 0), TARN_E_NOT_CONNECTED);
    std::uint32_t status = 0;
    EXPECT_EQ(TarnSlaveEEPROMRequestGetStatus(request, &status), TARN_S_OK);
    EXPECT_EQ(status, TARN_S_PENDING);
    EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(request), TARN_S_OK);
    EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(request), TARN_E_BAD_OBJECT);

    const std::uint16_t positions[] = {0, 1};
    std::uint8_t buffer[256] = {};
    EXPECT_EQ(TarnReadEEPROMByPosIndex(master_, 2, positions, 0, 8, buffer), TARN_E_NOT_CONNECTED);
    EXPECT_EQ(TarnUpdateEEPROMChecksumByPosIndex(master_, 2, positions), TARN_E_NOT_CONNECTED);
    EXPECT_EQ(TarnSSGetSIIContentEnumByPosIndex(master_, 2, positions, buffer),
              TARN_E_NOT_CONNECTED);
}

// The list functions' own checks, each in its order.
TEST_F(EepromExports, ListFunctionsCheckTheirArgumentsFirst)
{
    const std::uint16_t positions[] = {0};
    std::uint8_t buffer[128] = {};
    EXPECT_EQ(TarnReadEEPROMByPosIndex(master_, 0, nullptr, 0, 8, buffer),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnReadEEPROMByPosIndex(master_, 1, nullptr, 0, 8, buffer), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnReadEEPROMByPosIndex(master_, 1, positions, 0, 8, nullptr),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnReadEEPROMByFixAddress(master_, 0, nullptr, 0, 8, buffer),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnReadEEPROMByFixAddress(master_, 0, positions, 0, 8, buffer),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnWriteEEPROMByPosIndex(master_, 0, nullptr, 0, 2, buffer), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnWriteEEPROMByFixAddress(master_, 0, positions, 0, 2, buffer),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnUpdateEEPROMChecksumByPosIndex(master_, 1, nullptr), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnUpdateEEPROMChecksumByPosIndex(master_, 0, positions), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnSSGetSIIContentEnumByPosIndex(master_, 1, nullptr, buffer),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnSSGetSIIContentEnumByPosIndex(master_, 0, positions, buffer),
              TARN_E_INVALID_ARGUMENTS);
}

// A request handle where a master is expected, and a master where a request is, are refused by
// the handle look-up; so is every handle once the library is gone.
TEST_F(EepromExports, HandlesOfTheWrongKindAreRefused)
{
    TARN_HANDLE request = 0;
    ASSERT_EQ(TarnSlaveEEPROMRequestReadByPositionCreate(master_, 0, 0, 8, &request), TARN_S_OK);
    TARN_HANDLE other = 0;
    std::uint32_t status = 0;
    std::uint8_t data[8] = {};
    std::uint32_t length = 8;
    EXPECT_EQ(TarnSlaveEEPROMRequestReadByPositionCreate(request, 0, 0, 8, &other),
              TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnSlaveEEPROMRequestMultipleRequestsStart(request), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnReadEEPROMByPosIndex(request, 1, nullptr, 0, 8, data), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnSlaveEEPROMRequestGetStatus(master_, &status), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnSlaveEEPROMRequestExecute(master_, queue_), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnSlaveEEPROMRequestGetData(master_, data, &length), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(master_), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnSlaveEEPROMRequestExecute(request, request), TARN_E_BAD_OBJECT)
        << "no sync queue";
    EXPECT_EQ(TarnSlaveEEPROMRequestGetStatus(request, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(request), TARN_S_OK);
    EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
    master_ = 0;
    TarnVoveDestroy();
    EXPECT_EQ(TarnSlaveEEPROMRequestGetStatus(request, &status), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(TarnReadEEPROMByPosIndex(1, 1, nullptr, 0, 8, data), TARN_E_BAD_CONTEXT);
    ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
    ASSERT_EQ(TarnSyncQueueCreate(32, &queue_), TARN_S_OK);
}

// A read's data on the basic segment: reported on the application's queue, copied up to the
// request's length whatever the caller's buffer says, refused for a length of 0 and for a
// checksum update; the list function's SII content of three slaves fills 384 bytes.
TEST_F(EepromExports, ReadDataOnTheBasicSegment)
{
    ASSERT_NO_FATAL_FAILURE(connect());
    TARN_HANDLE request = 0;
    ASSERT_EQ(TarnSlaveEEPROMRequestReadByPositionCreate(master_, 1, 16, 4, &request), TARN_S_OK);
    ASSERT_EQ(run(request), TARN_S_OK);
    std::uint8_t data[16] = {};
    std::uint32_t length = 0;
    EXPECT_EQ(TarnSlaveEEPROMRequestGetData(request, data, &length), TARN_E_INVALID_ARGUMENTS);
    length = sizeof(data);
    EXPECT_EQ(TarnSlaveEEPROMRequestGetData(request, data, &length), TARN_S_OK);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24, kVendor);
    length = 2;
    EXPECT_EQ(TarnSlaveEEPROMRequestGetData(request, data, &length), TARN_S_OK);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(request), TARN_S_OK);

    TARN_HANDLE checksum = 0;
    ASSERT_EQ(TarnSlaveEEPROMRequestUpdateCRCByPositionCreate(master_, 0, &checksum), TARN_S_OK);
    length = sizeof(data);
    EXPECT_EQ(TarnSlaveEEPROMRequestGetData(checksum, data, &length),
              TARN_E_INVALID_COMMAND_TYPE);
    EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(checksum), TARN_S_OK);

    // Executed on the application's queue, a request is not destroyed before its completion has
    // been taken from that queue, even when its status says it is done.
    ASSERT_EQ(TarnSlaveEEPROMRequestReadByPositionCreate(master_, 2, 0, 8, &request), TARN_S_OK);
    ASSERT_EQ(TarnSlaveEEPROMRequestExecute(request, queue_), TARN_S_PENDING);
    std::uint32_t status = TARN_S_PENDING;
    EXPECT_TRUE(tarn_test::eventually([&] {
        return TarnSlaveEEPROMRequestGetStatus(request, &status) == TARN_S_OK &&
               status != TARN_S_PENDING;
    }));
    EXPECT_EQ(status, TARN_S_OK);
    EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(request), TARN_E_BUSY);
    std::uintptr_t word = 0;
    EXPECT_EQ(TarnSyncQueueWait(queue_, 20000, &word), TARN_S_STATE_CHANGED);
    EXPECT_EQ(word, request);
    EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(request), TARN_S_OK);

    const std::uint16_t positions[] = {0, 3, 4};
    std::vector<std::uint8_t> content(384);
    ASSERT_EQ(TarnSSGetSIIContentEnumByPosIndex(master_, 3, positions, content.data()),
              TARN_S_OK);
    for (std::size_t slave = 0; slave < 3; ++slave) {
        const std::uint8_t* words = content.data() + 128 * slave;
        EXPECT_EQ(words[16] | words[17] << 8 | words[18] << 16 | words[19] << 24, kVendor)
            << slave;
    }
}

// On the polled platform nothing of the library would answer the wait of a list function: they
// answer 0x8004; the requests themselves are there.
TEST(EepromExportsPolled, ListFunctionsAreNotThere)
{
    tarn_test::PolledMaster polled;
    ASSERT_NO_FATAL_FAILURE(polled.start("Polled"));
    const TARN_HANDLE master = polled.master;
    const std::uint16_t positions[] = {0};
    std::uint8_t buffer[128] = {};
    EXPECT_EQ(TarnReadEEPROMByPosIndex(master, 1, positions, 0, 8, buffer),
              TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(TarnWriteEEPROMByFixAddress(master, 1, positions, 0, 2, buffer),
              TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(TarnUpdateEEPROMChecksumByPosIndex(master, 1, positions), TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(TarnSSGetSIIContentEnumByPosIndex(master, 1, positions, buffer),
              TARN_E_NOT_IMPLEMENTED);
    TARN_HANDLE request = 0;
    EXPECT_EQ(TarnSlaveEEPROMRequestReadByPositionCreate(master, 0, 0, 8, &request), TARN_S_OK);
    EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(request), TARN_S_OK);
    polled.finish();
}

} // namespace
