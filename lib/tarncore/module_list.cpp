// The library's fixed module list: every module entry, in the order the library calls them once
// on the root environment at start-up. The order is this table and nothing else (no static
// constructors). An entry without a function belongs to a module that records nothing yet.
//
// A module's number comes from the constant of its services header. Modules that do not exist yet
// have no header to take it from: their entries keep their number written here until they come.
#include "lib/tarncore/module_list.h"

#include "autoconfig/autoconfig.h"
#include "core/handles/handles.h"
#include "core/ini/ini.h"
#include "core/ini/priority.h"
#include "core/registrar/registrar.h"
#include "core/services/critsect.h"
#include "core/services/dynlib.h"
#include "core/services/osthread.h"
#include "diagnostics/datalogger/datalogger.h"
#include "diagnostics/diagnostics/diagnostics.h"
#include "diagnostics/lasterrorinitcmd/lasterrorinitcmd.h"
#include "mailbox/bridge/mailbox_bridge.h"
#include "mailbox/machine/mailbox.h"
#include "mailbox/request/mailbox_request.h"
#include "mailbox/states/mailbox_states.h"
#include "master/autorecovery/autorecovery.h"
#include "master/commands/mastercommand.h"
#include "master/config/masterconfig.h"
#include "master/configurator/configurator.h"
#include "master/connection/connection.h"
#include "master/context/context.h"
#include "master/cyclic/cyclic.h"
#include "master/execenv/execenv.h"
#include "master/instance/master.h"
#include "master/memstats/memstats.h"
#include "master/msgpool/msgpool.h"
#include "master/redundancy/redundancy_master.h"
#include "master/status/masterstatus.h"
#include "master/sync/syncobj.h"
#include "master/systime/systime.h"
#include "master/trace/ehtrace.h"
#include "master/trace/tracelog.h"
#include "master/users/users.h"
#include "master/xml/xml.h"
#include "piservices/forcevars/forcevars.h"
#include "piservices/pilogger/pilogger.h"
#include "piservices/processtask/processtask.h"
#include "piservices/provider/provider.h"
#include "process/ctlsafety/ctlsafety.h"
#include "process/delivery/pidelivery.h"
#include "process/delivery/pidelivery_services.h"
#include "process/image/pi.h"
#include "process/update/piupdate.h"
#include "process/vars/pivars.h"
#include "process/watchdog/watchdog.h"
#include "protocols/aoe/aoe.h"
#include "protocols/coe/coe.h"
#include "protocols/coe/coe_emergency.h"
#include "protocols/eoe/eoe.h"
#include "protocols/eoe/ethdev.h"
#include "protocols/eoe/vswitch.h"
#include "protocols/foe/foe.h"
#include "protocols/soe/soe.h"
#include "protocols/voe/voe.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler.h"
#include "runtime/iodev/iodev.h"
#include "runtime/params/params.h"
#include "runtime/syncqueue/syncqueue.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks.h"
#include "runtime/threads/threads.h"
#include "slaves/eeprom/eeprom.h"
#include "slaves/escregisters/escregisters.h"
#include "slaves/segmentscanner/segmentscanner.h"
#include "slaves/slave/slave.h"
#include "slaves/slavememory/slavememory.h"
#include "slaves/slavepdo/slavepdo.h"
#include "topology/explicit/explicit.h"
#include "topology/hotplug/hotplug.h"
#include "topology/syncwindow/syncwindow.h"
#include "topology/topology/topology.h"
#include "topology/transition/transition.h"
#include "transport/commands/commands.h"
#include "transport/framelogger/framelogger.h"
#include "transport/netdrv/netdrv.h"
#include "transport/redundancy/redundancy.h"
#include "transport/router/router.h"

#include <iterator>

namespace {

// Module 3 is made of the master instance and the parts that stand above it in the layers: the
// master's own entry first, then theirs.
TARN_RESULT master_modules_entry(TARN_ENV* env, void* module_context)
{
    // The three entries run one after the other on the same environment and with the same module
    // context, so to the module list they look like a single module with one result. The master's
    // entry starts the chain because the other two build on it.
    TARN_RESULT result = master_module_entry(env, module_context);
    // Each step runs only if the one before succeeded. A failure of the master's entry therefore
    // skips both the connection and the cyclic part.
    if (TARN_SUCCEEDED(result)) {
        result = connection_module_entry(env, module_context);
    }
    // The result tested here is that of the last step that ran. If the connection entry failed, or
    // was itself skipped after a failed master entry, the cyclic entry is skipped too and the
    // earlier error code stays in place.
    if (TARN_SUCCEEDED(result)) {
        result = cyclic_module_entry(env, module_context);
    }
    // Returns the first failure unchanged, or the cyclic entry's own result when all went well.
    // Nothing already recorded by an earlier entry is taken back here, so a caller that gets an
    // error must expect a partly set-up module.
    return result;
}

// Rows stand in call order, not in order of their numbers: 0x37 and 0x36 come between 0x22 and
// 0x23. A number is no unique key either, since the router and the frame scheduler each have two
// rows, one for the software-scheduled and one for the hardware-scheduled build, and a search that
// stops at the first match finds only the software one. Moving a row changes the start-up order,
// so a module whose entry relies on another's must stay below it. Rows with a null function stand
// in the middle of the table, so a null function does not mark its end.
constexpr TARN_MODULE_LIST_ENTRY kModuleList[] = {
    {TARN_MODULE_REGISTRAR, "registrar", registrar_module_entry},
    {TARN_MODULE_THREADS, "threads", threads_context_module_entry},
    {TARN_MODULE_MASTER, "master", master_modules_entry},
    {TARN_MODULE_MASTERSTATUS, "master status", masterstatus_module_entry},
    {TARN_MODULE_EXECENV, "executor environments", execenv_module_entry},
    {TARN_MODULE_OSTHREAD, "OS threads", osthread_module_entry},
    {TARN_MODULE_INI, "INI access", ini_module_entry},
    {TARN_MODULE_MASTERCONFIG, "master configuration", masterconfig_module_entry},
    {TARN_MODULE_EVENTHANDLER, "event handler", eventhandler_module_entry},
    {TARN_MODULE_IODEV, "IO-device server", iodev_module_entry},
    {TARN_MODULE_TASKS, "tasks", tasks_module_entry},
    {TARN_MODULE_SYSTIME, "system time", systime_module_entry},
    {TARN_MODULE_ASYNCREQ, "asynchronous requests", asyncreq_module_entry},
    {TARN_MODULE_NETDRV, "network driver", netdrv_module_entry},
    {TARN_MODULE_ROUTER, "router, software-scheduled build", router_module_entry},
    {TARN_MODULE_SCHEDULER, "frame scheduler, software-scheduled build", commands_module_entry},
    {TARN_MODULE_ROUTER, "router, hardware-scheduled build", router_hw_module_entry},
    {TARN_MODULE_SCHEDULER, "frame scheduler, hardware-scheduled build", scheduler_hw_module_entry},
    {TARN_MODULE_PI, "process image", pi_module_entry},
    {TARN_MODULE_PIDELIVERY, "process-image delivery", pidelivery_module_entry},
    {TARN_MODULE_XML, "XML parser", xml_module_entry},
    {TARN_MODULE_CRITSECT, "named critical sections", critsect_module_entry},
    {TARN_MODULE_PIUPDATE, "process-image update", piupdate_module_entry},
    {TARN_MODULE_DATALOGGER, "data logger", datalogger_module_entry},
    {TARN_MODULE_FRAMELOGGER, "frame logger", framelogger_module_entry},
    {TARN_MODULE_SYNCQUEUE, "synchronous queues", syncqueue_module_entry},
    {TARN_MODULE_TASKQUEUE, "task queues", taskqueue_module_entry},
    {TARN_MODULE_PI_PROVIDER, "process-image provider", pi_provider_module_entry},
    {0x1C, "slave-to-slave connections", nullptr},
    {TARN_MODULE_PIVARS, "process-image variables", pivars_module_entry},
    {TARN_MODULE_FORCEVARS, "forced variables", forcevars_module_entry},
    {TARN_MODULE_MAILBOX, "mailbox", mailbox_module_entry},
    {TARN_MODULE_MAILBOX_BRIDGE, "mailbox bridge", mailbox_bridge_module_entry},
    {TARN_MODULE_MAILBOX_REQUEST, "mailbox requests", mailbox_request_module_entry},
    {TARN_MODULE_MAILBOX_STATES, "mailbox states", mailbox_states_module_entry},
    {TARN_MODULE_COE, "CoE", coe_module_entry},
    {TARN_MODULE_AOE, "AoE", aoe_module_entry},
    {TARN_MODULE_VSWITCH, "virtual switch", vswitch_module_entry},
    {TARN_MODULE_EOE, "EoE", eoe_module_entry},
    {TARN_MODULE_ETHDEV, "Ethernet device", ethdev_module_entry},
    {TARN_MODULE_FOE, "FoE", foe_module_entry},
    {TARN_MODULE_SOE, "SoE", soe_module_entry},
    {TARN_MODULE_VOE, "VoE", voe_module_entry},
    {TARN_MODULE_COE_EMERGENCY, "CoE emergency", coe_emergency_module_entry},
    {TARN_MODULE_EEPROM, "EEPROM", eeprom_module_entry},
    {TARN_MODULE_SLAVEMEMORY, "slave memory", slavememory_module_entry},
    {0x20, "performance test", nullptr},
    {0x21, "process-image snapshot", nullptr},
    {0x22, "distributed clocks", nullptr},
    {0x37, "DC propagation delay", nullptr},
    {0x36, "DC external synchronisation", nullptr},
    {0x23, "statistics", nullptr},
    {TARN_MODULE_PILOGGER, "process-image logger", pilogger_module_entry},
    {TARN_MODULE_NONE, "process priority class", priority_class_module_entry},
    {TARN_MODULE_WATCHDOG, "watchdog", watchdog_module_entry},
    {TARN_MODULE_SLAVE, "slave", slave_module_entry},
    {TARN_MODULE_TOPOLOGY, "topology", topology_module_entry},
    {TARN_MODULE_HOTPLUG, "hot-plug groups", hotplug_module_entry},
    {TARN_MODULE_EXPLICIT, "explicit device identification", explicit_module_entry},
    {TARN_MODULE_TRANSITION, "transition", transition_module_entry},
    {TARN_MODULE_SYNCWINDOW, "secondary synchronisation window", syncwindow_module_entry},
    {TARN_MODULE_CTLSAFETY, "control safety", ctlsafety_module_entry},
    {TARN_MODULE_LASTERRORINITCMD, "last failed init command", lasterrorinitcmd_module_entry},
    {TARN_MODULE_DIAGNOSTICS, "diagnostics", diagnostics_module_entry},
    {TARN_MODULE_TRACELOG, "trace and log", tracelog_module_entry},
    {TARN_MODULE_DYNLIB, "dynamic libraries", dynlib_module_entry},
    {TARN_MODULE_HANDLES, "handle registry", handles_module_entry},
    {TARN_MODULE_PROCESSTASK, "process task", processtask_module_entry},
    {TARN_MODULE_SEGMENTSCANNER, "segment scanner", segmentscanner_module_entry},
    {TARN_MODULE_SLAVEPDO, "slave PDO", slavepdo_module_entry},
    {TARN_MODULE_ESCREGISTERS, "ESC registers", escregisters_module_entry},
    {TARN_MODULE_CONFIGURATOR, "configurator", configurator_module_entry},
    {0x4B, "event logger", nullptr},
    {TARN_MODULE_MASTERCOMMAND, "master commands", mastercommand_module_entry},
    {TARN_MODULE_USERS, "users", users_module_entry},
    {TARN_MODULE_SYNCOBJ, "sync objects", syncobj_module_entry},
    {TARN_MODULE_PARAMS, "parameter interface", params_module_entry},
    {TARN_MODULE_AUTOCONF, "autoconfigurator", autoconfig_module_entry},
    {0x51, "virtual COM ports", nullptr},
    {0x53, "CAN gateway", nullptr},
    {TARN_MODULE_MEMSTATS, "memory statistics", memstats_module_entry},
    {TARN_MODULE_MSGPOOL, "message pools", msgpool_module_entry},
    {TARN_MODULE_REDUNDANCY, "redundancy", redundancy_module_entry},
    {TARN_MODULE_REDUNDANCY_MASTER, "redundancy of a master", redundancy_master_module_entry},
    {TARN_MODULE_MASTER_CONTEXT_WORD, "per-master context word", master_context_word_module_entry},
    {TARN_MODULE_AUTORECOVERY, "auto-recovery", autorecovery_module_entry},
    {TARN_MODULE_EHTRACE, "event trace", ehtrace_module_entry},
    {0x5C, "diagnostic registers", nullptr},
};

} // namespace

// Gives read access to the same table that env_run_module_list walks, so a caller sees the modules
// in the order in which they are called. The table belongs to the library and lives as long as the
// program: the caller neither frees nor changes it, and may keep the pointer.
const TARN_MODULE_LIST_ENTRY* env_module_list(std::size_t* count)
{
    // The count is optional, and a caller that wants only the pointer may pass null. Whoever walks
    // the table needs it, though, because there is no closing row. Stopping at the first null
    // function would end at the slave-to-slave connections and miss the process-image variables
    // and everything after them.
    if (count != nullptr) {
        *count = std::size(kModuleList);
    }
    // The array decays to a pointer to its first row, the registrar, and its length is lost on the
    // way, which is why the count has its own parameter.
    return kModuleList;
}

// Start-up as one call: hands the whole table to env_run_module_entries together with the root
// environment, on which the entries do their recording. It keeps no note of having run, so calling
// it just once for a root environment is up to the caller.
TARN_RESULT env_run_module_list(TARN_ENV* root)
{
    // The row count is worked out from the array at compile time, here as in env_module_list, so a
    // row added to or removed from the table needs no second change. Rows without a function are
    // handed over like the others; this function does not filter them. The result goes back to the
    // caller as it is, so a start-up error is not hidden here.
    return env_run_module_entries(root, kModuleList, std::size(kModuleList));
}
