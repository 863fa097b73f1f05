// tarn-hostile-flood: what a flood of junk frames costs a master in OP with its event trace file
// on. The basic example segment runs behind the hostile responder (HostileMaster); the program
// measures a quiet phase, then a phase in which the responder sends junk frames to the master at
// the rate asked for, then a quiet phase again, and prints for each the CPU time of the master's
// threads (the responder's own left out) against the wall clock, the growth of the event trace
// file and the cycles' frames that went unanswered.
//
//   tarn-hostile-flood [--rate N] [--before S] [--flood S] [--after S] [--uncounted]
//
// --uncounted sets "eventhandler.count.milliseconds=0": every event of the flood raised one by
// one, as the master did before events of one cause were counted. Needs root (network namespaces).
#include "tests/hostile/hostile_master.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace tarn_test::hostile;

// CPU time (user and system, in clock ticks) of the process's threads, the responder's left out.
std::uint64_t master_cpu_ticks()
{
    std::uint64_t total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 0;
    }
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string text;
        std::getline(stat, text);
        const std::size_t open = text.find('(');
        const std::size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        const std::string name = text.substr(open + 1, close - open - 1);
        if (name.rfind("hostile-", 0) == 0) {
            continue;
        }
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        std::uint64_t utime = 0, stime = 0;
        // Fields 3..: state, ppid, ..., utime is field 14 and stime 15 of the whole line.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) {
                utime = std::strtoull(field.c_str(), nullptr, 10);
            } else if (i == 15) {
                stime = std::strtoull(field.c_str(), nullptr, 10);
            }
        }
        total += utime + stime;
    }
    ::closedir(tasks);
    return total;
}

struct Phase {
    const char* name;
    double seconds = 0;
    double cpu_percent = 0;
    std::uint64_t trace_bytes = 0;
    Frames frames;
    std::uint64_t flooded = 0;
};

Phase measure(HostileMaster& master, const char* name, int seconds)
{
    Phase phase;
    phase.name = name;
    const std::uint64_t ticks = master_cpu_ticks();
    const std::uint64_t trace = master.trace_size();
    const std::uint64_t flooded = master.responder().flooded();
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const Frames got = master.frames();
        phase.frames.sent += got.sent;
        phase.frames.answered += got.answered;
    }
    phase.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    phase.cpu_percent = 100.0 * static_cast<double>(master_cpu_ticks() - ticks) /
                        static_cast<double>(::sysconf(_SC_CLK_TCK)) / phase.seconds;
    phase.trace_bytes = master.trace_size() - trace;
    phase.flooded = master.responder().flooded() - flooded;
    return phase;
}

} // namespace

int main(int argc, char** argv)
{
    std::uint32_t rate = 100000;
    int before = 10, flood = 20, after = 10;
    bool uncounted = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto next = [&]() { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (arg == "--rate") {
            rate = static_cast<std::uint32_t>(next());
        } else if (arg == "--before") {
            before = next();
        } else if (arg == "--flood") {
            flood = next();
        } else if (arg == "--after") {
            after = next();
        } else if (arg == "--uncounted") {
            uncounted = true;
        } else {
            std::fprintf(stderr, "usage: tarn-hostile-flood [--rate N] [--before S] [--flood S] "
                                 "[--after S] [--uncounted]\n");
            return 2;
        }
    }
    HostileMaster master;
    const std::string folder = "/tmp/tarn-hostile-flood-" + std::to_string(::getpid());
    const std::string why_not =
        master.start("Flood", folder, uncounted ? "eventhandler.count.milliseconds=0\n" : "");
    if (!why_not.empty()) {
        std::fprintf(stderr, "tarn-hostile-flood: %s\n", why_not.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    (void)master.frames();
    const Phase quiet = measure(master, "before", before);
    master.responder().mutate({Kind::flood, {}, 0, rate}, std::chrono::seconds(flood));
    const Phase flooded = measure(master, "flood", flood);
    master.responder().clear();
    const Phase again = measure(master, "after", after);
    std::printf("flood of %u junk frames a second, event trace file on (all severities), "
                "events of one cause %s\n",
                rate, uncounted ? "raised one by one" : "counted");
    std::printf("%-7s %7s %12s %14s %12s %12s %12s\n", "phase", "seconds", "master CPU %",
                "trace bytes/s", "frames sent", "unanswered", "junk sent");
    for (const Phase& p : {quiet, flooded, again}) {
        std::printf("%-7s %7.1f %12.1f %14.0f %12llu %12llu %12llu\n", p.name, p.seconds,
                    p.cpu_percent, static_cast<double>(p.trace_bytes) / p.seconds,
                    static_cast<unsigned long long>(p.frames.sent),
                    static_cast<unsigned long long>(p.frames.sent - p.frames.answered),
                    static_cast<unsigned long long>(p.flooded));
    }
    std::printf("slaves after: %s\n", master.states().c_str());
    master.stop();
    std::filesystem::remove_all(folder);
    return 0;
}
