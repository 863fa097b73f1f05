// What the master's end-to-end tests over a veth pair share: the pair, each end in a network
// namespace of its own, the calling thread in the master's (whose loopback reaches the resource
// manager), tshark capturing the master's end, and tarn-sim serving a segment description on the
// other. start() answers why the machine cannot (no root, namespaces or tshark): the test is
// skipped then.
#pragma once

#include "pktdrv/tests/inbox.h"
#include "pktdrv/tests/netns.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace wire_test {

class WireCapture {
public:
    // The capture goes into folder (created); empty when everything runs. With both ports, a
    // second veth pair carries the segment's second master port (tarn-sim --secondary), and the
    // capture takes both master ends.
    std::string start(const std::filesystem::path& folder, const std::string& segment_file,
                      bool both_ports = false, const std::vector<std::string>& sim_options = {})
    {
        using namespace tarn::pktdrv::test;
        std::string why_not;
        veth_ = VethPair::create(why_not);
        if (!veth_) {
            return "skipped: " + why_not;
        }
        if (run_command("command -v tshark") != 0) {
            return "skipped: tshark is not installed (tools/setup.sh installs it)";
        }
        if (both_ports && !veth_->add_pair(sim_second_, master_second_, why_not)) {
            return "skipped: no second veth pair: " + why_not;
        }
        EXPECT_EQ(run_command("ip -n " + veth_->master_namespace() + " link set lo up"), 0);
        EXPECT_TRUE(veth_->enter_master(why_not)) << why_not;
        std::filesystem::create_directories(folder);
        capture_ = (folder / "wire.pcapng").string();
        std::vector<std::string> argv = veth_->in_namespace(veth_->master_namespace());
        argv.insert(argv.end(), {"tshark", "-n", "-i", veth_->master_interface()});
        if (both_ports) {
            argv.insert(argv.end(), {"-i", master_second_});
        }
        argv.insert(argv.end(), {"-f", "ether proto 0x88a4", "-w", capture_});
        std::string error;
        EXPECT_TRUE(tshark_.start(argv, error)) << error;
        EXPECT_TRUE(tshark_.wait_for_output("Capture started", kPatience)) << tshark_.output();
        argv = veth_->in_namespace(veth_->sim_namespace());
        argv.push_back(TARN_SIM_PATH);
        if (both_ports) {
            argv.insert(argv.end(), {"--secondary", sim_second_});
        }
        argv.insert(argv.end(), sim_options.begin(), sim_options.end());
        argv.insert(argv.end(), {veth_->sim_interface(), segment_file});
        EXPECT_TRUE(sim_.start(argv, error)) << error;
        EXPECT_TRUE(sim_.wait_for_output("tarn-sim: serving", kPatience)) << sim_.output();
        return "";
    }

    const std::string& master_interface() const { return veth_->master_interface(); }
    // The master's end of a port: 0 the primary, 1 the secondary (with both ports).
    const std::string& master_interface(int port) const
    {
        return port == 0 ? veth_->master_interface() : master_second_;
    }
    const std::string& capture() const { return capture_; }
    // Waits for tarn-sim to print the text (its answers to the control pipe, for instance).
    bool wait_for_sim(const std::string& text)
    {
        return sim_.wait_for_output(text, tarn::pktdrv::test::kPatience);
    }
    const std::string& sim_output() const { return sim_.output(); }

    // Ends the capture once its last frames are in; tshark's exit status.
    int stop_capture() { return tshark_.stop(SIGINT); }
    const std::string& capture_output() const { return tshark_.output(); }

    // Whether tshark flags any frame of the capture as malformed or with an expert warning;
    // those frames as it prints them.
    std::string flagged_frames() const
    {
        std::string flagged;
        EXPECT_EQ(tarn::pktdrv::test::run_command(
                      "tshark -n -r " + capture_ + " -Y '_ws.malformed || _ws.expert' 2>/dev/null",
                      &flagged),
                  0);
        return flagged;
    }

    // After the master has gone.
    void stop()
    {
        if (tshark_.running()) {
            tshark_.stop(SIGKILL);
        }
        if (veth_) {
            veth_->leave();
        }
        if (sim_.running()) {
            sim_.stop(SIGKILL);
        }
        veth_.reset();
    }

private:
    std::unique_ptr<tarn::pktdrv::test::VethPair> veth_;
    tarn::pktdrv::test::ChildProcess sim_;
    tarn::pktdrv::test::ChildProcess tshark_;
    std::string capture_;
    std::string sim_second_;
    std::string master_second_;
};

// A fixture of a master connected to a segment the test describes (one with the hooks
// before_connect(), adapter(), the folder_ and segment_file() of the EEPROM tests' master), put on
// the wire: tarn-sim serves the segment over the veth pair and the master connects to its end.
template <typename Fixture> class OnTheWire : public Fixture {
protected:
    void before_connect() override
    {
        const std::string skip = wire_.start(this->folder_, this->segment_file());
        if (!skip.empty()) {
            GTEST_SKIP() << skip;
        }
    }
    std::string adapter() override { return wire_.master_interface(); }
    void TearDown() override
    {
        Fixture::TearDown();
        wire_.stop();
    }

    WireCapture wire_;
};

} // namespace wire_test
