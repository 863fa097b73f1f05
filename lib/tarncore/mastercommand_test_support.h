// What the tests of the master commands and the message pools share: a started master of the
// whole library with the basic simulated segment (5 slaves) attached as its one channel, frames
// leaving as soon as they are queued, and every frame the driver is handed recorded on the RT
// executor.
#pragma once

#include "base/byteorder.h"
#include "base/ethercat_wire.h"
#include "lib/tarncore/test_master_ini.h"
#include "pktdrv/pktdrv.h"
#include "resmgr/server.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "tarn/tarn.h"
#include "transport/netdrv/netdrv_services.h"
#include "transport/router/router_services.h"
#include "transport/router/rt_master_test_support.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace mcmd_test {

inline constexpr std::uint16_t kSlaves = 5;

// The frames handed to the driver, each as its bytes.
struct SentFrames {
    std::mutex lock;
    std::vector<std::vector<std::uint8_t>> frames;

    std::vector<std::vector<std::uint8_t>> snapshot()
    {
        const std::lock_guard<std::mutex> guard(lock);
        return frames;
    }
};

inline TARN_RESULT record_send(TARN_ENV*, void* context, std::uint32_t, TARN_FRAME_BUFFER* chain)
{
    auto* sent = static_cast<SentFrames*>(context);
    const std::lock_guard<std::mutex> guard(sent->lock);
    std::vector<std::uint8_t> frame;
    for (const TARN_FRAME_BUFFER* buffer = chain; buffer != nullptr; buffer = buffer->next) {
        frame.insert(frame.end(), buffer->data, buffer->data + buffer->length);
        if (buffer->attached != nullptr) {
            frame.insert(frame.end(), buffer->attached->data,
                         buffer->attached->data + buffer->attached->length);
        }
        if ((buffer->flags & TARN_FRAME_FLAG_END_OF_FRAME) != 0) {
            sent->frames.push_back(frame);
            frame.clear();
        }
    }
    if (!frame.empty()) {
        sent->frames.push_back(frame);
    }
    return TARN_S_OK;
}

using Bytes = std::vector<std::uint8_t>;

// One datagram as the master sent it.
struct Datagram {
    std::uint8_t command;
    std::uint16_t adp;
    std::uint16_t ado;
    Bytes data;
};

// Every datagram of the frames recorded since the last call, in the order they left.
inline std::vector<Datagram> take_datagrams(SentFrames& sent)
{
    std::vector<Bytes> frames;
    {
        const std::lock_guard<std::mutex> guard(sent.lock);
        frames.swap(sent.frames);
    }
    std::vector<Datagram> seen;
    for (const Bytes& frame : frames) {
        tarn::base::DatagramSpan span{};
        for (std::size_t offset = tarn::base::FRAME_HEADER_SIZE;
             tarn::base::read_datagram(frame.data(), frame.size(), offset, &span);) {
            const std::uint8_t* at = frame.data() + offset;
            seen.push_back({at[0], tarn::base::load_u16(at + 2), tarn::base::load_u16(at + 4),
                            Bytes(at + tarn::base::DATAGRAM_HEADER_SIZE,
                                  at + tarn::base::DATAGRAM_HEADER_SIZE + span.data_length)});
            if (!span.more_follows) {
                break;
            }
            offset += tarn::base::DATAGRAM_OVERHEAD + span.data_length;
        }
    }
    return seen;
}

// The events a test's handler of the event handler's raise records, on whichever executor.
struct RaisedEvents {
    std::mutex lock;
    std::vector<TARN_EVENT> events;

    // Those recorded since the last call, in their order.
    std::vector<TARN_EVENT> take()
    {
        const std::lock_guard<std::mutex> guard(lock);
        std::vector<TARN_EVENT> taken;
        taken.swap(events);
        return taken;
    }
};

inline std::uint32_t at(std::uint16_t slave, std::uint16_t offset)
{
    return std::uint32_t{offset} << 16 | slave;
}

// One datagram of every command type, in an order that makes each answer depend on the writes
// before it: station addresses set by position, memory written and read back by station address,
// broadcast, by a read-multiple-write and through an FMMU the sequence configures. Each is sent
// in a frame of its own on a fresh basic segment.
struct CommandCase {
    const char* what;
    std::uint8_t type;
    std::uint32_t address;
    std::uint16_t length;
    Bytes sent;
    Bytes answered; // empty: as sent
    std::uint16_t wkc;
    std::uint32_t answered_address;

    Bytes expected() const
    {
        return !answered.empty() ? answered : !sent.empty() ? sent : Bytes(length, 0);
    }
};

inline std::vector<CommandCase> command_type_cases()
{
    constexpr std::uint16_t kRam = 0x1800;
    const Bytes fmmu = {0x00,        0x00,      0x01, 0x00, 4, 0, 0, 7,
                        kRam & 0xFF, kRam >> 8, 0,    3,    1, 0, 0, 0};
    return {
        {"NOP", 0, at(0, 0x0130), 2, {0xAA, 0xBB}, {}, 0, at(0, 0x0130)},
        {"APWR slave 0 station address",
         2,
         at(0, 0x0010),
         2,
         {0xE9, 0x03},
         {},
         1,
         at(kSlaves, 0x0010)},
        {"APWR slave 1 station address",
         2,
         at(0xFFFF, 0x0010),
         2,
         {0xEA, 0x03},
         {},
         1,
         at(kSlaves - 1, 0x0010)},
        {"APRD slave 1", 1, at(0xFFFF, 0x0010), 2, {}, {0xEA, 0x03}, 1, at(kSlaves - 1, 0x0010)},
        {"FPWR", 5, at(0x03E9, kRam), 4, {1, 2, 3, 4}, {}, 1, at(0x03E9, kRam)},
        {"FPRD", 4, at(0x03E9, kRam), 4, {}, {1, 2, 3, 4}, 1, at(0x03E9, kRam)},
        {"FPRW", 6, at(0x03E9, kRam), 4, {5, 6, 7, 8}, {1, 2, 3, 4}, 3, at(0x03E9, kRam)},
        {"APRW", 3, at(0, kRam), 4, {9, 10, 11, 12}, {5, 6, 7, 8}, 3, at(kSlaves, kRam)},
        {"FPRD the other slave", 4, at(0x03EA, kRam), 4, {}, {0, 0, 0, 0}, 1, at(0x03EA, kRam)},
        {"BWR", 8, at(0, kRam + 4), 2, {0x11, 0x22}, {}, 5, at(kSlaves, kRam + 4)},
        {"BRD", 7, at(0, kRam + 4), 2, {}, {0x11, 0x22}, 5, at(kSlaves, kRam + 4)},
        // BRW: every slave ORs what it holds into the data, then writes the data as it came.
        {"BRW", 9, at(0, kRam + 4), 2, {0x30, 0x44}, {0x31, 0x66}, 15, at(kSlaves, kRam + 4)},
        // ARMW at slave 1: slave 0 writes the data as sent, slave 1 reads what BRW left there
        // (the data as it reached slave 1), the others write that.
        {"ARMW",
         13,
         at(0xFFFF, kRam + 4),
         2,
         {0x55, 0x66},
         {0x31, 0x66},
         5,
         at(kSlaves - 1, kRam + 4)},
        {"BRD after ARMW", 7, at(0, kRam + 4), 2, {}, {0x75, 0x66}, 5, at(kSlaves, kRam + 4)},
        {"FPWR FMMU 0", 5, at(0x03E9, 0x0600), 16, fmmu, {}, 1, at(0x03E9, 0x0600)},
        {"LRD", 10, 0x00010000, 4, {}, {9, 10, 11, 12}, 1, 0x00010000},
        {"LWR", 11, 0x00010000, 4, {0x21, 0x22, 0x23, 0x24}, {}, 1, 0x00010000},
        {"LRW",
         12,
         0x00010000,
         4,
         {0x31, 0x32, 0x33, 0x34},
         {0x21, 0x22, 0x23, 0x24},
         3,
         0x00010000},
        {"FPRD behind the FMMU",
         4,
         at(0x03E9, kRam),
         4,
         {},
         {0x31, 0x32, 0x33, 0x34},
         1,
         at(0x03E9, kRam)},
    };
}

class SegmentMaster : public ::testing::Test {
protected:
    // Runs before the resource manager and the master are made, in the thread they start from.
    virtual void before_master() {}
    // The adapter the master's one channel is attached to.
    virtual std::string adapter() { return segment(); }

    void SetUp() override
    {
        before_master();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        resource_manager_ = std::make_unique<tarn::resmgr::Server>();
        std::filesystem::create_directories(folder_);
        std::ofstream(ini_) << test_master_ini_head(resource_manager_->endpoint())
                            << "[Segment]\nscheduler.oncepercycle=0\n";
        ASSERT_EQ(TarnVoveInit(ini_.c_str()), TARN_S_OK);
        ASSERT_EQ(master_.create("Segment"), TARN_S_OK);
        ASSERT_EQ(master_.rt([this](TARN_ENV* rt) {
            env_register_handler(rt, SVC_NETDRV_SEND, record_send, &sent_, 250);
        }),
                  TARN_S_OK);
        ASSERT_EQ(attach(adapter()), TARN_S_OK);
    }
    void TearDown() override
    {
        if (master_.handle() != 0) {
            master_.rt([this](TARN_ENV* rt) {
                env_unregister_handler(rt, SVC_NETDRV_SEND, record_send, &sent_);
            });
        }
        master_.free();
        if (resource_manager_) {
            TarnVoveDestroy();
        }
        std::filesystem::remove_all(folder_);
    }

    // The adapter name of a copy of the basic segment with the example ESI files.
    std::string segment()
    {
        namespace fs = std::filesystem;
        const fs::path examples(TARN_EXAMPLES_DIR);
        fs::copy_file(examples / "segments" / "basic.xml", folder_ / "basic.xml",
                      fs::copy_options::overwrite_existing);
        for (const fs::directory_entry& esi : fs::directory_iterator(examples / "esi")) {
            fs::copy_file(esi.path(), folder_ / esi.path().filename(),
                          fs::copy_options::skip_existing);
        }
        return "sim:" + (folder_ / "basic.xml").string();
    }

    TARN_RESULT attach(const std::string& name)
    {
        TARN_ENV* master = master_.master_env();
        std::uint32_t index = 0;
        TARN_ASYNC_REQUEST* request = nullptr;
        const TARN_RESULT started =
            service_call(master, SVC_ROUTER_ATTACH_ADAPTER, name.c_str(), &index,
                         static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
        if (started != TARN_S_PENDING) {
            return started;
        }
        // The wait leaves the master's lock while the queue is empty, as an export's caller
        // holds it.
        service_call(master, SVC_MASTER_LOCK);
        const TARN_RESULT result = service_call(master, SVC_ASYNCREQ_WAIT, request, 30000u);
        service_call(master, SVC_ASYNCREQ_FIRE, request);
        service_call(master, SVC_MASTER_UNLOCK);
        return result;
    }

    TARN_HANDLE handle() const { return master_.handle(); }

    std::unique_ptr<tarn::resmgr::Server> resource_manager_;
    transport_test::RtMaster master_;
    SentFrames sent_;
    std::filesystem::path folder_ = std::filesystem::path(::testing::TempDir()) /
                                    ("segment_master_" + std::to_string(::getpid()));
    std::string ini_ = (folder_ / "master.ini").string();
};

} // namespace mcmd_test
