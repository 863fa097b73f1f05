// Provider 0x0D: the master's own init commands. The first pass that finds no cfg/master/InitCmds
// writes the seven broadcasts that prepare the bus on the way from INIT to PRE-OPERATIONAL (read
// the slave count, enable the ESCs' event, clear the station addresses, the error counters, the
// FMMUs and the sync managers, switch the second station address off); a list that exists, even
// an empty one, is the application's and left alone.
#include "autoconfig/autoconfig_services.h"
#include "autoconfig/providers/initcmd_nodes.h"
#include "autoconfig/providers/provider_frame.h"
#include "autoconfig/providers/providers.h"
#include "autoconfig/providers/tree_access.h"
#include "core/registrar/registrar.h"

#include <iterator>

namespace {

namespace ac = tarn::autoconf;

struct MasterInitState {
    TARN_AUTOCONF_DIRECT_STATE frame;
};

TARN_RESULT masterinit_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                              TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link);
TARN_RESULT masterinit_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                            std::uintptr_t argument);

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<MasterInitState>(TARN_ENV_KIND_MASTER, nullptr, nullptr),
    registrar_hook<SVC_AUTOCONF_ON_RUN, masterinit_on_run>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_MASTERINIT_STEP, masterinit_step>(TARN_ENV_KIND_MASTER),
};

constexpr TARN_TASK_DESC kStep = autoconf_step_desc(SVC_AUTOCONF_MASTERINIT_STEP);

constexpr char kMaster[] = "cfg/master";
constexpr char kMasterCommands[] = "cfg/master/InitCmds";
constexpr std::uint32_t kPriority = 150;

// The ESC registers: AL status (0x0130), the event mask (0x0200), the configured station address
// (0x0010), the receive error counters (0x0300-0x0307), the FMMUs (0x0600-0x06FF), the sync
// managers (0x0800-0x08FF) and the DL control byte of the second station address (0x0103).
constexpr ac::InitCmdSpec kCommands[] = {
    {"ReadSlaveCount", "read slave count", ac::kBrd, 0x0130, kPriority, 3, "IP", 2, 0x0000,
     ac::kInitCmdBeforeSlave},
    {"EnableTARNIRQ", "enable TARN IRQ", ac::kBwr, 0x0200, kPriority, 3, "IP", 2, 0x0004,
     ac::kInitCmdBeforeSlave},
    {"ClearFixedAddr", "clear configured addresses", ac::kBwr, 0x0010, kPriority, 3, "IP", 2, 0,
     ac::kInitCmdBeforeSlave},
    {"ClearCRC", "clear crc register", ac::kBwr, 0x0300, kPriority, 3, "IP", 8, 0,
     ac::kInitCmdBeforeSlave},
    {"ClearFMMU", "clear fmmu", ac::kBwr, 0x0600, kPriority, 3, "IPPIBISIOI", 256, 0,
     ac::kInitCmdBeforeSlave},
    {"ClearSM", "clear sm", ac::kBwr, 0x0800, kPriority, 3, "IP", 256, 0, ac::kInitCmdBeforeSlave},
    {"2FixedAddr", "en/disable second physical address", ac::kBwr, 0x0103, kPriority, 3, "IP", 1, 0,
     ac::kInitCmdBeforeSlave},
};

TARN_RESULT masterinit_pass(TARN_ENV* env, void* context)
{
    TARN_AUTOCONF_OBJECT* object = static_cast<MasterInitState*>(context)->frame.object;
    if (ac::tree_find(env, object, 0, kMasterCommands) != 0) {
        return TARN_S_OK;
    }
    std::uint32_t master = ac::tree_find(env, object, 0, kMaster);
    if (master == 0) {
        const TARN_RESULT added = ac::tree_add(env, object, 0, kMaster, &master);
        if (TARN_FAILED(added)) {
            return added;
        }
    }
    for (const ac::InitCmdSpec& command : kCommands) {
        const TARN_RESULT result = ac::initcmd_append(env, object, master, command, true, 0);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return TARN_S_OK;
}

TARN_RESULT masterinit_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                              TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link)
{
    return autoconf_direct_run_hook(env, context, object, queue, link, &kStep);
}

TARN_RESULT masterinit_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    return autoconf_direct_step(env, context, argument, masterinit_pass);
}

} // namespace

TARN_RESULT autoconf_masterinit_entry(TARN_ENV* env)
{
    return registrar_record_table(env, autoconf_provider_module(TARN_AUTOCONF_PROVIDER_MASTERINIT),
                                  kRegistrations, std::size(kRegistrations));
}
