// Attaching an area client to named variables from an item list: registered variables by name,
// unregistered ranges by their offset and size, custom buffer places, and every failure reason
// with the entry's event, the list's attach event and the client given back.
#include "base/byteorder.h"
#include "core/os/os.h"
#include "core/registrar/lifecycle_services.h"
#include "process/image/pi.h"
#include "process/image/pi_image.h"
#include "process/vars/pivars_test_support.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

// Area, role and custom placement are separate flags that the tests combine with OR into the one
// flags word of an attach list or of a client.
constexpr std::uint32_t kIn = TARN_PI_AREA_INPUTS;
constexpr std::uint32_t kReader = TARN_PI_CLIENT_READER;
constexpr std::uint32_t kWriter = TARN_PI_CLIENT_WRITER;
constexpr std::uint32_t kCustom = TARN_PI_CLIENT_CUSTOM;
// The three codes differ so that events_with can tell the sources apart: list() puts kEntryCode on
// each variable entry, kClientCode on the list itself, and kAttachCode into the list's attach
// event.
constexpr std::uint32_t kEntryCode = 0x20440011u;
constexpr std::uint32_t kClientCode = 0x20440012u;
constexpr std::uint32_t kAttachCode = 0x20440013u;

using Word = TARN_PI_VARIABLE_SPEC;

// One variable entry of an attach list; absent fields are left out.
struct Entry {
    // The tests fill these fields by position, so their order matters: {"Not.Registered", 48, 8}
    // is offset 48 and size 8, while {"In.Word", {}, {}, 80} leaves offset and size absent and
    // sets only the buffer place.
    std::string name;
    std::optional<std::uint32_t> bit_offset = {}; // 0x6C
    std::optional<std::uint32_t> bit_size = {};   // 0x65
    std::optional<std::uint32_t> buffer_bit = {}; // 0x10
};

// Stands in for the variable information service in the "no record" case. It ignores its
// arguments, so it refuses whichever variable is asked for, and it leaves the record unfilled.
TARN_RESULT no_record(TARN_ENV*, void*, std::uint32_t, TARN_PI_VARIABLE_INFO_EX*)
{
    return TARN_E_USER_NOT_FOUND;
}

class AttachTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(harness_.start(kPiModules, std::size(kPiModules)), TARN_S_OK);
        ASSERT_EQ(harness_.create_master(&master_), TARN_S_OK);
        ASSERT_EQ(harness_.open(master_), TARN_S_OK);
        std::uint32_t offset = 0;
        ASSERT_EQ(service_call(master_, SVC_PI_BLOCK_ALLOC, kIn, 0u, 8u, &offset,
                               static_cast<TARN_SYNC_QUEUE*>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                  TARN_S_OK);
        // The variables below are placed by absolute bit offsets, so they lie inside the block
        // only if it starts at byte 0.
        ASSERT_EQ(offset, 0u);
        add("In.Word", TARN_PI_VARIABLE_INPUT, 16, 16);
        add("In.Bits", TARN_PI_VARIABLE_INPUT, 36, 3);
        add("Out.Byte", TARN_PI_VARIABLE_OUTPUT, 0, 8);
    }

    // Returns void because the ASSERT macros need it. A failed assertion ends only this call, not
    // SetUp, but gtest then skips the test body.
    void add(const char* name, std::uint8_t direction, std::uint32_t bit_offset,
             std::uint32_t bit_size)
    {
        ASSERT_EQ(service_call(master_, SVC_PIVARS_ADD, name, direction,
                               TARN_DATA_TYPE{TARN_DATA_TYPE_BYTE}, bit_size, bit_offset),
                  TARN_S_OK);
    }

    // Builds the attach list from the inside out: a sub-list per entry, then the outer list around
    // them. Absent flags or fields leave their item out altogether instead of sending a zero,
    // which is how the tests reach the "missing" cases. The result is used after the local
    // vectors, and in one test also the Entry temporaries, are gone, so it must not point into
    // them.
    const Word* list(std::optional<std::uint32_t> flags, const std::vector<Entry>& entries)
    {
        std::vector<const Word*> top{
            b_.item(TARN_PI_SPEC_TAG_FAIL_EVENT, kClientCode),
            b_.values(TARN_PI_SPEC_TAG_ATTACH_EVENT, {kAttachCode, 7, 8, 9})};
        if (flags) {
            top.push_back(b_.item(TARN_PI_SPEC_TAG_CLIENT_FLAGS, *flags));
        }
        for (const Entry& e : entries) {
            std::vector<const Word*> items{b_.text(e.name),
                                           b_.item(TARN_PI_SPEC_TAG_FAIL_EVENT, kEntryCode)};
            // Pairs each optional field with its tag, so that a further field needs one more row
            // here and no new branch below.
            const std::pair<std::optional<std::uint32_t>, std::uint32_t> fields[] = {
                {e.bit_offset, TARN_PI_SPEC_TAG_AREA_BIT_OFFSET},
                {e.bit_size, TARN_PI_SPEC_TAG_BIT_SIZE},
                {e.buffer_bit, TARN_PI_SPEC_TAG_BUFFER_BIT_OFFSET}};
            for (const auto& [value, tag] : fields) {
                if (value) {
                    items.push_back(b_.item(tag, *value));
                }
            }
            top.push_back(b_.list(TARN_PI_SPEC_TAG_VARIABLE, items));
        }
        return b_.list(TARN_PI_SPEC_TAG_ATTACH, top);
    }

    // Passes a request slot but no sync queue, and expects the slot to stay null: the attach has
    // to finish within the call, on success and on failure alike. Callers can therefore check the
    // client and the events at once.
    TARN_RESULT attach(const Word* spec, TARN_PI_AREA_CLIENT** client)
    {
        TARN_ASYNC_REQUEST* request = nullptr;
        const TARN_RESULT result = service_call(master_, SVC_PI_VARIABLE_ATTACH, spec, client,
                                                static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
        EXPECT_EQ(request, nullptr);
        return result;
    }

    // Walks the client's own mapping list and keeps its order, giving pairs of image byte and
    // buffer byte. Bit positions within a byte do not show: In.Bits at bit 36 appears as byte 4.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> mappings(TARN_PI_AREA_CLIENT* client)
    {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
        for (const TARN_PI_MAPPING* m = client->mappings; m != nullptr; m = m->next) {
            out.emplace_back(m->offset, m->buffer_offset);
        }
        return out;
    }

    void destroy(TARN_PI_AREA_CLIENT* client)
    {
        EXPECT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_DESTROY, client,
                               static_cast<TARN_SYNC_QUEUE*>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                  TARN_S_OK);
    }

    PiHarness harness_;
    TARN_ENV* master_ = nullptr;
    SpecBuilder b_;
};

TEST_F(AttachTest, NamedVariablesAndGivenRangesAreMappedIntoOneClient)
{
    TARN_PI_AREA_CLIENT* client = nullptr;
    ASSERT_EQ(
        attach(list(kReader | kIn, {{"In.Word"}, {"Not.Registered", 48, 8}, {"In.Bits"}}), &client),
        TARN_S_OK);
    ASSERT_NE(client, nullptr);
    // Bytes 2-3, byte 4 (bits 4-6) and byte 6, in image order one after the other.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {{2, 0}, {4, 2}, {6, 3}};
    // In.Bits comes last in the list but second here, since the order is that of the image. Its
    // three bits take a whole buffer byte, so the buffer places are 0, 2 and 3 and the size is 2 +
    // 1 + 1 = 4.
    EXPECT_EQ(mappings(client), expected);
    std::uint32_t size = 0;
    ASSERT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_GET_BUFFER_SIZE, client, &size), TARN_S_OK);
    EXPECT_EQ(size, 4u);
    destroy(client);

    // A custom writer keeps each entry's buffer place, at the priority the list gives.
    TARN_PI_AREA_CLIENT* custom = nullptr;
    const Word* spec = list(kWriter | kIn | kCustom, {{"In.Word", {}, {}, 8 * 10}});
    std::vector<const Word*> with_priority;
    // Rebuilds the finished list with one more item. The first word is skipped because the list()
    // call below supplies the tag again; the words after it are item pointers, up to a closing
    // zero.
    for (const Word* at = spec + 1; *at != 0; ++at) {
        with_priority.push_back(reinterpret_cast<const Word*>(*at));
    }
    with_priority.push_back(b_.item(TARN_PI_SPEC_TAG_CLIENT_PRIORITY, 90));
    ASSERT_EQ(attach(b_.list(TARN_PI_SPEC_TAG_ATTACH, with_priority), &custom), TARN_S_OK);
    EXPECT_EQ(custom->priority, 90u);
    // Buffer bit 80 is byte 10, so the writer's data for image byte 2 is taken from there and not
    // packed to the buffer's start.
    EXPECT_EQ(mappings(custom), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 10}}));
    destroy(custom);
    EXPECT_TRUE(harness_.events_with(kEntryCode).empty());
    EXPECT_TRUE(harness_.events_with(kAttachCode).empty());
}

TEST_F(AttachTest, EveryFailingEntryRaisesItsReasonAndGivesTheClientBack)
{
    const std::string huge(600, 'h'); // does not fit the composition buffer
    struct Case {
        const char* label;
        std::uint32_t flags;
        Entry entry;
        bool info_fails;
        TARN_RESULT result;
        TARN_EVENT event; // code, reason, p2, p3
    };
    // The number that starts a label is the reason expected in p1. Only the last case expects
    // values in p2 and p3: its range starts at bit 160, far beyond the block's 64 bits, and the
    // event carries that offset and the size 12.
    const Case cases[] = {
        {"1 no record",
         kReader | kIn,
         {"In.Word"},
         true,
         TARN_E_USER_NOT_FOUND,
         {kEntryCode, 1, 0, 0}},
        {"2 name too long",
         kReader | kIn,
         {huge},
         false,
         TARN_E_BUFFER_LIMIT,
         {kEntryCode, 2, 0, 0}},
        {"2 custom entry without its buffer place",
         kWriter | kIn | kCustom,
         {"In.Word"},
         false,
         TARN_E_INVALID_ARGUMENTS,
         {kEntryCode, 2, 0, 0}},
        {"3 no bit size",
         kReader | kIn,
         {"Not.There", 40},
         false,
         TARN_E_INVALID_ARGUMENTS,
         {kEntryCode, 3, 0, 0}},
        {"4 output to inputs",
         kReader | kIn,
         {"Out.Byte"},
         false,
         TARN_E_INVALID_ARGUMENTS,
         {kEntryCode, 4, 0, 0}},
        {"6 no bit offset",
         kReader | kIn,
         {"Not.There", {}, 8},
         false,
         TARN_E_INVALID_ARGUMENTS,
         {kEntryCode, 6, 0, 0}},
        {"16 outside the blocks",
         kReader | kIn,
         {"Not.There", 8 * 20, 12},
         false,
         TARN_E_REGION_OUTSIDE_PI,
         {kEntryCode, 16, 8 * 20, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one master and one event record, so the counts of exactly one event
        // below hold only if the earlier cases' events are dropped first.
        harness_.clear_events();
        if (c.info_fails) {
            ASSERT_EQ(
                env_register_handler(master_, SVC_PIVARS_GET_INFO_EX, no_record, nullptr, 200),
                TARN_S_OK);
        }
        // A first entry that maps, so that giving the client back has something to undo.
        const Entry first =
            (c.flags & kCustom) != 0 ? Entry{"In.Bits", {}, {}, 4} : Entry{"In.Bits"};
        TARN_PI_AREA_CLIENT* client = nullptr;
        // A non-fatal check, so that a mismatch still reaches the unregistering below; a handler
        // left in place would spoil the cases that follow.
        EXPECT_EQ(attach(list(c.flags, {first, c.entry}), &client), c.result);
        if (c.info_fails) {
            env_unregister_handler(master_, SVC_PIVARS_GET_INFO_EX, no_record, nullptr);
        }
        EXPECT_EQ(client, nullptr);
        const auto raised = harness_.events_with(kEntryCode);
        ASSERT_EQ(raised.size(), 1u);
        EXPECT_EQ(raised[0].p1, c.event.p1);
        EXPECT_EQ(raised[0].p2, c.event.p2);
        EXPECT_EQ(raised[0].p3, c.event.p3);
        const auto attach_events = harness_.events_with(kAttachCode);
        ASSERT_EQ(attach_events.size(), 1u);
        EXPECT_EQ(attach_events[0].p1, 7u);
        EXPECT_EQ(attach_events[0].p3, 9u);
        // The client left its group: a writer of priority 70 maps the first entry's bits freely.
        TARN_PI_AREA_CLIENT* probe = nullptr;
        ASSERT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_CREATE, &probe, kWriter | kIn),
                  TARN_S_OK);
        EXPECT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_MAP, probe, 36u, 3u,
                               static_cast<TARN_SYNC_QUEUE*>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                  TARN_S_OK);
        // The probe holds the bits of In.Bits, which the next case's first entry maps again, so it
        // has to go before the loop continues.
        destroy(probe);
    }
}

TEST_F(AttachTest, AListWithoutFlagsEntriesOrAddressIsRefused)
{
    TARN_PI_AREA_CLIENT* client = nullptr;
    EXPECT_EQ(attach(list(std::nullopt, {{"In.Word"}}), &client), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(attach(list(kReader | kIn, {}), &client), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(attach(list(kReader | kIn, {{"In.Word"}}), nullptr), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(attach(nullptr, &client), TARN_E_INVALID_ARGUMENTS);
    // Has to stand before the next attach, which does raise an event; the four refusals above are
    // silent.
    EXPECT_TRUE(harness_.events().empty());
    // Flags that make no client: the list's own code with reason 9.
    EXPECT_EQ(attach(list(kIn, {{"In.Word"}}), &client), TARN_E_INVALID_ARGUMENTS);
    const auto raised = harness_.events_with(kClientCode);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].p1, 9u);
    EXPECT_EQ(client, nullptr);
}

// The master's start step publishes the runtime timestamp variables: the frequency holds the
// ticks per second, and the counter is refreshed by every copy out of a reader that maps it, until
// the shutdown takes its writer away.
TEST_F(AttachTest, TheStartStepPublishesTheTimestampVariables)
{
    TARN_ASYNC_REQUEST* request = nullptr;
    ASSERT_EQ(service_broadcast(master_, SVC_MASTER_EVT_START_STEP,
                                static_cast<TARN_SYNC_QUEUE*>(nullptr), &request),
              TARN_S_OK);
    EXPECT_EQ(request, nullptr);
    TARN_PI_VARIABLE_INFO_EX counter{};
    TARN_PI_VARIABLE_INFO_EX frequency{};
    ASSERT_EQ(service_call(master_, SVC_PIVARS_GET_VARIABLE_EX, "Master.Runtime.TimestampCounter",
                           &counter),
              TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_PIVARS_GET_VARIABLE_EX, "Master.Runtime.TimestampFrequency",
                           &frequency),
              TARN_S_OK);
    for (const TARN_PI_VARIABLE_INFO_EX& info : {counter, frequency}) {
        EXPECT_EQ(info.direction, TARN_PI_VARIABLE_INPUT);
        EXPECT_EQ(info.bit_size, 64u);
        EXPECT_EQ(info.data_type, TARN_DATA_TYPE{TARN_DATA_TYPE_LINT});
        // Whole-byte placement makes the division by 8 in read_u64 exact and lets the value be
        // loaded as eight plain bytes.
        EXPECT_EQ(info.bit_offset % 8, 0u);
    }
    auto read_u64 = [&](std::uint32_t bit_offset) {
        std::uint8_t bytes[8] = {};
        TARN_ASYNC_REQUEST* slot = nullptr;
        EXPECT_EQ(service_call(master_, SVC_PI_REQUEST_READ_CREATE_EX, kIn, 8u, bit_offset / 8,
                               static_cast<void*>(bytes), static_cast<const void*>(nullptr),
                               static_cast<TARN_SYNC_QUEUE*>(nullptr), &slot),
                  TARN_S_OK);
        return tarn::base::load_u64(bytes);
    };
    // One second in nanoseconds, converted to ticks, is the number of ticks per second.
    EXPECT_EQ(read_u64(frequency.bit_offset), TarnTimerNsToTicks(1000000000ull));

    TARN_PI_AREA_CLIENT* reader = nullptr;
    ASSERT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_CREATE, &reader, kReader | kIn), TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_MAP, reader, counter.bit_offset, 64u,
                           static_cast<TARN_SYNC_QUEUE*>(nullptr),
                           static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
              TARN_S_OK);
    // Copies from the image into the reader's buffer, in spite of the service's name. Eight bytes
    // are enough because the reader maps nothing but the 64-bit counter.
    auto copy_out = [&] {
        std::uint8_t bytes[8] = {};
        EXPECT_EQ(service_call(master_, SVC_PI_WRITE_ATTACHED, reader, static_cast<void*>(bytes)),
                  TARN_S_OK);
        return tarn::base::load_u64(bytes);
    };
    // The exact count cannot be predicted, so two raw readings bracket the copies: before <= first
    // <= second <= after. A counter written only once at the start step would fall below the lower
    // bound.
    const std::uint64_t before = TarnTimerGetRawTicks();
    const std::uint64_t first = copy_out();
    const std::uint64_t second = copy_out();
    const std::uint64_t after = TarnTimerGetRawTicks();
    EXPECT_GE(first, before);
    EXPECT_GE(second, first);
    EXPECT_LE(second, after);

    // Without its writer the counter stands still.
    ASSERT_EQ(service_broadcast(master_, SVC_MASTER_EVT_SHUTDOWN,
                                static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
              TARN_S_OK);
    // The reader outlives the shutdown and its copies must still succeed. The first is only
    // required not to go backwards; two equal copies in a row then show that the count is no
    // longer refreshed.
    const std::uint64_t stopped = copy_out();
    EXPECT_GE(stopped, second);
    EXPECT_EQ(copy_out(), stopped);
    destroy(reader);
}

} // namespace
