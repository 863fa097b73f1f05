// The network driver's exports through the C API: the adapter list with the simulated segments
// and the Linux interfaces, answers that stay valid while later and concurrent calls come, and the
// driver's availability, each starting the library when it is not started.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string narrow(const char16_t* name)
{
    std::string out;
    for (; *name != 0; ++name) {
        out.push_back(static_cast<char>(*name)); // the names of these tests are ASCII
    }
    return out;
}

std::vector<std::string> names_of(std::uint16_t count, const char16_t* const* names)
{
    std::vector<std::string> out;
    for (std::uint16_t i = 0; i < count; ++i) {
        out.push_back(narrow(names[i]));
    }
    return out;
}

// The Ethernet interfaces of the system, asked of the kernel on our own.
std::set<std::string> ethernet_interfaces()
{
    std::set<std::string> names;
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (probe < 0) {
        return names;
    }
    if (struct if_nameindex* list = if_nameindex()) {
        for (struct if_nameindex* entry = list; entry->if_index != 0; ++entry) {
            ifreq request{};
            std::snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", entry->if_name);
            if (::ioctl(probe, SIOCGIFHWADDR, &request) == 0 &&
                request.ifr_hwaddr.sa_family == ARPHRD_ETHER) {
                names.insert(entry->if_name);
            }
        }
        if_freenameindex(list);
    }
    ::close(probe);
    return names;
}

class NetdrvExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::path(::testing::TempDir()) / ("netdrv_exports_" + std::to_string(::getpid()));
        fs::create_directories(folder_ / "segments");
        ::setenv("TARN_PKTDRV_SIM_DIR", (folder_ / "segments").c_str(), 1);
    }
    void TearDown() override
    {
        TarnVoveDestroy();
        ::unsetenv("TARN_PKTDRV_SIM_DIR");
        ::unsetenv("QOR_TARN_WIN32_MASTER2_INI_FILE");
        fs::remove_all(folder_);
    }
    void start() { ASSERT_EQ(TarnVoveInit(ini_.path()), TARN_S_OK); }

    // A segment file of the given name in the folder the driver lists; its adapter name.
    std::string add_segment(const std::string& file) const
    {
        const fs::path target = folder_ / "segments" / file;
        fs::copy_file(fs::path(TARN_SEGMENTS_DIR) / "basic.xml", target,
                      fs::copy_options::overwrite_existing);
        return "sim:" + target.string();
    }

    tarn::resmgr::Server resource_manager_;
    tarn_test::IniFile ini_{tarn_test::library_section(resource_manager_.endpoint())};
    fs::path folder_;
};

// The explicit-start flag is process-wide and never cleared, so the case that needs an implicit
// start runs first in this file; CTest runs every case in a process of its own anyway.
TEST_F(NetdrvExports, AvailabilityStartsTheLibraryWhenNeeded)
{
    ::setenv("QOR_TARN_WIN32_MASTER2_INI_FILE", ini_.path(), 1);
    std::uint8_t available = 0;
    ASSERT_EQ(TarnDriverIsAvailable(0, &available), TARN_S_OK);
    EXPECT_EQ(available, 1);
    EXPECT_EQ(TarnVoveInit(ini_.path()), TARN_E_ALREADY_INITIALIZED);
    EXPECT_EQ(TarnDriverIsAvailable(7, &available), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnVoveDestroy(), TARN_S_OK);

    std::uint16_t count = 0;
    const char16_t* const* names = nullptr;
    ASSERT_EQ(TarnGetAdapterList(0, &count, &names), TARN_S_OK);
    EXPECT_EQ(TarnVoveInit(ini_.path()), TARN_E_ALREADY_INITIALIZED);
}

TEST_F(NetdrvExports, ListsTheSimulatedSegmentsAndTheEthernetInterfaces)
{
    ::setenv("TARN_PKTDRV_SIM_DIR", TARN_SEGMENTS_DIR, 1);
    start();
    std::uint16_t count = 0;
    const char16_t* const* names = nullptr;
    ASSERT_EQ(TarnGetAdapterList(0, &count, &names), TARN_S_OK);
    const std::vector<std::string> listed = names_of(count, names);

    std::set<std::string> simulated;
    std::set<std::string> interfaces;
    for (const std::string& name : listed) {
        (name.rfind("sim:", 0) == 0 ? simulated : interfaces).insert(name);
    }
    std::set<std::string> expected_simulated;
    for (const fs::directory_entry& file : fs::directory_iterator(TARN_SEGMENTS_DIR)) {
        if (file.path().extension() == ".xml") {
            expected_simulated.insert("sim:" + file.path().string());
        }
    }
    EXPECT_FALSE(expected_simulated.empty());
    EXPECT_EQ(simulated, expected_simulated);
    EXPECT_EQ(interfaces, ethernet_interfaces());
    EXPECT_EQ(listed.size(), simulated.size() + interfaces.size()) << "a name listed twice";
}

TEST_F(NetdrvExports, NullOutputsAreRefused)
{
    start();
    std::uint16_t count = 0;
    const char16_t* const* names = nullptr;
    EXPECT_EQ(TarnGetAdapterList(0, nullptr, &names), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnGetAdapterList(0, &count, nullptr), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnDriverIsAvailable(0, nullptr), TARN_E_INVALID_POINTER);
}

// An answer is the caller's to read for as long as the library runs: a later call whose list
// has changed and grown beyond the first buffer leaves the earlier answer as it was.
TEST_F(NetdrvExports, AnEarlierAnswerStaysValidAfterTheListGrew)
{
    const std::string first_segment = add_segment("first.xml");
    start();
    std::uint16_t first_count = 0;
    const char16_t* const* first = nullptr;
    ASSERT_EQ(TarnGetAdapterList(0, &first_count, &first), TARN_S_OK);
    const std::vector<std::string> first_names = names_of(first_count, first);
    ASSERT_NE(std::find(first_names.begin(), first_names.end(), first_segment), first_names.end());

    // The first segment goes, and enough long names come that the list no longer fits the first
    // 520 bytes: nothing of the first answer is in the second.
    fs::remove(folder_ / "segments" / "first.xml");
    std::vector<std::string> added;
    for (int i = 0; i < 4; ++i) {
        added.push_back(add_segment(std::string(120, static_cast<char>('a' + i)) + ".xml"));
    }
    std::uint16_t second_count = 0;
    const char16_t* const* second = nullptr;
    ASSERT_EQ(TarnGetAdapterList(0, &second_count, &second), TARN_S_OK);
    EXPECT_EQ(second_count, first_count - 1 + added.size());
    const std::vector<std::string> second_names = names_of(second_count, second);
    for (const std::string& name : added) {
        EXPECT_NE(std::find(second_names.begin(), second_names.end(), name), second_names.end())
            << name;
    }
    EXPECT_EQ(names_of(first_count, first), first_names);

    // An unchanged list gives the same answer again rather than a new one each call.
    std::uint16_t third_count = 0;
    const char16_t* const* third = nullptr;
    ASSERT_EQ(TarnGetAdapterList(0, &third_count, &third), TARN_S_OK);
    EXPECT_EQ(third, second);
    EXPECT_EQ(third_count, second_count);
}

// Threads list at once while the list changes under them: every answer holds one of the two
// lists whole, and still does when all of them are done.
TEST_F(NetdrvExports, ConcurrentCallsEachKeepTheirAnswer)
{
    const std::string base = add_segment("base.xml");
    start();
    const std::string extra_file = std::string(200, 'x') + ".xml";
    const std::string extra = "sim:" + (folder_ / "segments" / extra_file).string();

    struct Answer {
        std::uint16_t count;
        const char16_t* const* names;
        std::vector<std::string> seen;
    };
    constexpr int kThreads = 6;
    constexpr int kCalls = 150;
    std::vector<std::vector<Answer>> answers(kThreads);
    std::atomic<bool> failed{false};
    std::atomic<int> running{kThreads};
    std::thread changer([&] {
        while (running.load() > 0) {
            add_segment(extra_file);
            fs::remove(folder_ / "segments" / extra_file);
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                Answer answer{};
                if (TarnGetAdapterList(0, &answer.count, &answer.names) != TARN_S_OK) {
                    failed = true;
                    break;
                }
                answer.seen = names_of(answer.count, answer.names);
                answers[t].push_back(std::move(answer));
            }
            --running;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    changer.join();
    ASSERT_FALSE(failed.load());

    const std::set<std::string> interfaces = ethernet_interfaces();
    for (const std::vector<Answer>& list : answers) {
        for (const Answer& answer : list) {
            std::set<std::string> simulated;
            for (const std::string& name : answer.seen) {
                if (interfaces.count(name) == 0) {
                    simulated.insert(name);
                }
            }
            EXPECT_TRUE(simulated == std::set<std::string>{base} ||
                        simulated == (std::set<std::string>{base, extra}))
                << answer.seen.size() << " names";
            EXPECT_EQ(names_of(answer.count, answer.names), answer.seen);
        }
    }
}

} // namespace
