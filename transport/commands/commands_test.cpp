// Commands, lists and their frames through the scheduler's services, in a master with an RT
// executor environment, beside a stand-in router that hands out buffers of a chosen capacity,
// records what it is given and raises the fill event the way the router does.
#include "base/byteorder.h"
#include "core/registrar/registrar.h"
#include "core/registrar/registrar_test_support.h"
#include "transport/commands/commands.h"

#include <algorithm>
#include <array>
#include <deque>
#include <gtest/gtest.h>
#include <iterator>
#include <vector>

namespace {

// Both values are executor classes handed to the harness: the fixture builds its RT executor from
// the first, and one test adds a second executor under the same master with the other.
constexpr std::uint32_t kRtClass = 0x80000000u;
constexpr std::uint32_t kWorkClass = 0x08000000u;

// ---- the stand-in router ----------------------------------------------------------------------

struct FakeBuffer {
    // buffer.data points into the data vector of the same element, so an element must stay alive
    // and untouched for as long as a chain refers to it.
    TARN_FRAME_BUFFER buffer{};
    std::vector<std::uint8_t> data;
};

struct FakeRouter {
    std::uint32_t capacity = TARN_PKTDRV_BUFFER_CAPACITY;
    // Counted down by each request, refused ones included: with 1 left the first call succeeds and
    // the second answers TARN_E_NO_MEMORY.
    int buffers_left = 1000; // get-buffer calls that succeed
    TARN_RESULT transmit_result = TARN_S_OK;
    std::uint32_t channels = 1; // fill events per transmit
    // A deque, because emplace_back leaves references to earlier elements valid. The builder links
    // buffers by address while it asks for more, and a vector that grew would move them under the
    // chain.
    std::deque<FakeBuffer> buffers;
    std::vector<std::uint32_t> flags_asked;
    std::vector<std::uint32_t> kinds_made;
    // One entry for each release call, not for each buffer: a chain of two given back by its head
    // counts once.
    std::vector<TARN_FRAME_BUFFER*> released;
    int routes_freed = 0;
    TARN_FRAME_BUFFER* transmitted = nullptr;
    // Overwritten for each channel, so after a transmit it holds the last fill's result.
    TARN_RESULT fill_result = TARN_S_OK;
    std::uint8_t route_storage = 0;

    // The route is just an address that can be compared and handed back. It points at one byte, so
    // nothing may read route fields through it, and each created route is this same one.
    TARN_ROUTE* route() { return reinterpret_cast<TARN_ROUTE*>(&route_storage); }
};

// The services are plain functions without access to the fixture, so they reach its router through
// this pointer. They use it unchecked: SetUp must set it before the harness starts.
FakeRouter* g_router = nullptr;

TARN_RESULT fake_create_kind(TARN_ENV*, void*, std::uint32_t kind, TARN_ROUTE** route)
{
    g_router->kinds_made.push_back(kind);
    *route = g_router->route();
    return TARN_S_OK;
}

TARN_RESULT fake_get_buffer(TARN_ENV*, void*, TARN_ROUTE*, std::uint32_t flags,
                            TARN_FRAME_BUFFER** out)
{
    // Noted before the count is checked, so a refused request leaves its flags here too.
    g_router->flags_asked.push_back(flags);
    if (g_router->buffers_left-- <= 0) {
        return TARN_E_NO_MEMORY;
    }
    // The new element is value-initialized: the buffer's length is 0 and its next is null until
    // the builder sets them.
    FakeBuffer& made = g_router->buffers.emplace_back();
    made.data.assign(g_router->capacity, 0xCC); // whatever the driver left there
    made.buffer.capacity = g_router->capacity;
    made.buffer.flags = flags;
    made.buffer.data = made.data.data();
    *out = &made.buffer;
    return TARN_S_OK;
}

TARN_RESULT fake_release_buffer(TARN_ENV*, void*, TARN_ROUTE*, TARN_FRAME_BUFFER* chain)
{
    // Records the head and frees nothing; the memory stays in the deque until the fixture goes, so
    // a test may still look at a released chain.
    g_router->released.push_back(chain);
    return TARN_S_OK;
}

TARN_RESULT fake_route_free(TARN_ENV*, void*, TARN_ROUTE*)
{
    ++g_router->routes_freed;
    return TARN_S_OK;
}

// Numbers the frame through the first datagram's index byte, then fills it once per channel.
TARN_RESULT fake_transmit(TARN_ENV* env, void*, TARN_ROUTE*, TARN_TRANSFER* owner,
                          TARN_FRAME_BUFFER* chain)
{
    // A refused transmit raises no fill event and leaves transmitted as it was.
    if (TARN_FAILED(g_router->transmit_result)) {
        return g_router->transmit_result;
    }
    g_router->transmitted = chain;
    // A bare header is exactly 16 bytes and has no datagram to number. With at least one datagram
    // the index byte lies at 16 + 1 = 17. The check also keeps a zeroed buffer, whose data is
    // null, from being written to.
    if (chain->length > TARN_FRAME_HEADER_BYTES) {
        chain->data[TARN_FRAME_HEADER_BYTES + 1] = 0x77;
    }
    // The fill runs inside the transmit call, after the index byte is in place. When
    // commands_build_frame returns, the transmitted chain is therefore already filled and can be
    // compared, and a fill that overwrote the index would show.
    for (std::uint32_t channel = 0; channel < g_router->channels; ++channel) {
        g_router->fill_result =
            service_broadcast(env, SVC_ROUTER_FRAME_FILL, owner, chain, channel);
    }
    return TARN_S_OK;
}

TARN_RESULT fake_router_entry(TARN_ENV* env, void*)
{
    const TARN_MODULE_REGISTRATION lines[] = {
        registrar_line(TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_RT, SVC_ROUTER_ROUTE_CREATE_KIND,
                       fake_create_kind),
        registrar_line(TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_RT, SVC_ROUTER_ROUTE_GET_BUFFER,
                       fake_get_buffer),
        registrar_line(TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_RT,
                       SVC_ROUTER_ROUTE_RELEASE_BUFFER, fake_release_buffer),
        registrar_line(TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_RT, SVC_ROUTER_ROUTE_FREE,
                       fake_route_free),
        registrar_line(TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_RT, SVC_ROUTER_TRANSMIT,
                       fake_transmit),
        {TARN_REGISTRATION_DECLARE, TARN_ENV_KIND_RT, SVC_ROUTER_FRAME_FILL.id, nullptr, nullptr,
         TARN_PRIORITY_NORMAL},
    };
    return registrar_record_table(env, TARN_MODULE_ROUTER, lines, std::size(lines));
}

constexpr TARN_MODULE_LIST_ENTRY kEntries[] = {
    {TARN_MODULE_REGISTRAR, "registrar", registrar_module_entry},
    {TARN_MODULE_ROUTER, "router stand-in", fake_router_entry},
    {TARN_MODULE_SCHEDULER, "frame scheduler", commands_module_entry},
};

// ---- the fixture ------------------------------------------------------------------------------

class CommandsTest : public ::testing::Test {
protected:
    // The order matters: the router pointer first, then the modules, then the master, and the
    // executor under that master. An ASSERT that fails ends the set-up and leaves the later
    // pointers null.
    void SetUp() override
    {
        g_router = &router;
        ASSERT_EQ(harness.start(kEntries, std::size(kEntries)), TARN_S_OK);
        ASSERT_EQ(harness.create_master(&master), TARN_S_OK);
        ASSERT_EQ(harness.create_executor(master, kRtClass, &rt), TARN_S_OK);
        scheduler_transfer_reset(&transfer);
    }

    // Undoes SetUp in reverse, the executor before its master. The router pointer is cleared last,
    // so that a service called while the environments go down still finds its router.
    void TearDown() override
    {
        if (rt != nullptr) {
            EXPECT_EQ(harness.destroy_executor(rt), TARN_S_OK);
        }
        EXPECT_EQ(harness.destroy_master(master), TARN_S_OK);
        harness.stop();
        g_router = nullptr;
    }

    // Creates the command in the RT environment. For the station-addressed types the address holds
    // the register in its upper and the station in its lower 16 bits: 0x0130 << 16 | 0x1001. A
    // failed creation is reported but does not stop the test, and null comes back.
    TARN_COMMAND* command(std::uint32_t address, TARN_COMMAND_TYPE type, std::uint32_t length)
    {
        TARN_COMMAND* made = nullptr;
        EXPECT_EQ(service_call(rt, SVC_SCHEDULER_COMMAND_CREATE, address, type, length, &made),
                  TARN_S_OK);
        return made;
    }

    // Adds the commands one at a time, in order, and makes the new list the one that the fixture's
    // transfer carries. A later call therefore replaces what commands_build_frame will send.
    TARN_COMMAND_LIST* list_of(std::initializer_list<TARN_COMMAND*> commands)
    {
        TARN_COMMAND_LIST* list = nullptr;
        EXPECT_EQ(service_call(rt, SVC_SCHEDULER_LIST_CREATE, &list), TARN_S_OK);
        for (TARN_COMMAND* c : commands) {
            EXPECT_EQ(service_call(rt, SVC_SCHEDULER_LIST_ADD, list, c), TARN_S_OK);
        }
        transfer.carried = list;
        return list;
    }

    // The bytes of one buffer of the transmitted chain.
    static std::vector<std::uint8_t> bytes(const TARN_FRAME_BUFFER* buffer)
    {
        // Goes by length, not capacity, so the unused rest of a buffer is left out of comparisons.
        return {buffer->data, buffer->data + buffer->length};
    }

    // Declared before the harness and so destroyed after it: the router outlives the environments
    // that call it.
    FakeRouter router;
    RegistrarHarness harness;
    TARN_ENV* master = nullptr;
    TARN_ENV* rt = nullptr;
    TARN_TRANSFER transfer{};
};

// ---- golden frames ----------------------------------------------------------------------------

TEST_F(CommandsTest, FprdOfAlStatusIsLaidOutByteForByte)
{
    const std::array<std::uint8_t, 2> source = {0xAB, 0xCD};
    TARN_COMMAND* fprd = command(0x0130u << 16 | 0x1001u, 4, 2);
    ASSERT_NE(fprd, nullptr);
    // 10 bytes of datagram header, 2 of data and 2 of working counter.
    EXPECT_EQ(fprd->size, 14u);
    ASSERT_EQ(service_call(rt, SVC_SCHEDULER_COMMAND_SET_WRITE_BUFFER, fprd, source.data()),
              TARN_S_OK);
    TARN_COMMAND_LIST* list = list_of({fprd});
    // The 14 bytes of the datagram behind 16 bytes of Ethernet and EtherCAT header.
    EXPECT_EQ(list->size, 30u);
    fprd->armed = 1; // as dispatch does

    ASSERT_EQ(commands_build_frame(rt, &transfer), TARN_S_OK);
    ASSERT_NE(router.transmitted, nullptr);
    EXPECT_EQ(router.transmitted->next, nullptr);
    EXPECT_EQ(router.fill_result, TARN_S_OK);
    const std::vector<std::uint8_t> expected = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x88, 0xA4, 0x0E,
        0x10, 0x04, 0x77, 0x01, 0x10, 0x30, 0x01, 0x02, 0x00, 0x00, 0x00, 0xAB, 0xCD, 0x00, 0x00};
    EXPECT_EQ(bytes(router.transmitted), expected);
    EXPECT_EQ(fprd->armed, 0) << "the fill consumed the sources";
    // A reset transfer asks for the default route kind, so building the frame has to create a
    // route of that kind first.
    EXPECT_EQ(router.kinds_made, std::vector<std::uint32_t>{TARN_TRANSFER_DEFAULT_ROUTE_KIND});
    EXPECT_EQ(router.flags_asked, std::vector<std::uint32_t>{0});
}

TEST_F(CommandsTest, EmptyListIsABareHeaderOfLengthZero)
{
    TARN_COMMAND_LIST* list = list_of({});
    EXPECT_EQ(list->size, 16u);
    ASSERT_EQ(commands_build_frame(rt, &transfer), TARN_S_OK);
    // The length word is 0x1000, a length of 0 with the protocol type still set. No index byte is
    // written, as nothing follows the header.
    const std::vector<std::uint8_t> expected = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,    0,
                                                0,    0,    0,    0,    0x88, 0xA4, 0x00, 0x10};
    EXPECT_EQ(bytes(router.transmitted), expected);
}

TEST_F(CommandsTest, MoreFollowsIsSetOnAllButTheLastOfThreeDatagrams)
{
    TARN_COMMAND* brd = command(0x0130u << 16, 7, 2);
    TARN_COMMAND* lrw = command(0x00010000u, 12, 4);
    TARN_COMMAND* fpwr = command(0x0120u << 16 | 0x1002u, 5, 1);
    TARN_COMMAND_LIST* list = list_of({brd, lrw, fpwr});
    // Each datagram is its data plus 12 bytes: 2 + 12, 4 + 12 and 1 + 12, behind the 16 bytes of
    // header, 59 in all.
    EXPECT_EQ(list->size, 16u + 14 + 16 + 13);
    ASSERT_EQ(commands_build_frame(rt, &transfer), TARN_S_OK);
    const std::vector<std::uint8_t> frame = bytes(router.transmitted);
    ASSERT_EQ(frame.size(), list->size);
    // The EtherCAT length leaves out the 16 header bytes: 14 + 16 + 13 = 43, so the word is
    // 0x102B.
    EXPECT_EQ(tarn::base::load_u16(&frame[14]), 0x1000 | (14 + 16 + 13));

    struct Expected {
        std::size_t offset;
        std::uint8_t command;
        std::uint32_t address;
        std::uint16_t length_word;
    };
    // Each offset is the one before plus that datagram's size: 16, 16 + 14 = 30, 30 + 16 = 46. In
    // the length word bit 15 says that another datagram follows, and the low 11 bits hold the data
    // length.
    const Expected datagrams[] = {
        {16, 7, 0x01300000u, 0x8002},
        {30, 12, 0x00010000u, 0x8004},
        {46, 5, 0x01201002u, 0x0001},
    };
    for (const Expected& d : datagrams) {
        EXPECT_EQ(frame[d.offset], d.command) << d.offset;
        EXPECT_EQ(tarn::base::load_u32(&frame[d.offset + 2]), d.address) << d.offset;
        EXPECT_EQ(tarn::base::load_u16(&frame[d.offset + 6]), d.length_word) << d.offset;
        EXPECT_EQ(tarn::base::load_u16(&frame[d.offset + 8]), 0) << "IRQ " << d.offset;
        // The working counter lies right behind the data: at 16 + 10 + 2 = 28, 30 + 10 + 4 = 44
        // and 46 + 10 + 1 = 57. The mask drops the more-follows bit, which would otherwise throw
        // the position far off.
        const std::size_t wkc = d.offset + 10 + (d.length_word & 0x7FF);
        EXPECT_EQ(tarn::base::load_u16(&frame[wkc]), 0) << "WKC " << d.offset;
    }
    // Nobody numbered the later datagrams: their index bytes are as the driver left them.
    EXPECT_EQ(frame[31], 0xCC);
    EXPECT_EQ(frame[47], 0xCC);
}

// The driver's buffers hold what earlier frames left (0xCC here): a read's data goes out as zeros,
// in a frame as in a single datagram, so that neither stale bytes reach the wire nor a slave that
// does not answer hands them back.
TEST_F(CommandsTest, ReadsGoOutWithTheirDataZeroed)
{
    TARN_COMMAND* aprd = command(0x0010u << 16, 1, 4);
    TARN_COMMAND* brd = command(0x0130u << 16, 7, 2);
    list_of({aprd, brd});
    ASSERT_EQ(commands_build_frame(rt, &transfer), TARN_S_OK);
    const std::vector<std::uint8_t> frame = bytes(router.transmitted);
    // The first datagram takes bytes 16 to 31 with its data at 26 to 29; the second starts at 32
    // with its data at 42 and 43.
    ASSERT_EQ(frame.size(), 16u + 16 + 14);
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin() + 26, frame.begin() + 30),
              std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin() + 42, frame.begin() + 44),
              std::vector<std::uint8_t>(2, 0));

    // A transfer of its own that carries the command directly, without a list. The datagram is
    // left in frame_buffer instead of being transmitted.
    TARN_TRANSFER single{};
    scheduler_transfer_reset(&single);
    single.carried = command(0x0130u << 16 | 0x1001u, 4, 2);
    ASSERT_EQ(commands_write_single_datagram(rt, &single), TARN_S_OK);
    ASSERT_NE(single.frame_buffer, nullptr);
    const std::vector<std::uint8_t> datagram = bytes(single.frame_buffer);
    ASSERT_EQ(datagram.size(), 14u);
    // Without a frame header the data starts right after the 10 bytes of datagram header.
    EXPECT_EQ(datagram[10], 0);
    EXPECT_EQ(datagram[11], 0);
}

// A datagram never splits across buffers: the one that does not fit the rest of the first buffer
// starts the second, and the fill finds it there.
TEST_F(CommandsTest, DatagramThatDoesNotFitStartsANewBuffer)
{
    router.capacity = 64;
    const std::array<std::uint8_t, 18> second_data = {1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                      10, 11, 12, 13, 14, 15, 16, 17, 18};
    TARN_COMMAND* first = command(0x1001, 4, 18);  // 30 bytes: 16 + 30 = 46 of 64
    TARN_COMMAND* second = command(0x1002, 5, 18); // 30 bytes: 46 + 30 > 64
    ASSERT_EQ(service_call(rt, SVC_SCHEDULER_COMMAND_SET_WRITE_BUFFER, second, second_data.data()),
              TARN_S_OK);
    // Collects the address that the prepare callback is given, to compare it with the place of the
    // datagram in the second buffer.
    std::vector<std::uint8_t*> prepared;
    ASSERT_EQ(service_call(
                  rt, SVC_SCHEDULER_COMMAND_SET_PREPARE, second,
                  [](TARN_ENV*, void* context, std::uint8_t* data, std::uint32_t, std::uint32_t) {
                      static_cast<std::vector<std::uint8_t*>*>(context)->push_back(data);
                  },
                  static_cast<void*>(&prepared)),
              TARN_S_OK);
    list_of({first, second});
    // Set on the second command alone, which is the one with a source to copy; the first goes out
    // with its data zeroed.
    second->armed = 1;

    ASSERT_EQ(commands_build_frame(rt, &transfer), TARN_S_OK);
    TARN_FRAME_BUFFER* head = router.transmitted;
    ASSERT_NE(head, nullptr);
    ASSERT_NE(head->next, nullptr);
    // The first buffer ends where its datagram ends: the 18 bytes left over are neither used nor
    // counted in its length.
    EXPECT_EQ(head->length, 46u);
    EXPECT_EQ(head->next->length, 30u);
    EXPECT_EQ(head->next->next, nullptr);
    // The more-follows bit speaks of the frame, not of the buffer: it is set although the next
    // datagram lies in another buffer.
    EXPECT_EQ(tarn::base::load_u16(head->data + 16 + 6), 0x8000 | 18) << "more follows";
    const std::uint8_t* datagram = head->next->data;
    EXPECT_EQ(datagram[0], 5);
    EXPECT_EQ(tarn::base::load_u16(datagram + 6), 18);
    EXPECT_TRUE(std::equal(second_data.begin(), second_data.end(), datagram + 10));
    // The working counter follows the 10 header and 18 data bytes.
    EXPECT_EQ(tarn::base::load_u16(datagram + 28), 0);
    ASSERT_EQ(prepared.size(), 1u);
    // The callback gets the data area itself, past the datagram header, so what it writes goes
    // straight into the frame.
    EXPECT_EQ(prepared[0], head->next->data + 10);
}

// ---- filling ----------------------------------------------------------------------------------

struct FillLog {
    // One entry for each call of the callback, so the vectors show both how often it ran and for
    // which channel.
    std::vector<std::uint32_t> frame_channels;
    std::vector<std::uint32_t> prepare_channels;
};

TEST_F(CommandsTest, FillRunsCallbacksEveryTimeAndSourcesOncePerDispatch)
{
    // Two fill events for one transmit, both on the same chain: the second finds the bytes that
    // the first left.
    router.channels = 2;
    FillLog log;
    const std::array<std::uint8_t, 16> frame_header = {1, 2,  3,  4,  5,  6,  7,  8,
                                                       9, 10, 11, 12, 13, 14, 15, 16};
    // Differs on purpose from what the command would give: 0x0A in place of type 11, and 0x0B
    // where the index byte goes, so the checks below can tell which of the writers won.
    const std::array<std::uint8_t, 10> header_source = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
                                                        0x0F, 0x10, 0x11, 0x12, 0x13};
    std::array<std::uint8_t, 4> data = {0x11, 0x22, 0x33, 0x44};
    const std::uint16_t wkc = 0xBEEF;
    TARN_COMMAND* lwr = command(0x1000, 11, 4);
    service_call(rt, SVC_SCHEDULER_COMMAND_SET_HEADER_SOURCE, lwr, header_source.data());
    service_call(rt, SVC_SCHEDULER_COMMAND_SET_WRITE_BUFFER, lwr,
                 static_cast<const std::uint8_t*>(data.data()));
    service_call(rt, SVC_SCHEDULER_COMMAND_SET_WKC_SOURCE, lwr, &wkc);
    service_call(
        rt, SVC_SCHEDULER_COMMAND_SET_PREPARE, lwr,
        [](TARN_ENV*, void* context, std::uint8_t* area, std::uint32_t channel, std::uint32_t) {
            static_cast<FillLog*>(context)->prepare_channels.push_back(channel);
            // On channel 0 the armed sources replace this with 0x44. On channel 1 the command is
            // no longer armed, nothing is copied, and the 0x99 stays.
            area[3] = 0x99; // the sources still come after, once
        },
        static_cast<void*>(&log));
    TARN_COMMAND_LIST* list = list_of({lwr});
    service_call(rt, SVC_SCHEDULER_LIST_SET_HEADER_SOURCE, list, frame_header.data());
    service_call(
        rt, SVC_SCHEDULER_LIST_SET_FRAME_CALLBACK, list,
        [](TARN_ENV*, void* context, TARN_FRAME_BUFFER* first, std::uint32_t channel,
           std::uint32_t) {
            static_cast<FillLog*>(context)->frame_channels.push_back(channel);
            // 16 of frame header, 10 of datagram header, 4 of data and 2 of working counter.
            EXPECT_EQ(first->length, 32u);
        },
        static_cast<void*>(&log));
    lwr->armed = 1;

    ASSERT_EQ(commands_build_frame(rt, &transfer), TARN_S_OK);
    EXPECT_EQ(log.frame_channels, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(log.prepare_channels, (std::vector<std::uint32_t>{0, 1}));
    const std::uint8_t* frame = router.transmitted->data;
    // The list's header source replaces the whole 16 bytes, the EtherCAT length word included.
    EXPECT_TRUE(std::equal(frame_header.begin(), frame_header.end(), frame));
    // The header source gives the datagram's header but its index byte, which the router wrote.
    EXPECT_EQ(frame[16], header_source[0]);
    EXPECT_EQ(frame[17], 0x77);
    EXPECT_TRUE(std::equal(header_source.begin() + 2, header_source.end(), frame + 18));
    // Channel 1's prepare wrote 0x99 after the sources had gone in on channel 0.
    EXPECT_EQ(frame[26 + 0], 0x11);
    EXPECT_EQ(frame[26 + 3], 0x99);
    // The working counter sits at 26 + 4 = 30 and comes from its source instead of being zero.
    EXPECT_EQ(tarn::base::load_u16(frame + 30), 0xBEEF);
}

TEST_F(CommandsTest, FillOfAChainShorterThanTheListStops)
{
    TARN_COMMAND* fprd = command(0x1001, 4, 2);
    // The list needs 16 + 14 + 14 = 44 bytes.
    list_of({fprd, command(0x1002, 4, 2)});
    std::array<std::uint8_t, 64> storage{};
    TARN_FRAME_BUFFER only{};
    only.capacity = storage.size();
    // The capacity of 64 would hold the whole frame, so the refusal shows that the fill goes by
    // length and does not write past it.
    only.length = 30; // room for the first datagram only
    only.data = storage.data();
    EXPECT_EQ(commands_fill_frame(rt, &transfer, &only, 0), TARN_E_FRAME_INTERNAL_DATA);
}

// ---- commands and lists -----------------------------------------------------------------------

TEST_F(CommandsTest, CommandInitAcceptsDataUpTo1486)
{
    TARN_COMMAND* c = command(0x1234, 4, 10);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(service_call(rt, SVC_SCHEDULER_COMMAND_INIT, c, 0x5678u, TARN_COMMAND_TYPE{5}, 1486u),
              TARN_S_OK);
    // 1486 + 12 = 1498, which with the 16 header bytes makes a frame of 1514.
    EXPECT_EQ(c->size, 1498u);
    EXPECT_EQ(service_call(rt, SVC_SCHEDULER_COMMAND_INIT, c, 0x9999u, TARN_COMMAND_TYPE{7}, 1487u),
              TARN_E_INVALID_ARGUMENTS);
    // A refused init changes nothing: size, address and type are still those of the accepted call
    // before it.
    EXPECT_EQ(c->size, 1498u);
    EXPECT_EQ(c->address, 0x5678u);
    EXPECT_EQ(c->command_type, 5);
    TARN_COMMAND* refused = nullptr;
    EXPECT_EQ(
        service_call(rt, SVC_SCHEDULER_COMMAND_CREATE, 0u, TARN_COMMAND_TYPE{4}, 1487u, &refused),
        TARN_E_INVALID_ARGUMENTS);
    // A refused creation leaves the caller's pointer as it was.
    EXPECT_EQ(refused, nullptr);
}

TEST_F(CommandsTest, OneAddMayFillAFrameAndLaterAddsAreNotCounted)
{
    TARN_COMMAND* big = command(0, 10, 1486);
    TARN_COMMAND* small = command(0, 10, 2);
    TARN_COMMAND_LIST* list = list_of({});
    ASSERT_EQ(service_call(rt, SVC_SCHEDULER_LIST_ADD, list, big), TARN_S_OK);
    // 16 + 1498: this one command fills the frame to its limit.
    EXPECT_EQ(list->size, 1514u);
    ASSERT_EQ(service_call(rt, SVC_SCHEDULER_LIST_ADD, list, small), TARN_S_OK);
    // Adding a single command does not check the sum, so the list now stands at 1528, beyond a
    // frame. A caller who adds one by one has to watch the size.
    EXPECT_EQ(list->size, 1514u + 14);

    // The same command may be in two lists at once, since a list links entries that point to
    // commands and not the commands themselves.
    TARN_COMMAND_LIST* other = list_of({small});
    TARN_COMMAND* const both[] = {big, small};
    // The array is judged as a whole before anything is added: 30 + 1498 + 14 = 1542 is more than
    // 1514, so not even the part that would fit goes in.
    EXPECT_EQ(service_call(rt, SVC_SCHEDULER_LIST_ADD_ARRAY, other, both, 2u),
              TARN_E_FRAME_TOO_LONG);
    EXPECT_EQ(other->size, 30u) << "list unchanged";
    ASSERT_NE(other->members, nullptr);
    // The single entry from list_of is still the last one. Its fields below are the defaults of an
    // entry not yet sent, with a failure as its result.
    EXPECT_EQ(other->members->link, nullptr);
    EXPECT_EQ(other->members->priority, TARN_TRANSFER_DEFAULT_PRIORITY);
    EXPECT_EQ(other->members->result, TARN_E_FRAME_GENERAL);
    EXPECT_EQ(other->members->queueing_timeout, TARN_SCHEDULER_DEFAULT_QUEUEING_TIMEOUT_NS);
}

TEST_F(CommandsTest, RtPoolsHoldAHundredAndMasterPoolsGrow)
{
    std::vector<TARN_COMMAND*> taken;
    // Takes the whole RT command pool, so that the next creation has to fail.
    for (int i = 0; i < 100; ++i) {
        taken.push_back(command(0, 4, 1));
    }
    TARN_COMMAND* extra = nullptr;
    EXPECT_EQ(service_call(rt, SVC_SCHEDULER_COMMAND_CREATE, 0u, TARN_COMMAND_TYPE{4}, 1u, &extra),
              TARN_E_NO_MEMORY);
    // A failed add of 101 entries gives back what it took: the pool serves a whole list again.
    TARN_COMMAND_LIST* list = list_of({});
    // One command repeated, as each place in a list takes an entry and not a command. 101 of them
    // come to 16 + 101 * 13 = 1329 bytes, within a frame, so the refusal can only come from the
    // entry pool.
    std::vector<TARN_COMMAND*> many(101, taken[0]);
    EXPECT_EQ(service_call(rt, SVC_SCHEDULER_LIST_ADD_ARRAY, list, many.data(), 101u),
              TARN_E_NO_MEMORY);
    EXPECT_EQ(service_call(rt, SVC_SCHEDULER_LIST_ADD_ARRAY, list, many.data(), 100u), TARN_S_OK);
    EXPECT_EQ(list->size, 16u + 100 * 13);
    ASSERT_EQ(service_call(rt, SVC_SCHEDULER_LIST_FREE, list), TARN_S_OK);
    // Succeeds only if the 100 entries of the freed list are back, since the pool holds no more
    // than that.
    EXPECT_EQ(service_call(rt, SVC_SCHEDULER_LIST_ADD_ARRAY, list_of({}), many.data(), 100u),
              TARN_S_OK)
        << "freeing the list gave its entries back";
    ASSERT_EQ(service_call(rt, SVC_SCHEDULER_COMMAND_FREE, taken[0]), TARN_S_OK);
    EXPECT_EQ(service_call(rt, SVC_SCHEDULER_COMMAND_CREATE, 0u, TARN_COMMAND_TYPE{4}, 1u, &extra),
              TARN_S_OK);

    // Well past the 100 at which the RT environment refuses: the master's pool takes more memory
    // instead.
    for (int i = 0; i < 150; ++i) {
        TARN_COMMAND* c = nullptr;
        ASSERT_EQ(
            service_call(master, SVC_SCHEDULER_COMMAND_CREATE, 0u, TARN_COMMAND_TYPE{4}, 1u, &c),
            TARN_S_OK)
            << i;
    }
}

TEST_F(CommandsTest, EveryMasterAndExecutorEnvironmentHasItsOwnServicesButNotTheRoot)
{
    TARN_ENV* work = nullptr;
    ASSERT_EQ(harness.create_executor(master, kWorkClass, &work), TARN_S_OK);
    // The services are asked in each environment in turn, and a list is created and freed in the
    // same one.
    for (TARN_ENV* env : {master, rt, work}) {
        std::uint32_t size = 0;
        std::uint32_t data = 0;
        EXPECT_EQ(service_call(env, SVC_SCHEDULER_GET_FRAME_LIMITS, &size, &data), TARN_S_OK);
        EXPECT_EQ(size, 1514u);
        // The frame's 1514 less 16 of frame header and 12 around the data of a single datagram.
        EXPECT_EQ(data, 1486u);
        // Either result may be left out by passing null.
        EXPECT_EQ(service_call(env, SVC_SCHEDULER_GET_FRAME_LIMITS, nullptr, nullptr), TARN_S_OK);
        TARN_COMMAND_LIST* list = nullptr;
        EXPECT_EQ(service_call(env, SVC_SCHEDULER_LIST_CREATE, &list), TARN_S_OK);
        EXPECT_EQ(service_call(env, SVC_SCHEDULER_LIST_FREE, list), TARN_S_OK);
    }
    TARN_COMMAND_LIST* list = nullptr;
    EXPECT_EQ(service_call(harness.root, SVC_SCHEDULER_LIST_CREATE, &list), TARN_E_NOT_IMPLEMENTED);
    // Made by this test and unknown to TearDown, so it has to go here, before its master does.
    EXPECT_EQ(harness.destroy_executor(work), TARN_S_OK);
}

TEST_F(CommandsTest, OwnerTagTravelsWithTheListsTransfer)
{
    TARN_COMMAND_LIST* list = list_of({});
    // The tag is set on the list but read through the transfer, which list_of has made carry that
    // list.
    ASSERT_EQ(service_call(rt, SVC_SCHEDULER_LIST_SET_OWNER, list, 0x16u), TARN_S_OK);
    std::uint32_t owner = 0;
    EXPECT_EQ(service_call(rt, SVC_SCHEDULER_TRANSFER_GET_OWNER,
                           static_cast<const TARN_TRANSFER*>(&transfer), &owner),
              TARN_S_OK);
    EXPECT_EQ(owner, 0x16u);
    EXPECT_EQ(service_call(rt, SVC_SCHEDULER_TRANSFER_GET_OWNER,
                           static_cast<const TARN_TRANSFER*>(nullptr), &owner),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(service_call(rt, SVC_SCHEDULER_TRANSFER_GET_OWNER,
                           static_cast<const TARN_TRANSFER*>(&transfer),
                           static_cast<std::uint32_t*>(nullptr)),
              TARN_E_INVALID_POINTER);
}

// ---- failures while building ------------------------------------------------------------------

TEST_F(CommandsTest, FailuresGiveTheChainBackAndFreeOnlyARouteTheSchedulerMade)
{
    struct Case {
        const char* name;
        int buffers;
        TARN_RESULT transmit;
        bool route_given;
        TARN_RESULT expected;
        std::size_t released;
        int freed;
    };
    // The frame needs two buffers. When transmit fails, the chain of two goes back in one call.
    // When the second is refused, the first goes back alone. With none there is nothing to
    // release, yet the route made beforehand is still freed. A route given by the caller is never
    // freed.
    const Case cases[] = {
        {"transmit fails", 10, TARN_E_FRAME_SEND, false, TARN_E_FRAME_SEND, 1, 1},
        {"second buffer refused", 1, TARN_S_OK, false, TARN_E_NO_MEMORY, 1, 1},
        {"no buffer at all", 0, TARN_S_OK, false, TARN_E_NO_MEMORY, 0, 1},
        {"given route kept", 10, TARN_E_FRAME_SEND, true, TARN_E_FRAME_SEND, 1, 0},
    };
    router.capacity = 40;
    TARN_COMMAND* a = command(0x1001, 4, 10); // 22: 16 + 22 = 38 of 40
    TARN_COMMAND* b = command(0x1002, 4, 10); // 22 more: a second buffer
    list_of({a, b});
    for (const Case& c : cases) {
        router.buffers_left = c.buffers;
        router.transmit_result = c.transmit;
        router.released.clear();
        router.routes_freed = 0;
        // The list is kept across the reset, so each case sends the same two commands from a
        // transfer in its starting state, with the default route kind again.
        TARN_COMMAND_LIST* list = static_cast<TARN_COMMAND_LIST*>(transfer.carried);
        scheduler_transfer_reset(&transfer);
        transfer.carried = list;
        if (c.route_given) {
            // A route with kind 0 means that the caller brought the route and keeps it.
            transfer.route = router.route();
            transfer.route_kind = 0;
        }
        EXPECT_EQ(commands_build_frame(rt, &transfer), c.expected) << c.name;
        EXPECT_EQ(router.released.size(), c.released) << c.name;
        EXPECT_EQ(router.routes_freed, c.freed) << c.name;
        // A route the scheduler made is also cleared from the transfer, which would otherwise
        // point to a freed one; a given route stays in place.
        EXPECT_EQ(transfer.route == nullptr, !c.route_given) << c.name;
    }
}

TEST_F(CommandsTest, PreparedFrameGoesOutAsItIs)
{
    TARN_FRAME_BUFFER prepared{};
    transfer.frame_buffer = &prepared;
    list_of({command(0x1001, 4, 2)});
    EXPECT_EQ(commands_build_frame(rt, &transfer), TARN_S_OK);
    EXPECT_EQ(router.transmitted, &prepared);
    EXPECT_TRUE(router.flags_asked.empty()) << "no buffer taken";
}

// ---- a single datagram without frame header ---------------------------------------------------

TEST_F(CommandsTest, SingleDatagramIsWrittenAndFilledAtOnce)
{
    const std::array<std::uint8_t, 2> source = {0x12, 0x34};
    std::vector<std::uint32_t> prepare_channels;
    TARN_COMMAND* fpwr = command(0x0120u << 16 | 0x1001u, 5, 2);
    service_call(rt, SVC_SCHEDULER_COMMAND_SET_WRITE_BUFFER, fpwr, source.data());
    service_call(
        rt, SVC_SCHEDULER_COMMAND_SET_PREPARE, fpwr,
        [](TARN_ENV*, void* context, std::uint8_t*, std::uint32_t channel, std::uint32_t) {
            static_cast<std::vector<std::uint32_t>*>(context)->push_back(channel);
        },
        static_cast<void*>(&prepare_channels));
    transfer.carried = fpwr;

    ASSERT_EQ(commands_write_single_datagram(rt, &transfer), TARN_S_OK);
    // A single datagram asks for its buffer with other flags than a frame, which asks with 0.
    EXPECT_EQ(router.flags_asked, std::vector<std::uint32_t>{0x16});
    ASSERT_NE(transfer.frame_buffer, nullptr);
    // The datagram starts at byte 0 without a frame header. Its index byte is still the buffer's
    // 0xCC, because no transmit has numbered it. The source bytes 12 34 are in although no line
    // here arms the command.
    const std::vector<std::uint8_t> expected = {0x05, 0xCC, 0x01, 0x10, 0x20, 0x01, 0x02,
                                                0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00};
    EXPECT_EQ(bytes(transfer.frame_buffer), expected);
    // There is no fill event in this path: the write runs the callback itself, once, as channel 0.
    EXPECT_EQ(prepare_channels, std::vector<std::uint32_t>{0});
    EXPECT_EQ(fpwr->armed, 0);
}

} // namespace
