// The bus scan on a master of the whole library connected to a simulated segment of each test's:
// what a full scan (auto-recovery's) and a quick one (SVC_TOPOLOGY_SCAN_BUS) find and tell, on a
// line, a ring and two lines, with slaves missing or unknown, with faults, and on the unchanged
// path. Every case runs twice: on the in-process segment and over a veth pair to tarn-sim serving
// the same description (two pairs for the cases of both ports; skipped where veth, namespaces or
// tshark are missing), where tshark must decode every frame of the scans.
#include "core/log/log_test_support.h"
#include "lib/tarncore/topology_test_support.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "lib/tarncore/wire_e2e_test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>

namespace {

using namespace topo_test;

constexpr std::uint16_t kEepromControl = 0x0502;
constexpr TARN_TASK_DESC kSetCyclic = {TARN_EXECUTOR_WORK, 0x2000, 0, SVC_TOPOLOGY_SET_CYCLIC.id};

class ScanCases : public TopologyMaster {
protected:
    // The SII reads the master started since the last call (EEPROM read commands).
    std::size_t sii_reads()
    {
        std::size_t reads = 0;
        for (const Datagram& d : take_datagrams()) {
            if ((d.command == kApwr) && d.ado == kEepromControl && d.data.size() >= 2 &&
                (d.data[1] & 0x07) == 1) {
                ++reads;
            }
        }
        return reads;
    }

    std::uint32_t variable(const char* name)
    {
        ImageWord word;
        EXPECT_EQ(word.open(master_env(), name), TARN_S_OK) << name;
        return word.reader != nullptr ? word.read(master_env()) : 0xDEADBEEF;
    }

    // Chain n's three words as published.
    std::vector<std::uint32_t> chain(unsigned n)
    {
        const std::string at = "Topology.Chain." + std::to_string(n) + ".";
        return {variable((at + "OutputAdapter").c_str()), variable((at + "InputAdapter").c_str()),
                variable((at + "SlaveCount").c_str())};
    }

    // The topology's lock bit of the query for a transition (the others belong to others); it
    // starts set, so that a query that leaves it alone is seen.
    std::uint8_t lock_flags(std::uint32_t current, std::uint32_t target)
    {
        std::uint8_t flags = 0xFF;
        work([&](TARN_ENV* work) {
            EXPECT_EQ(service_broadcast(work, SVC_TRANSITION_QUERY_SLAVE_FLAGS, std::uint16_t{1001},
                                        current, target, &flags),
                      TARN_S_OK);
        });
        return flags & 0x10;
    }

    std::uint32_t online_state(std::uint16_t address)
    {
        std::uint32_t state = 0xEE;
        work([&](TARN_ENV* work) {
            EXPECT_EQ(service_call(work, SVC_SLAVE_GET_ONLINE_STATE, address, &state), TARN_S_OK);
        });
        return state;
    }

    void set_cyclic(std::uintptr_t running)
    {
        ASSERT_EQ(
            service_call(master_env(), SVC_TASK_POST, &kSetCyclic, running, TARN_EXECUTOR_WORK),
            TARN_S_OK);
        work([](TARN_ENV*) {}); // the post has run
    }
};

enum class Medium { kInProcess, kVeth };

// The cases of one adapter, on either medium.
class BusScan : public ScanCases, public ::testing::WithParamInterface<Medium> {
protected:
    // Whether the master drives both ports of the segment.
    virtual bool both_ports() const { return false; }
    void before_connect() override
    {
        if (GetParam() == Medium::kVeth) {
            const std::string skip = wire_.start(folder_, segment_file(), both_ports());
            if (!skip.empty()) {
                GTEST_SKIP() << skip;
            }
        }
    }
    std::string adapter(int port) override
    {
        return GetParam() == Medium::kVeth ? wire_.master_interface(port)
                                           : ScanCases::adapter(port);
    }
    void TearDown() override
    {
        // The capture lives in the test's folder, which goes with the master.
        const bool captured = GetParam() == Medium::kVeth && !IsSkipped() && work_env_ != nullptr;
        if (captured) {
            EXPECT_EQ(wire_.stop_capture(), 0) << wire_.capture_output();
            EXPECT_EQ(wire_.flagged_frames(), "")
                << "frames with a malformed part or an expert warning";
        }
        ScanCases::TearDown();
        wire_.stop();
    }

    wire_test::WireCapture wire_;
};

// The cases of both ports of one segment, on either medium.
class BothPorts : public BusScan {
protected:
    bool both_ports() const override { return true; }
};

TEST_P(BusScan, AnOpenLineOfFiveIsFoundMatchedAndPublished)
{
    const std::vector<Placed> line = line_of_five();
    ASSERT_NO_FATAL_FAILURE(start(segment_body(line), entries(line)));
    EXPECT_EQ(recovery_scan(), TARN_S_OK);
    const std::vector<TARN_EVENT> events = take_events();
    ASSERT_EQ(with_code(events, 0x40280005).size(), 1u);
    EXPECT_EQ(with_code(events, 0x40280005)[0].p2, 5u);
    ASSERT_EQ(with_code(events, 0x40030002).size(), 1u);
    EXPECT_EQ(with_code(events, 0x40030002)[0].p1, 1u);
    EXPECT_EQ(with_code(events, 0x40030001).size(), 1u);
    const std::vector<std::vector<Found>> table = active_table(1);
    ASSERT_EQ(table[0].size(), 5u);
    for (std::uint16_t i = 0; i < 5; ++i) {
        EXPECT_EQ(table[0][i].config_index, i);
        EXPECT_EQ(table[0][i].position, i);
    }
    EXPECT_EQ(slave_positions(5), (std::vector<std::int16_t>{0, 1, 2, 3, 4}));
    // Every slave reports INIT, and the slave module was told so.
    EXPECT_EQ(online_state(1003), 1u);
    EXPECT_EQ(lock_flags(2, 4), 0);
    EXPECT_EQ(variable("Topology.Chains.Count"), 1u);
    EXPECT_EQ(chain(0), (std::vector<std::uint32_t>{0, 0, 5}));
    EXPECT_EQ(variable("Topology.ScanBus.Result"), 0u);
    work([](TARN_ENV* work) {
        std::uint32_t adapter = 7;
        EXPECT_EQ(service_call(work, SVC_TOPOLOGY_GET_CHAIN_ADAPTER, 0u, &adapter), TARN_S_OK);
        EXPECT_EQ(adapter, 0u);
        EXPECT_EQ(service_call(work, SVC_TOPOLOGY_GET_CHAIN_ADAPTER, 1u, &adapter), 0x8002u);
        std::int16_t address = 0;
        EXPECT_EQ(service_call(work, SVC_TOPOLOGY_GET_FIXED_ADDRESS_AT, std::uint16_t{4}, &address),
                  TARN_S_OK);
        EXPECT_EQ(address, 1005);
        EXPECT_EQ(service_call(work, SVC_TOPOLOGY_GET_FIXED_ADDRESS_AT, std::uint16_t{5}, &address),
                  0x8002u);
    });
    // A quick scan counts the same slaves.
    const Counted quick = scan_bus();
    EXPECT_EQ(quick.result, TARN_S_OK);
    EXPECT_EQ(quick.count, 5);
}

TEST_P(BothPorts, ARingThroughBothPortsIsOneChain)
{
    std::vector<Placed> ring = line_of_five();
    ring.back().attributes = "";
    std::string body = segment_body(ring);
    body.replace(body.rfind("/>"), 2, "><Port Number=\"1\" Link=\"master\"/></Slave>");
    ASSERT_NO_FATAL_FAILURE(start(body, entries(ring), "", true));
    EXPECT_EQ(recovery_scan(), TARN_S_OK);
    const std::vector<TARN_EVENT> events = take_events();
    EXPECT_EQ(with_code(events, 0x1028000A).size(), 0u);
    ASSERT_EQ(with_code(events, 0x40280005).size(), 1u);
    EXPECT_EQ(with_code(events, 0x40280005)[0].p2, 5u);
    EXPECT_EQ(variable("Topology.Chains.Count"), 2u);
    EXPECT_EQ(chain(0), (std::vector<std::uint32_t>{0, 1, 5}));
    EXPECT_EQ(slave_positions(5), (std::vector<std::int16_t>{0, 1, 2, 3, 4}));
}

TEST_P(BothPorts, TwoLinesWithSwappedHalvesAreOrderedByTheMatching)
{
    // The second half of the configuration behind the primary port, the first behind the
    // secondary one.
    const std::vector<Placed> configured = line_of_five();
    std::vector<Placed> bus = {configured[3], configured[4], configured[0], configured[1],
                               configured[2]};
    bus[2].attributes = "Upstream=\"#1\"";
    ASSERT_NO_FATAL_FAILURE(start(segment_body(bus), entries(configured), "", true));
    EXPECT_EQ(recovery_scan(), TARN_S_OK);
    const std::vector<TARN_EVENT> events = take_events();
    EXPECT_EQ(with_code(events, 0x40280005).size(), 1u);
    const std::vector<std::vector<Found>> table = active_table(2);
    ASSERT_EQ(table[0].size(), 2u);
    ASSERT_EQ(table[1].size(), 3u);
    EXPECT_EQ(table[1][0].config_index, 0);
    EXPECT_EQ(table[1][2].config_index, 2);
    EXPECT_EQ(table[0][0].config_index, 3);
    EXPECT_EQ(table[0][1].position, 4);
    EXPECT_EQ(slave_positions(5), (std::vector<std::int16_t>{0, 1, 2, 3, 4}));
    work([](TARN_ENV* work) {
        std::uint32_t adapter = 7;
        EXPECT_EQ(service_call(work, SVC_TOPOLOGY_GET_CHAIN_ADAPTER, 0u, &adapter), TARN_S_OK);
        EXPECT_EQ(adapter, 1u);
    });
    EXPECT_EQ(chain(0), (std::vector<std::uint32_t>{1, 1, 3}));
    EXPECT_EQ(chain(1), (std::vector<std::uint32_t>{0, 0, 2}));
}

TEST_P(BusScan, AMissingMandatorySlaveMakesTheConfigurationInvalidAndLocksTransitions)
{
    std::vector<Placed> configured = line_of_five();
    std::vector<Placed> bus = configured;
    bus.erase(bus.begin() + 4); // the drive is not there
    ASSERT_NO_FATAL_FAILURE(start(segment_body(bus), entries(configured)));
    LogCapture log;
    EXPECT_EQ(recovery_scan(), TARN_S_OK);
    EXPECT_EQ(recovery_scan(), TARN_S_OK);
    const std::vector<TARN_EVENT> events = take_events();
    // The missing slave is named once for the two scans that found it missing: by its name,
    // station address, identity and place, with what the bus has there.
    EXPECT_EQ(log.count(TARN_LOG_ERROR,
                        {"configured slave \"drive\"", "station address 1005", "product 0x00005001",
                         "slave 4 of the ENI", "no slave (the bus has 4 slaves)", "connected"}),
              1u)
        << log.text();
    ASSERT_EQ(with_code(events, 0x10280013).size(), 1u);
    EXPECT_EQ(with_code(events, 0x10280013)[0].p1, 1005u);
    EXPECT_EQ(with_code(events, 0x10280013)[0].p2, 1u);
    EXPECT_EQ(with_code(events, 0x10280013)[0].p3, 0u);
    ASSERT_EQ(with_code(events, 0x10280004).size(), 2u);
    EXPECT_EQ(with_code(events, 0x10280004)[0].p2, 4u);
    EXPECT_EQ(with_code(events, 0x10280004)[0].p3, 0u);
    ASSERT_EQ(with_code(events, 0x40030002).size(), 1u);
    EXPECT_EQ(with_code(events, 0x40030002)[0].p1, 0u);
    EXPECT_EQ(slave_positions(5), (std::vector<std::int16_t>{0, 1, 2, 3, -1}));
    EXPECT_EQ(online_state(1005), 0u);
    // Upward transitions are locked, downward ones are not.
    EXPECT_EQ(lock_flags(2, 4), 0x10);
    EXPECT_EQ(lock_flags(1, 3), 0x10);
    EXPECT_EQ(lock_flags(4, 2), 0);
}

TEST_P(BusScan, TheLockCanBeSwitchedOff)
{
    std::vector<Placed> configured = line_of_five();
    std::vector<Placed> bus = configured;
    bus.erase(bus.begin() + 4);
    ASSERT_NO_FATAL_FAILURE(start(segment_body(bus), entries(configured),
                                  "transition.disableInvalidConfigurationLock=1\n"));
    EXPECT_EQ(recovery_scan(), TARN_S_OK);
    EXPECT_EQ(lock_flags(2, 4), 0);
}

TEST_P(BusScan, AnExtraUnknownSlaveIsReported)
{
    const std::vector<Placed> configured = line_of_five();
    std::vector<Placed> bus = configured;
    bus.push_back({"extra", kDigitalOut, 0, 2003, ""});
    ASSERT_NO_FATAL_FAILURE(start(segment_body(bus), entries(configured)));
    LogCapture log;
    EXPECT_EQ(recovery_scan(), TARN_S_OK);
    EXPECT_EQ(log.count(TARN_LOG_ERROR, {"none of the ENI's slaves"}), 0u)
        << "one scan may catch the bus as it settles";
    EXPECT_EQ(recovery_scan(), TARN_S_OK);
    const std::vector<TARN_EVENT> events = take_events();
    EXPECT_EQ(log.count(TARN_LOG_ERROR, {"the slave at bus position 5", "serial 0x000007D3",
                                         "none of the ENI's slaves"}),
              1u)
        << log.text();
    ASSERT_EQ(with_code(events, 0x10280013).size(), 1u);
    EXPECT_EQ(with_code(events, 0x10280013)[0].p1, 0u);
    EXPECT_EQ(with_code(events, 0x10280013)[0].p3, 1u);
    // Each of the two scans reports the slave.
    ASSERT_EQ(with_code(events, 0x1028000A).size(), 2u);
    EXPECT_EQ(with_code(events, 0x1028000A)[0].p1, 0u);
    EXPECT_EQ(with_code(events, 0x1028000A)[0].p2, 5u);
    ASSERT_EQ(with_code(events, 0x10280004).size(), 2u);
    EXPECT_EQ(with_code(events, 0x10280004)[0].p2, 6u);
    EXPECT_EQ(with_code(events, 0x10280004)[0].p3, 1u);
    EXPECT_EQ(lock_flags(2, 4), 0x10);
    const std::vector<std::vector<Found>> table = active_table(1);
    ASSERT_EQ(table[0].size(), 6u);
    EXPECT_EQ(table[0][5].config_index, TARN_TOPOLOGY_UNKNOWN_SLAVE);
    work([](TARN_ENV* work) {
        std::int16_t address = 0;
        EXPECT_EQ(service_call(work, SVC_TOPOLOGY_GET_FIXED_ADDRESS_AT, std::uint16_t{5}, &address),
                  TARN_S_OK);
        EXPECT_EQ(address, -1);
    });
}

TEST_P(BusScan, ALoopByteOf0x21IsCorrected)
{
    const std::vector<Placed> line = line_of_five();
    ASSERT_NO_FATAL_FAILURE(start(segment_body(line), entries(line)));
    // The first scan sets every loop byte; then one slave's is changed behind its back.
    EXPECT_EQ(recovery_scan(), TARN_S_OK);
    take_events();
    ASSERT_NO_FATAL_FAILURE(write_register(2, 0x0101, {0x21}));
    take_datagrams();
    EXPECT_EQ(recovery_scan(), TARN_S_OK);
    const std::vector<TARN_EVENT> corrected = with_code(take_events(), 0x40280012);
    ASSERT_EQ(corrected.size(), 1u);
    EXPECT_EQ(corrected[0].p1, 0u);
    EXPECT_EQ(corrected[0].p2, 2u);
    EXPECT_EQ(corrected[0].p3, 0x21u | 0x55u << 16);
    std::vector<Datagram> writes;
    for (const Datagram& d : take_datagrams()) {
        if (d.command == kApwr && d.ado == 0x0101) {
            writes.push_back(d);
        }
    }
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].adp, static_cast<std::uint16_t>(-2));
    EXPECT_EQ(writes[0].data, (Bytes{0x55}));
}

TEST_P(BusScan, AFailedDlStatusReadAbortsTheScanAndSaysSo)
{
    const std::vector<Placed> line = line_of_five();
    ASSERT_NO_FATAL_FAILURE(start(segment_body(line) +
                                      "<Faults><IgnoreRegister Slave=\"do\" Address=\"0x0110\" "
                                      "Length=\"2\" Access=\"read\"/></Faults>\n",
                                  entries(line)));
    // Auto-recovery goes on (the run's result stays 0), but the event and the result variable
    // name what failed.
    EXPECT_EQ(recovery_scan(), TARN_S_OK);
    const std::vector<TARN_EVENT> events = take_events();
    ASSERT_EQ(with_code(events, 0x1028000F).size(), 1u);
    EXPECT_EQ(with_code(events, 0x1028000F)[0].p2, 2u);
    ASSERT_EQ(with_code(events, 0x20280001).size(), 1u);
    EXPECT_EQ(with_code(events, 0x20280001)[0].p1, TARN_E_ABORTED);
    EXPECT_EQ(with_code(events, 0x40280005).size(), 0u);
    EXPECT_EQ(variable("Topology.ScanBus.Result"), TARN_E_ABORTED);
    EXPECT_EQ(slave_positions(5), (std::vector<std::int16_t>{0, 0, 0, 0, 0}))
        << "no scan completed, nothing was placed";
}

TEST_P(BusScan, AnAbortOfAutoRecoveryEndsTheScanAndSaysSo)
{
    const std::vector<Placed> line = line_of_five();
    ASSERT_NO_FATAL_FAILURE(start(segment_body(line), entries(line)));
    // The state machine's pass of the same run is called off too and ends the run with 0x8041.
    EXPECT_EQ(recovery_scan([](TARN_ENV* work) {
                  EXPECT_EQ(service_broadcast(work, SVC_AUTORECOVERY_EVT_ABORT), TARN_S_OK);
              }),
              TARN_E_ABORTED);
    const std::vector<TARN_EVENT> aborted = with_code(take_events(), 0x20280001);
    ASSERT_EQ(aborted.size(), 1u);
    EXPECT_EQ(aborted[0].p1, TARN_E_ABORTED);
    EXPECT_EQ(variable("Topology.ScanBus.Result"), TARN_E_ABORTED);
    // The next run scans again.
    EXPECT_EQ(recovery_scan(), TARN_S_OK);
    EXPECT_EQ(with_code(take_events(), 0x40280005).size(), 1u);
}

// The SII reads of a scan are paced by the master's cycles, which end with its channels: once
// the master is disconnected nothing carries them, and the master's teardown (its configuration's
// unload and its shutdown) calls such a scan off instead of waiting for it.
TEST_F(ScanCases, TheTeardownDoesNotWaitForAScanWhoseSiiReadsNoCycleCarries)
{
    const std::vector<Placed> line = line_of_five();
    ASSERT_NO_FATAL_FAILURE(start(segment_body(line), entries(line)));
    TARN_ASYNC_REQUEST* run = nullptr;
    work([&](TARN_ENV* work) { service_broadcast(work, SVC_AUTORECOVERY_EVT_START, &run); });
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return sii_reads() > 0; }));
    auto freed = std::async(std::launch::async, [&] { master_.free(); });
    if (freed.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the teardown waited for the scan";
        std::abort();
    }
}

TEST_P(BusScan, AFailedIdentificationIsCountedAndSaysWhatFailed)
{
    // Nothing on the bus is what the configuration expects at its place.
    const std::vector<Placed> configured = {{"drive", kDrive, 1001, 5001, ""},
                                            {"drive2", kDrive, 1002, 5002, ""}};
    const std::vector<Placed> bus = {{"coupler", kCoupler, 0, 1001, ""},
                                     {"di", kDigitalIn, 0, 2001, ""}};
    ASSERT_NO_FATAL_FAILURE(start(segment_body(bus), entries(configured)));
    EXPECT_EQ(recovery_scan(), TARN_E_TOPOLOGY_UNRECOGNIZED);
    const std::vector<TARN_EVENT> events = take_events();
    ASSERT_EQ(with_code(events, 0x10280004).size(), 1u);
    EXPECT_EQ(with_code(events, 0x10280004)[0].p3, 2u);
    const std::vector<TARN_EVENT> failed = with_code(events, 0x20280001);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].p1, TARN_E_TOPOLOGY_NO_MATCH);
    EXPECT_EQ(variable("Topology.ScanBus.Result"), TARN_E_TOPOLOGY_NO_MATCH);
    EXPECT_EQ(slave_positions(2), (std::vector<std::int16_t>{-1, -1}));
}

TEST_P(BusScan, ThreeScansWithoutAdapterEmptyTheActiveTable)
{
    const std::vector<Placed> line = line_of_five();
    ASSERT_NO_FATAL_FAILURE(start(segment_body(line), entries(line)));
    ASSERT_EQ(recovery_scan(), TARN_S_OK);
    ASSERT_EQ(TarnDisconnectMaster(handle()), TARN_S_OK);
    take_events();
    for (int failed = 1; failed <= 3; ++failed) {
        EXPECT_EQ(recovery_scan(), TARN_S_OK);
        const std::vector<TARN_EVENT> aborted = with_code(take_events(), 0x20280001);
        ASSERT_EQ(aborted.size(), 1u);
        EXPECT_EQ(aborted[0].p1, TARN_E_NO_MEMORY);
        EXPECT_EQ(variable("Topology.ScanBus.Result"), TARN_E_NO_MEMORY);
        std::uint16_t count = 0;
        std::uint32_t adapter = 7;
        TARN_RESULT chained = TARN_S_OK;
        work([&](TARN_ENV* work) {
            service_call(work, SVC_TOPOLOGY_GET_ADAPTER_SLAVE_COUNT, 0u, &count);
            chained = service_call(work, SVC_TOPOLOGY_GET_CHAIN_ADAPTER, 0u, &adapter);
        });
        // Two failures keep the last result; the third forgets it.
        EXPECT_EQ(count, failed < 3 ? 5 : 0) << failed;
        EXPECT_EQ(chained, failed < 3 ? TARN_S_OK : TARN_E_TOPOLOGY_NO_RESULT) << failed;
    }
}

TEST_P(BusScan, TheUnchangedBusIsNotReadAgainUntilAFullValidationIsDue)
{
    const std::vector<Placed> line = line_of_five();
    ASSERT_NO_FATAL_FAILURE(
        start(segment_body(line), entries(line), "topology.forcefullvalidation=3\n"));
    std::vector<bool> read;
    for (int scan = 0; scan < 4; ++scan) {
        take_datagrams();
        EXPECT_EQ(recovery_scan(), TARN_S_OK);
        read.push_back(sii_reads() != 0);
    }
    EXPECT_EQ(read, (std::vector<bool>{true, false, false, true}));
    // Each scan published once more: the status word's bit 31 went on changing.
    EXPECT_EQ(slave_positions(5), (std::vector<std::int16_t>{0, 1, 2, 3, 4}));
}

TEST_P(BusScan, ScanBusDuringCyclicOperationIsRefused)
{
    const std::vector<Placed> line = line_of_five();
    ASSERT_NO_FATAL_FAILURE(start(segment_body(line), entries(line)));
    ASSERT_NO_FATAL_FAILURE(set_cyclic(1));
    take_events();
    const Counted refused = scan_bus();
    EXPECT_EQ(refused.result, TARN_E_ABORTED);
    EXPECT_EQ(refused.count, 0xBEEF) << "the count is written only after a scan";
    const std::vector<TARN_EVENT> aborted = with_code(take_events(), 0x20280001);
    ASSERT_EQ(aborted.size(), 1u);
    EXPECT_EQ(aborted[0].p1, TARN_E_BUSY);
    ASSERT_NO_FATAL_FAILURE(set_cyclic(0));
    EXPECT_EQ(scan_bus().count, 5);
}

// The re-count of a recovery still pending: the bus behind the adapter changes from the four
// slaves of the last scan to five (the master is connected again to a segment of five), and the
// beat's re-count aborts the recovery; the same four again only publish the status anew.
class Recount : public ScanCases {
protected:
    static TARN_RESULT count_abort(TARN_ENV*, void* context)
    {
        static_cast<std::atomic<int>*>(context)->fetch_add(1);
        return TARN_S_OK;
    }

    void reconnect_to(const std::vector<Placed>& slaves)
    {
        const std::string file = (folder_ / "recount.xml").string();
        std::ofstream(file) << "<?xml version=\"1.0\"?>\n<Segment Name=\"recount\">\n"
                            << segment_body(slaves) << "</Segment>\n";
        ASSERT_EQ(TarnDisconnectMaster(handle()), TARN_S_OK);
        const std::string name = "sim:" + file;
        const std::u16string wide(name.begin(), name.end());
        ASSERT_EQ(TarnConnectMaster(handle(), 0, wide.c_str(), nullptr, 0), TARN_S_OK);
    }

    // One beat of a pending recovery; true once its comparison has published the status or
    // aborted the recovery.
    bool beat()
    {
        const std::uint32_t status = variable("Topology.ScanBus.Status");
        const int aborts = aborts_.load();
        work([](TARN_ENV* work) {
            EXPECT_EQ(service_broadcast(work, SVC_AUTORECOVERY_EVT_TICK), TARN_S_OK);
        });
        return WholeMaster::wait_for([&] {
            return aborts_.load() != aborts || variable("Topology.ScanBus.Status") != status;
        });
    }

    std::atomic<int> aborts_{0};
};

TEST_F(Recount, AChangedSlaveCountAbortsThePendingRecovery)
{
    std::vector<Placed> four = line_of_five();
    four.pop_back();
    ASSERT_NO_FATAL_FAILURE(start(segment_body(four), entries(line_of_five())));
    EXPECT_NE(recovery_scan(), TARN_E_ABORTED);
    work([&](TARN_ENV* work) {
        ASSERT_EQ(
            env_register_handler(work, SVC_AUTORECOVERY_EVT_ABORT, count_abort, &aborts_, 200),
            TARN_S_OK);
    });
    // The same four: no abort, the status is published again.
    ASSERT_NO_FATAL_FAILURE(reconnect_to(four));
    ASSERT_TRUE(beat());
    EXPECT_EQ(aborts_.load(), 0);
    // Five now: the count matches neither table.
    ASSERT_NO_FATAL_FAILURE(reconnect_to(line_of_five()));
    ASSERT_TRUE(beat());
    EXPECT_EQ(aborts_.load(), 1);
    work([&](TARN_ENV* work) {
        env_unregister_handler(work, SVC_AUTORECOVERY_EVT_ABORT, count_abort, &aborts_);
    });
}

std::string medium_name(const ::testing::TestParamInfo<Medium>& medium)
{
    return medium.param == Medium::kVeth ? "OverVeth" : "InProcess";
}

INSTANTIATE_TEST_SUITE_P(Media, BusScan, ::testing::Values(Medium::kInProcess, Medium::kVeth),
                         medium_name);
INSTANTIATE_TEST_SUITE_P(Media, BothPorts, ::testing::Values(Medium::kInProcess, Medium::kVeth),
                         medium_name);

} // namespace
