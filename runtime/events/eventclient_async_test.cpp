// The request-aware attach and detach of event clients and the detach notification, on a master
// of the whole library with its executor threads: the walk runs through the executor environments
// on their threads and ends on the test's sync queue, which the test runs.
#include "core/handles/handles_services.h"
#include "core/memory/heap.h"
#include "core/registrar/lifecycle_services.h"
#include "resmgr/server.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/eventhandler.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/tasks_services.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

namespace {

using tarn_test::IniFile;
using tarn_test::library_section;

// The shift binds tighter than the OR, so the value is 0x10000000 | 0x06FF0000 = 0x16FF0000. Its
// low 16 bits are zero, and receives puts its index there: receives(2) generates 0x16FF0002.
constexpr std::uint32_t kApplicationError = 0x10000000u | 0x6FFu << 16;
// The timeout finish hands to the queue wait. It is an upper bound and not a delay: the wait
// returns as soon as the request's address is set as the queue's word.
constexpr std::uint32_t kWaitMs = 20000;

// What the detach notification's service saw.
struct Notified {
    // A plain int is enough, because the notification runs on the client's queue and the test's
    // own thread runs that queue in finish.
    int calls = 0;
    std::uintptr_t argument = 0;
};

// Task ids made up for the tests have to differ from each other. This one is 0x7E0031, and the
// WORK tests below go on with 0x7E0032 to 0x7E0035.
inline constexpr TaskService<0x7E0031> SVC_TEST_DETACHED{};
const TARN_TASK_DESC kDetachedDesc = {TARN_EXECUTOR_ANY, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_TEST_DETACHED.id};

// A caller's request whose completion counts its firings and releases it.
struct CallerRequest {
    // Valid until caller_fired has released it. After that the pointer may still be compared, but
    // not used.
    TARN_ASYNC_REQUEST* request = nullptr;
    // Counts runs of the completion, so a test can tell one firing from none or two.
    int fired = 0;
};

// Builds a master with one idle client on a queue of the test's own. The tests drive the client
// through call and finish: call starts a walk and hands out its request, finish runs the queue
// until that request is done. State and hearing are then checked with state_word and receives.
class AsyncAttach : public ::testing::Test {
protected:
    // The order matters: the INI file needs the server's endpoint, the master reads the INI file
    // named by the environment variable, and the queue, the notification handler and the client
    // all live in the master's environment.
    void SetUp() override
    {
        ini_ = std::make_unique<IniFile>(library_section(resource_manager_.endpoint()));
        ::setenv("QOR_TARN_WIN32_MASTER2_INI_FILE", ini_->path(), 1);
        ASSERT_EQ(TarnCreateMaster(&master_), TARN_S_OK);
        void* object = nullptr;
        // Translates the public handle into the environment behind it, so the tests can call
        // services for which they use no export.
        ASSERT_EQ(service_call(eventhandler_root_env(), SVC_HANDLE_LOOKUP, master_,
                               TARN_HANDLE_KIND_MASTER, &object),
                  TARN_S_OK);
        env_ = static_cast<TARN_ENV*>(object);
        ASSERT_EQ(locked([&] { return service_call(env_, SVC_SYNCQUEUE_CREATE, 512u, &queue_); }),
                  TARN_S_OK);
        // Implements the notification task with notified_ as its context. It is in place before a
        // test can name kDetachedDesc, so a posted notification finds its handler.
        ASSERT_EQ(
            locked([&] { return env_implement(env_, SVC_TEST_DETACHED, on_detached, &notified_); }),
            TARN_S_OK);
        // Giving a queue makes events for this client arrive as nodes on queue_. Nothing reaches
        // the client until somebody runs that queue.
        ASSERT_EQ(locked([&] {
                      return service_call(env_, SVC_EVENTHANDLER_CREATE_CLIENT, queue_, &client_);
                  }),
                  TARN_S_OK);
        // The mask 0x07FF0000 leaves out the low 16 bits, where receives puts its index, so one
        // filter covers all the codes the tests generate.
        ASSERT_EQ(locked([&] {
                      return service_call(env_, SVC_EVENTHANDLER_ADD_FILTER, client_,
                                          kApplicationError, 0x07FF0000u);
                  }),
                  TARN_S_OK);
    }
    // Takes things down in the reverse order of SetUp: client, queue, master, library. The null
    // checks cover a SetUp that stopped halfway, since a fatal assertion there still leads here.
    void TearDown() override
    {
        if (client_ != nullptr) {
            std::uint32_t state = 0;
            TARN_RESULT result = 0;
            locked([&] {
                return service_call(env_, SVC_EVENTHANDLER_GET_STATUS, client_, &state, &result);
            });
            // A test may end with its client attached. The detach is run to its end here, while
            // queue_ still exists, because finish needs that queue to see the request complete.
            if ((state & TARN_EVENT_CLIENT_IDLE) == 0) {
                TARN_ASYNC_REQUEST* request = nullptr;
                // Without TARN_S_PENDING there is no request to wait for, and finish would be
                // called with a null pointer.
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
        // The lock and unlock are plain calls around f, not a guard object, so f has to return
        // normally. A lambda passed in must not leave by an exception.
        service_call(env_, SVC_MASTER_LOCK);
        const TARN_RESULT result = f();
        service_call(env_, SVC_MASTER_UNLOCK);
        return result;
    }
    template <typename Descriptor>
    TARN_RESULT call(Descriptor service, TARN_ASYNC_REQUEST** request)
    {
        // The request pointer is both input and output. Null in *request means the walk starts at
        // once, and a request already there is the one the walk waits for. On TARN_S_PENDING it
        // holds the request to pass to finish.
        return locked([&] { return service_call(env_, service, &client_, queue_, request); });
    }
    // Runs the queue until the request reports itself (in the master lock, which the wait
    // leaves while it sleeps); then its result, and its completion is fired (which releases it).
    TARN_RESULT finish(TARN_ASYNC_REQUEST* request)
    {
        TARN_RESULT result = 0;
        const TARN_RESULT waited = locked([&] {
            // The request's own address is the word waited for, so other work on the queue, such
            // as an event delivery that sets the client's address, does not end this wait.
            const TARN_RESULT done = service_call(env_, SVC_SYNCQUEUE_WAIT, queue_, kWaitMs,
                                                  reinterpret_cast<std::uintptr_t>(request),
                                                  static_cast<std::uint32_t*>(nullptr));
            // The result has to be read before the next call: firing the completion releases the
            // request, and the pointer is dead from then on.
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
        // The delivered flag is set by each delivery and says nothing about attachment. It is
        // masked out so the word can be compared directly with the idle or attached value.
        return state & ~TARN_EVENT_CLIENT_DELIVERED;
    }
    // Generates an application error and runs the queue until the client has received it.
    bool receives(std::uint32_t index)
    {
        // Events differ by index, so an earlier event still held as the client's last one cannot
        // pass for this one. Tests therefore use a new index for each check that follows a
        // received event.
        if (TarnMasterEventGenerate(master_, kApplicationError | index, index, 0, 0) != TARN_S_OK) {
            return false;
        }
        TARN_EVENT event{};
        const TARN_RESULT waited = locked([&] {
            // The delivery task sets the client's address as the queue's word, which is what this
            // waits for. A timeout of 0 will do, because raising posts the delivery node before
            // the generate call returns. For a detached client it also means the check fails at
            // once and does not sleep.
            const TARN_RESULT done = service_call(env_, SVC_SYNCQUEUE_WAIT, queue_, 0u,
                                                  reinterpret_cast<std::uintptr_t>(client_),
                                                  static_cast<std::uint32_t*>(nullptr));
            service_call(env_, SVC_EVENTHANDLER_GET_LAST_EVENT, client_, &event);
            return done;
        });
        // Both conditions are needed: the wait shows that a delivery ran, and the code shows that
        // it was the event generated here.
        return waited == TARN_S_OK && event.code == (kApplicationError | index);
    }
    // A request of the caller's on the test's queue.
    void make_caller(CallerRequest* caller)
    {
        // The ASSERT macros return from a void function, which is why the new request comes back
        // through the structure and not as a return value.
        ASSERT_EQ(locked([&] {
                      return service_call(env_, SVC_ASYNCREQ_CREATE_ON_QUEUE, &queue_,
                                          &caller->request);
                  }),
                  TARN_S_OK);
        // The structure's address becomes the completion's context, so a CallerRequest on the
        // stack has to outlive the firing. The tests see to that by calling finish before it
        // leaves its scope.
        ASSERT_EQ(locked([&] {
                      return service_call(env_, SVC_ASYNCREQ_SET_COMPLETION, caller->request,
                                          &caller_fired, reinterpret_cast<std::uintptr_t>(caller),
                                          static_cast<TARN_ASYNC_REQUEST**>(nullptr));
                  }),
                  TARN_S_OK);
    }

    // Runs as the completion of the caller's request. It takes over the duty to release the
    // request, so the tests never do that themselves.
    static TARN_RESULT caller_fired(TARN_ENV* env, std::uintptr_t context)
    {
        auto* caller = reinterpret_cast<CallerRequest*>(context);
        ++caller->fired;
        return service_call(env, SVC_ASYNCREQ_RELEASE, caller->request);
    }
    static TARN_RESULT on_detached(TARN_RESULT, TARN_ENV*, void* context, std::uintptr_t argument)
    {
        // The context is the address of notified_ given in SetUp, while the argument is the one
        // set together with the notification.
        auto* notified = static_cast<Notified*>(context);
        ++notified->calls;
        notified->argument = argument;
        return TARN_S_OK;
    }

    // Port 0 lets the system pick a free port, so runs side by side do not collide, and endpoint()
    // tells the INI file which one it became. Declared first, the server is destroyed after the
    // other members.
    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
    TARN_HANDLE master_ = 0;
    // Borrowed from the master and valid until TarnFreeMaster, so it is not released separately.
    TARN_ENV* env_ = nullptr;
    TARN_SYNC_QUEUE* queue_ = nullptr;
    TARN_EVENT_CLIENT* client_ = nullptr;
    Notified notified_;
};

TEST_F(AsyncAttach, WithoutACallersRequestTheWalkStartsAtOnceAndItsRequestEndsIt)
{
    // Here the address of the request variable itself is null, which is an error. A null request
    // inside a valid variable is the normal way to start a walk.
    EXPECT_EQ(call(SVC_EVENTHANDLER_DETACH_ASYNC, nullptr), TARN_E_INVALID_POINTER);
    TARN_ASYNC_REQUEST* request = nullptr;
    EXPECT_EQ(call(SVC_EVENTHANDLER_DETACH_ASYNC, &request), TARN_S_OK) << "idle";
    EXPECT_EQ(request, nullptr) << "no request for a detach that had nothing to do";

    ASSERT_EQ(call(SVC_EVENTHANDLER_ATTACH_ASYNC, &request), TARN_S_PENDING);
    ASSERT_NE(request, nullptr);
    // Read before the queue has been run: without a caller's request the client counts as attached
    // from the call on, not from the end of the walk.
    EXPECT_EQ(state_word(), TARN_EVENT_CLIENT_ATTACHED) << "the master's list has it at once";
    TARN_ASYNC_REQUEST* again = nullptr;
    // The first walk has not been finished yet, so a second attach meets a client that is still
    // busy.
    EXPECT_EQ(call(SVC_EVENTHANDLER_ATTACH_ASYNC, &again), TARN_E_BUSY);
    EXPECT_EQ(again, nullptr) << "a refused call gives the request back as it came";
    EXPECT_EQ(finish(request), TARN_S_OK);
    EXPECT_TRUE(receives(1));

    // The variable still holds the address of the finished and released request. Left there, the
    // detach would take it for a caller's request to wait for.
    request = nullptr;
    ASSERT_EQ(call(SVC_EVENTHANDLER_DETACH_ASYNC, &request), TARN_S_PENDING);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(finish(request), TARN_S_OK);
    EXPECT_EQ(state_word(), TARN_EVENT_CLIENT_IDLE);
    // Index 2 was not used before, so the event received as index 1 cannot make this true.
    EXPECT_FALSE(receives(2));
}

// Passes a caller's request in and completes it by hand, so the test decides when the walk may
// start and with which result.
TEST_F(AsyncAttach, WithACallersRequestTheWalkWaitsForItAndFollowsItsResult)
{
    struct Case {
        const char* name;
        TARN_RESULT caller_result;
        TARN_RESULT expected;
        std::uint32_t state_after;
    };
    // The order of the cases counts. The failing one leaves the client idle, so the second can
    // attach, and the second leaves it attached for the detach at the end.
    const Case cases[] = {
        {"caller failed", TARN_E_INVALID_ARGUMENTS, TARN_E_INVALID_ARGUMENTS,
         TARN_EVENT_CLIENT_IDLE},
        {"caller succeeded", TARN_S_OK, TARN_S_OK, TARN_EVENT_CLIENT_ATTACHED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallerRequest caller;
        make_caller(&caller);
        // A copy goes into the call, because the call replaces it with the walk's request, and the
        // caller's own is still needed to complete it.
        TARN_ASYNC_REQUEST* request = caller.request;
        ASSERT_EQ(call(SVC_EVENTHANDLER_ATTACH_ASYNC, &request), TARN_S_PENDING);
        ASSERT_NE(request, nullptr);
        EXPECT_NE(request, caller.request);
        // Unlike a call without a caller's request, the state has not moved yet: the attach begins
        // when the caller's request completes.
        EXPECT_EQ(state_word(), TARN_EVENT_CLIENT_IDLE) << "nothing before the caller's request";
        // This opens the way for the walk. With an error as the result the walk does not take
        // place, and the same error comes out of the request that finish waits for.
        locked([&] {
            return service_call(env_, SVC_ASYNCREQ_COMPLETE, caller.request, c.caller_result);
        });
        EXPECT_EQ(finish(request), c.expected);
        EXPECT_EQ(caller.fired, 1) << "the caller's completion is fired once";
        EXPECT_EQ(state_word(), c.state_after);
        // Both cases use index 3. The first expects not to receive it, so it leaves no last event
        // that could make the second pass by itself.
        EXPECT_EQ(receives(3), c.state_after == TARN_EVENT_CLIENT_ATTACHED);
    }
    // The detach in the same way.
    CallerRequest caller;
    make_caller(&caller);
    TARN_ASYNC_REQUEST* request = caller.request;
    ASSERT_EQ(call(SVC_EVENTHANDLER_DETACH_ASYNC, &request), TARN_S_PENDING);
    // The client stays attached while the caller's request is open, the mirror image of the attach
    // above.
    EXPECT_EQ(state_word(), TARN_EVENT_CLIENT_ATTACHED);
    locked([&] { return service_call(env_, SVC_ASYNCREQ_COMPLETE, caller.request, TARN_S_OK); });
    EXPECT_EQ(finish(request), TARN_S_OK);
    EXPECT_EQ(state_word(), TARN_EVENT_CLIENT_IDLE);
}

// Refuses every post to the RT class in the master environment.
TARN_RESULT refuse_rt(TARN_ENV*, void*, const TARN_TASK_DESC*, std::uintptr_t,
                      TARN_EXECUTOR_MASK mask)
{
    // An attach or detach begins with a post to the RT class, so refusing that one mask is enough
    // to stop it. For other masks the answer TARN_E_NOT_IMPLEMENTED leaves the post to the regular
    // handler.
    return mask == TARN_EXECUTOR_RT ? TARN_E_QUEUE_NO_RESOURCE : TARN_E_NOT_IMPLEMENTED;
}

// An attach or detach whose walk cannot be posted fails with the post's error and leaves the
// client as it was: idle and deaf after the attach, attached and hearing after the detach; the
// next call, with the post allowed again, goes through.
TEST_F(AsyncAttach, AWalkThatCannotStartFailsTheCallAndLeavesTheClientAsItWas)
{
    // Puts the refusal in place for exactly one call and takes it away again before returning, so
    // a later finish or retry runs with posting allowed. It returns the call's result, not that of
    // the registration.
    const auto refused = [&](auto service, TARN_ASYNC_REQUEST** request) {
        EXPECT_EQ(locked([&] {
                      return env_register_handler(env_, SVC_TASK_POST, refuse_rt, nullptr, 255);
                  }),
                  TARN_S_OK);
        const TARN_RESULT result = call(service, request);
        locked([&] { return env_unregister_handler(env_, SVC_TASK_POST, refuse_rt, nullptr); });
        return result;
    };
    TARN_ASYNC_REQUEST* request = nullptr;
    EXPECT_EQ(refused(SVC_EVENTHANDLER_ATTACH_ASYNC, &request), TARN_E_QUEUE_NO_RESOURCE);
    EXPECT_EQ(request, nullptr) << "no request for a call that failed";
    EXPECT_EQ(state_word(), TARN_EVENT_CLIENT_IDLE);
    // The failed attach must also leave no trace in the lists events are raised from: an event
    // generated now does not arrive.
    EXPECT_FALSE(receives(1));
    EXPECT_EQ(
        locked([&] { return env_register_handler(env_, SVC_TASK_POST, refuse_rt, nullptr, 255); }),
        TARN_S_OK);
    // The plain attach takes no request from the caller, so its refusal has to be undone without
    // one to hand back.
    EXPECT_EQ(locked([&] { return service_call(env_, SVC_EVENTHANDLER_ATTACH, client_); }),
              TARN_E_QUEUE_NO_RESOURCE)
        << "the form on the client's queue";
    locked([&] { return env_unregister_handler(env_, SVC_TASK_POST, refuse_rt, nullptr); });
    EXPECT_EQ(state_word(), TARN_EVENT_CLIENT_IDLE);

    // The variable is still null after the refused call, so it can be used again without a reset.
    ASSERT_EQ(call(SVC_EVENTHANDLER_ATTACH_ASYNC, &request), TARN_S_PENDING);
    EXPECT_EQ(finish(request), TARN_S_OK);
    EXPECT_TRUE(receives(2));

    request = nullptr;
    EXPECT_EQ(refused(SVC_EVENTHANDLER_DETACH_ASYNC, &request), TARN_E_QUEUE_NO_RESOURCE);
    EXPECT_EQ(request, nullptr);
    EXPECT_EQ(state_word(), TARN_EVENT_CLIENT_ATTACHED);
    // The refused detach must not have cut the client off halfway: it still hears events, not just
    // reports itself attached.
    EXPECT_TRUE(receives(3));
    ASSERT_EQ(call(SVC_EVENTHANDLER_DETACH_ASYNC, &request), TARN_S_PENDING);
    EXPECT_EQ(finish(request), TARN_S_OK);
    EXPECT_EQ(state_word(), TARN_EVENT_CLIENT_IDLE);
    EXPECT_FALSE(receives(4));
}

TEST_F(AsyncAttach, TheEndOfADetachCallsTheNotificationOnceWithItsArgument)
{
    // A null client is refused before anything is stored, even though the descriptor and argument
    // are good.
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
    // The executor threads may already have done their steps, but the notification comes through
    // the queue, which nobody has run since the call. The count is therefore reliably 0 here.
    EXPECT_EQ(notified_.calls, 0) << "only the end of the walk tells";
    EXPECT_EQ(finish(request), TARN_S_OK);
    EXPECT_EQ(notified_.calls, 1);
    EXPECT_EQ(notified_.argument, 42u);

    // Dropped again: the next detach tells nobody.
    ASSERT_EQ(locked([&] {
                  // A null descriptor removes the notification set above, and the argument has no
                  // meaning then.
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
    // Still 1 after a second complete attach and detach, so the notification really was dropped.
    EXPECT_EQ(notified_.calls, 1);
}

std::uint64_t pool_bytes()
{
    // Reads the global pool's byte count, which is where the walk records are taken from.
    // Comparing two readings shows whether a master left something behind.
    TARN_MEMORY_STATS stats{};
    memory_pool_get_stats(&stats);
    return stats.bytes_in_use;
}

// A client on a queue of its master, destroyed while its attach walk is under way, and the master
// freed before anybody ran the queue: the walks' records come from the global pool, so a master
// that goes must leave that pool as it found it.
TEST(AsyncAttachLeaks, AMasterFreedBeforeItsClientsWalksEndedLeavesThePoolAsItFoundIt)
{
    tarn::resmgr::Server resource_manager{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    const IniFile ini(library_section(resource_manager.endpoint()));
    // The library is initialised once around all the cases. What it keeps across masters therefore
    // stays allocated and does not blur the comparison.
    ASSERT_EQ(TarnVoveInit(ini.path()), TARN_S_OK);
    struct Case {
        const char* name;
        bool attach;
    };
    // The first master makes what the library keeps for every later one.
    const Case cases[] = {
        {"first master", false}, {"idle client", false}, {"walk under way", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the master exists, so all that its creation, client, walk and release take
        // from the pool must be balanced by the second reading.
        const std::uint64_t before = pool_bytes();
        TARN_HANDLE master = 0;
        ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK);
        void* object = nullptr;
        ASSERT_EQ(service_call(eventhandler_root_env(), SVC_HANDLE_LOOKUP, master,
                               TARN_HANDLE_KIND_MASTER, &object),
                  TARN_S_OK);
        auto* env = static_cast<TARN_ENV*>(object);
        // The lock is held from here until the client is destroyed, as the service calls on the
        // master's environment need it.
        service_call(env, SVC_MASTER_LOCK);
        TARN_SYNC_QUEUE* queue = nullptr;
        EXPECT_EQ(service_call(env, SVC_SYNCQUEUE_CREATE, 512u, &queue), TARN_S_OK);
        TARN_EVENT_CLIENT* client = nullptr;
        EXPECT_EQ(service_call(env, SVC_EVENTHANDLER_CREATE_CLIENT, queue, &client), TARN_S_OK);
        if (c.attach) {
            // The walk's request is not fetched or finished. Its end is left to the executor
            // threads and to the release of the master, which is the situation under test.
            EXPECT_EQ(service_call(env, SVC_EVENTHANDLER_ATTACH, client), TARN_S_PENDING);
        }
        EXPECT_EQ(service_call(env, SVC_EVENTHANDLER_DESTROY_CLIENT, client), TARN_S_OK);
        service_call(env, SVC_MASTER_UNLOCK);
        EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
        // Compares addresses, as c refers into the array. The first master is left out because it
        // also creates what the library keeps for later ones.
        if (&c != &cases[0]) {
            EXPECT_EQ(pool_bytes(), before);
        }
    }
    TarnVoveDestroy();
}

// A client of the WORK executor environment with a node of its own, driven by tasks on the WORK
// thread: the end of its detach posts the notification node made there.
struct WorkProbe {
    // Written while the master is being created and read by the test thread afterwards. The other
    // atomics carry results from the WORK thread back to the test.
    std::atomic<TARN_ENV*> master{nullptr};
    TARN_EVENT_CLIENT* client = nullptr; // touched on WORK only
    // The consumer node's argument points here, so raising copies a bare event into it, where a
    // client on a queue would get a delivery record.
    TARN_EVENT buffer{};
    // 0 means that the task has not run yet. The test polls for a change, which works because the
    // expected answer, TARN_S_PENDING, is not 0.
    std::atomic<TARN_RESULT> attached{0};
    std::atomic<TARN_RESULT> detached{0};
    std::atomic<int> notified{0};
    std::atomic<std::uintptr_t> argument{0};
    // Starts at 1 so that a destroy which never ran cannot pass for TARN_S_OK.
    std::atomic<TARN_RESULT> destroyed{1};
};
// The task handlers are registered with a null context and reach the probe through this pointer.
// It has to be set before the master is created and stay valid until the master is freed.
WorkProbe* g_work = nullptr;

inline constexpr TaskService<0x7E0032> SVC_TEST_WORK_ATTACH{};
inline constexpr TaskService<0x7E0033> SVC_TEST_WORK_DETACH{};
inline constexpr TaskService<0x7E0034> SVC_TEST_WORK_NOTIFIED{};
inline constexpr TaskService<0x7E0035> SVC_TEST_WORK_CONSUMER{};
const TARN_TASK_DESC kWorkAttach = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                    SVC_TEST_WORK_ATTACH.id};
const TARN_TASK_DESC kWorkDetach = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                    SVC_TEST_WORK_DETACH.id};
const TARN_TASK_DESC kWorkNotified = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL, 0,
                                      SVC_TEST_WORK_NOTIFIED.id};
// TARN_TASK_PERSISTENT lets one node serve again and again: raising puts it back into the client's
// store and does not use it up.
const TARN_TASK_DESC kWorkConsumer = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL,
                                      TARN_TASK_PERSISTENT, SVC_TEST_WORK_CONSUMER.id};

TARN_RESULT work_attach(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t)
{
    // With a null queue the client gets no delivery nodes of its own, which lets it accept the
    // node added below. A client on a queue would refuse that node.
    TARN_RESULT result = service_call(env, SVC_EVENTHANDLER_CREATE_CLIENT,
                                      static_cast<TARN_SYNC_QUEUE*>(nullptr), &g_work->client);
    TARN_TASK_NODE* node = nullptr;
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_TASK_CREATE_LOCAL, &kWorkConsumer,
                              reinterpret_cast<std::uintptr_t>(&g_work->buffer), &node);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EVENTHANDLER_ADD_DELIVERY_NODE, g_work->client, node);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EVENTHANDLER_SET_DETACH_NOTIFY, g_work->client,
                              &kWorkNotified, std::uintptr_t{7});
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call(env, SVC_EVENTHANDLER_ATTACH, g_work->client);
    }
    // Stored last and whatever the outcome, since the test waits for it. The first step that
    // failed shows up here, because the later ones are skipped.
    g_work->attached.store(result);
    return TARN_S_OK;
}

// Detaches once the attach has ended on this thread.
TARN_RESULT work_detach(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t)
{
    // The attach ends on this same thread, so waiting here would block what is being waited for.
    // The task posts itself again and returns, which lets the pending steps run in between.
    if (g_work->client->pending_attach != nullptr) {
        return service_call(env, SVC_TASK_POST_LOCAL, &kWorkDetach, std::uintptr_t{0});
    }
    // The notification is a task on this thread too and cannot run before this one returns, so the
    // value is in place by the time the notification reports.
    g_work->detached.store(service_call(env, SVC_EVENTHANDLER_DETACH, g_work->client));
    return TARN_S_OK;
}

TARN_RESULT work_notified(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    g_work->argument.store(argument);
    g_work->notified.fetch_add(1);
    g_work->destroyed.store(service_call(env, SVC_EVENTHANDLER_DESTROY_CLIENT, g_work->client));
    return TARN_S_OK;
}

TARN_RESULT work_consumer(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t)
{
    // No event is expected in this test. The handler exists because the node's descriptor names
    // its service.
    return TARN_S_OK;
}

TARN_RESULT observe_work(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t class_mask,
                         std::uint32_t)
{
    // The mask may hold several classes, so it is tested by bit and not for equality. The handlers
    // go into the executor environment itself, where the tasks will look for them.
    if ((class_mask & TARN_EXECUTOR_WORK) != 0) {
        env_implement(executor, SVC_TEST_WORK_ATTACH, work_attach, nullptr);
        env_implement(executor, SVC_TEST_WORK_DETACH, work_detach, nullptr);
        env_implement(executor, SVC_TEST_WORK_NOTIFIED, work_notified, nullptr);
        env_implement(executor, SVC_TEST_WORK_CONSUMER, work_consumer, nullptr);
    }
    return TARN_S_OK;
}

TARN_RESULT observe_master(TARN_ENV*, void*, TARN_ENV* master)
{
    // This runs inside TarnCreateMaster, so the test finds the environment in the probe once that
    // call has returned. The second handler must be registered now, before the master's executor
    // environments are made.
    g_work->master.store(master);
    return env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, observe_work, nullptr,
                                50);
}

TEST(ExecutorClients, TheEndOfADetachPostsTheNotificationNodeMadeOnItsThread)
{
    WorkProbe probe;
    g_work = &probe;
    tarn::resmgr::Server resource_manager{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    const IniFile ini(library_section(resource_manager.endpoint()));
    ASSERT_EQ(TarnVoveInit(ini.path()), TARN_S_OK);
    // The root environment exists once the library is initialised, and the hook has to be there
    // before the master is created, as it sees environments only at their creation.
    ASSERT_EQ(env_register_handler(eventhandler_root_env(), SVC_CREATOR_ON_ENV_CREATED,
                                   observe_master, nullptr, 100),
              TARN_S_OK);
    TARN_HANDLE master = 0;
    ASSERT_EQ(TarnCreateMaster(&master), TARN_S_OK);
    TARN_ENV* env = probe.master.load();
    ASSERT_NE(env, nullptr);
    // Posts from the test thread into the master's environment, which needs the master lock, and
    // names the WORK class as the target.
    const auto post = [env](const TARN_TASK_DESC* desc) {
        service_call(env, SVC_MASTER_LOCK);
        const TARN_RESULT result =
            service_call(env, SVC_TASK_POST, desc, std::uintptr_t{0}, TARN_EXECUTOR_WORK);
        service_call(env, SVC_MASTER_UNLOCK);
        return result;
    };
    ASSERT_EQ(post(&kWorkAttach), TARN_S_OK);
    // Waiting for the attach task first guarantees that the client exists when the detach task
    // looks at it.
    ASSERT_TRUE(tarn_test::eventually([&] { return probe.attached.load() != 0; }));
    EXPECT_EQ(probe.attached.load(), TARN_S_PENDING);
    ASSERT_EQ(post(&kWorkDetach), TARN_S_OK);
    // The detach call itself answers only TARN_S_PENDING; the end of its walk shows in the
    // notification, so that is what the test waits for.
    EXPECT_TRUE(tarn_test::eventually([&] { return probe.notified.load() != 0; }));
    EXPECT_EQ(probe.detached.load(), TARN_S_PENDING);
    EXPECT_EQ(probe.notified.load(), 1);
    EXPECT_EQ(probe.argument.load(), 7u);
    EXPECT_EQ(probe.destroyed.load(), TARN_S_OK) << "idle once the notification runs";
    EXPECT_EQ(TarnFreeMaster(master), TARN_S_OK);
    TarnVoveDestroy();
    g_work = nullptr;
}

} // namespace
