// The ESC register commands module on the registrar: which cyclic commands it claims at the
// configuration load, how their claims follow their owners' states, the overlap with an owner's
// process data, a failing query, the release and the event texts. The cyclic model, the slave
// module's process-data ranges and the range services are stood in for by the test.
#include "core/registrar/registrar_test_support.h"
#include "process/update/piupdate_services.h"
#include "runtime/events/eventhandler_services.h"
#include "slaves/escregisters/escregisters.h"
#include "slaves/slave/slave_services.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// One cyclic command as the fake model reports it. The tests fill it by position, so the field
// order is part of how they read: {4, {0x1001}, 40, 50, 2, kPreop} is an FPRD owned by slave
// 0x1001, with input byte 40, output byte 50, two bytes of data, and wanted in PRE-OP only.
struct FakeCommand {
    std::uint8_t type = 4; // FPRD
    std::vector<std::uint16_t> owners;
    std::uint32_t input_offset = 0; // bytes
    std::uint32_t output_offset = 0;
    std::uint32_t length = 2;
    // A mask with one bit for each state that the command is wanted in, built from kInit to kOp
    // below; 0 lists no state.
    std::uint8_t access = 0;
};

// What a TARN_PI_RANGE pointer really points to here. Destruction only sets the flag, so a test
// can still inspect a range after the module gave it back.
struct FakeRange {
    std::uint32_t bit_offset;
    std::uint32_t bit_size;
    // The tests expect 8 for an FPRD claim (outputs area) and 4 for an FPWR claim (inputs area).
    std::uint32_t area;
    bool destroyed = false;
};

// The one state shared by all fakes, which receive it as their context. A test fills in the model
// before load(); the fakes then append to ranges, calls and events, which the test compares.
// Nothing here is cleared between two loads of the same test.
struct Stand {
    std::vector<std::vector<std::vector<FakeCommand>>> cyclics; // [cyclic][frame][command]
    // Keyed by slave address, with the value as {first bit, number of bits}: {64, 16} covers bits
    // 64 to 79, which are bytes 8 and 9. An address without an entry has no process data.
    std::map<std::uint16_t, std::pair<std::uint32_t, std::uint32_t>> slave_inputs;  // bit range
    std::map<std::uint16_t, std::pair<std::uint32_t, std::uint32_t>> slave_outputs; // bit range
    // Only the index within the frame is compared, so the failure strikes that index in whatever
    // cyclic and frame is asked for; -1 leaves every query working.
    int fail_length_at = -1;       // command index whose length query fails with 0x8002
    bool no_cyclic_update = false; // the range services find no handler (0x8004)
    // Kept in creation order and never shortened before TearDown, which frees them. The position
    // is therefore a stable number for a range, and it is the <n> in the call log.
    std::vector<FakeRange*> ranges;
    std::vector<std::string> calls; // "enable <n> <mask>", "disable <n>"
    std::vector<TARN_EVENT> events;

    // Turns the opaque pointer back into its creation number by comparing addresses. A pointer
    // that range_create never handed out gives -1, which would show up in the call log as "enable
    // -1 ..." and fail the comparison.
    int index_of(TARN_PI_RANGE* range) const
    {
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            if (reinterpret_cast<TARN_PI_RANGE*>(ranges[i]) == range) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
};

Stand* stand_of(void* context)
{
    return static_cast<Stand*>(context);
}

// The checks run from the outside in and stop at the first index out of bounds, so no inner vector
// is touched through a bad outer index. Null tells the calling fake to answer
// TARN_E_INVALID_ARGUMENTS. The pointer goes into the model's vectors and holds only until a test
// assigns cyclics anew.
const FakeCommand* command_at(void* context, std::uint32_t c, std::uint32_t f, std::uint32_t i)
{
    const auto& cyclics = stand_of(context)->cyclics;
    if (c >= cyclics.size() || f >= cyclics[c].size() || i >= cyclics[c][f].size()) {
        return nullptr;
    }
    return &cyclics[c][f][i];
}

TARN_RESULT cyclic_count(TARN_ENV*, void* context, std::uint32_t* count)
{
    *count = static_cast<std::uint32_t>(stand_of(context)->cyclics.size());
    return TARN_S_OK;
}

// Unlike the per-command queries, the counting fakes use at(), so an index past the end throws
// instead of returning an error code.
TARN_RESULT frame_count(TARN_ENV*, void* context, std::uint32_t c, std::uint32_t* count)
{
    *count = static_cast<std::uint32_t>(stand_of(context)->cyclics.at(c).size());
    return TARN_S_OK;
}

TARN_RESULT command_count(TARN_ENV*, void* context, std::uint32_t c, std::uint32_t f,
                          std::uint32_t* count)
{
    *count = static_cast<std::uint32_t>(stand_of(context)->cyclics.at(c).at(f).size());
    return TARN_S_OK;
}

// Generates a query handler that looks its command up and copies one field out. This variant and
// the next differ only in the width of the out parameter, which has to match the service that the
// handler is registered for.
#define TARN_FAKE_BYTE(name, field)                                                                \
    TARN_RESULT name(TARN_ENV*, void* context, std::uint32_t c, std::uint32_t f, std::uint32_t i,  \
                     std::uint8_t* out)                                                            \
    {                                                                                              \
        const FakeCommand* command = command_at(context, c, f, i);                                 \
        if (command == nullptr) {                                                                  \
            return TARN_E_INVALID_ARGUMENTS;                                                       \
        }                                                                                          \
        *out = command->field;                                                                     \
        return TARN_S_OK;                                                                          \
    }
#define TARN_FAKE_WORD(name, field)                                                                \
    TARN_RESULT name(TARN_ENV*, void* context, std::uint32_t c, std::uint32_t f, std::uint32_t i,  \
                     std::uint32_t* out)                                                           \
    {                                                                                              \
        const FakeCommand* command = command_at(context, c, f, i);                                 \
        if (command == nullptr) {                                                                  \
            return TARN_E_INVALID_ARGUMENTS;                                                       \
        }                                                                                          \
        *out = command->field;                                                                     \
        return TARN_S_OK;                                                                          \
    }
// Type and access go out as single bytes, the offsets as 32-bit words. Length and owners are
// written out by hand below, because one can be made to fail and the other fills a list.
TARN_FAKE_BYTE(command_type, type)
TARN_FAKE_BYTE(command_access, access)
TARN_FAKE_WORD(command_input, input_offset)
TARN_FAKE_WORD(command_output, output_offset)

TARN_RESULT command_length(TARN_ENV*, void* context, std::uint32_t c, std::uint32_t f,
                           std::uint32_t i, std::uint32_t* out)
{
    // Tested before the lookup, so the chosen index fails even though the command exists. Its
    // earlier queries and the commands ahead of it still succeed, which puts the failure in the
    // middle of a walk.
    if (static_cast<int>(i) == stand_of(context)->fail_length_at) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const FakeCommand* command = command_at(context, c, f, i);
    if (command == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *out = command->length;
    return TARN_S_OK;
}

// Works in two steps: with a null buffer it reports how many owners there are, otherwise *count
// comes in as the buffer's capacity and goes out as the number written. With owners {0x1001,
// 0x1002} and a capacity of 1, it writes 0x1001 and sets *count to 1, without an error.
TARN_RESULT command_owners(TARN_ENV*, void* context, std::uint32_t c, std::uint32_t f,
                           std::uint32_t i, std::uint16_t* buffer, std::uint32_t* count)
{
    const FakeCommand* command = command_at(context, c, f, i);
    if (command == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const auto& owners = command->owners;
    if (buffer == nullptr) {
        *count = static_cast<std::uint32_t>(owners.size());
        return TARN_S_OK;
    }
    std::uint32_t n = 0;
    for (; n < *count && n < owners.size(); ++n) {
        buffer[n] = owners[n];
    }
    *count = n;
    return TARN_S_OK;
}

// Common lookup behind the inputs and the outputs query. For a slave without an entry it returns
// TARN_E_NO_SLAVE_PI_REGION and leaves both out parameters unwritten. That is the ordinary answer
// for most owners in these tests, and the module still has to claim their commands.
TARN_RESULT slave_range(const std::map<std::uint16_t, std::pair<std::uint32_t, std::uint32_t>>& of,
                        std::uint16_t address, std::uint32_t* start, std::uint32_t* length)
{
    const auto found = of.find(address);
    if (found == of.end()) {
        return TARN_E_NO_SLAVE_PI_REGION;
    }
    *start = found->second.first;
    *length = found->second.second;
    return TARN_S_OK;
}

TARN_RESULT inputs_range(TARN_ENV*, void* context, std::uint16_t address, std::uint32_t* start,
                         std::uint32_t* length)
{
    return slave_range(stand_of(context)->slave_inputs, address, start, length);
}

TARN_RESULT outputs_range(TARN_ENV*, void* context, std::uint16_t address, std::uint32_t* start,
                          std::uint32_t* length)
{
    return slave_range(stand_of(context)->slave_outputs, address, start, length);
}

TARN_RESULT range_create(TARN_ENV*, void* context, std::uint32_t offset, std::uint32_t size,
                         std::uint32_t area, TARN_PI_RANGE** out)
{
    // Answers as if no handler existed: nothing is recorded and *out stays as it was.
    if (stand_of(context)->no_cyclic_update) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    // Allocated singly on the heap, because its address serves as the handle: it must not move
    // when the vector of ranges grows.
    auto* range = new FakeRange{offset, size, area};
    stand_of(context)->ranges.push_back(range);
    *out = reinterpret_cast<TARN_PI_RANGE*>(range);
    return TARN_S_OK;
}

TARN_RESULT range_destroy(TARN_ENV*, void*, TARN_PI_RANGE* range)
{
    // The memory stays until TearDown, since the tests read this flag after an unload or a failed
    // load.
    reinterpret_cast<FakeRange*>(range)->destroyed = true;
    return TARN_S_OK;
}

// Logs the call without looking at the destroyed flag, so a module that switched a range it had
// already given back would be caught by the log. The mask is promoted to int and appears as a
// number: 8 gives "enable 0 8".
TARN_RESULT range_enable(TARN_ENV*, void* context, TARN_PI_RANGE* range, std::uint8_t mask)
{
    Stand* stand = stand_of(context);
    stand->calls.push_back("enable " + std::to_string(stand->index_of(range)) + " " +
                           std::to_string(mask));
    return TARN_S_OK;
}

TARN_RESULT range_disable(TARN_ENV*, void* context, TARN_PI_RANGE* range)
{
    Stand* stand = stand_of(context);
    stand->calls.push_back("disable " + std::to_string(stand->index_of(range)));
    return TARN_S_OK;
}

TARN_RESULT record_event(TARN_ENV*, void* context, std::uint32_t code, std::uint32_t p1,
                         std::uint32_t p2, std::uint32_t p3)
{
    stand_of(context)->events.push_back(TARN_EVENT{code, p1, p2, p3});
    return TARN_S_OK;
}

// The events the module hooks, declared as the event handler, the master module and the state
// machine declare them.
TARN_RESULT neighbour_slots(TARN_ENV* env, void*)
{
    // Each declaration runs only if the one before succeeded, and the first failure is returned.
    // The state change is declared for the work environment alone, which is why state_changed()
    // broadcasts there and not on the master.
    TARN_RESULT result = registrar_record_declare(
        env, 0x06, TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER, SVC_EVENTHANDLER_FORMAT_MESSAGE);
    if (TARN_SUCCEEDED(result)) {
        result =
            registrar_record_declare(env, 0x03, TARN_ENV_KIND_MASTER, SVC_MASTER_EVT_CONFIG_LOAD);
    }
    if (TARN_SUCCEEDED(result)) {
        result =
            registrar_record_declare(env, 0x03, TARN_ENV_KIND_MASTER, SVC_MASTER_EVT_CONFIG_UNLOAD);
    }
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record_declare(env, 0x2D, TARN_ENV_KIND_WORK,
                                          SVC_TRANSITION_SLAVE_STATE_CHANGED);
    }
    return result;
}

// The slots come ahead of the module under test, which hooks the events they declare.
constexpr TARN_MODULE_LIST_ENTRY kModules[] = {
    {0x25, "registrar", registrar_module_entry},
    {0x06, "neighbour slots", neighbour_slots},
    {TARN_MODULE_ESCREGISTERS, "ESC registers", escregisters_module_entry},
};

// One bit per state, so the same constants serve as the state in a change and as parts of an
// access mask: kPreop | kSafeop | kOp is 2 + 4 + 8 = 14.
constexpr std::uint8_t kInit = 1;
constexpr std::uint8_t kPreop = 2;
constexpr std::uint8_t kSafeop = 4;
constexpr std::uint8_t kOp = 8;

// Gives each test its own registrar, master and work executor, with fakes in place of the
// neighbouring services. A test sets up stand_, calls load(), sends state changes and compares
// what stand_ has recorded.
class EscRegistersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(harness_.start(kModules, std::size(kModules)), TARN_S_OK);
        ASSERT_EQ(harness_.create_master(&master_), TARN_S_OK);
        // Every fake gets the address of stand_ as its context, so the fixture must outlive the
        // environments; TearDown destroys them while stand_ still exists.
        ASSERT_EQ(env_implement(master_, SVC_EVENTHANDLER_RAISE, record_event, &stand_), TARN_S_OK);
        ASSERT_EQ(env_implement(master_, SVC_PIUPDATE_GET_CYCLIC_COUNT, cyclic_count, &stand_),
                  TARN_S_OK);
        ASSERT_EQ(env_implement(master_, SVC_PIUPDATE_GET_FRAME_COUNT, frame_count, &stand_),
                  TARN_S_OK);
        ASSERT_EQ(env_implement(master_, SVC_PIUPDATE_GET_COMMAND_COUNT, command_count, &stand_),
                  TARN_S_OK);
        ASSERT_EQ(env_implement(master_, SVC_PIUPDATE_GET_COMMAND_TYPE, command_type, &stand_),
                  TARN_S_OK);
        ASSERT_EQ(env_implement(master_, SVC_PIUPDATE_GET_COMMAND_ACCESS, command_access, &stand_),
                  TARN_S_OK);
        ASSERT_EQ(
            env_implement(master_, SVC_PIUPDATE_GET_COMMAND_INPUT_OFFSET, command_input, &stand_),
            TARN_S_OK);
        ASSERT_EQ(
            env_implement(master_, SVC_PIUPDATE_GET_COMMAND_OUTPUT_OFFSET, command_output, &stand_),
            TARN_S_OK);
        ASSERT_EQ(env_implement(master_, SVC_PIUPDATE_GET_COMMAND_LENGTH, command_length, &stand_),
                  TARN_S_OK);
        ASSERT_EQ(env_implement(master_, SVC_PIUPDATE_GET_COMMAND_OWNERS, command_owners, &stand_),
                  TARN_S_OK);
        ASSERT_EQ(env_implement(master_, SVC_SLAVE_GET_INPUTS_RANGE, inputs_range, &stand_),
                  TARN_S_OK);
        ASSERT_EQ(env_implement(master_, SVC_SLAVE_GET_OUTPUTS_RANGE, outputs_range, &stand_),
                  TARN_S_OK);
        ASSERT_EQ(env_implement(master_, SVC_PIUPDATE_RANGE_CREATE, range_create, &stand_),
                  TARN_S_OK);
        ASSERT_EQ(env_implement(master_, SVC_PIUPDATE_RANGE_DESTROY, range_destroy, &stand_),
                  TARN_S_OK);
        ASSERT_EQ(harness_.create_executor(master_, TARN_ENV_KIND_WORK, &work_), TARN_S_OK);
        // Switching is implemented on the executor and not on the master, as the module switches
        // claims from the state change hook that runs there. Creating and destroying ranges stays
        // with the master, where the load and unload run.
        ASSERT_EQ(env_implement(work_, SVC_PIUPDATE_RANGE_ENABLE, range_enable, &stand_),
                  TARN_S_OK);
        ASSERT_EQ(env_implement(work_, SVC_PIUPDATE_RANGE_DISABLE, range_disable, &stand_),
                  TARN_S_OK);
    }

    void TearDown() override
    {
        // The executor goes before its master, and the ranges go last: a range_destroy during the
        // master's destruction still writes into a FakeRange, which must not be freed by then.
        harness_.destroy_executor(work_);
        harness_destroy_master(master_);
        for (FakeRange* range : stand_.ranges) {
            delete range;
        }
    }

    // Broadcasts the load event on the master with a null queue and hands back the result, through
    // which the tests see whether the module let the load go on.
    TARN_RESULT load()
    {
        TARN_ASYNC_REQUEST* request = nullptr;
        return service_broadcast(master_, SVC_MASTER_EVT_CONFIG_LOAD,
                                 static_cast<TARN_SYNC_QUEUE*>(nullptr), &request);
    }

    TARN_RESULT unload()
    {
        return service_broadcast(master_, SVC_MASTER_EVT_CONFIG_UNLOAD,
                                 static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                 static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }

    // The broadcast's result is dropped; the effect of a change is read from stand_.calls.
    void state_changed(std::uint16_t address, std::uint8_t from, std::uint8_t to)
    {
        service_broadcast(work_, SVC_TRANSITION_SLAVE_STATE_CHANGED, address, from, to);
    }

    // Has the module's own format hook build the message. The buffer starts zeroed, so an event
    // that no hook formats yields an empty string and not stray bytes.
    std::string text(const TARN_EVENT& event)
    {
        char buffer[256] = {};
        std::uint32_t length = 0;
        service_broadcast(master_, SVC_EVENTHANDLER_FORMAT_MESSAGE, &event, buffer,
                          static_cast<std::uint32_t>(sizeof buffer), &length);
        return buffer;
    }

    RegistrarHarness harness_;
    TARN_ENV* master_ = nullptr;
    TARN_ENV* work_ = nullptr;
    Stand stand_;
};

// Only FPRD and FPWR commands with owners are claimed: an FPRD on the outputs area, an FPWR on
// the inputs area, each over its data in bits; the rest is passed over.
TEST_F(EscRegistersTest, ClaimsOwnedRegisterCommandsOnTheirArea)
{
    stand_.cyclics = {{{
        FakeCommand{12, {}, 0, 0, 7, kSafeop | kOp},                 // LRW: not a register command
        FakeCommand{4, {}, 30, 30, 2, kPreop},                       // FPRD without owners
        FakeCommand{4, {0x1001}, 40, 50, 2, kPreop | kSafeop | kOp}, // FPRD 0x0130
        FakeCommand{5, {0x1002}, 60, 70, 4, kOp},                    // FPWR
    }}};
    ASSERT_EQ(load(), TARN_S_OK);
    ASSERT_EQ(stand_.ranges.size(), 2u);
    // The FPRD is placed by its output offset: byte 50 becomes bit 400, and 2 bytes become 16
    // bits. Its input offset of 40 differs on purpose of the check, so mixing up the two offsets
    // would fail here.
    EXPECT_EQ(stand_.ranges[0]->bit_offset, 50u * 8);
    EXPECT_EQ(stand_.ranges[0]->bit_size, 16u);
    EXPECT_EQ(stand_.ranges[0]->area, 8u);
    // The FPWR is placed by its input offset instead: byte 60 becomes bit 480 and 4 bytes become
    // 32 bits, while its output offset of 70 plays no part.
    EXPECT_EQ(stand_.ranges[1]->bit_offset, 60u * 8);
    EXPECT_EQ(stand_.ranges[1]->bit_size, 32u);
    EXPECT_EQ(stand_.ranges[1]->area, 4u);
    EXPECT_TRUE(stand_.events.empty());
}

// The AL status read travels from PRE-OP on and stops in INIT; changes to the same state or to
// state 0 touch no claim, and other slaves' changes leave it alone.
TEST_F(EscRegistersTest, ClaimFollowsItsOwnersState)
{
    stand_.cyclics = {{{FakeCommand{4, {0x1001}, 40, 50, 2, kPreop | kSafeop | kOp}}}};
    ASSERT_EQ(load(), TARN_S_OK);
    state_changed(0x1001, kInit, kPreop);
    state_changed(0x1001, kPreop, kPreop);
    state_changed(0x1001, kPreop, 0);
    state_changed(0x1002, kInit, kPreop);
    state_changed(0x1001, kPreop, kInit);
    state_changed(0x1001, kInit, kOp);
    // Of six changes only three reach the range. The mask passed on is the bit of the new state,
    // not the command's whole access mask of 14: PRE-OP gives 2 and OP gives 8. INIT is 1, which
    // is not in 14, so it disables.
    EXPECT_EQ(stand_.calls, (std::vector<std::string>{"enable 0 2", "disable 0", "enable 0 8"}));
}

// With two owners the claim follows whichever changed last.
TEST_F(EscRegistersTest, TwoOwnersTheLastChangeDecides)
{
    stand_.cyclics = {{{FakeCommand{5, {0x1001, 0x1002}, 40, 50, 2, kOp}}}};
    ASSERT_EQ(load(), TARN_S_OK);
    state_changed(0x1001, kSafeop, kOp);
    state_changed(0x1002, kOp, kSafeop);
    state_changed(0x1002, kSafeop, kOp);
    // The second change disables the range although 0x1001 is still in OP: the owners' states are
    // not combined, and only the slave that has just changed counts.
    EXPECT_EQ(stand_.calls, (std::vector<std::string>{"enable 0 8", "disable 0", "enable 0 8"}));
}

// A command whose data overlap an owner's process data (inputs against its first input range,
// outputs against its first output range) is left alone and reported with the owner in the high
// word; touching ranges do not overlap.
TEST_F(EscRegistersTest, OverlapWithOwnersProcessDataIsSkipped)
{
    // The first command covers input bits 72 to 87 and so shares bits 72 to 79 with this range.
    // The second starts at bit 80, exactly where the range ends (64 + 16), and must be claimed.
    stand_.slave_inputs[0x1002] = {64, 16}; // bytes 8 and 9 of the inputs
    stand_.slave_outputs[0x1003] = {0, 8};  // byte 0 of the outputs
    // The empty first frame puts the commands into frame 1, so the message below also shows that
    // the frame index is carried through and not left at 0.
    stand_.cyclics = {
        {{},
         {
             FakeCommand{5, {0x1001, 0x1002}, 9, 100, 2, kOp}, // inputs bytes 9-10: overlap
             FakeCommand{4, {0x1002}, 10, 200, 2, kOp},        // inputs bytes 10-11: just past
             FakeCommand{4, {0x1003}, 300, 0, 1, kOp},         // outputs byte 0: overlap
         }}};
    ASSERT_EQ(load(), TARN_S_OK);
    ASSERT_EQ(stand_.ranges.size(), 1u);
    EXPECT_EQ(stand_.ranges[0]->bit_offset, 200u * 8);
    ASSERT_EQ(stand_.events.size(), 2u);
    EXPECT_EQ(stand_.events[0].code, TARN_EVENT_ESCREGISTERS_SKIPPED);
    // Owner in the high word, command index in the low word: 0x1002 with command 0 gives
    // 0x10020000, and 0x1003 with command 2 gives 0x10030002. The message prints the owner in
    // decimal, 0x1003 being 4099.
    EXPECT_EQ(stand_.events[0].p3, 0x10020000u);
    EXPECT_EQ(stand_.events[1].p3, 0x10030002u);
    EXPECT_EQ(text(stand_.events[1]),
              "EscRegisters module: cyclic command(cyclic 0, frame 1, cmd 2) skipped as it "
              "intersects with slave 4099 process data");
}

// A failing query ends the walk: the load fails with its code, the event names the command, and
// the claims made before it go.
TEST_F(EscRegistersTest, FailingQueryFailsTheLoad)
{
    stand_.cyclics = {{{FakeCommand{4, {0x1001}, 40, 50, 2, kPreop},
                        FakeCommand{4, {0x1001}, 40, 60, 2, kPreop}}}};
    // Command 0 is claimed before command 1 fails, so there is a claim whose release can be
    // checked.
    stand_.fail_length_at = 1;
    EXPECT_EQ(load(), TARN_E_INVALID_ARGUMENTS);
    ASSERT_EQ(stand_.events.size(), 1u);
    EXPECT_EQ(stand_.events[0].code, TARN_EVENT_ESCREGISTERS_QUERY_FAILED);
    EXPECT_EQ(text(stand_.events[0]),
              "EscRegisters module: failed to get cyclic command info, cyclic 0, frame 0, cmd 1");
    ASSERT_EQ(stand_.ranges.size(), 1u);
    EXPECT_TRUE(stand_.ranges[0]->destroyed);
    // The change would have enabled command 0 had its claim survived; an empty log shows that the
    // failed load left nothing for the hook to switch.
    state_changed(0x1001, kInit, kPreop);
    EXPECT_TRUE(stand_.calls.empty());
}

// The unload destroys every claim and later state changes do nothing; a second load claims
// again (more commands than the list first holds).
TEST_F(EscRegistersTest, UnloadReleasesAndReloadClaimsAgain)
{
    std::vector<FakeCommand> many;
    // Builds nine commands with owners 0x1001 to 0x1009 and adjoining two-byte outputs at bytes
    // 100 to 116. Each has an owner of its own, so a single state change singles out one claim.
    for (std::uint32_t i = 0; i < 9; ++i) {
        many.push_back(
            FakeCommand{4, {static_cast<std::uint16_t>(0x1001 + i)}, 0, 100 + 2 * i, 2, kPreop});
    }
    stand_.cyclics = {{many}};
    ASSERT_EQ(load(), TARN_S_OK);
    ASSERT_EQ(stand_.ranges.size(), 9u);
    ASSERT_EQ(unload(), TARN_S_OK);
    for (FakeRange* range : stand_.ranges) {
        EXPECT_TRUE(range->destroyed);
    }
    // 0x1009 owns the last of the nine, so this also covers the end of the list.
    state_changed(0x1009, kInit, kPreop);
    EXPECT_TRUE(stand_.calls.empty());
    ASSERT_EQ(load(), TARN_S_OK);
    // The stand keeps the nine destroyed ranges, so the second load brings the total to 18. The
    // new claim of 0x1009 is number 9 + 8 = 17, which the log must name instead of the old number
    // 8.
    ASSERT_EQ(stand_.ranges.size(), 18u);
    state_changed(0x1009, kInit, kPreop);
    EXPECT_EQ(stand_.calls, (std::vector<std::string>{"enable 17 2"}));
}

// A library without the cyclic update switches no commands: the load claims nothing and goes
// on, and state changes touch nothing.
TEST_F(EscRegistersTest, WithoutTheCyclicUpdateTheLoadClaimsNothing)
{
    stand_.no_cyclic_update = true;
    stand_.cyclics = {{{FakeCommand{4, {0x1001}, 40, 50, 2, kPreop},
                        FakeCommand{5, {0x1001}, 60, 70, 2, kPreop}}}};
    // The code from range creation does not fail the load here, in contrast to a failing query,
    // and no event is raised for it.
    EXPECT_EQ(load(), TARN_S_OK);
    EXPECT_TRUE(stand_.ranges.empty());
    EXPECT_TRUE(stand_.events.empty());
    state_changed(0x1001, kInit, kPreop);
    EXPECT_TRUE(stand_.calls.empty());
    // An unload with nothing claimed must succeed as well.
    EXPECT_EQ(unload(), TARN_S_OK);
}

} // namespace
