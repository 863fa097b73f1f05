// tarn-resmgr: the stand-in resource manager as a daemon.
//
//   tarn-resmgr [--listen address:port]
//
// Listens on 127.0.0.1:5200 unless told otherwise (port 0 takes a free port), prints the endpoint
// it listens on as "tarn-resmgr: listening on <address:port>" and serves until SIGINT or SIGTERM.
#include "resmgr/server.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

static void print_usage(std::FILE* stream)
{
    std::fputs("usage: tarn-resmgr [--listen address:port]\n"
               "  --listen  endpoint to listen on (default 127.0.0.1:5200; port 0: a free port)\n",
               stream);
}

int main(int argc, char** argv)
{
    tarn::resmgr::ServerOptions options;
    options.listen = "127.0.0.1:5200";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
            options.listen = argv[++i];
        } else if (std::strncmp(argv[i], "--listen=", 9) == 0) {
            options.listen = argv[i] + 9;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            print_usage(stdout);
            return 0;
        } else {
            print_usage(stderr);
            return 2;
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
