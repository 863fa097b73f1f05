// tarn-sim: serves a simulated EtherCAT segment on a Linux network interface. EtherCAT frames that
// arrive on the interface pass through the segment and the answers go back out of the same
// interface, as if the slaves were plugged in there. Runs until SIGINT or SIGTERM.
//
//   tarn-sim [--quiet] <interface> <segment-description-file>
//
// Prints one line per slave at start, then "tarn-sim: serving ..." once it answers frames, and a
// short statistic at exit.
#include "pktdrv/raw_socket.h"
#include "sim/description/description.h"
#include "sim/segment/segment.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

struct Counters {
    std::uint64_t received = 0; // EtherCAT frames taken from the interface
    std::uint64_t answered = 0; // sent back
    std::uint64_t lost = 0;     // the segment did not return them to the master's port
    std::uint64_t send_errors = 0;
};

int usage()
{
    std::fprintf(stderr, "usage: tarn-sim [--quiet] <interface> <segment-description-file>\n");
    return 2;
}

int serve(tarn::pktdrv::RawSocket& socket, tarn::sim::Segment& segment, int signal_fd, bool quiet,
          Counters& counters)
{
    pollfd waits[2] = {{socket.fd(), POLLIN, 0}, {signal_fd, POLLIN, 0}};
    std::uint8_t frame[2048];
    for (;;) {
        const int ready = ::poll(waits, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "tarn-sim: poll: %s\n", std::strerror(errno));
            return 1;
        }
        if (waits[1].revents != 0) {
            signalfd_siginfo info{};
            (void)!::read(signal_fd, &info, sizeof(info));
            if (!quiet) {
                std::printf("tarn-sim: stopping on signal %u\n", info.ssi_signo);
            }
            return 0;
        }
        if ((waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            std::fprintf(stderr, "tarn-sim: the socket on %s failed\n",
                         socket.interface_name().c_str());
            return 1;
        }
        for (;;) {
            const long length = socket.receive(frame, sizeof(frame));
            if (length <= 0) {
                break;
            }
            ++counters.received;
            const tarn::sim::FrameExit exit = segment.process_frame(
                frame, static_cast<std::size_t>(length), tarn::sim::SegmentPort::Primary);
            if (exit != tarn::sim::FrameExit::Primary) {
                ++counters.lost;
                continue;
            }
            if (socket.send(frame, static_cast<std::size_t>(length)) == 0) {
                ++counters.answered;
            } else {
                ++counters.send_errors;
            }
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    bool quiet = false;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--quiet") == 0) {
        quiet = true;
        first = 2;
    }
    if (argc - first != 2) {
        return usage();
    }
    const std::string interface_name = argv[first];
    const std::string description_path = argv[first + 1];

    tarn::sim::SegmentDescription description;
    std::string error;
    if (!tarn::sim::load_segment_description(description_path, description, error)) {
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

    tarn::pktdrv::RawSocket socket;
    if (!socket.open(interface_name, error)) {
        std::fprintf(stderr, "tarn-sim: %s\n", error.c_str());
        ::close(signal_fd);
        return 1;
    }

    for (std::size_t slave = 0; slave < segment->slave_count(); ++slave) {
        std::printf("%s\n", segment->summary_line(slave).c_str());
    }
    std::printf("tarn-sim: serving %zu slaves of %s on %s\n", segment->slave_count(),
                description_path.c_str(), interface_name.c_str());
    std::fflush(stdout);

    Counters counters;
    const int status = serve(socket, *segment, signal_fd, quiet, counters);
    const tarn::sim::SegmentStatistics statistics = segment->statistics();
    std::printf("tarn-sim: frames received %" PRIu64 ", answered %" PRIu64 ", lost %" PRIu64
                ", send errors %" PRIu64 "; datagrams %" PRIu64 ", corrupted %" PRIu64 "\n",
                counters.received, counters.answered, counters.lost, counters.send_errors,
                statistics.datagrams, statistics.corrupted_frames);
    std::fflush(stdout);
    ::close(signal_fd);
    return status;
}
