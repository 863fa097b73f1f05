// Black-box test of the process image's size exports: their answers before the library runs, for
// a handle that names no master, for a master without configuration, and without any out pointer;
// on a connected master, the sizes follow the master's configuration.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

using tarn_test::IniFile;
using tarn_test::library_section;

// Queries the process-image sizes through the 16-bit and the 32-bit export and compares both the
// answers and the out values. One test follows a handle from before TarnVoveInit to after
// TarnFreeMaster; the other loads three configurations in turn into one connected master. The
// resource manager must exist before TarnVoveInit, because the ini file carries its endpoint, and
// TearDown shuts the library down while that server is still alive. Out variables start at 7, a
// value that no case reports as a size, so an untouched one can be told from a written one.
class PiSize : public ::testing::Test {
protected:
    void TearDown() override { TarnVoveDestroy(); }

    // Port 0 leaves the choice of a free port to the system, so the ini file has to take the
    // address from endpoint().
    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
};

TEST_F(PiSize, AnswersWithoutConfigurationWithoutOutAndForOtherHandles)
{
    std::uint16_t in16 = 7;
    std::uint16_t out16 = 7;
    std::uint32_t in32 = 7;
    std::uint32_t out32 = 7;
    EXPECT_EQ(TarnGetProcessImageSize(1, &in16, &out16), TARN_E_BAD_CONTEXT);
    EXPECT_EQ(TarnGetProcessImageSizeEx(1, &in32, &out32), TARN_E_BAD_CONTEXT);

    ini_ = std::make_unique<IniFile>(library_section(resource_manager_.endpoint()));
    ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
    TARN_HANDLE master = 0;
    ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK);

    EXPECT_EQ(TarnGetProcessImageSize(master, &in16, &out16), TARN_E_NOT_CONFIGURED);
    // One null out pointer is accepted, so the answer is about the missing configuration. With
    // both null the pointer error wins, although this master has no configuration either.
    EXPECT_EQ(TarnGetProcessImageSizeEx(master, &in32, nullptr), TARN_E_NOT_CONFIGURED);
    EXPECT_EQ(TarnGetProcessImageSize(master, nullptr, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnGetProcessImageSizeEx(master, nullptr, nullptr), TARN_E_INVALID_POINTER);
    // The refused calls above must leave the out values at their preset 7.
    EXPECT_EQ(in16, 7);
    EXPECT_EQ(in32, 7u);
    EXPECT_EQ(TarnGetProcessImageSizeEx(master + 1, &in32, &out32), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
    EXPECT_EQ(TarnGetProcessImageSizeEx(master, &in32, &out32), TARN_E_BAD_OBJECT);
}

// A load that fails after the image read its sizes leaves the master unconfigured: no sizes. An
// ENI without a process-image section configures the master with sizes of 0.
TEST_F(PiSize, TheSizesFollowTheMastersConfiguration)
{
    namespace fs = std::filesystem;
    // The process id keeps test processes that run at the same time out of each other's folder.
    const fs::path folder =
        fs::path(::testing::TempDir()) / ("tarn_pi_size_" + std::to_string(::getpid()));
    tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, folder);
    ini_ = std::make_unique<IniFile>(
        library_section(resource_manager_.endpoint(), "DefaultFolder=" + folder.string() + "\n"));
    ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
    TARN_HANDLE master = 0;
    ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK);
    const std::string adapter = "sim:" + (folder / "basic.xml").string();
    // Widens char by char, which is right for ASCII paths only.
    const std::u16string wide(adapter.begin(), adapter.end());
    ASSERT_EQ(TarnConnectMaster(master, 0, wide.c_str(), nullptr, 0), TARN_S_OK);

    // The first text lacks its closing EtherCATConfig tag, so the load fails although both sizes
    // were already given; 7 and 7 are the presets, not sizes. It runs first, while the master has
    // never been configured. The last case then has to replace the 0 and 0 of the second with 8
    // and 4.
    const struct {
        const char* what;
        std::string eni;
        TARN_RESULT load;
        TARN_RESULT sizes;
        std::uint32_t inputs;
        std::uint32_t outputs;
    } cases[] = {
        {"a load that fails after the sizes",
         "<EtherCATConfig><Config><Master><Info><Name>Cut</Name></Info></Master><ProcessImage>"
         "<Inputs><ByteSize>8</ByteSize></Inputs><Outputs><ByteSize>4</ByteSize></Outputs>"
         "</ProcessImage></Config>",
         TARN_E_XML_CONTENT, TARN_E_NOT_CONFIGURED, 7, 7},
        {"a configuration without a process image",
         "<EtherCATConfig><Config><Master><Info><Name>NoImage</Name></Info></Master></Config>"
         "</EtherCATConfig>",
         TARN_S_OK, TARN_S_OK, 0, 0},
        {"a configuration with one",
         "<EtherCATConfig><Config><Master><Info><Name>Image</Name></Info></Master><ProcessImage>"
         "<Inputs><ByteSize>8</ByteSize></Inputs><Outputs><ByteSize>4</ByteSize></Outputs>"
         "</ProcessImage></Config></EtherCATConfig>",
         TARN_S_OK, TARN_S_OK, 8, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint32_t identifier = 0;
        EXPECT_EQ(TarnLoadConfigFromString(master, c.eni.data(),
                                           static_cast<std::uint32_t>(c.eni.size()), 1,
                                           &identifier),
                  c.load);
        // Set anew for each case, so that sizes from the previous one cannot pass for an answer.
        std::uint32_t inputs = 7;
        std::uint32_t outputs = 7;
        EXPECT_EQ(TarnGetProcessImageSizeEx(master, &inputs, &outputs), c.sizes);
        EXPECT_EQ(inputs, c.inputs);
        EXPECT_EQ(outputs, c.outputs);
    }
    // The master is connected to a segment file in this folder, so it is freed before the folder
    // is removed.
    EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
    fs::remove_all(folder);
}

} // namespace
