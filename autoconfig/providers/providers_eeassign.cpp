// Provider 0x11: who owns each slave's SII EEPROM at the transitions, through the ESC's EEPROM
// configuration register (0x0500: 0 EtherCAT, 1 the PDI). Four commands per slave: to EtherCAT
// and then to the PDI on the way up from INIT, and back to EtherCAT on the way back to INIT. They
// are written anew whenever the slave's station address changed in the previous pass, as the
// PDI's command goes by that address.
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

// Rewrites the EEPROM ownership commands of the slaves whose station address changed. The run hook
// hands the step descriptor to the direct frame, and the step function gives that frame
// eeassign_pass to run. The pass walks the slave nodes by index, using the tree object held in the
// frame, and calls write_slave for each changed one. write_slave first removes the slave's old
// commands by reference and then appends the table anew, so the station address must already be in
// the tree.
struct EeAssignState {
    TARN_AUTOCONF_DIRECT_STATE frame;
};

TARN_RESULT eeassign_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                            TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link);
TARN_RESULT eeassign_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                          std::uintptr_t argument);

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<EeAssignState>(TARN_ENV_KIND_MASTER, nullptr, nullptr),
    registrar_hook<SVC_AUTOCONF_ON_RUN, eeassign_on_run>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_EEASSIGN_STEP, eeassign_step>(TARN_ENV_KIND_MASTER),
};

// Static storage keeps the descriptor valid after the hook that passes its address has returned.
constexpr TARN_TASK_DESC kStep = autoconf_step_desc(SVC_AUTOCONF_EEASSIGN_STEP);

constexpr std::uint16_t kEepromConfig = 0x0500;
constexpr std::uint32_t kCnt = ac::kInitCmdCnt;

// The last field is the reference under the slave by which write_slave finds the old command to
// remove, so it must differ between rows. Only the PDI row writes 1 and uses FPWR; the others
// write 0 by bus position.
constexpr ac::InitCmdSpec kCommands[] = {
    {"assignEE2EC", "assign EEPROM to TARN", ac::kApwr, kEepromConfig, 52, 3, "IP", 1, 0x00, kCnt,
     0, 0, 0, "control/assignEE2EC"},
    {"assignEE2PDI", "assign EEPROM to PDI", ac::kFpwr, kEepromConfig, 100, 3, "IPIB", 1, 0x01,
     kCnt, 0, 0, 0, "control/assignEE2PDI"},
    {"assignEE2backEC", "assign EEPROM back to TARN", ac::kApwr, kEepromConfig, 100, 3, "II", 1,
     0x00, kCnt, 0, 0, 0, "control/assignEE2backEC"},
    {"assignEE2backEC_II", "assign EEPROM back to TARN", ac::kApwr, kEepromConfig, 120, 3, "IPBI",
     1, 0x00, kCnt, 0, 0, 0, "control/assignEE2backEC_II"},
};

TARN_RESULT write_slave(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t slave,
                        std::uint32_t index)
{
    // All four old commands go before the first new one is appended, so a repeated pass leaves one
    // set and not two.
    for (const ac::InitCmdSpec& command : kCommands) {
        const TARN_RESULT result =
            ac::initcmd_remove_reference(env, object, slave, command.reference);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    // Position addressing counts upwards through the slaves, and the one that sees 0 answers:
    // index 0 gives 0, index 1 gives 0xFFFF, index 3 gives 0xFFFD.
    const std::uint32_t autoinc = (0u - index) & 0xFFFFu;
    for (const ac::InitCmdSpec& command : kCommands) {
        std::uint32_t adp = autoinc;
        // FPWR needs the station address instead of the position. If it can't be read, the error
        // goes back to the caller and no PDI command is written with the position in its place.
        if (command.cmd == ac::kFpwr) {
            const TARN_RESULT read = ac::tree_get_dword(env, object, slave, ac::kPhysAddr, &adp);
            if (TARN_FAILED(read)) {
                return read;
            }
        }
        const TARN_RESULT result = ac::initcmd_append(env, object, slave, command, true, adp);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return TARN_S_OK;
}

TARN_RESULT eeassign_pass(TARN_ENV* env, void* context)
{
    TARN_AUTOCONF_OBJECT* object = static_cast<EeAssignState*>(context)->frame.object;
    // The index is both the search ordinal and the bus position behind the auto-increment address,
    // so the slave nodes must stand in bus order.
    for (std::uint32_t i = 0;; ++i) {
        const std::uint32_t slave = ac::tree_find(env, object, 0, ac::kSlaves, i);
        if (slave == 0) {
            return TARN_S_OK;
        }
        if (!ac::tree_changed(env, object, slave, ac::kPhysAddr)) {
            continue;
        }
        // The first failure ends the pass, and later slaves keep the commands they had.
        const TARN_RESULT result = write_slave(env, object, slave, i);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
}

TARN_RESULT eeassign_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                            TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link)
{
    return autoconf_direct_run_hook(env, context, object, queue, link, &kStep);
}

TARN_RESULT eeassign_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    return autoconf_direct_step(env, context, argument, eeassign_pass);
}

} // namespace

TARN_RESULT autoconf_eeassign_entry(TARN_ENV* env)
{
    return registrar_record_table(env, autoconf_provider_module(TARN_AUTOCONF_PROVIDER_EEASSIGN),
                                  kRegistrations, std::size(kRegistrations));
}
