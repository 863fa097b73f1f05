// The connection's request handlers, reached by a loopback client of the IO-device server of a
// master of the whole library: the version and the master's object id, the folder names, the
// about document and the CRC with their buffers, attach and detach on a remote sync queue (the
// queue's remote wait reports the master once the change has settled), the external cycle time,
// the incoming frames, the adapter list, and requests whose values are wrong.
#include "core/stream/stream_wire_test_support.h"
#include "lib/tarncore/remote_request_test_support.h"
#include "master/connection/connection_services.h"
#include "master/lock/master_lock.h"
#include "master/status/masterstatus_services.h"
#include "runtime/iodev/iodev_message.h"
#include "tests/master_test_support.h"
#include "transport/router/router_services.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace remote_testing;

// A reply read with the library's own checks, stricter than ask(): a message of the wrong
// length or a value that does not read is no answer.
std::optional<Answer> read_answer(const std::vector<std::uint8_t>& payload)
{
    TARN_IODEV_MESSAGE_VIEW view{};
    if (iodev_message_parse(payload.data(), payload.size(), &view) != TARN_S_OK ||
        view.length != payload.size()) {
        return std::nullopt;
    }
    Answer answer;
    answer.result = view.word;
    for (std::uint32_t i = 0; i < view.count; ++i) {
        const std::uint8_t* bytes = nullptr;
        std::uint32_t size = 0;
        if (iodev_message_value(&view, i, &bytes, &size) != TARN_S_OK) {
            return std::nullopt;
        }
        answer.values.emplace_back(bytes, bytes + size);
    }
    return answer;
}

std::vector<std::uint8_t> text(const std::string& value)
{
    return {value.begin(), value.end()};
}

std::vector<std::uint8_t> utf16(const std::string& value)
{
    std::vector<std::uint8_t> out;
    for (char c : value) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

class ConnectionRemote : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(remote_.start("ShareName=remote-share\n"));
        tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, segments_);
    }
    void TearDown() override
    {
        remote_.stop();
        fs::remove_all(segments_);
    }

    Answer ask(std::uint32_t service, const std::vector<std::vector<std::uint8_t>>& values)
    {
        const auto payload = remote_.call_raw(message(service, values));
        EXPECT_TRUE(payload.has_value()) << "no reply to 0x" << std::hex << service;
        if (!payload.has_value()) {
            return Answer{0xFFFFFFFFu, {}};
        }
        const auto answer = read_answer(*payload);
        EXPECT_TRUE(answer.has_value())
            << "a reply that does not read, to 0x" << std::hex << service;
        return answer.value_or(Answer{0xFFFFFFFFu, {}});
    }

    std::uint32_t channels()
    {
        std::uint32_t count = 0;
        const TarnMasterLockGuard lock(remote_.env);
        EXPECT_EQ(service_call(remote_.env, SVC_ROUTER_GET_CHANNEL_COUNT, &count), TARN_S_OK);
        return count;
    }

    // Runs the remote queue until it reports the master, whose object id is given.
    bool settles(std::uint32_t queue, std::uint32_t master)
    {
        for (int i = 0; i < 200; ++i) {
            const auto reply = remote_.call(SVC_SYNCQUEUE_REMOTE_WAIT.id, {queue, 100u});
            if (!reply.has_value()) {
                return false;
            }
            if (reply->values.size() == 1 && reply->values[0] == master) {
                return true;
            }
        }
        return false;
    }

    RemoteMaster remote_{"/tmp/tarn_connremote_" + std::to_string(::getpid())};
    fs::path segments_ =
        fs::path(::testing::TempDir()) / ("tarn_connremote_segments_" + std::to_string(::getpid()));
};

TEST_F(ConnectionRemote, VersionObjectIdAndFolderNames)
{
    const Answer version = ask(SVC_MASTER_IODEV_GET_VERSION.id, {});
    EXPECT_EQ(version.result, TARN_S_OK);
    ASSERT_EQ(version.values.size(), 2u);
    EXPECT_EQ(u32_of(version.values[0]), 0x20005u);
    EXPECT_EQ(u32_of(version.values[1]), 0x60420000u);

    const Answer first = ask(SVC_MASTER_IODEV_GET_OBJECT_ID.id, {});
    const Answer again = ask(SVC_MASTER_IODEV_GET_OBJECT_ID.id, {});
    ASSERT_EQ(first.values.size(), 1u);
    ASSERT_EQ(again.values.size(), 1u);
    EXPECT_EQ(first.result, TARN_S_OK);
    // The master keeps its id; a queue made afterwards has one of its own.
    EXPECT_EQ(u32_of(again.values[0]), u32_of(first.values[0]));
    const auto queue = remote_.create(SVC_SYNCQUEUE_REMOTE_CREATE.id, 8);
    ASSERT_TRUE(queue.has_value());
    EXPECT_NE(*queue, u32_of(first.values[0]));

    // The folder name ("/tmp/tarn_connremote_<pid>") cut to four bytes, and the share name whole.
    const std::string folder = "/tmp/tarn_connremote_" + std::to_string(::getpid());
    const Answer cut = ask(SVC_MASTER_IODEV_GET_FOLDER_NAME.id, {u16(4)});
    EXPECT_EQ(cut.result, TARN_E_BUFFER_LIMIT);
    ASSERT_EQ(cut.values.size(), 2u);
    EXPECT_EQ(cut.values[0], (std::vector<std::uint8_t>{'/', 't', 'm', 0}));
    EXPECT_EQ(u32_of(cut.values[1]), folder.size() + 1);
    const Answer share = ask(SVC_MASTER_IODEV_GET_FOLDER_SHARE_NAME.id, {u16(64)});
    EXPECT_EQ(share.result, TARN_S_OK);
    ASSERT_EQ(share.values.size(), 2u);
    ASSERT_EQ(share.values[0].size(), 64u);
    EXPECT_STREQ(reinterpret_cast<const char*>(share.values[0].data()), "remote-share");
    EXPECT_EQ(u32_of(share.values[1]), 13u);
    // Length 0 asks for the length.
    const Answer needed = ask(SVC_MASTER_IODEV_GET_FOLDER_SHARE_NAME.id, {u16(0)});
    EXPECT_EQ(needed.result, TARN_E_BUFFER_LIMIT);
    ASSERT_EQ(needed.values.size(), 2u);
    EXPECT_TRUE(needed.values[0].empty());
    EXPECT_EQ(u32_of(needed.values[1]), 13u);
}

TEST_F(ConnectionRemote, AboutCrcAdaptersAndTheServicesWithoutValues)
{
    const Answer about = ask(SVC_MASTER_IODEV_ABOUT.id, {u32(2048)});
    EXPECT_EQ(about.result, TARN_S_OK);
    ASSERT_EQ(about.values.size(), 2u);
    ASSERT_EQ(about.values[0].size(), 2048u);
    const std::string document(reinterpret_cast<const char*>(about.values[0].data()));
    EXPECT_EQ(document.rfind("<root><about>", 0), 0u);
    EXPECT_EQ(u32_of(about.values[1]), document.size());
    EXPECT_EQ(ask(SVC_MASTER_IODEV_ABOUT.id, {u32(100)}).result, TARN_E_ENCODE);
    // No ENI declared a CRC.
    EXPECT_EQ(ask(SVC_MASTER_IODEV_GET_CRC.id, {u32(64)}).result, TARN_E_BAD_OBJECT);

    const Answer adapters = ask(SVC_MASTER_IODEV_GET_ADAPTERS.id, {u32(4096)});
    EXPECT_EQ(adapters.result, TARN_S_OK);
    ASSERT_EQ(adapters.values.size(), 2u);
    std::uint16_t count = 0;
    const char16_t* const* names = nullptr;
    ASSERT_EQ(TarnGetAdapterList(0, &count, &names), TARN_S_OK);
    EXPECT_EQ(u32_of(adapters.values[1]), count);
    const Answer wide = ask(SVC_MASTER_IODEV_GET_ADAPTERS_W.id, {u32(2048)});
    EXPECT_EQ(wide.result, TARN_S_OK);
    ASSERT_EQ(wide.values.size(), 2u);
    EXPECT_EQ(wide.values[0].size(), 4096u);
    EXPECT_EQ(u32_of(wide.values[1]), count);

    EXPECT_EQ(ask(SVC_MASTER_IODEV_PROCESS_INCOMING.id, {}).result, TARN_S_OK);
    // Without a configuration there is no base cycle time: any time but 0 goes, and all ones
    // (which asks for the base cycle time) is refused.
    std::vector<std::uint8_t> time(8, 0);
    time[1] = 0x10;
    EXPECT_EQ(ask(SVC_MASTER_IODEV_SET_EXTERNAL_CYCLE_TIME.id, {time}).result, TARN_S_OK);
    EXPECT_EQ(ask(SVC_MASTER_IODEV_SET_EXTERNAL_CYCLE_TIME.id, {std::vector<std::uint8_t>(8, 0xFF)})
                  .result,
              TARN_E_INVALID_TIME);
    // A reply larger than one record is refused, and nothing is sent but the error.
    EXPECT_EQ(ask(SVC_MASTER_IODEV_ABOUT.id, {u32(9000)}).result, TARN_E_BUFFER_LIMIT);
}

// Attach and detach on a remote queue, in both name forms; an id that names no queue of this
// master, and values that are no name, are refused without a change.
TEST_F(ConnectionRemote, AttachAndDetachOnARemoteQueue)
{
    const auto queue = remote_.create(SVC_SYNCQUEUE_REMOTE_CREATE.id, 64);
    ASSERT_TRUE(queue.has_value());
    const std::uint32_t master = u32_of(ask(SVC_MASTER_IODEV_GET_OBJECT_ID.id, {}).values.at(0));
    const std::string adapter = "sim:" + (segments_ / "basic.xml").string();

    EXPECT_EQ(ask(SVC_MASTER_IODEV_ATTACH.id, {text(adapter), u32(*queue + 1000)}).result,
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(ask(SVC_MASTER_IODEV_ATTACH.id, {text(adapter), u32(master)}).result,
              TARN_E_BAD_OBJECT);
    EXPECT_EQ(ask(SVC_MASTER_IODEV_ATTACH.id, {{}, u32(*queue)}).result, TARN_E_INVALID_POINTER);
    std::vector<std::uint8_t> odd = utf16(adapter);
    odd.pop_back();
    EXPECT_EQ(ask(SVC_MASTER_IODEV_ATTACH_W.id, {odd, u32(*queue)}).result,
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(channels(), 0u);

    ASSERT_EQ(ask(SVC_MASTER_IODEV_ATTACH.id, {text(adapter), u32(*queue)}).result, TARN_S_PENDING);
    ASSERT_TRUE(settles(*queue, master));
    EXPECT_EQ(channels(), 1u);
    ASSERT_EQ(ask(SVC_MASTER_IODEV_DETACH_W.id, {utf16(adapter), u32(*queue)}).result,
              TARN_S_PENDING);
    ASSERT_TRUE(settles(*queue, master));
    EXPECT_EQ(channels(), 0u);
    ASSERT_EQ(ask(SVC_MASTER_IODEV_ATTACH_W.id, {utf16(adapter), u32(*queue)}).result,
              TARN_S_PENDING);
    ASSERT_TRUE(settles(*queue, master));
    EXPECT_EQ(channels(), 1u);
    ASSERT_EQ(ask(SVC_MASTER_IODEV_DETACH.id, {text(adapter), u32(*queue)}).result, TARN_S_PENDING);
    ASSERT_TRUE(settles(*queue, master));
    EXPECT_EQ(channels(), 0u);
}

// A remote client reads the master's status as the export does: the word and the stored result,
// which the read clears.
TEST_F(ConnectionRemote, TheMasterStatusIsServedToRemoteClients)
{
    std::uint32_t word = 0;
    TARN_RESULT stored = 0;
    ASSERT_EQ(TarnMasterGetStatus(remote_.master, &word, &stored), TARN_S_OK);
    const Answer answer = ask(SVC_MASTERSTATUS_GET_REQUEST.id, {});
    EXPECT_EQ(answer.result, TARN_S_OK);
    ASSERT_EQ(answer.values.size(), 2u);
    EXPECT_EQ(u32_of(answer.values[0]), word);
    EXPECT_EQ(u32_of(answer.values[1]), TARN_S_OK);
    EXPECT_NE(word & 0x2u, 0u) << "the master has started";
}

} // namespace
