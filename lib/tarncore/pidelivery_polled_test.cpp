// Process-image clients on the polled platform, where the application's thread runs every task
// and the free delivery records wait in a plain stack: a writer's fifth update with four buffers
// under way is refused with the stack's 0x8001, and a writer and a listening reader at full speed
// never see a torn image.
#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "process/delivery/pidelivery_services.h"
#include "process/image/pi_services.h"
#include "resmgr/server.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Each test starts the library with `threads.count=0`, puts one master into a polled context and
// then calls that master's services straight on its environment, caught in `g_master` by
// `note_master`. An update therefore only posts work. It goes on when `run()` processes the
// context together with `own_`, the queue the clients report on. The tests depend on when they
// call `run()`: they hold it back to pile deliveries up and call it to bring the buffers home.
std::atomic<TARN_ENV*> g_master{nullptr};

TARN_RESULT note_master(TARN_ENV*, void*, TARN_ENV* master)
{
    g_master.store(master);
    return TARN_S_OK;
}

class PolledClients : public ::testing::Test {
protected:
    void SetUp() override
    {
        ini_ = std::make_unique<tarn_test::IniFile>(
            tarn_test::library_section(resource_manager_.endpoint(), "threads.count=0\n"));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        // Registered before the master is created, since the handler is the one place that fills
        // `g_master`; any later and `env_` would stay null.
        ASSERT_EQ(env_register_handler(library_root_env(), SVC_CREATOR_ON_ENV_CREATED, note_master,
                                       nullptr, 100),
                  TARN_S_OK);
        ASSERT_EQ(TarnSyncQueueCreate(64, &queue_), TARN_S_OK);
        ASSERT_EQ(TarnMasterContextCreate(TARN_CONTEXT_KIND_POLLED, &context_), TARN_S_OK);
        ASSERT_EQ(TarnMasterContextInitialize(context_), TARN_S_OK);
        ASSERT_EQ(tarn_test::create_polled(context_, "Polled", queue_, &master_), TARN_S_OK);
        env_ = g_master.load();
        ASSERT_NE(env_, nullptr);
        std::uint32_t offset = 0;
        // With neither a queue nor a request slot given, the allocation has to be finished when
        // the call returns.
        ASSERT_EQ(service_call(env_, SVC_PI_BLOCK_ALLOC, TARN_PI_AREA_INPUTS | TARN_PI_BLOCK_STATIC,
                               0u, 8u, &offset, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                  TARN_S_OK);
        // The allocation counts in bytes and the clients map in bits: an offset of 16 becomes bit
        // 128.
        bit_ = offset * 8;
        ASSERT_EQ(service_call(env_, SVC_SYNCQUEUE_CREATE, 64u, &own_), TARN_S_OK);
    }
    // `own_` goes first because it is released through the master's environment. The destroy of
    // the master is only pending until `process_all` has run its tasks, so the context and
    // `queue_` have to outlast it.
    void TearDown() override
    {
        if (own_ != nullptr) {
            service_call(env_, SVC_SYNCQUEUE_RELEASE, own_);
        }
        if (master_ != 0) {
            EXPECT_EQ(TarnMasterDestroyMaster(master_, queue_), TARN_S_PENDING);
            tarn_test::process_all(context_, queue_);
        }
        EXPECT_EQ(TarnMasterContextDestroy(context_), TARN_S_OK);
        EXPECT_EQ(TarnSyncQueueDestroy(queue_), TARN_S_OK);
        TarnVoveDestroy();
        g_master.store(nullptr);
    }

    // Maps 64 bits, the whole 8-byte block, and leaves the pool at its default size, on which the
    // test of the fifth update relies.
    TARN_PI_CLIENT* client(std::uint32_t flags)
    {
        TARN_PI_CLIENT* made = nullptr;
        EXPECT_EQ(service_call(env_, SVC_PI_CLIENT_CREATE, flags, own_, &made), TARN_S_OK);
        EXPECT_EQ(service_call(env_, SVC_PI_CLIENT_MAP, made, TARN_PI_AREA_INPUTS, bit_, 64u),
                  TARN_S_OK);
        EXPECT_EQ(service_call(env_, SVC_PI_CLIENT_ATTACH, made), TARN_S_OK);
        return made;
    }

    // Runs the context's tasks and the client queue's until neither has anything left.
    void run()
    {
        // The two queues feed each other, so one pass over each is not enough. A round in which
        // `own_` had nothing to run ends the loop, as the context was processed just before it.
        // The limits on rounds and on calls keep a task that posts itself again from hanging the
        // test.
        for (int round = 0; round < 1000; ++round) {
            tarn_test::process_all(context_, queue_);
            int ran = 0;
            std::uintptr_t word = 0;
            for (TARN_RESULT r = TARN_S_OK;
                 ran < 10000 && (r == TARN_S_OK || r == TARN_S_STATE_CHANGED);) {
                r = service_call(env_, SVC_SYNCQUEUE_PROCESS, own_, 0u, &word,
                                 static_cast<std::uint32_t*>(nullptr));
                if (r != TARN_S_OK && r != TARN_S_STATE_CHANGED) {
                    break;
                }
                ++ran;
            }
            if (ran == 0) {
                return;
            }
        }
    }

    // A detach may still be pending while deliveries are out. The destroy is then refused and
    // tried again after each `run()`, which lets those deliveries end. After a detach that ended
    // at once the first destroy succeeds and nothing is run.
    void end(TARN_PI_CLIENT* c)
    {
        const TARN_RESULT detached = service_call(env_, SVC_PI_CLIENT_DETACH, c);
        ASSERT_TRUE(detached == TARN_S_OK || detached == TARN_S_PENDING) << detached;
        for (int i = 0; i < 100 && service_call(env_, SVC_PI_CLIENT_DESTROY, c) != TARN_S_OK; ++i) {
            run();
        }
    }

    // Port 0 lets the system pick a free port, so the ini file can be written only once
    // `endpoint()` is known.
    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<tarn_test::IniFile> ini_;
    TARN_HANDLE queue_ = 0;
    TARN_HANDLE context_ = 0;
    TARN_HANDLE master_ = 0;
    TARN_ENV* env_ = nullptr;
    // The clients' queue, made in the master's environment. `queue_` is a handle of the public
    // interface and serves the context and the master's destroy.
    TARN_SYNC_QUEUE* own_ = nullptr;
    std::uint32_t bit_ = 0;
};

TEST_F(PolledClients, TheFifthUpdateWithFourBuffersOutIsRefusedByTheStack)
{
    TARN_PI_CLIENT* writer = client(TARN_PI_CLIENT_FLAG_WRITER);
    // No `run()` between the updates, so none of the four buffers can come back before the fifth
    // is tried.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(service_call(env_, SVC_PI_CLIENT_UPDATE, writer), TARN_S_PENDING) << i;
    }
    EXPECT_EQ(service_call(env_, SVC_PI_CLIENT_UPDATE, writer), TARN_E_NO_MEMORY);
    run();
    EXPECT_EQ(service_call(env_, SVC_PI_CLIENT_UPDATE, writer), TARN_S_PENDING)
        << "the buffers are back once the tasks have run";
    run();
    end(writer);
}

TEST_F(PolledClients, AWriterAndAListeningReaderNeverSeeATornImage)
{
    TARN_PI_CLIENT* writer = client(TARN_PI_CLIENT_FLAG_WRITER);
    TARN_PI_CLIENT* reader = client(TARN_PI_CLIENT_FLAG_READER);
    ASSERT_EQ(service_call(env_, SVC_PI_CLIENT_LISTEN, reader, TARN_PI_AREA_INPUTS, bit_),
              TARN_S_OK);
    std::uint32_t torn = 0;
    std::uint32_t followed = 0;
    for (std::uint32_t k = 1; k <= 2000; ++k) {
        // The second word is the complement of the first, so parts of two images give themselves
        // away: 5 goes with 0xFFFFFFFA and 6 with 0xFFFFFFF9, and 5 next to 0xFFFFFFF9 counts as
        // torn.
        const std::uint32_t words[2] = {k, ~k};
        ASSERT_EQ(service_call(env_, SVC_PI_CLIENT_SET_DELIVERY_BUFFER, writer,
                               static_cast<const void*>(words), 8u),
                  TARN_S_OK);
        TARN_RESULT updated = service_call(env_, SVC_PI_CLIENT_UPDATE, writer);
        // Having no free buffer is no failure here: the tasks run and the update is tried once
        // more, this time with its result asserted.
        if (updated == TARN_E_NO_MEMORY) {
            run();
            updated = service_call(env_, SVC_PI_CLIENT_UPDATE, writer);
        }
        ASSERT_EQ(updated, TARN_S_PENDING);
        // Running on every third pass lets deliveries overlap: those of 4, 5 and 6 are under way
        // together and run at 6. That is at most three, one below the four that exhaust the
        // buffers.
        if (k % 3 == 0) {
            run();
        }
        std::uint32_t got[2] = {};
        ASSERT_EQ(service_call(env_, SVC_PI_CLIENT_GET_DELIVERY_BUFFER, reader,
                               static_cast<void*>(got), 8u),
                  TARN_S_OK);
        // A first word of 0 is the reader's image before its first delivery. Its second word is 0
        // too and would count as torn; no written image starts with 0, as `k` begins at 1.
        if (got[0] != 0 && got[1] != ~got[0]) {
            ++torn;
        }
        // Counts the passes on which the reader has caught up with the image just written, which
        // takes a `run()` after the update. Without this count a reader that stayed at zero would
        // pass the check for torn images.
        if (got[0] == k) {
            ++followed;
        }
    }
    EXPECT_EQ(torn, 0u);
    EXPECT_GT(followed, 0u) << "the reader took the writer's images over";
    // The last `run()` was at 1998, so the updates of 1999 and 2000 are still out; `end()` accepts
    // a pending detach and runs them.
    end(reader);
    end(writer);
}

} // namespace
