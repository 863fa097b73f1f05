// What the tests of one master on the whole library share: the library started with a resource
// manager of its own and a test's INI sections, a creation hook of the test's in the root, one
// master created and freed again, waits with a generous limit, and a request of the master
// environment awaited the way the exports do it, inside the master lock.
#pragma once

#include "master/creator/creator.h"
#include "master/lock/master_lock_services.h"
#include "resmgr/server.h"
#include "runtime/asyncreq/asyncreq.h"
#include "tarn/tarn.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

class WholeMaster {
public:
    using CreationHook = TARN_RESULT (*)(TARN_ENV* env, void* context, TARN_ENV* master);

    // Starts the library and creates the master of the name; the hook sees its environment made.
    void start(const char* name, CreationHook hook, const std::string& sections = "")
    {
        ini_path_ =
            ::testing::TempDir() + "tarn_" + name + "_" + std::to_string(::getpid()) + ".ini";
        std::ofstream(ini_path_) << "[QORMaster]\nResourceManager.Location="
                                 << resource_manager_.endpoint() << "\n"
                                 << sections;
        ASSERT_EQ(TarnVoveInit(ini_path_.c_str()), TARN_S_OK);
        ASSERT_EQ(env_register_handler(library_root_env(), SVC_CREATOR_ON_ENV_CREATED, hook,
                                       nullptr, 100),
                  TARN_S_OK);
        name_ = name;
        ASSERT_EQ(TarnCreateMasterEx(name, &handle_), TARN_S_OK);
    }

    // Frees the master (unless the test did) and stops the library.
    void stop()
    {
        if (handle_ != 0) {
            EXPECT_EQ(TarnFreeMaster(handle_), TARN_S_OK);
            handle_ = 0;
        }
        TarnVoveDestroy();
        std::remove(ini_path_.c_str());
    }

    TARN_RESULT free_master()
    {
        const TARN_RESULT result = TarnFreeMaster(handle_);
        handle_ = 0;
        return result;
    }

    TARN_RESULT create_again() { return TarnCreateMasterEx(name_.c_str(), &handle_); }

    TARN_HANDLE handle() const { return handle_; }

    template <typename Done> static bool wait_for(Done done)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    // Runs the request's queue until it completed, in the master lock (which the wait leaves
    // while it sleeps); its result, its completion fired.
    static TARN_RESULT await(TARN_ENV* master, TARN_ASYNC_REQUEST* request)
    {
        const bool locked = service_call(master, SVC_MASTER_LOCK) == TARN_S_OK;
        const TARN_RESULT result = service_call(master, SVC_ASYNCREQ_WAIT, request, 10000u);
        asyncreq_fire_completion(master, request);
        if (locked) {
            service_call(master, SVC_MASTER_UNLOCK);
        }
        return result;
    }

private:
    tarn::resmgr::Server resource_manager_;
    std::string ini_path_;
    std::string name_;
    TARN_HANDLE handle_ = 0;
};
