// Mailbox requests, the application's request and channel functions, the mailbox init commands and
// the mailbox bridge on a master of the whole library whose one channel is a simulated segment.
// The slaves are brought to PRE-OP with bare datagrams and the transition module's events are
// raised by the test; the protocol engine is the tests' own (one packet each way).
#include "core/handles/handles_services.h"
#include "core/registrar/registrar_services.h"
#include "lib/tarncore/mailbox_test_support.h"
#include "mailbox/bridge/mailbox_bridge_services.h"
#include "mailbox/initcmds/mailbox_initcmds_services.h"
#include "mailbox/request/mailbox_request.h"
#include "mailbox/request/mailbox_request_services.h"
#include "master/xml/xml_services.h"
#include "protocols/coe/coe_object.h"
#include "runtime/asyncreq/asyncreq.h"
#include "runtime/pool/pool.h"
#include "tarn/tarn_coe.h"
#include "tarn/tarn_coe_od.h"
#include "tarn/tarn_cyclic.h"
#include "tarn/tarn_mailbox.h"
#include "tarn/tarn_sync.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using mailbox_test::Bytes;
using mailbox_test::SlaveMailbox;

// Protocol number of CoE as the mailbox header carries it in the low four bits of its last byte,
// and the number under which the channel tests swap the protocol's operations.
constexpr std::uint8_t kCoe = 3;
// 1002 is 0x03EA, so the two station bytes of a mailbox header read EA 03, low byte first.
constexpr std::uint16_t kStation = 1002;
// The drive, second on the segment, with mailboxes of 512 bytes.
constexpr SlaveMailbox kDrive = {1, kStation, 0x1000, 512, 0x1200, 512};

using mailbox_test::sdo_upload;

// The faults are spliced as raw XML into the Faults element; an empty string gives a segment
// without faults. The drive's mailbox addresses and sizes repeat those of kDrive and have to
// change together with it. Object 0x2000 is 250 bytes long so that its upload gives an answer far
// larger than the 10 bytes of an expedited one.
std::string segment(const std::string& faults)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<Segment Name="requests">
  <Slave Name="coupler" Esi="tarn-couplers.xml" Device="TN-EC1100" Serial="1001"/>
  <Slave Name="drive" Esi="tarn-servo.xml" Device="TN-SD5001" Serial="5001">
    <Mailbox Out="512" In="512" OutStart="0x1000" InStart="0x1200"/>
    <Object Index="0x2000" Type="OCTET_STRING" Bytes="250"/>
  </Slave>
  <Faults>)" +
           faults +
           R"(</Faults>
</Segment>
)";
}

// The init commands land inside CoE/InitCmds of the drive, the very path claim_coe_command
// compares with. Without an argument the element stays empty and the drive has no commands.
std::string eni(const std::string& initcmds = "")
{
    return mailbox_test::coupler_and_drive_eni("Requests", kDrive, "<PollTime>5</PollTime>",
                                               "<Protocol>CoE</Protocol>\n        <CoE><InitCmds>" +
                                                   initcmds + "</InitCmds></CoE>");
}

class MailboxRequests : public mailbox_test::MailboxSegment {
protected:
    std::string description() override { return segment(faults_); }
    std::string master_section() override { return section_; }

    // The configuration has to be loaded before the drive is moved, and the announcement comes
    // last because the bare datagrams of bring_to change the slave without raising the transition
    // event. A failed ASSERT leaves only this function, not the calling test, which then runs on
    // and fails at its own checks.
    void go_preop(const std::string& document = eni())
    {
        ASSERT_EQ(load_eni(document), TARN_S_OK);
        ASSERT_EQ(bring_to(kDrive, 2), TARN_S_OK);
        announce(kStation, 1, 2);
    }

    TARN_ENV* master() { return master_.master_env(); }

    // Runs body(master environment) under the master lock, as an export would.
    template <typename Body> auto locked(Body body)
    {
        // The body's result is stored before the unlock, so a body has to return a value; those
        // with nothing to tell return 0. An early return inside the body still comes back here and
        // releases the lock.
        service_call(master(), SVC_MASTER_LOCK);
        auto result = body(master());
        service_call(master(), SVC_MASTER_UNLOCK);
        return result;
    }

    // A request of the application: made in the master environment with a queue of its own and
    // registered as a handle, as the protocols' request-create functions do.
    TARN_HANDLE make_request(const Bytes& data, TARN_MAILBOX_REQUEST** made = nullptr)
    {
        // Every step runs only if the one before succeeded, all under one hold of the master lock.
        // The length is set before the data because bits can be written only inside the packet: 10
        // data bytes make a packet of 6 + 10 = 16 bytes, and the data go to bit 48, just behind
        // the 6-byte header, as 80 bits.
        TARN_MAILBOX_REQUEST* request = nullptr;
        TARN_HANDLE handle = 0;
        const TARN_RESULT result = locked([&](TARN_ENV* env) {
            TARN_RESULT r =
                service_call(env, SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS, kStation,
                             std::uint32_t{kCoe}, static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
            if (TARN_SUCCEEDED(r)) {
                r = service_call(env, SVC_MAILBOX_REQUEST_SET_LENGTH, request,
                                 static_cast<std::uint32_t>(6 + data.size()));
            }
            if (TARN_SUCCEEDED(r)) {
                r = service_call(env, SVC_MAILBOX_REQUEST_WRITE_BITS, request, 48u,
                                 static_cast<std::uint32_t>(data.size() * 8),
                                 static_cast<const void*>(data.data()));
            }
            if (TARN_SUCCEEDED(r)) {
                r = service_call(env, SVC_HANDLE_REGISTER, static_cast<void*>(request),
                                 TARN_HANDLE_KIND_MAILBOX_REQUEST, static_cast<void*>(env), 0u,
                                 &handle);
            }
            return r;
        });
        // A function that returns a value cannot use ASSERT, so a failure is recorded here and the
        // caller still gets the handle, which is 0 if the registration was not reached.
        EXPECT_EQ(result, TARN_S_OK);
        if (made != nullptr) {
            *made = request;
        }
        return handle;
    }

    // Runs the request's queue until it has finished (generous bound); its status flags.
    std::uint32_t wait_finished(TARN_HANDLE handle, TARN_MAILBOX_REQUEST* request)
    {
        // A request with a queue of its own is driven by these waits, each of at most 100 ms and
        // made under the master lock, with the status read between them. When the 20 seconds run
        // out the last flags come back without FINISHED, so a caller that depends on the end has
        // to test that flag.
        std::uint32_t flags = 0;
        std::uint32_t state = 0;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < limit) {
            locked([&](TARN_ENV* env) {
                return service_call(env, SVC_MAILBOX_REQUEST_WAIT, request, 100u);
            });
            EXPECT_EQ(TarnMailboxRequestGetStatus(handle, &flags, &state), TARN_S_OK);
            if ((flags & TARN_MAILBOX_REQUEST_FINISHED) != 0) {
                break;
            }
        }
        return flags;
    }

    // Collects the answer in pieces of 64 bytes for as long as the read says TRY_AGAIN and still
    // delivers something. A 10-byte answer takes one read, one of 260 bytes would take five. The
    // result of the last read goes to the caller, and the bound of 100 reads keeps a stream that
    // never ends from hanging the test.
    Bytes read_all(TARN_HANDLE handle, TARN_RESULT* result)
    {
        Bytes answer;
        std::uint8_t buffer[64];
        for (int i = 0; i < 100; ++i) {
            std::uint32_t read = 0;
            *result = TarnMailboxRequestRead(handle, buffer, sizeof(buffer), &read);
            answer.insert(answer.end(), buffer, buffer + read);
            if (*result != TARN_S_TRY_AGAIN || read == 0) {
                break;
            }
        }
        return answer;
    }

    // Works on a snapshot and keeps the order in which the events were recorded, so back() is the
    // latest one of that code.
    std::vector<mailbox_test::Event> events_of(std::uint32_t code)
    {
        std::vector<mailbox_test::Event> out;
        for (const mailbox_test::Event& e : events_.snapshot()) {
            if (e.code == code) {
                out.push_back(e);
            }
        }
        return out;
    }

    // Both strings are read through the virtual functions above when the fixture sets itself up. A
    // derived fixture therefore fills them in its constructor, which googletest runs before SetUp;
    // a change made in the test body would come too late.
    std::string faults_;
    std::string section_;
};

// ---- requests ---------------------------------------------------------------------------------

TEST_F(MailboxRequests, MisuseOfARequestIsAnsweredWithItsCode)
{
    go_preop();
    // All the cases share this one request of 16 bytes and run in order, so each must leave it as
    // the next expects it. It is never started, which is why the abort and read cases get 0x8620
    // and the setters still work.
    TARN_MAILBOX_REQUEST* request = nullptr;
    const TARN_HANDLE handle = make_request(sdo_upload(0x1000), &request);
    std::uint8_t byte = 0;
    struct Case {
        const char* what;
        std::function<TARN_RESULT(TARN_ENV*)> call;
        TARN_RESULT expected;
    };
    const Case cases[] = {
        {"abort before the start",
         [&](TARN_ENV* env) { return service_call(env, SVC_MAILBOX_REQUEST_ABORT, request); },
         0x8620},
        {"read before the start",
         [&](TARN_ENV* env) {
             std::uint32_t read = 0;
             return service_call(env, SVC_MAILBOX_REQUEST_READ_DATA, request,
                                 static_cast<void*>(&byte), 1u, &read);
         },
         0x8620},
        {"error data of a request without ERR answer",
         [&](TARN_ENV* env) {
             std::uint32_t read = 0;
             return service_call(env, SVC_MAILBOX_REQUEST_READ_ERROR_DATA, request,
                                 static_cast<void*>(&byte), 1u, &read);
         },
         0x8622},
        {"channel 63",
         [&](TARN_ENV* env) {
             // 63 is the largest value of a six-bit channel field. The accepted 63, and the
             // accepted priority 3 further down, stay in the header and are read back at the end,
             // which also shows that the refused 64 and 4 changed nothing.
             return service_call(env, SVC_MAILBOX_REQUEST_API_SET_CHANNEL, request, 63u);
         },
         0},
        {"channel 64",
         [&](TARN_ENV* env) {
             return service_call(env, SVC_MAILBOX_REQUEST_API_SET_CHANNEL, request, 64u);
         },
         0x8002},
        {"priority 3",
         [&](TARN_ENV* env) {
             return service_call(env, SVC_MAILBOX_REQUEST_API_SET_PRIORITY, request, 3u);
         },
         0},
        {"priority 4",
         [&](TARN_ENV* env) {
             return service_call(env, SVC_MAILBOX_REQUEST_API_SET_PRIORITY, request, 4u);
         },
         0x8002},
        {"length 5",
         [&](TARN_ENV* env) {
             // A packet is at least its 6-byte header and at most 1486 bytes; this case and the
             // next lie one outside each bound.
             return service_call(env, SVC_MAILBOX_REQUEST_SET_LENGTH, request, 5u);
         },
         0x8002},
        {"length 1487",
         [&](TARN_ENV* env) {
             return service_call(env, SVC_MAILBOX_REQUEST_SET_LENGTH, request, 1487u);
         },
         0x8002},
        {"write bits one past the packet (16 bytes)",
         [&](TARN_ENV* env) {
             // The packet has 16 * 8 = 128 bits; the field covers bits 127 and 128, and the second
             // is already outside. Writing is exact to the bit, unlike reading in the next cases.
             return service_call(env, SVC_MAILBOX_REQUEST_WRITE_BITS, request, 127u, 2u,
                                 static_cast<const void*>(&byte));
         },
         0x803B},
        {"read bits up to 7 bits past the packet",
         [&](TARN_ENV* env) {
             // Bits 128 to 134 lie behind the packet but do not fill another byte: 135 / 8 is
             // still 16. One bit more makes 136 / 8 = 17 and is refused by the following case.
             return service_call(env, SVC_MAILBOX_REQUEST_READ_BITS, request, 128u, 7u,
                                 static_cast<void*>(&byte));
         },
         0},
        {"read bits a byte past the packet",
         [&](TARN_ENV* env) {
             return service_call(env, SVC_MAILBOX_REQUEST_READ_BITS, request, 128u, 8u,
                                 static_cast<void*>(&byte));
         },
         0x803B},
        {"read bits behind the 1486-byte packet",
         [&](TARN_ENV* env) {
             // At the largest length the tolerance of up to 7 bits no longer holds, since nothing
             // may be read behind byte 1486. The length goes back to 16 before the return because
             // the cases that follow and the header check work on the same request.
             service_call(env, SVC_MAILBOX_REQUEST_SET_LENGTH, request, 1486u);
             const TARN_RESULT r = service_call(env, SVC_MAILBOX_REQUEST_READ_BITS, request,
                                                1486u * 8u, 7u, static_cast<void*>(&byte));
             service_call(env, SVC_MAILBOX_REQUEST_SET_LENGTH, request, 16u);
             return r;
         },
         0x803B},
        {"a bit field that wraps the offset",
         [&](TARN_ENV* env) {
             // In 32 bits 0xFFFFFFF8 + 16 wraps to 8, which looks like an end inside the packet.
             // The refusal shows that the bounds check does not rely on that sum.
             return service_call(env, SVC_MAILBOX_REQUEST_WRITE_BITS, request, 0xFFFFFFF8u, 16u,
                                 static_cast<const void*>(&byte));
         },
         0x803B},
        {"data missing with a length",
         [&](TARN_ENV* env) {
             // A null pointer is good only together with length 0, which is how the other tests
             // start a request; with a length of 10 it is an invalid pointer.
             std::uint32_t taken = 0;
             return service_call(env, SVC_MAILBOX_REQUEST_API_WRITE, request,
                                 static_cast<const void*>(nullptr), 10u, 1u, &taken);
         },
         0x8015},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(locked(c.call), c.expected);
    }
    // The channel and priority bits of the header.
    std::uint8_t header[6] = {};
    locked([&](TARN_ENV* env) {
        return service_call(env, SVC_MAILBOX_REQUEST_READ_BITS, request, 0u, 48u,
                            static_cast<void*>(header));
    });
    // Byte 4 holds the channel in its low six bits and the priority in the top two: 63 + 3 * 64 =
    // 255.
    EXPECT_EQ(header[4], 63 | 3 << 6);
    EXPECT_EQ(header[2] | header[3] << 8, kStation);
    EXPECT_EQ(header[5] & 0x0F, kCoe);
    EXPECT_EQ(TarnMailboxRequestDestroy(handle), TARN_S_OK);
}

TEST_F(MailboxRequests, TheSlavesAnswerIsReadThroughTheRequestFunctions)
{
    go_preop();
    TARN_MAILBOX_REQUEST* request = nullptr;
    const TARN_HANDLE handle = make_request(sdo_upload(0x1000), &request);
    // Starts at 99 so that the 0 checked after the call can only come from the call itself.
    std::uint32_t taken = 99;
    // The packet was already filled by make_request, so this write carries no data; its last-chunk
    // flag of 1 is what closes the input and starts the request.
    EXPECT_EQ(TarnMailboxRequestWrite(handle, nullptr, 0, 1, &taken), TARN_S_PENDING);
    EXPECT_EQ(taken, 0u);
    // A write reports an event with the station in p1 and the write's result in p2; the latest one
    // belongs to the call just made.
    const std::vector<mailbox_test::Event> writes = events_of(0x802B0001);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().p1, kStation);
    EXPECT_EQ(writes.back().p2, TARN_S_PENDING);
    // Two reasons to refuse compete here. Channel 64 gets the range error although the request is
    // already started, and only a channel in range gets as far as 0x803F.
    EXPECT_EQ(TarnMailboxRequestSetChannel(handle, 64), 0x8002) << "range before started";
    EXPECT_EQ(TarnMailboxRequestSetChannel(handle, 5), 0x803F);
    EXPECT_EQ(TarnMailboxRequestWrite(handle, nullptr, 0, 1, &taken), 0x8002)
        << "the last chunk was given";
    const std::uint32_t flags = wait_finished(handle, request);
    ASSERT_NE(flags & TARN_MAILBOX_REQUEST_FINISHED, 0u);
    EXPECT_EQ(flags & TARN_MAILBOX_REQUEST_ERROR_DATA, 0u);
    TARN_RESULT result = 0;
    const Bytes answer = read_all(handle, &result);
    EXPECT_EQ(result, TARN_S_OK);
    // The SDO upload response of 0x1000 (expedited, 4 bytes): 0x00010292.
    ASSERT_EQ(answer.size(), 10u);
    // Ten bytes are the two-byte CoE header and eight bytes of SDO. The service number sits in the
    // top four bits of the little-endian CoE word, hence in byte 1; byte 2 is the SDO command,
    // whose top three bits name the upload response.
    EXPECT_EQ(answer[1] >> 4, 3) << "CoE service: SDO response";
    EXPECT_EQ(answer[2] & 0xE0, 0x40) << "upload response";
    EXPECT_EQ(answer[3] | answer[4] << 8, 0x1000);
    EXPECT_EQ(answer[6] | answer[7] << 8 | answer[8] << 16 | answer[9] << 24, 0x00020192);
    std::uint32_t state = 0;
    std::uint32_t status = 0;
    // The finished flag alone does not tell that all is read: the state becomes 0 only after
    // read_all has taken the whole answer.
    EXPECT_EQ(TarnMailboxRequestGetStatus(handle, &status, &state), TARN_S_OK);
    EXPECT_EQ(state, 0u) << "complete and read";
    EXPECT_EQ(TarnMailboxRequestAbort(handle), 0x8623);
    EXPECT_EQ(TarnMailboxRequestDestroy(handle), TARN_S_OK);
    // The second destroy finds no handle, and the master's handle exists but is of another kind;
    // both give the same 0x8047.
    EXPECT_EQ(TarnMailboxRequestDestroy(handle), 0x8047) << "the handle went with the request";
    EXPECT_EQ(TarnMailboxRequestAbort(master_.handle()), 0x8047) << "a master is no request";
}

// The SDO upload request of the create function: made on the application's queue, whose run
// carries it to its end, and answered with the slave's CoE packet.
TEST_F(MailboxRequests, AnSdoUploadRequestRunsOnTheApplicationsQueue)
{
    go_preop();
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(16, &queue), TARN_S_OK);
    TARN_HANDLE request = 0;
    // Refused calls come first and must not leave a request behind on the queue, which is
    // destroyed at the end of the test.
    EXPECT_EQ(
        TarnMailboxCoESDOUploadRequestCreate(master_.handle(), kStation, 0x1000, 0, 0, &request),
        0x8047)
        << "no queue";
    EXPECT_EQ(
        TarnMailboxCoESDOUploadRequestCreate(master_.handle(), kStation, 0x1000, 0, queue, nullptr),
        0x8015);
    EXPECT_EQ(TarnMailboxCoESDOUploadRequestCreate(queue, kStation, 0x1000, 0, queue, &request),
              0x8047)
        << "a queue is no master";
    ASSERT_EQ(TarnMailboxCoESDOUploadRequestCreate(master_.handle(), kStation, 0x1000, 0, queue,
                                                   &request),
              TARN_S_OK);
    std::uint32_t taken = 0;
    // The create function has already written the whole SDO packet, so the start gives no data,
    // only the last chunk.
    ASSERT_EQ(TarnMailboxRequestWrite(request, nullptr, 0, 1, &taken), TARN_S_PENDING);
    std::uint32_t flags = 0;
    std::uint32_t state = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((flags & TARN_MAILBOX_REQUEST_FINISHED) == 0 &&
           std::chrono::steady_clock::now() < limit) {
        // No one else runs this queue: each wait gives the request a chance to go on, in this
        // thread. The word and the result of the wait are of no interest, as only the status tells
        // when the request has ended.
        std::uintptr_t word = 0;
        TarnSyncQueueWait(queue, 100, &word);
        ASSERT_EQ(TarnMailboxRequestGetStatus(request, &flags, &state), TARN_S_OK);
    }
    ASSERT_NE(flags & TARN_MAILBOX_REQUEST_FINISHED, 0u);
    TARN_RESULT result = 0;
    const Bytes answer = read_all(request, &result);
    EXPECT_EQ(result, TARN_S_OK);
    ASSERT_EQ(answer.size(), 10u);
    EXPECT_EQ(answer[3] | answer[4] << 8, 0x1000);
    EXPECT_EQ(answer[6] | answer[7] << 8 | answer[8] << 16 | answer[9] << 24, 0x00020192);
    // The request goes before the queue it was made on.
    EXPECT_EQ(TarnMailboxRequestDestroy(request), TARN_S_OK);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

// The master's handle registration on top of the registry's, refusing requests while armed.
bool g_refuse_request_handles = false;

// Sits on top of the real registration in the service's handler chain. A refused call returns
// before it touches the handle, so the caller's variable keeps its value. Every other call goes to
// the next handler below, with that handler's own context and not this one's; calling the service
// again from here would come back to this function.
TARN_RESULT refuse_request_handle(TARN_ENV* env, void*, void* record, TARN_HANDLE_KIND kind,
                                  void* object, std::uint32_t flags, TARN_HANDLE* handle)
{
    if (g_refuse_request_handles && kind == TARN_HANDLE_KIND_MAILBOX_REQUEST) {
        return TARN_E_NO_MEMORY;
    }
    const TARN_SERVICE_SLOT* next = env->slots[env_slot_number(SVC_HANDLE_REGISTER.id)].next;
    using Handler = decltype(SVC_HANDLE_REGISTER)::Handler;
    return reinterpret_cast<Handler>(next->handler)(env, next->context, record, kind, object, flags,
                                                    handle);
}

// A request whose handle cannot be made is nothing the application could name or destroy: each
// create function answers the registration's error and keeps no request.
TEST_F(MailboxRequests, ARequestWithoutItsHandleIsNotKept)
{
    // Loading the configuration is enough to create a request; the drive is not brought to PRE-OP
    // because nothing is sent.
    ASSERT_EQ(load_eni(eni()), TARN_S_OK);
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(16, &queue), TARN_S_OK);
    ASSERT_EQ(
        env_register_handler(master(), SVC_HANDLE_REGISTER, refuse_request_handle, nullptr, 250),
        TARN_S_OK);
    // The pool's lent elements form a ring whose head points to itself when nothing is lent, so a
    // different next pointer means that a request is out. A context that is not found counts as
    // nothing in use, which the EXPECT_TRUE after a successful create would then reveal.
    const auto in_use = [this] {
        return locked([](TARN_ENV* env) {
            TARN_MODULE_CONTEXT found = nullptr;
            service_call(env, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_MAILBOX_REQUEST,
                         &found);
            const auto* ctx = static_cast<TARN_MAILBOX_REQUEST_CONTEXT*>(found);
            return ctx != nullptr && ctx->pool->in_use.next != &ctx->pool->in_use;
        });
    };
    const TARN_HANDLE m = master_.handle();
    struct Case {
        const char* name;
        std::function<TARN_RESULT(TARN_HANDLE*)> create;
    };
    const Case cases[] = {
        {"SDO upload",
         [&](TARN_HANDLE* r) {
             return TarnMailboxCoESDOUploadRequestCreate(m, kStation, 0x1000, 0, queue, r);
         }},
        {"SDO download",
         [&](TARN_HANDLE* r) {
             return TarnMailboxCoESDODownloadRequestCreate(m, kStation, 0x2000, 0, 8, queue, r);
         }},
        {"OD list",
         [&](TARN_HANDLE* r) {
             return TarnMailboxCoEODListRequestCreate(m, kStation, 1, queue, r);
         }},
        {"object description",
         [&](TARN_HANDLE* r) {
             return TarnMailboxCoEObjDescRequestCreate(m, kStation, 0x1000, queue, r);
         }},
        {"entry description",
         [&](TARN_HANDLE* r) {
             return TarnMailboxCoEEntryDescRequestCreate(m, kStation, 0x1000, 0, 0, queue, r);
         }},
    };
    for (const Case& c : cases) {
        TARN_HANDLE request = 0;
        // Armed for exactly one call and cleared before the checks, so that a failed expectation
        // cannot leave the refusal on for the create that follows.
        g_refuse_request_handles = true;
        const TARN_RESULT refused = c.create(&request);
        g_refuse_request_handles = false;
        EXPECT_EQ(refused, TARN_E_NO_MEMORY) << c.name;
        EXPECT_EQ(request, 0u) << c.name;
        EXPECT_FALSE(in_use()) << c.name;
        // With its handle the request is the application's until it destroys it.
        ASSERT_EQ(c.create(&request), TARN_S_OK) << c.name;
        EXPECT_TRUE(in_use()) << c.name;
        EXPECT_EQ(TarnMailboxRequestDestroy(request), TARN_S_OK) << c.name;
        EXPECT_FALSE(in_use()) << c.name;
    }
    // The handler is taken out before the fixture tears the master down, so that no later
    // registration passes through it.
    env_unregister_handler(master(), SVC_HANDLE_REGISTER, refuse_request_handle, nullptr);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

// A protocol engine that answers the request with an ERR verdict: 0x8621 and the slave's answer
// as its error data.
TARN_RESULT err_receive(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange, const std::uint8_t* data,
                        std::uint32_t, std::uint32_t length)
{
    // The stream is failed first and the slave's bytes are written afterwards, which makes them
    // error data and not an answer. The exchange itself finishes with OK: the packet arrived, and
    // the verdict reaches the reader only through the stream.
    mailbox_stream_fail(env, exchange->end, TARN_E_MBX_ERROR_DATA);
    std::uint32_t written = 0;
    mailbox_stream_write(env, exchange->end, data, length, &written);
    mailbox_stream_close(env, exchange->end);
    mailbox_exchange_finish(env, exchange, TARN_S_OK);
    return TARN_S_OK;
}

TARN_RESULT err_fill(TARN_ENV* env, TARN_MAILBOX_EXCHANGE* exchange, std::uint8_t* buffer,
                     std::uint32_t capacity, std::uint32_t* length)
{
    // Takes the request's bytes from the stream into the outgoing packet. An empty stream gives
    // TRY_AGAIN and leaves the length alone. After one packet the fill function removes itself and
    // puts the receive function in place, so the exchange sends once and then expects the answer.
    std::uint32_t read = 0;
    const TARN_RESULT result = mailbox_stream_read(env, exchange->end, buffer, capacity, &read);
    if (TARN_FAILED(result) || read == 0) {
        return TARN_FAILED(result) ? result : TARN_S_TRY_AGAIN;
    }
    *length = read;
    exchange->fill = nullptr;
    exchange->receive = err_receive;
    return TARN_S_OK;
}

TARN_RESULT err_attach(TARN_ENV*, void*, TARN_MAILBOX_EXCHANGE* exchange, std::uint16_t,
                       std::uint8_t, std::uint32_t direction)
{
    // Only an exchange that the master began gets a fill function; one in another direction is
    // left as it is.
    if (direction == TARN_MAILBOX_FROM_MASTER) {
        exchange->fill = err_fill;
    }
    return TARN_S_OK;
}

TEST_F(MailboxRequests, AnErrAnswerGivesFlag40AndItsErrorData)
{
    go_preop();
    // The engine is chosen when the transfer is attached, so the handler has to be in place before
    // the request is written. It is registered and removed on the WORK executor, whose environment
    // on_work hands over.
    on_work([](TARN_ENV* env) {
        env_register_handler(env, SVC_COE_TRANSFER_ATTACH, err_attach, nullptr, 220);
    });
    TARN_MAILBOX_REQUEST* request = nullptr;
    const TARN_HANDLE handle = make_request(sdo_upload(0x1000), &request);
    std::uint32_t taken = 0;
    ASSERT_EQ(TarnMailboxRequestWrite(handle, nullptr, 0, 1, &taken), TARN_S_PENDING);
    const std::uint32_t flags = wait_finished(handle, request);
    EXPECT_NE(flags & TARN_MAILBOX_REQUEST_ERROR_DATA, 0u);
    std::uint32_t status = 0;
    std::uint32_t state = 0;
    TarnMailboxRequestGetStatus(handle, &status, &state);
    EXPECT_EQ(state, TARN_S_TRY_AGAIN) << "error data are waiting";
    std::uint8_t buffer[32] = {};
    std::uint32_t read = 0;
    // The plain read does not consume the error data: it answers with the error code, and the
    // separate read then still finds all 10 bytes.
    EXPECT_EQ(TarnMailboxRequestRead(handle, buffer, sizeof(buffer), &read), 0x8621);
    EXPECT_EQ(TarnMailboxRequestReadErrorData(handle, buffer, sizeof(buffer), &read), TARN_S_OK);
    EXPECT_EQ(read, 10u) << "the slave's answer as error data";
    EXPECT_EQ(buffer[3] | buffer[4] << 8, 0x1000);
    EXPECT_EQ(TarnMailboxRequestDestroy(handle), TARN_S_OK);
    on_work([](TARN_ENV* env) {
        env_unregister_handler(env, SVC_COE_TRANSFER_ATTACH, err_attach, nullptr);
    });
}

// A drive whose mailbox never answers.
class SilentDrive : public MailboxRequests {
protected:
    // Set in the constructor, since the segment's description is built from it during SetUp.
    SilentDrive() { faults_ = R"(<MailboxNever Slave="drive"/>)"; }
};

// A library whose INI asks for pools of 10 requests.
class SmallPool : public MailboxRequests {
protected:
    // Ten is less than the pool's lower limit, so the test on this fixture sees 32 requests.
    SmallPool() { section_ = "[QORMaster]\nmailbox.maxrequestcount=10\n"; }
};

TEST_F(SilentDrive, ARequestThatGetsNoAnswerEndsWithTheStreamsTimeout)
{
    go_preop();
    TARN_MAILBOX_REQUEST* request = nullptr;
    const TARN_HANDLE handle = make_request(sdo_upload(0x1000), &request);
    // The time-out can be set only before the start; once the write has gone through, the same
    // call is refused with 0x803F, and so is the destroy until the request has ended.
    ASSERT_EQ(TarnMailboxRequestSetTimeout(handle, 100), TARN_S_OK);
    std::uint32_t taken = 0;
    ASSERT_EQ(TarnMailboxRequestWrite(handle, nullptr, 0, 1, &taken), TARN_S_PENDING);
    EXPECT_EQ(TarnMailboxRequestSetTimeout(handle, 100), 0x803F);
    EXPECT_EQ(TarnMailboxRequestDestroy(handle), 0x803F) << "running";
    wait_finished(handle, request);
    std::uint32_t status = 0;
    std::uint32_t state = 0;
    TarnMailboxRequestGetStatus(handle, &status, &state);
    EXPECT_EQ(state, TARN_E_CALL_TIMEOUT);
    std::uint8_t byte = 0;
    std::uint32_t read = 0;
    // After the end the request keeps its outcome: the status, a read and even a further write all
    // answer with the time-out until it is destroyed.
    EXPECT_EQ(TarnMailboxRequestRead(handle, &byte, 1, &read), TARN_E_CALL_TIMEOUT);
    EXPECT_EQ(TarnMailboxRequestWrite(handle, nullptr, 0, 0, &taken), TARN_E_CALL_TIMEOUT);
    EXPECT_EQ(TarnMailboxRequestDestroy(handle), TARN_S_OK);
}

// What the completion of a request of the WORK executor saw last.
struct SeenEnd {
    std::atomic<std::uint32_t> flags{0};
    std::atomic<std::uint32_t> state{0};
};
// Shared between the completion, which runs on the WORK executor, and the test's thread, hence the
// atomics. The test sets it back to 0 because it outlives a single test.
SeenEnd g_end;
inline constexpr TaskService<0x7C0031> kRecordEnd{};

TARN_RESULT record_end(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    // The argument is the request's address, given along with the completion. The outcome has to
    // be taken here: once the master is gone, the test has no request left to ask.
    std::uint32_t flags = 0;
    std::uint32_t state = 0;
    service_call(env, SVC_MAILBOX_REQUEST_GET_STATUS,
                 reinterpret_cast<TARN_MAILBOX_REQUEST*>(argument), &flags, &state);
    g_end.flags = flags;
    g_end.state = state;
    return TARN_S_OK;
}

// A request of the WORK executor that the silent slave never answers and that waits without a
// time-out ends when the master goes (the stop of the slave's mailbox ends it), and the teardown
// does not wait for it for good.
TEST_F(SilentDrive, ARunningRequestEndsWhenTheMasterGoes)
{
    go_preop();
    g_end.flags = 0;
    g_end.state = 0;
    // Begins as an error so that a body that did not run cannot pass for a started request.
    TARN_RESULT started = TARN_E_INVALID_ARGUMENTS;
    on_work([&](TARN_ENV* env) {
        // Static, so the descriptor whose address is handed to the request still exists after this
        // function has returned; the completion comes much later, during close().
        static constexpr TARN_TASK_DESC kEnd = {TARN_EXECUTOR_WORK, 0x2000, TARN_TASK_PERSISTENT,
                                                kRecordEnd.id};
        env_implement(env, kRecordEnd, record_end, nullptr);
        const Bytes data = sdo_upload(0x1000);
        TARN_MAILBOX_REQUEST* request = nullptr;
        std::uint32_t taken = 0;
        // In the WORK environment a null queue makes a request that the executor itself drives, so
        // nobody has to wait for it. In make_request the same null, given in the master
        // environment, leads to a queue of the request's own.
        TARN_RESULT r =
            service_call(env, SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS, kStation, std::uint32_t{kCoe},
                         static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
        if (TARN_SUCCEEDED(r)) {
            service_call(env, SVC_MAILBOX_REQUEST_SET_TIMEOUT, request, 0xFFFFFFFFu);
            service_call(env, SVC_MAILBOX_REQUEST_SET_LENGTH, request,
                         static_cast<std::uint32_t>(6 + data.size()));
            service_call(env, SVC_MAILBOX_REQUEST_WRITE_BITS, request, 48u,
                         static_cast<std::uint32_t>(data.size() * 8),
                         static_cast<const void*>(data.data()));
            // The completion is attached before the write starts the request; an end that came in
            // between would otherwise go unseen.
            r = service_call(env, SVC_MAILBOX_REQUEST_SET_COMPLETION, request, &kEnd,
                             reinterpret_cast<std::uintptr_t>(request));
        }
        if (TARN_SUCCEEDED(r)) {
            r = service_call(env, SVC_MAILBOX_REQUEST_WRITE_DATA, request,
                             static_cast<const void*>(nullptr), 0u, 1u, &taken);
        }
        started = r;
    });
    ASSERT_EQ(started, TARN_S_PENDING);
    // Gives an early end time to show itself. Without this pause the next check could pass merely
    // because the completion had not run yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(g_end.flags & TARN_MAILBOX_REQUEST_FINISHED, 0u) << "still waiting for the slave";
    // The teardown is the event under test: by the time it returns, the completion must have run
    // and stored the outcome.
    close();
    EXPECT_NE(g_end.flags & TARN_MAILBOX_REQUEST_FINISHED, 0u);
    EXPECT_EQ(g_end.state.load(), TARN_E_ABORTED) << "ended by the stop of its mailbox";
}

TEST_F(SmallPool, HoldsAtLeast32Requests)
{
    ASSERT_EQ(load_eni(eni()), TARN_S_OK);
    events_.clear();
    std::vector<TARN_MAILBOX_REQUEST*> made;
    const TARN_RESULT last = locked([&](TARN_ENV* env) {
        TARN_RESULT r = TARN_S_OK;
        // The loop stops at the first failure, so 32 requests are kept and the 33rd attempt leaves
        // its error in the result. The requests were never started and can be destroyed at once,
        // still under the same lock.
        for (int i = 0; i < 33 && TARN_SUCCEEDED(r); ++i) {
            TARN_MAILBOX_REQUEST* request = nullptr;
            r = service_call(env, SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS, kStation,
                             std::uint32_t{kCoe}, static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
            if (TARN_SUCCEEDED(r)) {
                made.push_back(request);
            }
        }
        for (TARN_MAILBOX_REQUEST* request : made) {
            service_call(env, SVC_MAILBOX_REQUEST_DESTROY, request);
        }
        return r;
    });
    EXPECT_EQ(made.size(), 32u);
    EXPECT_EQ(last, TARN_E_NO_MEMORY);
    const std::vector<mailbox_test::Event> limits = events_of(0x101F0011);
    // One event for one refused create; p1 carries the limit. The events were cleared after the
    // load so that nothing older is counted.
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_EQ(limits[0].p1, 32u);
    EXPECT_EQ(limits[0].p2, 1u) << "the master environment's pool";
}

// Every configuration load makes the pool anew: the idle pool of the load before is freed, and a
// pool that still lends a request to the application is kept (its request stays good).
TEST_F(MailboxRequests, ALoadReplacesTheIdlePoolAndKeepsOneInUse)
{
    ASSERT_EQ(load_eni(eni()), TARN_S_OK);
    locked([&](TARN_ENV* env) {
        TARN_MODULE_CONTEXT found = nullptr;
        service_call(env, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_MAILBOX_REQUEST, &found);
        auto* ctx = static_cast<TARN_MAILBOX_REQUEST_CONTEXT*>(found);
        EXPECT_NE(ctx, nullptr);
        // ASSERT cannot be used in a body that returns a value, so the null case is reported by
        // EXPECT and left by hand.
        if (ctx == nullptr) {
            return 0;
        }
        TARN_HEAP* heap = nullptr;
        env_get_heap(env, &heap);
        TARN_MAILBOX_REQUEST* kept = nullptr;
        service_call(env, SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS, kStation, std::uint32_t{kCoe},
                     static_cast<TARN_SYNC_QUEUE*>(nullptr), &kept);
        TARN_ELEMENT_POOL* lending = ctx->pool;
        // With a request out, the pool stays where it is and only its maximum rises to 40, so the
        // lent request still belongs to a living pool.
        EXPECT_EQ(mailbox_request_make_pool(env, ctx, 40), TARN_S_OK);
        EXPECT_EQ(ctx->pool, lending) << "kept while a request is out";
        EXPECT_EQ(ctx->pool->maximum, 40u);
        EXPECT_EQ(service_call(env, SVC_MAILBOX_REQUEST_DESTROY, kept), TARN_S_OK);
        EXPECT_EQ(mailbox_request_make_pool(env, ctx, 32), TARN_S_OK);
        // The pool's address would prove nothing, since a freed block's address can be given out
        // again. A count of 0 does: the old pool still had the element of the destroyed request.
        EXPECT_EQ(ctx->pool->in_use.next, &ctx->pool->in_use) << "a fresh pool";
        EXPECT_EQ(ctx->pool->count, 0u) << "the idle one's elements went with it";
        EXPECT_EQ(ctx->capacity, 32u);
        return 0;
    });
}

// ---- mailbox init commands --------------------------------------------------------------------

// A protocol reader of the test's own on the CoE InitCmd elements: the command's data are a CoE
// packet sent as they are; the finish function keeps what it saw.
struct SeenFinish {
    TARN_RESULT state = 0;
    std::uint32_t flags = 0;
    std::uint32_t answer_length = 0;
    int finishes = 0;
};
SeenFinish g_seen;

TARN_RESULT test_create(TARN_ENV* env, std::uint16_t station, TARN_MAILBOX_INIT_COMMAND* command,
                        TARN_MAILBOX_REQUEST** request)
{
    // A command whose data begin with 0xEE cannot be built.
    if (command->data_length != 0 && command->data[0] == 0xEE) {
        return TARN_E_NO_MEMORY;
    }
    // The command's data are the whole CoE packet; they are written as the request's data.
    return service_call(env, SVC_MAILBOX_REQUEST_CREATE_BY_ADDRESS, station, std::uint32_t{kCoe},
                        static_cast<TARN_SYNC_QUEUE*>(nullptr), request);
}

TARN_RESULT test_finish(TARN_ENV* env, TARN_MAILBOX_INIT_COMMAND*, TARN_MAILBOX_REQUEST* request,
                        const std::uint8_t*, std::uint32_t length, std::uint32_t flags,
                        TARN_RESULT state)
{
    // The right side is built completely before the assignment, so the count is carried over from
    // the old record while the rest is replaced.
    g_seen = {state, flags, length, g_seen.finishes + 1};
    // The finish function owns the request at this point and destroys it; there may be none.
    // Returning the state unchanged lets a command's failure become the failure of the whole set.
    if (request != nullptr) {
        service_call(env, SVC_MAILBOX_REQUEST_DESTROY, request);
    }
    return state;
}

TARN_RESULT claim_coe_command(TARN_ENV* env, void*)
{
    // Called at the start of every element while the configuration is read, so anything but a CoE
    // InitCmd is passed over with OK. For a match the element's level data must already be the
    // command record, which is then given its protocol and the two functions that build and end
    // its request.
    std::uint8_t is = 0;
    service_call_upward(env, SVC_XML_PATH_IS,
                        "EtherCATConfig/Config/Slave/Mailbox/CoE/InitCmds/InitCmd", &is);
    if (is == 0) {
        return TARN_S_OK;
    }
    std::uintptr_t level = 0;
    service_call_upward(env, SVC_XML_GET_LEVEL_DATA, 0, &level);
    auto* command = reinterpret_cast<TARN_MAILBOX_INIT_COMMAND*>(level);
    command->protocol = TARN_MAILBOX_INITCMD_COE;
    command->create = test_create;
    command->finish = test_finish;
    return TARN_S_OK;
}

std::string init_command(const char* transition, const Bytes& data, bool disabled = false)
{
    // The data are written as lower-case hex, two digits a byte: EE 20 becomes ee20. The buffer of
    // three characters holds the two digits and the closing zero. The Disabled element is written
    // only when asked for.
    std::string hex;
    char two[3];
    for (const std::uint8_t byte : data) {
        std::snprintf(two, sizeof(two), "%02x", byte);
        hex += two;
    }
    return std::string("<InitCmd><Transition>") + transition +
           "</Transition><Comment>c</Comment>"
           "<Timeout>2000</Timeout><Data>" +
           hex + "</Data>" + (disabled ? "<Disabled>true</Disabled>" : "") + "</InitCmd>";
}

class MailboxInitCommands : public MailboxRequests {
protected:
    void SetUp() override
    {
        // The base comes first because it makes the master the handler is registered with. The
        // handler has to be there before a test loads its configuration, as it acts only while the
        // XML is read. The global record is cleared for each test.
        MailboxRequests::SetUp();
        g_seen = {};
        env_register_handler(master(), SVC_XML_EVT_ELEMENT_START, claim_coe_command, nullptr, 100);
    }
    void TearDown() override
    {
        // The reverse order: the handler is removed while the master's environment still exists.
        env_unregister_handler(master(), SVC_XML_EVT_ELEMENT_START, claim_coe_command, nullptr);
        MailboxRequests::TearDown();
    }

    // The transition module's call for the slave's init commands of a step, and the wait for the
    // set it hands back: its result, or 0x8002 when nothing is to be done.
    TARN_RESULT run_step(std::uint16_t step, TARN_ASYNC_REQUEST* before = nullptr)
    {
        // The broadcast only hands back a set; the commands run afterwards on the WORK executor.
        // The set is therefore polled through on_work, which looks at it from the executor that
        // works on it, and its completion is fired there after the result has been taken. A set
        // that stays null never leaves PENDING and ends as a time-out.
        TARN_RESULT hooked = TARN_S_OK;
        TARN_ASYNC_REQUEST* set = before;
        on_work([&](TARN_ENV* env) {
            hooked =
                service_broadcast(env, SVC_TRANSITION_MAILBOX_INIT_COMMANDS, kStation, step, &set);
        });
        if (TARN_FAILED(hooked)) {
            return hooked;
        }
        TARN_RESULT result = TARN_S_PENDING;
        const bool ended = wait_for([&] {
            on_work([&](TARN_ENV*) {
                TARN_ASYNC_REQUEST* record = set;
                if (record != nullptr && record->completed != 0) {
                    asyncreq_get_result(set, &result);
                }
            });
            return result != TARN_S_PENDING;
        });
        on_work([&](TARN_ENV* env) { asyncreq_fire_completion(env, set); });
        return ended ? result : TARN_E_CALL_TIMEOUT;
    }
};

TEST_F(MailboxInitCommands, TheCommandsOfAStepRunAndTheAnswerBufferGrowsBy100)
{
    // Upload of the 250-byte object: an answer of 10 + 250 bytes.
    go_preop(eni(init_command("PS", sdo_upload(0x2000)) + init_command("IP", sdo_upload(0x1008)) +
                 init_command("PS", sdo_upload(0x1000), true)));
    // Step 0x0080 is PS, so of the three commands the IP one is left for its own step and the
    // disabled PS one is passed over.
    EXPECT_EQ(run_step(0x0080), TARN_S_OK);
    EXPECT_EQ(g_seen.finishes, 1) << "one command of PS; the disabled one skipped";
    EXPECT_EQ(g_seen.state, TARN_S_OK);
    // Two bytes of CoE header, eight of SDO header and the 250 bytes of the object.
    EXPECT_EQ(g_seen.answer_length, 260u);
    EXPECT_NE(g_seen.flags & TARN_MAILBOX_STATUS_FINISHED, 0u);
}

TEST_F(MailboxInitCommands, AFailingCommandIsReportedAndEndsTheSet)
{
    // The first command is one test_create refuses to build, the second would succeed; the latter
    // is there to show that the set ends at the first error.
    go_preop(eni(init_command("IP", {0xEE, 0x20}) + init_command("IP", sdo_upload(0x1000))));
    events_.clear();
    EXPECT_EQ(run_step(0x0010), TARN_E_NO_MEMORY);
    EXPECT_EQ(g_seen.finishes, 0) << "no request was made, and the second command is not sent";
    const std::vector<mailbox_test::Event> reports = events_of(0x40070004);
    ASSERT_EQ(reports.size(), 1u);
    // The upper half names the transition by its two states, 1 to 2, and the lower half the
    // station: 0x010203EA in all.
    EXPECT_EQ(reports[0].p1, 0x0102u << 16 | kStation) << "transition IP";
    EXPECT_EQ(reports[0].p2, 2u << 16 | 0u) << "CoE, the first command";
    EXPECT_EQ(reports[0].p3, TARN_E_NO_MEMORY);
}

TEST_F(MailboxInitCommands, ASlaveWithoutCommandsOrABadTransitionCode)
{
    // The reader refuses the element with 0x802B; the configurator reports the load's failure.
    EXPECT_NE(load_eni(eni("<InitCmd><Transition>XY</Transition><Data>00</Data></InitCmd>")),
              TARN_S_OK);
    go_preop(eni());
    TARN_RESULT hooked = TARN_S_OK;
    TARN_ASYNC_REQUEST* set = nullptr;
    // Broadcast directly and not through run_step, so that the set pointer itself can be checked:
    // a slave without commands must leave it null, or the caller would wait for something that
    // never ends.
    on_work([&](TARN_ENV* env) {
        hooked = service_broadcast(env, SVC_TRANSITION_MAILBOX_INIT_COMMANDS, std::uint16_t{1001},
                                   std::uint16_t{0x0010}, &set);
    });
    EXPECT_EQ(hooked, TARN_E_INVALID_ARGUMENTS) << "the coupler has no commands";
    EXPECT_EQ(set, nullptr) << "nothing to wait for";
}

// ---- channels ---------------------------------------------------------------------------------

// A CoE channel operation of the test's own that starts and never ends; the last channel it
// started.
std::atomic<TARN_MAILBOX_CHANNEL*> g_last_written{nullptr};
TARN_RESULT hang_write(TARN_ENV*, TARN_MAILBOX_CHANNEL* channel, const void*, std::uint32_t,
                       std::uint32_t*)
{
    // Remembers the channel so that a test can look into its protocol part, which the exported
    // functions do not show. PENDING without a later completion keeps the channel running for as
    // long as the test needs it.
    g_last_written = channel;
    return TARN_S_PENDING;
}

class MailboxChannels : public MailboxRequests {
protected:
    void SetUp() override
    {
        MailboxRequests::SetUp();
        // The protocol table takes no environment, so the change reaches beyond this one master.
        // There is no read operation here, as no write ever completes.
        mailbox_channel_set_protocol(3, hang_write, nullptr);
    }
    void TearDown() override
    {
        // The real CoE operations come back only after the base teardown, so channels still
        // pending from a test keep meeting the functions they were started with. Tests that run
        // later in the process depend on this restoration.
        MailboxRequests::TearDown();
        mailbox_channel_set_protocol(3, coe_channel_write, coe_channel_read);
    }

    // Gives the channel's id, which is what the exports take; 0 means that no channel was made.
    std::uint32_t make_channel()
    {
        TARN_MAILBOX_CHANNEL* channel = nullptr;
        EXPECT_EQ(locked([&](TARN_ENV* env) {
                      return service_call(env, SVC_MAILBOX_CHANNEL_CREATE, kStation,
                                          std::uint32_t{kCoe}, &channel);
                  }),
                  TARN_S_OK);
        return channel != nullptr ? channel->id : 0;
    }
};

TEST_F(MailboxChannels, ChannelOperationsAnswerTheirCodes)
{
    go_preop();
    const std::uint32_t channel = make_channel();
    ASSERT_NE(channel, 0u);
    std::uint8_t byte = 1;
    std::uint32_t done = 0;
    TARN_RESULT result = 0;
    // The same call is made again after the cyclic operation has started and is then accepted; the
    // first refusal is about the master, not about the channel.
    EXPECT_EQ(TarnMailboxWrite(master_.handle(), channel, &byte, 1, &done), 0x803A)
        << "not started";
    ASSERT_EQ(TarnStartCyclicOperation(master_.handle(), 1000, 0, 0), TARN_S_OK);
    EXPECT_EQ(TarnMailboxRead(master_.handle(), channel, &byte, 1, &done), 0x8002)
        << "read before any write";
    std::uint32_t none = 0;
    EXPECT_EQ(TarnMailboxWait(master_.handle(), &none, 100, &result), 0x8071) << "nothing pending";
    // From here on the channel is busy for good, so a second write, a new time-out and a read all
    // get 0x803F, and the wait runs into its 100 ms with the id still 0. Unlike a running request,
    // a pending channel can be destroyed.
    EXPECT_EQ(TarnMailboxWrite(master_.handle(), channel, &byte, 1, &done), TARN_S_PENDING);
    EXPECT_EQ(TarnMailboxWrite(master_.handle(), channel, &byte, 1, &done), 0x803F);
    EXPECT_EQ(TarnMailboxSetTimeout(master_.handle(), channel, 10), 0x803F);
    EXPECT_EQ(TarnMailboxRead(master_.handle(), channel, &byte, 1, &done), 0x803F) << "running";
    EXPECT_EQ(TarnMailboxWait(master_.handle(), &none, 100, &result), TARN_E_CALL_TIMEOUT);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(TarnMailboxDestroy(master_.handle(), channel), TARN_S_OK);
    EXPECT_EQ(TarnMailboxDestroy(master_.handle(), 12345), 0x8047);
    EXPECT_EQ(TarnMailboxWrite(1234567, channel, &byte, 1, &done), 0x8047) << "no master";
    TarnStopCyclicOperation(master_.handle());
}

// The create functions fill the protocol part that the protocol's operation reads; an SoE
// channel has no operation here and goes at its first write.
TEST_F(MailboxChannels, TheCreateFunctionsFillTheProtocolPart)
{
    go_preop();
    const TARN_HANDLE m = master_.handle();
    std::uint32_t channel = 0;
    static const std::uint8_t kReserved = 0;
    // The reserved pointer has to be null; even one to a zero byte is refused.
    EXPECT_EQ(TarnMailboxCoERequestCreate(m, kStation, 0x6040, 2, 1, &kReserved, &channel), 0x8002);
    EXPECT_EQ(TarnMailboxCoERequestCreate(m, 1234, 0x6040, 2, 1, nullptr, &channel), 0x8002)
        << "no such slave";
    struct Soe {
        std::uint8_t type;
        std::uint32_t length;
        TARN_RESULT expected;
    };
    // The accepted combination stands last, so the variable holds a valid SoE channel for the
    // write further down. A length of 0 is refused with type 0, yet the drive loop below uses type
    // 1 so that its length of 0 is not what gets it refused.
    for (const Soe& c : {Soe{6, 4, 0x8002}, Soe{0, 0, 0x8002}, Soe{0, 4, TARN_S_OK}}) {
        EXPECT_EQ(TarnMailboxSoERequestCreate(m, kStation, 1, c.type, 0x40, 0x8010, 0, c.length,
                                              nullptr, &channel),
                  c.expected)
            << int{c.type} << " " << c.length;
    }
    // Only the low three bits of a drive number reach the SoE header: drive 9 would be drive 1.
    for (const std::uint8_t drive : {std::uint8_t{8}, std::uint8_t{9}, std::uint8_t{255}}) {
        std::uint32_t refused = 0;
        EXPECT_EQ(TarnMailboxSoERequestCreate(m, kStation, drive, 1, 0x40, 0x8010, 0, 0, nullptr,
                                              &refused),
                  TARN_E_INVALID_ARGUMENTS)
            << int{drive};
        EXPECT_EQ(refused, 0u);
    }
    // Needed before the writes, which would otherwise be refused with 0x803A before the protocol's
    // operation is looked for.
    ASSERT_EQ(TarnStartCyclicOperation(m, 1000, 0, 0), TARN_S_OK);
    std::uint8_t byte = 1;
    std::uint32_t done = 0;
    EXPECT_EQ(TarnMailboxWrite(m, channel, &byte, 1, &done), 0x8004) << "no SoE operation";
    EXPECT_EQ(TarnMailboxDestroy(m, channel), 0x8047) << "released by the failed write";
    ASSERT_EQ(TarnMailboxCoERequestCreate(m, kStation, 0x6040, 2, 1, nullptr, &channel), TARN_S_OK);
    ASSERT_EQ(TarnMailboxWrite(m, channel, &byte, 1, &done), TARN_S_PENDING);
    // The CoE channel's part is the block of the object transfer its operation runs.
    TARN_COE_OBJECT part{};
    // The pointer comes from hang_write, which the write just above has called. The part is copied
    // out under the master lock into a local object and checked afterwards.
    TARN_MAILBOX_CHANNEL* written = g_last_written.load();
    locked([&](TARN_ENV*) {
        std::memcpy(&part, written->protocol_part, sizeof(part));
        return 0;
    });
    // The block names the slave by its position on the segment, 1 for the drive, and not by the
    // station address 1002 given to the create function.
    EXPECT_EQ(part.slave, 1);
    EXPECT_EQ(part.index, 0x6040);
    EXPECT_EQ(part.subindex, 2);
    EXPECT_EQ(part.flags, 1);
    EXPECT_EQ(part.timeout, 5000u);
    // The transfer's size pointer aims into the channel itself, so the length a transfer reports
    // lands in the channel's own data length.
    EXPECT_EQ(part.size, &written->data_length);
    EXPECT_EQ(TarnMailboxDestroy(m, channel), TARN_S_OK);
    TarnStopCyclicOperation(m);
}

TEST_F(MailboxChannels, TheThousandAndFirstPendingWriteIsRefused)
{
    go_preop();
    ASSERT_EQ(TarnStartCyclicOperation(master_.handle(), 1000, 0, 0), TARN_S_OK);
    std::uint8_t byte = 1;
    std::uint32_t done = 0;
    // Since hang_write never completes, every write stays pending and the count only grows; the
    // thousand channels use up the limit exactly, and the next write gets 0x803B.
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t channel = make_channel();
        ASSERT_EQ(TarnMailboxWrite(master_.handle(), channel, &byte, 1, &done), TARN_S_PENDING)
            << i;
    }
    const std::uint32_t last = make_channel();
    EXPECT_EQ(TarnMailboxWrite(master_.handle(), last, &byte, 1, &done), 0x803B);
    TarnStopCyclicOperation(master_.handle());
}

// ---- the bridge ---------------------------------------------------------------------------------

Bytes bridge_packet(const Bytes& data, std::uint8_t byte4 = 0, std::uint8_t byte5 = kCoe)
{
    Bytes packet(6 + data.size());
    packet[0] = static_cast<std::uint8_t>(data.size());
    packet[1] = static_cast<std::uint8_t>(data.size() >> 8);
    packet[2] = static_cast<std::uint8_t>(kStation);
    packet[3] = static_cast<std::uint8_t>(kStation >> 8);
    packet[4] = byte4;
    packet[5] = byte5;
    for (std::size_t i = 0; i < data.size(); ++i) {
        packet[6 + i] = data[i];
    }
    return packet;
}

// A drive whose mailbox answers 300 frames late.
class LateDrive : public MailboxRequests {
protected:
    // The delay keeps the bridge busy long enough for the test to see the states between start and
    // answer.
    LateDrive() { faults_ = R"(<MailboxLate Slave="drive" Frames="300"/>)"; }
};

TEST_F(LateDrive, TheBridgeGoesIdleStartedRunningAnsweredIdle)
{
    go_preop();
    const TARN_HANDLE m = master_.handle();
    std::uint16_t state = 99;
    EXPECT_EQ(ApiTarnGetSlaveMailboxBridgeStateByFixAddr(m, kStation, &state), TARN_S_OK);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(ApiTarnGetSlaveMailboxBridgeStateByFixAddr(m, 1001, &state), 0x8032)
        << "the coupler has no CoE";
    // Priority 1 and counter 7 in the caller's packet: the priority argument and the mailbox's
    // own counter go out instead.
    const Bytes packet = bridge_packet(sdo_upload(0x1000), 1 << 6, 0x70 | kCoe);
    // Sixteen bytes: the 6-byte header and the 10 bytes of the SDO upload request.
    const std::uint16_t length = static_cast<std::uint16_t>(packet.size());
    struct Bad {
        const char* what;
        Bytes packet;
        std::uint16_t length;
    };
    // The last two cases use a packet of 16 bytes whose header says 10 data bytes, so only a
    // length argument of 16 would agree; 15 and 17 miss it by one on either side.
    const Bad bad[] = {
        {"shorter than its header", Bytes(5, 0), 5},
        {"longer than the largest packet", Bytes(1500, 0), 1500},
        {"its header's Length says more", bridge_packet(Bytes(10, 0)), 15},
        {"its header's Length says less", bridge_packet(Bytes(10, 0)), 17},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        Bytes copy = b.packet;
        // For the length of 17 the buffer is made one byte longer, so the call never gets a length
        // that reaches behind the memory it points to.
        copy.resize(std::max<std::size_t>(copy.size(), b.length));
        EXPECT_EQ(ApiTarnInitSlaveMailBoxBridgeByFixAddr(m, kStation, copy.data(), b.length, 0),
                  0x8002);
    }
    // Forgets the datagrams of the way to PRE-OP, so the search at the end sees only what the
    // bridge caused.
    wire_.clear();
    EXPECT_EQ(ApiTarnInitSlaveMailBoxBridgeByFixAddr(m, kStation, packet.data(), length, 2),
              TARN_S_PENDING);
    EXPECT_EQ(ApiTarnInitSlaveMailBoxBridgeByFixAddr(m, kStation, packet.data(), length, 2),
              0x803F);
    std::uint8_t buffer[1488] = {};
    std::uint16_t got = 0;
    EXPECT_EQ(ApiTarnGetSlaveMailBoxBridgeDataByFixAddr(m, kStation, sizeof(buffer), buffer, &got),
              0x803F)
        << "state 1";
    // While the answer is outstanding the query succeeds with TRY_AGAIN and state 3; a plain OK
    // comes only with the answer, and that is what the wait below looks for.
    EXPECT_EQ(ApiTarnGetSlaveMailboxBridgeStateByFixAddr(m, kStation, &state), TARN_S_TRY_AGAIN);
    EXPECT_EQ(state, 3);
    EXPECT_EQ(ApiTarnSetSlaveMailboxBridgeStateByFixAddr(m, kStation, 1), 0x8002);
    const bool answered = wait_for([&] {
        return ApiTarnGetSlaveMailboxBridgeStateByFixAddr(m, kStation, &state) == TARN_S_OK;
    });
    ASSERT_TRUE(answered);
    EXPECT_EQ(state, 5);
    // Too small a buffer gives the error together with the size needed, and the answer is kept:
    // the next call with room enough still gets all 10 bytes.
    EXPECT_EQ(ApiTarnGetSlaveMailBoxBridgeDataByFixAddr(m, kStation, 4, buffer, &got), 0x8027);
    EXPECT_EQ(got, 10);
    EXPECT_EQ(ApiTarnGetSlaveMailBoxBridgeDataByFixAddr(m, kStation, sizeof(buffer), buffer, &got),
              TARN_S_OK);
    EXPECT_EQ(got, 10);
    // Reading the answer does not free the bridge. Setting state 0 does, and 0 is accepted where 1
    // was refused above.
    EXPECT_EQ(ApiTarnSetSlaveMailboxBridgeStateByFixAddr(m, kStation, 0), TARN_S_OK);
    EXPECT_EQ(ApiTarnGetSlaveMailboxBridgeStateByFixAddr(m, kStation, &state), TARN_S_OK);
    EXPECT_EQ(state, 0);
    // The header that went to the slave: the caller's channel with the priority argument, the
    // counter (here the mailbox's own first) never the caller's 7.
    bool seen = false;
    for (const mailbox_test::Datagram& d : wire_.sent_datagrams()) {
        // Command 5 is a write to a configured station address. The size test guards the byte
        // accesses, and bytes 6 and 7 are the CoE header word 0x2000, whose top four bits, 2, mean
        // an SDO request; this leaves out other writes to the drive.
        if (d.command == 5 && d.adp == kStation && d.data.size() >= 16 && d.data[6] == 0x00 &&
            d.data[7] == 0x20) {
            seen = true;
            // The priority argument 2 in the top two bits over channel 0 gives 0x80, where the
            // caller's packet had 0x40. The counter is in bits 4 to 6 of the next byte.
            EXPECT_EQ(d.data[4], 2 << 6);
            EXPECT_EQ(d.data[5] & 0x0F, kCoe);
            EXPECT_NE((d.data[5] >> 4) & 7, 7);
        }
    }
    // Without this check the loop would also pass if no datagram had matched at all.
    EXPECT_TRUE(seen);
}

} // namespace
