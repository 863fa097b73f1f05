// Process-image requests through their services: byte runs under masks, variable requests, the
// data query, the limit of live requests, argument checks, and writes that meet other writers.
#include "process/image/pi_request.h"
#include "process/vars/pivars_test_support.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Drives the process-image request services of a master that a harness starts fresh for each test,
// with one block of eight bytes in each area. The fixture's write and read helpers each create one
// request, check it through the status or data query and destroy it, so a test body can compare
// plain byte vectors. Requests and writer clients that must outlive a helper call go into
// requests_ and clients_, which TearDown empties into the destroy services. Later tests add
// competing writers at chosen priorities, compare two ways of running the same write, and fill the
// pool of live requests up to its limit.
constexpr std::uint32_t kIn = TARN_PI_AREA_INPUTS;
constexpr std::uint32_t kOut = TARN_PI_AREA_OUTPUTS;
// The direction bit shares one flags word with the area flag, so a write to the inputs passes 1 |
// 4 = 5.
constexpr std::uint32_t kRead = 2;
constexpr std::uint32_t kWrite = 1;
// A typed null, so that service_call receives a TARN_SYNC_QUEUE* and not a std::nullptr_t. Without
// a queue the create services answer their result directly instead of 7.
TARN_SYNC_QUEUE* const kNoQueue = nullptr;

class PiRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the master exists, so that the limit test counts against a known value
        // whatever the parameter held before.
        TarnGetINIParamsEx()->processimage_max_request_count = TARN_PI_REQUEST_DEFAULT_LIMIT;
        ASSERT_EQ(harness_.start(kPiModules, std::size(kPiModules)), TARN_S_OK);
        ASSERT_EQ(harness_.create_master(&master_), TARN_S_OK);
        ASSERT_EQ(harness_.open(master_), TARN_S_OK);
        // Eight bytes of each area at offset 0.
        for (std::uint32_t area : {kIn, kOut}) {
            // A null out offset selects the fixed offset, here 0. Bytes 0 to 7 of each area
            // therefore exist, and byte 8 is outside until a test allocates more.
            ASSERT_EQ(service_call(master_, SVC_PI_BLOCK_ALLOC, area, 0u, 8u,
                                   static_cast<std::uint32_t*>(nullptr), kNoQueue,
                                   static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                      TARN_S_OK);
        }
    }
    void TearDown() override
    {
        // Whatever is still in the list gets destroyed here, so a test that destroys a listed
        // request itself must also remove it from the list, or the pointer would be handed over
        // twice. If SetUp stopped early, both lists are empty and the loops do nothing.
        for (TARN_PI_REQUEST* r : requests_) {
            service_call(master_, SVC_PI_REQUEST_DESTROY, r);
        }
        for (TARN_PI_AREA_CLIENT* c : clients_) {
            service_call(master_, SVC_PI_AREA_CLIENT_DESTROY, c, kNoQueue,
                         static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        }
    }

    // An outputs writer of the priority that maps the bits; null when it cannot be made.
    TARN_PI_AREA_CLIENT* output_writer(std::uint32_t priority, std::uint32_t bit,
                                       std::uint32_t count)
    {
        TARN_PI_AREA_CLIENT* writer = nullptr;
        if (service_call(master_, SVC_PI_AREA_CLIENT_CREATE_PRIO, &writer,
                         TARN_PI_CLIENT_WRITER | kOut, priority) != TARN_S_OK) {
            return nullptr;
        }
        // Recorded before the mapping is tried, so that TearDown also destroys a client whose
        // mapping failed and for which the caller gets null.
        clients_.push_back(writer);
        const TARN_RESULT mapped =
            service_call(master_, SVC_PI_AREA_CLIENT_MAP, writer, bit, count, kNoQueue,
                         static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        return mapped == TARN_S_OK ? writer : nullptr;
    }

    // Folds two stages into one result: a create that fails is answered as it is, otherwise the
    // finished request's own result is. The mask's length is not passed to the service, so a mask
    // that is given must have as many bytes as the data; an empty one becomes null and every bit
    // counts.
    TARN_RESULT write(std::uint32_t area, std::uint32_t offset, std::vector<std::uint8_t> data,
                      const std::vector<std::uint8_t>& mask = {})
    {
        TARN_PI_REQUEST* request = nullptr;
        TARN_RESULT result = service_call(
            master_, SVC_PI_REQUEST_WRITE_CREATE, kWrite | area,
            static_cast<std::uint32_t>(data.size()), offset, static_cast<const void*>(data.data()),
            static_cast<const void*>(mask.empty() ? nullptr : mask.data()), kNoQueue, &request);
        if (TARN_FAILED(result)) {
            return result;
        }
        TARN_RESULT own = 0;
        std::uint32_t status = 0;
        EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_GET_STATUS, request, &status, &own),
                  TARN_S_OK);
        // Status 2 means done. The request runs to its end inside the create call, so one query is
        // enough and no waiting loop is needed.
        EXPECT_EQ(status, 2u);
        EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_DESTROY, request), TARN_S_OK);
        return own;
    }

    // Uses EXPECT throughout because the fatal ASSERT macros need a function that returns void. A
    // failure is recorded and the function still returns its vector.
    std::vector<std::uint8_t> read(std::uint32_t area, std::uint32_t offset, std::uint32_t count)
    {
        TARN_PI_REQUEST* request = nullptr;
        EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_READ_CREATE, kRead | area, count, offset,
                               kNoQueue, &request),
                  TARN_S_OK);
        // The filler makes a byte that the query left alone stand out from the zeros of a fresh
        // image.
        std::vector<std::uint8_t> out(count, 0xEE);
        std::uint32_t copied = 0;
        EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_GET_DATA, request,
                               static_cast<void*>(out.data()), static_cast<const void*>(nullptr),
                               count, &copied),
                  TARN_S_OK);
        EXPECT_EQ(copied, count);
        service_call(master_, SVC_PI_REQUEST_DESTROY, request);
        return out;
    }

    // Both bits and offset count bits, not bytes. The id comes from a lookup by name after the
    // variable is added, and stays 0 if that lookup fails.
    std::uint32_t add_variable(const char* name, std::uint8_t direction, std::uint32_t bits,
                               std::uint32_t offset)
    {
        EXPECT_EQ(service_call(master_, SVC_PIVARS_ADD, name, direction,
                               TARN_DATA_TYPE{TARN_DATA_TYPE_BYTE}, bits, offset),
                  TARN_S_OK);
        std::uint32_t id = 0;
        EXPECT_EQ(service_call(master_, SVC_PIVARS_FIND, name, &id), TARN_S_OK);
        return id;
    }

    PiHarness harness_;
    TARN_ENV* master_ = nullptr;
    std::vector<TARN_PI_REQUEST*> requests_;
    std::vector<TARN_PI_AREA_CLIENT*> clients_;
    // Gives the zero-length case a pointer that is certainly not null; data() of an empty vector
    // may be null, and the test would then no longer be about the length.
    const std::uint8_t ones_[4] = {0xFF, 0xFF, 0xFF, 0xFF};
};

TEST_F(PiRequestTest, WritesChangeOnlyTheBitsOfTheirRangeAndMask)
{
    struct Case {
        const char* label;
        std::uint32_t offset;
        std::vector<std::uint8_t> data;
        std::vector<std::uint8_t> mask;
        std::vector<std::uint8_t> image; // bytes 0..3 afterwards, from 0xAA everywhere
    };
    // Each result byte is (old & ~mask) | (data & mask). For the low nibble that is 0xA0 | 0x05 =
    // 0xA5. In the scattered case, byte 0 loses the bits of 0x81 (0xAA becomes 0x2A) and byte 1
    // gains those of 0x42 (0xAA becomes 0xEA).
    const Case cases[] = {
        {"whole bytes", 1, {0x11, 0x22}, {}, {0xAA, 0x11, 0x22, 0xAA}},
        {"low nibble", 2, {0x05}, {0x0F}, {0xAA, 0xAA, 0xA5, 0xAA}},
        {"scattered mask", 0, {0x00, 0xFF}, {0x81, 0x42}, {0x2A, 0xEA, 0xAA, 0xAA}},
        {"mask 0 byte skipped",
         0,
         {0x00, 0x00, 0x00},
         {0xFF, 0x00, 0xFF},
         {0x00, 0xAA, 0x00, 0xAA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case starts from the same pattern, so the order of the cases does not matter. 0xAA
        // holds ones and zeros alternately, so a bit wrongly set and a bit wrongly cleared both
        // have places to show.
        ASSERT_EQ(write(kOut, 0, {0xAA, 0xAA, 0xAA, 0xAA}), TARN_S_OK);
        ASSERT_EQ(write(kOut, c.offset, c.data, c.mask), TARN_S_OK);
        EXPECT_EQ(read(kOut, 0, 4), c.image);
    }
    // The other area is untouched.
    EXPECT_EQ(read(kIn, 0, 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST_F(PiRequestTest, VariableRequestsCoverExactlyTheVariablesBits)
{
    // 3 bits at bit 6 of the inputs: bits 6 and 7 of byte 0 and bit 0 of byte 1.
    const std::uint32_t id = add_variable("Var.Three", TARN_PI_VARIABLE_INPUT, 3, 6);
    // Two bytes for three bits: the data lies as in the image, not packed down to bit 0. Starting
    // at bit 6, the range reaches into a second byte, (6 + 3 + 7) / 8 = 2.
    const std::uint8_t ones[2] = {0xFF, 0xFF};
    TARN_PI_REQUEST* request = nullptr;
    ASSERT_EQ(service_call(master_, SVC_PI_REQUEST_VARIABLE_WRITE_CREATE, 0u, id, 2u,
                           static_cast<const void*>(ones), kNoQueue, &request),
              TARN_S_OK);
    requests_.push_back(request);
    EXPECT_EQ(read(kIn, 0, 3), (std::vector<std::uint8_t>{0xC0, 0x01, 0x00}));

    // Surrounds the variable with ones before the reader is created, since the read happens inside
    // the create call. Bits outside the variable are now 1 in the image, so the zeros expected
    // below can come only from cutting the range out.
    ASSERT_EQ(write(kIn, 0, {0xFF, 0xFF}), TARN_S_OK);
    TARN_PI_REQUEST* reader = nullptr;
    ASSERT_EQ(service_call(master_, SVC_PI_REQUEST_VARIABLE_READ_CREATE, 0u, id, kNoQueue, &reader),
              TARN_S_OK);
    requests_.push_back(reader);
    std::uint8_t out[2] = {0, 0};
    std::uint32_t copied = 0;
    EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_GET_DATA, reader, static_cast<void*>(out),
                           static_cast<const void*>(nullptr), 2u, &copied),
              TARN_S_OK);
    EXPECT_EQ(copied, 2u);
    EXPECT_EQ(out[0], 0xC0); // only the variable's bits are read
    EXPECT_EQ(out[1], 0x01);
    // A write request cannot be asked for data.
    EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_GET_DATA, request, static_cast<void*>(out),
                           static_cast<const void*>(nullptr), 2u, &copied),
              TARN_E_INVALID_ARGUMENTS);
}

TEST_F(PiRequestTest, VariableWriteNeedsDataOfTheVariablesByteLength)
{
    const std::uint32_t id = add_variable("Var.Three", TARN_PI_VARIABLE_INPUT, 3, 6);
    // The right length is 2. One byte would be enough if the three bits were packed, three is one
    // too many, and zero comes with a valid pointer so that the length alone is at fault.
    for (std::uint32_t length : {1u, 3u, 0u}) {
        SCOPED_TRACE(length);
        // Exactly `length` bytes, so that a read past them shows under the sanitizers.
        std::vector<std::uint8_t> data(length, 0xFF);
        TARN_PI_REQUEST* request = nullptr;
        EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_VARIABLE_WRITE_CREATE, 0u, id, length,
                               static_cast<const void*>(length == 0 ? ones_ : data.data()),
                               kNoQueue, &request),
                  TARN_E_BUFFER_LIMIT);
        EXPECT_EQ(request, nullptr);
    }
    // The refused requests carried ones, so zeros here show that none of them wrote even a part
    // before it was refused.
    EXPECT_EQ(read(kIn, 0, 2), (std::vector<std::uint8_t>{0, 0}));
    TARN_PI_REQUEST* request = nullptr;
    // The length of 2 would suit the variable registered above, which leaves the unknown id as the
    // reason for the refusal.
    EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_VARIABLE_WRITE_CREATE, 0u, 0x7777u, 2u,
                           static_cast<const void*>(ones_), kNoQueue, &request),
              TARN_E_INVALID_ARGUMENTS)
        << "unknown variable";
}

TEST_F(PiRequestTest, DataQueryCopiesAtMostTheRequestsBytes)
{
    // Bytes 5 and 6 lie away from the start of the area, so the query must return the request's
    // bytes from index 0 of the destination on, not from their image offset.
    ASSERT_EQ(write(kOut, 5, {0x12, 0x34}), TARN_S_OK);
    TARN_PI_REQUEST* request = nullptr;
    ASSERT_EQ(
        service_call(master_, SVC_PI_REQUEST_READ_CREATE, kRead | kOut, 2u, 5u, kNoQueue, &request),
        TARN_S_OK);
    requests_.push_back(request);
    struct Case {
        std::uint32_t length;
        const std::uint8_t* mask;
        TARN_RESULT result;
        std::vector<std::uint8_t> out; // 4 bytes, 0xEE where nothing is written
    };
    static const std::uint8_t kMask[4] = {0xF0, 0x0F, 0xFF, 0xFF};
    // The request holds two bytes. A longer or a shorter length still copies what fits and answers
    // the success code TARN_S_BUFFER_LIMIT; an exact one answers TARN_S_OK. The mask is applied to
    // the copy: 0x12 & 0xF0 = 0x10 and 0x34 & 0x0F = 0x04. One request serves all cases, so a
    // masked query must not change the stored data either.
    const Case cases[] = {
        {4, nullptr, TARN_S_BUFFER_LIMIT, {0x12, 0x34, 0xEE, 0xEE}},
        {2, nullptr, TARN_S_OK, {0x12, 0x34, 0xEE, 0xEE}},
        {1, nullptr, TARN_S_BUFFER_LIMIT, {0x12, 0xEE, 0xEE, 0xEE}},
        {2, kMask, TARN_S_OK, {0x10, 0x04, 0xEE, 0xEE}},
        {0, nullptr, TARN_E_INVALID_ARGUMENTS, {0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<std::uint8_t> out(4, 0xEE);
        // Starts at a value no case expects, so a count that was not written is noticed. After a
        // failing query the count is not checked.
        std::uint32_t copied = 99;
        EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_GET_DATA, request,
                               static_cast<void*>(out.data()), static_cast<const void*>(c.mask),
                               c.length, &copied),
                  c.result);
        EXPECT_EQ(out, c.out);
        if (TARN_SUCCEEDED(c.result)) {
            // The smaller of the asked length and the two bytes of the request: 1 for length 1,
            // and 2 for lengths 2 and 4.
            EXPECT_EQ(copied, c.length < 2 ? c.length : 2u);
        }
    }
}

TEST_F(PiRequestTest, ArgumentChecks)
{
    const std::uint8_t data[2] = {1, 2};
    struct Case {
        const char* label;
        std::uint32_t flags;
        std::uint32_t count;
        std::uint32_t offset;
        const void* data;
        bool with_out;
        TARN_SYNC_QUEUE* queue;
        TARN_RESULT result;
    };
    // An address with every bit set, which the create service must refuse like a missing pointer
    // instead of taking it for a queue.
    auto* const all_ones = reinterpret_cast<TARN_SYNC_QUEUE*>(~std::uintptr_t{0});
    // Each row breaks one rule and keeps the other arguments valid. For the two wrapping rows,
    // 0x20000001 * 8 = 0x100000008 leaves 8 bits in 32, and 0x20000000 * 8 = 0x100000000 leaves 0.
    const Case cases[] = {
        {"no area", kWrite, 1, 0, data, true, nullptr, TARN_E_INVALID_ARGUMENTS},
        {"both areas", kWrite | kIn | kOut, 1, 0, data, true, nullptr, TARN_E_INVALID_ARGUMENTS},
        {"read and write", kWrite | kRead | kIn, 1, 0, data, true, nullptr,
         TARN_E_INVALID_ARGUMENTS},
        {"zero count", kWrite | kIn, 0, 0, data, true, nullptr, TARN_E_INVALID_ARGUMENTS},
        // Byte values whose bits do not fit 32 bits, which would wrap to byte 0 and one byte.
        {"count beyond 32 bits of bits", kWrite | kIn, 0x20000001u, 0, data, true, nullptr,
         TARN_E_INVALID_ARGUMENTS},
        {"offset beyond 32 bits of bits", kWrite | kIn, 1, 0x20000000u, data, true, nullptr,
         TARN_E_INVALID_ARGUMENTS},
        {"no data", kWrite | kIn, 1, 0, nullptr, true, nullptr, TARN_E_INVALID_POINTER},
        {"no out", kWrite | kIn, 1, 0, data, false, nullptr, TARN_E_INVALID_POINTER},
        {"queue of all ones", kWrite | kIn, 1, 0, data, true, all_ones, TARN_E_INVALID_POINTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TARN_PI_REQUEST* request = nullptr;
        EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_WRITE_CREATE, c.flags, c.count, c.offset,
                               c.data, static_cast<const void*>(nullptr), c.queue,
                               c.with_out ? &request : nullptr),
                  c.result);
        EXPECT_EQ(request, nullptr);
    }
    // A wrapped count or offset would have written data[0], which is 1, into byte 0, so zeros here
    // confirm that the refusals came before any write.
    EXPECT_EQ(read(kIn, 0, 2), (std::vector<std::uint8_t>{0, 0}));
    EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_DESTROY, static_cast<TARN_PI_REQUEST*>(nullptr)),
              TARN_E_INVALID_POINTER);
    // The internal forms need their slot.
    std::uint8_t out[1] = {};
    EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_READ_CREATE_EX, kRead | kIn, 1u, 0u,
                           static_cast<void*>(out), static_cast<const void*>(nullptr), kNoQueue,
                           static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
              TARN_E_INVALID_POINTER);
}

TEST_F(PiRequestTest, RangesOutsideTheBlocksAndCollidingWritesEndWithTheirResult)
{
    struct Case {
        const char* label;
        std::uint32_t offset;
        std::uint32_t count;
        TARN_RESULT result;
    };
    // A writer of priority 70 owns output byte 3.
    ASSERT_NE(output_writer(70, 24, 8), nullptr);
    // The block ends at byte 7, so offset 7 with two bytes runs one byte over. Offset 2 with two
    // bytes covers bytes 2 and 3 and meets the writer on byte 3, because an API request has
    // priority 70 as well.
    const Case cases[] = {
        {"past the block", 7, 2, TARN_E_REGION_OUTSIDE_PI},
        {"no block", 100, 1, TARN_E_REGION_OUTSIDE_PI},
        {"same priority writer", 2, 2, TARN_E_REGION_ALREADY_MAPPED},
        {"free bytes", 4, 2, TARN_S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Drops the events of earlier cases, so that a collision event found below belongs to this
        // write.
        harness_.clear_events();
        EXPECT_EQ(write(kOut, c.offset, std::vector<std::uint8_t>(c.count, 0x5A)), c.result);
        const bool collided = c.result == TARN_E_REGION_ALREADY_MAPPED;
        bool event = false;
        for (const TARN_EVENT& e : harness_.events()) {
            event = event || e.code == TARN_EVENT_PI_OUTPUT_MAPPED;
        }
        EXPECT_EQ(event, collided);
    }
    // Byte 2 had no writer, yet it stays 0: a collision on one byte refuses the whole range. Bytes
    // 4 and 5 come from the last case.
    EXPECT_EQ(read(kOut, 2, 4), (std::vector<std::uint8_t>{0, 0, 0x5A, 0x5A}));
    // A read of a range no block covers completes with 0x850A, which the status query reports.
    TARN_PI_REQUEST* request = nullptr;
    // The create call succeeds even though the range is missing, because the failure belongs to
    // the request. The record exists and has to be destroyed like that of a successful read.
    ASSERT_EQ(service_call(master_, SVC_PI_REQUEST_READ_CREATE, kRead | kIn, 1u, 200u, kNoQueue,
                           &request),
              TARN_S_OK);
    requests_.push_back(request);
    std::uint32_t status = 0;
    TARN_RESULT own = 0;
    ASSERT_EQ(service_call(master_, SVC_PI_REQUEST_GET_STATUS, request, &status, &own), TARN_S_OK);
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(own, TARN_E_REGION_OUTSIDE_PI);
    std::uint8_t out[1] = {};
    // The data query of a failed read answers the request's own result. The null out length is
    // allowed here.
    EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_GET_DATA, request, static_cast<void*>(out),
                           static_cast<const void*>(nullptr), 1u,
                           static_cast<std::uint32_t*>(nullptr)),
              TARN_E_REGION_OUTSIDE_PI);
}

TEST_F(PiRequestTest, HigherPriorityWritersKeepTheirBits)
{
    // Bits 8 to 11 are the low nibble of byte 1. Unlike an equal priority, a higher one does not
    // refuse the write: it succeeds, and the nibble keeps the image's value, still 0 as this
    // writer has copied nothing in. So 0xFF arrives as 0xF0.
    ASSERT_NE(output_writer(90, 8, 4), nullptr);
    ASSERT_EQ(write(kOut, 1, {0xFF}), TARN_S_OK);
    EXPECT_EQ(read(kOut, 1, 1), (std::vector<std::uint8_t>{0xF0}));
}

TEST_F(PiRequestTest, InternalRequestsUseTheCallersBuffers)
{
    const std::uint8_t source[2] = {0x0F, 0xF0};
    const std::uint8_t mask[2] = {0xFF, 0x30};
    TARN_ASYNC_REQUEST* slot = nullptr;
    // The mask lets 0x0F & 0xFF = 0x0F and 0xF0 & 0x30 = 0x30 through to bytes 3 and 4 of an image
    // that is still 0.
    ASSERT_EQ(service_call(master_, SVC_PI_REQUEST_WRITE_CREATE_EX, kWrite | kIn, 2u, 3u,
                           static_cast<const void*>(source), static_cast<const void*>(mask),
                           kNoQueue, &slot),
              TARN_S_OK);
    std::uint8_t destination[2] = {0xAA, 0xAA};
    ASSERT_EQ(service_call(master_, SVC_PI_REQUEST_READ_CREATE_EX, kRead | kIn, 2u, 3u,
                           static_cast<void*>(destination), static_cast<const void*>(nullptr),
                           kNoQueue, &slot),
              TARN_S_OK);
    EXPECT_EQ(destination[0], 0x0F);
    EXPECT_EQ(destination[1], 0x30);
    // The request has ended when the call returns and its result was the answer, so the slot stays
    // null and there is nothing to destroy.
    EXPECT_EQ(slot, nullptr);
    std::uint8_t outside[1] = {};
    // The PRIO forms take the priority between the flags and the byte count: 70 is the priority, 1
    // the count and 300 the offset.
    EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_READ_CREATE_PRIO, kRead | kIn, 70u, 1u, 300u,
                           static_cast<void*>(outside), static_cast<const void*>(nullptr), kNoQueue,
                           &slot),
              TARN_E_REGION_OUTSIDE_PI);
}

// Requests of whole bytes that run at once copy the range without a client of their own: they
// must end as the application's requests (which make one) end, with the same image afterwards,
// the same collision event, and the caller's source untouched.
TEST_F(PiRequestTest, RequestsThatRunAtOnceEndAsTheApplicationsDo)
{
    // Outputs: the block of 8 bytes at 0 and one of 4 right behind it; a writer of priority 90 on
    // the low nibble of byte 1, one of priority 70 on byte 3.
    ASSERT_EQ(service_call(master_, SVC_PI_BLOCK_ALLOC, kOut, 8u, 4u,
                           static_cast<std::uint32_t*>(nullptr), kNoQueue,
                           static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
              TARN_S_OK);
    ASSERT_NE(output_writer(90, 8, 4), nullptr);
    ASSERT_NE(output_writer(70, 24, 8), nullptr);
    struct Case {
        const char* label;
        std::uint32_t priority;
        std::uint32_t offset;
        std::uint32_t count;
        TARN_RESULT result;
    };
    // The blocks meet between bytes 7 and 8 and end after byte 11, so offset 10 with four bytes
    // runs two bytes over. Only a writer of the same priority collides: at 50 the request passes
    // under both writers, at 70 it may cover bytes 0 to 2 but not byte 3, and at 100 it overrides
    // both.
    const Case cases[] = {
        {"below both writers, over the block end", 50, 0, 12, TARN_S_OK},
        {"below the higher writer", 70, 0, 3, TARN_S_OK},
        {"on the writer of its priority", 70, 2, 2, TARN_E_REGION_ALREADY_MAPPED},
        {"above every writer", 100, 0, 12, TARN_S_OK},
        {"from one block into the next", 70, 6, 4, TARN_S_OK},
        {"past the last block", 70, 10, 4, TARN_E_REGION_OUTSIDE_PI},
    };
    // The application's request: at priority 70 only; the others through a writer client.
    auto image = [&] {
        std::vector<std::uint8_t> bytes(12, 0xEE);
        TARN_ASYNC_REQUEST* slot = nullptr;
        EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_READ_CREATE_PRIO, kRead | kOut, 70u, 12u, 0u,
                               static_cast<void*>(bytes.data()), static_cast<const void*>(nullptr),
                               kNoQueue, &slot),
                  TARN_S_OK);
        return bytes;
    };
    // Priority 200 ranks above both writers, so the zeros reach their bits too; a lower one would
    // leave values of the case before. The lambda returns void, which ASSERT_EQ needs, and callers
    // wrap it in ASSERT_NO_FATAL_FAILURE because its return would end just the lambda.
    auto clear = [&] {
        const std::vector<std::uint8_t> zeros(12, 0);
        TARN_ASYNC_REQUEST* slot = nullptr;
        // A mask makes it a request with a client of its own, as before.
        const std::vector<std::uint8_t> all(12, 0xFF);
        ASSERT_EQ(service_call(master_, SVC_PI_REQUEST_WRITE_CREATE_PRIO, kWrite | kOut, 200u, 12u,
                               0u, static_cast<const void*>(zeros.data()),
                               static_cast<const void*>(all.data()), kNoQueue, &slot),
                  TARN_S_OK);
    };
    auto collided = [&] {
        bool event = false;
        for (const TARN_EVENT& e : harness_.events()) {
            event = event || e.code == TARN_EVENT_PI_OUTPUT_MAPPED;
        }
        return event;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::uint8_t> source(c.count);
        for (std::uint32_t i = 0; i < c.count; ++i) {
            // A different value for each position, 0xA0, 0xA1 and so on, so a copy that is shifted
            // or broken at the block boundary differs from the right one.
            source[i] = static_cast<std::uint8_t>(0xA0 + i);
        }
        // Kept because the overlay of higher writers could end up in the source. At priority 50
        // byte 1 holds 0xA1 and reaches the image as 0xA0; an overlay done in place would leave
        // 0xA0 in the source as well.
        const std::vector<std::uint8_t> given = source;
        const std::vector<std::uint8_t> all(c.count, 0xFF);
        TARN_ASYNC_REQUEST* slot = nullptr;
        // With a mask of ones: the same bytes through a client of the request's own.
        ASSERT_NO_FATAL_FAILURE(clear());
        harness_.clear_events();
        EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_WRITE_CREATE_PRIO, kWrite | kOut, c.priority,
                               c.count, c.offset, static_cast<const void*>(source.data()),
                               static_cast<const void*>(all.data()), kNoQueue, &slot),
                  c.result);
        // Image and event are taken before the second round, since clear() and clear_events() wipe
        // both.
        const std::vector<std::uint8_t> through_client = image();
        const bool client_collided = collided();
        // Without a mask: the copy of the range.
        ASSERT_NO_FATAL_FAILURE(clear());
        harness_.clear_events();
        EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_WRITE_CREATE_PRIO, kWrite | kOut, c.priority,
                               c.count, c.offset, static_cast<const void*>(source.data()),
                               static_cast<const void*>(nullptr), kNoQueue, &slot),
                  c.result);
        EXPECT_EQ(image(), through_client);
        EXPECT_EQ(collided(), client_collided);
        EXPECT_EQ(client_collided, c.result == TARN_E_REGION_ALREADY_MAPPED);
        EXPECT_EQ(source, given);
        EXPECT_EQ(slot, nullptr);
        // A read of the same range gives what the image holds there.
        if (c.result == TARN_S_OK) {
            std::vector<std::uint8_t> read_back(c.count, 0xEE);
            EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_READ_CREATE_PRIO, kRead | kOut,
                                   c.priority, c.count, c.offset,
                                   static_cast<void*>(read_back.data()),
                                   static_cast<const void*>(nullptr), kNoQueue, &slot),
                      TARN_S_OK);
            const std::vector<std::uint8_t> whole = image();
            // Compared with the image and not with the source, because bits kept by a higher
            // writer differ from what the request offered.
            EXPECT_EQ(read_back, std::vector<std::uint8_t>(whole.begin() + c.offset,
                                                           whole.begin() + c.offset + c.count));
        }
    }
    // The writers' bits stayed theirs where a request ranked below them.
    ASSERT_NO_FATAL_FAILURE(clear());
    const std::vector<std::uint8_t> source(12, 0xFF);
    TARN_ASYNC_REQUEST* slot = nullptr;
    ASSERT_EQ(service_call(master_, SVC_PI_REQUEST_WRITE_CREATE_PRIO, kWrite | kOut, 50u, 12u, 0u,
                           static_cast<const void*>(source.data()),
                           static_cast<const void*>(nullptr), kNoQueue, &slot),
              TARN_S_OK);
    // At priority 50 both writers rank higher: byte 1 gives up its low nibble and byte 3 all its
    // bits. Byte 11 shows that the copy went on to the end of the second block.
    const std::vector<std::uint8_t> whole = image();
    EXPECT_EQ(whole[1], 0xF0);
    EXPECT_EQ(whole[3], 0x00);
    EXPECT_EQ(whole[11], 0xFF);
}

TEST_F(PiRequestTest, TheLimitOfLiveRequestsRaisesItsEvent)
{
    const std::uint32_t limit = TARN_PI_REQUEST_DEFAULT_LIMIT;
    for (std::uint32_t i = 0; i < limit; ++i) {
        TARN_PI_REQUEST* request = nullptr;
        ASSERT_EQ(service_call(master_, SVC_PI_REQUEST_READ_CREATE, kRead | kIn, 1u, 0u, kNoQueue,
                               &request),
                  TARN_S_OK)
            << i;
        // Kept alive on purpose: a request counts against the limit until it is destroyed, even
        // though it finished long ago.
        requests_.push_back(request);
    }
    // Every API request gets a handle of its own.
    for (TARN_PI_REQUEST* r : {requests_[0], requests_[1]}) {
        // The handle is 0 until it is registered and is 0 again after it is unregistered, while
        // the request itself lives on.
        EXPECT_EQ(pi_request_handle(r), 0u);
        ASSERT_EQ(pi_request_register_handle(master_, r), TARN_S_OK);
    }
    EXPECT_NE(pi_request_handle(requests_[0]), 0u);
    EXPECT_NE(pi_request_handle(requests_[0]), pi_request_handle(requests_[1]));
    for (TARN_PI_REQUEST* r : {requests_[0], requests_[1]}) {
        ASSERT_EQ(pi_request_unregister_handle(master_, r), TARN_S_OK);
        EXPECT_EQ(pi_request_handle(r), 0u);
    }
    harness_.clear_events();
    TARN_PI_REQUEST* extra = nullptr;
    EXPECT_EQ(
        service_call(master_, SVC_PI_REQUEST_READ_CREATE, kRead | kIn, 1u, 0u, kNoQueue, &extra),
        TARN_E_NO_MEMORY);
    EXPECT_EQ(extra, nullptr);
    const auto events = harness_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, TARN_EVENT_PI_REQUEST_LIMIT);
    EXPECT_EQ(events[0].p1, limit);
    EXPECT_EQ(harness_.text_of(events[0]), "PI module: PI request limit is reached! Limit = 256");
    // Internal requests take their records from the same pool.
    std::uint8_t byte = 0;
    TARN_ASYNC_REQUEST* slot = nullptr;
    EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_READ_CREATE_EX, kIn, 1u, 0u,
                           static_cast<void*>(&byte), static_cast<const void*>(nullptr), kNoQueue,
                           &slot),
              TARN_E_NO_MEMORY);
    // The events were not cleared since the first refusal, so two means that the internal request
    // raised one of its own.
    EXPECT_EQ(harness_.events().size(), 2u);
    // Destroying one makes room for one more, in the record the pool kept.
    TARN_PI_REQUEST* freed = requests_.back();
    ASSERT_EQ(service_call(master_, SVC_PI_REQUEST_DESTROY, freed), TARN_S_OK);
    // Must go together with the destroy, since TearDown would otherwise pass the same pointer a
    // second time. The new request takes the place in the list.
    requests_.pop_back();
    ASSERT_EQ(
        service_call(master_, SVC_PI_REQUEST_READ_CREATE, kRead | kIn, 1u, 0u, kNoQueue, &extra),
        TARN_S_OK);
    requests_.push_back(extra);
    EXPECT_EQ(extra, freed);
    std::uint32_t status = 0;
    // Starts from an error that a finished read of an existing byte does not give, so TARN_S_OK
    // below has to come from the query.
    TARN_RESULT own = TARN_E_BUSY;
    ASSERT_EQ(service_call(master_, SVC_PI_REQUEST_GET_STATUS, extra, &status, &own), TARN_S_OK);
    EXPECT_EQ(status, 2u) << "the reused record starts afresh";
    EXPECT_EQ(own, TARN_S_OK);
}

} // namespace
