// The parameter interface and the parameters channel on a master of the whole library, through
// the process image: the test writes the request and the control word into the channel's output
// variables with process-image requests, as an application does, and reads the answer from its
// input variables. The walk lists every key of every module, each key is read and described;
// then the channel's rules for toggles, unknown keys and commands, the result event after each
// answer, and the texts of the module's events.
#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "process/vars/pivars_services.h"
#include "runtime/events/eventhandler.h"
#include "runtime/params/params.h"
#include "runtime/tasks/tasks.h"
#include "tarn/tarn.h"
#include "tarn/tarn_pirequest.h"
#include "tarn/tarn_pivars.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The id of a test-only task. The same id must go into the service declaration, the handler
// registration in observe_executor and the descriptor below, otherwise a posted mark would not
// reach mark_task.
constexpr TaskService<0x7D0000> kMarkTask{};
const TARN_TASK_DESC kMarkDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0, kMarkTask.id};

// What the handlers below note for the tests. They run on the master's threads while the test
// thread reads, so the counter is atomic and both event lists are touched only under the mutex.
struct Probe {
    TARN_ENV* master = nullptr;
    std::atomic<int> marks{0};
    std::mutex mutex;
    std::vector<TARN_EVENT> raised; // in the WORK environment
    // A variable of the channel's name that stands before the channel's start step, and the
    // events raised in the master environment then.
    bool conflict = false;
    std::vector<TARN_EVENT> master_raised;
};

// The handlers are registered with a null context and find their data here. They do not check for
// null, so it must be set before the master starts and stay set until it has stopped.
Probe* g_probe = nullptr;

// Counting is the whole work of the mark: once the count has risen, settle() knows that the WORK
// queue has got as far as this task.
TARN_RESULT mark_task(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t)
{
    g_probe->marks.fetch_add(1);
    return TARN_S_OK;
}

// Keeps events of every code raised in the WORK environment, not just the channel's, so a test has
// to filter by code before it compares.
TARN_RESULT record_raise(TARN_ENV*, void*, TARN_EVENT_CODE code, std::uint32_t p1, std::uint32_t p2,
                         std::uint32_t p3)
{
    const std::lock_guard<std::mutex> lock(g_probe->mutex);
    g_probe->raised.push_back({code, p1, p2, p3});
    return TARN_S_OK;
}

// Called for each executor environment as it is created. Only one whose class mask contains WORK
// gets the mark task and the recorder; the others pass through unchanged, so their events never
// reach the raised list.
TARN_RESULT observe_executor(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t class_mask,
                             std::uint32_t)
{
    if ((class_mask & TARN_EXECUTOR_WORK) != 0) {
        env_declare_service(executor, kMarkTask.id);
        env_register_handler(executor, kMarkTask, mark_task, nullptr, 127);
        env_register_handler(executor, SVC_EVENTHANDLER_RAISE, record_raise, nullptr, 200);
    }
    return TARN_S_OK;
}

// Counterpart of record_raise for the master environment. It fills a list of its own, so events of
// a start step are not mixed with those the WORK environment raises.
TARN_RESULT record_master_raise(TARN_ENV*, void*, TARN_EVENT_CODE code, std::uint32_t p1,
                                std::uint32_t p2, std::uint32_t p3)
{
    const std::lock_guard<std::mutex> lock(g_probe->mutex);
    g_probe->master_raised.push_back({code, p1, p2, p3});
    return TARN_S_OK;
}

// A start step ahead of every module's: the control word's name taken by a variable of 16 bits;
// the events of the master environment are noted from here on.
TARN_RESULT take_the_control_name(TARN_ENV* master, void*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    // The recorder goes in before the variable is added, and this step runs ahead of the modules'
    // steps, so an event raised by a later step of the same start is already caught.
    env_register_handler(master, SVC_EVENTHANDLER_RAISE, record_master_raise, nullptr, 250);
    return service_call(master, SVC_PIVARS_ADD_B, "Parameterschannel.Outputs.Control",
                        std::uint8_t{TARN_PI_VARIABLE_OUTPUT}, TARN_DATA_TYPE{TARN_DATA_TYPE_UINT},
                        16u, 8u * 0x1F0000u);
}

// The hook given to whole_.start(). It runs before the start steps and before the executors exist,
// which is why both handlers can still be registered in time. The conflict flag is read at this
// moment, so a test has to set it before it creates a master.
TARN_RESULT probe_on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    g_probe->master = master;
    if (g_probe->conflict) {
        env_register_handler(master, SVC_MASTER_EVT_START_STEP, take_the_control_name, nullptr,
                             250);
    }
    env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, observe_executor, nullptr,
                         50);
    return TARN_S_OK;
}

// What the input variables held once a request had settled. They keep their old contents when the
// channel does not answer, so only the answered flag tells a fresh answer from a stale one.
struct Answer {
    TARN_RESULT result;
    std::uint32_t status;
    std::string data;
    bool answered;
};

// Each test gets its own running master with the [Params] section written in SetUp. Tests talk to
// the channel through ask(), which makes a new request, or through deliver(), which sends a
// control word exactly as given.
class ParametersChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before start(), because the creation hook dereferences the pointer while the
        // master is being made.
        g_probe = &probe_;
        // The lines of this section and the value columns of the key tables belong together: a key
        // set here is expected with this value, one left out with its built-in value. For example
        // eventhandler.cache.count reads 12 from here, while eventhandler.cache.depth stays at 10.
        // Values may come back in another form: "sys sync" for threads.2.executors reads
        // "sync,sys". The macro leaves SetUp if the start failed, so no channel is looked up on a
        // missing master.
        ASSERT_NO_FATAL_FAILURE(
            whole_.start("Params", probe_on_env_created,
                         library_lines() + "[Params]\neventhandler.cache.count=12\n"
                                           "scheduler.offlinecycle.nanoseconds=250000\n"
                                           "scheduler.queueing.timeout.cycles=6\n"
                                           "tarnrouter.routing.channel_deactivating_errors_cnt=5\n"
                                           "MasterLibraryName=tarn-test-library\n"
                                           "ss.eeprom.read_retries=5\n"
                                           "ss.eeprom.pdi_ignore=1\n"
                                           "ss.eeprom.command_timeout=2000000\n"
                                           "ss.eeprom.maxrequests=12\n"
                                           "topology.forcefullvalidation=4\n"
                                           "threads.count=3\n"
                                           "threads.0.executors=rt\n"
                                           "threads.0.priority=15\n"
                                           "threads.0.affinity=2\n"
                                           "threads.0.task.poolsize=512\n"
                                           "threads.1.executors=work\n"
                                           "threads.1.task.poolsize=1024\n"
                                           "threads.2.executors=sys sync\n"
                                           "threads.2.priority=15\n"
                                           "threads.2.stacksize=65536\n"
                                           "threads.2.task.poolsize=2048\n"
                                           "task.0.diagnostics.all=1\n"));
        // The channel object itself is needed for its answer counter alone; requests and answers
        // go through the process image.
        channel_ = paramchannel_of(probe_.master);
        ASSERT_NE(channel_, nullptr);
    }

    void TearDown() override
    {
        // The master stops first, since its handlers may use g_probe until then.
        whole_.stop();
        g_probe = nullptr;
    }

    // Settings of the library's own section, ahead of the master's.
    virtual std::string library_lines() const { return ""; }

    // Every key name the channel lists, position by position until it has no more.
    std::vector<std::string> walk_names()
    {
        std::vector<std::string> names;
        // The end is found by the result TARN_S_NO_MORE_ITEMS and not by a known count, so a key
        // too many or too few shows up in the caller's comparison. Every step goes through ask(),
        // as a position sent without a toggle would not be answered.
        for (std::uint32_t position = 0;; ++position) {
            const Answer answer = ask(TARN_PARAMCHANNEL_LIST, std::to_string(position));
            EXPECT_TRUE(answer.answered);
            // The status repeats the control word in full, the command together with the toggle
            // bit of this request.
            EXPECT_EQ(answer.status, TARN_PARAMCHANNEL_LIST | toggle_);
            if (answer.result == TARN_S_NO_MORE_ITEMS) {
                // Past the end: the previous text stays.
                EXPECT_FALSE(names.empty());
                // The expectation above records a failure but goes on, and back() on an empty
                // vector is undefined, hence the second check.
                if (!names.empty()) {
                    EXPECT_EQ(answer.data, names.back());
                }
                return names;
            }
            EXPECT_EQ(answer.result, TARN_S_OK) << position;
            names.push_back(answer.data);
            // A stop for a channel that never reports its end. The tables below add up to 459
            // names, so the limit of 1000 leaves room for new keys; it has to grow if the list
            // ever comes near it.
            if (position >= 1000) {
                ADD_FAILURE() << "the walk does not end";
                return names;
            }
        }
    }

    // Everything WORK had queued before has run.
    void settle()
    {
        // Two rounds, because work that ran ahead of the first mark may itself have queued more
        // tasks behind that mark. The second mark stands after those as well.
        for (int round = 0; round < 2; ++round) {
            // The count is taken before the post. Read afterwards, it could already include this
            // mark, and the wait for a higher value would fail.
            const int before = probe_.marks.load();
            ASSERT_EQ(service_call(probe_.master, SVC_TASK_POST, &kMarkDesc, 0, TARN_EXECUTOR_WORK),
                      TARN_S_OK);
            // A wait that runs out ends only this function: the failure is recorded, but the
            // caller carries on and reads whatever the variables hold.
            ASSERT_TRUE(WholeMaster::wait_for([&] { return probe_.marks.load() > before; }));
        }
    }

    // The id of a variable of the channel.
    std::uint32_t variable(const char* name)
    {
        // If the lookup fails, the id stays 0 and the caller goes on with it; the recorded failure
        // names the variable that was not found.
        std::uint32_t id = 0;
        EXPECT_EQ(TarnMasterPiVariableFind(whole_.handle(), name, &id), TARN_S_OK) << name;
        return id;
    }
    void write_variable(const char* name, const void* data, std::uint32_t length)
    {
        // The ASSERT macros return from the function without a value, which is possible here
        // because the helper returns void; the helpers that return something use EXPECT instead.
        TARN_HANDLE request = 0;
        ASSERT_EQ(TarnPIRequestVariableWriteCreate(whole_.handle(), 0, variable(name), length, data,
                                                   0, &request),
                  TARN_S_OK);
        // The result is queried straight after the creation, with no wait in between: the write is
        // expected to be finished by then. Only the result is compared, the status word is fetched
        // but not looked at.
        std::uint32_t status = 0;
        TARN_RESULT result = 0;
        EXPECT_EQ(TarnPIRequestGetStatus(request, &status, &result), TARN_S_OK);
        EXPECT_EQ(result, TARN_S_OK) << name;
        EXPECT_EQ(TarnPIRequestDestroy(request), TARN_S_OK);
    }
    std::vector<char> read_variable(const char* name, std::uint32_t length)
    {
        // The vector starts out zeroed, so a failed read hands back zeros rather than random
        // bytes, next to the failure it has recorded.
        std::vector<char> bytes(length);
        TARN_HANDLE request = 0;
        EXPECT_EQ(TarnPIRequestVariableReadCreate(whole_.handle(), 0, variable(name), 0, &request),
                  TARN_S_OK);
        std::uint32_t copied = 0;
        EXPECT_EQ(TarnPIRequestGetData(request, bytes.data(), nullptr, length, &copied), TARN_S_OK);
        // Each request handle made here is destroyed here, in the write helper too. A full walk
        // makes several requests per key, so leftover handles would pile up by the thousand.
        EXPECT_EQ(TarnPIRequestDestroy(request), TARN_S_OK);
        return bytes;
    }
    std::uint32_t read_word(const char* name)
    {
        std::uint32_t word = 0;
        const std::vector<char> bytes = read_variable(name, 4);
        // Copied instead of cast, since a char buffer must not be read through a pointer to a
        // 32-bit type.
        std::memcpy(&word, bytes.data(), sizeof(word));
        return word;
    }

    // One request as an application makes it: the request text, then the control word, whose
    // write posts the channel's request task; the answer as the input variables hold it.
    Answer deliver(std::uint32_t control, const std::string& request)
    {
        // The whole zero-filled buffer is written each time, so nothing of a longer earlier
        // request is left behind a shorter one. A request as long as the buffer or longer is cut
        // and then has no terminator, which the 300-character case relies on.
        char text[TARN_PARAMCHANNEL_REQUEST_SIZE] = {};
        std::memcpy(text, request.data(), std::min(request.size(), sizeof(text)));
        // The request text has to be in place before the control word, because the write of the
        // control word is what sets the channel going. The other way round the channel could read
        // the previous text.
        write_variable("Parameterschannel.Outputs.Request", text, sizeof(text));
        // Taken before the control word is written, so that an answer given at once still counts
        // as new.
        const std::uint32_t before = channel_->answers.load();
        write_variable("Parameterschannel.Outputs.Control", &control, sizeof(control));
        // Waits until the request task has run. Without it the counter and the input variables
        // could still show the previous answer, and a missing answer could not be told from a late
        // one.
        settle();
        Answer answer{};
        answer.answered = channel_->answers.load(std::memory_order_acquire) != before;
        answer.result = static_cast<TARN_RESULT>(read_word("Parameterschannel.Inputs.Result"));
        answer.status = read_word("Parameterschannel.Inputs.Status");
        const std::vector<char> data =
            read_variable("Parameterschannel.Inputs.Data", TARN_PARAMCHANNEL_DATA_SIZE);
        // The text ends at the first zero byte. The bounded length keeps the read inside the
        // buffer should the data fill it completely.
        answer.data.assign(data.data(), strnlen(data.data(), data.size()));
        return answer;
    }

    // A new request: the toggle flips.
    Answer ask(std::uint32_t command, const std::string& request)
    {
        // The bit starts at 0 and flips before sending, so the first request of a test carries the
        // toggle, the second does not, the third does again. EveryAnswerIsFollowedByTheResultEvent
        // spells out control words that depend on this.
        toggle_ ^= TARN_PARAMCHANNEL_TOGGLE;
        return deliver(command | toggle_, request);
    }

    // Declared ahead of whole_ and so destroyed after it: the data the handlers write to outlives
    // the master that calls them.
    Probe probe_;
    WholeMaster whole_;
    TARN_PARAMCHANNEL* channel_ = nullptr;
    // The toggle bit of the last request sent, either 0 or TARN_PARAMCHANNEL_TOGGLE. Calling
    // deliver() with this value and the same command repeats the old control word.
    std::uint32_t toggle_ = 0;
};

// One expected row: the name as the list command gives it, the value as text as the read command
// answers it, and the text of the describe command. An empty string means that an empty answer is
// expected.
struct Key {
    const char* name;
    const char* value;
    const char* description;
};

// Every key of every module, in the order of the handlers in the events' chains. The task
// module's keys are read from the section but not listed.
const Key kKeys[] = {
    {"threads.verbose", "0", ""},
    {"threads.count", "3", "Threads count."},
    {"threads.0.task.poolsize", "512", "Thread's queue pool size."},
    {"threads.0.executors", "rt", "Thread's executors. Possible values: rt,work,sync,sys"},
    {"threads.0.priority", "15", "Thread's priority."},
    {"threads.0.affinity", "2", "Thread's affinity."},
    {"threads.0.stacksize", "4096", "Thread's stack size."},
    {"threads.1.task.poolsize", "1024", "Thread's queue pool size."},
    {"threads.1.executors", "work", "Thread's executors. Possible values: rt,work,sync,sys"},
    {"threads.1.priority", "2", "Thread's priority."},
    {"threads.1.affinity", "0", "Thread's affinity."},
    {"threads.1.stacksize", "4096", "Thread's stack size."},
    {"threads.2.task.poolsize", "2048", "Thread's queue pool size."},
    {"threads.2.executors", "sync,sys", "Thread's executors. Possible values: rt,work,sync,sys"},
    {"threads.2.priority", "15", "Thread's priority."},
    {"threads.2.affinity", "0", "Thread's affinity."},
    {"threads.2.stacksize", "65536", "Thread's stack size."},
    {"threads.3.task.poolsize", "4096", "Thread's queue pool size."},
    {"threads.3.executors", "", "Thread's executors. Possible values: rt,work,sync,sys"},
    {"threads.3.priority", "2", "Thread's priority."},
    {"threads.3.affinity", "0", "Thread's affinity."},
    {"threads.3.stacksize", "4096", "Thread's stack size."},
    {"scheduler.offlinecycle.nanoseconds", "250000", "Offline cycle time (ns)."},
    {"rpc.transport_buffer_size", "4194304",
     "Transport buffer size (bytes) used in rpc communication."},
    {"MasterLibraryName", "tarn-test-library", "Master library name."},
    {"eventhandler.cache.count", "12", "Maximum cached events."},
    {"eventhandler.cache.depth", "10",
     "Maximum count of Event Handler Clients that are listening to cached event."},
    {"eventhandler.count.milliseconds", "1000",
     "Interval in which events of one cause are raised once and otherwise counted (0: every one)."},
    {"tarnrouter.polling", "0", "Force network driver polling on each cycle."},
    {"tarnrouter.routing.channel_deactivating_errors_cnt", "5",
     "Number of serial transferring errors that suspends TX operations for the channel."},
    {"master.timedsend.enable", "0", "Master timed send feature enabled flag."},
    {"master.timedsend.emulation.enable", "0", "Master timed send emulation feature enabled flag."},
    {"scheduler.allatonce", "1", "Sending frames of different priorities per one driver request"},
    {"scheduler.oncepercycle", "1", "Schedule one driver send request per cycle"},
    {"scheduler.queueing.timeout.microseconds", "0", "Queuing timeout"},
    {"scheduler.queueing.timeout.cycles", "6", "Queuing timeout counted in master cycles"},
    {"scheduler.transferring.timeout.microseconds", "0", "Transferring timeout"},
    {"scheduler.transferring.timeout.cycles", "2", "Transferring timeout counted in master cycles"},
    {"scheduler.adjust.window.power", "12", "Correcting adjust window"},
    {"scheduler.adjust.gain.power", "3", "Correcting adjust gain"},
    {"sendscheduler.retries", "3", "Count of retries to resend command after timeout"},
    {"processimage.inputs.staticoffset", "1048575", "Static PI inputs allocation offset"},
    {"processimage.outputs.staticoffset", "1048575", "Static PI outputs allocation offset"},
    {"processimage.extendable", "0",
     "Extend ENI defined PI size if no space reserved for ENI variables (TwinCAT workaround)"},
    {"tarnpidelivery.eh_capacity", "64", "defines capacity of event handler"},
    {"scheduler.autoseparateio", "0", "Use separate IO update by default"},
    {"pivariables.zerosize", "error", "Pi variables with zero size policy: error, skip, add"},
    {"forcevariable.maxcount", "40", "Maximum count of possible forced variables in master."},
    {"forcevariable.maxbitsize", "128", "Maximum bit size of forced value in master."},
    {"forcevariable.piclientpriority", "90",
     "PI Client priority to use in force variable mechanism in master."},
    {"forcevariable.allowimagewriters", "0",
     "1: every writer of the outputs area may write the force table; 0: only the force "
     "functions."},
    {"mailbox.defaulttimeoutms", "60000", "Mailbox timeout."},
    {"mailbox.aoe.defaulttimeoutms", "60000", "AoE mailbox timeout."},
    {"mailbox.coe.defaulttimeoutms", "60000", "CoE mailbox timeout."},
    {"mailbox.eoe.defaulttimeoutms", "60000", "EoE mailbox timeout."},
    {"mailbox.foe.defaulttimeoutms", "60000", "FoE mailbox timeout."},
    {"mailbox.soe.defaulttimeoutms", "60000", "SoE mailbox timeout."},
    {"mailbox.voe.defaulttimeoutms", "60000", "VoE mailbox timeout."},
    {"mailbox.maxactiveoperations", "256", "Max active operations count."},
    {"CoECompleteAccessTimeoutMs", "7000", "CoE mailbox complete access timeout."},
    {"virtualswitch.maxaddresses", "512", "Routing table size"},
    {"mailbox.coe.emergency.maxmessagescount", "64", "CoE mailbox max emergency messages."},
    {"ss.eeprom.read_retries", "5", "defines the number of retries for 'read' operations"},
    {"ss.eeprom.write_retries", "3", "defines number of retries for 'write' operations"},
    {"ss.eeprom.pdi_retries", "3",
     "defines number of retries while TARN is trying to access EEPROM"},
    {"ss.eeprom.pdi_ignore", "1",
     "defines whether to continue working with EEPROM event when can't get access to EEPROM "
     "after 'ss.eeprom.pdi_retries'"},
    {"ss.eeprom.crc_error_ignore", "0",
     "defines whether to ignore 'CRC Error' bit while parsing slave's answer"},
    {"ss.eeprom.load_error_ignore", "0",
     "defines whether to ignore 'Loading error' while parsing slave's answer"},
    {"ss.eeprom.command_timeout", "2000000",
     "Time that should not be exceeded while executing EEPROM request"},
    {"ss.eeprom.maxrequests", "12", "Maximum amount of simultaneously serviced EEPROM requests"},
    {"transition.StartupDelayMs", "0",
     "Delay in ms after a slave came onto the bus or fell back to INIT during which its "
     "transitions wait; 0 for none."},
    {"transition.disableAlStatusLock", "0",
     "1: a slave's AL status error indication never locks its way up to SAFE-OP or OP."},
    {"master.maxadapters", "2",
     "maximum count of adapters that are presented in diagnostics PI varialbes"},
    {"topology.forcefullvalidation", "4", "Force full validation."},
    {"topology.maxconcurrentcmds", "1024", "Max concurrent commands."},
};

// The explicit identification's retries: the same names as the EEPROM module's, listed again
// after the topology's keys; reading and describing them finds the EEPROM module's answers first.
const Key kExplicitKeys[] = {
    {"ss.eeprom.read_retries", "5", "defines the number of retries for 'read' operations"},
    {"ss.eeprom.write_retries", "3", "defines number of retries for 'write' operations"},
};

// The state machine's keys after the others: its seven settings, then per cell of the
// transition table (online, then current, then requested B, I, P, S, O) its set and its next
// state, with the built-in values.
const Key kTransitionSettings[] = {
    {"transition.slavetransitionattempts", "0",
     "Failed attempts of one slave transition after which the slave is locked; 0 never locks."},
    {"transition.disableslavefollowstate", "0",
     "1: a slave's requested state 0 is refused instead of following the master's, and a master "
     "state request writes every slave's requested state."},
    {"transition.disablegrouptransfer", "0",
     "1: every slave that goes up does so on its own, without state groups."},
    {"transition.disablegroupwait", "0",
     "1: state groups go up without waiting for the lowest group."},
    {"transition.enablecommonlock", "0",
     "1: one locked slave stops the transitions of all slaves."},
    {"transition.disablegrouplock", "0",
     "1: a locked slave no longer holds back the other slaves of its state group."},
    {"transition.maxcommandsperslave", "1024",
     "The most init commands queued for one slave in one batch (0 counts as 1)."},
};

// The keys of the last-failed-init-command module and of the diagnostics module, after the state
// machine's.
const Key kLastErrorInitCmdKeys[] = {
    {"tarnlasterrorinitcmd.eh_capacity", "32", "defines capacity of event handler"},
    {"diagnostics.slaveerrorcounters.enable", "0",
     "INI parameter that defined whether to collect slave error counter register data "
     "#TARN_RADDR_COUNTERS"},
    {"tarndiagnostics.eh_capacity", "128", "defines capacity of event handler"},
};

// The process task module's keys, after the last-failed-init-command module's.
const Key kProcessTaskKeys[] = {
    {"ProcessTaskList", "", "Process tasks list."},
    {"processtask.affinity", "0", "Process Task thread affinity."},
    {"processtask.priority", "5", "Process Task thread priority."},
    {"processtask.stacksize", "4096", "Process Task thread stack size."},
    {"processtask.remotefolder", "",
     "Folder of the process task libraries that remote clients may start."},
};

// The segment scanner's record keys, after the process task module's.
const Key kSegmentScannerKeys[] = {
    {"ss.eeprom.maxdatalength", "20", "maximum data length that can be read with EEPROM request"},
    {"ss.eeprom.maxrecordscount", "20",
     "maximum count of EEPROM requests that can be created simultaneously"},
};

// The slave PDO module's keys, after the segment scanner's.
const Key kSlavePdoKeys[] = {
    {"tarnslavepdo.skipinvalid.offset", "0", "skip invalid PDO variable bit offset"},
    {"tarnslavepdo.skipinvalid.size", "0", "skip invalid PDO variable bit size"},
    {"tarnslavepdo.skipinvalid.type", "0", "skip invalid PDO variable data type"},
    {"tarnslavepdo.skipinvalid.storage", "0", "skip invalid PDO variable storage"},
};

// Master redundancy's library flag, the last module's key.
const Key kRedundancyKeys[] = {
    {"master.redundancy.enable", "0", "Master Redundancy feature enabled flag."},
};

std::vector<std::string> transition_table_names()
{
    std::vector<std::string> names;
    // The position of a letter is the state's index in the loops. For example o=2, c=2, r=3 gives
    // transitiontable[I][I][P].
    const char letters[] = "NBIPSO";
    for (int o = 0; o < 6; ++o) {
        for (int c = 0; c < 6; ++c) {
            // Starts at 1 because cells with requested N are not listed. That leaves 6 * 6 * 5 =
            // 180 cells with two names each, 360 names in all, the first being
            // transitiontable[N][N][B].initcmdset.
            for (int r = 1; r < 6; ++r) {
                const std::string cell = std::string("transitiontable[") + letters[o] + "][" +
                                         letters[c] + "][" + letters[r] + "]";
                names.push_back(cell + ".initcmdset");
                names.push_back(cell + ".next");
            }
        }
    }
    return names;
}

// Puts the tables together in the order in which the channel lists them. The order of these loops
// is therefore part of the expectation: a module whose keys move in the chain needs its loop moved
// too.
std::vector<std::string> all_key_names()
{
    std::vector<std::string> names;
    for (const Key& key : kKeys) {
        names.emplace_back(key.name);
    }
    // These two names are in kKeys already and appear a second time on purpose, so the result must
    // not be sorted or freed of duplicates.
    for (const Key& key : kExplicitKeys) {
        names.emplace_back(key.name);
    }
    for (const Key& key : kTransitionSettings) {
        names.emplace_back(key.name);
    }
    for (const std::string& name : transition_table_names()) {
        names.push_back(name);
    }
    for (const Key& key : kLastErrorInitCmdKeys) {
        names.emplace_back(key.name);
    }
    for (const Key& key : kProcessTaskKeys) {
        names.emplace_back(key.name);
    }
    for (const Key& key : kSegmentScannerKeys) {
        names.emplace_back(key.name);
    }
    for (const Key& key : kSlavePdoKeys) {
        names.emplace_back(key.name);
    }
    for (const Key& key : kRedundancyKeys) {
        names.emplace_back(key.name);
    }
    return names;
}

TEST_F(ParametersChannel, TheTransitionTableIsListedReadAndDescribedCellByCell)
{
    const std::vector<std::string> names = walk_names();
    // Compares the complete list, names and order at once. This is the one place where the
    // position of the transition settings, the table cells and the redundancy key is checked for
    // the default configuration.
    ASSERT_EQ(names, all_key_names());
    for (const Key& key : kTransitionSettings) {
        EXPECT_EQ(ask(TARN_PARAMCHANNEL_READ, key.name).data, key.value) << key.name;
        EXPECT_EQ(ask(TARN_PARAMCHANNEL_DESCRIBE, key.name).data, key.description) << key.name;
    }
    // A sample of cells instead of all 360 names. It includes a cell whose command set is empty
    // although it has a next state: the empty text must still come with TARN_S_OK, unlike an
    // unknown key.
    const std::pair<const char*, const char*> values[] = {
        {"transitiontable[I][I][P].initcmdset", "IP;PP"},
        {"transitiontable[I][I][P].next", "P"},
        {"transitiontable[O][O][I].initcmdset", "OI;II"},
        {"transitiontable[N][P][O].initcmdset", ""},
        {"transitiontable[N][P][O].next", "P"},
    };
    for (const auto& [name, value] : values) {
        const Answer answer = ask(TARN_PARAMCHANNEL_READ, name);
        EXPECT_EQ(answer.result, TARN_S_OK) << name;
        EXPECT_EQ(answer.data, value) << name;
    }
    EXPECT_EQ(ask(TARN_PARAMCHANNEL_DESCRIBE, "transitiontable[I][I][P].next").data,
              "Next 'current' state  to be set after complete "
              "transition[online=I][current=I][requested=P]");
    EXPECT_EQ(ask(TARN_PARAMCHANNEL_DESCRIBE, "transitiontable[S][S][O].initcmdset").data,
              "Init commands set to be sent on transition[online=S][current=S][requested=O]");
    // Cells with requested N are read from the INI file, but not served.
    EXPECT_NE(ask(TARN_PARAMCHANNEL_READ, "transitiontable[I][I][N].next").result, TARN_S_OK);
}

TEST_F(ParametersChannel, WalkListsReadsAndDescribesEveryKey)
{
    const std::vector<std::string> names = walk_names();
    // An ASSERT, because the loops below index names by the sizes of the tables and would run past
    // the end of a shorter list.
    ASSERT_EQ(names.size(), all_key_names().size());
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
        EXPECT_EQ(names[i], kKeys[i].name);
        const Answer value = ask(TARN_PARAMCHANNEL_READ, names[i]);
        EXPECT_EQ(value.result, TARN_S_OK) << names[i];
        EXPECT_EQ(value.data, kKeys[i].value) << names[i];
        const Answer description = ask(TARN_PARAMCHANNEL_DESCRIBE, names[i]);
        EXPECT_EQ(description.result, TARN_S_OK) << names[i];
        EXPECT_EQ(description.data, kKeys[i].description) << names[i];
    }
    // Only the names are compared here. Reading by name cannot tell the two listings apart, so it
    // would just repeat the check made in the loop above.
    for (std::size_t i = 0; i < std::size(kExplicitKeys); ++i) {
        EXPECT_EQ(names[std::size(kKeys) + i], kExplicitKeys[i].name);
    }
    // Index of the first key after the transition table, counted from the end so that the table's
    // size need not be known here: 459 - 3 - 5 - 2 - 4 - 1 = 444, which equals the 75 + 2 + 7 +
    // 360 names before it. A new table at the end of the list has to be subtracted here as well.
    std::size_t last = names.size() - std::size(kLastErrorInitCmdKeys) -
                       std::size(kProcessTaskKeys) - std::size(kSegmentScannerKeys) -
                       std::size(kSlavePdoKeys) - std::size(kRedundancyKeys);
    // The arrays differ in length and so in type; as spans they can share one loop. Their order
    // must be that of the listing, because the index runs on from one table to the next.
    for (const auto& keys :
         {std::span<const Key>(kLastErrorInitCmdKeys), std::span<const Key>(kProcessTaskKeys),
          std::span<const Key>(kSegmentScannerKeys), std::span<const Key>(kSlavePdoKeys)}) {
        for (const Key& key : keys) {
            EXPECT_EQ(names[last++], key.name);
            EXPECT_EQ(ask(TARN_PARAMCHANNEL_READ, key.name).data, key.value) << key.name;
            EXPECT_EQ(ask(TARN_PARAMCHANNEL_DESCRIBE, key.name).data, key.description) << key.name;
        }
    }
    // Read and described by name only; its place at the end of the list is covered by the
    // comparison of the whole list in the transition table test.
    for (const Key& key : kRedundancyKeys) {
        EXPECT_EQ(ask(TARN_PARAMCHANNEL_READ, key.name).data, key.value) << key.name;
        EXPECT_EQ(ask(TARN_PARAMCHANNEL_DESCRIBE, key.name).data, key.description) << key.name;
    }
}

// The hardware-scheduled build: the router lists no emulation flag, the scheduler the same keys.
class ParametersChannelHwScheduled : public ParametersChannel {
protected:
    // SetUp puts this text in front of the [Params] header, so the flag belongs to the library's
    // section. The call comes from SetUp and not from a constructor, so the override already takes
    // effect.
    std::string library_lines() const override { return "master.hwscheduler.enable=1\n"; }
};

TEST_F(ParametersChannelHwScheduled, RouterListsThreeKeysAndTheSchedulerItsNine)
{
    std::vector<std::string> expected = all_key_names();
    // Exactly one name goes and the order of the rest stays, so the comparison also shows that no
    // other key disappears with the flag.
    std::erase(expected, std::string("master.timedsend.emulation.enable"));
    EXPECT_EQ(walk_names(), expected);
    // A key that is not listed is not served by name either; it is refused like any unknown key.
    EXPECT_EQ(ask(TARN_PARAMCHANNEL_READ, "master.timedsend.emulation.enable").result,
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(
        ask(TARN_PARAMCHANNEL_READ, "tarnrouter.routing.channel_deactivating_errors_cnt").data,
        "5");
}

TEST_F(ParametersChannel, PositionTextIsAnUnsignedDecimal)
{
    struct Case {
        const char* text;
        const char* name;
    };
    // Leading blanks and a plus sign are skipped, and reading stops at the first character that is
    // no digit: "2abc" is position 2 and "  +25x" is 25, eventhandler.cache.count. Text without
    // digits, the empty one included, counts as position 0, threads.verbose. The indexes follow
    // kKeys, so a row inserted there moves the expected names along with it.
    const Case cases[] = {
        {"  +1", kKeys[1].name}, {"2abc", kKeys[2].name}, {"  +25x", kKeys[25].name},
        {"abc", kKeys[0].name},  {"", kKeys[0].name},
    };
    for (const Case& c : cases) {
        const Answer answer = ask(TARN_PARAMCHANNEL_LIST, c.text);
        EXPECT_EQ(answer.result, TARN_S_OK) << c.text;
        EXPECT_EQ(answer.data, c.name) << c.text;
    }
}

TEST_F(ParametersChannel, UnknownKeysAndCommandsAnswerInvalidArguments)
{
    // Puts a known text into the data variable. Every refused request below has to leave it alone,
    // so the loop can compare against "12" throughout.
    ASSERT_EQ(ask(TARN_PARAMCHANNEL_READ, "eventhandler.cache.count").data, "12");
    struct Case {
        std::uint32_t command;
        std::string request;
    };
    // Names must match in full and in case: neither a different capital nor a mere prefix of a key
    // is found. The last two rows are command numbers the channel does not know; 4 is refused even
    // though its request names a valid key.
    const Case cases[] = {
        {TARN_PARAMCHANNEL_READ, "EventHandler.Cache.Count"},
        {TARN_PARAMCHANNEL_DESCRIBE, "eventhandler.cache"},
        {TARN_PARAMCHANNEL_READ, "task.0.diagnostics.all"}, // read from the section, not listed
        {TARN_PARAMCHANNEL_READ, "Threads.count"},
        {TARN_PARAMCHANNEL_READ, std::string(300, 'x')}, // no terminator in its 256 bytes
        {4, "eventhandler.cache.count"},
        {0x7F, ""},
    };
    for (const Case& c : cases) {
        const Answer answer = ask(c.command, c.request);
        EXPECT_TRUE(answer.answered) << c.command;
        EXPECT_EQ(answer.result, TARN_E_INVALID_ARGUMENTS) << c.command;
        // An unknown command is echoed in the status just like a known one, so an application can
        // match the refusal to its request.
        EXPECT_EQ(answer.status, c.command | toggle_) << c.command;
        EXPECT_EQ(answer.data, "12") << "the data stays as it was";
    }
}

TEST_F(ParametersChannel, OnlyAToggleMakesANewRequest)
{
    const Answer first = ask(TARN_PARAMCHANNEL_READ, "eventhandler.cache.count");
    ASSERT_TRUE(first.answered);
    // The same control word again: taken as the old request, no answer.
    const Answer same = deliver(TARN_PARAMCHANNEL_READ | toggle_, "rpc.transport_buffer_size");
    // The request text did change to another key, but without a flipped toggle it is not looked
    // at: the counter stands still and the data remains that of the first read.
    EXPECT_FALSE(same.answered);
    EXPECT_EQ(same.data, "12");
    // Toggled with the same command and request: the same answer once more.
    const Answer again = ask(TARN_PARAMCHANNEL_READ, "eventhandler.cache.count");
    EXPECT_TRUE(again.answered);
    EXPECT_EQ(again.result, first.result);
    EXPECT_EQ(again.data, first.data);
    EXPECT_NE(again.status, first.status); // the toggle bit tells them apart
}

TEST_F(ParametersChannel, EveryAnswerIsFollowedByTheResultEvent)
{
    // The calls are made for the events they cause; their answers are not used. Each one settles
    // before it returns, so the events are recorded in the order of the calls.
    ask(TARN_PARAMCHANNEL_READ, "eventhandler.cache.depth");
    ask(4, "");
    deliver(4 | toggle_, "");            // no answer, no event
    ask(TARN_PARAMCHANNEL_LIST, "9999"); // past the last key
    // The master is still running and its WORK environment may raise further events, so the list
    // is read under the lock.
    const std::lock_guard<std::mutex> lock(probe_.mutex);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> results;
    for (const TARN_EVENT& event : probe_.raised) {
        if (event.code == TARN_PARAMCHANNEL_EVENT_RESULT) {
            // The first parameter of the event is the result and the second the control word that
            // was answered, with its toggle bit.
            results.emplace_back(event.p1, event.p2);
        }
    }
    // The toggle bit is set, clear, set for the three answered requests. The repeated control word
    // between the second and the third neither flips it nor adds an entry, so an event for it
    // would show up as a fourth pair.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
        {TARN_S_OK, TARN_PARAMCHANNEL_READ | TARN_PARAMCHANNEL_TOGGLE},
        {TARN_E_INVALID_ARGUMENTS, 4},
        {TARN_S_NO_MORE_ITEMS, TARN_PARAMCHANNEL_LIST | TARN_PARAMCHANNEL_TOGGLE},
    };
    EXPECT_EQ(results, expected);
}

// A variable of the channel that cannot be made raises its event with the variables module's
// reason (3, the size: 16 bits where 32 are wanted) and fails the master's start.
TEST_F(ParametersChannel, AVariableThatCannotBeMadeFailsTheStartWithItsEvent)
{
    // SetUp has already started a master without the conflict. It has to go first, because the
    // hook that plants the variable acts only while a master is being created.
    ASSERT_EQ(whole_.free_master(), TARN_S_OK);
    probe_.conflict = true;
    EXPECT_EQ(whole_.create_again(), TARN_E_INVALID_ARGUMENTS);
    probe_.conflict = false;
    const std::lock_guard<std::mutex> lock(probe_.mutex);
    std::vector<TARN_EVENT> channel;
    for (const TARN_EVENT& event : probe_.master_raised) {
        // The upper 16 bits are compared, so any event of the channel's group is collected, not
        // just the expected one. The size check below then proves that the start stopped at the
        // first variable and raised nothing for the others.
        if ((event.code >> 16) == (0x104F0001u >> 16)) {
            channel.push_back(event);
        }
    }
    ASSERT_EQ(channel.size(), 1u);
    EXPECT_EQ(channel[0].code, 0x104F0001u);
    EXPECT_EQ(channel[0].p1, 3u);
    EXPECT_EQ(channel[0].p2, 16u);
    EXPECT_EQ(channel[0].p3, 32u);
}

// The text is taken by the length the service reports. If that stays 0 the result is an empty
// string, which is what the test below expects for a code without a text.
std::string format(TARN_ENV* env, const TARN_EVENT& event)
{
    char buffer[300] = {};
    std::uint32_t length = 0;
    service_call_or_chain(env, SVC_EVENTHANDLER_FORMAT_MESSAGE, &event, buffer,
                          static_cast<std::uint32_t>(sizeof(buffer)), &length);
    return std::string(buffer, length);
}

TEST_F(ParametersChannel, EventTexts)
{
    struct Text {
        TARN_EVENT event;
        const char* text;
        bool cause; // followed by the process-image variables' text of the failure
    };
    // The result event prints its first parameter in hexadecimal, 0x8002 as "8002", and leaves the
    // second out. The last row is a code of the same group that has no text.
    const Text cases[] = {
        {{0x404F000A, 0x8002, 0x83, 0}, "Parameterschannel module: result 8002", false},
        {{0x104F0001, 1, 2, 3},
         "Parameterschannel module: invalid Parameterschannel.Outputs.Control pi variable:",
         true},
        {{0x104F0004, 1, 2, 3},
         "Parameterschannel module: invalid Parameterschannel.Intputs.Data pi variable:",
         true},
        {{0x104F0006, 1, 2, 3},
         "Parameterschannel module: invalid Parameterschannel.Intputs.Status pi variable:",
         true},
        {{0x104F0007, 0, 0, 0}, "", false},
    };
    for (const Text& t : cases) {
        std::string expected = t.text;
        if (t.cause) {
            // The second half of the text comes from the variables module's own event with the
            // same three parameters. Formatting it here keeps this test independent of that
            // wording; it checks only that the text is appended directly, with nothing in between.
            const TARN_EVENT cause = {0x101D0002, t.event.p1, t.event.p2, t.event.p3};
            expected += format(probe_.master, cause);
        }
        EXPECT_EQ(format(probe_.master, t.event), expected) << std::hex << t.event.code;
    }
}

} // namespace
