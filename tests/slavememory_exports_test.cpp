// The slave memory exports through the C API on the simulated segment "basic" (five slaves): the
// broadcast count, reads and writes by bus position and by station address, the checks of
// creation and of the request's state, groups that run in order, one send slot, the expired
// flag, and the polled platform, where the blocking execution answers 0x8004.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kStationAddress = 0x0010; // the ESC register, writable by the master

class SlaveMemoryExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ =
            fs::path(::testing::TempDir()) / ("tarn_slavememory_" + std::to_string(::getpid()));
        adapter_ = tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, folder_);
        ini_ = std::make_unique<tarn_test::IniFile>(
            tarn_test::library_section(resource_manager_.endpoint()) +
            "[OneSlot]\nslavememory.simult_requests=1\n");
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnSyncQueueCreate(64, &queue_), TARN_S_OK);
    }

    void TearDown() override
    {
        TarnSyncQueueDestroy(queue_);
        if (master_ != 0) {
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }

    void connect(const char* name = "Memory")
    {
        ASSERT_EQ(TarnCreateMasterEx(name, &master_), TARN_S_OK);
        const std::u16string adapter(adapter_.begin(), adapter_.end());
        ASSERT_EQ(TarnConnectMaster(master_, 0, adapter.c_str(), nullptr, 0), TARN_S_OK);
    }

    // Executes the request until it has completed and gives its result.
    static std::uint32_t run(TARN_HANDLE request)
    {
        EXPECT_EQ(TarnSlaveMemoryRequestExecute(request, 0), TARN_S_OK);
        std::uint32_t result = 0xFFFFFFFFu;
        EXPECT_EQ(TarnSlaveMemoryRequestGetStatus(request, &result), TARN_S_OK);
        return result;
    }

    std::vector<std::uint8_t> read(std::uint16_t position, std::uint16_t offset,
                                   std::uint32_t length, std::uint32_t* status = nullptr)
    {
        TARN_HANDLE request = 0;
        EXPECT_EQ(
            TarnSlaveMemoryRequestReadByPositionCreate(master_, position, offset, length, &request),
            TARN_S_OK);
        const std::uint32_t result = run(request);
        if (status != nullptr) {
            *status = result;
        }
        std::vector<std::uint8_t> data(length);
        std::uint32_t copied = length;
        EXPECT_EQ(TarnSlaveMemoryRequestGetData(request, data.data(), &copied), TARN_S_OK);
        EXPECT_EQ(copied, length);
        EXPECT_EQ(TarnSlaveMemoryRequestDestroy(request), TARN_S_OK);
        return data;
    }

    std::uint32_t write(std::uint16_t position, std::uint16_t offset,
                        const std::vector<std::uint8_t>& data)
    {
        TARN_HANDLE request = 0;
        EXPECT_EQ(TarnSlaveMemoryRequestWriteByPositionCreate(
                      master_, position, offset, static_cast<std::uint32_t>(data.size()),
                      data.data(), &request),
                  TARN_S_OK);
        const std::uint32_t result = run(request);
        EXPECT_EQ(TarnSlaveMemoryRequestDestroy(request), TARN_S_OK);
        return result;
    }

    // Waits on the application's queue for the request's handle.
    void wait_for(TARN_HANDLE request)
    {
        for (int words = 0; words < 16; ++words) {
            std::uintptr_t word = 0;
            ASSERT_EQ(TarnSyncQueueWait(queue_, 20000, &word), TARN_S_STATE_CHANGED);
            if (word == request) {
                return;
            }
        }
        FAIL() << "the request never reported";
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    fs::path folder_;
    std::string adapter_;
    std::unique_ptr<tarn_test::IniFile> ini_;
    TARN_HANDLE master_ = 0;
    TARN_HANDLE queue_ = 0;
};

TEST_F(SlaveMemoryExports, TheBroadcastCountsTheSlaves)
{
    connect();
    TARN_HANDLE count = 0;
    ASSERT_EQ(TarnSlaveMemoryRequestScanSlavesCountCreate(master_, &count), TARN_S_OK);
    EXPECT_EQ(run(count), TARN_S_OK);
    std::array<std::uint8_t, 4> data{0xEE, 0xEE, 0xEE, 0xEE};
    std::uint32_t length = 1;
    EXPECT_EQ(TarnSlaveMemoryRequestGetData(count, data.data(), &length), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(data[0], 0xEE);
    length = static_cast<std::uint32_t>(data.size());
    ASSERT_EQ(TarnSlaveMemoryRequestGetData(count, data.data(), &length), TARN_S_OK);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(data[0] | data[1] << 8, 5);
    EXPECT_EQ(TarnSlaveMemoryRequestDestroy(count), TARN_S_OK);
}

TEST_F(SlaveMemoryExports, ReadsAndWritesReachTheSlaveTheyAddress)
{
    connect();
    // The third slave gets a station address by position, and only it answers to that address.
    ASSERT_EQ(write(2, kStationAddress, {0x34, 0x12}), TARN_S_OK);
    EXPECT_EQ(read(2, kStationAddress, 2), (std::vector<std::uint8_t>{0x34, 0x12}));
    EXPECT_NE(read(1, kStationAddress, 2), (std::vector<std::uint8_t>{0x34, 0x12}));
    EXPECT_NE(read(3, kStationAddress, 2), (std::vector<std::uint8_t>{0x34, 0x12}));
    TARN_HANDLE by_address = 0;
    ASSERT_EQ(TarnSlaveMemoryRequestReadByPhysicalAddressCreate(master_, 0x1234, kStationAddress,
                                                                10, &by_address),
              TARN_S_OK);
    EXPECT_EQ(run(by_address), TARN_S_OK);
    std::array<std::uint8_t, 10> info{};
    std::uint32_t length = static_cast<std::uint32_t>(info.size());
    ASSERT_EQ(TarnSlaveMemoryRequestGetData(by_address, info.data(), &length), TARN_S_OK);
    EXPECT_EQ(info[0], 0x34);
    EXPECT_EQ(info[1], 0x12);
    // A shorter buffer takes what fits and says so.
    std::array<std::uint8_t, 4> part{};
    length = static_cast<std::uint32_t>(part.size());
    EXPECT_EQ(TarnSlaveMemoryRequestGetData(by_address, part.data(), &length), TARN_S_BUFFER_LIMIT);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(part[0], 0x34);
    EXPECT_EQ(TarnSlaveMemoryRequestDestroy(by_address), TARN_S_OK);
    // A write by station address lands there too.
    const std::array<std::uint8_t, 2> next{0x78, 0x56};
    TARN_HANDLE written = 0;
    ASSERT_EQ(TarnSlaveMemoryRequestWriteByPhysicalAddressCreate(master_, 0x1234, kStationAddress,
                                                                 2, next.data(), &written),
              TARN_S_OK);
    EXPECT_EQ(run(written), TARN_S_OK);
    std::uint32_t none = 2;
    EXPECT_EQ(TarnSlaveMemoryRequestGetData(written, part.data(), &none),
              TARN_E_INVALID_COMMAND_TYPE);
    EXPECT_EQ(TarnSlaveMemoryRequestDestroy(written), TARN_S_OK);
    EXPECT_EQ(read(2, kStationAddress, 2), (std::vector<std::uint8_t>{0x78, 0x56}));
    // Nobody answers at a position past the last slave: what the request hands back is zeros,
    // not the bytes of an earlier frame (the reads before it left their data in the buffers).
    std::uint32_t status = 0;
    EXPECT_EQ(read(2, 0, 10).size(), 10u);
    EXPECT_EQ(read(9, 0, 10, &status), std::vector<std::uint8_t>(10, 0));
    EXPECT_EQ(status, TARN_E_INVALID_WKC);
}

TEST_F(SlaveMemoryExports, CreationRefusesWhatCannotBeSent)
{
    connect();
    const std::uint8_t data[2] = {1, 2};
    TARN_HANDLE request = 0;
    struct Case {
        const char* what;
        TARN_RESULT (*create)(TARN_HANDLE, const std::uint8_t*, TARN_HANDLE*);
        TARN_RESULT expected;
    };
    const Case cases[] = {
        {"a read of nothing",
         [](TARN_HANDLE m, const std::uint8_t*, TARN_HANDLE* r) {
             return TarnSlaveMemoryRequestReadByPositionCreate(m, 0, 0, 0, r);
         },
         TARN_E_INVALID_ARGUMENTS},
        {"a read longer than a datagram",
         [](TARN_HANDLE m, const std::uint8_t*, TARN_HANDLE* r) {
             return TarnSlaveMemoryRequestReadByPhysicalAddressCreate(m, 0, 0, 1487, r);
         },
         TARN_E_BUFFER_LIMIT},
        {"a write longer than a datagram",
         [](TARN_HANDLE m, const std::uint8_t* d, TARN_HANDLE* r) {
             return TarnSlaveMemoryRequestWriteByPositionCreate(m, 0, 0, 1487, d, r);
         },
         TARN_E_BUFFER_LIMIT},
        {"a write without data",
         [](TARN_HANDLE m, const std::uint8_t*, TARN_HANDLE* r) {
             return TarnSlaveMemoryRequestWriteByPhysicalAddressCreate(m, 0, 0, 2, nullptr, r);
         },
         TARN_E_INVALID_POINTER},
        {"no out handle",
         [](TARN_HANDLE m, const std::uint8_t*, TARN_HANDLE*) {
             return TarnSlaveMemoryRequestScanSlavesCountCreate(m, nullptr);
         },
         TARN_E_INVALID_POINTER},
        {"the longest read",
         [](TARN_HANDLE m, const std::uint8_t*, TARN_HANDLE* r) {
             return TarnSlaveMemoryRequestReadByPositionCreate(m, 0, 0, 1486, r);
         },
         TARN_S_OK},
    };
    for (const Case& c : cases) {
        request = 0;
        EXPECT_EQ(c.create(master_, data, &request), c.expected) << c.what;
        if (request != 0) {
            EXPECT_EQ(TarnSlaveMemoryRequestDestroy(request), TARN_S_OK);
        }
    }
    ASSERT_EQ(TarnSlaveMemoryRequestReadByPositionCreate(master_, 0, 0, 2, &request), TARN_S_OK);
    EXPECT_EQ(TarnSlaveMemoryRequestSetRequires(request, 1, 1), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnSlaveMemoryRequestSetRequires(request, 0, 1), TARN_S_OK);
    EXPECT_EQ(run(request), TARN_S_OK); // in a list of its own
    EXPECT_EQ(TarnSlaveMemoryRequestDestroy(request), TARN_S_OK);
    EXPECT_EQ(TarnSlaveMemoryRequestDestroy(request), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnSlaveMemoryRequestGetStatus(master_, nullptr), TARN_E_BAD_OBJECT);
}

TEST_F(SlaveMemoryExports, ARunningRequestIsLeftAlone)
{
    connect();
    TARN_HANDLE request = 0;
    ASSERT_EQ(TarnSlaveMemoryRequestReadByPositionCreate(master_, 0, 0, 2, &request), TARN_S_OK);
    ASSERT_EQ(TarnSlaveMemoryRequestExecute(request, queue_), TARN_S_PENDING);
    // Until the queue has run its completion the request is the library's.
    std::array<std::uint8_t, 2> data{0xEE, 0xEE};
    std::uint32_t length = 2;
    EXPECT_EQ(TarnSlaveMemoryRequestGetData(request, data.data(), &length), TARN_E_BUSY);
    EXPECT_EQ(data[0], 0xEE);
    EXPECT_EQ(TarnSlaveMemoryRequestSetTimeoutNs(request, 1), TARN_E_BUSY);
    EXPECT_EQ(TarnSlaveMemoryRequestSetRetries(request, 2), TARN_E_BUSY);
    EXPECT_EQ(TarnSlaveMemoryRequestExecute(request, queue_), TARN_E_BUSY);
    EXPECT_EQ(TarnSlaveMemoryRequestDestroy(request), TARN_E_BUSY);
    wait_for(request);
    std::uint32_t status = 0;
    EXPECT_EQ(TarnSlaveMemoryRequestGetStatus(request, &status), TARN_S_OK);
    EXPECT_EQ(status, TARN_S_OK);
    EXPECT_EQ(TarnSlaveMemoryRequestGetData(request, data.data(), &length), TARN_S_OK);
    // Done, it may run again.
    EXPECT_EQ(run(request), TARN_S_OK);
    EXPECT_EQ(TarnSlaveMemoryRequestDestroy(request), TARN_S_OK);
}

TEST_F(SlaveMemoryExports, AGroupRunsInTheOrderItWasExecuted)
{
    connect();
    // Write, read, write, read the same register: each read sees the write before it.
    const std::array<std::uint8_t, 2> first{0x01, 0x00};
    const std::array<std::uint8_t, 2> second{0x02, 0x00};
    std::array<TARN_HANDLE, 4> requests{};
    ASSERT_EQ(TarnSlaveMemoryRequestWriteByPositionCreate(master_, 0, kStationAddress, 2,
                                                          first.data(), &requests[0]),
              TARN_S_OK);
    ASSERT_EQ(
        TarnSlaveMemoryRequestReadByPositionCreate(master_, 0, kStationAddress, 2, &requests[1]),
        TARN_S_OK);
    ASSERT_EQ(TarnSlaveMemoryRequestWriteByPositionCreate(master_, 0, kStationAddress, 2,
                                                          second.data(), &requests[2]),
              TARN_S_OK);
    ASSERT_EQ(
        TarnSlaveMemoryRequestReadByPositionCreate(master_, 0, kStationAddress, 2, &requests[3]),
        TARN_S_OK);
    // Each in a command list of its own, so that the frame logger records its frame.
    for (TARN_HANDLE request : requests) {
        ASSERT_EQ(TarnSlaveMemoryRequestSetRequires(request, 0, 1), TARN_S_OK);
    }
    std::uint32_t log = 0;
    ASSERT_EQ(TarnEnableFrameLogger(master_, 1, 0, 0, &log), TARN_S_OK);
    ASSERT_EQ(TarnSlaveMemoryRequestMultipleRequestsStart(master_), TARN_S_OK);
    for (TARN_HANDLE request : requests) {
        ASSERT_EQ(TarnSlaveMemoryRequestExecute(request, queue_), TARN_S_PENDING);
    }
    ASSERT_EQ(TarnSlaveMemoryRequestMultipleRequestsDone(master_), TARN_S_OK);
    std::vector<std::uintptr_t> order;
    while (order.size() < requests.size()) {
        std::uintptr_t word = 0;
        ASSERT_EQ(TarnSyncQueueWait(queue_, 20000, &word), TARN_S_STATE_CHANGED);
        order.push_back(word);
    }
    EXPECT_EQ(order, std::vector<std::uintptr_t>(requests.begin(), requests.end()));
    // Strictly one after the other: no frame left before the one before it had come back.
    std::vector<TARN_FRAMELOG_RECORD> frames(16);
    std::uint32_t count = 0;
    ASSERT_EQ(TarnGetLastFrames(master_, static_cast<std::uint32_t>(frames.size()), &count,
                                frames.data()),
              TARN_S_OK);
    ASSERT_EQ(count, requests.size());
    for (std::uint32_t i = 1; i < count; ++i) {
        // The records are packed: their fields are copied before they are compared.
        const std::uint64_t dispatched = frames[i].time_dispatched;
        const std::uint64_t received_before = frames[i - 1].time_received;
        EXPECT_GE(dispatched, received_before) << "frame " << i;
    }
    EXPECT_EQ(TarnEnableFrameLogger(master_, 0, 0, 0, &log), TARN_S_OK);
    for (std::size_t i : {1u, 3u}) {
        std::array<std::uint8_t, 2> data{};
        std::uint32_t length = 2;
        ASSERT_EQ(TarnSlaveMemoryRequestGetData(requests[i], data.data(), &length), TARN_S_OK);
        EXPECT_EQ(data, i == 1 ? first : second);
    }
    for (TARN_HANDLE request : requests) {
        EXPECT_EQ(TarnSlaveMemoryRequestDestroy(request), TARN_S_OK);
    }
}

TEST_F(SlaveMemoryExports, OneSendSlotServesEveryRequestInTurn)
{
    connect("OneSlot");
    std::uint32_t log = 0;
    ASSERT_EQ(TarnEnableFrameLogger(master_, 1, 0, 0, &log), TARN_S_OK);
    std::array<TARN_HANDLE, 6> requests{};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        ASSERT_EQ(TarnSlaveMemoryRequestReadByPositionCreate(
                      master_, static_cast<std::uint16_t>(i % 5), 0, 4, &requests[i]),
                  TARN_S_OK);
        // In a command list of its own, so that the frame logger records its frame.
        ASSERT_EQ(TarnSlaveMemoryRequestSetRequires(requests[i], 0, 1), TARN_S_OK);
        ASSERT_EQ(TarnSlaveMemoryRequestExecute(requests[i], queue_), TARN_S_PENDING);
    }
    for (std::size_t done = 0; done < requests.size(); ++done) {
        std::uintptr_t word = 0;
        ASSERT_EQ(TarnSyncQueueWait(queue_, 20000, &word), TARN_S_STATE_CHANGED);
    }
    // One datagram on the way at a time: no frame left before the one before it had come back.
    std::vector<TARN_FRAMELOG_RECORD> frames(16);
    std::uint32_t count = 0;
    ASSERT_EQ(TarnGetLastFrames(master_, static_cast<std::uint32_t>(frames.size()), &count,
                                frames.data()),
              TARN_S_OK);
    ASSERT_EQ(count, requests.size());
    for (std::uint32_t i = 1; i < count; ++i) {
        // The records are packed: their fields are copied before they are compared.
        const std::uint64_t dispatched = frames[i].time_dispatched;
        const std::uint64_t received_before = frames[i - 1].time_received;
        EXPECT_GE(dispatched, received_before) << "frame " << i;
    }
    for (TARN_HANDLE request : requests) {
        std::uint32_t status = 0xFFFFFFFFu;
        EXPECT_EQ(TarnSlaveMemoryRequestGetStatus(request, &status), TARN_S_OK);
        EXPECT_EQ(status, TARN_S_OK);
        EXPECT_EQ(TarnSlaveMemoryRequestDestroy(request), TARN_S_OK);
    }
}

// A datagram nobody takes is sent again up to the resend limit in all; by default once.
TEST_F(SlaveMemoryExports, ADatagramNobodyTakesIsSentUpToTheResendLimit)
{
    connect();
    std::uint32_t log = 0;
    ASSERT_EQ(TarnEnableFrameLogger(master_, 1, 0, 0, &log), TARN_S_OK);
    for (const std::uint32_t limit : {0u, 3u}) {
        TARN_HANDLE request = 0;
        ASSERT_EQ(TarnSlaveMemoryRequestReadByPositionCreate(master_, 9, 0, 2, &request),
                  TARN_S_OK);
        ASSERT_EQ(TarnSlaveMemoryRequestSetRequires(request, 0, 1), TARN_S_OK);
        if (limit != 0) {
            ASSERT_EQ(TarnSlaveMemoryRequestSetRetries(request, limit), TARN_S_OK);
        }
        EXPECT_EQ(run(request), TARN_E_INVALID_WKC) << "limit " << limit;
        std::vector<TARN_FRAMELOG_RECORD> frames(16);
        std::uint32_t count = 0;
        ASSERT_EQ(TarnGetLastFrames(master_, static_cast<std::uint32_t>(frames.size()), &count,
                                    frames.data()),
                  TARN_S_OK);
        EXPECT_EQ(count, limit == 0 ? 1u : limit) << "limit " << limit;
        EXPECT_EQ(TarnSlaveMemoryRequestDestroy(request), TARN_S_OK);
    }
}

TEST_F(SlaveMemoryExports, AnExpiredRequestEndsUnsent)
{
    connect();
    const std::array<std::uint8_t, 2> value{0x99, 0x00};
    TARN_HANDLE request = 0;
    ASSERT_EQ(TarnSlaveMemoryRequestWriteByPositionCreate(master_, 1, kStationAddress, 2,
                                                          value.data(), &request),
              TARN_S_OK);
    ASSERT_EQ(TarnSlaveMemoryRequestSetFlags(request, TARN_SLAVEMEMORY_FLAG_EXPIRED), TARN_S_OK);
    EXPECT_EQ(run(request), TARN_E_CALL_TIMEOUT);
    EXPECT_EQ(TarnSlaveMemoryRequestDestroy(request), TARN_S_OK);
    EXPECT_NE(read(1, kStationAddress, 2), (std::vector<std::uint8_t>{0x99, 0x00}));
}

TEST_F(SlaveMemoryExports, NothingRunsWithoutTheBus)
{
    ASSERT_EQ(TarnCreateMasterEx("Offline", &master_), TARN_S_OK);
    TARN_HANDLE request = 0;
    ASSERT_EQ(TarnSlaveMemoryRequestScanSlavesCountCreate(master_, &request), TARN_S_OK);
    EXPECT_EQ(TarnSlaveMemoryRequestExecute(request, 0), TARN_E_NOT_CONNECTED);
    EXPECT_EQ(TarnSlaveMemoryRequestExecute(request, queue_), TARN_E_NOT_CONNECTED);
    EXPECT_EQ(TarnSlaveMemoryRequestDestroy(request), TARN_S_OK);
}

// The list accesses of the segment scanner on the same segment.
TEST_F(SlaveMemoryExports, AListAccessFillsEverySlavesPart)
{
    connect();
    // The DL information of the first two slaves, ten bytes each, as single reads give them.
    const std::uint16_t both[] = {0, 1};
    std::array<std::uint8_t, 20> info{};
    ASSERT_EQ(TarnGetDLInfo(master_, 2, both, info.data()), TARN_S_OK);
    EXPECT_EQ(std::vector<std::uint8_t>(info.begin(), info.begin() + 10), read(0, 0, 10));
    EXPECT_EQ(std::vector<std::uint8_t>(info.begin() + 10, info.end()), read(1, 0, 10));
    // Station addresses written as a list, read back by address.
    const std::uint16_t three[] = {2, 0xFFFF, 4};
    const std::uint8_t addresses[] = {0x01, 0x10, 0xAA, 0xAA, 0x02, 0x10};
    ASSERT_EQ(TarnWriteMemoryByPosIndex(master_, 3, three, kStationAddress, 2, addresses),
              TARN_S_OK);
    const std::uint16_t by_address[] = {0x1001, 0x1002};
    std::array<std::uint8_t, 4> status{};
    ASSERT_EQ(TarnGetDLStatusByFixAddress(master_, 2, by_address, status.data()), TARN_S_OK);
    std::array<std::uint8_t, 4> by_position{};
    const std::uint16_t same[] = {2, 4};
    ASSERT_EQ(TarnGetDLStatus(master_, 2, same, by_position.data()), TARN_S_OK);
    EXPECT_EQ(status, by_position);
    // A skipped entry keeps its bytes; a slave that is not there makes the call 0x801A, and the
    // others' bytes are still read.
    std::array<std::uint8_t, 6> memory{};
    memory.fill(0xEE);
    ASSERT_EQ(TarnReadMemoryByPosIndex(master_, 3, three, kStationAddress, 2, memory.data()),
              TARN_S_OK);
    EXPECT_EQ(memory, (std::array<std::uint8_t, 6>{0x01, 0x10, 0xEE, 0xEE, 0x02, 0x10}));
    const std::uint16_t gap[] = {0, 7};
    memory.fill(0xEE);
    EXPECT_EQ(TarnReadMemoryByPosIndex(master_, 2, gap, kStationAddress, 2, memory.data()),
              TARN_E_INVALID_WKC);
    EXPECT_EQ(std::vector<std::uint8_t>(memory.begin(), memory.begin() + 2),
              read(0, kStationAddress, 2));
    // The slave that did not answer keeps what its bytes held.
    EXPECT_EQ(memory[2], 0xEE);
    EXPECT_EQ(memory[3], 0xEE);
}

TEST_F(SlaveMemoryExports, AListAccessChecksItsArguments)
{
    std::uint8_t buffer[20] = {};
    const std::uint16_t one[] = {0};
    // Before anything else, in the order each checks them.
    ASSERT_EQ(TarnCreateMasterEx("Offline", &master_), TARN_S_OK);
    EXPECT_EQ(TarnReadMemoryByPosIndex(master_, 0, nullptr, 0, 2, buffer),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnWriteMemoryByPosIndex(master_, 0, nullptr, 0, 2, buffer), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnGetDLInfo(master_, 1, one, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnGetDLStatusByFixAddress(master_, 0, one, buffer), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnSSGetSlaveCount(master_, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnGetDLInfo(master_, 1, one, buffer), TARN_E_NOT_CONNECTED);
    TarnFreeMaster(master_);
    master_ = 0;
    connect();
    EXPECT_EQ(TarnReadMemoryByPosIndex(master_, 1, one, 0, 1487, buffer), TARN_E_INVALID_ARGUMENTS);
}

// The slave count asks the topology for a scan and adds its chains' counts: as many slaves as a
// broadcast read counts.
TEST_F(SlaveMemoryExports, TheSlaveCountIsTheScansCount)
{
    connect();
    TARN_HANDLE broadcast = 0;
    ASSERT_EQ(TarnSlaveMemoryRequestScanSlavesCountCreate(master_, &broadcast), TARN_S_OK);
    ASSERT_EQ(run(broadcast), TARN_S_OK);
    std::array<std::uint8_t, 2> data{};
    std::uint32_t length = static_cast<std::uint32_t>(data.size());
    ASSERT_EQ(TarnSlaveMemoryRequestGetData(broadcast, data.data(), &length), TARN_S_OK);
    EXPECT_EQ(TarnSlaveMemoryRequestDestroy(broadcast), TARN_S_OK);
    std::uint16_t count = 0xFFFF;
    EXPECT_EQ(TarnSSGetSlaveCount(master_, &count), TARN_S_OK);
    EXPECT_EQ(count, data[0] | data[1] << 8);
    // A second count makes and closes its own client again.
    count = 0xFFFF;
    EXPECT_EQ(TarnSSGetSlaveCount(master_, &count), TARN_S_OK);
    EXPECT_EQ(count, data[0] | data[1] << 8);
}

// On the polled platform the application's own thread runs the master's work: a blocking
// execution would wait for ever, and is refused.
TEST(SlaveMemoryPolled, TheBlockingExecutionIsNotThere)
{
    tarn::resmgr::Server resource_manager;
    const tarn_test::IniFile ini(
        tarn_test::library_section(resource_manager.endpoint(), "threads.count=0\n"));
    ASSERT_EQ(TarnVoveInit(ini.path()), TARN_S_OK);
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(64, &queue), TARN_S_OK);
    TARN_HANDLE context = 0;
    ASSERT_EQ(TarnMasterContextCreate(TARN_CONTEXT_KIND_POLLED, &context), TARN_S_OK);
    ASSERT_EQ(TarnMasterContextInitialize(context), TARN_S_OK);
    TARN_HANDLE master = 0;
    ASSERT_EQ(tarn_test::create_polled(context, "Polled", queue, &master), TARN_S_OK);
    TARN_HANDLE request = 0;
    ASSERT_EQ(TarnSlaveMemoryRequestScanSlavesCountCreate(master, &request), TARN_S_OK);
    EXPECT_EQ(TarnSlaveMemoryRequestExecute(request, 0), TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(TarnSlaveMemoryRequestDestroy(request), TARN_S_OK);
    std::uint8_t info[10] = {};
    const std::uint16_t first[] = {0};
    EXPECT_EQ(TarnGetDLInfo(master, 1, first, info), TARN_E_NOT_IMPLEMENTED);
    // The slave count waits for nothing there: the scan's answer would need this thread.
    std::uint16_t slaves = 0xFFFF;
    EXPECT_EQ(TarnSSGetSlaveCount(master, &slaves), TARN_E_NOT_IMPLEMENTED);
    ASSERT_EQ(TarnMasterDestroyMaster(master, queue), TARN_S_PENDING);
    tarn_test::process_all(context, queue);
    EXPECT_EQ(TarnMasterContextDestroy(context), TARN_S_OK);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
    TarnVoveDestroy();
}

} // namespace
