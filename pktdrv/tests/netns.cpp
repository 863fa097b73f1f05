/*
 * Runs child processes with their output captured, and uses them to build pairs of network
 * namespaces joined by veth links. A ChildProcess holds a process id until it is reaped and a pipe
 * end until end of file; both waiting functions read that pipe through read_some. run_command
 * wraps one shell command in such a child, and VethPair does its setup and removal through it. A
 * thread that calls enter_master must itself call leave, since setns moves only the calling
 * thread.
 */
#include "pktdrv/tests/netns.h"

#include "base/deadline.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarn::pktdrv::test {

ChildProcess::~ChildProcess()
{
    if (pid_ > 0) {
        stop(SIGKILL, std::chrono::seconds(5));
    }
    if (out_fd_ >= 0) {
        ::close(out_fd_);
    }
}

// True means only that the fork worked. The parent closes its write end of the pipe, as end of
// file could never arrive while it held one.
bool ChildProcess::start(const std::vector<std::string>& argv, std::string& error)
{
    int pipe_fds[2];
    // Close-on-exec keeps these descriptors out of other programs started meanwhile; the dup2
    // copies on stdout and stderr do not carry the flag and survive exec.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // The pointers borrow from argv and are collected before the fork, so the child has nothing to
    // allocate before exec.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return false;
    }
    if (pid == 0) {
        // A test that dies must not leave a server running in a namespace nobody can see.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::dup2(pipe_fds[1], STDERR_FILENO);
        ::execvp(args[0], args.data());
        // stderr is already the pipe here, so a failed exec shows up in the captured output, with
        // exit status 127.
        std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    pid_ = pid;
    out_fd_ = pipe_fds[0];
    return true;
}

// Returns false only when the pipe is at its end or closed; a time-out counts as true, so callers
// need their own deadline or must wait for end of file.
bool ChildProcess::read_some(int timeout_ms)
{
    if (out_fd_ < 0) {
        return false;
    }
    pollfd wait_for{out_fd_, POLLIN, 0};
    if (::poll(&wait_for, 1, timeout_ms) <= 0) {
        return true; // nothing yet
    }
    char chunk[4096];
    const ssize_t got = ::read(out_fd_, chunk, sizeof(chunk));
    if (got <= 0) {
        ::close(out_fd_);
        out_fd_ = -1;
        return false;
    }
    output_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

// scanned_ moves past each match, so repeated calls find successive occurrences: with
// "ready\nready\n" captured, the first call for "ready" leaves it at 5 and the second at 11.
// Without a match it stays put.
bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout)
{
    const base::Deadline deadline(timeout);
    for (;;) {
        if (output_.find(text, scanned_) != std::string::npos) {
            scanned_ = output_.find(text, scanned_) + text.size();
            return true;
        }
        const std::uint64_t left = deadline.remaining_ms();
        if (left == 0 || !read_some(static_cast<int>(std::min<std::uint64_t>(left, 100)))) {
            return output_.find(text, scanned_) != std::string::npos;
        }
    }
}

// Polls for the exit and reads output in between, because a child blocked on a full pipe would
// never exit. Gives the exit status, or -1 if a signal ended the child or the time ran out.
int ChildProcess::reap(std::chrono::milliseconds timeout)
{
    const base::Deadline deadline(timeout);
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // The kernel may reuse the id once the child is reaped, so it is forgotten at once and
            // no later stop can signal a stranger.
            pid_ = -1;
            while (read_some(50)) {
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // SIGKILL cannot be caught, so the blocking waitpid that follows collects the child and
        // leaves no zombie.
        if (deadline.passed()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        read_some(20);
    }
}

int ChildProcess::stop(int signal_number, std::chrono::milliseconds timeout)
{
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, signal_number);
    return reap(timeout);
}

int ChildProcess::wait(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0) {
        return -1;
    }
    return reap(timeout);
}

// The command passes through a shell, so && and redirections work. Returns -1 if the child cannot
// start, dies by a signal or runs beyond 60 seconds.
int run_command(const std::string& command, std::string* output)
{
    ChildProcess child;
    std::string error;
    if (!child.start({"/bin/sh", "-c", command}, error)) {
        if (output != nullptr) {
            *output = error;
        }
        return -1;
    }
    const int status = child.wait(std::chrono::seconds(60));
    if (output != nullptr) {
        *output = child.output();
    }
    return status;
}

namespace {

constexpr const char* kNamespacePrefix = "tarn-e2e-";

} // namespace

void sweep_stale_namespaces(const std::string& prefix)
{
    DIR* directory = ::opendir("/var/run/netns");
    if (directory == nullptr) {
        return;
    }
    // Names are gathered first and deleted after the directory is closed, so the listing does not
    // change under readdir.
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        // strtol stops at the dash, so "tarn-e2e-1234-0-s" yields 1234. Signal 0 only probes:
        // ESRCH means the process is gone, while a live one owned by another user gives EPERM and
        // keeps its namespace.
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            stale.push_back(name);
        }
    }
    ::closedir(directory);
    for (const std::string& name : stale) {
        run_command("ip netns del " + name + " 2>/dev/null");
    }
}

std::unique_ptr<VethPair> VethPair::create(std::string& why_not)
{
    if (::geteuid() != 0) {
        why_not = "network namespaces need root (the test runs as uid " +
                  std::to_string(::geteuid()) + ")";
        return nullptr;
    }
    if (run_command("command -v ip") != 0) {
        why_not = "the ip tool (iproute2) is not installed";
        return nullptr;
    }
    sweep_stale_namespaces(kNamespacePrefix);
    static int serial = 0;
    // The process id must come right after the prefix, where the sweep reads it; the serial
    // separates pairs within one process.
    const std::string id = std::to_string(::getpid()) + "-" + std::to_string(serial++);
    std::unique_ptr<VethPair> pair(new VethPair());
    pair->sim_ns_ = kNamespacePrefix + id + "-s";
    pair->master_ns_ = kNamespacePrefix + id + "-m";
    // Interface names have at most 15 characters.
    const std::string short_id = std::to_string(::getpid() % 100000) + std::to_string(serial % 10);
    // At most 3 + 5 + 1 = 9 characters, which leaves add_pair room for its suffix: process 1234567
    // gets "tse345671" for its first pair, then "tse345671b1".
    pair->sim_if_ = "tse" + short_id;
    pair->master_if_ = "tme" + short_id;
    std::string output;
    if (run_command("ip netns add " + pair->sim_ns_ + " && ip netns add " + pair->master_ns_,
                    &output) != 0) {
        why_not = "cannot make network namespaces here: " + output;
        return nullptr; // the destructor removes what was made
    }
    if (!pair->link_pair(pair->sim_if_, pair->master_if_, why_not)) {
        return nullptr; // the destructor removes what was made
    }
    return pair;
}

bool VethPair::link_pair(const std::string& sim_interface, const std::string& master_interface,
                         std::string& why_not)
{
    std::string output;
    // Both ends are created directly inside their namespaces, and set -e makes any failing step
    // fail the whole command.
    const std::string setup = "set -e; ip link add " + sim_interface + " netns " + sim_ns_ +
                              " type veth peer name " + master_interface + " netns " + master_ns_ +
                              "; ip -n " + sim_ns_ + " link set " + sim_interface + " up; ip -n " +
                              master_ns_ + " link set " + master_interface + " up";
    if (run_command(setup, &output) != 0) {
        why_not = "cannot make network namespaces with a veth pair here: " + output;
        return false;
    }
    // The kernel reports the carrier (IFF_RUNNING) a little later than the link is set up.
    const std::string carrier = "for i in $(seq 100); do ip -n " + master_ns_ + " link show " +
                                master_interface +
                                " | grep -q LOWER_UP && exit 0; sleep 0.05; done; exit 1";
    // One hundred tries with 0.05 s of sleep make the 5 s of the message; LOWER_UP is looked for
    // on the master end.
    if (run_command(carrier, &output) != 0) {
        why_not = "the veth pair got no carrier within 5 s";
        return false;
    }
    return true;
}

bool VethPair::add_pair(std::string& sim_interface, std::string& master_interface,
                        std::string& error)
{
    // Counts up even if linking then fails, so a name is not tried twice.
    ++extra_pairs_;
    sim_interface = sim_if_ + "b" + std::to_string(extra_pairs_);
    master_interface = master_if_ + "b" + std::to_string(extra_pairs_);
    return link_pair(sim_interface, master_interface, error);
}

VethPair::~VethPair()
{
    // Going home comes first, because a namespace lives on while a thread is still in it.
    leave();
    // Deleting a namespace deletes the veth end in it, and with it the pair.
    if (!sim_ns_.empty()) {
        run_command("ip netns del " + sim_ns_ + " 2>/dev/null");
    }
    if (!master_ns_.empty()) {
        run_command("ip netns del " + master_ns_ + " 2>/dev/null");
    }
}

bool VethPair::enter_master(std::string& error)
{
    // Saved only on the first entry; a second call would otherwise record the master namespace as
    // home. The thread-self path matters because threads of one process can be in different
    // namespaces.
    if (home_fd_ < 0) {
        home_fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_fd_ < 0) {
            error = std::string("open own namespace: ") + std::strerror(errno);
            return false;
        }
    }
    const std::string path = "/var/run/netns/" + master_ns_;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "open " + path + ": " + std::strerror(errno);
        return false;
    }
    const int rc = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (rc != 0) {
        error = std::string("setns: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void VethPair::leave()
{
    if (home_fd_ >= 0) {
        (void)::setns(home_fd_, CLONE_NEWNET);
        ::close(home_fd_);
        home_fd_ = -1;
    }
}

// Gives only the front of an argument list; the caller appends the program and its arguments
// before starting it.
std::vector<std::string> VethPair::in_namespace(const std::string& ns) const
{
    return {"ip", "netns", "exec", ns};
}

} // namespace tarn::pktdrv::test
