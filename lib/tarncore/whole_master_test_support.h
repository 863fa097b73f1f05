// What the tests of one master on the whole library share: the library started with a resource
// manager of its own and a test's INI sections, a creation hook of the test's in the root, one
// master created and freed again, waits with a generous limit, and a request of the master
// environment awaited the way the exports do it, inside the master lock.
#pragma once

#include "core/handles/library.h"
#include "core/registrar/lifecycle_services.h"
#include "lib/tarncore/test_master_ini.h"
#include "master/status/masterstatus_services.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"
#include "resmgr/server.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "tarn/tarn.h"
#include "tarn/tarn_piaccess.h"
#include "tarn/tarn_pivars.h"
#include "tarn/tarn_states.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

// What the process image holds of a published variable of up to 64 bits, read through a reader
// client of the test. The reader goes when the word does, or at close(), which a word that would
// outlive its master (a fixture's member) calls before the master goes.
struct ImageWord {
    TARN_PI_VARIABLE_INFO_EX info{};
    TARN_PI_AREA_CLIENT* reader = nullptr;
    TARN_ENV* owner = nullptr; // the master environment the reader was made in

    ImageWord() = default;
    ImageWord(const ImageWord&) = delete;
    ImageWord& operator=(const ImageWord&) = delete;
    ~ImageWord() { close(); }

    void close()
    {
        if (reader != nullptr) {
            EXPECT_EQ(service_call(owner, SVC_PI_AREA_CLIENT_DESTROY, reader,
                                   static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                   static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                      TARN_S_OK);
        }
        reader = nullptr;
        owner = nullptr;
    }

    TARN_RESULT open(TARN_ENV* master, const char* name)
    {
        close();
        info = {};
        std::uint32_t id = 0;
        TARN_RESULT result = service_call(master, SVC_PIVARS_FIND, name, &id);
        if (TARN_SUCCEEDED(result)) {
            result = service_call(master, SVC_PIVARS_GET_INFO_EX, id, &info);
        }
        const std::uint32_t area =
            info.direction == TARN_PI_VARIABLE_INPUT ? TARN_PI_AREA_INPUTS : TARN_PI_AREA_OUTPUTS;
        if (TARN_SUCCEEDED(result)) {
            result = service_call(master, SVC_PI_AREA_CLIENT_CREATE, &reader,
                                  TARN_PI_CLIENT_READER | area);
            if (TARN_SUCCEEDED(result)) {
                owner = master;
            } else {
                reader = nullptr;
            }
        }
        if (TARN_SUCCEEDED(result)) {
            result = service_call(master, SVC_PI_AREA_CLIENT_MAP, reader, info.bit_offset,
                                  info.bit_size, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                  static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        }
        return result;
    }

    std::uint64_t read64(TARN_ENV* master)
    {
        std::uint64_t word = 0;
        EXPECT_EQ(service_call(master, SVC_PI_WRITE_ATTACHED, reader, static_cast<void*>(&word)),
                  TARN_S_OK);
        return word;
    }

    std::uint32_t read(TARN_ENV* master)
    {
        std::uint32_t word = 0;
        EXPECT_EQ(service_call(master, SVC_PI_WRITE_ATTACHED, reader, static_cast<void*>(&word)),
                  TARN_S_OK);
        return word;
    }
};

class WholeMaster {
public:
    using CreationHook = TARN_RESULT (*)(TARN_ENV* env, void* context, TARN_ENV* master);

    // Starts the library and creates the master of the name; the hook sees its environment made.
    void start(const char* name, CreationHook hook, const std::string& sections = "")
    {
        ini_path_ =
            ::testing::TempDir() + "tarn_" + name + "_" + std::to_string(::getpid()) + ".ini";
        std::ofstream(ini_path_) << test_master_ini_head(resource_manager_.endpoint()) << sections;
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

    // Starts cyclic operation of the master (its environment given) with the cycles timed from
    // outside, so that only the cycles the test raises run, and waits for the start to end; the
    // start's result. The connection and the configuration are stood in for by their status bits
    // (0x10 connected, 0x100 configured), set from the master environment.
    TARN_RESULT start_cyclic_timed_by_test(TARN_ENV* master, std::uint32_t cycle_time_us)
    {
        constexpr std::uint32_t kConnectedConfigured = 0x10 | 0x100;
        TARN_SYNC_QUEUE* queue = nullptr;
        TARN_RESULT result = service_call(master, SVC_SYNCQUEUE_CREATE, 8u, &queue);
        if (TARN_FAILED(result)) {
            return result;
        }
        TARN_ASYNC_REQUEST* request = nullptr;
        result = service_call(master, SVC_MASTERSTATUS_SET, kConnectedConfigured,
                              kConnectedConfigured, TARN_RESULT{0}, queue, &request);
        if (result == TARN_S_PENDING) {
            result = await(master, request);
        }
        service_call(master, SVC_SYNCQUEUE_RELEASE, queue);
        if (TARN_FAILED(result)) {
            return result;
        }
        TARN_HANDLE app_queue = 0;
        result = TarnSyncQueueCreate(16, &app_queue);
        if (TARN_FAILED(result)) {
            return result;
        }
        result = TarnStartCyclicOperationAsync(handle_, cycle_time_us, 1, app_queue);
        if (result == TARN_S_PENDING) {
            // The end of the start reports the master environment on the queue.
            std::uintptr_t word = 0;
            do {
                result = TarnSyncQueueWait(app_queue, 10000, &word);
            } while (result == TARN_S_STATE_CHANGED &&
                     word != reinterpret_cast<std::uintptr_t>(master));
            if (result == TARN_S_STATE_CHANGED) {
                std::uint32_t status = 0;
                TARN_RESULT outcome = TARN_S_OK;
                result = TarnMasterGetStatus(handle_, &status, &outcome);
                if (TARN_SUCCEEDED(result)) {
                    result = outcome;
                }
            }
        }
        TarnSyncQueueDestroy(app_queue);
        return result;
    }

private:
    tarn::resmgr::Server resource_manager_;
    std::string ini_path_;
    std::string name_;
    TARN_HANDLE handle_ = 0;
};

// What a test reads of a master through the exports: its state, the bit offset of the ENI's
// variable of that name, and the input word at an offset.
namespace whole_master {

inline std::uint8_t state_of(TARN_HANDLE master)
{
    std::uint8_t state = 0;
    return TarnGetMasterState(master, &state) == TARN_S_OK ? state : 0;
}

inline std::uint16_t offset_of(TARN_HANDLE master, const char* name)
{
    TARN_PI_VARIABLE_INFO info{};
    EXPECT_EQ(TarnMasterPiGetVariable(master, name, &info), TARN_S_OK) << name;
    return info.bit_offset;
}

inline std::uint32_t input(TARN_HANDLE master, std::uint16_t offset)
{
    std::uint32_t value = 0;
    EXPECT_EQ(TarnGetInputVariable(master, 8, offset, &value), TARN_S_OK);
    return value;
}

} // namespace whole_master
