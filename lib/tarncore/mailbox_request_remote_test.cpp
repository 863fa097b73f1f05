// The request functions of remote clients, reached by a loopback client of the IO-device server
// of a master of the whole library: a mailbox request of the master, entered in the server's
// object table as a client's request would be, steered, started, waited for, read and destroyed
// by its object id, and the messages whose values are wrong, too long or name nothing.
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/registrar/registrar_services.h"
#include "lib/tarncore/remote_request_test_support.h"
#include "mailbox/request/mailbox_request.h"
#include "mailbox/request/mailbox_request_services.h"
#include "master/instance/master_services.h"
#include "runtime/iodev/iodev_services.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace remote_testing;
using Bytes = std::vector<std::uint8_t>;

class MailboxRequestRemote : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(remote_.start());
        // A request of the master's pool for a station the master does not know, made and
        // registered as a request-create function makes it, then entered in the object table.
        TARN_ENV* master = remote_.env;
        service_call(master, SVC_MASTER_LOCK);
        TARN_RESULT made = make_mailbox_request_pool(master);
        TARN_MAILBOX_REQUEST* request = nullptr;
        if (TARN_SUCCEEDED(made)) {
            made = service_call(master, SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS, std::uint16_t{1002},
                                std::uint32_t{3}, static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
        }
        if (TARN_SUCCEEDED(made)) {
            made = service_call(master, SVC_HANDLE_REGISTER, static_cast<void*>(request),
                                TARN_HANDLE_KIND_MAILBOX_REQUEST, static_cast<void*>(master), 0u,
                                &handle_);
        }
        service_call(master, SVC_MASTER_UNLOCK);
        ASSERT_EQ(made, TARN_S_OK);
        ASSERT_EQ(service_call(remote_.observed.sys.load(), SVC_IODEV_REGISTER_OBJECT,
                               reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle_)), &id_),
                  TARN_S_OK);
    }

    void TearDown() override { remote_.stop(); }

    Answer ask(std::uint32_t service, const std::vector<Bytes>& values)
    {
        return remote_testing::ask(remote_, service, values);
    }

    RemoteMaster remote_{"/tmp/tarn_mbxremote_" + std::to_string(::getpid())};
    TARN_HANDLE handle_ = 0;
    std::uint32_t id_ = 0;
};

TEST_F(MailboxRequestRemote, ARequestIsSteeredByItsObjectId)
{
    const Bytes id = u32(id_);
    struct Case {
        const char* what;
        std::uint32_t service;
        std::vector<Bytes> values;
        TARN_RESULT expected;
    };
    const Case before[] = {
        {"channel 64", SVC_MAILBOX_REQUEST_REMOTE_SET_CHANNEL.id, {id, {64}}, 0x8002},
        {"channel 5", SVC_MAILBOX_REQUEST_REMOTE_SET_CHANNEL.id, {id, {5}}, TARN_S_OK},
        {"priority 4", SVC_MAILBOX_REQUEST_REMOTE_SET_PRIORITY.id, {id, {4}}, 0x8002},
        {"a time-out of 100 ms",
         SVC_MAILBOX_REQUEST_REMOTE_SET_TIMEOUT.id,
         {id, u32(100)},
         TARN_S_OK},
        {"a time-out of two bytes",
         SVC_MAILBOX_REQUEST_REMOTE_SET_TIMEOUT.id,
         {id, {1, 0}},
         0x8002},
        {"abort before the start", SVC_MAILBOX_REQUEST_REMOTE_ABORT.id, {id}, 0x8620},
        {"a read longer than a reply",
         SVC_MAILBOX_REQUEST_REMOTE_READ.id,
         {id, u32(0x100000)},
         0x8027},
        {"a write without its last-chunk byte",
         SVC_MAILBOX_REQUEST_REMOTE_WRITE.id,
         {id, {1, 2}},
         0x8002},
        {"a write whose flag is two bytes",
         SVC_MAILBOX_REQUEST_REMOTE_WRITE.id,
         {id, {}, {1, 0}},
         0x8002},
        {"an id that names nothing",
         SVC_MAILBOX_REQUEST_REMOTE_GET_STATUS.id,
         {u32(id_ + 77)},
         0x8002},
    };
    for (const Case& c : before) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask(c.service, c.values).result, c.expected);
    }
    // A read before the start: the data area of the length asked for, nothing copied.
    const Answer read = ask(SVC_MAILBOX_REQUEST_REMOTE_READ.id, {id, u32(8)});
    EXPECT_EQ(read.result, 0x8620u);
    ASSERT_EQ(read.values.size(), 2u);
    EXPECT_EQ(read.values[0], Bytes(8, 0));
    EXPECT_EQ(u32_of(read.values[1]), 0u);
    // The SDO upload request of 0x1000 behind the header, as its create function writes it (under
    // the master's lock, which the handle's call takes after its pin, as the exports do).
    const std::uint8_t sdo[10] = {0x00, 0x20, 0x40, 0x00, 0x10, 0x00, 0, 0, 0, 0};
    const TARN_RESULT written = handle_call_pinned(
        library_root_env(), handle_, TARN_HANDLE_KIND_MAILBOX_REQUEST, [&](TARN_ENV* env, void* r) {
            auto* request = static_cast<TARN_MAILBOX_REQUEST*>(r);
            TARN_RESULT result = service_call(env, SVC_MAILBOX_REQUEST_SET_LENGTH, request, 16u);
            return TARN_SUCCEEDED(result)
                       ? service_call(env, SVC_MAILBOX_REQUEST_WRITE_BITS, request, 48u, 80u,
                                      static_cast<const void*>(sdo))
                       : result;
        });
    ASSERT_EQ(written, TARN_S_OK);
    // The start: nothing but the last chunk; the station is nobody's, so the request ends with
    // an error, which the status, the read and the abort then give.
    const Answer write = ask(SVC_MAILBOX_REQUEST_REMOTE_WRITE.id, {id, {}, {1}});
    EXPECT_EQ(write.result, TARN_S_PENDING);
    ASSERT_EQ(write.values.size(), 1u);
    EXPECT_EQ(u32_of(write.values[0]), 0u);
    EXPECT_EQ(ask(SVC_MAILBOX_REQUEST_REMOTE_WAIT.id, {id, u32(100)}).result, 0x8045u)
        << "no wait that sleeps in the server's thread";
    std::uint32_t flags = 0;
    std::uint32_t state = 0;
    for (int i = 0; i < 100 && (flags & TARN_MAILBOX_STATUS_FINISHED) == 0; ++i) {
        // One pass over the request's queue runs what it has: the server's thread never sleeps.
        ask(SVC_MAILBOX_REQUEST_REMOTE_WAIT.id, {id, u32(0)});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const Answer status = ask(SVC_MAILBOX_REQUEST_REMOTE_GET_STATUS.id, {id});
        ASSERT_EQ(status.result, TARN_S_OK);
        ASSERT_EQ(status.values.size(), 2u);
        flags = u32_of(status.values[0]);
        state = u32_of(status.values[1]);
    }
    ASSERT_NE(flags & TARN_MAILBOX_STATUS_FINISHED, 0u);
    EXPECT_TRUE(TARN_FAILED(state)) << std::hex << state;
    EXPECT_EQ(ask(SVC_MAILBOX_REQUEST_REMOTE_READ.id, {id, u32(8)}).result, state);
    EXPECT_EQ(ask(SVC_MAILBOX_REQUEST_REMOTE_ABORT.id, {id}).result, 0x8623u);
    EXPECT_EQ(ask(SVC_MAILBOX_REQUEST_REMOTE_DESTROY.id, {id}).result, TARN_S_OK);
    EXPECT_NE(ask(SVC_MAILBOX_REQUEST_REMOTE_GET_STATUS.id, {id}).result, TARN_S_OK)
        << "the id went with the request";
}

} // namespace
