// What the tests of the EEPROM requests share: a started master of the whole library connected
// to a simulated segment that the test describes, with every frame the driver is handed
// recorded on the RT executor and taken apart into datagrams, and EEPROM requests run through
// the exports on a sync queue of the test's.
#pragma once

#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "lib/tarncore/mastercommand_test_support.h"
#include "lib/tarncore/test_master_ini.h"
#include "resmgr/server.h"
#include "runtime/events/eventhandler_services.h"
#include "tarn/tarn.h"
#include "transport/netdrv/netdrv_services.h"
#include "transport/router/rt_master_test_support.h"

#include <cstdint>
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

namespace eeprom_test {

using Bytes = std::vector<std::uint8_t>;

using mcmd_test::Datagram;

// Registers of the EEPROM interface and the command codes.
inline constexpr std::uint16_t kConfig = 0x0500;
inline constexpr std::uint16_t kControl = 0x0502;
inline constexpr std::uint8_t kAprd = 1, kApwr = 2, kFprd = 4, kFpwr = 5;

// An EEPROM command written to 0x0502: its command bits (1 read, 2 write) and word address.
inline bool is_command(const Datagram& d, std::uint8_t command_bits)
{
    return (d.command == kApwr || d.command == kFpwr) && d.ado == kControl && d.data.size() >= 6 &&
           (d.data[1] & 0x07) == command_bits;
}
inline std::uint32_t word_address(const Datagram& d)
{
    return tarn::base::load_u32(d.data.data() + 2);
}

// The SII checksum, written here bit by bit from its definition (CRC-8, x^8 + x^2 + x + 1,
// initial value 0xFF, most significant bit first, no final XOR).
inline std::uint8_t crc8(const std::uint8_t* data, std::size_t size)
{
    unsigned crc = 0xFF;
    for (std::size_t i = 0; i < size; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const unsigned in = (data[i] >> bit) & 1u;
            const unsigned top = (crc >> 7) & 1u;
            crc = (crc << 1) & 0xFFu;
            if ((top ^ in) != 0) {
                crc ^= 0x07u;
            }
        }
    }
    return static_cast<std::uint8_t>(crc);
}

// UTF-16 of an ASCII text.
inline std::u16string wide(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

// The events of the EEPROM module that the work executor raised.
using mcmd_test::RaisedEvents;

inline TARN_RESULT record_event(TARN_ENV*, void* context, std::uint32_t code, std::uint32_t p1,
                                std::uint32_t p2, std::uint32_t p3)
{
    auto* raised = static_cast<RaisedEvents*>(context);
    if (((code >> 16) & 0x7FF) == 0x49) {
        const std::lock_guard<std::mutex> guard(raised->lock);
        raised->events.push_back({code, p1, p2, p3});
    }
    return TARN_S_OK;
}

using mcmd_test::record_send;
using mcmd_test::SentFrames;

// A task service of the test's own module number, served in the work executor's environment.
inline constexpr TaskService<0x7D0001> kRunOnWork{};

inline TARN_RESULT run_on_work(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    auto* call = reinterpret_cast<transport_test::RtCall*>(argument);
    call->body(env);
    call->done.set_value();
    return TARN_S_OK;
}

class EepromMaster : public ::testing::Test {
protected:
    // The slaves of the segment (elements inside <Segment>) and further lines of the master's
    // INI section; starts the library, the master and its connection to the segment.
    void start(const std::string& slaves, const std::string& settings = "")
    {
        namespace fs = std::filesystem;
        fs::create_directories(folder_);
        for (const fs::directory_entry& esi :
             fs::directory_iterator(fs::path(TARN_EXAMPLES_DIR) / "esi")) {
            fs::copy_file(esi.path(), folder_ / esi.path().filename(),
                          fs::copy_options::overwrite_existing);
        }
        std::ofstream(segment_file()) << "<?xml version=\"1.0\"?>\n<Segment Name=\"eeprom\">\n"
                                      << slaves << "\n</Segment>\n";
        before_connect();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        resource_manager_ = std::make_unique<tarn::resmgr::Server>();
        std::ofstream(ini_) << test_master_ini_head(resource_manager_->endpoint())
                            << "[EEPROM]\nscheduler.oncepercycle=0\n"
                            << settings;
        ASSERT_EQ(TarnVoveInit(ini_.c_str()), TARN_S_OK);
        ASSERT_EQ(master_.create("EEPROM"), TARN_S_OK);
        ASSERT_EQ(master_.rt([this](TARN_ENV* rt) {
            env_register_handler(rt, SVC_NETDRV_SEND, record_send, &sent_, 250);
        }),
                  TARN_S_OK);
        for (const transport_test::ExecutorEnv& executor : master_.executor_envs()) {
            if ((executor.classes & TARN_EXECUTOR_WORK) != 0) {
                work_env_ = executor.env;
                work_classes_ = executor.classes;
            }
        }
        ASSERT_NE(work_env_, nullptr);
        ASSERT_EQ(
            env_register_handler(work_env_, SVC_EVENTHANDLER_RAISE, record_event, &raised_, 250),
            TARN_S_OK);
        if (work_env_ != master_.rt_env()) {
            ASSERT_EQ(env_implement(work_env_, kRunOnWork, run_on_work, nullptr), TARN_S_OK);
        }
        const std::u16string name = wide(adapter());
        ASSERT_EQ(TarnConnectMaster(handle(), 0, name.c_str(), nullptr, 0), TARN_S_OK);
        ASSERT_EQ(TarnSyncQueueCreate(64, &queue_), TARN_S_OK);
    }

    // The segment's description, written by start().
    std::string segment_file() const { return (folder_ / "segment.xml").string(); }
    // Runs once the description is written, before the library starts.
    virtual void before_connect() {}
    // The adapter the master connects to.
    virtual std::string adapter() { return "sim:" + segment_file(); }

    void TearDown() override
    {
        if (master_.handle() != 0) {
            master_.rt([this](TARN_ENV* rt) {
                env_unregister_handler(rt, SVC_NETDRV_SEND, record_send, &sent_);
            });
            if (work_env_ != nullptr) {
                work([this](TARN_ENV* work) {
                    env_unregister_handler(work, SVC_EVENTHANDLER_RAISE, record_event, &raised_);
                });
            }
        }
        master_.free();
        if (queue_ != 0) {
            TarnSyncQueueDestroy(queue_);
        }
        if (resource_manager_) {
            TarnVoveDestroy();
        }
        std::filesystem::remove_all(folder_);
    }

    TARN_HANDLE handle() const { return master_.handle(); }

    // Runs body(work executor environment) on the work executor and returns once it has.
    void work(std::function<void(TARN_ENV*)> body)
    {
        if (work_env_ == master_.rt_env()) {
            ASSERT_EQ(master_.rt(std::move(body)), TARN_S_OK);
            return;
        }
        static constexpr TARN_TASK_DESC kTask = {TARN_EXECUTOR_WORK, 0x2000, 0, kRunOnWork.id};
        transport_test::RtCall call{std::move(body), {}};
        std::future<void> done = call.done.get_future();
        ASSERT_EQ(service_call(master_.master_env(), SVC_TASK_POST, &kTask,
                               reinterpret_cast<std::uintptr_t>(&call), TARN_EXECUTOR_WORK),
                  TARN_S_OK);
        transport_test::wait_until_ran(done, "WORK");
    }

    // Executes the request on the test's queue and waits for it; its result.
    std::uint32_t run(TARN_HANDLE request, std::uint32_t wait_ms = 20000)
    {
        EXPECT_EQ(TarnSlaveEEPROMRequestExecute(request, queue_), TARN_S_PENDING);
        return wait(request, wait_ms);
    }

    // Runs the queue until the request reports itself; its result.
    std::uint32_t wait(TARN_HANDLE request, std::uint32_t wait_ms = 20000)
    {
        for (;;) {
            std::uintptr_t word = 0;
            const TARN_RESULT waited = TarnSyncQueueWait(queue_, wait_ms, &word);
            if (waited != TARN_S_STATE_CHANGED) {
                ADD_FAILURE() << "the queue answered " << std::hex << waited;
                return waited;
            }
            if (word == request) {
                break;
            }
        }
        std::uint32_t status = 0;
        EXPECT_EQ(TarnSlaveEEPROMRequestGetStatus(request, &status), TARN_S_OK);
        return status;
    }

    struct Read {
        std::uint32_t result;
        Bytes data;
    };
    // A read by position through the exports; flags and time-out as given, else the API's.
    Read read(std::uint16_t position, std::uint32_t offset, std::uint32_t length,
              std::int64_t flags = -1, std::uint64_t timeout = 0)
    {
        TARN_HANDLE request = 0;
        Read outcome{TARN_E_GENERAL, {}};
        if (TarnSlaveEEPROMRequestReadByPositionCreate(handle(), position, offset, length,
                                                       &request) != TARN_S_OK) {
            ADD_FAILURE() << "no read request";
            return outcome;
        }
        if (flags >= 0) {
            EXPECT_EQ(TarnSlaveEEPROMRequestSetFlags(request, static_cast<std::uint32_t>(flags)),
                      TARN_S_OK);
        }
        if (timeout != 0) {
            EXPECT_EQ(TarnSlaveEEPROMRequestSetTimeoutNs(request, timeout), TARN_S_OK);
        }
        outcome.result = run(request);
        outcome.data.assign(length, 0);
        std::uint32_t size = length;
        if (length != 0) {
            EXPECT_EQ(TarnSlaveEEPROMRequestGetData(request, outcome.data.data(), &size),
                      TARN_S_OK);
            EXPECT_EQ(size, length);
        }
        EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(request), TARN_S_OK);
        return outcome;
    }

    // A write by position through the exports; its result.
    std::uint32_t write(std::uint16_t position, std::uint32_t offset, const Bytes& data,
                        std::int64_t flags = -1)
    {
        TARN_HANDLE request = 0;
        if (TarnSlaveEEPROMRequestWriteByPositionCreate(handle(), position, offset,
                                                        static_cast<std::uint32_t>(data.size()),
                                                        data.data(), &request) != TARN_S_OK) {
            ADD_FAILURE() << "no write request";
            return TARN_E_GENERAL;
        }
        if (flags >= 0) {
            EXPECT_EQ(TarnSlaveEEPROMRequestSetFlags(request, static_cast<std::uint32_t>(flags)),
                      TARN_S_OK);
        }
        const std::uint32_t result = run(request);
        EXPECT_EQ(TarnSlaveEEPROMRequestDestroy(request), TARN_S_OK);
        return result;
    }

    // Every datagram sent since the last call, in the order they left.
    std::vector<Datagram> take_datagrams() { return mcmd_test::take_datagrams(sent_); }

    // The events of the EEPROM module raised since the last call, in their order.
    std::vector<TARN_EVENT> take_events() { return raised_.take(); }

    // The datagrams to the EEPROM interface (0x0500-0x050F) only.
    std::vector<Datagram> eeprom_datagrams()
    {
        std::vector<Datagram> eeprom;
        for (Datagram& d : take_datagrams()) {
            if (d.ado >= kConfig && d.ado < kConfig + 16) {
                eeprom.push_back(std::move(d));
            }
        }
        return eeprom;
    }

    std::unique_ptr<tarn::resmgr::Server> resource_manager_;
    transport_test::RtMaster master_;
    SentFrames sent_;
    RaisedEvents raised_;
    TARN_HANDLE queue_ = 0;
    TARN_ENV* work_env_ = nullptr;
    std::uint32_t work_classes_ = 0;
    std::filesystem::path folder_ =
        std::filesystem::path(::testing::TempDir()) / ("eeprom_" + std::to_string(::getpid()));
    std::string ini_ = (folder_ / "master.ini").string();
};

} // namespace eeprom_test
