// Provider 0x07: every slave's state-change init commands. Each state is requested through the
// AL control register (0x0120) and then checked through the AL status register (0x0130): thirteen
// commands per slave, each referred to by a control node of the slave. They are written anew,
// whole, whenever the slave node changed in the previous pass; between rewrites only their Adp
// follows the slave's station address (the two INIT commands go by position).
#include "autoconfig/autoconfig_services.h"
#include "autoconfig/providers/initcmd_nodes.h"
#include "autoconfig/providers/provider_frame.h"
#include "autoconfig/providers/providers.h"
#include "autoconfig/providers/tree_access.h"
#include "autoconfig/slave_nodes.h"
#include "core/registrar/registrar.h"

#include <iterator>

namespace {

namespace ac = tarn::autoconf;

struct StateInitState {
    TARN_AUTOCONF_DIRECT_STATE frame;
};

TARN_RESULT stateinit_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                             TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link);
TARN_RESULT stateinit_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                           std::uintptr_t argument);

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<StateInitState>(TARN_ENV_KIND_MASTER, nullptr, nullptr),
    registrar_hook<SVC_AUTOCONF_ON_RUN, stateinit_on_run>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_STATEINIT_STEP, stateinit_step>(TARN_ENV_KIND_MASTER),
};

constexpr TARN_TASK_DESC kStep = autoconf_step_desc(SVC_AUTOCONF_STATEINIT_STEP);

constexpr std::uint16_t kAlControl = 0x0120;
constexpr std::uint16_t kAlStatus = 0x0130;
constexpr std::uint32_t kCnt = ac::kInitCmdCnt;
constexpr std::uint32_t kCheck = ac::kInitCmdCnt | ac::kInitCmdValidate;

// In the order they are written: BOOTSTRAP, INIT, PRE-OPERATIONAL (back from SAFE-OPERATIONAL or
// OPERATIONAL, then from INIT), SAFE-OPERATIONAL, OPERATIONAL. The AL control values are the
// state codes, with the error acknowledge (0x10) where an error may have to be acknowledged.
constexpr ac::InitCmdSpec kCommands[] = {
    {"SetStateB", "set device state to BOOT", ac::kFpwr, kAlControl, 130, 3, "IB", 2, 0x0003, kCnt,
     0, 0, 0, "control/requestB"},
    {"CheckStateB", "check device state for BOOT", ac::kFprd, kAlStatus, 135, 3, "IB", 2, 0, kCheck,
     0x0003, 0x000F, 3000, "control/checkB"},
    {"SetStateI", "set device state to INIT", ac::kApwr, kAlControl, 50, 3, "PIBISIOIIPIB", 2,
     0x0011, kCnt, 0, 0, 0, "control/requestI"},
    {"CheckStateI", "check device state for INIT", ac::kAprd, kAlStatus, 51, 3, "IPIB", 2, 0,
     kCheck, 0x0001, 0x000F, 3000, "control/checkI"},
    {"SetStateP_SP_OP", "set device state to PREOP", ac::kFpwr, kAlControl, 65, 5000, "SPOP", 2,
     0x0012, kCnt, 0, 0, 0, "control/requestP_SP_OP"},
    {"CheckStateP_SP_OP", "check device state for PREOP", ac::kFprd, kAlStatus, 90, 3, "SPOP", 2, 0,
     kCheck, 0x0002, 0x000F, 5000, "control/checkP_SP_OP"},
    {"SetStateP", "set device state to PREOP", ac::kFpwr, kAlControl, 110, 3000, "IP", 2, 0x0002,
     kCnt, 0, 0, 0, "control/requestP"},
    {"CheckStateP", "check device state for PREOP", ac::kFprd, kAlStatus, 115, 3, "IP", 2, 0,
     kCheck, 0x0002, 0x001F, 5000, "control/checkP"},
    {"SetStateS", "set device state to SAFEOP", ac::kFpwr, kAlControl, 150, 3, "PSOS", 2, 0x0004,
     kCnt, 0, 0, 0, "control/requestS"},
    {"CheckStateS_OS", "check device state for SAFEOP", ac::kFprd, kAlStatus, 155, 3, "OS", 2, 0,
     kCheck, 0x0004, 0x001F, 10000, "control/checkS_OS"},
    {"CheckStateS_PS", "check device state for SAFEOP", ac::kFprd, kAlStatus, 160, 3, "PS", 2, 0,
     kCheck, 0x0004, 0x001F, 10000, "control/checkS_PS"},
    {"SetStateO", "set device state to OP", ac::kFpwr, kAlControl, 140, 3, "SO", 2, 0x0008, kCnt, 0,
     0, 0, "control/requestO"},
    {"CheckStateO", "check device state for OP", ac::kFprd, kAlStatus, 145, 3, "SO", 2, 0, kCheck,
     0x0008, 0x001F, 10000, "control/checkO"},
};

// The INIT commands go by position: the station address may not be set yet.
bool by_position(const ac::InitCmdSpec& command)
{
    return command.cmd == ac::kApwr || command.cmd == ac::kAprd;
}

TARN_RESULT remove_commands(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t slave)
{
    const char* tags[std::size(kCommands)] = {};
    std::uint32_t count = 0;
    for (const ac::InitCmdSpec& command : kCommands) {
        const TARN_RESULT result =
            ac::initcmd_remove_reference(env, object, slave, command.reference);
        if (TARN_FAILED(result)) {
            return result;
        }
        tags[count++] = command.identify;
    }
    return ac::initcmd_remove_tagged(env, object, slave, tags, count);
}

TARN_RESULT write_commands(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t slave)
{
    for (const ac::InitCmdSpec& command : kCommands) {
        // The check of INIT is read by position before any address is known: its Adp is 0 at
        // first.
        const bool check_init = command.cmd == ac::kAprd;
        const TARN_RESULT result = ac::initcmd_append(env, object, slave, command, check_init, 0);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return TARN_S_OK;
}

TARN_RESULT set_addresses(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t slave,
                          std::uint32_t index)
{
    std::uint32_t station = 0;
    if (TARN_FAILED(ac::tree_get_dword(env, object, slave, ac::kPhysAddr, &station))) {
        return TARN_S_OK;
    }
    for (const ac::InitCmdSpec& command : kCommands) {
        std::uint32_t target = 0;
        TARN_RESULT result =
            service_call(env, SVC_AUTOCONF_GET_DWORD_REF, object, slave, command.reference, 0u,
                         &target, static_cast<std::uint32_t*>(nullptr));
        if (TARN_SUCCEEDED(result)) {
            const std::uint32_t adp = by_position(command) ? (0u - index) & 0xFFFFu : station;
            result = ac::tree_set_dword(env, object, target, ac::kAdp, adp);
        }
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return TARN_S_OK;
}

TARN_RESULT stateinit_pass(TARN_ENV* env, void* context)
{
    TARN_AUTOCONF_OBJECT* object = static_cast<StateInitState*>(context)->frame.object;
    for (std::uint32_t i = 0;; ++i) {
        std::uint32_t slave = 0;
        std::uint8_t flag = 0;
        if (TARN_FAILED(service_call(env, SVC_AUTOCONF_NODE_CHANGED, object, 0u, ac::kSlaves, i,
                                     &flag, &slave)) ||
            slave == 0) {
            return TARN_S_OK;
        }
        TARN_RESULT result = TARN_S_OK;
        if (flag != 0) {
            result = remove_commands(env, object, slave);
            if (TARN_SUCCEEDED(result)) {
                result = write_commands(env, object, slave);
            }
            if (TARN_SUCCEEDED(result)) {
                result = set_addresses(env, object, slave, i);
            }
        } else if (ac::tree_changed(env, object, slave, ac::kPhysAddr)) {
            result = set_addresses(env, object, slave, i);
        }
        if (TARN_FAILED(result)) {
            return result;
        }
    }
}

TARN_RESULT stateinit_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                             TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link)
{
    return autoconf_direct_run_hook(env, context, object, queue, link, &kStep);
}

TARN_RESULT stateinit_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    return autoconf_direct_step(env, context, argument, stateinit_pass);
}

} // namespace

TARN_RESULT autoconf_stateinit_entry(TARN_ENV* env)
{
    return registrar_record_table(env, autoconf_provider_module(TARN_AUTOCONF_PROVIDER_STATEINIT),
                                  kRegistrations, std::size(kRegistrations));
}
