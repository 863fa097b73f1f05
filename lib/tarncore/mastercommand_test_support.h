// What the tests of the master commands and the message pools share: a started master of the
// whole library with the basic simulated segment (5 slaves) attached as its one channel, frames
// leaving as soon as they are queued, and every frame the driver is handed recorded on the RT
// executor.
#pragma once

#include "master/lock/master_lock_services.h"
#include "pktdrv/pktdrv.h"
#include "resmgr/server.h"
#include "runtime/asyncreq/asyncreq_services.h"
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

class SegmentMaster : public ::testing::Test {
protected:
    void SetUp() override
    {
        resource_manager_ = std::make_unique<tarn::resmgr::Server>();
        std::filesystem::create_directories(folder_);
        std::ofstream(ini_) << "[QORMaster]\nResourceManager.Location="
                            << resource_manager_->endpoint()
                            << "\n[Segment]\nscheduler.oncepercycle=0\n";
        ASSERT_EQ(TarnVoveInit(ini_.c_str()), TARN_S_OK);
        ASSERT_EQ(master_.create("Segment"), TARN_S_OK);
        ASSERT_EQ(master_.rt([this](TARN_ENV* rt) {
            env_register_handler(rt, SVC_NETDRV_SEND, record_send, &sent_, 250);
        }),
                  TARN_S_OK);
        ASSERT_EQ(attach(segment()), TARN_S_OK);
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
