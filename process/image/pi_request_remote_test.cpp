// Remote clients of process-image requests: create, status, data and destroy requested over
// loopback from a master's IO-device server, variable requests on the object ids the variables'
// handlers give out, and every length of a peer's message held to the bytes that came.
#include "process/image/pi_request.h"
#include "process/vars/pivars_remote_test_support.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

using namespace remote_peer;

constexpr std::uint32_t kIn = TARN_PI_AREA_INPUTS;

// The tests mix two routes: service_call on master sets up the area and variables directly, while
// call and call_u32 send a message that has to pass the remote handlers.
class RemoteRequests : public RemotePeerTest {
protected:
    // Allocates the eight input bytes the requests work on. The tests address bytes 0 to 7 of the
    // area by fixed offsets, so the block has to land at offset 0.
    void before_open() override
    {
        // Starts at a value other than the expected 0, so the check below passes only if the
        // service stored an offset.
        std::uint32_t offset = 0xFFFFFFFFu;
        ASSERT_EQ(service_call(master, SVC_PI_BLOCK_ALLOC, kIn, 0u, 8u, &offset,
                               static_cast<TARN_SYNC_QUEUE*>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                  TARN_S_OK);
        ASSERT_EQ(offset, 0u);
    }

    // The object id of a new request, after checking its reply.
    std::uint32_t created(const Answer& answer)
    {
        // These are EXPECT checks because ASSERT macros return without a value and cannot be used
        // in a function that returns one. After a failed check the id is therefore still read from
        // the answer.
        EXPECT_EQ(answer.result, TARN_S_OK);
        EXPECT_EQ(answer.values.size(), 1u);
        return answer.u32(0);
    }

    // The mask goes out even when empty, because the handler insists on two u32 values and one
    // byte value. The reader turns an empty value into a null mask, which copies the data
    // unmasked.
    Answer data(std::uint32_t id, std::uint32_t length, const Bytes& mask = {})
    {
        return call(SVC_PI_REQUEST_GET_DATA_REQUEST.id, {u32_bytes(id), u32_bytes(length), mask});
    }
};

TEST_F(RemoteRequests, RequestsAreMadeQueriedAndDestroyedThroughTheirObjectIds)
{
    // Two bytes at offset 1: 0x12 goes to byte 1 and 0x34 to byte 2, while byte 0 stays zero. The
    // trailing empty value is the write mask, which must be either empty or as long as the data.
    const std::uint32_t write =
        created(call(SVC_PI_REQUEST_WRITE_CREATE_REQUEST.id,
                     {u32_bytes(kIn), u32_bytes(2), u32_bytes(1), Bytes{0x12, 0x34}, Bytes{}}));
    // The reply holds two values: the request's state, then its own result, which is separate from
    // the result of the query. The write is expected to be finished at the first query.
    const Answer status = call_u32(SVC_PI_REQUEST_GET_STATUS_REQUEST.id, {write});
    ASSERT_EQ(status.result, TARN_S_OK);
    ASSERT_EQ(status.values.size(), 2u);
    EXPECT_EQ(status.u32(0), 2u) << "done";
    EXPECT_EQ(status.u32(1), TARN_S_OK);
    // The failure comes from the service, after the handler's own checks, so the reply still has
    // its data and length values, with nothing copied.
    const Answer no_data = data(write, 2);
    EXPECT_EQ(no_data.result, TARN_E_INVALID_ARGUMENTS) << "a write has no data";
    ASSERT_EQ(no_data.values.size(), 2u);
    EXPECT_TRUE(no_data.values[0].empty());

    const std::uint32_t read =
        created(call_u32(SVC_PI_REQUEST_READ_CREATE_REQUEST.id, {kIn, 3, 0}));
    EXPECT_NE(read, write);
    // The length is what the peer asks for; the data are what should come back, which may be fewer
    // bytes.
    struct Case {
        std::uint32_t length;
        Bytes mask;
        TARN_RESULT result;
        Bytes data;
    };
    // The read holds bytes 0 to 2. A mask is ANDed byte by byte: 0x12 & 0x0F gives 0x02 and 0x34 &
    // 0xF0 gives 0x30. Any length other than 3, longer or shorter, yields the success code
    // TARN_S_BUFFER_LIMIT and the smaller of the two lengths in bytes. All cases use the same
    // request, so fetching data must not use it up.
    const Case cases[] = {
        {3, {}, TARN_S_OK, {0x00, 0x12, 0x34}},
        {3, {0xFF, 0x0F, 0xF0}, TARN_S_OK, {0x00, 0x02, 0x30}},
        {5, {}, TARN_S_BUFFER_LIMIT, {0x00, 0x12, 0x34}},
        {1, {}, TARN_S_BUFFER_LIMIT, {0x00}},
    };
    for (const Case& c : cases) {
        const Answer got = data(read, c.length, c.mask);
        EXPECT_EQ(got.result, c.result) << c.length;
        ASSERT_EQ(got.values.size(), 2u);
        EXPECT_EQ(got.values[0], c.data) << c.length;
        // The second value counts the bytes copied, not those asked for: asking for 5 reports 3.
        EXPECT_EQ(got.u32(1), c.data.size());
    }

    // An object id of another kind is no request: the registry refuses the variable's.
    ASSERT_EQ(service_call(master, SVC_PIVARS_ADD, "In.Var", TARN_PI_VARIABLE_INPUT,
                           TARN_DATA_TYPE{TARN_DATA_TYPE_BYTE}, 8u, 40u),
              TARN_S_OK);
    const Answer variable = call(SVC_PIVARS_FIND_REQUEST.id, {Bytes{'I', 'n', '.', 'V', 'a', 'r'}});
    ASSERT_EQ(variable.result, TARN_S_OK);
    EXPECT_TRUE(
        TARN_FAILED(call_u32(SVC_PI_REQUEST_GET_STATUS_REQUEST.id, {variable.u32(1)}).result));

    // TARN_S_OK, unlike TARN_S_PENDING, means the handler dropped the object id within the same
    // call, so the next use of that id must already fail.
    for (std::uint32_t id : {write, read}) {
        const Answer destroyed = call_u32(SVC_PI_REQUEST_DESTROY_REQUEST.id, {id});
        EXPECT_EQ(destroyed.result, TARN_S_OK);
        EXPECT_TRUE(destroyed.values.empty());
        EXPECT_EQ(call_u32(SVC_PI_REQUEST_DESTROY_REQUEST.id, {id}).result,
                  TARN_E_INVALID_ARGUMENTS)
            << "its id is gone";
        EXPECT_EQ(call_u32(SVC_PI_REQUEST_GET_STATUS_REQUEST.id, {id}).result,
                  TARN_E_INVALID_ARGUMENTS);
    }
}

TEST_F(RemoteRequests, VariableRequestsTakeTheVariablesObjectIdsAndExactlyTheirBytes)
{
    ASSERT_EQ(service_call(master, SVC_PIVARS_ADD, "In.Bits", TARN_PI_VARIABLE_INPUT,
                           TARN_DATA_TYPE{TARN_DATA_TYPE_BYTE}, 3u, 6u),
              TARN_S_OK);
    const Answer found =
        call(SVC_PIVARS_FIND_REQUEST.id, {Bytes{'I', 'n', '.', 'B', 'i', 't', 's'}});
    ASSERT_EQ(found.result, TARN_S_OK);
    // The find reply carries the variable's object id as its second value.
    const std::uint32_t variable = found.u32(1);

    // 3 bits at bit 6 take two bytes: a peer's data of any other length is refused.
    for (const Bytes& wrong : {Bytes{}, Bytes{0xFF}, Bytes{0xFF, 0xFF, 0xFF}}) {
        const Answer refused = call(SVC_PI_REQUEST_VARIABLE_WRITE_CREATE_REQUEST.id,
                                    {u32_bytes(0), u32_bytes(variable), wrong});
        EXPECT_EQ(refused.result, TARN_E_BUFFER_LIMIT) << wrong.size();
        // The service refuses the length, not the message reader, so the handler still replies
        // with one value: object id 0, as no request was made.
        EXPECT_EQ(refused.u32(0), 0u);
    }
    const std::uint32_t write =
        created(call(SVC_PI_REQUEST_VARIABLE_WRITE_CREATE_REQUEST.id,
                     {u32_bytes(0), u32_bytes(variable), Bytes{0xFF, 0xFF}}));
    const std::uint32_t read =
        created(call_u32(SVC_PI_REQUEST_VARIABLE_READ_CREATE_REQUEST.id, {0, variable}));
    // Bits 6 to 8 of the area are bits 6 and 7 of byte 0 (0xC0) and bit 0 of byte 1 (0x01). The
    // data keep their place in the area's bytes rather than being shifted down to 0x07, and the
    // other bits of the written 0xFF bytes have no effect.
    const Answer got = data(read, 2);
    EXPECT_EQ(got.result, TARN_S_OK);
    ASSERT_EQ(got.values.size(), 2u);
    EXPECT_EQ(got.values[0], (Bytes{0xC0, 0x01}));

    // An id that stands for no variable fails before the create service is called; variable_of
    // reports a bad object as invalid arguments.
    const Answer unknown =
        call_u32(SVC_PI_REQUEST_VARIABLE_READ_CREATE_REQUEST.id, {0, variable + 1000});
    EXPECT_EQ(unknown.result, TARN_E_INVALID_ARGUMENTS);
    for (std::uint32_t id : {write, read}) {
        EXPECT_EQ(call_u32(SVC_PI_REQUEST_DESTROY_REQUEST.id, {id}).result, TARN_S_OK);
    }
}

TEST_F(RemoteRequests, EveryLengthIsHeldToTheBytesThatCame)
{
    // Made before the table, because the data cases need a live request: with a dead id they could
    // fail for another reason than their length.
    const std::uint32_t read =
        created(call_u32(SVC_PI_REQUEST_READ_CREATE_REQUEST.id, {kIn, 2, 0}));
    const Bytes two{1, 2};
    struct Case {
        const char* what;
        std::uint32_t service;
        std::vector<Bytes> values;
        TARN_RESULT result;
    };
    // Wrong sizes give TARN_E_BUFFER_LIMIT; a wrong number of values, or a u32 value that is not
    // four bytes, gives TARN_E_INVALID_ARGUMENTS. Data longer than the count are refused too,
    // since the sizes must match exactly. The huge counts are compared as they came, before any
    // arithmetic, so 0x20000001 or 0xFFFFFFF0 cannot wrap round to a small size.
    const Case cases[] = {
        {"write data shorter than its count",
         SVC_PI_REQUEST_WRITE_CREATE_REQUEST.id,
         {u32_bytes(kIn), u32_bytes(4), u32_bytes(0), two, Bytes{}},
         TARN_E_BUFFER_LIMIT},
        {"write data longer than its count",
         SVC_PI_REQUEST_WRITE_CREATE_REQUEST.id,
         {u32_bytes(kIn), u32_bytes(1), u32_bytes(0), two, Bytes{}},
         TARN_E_BUFFER_LIMIT},
        {"write mask shorter than its count",
         SVC_PI_REQUEST_WRITE_CREATE_REQUEST.id,
         {u32_bytes(kIn), u32_bytes(2), u32_bytes(0), two, Bytes{0xFF}},
         TARN_E_BUFFER_LIMIT},
        {"write count far beyond its data",
         SVC_PI_REQUEST_WRITE_CREATE_REQUEST.id,
         {u32_bytes(kIn), u32_bytes(0x20000001u), u32_bytes(0), two, Bytes{}},
         TARN_E_BUFFER_LIMIT},
        {"read longer than a reply carries",
         SVC_PI_REQUEST_READ_CREATE_REQUEST.id,
         {u32_bytes(kIn), u32_bytes(0x10000), u32_bytes(0)},
         TARN_E_BUFFER_LIMIT},
        {"read without its offset",
         SVC_PI_REQUEST_READ_CREATE_REQUEST.id,
         {u32_bytes(kIn), u32_bytes(1)},
         TARN_E_INVALID_ARGUMENTS},
        {"data longer than a reply carries",
         SVC_PI_REQUEST_GET_DATA_REQUEST.id,
         {u32_bytes(read), u32_bytes(0xFFFFFFF0u), Bytes{}},
         TARN_E_BUFFER_LIMIT},
        {"data mask shorter than its length",
         SVC_PI_REQUEST_GET_DATA_REQUEST.id,
         {u32_bytes(read), u32_bytes(2), Bytes{0xFF}},
         TARN_E_BUFFER_LIMIT},
        {"data without its mask value",
         SVC_PI_REQUEST_GET_DATA_REQUEST.id,
         {u32_bytes(read), u32_bytes(2)},
         TARN_E_INVALID_ARGUMENTS},
        {"status with a short id",
         SVC_PI_REQUEST_GET_STATUS_REQUEST.id,
         {Bytes{1, 0}},
         TARN_E_INVALID_ARGUMENTS},
        {"destroy without its id", SVC_PI_REQUEST_DESTROY_REQUEST.id, {}, TARN_E_INVALID_ARGUMENTS},
    };
    for (const Case& c : cases) {
        const Answer answer = call(c.service, c.values);
        EXPECT_EQ(answer.result, c.result) << c.what;
        // Each of these cases ends in the handler's checks, before it builds a reply of its own.
        // That sets them apart from a refusal by the service, which still carries values.
        EXPECT_TRUE(answer.values.empty()) << c.what << ": the error reply carries no values";
    }
    // Nothing was made or written by the refused requests.
    const Answer got = data(read, 2);
    EXPECT_EQ(got.values[0], (Bytes{0, 0}));
    // The request must have outlived the refused calls that named it, so its id still works here.
    EXPECT_EQ(call_u32(SVC_PI_REQUEST_DESTROY_REQUEST.id, {read}).result, TARN_S_OK);
}

} // namespace
