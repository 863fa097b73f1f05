// Provider 0x05: every slave's station address (1001 + its index in cfg/slave) and auto-increment
// address (the negated index), and the init command that sets the station address on the way
// from INIT ("SetPhysicalAddr"), referred to by the slave's control/phaddr. The other register
// generators address their commands with these. A slave is looked at in a pass after cfg or its
// own node changed; an address that is what it should be keeps its command.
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

// Gives the slaves their addresses in the tree and keeps the matching init command in step with
// them. The run hook starts a sequence whose first step is physaddr_pass, and that pass does all
// its work in one go, returning no further step. For a slave whose stored address differs, it
// stores the new one and then calls write_command; the auto-increment address is set after that.
// Errors travel through the job's result, not through the return value.
struct PhysAddrState {
    TARN_AUTOCONF_SEQUENCE_STATE frame;
};

TARN_RESULT physaddr_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                            TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link);
TARN_RESULT physaddr_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                          std::uintptr_t argument);
TarnStep physaddr_pass(TARN_ENV* env, TARN_STEP_JOB* job, void* context);

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<PhysAddrState>(TARN_ENV_KIND_MASTER, nullptr, nullptr),
    registrar_hook<SVC_AUTOCONF_ON_RUN, physaddr_on_run>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_PHYSADDR_STEP, physaddr_step>(TARN_ENV_KIND_MASTER),
};

constexpr TARN_TASK_DESC kStep = autoconf_step_desc(SVC_AUTOCONF_PHYSADDR_STEP);

constexpr char kTag[] = "SetPhysicalAddr";
constexpr std::uint32_t kFirstStation = 1001;

// The configured station address register (0x0010), written by position.
constexpr ac::InitCmdSpec kSetPhysicalAddr = {
    kTag, "set physical address", ac::kApwr, 0x0010, 60, 3, "IPIB", 2, 0, ac::kInitCmdCnt, 0, 0,
    0,    ac::kPhysAddrControl};

// Replaces the slave's command: the old one is removed through its reference and by its tag before
// the new one is appended, so repeated calls don't pile up duplicates. A failed removal stops it
// before anything is added.
TARN_RESULT write_command(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t slave,
                          std::uint16_t station, std::uint16_t autoinc)
{
    TARN_RESULT result = ac::initcmd_remove_reference(env, object, slave, ac::kPhysAddrControl);
    if (TARN_SUCCEEDED(result)) {
        static constexpr const char* kTags[] = {kTag};
        result = ac::initcmd_remove_tagged(env, object, slave, kTags, 1);
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    // The constant spec is copied because its data differs per slave. For index 2 the data becomes
    // 1003 and the command is addressed to 0xFFFE.
    ac::InitCmdSpec spec = kSetPhysicalAddr;
    spec.data = station;
    return ac::initcmd_append(env, object, slave, spec, true, autoinc);
}

TarnStep physaddr_pass(TARN_ENV* env, TARN_STEP_JOB* job, void* context)
{
    TARN_AUTOCONF_OBJECT* object = static_cast<PhysAddrState*>(context)->frame.object;
    // A change at cfg puts every slave up for checking, whatever its own flag says.
    const bool all = ac::tree_changed(env, object, 0, "cfg");
    for (std::uint32_t i = 0;; ++i) {
        std::uint32_t slave = 0;
        std::uint8_t flag = 0;
        // One call yields both the node and its change flag. A failed call counts as the end of
        // the list, just as a zero node does, and leaves the job's result untouched.
        if (TARN_FAILED(service_call(env, SVC_AUTOCONF_NODE_CHANGED, object, 0u, ac::kSlaves, i,
                                     &flag, &slave)) ||
            slave == 0) {
            return {};
        }
        if (!all && flag == 0) {
            continue;
        }
        // The sum fits 16 bits up to index 64534, which gives 65535.
        const auto station = static_cast<std::uint16_t>(kFirstStation + i);
        const auto autoinc = static_cast<std::uint16_t>(0u - i);
        std::uint32_t current = 0;
        TARN_RESULT result = TARN_S_OK;
        // A missing address is treated like a wrong one. An equal address isn't set again, since
        // setting a number counts as a change and would make the EEPROM provider rewrite its
        // commands.
        if (TARN_FAILED(ac::tree_get_dword(env, object, slave, ac::kPhysAddr, &current)) ||
            current != station) {
            result = ac::tree_set_dword(env, object, slave, ac::kPhysAddr, station);
            if (TARN_SUCCEEDED(result)) {
                result = write_command(env, object, slave, station, autoinc);
            }
        }
        if (TARN_SUCCEEDED(result)) {
            // This is set for each slave looked at, even when the station address was already
            // right, so a missing value is filled in too.
            result = ac::tree_set_dword(env, object, slave, ac::kAutoIncAddr, autoinc);
        }
        // The first error is stored in the job and ends the pass; slaves further down the list
        // aren't reached.
        if (TARN_FAILED(result)) {
            job->result = result;
            return {};
        }
    }
}

TARN_RESULT physaddr_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                            TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link)
{
    // The first step is handed over here, so physaddr_step needs only the frame to carry on and
    // ignores its argument.
    return autoconf_sequence_run_hook(env, context, object, queue, link, physaddr_pass, &kStep);
}

TARN_RESULT physaddr_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t)
{
    return autoconf_sequence_step(env, context, &kStep);
}

} // namespace

TARN_RESULT autoconf_physaddr_entry(TARN_ENV* env)
{
    return registrar_record_table(env, autoconf_provider_module(TARN_AUTOCONF_PROVIDER_PHYSADDR),
                                  kRegistrations, std::size(kRegistrations));
}
