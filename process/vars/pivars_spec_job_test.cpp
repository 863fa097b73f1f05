// Publishing variables from item lists: the layout of new variables in their blocks, the second
// call that only verifies, fixed offsets, and every failure reason with the event that names it.
#include "process/vars/pislave_services.h"
#include "process/vars/pivars_test_support.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Turns short Entry values into item lists, hands them to SVC_PIVARS_CREATE_FROM_SPEC on an opened
// master and compares the offsets written back with what the variable table and the block
// allocator report. Fixture tests go through create(), which has spec() build the list and point
// each entry's offset item at its own element of outs_, so those values last until the next
// create(). Success and failure are then observed from outside, through exists(), next_free_byte()
// and the harness's events. The tests for nested and slave name parts build their lists directly
// with b_, because Entry cannot express them. Handlers registered for single cases replace the
// process image's or the slave module's answer.
constexpr std::uint32_t kCode = 0x20440001u;    // the caller's code for entry failures
constexpr std::uint32_t kTopCode = 0x20440002u; // the caller's code for block/attach failures

// One variable entry; absent fields are left out of the entry.
struct Entry {
    // An empty name produces no text part, so the entry then carries no name item.
    std::string name;
    int size = -1;      // 101
    int align = -1;     // 102
    int storage = -1;   // 103
    int type = -1;      // 104
    int offset = -1;    // 108
    bool create = true; // 130
    // Entries with this flag share one default, the static value 1 in spec().
    bool with_default = false;
};

constexpr int kInput = 1;
constexpr int kOutput = 0;
// The value of kInput with 0x100 added; the second-call test finds such a variable at or above the
// static offset of the input area.
constexpr int kStaticInput = 0x101;
constexpr int kBool = TARN_DATA_TYPE_BOOL;

// Stand-in for a full process image.
TARN_RESULT refuse_block(TARN_ENV*, void*, std::uint32_t, std::uint32_t, std::uint32_t,
                         std::uint32_t*, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    // The job passes this result on unchanged, which is why the case for reason 9 expects exactly
    // this code from the service call.
    return TARN_E_REGION_ALREADY_MAPPED;
}

// Stand-in for a process image that has no room for one more client.
TARN_RESULT refuse_attach(TARN_ENV*, void*, const TARN_PI_VARIABLE_SPEC*, TARN_PI_AREA_CLIENT**,
                          TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    // Case 13 expects this code back from the job, although its variables are registered by the
    // time the attach is refused.
    return TARN_E_NO_MEMORY;
}

// Each test gets its own harness and master, so variables and blocks do not carry over between
// tests. Within one test they do: cases in a loop share the table and need different names.
class SpecJobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(harness_.start(kPiModules, std::size(kPiModules)), TARN_S_OK);
        ASSERT_EQ(harness_.create_master(&master_), TARN_S_OK);
        // Look-ups answer TARN_E_NOT_CONFIGURED until the master is open, and exists() would
        // report that as a missing variable.
        ASSERT_EQ(harness_.open(master_), TARN_S_OK);
    }

    // Builds the top list: first the fail event with kTopCode, then one variable list per entry,
    // each with its own fail event kCode. The two codes let a test tell whether the job blamed an
    // entry or the block and attach steps. The list holds raw addresses into outs_, so outs_ must
    // not be resized between this call and the service call that uses the list.
    const TARN_PI_VARIABLE_SPEC* spec(const std::vector<Entry>& entries)
    {
        // Sized once, before an element's address is taken below; growing it inside the loop could
        // move the elements and leave earlier offset items dangling. The fill value makes an
        // offset that was not written stand out.
        outs_.assign(entries.size(), 0xFFFFFFFFu);
        std::vector<const TARN_PI_VARIABLE_SPEC*> top{
            b_.item(TARN_PI_SPEC_TAG_FAIL_EVENT, kTopCode)};
        // Static because the list carries its address and the job reads it after spec() has
        // returned.
        static const std::uint64_t value = 1;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            std::vector<const TARN_PI_VARIABLE_SPEC*> items;
            // '|' splits the name into several text parts.
            for (std::size_t at = 0; at < e.name.size();) {
                // For "Cut.|" followed by 600 letters, the first pass finds the bar at 4, adds
                // "Cut." and moves to 5. The second finds no bar, so min() turns npos into the
                // length 605, the letters are added, and at becomes 606, which ends the loop.
                const std::size_t bar = std::min(e.name.find('|', at), e.name.size());
                items.push_back(b_.text(e.name.substr(at, bar - at)));
                at = bar + 1;
            }
            const std::pair<int, std::uint32_t> fields[] = {
                {e.size, TARN_PI_SPEC_TAG_BIT_SIZE},
                {e.align, TARN_PI_SPEC_TAG_BIT_ALIGN},
                {e.storage, TARN_PI_SPEC_TAG_STORAGE},
                {e.type, TARN_PI_SPEC_TAG_DATA_TYPE},
                {e.offset, TARN_PI_SPEC_TAG_AREA_BIT_OFFSET}};
            for (const auto& [v, tag] : fields) {
                // Zero has to pass, since kOutput is 0 and must reach the job as a storage item;
                // only a negative value means that the item is left out.
                if (v >= 0) {
                    items.push_back(b_.item(tag, static_cast<std::uintptr_t>(v)));
                }
            }
            if (e.create) {
                // The presence of this item is what allows creation, as its value is 0 here.
                // Without it a variable that is not in the table fails with reason 1.
                items.push_back(b_.item(TARN_PI_SPEC_TAG_CREATE_MISSING, 0));
            }
            if (e.with_default) {
                // The item holds the address of the value, not the value itself.
                items.push_back(b_.item(TARN_PI_SPEC_TAG_DEFAULT_VALUE,
                                        reinterpret_cast<std::uintptr_t>(&value)));
            }
            items.push_back(b_.item(TARN_PI_SPEC_TAG_FAIL_EVENT, kCode));
            items.push_back(
                b_.item(TARN_PI_SPEC_TAG_OFFSET_OUT, reinterpret_cast<std::uintptr_t>(&outs_[i])));
            top.push_back(b_.list(TARN_PI_SPEC_TAG_VARIABLE, items));
        }
        return b_.list(TARN_PI_SPEC_TAG_SPEC, top);
    }

    // Runs the job without a sync queue. The successful cases return TARN_S_PENDING while request
    // stays null, and their offsets are already in outs_ on return, so there is nothing to wait
    // for.
    TARN_RESULT create(const std::vector<Entry>& entries, TARN_ASYNC_REQUEST** request)
    {
        return service_call(master_, SVC_PIVARS_CREATE_FROM_SPEC, spec(entries),
                            static_cast<TARN_SYNC_QUEUE*>(nullptr), request);
    }

    // Any result other than TARN_S_OK counts as absent, so the reason for a failed look-up is lost
    // here. When info is given it is overwritten in both cases; use its content only after a true
    // return.
    bool exists(const std::string& name, TARN_PI_VARIABLE_INFO_EX* info = nullptr)
    {
        TARN_PI_VARIABLE_INFO_EX record{};
        const bool found =
            service_call(master_, SVC_PIVARS_GET_VARIABLE_EX, name.c_str(), &record) == TARN_S_OK;
        if (info != nullptr) {
            *info = record;
        }
        return found;
    }

    // Finds the next free byte by really allocating a one-byte block, so the probe changes what it
    // measures: two probes with no other allocation between them differ by 1. Tests that compare
    // probes must count that byte.
    std::uint32_t next_free_byte(std::uint32_t flags)
    {
        std::uint32_t offset = 0;
        EXPECT_EQ(service_call(master_, SVC_PI_BLOCK_ALLOC, flags, 0u, 1u, &offset,
                               static_cast<TARN_SYNC_QUEUE*>(nullptr),
                               static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
                  TARN_S_OK);
        return offset;
    }

    PiHarness harness_;
    TARN_ENV* master_ = nullptr;
    SpecBuilder b_;
    std::vector<std::uint32_t> outs_;
};

// Each case creates its variables in a fresh block and checks three things: the distances between
// the offsets written back, the same offsets in the table, and the size of the block through the
// position of the next one.
TEST_F(SpecJobTest, NewVariablesAreLaidOutInOneBlockPerStorage)
{
    struct Case {
        const char* label;
        std::vector<std::pair<int, int>> entries; // size, 102 position (-1 none)
        std::vector<std::uint32_t> offsets;       // inside the block
        std::uint32_t block_bytes;
    };
    // An entry without a position starts at the next byte boundary: sizes 3, 1 and 16 land at 0, 8
    // and 16 and end at bit 32, which is 4 bytes. With position 3 the second entry shares the
    // first byte, so the last one starts at 8 and ends at 24, 3 bytes. Position 5 is free after 2
    // bits, but after 6 bits it is taken, so the entry moves to bit 5 of the next byte, 8 + 5 =
    // 13.
    const Case cases[] = {
        {"byte boundaries", {{3, -1}, {1, -1}, {16, -1}}, {0, 8, 16}, 4},
        {"second at bit 3", {{3, -1}, {1, 3}, {16, -1}}, {0, 3, 8}, 3},
        {"position 5 after 2 bits", {{2, -1}, {1, 5}}, {0, 5}, 1},
        {"position 5 after 6 bits", {{6, -1}, {1, 5}}, {0, 13}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Entry> entries;
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            // The label is part of the name because the table keeps the variables of earlier
            // cases; a repeated name would be verified against the old variable instead of being
            // laid out. The second number of the pair fills Entry::align.
            entries.push_back(Entry{std::string(c.label) + "." + std::to_string(i),
                                    c.entries[i].first, c.entries[i].second, kInput, kBool});
        }
        TARN_ASYNC_REQUEST* request = nullptr;
        ASSERT_EQ(create(entries, &request), TARN_S_PENDING);
        EXPECT_EQ(request, nullptr);
        // The offsets written back count from the start of the input area, and earlier cases and
        // probes have already taken blocks there. Subtracting the first one gives positions inside
        // this block, which is valid because the first entry lies at its start.
        const std::uint32_t base = outs_[0];
        ASSERT_EQ(base % 8, 0u);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(outs_[i] - base, c.offsets[i]) << i;
            TARN_PI_VARIABLE_INFO_EX info{};
            ASSERT_TRUE(exists(entries[i].name, &info));
            EXPECT_EQ(info.bit_offset, outs_[i]);
            EXPECT_EQ(info.bit_size, static_cast<std::uint32_t>(c.entries[i].first));
            EXPECT_EQ(info.direction, TARN_PI_VARIABLE_INPUT);
        }
        // The block is exactly as large as its bits need: the next block follows it at once.
        EXPECT_EQ(next_free_byte(TARN_PI_AREA_INPUTS), base / 8 + c.block_bytes);
    }
}

TEST_F(SpecJobTest, SecondCallOnlyVerifiesAndWritesTheSameOffsets)
{
    const std::vector<Entry> entries = {{"Mod.A", 3, -1, kInput, kBool},
                                        {"Mod.B", 8, -1, kOutput, kBool},
                                        {"Mod.C", 1, -1, kStaticInput, kBool}};
    TARN_ASYNC_REQUEST* request = nullptr;
    ASSERT_EQ(create(entries, &request), TARN_S_PENDING);
    // Copied, since the next create() refills outs_ before the job runs.
    const std::vector<std::uint32_t> first = outs_;
    std::uint32_t count = 0;
    ASSERT_EQ(service_call(master_, SVC_PIVARS_GET_COUNT, &count), TARN_S_OK);
    EXPECT_EQ(count, 3u);
    // The static variable sits in the static part, apart from the ordinary inputs.
    EXPECT_GE(first[2] / 8, TARN_PI_DEFAULT_STATIC_OFFSET);
    EXPECT_LT(first[0] / 8, TARN_PI_DEFAULT_STATIC_OFFSET);

    // This probe takes a byte itself. If the second create() takes no block, the next probe
    // therefore returns exactly one more than this value.
    const std::uint32_t free_before = next_free_byte(TARN_PI_AREA_INPUTS);
    ASSERT_EQ(create(entries, &request), TARN_S_PENDING);
    EXPECT_EQ(request, nullptr);
    EXPECT_EQ(outs_, first);
    ASSERT_EQ(service_call(master_, SVC_PIVARS_GET_COUNT, &count), TARN_S_OK);
    EXPECT_EQ(count, 3u);
    // No new block was taken for the verified variables.
    EXPECT_EQ(next_free_byte(TARN_PI_AREA_INPUTS), free_before + 1);
    // Entries that match their existing variables raise no failure event.
    EXPECT_TRUE(harness_.events_with(kCode).empty());
}

TEST_F(SpecJobTest, FixedOffsetEntriesAreRegisteredWhereTheySayWithoutABlock)
{
    const std::uint32_t free_before = next_free_byte(TARN_PI_AREA_OUTPUTS);
    TARN_ASYNC_REQUEST* request = nullptr;
    // The offset is 8 * 40 + 2 = 322, bit 2 of byte 40. It is deliberately not on a byte boundary:
    // a fixed offset is registered as given and written back unchanged.
    ASSERT_EQ(create({{"Fixed.X", 4, -1, kOutput, kBool, 8 * 40 + 2}}, &request), TARN_S_PENDING);
    TARN_PI_VARIABLE_INFO_EX info{};
    ASSERT_TRUE(exists("Fixed.X", &info));
    EXPECT_EQ(info.bit_offset, 8u * 40 + 2);
    EXPECT_EQ(outs_[0], 8u * 40 + 2);
    // The difference of 1 is the byte taken by the first probe, so the job itself allocated
    // nothing in the output area.
    EXPECT_EQ(next_free_byte(TARN_PI_AREA_OUTPUTS), free_before + 1);
}

// Runs the job once per case with the failing entry first and a valid one behind it. It checks the
// result, the single event with its reason and values, and which of the two variables ended up in
// the table.
TEST_F(SpecJobTest, EveryFailureReasonRaisesTheCallersEventAndReportsTheResult)
{
    // Existing variables to verify against: 8 bits of BYTE, input, at bit 16.
    ASSERT_EQ(service_call(master_, SVC_PIVARS_ADD, "Have.It", std::uint8_t{1},
                           TARN_DATA_TYPE{TARN_DATA_TYPE_BYTE}, 8u, 16u),
              TARN_S_OK);
    const int kByte = TARN_DATA_TYPE_BYTE;
    // The table accepts at most 255 characters, so this name passes composition and is refused
    // only at registration, which gives reason 8 instead of 2.
    const std::string long_name(300, 'n'); // composes, too long to register
    // The check after the loop looks for the first 511 characters of the composed name, to show
    // that the job does not register a shortened name.
    const std::string huge_name(600, 'h'); // does not fit the composition buffer
    struct Case {
        const char* label;
        Entry entry;
        TARN_EVENT event; // code, reason, actual, expected
        TARN_RESULT result;
        // Null where the name is registered on purpose, as "Have.It" is, or where a look-up after
        // this case would say nothing useful.
        const char* must_not_exist;
        bool later_created = false;  // the failure comes after all entries were registered
        bool area_full = false;      // the process image refuses every block
        bool attach_refused = false; // the process image refuses to attach a client
    };
    // The number that opens each label is the reason expected in the event's first parameter.
    // Reasons 3 to 6 compare with "Have.It" and carry the registered value, then the requested
    // one: size 8 against 9, offset 16 against 24. Reason 8 has two forms: a failed fixed
    // registration leaves the second parameter 0, while one from the layout step puts the result
    // code there.
    const Case cases[] = {
        {"1 missing, not created",
         {"No.Such", 1, -1, kInput, kBool, -1, false},
         {kCode, 1, 0, 0},
         TARN_E_INVALID_ARGUMENTS,
         "No.Such"},
        {"2 empty name",
         {"", 1, -1, kInput, kBool},
         {kCode, 2, 0, 0},
         TARN_E_INVALID_ARGUMENTS,
         nullptr},
        {"2 name cut by composition",
         {"Cut.|" + huge_name, 1, -1, kInput, kBool},
         {kCode, 2, 0, 0},
         TARN_E_BUFFER_LIMIT,
         "Cut."},
        {"3 size",
         {"Have.It", 9, -1, kInput, kByte},
         {kCode, 3, 8, 9},
         TARN_E_INVALID_ARGUMENTS,
         nullptr},
        {"4 direction",
         {"Have.It", 8, -1, kOutput, kByte},
         {kCode, 4, 1, 0},
         TARN_E_INVALID_ARGUMENTS,
         nullptr},
        {"5 type",
         {"Have.It", 8, -1, kInput, kBool},
         {kCode, 5, kByte, kBool},
         TARN_E_INVALID_ARGUMENTS,
         nullptr},
        {"6 offset",
         {"Have.It", 8, -1, kInput, kByte, 24},
         {kCode, 6, 16, 24},
         TARN_E_INVALID_ARGUMENTS,
         nullptr},
        {"7 fixed without type",
         {"Fix.NoType", 8, -1, kInput, -1, 64},
         {kCode, 7, 0, 0},
         TARN_E_INVALID_ARGUMENTS,
         "Fix.NoType"},
        {"8 fixed registration",
         {long_name, 8, -1, kInput, kByte, 64},
         {kCode, 8, 0, 0},
         TARN_E_BUFFER_LIMIT,
         nullptr},
        {"8 layout registration",
         {long_name, 8, -1, kInput, kByte},
         {kCode, 8, TARN_E_BUFFER_LIMIT, 0},
         TARN_E_BUFFER_LIMIT,
         nullptr},
        {"9 block allocation",
         {"No.Room", 8, -1, kInput, kByte},
         {kTopCode, 9, 0, 0},
         TARN_E_REGION_ALREADY_MAPPED,
         "No.Room",
         false,
         true},
        {"10 no storage",
         {"Lay.NoStorage", 8, -1, -1, kByte},
         {kCode, 10, 0, 0},
         TARN_E_INVALID_ARGUMENTS,
         "Lay.NoStorage"},
        {"11 no type",
         {"Lay.NoType", 8, -1, kInput, -1},
         {kCode, 11, 0, 0},
         TARN_E_INVALID_ARGUMENTS,
         "Lay.NoType"},
        {"12 no size",
         {"Lay.NoSize", -1, -1, kInput, kByte},
         {kCode, 12, 0, 0},
         TARN_E_INVALID_ARGUMENTS,
         "Lay.NoSize"},
        // The client that writes the default value cannot be attached.
        {"13 attach",
         {"Def.Value", 8, -1, kInput, kByte, -1, true, true},
         {kTopCode, 13, 0, 0},
         TARN_E_NO_MEMORY,
         nullptr,
         true,
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The check below wants exactly one event with the code, and most cases share kCode, so
        // events of earlier cases must be gone.
        harness_.clear_events();
        // A later entry that a failing job never reaches.
        const std::string later = std::string("Later.") + c.label;
        if (c.area_full) {
            ASSERT_EQ(env_register_handler(master_, SVC_PI_BLOCK_ALLOC, refuse_block, nullptr, 200),
                      TARN_S_OK);
        }
        if (c.attach_refused) {
            ASSERT_EQ(
                env_register_handler(master_, SVC_PI_VARIABLE_ATTACH, refuse_attach, nullptr, 200),
                TARN_S_OK);
        }
        TARN_ASYNC_REQUEST* request = nullptr;
        EXPECT_EQ(create({c.entry, Entry{later, 1, -1, kInput, kBool}}, &request), c.result);
        // Removed straight after the call, because case 13 needs a real block again to get as far
        // as the attach.
        if (c.area_full) {
            env_unregister_handler(master_, SVC_PI_BLOCK_ALLOC, refuse_block, nullptr);
        }
        if (c.attach_refused) {
            env_unregister_handler(master_, SVC_PI_VARIABLE_ATTACH, refuse_attach, nullptr);
        }
        EXPECT_EQ(request, nullptr);
        // Filtering by the case's code also proves the source of the failure: reasons 9 and 13
        // have to arrive under kTopCode, the others under kCode.
        const auto raised = harness_.events_with(c.event.code);
        ASSERT_EQ(raised.size(), 1u);
        EXPECT_EQ(raised[0].p1, c.event.p1);
        EXPECT_EQ(raised[0].p2, c.event.p2);
        EXPECT_EQ(raised[0].p3, c.event.p3);
        // True only for case 13. In the other cases the valid second entry must be missing too, so
        // a failing job leaves no new variable behind.
        EXPECT_EQ(exists(later), c.later_created);
        if (c.must_not_exist != nullptr) {
            EXPECT_FALSE(exists(c.must_not_exist));
        }
    }
    // Neither a cut nor an overlong name made it into the table.
    EXPECT_FALSE(exists(("Cut." + huge_name).substr(0, 511)));
    EXPECT_FALSE(exists(long_name));
    std::uint32_t count = 0;
    ASSERT_EQ(service_call(master_, SVC_PIVARS_GET_COUNT, &count), TARN_S_OK);
    EXPECT_EQ(count, 3u); // "Have.It" and the two new variables of the default-value case
}

TEST_F(SpecJobTest, NameIsComposedFromNestedTextAndNumberParts)
{
    // A name text item may hold a list instead of a string. Its parts are joined in place: "Unit"
    // and the number 3 give "Unit3", between "Dev." and ".State".
    std::uint32_t out = 0;
    const auto* nested = b_.list(TARN_PI_SPEC_TAG_NAME_TEXT,
                                 {b_.text("Unit"), b_.item(TARN_PI_SPEC_TAG_NAME_NUMBER, 3)});
    const auto* entry =
        b_.list(TARN_PI_SPEC_TAG_VARIABLE,
                {b_.text("Dev."), nested, b_.text(".State"), b_.item(TARN_PI_SPEC_TAG_BIT_SIZE, 16),
                 b_.item(TARN_PI_SPEC_TAG_STORAGE, 0), b_.item(TARN_PI_SPEC_TAG_DATA_TYPE, kBool),
                 b_.item(TARN_PI_SPEC_TAG_CREATE_MISSING, 0),
                 b_.item(TARN_PI_SPEC_TAG_OFFSET_OUT, reinterpret_cast<std::uintptr_t>(&out))});
    // Neither this list nor the entry carries a fail event; a job that succeeds does not need one.
    const auto* top = b_.list(TARN_PI_SPEC_TAG_SPEC, {entry});
    TARN_ASYNC_REQUEST* request = nullptr;
    ASSERT_EQ(service_call(master_, SVC_PIVARS_CREATE_FROM_SPEC, top,
                           static_cast<TARN_SYNC_QUEUE*>(nullptr), &request),
              TARN_S_PENDING);
    TARN_PI_VARIABLE_INFO_EX info{};
    ASSERT_TRUE(exists("Dev.Unit3.State", &info));
    EXPECT_EQ(info.bit_offset, out);
    // Storage value 0 in the entry comes out as the output direction.
    EXPECT_EQ(info.direction, TARN_PI_VARIABLE_OUTPUT);
}

// Stand-in for the slave module: one configured slave, at station address 0x1001.
TARN_RESULT slave_name(TARN_ENV*, void*, std::uint16_t station, char* buffer, std::uint32_t* size)
{
    static constexpr char kName[] = "Term 1 (EK1100)";
    // An unknown station is refused before size is touched.
    if (station != 0x1001) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Decided before size is overwritten, because on entry it holds the buffer's capacity and on
    // return the bytes needed. These are 16 here, 15 characters and the terminator. Writing it
    // even when the name does not fit lets a caller ask for the length with a null buffer first.
    const bool fits = buffer != nullptr && *size >= sizeof(kName);
    *size = sizeof(kName);
    if (!fits) {
        return TARN_E_BUFFER_LIMIT;
    }
    std::memcpy(buffer, kName, sizeof(kName));
    return TARN_S_OK;
}

// A slave part of a name is the ENI name of the slave at that station address, as the slave
// module gives it; where it has none (or there is no slave module) the entry fails for its name.
TEST_F(SpecJobTest, ASlavePartOfANameIsThatSlavesName)
{
    struct Case {
        const char* label;
        bool slave_module;
        std::uint16_t station;
        TARN_RESULT result;
    };
    const Case cases[] = {
        {"no slave module", false, 0x1001, TARN_E_NOT_IMPLEMENTED},
        {"no slave at the address", true, 0x2002, TARN_E_INVALID_ARGUMENTS},
        {"the slave's name", true, 0x1001, TARN_S_PENDING},
    };
    // Makes the service known to the environment without giving it a handler. The first case then
    // gets TARN_E_NOT_IMPLEMENTED, and the job returns that code as its own result.
    ASSERT_EQ(env_declare_service(master_, SVC_SLAVE_GET_NAME.id), TARN_S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        harness_.clear_events();
        if (c.slave_module) {
            ASSERT_EQ(env_register_handler(master_, SVC_SLAVE_GET_NAME, slave_name, nullptr, 100),
                      TARN_S_OK);
        }
        std::uint32_t out = 0xFFFFFFFFu;
        const auto* entry =
            b_.list(TARN_PI_SPEC_TAG_VARIABLE,
                    {b_.item(TARN_PI_SPEC_TAG_NAME_SLAVE, c.station), b_.text(".InfoData.State"),
                     b_.item(TARN_PI_SPEC_TAG_BIT_SIZE, 16), b_.item(TARN_PI_SPEC_TAG_STORAGE, 1),
                     b_.item(TARN_PI_SPEC_TAG_DATA_TYPE, TARN_DATA_TYPE_UINT),
                     b_.item(TARN_PI_SPEC_TAG_CREATE_MISSING, 0),
                     b_.item(TARN_PI_SPEC_TAG_FAIL_EVENT, kCode),
                     b_.item(TARN_PI_SPEC_TAG_OFFSET_OUT, reinterpret_cast<std::uintptr_t>(&out))});
        TARN_ASYNC_REQUEST* request = nullptr;
        // In both failing cases the result of the name service comes through unchanged, so the
        // caller can tell a missing module from an unknown station.
        EXPECT_EQ(service_call(master_, SVC_PIVARS_CREATE_FROM_SPEC,
                               b_.list(TARN_PI_SPEC_TAG_SPEC, {entry}),
                               static_cast<TARN_SYNC_QUEUE*>(nullptr), &request),
                  c.result);
        if (c.slave_module) {
            env_unregister_handler(master_, SVC_SLAVE_GET_NAME, slave_name, nullptr);
        }
        TARN_PI_VARIABLE_INFO_EX info{};
        if (TARN_SUCCEEDED(c.result)) {
            ASSERT_TRUE(exists("Term 1 (EK1100).InfoData.State", &info));
            EXPECT_EQ(info.bit_offset, out);
            EXPECT_EQ(info.direction, TARN_PI_VARIABLE_INPUT);
            continue;
        }
        // A name part that cannot be resolved must not simply be dropped, which would register the
        // variable under the remaining text.
        EXPECT_FALSE(exists(".InfoData.State"));
        const auto raised = harness_.events_with(kCode);
        ASSERT_EQ(raised.size(), 1u);
        // The same reason as for an empty or a cut name; the result code tells them apart.
        EXPECT_EQ(raised[0].p1, 2u) << "the name cannot be built";
    }
}

// A default value is written into the image through a client attached to the new variable, at
// the variable's bytes only.
TEST_F(SpecJobTest, DefaultValuesAreWrittenIntoTheImage)
{
    const int kByte = TARN_DATA_TYPE_BYTE;
    TARN_ASYNC_REQUEST* request = nullptr;
    // "Def.Low" has no default and serves as the neighbour: its byte must stay 0 while the one
    // after it receives the 1.
    ASSERT_EQ(create({Entry{"Def.Low", 8, -1, kInput, kByte},
                      Entry{"Def.High", 8, -1, kInput, kByte, -1, true, true}},
                     &request),
              TARN_S_PENDING);
    TARN_PI_VARIABLE_INFO_EX low{};
    TARN_PI_VARIABLE_INFO_EX high{};
    ASSERT_TRUE(exists("Def.Low", &low));
    ASSERT_TRUE(exists("Def.High", &high));
    // The read below covers both variables with one two-byte request from the lower offset, so
    // they have to be adjacent bytes in this order.
    ASSERT_EQ(high.bit_offset, low.bit_offset + 8);
    // Filled with a value that neither variable should hold, so the expected 0 and 1 can only come
    // from the read.
    std::uint8_t bytes[2] = {0xEE, 0xEE};
    TARN_ASYNC_REQUEST* slot = nullptr;
    ASSERT_EQ(service_call(master_, SVC_PI_REQUEST_READ_CREATE_EX, TARN_PI_AREA_INPUTS, 2u,
                           low.bit_offset >> 3, static_cast<void*>(bytes),
                           static_cast<const void*>(nullptr),
                           static_cast<TARN_SYNC_QUEUE*>(nullptr), &slot),
              TARN_S_OK);
    EXPECT_EQ(bytes[0], 0u);
    EXPECT_EQ(bytes[1], 1u) << "the low byte of the default value";
}

} // namespace
