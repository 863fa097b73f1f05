// The process-image module through its services: block placement, the cut of mappings into
// records, copy tables with their overflow, the exchange with its priority overlay, writer
// collisions, freed blocks, and large offsets.
#include "process/image/pi.h"
#include "process/image/pi_image.h"
#include "process/vars/pivars_test_support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr std::uint32_t kIn = TARN_PI_AREA_INPUTS;
constexpr std::uint32_t kOut = TARN_PI_AREA_OUTPUTS;

// Mirrors the four mapping fields that the tests state as literals. The owning block and the list
// link stay out, so a whole mapping list can be compared with a braced list by value.
struct Record {
    std::uint32_t offset;
    std::uint32_t length;
    // 0xFF stands for whole bytes and may cover a run of any length; in the expected records
    // below, a partial mask comes with a length of 1.
    std::uint8_t mask;
    std::uint32_t buffer_offset;
    bool operator==(const Record&) const = default;
};

// Lets a failed comparison print its records. The mask goes through int because a uint8_t would be
// streamed as a character, and std::dec is needed because std::hex stays set on the stream and
// would turn buffer_offset into hex.
std::ostream& operator<<(std::ostream& out, const Record& r)
{
    return out << "{" << r.offset << ", " << r.length << ", 0x" << std::hex << int{r.mask}
               << std::dec << ", buffer " << r.buffer_offset << "}";
}

// Keeps the order of the linked list, so comparing the result checks the order of the records as
// well as their contents.
std::vector<Record> records_of(const TARN_PI_AREA_CLIENT* client)
{
    std::vector<Record> out;
    for (const TARN_PI_MAPPING* m = client->mappings; m != nullptr; m = m->next) {
        out.push_back({m->offset, m->length, m->mask, m->buffer_offset});
    }
    return out;
}

// Gives every test an opened master and thin typed wrappers around the service calls. Clients made
// through client() are listed in clients_, and whatever a test has not destroyed itself is
// destroyed in TearDown, while harness_ still exists.
class PiTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body but still run TearDown, which then finds
    // clients_ empty and has nothing to do.
    void SetUp() override
    {
        ASSERT_EQ(harness_.start(kPiModules, std::size(kPiModules)), TARN_S_OK);
        ASSERT_EQ(harness_.create_master(&master_), TARN_S_OK);
        ASSERT_EQ(harness_.open(master_), TARN_S_OK);
    }

    // Asks for a first-fit placement. The non-null offset pointer is what selects it: the offset
    // argument is 0 both here and in alloc_at(flags, 0, size), and only the pointer differs. The
    // nulls are cast so that they arrive as pointers of the right type and not as std::nullptr_t.
    TARN_RESULT alloc(std::uint32_t flags, std::uint32_t size, std::uint32_t* offset)
    {
        return service_call(master_, SVC_PI_BLOCK_ALLOC, flags, 0u, size, offset,
                            static_cast<TARN_SYNC_QUEUE*>(nullptr),
                            static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    // Places the block exactly at the given byte offset, or fails. A null result pointer marks the
    // offset as fixed, even when it is 0.
    TARN_RESULT alloc_at(std::uint32_t flags, std::uint32_t offset, std::uint32_t size)
    {
        return service_call(
            master_, SVC_PI_BLOCK_ALLOC, flags, offset, size, static_cast<std::uint32_t*>(nullptr),
            static_cast<TARN_SYNC_QUEUE*>(nullptr), static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    // Takes the offset at which the block starts; an offset in the middle of a block is refused,
    // as the first test checks with 101.
    TARN_RESULT free_block(std::uint32_t flags, std::uint32_t offset)
    {
        return service_call(master_, SVC_PI_BLOCK_FREE, flags, offset,
                            static_cast<TARN_SYNC_QUEUE*>(nullptr),
                            static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    // Uses EXPECT because gtest's ASSERT macros can only be used in functions returning void. A
    // writer's priority decides who wins over shared bits, and writers of equal priority may not
    // share any.
    TARN_PI_AREA_CLIENT* client(std::uint32_t flags, std::uint32_t priority = 70)
    {
        TARN_PI_AREA_CLIENT* c = nullptr;
        EXPECT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_CREATE_PRIO, &c, flags, priority),
                  TARN_S_OK);
        clients_.push_back(c);
        return c;
    }
    // Offset and count are in bits, while blocks are allocated in bytes, hence the factors of 8 at
    // the call sites. The place in the client's buffer is assigned by the module and can move when
    // a later map inserts a record ahead of it.
    TARN_RESULT map(TARN_PI_AREA_CLIENT* c, std::uint32_t bit_offset, std::uint32_t bit_count)
    {
        return service_call(master_, SVC_PI_AREA_CLIENT_MAP, c, bit_offset, bit_count,
                            static_cast<TARN_SYNC_QUEUE*>(nullptr),
                            static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    // For clients created with TARN_PI_CLIENT_CUSTOM: the caller chooses where the data lies in
    // the buffer, again in bits, so records may leave holes or appear in another order than in the
    // image.
    TARN_RESULT map_custom(TARN_PI_AREA_CLIENT* c, std::uint32_t bit_offset,
                           std::uint32_t bit_count, std::uint32_t buffer_bit_offset)
    {
        return service_call(master_, SVC_PI_AREA_CLIENT_MAP_CUSTOM, c, bit_offset, bit_count,
                            buffer_bit_offset, static_cast<TARN_SYNC_QUEUE*>(nullptr),
                            static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    // The size can change with every map, so ask for it after the last one and before sizing a
    // buffer.
    std::uint32_t buffer_size(TARN_PI_AREA_CLIENT* c)
    {
        std::uint32_t size = 0;
        EXPECT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_GET_BUFFER_SIZE, c, &size), TARN_S_OK);
        return size;
    }
    // Moves the client's buffer into the image; the service is named from the image's side, so
    // this is its read. The buffer is not const because bits held by a writer of higher priority
    // are written back into it.
    TARN_RESULT copy_in(TARN_PI_AREA_CLIENT* c, std::vector<std::uint8_t>& buffer)
    {
        return service_call(master_, SVC_PI_READ_ATTACHED, c, static_cast<void*>(buffer.data()));
    }
    // The opposite direction, image to buffer. Bits outside a record's mask keep what the buffer
    // held before, so the initial contents of the buffer matter to the caller.
    TARN_RESULT copy_out(TARN_PI_AREA_CLIENT* c, std::vector<std::uint8_t>& buffer)
    {
        return service_call(master_, SVC_PI_WRITE_ATTACHED, c, static_cast<void*>(buffer.data()));
    }

    // Writes bytes into the image through a writer of the highest priority, and reads them
    // back through a reader.
    void poke(std::uint32_t flags, std::uint32_t offset, const std::vector<std::uint8_t>& bytes)
    {
        // At the maximum priority no other writer can have a higher one, so the bytes land
        // unchanged. If an ASSERT below fails, only this function returns; the client is still
        // listed and TearDown destroys it.
        TARN_PI_AREA_CLIENT* w = client(TARN_PI_CLIENT_WRITER | flags, 0xFFFFFFFF);
        ASSERT_EQ(map(w, offset * 8, static_cast<std::uint32_t>(bytes.size() * 8)), TARN_S_OK);
        // A copy, because copy_in needs a buffer it may write to.
        std::vector<std::uint8_t> buffer = bytes;
        ASSERT_EQ(copy_in(w, buffer), TARN_S_OK);
        // The bytes stay in the image after their writer is gone. Were the writer kept, its
        // priority would override every later writer of the same bytes.
        destroy(w);
    }
    // Works through a short-lived reader, so the range has to lie inside allocated blocks; it may
    // span several that touch. Readers do not collide with writers, so it can be called while the
    // clients under test are still mapped.
    std::vector<std::uint8_t> peek(std::uint32_t flags, std::uint32_t offset, std::uint32_t size)
    {
        TARN_PI_AREA_CLIENT* r = client(TARN_PI_CLIENT_READER | flags);
        EXPECT_EQ(map(r, offset * 8, size * 8), TARN_S_OK);
        std::vector<std::uint8_t> buffer(size, 0);
        EXPECT_EQ(copy_out(r, buffer), TARN_S_OK);
        destroy(r);
        return buffer;
    }
    void destroy(TARN_PI_AREA_CLIENT* c)
    {
        EXPECT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_DESTROY, c,
                               static_cast<TARN_SYNC_QUEUE*>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                  TARN_S_OK);
        // Happens even when the service call failed, which keeps TearDown from destroying a client
        // twice and guarantees that its loop ends.
        std::erase(clients_, c);
    }
    void TearDown() override
    {
        // destroy() erases from clients_, so a range-based loop would run on invalidated
        // iterators. Taking the last element until none is left avoids that.
        while (!clients_.empty()) {
            destroy(clients_.back());
        }
    }

    PiHarness harness_;
    TARN_ENV* master_ = nullptr;
    // Clients still to be destroyed by TearDown. A listed client has to go through destroy(), or
    // its pointer would stay here and be destroyed again. The vector has no lock, so only the
    // test's own thread may use the helpers that change it.
    std::vector<TARN_PI_AREA_CLIENT*> clients_;
};

// With [0, 100) taken, the two blocks of 16 land at 100 and 116. Freeing the first opens the gap
// [100, 116), and the next 8 bytes go there instead of to 132. That block covers 101 but does not
// start there, so freeing 101 fails.
TEST_F(PiTest, FirstFitPlacesAfterTheEniBlockAndReusesFreedGaps)
{
    ASSERT_EQ(alloc_at(kIn, 0, 100), TARN_S_OK);
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t c = 0;
    ASSERT_EQ(alloc(kIn, 16, &a), TARN_S_OK);
    ASSERT_EQ(alloc(kIn, 16, &b), TARN_S_OK);
    EXPECT_EQ(a, 100u);
    EXPECT_EQ(b, 116u);
    ASSERT_EQ(free_block(kIn, 100), TARN_S_OK);
    ASSERT_EQ(alloc(kIn, 8, &c), TARN_S_OK);
    EXPECT_EQ(c, 100u);
    // The outputs area is an address space of its own.
    ASSERT_EQ(alloc(kOut, 16, &a), TARN_S_OK);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(free_block(kIn, 101), TARN_E_REGION_OUTSIDE_PI);
}

// The steps share one image and build on each other: a block placed by one stays for those after
// it, so reordering or removing a step changes the expected offsets of the rest.
TEST_F(PiTest, StaticBlocksAndTheLimitsOfThePlacement)
{
    struct Step {
        const char* what;
        std::uint32_t flags;
        // Signed and 64 bits wide, so that -1 cannot be confused with any 32-bit offset; one step
        // uses 0xFFFFFFF0.
        std::int64_t fixed; // -1: first fit
        std::uint32_t size;
        TARN_RESULT result;
        std::uint32_t offset; // first fit only
        std::uint32_t event;  // 0: none
        std::uint32_t p1 = 0;
        std::uint32_t p2 = 0;
        std::uint32_t p3 = 0;
    };
    constexpr std::uint32_t S = TARN_PI_DEFAULT_STATIC_OFFSET;
    // In the inputs the static blocks take [S, S + 40). A non-static block of S + 1 bytes cannot
    // fit in front of them, so it goes to S + 40 and an event reports it. The sum 0xFFFFFFF0 +
    // 0x20 would wrap to 0x10, and is refused. In the outputs 100 bytes are in use, so S more
    // would end past S; the block starts at S, and the event's last value is that 100.
    const Step steps[] = {
        {"static block of an empty area", kIn | TARN_PI_BLOCK_STATIC, -1, 32, TARN_S_OK, S, 0},
        {"second static block", kIn | TARN_PI_BLOCK_STATIC, -1, 8, TARN_S_OK, S + 32, 0},
        {"non-static larger than the static offset", kIn, -1, S + 1, TARN_S_OK, S + 40,
         TARN_EVENT_PI_CONFIGURATION_FULL, 1, S + 1, 0},
        {"fixed inside a block", kIn, S + 4, 4, TARN_E_REGION_ALREADY_MAPPED, 0, 0},
        {"fixed at 0 against a static block", kIn, 0, S + 8, TARN_E_REGION_ALREADY_MAPPED, 0,
         TARN_EVENT_PI_STATIC_INTERSECTS, 1},
        {"offset + size past 32 bits", kIn, 0xFFFFFFF0, 0x20, TARN_E_INVALID_ARGUMENTS, 0, 0},
        {"bad area flags", 0x10, 0, 4, TARN_E_INVALID_ARGUMENTS, 0, 0},
        {"fixed at 0 in the outputs", kOut, 0, 100, TARN_S_OK, 0, 0},
        {"outputs non-static too large", kOut, -1, S, TARN_S_OK, S,
         TARN_EVENT_PI_CONFIGURATION_FULL, 0, S, 100},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Each step is checked against its own events only.
        harness_.clear_events();
        // A recognisable filler, so that a success which never stored an offset does not pass as
        // offset 0.
        std::uint32_t offset = 0xDEAD;
        const TARN_RESULT result =
            step.fixed < 0
                ? alloc(step.flags, step.size, &offset)
                : alloc_at(step.flags, static_cast<std::uint32_t>(step.fixed), step.size);
        EXPECT_EQ(result, step.result);
        if (step.fixed < 0 && step.result == TARN_S_OK) {
            EXPECT_EQ(offset, step.offset);
        }
        const std::vector<TARN_EVENT> events = harness_.events();
        if (step.event == 0) {
            EXPECT_TRUE(events.empty());
        } else {
            // Has to be an ASSERT, since events[0] is read next.
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].code, step.event);
            EXPECT_EQ(events[0].p1, step.p1);
            // p2 and p3 are compared only for this event, where they are the requested size and
            // the end of the non-static blocks.
            if (step.event == TARN_EVENT_PI_CONFIGURATION_FULL) {
                EXPECT_EQ(events[0].p2, step.p2);
                EXPECT_EQ(events[0].p3, step.p3);
            }
        }
    }
    // The first parameter picks the word in the text: 0 gives outputs, 1 gives inputs.
    EXPECT_EQ(harness_.text_of(TARN_EVENT{TARN_EVENT_PI_CONFIGURATION_FULL, 0, 16, 100}),
              "PI module: cannot allocate PI outputs of size 16 before static block, non-static "
              "ends at 100");
    EXPECT_EQ(harness_.text_of(TARN_EVENT{TARN_EVENT_PI_CONFIGURATION_FULL, 1, 16, 100}),
              "PI module: cannot allocate PI inputs of size 16 before static block, non-static "
              "ends at 100");
}

// A non-static block may reach past the static offset up to the first static block; a static
// block placed afterwards goes behind it instead of overlapping it.
TEST_F(PiTest, AStaticBlockNeverOverlapsANonStaticOneThatReachesPastTheStaticOffset)
{
    // Set before the second master is created and opened; master_ has already been through both in
    // SetUp, so the test needs a master of its own.
    harness_.ini["processimage.inputs.staticoffset"] = "50";
    TARN_ENV* second = nullptr;
    ASSERT_EQ(harness_.create_master(&second), TARN_S_OK);
    ASSERT_EQ(harness_.open(second), TARN_S_OK);
    // The fixture's alloc() is tied to master_, so this does the same first-fit call on the second
    // master.
    auto alloc_in = [&](std::uint32_t flags, std::uint32_t size) {
        std::uint32_t offset = 0xDEAD;
        EXPECT_EQ(service_call(second, SVC_PI_BLOCK_ALLOC, flags, 0u, size, &offset,
                               static_cast<TARN_SYNC_QUEUE*>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                  TARN_S_OK);
        return offset;
    };
    EXPECT_EQ(service_call(second, SVC_PI_BLOCK_ALLOC, kIn | TARN_PI_BLOCK_STATIC, 114u, 8u,
                           static_cast<std::uint32_t*>(nullptr),
                           static_cast<TARN_SYNC_QUEUE*>(nullptr),
                           static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
              TARN_S_OK);
    EXPECT_EQ(alloc_in(kIn, 100), 0u); // [0, 100) reaches past 50, up to the block at 114
    EXPECT_EQ(alloc_in(kIn | TARN_PI_BLOCK_STATIC, 8), 100u); // not 50
    // Between the static blocks [100, 108) and [114, 122) only 6 bytes are free, too few for 8, so
    // the block goes behind the last one.
    EXPECT_EQ(alloc_in(kIn | TARN_PI_BLOCK_STATIC, 8), 122u);
}

// Two blocks that touch, [0, 100) and [100, 116), so that a mapping can run over a block end
// without leaving allocated memory.
TEST_F(PiTest, MappingsAreCutIntoWholeAndPartialByteRecords)
{
    ASSERT_EQ(alloc_at(kOut, 0, 100), TARN_S_OK);
    ASSERT_EQ(alloc_at(kOut, 100, 16), TARN_S_OK);
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> maps; // bit offset, bit count
        std::vector<Record> records;
        std::uint32_t buffer_size;
    };
    // Bits count from the lowest: bits 3 to 12 are bits 3-7 of byte 0, mask 0xF8, and bits 0-4 of
    // byte 1, mask 0x1F. Bits 17 and 22 both lie in byte 2 and fold into 0x02 | 0x40 = 0x42.
    // Records are sorted by image offset and buffer offsets follow that order, so bytes 10-11,
    // mapped first, move to buffer byte 2 once bytes 4-5 are added. Whole bytes join, but not over
    // a block end.
    const Case cases[] = {
        {"bits 3 to 12", {{3, 10}}, {{0, 1, 0xF8, 0}, {1, 1, 0x1F, 1}}, 2},
        {"20 bits from bit 8", {{8, 20}}, {{1, 2, 0xFF, 0}, {3, 1, 0x0F, 2}}, 3},
        {"one bit", {{13, 1}}, {{1, 1, 0x20, 0}}, 1},
        {"bits 4 to 7", {{4, 4}}, {{0, 1, 0xF0, 0}}, 1},
        {"three whole bytes", {{80, 24}}, {{10, 3, 0xFF, 0}}, 3},
        {"bytes 10-11 then 4-5", {{80, 16}, {32, 16}}, {{4, 2, 0xFF, 0}, {10, 2, 0xFF, 2}}, 4},
        {"two bits of one byte fold", {{17, 1}, {22, 1}}, {{2, 1, 0x42, 0}}, 1},
        {"adjacent whole bytes join", {{0, 16}, {16, 8}}, {{0, 3, 0xFF, 0}}, 3},
        {"across the end of a block",
         {{96 * 8, 16 * 8}},
         {{96, 4, 0xFF, 0}, {100, 12, 0xFF, 4}},
         16},
        {"partial bytes on both sides of a block end",
         {{99 * 8 + 4, 8}},
         {{99, 1, 0xF0, 0}, {100, 1, 0x0F, 1}},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new client for every case, destroyed at the end of the round, so that records of one
        // case cannot join with those of the next.
        TARN_PI_AREA_CLIENT* reader = client(TARN_PI_CLIENT_READER | kOut);
        for (const auto& [bit_offset, bit_count] : c.maps) {
            ASSERT_EQ(map(reader, bit_offset, bit_count), TARN_S_OK);
        }
        EXPECT_EQ(records_of(reader), c.records);
        EXPECT_EQ(buffer_size(reader), c.buffer_size);
        // No copy-table entry reaches past the end of its block.
        for (const TARN_PI_MAPPING* m = reader->mappings; m != nullptr; m = m->next) {
            EXPECT_LE(m->offset + m->length, m->block->offset + m->block->size);
        }
        std::uint32_t image_offset = 0;
        std::uint32_t length = 0;
        std::uint32_t buffer_offset = 0;
        // Asking with 0 has to give the first record of the list, the one that starts the buffer.
        ASSERT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_FIND_MAPPING, reader, 0u, &image_offset,
                               &length, &buffer_offset),
                  TARN_S_OK);
        EXPECT_EQ(image_offset, c.records[0].offset);
        EXPECT_EQ(length, c.records[0].length);
        destroy(reader);
    }
}

// The blocks leave the gap [8, 16) between them and nothing after 24, so a range can fail by
// running into a gap or by lying wholly outside.
TEST_F(PiTest, MappingArgumentsAndRangesOutsideTheBlocksAreRefused)
{
    ASSERT_EQ(alloc_at(kIn, 0, 8), TARN_S_OK);
    ASSERT_EQ(alloc_at(kIn, 16, 8), TARN_S_OK);
    TARN_PI_AREA_CLIENT* plain = client(TARN_PI_CLIENT_READER | kIn);
    TARN_PI_AREA_CLIENT* custom = client(TARN_PI_CLIENT_READER | TARN_PI_CLIENT_CUSTOM | kIn);
    // An empty mapping is refused, and so is the plain call on a custom client and the custom call
    // on a plain one.
    EXPECT_EQ(map(plain, 0, 0), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(map(custom, 0, 8), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(map_custom(plain, 0, 8, 0), TARN_E_INVALID_ARGUMENTS);
    // Image bit 2 and buffer bit 9 lie at different places within their bytes, bit 2 and bit 1.
    EXPECT_EQ(map_custom(custom, 2, 4, 9), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(map(plain, 6 * 8, 32), TARN_E_REGION_OUTSIDE_PI); // runs into the gap at 8
    EXPECT_EQ(map(plain, 30 * 8, 1), TARN_E_REGION_OUTSIDE_PI);
    // A refused mapping leaves no part behind, although bytes 6 and 7 of the 32-bit request did
    // lie in a block.
    EXPECT_TRUE(records_of(plain).empty());
    EXPECT_EQ(buffer_size(plain), 0u);
    TARN_PI_AREA_CLIENT* none = nullptr;
    for (std::uint32_t flags : {0u, 3u | kIn, 1u | 0xCu, 1u}) {
        EXPECT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_CREATE, &none, flags),
                  TARN_E_INVALID_ARGUMENTS)
            << flags;
    }
}

TEST_F(PiTest, AClientWithEightMappingsCopiesTheEighthThroughTheOverflowList)
{
    ASSERT_EQ(alloc_at(kIn, 0, 64), TARN_S_OK);
    TARN_PI_AREA_CLIENT* writer = client(TARN_PI_CLIENT_WRITER | kIn);
    // The bytes are 4 apart because neighbouring whole bytes would join into one record, and the
    // count would never reach eight.
    for (std::uint32_t i = 0; i < 8; ++i) {
        ASSERT_EQ(map(writer, (i * 4) * 8, 8), TARN_S_OK); // bytes 0, 4, ..., 28
    }
    ASSERT_EQ(writer->mapping_count, 8u);
    // Entry 7 has length 0, so the table describes no more than the first seven mappings; the
    // eighth, at byte 7 * 4 = 28, hangs on the overflow list.
    EXPECT_EQ(writer->table[7].length, 0u);
    ASSERT_NE(writer->overflow, nullptr);
    EXPECT_EQ(writer->overflow->offset, 28u);
    std::vector<std::uint8_t> buffer = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(copy_in(writer, buffer), TARN_S_OK);
    const std::vector<std::uint8_t> image = peek(kIn, 0, 32);
    for (std::uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(image[i * 4], i + 1) << i;
        // The byte after each record stays 0, which shows that no copy wrote more than its one
        // byte.
        EXPECT_EQ(image[i * 4 + 1], 0) << i;
    }
    std::vector<std::uint8_t> back(8, 0);
    // A reader with the same eight records takes the overflow path in the other direction, so the
    // round trip covers both.
    TARN_PI_AREA_CLIENT* reader = client(TARN_PI_CLIENT_READER | kIn);
    for (std::uint32_t i = 0; i < 8; ++i) {
        ASSERT_EQ(map(reader, (i * 4) * 8, 8), TARN_S_OK);
    }
    ASSERT_EQ(copy_out(reader, back), TARN_S_OK);
    EXPECT_EQ(back, buffer);
}

TEST_F(PiTest, PartialBytesAreMergedUnderTheirMask)
{
    ASSERT_EQ(alloc_at(kOut, 0, 4), TARN_S_OK);
    poke(kOut, 0, {0xAA, 0xAA, 0xAA});
    TARN_PI_AREA_CLIENT* writer = client(TARN_PI_CLIENT_WRITER | kOut);
    ASSERT_EQ(map(writer, 3, 10), TARN_S_OK); // bits 3 to 12
    // Copy in merges as (image & ~mask) | (buffer & mask): byte 0 is 0x02 | 0xF8 = 0xFA, byte 1 is
    // 0xA0 | 0x00 = 0xA0, and byte 2 has no record.
    std::vector<std::uint8_t> buffer = {0xFF, 0x00};
    ASSERT_EQ(copy_in(writer, buffer), TARN_S_OK);
    EXPECT_EQ(peek(kOut, 0, 3), (std::vector<std::uint8_t>{0xFA, 0xA0, 0xAA}));
    TARN_PI_AREA_CLIENT* reader = client(TARN_PI_CLIENT_READER | kOut);
    ASSERT_EQ(map(reader, 3, 10), TARN_S_OK);
    // Copy out merges the other way and keeps the buffer's unmapped bits: 0x00 | (0xFA & 0xF8) =
    // 0xF8, and (0xFF & 0xE0) | (0xA0 & 0x1F) = 0xE0.
    std::vector<std::uint8_t> out = {0x00, 0xFF};
    ASSERT_EQ(copy_out(reader, out), TARN_S_OK);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0xF8, 0xE0}));
}

TEST_F(PiTest, WritersCollideAtEqualPriorityAndAHigherPriorityOverrides)
{
    ASSERT_EQ(alloc_at(kOut, 0, 8), TARN_S_OK);
    TARN_PI_AREA_CLIENT* low = client(TARN_PI_CLIENT_WRITER | kOut, 70);
    TARN_PI_AREA_CLIENT* same = client(TARN_PI_CLIENT_WRITER | kOut, 70);
    TARN_PI_AREA_CLIENT* high = client(TARN_PI_CLIENT_WRITER | kOut, 80);
    TARN_PI_AREA_CLIENT* reader = client(TARN_PI_CLIENT_READER | kOut, 70);
    ASSERT_EQ(map(low, 16, 16), TARN_S_OK); // bytes 2-3
    harness_.clear_events();
    // Bit 28 is bit 4 of byte 3, which low already writes at the same priority. The event gives
    // the refused region as byte 3 with length 1, and then 2, the start of low's record.
    EXPECT_EQ(map(same, 3 * 8 + 4, 1), TARN_E_REGION_ALREADY_MAPPED);
    const std::vector<TARN_EVENT> events = harness_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, TARN_EVENT_PI_OUTPUT_MAPPED);
    EXPECT_EQ(events[0].p1, 3u);
    EXPECT_EQ(events[0].p2, 1u);
    EXPECT_EQ(events[0].p3, 2u);
    EXPECT_EQ(harness_.text_of(events[0]),
              "PI module: Cannot map PI output region {0x00000003, 0x00000001}, offset "
              "{0x00000002} already mapped.");
    EXPECT_TRUE(records_of(same).empty());
    // Disjoint bits of one byte do not collide; a reader never does.
    ASSERT_EQ(map(same, 4 * 8 + 1, 1), TARN_S_OK);
    ASSERT_EQ(map(reader, 0, 64), TARN_S_OK);
    ASSERT_EQ(map(high, 3 * 8 + 4, 1), TARN_S_OK); // bit 4 of byte 3 at priority 80

    std::vector<std::uint8_t> high_buffer = {0x10};
    // The higher writer goes first, so that its bit is in the image when the lower one copies in
    // over it.
    ASSERT_EQ(copy_in(high, high_buffer), TARN_S_OK);
    std::vector<std::uint8_t> low_buffer = {0x00, 0x00};
    ASSERT_EQ(copy_in(low, low_buffer), TARN_S_OK);
    // The priority-70 writer brought zeros, but bit 4 of byte 3 keeps the priority-80 value,
    // which also went into its buffer.
    EXPECT_EQ(low_buffer, (std::vector<std::uint8_t>{0x00, 0x10}));
    // Filled with a value that neither writer brings, so an image byte that was never copied out
    // would show.
    std::vector<std::uint8_t> image(8, 0xEE);
    ASSERT_EQ(copy_out(reader, image), TARN_S_OK);
    EXPECT_EQ(image[2], 0x00);
    EXPECT_EQ(image[3], 0x10);

    // A passive writer overrides nothing.
    ASSERT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_SET_PASSIVE, high, 1u), TARN_S_OK);
    // The previous copy left 0x10 in this buffer. Without the refill, byte 3 would read 0x10 from
    // low's own data and say nothing about the passive writer.
    low_buffer = {0x00, 0x00};
    ASSERT_EQ(copy_in(low, low_buffer), TARN_S_OK);
    ASSERT_EQ(copy_out(reader, image), TARN_S_OK);
    EXPECT_EQ(image[3], 0x00);
}

// A lower client that maps one byte of a higher writer twice (here through two mappings of its
// buffer) keeps the higher writer's value in both places: every mapping that overlaps the writer's
// is overlaid, not only the first the walk meets.
TEST_F(PiTest, EveryMappingOfAByteTakesTheHigherWritersValue)
{
    ASSERT_EQ(alloc_at(kOut, 0, 8), TARN_S_OK);
    TARN_PI_AREA_CLIENT* high = client(TARN_PI_CLIENT_WRITER | kOut, 80);
    // Only a custom client can choose its buffer places, which is what lets image byte 5 stand in
    // the buffer twice.
    TARN_PI_AREA_CLIENT* low = client(TARN_PI_CLIENT_WRITER | kOut | TARN_PI_CLIENT_CUSTOM, 70);
    ASSERT_EQ(map(high, 5 * 8, 8), TARN_S_OK);
    ASSERT_EQ(map_custom(low, 4 * 8, 24, 0), TARN_S_OK); // image bytes 4-6 at buffer bytes 0-2
    ASSERT_EQ(map_custom(low, 5 * 8, 8, 24), TARN_S_OK); // image byte 5 again, at buffer byte 3
    std::vector<std::uint8_t> high_buffer = {0xAA};
    ASSERT_EQ(copy_in(high, high_buffer), TARN_S_OK);
    std::vector<std::uint8_t> low_buffer = {0x55, 0x55, 0x55, 0x55};
    ASSERT_EQ(copy_in(low, low_buffer), TARN_S_OK);
    // Byte 5 sits at buffer bytes 5 - 4 = 1 and 24 / 8 = 3, and both receive 0xAA. If only the
    // first were overlaid, the second mapping would put 0x55 back into image byte 5.
    EXPECT_EQ(low_buffer, (std::vector<std::uint8_t>{0x55, 0xAA, 0x55, 0xAA}));
    EXPECT_EQ(peek(kOut, 4, 3), (std::vector<std::uint8_t>{0x55, 0xAA, 0x55}));
}

TEST_F(PiTest, FreeingABlockInvalidatesTheClientsThatMapIt)
{
    ASSERT_EQ(alloc_at(kIn, 0, 8), TARN_S_OK);
    ASSERT_EQ(alloc_at(kIn, 8, 8), TARN_S_OK);
    TARN_PI_AREA_CLIENT* first = client(TARN_PI_CLIENT_READER | kIn);
    TARN_PI_AREA_CLIENT* across = client(TARN_PI_CLIENT_WRITER | kIn);
    TARN_PI_AREA_CLIENT* other = client(TARN_PI_CLIENT_READER | kIn);
    ASSERT_EQ(map(first, 0, 8), TARN_S_OK);
    // One mapping, cut into a record in each block, so the client depends on both.
    ASSERT_EQ(map(across, 6 * 8, 32), TARN_S_OK); // bytes 6 to 9, over both blocks
    ASSERT_EQ(map(other, 0, 8), TARN_S_OK);
    ASSERT_EQ(free_block(kIn, 8), TARN_S_OK);
    std::vector<std::uint8_t> buffer(4, 0);
    // The whole client is refused, in both directions, although bytes 6 and 7 still lie in a live
    // block. The client that maps only the first block goes on working.
    EXPECT_EQ(copy_in(across, buffer), TARN_E_REGION_OUTSIDE_PI);
    EXPECT_EQ(copy_out(across, buffer), TARN_E_REGION_OUTSIDE_PI);
    EXPECT_EQ(copy_out(first, buffer), TARN_S_OK);
    // Every client that maps the block has to be invalidated, so two of them hold byte 0 here.
    ASSERT_EQ(free_block(kIn, 0), TARN_S_OK);
    EXPECT_EQ(copy_out(first, buffer), TARN_E_REGION_OUTSIDE_PI);
    EXPECT_EQ(copy_out(other, buffer), TARN_E_REGION_OUTSIDE_PI);
}

// Blocks, offsets and lengths of 32 KiB and more copy whole, also across a block end and for a
// custom client.
TEST_F(PiTest, LargeOffsetsAndLengthsCopyWhole)
{
    // 70000 does not fit in 16 bits, and the offset 33000 used below does not fit in 15, so a
    // narrowed offset or length anywhere on the way would show in the copied data.
    constexpr std::uint32_t kFirst = 70000;
    constexpr std::uint32_t kSecond = 40000;
    ASSERT_EQ(alloc_at(kIn, 0, kFirst), TARN_S_OK);
    ASSERT_EQ(alloc_at(kIn, kFirst, kSecond), TARN_S_OK);
    constexpr std::uint32_t kAt = 33000;
    constexpr std::uint32_t kLength = 60000; // runs from the first block into the second
    std::vector<std::uint8_t> data(kLength);
    for (std::uint32_t i = 0; i < kLength; ++i) {
        // i * 7 alone repeats every 256 bytes, and a copy displaced by a multiple of 256 would go
        // unnoticed. Adding i >> 8 makes each run of 256 differ: byte 0 is 0, byte 256 is 1. The
        // pattern repeats only after 65536 bytes, more than kLength.
        data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    }
    TARN_PI_AREA_CLIENT* writer = client(TARN_PI_CLIENT_WRITER | kIn);
    ASSERT_EQ(map(writer, kAt * 8, kLength * 8), TARN_S_OK);
    // The first block ends at 70000, so the cut gives 37000 bytes from 33000 and the remaining
    // 23000 from 70000, the latter at buffer byte 37000.
    EXPECT_EQ(records_of(writer),
              (std::vector<Record>{{kAt, kFirst - kAt, 0xFF, 0},
                                   {kFirst, kLength - (kFirst - kAt), 0xFF, kFirst - kAt}}));
    std::vector<std::uint8_t> buffer = data;
    ASSERT_EQ(copy_in(writer, buffer), TARN_S_OK);

    TARN_PI_AREA_CLIENT* custom = client(TARN_PI_CLIENT_READER | TARN_PI_CLIENT_CUSTOM | kIn);
    constexpr std::uint32_t kBufferAt = 40000;
    ASSERT_EQ(map_custom(custom, kAt * 8, kLength * 8, kBufferAt * 8), TARN_S_OK);
    // The buffer of a custom client reaches to the end of its last record, and the unused 40000
    // bytes in front count too.
    EXPECT_EQ(buffer_size(custom), kBufferAt + kLength);
    std::vector<std::uint8_t> out(kBufferAt + kLength, 0);
    ASSERT_EQ(copy_out(custom, out), TARN_S_OK);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + kBufferAt));
    // The byte just before the mapping is still 0, so the copy did not begin early.
    EXPECT_EQ(peek(kIn, kAt - 1, 1)[0], 0);
}

TEST_F(PiTest, BitAccessThroughAClientBuffer)
{
    ASSERT_EQ(alloc_at(kOut, 0, 16), TARN_S_OK);
    TARN_PI_AREA_CLIENT* writer = client(TARN_PI_CLIENT_WRITER | kOut);
    ASSERT_EQ(map(writer, 8 * 8, 16), TARN_S_OK); // bytes 8-9: buffer 0-1
    ASSERT_EQ(map(writer, 2 * 8, 16), TARN_S_OK); // bytes 2-3: buffer 0-1, the others 2-3
    std::vector<std::uint8_t> buffer(buffer_size(writer), 0);
    ASSERT_EQ(buffer.size(), 4u);
    const std::uint16_t value = 0xBEEF;
    // The 12 low bits of 0xBEEF are 0xEEF. The lowest four go into the upper half of byte 8,
    // giving 0xF0, and the other eight fill byte 9 with 0xEE; the leading 0xB is not written.
    // Bytes 8-9 lie at buffer 2-3 because the record for bytes 2-3 sorts before them.
    ASSERT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_WRITE_BITS, writer, 8u * 8 + 4, 12u,
                           static_cast<const void*>(&value), static_cast<void*>(buffer.data())),
              TARN_S_OK);
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{0x00, 0x00, 0xF0, 0xEE}));
    // A value that runs past its record's bytes is refused, with nothing written.
    EXPECT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_WRITE_BITS, writer, 9u * 8, 16u,
                           static_cast<const void*>(&value), static_cast<void*>(buffer.data())),
              TARN_E_REGION_OUTSIDE_PI);
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{0x00, 0x00, 0xF0, 0xEE}));
    // A custom client whose neighbouring image bytes lie apart in its buffer: a value over both
    // goes to both places.
    TARN_PI_AREA_CLIENT* custom = client(TARN_PI_CLIENT_WRITER | TARN_PI_CLIENT_CUSTOM | kOut, 90);
    // Image byte 12 lies at buffer byte 5 and image byte 13 at buffer byte 0. The low byte of
    // 0xCAFE belongs to the lower image byte, so 0xFE goes to buffer byte 5 and 0xCA to byte 0.
    ASSERT_EQ(map_custom(custom, 12 * 8, 8, 5 * 8), TARN_S_OK);
    ASSERT_EQ(map_custom(custom, 13 * 8, 8, 0), TARN_S_OK);
    const std::uint16_t wide = 0xCAFE;
    std::vector<std::uint8_t> spread(6, 0);
    ASSERT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_WRITE_BITS, custom, 12u * 8, 16u,
                           static_cast<const void*>(&wide), static_cast<void*>(spread.data())),
              TARN_S_OK);
    EXPECT_EQ(spread, (std::vector<std::uint8_t>{0xCA, 0, 0, 0, 0, 0xFE}));
    TARN_PI_AREA_CLIENT* reader = client(TARN_PI_CLIENT_READER | kOut);
    // Mapped in the opposite order to the writer, but the records sort by image offset, so the
    // layout is the same and the writer's buffer can be read through this client.
    ASSERT_EQ(map(reader, 2 * 8, 16), TARN_S_OK);
    ASSERT_EQ(map(reader, 8 * 8, 16), TARN_S_OK);
    // Starts at 0, so that the four bits above the 12 read have a known value in the comparison.
    std::uint16_t read = 0;
    ASSERT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_READ_BITS, reader, 8u * 8 + 4, 12u,
                           static_cast<void*>(&read), static_cast<const void*>(buffer.data())),
              TARN_S_OK);
    EXPECT_EQ(read, 0x0EEF);
    // Reading bits takes a reader and writing bits takes a writer; the wrong kind of client is
    // refused even for a valid pointer and count.
    EXPECT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_READ_BITS, writer, 0u, 8u,
                           static_cast<void*>(&read), static_cast<const void*>(buffer.data())),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_WRITE_BITS, reader, 0u, 8u,
                           static_cast<const void*>(&value), static_cast<void*>(buffer.data())),
              TARN_E_INVALID_ARGUMENTS);
}

// A put is a bit write and a copy in of the value's bytes alone: the writer's other bytes keep
// what the image holds, a higher writer keeps its bits (and hands them to the buffer), a masked
// record takes only its bits, and a value outside every record writes nothing.
TEST_F(PiTest, APutCopiesOnlyTheBytesOfItsValue)
{
    ASSERT_EQ(alloc_at(kIn, 0, 16), TARN_S_OK);
    // Gives the image a background unlike the writer's zeroed buffer, so each byte shows whether a
    // put touched it.
    poke(kIn, 0, std::vector<std::uint8_t>(10, 0xAA));
    TARN_PI_AREA_CLIENT* writer = client(TARN_PI_CLIENT_WRITER | kIn);
    ASSERT_EQ(map(writer, 0, 32), TARN_S_OK);     // bytes 0-3: buffer 0-3
    ASSERT_EQ(map(writer, 6 * 8, 16), TARN_S_OK); // bytes 6-7: buffer 4-5
    ASSERT_EQ(map(writer, 9 * 8, 4), TARN_S_OK);  // byte 9, bits 0-3: buffer 6
    TARN_PI_AREA_CLIENT* high = client(TARN_PI_CLIENT_WRITER | kIn, 90);
    ASSERT_EQ(map(high, 2 * 8, 8), TARN_S_OK);
    std::vector<std::uint8_t> kept{0x77};
    // The higher writer's value must be in the image before the first put runs over byte 2.
    ASSERT_EQ(copy_in(high, kept), TARN_S_OK);
    std::vector<std::uint8_t> buffer(buffer_size(writer), 0);
    ASSERT_EQ(buffer.size(), 7u);
    auto put = [&](std::uint32_t bit, std::uint32_t count, std::uint32_t value) {
        return service_call(master_, SVC_PI_AREA_CLIENT_PUT_BITS, writer, bit, count,
                            static_cast<const void*>(&value), static_cast<void*>(buffer.data()));
    };
    struct Step {
        std::uint32_t bit;
        std::uint32_t count;
        std::uint32_t value;
        TARN_RESULT result;
        std::vector<std::uint8_t> image; // bytes 0-9 afterwards
    };
    // The steps build on each other. Putting 0x1234 at bit 8 sends 0x34 to byte 1 and 0x12 to byte
    // 2, where the higher writer's 0x77 stays. 0xC3 from bit 52 gives 0x30 in byte 6 and 0x0C in
    // byte 7, the other halves coming from the zeroed buffer. Byte 9 is masked with 0x0F, so 0x5
    // leaves its upper half, giving 0xA5. Byte 4 has no record.
    const Step steps[] = {
        {8, 16, 0x1234, TARN_S_OK, {0xAA, 0x34, 0x77, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
        // A whole-byte record goes in as whole bytes, the buffer's other bits with the value's.
        {6 * 8 + 4, 8, 0xC3, TARN_S_OK, {0xAA, 0x34, 0x77, 0xAA, 0xAA, 0xAA, 0x30, 0x0C, 0xAA, 0xAA}},
        {9 * 8, 4, 0x5, TARN_S_OK, {0xAA, 0x34, 0x77, 0xAA, 0xAA, 0xAA, 0x30, 0x0C, 0xAA, 0xA5}},
        {4 * 8, 8, 0x11, TARN_E_REGION_OUTSIDE_PI,
         {0xAA, 0x34, 0x77, 0xAA, 0xAA, 0xAA, 0x30, 0x0C, 0xAA, 0xA5}},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(put(step.bit, step.count, step.value), step.result) << step.bit;
        EXPECT_EQ(peek(kIn, 0, 10), step.image) << step.bit;
    }
    EXPECT_EQ(buffer[2], 0x77) << "the higher writer's byte went into the buffer";
    EXPECT_EQ(buffer[0], 0x00) << "a byte outside every put stays the buffer's own";
    // The whole copy brings the rest of the buffer in.
    ASSERT_EQ(copy_in(writer, buffer), TARN_S_OK);
    // Compared with the last put, only bytes 0 and 3 change: they are mapped but no put covered
    // them, so the buffer's zeros arrive now. Bytes 4, 5 and 8 have no record and keep 0xAA.
    EXPECT_EQ(peek(kIn, 0, 10), (std::vector<std::uint8_t>{0x00, 0x34, 0x77, 0x00, 0xAA, 0xAA,
                                                            0x30, 0x0C, 0xAA, 0xA5}));
    EXPECT_EQ(put(0, 0, 1), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_PUT_BITS, writer, 0u, 8u,
                           static_cast<const void*>(nullptr), static_cast<void*>(buffer.data())),
              TARN_E_INVALID_POINTER);
}

// A writer of many records finds each by its bytes, wherever it lies among them: every record
// takes its own value, a byte between records is outside them all, and a value across two
// records that touch is split between them.
TEST_F(PiTest, EachOfManyRecordsIsFoundByItsBytes)
{
    constexpr std::uint32_t kRecords = 40;
    // The records take the even bytes 0 to 78 and part of byte 80. The block is a little longer,
    // so byte 81 exists in the image but belongs to no record.
    ASSERT_EQ(alloc_at(kIn, 0, 2 * kRecords + 4), TARN_S_OK);
    TARN_PI_AREA_CLIENT* writer = client(TARN_PI_CLIENT_WRITER | kIn);
    // Mapped from the last to the first, so that every map inserts ahead of the others.
    for (std::uint32_t k = kRecords; k-- > 0;) {
        // Every second byte, because neighbouring whole bytes would join and leave a single record
        // to find.
        ASSERT_EQ(map(writer, 2 * k * 8, 8), TARN_S_OK);
    }
    ASSERT_EQ(map(writer, 2 * kRecords * 8 + 4, 4), TARN_S_OK); // a masked record after them
    std::vector<std::uint8_t> buffer(buffer_size(writer), 0);
    ASSERT_EQ(buffer.size(), kRecords + 1);
    auto put = [&](std::uint32_t bit, std::uint32_t count, std::uint32_t value) {
        return service_call(master_, SVC_PI_AREA_CLIENT_PUT_BITS, writer, bit, count,
                            static_cast<const void*>(&value), static_cast<void*>(buffer.data()));
    };
    std::vector<std::uint8_t> expected(2 * kRecords + 1, 0);
    for (std::uint32_t k = 0; k < kRecords; ++k) {
        // 0x80 | k differs for each k below 40 and is never 0, so a value placed in the wrong
        // record shows in the final comparison.
        ASSERT_EQ(put(2 * k * 8, 8, 0x80 | k), TARN_S_OK) << k;
        expected[2 * k] = static_cast<std::uint8_t>(0x80 | k);
        // The odd byte behind each record is allocated but not mapped. A stray 0xFF written there
        // would also appear in the comparison with expected, which is 0 at that place.
        EXPECT_EQ(put((2 * k + 1) * 8, 8, 0xFF), TARN_E_REGION_OUTSIDE_PI) << k;
    }
    ASSERT_EQ(put(2 * kRecords * 8 + 4, 4, 0xA), TARN_S_OK);
    expected[2 * kRecords] = 0xA0;
    EXPECT_EQ(peek(kIn, 0, 2 * kRecords + 1), expected);
    EXPECT_EQ(put((2 * kRecords + 1) * 8, 8, 0), TARN_E_REGION_OUTSIDE_PI) << "past the last";

    // Two neighbours joined into one record, and a value over the join.
    TARN_PI_AREA_CLIENT* pair = client(TARN_PI_CLIENT_WRITER | kOut);
    // The client was created before its area had a block; only mapping needs the block to exist.
    ASSERT_EQ(alloc_at(kOut, 0, 8), TARN_S_OK);
    ASSERT_EQ(map(pair, 4 * 8, 8), TARN_S_OK);
    ASSERT_EQ(map(pair, 0, 8), TARN_S_OK);
    // Byte 5 joins byte 4 although byte 0 was mapped in between. The value over the join puts 0xEF
    // in byte 4 and 0xBE in byte 5.
    ASSERT_EQ(map(pair, 5 * 8, 8), TARN_S_OK);
    std::vector<std::uint8_t> pair_buffer(buffer_size(pair), 0);
    const std::uint16_t wide = 0xBEEF;
    ASSERT_EQ(service_call(master_, SVC_PI_AREA_CLIENT_PUT_BITS, pair, 4u * 8, 16u,
                           static_cast<const void*>(&wide), static_cast<void*>(pair_buffer.data())),
              TARN_S_OK);
    EXPECT_EQ(peek(kOut, 0, 6), (std::vector<std::uint8_t>{0, 0, 0, 0, 0xEF, 0xBE}));
}

// Structural changes on one thread while another exchanges: every exchange sees either the old or
// the new mappings, never a half-made change, and the data of the steady client stays whole.
TEST_F(PiTest, ExchangesBesideStructuralChangesOnAnotherThread)
{
    ASSERT_EQ(alloc_at(kOut, 0, 64), TARN_S_OK);
    TARN_PI_AREA_CLIENT* steady = client(TARN_PI_CLIENT_WRITER | kOut, 50);
    TARN_PI_AREA_CLIENT* reader = client(TARN_PI_CLIENT_READER | kOut);
    ASSERT_EQ(map(steady, 0, 128), TARN_S_OK); // bytes 0-15
    ASSERT_EQ(map(reader, 0, 128), TARN_S_OK);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    // Creates and destroys its client with direct service calls, because client() and destroy()
    // change clients_, which has no lock. The mapped bytes 16 to 55 stay clear of the steady
    // writer's 0 to 15. The block is freed while the client still maps it, so destroying an
    // invalidated client has to succeed as well.
    std::thread changer([&] {
        for (int round = 0; round < 200; ++round) {
            TARN_PI_AREA_CLIENT* c = nullptr;
            std::uint32_t offset = 0;
            // The chain stops at the first failure, so a bad round adds one to the count.
            if (service_call(master_, SVC_PI_AREA_CLIENT_CREATE_PRIO, &c,
                             TARN_PI_CLIENT_WRITER | kOut, 40u) != TARN_S_OK ||
                alloc(kOut, 8, &offset) != TARN_S_OK ||
                map(c, 16 * 8 + (round % 40) * 8, 8) != TARN_S_OK ||
                map(c, offset * 8, 64) != TARN_S_OK || free_block(kOut, offset) != TARN_S_OK ||
                service_call(master_, SVC_PI_AREA_CLIENT_DESTROY, c,
                             static_cast<TARN_SYNC_QUEUE*>(nullptr),
                             static_cast<TARN_ASYNC_REQUEST**>(nullptr)) != TARN_S_OK) {
                ++bad;
            }
        }
        done = true;
    });
    std::uint8_t value = 0;
    while (!done.load()) {
        // A new fill value each round, wrapping from 255 to 0, so data left over from the round
        // before does not pass as current.
        std::vector<std::uint8_t> in(16, ++value);
        std::vector<std::uint8_t> out(16, 0);
        // Both directions have to succeed and give back all 16 bytes equal; mixed bytes would mean
        // an exchange that was torn.
        if (copy_in(steady, in) != TARN_S_OK || copy_out(reader, out) != TARN_S_OK || out != in) {
            ++bad;
        }
    }
    // Has to come before the count is read, and before the locals that the thread captured by
    // reference go out of scope.
    changer.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
