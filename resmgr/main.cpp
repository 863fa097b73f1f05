// tarn-resmgr: the stand-in resource manager as a daemon.
//
//   tarn-resmgr [--listen address:port]
//
// Listens on 127.0.0.1:5200 unless told otherwise (port 0 takes a free port), prints the endpoint
// it listens on as "tarn-resmgr: listening on <address:port>" and serves until SIGINT or SIGTERM.
// A command line it cannot use ends it with status 2, a listen address it cannot use with 1.
#include "resmgr/server.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

constexpr char kUsage[] = "usage: tarn-resmgr [--listen address:port]\n"
                          "       tarn-resmgr --help | --version\n";

void print_help()
{
    std::fputs(kUsage, stdout);
    std::fputs(
        "\nThe stand-in resource manager of the tarn master library: the masters of one computer\n"
        "open channels here, publish items and claim resources. Serves until SIGINT or\n"
        "SIGTERM.\n\n"
        "  --listen address:port  where to listen (default 127.0.0.1:5200); port 1 to 65535,\n"
        "                         or 0 for a free port. The INI key\n"
        "                         ResourceManager.Location of the masters names it.\n"
        "  --help                 this text\n"
        "  --version              the version\n",
        stdout);
}

int usage_error(const char* what, const char* argument)
{
    std::fprintf(stderr, "tarn-resmgr: %s '%s'\n%s", what, argument, kUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    tarn::resmgr::ServerOptions options;
    options.listen = "127.0.0.1:5200";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--listen") == 0) {
            if (i + 1 == argc) {
                return usage_error("an address:port must follow", argv[i]);
            }
            options.listen = argv[++i];
        } else if (std::strncmp(argv[i], "--listen=", 9) == 0) {
            options.listen = argv[i] + 9;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            print_help();
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("tarn-resmgr %s\n", TARN_VERSION_TEXT);
            return 0;
        } else {
            return usage_error(argv[i][0] == '-' ? "unknown option" : "unexpected argument",
                               argv[i]);
        }
    }
    // The signals are taken by sigwait below: blocked before the serving thread starts, so that it
    // inherits the mask and only this thread receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        tarn::resmgr::Server server(options);
        std::printf("tarn-resmgr: listening on %s\n", server.endpoint().c_str());
        std::fflush(stdout);
        int received = 0;
        sigwait(&signals, &received);
        server.stop();
        std::printf("tarn-resmgr: stopped by signal %d\n", received);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tarn-resmgr: %s\n", error.what());
        return 1;
    }
}
