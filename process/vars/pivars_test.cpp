// The process-image variables module: registration, names, numbers and ids, the handle of each
// variable, the unload, the ENI reader with its zero-size policy, and registrations on several
// threads beside look-ups.
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/registrar/lifecycle_services.h"
#include "process/vars/pivars.h"
#include "process/vars/pivars_test_support.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives the variables module through its services and compares its table with the handle registry
// at the root environment, where a registered variable also has a handle. Tests register with
// add(), which chooses between the ordinary and the static service, then ask for ids with id_of()
// and trace them back to a master with owner_of(). Registration works on a master that is not yet
// open, but look-ups do not, so the fixture opens its master first. An id is a base that belongs
// to the master plus a running number shared by ordinary and static variables. The registry is
// common to the masters of a harness, so handle_count() covers all of them.
TARN_RESULT add(TARN_ENV* master, const std::string& name, std::uint32_t bit_offset = 0,
                bool is_static = false, std::uint32_t bit_size = 8)
{
    return is_static ? service_call(master, SVC_PIVARS_ADD_B, name.c_str(), std::uint8_t{1},
                                    TARN_DATA_TYPE{TARN_DATA_TYPE_BYTE}, bit_size, bit_offset)
                     : service_call(master, SVC_PIVARS_ADD, name.c_str(), std::uint8_t{1},
                                    TARN_DATA_TYPE{TARN_DATA_TYPE_BYTE}, bit_size, bit_offset);
}

// A failed look-up marks the test as failed but does not end it; the caller goes on with id, which
// is 0 unless the service wrote to it.
std::uint32_t id_of(TARN_ENV* master, const std::string& name)
{
    std::uint32_t id = 0;
    EXPECT_EQ(service_call(master, SVC_PIVARS_FIND, name.c_str(), &id), TARN_S_OK) << name;
    return id;
}

class PivarsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static constexpr TARN_MODULE_LIST_ENTRY modules[] = {
            {TARN_MODULE_PIVARS, "PI variables", pivars_module_entry},
        };
        ASSERT_EQ(harness_.start(modules, std::size(modules)), TARN_S_OK);
        ASSERT_EQ(harness_.create_master(&master_), TARN_S_OK);
        ASSERT_EQ(harness_.open(master_), TARN_S_OK);
    }

    // The master environment registered for a variable's id, as an export resolves it.
    TARN_ENV* owner_of(std::uint32_t id)
    {
        // Walks the positions until the registry has no further handle of this kind. A null return
        // therefore means that no handle carries the id.
        for (std::uint32_t position = 0;; ++position) {
            TARN_HANDLE handle = 0;
            if (service_call(harness_.harness.root, SVC_HANDLE_ENUMERATE,
                             TARN_HANDLE_KIND_PI_VARIABLE, position, &handle) != TARN_S_OK) {
                return nullptr;
            }
            // Both pointers start as null for each handle, so a look-up that writes nothing cannot
            // leave the previous handle's values to be compared again.
            void* object = nullptr;
            void* record = nullptr;
            service_call(harness_.harness.root, SVC_HANDLE_LOOKUP_EX, handle,
                         TARN_HANDLE_KIND_PI_VARIABLE, &object,
                         static_cast<std::uint32_t*>(nullptr), &record);
            // The record pointer is the variable's id stored as a pointer-sized number. It must be
            // compared as a number and not dereferenced.
            if (reinterpret_cast<std::uintptr_t>(record) == id) {
                return static_cast<TARN_ENV*>(object);
            }
        }
    }

    // The count doubles as the position to ask for next, so the first position that is refused
    // equals the number of handles.
    std::uint32_t handle_count()
    {
        std::uint32_t count = 0;
        TARN_HANDLE handle = 0;
        while (service_call(harness_.harness.root, SVC_HANDLE_ENUMERATE,
                            TARN_HANDLE_KIND_PI_VARIABLE, count, &handle) == TARN_S_OK) {
            ++count;
        }
        return count;
    }

    PiHarness harness_;
    TARN_ENV* master_ = nullptr;
};

// Registers one ordinary input and one static output, then reads both back by every key the module
// offers. The two differ in each attribute, so a look-up that returned the wrong one would show.
TEST_F(PivarsTest, RegisteredVariablesAreFoundByNameNumberAndIdWithTheirHandle)
{
    ASSERT_EQ(service_call(master_, SVC_PIVARS_ADD, "Inputs.A", std::uint8_t{1},
                           TARN_DATA_TYPE{TARN_DATA_TYPE_UINT}, 16u, 40u),
              TARN_S_OK);
    ASSERT_EQ(service_call(master_, SVC_PIVARS_ADD_B, "Master.Control.Toggle", std::uint8_t{0},
                           TARN_DATA_TYPE{TARN_DATA_TYPE_BOOL}, 1u, 7u),
              TARN_S_OK);

    // Ordinary and static registrations draw from one sequence: number 0 gives 0x80000000 and
    // number 1 gives 0x80000001.
    EXPECT_EQ(id_of(master_, "Inputs.A"), 0x80000000u);
    EXPECT_EQ(id_of(master_, "Master.Control.Toggle"), 0x80000001u);
    TARN_PI_VARIABLE_INFO_EX info{};
    ASSERT_EQ(service_call(master_, SVC_PIVARS_GET_VARIABLE_EX, "Master.Control.Toggle", &info),
              TARN_S_OK);
    EXPECT_EQ(info.direction, 0);
    EXPECT_EQ(info.data_type, TARN_DATA_TYPE_BOOL);
    EXPECT_EQ(info.bit_size, 1u);
    EXPECT_EQ(info.bit_offset, 7u);
    // Filled with a pattern so that the zero check on the reserved bytes proves the service clears
    // them; a zeroed struct would pass without that.
    std::memset(&info, 0xAA, sizeof(info));
    ASSERT_EQ(service_call(master_, SVC_PIVARS_GET_INFO_EX, 0x80000000u, &info), TARN_S_OK);
    EXPECT_EQ(info.direction, 1);
    EXPECT_EQ(info.reserved[0] | info.reserved[1] | info.reserved[2], 0);
    EXPECT_EQ(info.bit_size, 16u);
    EXPECT_EQ(info.bit_offset, 40u);

    std::uint32_t id = 0;
    // This service takes the plain number and returns the id, while SVC_PIVARS_GET_INFO_EX above
    // takes the id.
    EXPECT_EQ(service_call(master_, SVC_PIVARS_GET, 1u, &id), TARN_S_OK);
    EXPECT_EQ(id, 0x80000001u);
    // Preset to a value that is neither answer, so the check for 1 fails if nothing is written.
    // The flag is 1 for the variable added through SVC_PIVARS_ADD_B and 0 for the other.
    std::uint8_t flag = 9;
    EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_FLAG, 1u, &flag), TARN_S_OK);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_FLAG, 0u, &flag), TARN_S_OK);
    EXPECT_EQ(flag, 0);
    std::uint32_t count = 0;
    EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_COUNT, &count), TARN_S_OK);
    EXPECT_EQ(count, 2u);

    EXPECT_EQ(owner_of(0x80000000u), master_);
    EXPECT_EQ(owner_of(0x80000001u), master_);
    // Names match in full and with case: neither "Inputs.a" nor the prefix "Inputs" finds
    // "Inputs.A".
    EXPECT_EQ(service_call(master_, SVC_PIVARS_FIND, "Inputs.a", &id), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_VARIABLE_EX, "Inputs", &info),
              TARN_E_INVALID_ARGUMENTS);
    // Numbers 0 and 1 are in use, so 2 is the first one past the end.
    EXPECT_EQ(service_call(master_, SVC_PIVARS_GET, 2u, &id), TARN_E_INVALID_ARGUMENTS);
}

TEST_F(PivarsTest, LookupsAnswerNotConfiguredBeforeTheMasterWasOpened)
{
    TARN_ENV* second = nullptr;
    ASSERT_EQ(harness_.create_master(&second), TARN_S_OK);
    // Registration is accepted before the master is opened, and the variable is kept: after the
    // open broadcast the same look-up finds it.
    ASSERT_EQ(add(second, "Early"), TARN_S_OK);
    std::uint32_t id = 0;
    EXPECT_EQ(service_call(second, SVC_PIVARS_FIND, "Early", &id), TARN_E_NOT_CONFIGURED);
    ASSERT_EQ(service_broadcast(second, SVC_MASTER_EVT_OPEN), TARN_S_OK);
    EXPECT_EQ(service_call(second, SVC_PIVARS_FIND, "Early", &id), TARN_S_OK);
    // The second master numbers from its own slot.
    EXPECT_EQ(id, 0x90000000u);
    EXPECT_EQ(owner_of(0x90000000u), second);
}

// As many masters as the library holds each number from a slot of their own: every id is
// distinct, none is 0, and one master more finds no slot.
TEST_F(PivarsTest, SixteenMastersNumberFromSlotsOfTheirOwn)
{
    std::vector<TARN_ENV*> masters = {master_};
    // Starts at 1 because the fixture's master already holds the first of the 16 slots.
    for (int i = 1; i < 16; ++i) {
        TARN_ENV* master = nullptr;
        ASSERT_EQ(harness_.create_master(&master), TARN_S_OK) << i;
        ASSERT_EQ(harness_.open(master), TARN_S_OK);
        masters.push_back(master);
    }
    std::vector<std::uint32_t> ids;
    for (TARN_ENV* master : masters) {
        ASSERT_EQ(add(master, "First"), TARN_S_OK);
        ASSERT_EQ(add(master, "Second"), TARN_S_OK);
        ids.push_back(id_of(master, "First"));
        ids.push_back(id_of(master, "Second"));
        EXPECT_EQ(owner_of(ids.back()), master);
    }
    // Each master adds two ids, so ids[2 * k] is the first id of master k. The bases lie
    // 0x10000000 apart; eight steps up from 0x80000000 leave the 32-bit range and wrap to 0, so
    // the ninth master, at ids[16], counts from 1.
    EXPECT_EQ(ids[0], 0x80000000u);
    EXPECT_EQ(ids[2], 0x90000000u);
    EXPECT_EQ(ids[16], 0x00000001u); // slot 8 never gives out id 0
    EXPECT_EQ(ids[17], 0x00000002u);
    // Sorting brings equal ids together for adjacent_find but destroys the order by master, so it
    // has to come after the checks by index.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    EXPECT_NE(ids.front(), 0u);
    TARN_ENV* one_more = nullptr;
    EXPECT_EQ(harness_.create_master(&one_more), TARN_E_NO_MEMORY);
}

TEST_F(PivarsTest, NamesAreRefusedWhenTooLongDuplicateOrMissing)
{
    // Exactly the permitted length. It must be accepted, and it then serves as the name that the
    // duplicate case collides with.
    const std::string longest(255, 'n');
    ASSERT_EQ(add(master_, longest), TARN_S_OK);
    harness_.clear_events();

    struct Case {
        const char* what;
        std::string name;
        // A separate flag, since a std::string cannot hold a null pointer.
        bool null_name;
        TARN_RESULT result;
        TARN_EVENT event;
        const char* text;
    };
    const Case cases[] = {
        {"256 characters",
         std::string(256, 'x'),
         false,
         TARN_E_BUFFER_LIMIT,
         {TARN_EVENT_PIVARS_NAME_TOO_LONG, 256, 0, 0},
         "PI variable name is too long: requested length 256, maximum allowed length 255"},
        {"duplicate",
         longest,
         false,
         TARN_E_INVALID_ARGUMENTS,
         {TARN_EVENT_PIVARS_INVALID, TARN_PIVARS_REASON_NAME, 0, 0},
         "Invalid variable name"},
        {"null",
         "",
         true,
         TARN_E_INVALID_ARGUMENTS,
         {TARN_EVENT_PIVARS_INVALID, TARN_PIVARS_REASON_NAME, 0, 0},
         "Invalid variable name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness_.clear_events();
        // The refused calls use offset 99 while the kept variable has 0. If the duplicate
        // overwrote the existing entry, the offset check at the end would find it.
        EXPECT_EQ(service_call(master_, SVC_PIVARS_ADD, c.null_name ? nullptr : c.name.c_str(),
                               std::uint8_t{1}, TARN_DATA_TYPE{0}, 1u, 99u),
                  c.result);
        const std::vector<TARN_EVENT> events = harness_.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].code, c.event.code);
        EXPECT_EQ(events[0].p1, c.event.p1);
        // The text is compared after formatting, which also checks the two lengths in the message
        // for the overlong name.
        EXPECT_EQ(harness_.text_of(events[0]), c.text);
    }
    // Nothing of the refused ones reached the table or the registry; the kept one is unchanged.
    std::uint32_t count = 0;
    EXPECT_EQ(service_call(master_, SVC_PIVARS_GET_COUNT, &count), TARN_S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(handle_count(), 1u);
    TARN_PI_VARIABLE_INFO_EX info{};
    ASSERT_EQ(service_call(master_, SVC_PIVARS_GET_VARIABLE_EX, longest.c_str(), &info), TARN_S_OK);
    EXPECT_EQ(info.bit_offset, 0u);
}

TEST_F(PivarsTest, UnloadKeepsStaticVariablesAndNeverGivesOutAnIdTwice)
{
    // The four registrations take numbers 0 to 3 in this order, so after the unload the static
    // variables still hold 2 and 3.
    ASSERT_EQ(add(master_, "Eni.0"), TARN_S_OK);
    ASSERT_EQ(add(master_, "Eni.1"), TARN_S_OK);
    ASSERT_EQ(add(master_, "Static.2", 0, true), TARN_S_OK);
    ASSERT_EQ(add(master_, "Static.3", 0, true), TARN_S_OK);
    ASSERT_EQ(service_broadcast(master_, SVC_MASTER_EVT_CONFIG_UNLOAD,
                                static_cast<TARN_SYNC_QUEUE*>(nullptr),
                                static_cast<TARN_ASYNC_REQUEST**>(nullptr)),
              TARN_S_OK);

    std::uint32_t id = 0;
    EXPECT_EQ(service_call(master_, SVC_PIVARS_FIND, "Eni.0", &id), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(id_of(master_, "Static.2"), 0x80000002u);
    EXPECT_EQ(id_of(master_, "Static.3"), 0x80000003u);
    // The unload also removes the handles of the two ordinary variables, not just their table
    // entries.
    EXPECT_EQ(handle_count(), 2u);

    // The next ordinary numbers start at base + static count (2), where the kept ones are: the
    // held numbers are passed over and each id stays unique.
    ASSERT_EQ(add(master_, "New.A"), TARN_S_OK);
    ASSERT_EQ(add(master_, "New.B"), TARN_S_OK);
    const std::uint32_t a = id_of(master_, "New.A");
    const std::uint32_t b = id_of(master_, "New.B");
    EXPECT_EQ(a, 0x80000004u);
    EXPECT_EQ(b, 0x80000005u);
    // Every id finds its own variable, by number and in the registry.
    for (const auto& [name, variable_id] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"Static.2", 0x80000002u}, {"Static.3", 0x80000003u}, {"New.A", a}, {"New.B", b}}) {
        SCOPED_TRACE(name);
        TARN_PI_VARIABLE_INFO_EX info{};
        ASSERT_EQ(service_call(master_, SVC_PIVARS_GET_INFO_EX, variable_id, &info), TARN_S_OK);
        EXPECT_EQ(id_of(master_, name), variable_id);
        EXPECT_EQ(owner_of(variable_id), master_);
    }
    EXPECT_EQ(handle_count(), 4u);
}

TEST_F(PivarsTest, ZeroSizePolicyTexts)
{
    struct Case {
        const char* text;
        std::uint32_t policy;
    };
    // Only the three exact texts select a policy. "Skip" and "skipped" show that case and length
    // count, and whatever does not match, including an empty or null text, means error.
    const Case cases[] = {
        {"error", TARN_PIVARS_ZERO_SIZE_ERROR}, {"skip", TARN_PIVARS_ZERO_SIZE_SKIP},
        {"add", TARN_PIVARS_ZERO_SIZE_ADD},     {"Skip", TARN_PIVARS_ZERO_SIZE_ERROR},
        {"", TARN_PIVARS_ZERO_SIZE_ERROR},      {"skipped", TARN_PIVARS_ZERO_SIZE_ERROR},
        {nullptr, TARN_PIVARS_ZERO_SIZE_ERROR},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pivars_zero_size_policy(c.text), c.policy) << (c.text ? c.text : "null");
    }
}

// Executor threads register while application threads look up: every look-up sees either no
// variable or the whole one, and every registration ends in the table with a unique id.
TEST_F(PivarsTest, RegistrationsOnSeveralThreadsBesideLookups)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::atomic<bool> done{false};
    // The threads only count what goes wrong; the verdict is given on the test's own thread after
    // they have been joined.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop goes on changing t while the
        // thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string name = "T" + std::to_string(t) + "." + std::to_string(i);
                // The offset repeats the number in the name, so the reader can tell a whole entry
                // from a mixed one: "T1.34" must have offset 34. Odd numbers go through the static
                // service, so both kinds of registration run at once.
                if (add(master_, name, static_cast<std::uint32_t>(i), (i & 1) != 0) != TARN_S_OK) {
                    ++bad;
                }
            }
        });
    }
    std::thread reader([&] {
        while (!done.load()) {
            for (int i = 0; i < kPerThread; i += 17) {
                TARN_PI_VARIABLE_INFO_EX info{};
                const std::string name = "T1." + std::to_string(i);
                const TARN_RESULT result =
                    service_call(master_, SVC_PIVARS_GET_VARIABLE_EX, name.c_str(), &info);
                // A name that is not found is no error, since its registration may still be ahead.
                // A name that is found must already carry its own offset.
                if (result == TARN_S_OK && info.bit_offset != static_cast<std::uint32_t>(i)) {
                    ++bad;
                }
            }
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Set only after the writers have been joined, so the reader keeps looking up for as long as
    // registrations run; without it the reader would not end.
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    std::vector<std::uint32_t> ids;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPerThread; ++i) {
            ids.push_back(id_of(master_, "T" + std::to_string(t) + "." + std::to_string(i)));
        }
    }
    // Which thread gets which number depends on timing, so the ids can only be checked as a sorted
    // set.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(ids.front(), 0x80000000u);
    // 4 * 200 = 800 registrations end at 0x80000000 + 799, or 0x8000031F. With 800 distinct ids
    // between that first and last value, no number was skipped or given out twice.
    EXPECT_EQ(ids.back(), 0x80000000u + kThreads * kPerThread - 1);
    EXPECT_EQ(handle_count(), static_cast<std::uint32_t>(kThreads * kPerThread));
}

} // namespace
