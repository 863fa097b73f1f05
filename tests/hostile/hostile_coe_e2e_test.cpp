// CoE transfers of a master of the whole library against a drive that answers as no standard
// slave does, over veth: the hostile responder stands between the master and tarn-sim (serving
// the basic example segment) and rewrites the drive's mailbox answers from the request the master
// wrote last. An announced size that the caller cannot take, segments without end and a size that
// the segments do not keep: each case ends the transfer (with the length abort code or the
// time-out), run again and again it leaves the process's memory where it was, and the next plain
// transfer works. Complete access to a whole object and SDO information whose fragments never
// run out end the same way.
#include "base/byteorder.h"
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tarn/tarn_coe.h"
#include "tarn/tarn_coe_od.h"
#include "tarn/tarn_mailbox.h"
#include "tarn/tarn_states.h"
#include "tarn/tarn_syncobj.h"
#include "tests/hostile/hostile.h"
#include "tests/master_test_support.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace tarn_test::hostile;
namespace fs = std::filesystem;

constexpr std::uint16_t kDrive = 4; // configuration index of the example's drive
constexpr std::uint16_t kDriveStation = 1005;
constexpr std::uint16_t kDeviceType = 0x1000;

// What the rewritten drive answers.
enum class Answer { kPlain, kAllOnes, kSegmentsWithoutEnd, kTwoHundred, kFragmentsWithoutEnd };

// The drive's answer made from the master's last request: an initiate upload is answered with a
// normal initiate of the case's size, every upload segment request with seven bytes that are
// never the last. SDO information's fragments all say that one more follows.
void rewrite(Answer answer, MailboxAnswer& a)
{
    constexpr std::size_t kHeader = 6;
    std::uint8_t* coe = a.packet + kHeader;
    if (answer == Answer::kFragmentsWithoutEnd) {
        if (a.size >= kHeader + 6 && (a.packet[5] & 0x0F) == 3 && coe[1] >> 4 == 8) {
            coe[2] = static_cast<std::uint8_t>(coe[2] | 0x80); // incomplete
            tarn::base::store_u16(coe + 4, 1);
        }
        return;
    }
    if (answer == Answer::kPlain || a.request.size() < kHeader + 10 || a.size < kHeader + 10) {
        return;
    }
    const std::uint8_t* request = a.request.data() + kHeader;
    if ((a.request[5] & 0x0F) != 3 || request[1] >> 4 != 2) {
        return; // not an SDO request of CoE
    }
    const std::uint8_t specifier = request[2] >> 5;
    if (specifier != 2 && specifier != 3) {
        return;
    }
    std::memset(coe, 0, 10);
    coe[1] = 0x30;
    if (specifier == 2) {
        coe[2] = 0x41;
        std::memcpy(coe + 3, request + 3, 3);
        tarn::base::store_u32(coe + 6, answer == Answer::kTwoHundred ? 200u : 0xFFFFFFFFu);
    } else {
        coe[2] = static_cast<std::uint8_t>(request[2] & 0x10); // the request's toggle, c = 0
    }
    tarn::base::store_u16(a.packet, 10);
}

std::uint64_t resident()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t pages = 0;
    statm >> size >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

class HostileCoe : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why_not = segment_.start(
            TARN_SIM_PATH, (fs::path(TARN_EXAMPLES_DIR) / "segments" / "basic.xml").string());
        if (why_not.rfind("skipped", 0) == 0) {
            GTEST_SKIP() << why_not;
        }
        ASSERT_EQ(why_not, "");
        segment_.responder().mutator().set_mailbox_hook([this](MailboxAnswer& a) {
            if (a.station == kDriveStation) {
                rewrite(answer_.load(), a);
            }
        });
        resmgr_ = std::make_unique<tarn::resmgr::Server>();
        ini_ = std::make_unique<tarn_test::IniFile>(tarn_test::library_section(
            resmgr_->endpoint(), "tarnnetdrv.drvconfigstr=DrvTxAffinity=0,DrvRxAffinity=0\n"));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("HostileCoe", &master_), TARN_S_OK);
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
        ASSERT_TRUE(tarn_test::eventually([&] {
            return TarnGetSlaveState(master_, kDrive, &state) == TARN_S_OK && state == 2;
        })) << "drive state "
            << int{state};
        event_ = TarnCreateEvent();
        ASSERT_NE(event_, nullptr);
    }

    void TearDown() override
    {
        if (event_ != nullptr) {
            EXPECT_EQ(TarnDestroyEvent(event_), TARN_S_OK);
        }
        if (master_ != 0) {
            TarnStopCyclicOperation(master_);
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
            TarnVoveDestroy();
        }
        segment_.stop();
    }

    // An upload of the drive's device type into the room (data null and capacity 0: the answer
    // handed over), with the time-out; the block's result and its size.
    TARN_RESULT upload(std::uint8_t* data, std::uint32_t capacity, std::uint32_t timeout,
                       std::uint32_t* size)
    {
        TARN_COE_OBJECT object{};
        object.slave = kDrive;
        object.index = kDeviceType;
        object.flags = TARN_COE_OBJECT_UPLOAD;
        object.size = size;
        object.data = data;
        object.capacity = capacity;
        object.timeout = timeout;
        object.event = event_;
        *size = 0;
        const TARN_RESULT started = TarnAddCoEObject(master_, &object);
        if (started != TARN_S_PENDING) {
            return started;
        }
        // A handed-over answer stays the library's until the master goes.
        EXPECT_EQ(TarnWaitEvent(event_, 30000), TARN_S_OK) << "the transfer never ended";
        return object.result;
    }

    HostileSegment segment_;
    std::unique_ptr<tarn::resmgr::Server> resmgr_;
    std::unique_ptr<tarn_test::IniFile> ini_;
    TARN_HANDLE master_ = 0;
    TARN_WAIT_EVENT_HANDLE event_ = nullptr;
    std::atomic<Answer> answer_{Answer::kPlain};
};

TEST_F(HostileCoe, EveryHostileUploadEndsLeavesTheMemoryFlatAndTheNextOneWorks)
{
    struct Case {
        const char* name;
        Answer answer;
        std::uint32_t capacity; // 0: the answer handed over
        TARN_RESULT result;
    };
    const Case cases[] = {
        {"all ones announced into 64 bytes", Answer::kAllOnes, 64, TARN_E_MBX_ERROR_DATA},
        {"200 announced into 8 bytes", Answer::kTwoHundred, 8, TARN_E_MBX_ERROR_DATA},
        {"segments without end, handed over", Answer::kSegmentsWithoutEnd, 0, TARN_E_CALL_TIMEOUT},
        {"more segment data than announced, handed over", Answer::kTwoHundred, 0,
         TARN_E_MBX_ERROR_DATA},
    };
    std::uint8_t room[128] = {};
    std::uint32_t size = 0;
    // The plain answer first: what the memory is measured from.
    ASSERT_EQ(upload(room, sizeof(room), 1000, &size), TARN_S_OK);
    EXPECT_EQ(size, 4u);
    const std::uint64_t before = resident();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int run = 0; run < 3; ++run) {
            answer_.store(c.answer);
            const auto began = std::chrono::steady_clock::now();
            std::memset(room, 0xEE, sizeof(room));
            EXPECT_EQ(upload(c.capacity != 0 ? room : nullptr, c.capacity, 1000, &size), c.result);
            EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
            if (c.result == TARN_E_MBX_ERROR_DATA && c.capacity != 0) {
                EXPECT_EQ(size, 4u);
                EXPECT_EQ(tarn::base::load_u32(room), 0x06070010u) << "the length abort code";
                EXPECT_EQ(room[c.capacity], 0xEE) << "nothing past the room";
            }
            answer_.store(Answer::kPlain);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(upload(room, sizeof(room), 1000, &size), TARN_S_OK) << "the next transfer";
            EXPECT_EQ(size, 4u);
        }
    }
    // Flat: far less than the megabytes an unbounded answer took in seconds.
    if (kResidentMemoryIsTheMasters) {
        EXPECT_LT(resident(), before + (2u << 20))
            << "grew by " << (resident() - before) << " bytes";
    }
}

// Complete access to the drive's identity object and the list of its objects: an image's upload
// whose segments never end stops at the image's size, SDO information whose fragments never run
// out ends with the dictionary's error; each run leaves the memory flat and the next works.
TEST_F(HostileCoe, CompleteAccessAndObjectListsEndWhateverTheDriveSends)
{
    constexpr std::uint16_t kIdentity = 0x1018;
    TARN_COE_OD* od = nullptr;
    ASSERT_EQ(TarnSlaveODCreateObject(master_, kDrive, 1, &od), TARN_S_OK);
    std::uint8_t max_subindex = 0;
    ASSERT_EQ(TarnMasterODPrepareObjectForCA(master_, od, kIdentity, &max_subindex), TARN_S_OK);
    EXPECT_GE(max_subindex, 4u);
    ASSERT_EQ(TarnMasterODObjectCAUploadRequest(master_, od, kIdentity), TARN_S_OK);
    const auto list = [&] {
        TARN_COE_OD_INDEXES_CALL call{};
        call.od = od;
        call.timeout = 1000;
        call.event = event_;
        const TARN_RESULT started = TarnSlaveODGetObjectsIndexes(master_, kDrive, &call);
        if (started != TARN_S_PENDING) {
            return started;
        }
        EXPECT_EQ(TarnWaitEvent(event_, 30000), TARN_S_OK) << "the list never ended";
        return call.result;
    };
    ASSERT_EQ(list(), TARN_S_OK);
    const std::uint64_t before = resident();
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(::testing::Message() << "run " << run);
        answer_.store(Answer::kSegmentsWithoutEnd);
        auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(TarnMasterODObjectCAUploadRequest(master_, od, kIdentity), TARN_E_MBX_ERROR_DATA);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
        answer_.store(Answer::kFragmentsWithoutEnd);
        began = std::chrono::steady_clock::now();
        EXPECT_NE(list(), TARN_S_OK);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
        answer_.store(Answer::kPlain);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(TarnMasterODObjectCAUploadRequest(master_, od, kIdentity), TARN_S_OK)
            << "the next transfer";
        EXPECT_EQ(list(), TARN_S_OK) << "the next list";
    }
    if (kResidentMemoryIsTheMasters) {
        EXPECT_LT(resident(), before + (2u << 20))
            << "grew by " << (resident() - before) << " bytes";
    }
    EXPECT_EQ(TarnSlaveODDestroyObject(master_, od), TARN_S_OK);
}

} // namespace
