// The request-aware attach and detach of event clients and the detach notification, on a master
// of the whole library with its executor threads: the walk runs through the executor environments
// on their threads and ends on the test's sync queue, which the test runs.
#include "core/handles/handles_services.h"
#include "master/lock/master_lock_services.h"
#include "resmgr/server.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/eventhandler.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

namespace {

using tarn_test::IniFile;
using tarn_test::library_section;

constexpr std::uint32_t kApplicationError = 0x10000000u | 0x6FFu << 16;
constexpr std::uint32_t kWaitMs = 20000;

// What the detach notification's service saw.
struct Notified {
    int calls = 0;
    std::uintptr_t argument = 0;
};

inline constexpr TaskService<0x7E0031> SVC_TEST_DETACHED{};
const TARN_TASK_DESC kDetachedDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_TEST_DETACHED.id};

// A caller's request whose completion counts its firings and releases it.
struct CallerRequest {
    TARN_ASYNC_REQUEST* request = nullptr;
    int fired = 0;
};

class AsyncAttach : public ::testing::Test {
protected:
    void SetUp() override
    {
        ini_ = std::make_unique<IniFile>(library_section(resource_manager_.endpoint()));
        ::setenv("QOR_TARN_WIN32_MASTER2_INI_FILE", ini_->path(), 1);
        ASSERT_EQ(TarnCreateMaster(&master_), TARN_S_OK);
        void* object = nullptr;
        ASSERT_EQ(service_call(eventhandler_root_env(), SVC_HANDLE_LOOKUP, master_,
                               TARN_HANDLE_KIND_MASTER, &object),
                  TARN_S_OK);
        env_ = static_cast<TARN_ENV*>(object);
        ASSERT_EQ(locked([&] { return service_call(env_, SVC_SYNCQUEUE_CREATE, 512u, &queue_); }),
                  TARN_S_OK);
        ASSERT_EQ(
            locked([&] { return env_implement(env_, SVC_TEST_DETACHED, on_detached, &notified_); }),
            TARN_S_OK);
        ASSERT_EQ(locked([&] {
                      return service_call(env_, SVC_EVENTHANDLER_CREATE_CLIENT, queue_, &client_);
                  }),
                  TARN_S_OK);
        ASSERT_EQ(locked([&] {
                      return service_call(env_, SVC_EVENTHANDLER_ADD_FILTER, client_,
                                          kApplicationError, 0x07FF0000u);
                  }),
                  TARN_S_OK);
    }
    void TearDown() override
    {
        if (client_ != nullptr) {
            std::uint32_t state = 0;
            TARN_RESULT result = 0;
            locked([&] {
                return service_call(env_, SVC_EVENTHANDLER_GET_STATUS, client_, &state, &result);
            });
            if ((state & TARN_EVENT_CLIENT_IDLE) == 0) {
                TARN_ASYNC_REQUEST* request = nullptr;
                if (call(SVC_EVENTHANDLER_DETACH_ASYNC, &request) == TARN_S_PENDING) {
                    finish(request);
                }
            }
            EXPECT_EQ(locked([&] {
                          return service_call(env_, SVC_EVENTHANDLER_DESTROY_CLIENT, client_);
                      }),
                      TARN_S_OK);
        }
        if (queue_ != nullptr) {
            locked([&] { return service_call(env_, SVC_SYNCQUEUE_RELEASE, queue_); });
        }
        EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        TarnVoveDestroy();
        ::unsetenv("QOR_TARN_WIN32_MASTER2_INI_FILE");
    }

    // Runs f under the master lock, as the exports do.
    template <typename F> TARN_RESULT locked(F f)
    {
        service_call(env_, SVC_MASTER_LOCK);
        const TARN_RESULT result = f();
        service_call(env_, SVC_MASTER_UNLOCK);
        return result;
    }
    template <typename Descriptor>
    TARN_RESULT call(Descriptor service, TARN_ASYNC_REQUEST** request)
    {
        return locked([&] { return service_call(env_, service, &client_, queue_, request); });
    }
    // Runs the queue until the request reports itself (in the master lock, which the wait
    // leaves while it sleeps); then its result, and its completion is fired (which releases it).
    TARN_RESULT finish(TARN_ASYNC_REQUEST* request)
    {
        TARN_RESULT result = 0;
        const TARN_RESULT waited = locked([&] {
            const TARN_RESULT done = service_call(env_, SVC_SYNCQUEUE_WAIT, queue_, kWaitMs,
                                                  reinterpret_cast<std::uintptr_t>(request),
                                                  static_cast<std::uint32_t*>(nullptr));
            service_call(env_, SVC_ASYNCREQ_GET_RESULT, request, &result);
            service_call(env_, SVC_ASYNCREQ_FIRE, request);
            return done;
        });
        EXPECT_EQ(waited, TARN_S_OK);
        return result;
    }
    std::uint32_t state_word()
    {
        std::uint32_t state = 0;
        TARN_RESULT result = 0;
        locked([&] {
            return service_call(env_, SVC_EVENTHANDLER_GET_STATUS, client_, &state, &result);
        });
        return state & ~TARN_EVENT_CLIENT_DELIVERED;
    }
    // Generates an application error and runs the queue until the client has received it.
    bool receives(std::uint32_t index)
    {
        if (TarnMasterEventGenerate(master_, kApplicationError | index, index, 0, 0) != TARN_S_OK) {
            return false;
        }
        TARN_EVENT event{};
        const TARN_RESULT waited = locked([&] {
            const TARN_RESULT done = service_call(env_, SVC_SYNCQUEUE_WAIT, queue_, 0u,
                                                  reinterpret_cast<std::uintptr_t>(client_),
                                                  static_cast<std::uint32_t*>(nullptr));
            service_call(env_, SVC_EVENTHANDLER_GET_LAST_EVENT, client_, &event);
            return done;
        });
        return waited == TARN_S_OK && event.code == (kApplicationError | index);
    }
    // A request of the caller's on the test's queue.
    void make_caller(CallerRequest* caller)
    {
        ASSERT_EQ(locked([&] {
                      return service_call(env_, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue_,
                                          &caller->request);
                  }),
                  TARN_S_OK);
        ASSERT_EQ(locked([&] {
                      return service_call(env_, SVC_ASYNCREQ_SET_COMPLETION, caller->request,
                                          &caller_fired, reinterpret_cast<std::uintptr_t>(caller),
                                          static_cast<TARN_ASYNC_REQUEST**>(nullptr));
                  }),
                  TARN_S_OK);
    }

    static TARN_RESULT caller_fired(TARN_ENV* env, std::uintptr_t context)
    {
        auto* caller = reinterpret_cast<CallerRequest*>(context);
        ++caller->fired;
        return service_call(env, SVC_ASYNCREQ_RELEASE, caller->request);
    }
    static TARN_RESULT on_detached(TARN_RESULT, TARN_ENV*, void* context, std::uintptr_t argument)
    {
        auto* notified = static_cast<Notified*>(context);
        ++notified->calls;
        notified->argument = argument;
        return TARN_S_OK;
    }

    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
    TARN_HANDLE master_ = 0;
    TARN_ENV* env_ = nullptr;
    TARN_SYNC_QUEUE* queue_ = nullptr;
    TARN_EVENT_CLIENT* client_ = nullptr;
    Notified notified_;
};

TEST_F(AsyncAttach, WithoutACallersRequestTheWalkStartsAtOnceAndItsRequestEndsIt)
{
    EXPECT_EQ(call(SVC_EVENTHANDLER_DETACH_ASYNC, nullptr), TARN_E_INVALID_POINTER);
    TARN_ASYNC_REQUEST* request = nullptr;
    EXPECT_EQ(call(SVC_EVENTHANDLER_DETACH_ASYNC, &request), TARN_S_OK) << "idle";
    EXPECT_EQ(request, nullptr) << "no request for a detach that had nothing to do";

    ASSERT_EQ(call(SVC_EVENTHANDLER_ATTACH_ASYNC, &request), TARN_S_PENDING);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(state_word(), TARN_EVENT_CLIENT_ATTACHED) << "the master's list has it at once";
    TARN_ASYNC_REQUEST* again = nullptr;
    EXPECT_EQ(call(SVC_EVENTHANDLER_ATTACH_ASYNC, &again), TARN_E_BUSY);
    EXPECT_EQ(again, nullptr) << "a refused call gives the request back as it came";
    EXPECT_EQ(finish(request), TARN_S_OK);
    EXPECT_TRUE(receives(1));

    request = nullptr;
    ASSERT_EQ(call(SVC_EVENTHANDLER_DETACH_ASYNC, &request), TARN_S_PENDING);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(finish(request), TARN_S_OK);
    EXPECT_EQ(state_word(), TARN_EVENT_CLIENT_IDLE);
    EXPECT_FALSE(receives(2));
}

TEST_F(AsyncAttach, WithACallersRequestTheWalkWaitsForItAndFollowsItsResult)
{
    struct Case {
        const char* name;
        TARN_RESULT caller_result;
        TARN_RESULT expected;
        std::uint32_t state_after;
    };
    const Case cases[] = {
        {"caller failed", TARN_E_INVALID_ARGUMENTS, TARN_E_INVALID_ARGUMENTS,
         TARN_EVENT_CLIENT_IDLE},
        {"caller succeeded", TARN_S_OK, TARN_S_OK, TARN_EVENT_CLIENT_ATTACHED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallerRequest caller;
        make_caller(&caller);
        TARN_ASYNC_REQUEST* request = caller.request;
        ASSERT_EQ(call(SVC_EVENTHANDLER_ATTACH_ASYNC, &request), TARN_S_PENDING);
        ASSERT_NE(request, nullptr);
        EXPECT_NE(request, caller.request);
        EXPECT_EQ(state_word(), TARN_EVENT_CLIENT_IDLE) << "nothing before the caller's request";
        locked([&] {
            return service_call(env_, SVC_ASYNCREQ_COMPLETE, caller.request, c.caller_result);
        });
        EXPECT_EQ(finish(request), c.expected);
        EXPECT_EQ(caller.fired, 1) << "the caller's completion is fired once";
        EXPECT_EQ(state_word(), c.state_after);
        EXPECT_EQ(receives(3), c.state_after == TARN_EVENT_CLIENT_ATTACHED);
    }
    // The detach in the same way.
    CallerRequest caller;
    make_caller(&caller);
    TARN_ASYNC_REQUEST* request = caller.request;
    ASSERT_EQ(call(SVC_EVENTHANDLER_DETACH_ASYNC, &request), TARN_S_PENDING);
    EXPECT_EQ(state_word(), TARN_EVENT_CLIENT_ATTACHED);
    locked([&] { return service_call(env_, SVC_ASYNCREQ_COMPLETE, caller.request, TARN_S_OK); });
    EXPECT_EQ(finish(request), TARN_S_OK);
    EXPECT_EQ(state_word(), TARN_EVENT_CLIENT_IDLE);
}

// Refuses every post to the RT class in the master environment.
TARN_RESULT refuse_rt(TARN_ENV*, void*, const TARN_TASK_DESC*, std::uintptr_t,
                      TARN_EXECUTOR_MASK mask)
{
    return mask == TARN_EXECUTOR_RT ? TARN_E_QUEUE_NO_RESOURCE : TARN_E_NOT_IMPLEMENTED;
}

TEST_F(AsyncAttach, AWalkThatCannotStartEndsTheRequestWithItsError)
{
    ASSERT_EQ(
        locked([&] { return env_register_handler(env_, SVC_TASK_POST, refuse_rt, nullptr, 255); }),
        TARN_S_OK);
    TARN_ASYNC_REQUEST* request = nullptr;
    const TARN_RESULT started = call(SVC_EVENTHANDLER_ATTACH_ASYNC, &request);
    locked([&] { return env_unregister_handler(env_, SVC_TASK_POST, refuse_rt, nullptr); });
    ASSERT_EQ(started, TARN_S_PENDING);
    EXPECT_EQ(finish(request), TARN_E_QUEUE_NO_RESOURCE) << "not reported as attached";
    std::uint32_t state = 0;
    TARN_RESULT result = 0;
    locked(
        [&] { return service_call(env_, SVC_EVENTHANDLER_GET_STATUS, client_, &state, &result); });
    EXPECT_EQ(result, TARN_E_QUEUE_NO_RESOURCE);
}

TEST_F(AsyncAttach, TheEndOfADetachCallsTheNotificationOnceWithItsArgument)
{
    EXPECT_EQ(locked([&] {
                  return service_call(env_, SVC_EVENTHANDLER_SET_DETACH_NOTIFY,
                                      static_cast<TARN_EVENT_CLIENT*>(nullptr), &kDetachedDesc,
                                      std::uintptr_t{42});
              }),
              TARN_E_INVALID_POINTER);
    ASSERT_EQ(locked([&] {
                  return service_call(env_, SVC_EVENTHANDLER_SET_DETACH_NOTIFY, client_,
                                      &kDetachedDesc, std::uintptr_t{42});
              }),
              TARN_S_OK);
    TARN_ASYNC_REQUEST* request = nullptr;
    ASSERT_EQ(call(SVC_EVENTHANDLER_ATTACH_ASYNC, &request), TARN_S_PENDING);
    EXPECT_EQ(finish(request), TARN_S_OK);
    EXPECT_EQ(notified_.calls, 0) << "an attach tells nothing";

    request = nullptr;
    ASSERT_EQ(call(SVC_EVENTHANDLER_DETACH_ASYNC, &request), TARN_S_PENDING);
    EXPECT_EQ(notified_.calls, 0) << "only the end of the walk tells";
    EXPECT_EQ(finish(request), TARN_S_OK);
    EXPECT_EQ(notified_.calls, 1);
    EXPECT_EQ(notified_.argument, 42u);

    // Dropped again: the next detach tells nobody.
    ASSERT_EQ(locked([&] {
                  return service_call(env_, SVC_EVENTHANDLER_SET_DETACH_NOTIFY, client_,
                                      static_cast<const TARN_TASK_DESC*>(nullptr),
                                      std::uintptr_t{0});
              }),
              TARN_S_OK);
    request = nullptr;
    ASSERT_EQ(call(SVC_EVENTHANDLER_ATTACH_ASYNC, &request), TARN_S_PENDING);
    EXPECT_EQ(finish(request), TARN_S_OK);
    request = nullptr;
    ASSERT_EQ(call(SVC_EVENTHANDLER_DETACH_ASYNC, &request), TARN_S_PENDING);
    EXPECT_EQ(finish(request), TARN_S_OK);
    EXPECT_EQ(notified_.calls, 1);
}

} // namespace
