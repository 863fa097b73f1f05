// Black-box test of the application's access to the process image: a master on the simulated
// basic segment with an ENI whose outputs area is 127 bytes (the master's own variables behind
// it); the test writes only into the data of task 1's LRD (outputs bytes 45 to 59), which no
// module writes.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tarn/tarn_pivars.h"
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
#include <vector>

namespace {

namespace fs = std::filesystem;

// Reads and writes a master's process image through the byte, bit-variable, bracket and shadow
// exports and checks what reaches the image. The fixture connects a master but loads no
// configuration; a test that needs image areas loads one first. The helpers inputs_reach and
// outputs_reach then measure how far those areas extend, and the limits are tested against these
// measured sizes. Open brackets are state kept by the master, so a helper that opens its own
// bracket has to run before a test opens one. The free bytes from this offset on hold the test
// patterns, since no module overwrites them there.
constexpr std::uint16_t kFree = 45; // first byte of outputs that no module writes
// This and the inputs size are the ENI's own sizes. Tests use them as lower bounds, because the
// reachable areas are larger.
constexpr std::uint16_t kOutputsSize = 127;
constexpr std::uint16_t kInputsSize = 123;

class PiAccess : public ::testing::Test {
protected:
    // A fatal failure in here skips the test body but not TearDown, which therefore has to cope
    // with a half-finished setup.
    void SetUp() override
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_piaccess_" + std::to_string(::getpid()));
        const std::string adapter =
            tarn_test::segment_folder(TARN_EXAMPLES_DIR, folder_, "basic.xml");
        fs::create_directories(folder_ / "files");
        ini_ = std::make_unique<tarn_test::IniFile>(tarn_test::library_section(
            resource_manager_.endpoint(), "DefaultFolder=" + (folder_ / "files").string() + "\n"));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("PiAccess", &master_), TARN_S_OK);
        const std::u16string wide(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(master_, 0, wide.c_str(), nullptr, 0), TARN_S_OK);
    }
    void TearDown() override
    {
        // The handle is still 0 when SetUp stopped before a master was made. The master goes
        // first, then the library, and last the folder that both were given paths into.
        if (master_ != 0) {
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }
    // A failing ASSERT leaves only this function, not the test that called it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    void load()
    {
        std::ifstream file(TARN_CYCLIC_ENI);
        std::stringstream text;
        text << file.rdbuf();
        const std::string eni = text.str();
        std::uint32_t identifier = 0;
        ASSERT_EQ(TarnLoadConfigFromString(master_, eni.data(),
                                           static_cast<std::uint32_t>(eni.size()), 1, &identifier),
                  TARN_S_OK);
    }
    // How far the plain accesses reach: the ENI's area and the master's own variables behind
    // it, the size that a bracket gives.
    std::uint16_t inputs_reach()
    {
        std::uint8_t* copy = nullptr;
        std::uint16_t size = 0;
        EXPECT_EQ(TarnStartReadInputs(master_, &copy, &size), TARN_S_OK);
        EXPECT_EQ(TarnDoneReadInputs(master_), TARN_S_OK);
        return size;
    }
    std::uint16_t outputs_reach()
    {
        std::uint8_t* copy = nullptr;
        std::uint16_t size = 0;
        EXPECT_EQ(TarnStartWriteOutputs(master_, &copy, &size), TARN_S_OK);
        // Hands the copy back unchanged, so measuring the size does not alter the outputs.
        EXPECT_EQ(TarnDoneWriteOutputs(master_, copy, size), TARN_S_OK);
        return size;
    }
    std::vector<std::uint8_t> outputs(std::uint16_t offset, std::uint16_t length)
    {
        // The 0xEE filling makes bytes that the call did not copy show up in a comparison, where
        // zeros could pass for data. While a write bracket is open, the result is the bracket's
        // copy and not the image.
        std::vector<std::uint8_t> bytes(length, 0xEE);
        EXPECT_EQ(TarnGetOutputs(master_, offset, bytes.data(), length), TARN_S_OK);
        return bytes;
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<tarn_test::IniFile> ini_;
    fs::path folder_;
    // 0 means that there is no master to free.
    TARN_HANDLE master_ = 0;
};

// Uses no fixture, so the library is never initialised here. The call that takes a master handle
// is refused for that reason, while the calls on the caller's own memory work.
TEST(PiAccessWithoutLibrary, TheImageFunctionsNeedNoLibrary)
{
    std::uint8_t image[4] = {0x00, 0xF0, 0x00, 0x00};
    std::uint8_t value[8] = {};
    EXPECT_EQ(TarnGetInputs(1, 0, value, 1), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(TarnGetData(nullptr, value, 8, 0), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnGetData(image, value, 0, 0), TARN_E_INVALID_ARGUMENTS);
    // Bits 12 to 19 are the high half of byte 1 (0xF) followed by the low half of byte 2 (0x0).
    // The first bit read becomes bit 0 of the result, which gives 0x0F.
    ASSERT_EQ(TarnGetData(image, value, 8, 12), TARN_S_OK);
    EXPECT_EQ(value[0], 0x0F);
    EXPECT_EQ(TarnGetVariableEx(image, value, 0, 0), TARN_E_INVALID_ARGUMENTS);
    // 65 bits would need a ninth byte, and value has eight.
    EXPECT_EQ(TarnGetVariableEx(image, value, 65, 0), TARN_E_INVALID_ARGUMENTS);
    const std::uint8_t five = 5;
    // Bit 17 is bit 1 of byte 2, so the 5 lands there as 5 << 1, which is 0x0A. Reading the same
    // three bits moves them back down to bit 0.
    ASSERT_EQ(TarnSetVariable(image, &five, 3, 17), TARN_S_OK);
    EXPECT_EQ(image[2], 5u << 1);
    std::uint32_t read = 0;
    ASSERT_EQ(TarnGetVariable(image, &read, 3, 17), TARN_S_OK);
    EXPECT_EQ(read, 5u);
}

TEST_F(PiAccess, BeforeALoadTheCopiesAreEmpty)
{
    // Starts as a non-null pointer, so the null found afterwards must have been written by the
    // call. The bracket is opened even though it has nothing to show, and it is closed like any
    // other.
    std::uint8_t* buffer = reinterpret_cast<std::uint8_t*>(1);
    std::uint16_t size = 7;
    ASSERT_EQ(TarnStartReadInputs(master_, &buffer, &size), TARN_S_OK);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(TarnDoneReadInputs(master_), TARN_S_OK);
    EXPECT_EQ(TarnEnableWatchdog(master_, 1, 100), TARN_E_NOT_IMPLEMENTED);
    std::uint8_t enabled = 0;
    EXPECT_EQ(TarnWatchdogIsEnabled(master_, &enabled), TARN_E_NOT_IMPLEMENTED);
}

TEST_F(PiAccess, RangesBeyondTheAreaAreRefusedBeforeAnythingIsCopied)
{
    ASSERT_NO_FATAL_FAILURE(load());
    // The areas reach past the ENI's sizes to the master's own variables behind them.
    const std::uint16_t inputs = inputs_reach();
    const std::uint16_t outputs_size = outputs_reach();
    EXPECT_GT(inputs, kInputsSize);
    EXPECT_GT(outputs_size, kOutputsSize);
    std::vector<std::uint8_t> bytes(inputs + 1u, 0xEE);
    // The whole area is the longest range accepted from offset 0. The same length from offset 1
    // ends one byte too far.
    EXPECT_EQ(TarnGetInputs(master_, 0, bytes.data(), inputs), TARN_S_OK);
    // Filled again because the read before it succeeded; only then does an unchanged first byte
    // show that the refused call copied nothing.
    std::fill(bytes.begin(), bytes.end(), 0xEE);
    EXPECT_EQ(TarnGetInputs(master_, 1, bytes.data(), inputs), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(bytes[0], 0xEE);
    EXPECT_EQ(TarnGetInputs(master_, 0, nullptr, 1), TARN_E_INVALID_POINTER);
    const std::uint8_t one = 1;
    // An offset equal to the size is the first byte outside the area.
    EXPECT_EQ(TarnSetOutputs(master_, outputs_size, &one, nullptr, 1), TARN_E_INVALID_ARGUMENTS);
    // The variable starts at bit 1 of the last byte and ends one bit past the area. With 200
    // bytes, for example, it would cover bits 1593 to 1600, and the last valid bit is 1599.
    EXPECT_EQ(
        TarnSetOutputVariable(master_, 8, static_cast<std::uint16_t>(8 * outputs_size - 7), 1),
        TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnGetInputs(master_ + 1, 0, bytes.data(), 1), TARN_E_BAD_OBJECT);
}

TEST_F(PiAccess, MasksAndBitVariablesChangeOnlyTheirBits)
{
    ASSERT_NO_FATAL_FAILURE(load());
    const std::uint8_t start[2] = {0xA0, 0xA0};
    ASSERT_EQ(TarnSetOutputs(master_, kFree, start, nullptr, 2), TARN_S_OK);
    const std::uint8_t data[2] = {0x5F, 0x5F};
    const std::uint8_t mask[2] = {0x0F, 0x0F};
    // Mask bits that are 1 take the new data and the others keep the old: 0xA0 & 0xF0 gives 0xA0,
    // 0x5F & 0x0F gives 0x0F, together 0xAF.
    ASSERT_EQ(TarnSetOutputs(master_, kFree, data, mask, 2), TARN_S_OK);
    EXPECT_EQ(outputs(kFree, 2), (std::vector<std::uint8_t>{0xAF, 0xAF}));
    // Bit 13 counted from the free byte is bit 5 of the second byte. Clearing 0x20 in 0xAF leaves
    // 0x8F, and the first byte stays as it was.
    ASSERT_EQ(TarnSetOutputVariable(master_, 1, 8 * kFree + 13, 0), TARN_S_OK);
    EXPECT_EQ(outputs(kFree, 2), (std::vector<std::uint8_t>{0xAF, 0x8F}));
    std::uint8_t bit = 0;
    ASSERT_EQ(TarnGetOutputVariable(master_, 1, 8 * kFree + 7, &bit), TARN_S_OK);
    EXPECT_EQ(bit, 1u);
    // A module's writer keeps its bits: the frame header of task 1 is the update's.
    const std::uint8_t zeros[2] = {};
    // The call answers OK even though the zeros do not show when the bytes are read back.
    ASSERT_EQ(TarnSetOutputs(master_, 12, zeros, nullptr, 2), TARN_S_OK);
    EXPECT_EQ(outputs(12, 2), (std::vector<std::uint8_t>{0x88, 0xA4}));
}

TEST_F(PiAccess, OnlyTheOutermostBracketTransfers)
{
    ASSERT_NO_FATAL_FAILURE(load());
    const std::uint16_t inputs = inputs_reach();
    // Measured before the test opens a bracket of its own, since a helper's Start and Done inside
    // one would be merely nested.
    const std::uint16_t outputs_size_reached = outputs_reach();
    std::uint8_t* first = nullptr;
    std::uint8_t* second = nullptr;
    std::uint16_t size = 0;
    ASSERT_EQ(TarnStartReadInputs(master_, &first, &size), TARN_S_OK);
    EXPECT_EQ(size, inputs);
    ASSERT_EQ(TarnStartReadInputs(master_, &second, &size), TARN_S_OK);
    EXPECT_EQ(first, second);
    // Two Starts are followed by three Dones: the surplus one is answered with OK as well.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(TarnDoneReadInputs(master_), TARN_S_OK);
    }

    // A write bracket opened without a buffer still needs its Done, which writes the data given.
    std::uint16_t outputs_size = 0;
    // Counts as the outer bracket although no buffer is asked for. The next Start is therefore
    // nested, and its Done must not transfer anything.
    ASSERT_EQ(TarnStartWriteOutputs(master_, nullptr, &outputs_size), TARN_S_OK);
    EXPECT_EQ(outputs_size, outputs_size_reached);
    std::uint8_t* copy = nullptr;
    ASSERT_EQ(TarnStartWriteOutputs(master_, &copy, &size), TARN_S_OK);
    ASSERT_NE(copy, nullptr);
    copy[kFree] = 0x11;
    EXPECT_EQ(TarnDoneWriteOutputs(master_, copy, size), TARN_S_OK);
    // Inside the bracket TarnGetOutputs reads the copy being written; the shadow is the image.
    EXPECT_EQ(outputs(kFree, 1)[0], 0x11);
    std::uint8_t* image = nullptr;
    std::uint16_t image_size = 0;
    ASSERT_EQ(TarnGetOutputsShadow(master_, &image, &image_size), TARN_S_OK);
    EXPECT_EQ(image[kFree], 0x00) << "the inner Done writes nothing";
    std::vector<std::uint8_t> mine(copy, copy + size);
    mine[kFree] = 0x22;
    // The outer Done takes the bytes from the buffer it is given: the bracket's copy still holds
    // 0x11, but 0x22 from the test's own vector arrives.
    EXPECT_EQ(TarnDoneWriteOutputs(master_, mine.data(), size), TARN_S_OK);
    EXPECT_EQ(outputs(kFree, 1)[0], 0x22);
    EXPECT_EQ(TarnDoneWriteOutputs(master_, mine.data(), size), TARN_S_OK) << "none open";
    // The null pointer is refused even though no bracket is open.
    EXPECT_EQ(TarnDoneWriteOutputs(master_, nullptr, size), TARN_E_INVALID_POINTER);

    // The shadows and the Ex forms are copies of their own, fresh at every call.
    std::uint8_t* shadow = nullptr;
    ASSERT_EQ(TarnGetOutputsShadow(master_, &shadow, &size), TARN_S_OK);
    EXPECT_EQ(shadow[kFree], 0x22);
    std::uint8_t* ex = nullptr;
    // The buffer must differ from the shadow just fetched; otherwise writing 0x33 into it would
    // change that shadow too.
    ASSERT_EQ(TarnStartWriteOutputsEx(master_, &ex, &size), TARN_S_OK);
    ASSERT_NE(ex, shadow);
    ex[kFree] = 0x33;
    ASSERT_EQ(TarnDoneWriteOutputsEx(master_, ex, size), TARN_S_OK);
    EXPECT_EQ(outputs(kFree, 1)[0], 0x33);
    std::uint32_t dw = 0;
    // The 32-bit form has to report the same extent as the bracket's 16-bit size.
    ASSERT_EQ(TarnGetOutputsShadowDw(master_, &shadow, &dw), TARN_S_OK);
    EXPECT_EQ(dw, outputs_size_reached);
    EXPECT_EQ(shadow[kFree], 0x33);
}

} // namespace

namespace {

// Every variable that the master lists lies where the plain accesses reach it: also what the
// master publishes itself (the slaves', the transition's and the segment scanner's variables),
// which it places behind the ENI's areas of 1,024 bytes each. The static part of the image (near
// 1 MiB, beyond every 16-bit offset) is not among them.
constexpr std::uint32_t kStaticPart = 0x10000;

// Walks the master's variable list, turns each bit range into the bytes it touches and reads them
// with the plain calls. On the way it notes one state and one lock variable, which are read as
// variables at the end.
TEST_F(PiAccess, EveryListedVariableIsReachedByThePlainAccesses)
{
    ASSERT_EQ(TarnLoadConfigFromFileA(
                  master_, (fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml").string().c_str()),
              TARN_S_OK);
    std::uint32_t count = 0;
    // A null list asks for the count alone; the second call fills a vector of that length.
    ASSERT_EQ(TarnMasterPiVariableList(master_, nullptr, &count, 0), TARN_S_OK);
    ASSERT_GT(count, 0u);
    std::vector<std::uint32_t> ids(count);
    ASSERT_EQ(TarnMasterPiVariableList(master_, ids.data(), &count, 0), TARN_S_OK);
    std::uint16_t inputs = 0;
    std::uint16_t outputs = 0;
    ASSERT_EQ(TarnGetProcessImageSize(master_, &inputs, &outputs), TARN_S_OK);
    EXPECT_EQ(inputs, 1024u) << "the ENI's size is the size the master tells";
    int published = 0;
    std::uint32_t state_offset = 0;
    std::uint32_t lock_offset = 0;
    for (std::uint32_t n = 0; n < count; ++n) {
        TARN_PI_VARIABLE_INFO_EX info{};
        ASSERT_EQ(TarnMasterPiVariableGetInfoEx(ids[n], &info), TARN_S_OK);
        char name[256] = {};
        std::uint32_t length = sizeof(name);
        ASSERT_EQ(TarnMasterPiVariableGetName(ids[n], name, &length), TARN_S_OK);
        const std::string text(name);
        // Refers to text, so it is valid only within this pass of the loop.
        const auto ends_with = [&text](const std::string& suffix) {
            return text.size() >= suffix.size() &&
                   text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
        };
        // An offset of 0 stands for not found yet, so the first match is kept. The check after the
        // loop relies on this too.
        if (ends_with(".InfoData.State") && state_offset == 0) {
            state_offset = info.bit_offset;
        }
        if (ends_with(".InfoData.SlaveLockStatus") && lock_offset == 0) {
            lock_offset = info.bit_offset;
        }
        const std::uint32_t first = info.bit_offset / 8;
        // Counts the bytes touched, including partly used ones. For 4 bits at bit 13, first is 1
        // and (5 + 4 + 7) / 8 gives 2, as bits 13 to 16 lie in bytes 1 and 2.
        const std::uint32_t bytes = (info.bit_offset % 8 + info.bit_size + 7) / 8;
        if (first >= kStaticPart) {
            continue; // the master's static part, read through its own exports
        }
        // Counts variables that end beyond the ENI's 1,024 bytes. Without at least one, the loop
        // would have shown nothing about the master's own variables.
        published += first + bytes > 1024u ? 1 : 0;
        // Must hold before the casts below, which would otherwise cut the offset or the length to
        // 16 bits and read some other place.
        ASSERT_LE(first + bytes, 0xFFFFu) << text;
        // Keeps at least one byte, so that data() points at real storage even for a variable of no
        // size.
        std::vector<std::uint8_t> data(bytes != 0 ? bytes : 1);
        const auto at = static_cast<std::uint16_t>(first);
        const auto size = static_cast<std::uint16_t>(bytes);
        EXPECT_EQ(info.direction == 1 ? TarnGetInputs(master_, at, data.data(), size)
                                      : TarnGetOutputs(master_, at, data.data(), size),
                  TARN_S_OK)
            << text << " at bit " << info.bit_offset;
    }
    EXPECT_GT(published, 0) << "the master's own variables lie behind the ENI's areas";
    ASSERT_NE(state_offset, 0u);
    ASSERT_NE(lock_offset, 0u);
    std::uint16_t state = 0xEEEE;
    // The variable calls take a 16-bit offset in bits, which ends within byte 8191, so they reach
    // less far than the byte calls in the loop. Only the answer is checked here, not the state
    // itself.
    EXPECT_EQ(TarnGetInputVariable(master_, 16, static_cast<std::uint16_t>(state_offset), &state),
              TARN_S_OK);
    // The preset is not 0, so the 0 expected below must come from the image.
    std::uint32_t lock = 0xEEEEEEEE;
    EXPECT_EQ(TarnGetInputVariable(master_, 32, static_cast<std::uint16_t>(lock_offset), &lock),
              TARN_S_OK);
    EXPECT_EQ(lock, 0u) << "no slave is locked";
}

} // namespace
