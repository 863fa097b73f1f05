// The slave module on a harness of the registrar, the XML parser and the process image: the table
// read from ENIs (fields, identities, physics, positions, names, ranges, records that keep their
// place), the variables placed and taken over, the set services with their events, variables and
// ranges, the requested state, the start-up delay and the lock flags, the owner of a variable,
// the services behind the exports, the release, and the event texts.
//
// The work executor's environment is one of the harness's; what the cyclic update, the timers
// and the mailbox transport would serve there is stood in for by the test.
#include "master/connection/connection_services.h"
#include "master/status/masterstatus_services.h"
#include "master/xml/xml_services.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"
#include "process/vars/pivars_test_support.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/tasks_services.h"
#include "slaves/slave/slave.h"
#include "slaves/slave/slave_test_support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// ENI documents

struct SlaveXml {
    // Every default together makes a slave that the parse accepts, so a test changes just the
    // fields it is about. The order of the members counts as well: the "all but the address" case
    // of the missing-field test fills all eleven strings by position, so a member put in the
    // middle would shift its values.
    std::string name = "Slave";
    std::string phys_addr = "1001";
    std::string auto_inc = "0";
    std::string vendor = "#x00000002";
    // Numbers are kept as the text that goes into the document, so a test can choose the notation:
    // "#x" before hexadecimal digits, plain digits for decimal, or a minus sign.
    std::string product = "#x044C2C52";
    std::string revision = "#x00110000";
    std::string serial = "0";
    std::string physics;          // no element when empty
    std::string product_revision; // no element when empty
    std::string process_data;     // the ProcessData element's content
    std::string rest;             // further children of the Slave element
};

// An empty value leaves out the whole element instead of writing an empty one, which is how a test
// takes a required field away. The value goes in unescaped, so the physics cases can pass a CDATA
// section through it.
std::string element(const char* tag, const std::string& value)
{
    return value.empty() ? "" : "<" + std::string(tag) + ">" + value + "</" + tag + ">";
}

// Puts Info first and ProcessData after it, then appends the free content of rest as it stands.
// Each Info child passes through element(), so clearing a member of SlaveXml removes exactly one
// child.
std::string slave_xml(const SlaveXml& s)
{
    std::string out = "<Slave><Info>" + element("Name", s.name) + element("PhysAddr", s.phys_addr) +
                      element("AutoIncAddr", s.auto_inc) + element("Physics", s.physics) +
                      element("VendorId", s.vendor) + element("ProductCode", s.product) +
                      element("RevisionNo", s.revision) + element("SerialNo", s.serial) +
                      element("ProductRevision", s.product_revision) + "</Info>";
    // ProcessData gets its wrapper only when there is content. Its content is raw XML, normally
    // made by range(), so a test can also write incomplete Send and Recv elements there.
    if (!s.process_data.empty()) {
        out += "<ProcessData>" + s.process_data + "</ProcessData>";
    }
    return out + s.rest + "</Slave>";
}

// The slaves keep the order of the vector, and that order gives the configuration indexes, less
// the slaves without PhysAddr. The process image is left out when empty; the slave module then has
// to place its variables itself.
std::string eni(const std::vector<SlaveXml>& slaves, const std::string& process_image = "")
{
    std::string out = "<?xml version=\"1.0\"?><EtherCATConfig><Config><Master><Info><Name>M"
                      "</Name></Info></Master>";
    for (const SlaveXml& s : slaves) {
        out += slave_xml(s);
    }
    if (!process_image.empty()) {
        out += "<ProcessImage>" + process_image + "</ProcessImage>";
    }
    return out + "</Config></EtherCATConfig>";
}

// One Send or Recv element of the ProcessData. Send is what the master sends, so it becomes an
// output range; Recv becomes an input range. Both numbers are in bits: range("Send", 8, 16) covers
// bits 8 to 23.
std::string range(const char* tag, std::uint32_t start, std::uint32_t length)
{
    return "<" + std::string(tag) + "><BitStart>" + std::to_string(start) +
           "</BitStart><BitLength>" + std::to_string(length) + "</BitLength></" + tag + ">";
}

// ---------------------------------------------------------------------------------------------
// What the test stands in for

// A process-image range as the stand-in of the cyclic update keeps it.
struct FakeRange {
    // The slave module sees this struct as a TARN_PI_RANGE pointer and only hands it back. The
    // tests read the three fields to see with which offset, size and area the module created the
    // range.
    std::uint32_t bit_offset;
    std::uint32_t bit_size;
    std::uint32_t area;
};

struct Stand {
    // Answered by SVC_MASTERSTATUS_PEEK. The name and count services give 0x8007 once a test sets
    // this to 0, although the table still holds its records.
    std::uint32_t status = TARN_LINK_CONFIGURED;
    // Answered by SVC_MASTER_IS_CONFIGURED. The process-data range services depend on this one:
    // clearing it alone, with status still set, makes them give 0x8007. A test of "no
    // configuration" has to clear the one that its service asks.
    std::uint8_t configured = 1;
    // Entries stay here after the module has destroyed its range, so a range's number keeps its
    // meaning for the whole test. TearDown frees them.
    std::vector<FakeRange*> ranges;                 // created, in order
    std::vector<std::string> range_calls;           // "enable <n> <mask>", "disable <n>", ...
    // Holds one supported type per station address. An address that is not in the map supports no
    // protocol.
    std::map<std::uint16_t, std::uint16_t> mailbox; // station address -> supported type
    std::vector<TARN_EVENT> events; // of the master's and the work executor's environment
    // Timers.
    int nodes_created = 0;
    // In nanoseconds: a "transition.StartupDelayMs" of 250 arrives here as 250000000.
    std::vector<std::uint64_t> timer_starts; // delays
    int timer_stops = 0;
    // Nothing runs these tasks by itself. The start-up delay test passes the stored argument to
    // SVC_SLAVE_JOB_STARTUP_TIMER_STOPPED when it wants the stop to be complete.
    std::vector<std::uintptr_t> stopped_tasks; // arguments of the tasks added to the stop
    int fired = 0;
    std::vector<std::uint16_t> positions_changed;

    // Turns the module's opaque pointer back into the number of the range in creation order. It
    // compares addresses without following them, so an unknown pointer gives -1 and shows up as
    // "enable -1 ..." or "destroy -1" in the recorded calls.
    int index_of(TARN_PI_RANGE* range) const
    {
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            if (reinterpret_cast<TARN_PI_RANGE*>(ranges[i]) == range) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
};

Stand* stand_of(void* context)
{
    return static_cast<Stand*>(context);
}

TARN_RESULT peek_status(TARN_ENV*, void* context, std::uint32_t* status, TARN_RESULT*)
{
    *status = stand_of(context)->status;
    return TARN_S_OK;
}

TARN_RESULT is_configured(TARN_ENV*, void* context, std::uint8_t* on)
{
    *on = stand_of(context)->configured;
    return TARN_S_OK;
}

// The new range belongs to the Stand and the module gets only a handle to it. The number under
// which the later calls are recorded is its place in ranges, so it follows from the order in which
// the module creates them.
TARN_RESULT range_create(TARN_ENV*, void* context, std::uint32_t offset, std::uint32_t size,
                         std::uint32_t area, TARN_PI_RANGE** out)
{
    auto* range = new FakeRange{offset, size, area};
    stand_of(context)->ranges.push_back(range);
    *out = reinterpret_cast<TARN_PI_RANGE*>(range);
    return TARN_S_OK;
}

// Records the call and keeps the memory. If the range were freed here, a later range could get the
// same address, and index_of() would then find the old number for it.
TARN_RESULT range_destroy(TARN_ENV*, void* context, TARN_PI_RANGE* range)
{
    Stand* stand = stand_of(context);
    stand->range_calls.push_back("destroy " + std::to_string(stand->index_of(range)));
    return TARN_S_OK;
}

// The mask is written in decimal and is made of the EtherCAT state values: 1 for INIT, 2 for
// PRE-OPERATIONAL, 3 while a slave goes from the one to the other.
TARN_RESULT range_enable(TARN_ENV*, void* context, TARN_PI_RANGE* range, std::uint8_t mask)
{
    Stand* stand = stand_of(context);
    stand->range_calls.push_back("enable " + std::to_string(stand->index_of(range)) + " " +
                                 std::to_string(mask));
    return TARN_S_OK;
}

TARN_RESULT range_disable(TARN_ENV*, void* context, TARN_PI_RANGE* range)
{
    Stand* stand = stand_of(context);
    stand->range_calls.push_back("disable " + std::to_string(stand->index_of(range)));
    return TARN_S_OK;
}

// Succeeds for the one type stored for the address and refuses the others. With the last type that
// the module asks stored, the feature check has to go on through the refusals to find it.
TARN_RESULT check_protocol(TARN_ENV*, void* context, std::uint16_t address, std::uint16_t type)
{
    const auto& mailbox = stand_of(context)->mailbox;
    const auto found = mailbox.find(address);
    return found != mailbox.end() && found->second == type ? TARN_S_OK
                                                           : TARN_E_MAILBOX_NOT_SUPPORTED;
}

// Registered in both environments, so events that the module raises under the master and on the
// work executor land in one list, in the order they were raised.
TARN_RESULT record_event(TARN_ENV*, void* context, std::uint32_t code, std::uint32_t p1,
                         std::uint32_t p2, std::uint32_t p3)
{
    stand_of(context)->events.push_back(TARN_EVENT{code, p1, p2, p3});
    return TARN_S_OK;
}

std::uint8_t g_node; // what the stand-in's nodes, timers and requests point at
std::uint8_t g_timer;
std::uint8_t g_stop_request;

// Hands out the same node each time and counts the calls, so the start-up delay test can tell that
// a second timer reuses the node of the first.
TARN_RESULT task_create(TARN_ENV*, void* context, const TARN_TASK_DESC*, std::uintptr_t,
                        TARN_TASK_NODE** node, TARN_EXECUTOR_MASK)
{
    ++stand_of(context)->nodes_created;
    *node = reinterpret_cast<TARN_TASK_NODE*>(&g_node);
    return TARN_S_OK;
}

// Stores the delay and starts nothing: no timer here ever runs out. A test plays the end of the
// delay by calling the task SVC_SLAVE_JOB_STARTUP_DELAY_OVER itself.
TARN_RESULT timer_start(TARN_ENV*, void* context, TARN_TASK_NODE*, std::uint64_t delay,
                        std::uint64_t, TARN_SYSTIME_TIMER** timer)
{
    stand_of(context)->timer_starts.push_back(delay);
    *timer = reinterpret_cast<TARN_SYSTIME_TIMER*>(&g_timer);
    return TARN_S_OK;
}

// Answers "pending" with a request, the way of a stop that is not over when the call returns. This
// forces the module to wait for the completion before it starts the next timer, and gives the test
// a time in between to look at the flags.
TARN_RESULT timer_stop(TARN_ENV*, void* context, TARN_SYSTIME_TIMER*, TARN_SYNC_QUEUE**,
                       TARN_ASYNC_REQUEST** request)
{
    ++stand_of(context)->timer_stops;
    *request = reinterpret_cast<TARN_ASYNC_REQUEST*>(&g_stop_request);
    return TARN_S_PENDING;
}

// Takes the task that is to run when the stop is complete. It keeps the argument for the test
// instead of queuing anything, and checks that the module attached its timer-stopped task and no
// other.
TARN_RESULT add_task(TARN_ENV*, void* context, TARN_ASYNC_REQUEST*, const TARN_TASK_DESC* desc,
                     std::uintptr_t argument)
{
    EXPECT_EQ(desc->service, SVC_SLAVE_JOB_STARTUP_TIMER_STOPPED.id);
    stand_of(context)->stopped_tasks.push_back(argument);
    return TARN_S_OK;
}

TARN_RESULT fire(TARN_ENV*, void* context, TARN_ASYNC_REQUEST*)
{
    ++stand_of(context)->fired;
    return TARN_S_OK;
}

// Keeps the address alone. The old and new positions are checked through the parameters of the
// position event.
TARN_RESULT position_changed(TARN_ENV*, void* context, std::uint16_t address, std::int16_t,
                             std::int16_t)
{
    stand_of(context)->positions_changed.push_back(address);
    return TARN_S_OK;
}

// A hook of the test on the ENI: the slave handle of every Slave element, taken from its level
// data when its Info element begins, keyed by the order of the elements.
std::vector<TARN_SLAVE_HANDLE> g_handles;

// Runs at the start of each element and acts only on the Info child of a Slave. The level -1 is
// the element above the current one, so the word it reads is that of the Slave element around this
// Info.
TARN_RESULT take_handle(TARN_ENV* env, void*)
{
    std::uint8_t match = 0;
    service_call_upward(env, SVC_XML_PATH_IS, "EtherCATConfig/Config/Slave/Info", &match);
    if (match != 0) {
        // Starts at 0, the handle that names no slave. If the level data could not be read, the 0
        // would be pushed all the same, the count would still match the slaves, and the look-up by
        // handle would then fail for that entry.
        std::uintptr_t word = 0;
        service_call_upward(env, SVC_XML_GET_LEVEL_DATA, -1, &word);
        g_handles.push_back(word);
    }
    // The hook reports success in every case, so it can never be the cause of a refused parse.
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// The fixture

constexpr TARN_MODULE_LIST_ENTRY kModules[] = {
    {TARN_MODULE_PI, "process image", pi_module_entry},
    {TARN_MODULE_PIVARS, "PI variables", pivars_module_entry},
    slave_test::kDeliveryModule,
    {TARN_MODULE_SLAVE, "slave", slave_module_entry},
};

// A test runs in a fixed order: SetUp builds the master, open() reads the settings and adds the
// work executor, load() brings in an ENI, and only then do the services have a table to work on.
// work_ is null before open(), so nothing may be called on it earlier. Settings have to be given
// to open(), which reads them before any slave is known.
class SlaveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pi_.start(kModules, std::size(kModules)), TARN_S_OK);
        // The master as the creator makes it, with the events the slave module hooks declared
        // before the modules' handlers are installed.
        ASSERT_EQ(env_create(pi_.harness.root, &master_), TARN_S_OK);
        for (TARN_SERVICE_ID id :
             {SVC_MASTER_EVT_ENV_DESTROYED.id, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED.id,
              SVC_MASTER_EVT_READ_PARAMETERS.id, SVC_MASTER_EVT_PARAMETERS_READ.id,
              SVC_MASTER_EVT_OPEN.id, SVC_MASTER_EVT_CONFIG_LOAD.id,
              SVC_MASTER_EVT_CONFIG_UNLOAD.id, SVC_MASTER_EVT_SHUTDOWN.id,
              SVC_MASTER_EVT_START_STEP.id, SVC_MASTER_EVT_CYCLIC_START.id}) {
            env_declare_service(master_, id);
        }
        ASSERT_EQ(service_broadcast(pi_.harness.root, SVC_CREATOR_ON_ENV_CREATED, master_),
                  TARN_S_OK);
        ASSERT_EQ(env_register_handler(master_, SVC_EVENTHANDLER_RAISE, record_event, &stand_,
                                       TARN_PRIORITY_NORMAL),
                  TARN_S_OK);
        ASSERT_EQ(env_implement(master_, SVC_MASTERSTATUS_PEEK, peek_status, &stand_), TARN_S_OK);
        ASSERT_EQ(env_implement(master_, SVC_MASTER_IS_CONFIGURED, is_configured, &stand_),
                  TARN_S_OK);
        ASSERT_EQ(env_implement(master_, SVC_PIUPDATE_RANGE_CREATE, range_create, &stand_),
                  TARN_S_OK);
        ASSERT_EQ(env_implement(master_, SVC_PIUPDATE_RANGE_DESTROY, range_destroy, &stand_),
                  TARN_S_OK);
        ASSERT_EQ(
            env_implement(master_, SVC_MAILBOX_CHECK_PROTOCOL_BY_ADDRESS, check_protocol, &stand_),
            TARN_S_OK);
        ASSERT_EQ(clients_.prepare(master_), TARN_S_OK);
        ASSERT_EQ(env_register_handler(master_, SVC_XML_EVT_ELEMENT_START, take_handle, nullptr,
                                       TARN_PRIORITY_NORMAL - 1),
                  TARN_S_OK);
        // g_handles is a global, so it outlives each fixture. Without this the handles of an
        // earlier test would come first, and their records are gone.
        g_handles.clear();
    }

    // Takes the fixture down from the inside out: the work executor was created under the master
    // and goes first. The ranges are freed last, because destroying the master may still hand
    // range pointers to range_destroy().
    void TearDown() override
    {
        if (work_ != nullptr) {
            pi_.harness.destroy_executor(work_);
        }
        if (master_ != nullptr) {
            harness_destroy_master(master_);
        }
        for (FakeRange* range : stand_.ranges) {
            delete range;
        }
    }

    // The master's section, then its work executor with what its neighbours declare there and
    // the stand-ins of what they serve.
    void open(const std::map<std::string, std::string>& ini = {})
    {
        // The settings have to be in place before pi_.open() below, which is where the modules
        // read their section; a setting changed later would not be seen.
        pi_.ini = ini;
        ASSERT_EQ(pi_.open(master_), TARN_S_OK);
        // The executor's environment is made as a child of the master's, after the master was
        // opened, so its handlers come into being with the settings already known.
        ASSERT_EQ(env_create(master_, &work_), TARN_S_OK);
        // These are raised or hooked in the work executor by modules that are not in kModules, so
        // nobody else declares them. They must be declared before the broadcast below, during
        // which the slave module sets its hooks on them.
        for (TARN_SERVICE_ID id :
             {SVC_EXECUTOR_ON_ENV_DESTROYED.id, SVC_EVENTHANDLER_RAISE.id,
              SVC_TRANSITION_QUERY_SLAVE_FLAGS.id, SVC_MASTERSTATUS_EVT_CHANGED.id}) {
            env_declare_service(work_, id);
        }
        ASSERT_EQ(service_broadcast(master_, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, work_,
                                    TARN_ENV_KIND_WORK, TARN_ENV_KIND_WORK),
                  TARN_S_OK);
        ASSERT_EQ(env_register_handler(work_, SVC_EVENTHANDLER_RAISE, record_event, &stand_,
                                       TARN_PRIORITY_NORMAL),
                  TARN_S_OK);
        ASSERT_EQ(env_implement(work_, SVC_PIUPDATE_RANGE_ENABLE, range_enable, &stand_),
                  TARN_S_OK);
        ASSERT_EQ(env_implement(work_, SVC_PIUPDATE_RANGE_DISABLE, range_disable, &stand_),
                  TARN_S_OK);
        ASSERT_EQ(env_implement(work_, SVC_TASK_CREATE, task_create, &stand_), TARN_S_OK);
        ASSERT_EQ(env_implement(work_, SVC_SYSTIME_TIMER_START, timer_start, &stand_), TARN_S_OK);
        ASSERT_EQ(env_implement(work_, SVC_SYSTIME_TIMER_STOP, timer_stop, &stand_), TARN_S_OK);
        ASSERT_EQ(env_implement(work_, SVC_ASYNCREQ_ADD_TASK, add_task, &stand_), TARN_S_OK);
        ASSERT_EQ(env_implement(work_, SVC_ASYNCREQ_FIRE, fire, &stand_), TARN_S_OK);
        // This event is not in the list of declarations above: it is the slave module's own. The
        // hook can therefore be set only after the broadcast, when the module has prepared the
        // environment.
        ASSERT_EQ(env_register_handler(work_, SVC_SLAVE_EVT_POSITION_CHANGED, position_changed,
                                       &stand_, TARN_PRIORITY_NORMAL),
                  TARN_S_OK);
    }

    // Returns copies in the order they were raised, counted from the start of the test or the last
    // clear_events(). The expected sizes in the tests are therefore running totals, and a result
    // taken earlier does not change when more events arrive.
    std::vector<TARN_EVENT> events(std::uint32_t code)
    {
        std::vector<TARN_EVENT> out;
        for (const TARN_EVENT& event : stand_.events) {
            if (event.code == code) {
                out.push_back(event);
            }
        }
        return out;
    }

    void clear_events() { stand_.events.clear(); }

    // Parses the document and raises the load: the first failure.
    TARN_RESULT load(const std::string& document)
    {
        // The load is raised only after a good parse. A parse that a handler refused answers the
        // general TARN_E_XML_CONTENT here; the handler's own code is in parse_failure(). Nothing
        // is unloaded on failure, so a test that goes on with another document has to call
        // config_unload() first.
        TARN_RESULT result = pi_.parse(master_, document);
        if (TARN_SUCCEEDED(result)) {
            result = pi_.config_load(master_);
        }
        return result;
    }

    // What the XML module reports of a handler that failed the parse.
    TARN_RESULT parse_failure()
    {
        // Takes the newest parse error, whose first parameter is the code that the failing handler
        // returned. Without clear_events() between two documents, a parse that went well would
        // still show the failure of the one before.
        const std::vector<TARN_EVENT> failed = events(TARN_EVENT_XML_PARSE_ERROR);
        return failed.empty() ? TARN_S_OK : static_cast<TARN_RESULT>(failed.back().p1);
    }

    // The start value 0xBEEF makes an out parameter that was not written stand out, where 0 would
    // look like an empty table.
    std::uint16_t count()
    {
        std::uint16_t n = 0xBEEF;
        EXPECT_EQ(service_call(master_, SVC_SLAVE_GET_COUNT, &n), TARN_S_OK);
        return n;
    }

    std::uint16_t address_at(std::uint16_t index)
    {
        std::uint16_t address = 0;
        EXPECT_EQ(service_call(master_, SVC_SLAVE_GET_FIXED_ADDRESS, index, &address), TARN_S_OK);
        return address;
    }

    // A name that is not found marks the test as failed but lets it go on with a zeroed result.
    // Use has_variable() where a missing variable is what the test expects.
    TARN_PI_VARIABLE_INFO_EX variable(const std::string& name)
    {
        TARN_PI_VARIABLE_INFO_EX info{};
        EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_VARIABLE_EX, name.c_str(), &info), TARN_S_OK)
            << name;
        return info;
    }

    // Does not mark the test as failed. Any failure of the look-up counts as "no such variable".
    bool has_variable(const std::string& name)
    {
        TARN_PI_VARIABLE_INFO_EX info{};
        return service_call(master_, SVC_PIVARS_GET_VARIABLE_EX, name.c_str(), &info) == TARN_S_OK;
    }

    // The variable's value as the process image holds it (up to 64 bits).
    std::uint64_t value(const std::string& name)
    {
        // Reads through a client of its own, made for this one call: create a reader for the
        // variable's area, map its bits, have the process image copy them into buffer, then cut
        // the variable out of the buffer. So the test sees what the module's writer really put
        // into the image, not what the module remembers.
        const TARN_PI_VARIABLE_INFO_EX info = variable(name);
        TARN_PI_AREA_CLIENT* reader = nullptr;
        const std::uint32_t area =
            info.direction == TARN_PI_VARIABLE_INPUT ? TARN_PI_AREA_INPUTS : TARN_PI_AREA_OUTPUTS;
        EXPECT_EQ(
            service_call(master_, SVC_PI_AREA_CLIENT_CREATE, &reader, TARN_PI_CLIENT_READER | area),
            TARN_S_OK);
        EXPECT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_MAP, reader, info.bit_offset,
                               info.bit_size, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                  TARN_S_OK);
        // The largest variable that the slave module places is the slave identity with 128 bits,
        // so 32 bytes leave room for it.
        std::uint8_t buffer[32] = {};
        EXPECT_EQ(service_call(master_, SVC_PI_WRITE_ATTACHED, reader, static_cast<void*>(buffer)),
                  TARN_S_OK);
        // Zeroed first, so a variable shorter than 64 bits comes back with zeros above it: a 1-bit
        // value reads as 0 or 1.
        std::uint8_t bits[8] = {};
        // Longer variables are cut to their first 64 bits. Of the slave identity this gives the
        // vendor in the low half and the product code in the high half; revision and serial are
        // not seen.
        const std::uint32_t size = info.bit_size < 64 ? info.bit_size : 64;
        EXPECT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_READ_BITS, reader, info.bit_offset, size,
                               static_cast<void*>(bits), static_cast<const void*>(buffer)),
                  TARN_S_OK);
        // The client is destroyed in every call, so that reading a value leaves no client behind
        // in the process image.
        service_call(master_, SVC_PI_AREA_CLIENT_DESTROY, reader,
                     static_cast<TARN_SYNC_QUEUE*>(nullptr),
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        std::uint64_t word = 0;
        std::memcpy(&word, bits, sizeof(word));
        return word;
    }

    // Writes an output variable as an application would.
    void write_output(const std::string& name, std::uint8_t byte)
    {
        // Meant for variables of 8 bits, since it passes a single value byte. An ASSERT that fails
        // leaves only this function, and the test around it goes on. The written value stays in
        // the image after the writer is destroyed, which the reads in the tests rely on.
        const TARN_PI_VARIABLE_INFO_EX info = variable(name);
        TARN_PI_AREA_CLIENT* writer = nullptr;
        ASSERT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_CREATE_PRIO, &writer,
                               TARN_PI_CLIENT_WRITER | TARN_PI_AREA_OUTPUTS, 10u),
                  TARN_S_OK);
        ASSERT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_MAP, writer, info.bit_offset,
                               info.bit_size, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                  TARN_S_OK);
        // The value goes into the first byte and the rest is zero. SVC_PI_READ_ATTACHED then takes
        // the mapped bits out of this buffer into the process image.
        std::uint8_t buffer[4] = {byte};
        ASSERT_EQ(service_call(master_, SVC_PI_READ_ATTACHED, writer, static_cast<void*>(buffer)),
                  TARN_S_OK);
        service_call(master_, SVC_PI_AREA_CLIENT_DESTROY, writer,
                     static_cast<TARN_SYNC_QUEUE*>(nullptr),
                     static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }

    // Asks the way the state machine does. The bits given in flags are what other subscribers
    // would have set before; the answer shows both what the slave module set and what it cleared
    // or left.
    std::uint8_t query_flags(std::uint16_t address, std::uint32_t current, std::uint32_t target,
                             std::uint8_t flags = 0)
    {
        EXPECT_EQ(service_broadcast(work_, SVC_TRANSITION_QUERY_SLAVE_FLAGS, address, current,
                                    target, &flags),
                  TARN_S_OK);
        return flags;
    }

    // The order of these members decides their destruction, which runs backwards: stand_ goes
    // first, then pi_, then clients_. The handlers in both environments hold a pointer to stand_,
    // so TearDown has to destroy the environments before that.
    slave_test::ClientSupport clients_;
    PiHarness pi_;
    Stand stand_;
    // Null until SetUp and open() have made the environments. TearDown checks both, because a
    // failed ASSERT may have ended the test before either existed.
    TARN_ENV* master_ = nullptr;
    TARN_ENV* work_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The table

TEST_F(SlaveTest, AnEniFillsTheTableWithWhatItsSlavesGive)
{
    // open() uses ASSERT, which only returns from open() itself. The macro around it ends the test
    // as well, so no service is called on a work executor that was not finished.
    ASSERT_NO_FATAL_FAILURE(open());
    SlaveXml coupler;
    coupler.name = "Term 1 (EK1100)";
    coupler.physics = "YY";
    coupler.product_revision = "EK1100-0000-0017";
    SlaveXml digital;
    // This slave uses the other notations: "#x03EA" is 1002, the identity is in decimal, and the
    // auto-increment address 65535 is -1 in 16 bits and so means position 1.
    digital.name = "Term 2 (EL1004)";
    digital.phys_addr = "#x03EA";
    digital.auto_inc = "65535";
    digital.vendor = "2";
    digital.product = "65810514";
    digital.revision = "1048576";
    digital.serial = "4294967295";
    // Vendor-made ENIs write identities at and above 0x80000000, in hexadecimal and in decimal,
    // and some tools write such words as negative decimals.
    SlaveXml vendor;
    // These values test the edges of 32 bits: "2147483648" is 0x80000000 and does not fit a signed
    // word, and "-2" has to become 0xFFFFFFFE. The address "#xFFFE" is -2 in 16 bits, so the
    // position is 2.
    vendor.name = "Drive";
    vendor.phys_addr = "1003";
    vendor.auto_inc = "#xFFFE";
    vendor.vendor = "#x80000000";
    vendor.product = "#xFFFFFFFF";
    vendor.revision = "2147483648";
    vendor.serial = "-2";
    // Goes between the first two slaves in the document below. The next slave must then get index
    // 1 and not 2, which shows that a skipped slave leaves no gap.
    SlaveXml no_address;
    no_address.name = "Not configured";
    no_address.phys_addr = "";
    ASSERT_EQ(load(eni({coupler, no_address, digital, vendor})), TARN_S_OK);

    ASSERT_EQ(count(), 3u) << "a slave without PhysAddr takes no index";
    EXPECT_EQ(address_at(0), 1001u);
    EXPECT_EQ(address_at(1), 1002u);
    EXPECT_EQ(address_at(2), 1003u);
    std::uint16_t address = 0;
    // Index 3 equals the count and is the first one past the end. This service answers it with its
    // own code 0x800A, not with the usual 0x8002.
    EXPECT_EQ(service_call(master_, SVC_SLAVE_GET_FIXED_ADDRESS, std::uint16_t{3}, &address),
              TARN_E_INVALID_SLAVE_INDEX);

    struct Expected {
        std::uint16_t address;
        TARN_SLAVE_IDENTITY identity;
        std::int16_t position;
    };
    // The position is the auto-increment address with its sign turned: 0 gives 0, 65535 (-1) gives
    // 1, 0xFFFE (-2) gives 2.
    const Expected expected[] = {
        {1001, {2, 0x044C2C52, 0x00110000, 0}, 0},
        {1002, {2, 65810514, 1048576, 0xFFFFFFFFu}, 1},
        {1003, {0x80000000u, 0xFFFFFFFFu, 0x80000000u, 0xFFFFFFFEu}, 2},
    };
    for (const Expected& e : expected) {
        TARN_SLAVE_IDENTITY identity{};
        ASSERT_EQ(service_call(master_, SVC_SLAVE_GET_IDENTITY, e.address, &identity), TARN_S_OK);
        EXPECT_EQ(identity.vendor_id, e.identity.vendor_id) << e.address;
        EXPECT_EQ(identity.product_code, e.identity.product_code) << e.address;
        EXPECT_EQ(identity.revision_no, e.identity.revision_no) << e.address;
        EXPECT_EQ(identity.serial_no, e.identity.serial_no) << e.address;
        // 7 is none of the expected positions, so an out value that was not written would be
        // noticed. The null passed for the third value shows that this out may be left out.
        std::int16_t global = 7;
        std::int16_t adapter = 7;
        ASSERT_EQ(service_call(master_, SVC_SLAVE_GET_POSITION, e.address, &global, &adapter,
                               static_cast<std::int16_t*>(nullptr)),
                  TARN_S_OK);
        EXPECT_EQ(global, e.position) << e.address;
        std::uint16_t index = 0xFFFF;
        // Goes from address to index and back, so both look-ups have to agree on the same record.
        ASSERT_EQ(service_call(master_, SVC_SLAVE_GET_INDEX, e.address, &index), TARN_S_OK);
        EXPECT_EQ(address_at(index), e.address);
    }
    std::uint32_t physics = 0;
    ASSERT_EQ(service_call(master_, SVC_SLAVE_GET_PHYSICS, std::uint16_t{1001}, &physics),
              TARN_S_OK);
    // One byte per port with port 0 lowest: 'Y' is 0x59, so "YY" gives 0x5959 and the two upper
    // ports stay 0.
    EXPECT_EQ(physics, 0x5959u);
    char text[64] = {};
    std::uint32_t length = sizeof(text);
    ASSERT_EQ(
        service_call(master_, SVC_SLAVE_GET_PRODUCT_REVISION, std::uint16_t{1001}, text, &length),
        TARN_S_OK);
    EXPECT_STREQ(text, "EK1100-0000-0017");
    // Sixteen characters and the terminator.
    EXPECT_EQ(length, 17u);
    EXPECT_EQ(
        service_call(master_, SVC_SLAVE_GET_PRODUCT_REVISION, std::uint16_t{1002}, text, &length),
        TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_call(master_, SVC_SLAVE_CHECK_FIXED_ADDRESS, std::uint16_t{1003}), TARN_S_OK);
    EXPECT_EQ(service_call(master_, SVC_SLAVE_CHECK_FIXED_ADDRESS, std::uint16_t{1004}),
              TARN_E_INVALID_ARGUMENTS);
    // The warning belongs to an empty table. One slave that was skipped does not raise it while
    // others were taken.
    EXPECT_TRUE(events(TARN_EVENT_SLAVE_NO_SLAVES).empty());
}

TEST_F(SlaveTest, SlaveHandlesStayValidWhileTheTableGrows)
{
    ASSERT_NO_FATAL_FAILURE(open());
    std::vector<SlaveXml> slaves(300);
    for (std::size_t i = 0; i < slaves.size(); ++i) {
        slaves[i].name = "S" + std::to_string(i);
        slaves[i].phys_addr = std::to_string(1001 + i);
    }
    // Only the parse runs, not the load: slave handles are meant for use while the ENI is being
    // read, and the look-up has to work at that stage already.
    ASSERT_EQ(pi_.parse(master_, eni(slaves)), TARN_S_OK);
    // Every handle that a reader took while its Slave element was read still names its slave
    // after the table grew past it many times.
    ASSERT_EQ(g_handles.size(), slaves.size());
    for (std::size_t i = 0; i < g_handles.size(); ++i) {
        std::uint16_t address = 0;
        ASSERT_EQ(
            service_call(master_, SVC_SLAVE_GET_FIXED_ADDRESS_BY_HANDLE, g_handles[i], &address),
            TARN_S_OK)
            << i;
        EXPECT_EQ(address, 1001 + i);
    }
    std::uint16_t address = 0;
    // A word next to a real handle must be refused, so the service may not follow the word it is
    // given; it has to find it among the table's records.
    EXPECT_EQ(
        service_call(master_, SVC_SLAVE_GET_FIXED_ADDRESS_BY_HANDLE, g_handles[0] + 1, &address),
        TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_call(master_, SVC_SLAVE_GET_FIXED_ADDRESS_BY_HANDLE, TARN_SLAVE_HANDLE{0},
                           &address),
              TARN_E_INVALID_ARGUMENTS);
}

TEST_F(SlaveTest, MissingFieldsRefuseTheEniWithTheMissingBits)
{
    ASSERT_NO_FATAL_FAILURE(open());
    struct Case {
        const char* what;
        void (*strip)(SlaveXml&);
        std::uint32_t missing;
        const char* text;
    };
    // The missing fields are told as bits: 0x01 for the name, 0x30 for vendor and product
    // together, 0xC0 for revision and serial together. With all of them gone this adds up to 0xF1.
    // That last case clears the auto-increment address and the physics too, and neither adds a bit
    // or a word to the text.
    const Case cases[] = {
        {"revision and serial",
         [](SlaveXml& s) {
             s.revision.clear();
             s.serial.clear();
         },
         0xC0,
         "Slave module: missing required field in configuration for slave 1001, Revision Number, "
         "Serial Number"},
        {"name", [](SlaveXml& s) { s.name.clear(); }, 0x01,
         "Slave module: missing required field in configuration for slave 1001, Slave Name"},
        {"vendor and product",
         [](SlaveXml& s) {
             s.vendor.clear();
             s.product.clear();
         },
         0x30,
         "Slave module: missing required field in configuration for slave 1001, Vendor Id, "
         "Product Code"},
        {"all but the address",
         [](SlaveXml& s) { s = SlaveXml{"", "1001", "", "", "", "", "", "", "", "", ""}; }, 0xF1,
         "Slave module: missing required field in configuration for slave 1001, Slave Name, "
         "Vendor Id, Product Code, Revision Number, Serial Number"},
    };
    for (const Case& c : cases) {
        // All cases share one fixture. Without this, the events of the earlier cases would be
        // counted in the check for exactly one.
        clear_events();
        SlaveXml slave;
        c.strip(slave);
        // Two results belong to one refusal: the load gives the parser's general code, and the
        // reason that the slave module returned is found in the parse error event.
        EXPECT_EQ(load(eni({slave})), TARN_E_XML_CONTENT) << c.what;
        EXPECT_EQ(parse_failure(), TARN_E_CONFIG_VERIFICATION) << c.what;
        const std::vector<TARN_EVENT> raised = events(TARN_EVENT_SLAVE_MISSING_FIELD);
        ASSERT_EQ(raised.size(), 1u) << c.what;
        EXPECT_EQ(raised[0].p1, 1001u);
        EXPECT_EQ(raised[0].p2, c.missing) << c.what;
        EXPECT_EQ(pi_.text_of(raised[0]), c.text);
        // Needed after a refused document too. The count of 0 shows that nothing of the refused
        // slave stays in the table for the next case.
        ASSERT_EQ(pi_.config_unload(master_), TARN_S_OK);
        EXPECT_EQ(count(), 0u);
    }
}

TEST_F(SlaveTest, PhysicsTakesAPortLetterOrBlankPerPort)
{
    ASSERT_NO_FATAL_FAILURE(open());
    struct Case {
        const char* physics;
        TARN_RESULT result;
        std::uint32_t ports;
    };
    // Each character fills one byte from port 0 up, and a blank leaves its byte 0: " K" gives
    // 0x4B00, and "Y  F" gives 0x59 for port 0 and 0x46 for port 3, so 0x46000059. Other letters,
    // lower case and a text of blanks alone are refused. Five characters do not fit the four ports
    // and give a different code.
    const Case cases[] = {
        {"YY", TARN_S_OK, 0x5959},
        {"<![CDATA[ K]]>", TARN_S_OK, 0x4B00},
        {"YKF", TARN_S_OK, 0x464B59},
        {"YYH", TARN_S_OK, 0x485959},
        {"<![CDATA[Y  F]]>", TARN_S_OK, 0x46000059},
        {"YX", TARN_E_CONFIG_VERIFICATION, 0},
        {"yy", TARN_E_CONFIG_VERIFICATION, 0},
        {"<![CDATA[  ]]>", TARN_E_CONFIG_VERIFICATION, 0},
        {"YYYYY", TARN_E_BUFFER_LIMIT, 0},
    };
    for (const Case& c : cases) {
        clear_events();
        SlaveXml slave;
        slave.physics = c.physics;
        const TARN_RESULT loaded = load(eni({slave}));
        if (c.result == TARN_S_OK) {
            ASSERT_EQ(loaded, TARN_S_OK) << c.physics;
            std::uint32_t ports = 0;
            ASSERT_EQ(service_call(master_, SVC_SLAVE_GET_PHYSICS, std::uint16_t{1001}, &ports),
                      TARN_S_OK);
            EXPECT_EQ(ports, c.ports) << c.physics;
        } else {
            // For a refused document parse_failure() tells the two reasons apart: a wrong
            // character gives the verification error, too many characters the buffer limit.
            EXPECT_EQ(loaded, TARN_E_XML_CONTENT) << c.physics;
            EXPECT_EQ(parse_failure(), c.result) << c.physics;
        }
        // Takes the slave out again. All cases use address 1001, and a record left from the case
        // before would be the first one found.
        ASSERT_EQ(pi_.config_unload(master_), TARN_S_OK);
    }
}

TEST_F(SlaveTest, NamesStopShortOfTheVariableLimit)
{
    ASSERT_NO_FATAL_FAILURE(open());
    struct Case {
        std::size_t length;
        TARN_RESULT parse; // of the element end
        TARN_RESULT load;  // of the variables
        std::uint32_t long_name_event;
    };
    // A full variable name may have at most 255 characters. The longest suffix,
    // ".InfoData.PositionOnAdapter", has 27: 228 + 27 = 255 fits and 229 + 27 = 256 does not. With
    // a name of 255 the first variable already fails, ".InfoData.PositionIndex" with 23
    // characters. The event carries the length of the first name that did not fit. At 256 the name
    // itself is refused during the parse, so the load result in that row is not looked at.
    const Case cases[] = {
        {228, TARN_S_OK, TARN_S_OK, 0},
        // ".InfoData.PositionOnAdapter" would make it 256.
        {229, TARN_S_OK, TARN_E_BUFFER_LIMIT, 256},
        {255, TARN_S_OK, TARN_E_BUFFER_LIMIT, 255 + 23},
        {256, TARN_E_CONFIG_VERIFICATION, TARN_S_OK, 0},
    };
    for (const Case& c : cases) {
        clear_events();
        SlaveXml slave;
        slave.name = std::string(c.length, 'n');
        // Parse and load are called one by one instead of through load(), because the two limits
        // act at different steps: the slave's name at the parse, the variables' names at the load.
        const TARN_RESULT parsed = pi_.parse(master_, eni({slave}));
        if (c.parse != TARN_S_OK) {
            EXPECT_EQ(parsed, TARN_E_XML_CONTENT) << c.length;
            EXPECT_EQ(parse_failure(), c.parse) << c.length;
            const std::vector<TARN_EVENT> too_long = events(TARN_EVENT_SLAVE_NAME_TOO_LONG);
            ASSERT_EQ(too_long.size(), 1u);
            EXPECT_EQ(pi_.text_of(too_long[0]), "Slave module: slave 1001 name is too long in ENI");
        } else {
            ASSERT_EQ(parsed, TARN_S_OK) << c.length;
            EXPECT_EQ(pi_.config_load(master_), c.load) << c.length;
            const std::vector<TARN_EVENT> long_name = events(TARN_EVENT_SLAVE_VARIABLE_NAME_LONG);
            if (c.long_name_event != 0) {
                ASSERT_EQ(long_name.size(), 1u) << c.length;
                EXPECT_EQ(long_name[0].p1, c.long_name_event) << c.length;
            } else {
                EXPECT_TRUE(long_name.empty()) << c.length;
            }
        }
        // Also clears what a load that stopped halfway through the variables had already made, so
        // the next case starts from an empty table.
        ASSERT_EQ(pi_.config_unload(master_), TARN_S_OK);
    }
}

TEST_F(SlaveTest, AutoIncrementAddressesGivePositionsUntilTheCyclicStart)
{
    ASSERT_NO_FATAL_FAILURE(open());
    std::vector<SlaveXml> slaves(3);
    // The same 16-bit value in three notations: 65533, 0xFFFD and -3 all mean three steps down the
    // line. The three slaves share one position, and the load takes that without complaint.
    const char* forms[] = {"65533", "#xFFFD", "-3"};
    for (int i = 0; i < 3; ++i) {
        slaves[i].name = "S" + std::to_string(i);
        slaves[i].phys_addr = std::to_string(1001 + i);
        slaves[i].auto_inc = forms[i];
    }
    ASSERT_EQ(load(eni(slaves)), TARN_S_OK);
    for (std::uint16_t address = 1001; address <= 1003; ++address) {
        std::int16_t global = 0;
        ASSERT_EQ(service_call(master_, SVC_SLAVE_GET_POSITION, address, &global,
                               static_cast<std::int16_t*>(nullptr),
                               static_cast<std::int16_t*>(nullptr)),
                  TARN_S_OK);
        EXPECT_EQ(global, 3) << address;
    }
    // From the cyclic start on, the positions have to come from the bus. The ones computed from
    // the ENI are dropped here, and a slave counts as not found until SVC_SLAVE_SET_POSITION
    // reports it.
    ASSERT_EQ(service_broadcast(master_, SVC_MASTER_EVT_CYCLIC_START,
                                static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
              TARN_S_OK);
    // The start values are 0, so the three -1 below can only come from the service. The question
    // goes to the work executor this time, where the service is served as well.
    std::int16_t global = 0;
    std::int16_t adapter = 0;
    std::int16_t on_adapter = 0;
    ASSERT_EQ(service_call(work_, SVC_SLAVE_GET_POSITION, std::uint16_t{1002}, &global, &adapter,
                           &on_adapter),
              TARN_S_OK);
    EXPECT_EQ(global, -1);
    EXPECT_EQ(adapter, -1);
    EXPECT_EQ(on_adapter, -1);
}

TEST_F(SlaveTest, OneAddressTwiceFindsTheFirst)
{
    ASSERT_NO_FATAL_FAILURE(open());
    SlaveXml first;
    first.name = "First";
    SlaveXml second;
    second.name = "Second";
    // Two slaves with one address are not refused at the load. The second one keeps its own index,
    // but no look-up by address reaches it.
    ASSERT_EQ(load(eni({first, second})), TARN_S_OK);
    char name[32] = {};
    std::uint32_t length = sizeof(name);
    ASSERT_EQ(service_call(master_, SVC_SLAVE_GET_NAME, std::uint16_t{1001}, name, &length),
              TARN_S_OK);
    EXPECT_STREQ(name, "First");
    std::uint16_t index = 9;
    ASSERT_EQ(service_call(master_, SVC_SLAVE_GET_INDEX, std::uint16_t{1001}, &index), TARN_S_OK);
    EXPECT_EQ(index, 0u);
}

// The look-up by fixed address, once the table is loaded, in an ENI whose addresses come in no
// order and one of them twice: each address finds its first slave, and an address between,
// below or above them all finds none.
TEST_F(SlaveTest, EveryAddressFindsItsFirstSlaveWhateverTheOrderOfTheEni)
{
    ASSERT_NO_FATAL_FAILURE(open());
    // 1001 stands at index 1 and at index 3, and the answer has to be 1. The address 0 is an
    // ordinary address here and must not be taken for "none".
    const char* addresses[] = {"1005", "1001", "1003", "1001", "1004", "0"};
    std::vector<SlaveXml> slaves;
    for (std::size_t i = 0; i < std::size(addresses); ++i) {
        SlaveXml slave;
        slave.name = "S" + std::to_string(i);
        slave.phys_addr = addresses[i];
        // Gives "0", "-1", "-2" and so on, so each slave has a position of its own and the
        // addresses are the one thing that repeats.
        slave.auto_inc = std::to_string(-static_cast<int>(i));
        slaves.push_back(slave);
    }
    ASSERT_EQ(load(eni(slaves)), TARN_S_OK);
    struct Case {
        std::uint16_t address;
        TARN_RESULT result;
        std::uint16_t index;
    };
    // 1002 lies in a gap, 999 between 0 and 1001, and 1006 and 0xFFFF past the highest address.
    // Those rows expect 9, the start value: a look-up that finds nothing leaves the out value
    // alone.
    const Case cases[] = {
        {1005, TARN_S_OK, 0}, {1001, TARN_S_OK, 1}, {1003, TARN_S_OK, 2},
        {1004, TARN_S_OK, 4}, {0, TARN_S_OK, 5},    {1002, TARN_E_INVALID_ARGUMENTS, 9},
        {999, TARN_E_INVALID_ARGUMENTS, 9},         {1006, TARN_E_INVALID_ARGUMENTS, 9},
        {0xFFFF, TARN_E_INVALID_ARGUMENTS, 9},
    };
    for (const Case& c : cases) {
        std::uint16_t index = 9;
        EXPECT_EQ(service_call(master_, SVC_SLAVE_GET_INDEX, c.address, &index), c.result)
            << c.address;
        EXPECT_EQ(index, c.index) << c.address;
        if (c.result == TARN_S_OK) {
            char name[32] = {};
            std::uint32_t length = sizeof(name);
            ASSERT_EQ(service_call(master_, SVC_SLAVE_GET_NAME, c.address, name, &length),
                      TARN_S_OK);
            // The name carries the index of the slave, so for 1001 this shows that the name
            // look-up also takes "S1" and not "S3".
            EXPECT_EQ(std::string(name), "S" + std::to_string(c.index));
        }
    }
}

TEST_F(SlaveTest, AnEmptyTableLoadsWithAWarning)
{
    ASSERT_NO_FATAL_FAILURE(open());
    // Complete except for its address, so it is skipped and not refused: a missing PhysAddr is no
    // missing field.
    SlaveXml lonely;
    lonely.phys_addr = "";
    ASSERT_EQ(load(eni({lonely})), TARN_S_OK);
    EXPECT_EQ(count(), 0u);
    const std::vector<TARN_EVENT> warned = events(TARN_EVENT_SLAVE_NO_SLAVES);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(pi_.text_of(warned[0]), "Slave module: no slaves in config");
    char name[8];
    std::uint32_t length = sizeof(name);
    // Asks with 0xFFFF, the value that stands for "no address" or "no position" elsewhere. On an
    // empty table it must find nothing.
    EXPECT_EQ(service_call(master_, SVC_SLAVE_GET_NAME, std::uint16_t{0xFFFF}, name, &length),
              TARN_E_INVALID_ARGUMENTS);
}

// ---------------------------------------------------------------------------------------------
// Variables and ranges

TEST_F(SlaveTest, VariablesSitPackedInTheModulesBlocks)
{
    ASSERT_NO_FATAL_FAILURE(open());
    SlaveXml a;
    a.name = "A";
    a.process_data = range("Send", 0, 8) + range("Send", 8, 16) + range("Recv", 24, 32);
    SlaveXml b;
    b.name = "B";
    b.phys_addr = "1002";
    // Sets the highest bit of the vendor, so the check of the identity variable below would notice
    // a sign carried into the upper half.
    b.vendor = "#x80000001";
    ASSERT_EQ(load(eni({a, b})), TARN_S_OK);

    // Inputs: the eight input variables of A, then B's, bit by bit; outputs: the requested states.
    const TARN_PI_VARIABLE_INFO_EX first = variable("A.InfoData.PositionIndex");
    struct Expected {
        const char* suffix;
        std::uint32_t offset; // from A's PositionIndex, or from A's requested state for outputs
        std::uint32_t bits;
        TARN_DATA_TYPE type;
    };
    // The offsets follow from the sizes: 16 + 128 + 16 + 8 + 8 + 16 + 16 + 16 = 224 bits for one
    // slave. ALError takes no bits of its own: 164 is bit 4 of OnlineState at 160, which is
    // TARN_SLAVE_AL_ERROR (0x10) of the status byte.
    const Expected inputs[] = {
        {".InfoData.PositionIndex", 0, 16, TARN_DATA_TYPE_UINT},
        {".InfoData.SlaveIdentity", 16, 128, TARN_DATA_TYPE_UNKNOWN},
        {".InfoData.State", 144, 16, TARN_DATA_TYPE_UINT},
        {".InfoData.OnlineState", 160, 8, TARN_DATA_TYPE_USINT},
        {".InfoData.NextState", 168, 8, TARN_DATA_TYPE_USINT},
        {".InfoData.DLStatus", 176, 16, TARN_DATA_TYPE_UINT},
        {".InfoData.AdapterIndex", 192, 16, TARN_DATA_TYPE_UINT},
        {".InfoData.PositionOnAdapter", 208, 16, TARN_DATA_TYPE_UINT},
        {".InfoData.ALError", 164, 1, TARN_DATA_TYPE_BOOL},
    };
    EXPECT_EQ(first.bit_offset % 8, 0u) << "a block begins on a byte";
    for (std::uint32_t slave = 0; slave < 2; ++slave) {
        const std::string name = slave == 0 ? "A" : "B";
        for (const Expected& e : inputs) {
            const TARN_PI_VARIABLE_INFO_EX info = variable(name + e.suffix);
            EXPECT_EQ(info.direction, TARN_PI_VARIABLE_INPUT) << name << e.suffix;
            // The second slave follows the first without a gap, 224 bits further on.
            EXPECT_EQ(info.bit_offset, first.bit_offset + 224 * slave + e.offset)
                << name << e.suffix;
            EXPECT_EQ(info.bit_size, e.bits) << name << e.suffix;
            EXPECT_EQ(info.data_type, e.type) << name << e.suffix;
        }
    }
    const TARN_PI_VARIABLE_INFO_EX a_request = variable("A.Control.RequestedState");
    const TARN_PI_VARIABLE_INFO_EX b_request = variable("B.Control.RequestedState");
    EXPECT_EQ(a_request.direction, TARN_PI_VARIABLE_OUTPUT);
    EXPECT_EQ(a_request.data_type, TARN_DATA_TYPE_USINT);
    EXPECT_EQ(b_request.bit_offset, a_request.bit_offset + 8);

    // The initial values: no position, the ENI's identity.
    EXPECT_EQ(value("A.InfoData.PositionIndex"), 0xFFFFu);
    // The variables start without a position although SVC_SLAVE_GET_POSITION already answers the
    // one computed from the ENI at this time. They tell what was found on the bus.
    EXPECT_EQ(value("B.InfoData.AdapterIndex"), 0xFFFFu);
    EXPECT_EQ(value("B.InfoData.PositionOnAdapter"), 0xFFFFu);
    // value() gives the first 64 bits, lowest word first: the vendor 0x80000001 below the product
    // code 0x044C2C52.
    EXPECT_EQ(value("B.InfoData.SlaveIdentity"), 0x044C2C5280000001ull);

    // Two Send and one Recv: six range variables with the ENI's values, three ranges.
    struct RangeVar {
        const char* name;
        std::uint32_t value;
    };
    // Each direction is numbered from 0 in the order of the document: the two Send elements give
    // Outputs0 and Outputs1, the Recv gives Inputs0. The values are those of the ENI, in bits.
    const RangeVar ranges[] = {
        {"A.Outputs0.BitStart", 0},   {"A.Outputs0.BitLength", 8}, {"A.Outputs1.BitStart", 8},
        {"A.Outputs1.BitLength", 16}, {"A.Inputs0.BitStart", 24},  {"A.Inputs0.BitLength", 32},
    };
    for (const RangeVar& r : ranges) {
        const TARN_PI_VARIABLE_INFO_EX info = variable(r.name);
        EXPECT_EQ(info.data_type, TARN_DATA_TYPE_UDINT) << r.name;
        EXPECT_EQ(info.bit_size, 32u) << r.name;
        EXPECT_EQ(value(r.name), r.value) << r.name;
    }
    EXPECT_FALSE(has_variable("B.Outputs0.BitStart"));
    // All three belong to A, since B has no ProcessData. The outputs are created before the
    // inputs, so a number in range_calls counts through the Send elements first.
    ASSERT_EQ(stand_.ranges.size(), 3u);
    EXPECT_EQ(stand_.ranges[0]->area, TARN_PI_AREA_OUTPUTS);
    EXPECT_EQ(stand_.ranges[1]->bit_offset, 8u);
    EXPECT_EQ(stand_.ranges[1]->bit_size, 16u);
    EXPECT_EQ(stand_.ranges[2]->area, TARN_PI_AREA_INPUTS);
    EXPECT_EQ(stand_.ranges[2]->bit_offset, 24u);
}

TEST_F(SlaveTest, EachSendAndRecvElementIsOneRange)
{
    ASSERT_NO_FATAL_FAILURE(open());
    // A Send that lacks its BitLength keeps its own entry: the next Send's values do not fall
    // into it.
    SlaveXml slave;
    slave.name = "S";
    // Four elements, of which three count: a Send with only its start, a full Send, a Recv without
    // content and a full Recv. The outputs must be {16, 0} and {32, 8}, the inputs {40, 4} alone.
    slave.process_data = "<Send><BitStart>16</BitStart></Send>" + range("Send", 32, 8) +
                         "<Recv></Recv>" + range("Recv", 40, 4);
    ASSERT_EQ(load(eni({slave})), TARN_S_OK);
    TARN_SLAVE_PI_RANGE ranges[4] = {};
    // The service takes the address of an array pointer, as the export does, so the array needs a
    // pointer variable in front of it. The capacity is passed by address too, but is input only.
    TARN_SLAVE_PI_RANGE* array = ranges;
    std::uint16_t capacity = 4;
    std::uint16_t count = 0;
    ASSERT_EQ(service_call(master_, SVC_SLAVE_GET_OUTPUTS_INFO_ALL, std::uint16_t{0}, &capacity,
                           &array, &count),
              TARN_S_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(ranges[0].bit_start, 16u);
    EXPECT_EQ(ranges[0].bit_length, 0u);
    EXPECT_EQ(ranges[1].bit_start, 32u);
    EXPECT_EQ(ranges[1].bit_length, 8u);
    // An empty Recv makes none.
    ASSERT_EQ(service_call(master_, SVC_SLAVE_GET_INPUTS_INFO_ALL, std::uint16_t{0}, &capacity,
                           &array, &count),
              TARN_S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(ranges[0].bit_start, 40u);
    EXPECT_EQ(ranges[0].bit_length, 4u);
}

TEST_F(SlaveTest, VariablesTheEniDeclaresAreTakenOver)
{
    ASSERT_NO_FATAL_FAILURE(open());
    // Every variable of the slave where the ENI's process image puts it: no block, no alias.
    std::string inputs = "<Inputs><ByteSize>64</ByteSize>";
    // Starts at 64 bits, so the variables do not lie at the beginning of the input area. The sizes
    // add up to 224 bits, which ends at 288 and stays well inside the declared 64 bytes.
    std::uint32_t offset = 64;
    for (std::uint32_t v = 0; v < TARN_SLAVE_VAR_COUNT; ++v) {
        const TARN_SLAVE_VARIABLE_SPEC& spec = kSlaveVariables[v];
        // Output variables are left to the Outputs element below. The names and sizes of the
        // inputs come from the module's own table, so the document matches it when a variable is
        // added there.
        if (spec.direction != TARN_PI_VARIABLE_INPUT) {
            continue;
        }
        // The data type follows the size: UINT for 16 bits, USINT for 8, BYTE for the identity
        // with its 128 bits.
        inputs += "<Variable><Name>Term 1" + std::string(spec.suffix) + "</Name><DataType>" +
                  (spec.bit_size == 16  ? "UINT"
                   : spec.bit_size == 8 ? "USINT"
                                        : "BYTE") +
                  "</DataType><BitSize>" + std::to_string(spec.bit_size) + "</BitSize><BitOffs>" +
                  std::to_string(offset) + "</BitOffs></Variable>";
        offset += spec.bit_size;
    }
    inputs += "</Inputs>";
    const std::string outputs =
        "<Outputs><ByteSize>8</ByteSize><Variable><Name>Term 1.Control.RequestedState</Name>"
        "<DataType>USINT</DataType><BitSize>8</BitSize><BitOffs>16</BitOffs></Variable></Outputs>";
    SlaveXml slave;
    slave.name = "Term 1";
    ASSERT_EQ(load(eni({slave}, inputs + outputs)), TARN_S_OK);
    EXPECT_EQ(variable("Term 1.InfoData.PositionIndex").bit_offset, 64u);
    EXPECT_EQ(variable("Term 1.Control.RequestedState").bit_offset, 16u);
    // The ALError alias comes with the block that the module makes for its own variables. Here all
    // variables are the ENI's, so there is no block and no alias.
    EXPECT_FALSE(has_variable("Term 1.InfoData.ALError"));
    // The writer writes where the ENI put them.
    EXPECT_EQ(value("Term 1.InfoData.PositionIndex"), 0xFFFFu);
    // The writer has to use the offset from the ENI: the new state must appear at the place that
    // the look-up by name gives.
    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_CURRENT_STATE, std::uint16_t{1001},
                           TARN_SLAVE_STATE_PREOP),
              TARN_S_OK);
    EXPECT_EQ(value("Term 1.InfoData.State"), 2u);
    // The same for the other direction: the application writes at bit 16 of the outputs, and the
    // module's reader must find the request there.
    write_output("Term 1.Control.RequestedState", 8);
    std::uint32_t requested = 0;
    ASSERT_EQ(service_call(work_, SVC_SLAVE_GET_REQUESTED_STATE, std::uint16_t{1001}, &requested),
              TARN_S_OK);
    EXPECT_EQ(requested, 8u);
}

// ---------------------------------------------------------------------------------------------
// What the master learns

TEST_F(SlaveTest, StatesAndPositionsRaiseTheirEventsWriteTheVariablesAndSwitchTheRanges)
{
    ASSERT_NO_FATAL_FAILURE(open());
    SlaveXml slave;
    slave.name = "S";
    slave.process_data = range("Send", 0, 8) + range("Recv", 0, 8);
    ASSERT_EQ(load(eni({slave})), TARN_S_OK);
    const std::uint16_t address = 1001;
    // Drops position 0, which the ENI gave through AutoIncAddr. Without this the slave would have
    // a position from the start, the first state change would already switch the ranges, and the
    // event below would not say 65535 -> 3.
    ASSERT_EQ(service_broadcast(master_, SVC_MASTER_EVT_CYCLIC_START,
                                static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
              TARN_S_OK);

    // Without a position the ranges stay as they are.
    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_CURRENT_STATE, address, TARN_SLAVE_STATE_INIT),
              TARN_S_OK);
    // The state is stored, told and written even so; only the switching waits for a position.
    EXPECT_TRUE(stand_.range_calls.empty());
    ASSERT_EQ(events(TARN_EVENT_SLAVE_STATE_CHANGED).size(), 1u);
    EXPECT_EQ(value("S.InfoData.State"), 1u);

    // Found on the bus: both ranges for the current state, the event, the three variables.
    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_POSITION, std::uint16_t{0}, std::int16_t{3},
                           std::int16_t{1}, std::int16_t{2}),
              TARN_S_OK);
    // Range 0 is the Send and range 1 the Recv. The mask 1 is INIT, the state that was stored
    // before the slave was found.
    EXPECT_EQ(stand_.range_calls, (std::vector<std::string>{"enable 0 1", "enable 1 1"}));
    std::vector<TARN_EVENT> moved = events(TARN_EVENT_SLAVE_POSITION_CHANGED);
    ASSERT_EQ(moved.size(), 1u);
    // The first parameter packs the address into the low 16 bits, then the old and the new adapter
    // index with 8 bits each. That is why the old index -1 reads as 255 in the text, while the two
    // positions, with 16 bits for old and new in the other parameters, read as 65535.
    EXPECT_EQ(moved[0].p1, 1001u | 0xFFu << 16 | 1u << 24);
    EXPECT_EQ(moved[0].p2, 0xFFFFu | 3u << 16);
    EXPECT_EQ(moved[0].p3, 0xFFFFu | 2u << 16);
    EXPECT_EQ(pi_.text_of(moved[0]), "Slave 1001 position changed: global position 65535 -> 3, "
                                     "channel 255 -> 1, channel position 65535 -> 2");
    // The broadcast goes out once for this change, with the slave's fixed address.
    EXPECT_EQ(stand_.positions_changed, (std::vector<std::uint16_t>{1001}));
    EXPECT_EQ(value("S.InfoData.PositionIndex"), 3u);
    EXPECT_EQ(value("S.InfoData.AdapterIndex"), 1u);
    EXPECT_EQ(value("S.InfoData.PositionOnAdapter"), 2u);
    // The same position again: no event, the variables written all the same.
    stand_.range_calls.clear();
    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_POSITION, std::uint16_t{0}, std::int16_t{3},
                           std::int16_t{1}, std::int16_t{2}),
              TARN_S_OK);
    EXPECT_EQ(events(TARN_EVENT_SLAVE_POSITION_CHANGED).size(), 1u);
    EXPECT_TRUE(stand_.range_calls.empty());

    // The next state and the current state switch the ranges for both together.
    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_NEXT_STATE, address, TARN_SLAVE_STATE_PREOP),
              TARN_S_OK);
    EXPECT_EQ(value("S.InfoData.NextState"), 2u);
    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_CURRENT_STATE, address, TARN_SLAVE_STATE_PREOP),
              TARN_S_OK);
    // The first pair comes from the next state: INIT and PRE-OPERATIONAL together are 1 + 2 = 3,
    // so the ranges serve both states during the transition. Once the current state has caught up,
    // only 2 is left.
    EXPECT_EQ(stand_.range_calls,
              (std::vector<std::string>{"enable 0 3", "enable 1 3", "enable 0 2", "enable 1 2"}));
    std::vector<TARN_EVENT> changed = events(TARN_EVENT_SLAVE_STATE_CHANGED);
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[1].p1, 1001u);
    // The new state comes first and the previous one second, the other way round than in the
    // position event.
    EXPECT_EQ(changed[1].p2, 2u);
    EXPECT_EQ(changed[1].p3, 1u);
    EXPECT_EQ(pi_.text_of(changed[1]),
              "Current state changed for slave 1001: current state 2, previous state 1");
    // The stored state again: no event, no switch, the variable written.
    stand_.range_calls.clear();
    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_CURRENT_STATE, address, TARN_SLAVE_STATE_PREOP),
              TARN_S_OK);
    EXPECT_EQ(events(TARN_EVENT_SLAVE_STATE_CHANGED).size(), 2u);
    EXPECT_TRUE(stand_.range_calls.empty());
    // Only the low byte counts: 0x102 is compared as 2, the current state.
    EXPECT_EQ(service_call(work_, SVC_SLAVE_CHECK_STATE, address, 0x102u), TARN_S_OK);
    EXPECT_EQ(service_call(work_, SVC_SLAVE_CHECK_STATE, address, TARN_SLAVE_STATE_OP),
              TARN_E_INVALID_ARGUMENTS);

    // Lost: the ranges go off.
    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_POSITION, std::uint16_t{0}, std::int16_t{-1},
                           std::int16_t{-1}, std::int16_t{-1}),
              TARN_S_OK);
    EXPECT_EQ(stand_.range_calls, (std::vector<std::string>{"disable 0", "disable 1"}));
    EXPECT_EQ(value("S.InfoData.PositionIndex"), 0xFFFFu);

    // Online state: the events only when the slave comes or goes, the variable always.
    const std::uint32_t steps[][2] = {{0x02, 1}, {0x12, 0}, {0, 1}, {0, 0}};
    // A running total: 0x02 brings the slave onto the bus (1), 0x12 only adds the error bit (still
    // 1), 0 takes it off (2), and the second 0 changes nothing.
    std::size_t expected_events = 0;
    for (const auto& step : steps) {
        ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_ONLINE_STATE, address, step[0]), TARN_S_OK);
        expected_events += step[1];
        EXPECT_EQ(events(TARN_EVENT_SLAVE_ONLINE_CHANGED).size(), expected_events) << step[0];
        EXPECT_EQ(value("S.InfoData.OnlineState"), step[0]);
        std::uint32_t online = 0xFF;
        ASSERT_EQ(service_call(work_, SVC_SLAVE_GET_ONLINE_STATE, address, &online), TARN_S_OK);
        EXPECT_EQ(online, step[0]);
    }
    const std::vector<TARN_EVENT> online = events(TARN_EVENT_SLAVE_ONLINE_CHANGED);
    EXPECT_EQ(pi_.text_of(online[0]), "Slave 1001 online state changed: online");
    EXPECT_EQ(pi_.text_of(online[1]), "Slave 1001 online state changed: offline");
    EXPECT_EQ(value("S.InfoData.ALError"), 0u);
    // 0x14 is SAFE-OPERATIONAL with the error bit 0x10. Only OnlineState is written; ALError
    // follows because it is a bit of the same byte. The slave also comes onto the bus again here,
    // after the list of events above was taken.
    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_ONLINE_STATE, address, 0x14u), TARN_S_OK);
    EXPECT_EQ(value("S.InfoData.ALError"), 1u);

    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_DL_STATUS, address, std::uint16_t{0x1234}),
              TARN_S_OK);
    EXPECT_EQ(value("S.InfoData.DLStatus"), 0x1234u);
    // Vendor 1 and product 2 appear as the low and the high word. Revision 3 and serial 4 lie past
    // the 64 bits that value() reads.
    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_IDENTITY_VARIABLE, address, 1u, 2u, 3u, 4u),
              TARN_S_OK);
    EXPECT_EQ(value("S.InfoData.SlaveIdentity"), 0x0000000200000001ull);
    EXPECT_EQ(service_call(work_, SVC_SLAVE_SET_CURRENT_STATE, std::uint16_t{999}, 1u),
              TARN_E_INVALID_ARGUMENTS);
}

TEST_F(SlaveTest, ASecondaryTakesItsSlavesToBeInOpWhenThePrimaryRunsThem)
{
    ASSERT_NO_FATAL_FAILURE(open());
    SlaveXml a;
    a.name = "A";
    SlaveXml b;
    b.name = "B";
    b.phys_addr = "1002";
    ASSERT_EQ(load(eni({a, b})), TARN_S_OK);
    struct Case {
        std::uint32_t old_status;
        std::uint32_t new_status;
        std::uint32_t state;
    };
    // The slaves are taken to be in state 8 only at the change that brings 0x20000000 while
    // 0x80000000 is set. Either bit alone is not enough, and neither is a change of another bit
    // while both were set before.
    const Case cases[] = {
        {0x00000000u, 0x20000000u, 0}, // not a secondary
        {0x80000000u, 0x80000100u, 0}, // nothing about the primary
        {0xA0000000u, 0xA0000100u, 0}, // it ran already
        {0x80000000u, 0xA0000000u, 8},
    };
    for (const Case& c : cases) {
        for (std::uint16_t address : {std::uint16_t{1001}, std::uint16_t{1002}}) {
            // Puts the current state back to 0, so each row shows the effect of its own status
            // change and nothing of the row before.
            ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_CURRENT_STATE, address, 0u), TARN_S_OK);
        }
        ASSERT_EQ(
            service_broadcast(work_, SVC_MASTERSTATUS_EVT_CHANGED, c.old_status, c.new_status),
            TARN_S_OK);
        // Asks by index and covers both slaves: the change applies to the whole table and not just
        // its first record.
        for (std::uint16_t index = 0; index < 2; ++index) {
            std::uint32_t state = 0xFF;
            ASSERT_EQ(service_call(work_, SVC_SLAVE_GET_CURRENT_STATE_BY_INDEX, index, &state),
                      TARN_S_OK);
            EXPECT_EQ(state, c.state) << std::hex << c.new_status;
        }
    }
}

TEST_F(SlaveTest, TheRequestedStateIsReadUnlessHeld)
{
    ASSERT_NO_FATAL_FAILURE(open());
    SlaveXml slave;
    slave.name = "S";
    ASSERT_EQ(load(eni({slave})), TARN_S_OK);
    // The start value 0xFF shows that the 0 below was written: an output nobody has written yet
    // requests no state.
    std::uint32_t requested = 0xFF;
    ASSERT_EQ(service_call(work_, SVC_SLAVE_GET_REQUESTED_STATE, std::uint16_t{1001}, &requested),
              TARN_S_OK);
    EXPECT_EQ(requested, 0u);
    write_output("S.Control.RequestedState", 4);
    ASSERT_EQ(service_call(work_, SVC_SLAVE_GET_REQUESTED_STATE, std::uint16_t{1001}, &requested),
              TARN_S_OK);
    EXPECT_EQ(requested, 4u);
    // Addressed by configuration index, while the reading service takes the fixed address. Index 0
    // and address 1001 are the same slave.
    ASSERT_EQ(service_call(work_, SVC_SLAVE_HOLD_REQUESTED_STATE, std::uint16_t{0}, 2u), TARN_S_OK);
    write_output("S.Control.RequestedState", 8);
    ASSERT_EQ(service_call(work_, SVC_SLAVE_GET_REQUESTED_STATE, std::uint16_t{1001}, &requested),
              TARN_S_OK);
    EXPECT_EQ(requested, 2u) << "held against the variable";
    // Drops the hold and reads the variable at once, so the 8 that was written during the hold
    // counts now.
    ASSERT_EQ(service_call(work_, SVC_SLAVE_REFRESH_REQUESTED_STATE, std::uint16_t{0}), TARN_S_OK);
    ASSERT_EQ(service_call(work_, SVC_SLAVE_GET_REQUESTED_STATE, std::uint16_t{1001}, &requested),
              TARN_S_OK);
    EXPECT_EQ(requested, 8u);
    // Index 1 is one past the only slave.
    EXPECT_EQ(service_call(work_, SVC_SLAVE_REFRESH_REQUESTED_STATE, std::uint16_t{1}),
              TARN_E_INVALID_ARGUMENTS);
}

// The lock's setting: "transition.disableAlStatusLock" 0 or 1.
class SlaveAlStatusLock : public SlaveTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SlaveAlStatusLock, LocksTheWayUpToSafeOpAndOpUnlessDisabled)
{
    // The parameter is the setting as it stands in the section, so true means that the lock is
    // off.
    const bool disabled = GetParam();
    ASSERT_NO_FATAL_FAILURE(open({{"transition.disableAlStatusLock", disabled ? "1" : "0"}}));
    SlaveXml slave;
    ASSERT_EQ(load(eni({slave})), TARN_S_OK);
    // 0x12 is PRE-OPERATIONAL with the error bit 0x10: the slave is on the bus and reports an
    // error.
    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_ONLINE_STATE, std::uint16_t{1001}, 0x12u),
              TARN_S_OK);
    struct Case {
        std::uint32_t current;
        std::uint32_t target;
        bool locked;
    };
    // The lock holds for a target of SAFE-OPERATIONAL or OPERATIONAL that lies above the current
    // state. Going down, staying in OPERATIONAL and reaching PRE-OPERATIONAL stay free, so a slave
    // with an error can still be taken back and recover.
    const Case cases[] = {
        {TARN_SLAVE_STATE_PREOP, TARN_SLAVE_STATE_SAFEOP, !disabled},
        {TARN_SLAVE_STATE_SAFEOP, TARN_SLAVE_STATE_OP, !disabled},
        {TARN_SLAVE_STATE_INIT, TARN_SLAVE_STATE_PREOP, false},
        {TARN_SLAVE_STATE_OP, TARN_SLAVE_STATE_SAFEOP, false},
        {TARN_SLAVE_STATE_OP, TARN_SLAVE_STATE_OP, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(query_flags(1001, c.current, c.target) & TARN_SLAVE_LOCK_AL_ERROR,
                  c.locked ? TARN_SLAVE_LOCK_AL_ERROR : 0)
            << c.current << " -> " << c.target;
        // A bit set before is cleared when it does not hold; another subscriber's bit stays.
        EXPECT_EQ(query_flags(1001, c.current, c.target, 0x41), c.locked ? 0x41 : 0x01);
    }
    // The same state without the error bit. The lock follows the last reported status and needs no
    // reset of its own.
    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_ONLINE_STATE, std::uint16_t{1001}, 0x02u),
              TARN_S_OK);
    EXPECT_EQ(query_flags(1001, TARN_SLAVE_STATE_PREOP, TARN_SLAVE_STATE_SAFEOP), 0);
    // No record has address 2000. The query still succeeds, and the module clears its own bit even
    // for a slave it does not know.
    EXPECT_EQ(query_flags(2000, TARN_SLAVE_STATE_PREOP, TARN_SLAVE_STATE_SAFEOP, 0x40), 0);
}

// The names tell the state of the lock, not the value of the setting: true gives "Disabled".
INSTANTIATE_TEST_SUITE_P(Setting, SlaveAlStatusLock, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& setting) {
                             return std::string(setting.param ? "Disabled" : "Enabled");
                         });

TEST_F(SlaveTest, TheStartupDelayRunsWhenASlaveComesOrFallsBackToInit)
{
    ASSERT_NO_FATAL_FAILURE(open({{"transition.StartupDelayMs", "250"}}));
    SlaveXml slave;
    ASSERT_EQ(load(eni({slave})), TARN_S_OK);
    const std::uint16_t address = 1001;
    auto online = [&](std::uint32_t value) {
        ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_ONLINE_STATE, address, value), TARN_S_OK);
    };
    // Asks for the step from INIT to PRE-OPERATIONAL, which the AL error lock never holds up, and
    // keeps only the delay's bit.
    auto delay_flag = [&] {
        return query_flags(address, TARN_SLAVE_STATE_INIT, TARN_SLAVE_STATE_PREOP) &
               TARN_SLAVE_LOCK_STARTUP_DELAY;
    };
    // Plays the timer's tick: the task that the module gave to its node is called directly, as no
    // timer runs here.
    auto delay_over = [&] {
        service_call_task(work_, SVC_SLAVE_JOB_STARTUP_DELAY_OVER.id, TARN_S_OK, 0);
    };
    EXPECT_EQ(delay_flag(), 0);
    // A slave that had no state starts the delay whatever it comes with.
    online(0x01);
    // 250 ms in nanoseconds, and exactly one start.
    ASSERT_EQ(stand_.timer_starts, (std::vector<std::uint64_t>{250000000u}));
    EXPECT_EQ(stand_.nodes_created, 1);
    EXPECT_EQ(delay_flag(), TARN_SLAVE_LOCK_STARTUP_DELAY);
    delay_over();
    EXPECT_EQ(delay_flag(), 0);

    // From 0x14 to 0x12: the slave had a state and did not fall to INIT.
    online(0x14);
    online(0x12);
    EXPECT_EQ(stand_.timer_stops, 0);
    // From 0x14 to 0x11 with the current state SAFE-OP: the delay starts again. The running
    // timer is stopped first, and the new one starts once it is gone.
    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_CURRENT_STATE, address, TARN_SLAVE_STATE_SAFEOP),
              TARN_S_OK);
    online(0x14);
    online(0x11);
    EXPECT_EQ(stand_.timer_stops, 1);
    ASSERT_EQ(stand_.stopped_tasks.size(), 1u);
    // The lock holds from the moment the slave falls back, although the new timer has not been
    // started yet.
    EXPECT_EQ(delay_flag(), TARN_SLAVE_LOCK_STARTUP_DELAY);
    // The old timer's last tick, on its way while it was stopped, does not end the new delay.
    delay_over();
    EXPECT_EQ(delay_flag(), TARN_SLAVE_LOCK_STARTUP_DELAY);
    // The stop is now complete: the stored argument is handed back with its task, and this is what
    // lets the second timer start.
    service_call_task(work_, SVC_SLAVE_JOB_STARTUP_TIMER_STOPPED.id, TARN_S_OK,
                      stand_.stopped_tasks[0]);
    EXPECT_EQ(stand_.fired, 1) << "the stop's completion gives the timer back";
    EXPECT_EQ(stand_.timer_starts.size(), 2u);
    EXPECT_EQ(stand_.nodes_created, 1) << "one node for every timer";
    delay_over();
    EXPECT_EQ(delay_flag(), 0);
    // With the current state INIT, falling back to INIT starts nothing.
    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_CURRENT_STATE, address, TARN_SLAVE_STATE_INIT),
              TARN_S_OK);
    // Up to PRE-OPERATIONAL and back to INIT on the bus, while the current state in the master
    // stays INIT: neither a stop nor a start may follow.
    online(0x12);
    online(0x01);
    EXPECT_EQ(stand_.timer_stops, 1);
    EXPECT_EQ(stand_.timer_starts.size(), 2u);
}

// Once a slave has a state, the delay starts again only when it falls back to INIT from a
// state above INIT: not for other changes, not while the current state is INIT or still 0.
struct DelayCase {
    // Also the name of the test instance, so it has to be made of letters and digits.
    const char* name;
    std::uint32_t current; // the slave's current state
    std::uint32_t from;    // its online state before
    std::uint32_t to;      // and after
    bool restarts;
};

class SlaveStartupDelay : public SlaveTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(SlaveStartupDelay, RestartsOnlyWhenTheSlaveFallsBackToInitFromAStateAboveIt)
{
    const DelayCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(open({{"transition.StartupDelayMs", "250"}}));
    SlaveXml slave;
    ASSERT_EQ(load(eni({slave})), TARN_S_OK);
    const std::uint16_t address = 1001;
    auto delay_flag = [&] {
        return query_flags(address, TARN_SLAVE_STATE_INIT, TARN_SLAVE_STATE_PREOP) &
               TARN_SLAVE_LOCK_STARTUP_DELAY;
    };
    // The slave comes (the delay starts and ends), then has the case's state.
    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_ONLINE_STATE, address, c.from), TARN_S_OK);
    // Ends the delay that the slave's first appearance started. The flag is then clear, and if it
    // is set at the end only the case's own change can have done it.
    service_call_task(work_, SVC_SLAVE_JOB_STARTUP_DELAY_OVER.id, TARN_S_OK, 0);
    ASSERT_EQ(delay_flag(), 0);
    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_CURRENT_STATE, address, c.current), TARN_S_OK);
    // Starts and stops are added up because a restart begins with the stop of the old timer; the
    // new start would come only with the stop's completion, which this test does not play.
    const std::size_t timers = stand_.timer_starts.size() + stand_.timer_stops;
    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_ONLINE_STATE, address, c.to), TARN_S_OK);
    EXPECT_EQ(delay_flag() != 0, c.restarts);
    // Looks at the timers as well as at the flag, so a timer touched without reason shows even
    // when the flag is right.
    EXPECT_EQ(stand_.timer_starts.size() + stand_.timer_stops != timers, c.restarts);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SlaveStartupDelay,
    ::testing::Values(DelayCase{"ToInitWithNoCurrentState", TARN_SLAVE_STATE_NONE, 0x12, 0x11,
                                false},
                      DelayCase{"ToInitWhileInInit", TARN_SLAVE_STATE_INIT, 0x12, 0x11, false},
                      DelayCase{"ToInitFromPreOp", TARN_SLAVE_STATE_PREOP, 0x12, 0x11, true},
                      DelayCase{"ToInitFromSafeOp", TARN_SLAVE_STATE_SAFEOP, 0x14, 0x01, true},
                      DelayCase{"DownButNotToInit", TARN_SLAVE_STATE_OP, 0x18, 0x14, false},
                      DelayCase{"Up", TARN_SLAVE_STATE_PREOP, 0x02, 0x04, false}),
    [](const ::testing::TestParamInfo<DelayCase>& c) { return std::string(c.param.name); });

TEST_F(SlaveTest, WithoutADelayNoTimerIsMade)
{
    ASSERT_NO_FATAL_FAILURE(open());
    SlaveXml slave;
    ASSERT_EQ(load(eni({slave})), TARN_S_OK);
    // The same event that starts the delay in the tests above, here without a configured delay.
    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_ONLINE_STATE, std::uint16_t{1001}, 0x01u),
              TARN_S_OK);
    EXPECT_EQ(stand_.nodes_created, 0);
    EXPECT_TRUE(stand_.timer_starts.empty());
    // The bit goes in set and must come back cleared: without a delay the module still answers for
    // its own bit.
    EXPECT_EQ(query_flags(1001, 1, 2, TARN_SLAVE_LOCK_STARTUP_DELAY), 0);
}

// ---------------------------------------------------------------------------------------------
// The owner of a variable

TEST_F(SlaveTest, TheOwnerIsTheSlaveWhoseNameEndsAtADot)
{
    ASSERT_NO_FATAL_FAILURE(open());
    std::vector<SlaveXml> slaves(4);
    // Each pair has one name that begins with the other. "T10" begins with "T1" but goes on
    // without a dot. "A.B" begins with "A" and a dot, so for its variables both names match and
    // the longer one has to win.
    const char* names[] = {"T1", "T10", "A", "A.B"};
    for (int i = 0; i < 4; ++i) {
        slaves[i].name = names[i];
        slaves[i].phys_addr = std::to_string(1001 + i);
    }
    ASSERT_EQ(load(eni(slaves)), TARN_S_OK);
    // Added by hand and belonging to no slave. It begins with "T1" but has no dot there, so the
    // owner must be 0, and the service still answers success.
    ASSERT_EQ(service_call(master_, SVC_PIVARS_ADD, "T1x.Other", TARN_PI_VARIABLE_INPUT,
                           TARN_DATA_TYPE{TARN_DATA_TYPE_BYTE}, 8u, 0u),
              TARN_S_OK);
    struct Case {
        const char* variable;
        std::uint16_t owner;
    };
    const Case cases[] = {
        {"T1.InfoData.State", 1001},
        {"T10.InfoData.State", 1002},
        {"A.InfoData.State", 1003},
        {"A.B.InfoData.State", 1004},
        {"T1x.Other", 0},
    };
    for (const Case& c : cases) {
        std::uint32_t id = 0;
        // The owner is asked by the variable's id, so each name is first turned into its id.
        ASSERT_EQ(service_call(master_, SVC_PIVARS_FIND, c.variable, &id), TARN_S_OK);
        std::uint16_t owner = 0xFFFF;
        ASSERT_EQ(service_call(master_, SVC_PIVARS_GET_OWNER, id, &owner), TARN_S_OK);
        EXPECT_EQ(owner, c.owner) << c.variable;
    }
}

// ---------------------------------------------------------------------------------------------
// What the exports ask

TEST_F(SlaveTest, NamesAndAddressesAnswerAsTheExportsSay)
{
    ASSERT_NO_FATAL_FAILURE(open());
    SlaveXml slave;
    slave.name = "Coupler";
    ASSERT_EQ(load(eni({slave})), TARN_S_OK);
    char name[16];
    std::uint32_t length = 0;
    ASSERT_EQ(service_call(master_, SVC_SLAVE_GET_NAME, std::uint16_t{1001},
                           static_cast<char*>(nullptr), &length),
              TARN_S_OK);
    EXPECT_EQ(length, 8u);
    // One byte short: the seven letters would fit, the terminator would not. The service refuses,
    // gives the needed 8 and leaves the buffer as it was.
    length = 7;
    std::memset(name, 'x', sizeof(name));
    EXPECT_EQ(service_call(master_, SVC_SLAVE_GET_NAME, std::uint16_t{1001}, name, &length),
              TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(name[0], 'x');
    // Exactly the needed length has to be enough.
    length = 8;
    ASSERT_EQ(service_call(master_, SVC_SLAVE_GET_NAME_BY_INDEX, std::uint16_t{0}, name, &length),
              TARN_S_OK);
    EXPECT_STREQ(name, "Coupler");
    struct Case {
        const char* what;
        TARN_RESULT result;
        TARN_RESULT expected;
    };
    std::uint16_t word = 0;
    // The calls run here, while the array is filled and the configuration still counts as loaded;
    // the loop below only compares. Calls moved after the change of stand_.status would give other
    // results.
    const Case loaded[] = {
        {"name by index past the count",
         service_call(master_, SVC_SLAVE_GET_NAME_BY_INDEX, std::uint16_t{1}, name, &length),
         TARN_E_INVALID_ARGUMENTS},
        {"name by index without length",
         service_call(master_, SVC_SLAVE_GET_NAME_BY_INDEX, std::uint16_t{0}, name,
                      static_cast<std::uint32_t*>(nullptr)),
         TARN_E_INVALID_POINTER},
        {"name of no address",
         service_call(master_, SVC_SLAVE_GET_NAME_CHECKED, std::uint16_t{7}, name, &length),
         TARN_E_INVALID_ARGUMENTS},
        {"address past the count",
         service_call(master_, SVC_SLAVE_GET_FIXED_ADDRESS_CHECKED, std::uint16_t{1}, &word),
         TARN_E_INVALID_SLAVE_INDEX},
        {"address without out",
         service_call(master_, SVC_SLAVE_GET_FIXED_ADDRESS_CHECKED, std::uint16_t{0},
                      static_cast<std::uint16_t*>(nullptr)),
         TARN_E_INVALID_POINTER},
        {"count without out",
         service_call(master_, SVC_SLAVE_GET_CONFIGURED_COUNT,
                      static_cast<std::uint16_t*>(nullptr)),
         TARN_E_INVALID_POINTER},
    };
    for (const Case& c : loaded) {
        EXPECT_EQ(c.result, c.expected) << c.what;
    }
    ASSERT_EQ(service_call(master_, SVC_SLAVE_GET_CONFIGURED_COUNT, &word), TARN_S_OK);
    EXPECT_EQ(word, 1u);
    // Without a configuration (status bit 0x100 clear).
    stand_.status = 0;
    // The slave is still in the table. The refusal comes from the master's status alone.
    EXPECT_EQ(service_call(master_, SVC_SLAVE_GET_CONFIGURED_COUNT, &word), TARN_E_NOT_CONFIGURED);
    EXPECT_EQ(service_call(master_, SVC_SLAVE_GET_NAME_BY_INDEX, std::uint16_t{0}, name, &length),
              TARN_E_NOT_CONFIGURED);
    EXPECT_EQ(service_call(master_, SVC_SLAVE_GET_NAME_CHECKED, std::uint16_t{1001}, name, &length),
              TARN_E_NOT_CONFIGURED);
}

TEST_F(SlaveTest, ProcessDataRangesAnswerAsTheExportsSay)
{
    ASSERT_NO_FATAL_FAILURE(open());
    SlaveXml with;
    with.name = "With";
    // The first Send has a start and a length above 16 bits, which separates the 16-bit services
    // from the 32-bit ones. The second Send must not appear in the answers for the first range.
    with.process_data = range("Send", 0x12345, 70000) + range("Send", 3, 4) + range("Recv", 5, 6);
    SlaveXml without;
    without.name = "Without";
    without.phys_addr = "1002";
    ASSERT_EQ(load(eni({with, without})), TARN_S_OK);

    std::uint16_t length16 = 7;
    std::uint16_t start16 = 7;
    ASSERT_EQ(
        service_call(master_, SVC_SLAVE_GET_OUTPUTS_INFO, std::uint16_t{0}, &length16, &start16),
        TARN_S_OK);
    // The low 16 bits: 70000 - 65536 = 4464, and 0x12345 becomes 0x2345. These services give the
    // length before the start.
    EXPECT_EQ(length16, static_cast<std::uint16_t>(70000));
    EXPECT_EQ(start16, static_cast<std::uint16_t>(0x12345));
    std::uint32_t length32 = 7;
    std::uint32_t start32 = 7;
    ASSERT_EQ(
        service_call(master_, SVC_SLAVE_GET_OUTPUTS_INFO_EX, std::uint16_t{0}, &length32, &start32),
        TARN_S_OK);
    EXPECT_EQ(length32, 70000u);
    EXPECT_EQ(start32, 0x12345u);
    // A slave without a Recv leaves both outs.
    length16 = start16 = 7;
    ASSERT_EQ(
        service_call(master_, SVC_SLAVE_GET_INPUTS_INFO, std::uint16_t{1}, &length16, &start16),
        TARN_S_OK);
    EXPECT_EQ(length16, 7u);
    EXPECT_EQ(start16, 7u);
    // Index 2 is one past the last slave and gives 0x800A here. The service for all ranges answers
    // the same mistake with 0x8002, as checked further down.
    EXPECT_EQ(
        service_call(master_, SVC_SLAVE_GET_INPUTS_INFO, std::uint16_t{2}, &length16, &start16),
        TARN_E_INVALID_SLAVE_INDEX);
    EXPECT_EQ(service_call(master_, SVC_SLAVE_GET_INPUTS_INFO_EX, std::uint16_t{0}, &length32,
                           static_cast<std::uint32_t*>(nullptr)),
              TARN_E_INVALID_POINTER);
    // This one takes the start first and then the length, the other way round than the services
    // above. Both are 32-bit words, so the compiler would not notice a swap.
    EXPECT_EQ(
        service_call(master_, SVC_SLAVE_GET_INPUTS_RANGE, std::uint16_t{1001}, &start32, &length32),
        TARN_S_OK);
    EXPECT_EQ(start32, 5u);
    EXPECT_EQ(
        service_call(master_, SVC_SLAVE_GET_INPUTS_RANGE, std::uint16_t{1002}, &start32, &length32),
        TARN_E_NO_SLAVE_PI_REGION);

    // Every range: the capacity first, then the array.
    TARN_SLAVE_PI_RANGE ranges[4] = {};
    TARN_SLAVE_PI_RANGE* array = ranges;
    std::uint16_t capacity = 0;
    std::uint16_t count = 9;
    // A capacity of 0 asks for the number only. The capacity is judged before the array pointer,
    // so a null array is allowed with it.
    EXPECT_EQ(service_call(master_, SVC_SLAVE_GET_OUTPUTS_INFO_ALL, std::uint16_t{0}, &capacity,
                           static_cast<TARN_SLAVE_PI_RANGE**>(nullptr), &count),
              TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(count, 2u);
    capacity = 1;
    EXPECT_EQ(service_call(master_, SVC_SLAVE_GET_OUTPUTS_INFO_ALL, std::uint16_t{0}, &capacity,
                           &array, &count),
              TARN_E_BUFFER_LIMIT);
    capacity = 4;
    // With enough capacity the array is needed, and now the null pointer is an error.
    EXPECT_EQ(service_call(master_, SVC_SLAVE_GET_OUTPUTS_INFO_ALL, std::uint16_t{0}, &capacity,
                           static_cast<TARN_SLAVE_PI_RANGE**>(nullptr), &count),
              TARN_E_INVALID_POINTER);
    ASSERT_EQ(service_call(master_, SVC_SLAVE_GET_OUTPUTS_INFO_ALL, std::uint16_t{0}, &capacity,
                           &array, &count),
              TARN_S_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(ranges[0].bit_start, 0x12345u);
    EXPECT_EQ(ranges[0].bit_length, 70000u);
    EXPECT_EQ(ranges[1].bit_start, 3u);
    EXPECT_EQ(ranges[1].bit_length, 4u);
    EXPECT_EQ(service_call(master_, SVC_SLAVE_GET_INPUTS_INFO_ALL, std::uint16_t{2}, &capacity,
                           &array, &count),
              TARN_E_INVALID_ARGUMENTS);
    // Without a configuration.
    stand_.configured = 0;
    // The table is still filled and the arguments are the ones that worked before, apart from the
    // direction. Only the answer of is_configured() has changed.
    EXPECT_EQ(service_call(master_, SVC_SLAVE_GET_INPUTS_INFO_ALL, std::uint16_t{0}, &capacity,
                           &array, &count),
              TARN_E_NOT_CONFIGURED);
    EXPECT_EQ(
        service_call(master_, SVC_SLAVE_GET_INPUTS_INFO, std::uint16_t{0}, &length16, &start16),
        TARN_E_NOT_CONFIGURED);
}

TEST_F(SlaveTest, AMailboxOfAnyProtocolIsTheMailboxFeature)
{
    ASSERT_NO_FATAL_FAILURE(open());
    SlaveXml slave;
    ASSERT_EQ(load(eni({slave})), TARN_S_OK);
    std::uint8_t result = 9;
    // The feature is checked on its own: 2 is refused although the slave exists and the out
    // pointer is valid.
    EXPECT_EQ(service_call(master_, SVC_SLAVE_CHECK_FEATURE, std::uint16_t{1001}, std::uint16_t{2},
                           &result),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_call(master_, SVC_SLAVE_CHECK_FEATURE, std::uint16_t{1001}, std::uint16_t{1},
                           static_cast<std::uint8_t*>(nullptr)),
              TARN_E_INVALID_POINTER);
    ASSERT_EQ(service_call(master_, SVC_SLAVE_CHECK_FEATURE, std::uint16_t{1001}, std::uint16_t{1},
                           &result),
              TARN_S_OK);
    // A slave without a mailbox is no error: the service succeeds and gives 0.
    EXPECT_EQ(result, 0u);
    stand_.mailbox[1001] = 15; // VoE, the last one asked
    ASSERT_EQ(service_call(master_, SVC_SLAVE_CHECK_FEATURE, std::uint16_t{1001}, std::uint16_t{1},
                           &result),
              TARN_S_OK);
    EXPECT_EQ(result, 1u);
}

TEST_F(SlaveTest, ActivePositionsAreReadFromThePositionVariables)
{
    ASSERT_NO_FATAL_FAILURE(open());
    SlaveXml a;
    a.name = "A";
    SlaveXml b;
    b.name = "B";
    b.phys_addr = "1002";
    ASSERT_EQ(load(eni({a, b})), TARN_S_OK);
    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_POSITION, std::uint16_t{1}, std::int16_t{5},
                           std::int16_t{0}, std::int16_t{5}),
              TARN_S_OK);
    // The second slave is asked first, so the answers have to follow the order of the request and
    // not that of the table.
    const std::uint16_t indexes[] = {1, 0};
    std::uint16_t positions[2] = {};
    ASSERT_EQ(
        service_call(master_, SVC_SLAVE_GET_ACTIVE_POSITIONS, std::uint16_t{2}, indexes, positions),
        TARN_S_OK);
    EXPECT_EQ(positions[0], 5u);
    // A was never reported by the topology. Its variable still holds the start value, although the
    // ENI gives it a position.
    EXPECT_EQ(positions[1], 0xFFFFu);
    // The first index is good and the second is one past the end. One bad index refuses the whole
    // request.
    const std::uint16_t bad[] = {0, 2};
    EXPECT_EQ(
        service_call(master_, SVC_SLAVE_GET_ACTIVE_POSITIONS, std::uint16_t{2}, bad, positions),
        TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(
        service_call(master_, SVC_SLAVE_GET_ACTIVE_POSITIONS, std::uint16_t{0}, indexes, positions),
        TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_call(master_, SVC_SLAVE_GET_ACTIVE_POSITIONS, std::uint16_t{1}, indexes,
                           static_cast<std::uint16_t*>(nullptr)),
              TARN_E_INVALID_POINTER);
}

// ---------------------------------------------------------------------------------------------
// The release

TEST_F(SlaveTest, TheReleaseEmptiesTheTableAndANewEniLoads)
{
    ASSERT_NO_FATAL_FAILURE(open());
    SlaveXml slave;
    slave.name = "S";
    // Two outputs and one input, so the order of the release can be seen: numbers 0 and 1 are the
    // Send ranges, number 2 is the Recv.
    slave.process_data = range("Send", 0, 8) + range("Send", 8, 8) + range("Recv", 0, 8);
    const std::string document = eni({slave});
    ASSERT_EQ(load(document), TARN_S_OK);
    // queues_out counts the queues that clients have taken and not given back. It has to be above
    // 0 now, or the check for 0 after the release would prove nothing.
    EXPECT_GT(clients_.queues.queues_out, 0)
        << "the status writer and the control reader are clients";
    ASSERT_EQ(pi_.config_unload(master_), TARN_S_OK);
    EXPECT_EQ(count(), 0u);
    // Both clients are closed: the queues they took are back.
    EXPECT_EQ(clients_.queues.queues_out, 0);
    // The output ranges, then the input ones, each the last first.
    EXPECT_EQ(stand_.range_calls,
              (std::vector<std::string>{"destroy 1", "destroy 0", "destroy 2"}));
    // The variables go with the table, so their names are free for the next ENI.
    EXPECT_FALSE(has_variable("S.InfoData.State"));
    // The work executor outlives the configuration. Its services must find an empty table and
    // refuse the address.
    EXPECT_EQ(service_call(work_, SVC_SLAVE_SET_CURRENT_STATE, std::uint16_t{1001}, 2u),
              TARN_E_INVALID_ARGUMENTS);
    // The same configuration again, in the blocks the release gave back.
    ASSERT_EQ(load(document), TARN_S_OK);
    // A second load of the same names shows that neither the records nor the variables of the
    // first are left in the way, and the values read next show that the writer works again.
    EXPECT_EQ(count(), 1u);
    EXPECT_EQ(value("S.InfoData.PositionIndex"), 0xFFFFu);
    ASSERT_EQ(service_call(work_, SVC_SLAVE_SET_CURRENT_STATE, std::uint16_t{1001}, 2u), TARN_S_OK);
    EXPECT_EQ(value("S.InfoData.State"), 2u);
}

// ---------------------------------------------------------------------------------------------
// Event texts

TEST_F(SlaveTest, TheModuleGivesTheTextsOfEventSourceSeven)
{
    ASSERT_NO_FATAL_FAILURE(open());
    struct Case {
        TARN_EVENT event;
        const char* text;
    };
    // The texts need no ENI: they come from the code and the parameters alone. The init command
    // events pack two numbers into one parameter: 18 << 16 | 1001 is transition 18 of slave 1001,
    // and 4 << 16 | 2 is error type 4 of command 2. For 0x10070009 the result code is the second
    // parameter, and the 12 before it does not appear in the text.
    const Case cases[] = {
        {{0x10070007u, 0x8001, 0, 0}, "Slave module: allocation failed with code 0x8001"},
        {{0x10070008u, 0x850B, 0, 0}, "Slave module: pi client init failed with code 0x850B"},
        {{0x10070009u, 12, 0x850B, 0},
         "Slave module: Process Image allocation failed with code 0x850B"},
        {{0x1007000Cu, 0x850A, 0, 0},
         "Slave module: mapping of PI variable failed with code 0x850A"},
        {{0x1007000Du, 5, 0, 0},
         "Slave module: failed to create PI variables for inputs/outputs of slave 5"},
        {{0x40070003u, 18u << 16 | 1001u, 4u << 16 | 2u, 0x8606},
         "Slave 1001 init command status: transition 18, cmd 2, error type 4, result 0x8606"},
        {{0x40070004u, 36u << 16 | 1002u, 3u << 16 | 1u, 0x8019},
         "Slave 1002 mailbox init command status: transition 36, cmd 1, mbx protocol 3, result "
         "0x8019"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pi_.text_of(c.event), c.text);
    }
    // Another source's code is left to its own module.
    EXPECT_EQ(pi_.text_of(TARN_EVENT{0x40080001u, 0, 0, 0}), "");
}

} // namespace
