// Value records and command lists: the bytes a list is written as, what a reader makes of the
// bytes of either byte order, the reply of a received command, and the lists a reader refuses.
#include "remote/transport/rpc_value.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace tarn::remote {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Shifts the value instead of copying its memory, so the result does not depend on the host:
// 0x12345678 gives 12 34 56 78 when big and 78 56 34 12 otherwise.
void put_u32(Bytes* bytes, std::uint32_t value, bool big = false)
{
    for (int i = 0; i < 4; ++i) {
        const int shift = big ? 24 - 8 * i : 8 * i;
        bytes->push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// One record as a writer of either order lays it out.
void put_record(Bytes* bytes, std::uint32_t key, std::uint32_t type, std::uint32_t direction,
                const Bytes& payload, bool big = false, std::uint32_t length = 0)
{
    put_u32(bytes, key, big);
    put_u32(bytes, type, big);
    put_u32(bytes, direction, big);
    // Written without the big argument, as 0 and 0xFFFFFFFF have the same bytes in both orders.
    put_u32(bytes, big ? RPC_TAG_BIG : RPC_TAG_LITTLE);
    // A length of 0 asks for the true one; any other value is written as given, which lets the
    // refusal tests state a false length. The payload is copied unchanged, so a big-endian caller
    // must supply its bytes already in that order.
    put_u32(bytes, length != 0 ? length : static_cast<std::uint32_t>(20 + payload.size()), big);
    bytes->insert(bytes->end(), payload.begin(), payload.end());
}

Bytes serialized(CTarnArray& list)
{
    // EXPECT and not ASSERT, because a fatal assertion can only return from a void function. The
    // bytes are copied out, so they outlive the list.
    EXPECT_TRUE(list.Serialize());
    const CRPCBuffer* buffer = list.GetBuffer();
    return Bytes(buffer->Data(), buffer->Data() + buffer->Size());
}

void load(CTarnArray& list, const Bytes& bytes)
{
    CRPCBuffer* buffer = list.GetBuffer();
    // Writes into the list's own buffer, standing in for a received message; the caller still has
    // to call Parse. At least one byte is reserved, so Data() is not null even for empty input.
    ASSERT_TRUE(buffer->Reserve(bytes.size() == 0 ? 1 : bytes.size()));
    std::memcpy(buffer->Data(), bytes.data(), bytes.size());
    buffer->SetSize(bytes.size());
}

TARN_VALUE_EX value32(std::uint32_t type, std::uint32_t direction, std::uint32_t value)
{
    return {type, direction, value, 0, nullptr};
}

std::vector<std::string> g_lines;
void capture(const char* line)
{
    // Copies the text, since the line RemoteLog passes is gone once it returns.
    g_lines.emplace_back(line);
}

// Collects the log lines in g_lines during each test. The sink is global to the process, so
// TearDown passes null to bring back standard output; otherwise later tests would keep writing
// into g_lines.
class RpcValueRefusal : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_lines.clear();
        SetRemoteLogSink(capture);
    }
    void TearDown() override { SetRemoteLogSink(nullptr); }
};

TEST(RpcValue, TheCapabilitiesCommandIsWrittenByteForByte)
{
    CRPCCommand command;
    // Must precede SetHeader, which copies the timeout into its record: 12000 is the 0x2EE0
    // expected below.
    command.SetTimeout(12000);
    command.SetHeader("TarnGetRpcCapabilities");
    command.AddArg(value32(RPC_VALUE_VALUE, RPC_DIRECTION_IN, 187));
    command.AddArg(value32(RPC_VALUE_VALUE, RPC_DIRECTION_OUT, kRpcResultPreset));
    command.AddArg(value32(RPC_VALUE_VALUE, RPC_DIRECTION_OUT, 1));
    command.AddArg(value32(RPC_VALUE_VALUE, RPC_DIRECTION_OUT, 0));
    command.AddArg(value32(RPC_VALUE_VALUE, RPC_DIRECTION_OUT, 1440));

    // The number depends on how many commands were made before in this process, so it is read from
    // the command and not fixed.
    const std::uint32_t n = command.GetSequence();
    Bytes expected;
    const char* name = "TarnGetRpcCapabilities";
    put_record(&expected, 0, 0x11, 3, Bytes(name, name + std::strlen(name) + 1));
    const auto u32 = [](std::uint32_t v) {
        Bytes b;
        put_u32(&b, v);
        return b;
    };
    put_record(&expected, 2, 2, 3, u32(1));
    put_record(&expected, 1, 2, 3, u32(n));
    put_record(&expected, 0x7FFFFFFF, 2, 3, u32(0x2EE0));
    put_record(&expected, 5, 1, 1, u32(0xBB));
    put_record(&expected, 6, 1, 2, u32(0x8801));
    put_record(&expected, 7, 1, 2, u32(1));
    put_record(&expected, 8, 1, 2, u32(0));
    put_record(&expected, 9, 1, 2, u32(0x5A0));
    // The name has 22 characters and a terminator, so its record takes 20 + 23 = 43 bytes, the
    // 0x2B below. The eight 32-bit records take 24 each: 43 + 192 = 235.
    ASSERT_EQ(expected.size(), 235u);
    // The table's first record, as stored.
    const Bytes first{0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x03, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2B, 0x00, 0x00, 0x00};
    ASSERT_TRUE(std::equal(first.begin(), first.end(), expected.begin()));

    EXPECT_EQ(serialized(command.Outgoing()), expected);
}

TEST(RpcValue, TextRecordsCarryTheirTerminatorAndANullTextNoPayload)
{
    CTarnArray list;
    const char16_t ab[] = u"AB";
    list.Append(
        5, {RPC_VALUE_TEXT16, RPC_DIRECTION_IN, reinterpret_cast<std::uintptr_t>(ab), 0, nullptr});
    list.Append(6, {RPC_VALUE_TEXT8, RPC_DIRECTION_IN, 0, 0, nullptr});
    Bytes expected;
    // Two units and the terminator make 2 * (2 + 1) = 6 payload bytes; the null text in the next
    // record leaves a bare 20-byte header.
    put_record(&expected, 5, RPC_VALUE_TEXT16, 1, {0x41, 0x00, 0x42, 0x00, 0x00, 0x00});
    put_record(&expected, 6, RPC_VALUE_TEXT8, 1, {});
    ASSERT_EQ(expected.size(), 26u + 20u);
    EXPECT_EQ(serialized(list), expected);
}

TEST(RpcValue, AListReadsBackAsItWasWritten)
{
    CTarnArray written;
    const char* text = "ConnectMaster";
    const char16_t wide[] = u"xyz";
    std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
    written.Append(0, {RPC_VALUE_TEXT8, 3, reinterpret_cast<std::uintptr_t>(text), 0, nullptr});
    written.Append(5, value32(RPC_VALUE_HANDLE, 1, 0xDEADBEEF));
    written.Append(6, {RPC_VALUE_TEXT16, 1, reinterpret_cast<std::uintptr_t>(wide), 0, nullptr});
    // The capacity is 64 but only 5 bytes are in use, so 5 travel and the reader sees a size of 5.
    written.Append(7, {RPC_VALUE_BYTES | RPC_VALUE_GROW | RPC_VALUE_OWNED, 2, 5, 64, nullptr});
    // The block comes from malloc because the owned bit makes the list release it with free(). The
    // entry is reached through GetAt after the append, as the list holds its own copy of the
    // record.
    written.GetAt(3)->data = std::malloc(64);
    std::memcpy(written.GetAt(3)->data, bytes, 5);
    written.Append(8, {RPC_VALUE_BYTES, 2, 5, 5, bytes});

    CTarnArray read;
    load(read, serialized(written));
    ASSERT_EQ(read.Parse(), 5);
    EXPECT_STREQ(reinterpret_cast<const char*>(read.GetAt(0)->value), "ConnectMaster");
    EXPECT_EQ(read.GetAt(1)->value, 0xDEADBEEFu);
    EXPECT_EQ(read.GetAt(1)->type, RPC_VALUE_HANDLE);
    // Three units and the terminator are 8 bytes; the literal supplies the last zero itself.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(read.GetAt(2)->value), "x\0y\0z\0\0", 8),
              0);
    // The grow flag travels, the owned flag never does: the reader's entry points into the
    // received buffer and is not freed with the list.
    EXPECT_EQ(read.GetAt(3)->type, RPC_VALUE_BYTES | RPC_VALUE_GROW);
    EXPECT_EQ(read.GetAt(3)->value, 5u);
    EXPECT_EQ(read.GetAt(3)->size, 5u);
    EXPECT_EQ(std::memcmp(read.GetAt(3)->data, bytes, 5), 0);
    EXPECT_EQ(read.GetKeyAt(4), 8u);
    EXPECT_EQ(read.GetAt(9), nullptr);
}

TEST(RpcValue, ARecordOfABigEndianWriterIsConverted)
{
    Bytes list;
    put_record(&list, 5, RPC_VALUE_VALUE, 1, {0x12, 0x34, 0x56, 0x78}, true);
    put_record(&list, 6, RPC_VALUE_TEXT16, 1, {0x00, 0x41, 0x00, 0x42, 0x00, 0x00}, true);
    put_record(&list, 7, RPC_VALUE_TEXT8, 1, {'h', 'i', 0}, true);
    put_record(&list, 8, RPC_VALUE_BYTES, 1, {1, 2, 3}, true);
    // Five bytes hold two whole 16-bit units and a spare byte: the pairs are swapped to 2 1 4 3,
    // and the 5 stays in place.
    put_record(&list, 9, RPC_VALUE_ARRAY16, 1, {1, 2, 3, 4, 5}, true);
    put_record(&list, 10, RPC_VALUE_ARRAY32, 1, {1, 2, 3, 4, 5, 6, 7, 8}, true);
    put_record(&list, 11, RPC_VALUE_ARRAY64, 1, {1, 2, 3, 4, 5, 6, 7, 8}, true);
    put_record(&list, 12, RPC_VALUE_ARRAY32, 1, {1, 2, 3}, true); // below one unit: untouched

    CTarnArray read;
    // The conversion is only exercised on a little-endian host; on any other, the tag of these
    // records would match the reader's.
    ASSERT_EQ(read.GetTag(), RPC_TAG_LITTLE);
    load(read, list);
    ASSERT_EQ(read.Parse(), 8);
    EXPECT_EQ(read.GetKeyAt(0), 5u);
    EXPECT_EQ(read.GetAt(0)->direction, 1u);
    EXPECT_EQ(read.GetAt(0)->value, 0x12345678u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(read.GetAt(1)->value), "A\0B\0\0\0", 6), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(read.GetAt(2)->value), "hi");
    // For arrays the value field is the length in bytes, not the number of elements.
    const auto data = [&](std::uint32_t i) {
        const auto* d = static_cast<const std::uint8_t*>(read.GetAt(i)->data);
        return Bytes(d, d + read.GetAt(i)->value);
    };
    EXPECT_EQ(data(3), (Bytes{1, 2, 3}));
    EXPECT_EQ(data(4), (Bytes{2, 1, 4, 3, 5}));
    EXPECT_EQ(data(5), (Bytes{4, 3, 2, 1, 8, 7, 6, 5}));
    EXPECT_EQ(data(6), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(data(7), (Bytes{1, 2, 3}));

    // Converted once, in place: the same bytes parsed again read the same.
    ASSERT_EQ(read.Parse(), 8);
    EXPECT_EQ(read.GetAt(0)->value, 0x12345678u);
    EXPECT_EQ(data(5), (Bytes{4, 3, 2, 1, 8, 7, 6, 5}));
}

TEST(RpcValue, EmptyShortAndUnknownRecordsReadAsTheirDefaults)
{
    CTarnArray written;
    // Code 5 lies in the gap between 3 and 17: GetValueData finds no payload, so 77 is not
    // written, yet the code itself is and comes back as type 0.
    written.Append(5, value32(5, 1, 77)); // a code outside the table: no payload
    Bytes list = serialized(written);
    EXPECT_EQ(list.size(), 20u);
    // Empty text is accepted without a terminator and keeps its type, with a null address.
    put_record(&list, 6, RPC_VALUE_TEXT8, 1, {});
    put_record(&list, 7, RPC_VALUE_TEXT16, 1, {});
    put_record(&list, 8, RPC_VALUE_BYTES, 1, {});
    // Two bytes are too few for a 32-bit value, so it reads as 0 and not as 0xFFFF.
    put_record(&list, 9, RPC_VALUE_VALUE, 1, {0xFF, 0xFF});
    // Code 23 is the first above the table; its 4 payload bytes are stepped over by the record
    // length.
    put_record(&list, 10, 23, 1, {1, 2, 3, 4});

    CTarnArray read;
    load(read, list);
    ASSERT_EQ(read.Parse(), 6);
    EXPECT_EQ(read.GetAt(0)->type, 0u);
    EXPECT_EQ(read.GetAt(1)->value, 0u);
    EXPECT_EQ(read.GetAt(1)->type, RPC_VALUE_TEXT8);
    EXPECT_EQ(read.GetAt(2)->value, 0u);
    EXPECT_EQ(read.GetAt(3)->value, 0u);
    EXPECT_EQ(read.GetAt(3)->size, 0u);
    EXPECT_EQ(read.GetAt(3)->data, nullptr);
    EXPECT_EQ(read.GetAt(4)->value, 0u);
    EXPECT_EQ(read.GetAt(5)->type, 0u);
}

TEST(RpcValue, TheNinthEntryGrowsTheListBy8AndKeepsTheFirstEight)
{
    CTarnArray list;
    // The first Append takes the capacity from 0 to 8, and the next seven fill it without growing
    // again.
    for (std::uint32_t i = 0; i < 8; ++i) {
        ASSERT_EQ(list.Append(100 + i, value32(1, 1, i)), static_cast<int>(i));
    }
    EXPECT_EQ(list.GetCapacity(), 8u);
    ASSERT_EQ(list.Append(108, value32(1, 1, 8)), 8);
    EXPECT_EQ(list.GetCapacity(), 16u);
    // Checks the entries copied into the new array as well as the ninth one, added after the move.
    for (std::uint32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(list.GetKeyAt(i), 100 + i);
        EXPECT_EQ(list.GetAt(i)->value, i);
    }
    list.Clear();
    EXPECT_EQ(list.GetCount(), 0u);
    EXPECT_EQ(list.GetCapacity(), 0u);
}

// A command as the server receives it, parsed from what a client wrote.
void receive(CRPCCommand* server, CRPCCommand& client)
{
    load(server->Incoming(), serialized(client.Outgoing()));
    // A fatal failure here leaves only this helper; the calling test goes on.
    ASSERT_GT(server->Incoming().Parse(), 0);
}

TEST(RpcValue, AReplyCarriesTheHeaderTheStatusAndTheArgumentsUpToTheFirstGap)
{
    CRPCCommand client;
    client.SetHeader("GetStatus");
    // Arguments are appended by key because AddArg numbers them without gaps and could not leave
    // out key 8.
    client.Outgoing().Append(5, value32(1, 1, 42));
    client.Outgoing().Append(6, value32(1, 2, kRpcResultPreset));
    std::uint8_t data[3] = {9, 8, 7};
    client.Outgoing().Append(7, {RPC_VALUE_BYTES, 3, 3, 3, data});
    client.Outgoing().Append(9, value32(1, 1, 4)); // argument 4: after the gap

    CRPCCommand server;
    receive(&server, client);
    ASSERT_TRUE(server.MakeReply(0x1234));
    // The server's command drew its own number when it was constructed, so equality shows that
    // MakeReply took over the client's.
    EXPECT_EQ(server.GetSequence(), client.GetSequence());
    CTarnArray& reply = server.Outgoing();
    // Three header records, the status and the arguments with keys 5, 6 and 7; key 9 is left out
    // because key 8 is missing.
    ASSERT_EQ(reply.GetCount(), 7u);
    const std::uint32_t keys[] = {0, 2, 1, 3, 5, 6, 7};
    for (std::uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(reply.GetKeyAt(i), keys[i]) << i;
    }
    EXPECT_EQ(reply.GetAt(2)->value, client.GetSequence());
    EXPECT_EQ(reply.GetAt(3)->type, RPC_VALUE_VALUE);
    EXPECT_EQ(reply.GetAt(3)->direction, RPC_DIRECTION_BOTH);
    EXPECT_EQ(reply.GetAt(3)->value, 0x1234u);
    EXPECT_EQ(reply.GetAt(6)->direction, 3u);

    // The client reads the reply back.
    CRPCCommand back;
    // The reply's name and bytes still point into the server's incoming buffer, so the server must
    // be alive when the reply is serialised.
    load(back.Incoming(), serialized(reply));
    ASSERT_EQ(back.Incoming().Parse(), 7);
    EXPECT_EQ(back.FindValue(RPC_KEY_STATUS)->value, 0x1234u);
    EXPECT_EQ(back.GetArg(0)->value, 42u);
    EXPECT_EQ(std::memcmp(back.GetArg(2)->data, data, 3), 0);
    // Argument 4 has key 5 + 4 = 9, the one behind the gap.
    EXPECT_EQ(back.GetArg(4), nullptr);
    // The client did send a timeout record, but MakeReply copies only the name, one and sequence
    // headers.
    EXPECT_EQ(back.FindValue(RPC_KEY_TIMEOUT), nullptr);
}

TEST(RpcValue, AReplyOfACommandWithoutItsHeaderIsNotMade)
{
    // Each round leaves out one of the three headers. The other two are still sent, so the list
    // parses and only MakeReply can fail.
    for (const std::uint32_t missing : {RPC_KEY_NAME, RPC_KEY_ONE, RPC_KEY_SEQUENCE}) {
        CRPCCommand client;
        const char* name = "x";
        for (const std::uint32_t key : {RPC_KEY_NAME, RPC_KEY_ONE, RPC_KEY_SEQUENCE}) {
            if (key != missing) {
                client.Outgoing().Append(
                    key, {key == 0 ? RPC_VALUE_TEXT8 : RPC_VALUE_HEADER_VALUE, 3,
                          key == 0 ? reinterpret_cast<std::uintptr_t>(name) : 1u, 0, nullptr});
            }
        }
        CRPCCommand server;
        receive(&server, client);
        EXPECT_FALSE(server.MakeReply(0)) << missing;
    }
}

TEST(RpcValue, AFailedCommandCarriesTheLocalStatus)
{
    CRPCCommand command;
    // Nothing was sent or parsed: the status is found because SetError appends it to the incoming
    // list, the one FindValue searches.
    command.SetError();
    ASSERT_NE(command.FindValue(RPC_KEY_STATUS), nullptr);
    EXPECT_EQ(command.FindValue(RPC_KEY_STATUS)->value, kRpcStatusFailed);
    EXPECT_EQ(command.FindValue(RPC_KEY_STATUS)->direction, RPC_DIRECTION_OUT);
}

TEST(RpcValue, SequenceNumbersCountUp)
{
    const std::uint32_t first = NextRpcSequence();
    EXPECT_EQ(NextRpcSequence(), first + 1);
    CRPCCommand command;
    // The two calls above took first and first + 1, and the constructor draws the next number.
    EXPECT_EQ(command.GetSequence(), first + 2);
    EXPECT_EQ(command.GetTimeout(), kRpcDefaultTimeoutMs);
}

TEST(RpcValue, ReleaseFreesOnlyOwnedBuffers)
{
    // TarnRPCMalloc uses the C heap, the one ReleaseValueEx frees to.
    TARN_VALUE_EX owned{RPC_VALUE_ARRAY32 | RPC_VALUE_OWNED, 2, 0, 16, TarnRPCMalloc(16)};
    ASSERT_NE(owned.data, nullptr);
    ReleaseValueEx(&owned);
    EXPECT_EQ(owned.type, 0u);
    EXPECT_EQ(owned.data, nullptr);
    std::uint8_t local[4];
    TARN_VALUE_EX borrowed{RPC_VALUE_BYTES, 2, 4, 4, local};
    // The data is an array on the stack, which must not reach free(). The type is cleared all the
    // same, while the pointer stays.
    ReleaseValueEx(&borrowed);
    EXPECT_EQ(borrowed.type, 0u);
    EXPECT_EQ(borrowed.data, local);
    // Text is never released through a record, owned flag or not.
    TARN_VALUE_EX text{RPC_VALUE_TEXT8 | RPC_VALUE_OWNED, 1, 0, 0, local};
    ReleaseValueEx(&text);
    EXPECT_EQ(text.data, local);
}

TEST(RpcValue, TheClientHeapRefusesANegativeSize)
{
    EXPECT_EQ(TarnRPCMalloc(-1), nullptr);
    void* block = TarnRPCMalloc(8);
    ASSERT_NE(block, nullptr);
    // The refused call leaves the 8-byte block valid, so the next line can still grow it.
    EXPECT_EQ(TarnRPCRealloc(block, -5), nullptr);
    block = TarnRPCRealloc(block, 64);
    ASSERT_NE(block, nullptr);
    TarnRPCFree(block);
}

TEST(RpcValue, ABufferReleasedOnTwoThreadsIsFreedOnce)
{
    for (int round = 0; round < 50; ++round) {
        CRPCBuffer* buffer = CRPCBuffer::Create(64);
        ASSERT_NE(buffer, nullptr);
        // With the maker's reference this gives 1 + 199 = 200, exactly what the two threads
        // release at 100 each, so the last Release frees the buffer on whichever thread it falls.
        for (int i = 0; i < 199; ++i) {
            buffer->AddRef();
        }
        std::thread a([buffer] {
            for (int i = 0; i < 100; ++i) {
                buffer->Release();
            }
        });
        std::thread b([buffer] {
            for (int i = 0; i < 100; ++i) {
                buffer->Release();
            }
        });
        // There is no assertion on the buffer, which no longer exists here; a double free or a
        // leak would show as a crash or in a sanitizer's report. The 50 rounds vary how the
        // threads interleave.
        a.join();
        b.join();
    }
}

// The peer's bytes are hostile: a record that would make the reader loop or read beyond the
// list refuses the whole list, with a line that says why.
TEST_F(RpcValueRefusal, AListWithABrokenRecordIsRefusedWhole)
{
    struct Case {
        const char* what;
        Bytes tail;
        const char* reason;
    };
    Bytes zero_length;
    // A length argument of 0 would make put_record write the true length, so a placeholder goes in
    // first and the four bytes at offset 16 are then cleared.
    put_record(&zero_length, 6, RPC_VALUE_VALUE, 1, {}, false, 0xFFFFFFFF);
    std::memset(zero_length.data() + 16, 0, 4);
    Bytes short_length;
    // One below the 20-byte minimum.
    put_record(&short_length, 6, RPC_VALUE_VALUE, 1, {}, false, 19);
    Bytes past_end;
    // The record is 20 + 3 = 23 bytes long and claims 24, one byte more than the list holds.
    put_record(&past_end, 6, RPC_VALUE_BYTES, 1, {1, 2, 3}, false, 24);
    Bytes huge;
    // Added to offset 24 in 32 bits, this length would wrap to 8 and look valid; the reader
    // compares it with the bytes left instead.
    put_record(&huge, 6, RPC_VALUE_BYTES, 1, {1, 2, 3}, false, 0xFFFFFFF0);
    Bytes cut_header{1, 2, 3, 4, 5};
    Bytes text8;
    put_record(&text8, 6, RPC_VALUE_TEXT8, 1, {'a', 'b'});
    Bytes text16;
    // Five bytes hold two whole units, neither of them zero; the single 0 at the end is only half
    // a terminator.
    put_record(&text16, 6, RPC_VALUE_TEXT16, 1, {'a', 0, 'b', 0, 0});
    Bytes big_past_end;
    // The claimed 256 bytes are compared only after the length has been converted; the record has
    // 21.
    put_record(&big_past_end, 6, RPC_VALUE_BYTES, 1, {1}, true, 0x100);
    const Case cases[] = {
        {"length 0", zero_length, "below the record header"},
        {"length 19", short_length, "below the record header"},
        {"length past the end", past_end, "past the end"},
        {"length near 4 GB", huge, "past the end"},
        {"a header cut short", cut_header, "cut short"},
        {"text8 without terminator", text8, "text8 record without"},
        {"text16 without terminator", text16, "text16 record without"},
        {"big-endian length past the end", big_past_end, "past the end"},
    };
    for (const Case& c : cases) {
        g_lines.clear();
        Bytes list;
        // A valid record of 24 bytes comes first. It proves that entries already read are dropped
        // as well, and it puts each fault at offset 24, which the log line must name.
        put_record(&list, 5, RPC_VALUE_VALUE, 1, {1, 0, 0, 0});
        list.insert(list.end(), c.tail.begin(), c.tail.end());
        CTarnArray read;
        load(read, list);
        EXPECT_EQ(read.Parse(), kRpcParseRefused) << c.what;
        EXPECT_EQ(read.GetCount(), 0u) << c.what;
        // Exactly one line per refusal, whatever the fault.
        ASSERT_EQ(g_lines.size(), 1u) << c.what;
        EXPECT_NE(g_lines[0].find(c.reason), std::string::npos) << c.what << ": " << g_lines[0];
        EXPECT_NE(g_lines[0].find("offset 24"), std::string::npos) << c.what << ": " << g_lines[0];
    }
}

TEST_F(RpcValueRefusal, APeerCannotMakeARecordOwnItsBuffer)
{
    Bytes list;
    // Sets the owned bit 0x1000 and another local bit, 0x8000; the mask 0xF000 clears both, so
    // only the code is left.
    put_record(&list, 5, RPC_VALUE_BYTES | RPC_VALUE_OWNED | 0x8000, 1, {1, 2, 3, 4});
    CTarnArray read;
    load(read, list);
    ASSERT_EQ(read.Parse(), 1);
    EXPECT_EQ(read.GetAt(0)->type, RPC_VALUE_BYTES);
    read.Clear(); // would free a pointer into the received buffer if the record owned it
    EXPECT_TRUE(g_lines.empty());
}

} // namespace
} // namespace tarn::remote
