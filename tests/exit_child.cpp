// tarn-exit-child: a program that uses the library and ends without stopping it, in one of several
// ways, for process_exit_test. It prints one line for every step on standard output (buffered, as
// a program's output to a pipe is) and leaves by returning from main or by exit(), without
// TarnVoveDestroy unless the way says so.
//
//     tarn-exit-child <way> <ini file> <adapter> <eni file> [unload]
//
// Ways: "adapters" (the adapter list alone, which starts the library on its own with the INI file
// that QOR_TARN_WIN32_MASTER2_INI_FILE names), "master" (a master created and freed), "connected"
// (a master left connected), "cyclic" (a master left in cyclic operation, leaving by exit() from
// inside a function), "destroyed" (a master created and freed, then TarnVoveDestroy).
//
// Built as tarn-exit-child it is linked with libtarncore.so. Built as tarn-exit-child-dlopen
// (TARN_EXIT_CHILD_LIBRARY names the library) it loads the library with dlopen and finds the
// functions with dlsym; with "unload" it closes the library again before it leaves.
#include "tarn/tarn.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef TARN_EXIT_CHILD_LIBRARY
#include <dlfcn.h>
#endif

namespace {

// The library's functions this program calls.
struct Api {
    decltype(&TarnVoveInit) vove_init;
    decltype(&TarnVoveDestroy) vove_destroy;
    decltype(&TarnCreateMasterEx) create_master;
    decltype(&TarnFreeMaster) free_master;
    decltype(&TarnConnectMaster) connect_master;
    decltype(&TarnLoadConfigFromFileA) load_config;
    decltype(&TarnStartCyclicOperation) start_cyclic;
    decltype(&TarnGetAdapterList) adapter_list;
};

Api g_api{};
bool g_unload = false;
#ifdef TARN_EXIT_CHILD_LIBRARY
void* g_library = nullptr;
#endif

int failed(const char* what, TARN_RESULT result)
{
    std::fprintf(stderr, "tarn-exit-child: %s failed: 0x%04X\n", what,
                 static_cast<unsigned>(result));
    return 1;
}

#ifdef TARN_EXIT_CHILD_LIBRARY
template <typename Function> bool find(const char* name, Function* function)
{
    void* symbol = dlsym(g_library, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "tarn-exit-child: %s not found\n", name);
        return false;
    }
    *function = reinterpret_cast<Function>(symbol);
    return true;
}
#endif

bool load_api()
{
#ifdef TARN_EXIT_CHILD_LIBRARY
    g_library = dlopen(TARN_EXIT_CHILD_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (g_library == nullptr) {
        std::fprintf(stderr, "tarn-exit-child: %s\n", dlerror());
        return false;
    }
    std::printf("library loaded\n");
    return find("TarnVoveInit", &g_api.vove_init) && find("TarnVoveDestroy", &g_api.vove_destroy) &&
           find("TarnCreateMasterEx", &g_api.create_master) &&
           find("TarnFreeMaster", &g_api.free_master) &&
           find("TarnConnectMaster", &g_api.connect_master) &&
           find("TarnLoadConfigFromFileA", &g_api.load_config) &&
           find("TarnStartCyclicOperation", &g_api.start_cyclic) &&
           find("TarnGetAdapterList", &g_api.adapter_list);
#else
    g_api = {
        TarnVoveInit,      TarnVoveDestroy,         TarnCreateMasterEx,       TarnFreeMaster,
        TarnConnectMaster, TarnLoadConfigFromFileA, TarnStartCyclicOperation, TarnGetAdapterList};
    return true;
#endif
}

// What comes last before the program leaves: the library closed when asked.
void before_leaving(const char* how)
{
#ifdef TARN_EXIT_CHILD_LIBRARY
    if (g_unload) {
        if (dlclose(g_library) != 0) {
            std::fprintf(stderr, "tarn-exit-child: %s\n", dlerror());
            std::exit(1);
        }
        // Asked without loading it again: gone from the process, or still there.
        void* again = dlopen(TARN_EXIT_CHILD_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        std::printf(again == nullptr ? "library unloaded\n" : "library still loaded\n");
    }
#endif
    std::printf("leaving by %s\n", how);
}

struct Arguments {
    const char* way;
    const char* ini;
    const char* adapter;
    const char* eni;
};

int with_master(const Arguments& arguments, TARN_HANDLE* master)
{
    TARN_RESULT result = g_api.vove_init(arguments.ini);
    if (TARN_FAILED(result)) {
        return failed("TarnVoveInit", result);
    }
    std::printf("library started\n");
    result = g_api.create_master("QORMaster", master);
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
    const TARN_RESULT result = g_api.connect_master(master, 0, adapter.c_str(), nullptr, 0);
    if (TARN_FAILED(result)) {
        return failed("TarnConnectMaster", result);
    }
    std::printf("master connected\n");
    return 0;
}

// Leaves the process from inside: exit() while cyclic operation runs.
[[noreturn]] void leave_in_cyclic_operation(const Arguments& arguments, TARN_HANDLE master)
{
    TARN_RESULT result = g_api.load_config(master, arguments.eni);
    if (TARN_FAILED(result)) {
        std::exit(failed("TarnLoadConfigFromFileA", result));
    }
    std::printf("configuration loaded\n");
    result = g_api.start_cyclic(master, 1000, 0, 0);
    if (TARN_FAILED(result)) {
        std::exit(failed("TarnStartCyclicOperation", result));
    }
    std::printf("cyclic operation started\n");
    before_leaving("exit");
    std::exit(0);
}

int run(const Arguments& arguments)
{
    const std::string way = arguments.way;
    if (way == "adapters") {
        std::uint16_t count = 0;
        const char16_t* const* names = nullptr;
        const TARN_RESULT result = g_api.adapter_list(0, &count, &names);
        if (TARN_FAILED(result)) {
            return failed("TarnGetAdapterList", result);
        }
        std::printf("adapters listed\n");
        before_leaving("return");
        return 0;
    }
    TARN_HANDLE master = 0;
    if (with_master(arguments, &master) != 0) {
        return 1;
    }
    if (way == "master" || way == "destroyed") {
        const TARN_RESULT result = g_api.free_master(master);
        if (TARN_FAILED(result)) {
            return failed("TarnFreeMaster", result);
        }
        std::printf("master freed\n");
        if (way == "destroyed") {
            const TARN_RESULT stopped = g_api.vove_destroy();
            if (TARN_FAILED(stopped)) {
                return failed("TarnVoveDestroy", stopped);
            }
            std::printf("library stopped\n");
        }
        before_leaving("return");
        return 0;
    }
    if (connect(arguments, master) != 0) {
        return 1;
    }
    if (way == "cyclic") {
        leave_in_cyclic_operation(arguments, master);
    }
    if (way == "connected") {
        before_leaving("return");
        return 0;
    }
    std::fprintf(stderr, "tarn-exit-child: unknown way \"%s\"\n", arguments.way);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    g_unload = argc == 6 && std::strcmp(argv[5], "unload") == 0;
#ifndef TARN_EXIT_CHILD_LIBRARY
    if (g_unload) {
        std::fprintf(stderr, "tarn-exit-child: only tarn-exit-child-dlopen unloads\n");
        return 2;
    }
#endif
    if (argc != 5 && !g_unload) {
        std::fprintf(stderr,
                     "usage: tarn-exit-child <way> <ini file> <adapter> <eni file> [unload]\n");
        return 2;
    }
    if (!load_api()) {
        return 1;
    }
    return run({argv[1], argv[2], argv[3], argv[4]});
}
