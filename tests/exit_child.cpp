// tarn-exit-child: a program that uses the library and ends without stopping it, in one of several
// ways, for process_exit_test. It prints one line for every step on standard output (buffered, as
// a program's output to a pipe is) and leaves by returning from main or by exit(), without
// TarnVoveDestroy unless the way says so.
//
//     tarn-exit-child <way> <ini file> <adapter> <eni file>
//
// Ways: "adapters" (the adapter list alone, which starts the library on its own with the INI file
// that QOR_TARN_WIN32_MASTER2_INI_FILE names), "master" (a master created and freed), "connected"
// (a master left connected), "cyclic" (a master left in cyclic operation, leaving by exit() from
// inside a function), "destroyed" (a master created and freed, then TarnVoveDestroy), "waiting" (a
// thread of the program left waiting on a sync queue without a time-out, which the library's stop
// waits for in vain).
#include "tarn/tarn.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int failed(const char* what, TARN_RESULT result)
{
    std::fprintf(stderr, "tarn-exit-child: %s failed: 0x%04X\n", what,
                 static_cast<unsigned>(result));
    return 1;
}

struct Arguments {
    const char* way;
    const char* ini;
    const char* adapter;
    const char* eni;
};

int with_master(const Arguments& arguments, TARN_HANDLE* master)
{
    TARN_RESULT result = TarnVoveInit(arguments.ini);
    if (TARN_FAILED(result)) {
        return failed("TarnVoveInit", result);
    }
    std::printf("library started\n");
    result = TarnCreateMasterEx("QORMaster", master);
    if (TARN_FAILED(result)) {
        return failed("TarnCreateMasterEx", result);
    }
    std::printf("master created\n");
    return 0;
}

int connect(const Arguments& arguments, TARN_HANDLE master)
{
    const std::string name = arguments.adapter;
    const std::u16string adapter(name.begin(), name.end());
    const TARN_RESULT result = TarnConnectMaster(master, 0, adapter.c_str(), nullptr, 0);
    if (TARN_FAILED(result)) {
        return failed("TarnConnectMaster", result);
    }
    std::printf("master connected\n");
    return 0;
}

// Leaves the process from inside: exit() while cyclic operation runs.
[[noreturn]] void leave_in_cyclic_operation(const Arguments& arguments, TARN_HANDLE master)
{
    TARN_RESULT result = TarnLoadConfigFromFileA(master, arguments.eni);
    if (TARN_FAILED(result)) {
        std::exit(failed("TarnLoadConfigFromFileA", result));
    }
    std::printf("configuration loaded\n");
    result = TarnStartCyclicOperation(master, 1000, 0, 0);
    if (TARN_FAILED(result)) {
        std::exit(failed("TarnStartCyclicOperation", result));
    }
    std::printf("cyclic operation started\n");
    std::printf("leaving by exit\n");
    std::exit(0);
}

int run(const Arguments& arguments)
{
    const std::string way = arguments.way;
    if (way == "adapters") {
        std::uint16_t count = 0;
        const char16_t* const* names = nullptr;
        const TARN_RESULT result = TarnGetAdapterList(0, &count, &names);
        if (TARN_FAILED(result)) {
            return failed("TarnGetAdapterList", result);
        }
        std::printf("adapters listed\n");
        std::printf("leaving by return\n");
        return 0;
    }
    if (way == "waiting") {
        const TARN_RESULT result = TarnVoveInit(arguments.ini);
        if (TARN_FAILED(result)) {
            return failed("TarnVoveInit", result);
        }
        std::printf("library started\n");
        TARN_HANDLE queue = 0;
        const TARN_RESULT created = TarnSyncQueueCreate(10, &queue);
        if (TARN_FAILED(created)) {
            return failed("TarnSyncQueueCreate", created);
        }
        static std::atomic<bool> waiting{false};
        std::thread([queue] {
            std::uintptr_t word = 0;
            waiting.store(true);
            TarnSyncQueueWait(queue, 0xFFFFFFFFu, &word);
        }).detach();
        // The thread is inside the wait well before the stop begins.
        while (!waiting.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::printf("queue waited on\n");
        std::printf("leaving by return\n");
        return 0;
    }
    TARN_HANDLE master = 0;
    if (with_master(arguments, &master) != 0) {
        return 1;
    }
    if (way == "master" || way == "destroyed") {
        const TARN_RESULT result = TarnFreeMaster(master);
        if (TARN_FAILED(result)) {
            return failed("TarnFreeMaster", result);
        }
        std::printf("master freed\n");
        if (way == "destroyed") {
            const TARN_RESULT stopped = TarnVoveDestroy();
            if (TARN_FAILED(stopped)) {
                return failed("TarnVoveDestroy", stopped);
            }
            std::printf("library stopped\n");
        }
        std::printf("leaving by return\n");
        return 0;
    }
    if (connect(arguments, master) != 0) {
        return 1;
    }
    if (way == "cyclic") {
        leave_in_cyclic_operation(arguments, master);
    }
    if (way == "connected") {
        std::printf("leaving by return\n");
        return 0;
    }
    std::fprintf(stderr, "tarn-exit-child: unknown way \"%s\"\n", arguments.way);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: tarn-exit-child <way> <ini file> <adapter> <eni file>\n");
        return 2;
    }
    return run({argv[1], argv[2], argv[3], argv[4]});
}
