// The ENI's CoE init commands in the state machine's passes, on a master of the whole library
// connected to the example segment "basic" and configured by its ENI, which reassigns and remaps
// the drive's PDOs in PRE-OP to SAFE-OP as a configuration tool writes it. The drive of this
// segment starts with a different assignment (two TxPDOs), so that its SAFE-OP depends on the
// commands: with them every slave reaches OP, the assignment the ENI wrote is there to read back;
// without them the drive stays behind; a command the drive aborts fails its step with its report
// and the abort's code.
#include "lib/tarncore/whole_master_test_support.h"
#include "tarn/tarn_events.h"
#include "tarn/tarn_mailbox.h"
#include "tarn/tarn_states.h"
#include "tarn/tarn_sync.h"
#include "tests/master_test_support.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t kDrive = 1005;
constexpr std::uint16_t kDriveIndex = 4;
constexpr std::uint32_t kMailboxCommandReport = 0x40070004;
constexpr std::uint32_t kSdoAborted = 0x102C0001;

TARN_RESULT no_hook(TARN_ENV*, void*, TARN_ENV*)
{
    return TARN_S_OK;
}

using tarn_test::read_file;
using tarn_test::replaced;

// The drive's part of the ENI: its Slave element.
std::pair<std::size_t, std::size_t> drive_of(const std::string& eni)
{
    const std::size_t name = eni.find("<Name><![CDATA[drive (TN-SD5001)]]></Name>");
    const std::size_t end = eni.find("</Slave>", name);
    return {name, end};
}

// The master's events of the codes given, received on a sync queue of the test through an event
// handler of the application's.
class EventWatch {
public:
    void start(TARN_HANDLE master, std::initializer_list<std::uint32_t> codes)
    {
        ASSERT_EQ(TarnSyncQueueCreate(512, &queue_), TARN_S_OK);
        ASSERT_EQ(TarnMasterEventHandlerCreate(master, queue_, &handler_), TARN_S_OK);
        for (const std::uint32_t code : codes) {
            ASSERT_EQ(TarnMasterEventHandlerAddFilter(handler_, code, 0x07FFFFFFu), TARN_S_OK);
        }
        ASSERT_EQ(TarnMasterEventHandlerAttach(handler_), TARN_S_PENDING);
        ASSERT_TRUE(tarn_test::eventually([&] {
            run(10);
            std::uint32_t state = 0;
            TARN_RESULT result = 0;
            TarnMasterEventHandlerGetStatus(handler_, &state, &result);
            return (state & ~0x10u) == 2;
        }));
    }

    void stop()
    {
        if (handler_ != 0) {
            TarnMasterEventHandlerDestroy(handler_);
            run(200);
            handler_ = 0;
        }
        if (queue_ != 0) {
            TarnSyncQueueDestroy(queue_);
            queue_ = 0;
        }
    }

    // Runs the queue until an event of the code has come (at most 20 s).
    bool wait_for(std::uint32_t code)
    {
        return tarn_test::eventually([&] {
            run(10);
            return !of(code).empty();
        });
    }

    std::vector<TARN_EVENT> of(std::uint32_t code) const
    {
        std::vector<TARN_EVENT> out;
        for (const TARN_EVENT& e : events_) {
            if (e.code == code) {
                out.push_back(e);
            }
        }
        return out;
    }

    // Every task waiting on the queue, each delivery's event kept.
    void run(std::uint32_t first_wait_ms)
    {
        std::uintptr_t word = 0;
        std::uint32_t wait = first_wait_ms;
        while (TarnSyncQueueWait(queue_, wait, &word) == TARN_S_STATE_CHANGED) {
            wait = 0;
            std::uint32_t state = 0;
            TARN_RESULT result = 0;
            TarnMasterEventHandlerGetStatus(handler_, &state, &result);
            TARN_EVENT event{};
            if ((state & 0x10u) != 0 &&
                TarnMasterEventHandlerGetLastEvent(handler_, &event) == TARN_S_OK) {
                events_.push_back(event);
            }
        }
    }

private:
    TARN_HANDLE queue_ = 0;
    TARN_HANDLE handler_ = 0;
    std::vector<TARN_EVENT> events_;
};

// What a case does to the example ENI's drive.
enum class Edit { None, NoCoeCommands, AbortedCommand };

struct PassCase {
    const char* name;
    Edit edit;
};

class CoeInitCommandsInPasses : public ::testing::TestWithParam<PassCase> {
protected:
    void SetUp() override
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_coeinit_" + std::to_string(::getpid()));
        adapter_ = tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, folder_);
        // The drive's TxPDO assignment starts with both TxPDOs: 12 bytes of inputs, where the
        // ENI's SyncManager has 6 until the commands assign one.
        const fs::path esi = folder_ / "tarn-servo.xml";
        std::string text = read_file(esi);
        const std::size_t at = text.find("<Index>#x1c13</Index>");
        ASSERT_NE(at, std::string::npos);
        std::string object = text.substr(at, text.find("</Object>", at) - at);
        const std::string original = object;
        object = replaced(object, "<DefaultData>01</DefaultData>", "<DefaultData>02</DefaultData>");
        object =
            replaced(object, "<DefaultData>0000</DefaultData>", "<DefaultData>011A</DefaultData>");
        text.replace(at, original.size(), object);
        std::ofstream(esi) << text;

        trace_ = (folder_ / "trace.txt").string();
        whole_.start("CoeInit", no_hook,
                     "[CoeInit]\ntrace.eh.file=" + trace_ + "\ntrace.eh.capacity=4096\n");
    }

    void TearDown() override
    {
        watch_.stop();
        if (whole_.handle() != 0) {
            TarnStopCyclicOperation(whole_.handle());
        }
        whole_.stop();
        if (HasFailure()) {
            const std::string text = read_file(trace_);
            std::cerr << text.substr(text.size() > 20000 ? text.size() - 20000 : 0);
        }
        fs::remove_all(folder_);
    }

    std::string eni()
    {
        std::string text = read_file(fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml");
        const auto [from, to] = drive_of(text);
        std::string drive = text.substr(from, to - from);
        switch (GetParam().edit) {
        case Edit::None:
            break;
        case Edit::NoCoeCommands: {
            const std::size_t first = drive.find("<CoE>");
            const std::size_t last = drive.find("</CoE>");
            drive.replace(first, last - first, "<CoE><InitCmds></InitCmds>");
            break;
        }
        case Edit::AbortedCommand:
            // An RxPDO in the TxPDO assignment: the drive refuses the value.
            drive = replaced(drive, "<Data>001a</Data>", "<Data>0016</Data>");
            break;
        }
        return text.substr(0, from) + drive + text.substr(to);
    }

    // The master connected to the segment and configured by the case's ENI.
    void connect_and_load()
    {
        const TARN_HANDLE m = whole_.handle();
        const std::u16string adapter(adapter_.begin(), adapter_.end());
        ASSERT_EQ(TarnConnectMaster(m, 0, adapter.c_str(), nullptr, 0), TARN_S_OK);
        const std::string text = eni();
        std::uint32_t identifier = 0;
        ASSERT_EQ(TarnLoadConfigFromString(m, text.data(), static_cast<std::uint32_t>(text.size()),
                                           1, &identifier),
                  TARN_S_OK);
    }

    std::uint8_t slave_state(std::uint16_t index)
    {
        std::uint8_t state = 0;
        EXPECT_EQ(TarnGetSlaveState(whole_.handle(), index, &state), TARN_S_OK);
        return state;
    }

    // An SDO upload of the drive's object through the application's request functions.
    std::vector<std::uint8_t> upload(std::uint16_t index, std::uint8_t subindex)
    {
        TARN_HANDLE queue = 0;
        TARN_HANDLE request = 0;
        EXPECT_EQ(TarnSyncQueueCreate(16, &queue), TARN_S_OK);
        EXPECT_EQ(TarnMailboxCoESDOUploadRequestCreate(whole_.handle(), kDrive, index, subindex,
                                                       queue, &request),
                  TARN_S_OK);
        std::uint32_t taken = 0;
        TarnMailboxRequestWrite(request, nullptr, 0, 1, &taken);
        std::vector<std::uint8_t> answer;
        std::uint32_t flags = 0;
        std::uint32_t state = 0;
        tarn_test::eventually([&] {
            std::uintptr_t word = 0;
            TarnSyncQueueWait(queue, 10, &word);
            TarnMailboxRequestGetStatus(request, &flags, &state);
            return (flags & TARN_MAILBOX_REQUEST_FINISHED) != 0;
        });
        std::uint8_t buffer[64];
        std::uint32_t read = 0;
        EXPECT_EQ(TarnMailboxRequestRead(request, buffer, sizeof(buffer), &read), TARN_S_OK);
        answer.assign(buffer, buffer + read);
        EXPECT_EQ(TarnMailboxRequestDestroy(request), TARN_S_OK);
        EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
        return answer;
    }

    WholeMaster whole_;
    EventWatch watch_;
    fs::path folder_;
    std::string adapter_;
    std::string trace_;
};

TEST_P(CoeInitCommandsInPasses, TheDriveReachesOpThroughItsCommands)
{
    const TARN_HANDLE m = whole_.handle();
    ASSERT_NO_FATAL_FAILURE(connect_and_load());
    ASSERT_NO_FATAL_FAILURE(
        watch_.start(m, {kMailboxCommandReport, TARN_EVENT_SLAVE_REFUSED_STATE, kSdoAborted}));
    ASSERT_EQ(TarnStartCyclicOperation(m, 1000, 0, 0), TARN_S_OK);
    ASSERT_EQ(TarnRequestMasterState(m, 8), TARN_S_OK);
    const auto all_in = [&](std::uint8_t wanted) {
        for (std::uint16_t i = 0; i < 5; ++i) {
            if (slave_state(i) != wanted) {
                return false;
            }
        }
        return true;
    };
    switch (GetParam().edit) {
    case Edit::None:
        ASSERT_TRUE(tarn_test::eventually([&] { return all_in(8); }))
            << "drive state " << int{slave_state(kDriveIndex)};
        // The assignment and the mapping are the ENI's.
        EXPECT_EQ(upload(0x1C13, 0), (std::vector<std::uint8_t>{0x01}));
        EXPECT_EQ(upload(0x1C13, 1), (std::vector<std::uint8_t>{0x00, 0x1A}));
        EXPECT_EQ(upload(0x1A00, 2), (std::vector<std::uint8_t>{0x20, 0x00, 0x64, 0x60}));
        watch_.run(0);
        EXPECT_TRUE(watch_.of(kMailboxCommandReport).empty());
        EXPECT_TRUE(watch_.of(TARN_EVENT_SLAVE_REFUSED_STATE).empty());
        return;
    case Edit::NoCoeCommands: {
        // The drive's inputs do not fit its SyncManager: it refuses SAFE-OP.
        ASSERT_TRUE(watch_.wait_for(TARN_EVENT_SLAVE_REFUSED_STATE));
        const TARN_EVENT refusal = watch_.of(TARN_EVENT_SLAVE_REFUSED_STATE)[0];
        EXPECT_EQ(refusal.p1, kDrive);
        EXPECT_EQ(refusal.p2, 4u << 16 | 2u) << "PRE-OP to SAFE-OP";
        EXPECT_EQ(refusal.p3, 0x001Eu) << "invalid input configuration";
        EXPECT_TRUE(watch_.of(kMailboxCommandReport).empty());
        break;
    }
    case Edit::AbortedCommand: {
        // The thirteenth command (index 12) fails the drive's PRE-OP to SAFE-OP.
        ASSERT_TRUE(watch_.wait_for(kMailboxCommandReport));
        const TARN_EVENT report = watch_.of(kMailboxCommandReport)[0];
        EXPECT_EQ(report.p1, 0x0204u << 16 | kDrive);
        EXPECT_EQ(report.p2, 2u << 16 | 12u) << "CoE, the 0x1C13:01 command";
        EXPECT_EQ(report.p3, TARN_E_COE_TRANSITION_ABORTED);
        const std::vector<TARN_EVENT> aborts = watch_.of(kSdoAborted);
        ASSERT_FALSE(aborts.empty());
        EXPECT_EQ(aborts[0].p1 & 0xFFFFu, kDrive);
        EXPECT_EQ(aborts[0].p2, 0x1C13u << 16 | 1u);
        EXPECT_EQ(aborts[0].p3, 0x06090030u) << "value range";
        EXPECT_TRUE(watch_.of(TARN_EVENT_SLAVE_REFUSED_STATE).empty()) << "not asked for SAFE-OP";
        break;
    }
    }
    EXPECT_LT(slave_state(kDriveIndex), 4) << "no SAFE-OP for the drive";
}

// A master freed while a pass runs the drive's commands (the drive in PRE-OP, on its way to
// SAFE-OP): the pass ends before the commands go, so nothing reads them once freed (the sanitizer
// presets see such a read).
TEST_P(CoeInitCommandsInPasses, AMasterFreedWhileAPassRunsTheCommandsGoes)
{
    const TARN_HANDLE m = whole_.handle();
    ASSERT_NO_FATAL_FAILURE(connect_and_load());
    ASSERT_EQ(TarnStartCyclicOperation(m, 1000, 0, 0), TARN_S_OK);
    ASSERT_EQ(TarnRequestMasterState(m, 8), TARN_S_OK);
    ASSERT_TRUE(tarn_test::eventually([&] { return slave_state(kDriveIndex) >= 2; }))
        << "drive state " << int{slave_state(kDriveIndex)};
    EXPECT_EQ(whole_.free_master(), TARN_S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Enis, CoeInitCommandsInPasses,
    ::testing::Values(PassCase{"as_written", Edit::None},
                      PassCase{"without_coe_commands", Edit::NoCoeCommands},
                      PassCase{"with_an_aborted_command", Edit::AbortedCommand}),
    [](const ::testing::TestParamInfo<PassCase>& row) { return std::string(row.param.name); });

} // namespace
