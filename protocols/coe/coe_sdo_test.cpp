// The SDO engine's steps over a request of byte buffers: the packets it builds, byte by byte, and
// what it makes of the answers, including hostile ones.
#include "base/byteorder.h"
#include "protocols/coe/coe_sdo.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Event {
    std::uint32_t code, p1, p2, p3;
};

// The request: its outgoing data (all written, or more to come) and the answer it collects.
struct FakeRequest {
    Bytes outgoing;
    std::size_t taken = 0;
    bool last_chunk = true;
    Bytes answer;
    std::size_t answer_room = 1 << 20;
    bool error_data = false;
    bool finished = false;
    std::vector<Event> events;
    std::uint64_t now = 0;     // ns, the io's clock
    std::uint64_t timeout = 0; // ns
};

FakeRequest* request_of(TARN_COE_TRANSFER* t)
{
    return static_cast<FakeRequest*>(t->io_context);
}

TARN_RESULT fake_read(TARN_ENV*, TARN_COE_TRANSFER* t, std::uint8_t* data, std::uint32_t n)
{
    FakeRequest* r = request_of(t);
    const std::size_t available = r->outgoing.size() - r->taken;
    if (available < n) {
        if (!r->last_chunk) {
            return TARN_S_NO_MORE_ITEMS;
        }
        r->events.push_back(
            {TARN_EVT_MAILBOX_DATA_SHORT, 0, n, static_cast<std::uint32_t>(available)});
        return TARN_E_MBX_DATA_TOO_SHORT;
    }
    std::copy_n(r->outgoing.begin() + static_cast<std::ptrdiff_t>(r->taken), n, data);
    r->taken += n;
    return TARN_S_OK;
}

TARN_RESULT fake_read_some(TARN_ENV*, TARN_COE_TRANSFER* t, std::uint8_t* data, std::uint32_t n,
                           std::uint32_t* count)
{
    FakeRequest* r = request_of(t);
    const std::size_t available = r->outgoing.size() - r->taken;
    *count = 0;
    if (available < n && !r->last_chunk) {
        return TARN_S_NO_MORE_ITEMS;
    }
    const auto taken = static_cast<std::uint32_t>(std::min<std::size_t>(available, n));
    std::copy_n(r->outgoing.begin() + static_cast<std::ptrdiff_t>(r->taken), taken, data);
    r->taken += taken;
    *count = taken;
    return TARN_S_OK;
}

TARN_RESULT fake_write(TARN_ENV*, TARN_COE_TRANSFER* t, const std::uint8_t* data, std::uint32_t n)
{
    FakeRequest* r = request_of(t);
    if (r->answer.size() + n > r->answer_room) {
        return TARN_S_TRY_AGAIN;
    }
    r->answer.insert(r->answer.end(), data, data + n);
    return TARN_S_OK;
}

void fake_fail(TARN_ENV*, TARN_COE_TRANSFER* t)
{
    request_of(t)->answer.clear();
    request_of(t)->error_data = true;
}

void fake_finish(TARN_ENV*, TARN_COE_TRANSFER* t)
{
    request_of(t)->finished = true;
}

FakeRequest* g_events = nullptr;
void fake_raise(TARN_ENV*, std::uint32_t code, std::uint32_t p1, std::uint32_t p2, std::uint32_t p3)
{
    g_events->events.push_back({code, p1, p2, p3});
}

std::uint64_t fake_clock(TARN_ENV*, TARN_COE_TRANSFER* t, std::uint64_t* timeout)
{
    *timeout = request_of(t)->timeout;
    return request_of(t)->now;
}

constexpr TARN_COE_TRANSFER_IO kIo = {fake_read,   fake_read_some, fake_write, fake_fail,
                                      fake_finish, fake_raise,     fake_clock};

// The request bytes behind the mailbox header.
Bytes download_request(std::uint16_t index, std::uint8_t subindex, const Bytes& data)
{
    Bytes b = {
        0x00,    0x20, 0, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8),
        subindex};
    if (data.size() <= 4) {
        b[2] = static_cast<std::uint8_t>(0x22 | (4 - data.size()) << 2);
    } else {
        b[2] = 0x20;
        b.resize(10);
        tarn::base::store_u32(b.data() + 6, static_cast<std::uint32_t>(data.size()));
    }
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// The upload request; its reserved bytes carry the most data the caller takes (0 any).
Bytes upload_request(std::uint16_t index, std::uint8_t subindex, std::uint32_t limit = 0)
{
    Bytes b = {0x00,
               0x20,
               0x40,
               static_cast<std::uint8_t>(index),
               static_cast<std::uint8_t>(index >> 8),
               subindex,
               0,
               0,
               0,
               0};
    tarn::base::store_u32(b.data() + 6, limit);
    return b;
}

// The error data of the master's own abort of a transfer whose sizes disagree.
const Bytes kLengthMismatch = {0x10, 0x00, 0x07, 0x06};

class Engine : public ::testing::Test {
protected:
    void start(Bytes outgoing, std::uint8_t expedited_enable = 1)
    {
        request_.outgoing = std::move(outgoing);
        g_events = &request_;
        coe_sdo_start(&transfer_, &kIo, &request_, 7, 0, TARN_MAILBOX_FROM_MASTER,
                      expedited_enable);
    }
    // The next packet the engine sends into a mailbox of that data capacity.
    Bytes send(std::uint32_t capacity = 1480)
    {
        Bytes packet(capacity, 0xEE);
        std::uint32_t length = 0;
        last_ = coe_sdo_send(nullptr, &transfer_, packet.data(), capacity, &length);
        packet.resize(last_ == TARN_S_OK ? length : 0);
        return packet;
    }
    TARN_RESULT receive(const Bytes& packet)
    {
        return coe_sdo_receive(nullptr, &transfer_, packet.data(), 1480,
                               static_cast<std::uint32_t>(packet.size()));
    }
    bool raised(std::uint32_t code) const
    {
        return std::any_of(request_.events.begin(), request_.events.end(),
                           [code](const Event& e) { return e.code == code; });
    }

    FakeRequest request_;
    TARN_COE_TRANSFER transfer_{};
    TARN_RESULT last_ = TARN_S_OK;
};

TEST_F(Engine, AFourByteDownloadIsOneExpeditedPacketOrANormalOneWhenExpeditingIsOff)
{
    const Bytes data = {1, 2, 3, 4};
    start(download_request(0x2000, 1, data));
    EXPECT_EQ(send(), (Bytes{0x00, 0x20, 0x23, 0x00, 0x20, 0x01, 1, 2, 3, 4}));
    EXPECT_EQ(receive({0x00, 0x30, 0x60, 0x00, 0x20, 0x01, 0, 0, 0, 0}), TARN_S_OK);
    EXPECT_TRUE(request_.finished);

    request_ = FakeRequest{};
    start(download_request(0x2000, 1, data), 0);
    EXPECT_EQ(send(), (Bytes{0x00, 0x20, 0x21, 0x00, 0x20, 0x01, 4, 0, 0, 0, 1, 2, 3, 4}));
}

TEST_F(Engine, ANineByteDownloadIntoASmallMailboxEndsWithAPaddedSegment)
{
    start(download_request(0x2001, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(send(16), (Bytes{0x00, 0x20, 0x21, 0x01, 0x20, 0x00, 9, 0, 0, 0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(receive({0x00, 0x30, 0x60, 0x01, 0x20, 0x00, 0, 0, 0, 0}), TARN_S_OK);
    // c = 1, n = 4 unused of seven, toggle 0; padded to ten bytes.
    EXPECT_EQ(send(16), (Bytes{0x00, 0x20, 0x09, 7, 8, 9, 0, 0, 0, 0}));
    // A response with the wrong toggle belongs to no one: ignored.
    EXPECT_EQ(receive({0x00, 0x30, 0x30, 0, 0, 0, 0, 0, 0, 0}), TARN_S_NO_MORE_ITEMS);
    EXPECT_EQ(receive({0x00, 0x30, 0x20, 0, 0, 0, 0, 0, 0, 0}), TARN_S_OK);
    EXPECT_TRUE(request_.finished);
    EXPECT_TRUE(request_.answer.empty());
}

TEST_F(Engine, ADownloadWhoseDataEndBeforeItsSizeFailsInsteadOfSendingEmptySegments)
{
    Bytes outgoing = download_request(0x2001, 0, Bytes(20, 0x5A));
    outgoing.resize(outgoing.size() - 12); // the caller wrote 8 of the 20 bytes
    start(outgoing);
    EXPECT_EQ(send(16).size(), 16u);
    EXPECT_EQ(receive({0x00, 0x30, 0x60, 0x01, 0x20, 0x00, 0, 0, 0, 0}), TARN_S_OK);
    EXPECT_EQ(send(16), Bytes{});
    EXPECT_EQ(last_, TARN_E_MBX_DATA_TOO_SHORT);
    EXPECT_TRUE(raised(TARN_EVT_MAILBOX_DATA_SHORT));
}

TEST_F(Engine, RequestDataThatAreNotThereYetLeaveTheStepInPlace)
{
    Bytes outgoing = download_request(0x2001, 0, {1, 2, 3, 4, 5});
    request_.last_chunk = false;
    start(Bytes(outgoing.begin(), outgoing.begin() + 4));
    EXPECT_EQ(send(), Bytes{});
    EXPECT_EQ(last_, TARN_S_NO_MORE_ITEMS);
    request_.outgoing = outgoing;
    request_.last_chunk = true;
    EXPECT_EQ(send(), (Bytes{0x00, 0x20, 0x21, 0x01, 0x20, 0x00, 5, 0, 0, 0, 1, 2, 3, 4, 5}));
}

TEST_F(Engine, AnUploadTakesItsSegmentsToTheLastBit)
{
    start(upload_request(0x2002, 0));
    EXPECT_EQ(send(), (Bytes{0x00, 0x20, 0x40, 0x02, 0x20, 0x00, 0, 0, 0, 0}));
    // Normal response of 12 bytes, 2 of them here.
    EXPECT_EQ(receive({0x00, 0x30, 0x41, 0x02, 0x20, 0x00, 12, 0, 0, 0, 'a', 'b'}), TARN_S_OK);
    EXPECT_EQ(send(), (Bytes{0x00, 0x20, 0x60, 0, 0, 0, 0, 0, 0, 0}));
    // A response of another specifier with the right toggle is a segment all the same; ten bytes
    // with n = 7 carry nothing.
    EXPECT_EQ(receive({0x00, 0x30, 0x2E, 0, 0, 0, 0, 0, 0, 0}), TARN_S_OK);
    EXPECT_EQ(send(), (Bytes{0x00, 0x20, 0x70, 0, 0, 0, 0, 0, 0, 0}));
    // A longer one carries all its bytes whatever n says.
    EXPECT_EQ(receive({0x00, 0x30, 0x1F, 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'}),
              TARN_S_OK);
    EXPECT_TRUE(request_.finished);
    EXPECT_EQ(request_.answer, (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'}));
}

TEST_F(Engine, HostileUploadResponsesNeitherOverreadNorOverfill)
{
    // Too short for its four data bytes.
    start(upload_request(0x2002, 0));
    send();
    EXPECT_EQ(receive({0x00, 0x30, 0x43, 0x02, 0x20, 0x00, 1, 2}), TARN_E_MBX_DATA_TOO_SHORT);
    EXPECT_TRUE(raised(TARN_EVT_COE_TOO_SHORT));
    // More data than its Complete Size: the size is what the caller gets.
    request_ = FakeRequest{};
    start(upload_request(0x2002, 0));
    send();
    EXPECT_EQ(receive({0x00, 0x30, 0x41, 0x02, 0x20, 0x00, 2, 0, 0, 0, 'a', 'b', 'c', 'd'}),
              TARN_S_OK);
    EXPECT_TRUE(request_.finished);
    EXPECT_EQ(request_.answer, (Bytes{'a', 'b'}));
    // An answer that does not fit yet changes nothing: the same packet is taken later.
    request_ = FakeRequest{};
    request_.answer_room = 1;
    start(upload_request(0x2002, 0));
    send();
    const Bytes expedited = {0x00, 0x30, 0x4B, 0x02, 0x20, 0x00, 'x', 'y', 0, 0};
    EXPECT_EQ(receive(expedited), TARN_S_TRY_AGAIN);
    request_.answer_room = 100;
    EXPECT_EQ(receive(expedited), TARN_S_OK);
    EXPECT_EQ(request_.answer, (Bytes{'x', 'y'}));
}

// A normal download has n = 0 in its command: the size bits count only with e and s set.
TEST_F(Engine, WithExpeditingOffShortDownloadsGoOutAsNormalOnesWithoutSizeBits)
{
    struct Case {
        Bytes data;
        Bytes packet;
    };
    const Case cases[] = {
        {{1}, {0x00, 0x20, 0x21, 0x00, 0x20, 0x01, 1, 0, 0, 0, 1}},
        {{1, 2}, {0x00, 0x20, 0x21, 0x00, 0x20, 0x01, 2, 0, 0, 0, 1, 2}},
        {{1, 2, 3}, {0x00, 0x20, 0x21, 0x00, 0x20, 0x01, 3, 0, 0, 0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.size());
        request_ = FakeRequest{};
        start(download_request(0x2000, 1, c.data), 0);
        EXPECT_EQ(send(), c.packet);
    }
}

// A segment response of ten bytes: n unused of its seven, the last bit, the toggle.
Bytes upload_segment(std::uint8_t toggle, std::uint32_t data_bytes, bool last)
{
    Bytes b(10, 0x5A);
    b[0] = 0x00;
    b[1] = 0x30;
    b[2] = static_cast<std::uint8_t>(toggle << 4 | (7 - data_bytes) << 1 | (last ? 1 : 0));
    return b;
}

Bytes upload_initiate_response(std::uint32_t size, std::uint32_t data_bytes)
{
    Bytes b = {0x00, 0x30, 0x41, 0x00, 0x20, 0x00, 0, 0, 0, 0};
    tarn::base::store_u32(b.data() + 6, size);
    b.insert(b.end(), data_bytes, 0xA5);
    return b;
}

// The slave's data must match the size it announced and fit what the caller takes: otherwise
// the master ends the upload with the abort code 0x06070010, at the first answer that disagrees.
TEST_F(Engine, AnUploadWhoseSizesDisagreeEndsWithTheLengthAbortCode)
{
    struct Case {
        const char* name;
        std::uint32_t limit;
        std::uint32_t announced;
        std::vector<std::pair<std::uint32_t, bool>> segments; // data bytes, last
    };
    const Case cases[] = {
        {"20 announced, 28 sent in four segments",
         0,
         20,
         {{7, false}, {7, false}, {7, false}, {7, true}}},
        {"20 announced, one last segment of 7", 0, 20, {{7, true}}},
        {"200 announced into a capacity of 8", 8, 200, {}},
        {"all ones announced into a capacity of 64", 64, 0xFFFFFFFF, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        request_ = FakeRequest{};
        start(upload_request(0x2000, 0, c.limit));
        // The limit never reaches the slave.
        EXPECT_EQ(send(), (Bytes{0x00, 0x20, 0x40, 0x00, 0x20, 0x00, 0, 0, 0, 0}));
        TARN_RESULT result = receive(upload_initiate_response(c.announced, 0));
        std::uint8_t toggle = 0;
        for (const auto& [bytes, last] : c.segments) {
            if (result != TARN_S_OK) {
                break;
            }
            EXPECT_EQ(send().size(), 10u);
            result = receive(upload_segment(toggle, bytes, last));
            toggle ^= 1;
        }
        EXPECT_EQ(result, TARN_E_MBX_ERROR_DATA);
        EXPECT_TRUE(request_.finished);
        EXPECT_TRUE(request_.error_data);
        EXPECT_EQ(request_.answer, kLengthMismatch);
        ASSERT_TRUE(raised(TARN_EVT_COE_SDO_ABORTED));
        EXPECT_EQ(request_.events.back().p3, 0x06070010u);
        EXPECT_EQ(send(), Bytes{}) << "nothing more is sent";
    }

    // Sizes that agree, within the caller's limit.
    request_ = FakeRequest{};
    start(upload_request(0x2000, 0, 14));
    send();
    EXPECT_EQ(receive(upload_initiate_response(14, 0)), TARN_S_OK);
    send();
    EXPECT_EQ(receive(upload_segment(0, 7, false)), TARN_S_OK);
    send();
    EXPECT_EQ(receive(upload_segment(1, 7, true)), TARN_S_OK);
    EXPECT_TRUE(request_.finished);
    EXPECT_FALSE(request_.error_data);
    EXPECT_EQ(request_.answer.size(), 14u);
}

// A slave that never sends the last segment or fragment cannot keep the transfer: the request's
// time-out counts from the first packet, however busy the slave is.
TEST_F(Engine, ATransferEndsAtItsTimeOutWhileTheSlaveKeepsSending)
{
    constexpr std::uint64_t kMs = 1000000;
    request_.now = 5 * kMs;
    request_.timeout = 2000 * kMs;
    start(upload_request(0x2000, 0));
    send();
    ASSERT_EQ(receive(upload_initiate_response(0xFFFFFFFF, 0)), TARN_S_OK);
    std::uint8_t toggle = 0;
    TARN_RESULT result = TARN_S_OK;
    int segments = 0;
    while (result == TARN_S_OK && segments < 10000) {
        request_.now += 10 * kMs;
        if (send().empty()) {
            result = last_;
            break;
        }
        result = receive(upload_segment(toggle, 7, false));
        toggle ^= 1;
        ++segments;
    }
    EXPECT_EQ(result, TARN_E_CALL_TIMEOUT);
    EXPECT_GE(segments, 190);
    EXPECT_LE(segments, 201);

    // SDO information whose fragments never end: no more than the first answer announced.
    request_ = FakeRequest{};
    start({0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00});
    send();
    const Bytes fragment = {0x00, 0x80, 0x82, 0x00, 0x03, 0x00, 0x00, 0x10};
    EXPECT_EQ(receive(fragment), TARN_S_OK);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(receive(fragment), TARN_S_OK) << i;
    }
    EXPECT_EQ(receive(fragment), TARN_E_MBX_ERROR_DATA);
    EXPECT_TRUE(request_.finished);
    EXPECT_EQ(request_.answer, kLengthMismatch);
}

TEST_F(Engine, AnAbortEndsTheTransferWithItsCodeAsErrorData)
{
    const Bytes abort = {0x00, 0x20, 0x80, 0x02, 0x20, 0x00, 0x00, 0x00, 0x02, 0x06};
    start(upload_request(0x2002, 0));
    send();
    EXPECT_EQ(receive(abort), TARN_E_MBX_ERROR_DATA);
    EXPECT_TRUE(request_.error_data);
    EXPECT_TRUE(request_.finished);
    EXPECT_EQ(request_.answer, (Bytes{0x00, 0x00, 0x02, 0x06}));
    ASSERT_TRUE(raised(TARN_EVT_COE_SDO_ABORTED));
    const Event& e = request_.events.back();
    EXPECT_EQ(e.p1, 7u);
    EXPECT_EQ(e.p2, 0x20020000u);
    EXPECT_EQ(e.p3, 0x06020000u);

    // An abort that is too short to carry a code.
    request_ = FakeRequest{};
    start(upload_request(0x2002, 0));
    send();
    EXPECT_EQ(receive({0x00, 0x20, 0x80, 0x02, 0x20, 0x00}), TARN_E_MBX_DATA_TOO_SHORT);
    EXPECT_FALSE(request_.error_data);
}

TEST_F(Engine, PacketsOfOtherTransfersAreLeftAlone)
{
    start(upload_request(0x2002, 0));
    send();
    // An emergency, a response for another object, an unexpected specifier.
    EXPECT_EQ(receive({0x00, 0x10, 0x10, 0x81, 0x11, 0, 0, 0, 0, 0}), TARN_S_NO_MORE_ITEMS);
    EXPECT_EQ(receive({0x00, 0x30, 0x43, 0x03, 0x20, 0x00, 1, 2, 3, 4}), TARN_S_NO_MORE_ITEMS);
    EXPECT_EQ(receive({0x00, 0x30, 0x60, 0x02, 0x20, 0x00, 0, 0, 0, 0}), TARN_S_NO_MORE_ITEMS);
    EXPECT_TRUE(raised(TARN_EVT_COE_UNEXPECTED_SPECIFIER));
    EXPECT_FALSE(request_.finished);
    EXPECT_EQ(receive({0x00, 0x30, 0x43, 0x02, 0x20, 0x00, 1, 2, 3, 4}), TARN_S_OK);
    EXPECT_EQ(request_.answer, (Bytes{1, 2, 3, 4}));
}

TEST_F(Engine, RequestsTheEngineDoesNotKnowAreRefused)
{
    struct Case {
        Bytes request;
        std::uint32_t event;
    };
    const Case cases[] = {
        {{0x00, 0x50}, TARN_EVT_COE_INVALID_SERVICE},
        {{0x00, 0x20, 0x60, 0, 0, 0, 0, 0, 0, 0}, TARN_EVT_COE_WRONG_SPECIFIER},
        {{0x00, 0x80, 0x02, 0, 0, 0}, TARN_EVT_COE_WRONG_OPCODE},
        {{0x00, 0x80, 0x01, 0, 0, 0, 6, 0}, TARN_EVT_COE_WRONG_LIST_TYPE},
    };
    for (const Case& c : cases) {
        request_ = FakeRequest{};
        start(c.request);
        EXPECT_EQ(send(), Bytes{});
        EXPECT_EQ(last_, TARN_E_MBX_PROTOCOL_HEADER);
        EXPECT_TRUE(raised(c.event)) << std::hex << c.event;
    }
}

TEST_F(Engine, SdoInformationCollectsItsFragmentsAndEndsWithAnInfoError)
{
    // An OD list: the request as sent, two fragments.
    start({0x00, 0x80, 0x81, 0x55, 0x03, 0x00, 0x01, 0x00});
    EXPECT_EQ(send(), (Bytes{0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00}));
    EXPECT_EQ(receive({0x00, 0x80, 0x82, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x10}), TARN_S_OK);
    EXPECT_FALSE(request_.finished);
    EXPECT_EQ(receive({0x00, 0x80, 0x02, 0x00, 0x00, 0x00, 0x18, 0x10}), TARN_S_OK);
    EXPECT_TRUE(request_.finished);
    EXPECT_EQ(request_.answer, (Bytes{0x00, 0x10, 0x18, 0x10}));

    // An entry description answered with an SDO Info Error.
    request_ = FakeRequest{};
    start({0x00, 0x80, 0x05, 0x00, 0x00, 0x00, 0x00, 0x60, 0x01, 0x07});
    EXPECT_EQ(send().size(), 10u);
    EXPECT_EQ(receive({0x00, 0x80, 0x07, 0x00, 0x00, 0x00, 0x11, 0x00, 0x09, 0x06}),
              TARN_E_MBX_ERROR_DATA);
    EXPECT_TRUE(raised(TARN_EVT_COE_INFO_ERROR));
    EXPECT_EQ(request_.answer, (Bytes{0x11, 0x00, 0x09, 0x06}));
}

// Object and entry descriptions longer than a mailbox come in fragments, each continuing the data
// right behind its SDO-information header, as the OD list's do.
TEST_F(Engine, DescriptionsGatherEveryFragmentOfALongText)
{
    struct Case {
        const char* name;
        Bytes request;
        Bytes first;  // the first answer packet
        Bytes rest;   // the second and last
        Bytes answer; // the data delivered after both fragments
    };
    const Case cases[] = {
        {"object description",
         {0x00, 0x80, 0x03, 0x00, 0x00, 0x00, 0x00, 0x20},
         // Index, data type 7, max subindex 3, object code 8, "Na".
         {0x00, 0x80, 0x84, 0x00, 0x01, 0x00, 0x00, 0x20, 0x07, 0x00, 0x03, 0x08, 'N', 'a'},
         {0x00, 0x80, 0x04, 0x00, 0x00, 0x00, 'm', 'e'},
         {0x07, 0x00, 0x03, 0x08, 'N', 'a', 'm', 'e'}},
        {"entry description",
         {0x00, 0x80, 0x05, 0x00, 0x00, 0x00, 0x00, 0x20, 0x01, 0x00},
         // Index, subindex, value info 0, data type 7, 32 bits, access 0x3F, "Te".
         {0x00, 0x80, 0x86, 0x00, 0x01, 0x00, 0x00, 0x20, 0x01, 0x00, 0x07, 0x00, 0x20, 0x00,
          0x3F, 0x00, 'T', 'e'},
         {0x00, 0x80, 0x06, 0x00, 0x00, 0x00, 'x', 't'},
         {0x00, 0x07, 0x00, 0x20, 0x00, 0x3F, 0x00, 'T', 'e', 'x', 't'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        request_ = FakeRequest{};
        start(c.request);
        EXPECT_EQ(send().size(), c.request.size());
        EXPECT_EQ(receive(c.first), TARN_S_OK);
        EXPECT_FALSE(request_.finished) << "Incomplete announces more";
        EXPECT_EQ(receive(c.rest), TARN_S_OK);
        EXPECT_TRUE(request_.finished);
        EXPECT_EQ(request_.answer, c.answer);
    }
}

TEST_F(Engine, APacketTheSlaveSentOnItsOwnIsTakenWhenItIsAnEmergency)
{
    g_events = &request_;
    coe_sdo_start(&transfer_, &kIo, &request_, 7, 0, TARN_MAILBOX_FROM_SLAVE, 1);
    EXPECT_EQ(receive({0x00, 0x10, 0x10}), TARN_E_MBX_LENGTH_INCONSISTENT);
    const Bytes emergency = {0x00, 0x10, 0x10, 0x81, 0x11, 1, 2, 3, 4, 5};
    EXPECT_EQ(receive(emergency), TARN_S_OK);
    EXPECT_EQ(request_.answer, emergency);
    EXPECT_TRUE(request_.finished);

    request_ = FakeRequest{};
    coe_sdo_start(&transfer_, &kIo, &request_, 7, 0, TARN_MAILBOX_FROM_SLAVE, 1);
    EXPECT_EQ(receive({0x00, 0x30, 0x43, 0, 0, 0, 0, 0, 0, 0}), TARN_E_MBX_PROTOCOL_HEADER);

    // Too short for a CoE header: refused, so that the exchange made for it does not stay open.
    request_ = FakeRequest{};
    coe_sdo_start(&transfer_, &kIo, &request_, 7, 0, TARN_MAILBOX_FROM_SLAVE, 1);
    EXPECT_EQ(receive({0x00, 0x10}), TARN_E_MBX_DATA_TOO_SHORT);
    EXPECT_TRUE(raised(TARN_EVT_COE_TOO_SHORT));
}

} // namespace
