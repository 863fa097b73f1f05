// The publishing hook as the process image serves it: a block's variables at their places, its
// writer and a reader of its bytes, the publisher's event for a variable that cannot be created,
// and the watch that posts a node whenever a request writes its bit.
//
// Task nodes are posted through SVC_TASK_POST_NODE, which the test serves itself and counts.
#include "process/image/pi.h"
#include "process/vars/pivars_test_support.h"
#include "runtime/pipublish/pipublish.h"
#include "runtime/tasks/tasks_services.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>

namespace {

constexpr std::uint32_t kIn = TARN_PI_AREA_INPUTS;
constexpr std::uint32_t kOut = TARN_PI_AREA_OUTPUTS;
constexpr std::uint32_t kEvent = 0x20440011u;
constexpr TARN_DATA_TYPE kUint = TARN_DATA_TYPE_UINT;
constexpr TARN_DATA_TYPE kUdint = TARN_DATA_TYPE_UDINT;

class Publishing : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(harness_.start(kPiModules, std::size(kPiModules)), TARN_S_OK);
        ASSERT_EQ(harness_.create_master(&master_), TARN_S_OK);
        ASSERT_EQ(harness_.open(master_), TARN_S_OK);
        ASSERT_EQ(env_implement(master_, SVC_TASK_POST_NODE, post_node, this), TARN_S_OK);
    }

    static TARN_RESULT post_node(TARN_ENV*, void* context, TARN_TASK_NODE* node)
    {
        ++static_cast<Publishing*>(context)->posts_[node];
        return TARN_S_OK;
    }

    TARN_PI_VARIABLE_INFO_EX info(const char* name)
    {
        TARN_PI_VARIABLE_INFO_EX record{};
        EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_VARIABLE_EX, name, &record), TARN_S_OK)
            << name;
        return record;
    }

    PiHarness harness_;
    TARN_ENV* master_ = nullptr;
    std::map<TARN_TASK_NODE*, int> posts_;
};

// The variables stand at their places in the block, each in the static part; what the writer
// writes, a reader of the block reads back.
TEST_F(Publishing, ABlocksVariablesStandAtTheirPlacesAndItsWriterWritesItsBytes)
{
    const TARN_PI_PUBLISHED_VARIABLE variables[] = {{"Pub.Word", kUint, 16, 0, kEvent},
                                                    {"Pub.Double", kUdint, 32, 16, kEvent}};
    std::uint32_t base = 0xFFFFFFFFu;
    TARN_PI_AREA_CLIENT* writer = nullptr;
    ASSERT_EQ(
        pipublish_block(master_, nullptr, kIn, 6, variables, std::size(variables), &base, &writer),
        TARN_S_OK);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(base % 8, 0u);
    const TARN_PI_VARIABLE_INFO_EX word = info("Pub.Word");
    EXPECT_EQ(word.bit_offset, base);
    EXPECT_EQ(word.bit_size, 16u);
    EXPECT_EQ(word.direction, TARN_PI_VARIABLE_INPUT);
    EXPECT_EQ(word.data_type, kUint);
    const TARN_PI_VARIABLE_INFO_EX twice = info("Pub.Double");
    EXPECT_EQ(twice.bit_offset, base + 16);
    EXPECT_EQ(twice.data_type, kUdint);
    std::uint8_t flag = 0;
    std::uint32_t id = 0;
    ASSERT_EQ(service_call(master_, SVC_PIVARS_FIND, "Pub.Word", &id), TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_PIVARS_GET_FLAG, id - TARN_PI_VARIABLE_ID_OFFSET, &flag),
              TARN_S_OK);
    EXPECT_EQ(flag, 1u) << "kept across configuration unloads";

    std::uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(pipublish_write(master_, writer, bytes), TARN_S_OK);
    TARN_PI_AREA_CLIENT* reader = nullptr;
    ASSERT_EQ(pipublish_reader(master_, nullptr, kIn, base, 6, &reader), TARN_S_OK);
    std::uint8_t read[6] = {};
    ASSERT_EQ(pipublish_read(master_, reader, read), TARN_S_OK);
    EXPECT_EQ(std::memcmp(read, bytes, sizeof(bytes)), 0);
    pipublish_close(master_, nullptr, reader);
    pipublish_close(master_, nullptr, writer);
    EXPECT_TRUE(harness_.events_with(kEvent).empty());
}

// A variable of the name that stands already with another size fails the block: the publisher's
// event names the reason (3, the size) with the variable's and the wanted size, and no writer is
// made. One that stands as published is taken as it is.
TEST_F(Publishing, AVariableThatCannotBeCreatedRaisesThePublishersEvent)
{
    ASSERT_EQ(
        service_call(master_, SVC_PIVARS_ADD_B, "Pub.Taken", std::uint8_t{1}, kUint, 16u, 8000u),
        TARN_S_OK);
    const TARN_PI_PUBLISHED_VARIABLE variables[] = {{"Pub.Taken", kUdint, 32, 0, kEvent}};
    std::uint32_t base = 0;
    TARN_PI_AREA_CLIENT* writer = nullptr;
    EXPECT_EQ(pipublish_block(master_, nullptr, kIn, 4, variables, 1, &base, &writer),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(writer, nullptr);
    const auto raised = harness_.events_with(kEvent);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].p1, 3u);
    EXPECT_EQ(raised[0].p2, 16u);
    EXPECT_EQ(raised[0].p3, 32u);
    EXPECT_EQ(info("Pub.Taken").bit_size, 16u) << "the variable stays as it was";

    harness_.clear_events();
    const TARN_PI_PUBLISHED_VARIABLE again[] = {{"Pub.Again", kUdint, 32, 0, kEvent}};
    ASSERT_EQ(pipublish_block(master_, nullptr, kIn, 4, again, 1, &base, nullptr), TARN_S_OK);
    const TARN_PI_PUBLISHED_VARIABLE same[] = {{"Pub.Again", kUdint, 32, base, kEvent}};
    std::uint32_t other = 0;
    EXPECT_EQ(pipublish_block(master_, nullptr, kIn, 4, same, 1, &other, nullptr),
              TARN_E_INVALID_ARGUMENTS)
        << "the second block would put it elsewhere";
    EXPECT_EQ(harness_.events_with(kEvent).size(), 1u);
}

// The watch posts its node for every request that writes its bit, and for no other write; once
// removed it posts no more.
TEST_F(Publishing, AWatchPostsItsNodeWhenARequestWritesItsBit)
{
    const TARN_PI_PUBLISHED_VARIABLE variables[] = {{"Pub.Control", kUdint, 32, 0, kEvent}};
    std::uint32_t base = 0;
    ASSERT_EQ(pipublish_block(master_, nullptr, kOut, 4, variables, 1, &base, nullptr), TARN_S_OK);
    TARN_TASK_NODE node{};
    TARN_PI_TRIGGER* watch = nullptr;
    ASSERT_EQ(pipublish_watch(master_, kOut, base + 7, &node, &watch), TARN_S_OK);
    const auto write = [&](std::uint32_t byte, std::uint8_t mask) {
        const std::uint8_t data = 0x80;
        TARN_ASYNC_REQUEST* slot = nullptr;
        return service_call(master_, SVC_PI_REQUEST_WRITE_CREATE_PRIO, kOut, 60u, 1u,
                            base / 8 + byte, static_cast<const void*>(&data),
                            static_cast<const void*>(&mask), static_cast<TARN_SYNC_QUEUE*>(nullptr),
                            &slot);
    };
    ASSERT_EQ(write(0, 0xFF), TARN_S_OK);
    EXPECT_EQ(posts_[&node], 1);
    ASSERT_EQ(write(1, 0xFF), TARN_S_OK);
    ASSERT_EQ(write(0, 0x7F), TARN_S_OK);
    EXPECT_EQ(posts_[&node], 1) << "neither writes the bit";
    pipublish_unwatch(master_, watch);
    ASSERT_EQ(write(0, 0xFF), TARN_S_OK);
    EXPECT_EQ(posts_[&node], 1);
}

} // namespace
