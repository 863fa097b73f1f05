// The last failed init command of every slave through TarnGetFailedSlaveInitCmd and the slaves'
// ".InfoData.LastInitErrorCmd" variables, on the simulated segment "basic" with two faults: the
// analog input refuses INIT to PRE-OP with AL status code 0x0011, and the drive aborts the SDO
// download of its first CoE init command (0x1C12:0, PRE-OP to SAFE-OP).
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using tarn_test::eventually;

constexpr std::uint16_t kAnalogIn = 3; // configuration index of "ai"
constexpr std::uint16_t kDrive = 4;    // of "drive"
// Also one past the last valid configuration index: the loops stop before it, and
// CallsThatMustFail passes it as the first index that must be refused.
constexpr std::uint16_t kSlaves = 5;
// Slave states as numbers. An entry's transition packs two of them, the old state in the high byte
// and the new one in the low byte: INIT to PRE-OP is 0x0102, PRE-OP to SAFE-OP is 0x0204.
constexpr std::uint8_t kInit = 1;
constexpr std::uint8_t kPreop = 2;
constexpr std::uint8_t kSafeop = 4;

// One failure record, filled either by the export or from the process variable so that the tests
// can compare the two field by field. The fields start at 0xFFFF because all zeros means "no
// failure": an output that a call left unwritten cannot pass for a cleared entry.
struct Entry {
    std::uint16_t type = 0xFFFF;
    std::uint16_t index = 0xFFFF;
    std::uint16_t error = 0xFFFF;
    std::uint16_t transition = 0xFFFF;
};

// Gives every test its own copy of the segment with a fault written in, a started library and a
// created but unconnected master. Tests then go as far as they need: connect_and_configure() for
// arguments and layout, run() for state changes.
class FailedInitCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running at the same time out of each other's folder.
        // Tests of one process reuse the path, which TearDown empties for the next.
        folder_ = fs::path(::testing::TempDir()) / ("tarn_lastinit_" + std::to_string(::getpid()));
        adapter_ = tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, folder_);
        // The faults go into the folder's copy of the segment.
        const fs::path segment = folder_ / "basic.xml";
        std::string text = tarn_test::read_file(segment);
        // The faults go in just before the closing tag. faults() is virtual and reaches a derived
        // fixture's version here because SetUp runs after construction; a call from the
        // constructor would not.
        text = tarn_test::replaced(text, "</Segment>",
                                   "  <Faults>\n" + faults() + "  </Faults>\n</Segment>");
        // The temporary stream is closed at the end of this statement, so the whole text is on
        // disk before anything connects to the segment.
        std::ofstream(segment, std::ios::trunc) << text;
        ini_ = std::make_unique<tarn_test::IniFile>(
            tarn_test::library_section(resource_manager_.endpoint(), "[Diag]\n"));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("Diag", &master_), TARN_S_OK);
    }

    // The slave that refuses PRE-OP keeps the others from going further: each test has one.
    virtual std::string faults() const
    {
        return "    <SdoAbort Slave=\"drive\" Index=\"0x1C12\" Subindex=\"0\" "
               "Code=\"0x06010002\"/>\n";
    }

    void TearDown() override
    {
        // The handle is still 0 when SetUp stopped before creating a master. The results of
        // stopping and disconnecting are ignored because some tests never start cyclic operation;
        // freeing has to succeed in each case.
        if (master_ != 0) {
            TarnStopCyclicOperation(master_);
            TarnDisconnectMaster(master_);
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
        // Removed last, once the master is freed and the library stopped.
        fs::remove_all(folder_);
    }

    // Leaves cyclic operation off. A failed assertion returns only from this function, so callers
    // wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
    void connect_and_configure()
    {
        // Each char becomes one UTF-16 unit, which is correct for ASCII names only.
        const std::u16string name(adapter_.begin(), adapter_.end());
        ASSERT_EQ(TarnConnectMaster(master_, 0, name.c_str(), nullptr, 0), TARN_S_OK);
        ASSERT_EQ(
            TarnLoadConfigFromFileA(
                master_, (fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml").string().c_str()),
            TARN_S_OK);
    }

    void run()
    {
        ASSERT_NO_FATAL_FAILURE(connect_and_configure());
        ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
    }

    // Reads with mode 0, which leaves the entry in place, so tests can poll it and then read it
    // again. It uses EXPECT because a function that returns a value cannot use ASSERT.
    Entry entry(std::uint16_t slave)
    {
        Entry e;
        EXPECT_EQ(TarnGetFailedSlaveInitCmd(master_, slave, 0, &e.type, &e.index, &e.error,
                                            &e.transition),
                  TARN_S_OK);
        return e;
    }

    // The slave's variable, read through a request: type, error, index, transition.
    Entry variable(const std::string& name)
    {
        std::uint32_t id = 0;
        EXPECT_EQ(TarnMasterPiVariableFind(master_, name.c_str(), &id), TARN_S_OK) << name;
        TARN_HANDLE request = 0;
        std::uint8_t bytes[6] = {};
        EXPECT_EQ(TarnPIRequestVariableReadCreate(master_, 0, id, 0, &request), TARN_S_OK);
        std::uint32_t copied = 0;
        EXPECT_EQ(TarnPIRequestGetData(request, bytes, nullptr, sizeof(bytes), &copied), TARN_S_OK);
        EXPECT_EQ(TarnPIRequestDestroy(request), TARN_S_OK);
        Entry e;
        e.type = bytes[0];
        e.error = bytes[1];
        // The words are low byte first: bytes 4 and 5 holding 04 02 give 0x0204. The error byte
        // comes before the index here, unlike the order of the export's parameters.
        e.index = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
        e.transition = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
        return e;
    }

    TARN_PI_VARIABLE_INFO_EX info(const std::string& name)
    {
        // The id is looked up on each call, so a query after a second configuration load does not
        // rely on an id from the first.
        std::uint32_t id = 0;
        TARN_PI_VARIABLE_INFO_EX found{};
        EXPECT_EQ(TarnMasterPiVariableFind(master_, name.c_str(), &id), TARN_S_OK) << name;
        EXPECT_EQ(TarnMasterPiVariableGetInfoEx(id, &found), TARN_S_OK) << name;
        return found;
    }

    // Declared first, so it is destroyed last, after TearDown has stopped the library that was
    // given its endpoint.
    tarn::resmgr::Server resource_manager_;
    fs::path folder_;
    std::string adapter_;
    std::unique_ptr<tarn_test::IniFile> ini_;
    TARN_HANDLE master_ = 0;
};

TEST_F(FailedInitCommand, CallsThatMustFail)
{
    std::uint16_t a = 0;
    std::uint16_t b = 0;
    std::uint16_t c = 0;
    std::uint16_t d = 0;
    // The arguments are otherwise valid, so the missing configuration alone decides the result.
    EXPECT_EQ(TarnGetFailedSlaveInitCmd(master_, 0, 0, &a, &b, &c, &d), TARN_E_NOT_CONFIGURED);
    ASSERT_NO_FATAL_FAILURE(connect_and_configure());
    struct Case {
        const char* what;
        TARN_HANDLE master;
        std::uint16_t slave;
        std::uint16_t mode;
        bool null_value;
        TARN_RESULT expected;
    };
    // Each row departs from a valid call in one respect. A null value means only the transition
    // pointer, so one missing output is enough to fail. Mode 0x1FF has the low byte 0xFF and is
    // refused, while 0x100 below has the low byte 0 and works.
    const Case cases[] = {
        {"a handle that names no master", master_ + 0x1000, 0, 0, false, 0x8047},
        {"an index past the slaves", master_, kSlaves, 0, false, TARN_E_INVALID_ARGUMENTS},
        {"mode 3", master_, 0, 3, false, TARN_E_INVALID_ARGUMENTS},
        {"mode 0x1FF: its low byte counts", master_, 0, 0x1FF, false, TARN_E_INVALID_ARGUMENTS},
        {"mode 1", master_, 0, 1, false, TARN_E_NOT_IMPLEMENTED},
        {"a null value", master_, 0, 0, true, TARN_E_INVALID_POINTER},
        {"a null value, mode 2", master_, 0, 2, true, TARN_E_INVALID_POINTER},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(TarnGetFailedSlaveInitCmd(test.master, test.slave, test.mode, &a, &b, &c,
                                            test.null_value ? nullptr : &d),
                  test.expected)
            << test.what;
    }
    // Mode 0x100 is mode 0.
    EXPECT_EQ(TarnGetFailedSlaveInitCmd(master_, 0, 0x100, &a, &b, &c, &d), TARN_S_OK);
}

TEST_F(FailedInitCommand, TheVariablesAreLaidOutInOneInputsBlock)
{
    ASSERT_NO_FATAL_FAILURE(connect_and_configure());
    const TARN_PI_VARIABLE_INFO_EX first = info("coupler (TN-EC1100).InfoData.LastInitErrorCmd");
    EXPECT_EQ(first.direction, 1);
    EXPECT_EQ(first.bit_size, 48u);
    // Must stay in configuration order, since the position in this array gives the expected
    // offset.
    const char* names[kSlaves] = {"coupler (TN-EC1100)", "di (TN-DI2008)", "do (TN-DO2108)",
                                  "ai (TN-AI3004)", "drive (TN-SD5001)"};
    struct Part {
        const char* suffix;
        TARN_DATA_TYPE type;
        std::uint32_t bits;
        std::uint32_t offset;
    };
    // Offsets are in bits from the start of a slave's 48-bit entry; the empty suffix is the entry
    // as a whole. For the drive's transition, 48 * 4 + 32 puts it 224 bits after the block's
    // start.
    const Part parts[] = {
        {"", TARN_DATA_TYPE_UNKNOWN, 48, 0},          {".CmdType", TARN_DATA_TYPE_BYTE, 8, 0},
        {".ErrorType", TARN_DATA_TYPE_BYTE, 8, 8},    {".CmdIndex", TARN_DATA_TYPE_WORD, 16, 16},
        {".Transition", TARN_DATA_TYPE_WORD, 16, 32},
    };
    for (std::uint32_t s = 0; s < kSlaves; ++s) {
        for (const Part& part : parts) {
            const std::string name =
                std::string(names[s]) + ".InfoData.LastInitErrorCmd" + part.suffix;
            const TARN_PI_VARIABLE_INFO_EX found = info(name);
            EXPECT_EQ(found.direction, 1) << name;
            EXPECT_EQ(found.data_type, part.type) << name;
            EXPECT_EQ(found.bit_size, part.bits) << name;
            // 48-bit steps from the block's start, in configuration order.
            EXPECT_EQ(found.bit_offset, first.bit_offset + 48 * s + part.offset) << name;
        }
    }
    // Nothing has failed yet.
    for (std::uint16_t s = 0; s < kSlaves; ++s) {
        const Entry e = entry(s);
        // The OR is zero only when all four fields are.
        EXPECT_EQ(e.type | e.error | e.index | e.transition, 0) << s;
    }
    // A second load places the block again.
    ASSERT_EQ(TarnLoadConfigFromFileA(
                  master_, (fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml").string().c_str()),
              TARN_S_OK);
    EXPECT_EQ(info("drive (TN-SD5001).InfoData.LastInitErrorCmd.Transition").bit_size, 16u);
}

// Replaces the drive's abort instead of adding to it, so the analog input's refusal is the
// segment's only injected fault.
class RefusedPreop : public FailedInitCommand {
protected:
    std::string faults() const override
    {
        return "    <RefuseTransition Slave=\"ai\" From=\"INIT\" To=\"PREOP\" Code=\"0x0011\"/>\n";
    }
};

TEST_F(RefusedPreop, TheRefusedStateIsAFailedRegisterInitCommand)
{
    ASSERT_NO_FATAL_FAILURE(run());
    // Success means only that the request was taken; the slaves change state afterwards, which is
    // why the result is polled for.
    ASSERT_EQ(TarnRequestMasterState(master_, kPreop), TARN_S_OK);
    // The analog input refuses PRE-OP: a register init command of INIT to PRE-OP whose
    // validation (the AL status) failed or ran out.
    EXPECT_TRUE(eventually([&] { return entry(kAnalogIn).type == 1; }));
    const Entry refused = entry(kAnalogIn);
    EXPECT_EQ(refused.type, 1);
    EXPECT_TRUE(refused.error == 2 || refused.error == 3) << refused.error;
    EXPECT_EQ(refused.transition, 0x0102);
    const Entry held = variable("ai (TN-AI3004).InfoData.LastInitErrorCmd");
    EXPECT_EQ(held.type, refused.type);
    EXPECT_EQ(held.error, refused.error);
    // The index is compared only with the export's value; no fixed number is expected of it.
    EXPECT_EQ(held.index, refused.index);
    EXPECT_EQ(held.transition, 0x0102);
    for (const std::uint16_t s : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{2}}) {
        EXPECT_EQ(entry(s).type, 0) << s;
    }
}

TEST_F(FailedInitCommand, AnAbortedInitSdoIsRecordedAndClearedAtTheNextStateChange)
{
    ASSERT_NO_FATAL_FAILURE(run());
    ASSERT_EQ(TarnRequestMasterState(master_, kSafeop), TARN_S_OK);
    // The drive's CoE init command of PRE-OP to SAFE-OP: command type 2, the mailbox's code of
    // CoE; the abort is the refusal of its transition.
    EXPECT_TRUE(eventually([&] { return entry(kDrive).type == 2; }));
    const Entry aborted = entry(kDrive);
    EXPECT_EQ(aborted.type, 2);
    EXPECT_EQ(aborted.transition, 0x0204);
    EXPECT_EQ(aborted.error, 5);
    // The variable holds what the export returns.
    const Entry held = variable("drive (TN-SD5001).InfoData.LastInitErrorCmd");
    EXPECT_EQ(held.type, aborted.type);
    EXPECT_EQ(held.error, aborted.error);
    EXPECT_EQ(held.index, aborted.index);
    EXPECT_EQ(held.transition, aborted.transition);
    // The others went on without a failure.
    for (const std::uint16_t s :
         {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{2}, kAnalogIn}) {
        EXPECT_EQ(entry(s).type, 0) << s;
    }
    // Back to INIT: the drive leaves PRE-OP and its entry goes.
    ASSERT_EQ(TarnRequestMasterState(master_, kInit), TARN_S_OK);
    EXPECT_TRUE(eventually([&] {
        const Entry e = entry(kDrive);
        return (e.type | e.error | e.index | e.transition) == 0;
    }));
    // Read once without polling: when the export shows the entry cleared, the variable must
    // already agree.
    const Entry cleared = variable("drive (TN-SD5001).InfoData.LastInitErrorCmd");
    EXPECT_EQ(cleared.type | cleared.error | cleared.index | cleared.transition, 0);
}

TEST_F(FailedInitCommand, ModeTwoClearsTheEntryOnTheWorkExecutor)
{
    ASSERT_NO_FATAL_FAILURE(run());
    ASSERT_EQ(TarnRequestMasterState(master_, kSafeop), TARN_S_OK);
    EXPECT_TRUE(eventually([&] { return entry(kDrive).type == 2; }));
    // The drive stays in PRE-OP, where the master is asked to hold every slave now.
    ASSERT_EQ(TarnRequestMasterState(master_, kPreop), TARN_S_OK);
    std::uint8_t state = 0;
    // Both conditions have to hold before the clearing call. A state change also clears an entry,
    // so without a settled PRE-OP and an entry still present, the zeros seen later would not prove
    // that mode 2 did it.
    EXPECT_TRUE(eventually([&] {
        return TarnGetSlaveState(master_, kDrive, &state) == TARN_S_OK && state == kPreop &&
               entry(kDrive).type == 2;
    }));
    Entry e;
    EXPECT_EQ(
        TarnGetFailedSlaveInitCmd(master_, kDrive, 2, &e.type, &e.index, &e.error, &e.transition),
        TARN_S_OK);
    // Polled because the entry need not be gone yet when the mode 2 call returns.
    EXPECT_TRUE(eventually([&] {
        const Entry now = entry(kDrive);
        return (now.type | now.error | now.index | now.transition) == 0;
    }));
}

TEST(FailedInitCommandPolled, TheExportIsNotThereOnThePolledPlatform)
{
    tarn_test::PolledMaster polled;
    ASSERT_NO_FATAL_FAILURE(polled.start("Polled"));
    Entry e;
    // Slave 0 with mode 0 and four valid pointers succeeds on a configured master in the other
    // tests, so the refusal here comes from the platform and not from the arguments.
    EXPECT_EQ(
        TarnGetFailedSlaveInitCmd(polled.master, 0, 0, &e.type, &e.index, &e.error, &e.transition),
        TARN_E_NOT_IMPLEMENTED);
    ASSERT_NO_FATAL_FAILURE(polled.finish());
}

} // namespace
