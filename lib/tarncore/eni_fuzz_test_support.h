// What the fuzz harnesses that load ENIs share: one library with one master of the whole library
// on no bus, made at the first input and kept for every later one. Its status is that of a
// connected, stopped master, with the bits that the loads change. Master and library are stopped
// before the process ends, and the master's folder goes with the files the loads cached there.
#pragma once

#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "master/configurator/configurator.h"
#include "master/status/masterstatus_services.h"
#include "resmgr/server.h"
#include "tarn/tarn.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzz_master {

inline TARN_ENV* g_env = nullptr;
inline TARN_HANDLE g_handle = 0;
inline std::string g_folder;
inline std::uint32_t g_status = TARN_MASTERSTATUS_CONNECTED | TARN_MASTERSTATUS_CYCLIC_STOPPED;

inline TARN_RESULT note_master(TARN_ENV*, void*, TARN_ENV* master)
{
    g_env = master;
    return TARN_S_OK;
}

inline TARN_RESULT stand_in_peek(TARN_ENV*, void*, std::uint32_t* status, TARN_RESULT*)
{
    *status = g_status;
    return TARN_S_OK;
}

inline TARN_RESULT stand_in_set(TARN_ENV*, void*, std::uint32_t bits, std::uint32_t mask,
                                TARN_RESULT, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    g_status = (g_status & ~mask) | (bits & mask);
    return TARN_S_OK;
}

// Ahead of the library's own exit handler, which was registered before this one (the resource
// manager stays for their end).
inline void stop_at_exit()
{
    if (g_handle != 0) {
        TarnFreeMaster(g_handle);
        g_handle = 0;
    }
    TarnVoveDestroy();
    for (const char* file : {"/cfgmqor.xml", "/prjmqor.xml"}) {
        std::remove((g_folder + file).c_str());
    }
    ::rmdir(g_folder.c_str());
}

// The master, made at the first call in a folder "/tmp/<prefix><pid>"; its environment is g_env.
inline TARN_HANDLE master(const char* prefix)
{
    static tarn::resmgr::Server* resource_manager = new tarn::resmgr::Server();
    static const TARN_HANDLE handle = [prefix] {
        const std::string base = std::string("/tmp/") + prefix + std::to_string(::getpid());
        g_folder = base;
        ::mkdir(base.c_str(), 0700);
        const std::string ini = base + ".ini";
        std::ofstream(ini) << "[QORMaster]\nResourceManager.Location="
                           << resource_manager->endpoint() << "\nDefaultFolder=" << base << "\n";
        TARN_HANDLE made = 0;
        if (TarnVoveInit(ini.c_str()) != TARN_S_OK ||
            env_register_handler(library_root_env(), SVC_CREATOR_ON_ENV_CREATED, note_master,
                                 nullptr, 100) != TARN_S_OK ||
            TarnCreateMasterEx("Fuzz", &made) != TARN_S_OK || g_env == nullptr) {
            std::abort();
        }
        env_declare_service(g_env, SVC_MASTERSTATUS_PEEK.id);
        env_register_handler(g_env, SVC_MASTERSTATUS_PEEK, stand_in_peek, nullptr, 250);
        env_declare_service(g_env, SVC_MASTERSTATUS_SET.id);
        env_register_handler(g_env, SVC_MASTERSTATUS_SET, stand_in_set, nullptr, 250);
        std::remove(ini.c_str());
        g_handle = made;
        std::atexit(stop_at_exit);
        return made;
    }();
    return handle;
}

} // namespace fuzz_master
