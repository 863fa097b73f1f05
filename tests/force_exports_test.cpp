// Forced variables through the C API, on the simulated segment "basic" with its ENI loaded and the
// slaves in OP: a forced output is what the drive gets on the wire (the simulated slave answers
// its outputs in its inputs) whatever the application writes, a forced input is what the
// application reads whatever the slave sends, a release gives both back; the table in the
// image, the masks, the refusals (each leaving nothing forced behind) and the table written by
// other writers of the outputs area, which count only where the setting lets them.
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
#include <vector>

namespace {

namespace fs = std::filesystem;
using tarn_test::eventually;

// The ENI's places (bits): the drive's 6 output bytes from outputs byte 1 on; its 6 input bytes
// from inputs byte 17 on; the digital inputs' byte at inputs byte 0.
constexpr std::uint32_t kDriveOutputs = 8;
constexpr std::uint32_t kDriveInputs = 136;
constexpr std::uint32_t kDigitalInputs = 0;

class Forcing : public ::testing::Test {
protected:
    void start(const std::string& master_keys = "", bool to_op = true, bool configured = true)
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_force_" + std::to_string(::getpid()));
        const std::string adapter =
            tarn_test::segment_folder(TARN_EXAMPLES_DIR, folder_, "basic.xml");
        fs::create_directories(folder_ / "files");
        ini_ = std::make_unique<tarn_test::IniFile>(
            tarn_test::library_section(resource_manager_.endpoint(),
                                       "DefaultFolder=" + (folder_ / "files").string() + "\n") +
            "[Force]\n" + master_keys);
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMasterEx("Force", &master_), TARN_S_OK);
        const std::u16string wide(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(master_, 0, wide.c_str(), nullptr, 0), TARN_S_OK);
        if (!configured) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(load());
        if (to_op) {
            ASSERT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
            cyclic_ = true;
            ASSERT_EQ(TarnRequestMasterState(master_, 8), TARN_S_OK);
            ASSERT_TRUE(eventually([&] {
                std::uint8_t state = 0;
                return TarnGetMasterState(master_, &state) == TARN_S_OK && state == 8;
            })) << "the master never reached OP";
        }
    }

    void load()
    {
        const std::string eni =
            tarn_test::read_file(fs::path(TARN_EXAMPLES_DIR) / "eni" / "basic.xml");
        std::uint32_t identifier = 0;
        ASSERT_EQ(TarnLoadConfigFromString(master_, eni.data(),
                                           static_cast<std::uint32_t>(eni.size()), 1, &identifier),
                  TARN_S_OK);
    }

    void TearDown() override
    {
        if (cyclic_) {
            TarnStopCyclicOperation(master_);
        }
        if (master_ != 0) {
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
        fs::remove_all(folder_);
    }

    TARN_PI_VARIABLE_INFO_EX info(const std::string& name)
    {
        std::uint32_t id = 0;
        TARN_PI_VARIABLE_INFO_EX record{};
        EXPECT_EQ(TarnMasterPiVariableFind(master_, name.c_str(), &id), TARN_S_OK) << name;
        EXPECT_EQ(TarnMasterPiVariableGetInfoEx(id, &record), TARN_S_OK) << name;
        return record;
    }
    static std::string slot(std::uint32_t n, const char* part)
    {
        return "ForceVariable." + std::to_string(n) + "." + part;
    }

    // A variable's bytes through a process-image request (area 4 inputs, 8 outputs).
    std::vector<std::uint8_t> get(const std::string& name)
    {
        const TARN_PI_VARIABLE_INFO_EX v = info(name);
        const std::uint32_t bytes = (v.bit_size + 7) / 8;
        std::vector<std::uint8_t> data(bytes);
        TARN_HANDLE request = 0;
        const std::uint32_t area = v.direction == 1 ? 4 : 8;
        EXPECT_EQ(TarnPIRequestReadCreate(master_, area, bytes, v.bit_offset / 8, 0, &request),
                  TARN_S_OK);
        std::uint32_t copied = 0;
        EXPECT_EQ(TarnPIRequestGetData(request, data.data(), nullptr, bytes, &copied), TARN_S_OK);
        TarnPIRequestDestroy(request);
        return data;
    }
    std::uint32_t get32(const std::string& name)
    {
        const std::vector<std::uint8_t> data = get(name);
        std::uint32_t value = 0;
        std::memcpy(&value, data.data(), std::min<std::size_t>(4, data.size()));
        return value;
    }
    // Writes an outputs variable through a process-image request of the default priority.
    void put(const std::string& name, const void* data, std::uint32_t bytes)
    {
        const TARN_PI_VARIABLE_INFO_EX v = info(name);
        TARN_HANDLE request = 0;
        ASSERT_EQ(TarnPIRequestWriteCreate(master_, 8, bytes, v.bit_offset / 8, data, nullptr, 0,
                                           &request),
                  TARN_S_OK);
        TarnPIRequestDestroy(request);
    }
    void put32(const std::string& name, std::uint32_t value) { put(name, &value, 4); }

    std::vector<std::uint8_t> inputs(std::uint32_t byte, std::uint16_t length)
    {
        std::vector<std::uint8_t> data(length);
        EXPECT_EQ(TarnGetInputs(master_, static_cast<std::uint16_t>(byte), data.data(), length),
                  TARN_S_OK);
        return data;
    }
    std::vector<std::uint8_t> outputs(std::uint32_t byte, std::uint16_t length)
    {
        std::vector<std::uint8_t> data(length);
        EXPECT_EQ(TarnGetOutputs(master_, static_cast<std::uint16_t>(byte), data.data(), length),
                  TARN_S_OK);
        return data;
    }
    void set_outputs(std::uint32_t byte, std::vector<std::uint8_t> data)
    {
        ASSERT_EQ(TarnSetOutputs(master_, static_cast<std::uint16_t>(byte), data.data(), nullptr,
                                 static_cast<std::uint16_t>(data.size())),
                  TARN_S_OK);
    }
    std::vector<std::uint8_t> mask(bool inputs_area, std::uint32_t length)
    {
        std::vector<std::uint8_t> data(length, 0xEE);
        std::uint32_t copied = length;
        const TARN_RESULT result = inputs_area
                                       ? TarnGetInputsMaskEx(master_, data.data(), &copied)
                                       : TarnGetOutputsMaskEx(master_, data.data(), &copied);
        EXPECT_EQ(result, TARN_S_OK);
        EXPECT_EQ(copied, length);
        return data;
    }
    bool nothing_forced()
    {
        const std::vector<std::uint8_t> in = mask(true, 64);
        const std::vector<std::uint8_t> out = mask(false, 64);
        const auto zero = [](std::uint8_t b) { return b == 0; };
        return std::all_of(in.begin(), in.end(), zero) &&
               std::all_of(out.begin(), out.end(), zero) && get32("ForceVariable.Count") == 0;
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<tarn_test::IniFile> ini_;
    fs::path folder_;
    TARN_HANDLE master_ = 0;
    bool cyclic_ = false;
};

// A forced output wins over the application's writes on the wire, bit by bit; the release gives
// the bits back to the application.
TEST_F(Forcing, AForcedOutputIsWhatTheSlaveGetsUntilItIsReleased)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(set_outputs(kDriveOutputs / 8, {0x00, 0x00}));
    ASSERT_TRUE(eventually([&] {
        return inputs(kDriveInputs / 8, 2) == std::vector<std::uint8_t>{0, 0};
    })) << "the drive does not answer its outputs in its inputs";
    // Bits 4 to 11 of the drive's first output word: 0xA5.
    const std::uint8_t value = 0xA5;
    ASSERT_EQ(TarnForceOutputVariable(master_, kDriveOutputs + 4, &value, 8), TARN_S_OK);
    ASSERT_NO_FATAL_FAILURE(set_outputs(kDriveOutputs / 8, {0xFF, 0xFF}));
    const std::vector<std::uint8_t> expected = {0x5F, 0xFA};
    EXPECT_EQ(outputs(kDriveOutputs / 8, 2), expected);
    EXPECT_TRUE(eventually([&] { return inputs(kDriveInputs / 8, 2) == expected; }))
        << "the slave does not get the forced bits";
    std::vector<std::uint8_t> out_mask = mask(false, 4);
    EXPECT_EQ(out_mask, (std::vector<std::uint8_t>{0x00, 0xF0, 0x0F, 0x00}));

    ASSERT_EQ(TarnUnforceOutputVariable(master_, kDriveOutputs + 4, 8), TARN_S_OK);
    ASSERT_NO_FATAL_FAILURE(set_outputs(kDriveOutputs / 8, {0xFF, 0xFF}));
    EXPECT_TRUE(eventually([&] {
        return inputs(kDriveInputs / 8, 2) == std::vector<std::uint8_t>{0xFF, 0xFF};
    })) << "the release does not give the bits back";
    EXPECT_TRUE(nothing_forced());
}

// A forced input is what the application reads whatever the slave sends; the release gives the
// slave's bits back.
TEST_F(Forcing, AForcedInputIsWhatTheApplicationReadsUntilItIsReleased)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(set_outputs(kDriveOutputs / 8, {0x00, 0x00}));
    ASSERT_TRUE(eventually([&] { return inputs(kDriveInputs / 8, 1)[0] == 0x00; }));
    // Bit 3 of the drive's first input byte, set.
    const std::uint8_t one = 1;
    ASSERT_EQ(TarnForceInputVariable(master_, kDriveInputs + 3, &one, 1), TARN_S_OK);
    EXPECT_TRUE(eventually([&] { return inputs(kDriveInputs / 8, 1)[0] == 0x08; }));
    // The slave now sends 0xF0 there: the forced bit stays, the others follow the slave.
    ASSERT_NO_FATAL_FAILURE(set_outputs(kDriveOutputs / 8, {0xF0}));
    EXPECT_TRUE(eventually([&] { return inputs(kDriveInputs / 8, 1)[0] == 0xF8; }));
    ASSERT_NO_FATAL_FAILURE(set_outputs(kDriveOutputs / 8, {0x00}));
    EXPECT_TRUE(eventually([&] { return inputs(kDriveInputs / 8, 1)[0] == 0x08; }));
    EXPECT_EQ(mask(true, 18)[kDriveInputs / 8], 0x08);

    // The table in the image: slot 0 holds the force, its result is 0.
    EXPECT_EQ(get32("ForceVariable.Count"), 1u);
    EXPECT_EQ(get(slot(0, "PiType"))[0], 4);
    EXPECT_EQ(get32(slot(0, "BitOffset")), kDriveInputs + 3);
    EXPECT_EQ(get32(slot(0, "BitSize")), 1u);
    EXPECT_EQ(get32(slot(0, "Result")), 0u);
    EXPECT_EQ(get32("ForceVariable.InputTrigger"), get32("ForceVariable.OutputTrigger"));

    ASSERT_EQ(TarnUnforceInputVariableEx(master_, kDriveInputs + 3, 1), TARN_S_OK);
    EXPECT_TRUE(eventually([&] { return inputs(kDriveInputs / 8, 1)[0] == 0x00; }));
    EXPECT_TRUE(nothing_forced());
}

// Forcing the same range again keeps one slot and changes its value; unforcing slot 0 of three
// moves the last slot into it.
TEST_F(Forcing, TheTableStaysDense)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::uint8_t a = 0x11, b = 0x22, c = 0x33, d = 0x44;
    ASSERT_EQ(TarnForceInputVariable(master_, kDigitalInputs, &a, 8), TARN_S_OK);
    ASSERT_EQ(TarnForceInputVariable(master_, kDigitalInputs, &b, 8), TARN_S_OK);
    EXPECT_EQ(get32("ForceVariable.Count"), 1u);
    EXPECT_EQ(get(slot(0, "Value"))[0], 0x22);
    EXPECT_TRUE(eventually([&] { return inputs(0, 1)[0] == 0x22; }));
    ASSERT_EQ(TarnForceInputVariable(master_, kDriveInputs, &c, 8), TARN_S_OK);
    ASSERT_EQ(TarnForceInputVariable(master_, kDriveInputs + 8, &d, 8), TARN_S_OK);
    ASSERT_EQ(TarnUnforceInputVariable(master_, kDigitalInputs, 8), TARN_S_OK);
    EXPECT_EQ(get32("ForceVariable.Count"), 2u);
    EXPECT_EQ(get32(slot(0, "BitOffset")), kDriveInputs + 8);
    EXPECT_EQ(get(slot(0, "Value"))[0], 0x44);
    EXPECT_EQ(get32(slot(1, "BitOffset")), kDriveInputs);
    const std::vector<std::uint8_t> in_mask = mask(true, 19);
    EXPECT_EQ(in_mask[0], 0x00);
    EXPECT_EQ(in_mask[17], 0xFF);
    EXPECT_EQ(in_mask[18], 0xFF);
    EXPECT_TRUE(eventually([&] {
        return inputs(kDriveInputs / 8, 2) == std::vector<std::uint8_t>{0x33, 0x44};
    }));
}

// Every refusal answers its code and leaves nothing forced.
TEST_F(Forcing, RefusalsLeaveNothingBehind)
{
    ASSERT_NO_FATAL_FAILURE(start("forcevariable.maxcount=2\n"));
    const std::uint8_t value[17] = {0xFF};
    const struct {
        const char* what;
        bool inputs;
        std::uint32_t offset;
        const void* value;
        std::uint32_t bits;
        TARN_RESULT expected;
    } cases[] = {
        {"no value", true, 0, nullptr, 8, TARN_E_INVALID_ARGUMENTS},
        {"no bits", false, 0, value, 0, TARN_E_INVALID_ARGUMENTS},
        {"bits above the maximum", true, 0, value, 129, TARN_E_BUFFER_LIMIT},
        {"past the inputs", true, 8 * 4096 * 1024 - 4, value, 8, TARN_E_INVALID_ARGUMENTS},
        {"past the outputs", false, 0xFFFFFFF8u, value, 16, TARN_E_INVALID_ARGUMENTS},
    };
    for (const auto& c : cases) {
        const TARN_RESULT result =
            c.inputs ? TarnForceInputVariableEx(master_, c.offset, c.value, c.bits)
                     : TarnForceOutputVariableEx(master_, c.offset, c.value, c.bits);
        EXPECT_EQ(result, c.expected) << c.what;
        EXPECT_TRUE(nothing_forced()) << c.what;
    }
    EXPECT_EQ(TarnUnforceInputVariable(master_, 3, 1), TARN_E_INVALID_ARGUMENTS)
        << "a range that was never forced";
    EXPECT_TRUE(nothing_forced());
    EXPECT_EQ(TarnForceInputVariable(master_, 0, value, 1), TARN_S_OK);
    EXPECT_EQ(TarnUnforceInputVariable(master_, 0, 2), TARN_E_INVALID_ARGUMENTS)
        << "released only as it was forced";

    // Full table: the third distinct range is refused and slot 2 never written.
    EXPECT_EQ(TarnForceInputVariable(master_, 1, value, 1), TARN_S_OK);
    EXPECT_EQ(TarnForceInputVariable(master_, 2, value, 1), TARN_E_NO_MEMORY);
    EXPECT_EQ(get32("ForceVariable.Count"), 2u);
    EXPECT_EQ(mask(true, 1)[0], 0x03);

    // A range that a writer of the force priority holds already: its error, and its slot goes.
    EXPECT_EQ(TarnUnforceInputVariable(master_, 1, 1), TARN_S_OK);
    EXPECT_EQ(TarnForceInputVariable(master_, 0, value, 2), static_cast<TARN_RESULT>(0x850B));
    EXPECT_EQ(get32("ForceVariable.Count"), 1u);
    EXPECT_EQ(mask(true, 1)[0], 0x01);
}

// A new configuration ends every force of the one before.
TEST_F(Forcing, TheNextConfigurationReleasesEveryForce)
{
    ASSERT_NO_FATAL_FAILURE(start("", false));
    const std::uint8_t value = 0x5A;
    ASSERT_EQ(TarnForceOutputVariable(master_, kDriveOutputs, &value, 8), TARN_S_OK);
    ASSERT_NO_FATAL_FAILURE(set_outputs(kDriveOutputs / 8, {0x01}));
    EXPECT_EQ(outputs(kDriveOutputs / 8, 1)[0], 0x5A);
    EXPECT_EQ(mask(false, 2)[1], 0xFF);
    ASSERT_NO_FATAL_FAILURE(load());
    EXPECT_TRUE(nothing_forced());
    ASSERT_NO_FATAL_FAILURE(set_outputs(kDriveOutputs / 8, {0x01}));
    EXPECT_EQ(outputs(kDriveOutputs / 8, 1)[0], 0x01);
    std::uint16_t length = 0;
    EXPECT_EQ(TarnGetOutputsMask(master_, nullptr, &length), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnGetOutputsMask(master_, &length, nullptr), TARN_E_INVALID_ARGUMENTS);
}

// Before a configuration nothing can be forced.
TEST_F(Forcing, NothingIsForcedWithoutAConfiguration)
{
    ASSERT_NO_FATAL_FAILURE(start("", false, false));
    const std::uint8_t value = 0x5A;
    EXPECT_EQ(TarnForceOutputVariable(master_, kDriveOutputs, &value, 8), TARN_E_NOT_CONFIGURED);
    EXPECT_EQ(TarnUnforceOutputVariable(master_, kDriveOutputs, 8), TARN_E_NOT_CONFIGURED);
    std::uint32_t length = 16;
    std::uint8_t buffer[16] = {};
    EXPECT_EQ(TarnGetOutputsMaskEx(master_, buffer, &length), TARN_S_OK);
    EXPECT_EQ(length, 0u);
}

// By default only the force functions change the table: a table written into the image by any
// other writer forces nothing.
TEST_F(Forcing, OtherWritersCannotForceByDefault)
{
    ASSERT_NO_FATAL_FAILURE(start("", false));
    const std::uint8_t pitype = 8;
    put(slot(0, "PiType"), &pitype, 1);
    put32(slot(0, "BitOffset"), kDriveOutputs);
    put32(slot(0, "BitSize"), 8);
    put32(slot(0, "Value"), 0x77);
    put32("ForceVariable.Count", 1);
    put32("ForceVariable.OutputTrigger", 5);
    ASSERT_NO_FATAL_FAILURE(set_outputs(kDriveOutputs / 8, {0x01}));
    EXPECT_EQ(get32("ForceVariable.Count"), 0u);
    EXPECT_EQ(get32("ForceVariable.OutputTrigger"), 0u);
    EXPECT_EQ(outputs(kDriveOutputs / 8, 1)[0], 0x01);
    EXPECT_TRUE(nothing_forced());
}

// With the setting, writers of the outputs area write the table themselves: each slot's result,
// a Count above the maximum applied never, triggers during a pass served with the last table.
class ForcingThroughTheImage : public Forcing {
protected:
    void write_slot(std::uint32_t n, std::uint8_t pitype, std::uint32_t offset, std::uint32_t bits,
                    std::uint32_t value)
    {
        put(slot(n, "PiType"), &pitype, 1);
        put32(slot(n, "BitOffset"), offset);
        put32(slot(n, "BitSize"), bits);
        put32(slot(n, "Value"), value);
    }
    void trigger_and_wait(std::uint32_t trigger)
    {
        put32("ForceVariable.OutputTrigger", trigger);
        ASSERT_TRUE(eventually([&] { return get32("ForceVariable.InputTrigger") == trigger; }))
            << "the pass never answered trigger " << trigger;
    }
};

TEST_F(ForcingThroughTheImage, EachSlotAnswersInItsResult)
{
    ASSERT_NO_FATAL_FAILURE(start("forcevariable.allowimagewriters=1\n", false));
    write_slot(0, 5, kDriveOutputs, 8, 0x11);       // no such area
    write_slot(1, 8, kDriveOutputs + 8, 129, 0x22); // above the maximum bit size
    write_slot(2, 8, kDriveOutputs + 16, 8, 0x33);  // forced
    write_slot(3, 4, kDigitalInputs, 0, 0x44);      // no bits
    put32("ForceVariable.Count", 4);
    ASSERT_NO_FATAL_FAILURE(trigger_and_wait(1));
    EXPECT_EQ(get32(slot(0, "Result")), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(get32(slot(1, "Result")), TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(get32(slot(2, "Result")), 0u);
    EXPECT_EQ(get32(slot(3, "Result")), TARN_E_INVALID_ARGUMENTS);
    const std::vector<std::uint8_t> out_mask = mask(false, 4);
    EXPECT_EQ(out_mask, (std::vector<std::uint8_t>{0, 0, 0, 0xFF}));
    ASSERT_NO_FATAL_FAILURE(set_outputs(kDriveOutputs / 8 + 2, {0x00}));
    EXPECT_EQ(outputs(kDriveOutputs / 8 + 2, 1)[0], 0x33);

    // A Count above the maximum is not applied: the forces of the last pass stay.
    put32("ForceVariable.Count", 41);
    put32("ForceVariable.OutputTrigger", 2);
    put32("ForceVariable.Count", 0);
    ASSERT_NO_FATAL_FAILURE(trigger_and_wait(3));
    EXPECT_TRUE(nothing_forced());
    // Released: the application's next write counts again.
    ASSERT_NO_FATAL_FAILURE(set_outputs(kDriveOutputs / 8 + 2, {0x00}));
    EXPECT_EQ(outputs(kDriveOutputs / 8 + 2, 1)[0], 0x00);
}

TEST_F(ForcingThroughTheImage, TriggersDuringAPassEndWithTheLastTable)
{
    ASSERT_NO_FATAL_FAILURE(start("forcevariable.allowimagewriters=1\n", false));
    put32("ForceVariable.Count", 1);
    for (std::uint32_t trigger = 1; trigger <= 20; ++trigger) {
        write_slot(0, 8, kDriveOutputs, 8, trigger);
        put32("ForceVariable.OutputTrigger", trigger);
    }
    ASSERT_TRUE(eventually([&] { return get32("ForceVariable.InputTrigger") == 20; }));
    EXPECT_EQ(outputs(kDriveOutputs / 8, 1)[0], 20);
    EXPECT_EQ(mask(false, 2)[1], 0xFF);
    // The force functions work on the same table.
    ASSERT_EQ(TarnUnforceOutputVariable(master_, kDriveOutputs, 8), TARN_S_OK);
    EXPECT_TRUE(nothing_forced());
}

} // namespace
