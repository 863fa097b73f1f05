// Black-box test of the process-image client and explorer exports on a master of the simulated
// basic segment with its cyclic ENI: an application makes, maps, attaches, publishes, reads and
// listens with clients on its own queue; the explorer names the owner of a range; bad input is
// answered with its code and leaves nothing behind. The test uses only outputs bytes 45 to 59
// (task 1's LRD data), which no module writes.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kIn = 4;
constexpr std::uint32_t kOut = 8;
constexpr std::uint32_t kWriter = 1;
constexpr std::uint32_t kReader = 2;
constexpr std::uint32_t kBit = 45 * 8;      // the free outputs
constexpr std::uint32_t kListened = 50 * 8; // written only through TarnSetOutputs
constexpr std::uint32_t kUnowned = 55 * 8;  // mapped by no writer

class PiClientExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_piclient_" + std::to_string(::getpid()));
        const std::string adapter =
            tarn_test::segment_folder(TARN_EXAMPLES_DIR, folder_, "basic.xml");
        fs::create_directories(folder_ / "files");
        ini_ = std::make_unique<tarn_test::IniFile>(tarn_test::library_section(
            resource_manager_.endpoint(), "DefaultFolder=" + (folder_ / "files").string() + "\n"));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("PiClients", &master_), TARN_S_OK);
        const std::u16string wide(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(master_, 0, wide.c_str(), nullptr, 0), TARN_S_OK);
        std::ifstream file(TARN_CYCLIC_ENI);
        std::stringstream text;
        text << file.rdbuf();
        const std::string eni = text.str();
        std::uint32_t identifier = 0;
        ASSERT_EQ(TarnLoadConfigFromString(master_, eni.data(),
                                           static_cast<std::uint32_t>(eni.size()), 1, &identifier),
                  TARN_S_OK);
        ASSERT_EQ(TarnSyncQueueCreate(256, &queue_), TARN_S_OK);
    }
    void TearDown() override
    {
        if (queue_ != 0) {
            EXPECT_EQ(TarnSyncQueueDestroy(queue_), TARN_S_OK);
        }
        if (master_ != 0) {
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }

    TARN_HANDLE client(std::uint32_t flags, std::uint32_t area, std::uint32_t bit,
                       std::uint32_t bits = 32)
    {
        TARN_HANDLE made = 0;
        EXPECT_EQ(TarnPIClientCreate(master_, flags, queue_, &made), TARN_S_OK);
        EXPECT_EQ(TarnPIClientMap(made, area, bit, bits), TARN_S_OK);
        EXPECT_EQ(TarnPIClientAttach(made), TARN_S_OK);
        return made;
    }

    // Runs the queue until the status has every bit of want (reading it clears the events, which
    // are gathered meanwhile); the gathered status.
    std::uint32_t run_until(TARN_HANDLE c, std::uint32_t want)
    {
        std::uint32_t seen = 0;
        for (int i = 0; i < 200; ++i) {
            std::uint32_t status = 0;
            std::uint32_t last = 0;
            EXPECT_EQ(TarnPIClientGetStatus(c, &status, &last), TARN_S_OK);
            seen |= status;
            if ((seen & want) == want) {
                return seen;
            }
            std::uintptr_t word = 0;
            TarnSyncQueueWait(queue_, 50, &word);
        }
        return seen;
    }

    std::uint32_t outputs_word(std::uint32_t bit)
    {
        std::uint32_t value = 0;
        EXPECT_EQ(TarnGetOutputs(master_, static_cast<std::uint16_t>(bit / 8),
                                 reinterpret_cast<std::uint8_t*>(&value), 4),
                  TARN_S_OK);
        return value;
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<tarn_test::IniFile> ini_;
    fs::path folder_;
    TARN_HANDLE master_ = 0;
    TARN_HANDLE queue_ = 0;
};

// A writer publishes what the application set once its update has run; a reader sees it after its
// own delivery and, listening, whenever data reaches the listened bit; the queue reports the
// client's handle.
TEST_F(PiClientExports, AnApplicationPublishesReadsAndListensFromItsQueue)
{
    const TARN_HANDLE writer = client(kWriter, kOut, kBit);
    const std::uint32_t value = 0x5EED1234u;
    ASSERT_EQ(TarnPIClientSetVariable(writer, kOut, kBit, 32, &value), TARN_S_OK);
    EXPECT_NE(outputs_word(kBit), value) << "nothing reaches the image before an update";
    ASSERT_EQ(TarnPIClientUpdate(writer), TARN_S_PENDING);
    std::uintptr_t word = 0;
    ASSERT_EQ(TarnSyncQueueWait(queue_, 10000, &word), TARN_S_STATE_CHANGED);
    EXPECT_EQ(word, writer);
    EXPECT_NE(run_until(writer, 0x1000) & 0x1000, 0u);
    EXPECT_EQ(outputs_word(kBit), value);

    const TARN_HANDLE reader = client(kReader, kOut, kBit);
    std::uint32_t seen = 0;
    ASSERT_EQ(TarnPIClientUpdate(reader), TARN_S_PENDING);
    EXPECT_NE(run_until(reader, 0x1000) & 0x1000, 0u);
    ASSERT_EQ(TarnPIClientGetVariable(reader, kOut, kBit, 32, &seen), TARN_S_OK);
    EXPECT_EQ(seen, value);
    std::uint32_t size = 0;
    ASSERT_EQ(TarnPIClientGetDeliveryBufferSize(reader, &size), TARN_S_OK);
    EXPECT_EQ(size, 4u);
    std::uint8_t bytes[8] = {};
    ASSERT_EQ(TarnPIClientGetDeliveryBuffer(reader, bytes, sizeof bytes), TARN_S_OK);
    EXPECT_EQ(std::memcmp(bytes, &value, 4), 0);

    const TARN_HANDLE listener = client(kReader, kOut, kListened, 8);
    ASSERT_EQ(TarnPIClientListenPI(listener, kOut, kListened), TARN_S_OK);
    const std::uint8_t written = 0xA7;
    ASSERT_TRUE(tarn_test::eventually([&] {
        TarnSetOutputs(master_, static_cast<std::uint16_t>(kListened / 8), &written, nullptr, 1);
        std::uint8_t got = 0;
        run_until(listener, 0x1000);
        return TarnPIClientGetVariable(listener, kOut, kListened, 8, &got) == TARN_S_OK &&
               got == written;
    }));
    ASSERT_EQ(TarnPIClientStopListenPI(listener, kListened), TARN_S_PENDING);
    EXPECT_NE(run_until(listener, 0x200) & 0x200, 0u);

    for (const TARN_HANDLE c : {writer, reader, listener}) {
        const TARN_RESULT detached = TarnPIClientDetach(c);
        EXPECT_TRUE(detached == TARN_S_OK || detached == TARN_S_PENDING) << detached;
        EXPECT_NE(run_until(c, 0x8) & 0x8, 0u);
        EXPECT_EQ(TarnPIClientDestroy(c), TARN_S_OK);
        EXPECT_EQ(TarnPIClientDestroy(c), TARN_E_BAD_OBJECT);
    }
}

// Bad input: each call answers with its code and leaves nothing behind (the same range is mapped
// and attached again afterwards, and the master frees cleanly).
TEST_F(PiClientExports, BadInputIsAnsweredWithItsCode)
{
    TARN_HANDLE c = 0;
    EXPECT_EQ(TarnPIClientCreate(master_, kWriter, 0, &c), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(TarnPIClientCreate(master_, kWriter | kReader, queue_, &c), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnPIClientCreate(master_, kWriter, queue_, nullptr), TARN_E_INVALID_POINTER);
    ASSERT_EQ(TarnPIClientCreate(master_, kWriter, queue_, &c), TARN_S_OK);

    struct Case {
        const char* what;
        TARN_RESULT (*call)(TARN_HANDLE);
        TARN_RESULT expected;
    };
    const Case cases[] = {
        {"a range past the area",
         [](TARN_HANDLE h) { return TarnPIClientMap(h, kIn, 0x7FFFF0u, 32); },
         TARN_E_REGION_OUTSIDE_PI},
        {"area flags 12", [](TARN_HANDLE h) { return TarnPIClientMap(h, 12, kBit, 8); },
         TARN_E_INVALID_ARGUMENTS},
        {"the default priority", [](TARN_HANDLE h) { return TarnPIClientSetPriority(h, 0x2000); },
         TARN_E_INVALID_ARGUMENTS},
        {"a priority past the list",
         [](TARN_HANDLE h) { return TarnPIClientSetPriority(h, 0x9000); },
         TARN_E_INVALID_ARGUMENTS},
        {"pool 0", [](TARN_HANDLE h) { return TarnPIClientSetPoolSize(h, 0); },
         TARN_E_INVALID_ARGUMENTS},
        {"an update while detached", [](TARN_HANDLE h) { return TarnPIClientUpdate(h); },
         TARN_E_INVALID_FOR_STATE},
        {"an attach with nothing mapped", [](TARN_HANDLE h) { return TarnPIClientAttach(h); },
         TARN_E_INVALID_FOR_STATE},
        {"a writer listening", [](TARN_HANDLE h) { return TarnPIClientListenPI(h, kOut, kBit); },
         TARN_E_INVALID_ARGUMENTS},
        {"a buffer without image",
         [](TARN_HANDLE h) {
             std::uint8_t b[4];
             return TarnPIClientGetDeliveryBuffer(h, b, 4);
         },
         TARN_E_NOT_INITIALIZED},
        {"no such handle", [](TARN_HANDLE h) { return TarnPIClientAttach(h + 1); },
         TARN_E_BAD_OBJECT},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.call(c), k.expected) << k.what;
    }
    EXPECT_EQ(TarnPIClientSetPriority(c, 0x2100), TARN_S_OK);
    EXPECT_EQ(TarnPIClientSetPoolSize(c, 4), TARN_E_NOT_PERMITTED) << "a failed map counts as one";
    ASSERT_EQ(TarnPIClientMap(c, kOut, kBit, 32), TARN_S_OK);
    ASSERT_EQ(TarnPIClientAttach(c), TARN_S_OK);

    // The fifth update with a pool of four: every buffer is under way until the queue runs.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(TarnPIClientUpdate(c), TARN_S_PENDING) << i;
    }
    EXPECT_EQ(TarnPIClientUpdate(c), TARN_E_BUSY);
    // A detach while those are queued on RT: it ends once the queue has taken them back.
    const TARN_RESULT detached = TarnPIClientDetach(c);
    EXPECT_TRUE(detached == TARN_S_PENDING || detached == TARN_S_OK) << detached;
    EXPECT_EQ(TarnPIClientDestroy(c), detached == TARN_S_OK ? TARN_S_OK : TARN_E_INVALID_FOR_STATE);
    if (detached == TARN_S_PENDING) {
        EXPECT_NE(run_until(c, 0x8) & 0x8, 0u);
        EXPECT_EQ(TarnPIClientDestroy(c), TARN_S_OK);
    }
    // Nothing is left: the range takes a writer of the same priority again.
    const TARN_HANDLE next = client(kWriter, kOut, kBit);
    EXPECT_EQ(TarnPIClientDetach(next), TARN_S_OK);
    EXPECT_EQ(TarnPIClientDestroy(next), TARN_S_OK);
}

// The explorer names the writer of a range: waited for without a queue, reported on one; a name cut
// to the buffer; 0x850A where no writer maps; its own refusals.
TEST_F(PiClientExports, TheExplorerNamesTheOwnerOfARange)
{
    const TARN_HANDLE writer = client(kWriter, kOut, kBit);
    const char* long_name = "Application.Writer.With.A.Forty.Char.Nam";
    ASSERT_EQ(std::strlen(long_name), 40u);
    ASSERT_EQ(TarnPIClientSetName(writer, long_name), TARN_S_OK);

    TARN_HANDLE blocking = 0;
    ASSERT_EQ(TarnPIExplorerCreate(master_, 0, &blocking), TARN_S_OK);
    char name[64];
    std::memset(name, 'x', sizeof name);
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    ASSERT_EQ(
        TarnPIExplorerFindFirstOwnerClientName(blocking, kOut, kBit, 64, 16, name, &offset, &size),
        TARN_S_OK);
    EXPECT_EQ(std::string(name), std::string(long_name, 15));
    EXPECT_EQ(offset, kBit);
    EXPECT_EQ(size, 32u);
    std::uint32_t last = 0;
    EXPECT_EQ(TarnPIExplorerGetStatus(blocking, &last), TARN_S_OK);
    EXPECT_EQ(last, TARN_S_OK);

    std::memset(name, 'x', sizeof name);
    offset = size = 77;
    EXPECT_EQ(TarnPIExplorerFindFirstOwnerClientName(blocking, kOut, kUnowned, 8, 16, name, &offset,
                                                     &size),
              TARN_E_REGION_OUTSIDE_PI);
    EXPECT_EQ(name[0], 'x');
    EXPECT_EQ(offset, 77u);
    EXPECT_EQ(
        TarnPIExplorerFindFirstOwnerClientName(blocking, kOut, kBit, 8, 1, name, &offset, &size),
        TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(
        TarnPIExplorerFindFirstOwnerClientName(blocking, 12, kBit, 8, 16, name, &offset, &size),
        TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnPIClientAttach(blocking), TARN_E_BAD_OBJECT) << "an explorer is no client";
    EXPECT_EQ(TarnPIExplorerDestroy(writer), TARN_E_BAD_OBJECT) << "a client is no explorer";

    TARN_HANDLE queued = 0;
    ASSERT_EQ(TarnPIExplorerCreate(master_, queue_, &queued), TARN_S_OK);
    ASSERT_EQ(
        TarnPIExplorerFindFirstOwnerClientName(queued, kOut, kBit + 8, 8, 16, name, &offset, &size),
        TARN_S_PENDING);
    std::uintptr_t word = 0;
    ASSERT_EQ(TarnSyncQueueWait(queue_, 10000, &word), TARN_S_STATE_CHANGED);
    EXPECT_EQ(word, queued);
    ASSERT_EQ(TarnPIExplorerGetStatus(queued, &last), TARN_S_OK);
    EXPECT_EQ(last, TARN_S_OK);
    EXPECT_EQ(std::string(name), std::string(long_name, 15));
    EXPECT_EQ(offset, kBit + 8);
    EXPECT_EQ(size, 8u);

    EXPECT_EQ(TarnPIExplorerDestroy(queued), TARN_S_OK);
    EXPECT_EQ(TarnPIExplorerDestroy(blocking), TARN_S_OK);
    EXPECT_EQ(TarnPIExplorerGetStatus(blocking, &last), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnPIClientDetach(writer), TARN_S_OK);
    EXPECT_EQ(TarnPIClientDestroy(writer), TARN_S_OK);
}

// The slave module is a process-image client as any other: the explorer names its status writer
// as the owner of every slave's input variables.
TEST_F(PiClientExports, TheSlaveModulesVariablesAreOwnedByItsClient)
{
    TARN_HANDLE explorer = 0;
    ASSERT_EQ(TarnPIExplorerCreate(master_, 0, &explorer), TARN_S_OK);
    for (const char* variable : {"Slave 1 (coupler (TN-EC1100)).InfoData.State",
                                 "Slave 3 (do (TN-DO2108)).InfoData.PositionIndex",
                                 "Slave 5 (drive (TN-SD5001)).InfoData.SlaveIdentity"}) {
        SCOPED_TRACE(variable);
        TARN_PI_VARIABLE_INFO_EX info{};
        ASSERT_EQ(TarnMasterPiGetVariableEx(master_, variable, &info), TARN_S_OK);
        char name[64];
        std::memset(name, 'x', sizeof name);
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
        ASSERT_EQ(TarnPIExplorerFindFirstOwnerClientName(explorer, kIn, info.bit_offset,
                                                         info.bit_size, sizeof name, name, &offset,
                                                         &size),
                  TARN_S_OK);
        EXPECT_STREQ(name, "Slave module");
        EXPECT_EQ(offset, info.bit_offset);
        EXPECT_EQ(size, info.bit_size);
    }
    EXPECT_EQ(TarnPIExplorerDestroy(explorer), TARN_S_OK);
}

// Clients and explorers left alive go with their master: their handles name nothing then.
TEST_F(PiClientExports, WhatIsLeftGoesWithItsMaster)
{
    const TARN_HANDLE attached = client(kReader, kOut, kBit);
    ASSERT_EQ(TarnPIClientUpdate(attached), TARN_S_PENDING);
    TARN_HANDLE idle = 0;
    ASSERT_EQ(TarnPIClientCreate(master_, kWriter, queue_, &idle), TARN_S_OK);
    TARN_HANDLE explorer = 0;
    ASSERT_EQ(TarnPIExplorerCreate(master_, 0, &explorer), TARN_S_OK);
    ASSERT_EQ(TarnFreeMaster(master_), TARN_S_OK);
    master_ = 0;
    std::uint32_t status = 0;
    std::uint32_t last = 0;
    EXPECT_EQ(TarnPIClientGetStatus(attached, &status, &last), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnPIClientGetStatus(idle, &status, &last), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnPIExplorerGetStatus(explorer, &last), TARN_E_BAD_OBJECT);
}

} // namespace
