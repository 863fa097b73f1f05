// What the tests of the bus scan share: a master of the whole library connected to a simulated
// segment that the test describes (one adapter, or both ports of the segment), with a
// configuration of the test's loaded, every frame the driver is handed recorded on the RT
// executor, the events of the work executor recorded, and scans run the two ways the master
// starts them: as auto-recovery's part (a full scan) and through SVC_TOPOLOGY_SCAN_BUS.
#pragma once

#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "lib/tarncore/mastercommand_test_support.h"
#include "lib/tarncore/test_master_ini.h"
#include "master/autorecovery/autorecovery_services.h"
#include "resmgr/server.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/tasks_services.h"
#include "slaves/slave/slave_services.h"
#include "tarn/tarn.h"
#include "topology/topology/topology_services.h"
#include "transport/netdrv/netdrv_services.h"
#include "transport/router/rt_master_test_support.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace topo_test {

using Bytes = std::vector<std::uint8_t>;

// A configured slave of the test's ENI.
struct EniSlave {
    std::string name;
    std::uint16_t address;
    std::uint32_t product;
    std::uint32_t revision;
    std::uint32_t serial;
    std::string attributes = ""; // of its Slave element, e.g. HotPlug="1"
    std::string info = "";       // further elements of its Info, e.g. its physics
    std::string body = "";       // further elements of the Slave, e.g. HotConnect
};

inline constexpr std::uint32_t kVendor = 0x0E7A;

// The example devices as the ENI names them, and as the segment places them.
struct Device {
    const char* esi;
    const char* type;
    std::uint32_t product;
    std::uint32_t revision;
};
inline constexpr Device kCoupler{"tarn-couplers.xml", "TN-EC1100", 0x1100, 0x10000};
inline constexpr Device kDigitalIn{"tarn-digital-io.xml", "TN-DI2008", 0x2008, 0x10000};
inline constexpr Device kDigitalOut{"tarn-digital-io.xml", "TN-DO2108", 0x2108, 0x10000};
inline constexpr Device kAnalogIn{"tarn-analog-in.xml", "TN-AI3004", 0x3004, 0x10000};
inline constexpr Device kDrive{"tarn-servo.xml", "TN-SD5001", 0x5001, 0x10002};

// A slave of the segment: its description line (with further attributes) and the ENI's entry.
struct Placed {
    std::string name;
    Device device;
    std::uint16_t address; // its fixed address in the ENI
    std::uint32_t serial;
    std::string attributes; // e.g. Upstream="#1"
};

inline std::string segment_line(const Placed& slave)
{
    return "  <Slave Name=\"" + slave.name + "\" Esi=\"" + slave.device.esi + "\" Device=\"" +
           slave.device.type + "\" Serial=\"" + std::to_string(slave.serial) + "\" " +
           slave.attributes + "/>\n";
}

inline EniSlave eni_entry(const Placed& slave)
{
    return {slave.name, slave.address, slave.device.product, slave.device.revision, slave.serial};
}

inline std::string hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "#x%08X", value);
    return text;
}

// The ENI with the slaves in configuration order.
inline std::string eni(const std::vector<EniSlave>& slaves)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<EtherCATConfig "
                       "Version=\"1.3\">\n<Config>\n<Master><Info><Name>topology</Name>"
                       "<Destination>FFFFFFFFFFFF</Destination><Source>020000000001</Source>"
                       "<EtherType>88A4</EtherType></Info></Master>\n";
    for (const EniSlave& slave : slaves) {
        text += "<Slave" + (slave.attributes.empty() ? "" : " " + slave.attributes) +
                "><Info><Name><![CDATA[" + slave.name + "]]></Name><PhysAddr>" +
                std::to_string(slave.address) + "</PhysAddr><VendorId>" + hex(kVendor) +
                "</VendorId><ProductCode>" + hex(slave.product) + "</ProductCode><RevisionNo>" +
                hex(slave.revision) + "</RevisionNo><SerialNo>" + std::to_string(slave.serial) +
                "</SerialNo>" + slave.info + "</Info>" + slave.body + "</Slave>\n";
    }
    return text + "</Config>\n</EtherCATConfig>\n";
}

// The basic line of five.
inline std::vector<Placed> line_of_five()
{
    return {{"coupler", kCoupler, 1001, 1001, ""},
            {"di", kDigitalIn, 1002, 2001, ""},
            {"do", kDigitalOut, 1003, 2002, ""},
            {"ai", kAnalogIn, 1004, 3001, ""},
            {"drive", kDrive, 1005, 5001, ""}};
}

inline std::vector<EniSlave> entries(const std::vector<Placed>& slaves)
{
    std::vector<EniSlave> made;
    for (const Placed& slave : slaves) {
        made.push_back(eni_entry(slave));
    }
    return made;
}

inline std::string segment_body(const std::vector<Placed>& slaves)
{
    std::string body;
    for (const Placed& slave : slaves) {
        body += segment_line(slave);
    }
    return body;
}

using mcmd_test::Datagram;

inline constexpr std::uint8_t kAprd = 1, kApwr = 2, kBrd = 7, kBwr = 8;

// The events of the topology module and the master module's two that the scan raises.
using mcmd_test::RaisedEvents;

inline TARN_RESULT record_event(TARN_ENV*, void* context, std::uint32_t code, std::uint32_t p1,
                                std::uint32_t p2, std::uint32_t p3)
{
    auto* raised = static_cast<RaisedEvents*>(context);
    const std::uint32_t source = (code >> 16) & 0x7FF;
    if (source == TARN_MODULE_TOPOLOGY || code == 0x40030001 || code == 0x40030002) {
        const std::lock_guard<std::mutex> guard(raised->lock);
        raised->events.push_back({code, p1, p2, p3});
    }
    return TARN_S_OK;
}

// Task services of the test's own module number, served in the work executor's environment: one
// runs the test's code, the other takes the end of a recovery run.
inline constexpr TaskService<0x7C0004> kRunOnWork{};
inline constexpr TaskService<0x7C0002> kRunEnded{};

inline TARN_RESULT run_on_work(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* call = reinterpret_cast<transport_test::RtCall*>(argument);
    call->body(env);
    call->done.set_value();
    return TARN_S_OK;
}

struct RunEnd {
    TARN_ASYNC_REQUEST* request = nullptr;
    std::promise<TARN_RESULT> result;
};

// As auto-recovery's end of a run: the request's result taken and the request released.
inline TARN_RESULT run_ended(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* end = reinterpret_cast<RunEnd*>(argument);
    TARN_RESULT result = TARN_S_OK;
    asyncreq_get_result(end->request, &result);
    service_call(env, SVC_ASYNCREQ_RELEASE, end->request);
    end->result.set_value(result);
    return TARN_S_OK;
}

class TopologyMaster : public ::testing::Test {
protected:
    // Writes the segment (the elements inside <Segment>) and the ENI, starts the library and
    // the master with further lines of its INI section, connects it (to both ports of the
    // segment when asked) and loads the ENI.
    void start(const std::string& segment, const std::vector<EniSlave>& configured,
               const std::string& settings = "", bool both_ports = false)
    {
        start_with("<?xml version=\"1.0\"?>\n<Segment Name=\"topology\">\n" + segment +
                       "</Segment>\n",
                   eni(configured), settings, both_ports);
    }

    // As start(), with a whole segment description and ENI of the test's.
    void start_with(const std::string& description, const std::string& text,
                    const std::string& settings = "", bool both_ports = false)
    {
        namespace fs = std::filesystem;
        fs::create_directories(folder_);
        for (const fs::directory_entry& esi :
             fs::directory_iterator(fs::path(TARN_EXAMPLES_DIR) / "esi")) {
            fs::copy_file(esi.path(), folder_ / esi.path().filename(),
                          fs::copy_options::overwrite_existing);
        }
        std::ofstream(segment_file()) << description;
        before_connect();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        resource_manager_ = std::make_unique<tarn::resmgr::Server>();
        std::ofstream(ini_) << test_master_ini_head(resource_manager_->endpoint())
                            << "[Topo]\nscheduler.oncepercycle=0\n"
                            << settings;
        ASSERT_EQ(TarnVoveInit(ini_.c_str()), TARN_S_OK);
        ASSERT_EQ(master_.create("Topo"), TARN_S_OK);
        ASSERT_EQ(master_.rt([this](TARN_ENV* rt) {
            env_register_handler(rt, SVC_NETDRV_SEND, mcmd_test::record_send, &sent_, 250);
        }),
                  TARN_S_OK);
        for (const transport_test::ExecutorEnv& executor : master_.executor_envs()) {
            if ((executor.classes & TARN_EXECUTOR_WORK) != 0) {
                work_env_ = executor.env;
            }
        }
        ASSERT_NE(work_env_, nullptr);
        ASSERT_EQ(
            env_register_handler(work_env_, SVC_EVENTHANDLER_RAISE, record_event, &raised_, 250),
            TARN_S_OK);
        ASSERT_EQ(env_implement(work_env_, kRunOnWork, run_on_work, nullptr), TARN_S_OK);
        ASSERT_EQ(env_implement(work_env_, kRunEnded, run_ended, nullptr), TARN_S_OK);
        const std::string first = adapter(0);
        const std::u16string primary(first.begin(), first.end());
        if (both_ports) {
            const std::string second = adapter(1);
            const std::u16string secondary(second.begin(), second.end());
            ASSERT_EQ(TarnConnectMaster(handle(), 1, primary.c_str(), secondary.c_str(), 0),
                      TARN_S_OK);
        } else {
            ASSERT_EQ(TarnConnectMaster(handle(), 0, primary.c_str(), nullptr, 0), TARN_S_OK);
        }
        std::uint32_t identifier = 0;
        ASSERT_EQ(TarnLoadConfigFromString(handle(), text.data(),
                                           static_cast<std::uint32_t>(text.size()), 1, &identifier),
                  TARN_S_OK);
    }

    std::string segment_file() const { return (folder_ / "segment.xml").string(); }
    // Runs once the description is written, before the library starts.
    virtual void before_connect() {}
    // The adapter of the master's port (0 primary, 1 secondary).
    virtual std::string adapter(int port)
    {
        return "sim:" + segment_file() + (port == 0 ? "" : "#1");
    }

    void TearDown() override
    {
        if (master_.handle() != 0) {
            master_.rt([this](TARN_ENV* rt) {
                env_unregister_handler(rt, SVC_NETDRV_SEND, mcmd_test::record_send, &sent_);
            });
            if (work_env_ != nullptr) {
                work([this](TARN_ENV* work) {
                    env_unregister_handler(work, SVC_EVENTHANDLER_RAISE, record_event, &raised_);
                });
            }
        }
        master_.free();
        if (resource_manager_) {
            TarnVoveDestroy();
        }
        std::filesystem::remove_all(folder_);
    }

    TARN_HANDLE handle() const { return master_.handle(); }
    TARN_ENV* master_env() const { return master_.master_env(); }

    // Runs body(work executor environment) on the work executor and returns once it has.
    void work(std::function<void(TARN_ENV*)> body)
    {
        static constexpr TARN_TASK_DESC kTask = {TARN_EXECUTOR_WORK, 0x2000, 0, kRunOnWork.id};
        transport_test::RtCall call{std::move(body), {}};
        std::future<void> done = call.done.get_future();
        ASSERT_EQ(service_call(master_env(), SVC_TASK_POST, &kTask,
                               reinterpret_cast<std::uintptr_t>(&call), TARN_EXECUTOR_WORK),
                  TARN_S_OK);
        transport_test::wait_until_ran(done, "WORK");
    }

    // A recovery run's start as auto-recovery raises it: the scan it starts is a full one. The
    // result of the request the run waited for; 0x8041 when the run left none. The work
    // executor runs then() right after the start, in the same task.
    TARN_RESULT recovery_scan(const std::function<void(TARN_ENV*)>& then = {})
    {
        RunEnd end;
        std::future<TARN_RESULT> ended = end.result.get_future();
        bool waiting = false;
        work([&](TARN_ENV* work) {
            static constexpr TARN_TASK_DESC kEnd = {TARN_EXECUTOR_WORK, 0x2000, 0, kRunEnded.id};
            TARN_ASYNC_REQUEST* run = nullptr;
            service_broadcast(work, SVC_AUTORECOVERY_EVT_START, &run);
            if (then) {
                then(work);
            }
            if (run != nullptr) {
                end.request = run;
                waiting = TARN_SUCCEEDED(service_call(work, SVC_TASK_POST_AFTER_REQUEST, run, &kEnd,
                                                      reinterpret_cast<std::uintptr_t>(&end)));
            }
        });
        if (!waiting) {
            return TARN_E_ABORTED;
        }
        if (ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the scan did not end";
            std::abort();
        }
        return ended.get();
    }

    // A scan through SVC_TOPOLOGY_SCAN_BUS from the master environment: its request's result
    // and the count it wrote.
    struct Counted {
        TARN_RESULT result;
        std::uint16_t count;
    };
    Counted scan_bus()
    {
        Counted outcome{TARN_E_GENERAL, 0xBEEF};
        TARN_ENV* master = master_env();
        service_call(master, SVC_MASTER_LOCK);
        TARN_SYNC_QUEUE* queue = nullptr;
        TARN_RESULT result = service_call(master, SVC_SYNCQUEUE_CREATE, 8u, &queue);
        TARN_ASYNC_REQUEST* request = nullptr;
        if (TARN_SUCCEEDED(result)) {
            result = service_call(master, SVC_TOPOLOGY_SCAN_BUS, &outcome.count, queue, &request);
        }
        if (TARN_SUCCEEDED(result)) {
            result = service_call(master, SVC_ASYNCREQ_WAIT, request, 30000u);
            asyncreq_fire_completion(master, request);
        }
        if (queue != nullptr) {
            service_call(master, SVC_SYNCQUEUE_RELEASE, queue);
        }
        service_call(master, SVC_MASTER_UNLOCK);
        outcome.result = result;
        return outcome;
    }

    // Every datagram sent since the last call, in the order they left.
    std::vector<Datagram> take_datagrams() { return mcmd_test::take_datagrams(sent_); }

    // The recorded events since the last call, in their order.
    std::vector<TARN_EVENT> take_events() { return raised_.take(); }

    static std::vector<TARN_EVENT> with_code(const std::vector<TARN_EVENT>& events,
                                             std::uint32_t code)
    {
        std::vector<TARN_EVENT> found;
        for (const TARN_EVENT& event : events) {
            if (event.code == code) {
                found.push_back(event);
            }
        }
        return found;
    }

    // What the active table says of a slave: its configuration index and position field.
    struct Found {
        std::uint16_t config_index;
        std::int16_t position;
    };
    std::vector<std::vector<Found>> active_table(std::uint32_t adapters)
    {
        std::vector<std::vector<Found>> table(adapters);
        work([&](TARN_ENV* work) {
            for (std::uint32_t a = 0; a < adapters; ++a) {
                std::uint16_t count = 0;
                if (TARN_FAILED(
                        service_call(work, SVC_TOPOLOGY_GET_ADAPTER_SLAVE_COUNT, a, &count))) {
                    continue;
                }
                for (std::uint16_t p = 0; p < count; ++p) {
                    Found found{0, 0};
                    EXPECT_EQ(service_call(work, SVC_TOPOLOGY_GET_SLAVE_INDEX_AT, a, p,
                                           &found.config_index),
                              TARN_S_OK);
                    EXPECT_EQ(
                        service_call(work, SVC_TOPOLOGY_GET_POSITION_AT, a, p, &found.position),
                        TARN_S_OK);
                    table[a].push_back(found);
                }
            }
        });
        return table;
    }

    // The positions the slave module was told, by configuration index.
    std::vector<std::int16_t> slave_positions(std::uint16_t configured)
    {
        std::vector<std::int16_t> positions(configured, 0);
        work([&](TARN_ENV* work) {
            for (std::uint16_t i = 0; i < configured; ++i) {
                EXPECT_EQ(service_call(work, SVC_SLAVE_GET_POSITION_BY_INDEX, i, &positions[i]),
                          TARN_S_OK);
            }
        });
        return positions;
    }

    // A register write by auto-increment position through the master-command exports, before
    // a scan: the byte order of the data is the register's.
    void write_register(std::uint16_t position, std::uint16_t offset, const Bytes& data)
    {
        TARN_HANDLE command = 0;
        ASSERT_EQ(TarnMasterCommandCreate(
                      handle(), std::uint32_t{offset} << 16 | static_cast<std::uint16_t>(-position),
                      kApwr, static_cast<std::uint16_t>(data.size()), 0, &command),
                  TARN_S_OK);
        ASSERT_EQ(TarnMasterCommandSetData(handle(), command, data.data(),
                                           static_cast<std::uint32_t>(data.size()),
                                           TARN_MCMD_SENT | TARN_MCMD_DATA),
                  TARN_S_OK);
        ASSERT_EQ(TarnMasterCommandsSend(handle(), &command, 1), TARN_S_OK);
        TARN_RESULT result = TARN_E_GENERAL;
        EXPECT_EQ(TarnMasterCommandGetResult(handle(), command, &result), TARN_S_OK);
        EXPECT_EQ(result, TARN_S_OK);
        EXPECT_EQ(TarnMasterCommandDestroy(handle(), command), TARN_S_OK);
    }

    std::filesystem::path folder_ = std::filesystem::path(::testing::TempDir()) /
                                    ("tarn_topology_" + std::to_string(::getpid()));
    std::string ini_ = (folder_ / "topology.ini").string();
    std::unique_ptr<tarn::resmgr::Server> resource_manager_;
    transport_test::RtMaster master_;
    TARN_ENV* work_env_ = nullptr;
    mcmd_test::SentFrames sent_;
    RaisedEvents raised_;
};

} // namespace topo_test
