// Network namespaces with a veth pair between them, and child processes, for the end-to-end tests
// and the veth benchmark. Everything made here is removed again by the destructors; namespaces
// left behind by a test process that died are swept the next time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tarn::pktdrv::test {

// Runs a program with its standard output and error captured.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool start(const std::vector<std::string>& argv, std::string& error);
    // Reads output (both streams) until a line contains `text`; false on time-out or exit.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
    // Sends the signal and waits for the exit; returns the exit status (-1 when killed by a
    // signal or not started). The output is complete afterwards.
    int stop(int signal_number, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the process to end by itself.
    int wait(std::chrono::milliseconds timeout);
    const std::string& output() const { return output_; }
    bool running() const { return pid_ > 0; }

private:
    bool read_some(int timeout_ms);
    int reap(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string output_;
    std::size_t scanned_ = 0;
};

// Runs a command line through /bin/sh; returns its exit status and puts its output in `output`.
int run_command(const std::string& command, std::string* output = nullptr);

// Deletes the namespaces named prefix<pid>... whose process is gone; those of live processes, and
// every other name, stay.
void sweep_stale_namespaces(const std::string& prefix);

class VethPair {
public:
    // Two fresh namespaces, one end of a veth pair in each, both up. Null with the reason when
    // this machine does not allow it (not root, no ip, no namespaces).
    static std::unique_ptr<VethPair> create(std::string& why_not);
    ~VethPair();
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    const std::string& sim_namespace() const { return sim_ns_; }
    const std::string& master_namespace() const { return master_ns_; }
    const std::string& sim_interface() const { return sim_if_; }
    const std::string& master_interface() const { return master_if_; }

    // One more veth pair between the same two namespaces (a second master port), both ends up
    // with carrier; false with the reason when it cannot be made.
    bool add_pair(std::string& sim_interface, std::string& master_interface, std::string& error);

    // Moves the calling thread into the master's namespace until leave() (or destruction).
    bool enter_master(std::string& error);
    void leave();

    // The argv prefix that runs a program inside a namespace.
    std::vector<std::string> in_namespace(const std::string& ns) const;

private:
    VethPair() = default;
    bool link_pair(const std::string& sim_interface, const std::string& master_interface,
                   std::string& why_not);
    std::string sim_ns_, master_ns_, sim_if_, master_if_;
    int extra_pairs_ = 0;
    int home_fd_ = -1; // the thread's namespace before enter_master
};

} // namespace tarn::pktdrv::test
