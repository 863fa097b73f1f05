// What the master's end-to-end tests of a segment that changes while cyclic operation runs share:
// the same test in-process (a simulated adapter, changed through its control calls) and over veth
// pairs to tarn-sim (changed through its control pipe; skipped without root, namespaces or
// tshark), the example files read whole, and the wait for a condition.
#pragma once

#include "lib/tarncore/topology_test_support.h"
#include "lib/tarncore/wire_e2e_test_support.h"
#include "pktdrv/pktdrv.h"
#include "tarn/tarn_pivars.h"
#include "tarn/tarn_states.h"
#include "transport/netdrv/netdrv_services.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace segment_e2e {

enum class Medium { kInProcess, kVeth };

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until done() holds, at most 30 s (the way to OP runs many transitions).
template <typename Done> bool eventually(Done done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline std::string medium_name(const ::testing::TestParamInfo<Medium>& medium)
{
    return medium.param == Medium::kVeth ? "Veth" : "InProcess";
}

// A TopologyMaster on either medium; with both_ports() the segment's second master port too.
class SegmentOnEitherMedium : public topo_test::TopologyMaster,
                              public ::testing::WithParamInterface<Medium> {
protected:
    virtual bool both_ports() const { return false; }

    void before_connect() override
    {
        if (GetParam() == Medium::kVeth) {
            const std::string skip = wire_.start(folder_, segment_file(), both_ports(),
                                                 {"--quiet", "--control", pipe()});
            if (!skip.empty()) {
                GTEST_SKIP() << skip;
            }
        }
    }
    std::string adapter(int port) override
    {
        return GetParam() == Medium::kVeth ? wire_.master_interface(port)
                                           : TopologyMaster::adapter(port);
    }
    void TearDown() override
    {
        if (GetParam() == Medium::kVeth && !IsSkipped() && work_env_ != nullptr) {
            EXPECT_EQ(wire_.stop_capture(), 0) << wire_.capture_output();
        }
        TopologyMaster::TearDown();
        wire_.stop();
    }

    std::string pipe() const { return (folder_ / "control").string(); }

    // Changes the segment: over veth the control line to tarn-sim, which answers with the reply;
    // in-process the control call with its words on the primary adapter.
    void change(const std::string& line, const std::string& reply, std::uint32_t code,
                const std::vector<std::uint32_t>& words)
    {
        if (GetParam() == Medium::kVeth) {
            std::ofstream(pipe()) << line << "\n";
            EXPECT_TRUE(wire_.wait_for_sim(reply)) << wire_.sim_output();
            return;
        }
        const std::string name = adapter(0);
        std::uint32_t handle = 0;
        ASSERT_EQ(service_call(master_env(), SVC_NETDRV_FIND_ADAPTER, name.c_str(), &handle),
                  TARN_S_OK);
        TARN_RESULT result = TARN_E_GENERAL;
        ASSERT_EQ(master_.rt([&](TARN_ENV* rt) {
            std::uint32_t size = 0;
            result = service_call(rt, SVC_NETDRV_CONTROL6, handle, code,
                                  static_cast<const void*>(words.data()),
                                  static_cast<std::uint32_t>(words.size() * sizeof(std::uint32_t)),
                                  static_cast<void*>(nullptr), &size);
        }),
                  TARN_S_OK);
        ASSERT_EQ(result, TARN_S_OK) << line;
    }

    // The bit offset of the ENI's variable; the state of the configured slave.
    std::uint16_t offset_of(const char* name)
    {
        TARN_PI_VARIABLE_INFO info{};
        EXPECT_EQ(TarnMasterPiGetVariable(handle(), name, &info), TARN_S_OK) << name;
        return info.bit_offset;
    }
    std::uint8_t slave_state(std::uint16_t index)
    {
        std::uint8_t state = 0;
        EXPECT_EQ(TarnGetSlaveState(handle(), index, &state), TARN_S_OK);
        return state;
    }

    wire_test::WireCapture wire_;
};

} // namespace segment_e2e
