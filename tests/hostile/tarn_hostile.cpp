// tarn-hostile: the tests' hostile responder as a program, for runs by hand. It stands between two
// interfaces of its namespace (the master's side and tarn-sim's), forwards the master's frames,
// spoils the answers as one mutation says (for a time, or until it is stopped), then answers
// correctly until SIGINT or SIGTERM.
#include "tests/hostile/hostile.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Turns the command line into one Mutation and hands it to a Responder, which works while the main
// thread only waits for g_stop. Options and the three positional arguments may be mixed in any
// order, and nothing starts before all of them have passed their checks. The signal handler and
// the waiting loop share g_stop alone. The exit status is 2 for a bad command line, 1 when the
// responder does not start, and 0 otherwise.
volatile std::sig_atomic_t g_stop = 0;

void on_signal(int)
{
    // Only a store to a volatile sig_atomic_t happens here, since stopping the responder or
    // printing is not allowed inside a signal handler; main does both once it sees the flag.
    g_stop = 1;
}

void usage(std::FILE* out)
{
    std::fprintf(
        out, "usage: tarn-hostile [options] MASTER_SIDE SEGMENT_SIDE MUTATION\n"
             "       tarn-hostile --list\n"
             "Forwards the EtherCAT frames that arrive on MASTER_SIDE to SEGMENT_SIDE (where\n"
             "tarn-sim serves a segment) and the answers back, spoiled as MUTATION says.\n"
             "  --for MS        spoil for MS milliseconds, then answer correctly (default: until\n"
             "                  stopped)\n"
             "  --value N       the working counter (wkc-fixed) or the AL state (al-status-state)\n"
             "  --rate N        junk frames a second (flood, default 100000)\n"
             "  --command N     only datagrams of this command (Cmd, decimal or 0x...)\n"
             "  --register N    only datagrams that cover this register\n"
             "  --address N     only datagrams of this ADP as the master sent it\n"
             "  --list          the mutations\n");
}

// Base 0 lets strtol read the prefix: "16" and "0x10" both give 16, and "010" gives 8. The whole
// text must be used up, so "" and "12ms" are refused, as are negative numbers. *out is written
// even on refusal, so use it only after true.
bool number(const char* text, long* out)
{
    char* end = nullptr;
    *out = std::strtol(text, &end, 0);
    return end != text && *end == '\0' && *out >= 0;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace tarn_test::hostile;
    Mutation mutation;
    // -1 means that --for was not given. number() refuses negatives, so no argument can produce
    // it, and "--for 0" still counts as a time.
    long for_ms = -1;
    mutation.rate = 100000;
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--list") {
            for (const MutationInfo& m : mutations()) {
                std::printf("%-22s %-9s %s\n", m.name, m.group, m.what);
            }
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        // A prefix test: rfind from position 0 can match only at the start. A word with a single
        // dash other than -h falls through to the positional arguments.
        if (arg.rfind("--", 0) == 0) {
            long value = 0;
            // The bounds test comes first, so that argv is not read past its last argument.
            if (i + 1 >= argc || !number(argv[i + 1], &value)) {
                std::fprintf(stderr, "tarn-hostile: %s needs a number\n", arg.c_str());
                return 2;
            }
            ++i;
            if (arg == "--for") {
                for_ms = value;
            } else if (arg == "--value") {
                mutation.value = static_cast<std::uint32_t>(value);
            } else if (arg == "--rate") {
                mutation.rate = static_cast<std::uint32_t>(value);
            } else if (arg == "--command") {
                mutation.match.command = static_cast<int>(value);
            } else if (arg == "--register") {
                mutation.match.reg = static_cast<int>(value);
            } else if (arg == "--address") {
                mutation.match.address = static_cast<int>(value);
            } else {
                std::fprintf(stderr, "tarn-hostile: unknown option %s\n", arg.c_str());
                usage(stderr);
                return 2;
            }
            continue;
        }
        positional.push_back(argv[i]);
    }
    if (positional.size() != 3) {
        usage(stderr);
        return 2;
    }
    const MutationInfo* found = find_mutation(positional[2]);
    if (found == nullptr) {
        std::fprintf(stderr, "tarn-hostile: no mutation %s (--list shows them)\n", positional[2]);
        return 2;
    }
    mutation.kind = found->kind;
    // The handlers are in place before the start, so a signal that arrives during it is kept in
    // g_stop and ends the loop below at its first test, with the normal stop and totals.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    Responder responder;
    std::string error;
    if (!responder.start(positional[0], positional[1], error)) {
        std::fprintf(stderr, "tarn-hostile: %s\n", error.c_str());
        return 1;
    }
    if (for_ms >= 0) {
        responder.mutate(mutation, std::chrono::milliseconds(for_ms));
    } else {
        responder.mutate(mutation);
    }
    std::printf("tarn-hostile: forwarding between %s and %s, %s\n", positional[0], positional[1],
                found->name);
    // stdout is usually fully buffered when it goes to a pipe or file; the flush lets a waiting
    // script see the line at once.
    std::fflush(stdout);
    bool told = false;
    // Polling every 10 ms bounds how long a signal or the end of the spoiling goes unnoticed; told
    // keeps the message to one print.
    while (g_stop == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!told && !responder.mutating()) {
            std::printf("tarn-hostile: answering correctly again\n");
            std::fflush(stdout);
            told = true;
        }
    }
    // Stopped before the counters are read, so that the totals are taken after the forwarding has
    // ended.
    responder.stop();
    std::printf("tarn-hostile: %llu frames forwarded, %llu answers, %llu spoiled, %llu junk "
                "frames flooded\n",
                static_cast<unsigned long long>(responder.forwarded()),
                static_cast<unsigned long long>(responder.answered()),
                static_cast<unsigned long long>(responder.mutator().spoiled()),
                static_cast<unsigned long long>(responder.flooded()));
    return 0;
}
