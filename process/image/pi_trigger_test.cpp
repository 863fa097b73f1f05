// Triggers and the owner search through the module's services: where a trigger sits as the
// writers of its bit come and go, when it fires (its owner's copy in, a lower-priority copy in or
// write request that its owner overrides, a write request on a bit that no writer maps), its
// pending flag, removal by trigger and by key, and which writer the owner search names.
//
// The exchange calls SVC_PI_READ_ATTACHED for every cyclic frame; the tests call it the same way.
// Task nodes are posted through SVC_TASK_POST_NODE, which the test serves itself and counts.
#include "process/image/pi.h"
#include "process/image/pi_image.h"
#include "process/vars/pivars_test_support.h"
#include "runtime/tasks/taskqueue.h"
#include "runtime/tasks/tasks_services.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kIn = TARN_PI_AREA_INPUTS;
constexpr std::uint32_t kOut = TARN_PI_AREA_OUTPUTS;
constexpr std::uint32_t kWriter = TARN_PI_CLIENT_WRITER;

class TriggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(harness_.start(kPiModules, std::size(kPiModules)), TARN_S_OK);
        ASSERT_EQ(harness_.create_master(&master_), TARN_S_OK);
        ASSERT_EQ(harness_.open(master_), TARN_S_OK);
        ASSERT_EQ(env_implement(master_, SVC_TASK_POST_NODE, post_node, this), TARN_S_OK);
        // Two adjacent blocks of 4 bytes in each area: 0-3 and 4-7.
        for (std::uint32_t area : {kIn, kOut}) {
            for (std::uint32_t expected : {0u, 4u}) {
                std::uint32_t offset = 0xFFFFFFFFu;
                ASSERT_EQ(service_call(master_, SVC_PI_BLOCK_ALLOC, area, 0u, 4u, &offset,
                                       static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                       static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                          TARN_S_OK);
                ASSERT_EQ(offset, expected);
            }
        }
    }

    static TARN_RESULT post_node(TARN_ENV*, void* context, TARN_TASK_NODE* node)
    {
        auto* self = static_cast<TriggerTest*>(context);
        if (node == self->refused_) {
            return TARN_E_FRAME_QUEUE_FULL;
        }
        ++self->posts_[node];
        return TARN_S_OK;
    }

    int posts(TARN_TASK_NODE& node) { return posts_[&node]; }

    TARN_PI_TRIGGER* trigger(std::uint32_t area, std::uint32_t bit, TARN_TASK_NODE& node,
                             std::uint32_t* pending = nullptr, std::uintptr_t key = 0)
    {
        TARN_PI_TRIGGER* t = nullptr;
        EXPECT_EQ(
            service_call(master_, SVC_PI_TRIGGER_CREATE_EX, key, area, bit, &node, pending, &t),
            TARN_S_OK);
        return t;
    }

    TARN_PI_AREA_CLIENT* writer(std::uint32_t area, std::uint32_t priority, std::uint32_t bit,
                                std::uint32_t count, const char* name = nullptr)
    {
        TARN_PI_AREA_CLIENT* c = nullptr;
        EXPECT_EQ(
            service_call(master_, SVC_PI_AREA_CLIENT_CREATE_PRIO, &c, kWriter | area, priority),
            TARN_S_OK);
        EXPECT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_MAP, c, bit, count,
                               static_cast<TARN_SYNC_QUEUE*>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                  TARN_S_OK);
        if (name != nullptr) {
            EXPECT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_SET_NAME, c, name), TARN_S_OK);
        }
        return c;
    }

    TARN_RESULT copy_in(TARN_PI_AREA_CLIENT* c)
    {
        std::uint8_t buffer[16] = {};
        return service_call(master_, SVC_PI_READ_ATTACHED, c, static_cast<void*>(buffer));
    }

    void destroy(TARN_PI_AREA_CLIENT* c)
    {
        EXPECT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_DESTROY, c,
                               static_cast<TARN_SYNC_QUEUE*>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                  TARN_S_OK);
    }

    // A write request of one byte under the mask; its result.
    TARN_RESULT write_request(std::uint32_t area, std::uint32_t byte, std::uint8_t mask = 0xFF,
                              std::uint32_t priority = 60)
    {
        const std::uint8_t data = 0x5A;
        TARN_ASYNC_REQUEST* slot = nullptr;
        return service_call(master_, SVC_PI_REQUEST_WRITE_CREATE_PRIO, area, priority, 1u, byte,
                            static_cast<const void*>(&data), static_cast<const void*>(&mask),
                            static_cast<TARN_SYNC_QUEUE*>(nullptr), &slot);
    }

    TARN_RESULT destroy_trigger(TARN_PI_TRIGGER* t)
    {
        return service_call(master_, SVC_PI_TRIGGER_DESTROY, t,
                            static_cast<TARN_SYNC_QUEUE*>(nullptr),
                            static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    TARN_RESULT destroy_key(std::uintptr_t key)
    {
        return service_call(master_, SVC_PI_TRIGGER_DESTROY_EX, key,
                            static_cast<TARN_SYNC_QUEUE*>(nullptr),
                            static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }

    PiHarness harness_;
    TARN_ENV* master_ = nullptr;
    std::map<const TARN_TASK_NODE*, int> posts_;
    const TARN_TASK_NODE* refused_ = nullptr;
};

TEST_F(TriggerTest, AnUnmappedBitFiresThroughWriteRequestsUntilAWriterTakesIt)
{
    TARN_TASK_NODE node{};
    std::uint32_t pending = 0;
    trigger(kIn, 10, node, &pending); // byte 1, bit 2
    TARN_PI_AREA_CLIENT* other = writer(kIn, 70, 0, 8);
    ASSERT_EQ(copy_in(other), TARN_S_OK);
    EXPECT_EQ(posts(node), 0) << "a writer of another byte does not own it";

    // Write requests: only those whose run holds the bit, once until the flag is cleared.
    struct Step {
        std::uint32_t byte;
        std::uint8_t mask;
        bool clear_first;
        int posts_after;
    };
    const Step steps[] = {
        {1, 0xFF, false, 1}, {1, 0xFF, false, 1}, // pending: passed over
        {0, 0xFF, true, 1},                       // another byte
        {1, 0xFB, false, 1},                      // the bit masked out
        {1, 0x04, false, 2},
    };
    for (const Step& s : steps) {
        if (s.clear_first) {
            pending = 0;
        }
        ASSERT_EQ(write_request(kIn, s.byte, s.mask), TARN_S_OK);
        EXPECT_EQ(posts(node), s.posts_after) << s.byte << " mask " << int{s.mask};
    }
    EXPECT_EQ(pending, 1u);

    // A writer maps the bit: it owns the trigger and fires it on its every copy in.
    pending = 0;
    TARN_PI_AREA_CLIENT* owner = writer(kIn, 70, 8, 8);
    ASSERT_EQ(copy_in(owner), TARN_S_OK);
    ASSERT_EQ(copy_in(owner), TARN_S_OK);
    EXPECT_EQ(posts(node), 3) << "once until its flag is cleared";
    pending = 0;
    ASSERT_EQ(copy_in(owner), TARN_S_OK);
    EXPECT_EQ(posts(node), 4);
    // A lower-priority request on the bit keeps the owner's value and fires the owner's trigger.
    pending = 0;
    ASSERT_EQ(write_request(kIn, 1, 0xFF, 60), TARN_S_OK);
    EXPECT_EQ(posts(node), 5);

    // Without its writer the trigger is unattached again.
    destroy(owner);
    pending = 0;
    ASSERT_EQ(copy_in(other), TARN_S_OK);
    EXPECT_EQ(posts(node), 5);
    ASSERT_EQ(write_request(kIn, 1), TARN_S_OK);
    EXPECT_EQ(posts(node), 6);
    destroy(other);
}

TEST_F(TriggerTest, TheHighestActiveWriterOwnsTheBitAndFiresWhenItOverridesACopy)
{
    TARN_TASK_NODE node{};
    trigger(kOut, 33, node); // byte 4, bit 1: no pending flag, fires every time
    TARN_PI_AREA_CLIENT* low = writer(kOut, 70, 32, 8);
    TARN_PI_AREA_CLIENT* high = writer(kOut, 80, 33, 1);
    TARN_PI_AREA_CLIENT* unrelated = writer(kOut, 90, 40, 8);

    ASSERT_EQ(copy_in(high), TARN_S_OK);
    EXPECT_EQ(posts(node), 1);
    ASSERT_EQ(copy_in(low), TARN_S_OK);
    EXPECT_EQ(posts(node), 2) << "the owner keeps its bit against the lower writer";
    ASSERT_EQ(copy_in(unrelated), TARN_S_OK);
    EXPECT_EQ(posts(node), 2);

    // A passive writer owns no triggers: the lower writer takes it and fires it itself.
    ASSERT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_SET_PASSIVE, high, 1u), TARN_S_OK);
    ASSERT_EQ(copy_in(high), TARN_S_OK);
    EXPECT_EQ(posts(node), 2);
    ASSERT_EQ(copy_in(low), TARN_S_OK);
    EXPECT_EQ(posts(node), 3);
    ASSERT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_SET_PASSIVE, high, 0u), TARN_S_OK);
    ASSERT_EQ(copy_in(high), TARN_S_OK);
    EXPECT_EQ(posts(node), 4);
    destroy(unrelated);
    destroy(high);
    destroy(low);
}

// A put copies only its value's bytes, but fires what the whole copy fires: the writer's own
// triggers wherever their bits lie, and a higher writer's on the bits it keeps anywhere in the
// writer's records.
TEST_F(TriggerTest, APutFiresTheTriggersOfTheWholeCopy)
{
    TARN_TASK_NODE own{};
    TARN_TASK_NODE kept{};
    trigger(kIn, 24, own);  // byte 3: the low writer's
    trigger(kIn, 9, kept);  // byte 1: the high writer keeps it
    TARN_PI_AREA_CLIENT* low = writer(kIn, 70, 0, 32);
    TARN_PI_AREA_CLIENT* high = writer(kIn, 80, 8, 8);
    std::uint8_t buffer[4] = {};
    const std::uint8_t value = 0x5A;
    ASSERT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_PUT_BITS, low, 0u, 8u,
                           static_cast<const void*>(&value), static_cast<void*>(buffer)),
              TARN_S_OK);
    EXPECT_EQ(posts(own), 1);
    EXPECT_EQ(posts(kept), 1);
    ASSERT_EQ(copy_in(low), TARN_S_OK);
    EXPECT_EQ(posts(own), 2);
    EXPECT_EQ(posts(kept), 2);
    // A failing post ends the put with its error, as it ends the copy.
    refused_ = &own;
    EXPECT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_PUT_BITS, low, 16u, 8u,
                           static_cast<const void*>(&value), static_cast<void*>(buffer)),
              TARN_E_FRAME_QUEUE_FULL);
    refused_ = nullptr;
    destroy(high);
    destroy(low);
}

TEST_F(TriggerTest, AFailingPostEndsTheCopyAndLeavesTheTriggerArmed)
{
    TARN_TASK_NODE node{};
    std::uint32_t pending = 0;
    trigger(kIn, 0, node, &pending);
    TARN_PI_AREA_CLIENT* owner = writer(kIn, 70, 0, 8);
    refused_ = &node;
    EXPECT_EQ(copy_in(owner), TARN_E_FRAME_QUEUE_FULL);
    EXPECT_EQ(pending, 0u) << "a trigger whose post failed may fire again";
    refused_ = nullptr;
    EXPECT_EQ(copy_in(owner), TARN_S_OK);
    EXPECT_EQ(posts(node), 1);
    destroy(owner);
}

TEST_F(TriggerTest, TriggersAreRemovedOneByOneOrByKeyInBothAreas)
{
    TARN_TASK_NODE keyed_in{};
    TARN_TASK_NODE keyed_out{};
    TARN_TASK_NODE other_key{};
    TARN_TASK_NODE single{};
    trigger(kIn, 8, keyed_in, nullptr, 5);
    trigger(kOut, 8, keyed_out, nullptr, 5);
    trigger(kIn, 9, other_key, nullptr, 6);
    TARN_PI_TRIGGER* one = trigger(kIn, 10, single);
    TARN_PI_AREA_CLIENT* owner = writer(kIn, 70, 8, 4); // owns the three inputs triggers

    EXPECT_EQ(destroy_key(0), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(destroy_key(5), TARN_S_OK);
    EXPECT_EQ(destroy_trigger(one), TARN_S_OK);
    EXPECT_EQ(destroy_trigger(one), TARN_E_INVALID_ARGUMENTS) << "removed already";
    EXPECT_EQ(destroy_trigger(nullptr), TARN_E_INVALID_ARGUMENTS);

    ASSERT_EQ(copy_in(owner), TARN_S_OK);
    ASSERT_EQ(write_request(kOut, 1), TARN_S_OK);
    EXPECT_EQ(posts(keyed_in), 0);
    EXPECT_EQ(posts(keyed_out), 0);
    EXPECT_EQ(posts(single), 0);
    EXPECT_EQ(posts(other_key), 1);
    destroy(owner); // the remaining trigger goes back to the area and is freed with the master
}

TEST_F(TriggerTest, CreationChecksItsArguments)
{
    TARN_TASK_NODE node{};
    TARN_PI_TRIGGER* t = nullptr;
    struct Case {
        std::uint32_t flags;
        TARN_TASK_NODE* node;
        TARN_PI_TRIGGER** out;
        TARN_RESULT result;
    };
    const Case cases[] = {
        {kIn, &node, nullptr, TARN_E_INVALID_POINTER},
        {kIn, nullptr, &t, TARN_E_INVALID_POINTER},
        {0, &node, &t, TARN_E_INVALID_ARGUMENTS},
        {kIn | kOut, &node, &t, TARN_E_INVALID_ARGUMENTS},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(service_call(master_, SVC_PI_TRIGGER_CREATE, c.flags, 0u, c.node, c.out),
                  c.result)
            << c.flags;
    }
    EXPECT_EQ(t, nullptr);
    ASSERT_EQ(service_call(master_, SVC_PI_TRIGGER_CREATE, kOut, 3u, &node, &t), TARN_S_OK);
    EXPECT_EQ(destroy_trigger(t), TARN_S_OK);
}

// Owner search: writers of priority 70 only; a record's mapped bits are its lowest set mask bit
// and those above it, all of a whole-byte record's bytes, and the whole-byte records that follow
// without a gap.
TEST_F(TriggerTest, TheOwnerSearchNamesTheFirstWriterOfPriority70InTheRange)
{
    TARN_PI_AREA_CLIENT* alpha = writer(kIn, 70, 4, 8, "Alpha"); // 0xF0 at 0, 0x0F at 1
    TARN_PI_AREA_CLIENT* beta = writer(kIn, 70, 16, 32, "Beta"); // bytes 2-5, two blocks
    TARN_PI_AREA_CLIENT* gamma = writer(kIn, 80, 0, 4, "Gamma"); // another priority
    TARN_PI_AREA_CLIENT* unnamed = writer(kIn, 70, 56, 8);       // byte 7
    struct Case {
        std::uint32_t offset;
        std::uint32_t count;
        TARN_RESULT result;
        const char* name;
        std::uint32_t start;
        std::uint32_t bits;
    };
    const Case cases[] = {
        {0, 64, TARN_S_OK, "Alpha", 4, 4},
        {12, 20, TARN_S_OK, "Beta", 16, 16},
        {20, 4, TARN_S_OK, "Beta", 20, 4},
        {24, 100, TARN_S_OK, "Beta", 24, 24}, // inside a whole-byte record, across the block end
        {0, 3, TARN_E_REGION_OUTSIDE_PI, nullptr, 0, 0},
        {48, 8, TARN_E_REGION_OUTSIDE_PI, nullptr, 0, 0},
        {50, 20, TARN_S_OK, "", 56, 8},
    };
    for (const Case& c : cases) {
        char name[16];
        std::memset(name, 0x55, sizeof(name));
        std::uint32_t start = 0;
        std::uint32_t bits = 0;
        ASSERT_EQ(service_call(master_, SVC_PI_FIND_OWNER_NAME, kIn, c.offset, c.count,
                               std::uint32_t{sizeof(name)}, name, &start, &bits),
                  c.result)
            << c.offset << "+" << c.count;
        if (c.name != nullptr) {
            EXPECT_STREQ(name, c.name) << c.offset;
            EXPECT_EQ(start, c.start) << c.offset;
            EXPECT_EQ(bits, c.bits) << c.offset;
        }
    }

    // The name is cut for every buffer size, 0 included, and nothing is written past it.
    for (std::uint32_t size = 0; size <= 7; ++size) {
        char name[8];
        std::memset(name, 0x55, sizeof(name));
        std::uint32_t start = 0;
        std::uint32_t bits = 0;
        ASSERT_EQ(service_call(master_, SVC_PI_FIND_OWNER_NAME, kIn, 0u, 8u, size,
                               size == 0 ? nullptr : name, &start, &bits),
                  TARN_S_OK);
        const std::string expected = std::string("Alpha").substr(0, size == 0 ? 0 : size - 1);
        for (std::uint32_t i = 0; i < sizeof(name); ++i) {
            const char want = i < expected.size() ? expected[i] : (i < size ? '\0' : '\x55');
            EXPECT_EQ(name[i], want) << "size " << size << " byte " << i;
        }
    }

    char name[8] = {};
    std::uint32_t start = 0;
    std::uint32_t bits = 0;
    EXPECT_EQ(service_call(master_, SVC_PI_FIND_OWNER_NAME, kIn, 0u, 0u, 8u, name, &start, &bits),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_call(master_, SVC_PI_FIND_OWNER_NAME, 0u, 0u, 8u, 8u, name, &start, &bits),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_call(master_, SVC_PI_FIND_OWNER_NAME, kIn, 0u, 8u, 8u,
                           static_cast<char*>(nullptr), &start, &bits),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(service_call(master_, SVC_PI_FIND_OWNER_NAME, kIn, 0u, 8u, 8u, name,
                           static_cast<std::uint32_t*>(nullptr), &bits),
              TARN_E_INVALID_POINTER);
    for (TARN_PI_AREA_CLIENT* c : {alpha, beta, gamma, unnamed}) {
        destroy(c);
    }
}

} // namespace
