// Loads any byte string as an ENI, once in one call and once cut in two at a place the first byte
// chooses: both loads must end alike, and a load that succeeds must leave exactly the bytes in
// the cached copy. An input whose first byte is odd stands inside a complete ENI, so that loads
// also succeed from an empty corpus; with its two low bits set, inside a slave's CoE InitCmd. One
// library and one master serve every input; both are stopped before the process ends.
#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "master/configurator/configurator.h"
#include "master/status/masterstatus_services.h"
#include "resmgr/server.h"
#include "tarn/tarn.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

TARN_ENV* g_master_env = nullptr;

TARN_RESULT note_master(TARN_ENV*, void*, TARN_ENV* master)
{
    g_master_env = master;
    return TARN_S_OK;
}

// The master is on no bus: its status is that of a connected, stopped master, with the bits
// that the loads change.
std::uint32_t g_status = TARN_MASTERSTATUS_CONNECTED | TARN_MASTERSTATUS_CYCLIC_STOPPED;

TARN_RESULT stand_in_peek(TARN_ENV*, void*, std::uint32_t* status, TARN_RESULT*)
{
    *status = g_status;
    return TARN_S_OK;
}

TARN_RESULT stand_in_set(TARN_ENV*, void*, std::uint32_t bits, std::uint32_t mask, TARN_RESULT,
                         TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    g_status = (g_status & ~mask) | (bits & mask);
    return TARN_S_OK;
}

TARN_HANDLE g_master = 0;
std::string g_folder; // the master's folder

// The master and the library go before the process ends, ahead of the library's own exit
// handler, which was registered before this one (the resource manager stays for their end).
void stop_at_exit()
{
    if (g_master != 0) {
        TarnFreeMaster(g_master);
        g_master = 0;
    }
    TarnVoveDestroy();
    // The master folder goes with the files the loads cached there.
    for (const char* file : {"/cfgmqor.xml", "/prjmqor.xml"}) {
        std::remove((g_folder + file).c_str());
    }
    ::rmdir(g_folder.c_str());
}

TARN_HANDLE master()
{
    static tarn::resmgr::Server* resource_manager = new tarn::resmgr::Server();
    static const TARN_HANDLE handle = [] {
        const std::string base = "/tmp/tarn_cfg_fuzz_" + std::to_string(::getpid());
        g_folder = base;
        ::mkdir(base.c_str(), 0700);
        const std::string ini = base + ".ini";
        std::ofstream(ini) << "[QORMaster]\nResourceManager.Location="
                           << resource_manager->endpoint() << "\nDefaultFolder=" << base << "\n";
        TARN_HANDLE made = 0;
        if (TarnVoveInit(ini.c_str()) != TARN_S_OK ||
            env_register_handler(library_root_env(), SVC_CREATOR_ON_ENV_CREATED, note_master,
                                 nullptr, 100) != TARN_S_OK ||
            TarnCreateMasterEx("Fuzz", &made) != TARN_S_OK || g_master_env == nullptr) {
            std::abort();
        }
        env_declare_service(g_master_env, SVC_MASTERSTATUS_PEEK.id);
        env_register_handler(g_master_env, SVC_MASTERSTATUS_PEEK, stand_in_peek, nullptr, 250);
        env_declare_service(g_master_env, SVC_MASTERSTATUS_SET.id);
        env_register_handler(g_master_env, SVC_MASTERSTATUS_SET, stand_in_set, nullptr, 250);
        std::remove(ini.c_str());
        g_master = made;
        std::atexit(stop_at_exit);
        return made;
    }();
    return handle;
}

TARN_RESULT load(const char* data, std::size_t length, std::size_t cut)
{
    std::uint32_t identifier = 0;
    if (cut == 0 || cut >= length) {
        return TarnLoadConfigFromString(master(), data, static_cast<std::uint32_t>(length), 1,
                                        &identifier);
    }
    const TARN_RESULT first =
        TarnLoadConfigFromString(master(), data, static_cast<std::uint32_t>(cut), 0, &identifier);
    if (first != TARN_S_OK) {
        return first;
    }
    return TarnLoadConfigFromString(master(), data + cut, static_cast<std::uint32_t>(length - cut),
                                    1, &identifier);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length)
{
    // The text in a buffer of its own size, so that a read beyond it is seen.
    std::vector<char> text;
    if (length != 0 && (bytes[0] & 3) == 3) {
        // The inside of a slave's CoE init command.
        static const std::string head =
            "<EtherCATConfig><Config><Master><Info><Name>F</Name></Info></Master><Slave><Info>"
            "<Name>S</Name><PhysAddr>1001</PhysAddr></Info><Mailbox><Protocol>CoE</Protocol>"
            "<CoE><InitCmds><InitCmd>";
        static const std::string tail =
            "</InitCmd></InitCmds></CoE></Mailbox></Slave></Config></EtherCATConfig>";
        text.assign(head.begin(), head.end());
        text.insert(text.end(), bytes + 1, bytes + length);
        text.insert(text.end(), tail.begin(), tail.end());
    } else if (length != 0 && (bytes[0] & 1) != 0) {
        static const std::string head =
            "<EtherCATConfig><Config><Master><Info><Name>F</Name></Info></Master>";
        static const std::string tail = "</Config></EtherCATConfig>";
        text.assign(head.begin(), head.end());
        text.insert(text.end(), bytes + 1, bytes + length);
        text.insert(text.end(), tail.begin(), tail.end());
    } else {
        text.assign(bytes, bytes + length);
    }
    length = text.size();
    const std::size_t cut = length == 0 ? 0 : bytes[0] % length;
    const TARN_RESULT whole = load(text.data(), length, 0);
    const TARN_RESULT split = load(text.data(), length, cut);
    if (whole != split) {
        std::abort();
    }
    if (whole != TARN_S_OK) {
        return 0;
    }
    std::vector<char> back(length + 16);
    std::uint32_t size = static_cast<std::uint32_t>(back.size());
    std::uint8_t end = 0;
    if (TarnDownloadConfigAsString(master(), back.data(), &size, 0, &end) != TARN_S_OK ||
        size != length || std::string(back.data(), size) != std::string(text.data(), length)) {
        std::abort();
    }
    return 0;
}
