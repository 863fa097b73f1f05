// Process-image clients on a master of the whole library: a writer's image reaches the process
// image and a reader's is refreshed from it only through deliveries on the RT executor; the
// refusals by state; the pool of delivery buffers; the set-up job in the caller's context and on
// the WORK executor (initial values published, a listened bit refreshing the client and posting
// its update task), its failures closing the half-made client again, and the close job.
#include "core/registrar/lifecycle_services.h"
#include "lib/tarncore/executor_test_support.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "process/delivery/pidelivery_services.h"
#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"
#include "runtime/events/eventhandler_services.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace {

constexpr TaskService<0x7D0020> kOnWork{};
constexpr TaskService<0x7D0021> kUpdateTask{};
constexpr TaskService<0x7D0022> kOnRt{};
constexpr std::uint32_t kIn = TARN_PI_AREA_INPUTS;
constexpr std::uint32_t kOut = TARN_PI_AREA_OUTPUTS;
constexpr std::uint32_t kWriter = TARN_PI_CLIENT_FLAG_WRITER;
constexpr std::uint32_t kReader = TARN_PI_CLIENT_FLAG_READER;
constexpr std::uint32_t kFailEvent = 0x107D0001u;
const TARN_TASK_DESC kUpdateDesc = {TARN_EXECUTOR_WORK, TARN_TASK_PRIORITY_NORMAL,
                                    TARN_TASK_PERSISTENT, kUpdateTask.id};

std::atomic<TARN_ENV*> g_master{nullptr};
std::atomic<bool> g_fail_writes{false}; // the writers' copies into the image fail on RT
std::atomic<int> g_fail_write_nodes{0}; // completion nodes of writers that cannot be made
std::atomic<int> g_updates{0};
std::atomic<bool> g_master_hooked{false};
// The step of a set-up job that is refused while armed: the create, a map, the attach or a
// listen of the delivery module, each refused in front of the module's own handler.
std::atomic<std::uint32_t> g_refused_step{0};
std::mutex g_mutex;
std::vector<std::pair<std::uint32_t, std::uint32_t>> g_events; // code, p1

TARN_RESULT record_raise(TARN_ENV*, void*, TARN_EVENT_CODE code, std::uint32_t p1, std::uint32_t,
                         std::uint32_t)
{
    const std::lock_guard lock(g_mutex);
    g_events.emplace_back(code, p1);
    return TARN_S_OK;
}

TARN_RESULT update_task(TARN_RESULT, TARN_ENV*, void*, std::uintptr_t)
{
    g_updates.fetch_add(1);
    return TARN_S_OK;
}

// Behind the process image's own handler on RT: fails the writers' copies while asked to.
TARN_RESULT failing_write(TARN_ENV*, void*, TARN_PI_AREA_CLIENT*, void*)
{
    return g_fail_writes.load() ? TARN_E_NOT_PERMITTED : TARN_S_OK;
}

// In front of the queue's node allocation in the master environment: refuses a writer's next
// completion node while asked to, else hands the call on.
TARN_RESULT failing_alloc(TARN_ENV* env, void*, TARN_SYNC_QUEUE* queue, const TARN_TASK_DESC* desc,
                          std::uintptr_t argument, TARN_TASK_NODE** node)
{
    if (desc != nullptr && desc->service == SVC_PI_DELIVERY_WRITE_DONE.id &&
        g_fail_write_nodes.load() > 0) {
        g_fail_write_nodes.fetch_sub(1);
        return TARN_E_NO_MEMORY;
    }
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_SYNCQUEUE_ALLOC_NODE.id)].next;
    using Handler = decltype(SVC_SYNCQUEUE_ALLOC_NODE)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, queue, desc, argument,
                                                    node);
}

template <typename Service, typename... Args>
TARN_RESULT hand_on(TARN_ENV* env, Service service, Args... args)
{
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(service.id)].next;
    using Handler = typename Service::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, args...);
}

TARN_RESULT refuse_create(TARN_ENV* env, void*, std::uint32_t flags, TARN_SYNC_QUEUE* queue,
                          TARN_PI_CLIENT** out)
{
    return g_refused_step.load() == TARN_PI_CLIENT_STEP_CREATE
               ? TARN_E_NO_MEMORY
               : hand_on(env, SVC_PI_CLIENT_CREATE, flags, queue, out);
}

TARN_RESULT refuse_map(TARN_ENV* env, void*, TARN_PI_CLIENT* c, std::uint32_t area,
                       std::uint32_t bit, std::uint32_t bits)
{
    return g_refused_step.load() == TARN_PI_CLIENT_STEP_MAP
               ? TARN_E_NO_MEMORY
               : hand_on(env, SVC_PI_CLIENT_MAP, c, area, bit, bits);
}

TARN_RESULT refuse_attach(TARN_ENV* env, void*, TARN_PI_CLIENT* c)
{
    return g_refused_step.load() == TARN_PI_CLIENT_STEP_ATTACH
               ? TARN_E_NO_MEMORY
               : hand_on(env, SVC_PI_CLIENT_ATTACH, c);
}

TARN_RESULT refuse_listen(TARN_ENV* env, void*, TARN_PI_CLIENT* c, std::uint32_t area,
                          std::uint32_t bit)
{
    return g_refused_step.load() == TARN_PI_CLIENT_STEP_LISTEN
               ? TARN_E_NO_MEMORY
               : hand_on(env, SVC_PI_CLIENT_LISTEN, c, area, bit);
}

TARN_RESULT note_executor(TARN_ENV* master, void*, TARN_ENV* executor, std::uint32_t mask,
                          std::uint32_t)
{
    if ((mask & TARN_EXECUTOR_RT) != 0) {
        env_register_handler(executor, SVC_PI_READ_ATTACHED, failing_write, nullptr, 1);
        env_declare_service(executor, kOnRt.id);
        env_register_handler(executor, kOnRt.id, env_generic_handler(kOnRt, executor_call_run),
                             nullptr, 127);
    }
    // The master's slots are served by now: the recorder goes in front of the event handler, the
    // refusing allocation in front of the queue's.
    if (!g_master_hooked.exchange(true)) {
        env_register_handler(master, SVC_EVENTHANDLER_RAISE, record_raise, nullptr, 250);
        env_register_handler(master, SVC_SYNCQUEUE_ALLOC_NODE, failing_alloc, nullptr, 250);
        env_register_handler(master, SVC_PI_CLIENT_CREATE, refuse_create, nullptr, 250);
        env_register_handler(master, SVC_PI_CLIENT_MAP, refuse_map, nullptr, 250);
        env_register_handler(master, SVC_PI_CLIENT_ATTACH, refuse_attach, nullptr, 250);
        env_register_handler(master, SVC_PI_CLIENT_LISTEN, refuse_listen, nullptr, 250);
    }
    if ((mask & TARN_EXECUTOR_WORK) == 0) {
        return TARN_S_OK;
    }
    env_declare_service(executor, kOnWork.id);
    env_register_handler(executor, kOnWork.id, env_generic_handler(kOnWork, executor_call_run),
                         nullptr, 127);
    env_declare_service(executor, kUpdateTask.id);
    env_register_handler(executor, kUpdateTask.id, env_generic_handler(kUpdateTask, update_task),
                         nullptr, 127);
    return env_register_handler(executor, SVC_EVENTHANDLER_RAISE, record_raise, nullptr, 250);
}

TARN_RESULT note_master(TARN_ENV*, void*, TARN_ENV* master)
{
    g_master.store(master);
    return env_register_handler(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, note_executor, nullptr,
                                50);
}

// The words of one variable entry and of a client's set-up list.
struct Entry {
    TARN_PI_VARIABLE_SPEC name[3] = {};
    TARN_PI_VARIABLE_SPEC info[2] = {};
    TARN_PI_VARIABLE_SPEC value[2] = {};
    TARN_PI_VARIABLE_SPEC offset_out[2] = {};
    TARN_PI_VARIABLE_SPEC fail[2] = {};
    TARN_PI_VARIABLE_SPEC listen[1] = {};
    TARN_PI_VARIABLE_SPEC list[8] = {};
};

template <std::size_t N> TARN_PI_VARIABLE_SPEC word(TARN_PI_VARIABLE_SPEC (&item)[N])
{
    return reinterpret_cast<TARN_PI_VARIABLE_SPEC>(&item[0]);
}

struct SetupList {
    TARN_PI_VARIABLE_SPEC kind[2] = {};
    TARN_PI_VARIABLE_SPEC mask[2] = {};
    TARN_PI_VARIABLE_SPEC update_task[2] = {};
    TARN_PI_VARIABLE_SPEC first_update[1] = {};
    TARN_PI_VARIABLE_SPEC fail[2] = {};
    TARN_PI_VARIABLE_SPEC list[12] = {};
    Entry entries[3];
    std::size_t count = 0;
    std::size_t top = 0;

    SetupList(std::uint32_t flags, std::uint32_t executors, bool with_mask = true)
    {
        kind[0] = TARN_PI_SPEC_TAG_CLIENT_KIND;
        kind[1] = flags;
        mask[0] = TARN_PI_SPEC_TAG_EXECUTOR_MASK;
        mask[1] = executors;
        list[top++] = TARN_PI_SPEC_TAG_SPEC | TARN_PI_SPEC_LIST;
        list[top++] = word(kind);
        if (with_mask) {
            list[top++] = word(mask);
        }
    }
    Entry& add()
    {
        Entry& e = entries[count++];
        e.list[0] = TARN_PI_SPEC_TAG_VARIABLE | TARN_PI_SPEC_LIST;
        list[top++] = word(e.list);
        return e;
    }
    static void put(Entry& e, TARN_PI_VARIABLE_SPEC item)
    {
        std::size_t n = 1;
        while (e.list[n] != 0) {
            ++n;
        }
        e.list[n] = item;
    }
    static void by_name(Entry& e, const char* name)
    {
        e.name[0] = TARN_PI_SPEC_TAG_NAME_TEXT;
        e.name[1] = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(name);
        put(e, word(e.name));
    }
    static void by_info(Entry& e, const TARN_PI_VARIABLE_INFO_EX* info)
    {
        e.info[0] = TARN_PI_SPEC_TAG_VARIABLE_INFO;
        e.info[1] = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(info);
        put(e, word(e.info));
    }
    static void initial(Entry& e, const void* value)
    {
        e.value[0] = TARN_PI_SPEC_TAG_DEFAULT_VALUE;
        e.value[1] = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(value);
        put(e, word(e.value));
    }
    static void fail_event(Entry& e, std::uint32_t code)
    {
        e.fail[0] = TARN_PI_SPEC_TAG_FAIL_EVENT;
        e.fail[1] = code;
        put(e, word(e.fail));
    }
    void with_update_task(TARN_TASK_NODE* node)
    {
        update_task[0] = TARN_PI_SPEC_TAG_DELIVERY_TASK;
        update_task[1] = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(node);
        list[top++] = word(update_task);
    }
    void with_fail_event(std::uint32_t code)
    {
        fail[0] = TARN_PI_SPEC_TAG_FAIL_EVENT;
        fail[1] = code;
        list[top++] = word(fail);
    }
    void with_first_update()
    {
        first_update[0] = TARN_PI_SPEC_TAG_FIRST_UPDATE;
        list[top++] = word(first_update);
    }
};

class PiClients : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_updates.store(0);
        g_master_hooked.store(false);
        g_fail_writes.store(false);
        g_fail_write_nodes.store(0);
        g_refused_step.store(0);
        {
            const std::lock_guard lock(g_mutex);
            g_events.clear();
        }
        ASSERT_NO_FATAL_FAILURE(whole_.start("PiClients", note_master));
        master_ = g_master.load();
        ASSERT_NE(master_, nullptr);
        ASSERT_EQ(service_call(master_, SVC_SYNCQUEUE_CREATE, 64u, &queue_), TARN_S_OK);
        in_bit_ = block(kIn);
        out_bit_ = block(kOut);
        ASSERT_EQ(service_call(master_, SVC_PIVARS_ADD, "PiClients.In", TARN_PI_VARIABLE_INPUT,
                               TARN_DATA_TYPE_UDINT, 32u, in_bit_),
                  TARN_S_OK);
        ASSERT_EQ(service_call(master_, SVC_PIVARS_ADD, "PiClients.Out", TARN_PI_VARIABLE_OUTPUT,
                               TARN_DATA_TYPE_UDINT, 32u, out_bit_),
                  TARN_S_OK);
    }

    void TearDown() override
    {
        if (queue_ != nullptr) {
            service_call(master_, SVC_SYNCQUEUE_RELEASE, queue_);
        }
        whole_.stop();
        g_master.store(nullptr);
    }

    // An 8-byte static block of the area; its first bit.
    std::uint32_t block(std::uint32_t area)
    {
        std::uint32_t offset = 0;
        EXPECT_EQ(service_call(master_, SVC_PI_BLOCK_ALLOC, area | TARN_PI_BLOCK_STATIC, 0u, 8u,
                               &offset, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                  TARN_S_OK);
        return offset * 8;
    }

    // What the process image holds at the bit (a byte boundary), 32 bits.
    std::uint32_t image(std::uint32_t area, std::uint32_t bit)
    {
        std::uint32_t value = 0;
        TARN_ASYNC_REQUEST* slot = nullptr;
        EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_READ_CREATE_EX, 2u | area, 4u, bit / 8,
                               static_cast<void*>(&value), static_cast<const void*>(nullptr),
                               static_cast<TARN_SYNC_QUEUE*>(nullptr), &slot),
                  TARN_S_OK);
        return value;
    }

    void put_image(std::uint32_t area, std::uint32_t bit, std::uint32_t value)
    {
        TARN_ASYNC_REQUEST* slot = nullptr;
        ASSERT_EQ(service_call(master_, SVC_PI_REQUEST_WRITE_CREATE_EX, 1u | area, 4u, bit / 8,
                               static_cast<const void*>(&value), static_cast<const void*>(nullptr),
                               static_cast<TARN_SYNC_QUEUE*>(nullptr), &slot),
                  TARN_S_OK);
    }

    TARN_PI_CLIENT* client(std::uint32_t flags, std::uint32_t area, std::uint32_t bit,
                           std::uint32_t bits = 32)
    {
        TARN_PI_CLIENT* made = nullptr;
        EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_CREATE, flags, queue_, &made), TARN_S_OK);
        EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_MAP, made, area, bit, bits), TARN_S_OK);
        EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_ATTACH, made), TARN_S_OK);
        return made;
    }

    // Runs the queue until the client has reported the end of an operation.
    // Runs the queue (in the master lock, which the wait leaves while it sleeps) until the client
    // has reported the end of an operation.
    TARN_RESULT wait_client(TARN_PI_CLIENT* c, std::uint32_t timeout_ms = 10000)
    {
        const bool locked = service_call(master_, SVC_MASTER_LOCK) == TARN_S_OK;
        const TARN_RESULT result =
            service_call(master_, SVC_SYNCQUEUE_WAIT, queue_, timeout_ms,
                         reinterpret_cast<std::uintptr_t>(c), static_cast<std::uint32_t*>(nullptr));
        if (locked) {
            service_call(master_, SVC_MASTER_UNLOCK);
        }
        return result;
    }

    std::pair<std::uint32_t, std::uint32_t> status(TARN_PI_CLIENT* c)
    {
        std::uint32_t word = 0;
        std::uint32_t last = 0;
        EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_GET_STATUS, c, &word, &last), TARN_S_OK);
        return {word, last};
    }

    // Runs the queue until the client's detach has ended.
    void wait_detached(TARN_PI_CLIENT* c)
    {
        ASSERT_TRUE(WholeMaster::wait_for([&] {
            if ((status(c).first & TARN_PI_CLIENT_STATUS_DETACHED) != 0) {
                return true;
            }
            wait_client(c);
            return false;
        }));
    }

    // Detaches the client, waits for the detach's end and destroys it.
    void end(TARN_PI_CLIENT* c)
    {
        const TARN_RESULT detached = service_call(master_, SVC_PI_CLIENT_DETACH, c);
        ASSERT_TRUE(detached == TARN_S_OK || detached == TARN_S_PENDING) << detached;
        ASSERT_NO_FATAL_FAILURE(wait_detached(c));
        EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_DESTROY, c), TARN_S_OK);
    }

    TARN_RESULT setup(SetupList& list, TARN_PI_CLIENT** out)
    {
        TARN_ASYNC_REQUEST* request = nullptr;
        const TARN_RESULT started = service_call(
            master_, SVC_PI_CLIENT_CREATE_FROM_LIST,
            static_cast<const TARN_PI_VARIABLE_SPEC*>(list.list), out, queue_, &request);
        if (started != TARN_S_PENDING) {
            return started;
        }
        return WholeMaster::await(master_, request);
    }

    TARN_RESULT close(TARN_PI_CLIENT* c, std::uint32_t executors)
    {
        TARN_ASYNC_REQUEST* request = nullptr;
        const TARN_RESULT started =
            service_call(master_, SVC_PI_CLIENT_CLOSE, c, executors, queue_, &request);
        if (started != TARN_S_PENDING) {
            return started;
        }
        return WholeMaster::await(master_, request);
    }

    std::vector<std::pair<std::uint32_t, std::uint32_t>> events(std::uint32_t code)
    {
        const std::lock_guard lock(g_mutex);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (const auto& e : g_events) {
            if (e.first == code) {
                out.push_back(e);
            }
        }
        return out;
    }

    WholeMaster whole_;
    TARN_ENV* master_ = nullptr;
    TARN_SYNC_QUEUE* queue_ = nullptr;
    std::uint32_t in_bit_ = 0;
    std::uint32_t out_bit_ = 0;
};

// Values move only with a delivery: the writer's reach the image once its update has run, the
// reader sees the image as its last delivery found it; the event bits are read once.
TEST_F(PiClients, DeliveriesCarryTheImageBothWays)
{
    TARN_PI_CLIENT* writer = client(kWriter, kIn, in_bit_);
    const std::uint32_t value = 0xA5A50001u;
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_SET_VARIABLE, writer, kIn, in_bit_, 32u,
                           static_cast<const void*>(&value)),
              TARN_S_OK);
    EXPECT_EQ(image(kIn, in_bit_), 0u) << "nothing reaches the image before an update";
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_UPDATE, writer), TARN_S_PENDING);
    ASSERT_EQ(wait_client(writer), TARN_S_OK);
    EXPECT_EQ(image(kIn, in_bit_), value);
    auto [word, last] = status(writer);
    EXPECT_EQ(word & (TARN_PI_CLIENT_STATUS_DELIVERED | TARN_PI_CLIENT_STATUS_ATTACHED),
              TARN_PI_CLIENT_STATUS_DELIVERED | TARN_PI_CLIENT_STATUS_ATTACHED);
    EXPECT_EQ(last, TARN_S_OK);
    EXPECT_EQ(status(writer).first & TARN_PI_CLIENT_STATUS_DELIVERED, 0u) << "read once";

    TARN_PI_CLIENT* reader = client(kReader, kIn, in_bit_);
    std::uint32_t seen = 0;
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_GET_VARIABLE, reader, kIn, in_bit_, 32u,
                           static_cast<void*>(&seen)),
              TARN_S_OK);
    EXPECT_EQ(seen, 0u) << "a reader's image is zero until its first delivery";
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_UPDATE, reader), TARN_S_PENDING);
    ASSERT_EQ(wait_client(reader), TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_GET_VARIABLE, reader, kIn, in_bit_, 32u,
                           static_cast<void*>(&seen)),
              TARN_S_OK);
    EXPECT_EQ(seen, value);

    for (TARN_PI_CLIENT* c : {writer, reader}) {
        EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_DETACH, c), TARN_S_OK);
        EXPECT_EQ(status(c).first & 0xF, TARN_PI_CLIENT_STATUS_DETACHED);
        EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_DESTROY, c), TARN_S_OK);
    }
}

// What each state refuses.
TEST_F(PiClients, RefusalsFollowTheClientsState)
{
    TARN_PI_CLIENT* c = nullptr;
    for (const std::uint32_t flags : {0u, kWriter | kReader, kReader | 0x40u}) {
        EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_CREATE, flags, queue_, &c),
                  TARN_E_INVALID_ARGUMENTS)
            << flags;
    }
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_CREATE, kWriter, queue_, &c), TARN_S_OK);
    EXPECT_EQ(status(c), std::make_pair(TARN_PI_CLIENT_STATUS_DETACHED, 0u));
    const std::uint32_t v = 1;
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_SET_VARIABLE, c, kIn, in_bit_, 32u,
                           static_cast<const void*>(&v)),
              TARN_E_INVALID_FOR_STATE);
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_UPDATE, c), TARN_E_INVALID_FOR_STATE);
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_ATTACH, c), TARN_E_INVALID_FOR_STATE)
        << "nothing mapped";
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_DETACH, c), TARN_E_INVALID_FOR_STATE);
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_MAP, c, 0x2u, in_bit_, 32u),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_SET_POOL_SIZE, c, 0u), TARN_E_INVALID_ARGUMENTS);
    // A range outside every block fails the map, which the status keeps.
    EXPECT_NE(service_call(master_, SVC_PI_CLIENT_MAP, c, kIn, in_bit_ + 4096u, 32u), TARN_S_OK);
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_SET_POOL_SIZE, c, 2u), TARN_E_NOT_PERMITTED);
    EXPECT_NE(status(c).first & TARN_PI_CLIENT_STATUS_MAP_FAILED, 0u);
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_MAP, c, kIn, in_bit_, 32u), TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_ATTACH, c), TARN_S_OK);
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_ATTACH, c), TARN_E_BUSY);
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_MAP, c, kIn, in_bit_, 8u),
              TARN_E_INVALID_FOR_STATE);
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_DESTROY, c), TARN_E_INVALID_FOR_STATE);
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_LISTEN, c, kIn, in_bit_),
              TARN_E_INVALID_ARGUMENTS)
        << "a writer does not listen";
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_DETACH, c), TARN_S_OK);
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_DESTROY, c), TARN_S_OK);
}

// Every delivery holds one buffer of the pool until the owner's side has taken it back.
TEST_F(PiClients, AWriterHoldsAtMostItsPoolOfDeliveries)
{
    TARN_PI_CLIENT* c = nullptr;
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_CREATE, kWriter, queue_, &c), TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_SET_POOL_SIZE, c, 2u), TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_MAP, c, kOut, out_bit_, 32u), TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_ATTACH, c), TARN_S_OK);
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_UPDATE, c), TARN_S_PENDING);
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_UPDATE, c), TARN_S_PENDING);
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_UPDATE, c), TARN_E_BUSY);
    ASSERT_EQ(wait_client(c), TARN_S_OK);
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_UPDATE, c), TARN_S_PENDING);
    // The detach waits for the deliveries still out and ends on the owner's side.
    ASSERT_NO_FATAL_FAILURE(end(c));
}

// A writer sees a copy into the image that failed on RT as a reader sees a failed read: the
// delivery is not reported as done, and a set-up waiting for its first delivery fails with it.
TEST_F(PiClients, AWriteThatFailsOnRtIsNotReportedAsDelivered)
{
    TARN_PI_CLIENT* writer = client(kWriter, kIn, in_bit_);
    g_fail_writes.store(true);
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_UPDATE, writer), TARN_S_PENDING);
    ASSERT_EQ(wait_client(writer), TARN_S_OK);
    EXPECT_EQ(status(writer).first & TARN_PI_CLIENT_STATUS_DELIVERED, 0u);

    const std::uint32_t value = 3;
    const TARN_PI_VARIABLE_INFO_EX word_info = {
        TARN_PI_VARIABLE_INPUT, {}, TARN_DATA_TYPE_UDINT, 32u, in_bit_ + 32};
    SetupList list(kWriter, TARN_ENV_KIND_MASTER);
    Entry& e = list.add();
    SetupList::by_info(e, &word_info);
    SetupList::initial(e, &value);
    list.with_first_update();
    TARN_PI_CLIENT* made = nullptr;
    EXPECT_EQ(setup(list, &made), TARN_E_NOT_PERMITTED);
    EXPECT_EQ(made, nullptr);

    g_fail_writes.store(false);
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_UPDATE, writer), TARN_S_PENDING);
    ASSERT_EQ(wait_client(writer), TARN_S_OK);
    EXPECT_NE(status(writer).first & TARN_PI_CLIENT_STATUS_DELIVERED, 0u);
    EXPECT_EQ(close(writer, TARN_ENV_KIND_MASTER), TARN_S_OK);
}

// A record whose next completion node cannot be made leaves the pool: the failure is reported,
// the remaining record still delivers, and the detach ends instead of waiting for it.
TEST_F(PiClients, ARecordWithoutANewNodeIsReportedAndTheDetachStillEnds)
{
    TARN_PI_CLIENT* c = nullptr;
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_CREATE, kWriter, queue_, &c), TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_SET_POOL_SIZE, c, 2u), TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_MAP, c, kOut, out_bit_, 32u), TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_ATTACH, c), TARN_S_OK);
    g_fail_write_nodes.store(1);
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_UPDATE, c), TARN_S_PENDING);
    ASSERT_EQ(wait_client(c), TARN_S_OK);
    EXPECT_EQ(g_fail_write_nodes.load(), 0);
    EXPECT_EQ(status(c).second, TARN_E_NO_MEMORY);
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_UPDATE, c), TARN_S_PENDING);
    ASSERT_EQ(wait_client(c), TARN_S_OK);
    const auto [word, last] = status(c);
    EXPECT_NE(word & TARN_PI_CLIENT_STATUS_DELIVERED, 0u);
    EXPECT_EQ(last, TARN_S_OK);
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_DETACH, c), TARN_S_OK);
    EXPECT_EQ(status(c).first & 0xF, TARN_PI_CLIENT_STATUS_DETACHED);
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_DESTROY, c), TARN_S_OK);
}

// In the caller's context: entries by name (their bit offset written out) and by record, the
// request completing after the first delivery; the close job ends the client.
TEST_F(PiClients, ASetUpInTheCallersContextIsReadyWithItsFirstDelivery)
{
    put_image(kOut, out_bit_, 0x11223344u);
    put_image(kOut, out_bit_ + 32, 0x55667788u);
    const TARN_PI_VARIABLE_INFO_EX second = {
        TARN_PI_VARIABLE_OUTPUT, {}, TARN_DATA_TYPE_UDINT, 32u, out_bit_ + 32};
    std::uint32_t offset_out = 0xFFFFFFFFu;
    SetupList list(kReader, TARN_ENV_KIND_MASTER);
    Entry& a = list.add();
    SetupList::by_name(a, "PiClients.Out");
    a.offset_out[0] = TARN_PI_SPEC_TAG_OFFSET_OUT;
    a.offset_out[1] = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(&offset_out);
    SetupList::put(a, word(a.offset_out));
    SetupList::by_info(list.add(), &second);
    list.with_first_update();

    TARN_PI_CLIENT* c = nullptr;
    ASSERT_EQ(setup(list, &c), TARN_S_OK);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(offset_out, out_bit_);
    for (const auto& [bit, expected] :
         {std::pair{out_bit_, 0x11223344u}, std::pair{out_bit_ + 32, 0x55667788u}}) {
        std::uint32_t seen = 0;
        EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_GET_VARIABLE, c, kOut, bit, 32u,
                               static_cast<void*>(&seen)),
                  TARN_S_OK);
        EXPECT_EQ(seen, expected);
    }
    EXPECT_EQ(close(c, TARN_ENV_KIND_MASTER), TARN_S_OK);
    EXPECT_EQ(close(nullptr, TARN_ENV_KIND_MASTER), TARN_E_INVALID_ARGUMENTS);
}

// A set-up that fails after the creation leaves no client behind (the same range can be written
// by the next writer), writes nothing through the out pointer and raises the failing entry's event
// with the step; a list without its executor mask is refused at once.
TEST_F(PiClients, AFailedSetUpClosesItsClientAgain)
{
    const std::uint32_t value = 7;
    struct Case {
        const char* what;
        bool second_has_value;
        std::uint32_t second_bit;
        bool expect_event;
    };
    const Case cases[] = {
        {"second entry without initial value", false, 32, false},
        {"second entry outside every block", true, 4096, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const TARN_PI_VARIABLE_INFO_EX first = {
            TARN_PI_VARIABLE_INPUT, {}, TARN_DATA_TYPE_UDINT, 32u, in_bit_};
        const TARN_PI_VARIABLE_INFO_EX second = {
            TARN_PI_VARIABLE_INPUT, {}, TARN_DATA_TYPE_UDINT, 32u, in_bit_ + k.second_bit};
        SetupList list(kWriter, TARN_ENV_KIND_MASTER);
        Entry& a = list.add();
        SetupList::by_info(a, &first);
        SetupList::initial(a, &value);
        Entry& b = list.add();
        SetupList::by_info(b, &second);
        SetupList::fail_event(b, kFailEvent);
        if (k.second_has_value) {
            SetupList::initial(b, &value);
        }
        TARN_PI_CLIENT* c = nullptr;
        const TARN_RESULT result = setup(list, &c);
        EXPECT_TRUE(TARN_FAILED(result)) << result;
        if (!k.second_has_value) {
            EXPECT_EQ(result, TARN_E_INVALID_ARGUMENTS);
        }
        EXPECT_EQ(c, nullptr);
        const auto raised = events(kFailEvent);
        EXPECT_EQ(raised.size(), k.expect_event ? 1u : 0u);
        if (!raised.empty()) {
            EXPECT_EQ(raised.front().second, TARN_PI_CLIENT_STEP_MAP);
        }
        {
            const std::lock_guard lock(g_mutex);
            g_events.clear();
        }
        TARN_PI_CLIENT* next = client(kWriter, kIn, in_bit_);
        EXPECT_EQ(status(next).first & TARN_PI_CLIENT_STATUS_ATTACHED,
                  TARN_PI_CLIENT_STATUS_ATTACHED);
        EXPECT_EQ(close(next, TARN_ENV_KIND_MASTER), TARN_S_OK);
    }
    SetupList no_mask(kWriter, 0, false);
    SetupList::by_info(no_mask.add(), nullptr);
    TARN_PI_CLIENT* c = nullptr;
    TARN_ASYNC_REQUEST* request = nullptr;
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_CREATE_FROM_LIST,
                           static_cast<const TARN_PI_VARIABLE_SPEC*>(no_mask.list), &c, queue_,
                           &request),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(request, nullptr);
}

// On the WORK executor: a writer publishes its initial values by itself; a reader listening on a
// bit is refreshed when data reaches it and posts its update task; both close there.
TEST_F(PiClients, ClientsOnTheWorkExecutorPublishAndWatch)
{
    const std::uint32_t initial = 0xC0FFEE01u;
    const TARN_PI_VARIABLE_INFO_EX in_word = {
        TARN_PI_VARIABLE_INPUT, {}, TARN_DATA_TYPE_UDINT, 32u, in_bit_};
    SetupList writes(kWriter | kIn, TARN_EXECUTOR_WORK);
    Entry& w = writes.add();
    SetupList::by_info(w, &in_word);
    SetupList::initial(w, &initial);
    TARN_PI_CLIENT* writer = nullptr;
    ASSERT_EQ(setup(writes, &writer), TARN_S_OK);
    ASSERT_NE(writer, nullptr);
    EXPECT_TRUE(WholeMaster::wait_for([&] { return image(kIn, in_bit_) == initial; }));

    TARN_TASK_NODE* node = nullptr;
    ASSERT_EQ(service_call(master_, SVC_TASK_CREATE, &kUpdateDesc, std::uintptr_t{0}, &node,
                           TARN_EXECUTOR_WORK),
              TARN_S_OK);
    SetupList reads(kReader, TARN_EXECUTOR_WORK);
    Entry& r = reads.add();
    SetupList::by_name(r, "PiClients.Out");
    r.listen[0] = TARN_PI_SPEC_TAG_LISTEN;
    SetupList::put(r, word(r.listen));
    reads.with_update_task(node);
    TARN_PI_CLIENT* reader = nullptr;
    ASSERT_EQ(setup(reads, &reader), TARN_S_OK);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(g_updates.load(), 0);

    put_image(kOut, out_bit_, 0x0BADF00Du);
    ASSERT_TRUE(WholeMaster::wait_for([] { return g_updates.load() > 0; }));
    std::uint32_t seen = 0;
    ASSERT_EQ(run_on_executor(master_, kOnWork, TARN_EXECUTOR_WORK,
                              [&](TARN_ENV* work) {
                                  EXPECT_EQ(service_call(work, SVC_PI_CLIENT_GET_VARIABLE, reader,
                                                         kOut, out_bit_, 32u,
                                                         static_cast<void*>(&seen)),
                                            TARN_S_OK);
                              }),
              TARN_S_OK);
    EXPECT_EQ(seen, 0x0BADF00Du);

    EXPECT_EQ(close(reader, TARN_EXECUTOR_WORK), TARN_S_OK);
    EXPECT_EQ(close(writer, TARN_EXECUTOR_WORK), TARN_S_OK);
}

// A failure injected at each waited step of a set-up job: the create, a map, the attach, a listen.
// The job raises the event of its list (create, attach) or of the entry (map, listen) with the
// step, hands no client out, and leaves nothing behind: the same range takes a writer again.
TEST_F(PiClients, AFailureAtEachStepRaisesItsEventAndClosesTheClient)
{
    struct Case {
        std::uint32_t step;
        std::uint32_t flags;
    };
    for (const Case& k :
         {Case{TARN_PI_CLIENT_STEP_CREATE, kReader}, Case{TARN_PI_CLIENT_STEP_MAP, kReader},
          Case{TARN_PI_CLIENT_STEP_ATTACH, kReader}, Case{TARN_PI_CLIENT_STEP_LISTEN, kReader}}) {
        SCOPED_TRACE(k.step);
        const TARN_PI_VARIABLE_INFO_EX range = {
            TARN_PI_VARIABLE_INPUT, {}, TARN_DATA_TYPE_UDINT, 32u, in_bit_};
        SetupList list(k.flags, TARN_ENV_KIND_MASTER);
        list.with_fail_event(kFailEvent);
        Entry& e = list.add();
        SetupList::by_info(e, &range);
        SetupList::fail_event(e, kFailEvent + 1);
        e.listen[0] = TARN_PI_SPEC_TAG_LISTEN;
        SetupList::put(e, word(e.listen));
        g_refused_step.store(k.step);
        TARN_PI_CLIENT* c = nullptr;
        const TARN_RESULT result = setup(list, &c);
        g_refused_step.store(0);
        EXPECT_TRUE(TARN_FAILED(result)) << result;
        EXPECT_EQ(c, nullptr);
        const bool of_list =
            k.step == TARN_PI_CLIENT_STEP_CREATE || k.step == TARN_PI_CLIENT_STEP_ATTACH;
        const auto raised = events(of_list ? kFailEvent : kFailEvent + 1);
        ASSERT_EQ(raised.size(), 1u);
        EXPECT_EQ(raised.front().second, k.step);
        EXPECT_TRUE(events(of_list ? kFailEvent + 1 : kFailEvent).empty());
        {
            const std::lock_guard lock(g_mutex);
            g_events.clear();
        }
        TARN_PI_CLIENT* next = client(kWriter, kIn, in_bit_);
        EXPECT_EQ(status(next).first & TARN_PI_CLIENT_STATUS_ATTACHED,
                  TARN_PI_CLIENT_STATUS_ATTACHED);
        EXPECT_EQ(close(next, TARN_ENV_KIND_MASTER), TARN_S_OK);
    }
}

// A reader with one delivery buffer in a storm of triggers: the first read takes the buffer, every
// later one finds none and is skipped until the owner has taken the delivery over, so the owner
// sees one delivery.
TEST_F(PiClients, APoolOfOneReaderInATriggerStormSeesOneDelivery)
{
    TARN_PI_CLIENT* c = nullptr;
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_CREATE, kReader, queue_, &c), TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_SET_POOL_SIZE, c, 1u), TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_MAP, c, kOut, out_bit_, 32u), TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_ATTACH, c), TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_LISTEN, c, kOut, out_bit_), TARN_S_OK);
    status(c);
    for (std::uint32_t i = 1; i <= 200; ++i) {
        put_image(kOut, out_bit_, i);
    }
    // Every trigger read still queued on RT (above the normal priority) runs before this.
    ASSERT_EQ(run_on_executor(master_, kOnRt, TARN_EXECUTOR_RT, [](TARN_ENV*) {}), TARN_S_OK);
    ASSERT_EQ(wait_client(c), TARN_S_OK);
    EXPECT_NE(status(c).first & TARN_PI_CLIENT_STATUS_DELIVERED, 0u);
    // Nothing more was delivered while the buffer was out.
    EXPECT_EQ(wait_client(c, 50), TARN_E_CALL_TIMEOUT);
    EXPECT_EQ(status(c).first & TARN_PI_CLIENT_STATUS_DELIVERED, 0u);
    ASSERT_NO_FATAL_FAILURE(end(c));
}

// A writer publishing 8 bytes as fast as its deliveries come back, a reader of the same range
// listening to them: every image the reader takes over holds one of the writer's images whole,
// never parts of two.
TEST_F(PiClients, AWriterAndAListeningReaderNeverSeeATornImage)
{
    TARN_PI_CLIENT* writer = client(kWriter, kIn, in_bit_, 64u);
    TARN_PI_CLIENT* reader = client(kReader, kIn, in_bit_, 64u);
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_LISTEN, reader, kIn, in_bit_), TARN_S_OK);
    std::uint32_t torn = 0;
    std::uint32_t changed = 0;
    std::uint32_t last = 0;
    for (std::uint32_t k = 1; k <= 3000; ++k) {
        const std::uint32_t words[2] = {k, ~k};
        ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_SET_DELIVERY_BUFFER, writer,
                               static_cast<const void*>(words), 8u),
                  TARN_S_OK);
        TARN_RESULT updated = service_call(master_, SVC_PI_CLIENT_UPDATE, writer);
        while (updated == TARN_E_BUSY) {
            wait_client(writer);
            updated = service_call(master_, SVC_PI_CLIENT_UPDATE, writer);
        }
        ASSERT_EQ(updated, TARN_S_PENDING);
        std::uint32_t got[2] = {};
        ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_GET_DELIVERY_BUFFER, reader,
                               static_cast<void*>(got), 8u),
                  TARN_S_OK);
        if (got[0] != 0 && got[1] != ~got[0]) {
            ++torn;
        }
        if (got[0] != last) {
            ++changed;
            last = got[0];
        }
    }
    EXPECT_EQ(torn, 0u);
    EXPECT_GT(changed, 1u) << "the reader followed the writer";
    for (TARN_PI_CLIENT* c : {writer, reader}) {
        ASSERT_NO_FATAL_FAILURE(end(c));
    }
}

// A reader with an event filter: the filters' client goes in with the attach (7, its end
// notified), a matching event raised in the master refreshes the reader on RT, one that does not
// match leaves it alone, and the detach takes the filters' client out again before it ends.
TEST_F(PiClients, AnEventFilterRefreshesAReader)
{
    constexpr std::uint32_t kWatched = 0x407D0042u;
    TARN_PI_CLIENT* c = nullptr;
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_CREATE, kReader, queue_, &c), TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_ADD_LISTEN_EVENT, c, kWatched, 0xFFFFFFFFu),
              TARN_S_OK);
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_SET_POOL_SIZE, c, 2u), TARN_E_NOT_PERMITTED)
        << "the filters' nodes are made";
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_MAP, c, kOut, out_bit_, 32u), TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_ATTACH, c), TARN_S_PENDING);
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_ADD_LISTEN_EVENT, c, kWatched + 1, 0xFFFFFFFFu),
              TARN_E_INVALID_FOR_STATE)
        << "filters only before the attach";
    ASSERT_EQ(wait_client(c), TARN_S_OK);
    auto [word, last] = status(c);
    EXPECT_EQ(last, TARN_S_OK);
    EXPECT_NE(word & TARN_PI_CLIENT_STATUS_ATTACHED, 0u);

    put_image(kOut, out_bit_, 0x600DF00Du);
    // Raised past the test's recorder, into the event handler itself.
    ASSERT_EQ(hand_on(master_, SVC_EVENTHANDLER_RAISE, kWatched + 1, 0u, 0u, 0u), TARN_S_OK);
    EXPECT_EQ(wait_client(c, 100), TARN_E_CALL_TIMEOUT) << "no filter matches";
    ASSERT_EQ(hand_on(master_, SVC_EVENTHANDLER_RAISE, kWatched, 0u, 0u, 0u), TARN_S_OK);
    ASSERT_EQ(wait_client(c), TARN_S_OK);
    EXPECT_NE(status(c).first & TARN_PI_CLIENT_STATUS_DELIVERED, 0u);
    std::uint32_t seen = 0;
    ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_GET_VARIABLE, c, kOut, out_bit_, 32u,
                           static_cast<void*>(&seen)),
              TARN_S_OK);
    EXPECT_EQ(seen, 0x600DF00Du);

    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_DETACH, c), TARN_S_PENDING);
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_DESTROY, c), TARN_E_INVALID_FOR_STATE);
    ASSERT_NO_FATAL_FAILURE(wait_detached(c));
    EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_DESTROY, c), TARN_S_OK);
}

// The image of a custom-mapped client holds both areas from its start; a plain one the inputs,
// then the outputs. A custom writer's update delivers the same bytes to both areas.
TEST_F(PiClients, ACustomImageSharesItsStartBetweenTheAreas)
{
    struct Case {
        std::uint32_t flags;
        std::uint32_t size;
    };
    for (const Case& k : {Case{kWriter | TARN_PI_CLIENT_FLAG_CUSTOM, 8}, Case{kWriter, 12}}) {
        SCOPED_TRACE(k.flags);
        TARN_PI_CLIENT* c = nullptr;
        ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_CREATE, k.flags, queue_, &c), TARN_S_OK);
        const bool custom = (k.flags & TARN_PI_CLIENT_FLAG_CUSTOM) != 0;
        if (custom) {
            EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_MAP, c, kIn, in_bit_, 32u),
                      TARN_E_INVALID_ARGUMENTS);
            ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_MAP_CUSTOM, c, kIn, in_bit_, 32u, 0u),
                      TARN_S_OK);
            ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_MAP_CUSTOM, c, kOut, out_bit_, 64u, 0u),
                      TARN_S_OK);
        } else {
            EXPECT_EQ(service_call(master_, SVC_PI_CLIENT_MAP_CUSTOM, c, kIn, in_bit_, 32u, 0u),
                      TARN_E_INVALID_ARGUMENTS);
            ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_MAP, c, kIn, in_bit_, 32u), TARN_S_OK);
            ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_MAP, c, kOut, out_bit_, 64u), TARN_S_OK);
        }
        std::uint32_t size = 0;
        ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_GET_DELIVERY_BUFFER_SIZE, c, &size),
                  TARN_S_OK);
        EXPECT_EQ(size, k.size);
        ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_ATTACH, c), TARN_S_OK);
        const std::uint32_t words[3] = {0xA1A2A3A4u, 0xB1B2B3B4u, 0xC1C2C3C4u};
        ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_SET_DELIVERY_BUFFER, c,
                               static_cast<const void*>(words), 12u),
                  TARN_S_OK);
        ASSERT_EQ(service_call(master_, SVC_PI_CLIENT_UPDATE, c), TARN_S_PENDING);
        ASSERT_EQ(wait_client(c), TARN_S_OK);
        EXPECT_EQ(image(kIn, in_bit_), words[0]);
        EXPECT_EQ(image(kOut, out_bit_), custom ? words[0] : words[1]);
        EXPECT_EQ(close(c, TARN_ENV_KIND_MASTER), TARN_S_OK);
    }
}

} // namespace
