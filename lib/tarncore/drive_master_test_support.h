// A master of the whole library on the example segment in a test folder of its own, with the
// drive's description and configuration edited by the test (protocols, mailbox sizes), brought
// to PRE-OP by the master's own state machine; stopped and freed again when the test ends.
#pragma once

#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace tarn_test {

inline constexpr std::uint16_t kDriveIndex = 4;
inline constexpr std::uint16_t kDriveStation = 1005;

// Replaces the first place of from at or after start.
inline void replace_once(std::string& text, const std::string& from, const std::string& to,
                         std::size_t start = 0)
{
    const std::size_t at = text.find(from, start);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

class DriveMaster {
public:
    // edit_esi gets the drive's ESI file (tarn-servo.xml), edit_eni the example ENI and the
    // place where the drive's mailbox element starts; ini holds the master's section lines.
    DriveMaster(const std::string& name, const std::function<void(std::string&)>& edit_esi,
                const std::function<void(std::string&, std::size_t)>& edit_eni,
                const std::string& ini)
    {
        namespace fs = std::filesystem;
        folder_ =
            fs::path(::testing::TempDir()) /
            ("tarn_" + name + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        const fs::path examples(TARN_EXAMPLES_DIR);
        example_segment_folder(examples, folder_);
        std::string esi = read_file(folder_ / "tarn-servo.xml");
        edit_esi(esi);
        std::ofstream(folder_ / "tarn-servo.xml") << esi;
        std::string eni = read_file(examples / "eni" / "basic.xml");
        const std::size_t drive = eni.find("<Name><![CDATA[drive (TN-SD5001)]]></Name>");
        EXPECT_NE(drive, std::string::npos);
        const std::size_t mailbox = eni.find("<Mailbox DataLinkLayer=\"true\">", drive);
        EXPECT_NE(mailbox, std::string::npos);
        edit_eni(eni, mailbox);
        std::ofstream(folder_ / "basic.eni.xml") << eni;
        ini_ = std::make_unique<IniFile>(
            library_section(resource_manager_.endpoint(), "[" + name + "]\n" + ini));
        EXPECT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        EXPECT_EQ(TarnCreateMasterEx(name.c_str(), &master_), TARN_S_OK);
        const std::string adapter = "sim:" + (folder_ / "basic.xml").string();
        const std::u16string adapter16(adapter.begin(), adapter.end());
        EXPECT_EQ(TarnConnectMaster(master_, 0, adapter16.c_str(), nullptr, 0), TARN_S_OK);
        EXPECT_EQ(TarnLoadConfigFromFileA(master_, (folder_ / "basic.eni.xml").string().c_str()),
                  TARN_S_OK);
        EXPECT_EQ(TarnStartCyclicOperation(master_, 1000, 0, 0), TARN_S_OK);
        EXPECT_TRUE(to_state(2));
    }
    ~DriveMaster()
    {
        if (master_ != 0) {
            TarnStopCyclicOperation(master_);
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
        std::filesystem::remove_all(folder_);
    }
    DriveMaster(const DriveMaster&) = delete;
    DriveMaster& operator=(const DriveMaster&) = delete;

    bool to_state(std::uint8_t wanted)
    {
        if (TarnRequestMasterState(master_, wanted) != TARN_S_OK) {
            return false;
        }
        std::uint8_t state = 0;
        return eventually([&] {
            return TarnGetSlaveState(master_, kDriveIndex, &state) == TARN_S_OK && state == wanted;
        });
    }
    TARN_HANDLE handle() const { return master_; }

private:
    static inline int counter_ = 0;
    std::filesystem::path folder_;
    tarn::resmgr::Server resource_manager_;
    std::unique_ptr<IniFile> ini_;
    TARN_HANDLE master_ = 0;
};

} // namespace tarn_test
