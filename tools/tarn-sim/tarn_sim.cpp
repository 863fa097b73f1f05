// tarn-sim: serves a simulated EtherCAT segment on a Linux network interface. EtherCAT frames that
// arrive on the interface pass through the segment and the answers go back out of the same
// interface, as if the slaves were plugged in there. Runs until SIGINT or SIGTERM.
//
//   tarn-sim [--quiet] [--esi folder]... [--control pipe] [--tap interface]...
//            [--secondary interface] <interface> <segment-description-file>
//
// With --secondary the segment's second master port (the ring's return port, the second line, or
// the last slave's free port) is served on that interface: frames go round a closed ring from one
// interface to the other, and a link break returns each side's frames on the interface they came
// in on. With --tap another interface sits on the primary port's wire, as behind a hub: its frames
// enter the segment there, and every frame that comes back out of the primary port goes out of
// the primary interface and of every tap, so that a second master hears the first one's frames
// and the first hears what comes back of the second's. With --control it reads commands
// (sim/control/control.h) from a named pipe while it serves.
//
// Prints the table of its slaves at start, then "tarn-sim: serving ..." once it answers frames,
// and a short statistic at exit. A command line it cannot use ends it with status 2, anything
// else that keeps it from serving with 1.
#include "pktdrv/raw_socket.h"
#include "sim/control/control.h"
#include "sim/description/description.h"
#include "sim/segment/segment.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Counters {
    std::uint64_t received = 0; // EtherCAT frames taken from the interface
    std::uint64_t answered = 0; // sent back
    std::uint64_t lost = 0;     // the segment did not return them to a served master port
    std::uint64_t send_errors = 0;
};

constexpr char kUsage[] =
    "usage: tarn-sim [--quiet] [--esi folder]... [--control pipe] [--tap interface]...\n"
    "                [--secondary interface2] <interface> <segment-description-file>\n"
    "       tarn-sim --help | --version\n";

void print_help()
{
    std::fputs(kUsage, stdout);
    std::fputs(
        "\nServes a simulated EtherCAT segment on a Linux network interface: every EtherCAT frame\n"
        "that arrives there passes through the segment and goes back out, as if the slaves were\n"
        "plugged in. Runs until SIGINT or SIGTERM. Needs CAP_NET_RAW (root).\n\n"
        "  --esi folder  look up ESI files there too, after the description's folder and the\n"
        "                folder \"esi\" beside it; may be given more than once\n"
        "  --secondary interface2\n"
        "                serve the segment's second master port (the ring's return port, the\n"
        "                second line, or the last slave's free port) on interface2\n"
        "  --tap interface\n"
        "                put this interface on the primary port's wire too, as behind a\n"
        "                hub: its frames enter the segment there, and every frame that comes\n"
        "                back there goes out of <interface> and of every tap; may be given\n"
        "                more than once\n"
        "  --control pipe\n"
        "                read commands from this named pipe (made when missing) while serving:\n"
        "                \"unplug <slave>\" pulls the cable into the slave, \"plug <slave>\"\n"
        "                plugs it in again, \"break <slave> <slave>\" breaks the cable between\n"
        "                two neighbours, \"heal <slave> <slave>\" restores it,\n"
        "                \"statistics\" prints the frame counts and the\n"
        "                longest gap between process-data frames and begins that measure\n"
        "                anew; one command a line\n"
        "  --quiet       no line when a signal stops it\n"
        "  --help        this text\n"
        "  --version     the version\n",
        stdout);
}

// "--name value" or "--name=value".
bool is_option(const std::string& argument, const std::string& name)
{
    return argument == name || argument.rfind(name + "=", 0) == 0;
}

// The value of an option is_option took; false when "--name" is the last argument.
bool option_value(int argc, char** argv, int& i, const std::string& name, std::string& value)
{
    const std::string argument = argv[i];
    if (argument != name) {
        value = argument.substr(name.size() + 1);
        return true;
    }
    if (i + 1 == argc) {
        return false;
    }
    value = argv[++i];
    return true;
}

int usage_error(const std::string& what)
{
    std::fprintf(stderr, "tarn-sim: %s\n%s", what.c_str(), kUsage);
    return 2;
}

// One line per slave, in bus order: its position, name, identity and device type.
void print_slave_table(const tarn::sim::SegmentDescription& description, const std::string& path)
{
    int width = 4;
    for (const tarn::sim::SlaveDescription& slave : description.slaves) {
        width = std::max(width, static_cast<int>(slave.name.size()));
    }
    std::printf("tarn-sim: %zu slaves in %s\n", description.slaves.size(), path.c_str());
    std::printf("%4s  %-*s  %-10s  %-10s  %-10s  %s\n", "#", width, "name", "vendor", "product",
                "revision", "device");
    for (std::size_t i = 0; i < description.slaves.size(); ++i) {
        const tarn::sim::SlaveDescription& slave = description.slaves[i];
        std::printf("%4zu  %-*s  0x%08" PRIX32 "  0x%08" PRIX32 "  0x%08" PRIX32 "  %s\n", i, width,
                    slave.name.c_str(), slave.identity.vendor_id, slave.identity.product_code,
                    slave.identity.revision, slave.device.c_str());
    }
}

// The counts of the run so far and the longest time without process data at the slaves, as the
// exit line and the control command "statistics" print them.
void print_statistics(const Counters& counters, const tarn::sim::Segment& segment)
{
    const tarn::sim::SegmentStatistics statistics = segment.statistics();
    std::printf("tarn-sim: frames received %" PRIu64 ", answered %" PRIu64 ", lost %" PRIu64
                ", send errors %" PRIu64 "; datagrams %" PRIu64 ", corrupted %" PRIu64
                "; process-data frames %" PRIu64 ", longest gap %" PRIu64 " us\n",
                counters.received, counters.answered, counters.lost, counters.send_errors,
                statistics.datagrams, statistics.corrupted_frames, statistics.process_data_frames,
                statistics.longest_process_data_gap_ns / 1000);
}

// Carries out the commands that arrived in the pipe of --control: each said on standard output
// as done, or on standard error with why not.
void serve_control(tarn::sim::ControlPipe& control,
                   const tarn::sim::SegmentDescription& description, tarn::sim::Segment& segment,
                   const Counters& counters)
{
    control.read_available();
    std::string line;
    bool too_long = false;
    while (control.lines().next(line, too_long)) {
        tarn::sim::ControlCommand command;
        bool empty = false;
        std::string error;
        std::string done;
        if (too_long) {
            error = "a line of more than " + std::to_string(tarn::sim::ControlLines::kMaxLine) +
                    " bytes";
        } else if (tarn::sim::parse_control_line(line, command, empty, error) && !empty) {
            if (command.kind == tarn::sim::ControlCommand::Kind::Statistics) {
                print_statistics(counters, segment);
                segment.restart_gap_measure();
            } else if (tarn::sim::apply_control(command, description, segment, done, error)) {
                std::printf("tarn-sim: %s\n", done.c_str());
            }
        }
        if (!error.empty()) {
            std::fprintf(stderr, "tarn-sim: control: %s\n", error.c_str());
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
}

// An interface tarn-sim serves and the master port whose wire it is on: its frames enter the
// segment there, and what comes back out there leaves through it.
struct Wire {
    tarn::pktdrv::RawSocket* socket;
    tarn::sim::SegmentPort entry;
};

int serve(const std::vector<Wire>& wires, tarn::sim::Segment& segment, int signal_fd,
          tarn::sim::ControlPipe* control, const tarn::sim::SegmentDescription& description,
          bool quiet, Counters& counters)
{
    const std::size_t count = wires.size();
    std::vector<pollfd> waits(count + 2);
    for (std::size_t i = 0; i < count; ++i) {
        waits[i] = {wires[i].socket->fd(), POLLIN, 0};
    }
    waits[count] = {signal_fd, POLLIN, 0};
    // Without a control pipe the last entry has no descriptor: poll passes it over.
    waits[count + 1] = {control != nullptr ? control->fd() : -1, POLLIN, 0};
    std::uint8_t frame[2048];
    for (;;) {
        const int ready = ::poll(waits.data(), static_cast<nfds_t>(waits.size()), -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "tarn-sim: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (waits[count].revents != 0) {
            signalfd_siginfo info{};
            (void)!::read(signal_fd, &info, sizeof(info));
            if (!quiet) {
                std::printf("tarn-sim: stopping on signal %u\n", info.ssi_signo);
            }
            return 0;
        }
        if (control != nullptr && waits[count + 1].revents != 0) {
            serve_control(*control, description, segment, counters);
        }
        for (std::size_t from = 0; from < count; ++from) {
            if ((waits[from].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                std::fprintf(stderr, "tarn-sim: the socket on %s failed\n",
                             wires[from].socket->interface_name().c_str());
                return 1;
            }
            for (;;) {
                const long length = wires[from].socket->receive(frame, sizeof(frame));
                if (length <= 0) {
                    break;
                }
                ++counters.received;
                const tarn::sim::FrameExit exit = segment.process_frame(
                    frame, static_cast<std::size_t>(length), wires[from].entry);
                if (exit == tarn::sim::FrameExit::Lost) {
                    ++counters.lost;
                    continue;
                }
                const tarn::sim::SegmentPort out = exit == tarn::sim::FrameExit::Primary
                                                       ? tarn::sim::SegmentPort::Primary
                                                       : tarn::sim::SegmentPort::Secondary;
                // Out of every interface on that port's wire: the sender's answer, and the copy
                // that each other one hears.
                bool sent = false;
                bool failed = false;
                for (const Wire& wire : wires) {
                    if (wire.entry != out) {
                        continue;
                    }
                    if (wire.socket->send(frame, static_cast<std::size_t>(length)) == 0) {
                        sent = true;
                    } else {
                        failed = true;
                    }
                }
                if (!sent && !failed) {
                    ++counters.lost; // no interface serves that port
                } else if (failed) {
                    ++counters.send_errors;
                }
                if (sent) {
                    ++counters.answered;
                }
            }
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    bool quiet = false;
    std::string secondary_name;
    std::vector<std::string> tap_names;
    std::string control_path;
    tarn::sim::DescriptionOptions options;
    std::vector<std::string> operands;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            print_help();
            return 0;
        }
        if (argument == "--version") {
            std::printf("tarn-sim %s\n", TARN_VERSION_TEXT);
            return 0;
        }
        if (argument == "--quiet") {
            quiet = true;
        } else if (is_option(argument, "--secondary")) {
            if (!option_value(argc, argv, i, "--secondary", secondary_name) ||
                secondary_name.empty()) {
                return usage_error("an interface must follow '--secondary'");
            }
        } else if (is_option(argument, "--tap")) {
            std::string tap;
            if (!option_value(argc, argv, i, "--tap", tap) || tap.empty()) {
                return usage_error("an interface must follow '--tap'");
            }
            tap_names.push_back(tap);
        } else if (is_option(argument, "--control")) {
            if (!option_value(argc, argv, i, "--control", control_path) || control_path.empty()) {
                return usage_error("a path must follow '--control'");
            }
        } else if (is_option(argument, "--esi")) {
            std::string folder;
            if (!option_value(argc, argv, i, "--esi", folder)) {
                return usage_error("a folder must follow '--esi'");
            }
            struct stat info {};
            if (::stat(folder.c_str(), &info) != 0) {
                std::fprintf(stderr, "tarn-sim: ESI folder \"%s\": %s\n", folder.c_str(),
                             std::strerror(errno));
                return 1;
            }
            if (!S_ISDIR(info.st_mode)) {
                std::fprintf(stderr, "tarn-sim: ESI folder \"%s\": %s\n", folder.c_str(),
                             std::strerror(ENOTDIR));
                return 1;
            }
            options.esi_dirs.push_back(folder);
        } else if (argument.size() > 1 && argument[0] == '-') {
            return usage_error("unknown option '" + argument + "'");
        } else {
            operands.push_back(argument);
        }
    }
    if (operands.size() != 2) {
        return usage_error(operands.size() < 2
                               ? "an interface and a segment description file are needed"
                               : "unexpected argument '" + operands[2] + "'");
    }
    const std::string interface_name = operands[0];
    const std::string description_path = operands[1];
    if (secondary_name == interface_name) {
        return usage_error("the two master ports need two interfaces");
    }
    for (std::size_t i = 0; i < tap_names.size(); ++i) {
        const std::string& tap = tap_names[i];
        if (tap == interface_name || tap == secondary_name ||
            std::find(tap_names.begin(), tap_names.begin() + static_cast<std::ptrdiff_t>(i), tap) !=
                tap_names.begin() + static_cast<std::ptrdiff_t>(i)) {
            return usage_error("the tap '" + tap + "' needs an interface of its own");
        }
    }

    tarn::sim::SegmentDescription description;
    std::string error;
    if (!tarn::sim::load_segment_description(description_path, options, description, error)) {
        std::fprintf(stderr, "tarn-sim: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<tarn::sim::Segment> segment = tarn::sim::Segment::create(description, error);
    if (!segment) {
        std::fprintf(stderr, "tarn-sim: %s: %s\n", description_path.c_str(), error.c_str());
        return 1;
    }

    // The signals are taken through a descriptor, so that the loop ends between two frames.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) {
        std::fprintf(stderr, "tarn-sim: sigprocmask: %s\n", std::strerror(errno));
        return 1;
    }
    const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd < 0) {
        std::fprintf(stderr, "tarn-sim: signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    if (!secondary_name.empty() && !segment->has_secondary_port()) {
        std::fprintf(stderr,
                     "tarn-sim: %s: the last slave has no free port for a second master "
                     "port\n",
                     description_path.c_str());
        ::close(signal_fd);
        return 1;
    }
    tarn::sim::ControlPipe control;
    if (!control_path.empty() && !control.open(control_path, error)) {
        std::fprintf(stderr, "tarn-sim: %s\n", error.c_str());
        ::close(signal_fd);
        return 1;
    }
    tarn::pktdrv::RawSocket socket;
    tarn::pktdrv::RawSocket secondary;
    std::vector<tarn::pktdrv::RawSocket> taps(tap_names.size());
    bool opened = socket.open(interface_name, error) &&
                  (secondary_name.empty() || secondary.open(secondary_name, error));
    for (std::size_t i = 0; opened && i < taps.size(); ++i) {
        opened = taps[i].open(tap_names[i], error);
    }
    if (!opened) {
        std::fprintf(stderr, "tarn-sim: %s\n", error.c_str());
        ::close(signal_fd);
        return 1;
    }
    std::vector<Wire> wires{{&socket, tarn::sim::SegmentPort::Primary}};
    if (!secondary_name.empty()) {
        wires.push_back({&secondary, tarn::sim::SegmentPort::Secondary});
        segment->set_secondary_link(true); // the cable to the second interface is plugged in
    }
    for (tarn::pktdrv::RawSocket& tap : taps) {
        wires.push_back({&tap, tarn::sim::SegmentPort::Primary});
    }

    print_slave_table(description, description_path);
    std::string served = interface_name;
    for (const std::string& tap : tap_names) {
        served += " (tap " + tap + ")";
    }
    if (!secondary_name.empty()) {
        served += " and " + secondary_name;
    }
    std::printf("tarn-sim: serving %zu slaves of %s on %s\n", segment->slave_count(),
                description_path.c_str(), served.c_str());
    std::fflush(stdout);

    Counters counters;
    const int status = serve(wires, *segment, signal_fd, control_path.empty() ? nullptr : &control,
                             description, quiet, counters);
    print_statistics(counters, *segment);
    std::fflush(stdout);
    ::close(signal_fd);
    return status;
}
