/*
 * Exercises the handle registry through its services, on a harness that starts the registrar and
 * the registry in a root environment and adds one master environment. The fixtures build on one
 * another: the first wraps the basic registry services, the second adds a registered master, a
 * request whose object is that master and services that log how an export reached them, and the
 * third adds pins and direct reads of nodes. Tests of blocking run the removal on a second thread.
 * They wait until the handle is refused, which shows that the removal has begun, before they check
 * that it has not returned.
 */
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/handles/handles_table.h"
#include "core/os/os.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar_test_support.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The cast lets loops run over kinds by number. It also makes values that name no kind, such as
// TARN_HANDLE_KIND_COUNT or 99, which the services have to refuse.
constexpr TARN_HANDLE_KIND kind_of(std::uint32_t kind)
{
    return static_cast<TARN_HANDLE_KIND>(kind);
}

// Base of all fixtures here. master_ is null until create_master succeeds, and a test that
// destroys the master itself must set it to null again, so that TearDown does not destroy it a
// second time.
class Handles : public ::testing::Test {
protected:
    // When an ASSERT fails here, gtest skips the test body but still runs TearDown, so TearDown
    // has to cope with a master that was never created.
    void SetUp() override
    {
        const TARN_MODULE_LIST_ENTRY modules[] = {
            {TARN_MODULE_REGISTRAR, "registrar", registrar_module_entry},
            {TARN_MODULE_HANDLES, "handle registry", handles_module_entry},
        };
        ASSERT_EQ(harness_.start(modules, std::size(modules)), TARN_S_OK);
        ASSERT_EQ(harness_.create_master(&master_), TARN_S_OK);
    }
    void TearDown() override
    {
        if (master_ != nullptr) {
            harness_.destroy_master(master_);
        }
    }

    // Registers from the root and gives the handle back. The result is checked with EXPECT because
    // gtest's ASSERT macros cannot stand in a function that returns a value. The handle starts at
    // 0, which no entry carries, so a failed registration does not pass for a usable handle later
    // on.
    TARN_HANDLE add(void* record, TARN_HANDLE_KIND kind, void* object = nullptr,
                    std::uint32_t extra = 0)
    {
        TARN_HANDLE handle = 0;
        EXPECT_EQ(
            service_call(harness_.root, SVC_HANDLE_REGISTER, record, kind, object, extra, &handle),
            TARN_S_OK);
        return handle;
    }
    // With the default null object the look-up only tells whether the handle resolves under the
    // kind. The result is returned unchecked, because many callers expect a refusal.
    TARN_RESULT find(TARN_HANDLE handle, TARN_HANDLE_KIND kind, void** object = nullptr)
    {
        return service_call(harness_.root, SVC_HANDLE_LOOKUP, handle, kind, object);
    }
    TARN_RESULT remove(void* record, TARN_HANDLE_KIND kind)
    {
        return service_call(harness_.root, SVC_HANDLE_UNREGISTER, record, kind);
    }
    // The count gathered so far is the next index to ask for: with two entries, indices 0 and 1
    // succeed and index 2 is refused, which ends the loop. Every other failure ends it too. The
    // calls are separate, so the list is one consistent picture only while no other thread changes
    // the kind's table.
    std::vector<TARN_HANDLE> enumerate(TARN_HANDLE_KIND kind)
    {
        std::vector<TARN_HANDLE> handles;
        TARN_HANDLE handle = 0;
        while (service_call(harness_.root, SVC_HANDLE_ENUMERATE, kind,
                            static_cast<std::uint32_t>(handles.size()), &handle) == TARN_S_OK) {
            handles.push_back(handle);
        }
        return handles;
    }
    // The registry's module context is the table set itself, fetched through the registrar. The
    // pointer leads to the live state, not to a copy, so a node_count read through it after a
    // registration shows the growth. If the service fails, the result is null.
    TARN_HANDLE_TABLE_SET* table_set()
    {
        TARN_MODULE_CONTEXT context = nullptr;
        service_call(harness_.root, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_HANDLES,
                     &context);
        return static_cast<TARN_HANDLE_TABLE_SET*>(context);
    }

    RegistrarHarness harness_;
    TARN_ENV* master_ = nullptr;
};

// A master is registered through the root, found and removed through the master environment, and
// then refused through the root. That sequence can only work when both environments use one set of
// tables.
TEST_F(Handles, ServicesExistInRootAndMasterAndShareTheTables)
{
    for (TARN_SERVICE_ID id :
         {SVC_HANDLE_REGISTER.id, SVC_HANDLE_UNREGISTER.id, SVC_HANDLE_LOOKUP.id,
          SVC_HANDLE_ACQUIRE.id, SVC_HANDLE_RELEASE.id, SVC_HANDLE_ENUMERATE.id,
          SVC_HANDLE_LOOKUP_EX.id, SVC_HANDLE_PIN.id, SVC_HANDLE_UNPIN.id, SVC_HANDLE_PIN_CHECK.id,
          SVC_HANDLE_CHECK_FREE.id, SVC_HANDLE_FIND_RECORD.id}) {
        EXPECT_EQ(env_service_state(harness_.root, id), 2) << std::hex << id;
        EXPECT_EQ(env_service_state(master_, id), 2) << std::hex << id;
    }
    // The creator registers a master from the root; the master's own modules look it up there.
    TARN_HANDLE handle = 0;
    ASSERT_EQ(service_call(harness_.root, SVC_HANDLE_REGISTER, static_cast<void*>(master_),
                           TARN_HANDLE_KIND_MASTER, static_cast<void*>(master_), 0u, &handle),
              TARN_S_OK);
    void* object = nullptr;
    EXPECT_EQ(service_call(master_, SVC_HANDLE_LOOKUP, handle, TARN_HANDLE_KIND_MASTER, &object),
              TARN_S_OK);
    EXPECT_EQ(object, master_);
    EXPECT_EQ(service_call(master_, SVC_HANDLE_UNREGISTER, static_cast<void*>(master_),
                           TARN_HANDLE_KIND_MASTER),
              TARN_S_OK);
    EXPECT_EQ(find(handle, TARN_HANDLE_KIND_MASTER), TARN_E_BAD_OBJECT);
}

// One entry of each kind is registered, then every handle is asked for under every kind, so each
// handle has exactly one asking that succeeds. Each entry has its own record, object and extra
// word (100 for kind 0, 101 for kind 1), so an answer taken from a wrong entry shows.
TEST_F(Handles, EveryKindResolvesOnlyUnderItsOwnKind)
{
    int records[TARN_HANDLE_KIND_COUNT] = {};
    int objects[TARN_HANDLE_KIND_COUNT] = {};
    TARN_HANDLE handles[TARN_HANDLE_KIND_COUNT] = {};
    for (std::uint32_t kind = 0; kind < TARN_HANDLE_KIND_COUNT; ++kind) {
        handles[kind] = add(&records[kind], kind_of(kind), &objects[kind], 100 + kind);
        EXPECT_NE(handles[kind], 0u);
    }
    for (std::uint32_t kind = 0; kind < TARN_HANDLE_KIND_COUNT; ++kind) {
        for (std::uint32_t asked = 0; asked < TARN_HANDLE_KIND_COUNT; ++asked) {
            void* object = nullptr;
            std::uint32_t extra = 0;
            void* record = nullptr;
            const TARN_RESULT result =
                service_call(harness_.root, SVC_HANDLE_LOOKUP_EX, handles[kind], kind_of(asked),
                             &object, &extra, &record);
            // Under a foreign kind the handle is refused like an unknown one, and the object
            // pointer must still be null: a refused look-up gives nothing away.
            if (asked != kind) {
                EXPECT_EQ(result, TARN_E_BAD_OBJECT) << "kind " << kind << " asked as " << asked;
                EXPECT_EQ(object, nullptr);
                continue;
            }
            ASSERT_EQ(result, TARN_S_OK) << "kind " << kind;
            EXPECT_EQ(object, &objects[kind]);
            EXPECT_EQ(extra, 100 + kind);
            EXPECT_EQ(record, &records[kind]);
            EXPECT_EQ(enumerate(kind_of(kind)), std::vector<TARN_HANDLE>{handles[kind]});
            // Owner-side services name the record under its own kind only.
            const std::uint32_t other = (kind + 1) % TARN_HANDLE_KIND_COUNT;
            // For the last kind the other one wraps round to kind 0, so it is always a valid but
            // different kind. The refusal is therefore about the record and not about the argument
            // range.
            EXPECT_EQ(service_call(harness_.root, SVC_HANDLE_ACQUIRE,
                                   static_cast<void*>(&records[kind]), kind_of(other)),
                      TARN_E_BAD_OBJECT);
            EXPECT_EQ(remove(&records[kind], kind_of(other)), TARN_E_BAD_OBJECT);
        }
    }
    // The records can still be removed under their own kinds, which proves that the refused
    // removals above left the entries in place.
    for (std::uint32_t kind = 0; kind < TARN_HANDLE_KIND_COUNT; ++kind) {
        EXPECT_EQ(remove(&records[kind], kind_of(kind)), TARN_S_OK);
        EXPECT_EQ(find(handles[kind], kind_of(kind)), TARN_E_BAD_OBJECT);
    }
}

// Runs a table of refused calls against a registry with a single live entry. The cases also fix
// the order of the checks: a bad kind together with a null record answers
// TARN_E_INVALID_ARGUMENTS, so the kind is judged before the record.
TEST_F(Handles, RefusesBadArguments)
{
    int record = 0;
    const TARN_HANDLE handle = add(&record, TARN_HANDLE_KIND_WATCHDOG);
    TARN_ENV* root = harness_.root;
    TARN_HANDLE out = 0;
    void* object = nullptr;
    // The first value past the valid kinds, so an upper bound that is off by one is caught.
    const TARN_HANDLE_KIND bad = kind_of(TARN_HANDLE_KIND_COUNT);
    const TARN_HANDLE_KIND k = TARN_HANDLE_KIND_WATCHDOG;
    void* const r = &record;
    struct Case {
        const char* what;
        std::function<TARN_RESULT()> call;
        TARN_RESULT expected;
    };
    // The lambdas hold references to the locals above and run only in the loop below, after out
    // and object have been reset. The table must therefore not outlive this test body.
    const Case cases[] = {
        {"register, kind 18",
         [&] { return service_call(root, SVC_HANDLE_REGISTER, r, bad, r, 0u, &out); },
         TARN_E_INVALID_ARGUMENTS},
        {"register, kind 18 and null record",
         [&] { return service_call(root, SVC_HANDLE_REGISTER, nullptr, bad, r, 0u, &out); },
         TARN_E_INVALID_ARGUMENTS},
        {"register, null record",
         [&] { return service_call(root, SVC_HANDLE_REGISTER, nullptr, k, r, 0u, &out); },
         TARN_E_BAD_OBJECT},
        {"unregister, kind 18", [&] { return service_call(root, SVC_HANDLE_UNREGISTER, r, bad); },
         TARN_E_INVALID_ARGUMENTS},
        {"unregister, null record",
         [&] { return service_call(root, SVC_HANDLE_UNREGISTER, nullptr, k); }, TARN_E_BAD_OBJECT},
        {"unregister, unknown record",
         [&] { return service_call(root, SVC_HANDLE_UNREGISTER, static_cast<void*>(&out), k); },
         TARN_E_BAD_OBJECT},
        {"lookup, kind 18",
         [&] { return service_call(root, SVC_HANDLE_LOOKUP, handle, bad, &object); },
         TARN_E_INVALID_ARGUMENTS},
        {"lookup, handle 0", [&] { return service_call(root, SVC_HANDLE_LOOKUP, 0u, k, &object); },
         TARN_E_BAD_OBJECT},
        {"lookup, index past the nodes",
         [&] {
             // Setting all index bits keeps the generation right but asks for the highest index,
             // far past the single node there is. The refusal has to come from the range check,
             // before any node is read.
             return service_call(root, SVC_HANDLE_LOOKUP, handle | TARN_HANDLE_INDEX_MASK, k,
                                 &object);
         },
         TARN_E_BAD_OBJECT},
        {"lookup, other generation",
         [&] {
             // Adding one just above the index bits changes only the generation. The index still
             // leads to the live node, so nothing but the comparison of generations can refuse
             // this handle.
             return service_call(root, SVC_HANDLE_LOOKUP, handle + (1u << TARN_HANDLE_INDEX_BITS),
                                 k, &object);
         },
         TARN_E_BAD_OBJECT},
        {"lookup_ex, kind 18",
         [&] {
             return service_call(root, SVC_HANDLE_LOOKUP_EX, handle, bad, &object, nullptr,
                                 nullptr);
         },
         TARN_E_INVALID_ARGUMENTS},
        {"lookup_ex, handle 0",
         [&] { return service_call(root, SVC_HANDLE_LOOKUP_EX, 0u, k, &object, nullptr, nullptr); },
         TARN_E_BAD_OBJECT},
        {"acquire, kind 18", [&] { return service_call(root, SVC_HANDLE_ACQUIRE, r, bad); },
         TARN_E_INVALID_ARGUMENTS},
        {"acquire, null record", [&] { return service_call(root, SVC_HANDLE_ACQUIRE, nullptr, k); },
         TARN_E_BAD_OBJECT},
        {"release, kind 18", [&] { return service_call(root, SVC_HANDLE_RELEASE, r, bad); },
         TARN_E_INVALID_ARGUMENTS},
        {"release, null record", [&] { return service_call(root, SVC_HANDLE_RELEASE, nullptr, k); },
         TARN_E_BAD_OBJECT},
        {"enumerate, kind 18",
         [&] { return service_call(root, SVC_HANDLE_ENUMERATE, bad, 0u, &out); },
         TARN_E_INVALID_ARGUMENTS},
        {"enumerate, null out",
         [&] { return service_call(root, SVC_HANDLE_ENUMERATE, k, 0u, nullptr); },
         TARN_E_INVALID_POINTER},
        {"enumerate, past the end",
         [&] { return service_call(root, SVC_HANDLE_ENUMERATE, k, 1u, &out); },
         TARN_E_INVALID_ARGUMENTS},
        {"find_record, kind 18",
         [&] { return service_call(root, SVC_HANDLE_FIND_RECORD, r, bad, &out); },
         TARN_E_INVALID_ARGUMENTS},
        {"find_record, null record",
         [&] { return service_call(root, SVC_HANDLE_FIND_RECORD, nullptr, k, &out); },
         TARN_E_BAD_OBJECT},
        {"find_record, record of another kind",
         [&] {
             return service_call(root, SVC_HANDLE_FIND_RECORD, r, TARN_HANDLE_KIND_MASTER, &out);
         },
         TARN_E_BAD_OBJECT},
        {"find_record, null out",
         [&] { return service_call(root, SVC_HANDLE_FIND_RECORD, r, k, nullptr); },
         TARN_E_INVALID_POINTER},
    };
    for (const Case& c : cases) {
        // Both outputs are set afresh for each case, so a service that writes before it refuses is
        // caught, and the failure message names the case that did it.
        out = 0x12345678;
        object = nullptr;
        EXPECT_EQ(c.call(), c.expected) << c.what;
        EXPECT_EQ(out, 0x12345678u) << c.what;
        EXPECT_EQ(object, nullptr) << c.what;
    }
    // Nothing of it changed the table.
    EXPECT_EQ(enumerate(k), std::vector<TARN_HANDLE>{handle});
    EXPECT_EQ(find(handle, k), TARN_S_OK);
}

// The registry starts without nodes, so the first entry takes node 0 and, once removed, leaves it
// as the only free node. The second entry must then reuse it, which gives the same index with
// another generation. That difference alone keeps the old handle from reaching the new object.
TEST_F(Handles, StaleHandleDoesNotReachTheNextObjectOnTheSameNode)
{
    int first = 0;
    int second = 0;
    const TARN_HANDLE old_handle = add(&first, TARN_HANDLE_KIND_ASYNC_REQUEST, &first);
    ASSERT_EQ(remove(&first, TARN_HANDLE_KIND_ASYNC_REQUEST), TARN_S_OK);
    const TARN_HANDLE new_handle = add(&second, TARN_HANDLE_KIND_ASYNC_REQUEST, &second);
    EXPECT_EQ(new_handle & TARN_HANDLE_INDEX_MASK, old_handle & TARN_HANDLE_INDEX_MASK);
    EXPECT_NE(new_handle, old_handle);
    void* object = nullptr;
    EXPECT_EQ(find(old_handle, TARN_HANDLE_KIND_ASYNC_REQUEST, &object), TARN_E_BAD_OBJECT);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(find(new_handle, TARN_HANDLE_KIND_ASYNC_REQUEST, &object), TARN_S_OK);
    EXPECT_EQ(object, &second);
}

TEST_F(Handles, OneNodeGivesEveryGenerationOnceAndNeverHandleZero)
{
    // A single live entry that is registered and freed again and again always gets node 0: its
    // handles run through all generations before one repeats, and none of them is 0.
    int record = 0;
    std::set<TARN_HANDLE> seen;
    TARN_HANDLE first = 0;
    // The loop makes one cycle more than there are generations. If the maximum were 3, the cycles
    // would give generations 1, 2, 3 and then 1 again: three different handles, and a fourth equal
    // to the first. Generation 0 has to be skipped, because together with index 0 it would make
    // handle 0.
    for (std::uint32_t cycle = 0; cycle <= TARN_HANDLE_GENERATION_MAX; ++cycle) {
        TARN_HANDLE handle = 0;
        ASSERT_EQ(service_call(harness_.root, SVC_HANDLE_REGISTER, static_cast<void*>(&record),
                               TARN_HANDLE_KIND_ASYNC_REQUEST, nullptr, 0u, &handle),
                  TARN_S_OK);
        ASSERT_NE(handle, 0u);
        ASSERT_EQ(handle & TARN_HANDLE_INDEX_MASK, 0u);
        if (cycle == 0) {
            first = handle;
        }
        if (cycle < TARN_HANDLE_GENERATION_MAX) {
            // The insertion reports false for a handle that is already in the set, so a generation
            // that comes back too early stops the test at that cycle.
            ASSERT_TRUE(seen.insert(handle).second) << "cycle " << cycle;
        } else {
            EXPECT_EQ(handle, first); // the generation wrapped round to 1
        }
        ASSERT_EQ(remove(&record, TARN_HANDLE_KIND_ASYNC_REQUEST), TARN_S_OK);
    }
    EXPECT_EQ(seen.size(), TARN_HANDLE_GENERATION_MAX);
}

// Registering the same record twice is allowed and gives two entries. Services that take a record
// then work on the older one, so each removal peels off the oldest registration that is left.
TEST_F(Handles, SameRecordTwiceKeepsTwoEntriesInRegistrationOrder)
{
    // The creator's enumeration of masters: oldest first, then 0x8002.
    TARN_ENV* second_master = nullptr;
    ASSERT_EQ(harness_.create_master(&second_master), TARN_S_OK);
    const TARN_HANDLE m1 = add(master_, TARN_HANDLE_KIND_MASTER, master_);
    const TARN_HANDLE m2 = add(second_master, TARN_HANDLE_KIND_MASTER, second_master);
    EXPECT_EQ(enumerate(TARN_HANDLE_KIND_MASTER), (std::vector<TARN_HANDLE>{m1, m2}));

    int record = 0;
    // The extra words 1 and 2 are the only data that tell the two entries apart, since their
    // record, kind and object are the same.
    const TARN_HANDLE h1 = add(&record, TARN_HANDLE_KIND_PI_CLIENT, nullptr, 1);
    const TARN_HANDLE h2 = add(&record, TARN_HANDLE_KIND_PI_CLIENT, nullptr, 2);
    EXPECT_NE(h1, h2);
    EXPECT_EQ(enumerate(TARN_HANDLE_KIND_PI_CLIENT), (std::vector<TARN_HANDLE>{h1, h2}));
    // The record names the older entry, as for every service that takes a record.
    const auto by_record = [&] {
        // One value carries either answer, the handle on success and the result code otherwise, so
        // that each check below needs a single comparison.
        TARN_HANDLE handle = 0;
        const TARN_RESULT result =
            service_call(harness_.root, SVC_HANDLE_FIND_RECORD, static_cast<void*>(&record),
                         TARN_HANDLE_KIND_PI_CLIENT, &handle);
        return TARN_SUCCEEDED(result) ? handle : result;
    };
    EXPECT_EQ(by_record(), h1);
    // Removing the record once removes the older entry; the second registration stays.
    ASSERT_EQ(remove(&record, TARN_HANDLE_KIND_PI_CLIENT), TARN_S_OK);
    EXPECT_EQ(find(h1, TARN_HANDLE_KIND_PI_CLIENT), TARN_E_BAD_OBJECT);
    EXPECT_EQ(by_record(), h2);
    std::uint32_t extra = 0;
    // The extra word 2 under h2 shows that the surviving entry is really the second registration,
    // not the first one under a changed handle.
    EXPECT_EQ(service_call(harness_.root, SVC_HANDLE_LOOKUP_EX, h2, TARN_HANDLE_KIND_PI_CLIENT,
                           nullptr, &extra, nullptr),
              TARN_S_OK);
    EXPECT_EQ(extra, 2u);
    EXPECT_EQ(enumerate(TARN_HANDLE_KIND_PI_CLIENT), std::vector<TARN_HANDLE>{h2});
    ASSERT_EQ(remove(&record, TARN_HANDLE_KIND_PI_CLIENT), TARN_S_OK);
    EXPECT_EQ(by_record(), TARN_E_BAD_OBJECT);
    // Two registrations allow two removals; the third finds no entry and is refused.
    EXPECT_EQ(remove(&record, TARN_HANDLE_KIND_PI_CLIENT), TARN_E_BAD_OBJECT);
    EXPECT_TRUE(enumerate(TARN_HANDLE_KIND_PI_CLIENT).empty());

    // Removing from the middle keeps the order of the rest.
    ASSERT_EQ(remove(master_, TARN_HANDLE_KIND_MASTER), TARN_S_OK);
    EXPECT_EQ(enumerate(TARN_HANDLE_KIND_MASTER), std::vector<TARN_HANDLE>{m2});
    ASSERT_EQ(remove(second_master, TARN_HANDLE_KIND_MASTER), TARN_S_OK);
    // TearDown knows only master_, so this test has to destroy its second master itself, after
    // taking it out of the registry.
    EXPECT_EQ(harness_.destroy_master(second_master), TARN_S_OK);
}

// The mark is a flag, not a count: a second acquire is answered with TARN_E_BUSY at once, even on
// the thread that set it, and a single release clears it. It belongs to the entry, so it vanishes
// when the entry is removed.
TEST_F(Handles, BusyMark)
{
    int record = 0;
    void* const r = &record;
    const TARN_HANDLE_KIND k = TARN_HANDLE_KIND_MASTER_CONTEXT;
    const TARN_HANDLE handle = add(r, k, r);
    const auto acquire = [&] { return service_call(harness_.root, SVC_HANDLE_ACQUIRE, r, k); };
    const auto release = [&] { return service_call(harness_.root, SVC_HANDLE_RELEASE, r, k); };
    EXPECT_EQ(acquire(), TARN_S_OK);
    EXPECT_EQ(acquire(), TARN_E_BUSY);
    // A look-up does not consult the mark.
    EXPECT_EQ(find(handle, k), TARN_S_OK);
    EXPECT_EQ(release(), TARN_S_OK);
    // The mark is set again on purpose, so that the removal below meets a busy entry.
    EXPECT_EQ(acquire(), TARN_S_OK);
    // A busy entry can still be removed; afterwards there is nothing to mark.
    EXPECT_EQ(remove(r, k), TARN_S_OK);
    EXPECT_EQ(acquire(), TARN_E_BAD_OBJECT);
    EXPECT_EQ(release(), TARN_E_BAD_OBJECT);
    // A new registration of the same record starts without the mark.
    add(r, k, r);
    EXPECT_EQ(acquire(), TARN_S_OK);
}

// Follows node_count through 70 registrations, then frees all entries and fills the nodes again.
// The set pointer stays good throughout, because growth replaces the node array inside the set and
// not the set itself.
TEST_F(Handles, NodesGrowByDoublingAndKeepEveryEntry)
{
    TARN_HANDLE_TABLE_SET* set = table_set();
    ASSERT_NE(set, nullptr);
    // The fixture creates a master environment but does not register it, so the registry is still
    // empty and has no nodes.
    EXPECT_EQ(set->node_count, 0u);
    constexpr std::uint32_t count = 70;
    int records[count] = {};
    std::vector<TARN_HANDLE> handles;
    for (std::uint32_t i = 0; i < count; ++i) {
        handles.push_back(add(&records[i], kind_of(i % TARN_HANDLE_KIND_COUNT), &records[i], i));
        // Works out the smallest power of two that holds i + 1 entries. For i = 4 there are five
        // entries and the value goes 1, 2, 4, 8; for i = 69 there are 70 entries and it ends at
        // 128.
        std::uint32_t expected = 1;
        while (expected < i + 1) {
            expected *= 2;
        }
        ASSERT_EQ(set->node_count, expected) << "after " << i + 1 << " entries";
    }
    // Every entry moved with the nodes and still answers.
    for (std::uint32_t i = 0; i < count; ++i) {
        void* object = nullptr;
        std::uint32_t extra = 0;
        // The kind is derived from i exactly as at registration. Object and extra must be those of
        // entry i, which would fail if growth lost or shuffled the contents of the nodes.
        ASSERT_EQ(service_call(harness_.root, SVC_HANDLE_LOOKUP_EX, handles[i],
                               kind_of(i % TARN_HANDLE_KIND_COUNT), &object, &extra, nullptr),
                  TARN_S_OK);
        EXPECT_EQ(object, &records[i]);
        EXPECT_EQ(extra, i);
    }
    // Freed nodes are kept and reused: the same number of entries again needs no growth.
    for (std::uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(remove(&records[i], kind_of(i % TARN_HANDLE_KIND_COUNT)), TARN_S_OK);
    }
    EXPECT_EQ(set->node_count, 128u);
    // The nodes were freed from tables of many kinds and are now all taken by one kind, so a node
    // is not bound to the kind that used it before.
    for (std::uint32_t i = 0; i < count; ++i) {
        add(&records[i], TARN_HANDLE_KIND_MAILBOX_REQUEST);
    }
    EXPECT_EQ(set->node_count, 128u);
    EXPECT_EQ(enumerate(TARN_HANDLE_KIND_MAILBOX_REQUEST).size(), count);
}

// Reports success but hands out a null block. A caller that looked only at the result would go on
// with a null pointer, so the registry has to test the block as well.
TARN_RESULT refuse_memory(TARN_ENV*, void*, std::size_t, void** block)
{
    *block = nullptr;
    return TARN_S_OK;
}

// Four entries fill the four nodes exactly, so the fifth registration is the one that has to grow
// the array to eight and therefore needs memory.
TEST_F(Handles, RegisteringWithoutMemoryChangesNothing)
{
    int records[5] = {};
    std::vector<TARN_HANDLE> handles;
    for (int i = 0; i < 4; ++i) {
        handles.push_back(add(&records[i], TARN_HANDLE_KIND_EEPROM_REQUEST));
    }
    ASSERT_EQ(table_set()->node_count, 4u);
    // The root's allocator gives nothing while this handler stands in front of it.
    ASSERT_EQ(env_register_handler(harness_.root, SVC_MEMORY_ALLOC, refuse_memory, nullptr, 255),
              TARN_S_OK);
    TARN_HANDLE handle = 0x12345678;
    // The service is called directly because add expects success. The sentinel in handle shows
    // that a failed registration does not touch the caller's output.
    EXPECT_EQ(service_call(harness_.root, SVC_HANDLE_REGISTER, static_cast<void*>(&records[4]),
                           TARN_HANDLE_KIND_EEPROM_REQUEST, nullptr, 0u, &handle),
              TARN_E_NO_MEMORY);
    EXPECT_EQ(handle, 0x12345678u);
    EXPECT_EQ(table_set()->node_count, 4u);
    EXPECT_EQ(enumerate(TARN_HANDLE_KIND_EEPROM_REQUEST), handles);
    for (TARN_HANDLE h : handles) {
        EXPECT_EQ(find(h, TARN_HANDLE_KIND_EEPROM_REQUEST), TARN_S_OK);
    }
    // A free node needs no memory.
    ASSERT_EQ(remove(&records[0], TARN_HANDLE_KIND_EEPROM_REQUEST), TARN_S_OK);
    // The removal has just freed one of the four nodes, so this registration succeeds although the
    // allocator still gives nothing.
    EXPECT_NE(add(&records[4], TARN_HANDLE_KIND_EEPROM_REQUEST), 0u);
    ASSERT_EQ(env_unregister_handler(harness_.root, SVC_MEMORY_ALLOC, refuse_memory, nullptr),
              TARN_S_OK);
    // All four nodes are in use again, so this fifth entry needs the growth that failed before.
    // With the handler gone it succeeds, and the count goes from 4 to 8.
    EXPECT_NE(add(&records[0], TARN_HANDLE_KIND_EEPROM_REQUEST), 0u);
    EXPECT_EQ(table_set()->node_count, 8u);
}

// Counts how often a lock was entered and left; the difference is the depth held at that moment.
// The counts are plain integers, so they suit only tests whose locking calls all run on one
// thread.
struct LockCounts {
    int entered = 0;
    int left = 0;
};

// Stands in for the creator's lock: it counts and never blocks. A service that wrongly takes the
// lock therefore shows up as a number and not as a hang.
TARN_RESULT count_enter(TARN_ENV*, void* context)
{
    ++static_cast<LockCounts*>(context)->entered;
    return TARN_S_OK;
}

TARN_RESULT count_leave(TARN_ENV*, void* context)
{
    ++static_cast<LockCounts*>(context)->left;
    return TARN_S_OK;
}

TEST_F(Handles, NoTableServiceButThePinTakesTheCreatorLock)
{
    // Modules register, look up and unregister handles while they hold their master's lock, and
    // the creator takes a master's lock inside its own: these services must not take the
    // creator's lock, or the two orders meet and deadlock.
    LockCounts counts;
    ASSERT_EQ(env_implement(harness_.root, SVC_CREATOR_LOCK, count_enter, &counts), TARN_S_OK);
    ASSERT_EQ(env_implement(harness_.root, SVC_CREATOR_UNLOCK, count_leave, &counts), TARN_S_OK);
    int record = 0;
    void* const r = &record;
    const TARN_HANDLE_KIND k = TARN_HANDLE_KIND_SYNC_OBJECT;
    TARN_HANDLE handle = 0;
    TARN_ENV* env = master_; // called from a master environment, the registry is in the root
    // The order matters: the first call registers the entry and fills handle, the look-ups use it,
    // acquire comes before release, and the removal comes last. Each one has to succeed, so that a
    // zero count speaks for the whole working path and not for an early refusal.
    const std::function<TARN_RESULT()> calls[] = {
        [&] { return service_call(env, SVC_HANDLE_REGISTER, r, k, r, 0u, &handle); },
        [&] { return service_call(env, SVC_HANDLE_LOOKUP, handle, k, nullptr); },
        [&] {
            return service_call(env, SVC_HANDLE_LOOKUP_EX, handle, k, nullptr, nullptr, nullptr);
        },
        [&] { return service_call(env, SVC_HANDLE_ACQUIRE, r, k); },
        [&] { return service_call(env, SVC_HANDLE_RELEASE, r, k); },
        [&] { return service_call(env, SVC_HANDLE_ENUMERATE, k, 0u, &handle); },
        [&] { return service_call(env, SVC_HANDLE_UNREGISTER, r, k); },
    };
    int index = 0;
    for (const auto& call : calls) {
        EXPECT_EQ(call(), TARN_S_OK) << index;
        EXPECT_EQ(counts.entered, 0) << index;
        ++index;
    }
    // The refusing path is checked too. The entry is gone by now, but the kind is judged first, so
    // the answer is about the argument.
    EXPECT_EQ(service_call(env, SVC_HANDLE_LOOKUP, handle, kind_of(99), nullptr),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(counts.left, 0);
}

// Walks one pin through its whole life from a master environment. Only the pin may add to the
// count of locks entered; the check, the question about freeing and the unpin must leave it at 1.
TEST_F(Handles, OfThePinServicesOnlyThePinRunsUnderTheCreatorLock)
{
    // A free waits for the pins with the creator's lock held: what a pinned export still has to
    // call must not need that lock.
    LockCounts counts;
    ASSERT_EQ(env_implement(harness_.root, SVC_CREATOR_LOCK, count_enter, &counts), TARN_S_OK);
    ASSERT_EQ(env_implement(harness_.root, SVC_CREATOR_UNLOCK, count_leave, &counts), TARN_S_OK);
    int record = 0;
    const TARN_HANDLE handle = add(&record, TARN_HANDLE_KIND_SYNC_OBJECT, &record);
    ASSERT_EQ(counts.entered, 0);
    TARN_HANDLE_PIN pin{};
    ASSERT_EQ(service_call(master_, SVC_HANDLE_PIN, handle, TARN_HANDLE_KIND_SYNC_OBJECT, &pin),
              TARN_S_OK);
    EXPECT_EQ(counts.entered, 1);
    EXPECT_EQ(
        service_call(master_, SVC_HANDLE_PIN_CHECK, static_cast<const TARN_HANDLE_PIN*>(&pin)),
        TARN_S_OK);
    // This thread holds the pin itself, so a free started here is reported as busy.
    EXPECT_EQ(service_call(master_, SVC_HANDLE_CHECK_FREE, handle), TARN_E_BUSY);
    EXPECT_EQ(service_call(master_, SVC_HANDLE_UNPIN, &pin), TARN_S_OK);
    EXPECT_EQ(counts.entered, 1);
    EXPECT_EQ(counts.left, 1);
}

// A module whose teardown hook runs after the registry's still finds the services installed.
struct LateTeardown {
    int record = 0;
    TARN_RESULT unregister_result = 0;
    TARN_RESULT lookup_result = 0;
    TARN_RESULT pin_result = 0;
    TARN_HANDLE handle = 0;
};

// Runs while the root is being torn down and only stores what the services answer; the test judges
// the results afterwards. It reports success so that the teardown goes on. The pin is not dropped,
// because the test expects it to be refused.
TARN_RESULT late_teardown(TARN_ENV* env, void* context)
{
    auto* late = static_cast<LateTeardown*>(context);
    late->unregister_result = service_call(
        env, SVC_HANDLE_UNREGISTER, static_cast<void*>(&late->record), TARN_HANDLE_KIND_SYNC_QUEUE);
    late->lookup_result =
        service_call(env, SVC_HANDLE_LOOKUP, late->handle, TARN_HANDLE_KIND_SYNC_QUEUE, nullptr);
    TARN_HANDLE_PIN pin{};
    late->pin_result =
        service_call(env, SVC_HANDLE_PIN, late->handle, TARN_HANDLE_KIND_SYNC_QUEUE, &pin);
    return TARN_S_OK;
}

TEST_F(Handles, AfterTeardownTheServicesAnswerAsIfAbsent)
{
    LateTeardown late;
    late.handle = add(&late.record, TARN_HANDLE_KIND_SYNC_QUEUE);
    ASSERT_EQ(
        env_register_handler(harness_.root, SVC_CREATOR_ON_TEARDOWN, late_teardown, &late, 100),
        TARN_S_OK);
    // The master has to go before the root is torn down. Clearing master_ keeps TearDown from
    // destroying it again.
    harness_.destroy_master(master_);
    master_ = nullptr;
    // Taken while the registry still owns its tables and at least one node. A smaller figure after
    // the teardown shows that memory was given back.
    const std::uint64_t before = env_bytes_in_use(harness_.root);
    EXPECT_EQ(harness_.teardown(), TARN_S_OK);
    // The record is still registered when the teardown begins. An answer of success or
    // TARN_E_BAD_OBJECT would mean that the service had still worked on the tables.
    EXPECT_EQ(late.unregister_result, TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(late.lookup_result, TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(late.pin_result, TARN_E_NOT_IMPLEMENTED);
    EXPECT_LT(env_bytes_in_use(harness_.root), before);
    // Once the registrar has withdrawn them, the slots are empty.
    EXPECT_EQ(env_service_state(harness_.root, SVC_HANDLE_LOOKUP.id), 0);
    EXPECT_EQ(find(late.handle, TARN_HANDLE_KIND_SYNC_QUEUE), TARN_E_NOT_IMPLEMENTED);
}

// ---------------------------------------------------------------------------------------------
// The export pattern

struct Record {
    int value = 0;
};

// What an export's service saw when it ran. lock_depth_inside tells three cases apart: -1 means
// that the service never ran, 0 that it ran without the object lock, and 1 that it ran inside it.
struct ServiceLog {
    int calls = 0;
    int lock_depth_inside = -1;
    LockCounts* lock = nullptr;
    Record* record = nullptr;
    int argument = 0;
    bool install_lock_inside = false;
    TARN_ENV* root = nullptr;
};

// The object-lock contract as the tests implement it in the root: counts, and the object the
// export asked for.
struct ObjectLockCounts : LockCounts {
    // Stays null until the lock is entered, then holds the object of the latest entry.
    TARN_ENV* object = nullptr;
};

TARN_RESULT count_object_enter(TARN_ENV*, void* context, TARN_ENV* object)
{
    auto* counts = static_cast<ObjectLockCounts*>(context);
    ++counts->entered;
    counts->object = object;
    return TARN_S_OK;
}

TARN_RESULT count_object_leave(TARN_ENV*, void* context, TARN_ENV*)
{
    ++static_cast<ObjectLockCounts*>(context)->left;
    return TARN_S_OK;
}

inline constexpr Service<0x7F0001, ServiceLog*, int> SVC_TEST_EXPORT{};
// The record comes ahead of the other parameters because handle_call_record puts the registered
// record in front of the caller's own arguments.
inline constexpr Service<0x7F0002, Record*, ServiceLog*, int> SVC_TEST_EXPORT_RECORD{};
// The tests expect exactly this value back from an export, which shows that the service's result
// is passed through unchanged.
constexpr TARN_RESULT kServiceResult = 0x8123;

// Shared body of the two test services. The depth is taken before a lock is installed: with one
// entry and no leave so far it is 1 - 0 = 1.
TARN_RESULT note_call(TARN_ENV*, ServiceLog* log, int argument)
{
    ++log->calls;
    log->argument = argument;
    log->lock_depth_inside = log->lock == nullptr ? 0 : log->lock->entered - log->lock->left;
    // Makes the object lock appear in the middle of an export. The lock functions cast their
    // context to ObjectLockCounts, so log->lock must point to one whenever this option is set.
    if (log->install_lock_inside) {
        env_implement(log->root, SVC_HANDLE_OBJECT_LOCK, count_object_enter, log->lock);
        env_implement(log->root, SVC_HANDLE_OBJECT_UNLOCK, count_object_leave, log->lock);
    }
    return kServiceResult;
}

TARN_RESULT test_export(TARN_ENV* env, void*, ServiceLog* log, int argument)
{
    return note_call(env, log, argument);
}

TARN_RESULT test_export_record(TARN_ENV* env, void*, Record* record, ServiceLog* log, int argument)
{
    log->record = record;
    return note_call(env, log, argument);
}

// Adds the entries an export needs. The test services live in the master environment only, so an
// export started from the root can reach them only through the object that the handle resolves to.
class HandleCall : public Handles {
protected:
    void SetUp() override
    {
        Handles::SetUp();
        ASSERT_EQ(env_implement(master_, SVC_TEST_EXPORT, test_export, nullptr), TARN_S_OK);
        ASSERT_EQ(env_implement(master_, SVC_TEST_EXPORT_RECORD, test_export_record, nullptr),
                  TARN_S_OK);
        master_handle_ = add(master_, TARN_HANDLE_KIND_MASTER, master_);
        // The request's object is the master environment while its record is request_. This is
        // what ties the two entries together: exports on the request run in the master, and pins
        // on it count on the master's entry as well.
        request_handle_ = add(&request_, TARN_HANDLE_KIND_MAILBOX_REQUEST, master_);
    }
    // Kept out of SetUp because the object lock is optional: without it an export still calls its
    // service, just unlocked, and some tests depend on that.
    void with_object_lock()
    {
        ASSERT_EQ(env_implement(harness_.root, SVC_HANDLE_OBJECT_LOCK, count_object_enter, &lock_),
                  TARN_S_OK);
        ASSERT_EQ(
            env_implement(harness_.root, SVC_HANDLE_OBJECT_UNLOCK, count_object_leave, &lock_),
            TARN_S_OK);
    }

    ObjectLockCounts lock_;
    Record request_;
    TARN_HANDLE master_handle_ = 0;
    TARN_HANDLE request_handle_ = 0;
};

// One row of the export table. A case that is refused expects no calls and a depth of -1, the
// value the log starts with.
struct ExportCase {
    const char* what;
    bool lock;
    bool null_root;
    TARN_HANDLE_KIND kind;
    bool stale;
    TARN_RESULT expected;
    int calls;
    int lock_depth_inside;
};

// gtest finds this overload through the argument's type and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const ExportCase& c, std::ostream* os)
{
    *os << c.what;
}

class HandleCallCases : public HandleCall, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(HandleCallCases, ResolvesLocksAndCallsTheOneService)
{
    const ExportCase& c = GetParam();
    if (c.lock) {
        with_object_lock();
    }
    if (c.stale) {
        ASSERT_EQ(remove(master_, TARN_HANDLE_KIND_MASTER), TARN_S_OK);
    }
    ServiceLog log;
    log.lock = &lock_;
    // The handle is always the master's. The cases vary what surrounds it: the kind asked for,
    // whether the entry is still registered, and whether there is a root at all.
    EXPECT_EQ(handle_call(c.null_root ? nullptr : harness_.root, master_handle_, c.kind,
                          SVC_TEST_EXPORT, &log, 42),
              c.expected);
    EXPECT_EQ(log.calls, c.calls);
    EXPECT_EQ(log.lock_depth_inside, c.lock_depth_inside);
    // The condition groups as (lock and one call) ? 1 : 0. A refused export must not have entered
    // the lock even where one is installed, so the handle is resolved before the lock is taken.
    EXPECT_EQ(lock_.entered, c.lock && c.calls == 1 ? 1 : 0);
    EXPECT_EQ(lock_.left, lock_.entered);
    EXPECT_EQ(lock_.object, lock_.entered == 1 ? master_ : nullptr);
    EXPECT_EQ(log.argument, c.calls == 1 ? 42 : 0);
    // The call's pin is gone with it: the entry can be removed without waiting.
    if (!c.stale) {
        EXPECT_EQ(remove(master_, TARN_HANDLE_KIND_MASTER), TARN_S_OK);
    }
}

// In the last case the handle is good and only the root is null. TARN_E_BAD_CONTEXT is expected
// there, so a library that is not started is reported apart from a bad handle.
INSTANTIATE_TEST_SUITE_P(
    ExportPattern, HandleCallCases,
    ::testing::Values(ExportCase{"MasterWithoutLock", false, false, TARN_HANDLE_KIND_MASTER, false,
                                 kServiceResult, 1, 0},
                      ExportCase{"MasterWithLock", true, false, TARN_HANDLE_KIND_MASTER, false,
                                 kServiceResult, 1, 1},
                      ExportCase{"MasterHandleAskedAsClient", true, false,
                                 TARN_HANDLE_KIND_PI_CLIENT, false, TARN_E_BAD_OBJECT, 0, -1},
                      ExportCase{"MasterHandleAfterRemoval", true, false, TARN_HANDLE_KIND_MASTER,
                                 true, TARN_E_BAD_OBJECT, 0, -1},
                      ExportCase{"LibraryNotStarted", true, true, TARN_HANDLE_KIND_MASTER, false,
                                 TARN_E_BAD_CONTEXT, 0, -1}),
    [](const ::testing::TestParamInfo<ExportCase>& param_info) {
        // gtest builds the test's name from this string, so each name has to be unique in the
        // suite and consist of letters, digits and underscores only.
        return std::string(param_info.param.what);
    });

// The caller passes only the handle and its own arguments; the record the service receives is the
// one kept in the registry. The two refusals that follow cross the handles and the kinds over.
TEST_F(HandleCall, PassesTheRegisteredRecordToTheService)
{
    with_object_lock();
    ServiceLog log;
    log.lock = &lock_;
    EXPECT_EQ(handle_call_record(harness_.root, request_handle_, TARN_HANDLE_KIND_MAILBOX_REQUEST,
                                 SVC_TEST_EXPORT_RECORD, &log, 7),
              kServiceResult);
    EXPECT_EQ(log.record, &request_);
    EXPECT_EQ(log.argument, 7);
    EXPECT_EQ(log.lock_depth_inside, 1);
    EXPECT_EQ(lock_.left, 1);
    // The request's handle is no master handle, and the master's is no request handle.
    EXPECT_EQ(handle_call(harness_.root, request_handle_, TARN_HANDLE_KIND_MASTER, SVC_TEST_EXPORT,
                          &log, 7),
              TARN_E_BAD_OBJECT);
    EXPECT_EQ(handle_call_record(harness_.root, master_handle_, TARN_HANDLE_KIND_MAILBOX_REQUEST,
                                 SVC_TEST_EXPORT_RECORD, &log, 7),
              TARN_E_BAD_OBJECT);
    // Still the one call from the start of the test: both refused exports stopped ahead of the
    // service.
    EXPECT_EQ(log.calls, 1);
}

// An export has to remember whether it entered the lock, not ask at the end whether an unlock
// service exists. Here the lock is absent at the start and present at the end, and leaving it then
// would release something that was never taken.
TEST_F(HandleCall, ALockThatAppearsDuringTheCallIsNotLeft)
{
    ServiceLog log;
    log.lock = &lock_;
    log.root = harness_.root;
    log.install_lock_inside = true;
    EXPECT_EQ(handle_call(harness_.root, master_handle_, TARN_HANDLE_KIND_MASTER, SVC_TEST_EXPORT,
                          &log, 1),
              kServiceResult);
    // Shows that the unlock was there to be called when the service returned. Without this the
    // zero below would prove nothing.
    EXPECT_EQ(env_service_state(harness_.root, SVC_HANDLE_OBJECT_UNLOCK.id), 2);
    EXPECT_EQ(lock_.left, 0);
    // The next call enters and leaves it.
    log.install_lock_inside = false;
    EXPECT_EQ(handle_call(harness_.root, master_handle_, TARN_HANDLE_KIND_MASTER, SVC_TEST_EXPORT,
                          &log, 1),
              kServiceResult);
    EXPECT_EQ(lock_.entered, 1);
    EXPECT_EQ(lock_.left, 1);
}

// ---------------------------------------------------------------------------------------------
// Pins

using namespace std::chrono_literals;

// Waits for the condition, 10 s at most; the result is the condition's last answer.
template <typename Condition> bool eventually(Condition condition)
{
    for (int round = 0; round < 10000; ++round) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    // One more look after the last sleep, for a condition that came true during it.
    return condition();
}

// True while the call on another thread has not returned after a short while; a call that is
// wrongly not waiting returns long before.
template <typename Result> bool still_waiting(const std::future<Result>& call)
{
    // The check errs to one side only. On a slow machine a call that wrongly does not wait may
    // still look as if it waits, but a call that rightly waits is never reported as finished.
    return call.wait_for(20ms) == std::future_status::timeout;
}

template <typename Result> bool returns(const std::future<Result>& call)
{
    // The long limit turns a deadlock into a failed expectation, while a slow but correct call
    // still has time to finish.
    return call.wait_for(10s) == std::future_status::ready;
}

// Holds a pin on a thread of its own until let go.
class PinHolder {
public:
    // Returns only after the pin was tried, so result() can be read at once. The pin needs a
    // thread of its own because the registry treats a thread's own pins differently: a removal on
    // the thread that holds the pin does not wait for it.
    PinHolder(TARN_ENV* root, TARN_HANDLE handle, TARN_HANDLE_KIND kind)
    {
        // The thread starts in the constructor's body, when the flags declared after thread_ have
        // been built. Started in the initialiser list it could read them too early.
        thread_ = std::thread([this, root, handle, kind] {
            TARN_HANDLE_PIN pin{};
            result_ = service_call(root, SVC_HANDLE_PIN, handle, kind, &pin);
            // Stored after result_ is written. The constructor waits for this flag, so the plain
            // result_ is complete and visible to the other thread by the time it is read.
            pinned_.store(true);
            while (!release_.load()) {
                std::this_thread::sleep_for(1ms);
            }
            // A refused pin holds nothing, so there is nothing to give back.
            if (result_ == TARN_S_OK) {
                service_call(root, SVC_HANDLE_UNPIN, &pin);
            }
        });
        while (!pinned_.load()) {
            std::this_thread::yield();
        }
    }
    ~PinHolder() { let_go(); }
    // The running thread keeps the address of this object, so it must not be copied; deleting the
    // copy operations rules out moves as well.
    PinHolder(const PinHolder&) = delete;
    PinHolder& operator=(const PinHolder&) = delete;

    // Returns once the pin has been dropped, because the unpin comes before the end of the thread
    // that is joined here. It may be called again: after the first join the thread is no longer
    // joinable, so the destructor does nothing more.
    void let_go()
    {
        release_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    TARN_RESULT result() const { return result_; }

private:
    std::thread thread_;
    std::atomic<bool> pinned_{false};
    std::atomic<bool> release_{false};
    TARN_RESULT result_ = 0;
};

// The accessors are public because the case table's function pointers and the services of the
// nested test use them from outside the fixture, where its protected members are out of reach.
class Pins : public HandleCall {
public:
    TARN_ENV* root() const { return harness_.root; }
    TARN_HANDLE master_handle() const { return master_handle_; }
    TARN_HANDLE request_handle() const { return request_handle_; }
    // The node of a handle as the registry's lock sees it.
    TARN_HANDLE_ENTRY node_of(TARN_HANDLE handle)
    {
        TARN_HANDLE_TABLE_SET* set = table_set();
        // Other threads change pin counts, and growth may move the whole array, so the node is
        // copied under the registry's lock. Only the index part of the handle is used: the node is
        // returned even when it has been freed since, and tests use that to see its handle become
        // 0.
        const TarnCriticalSectionGuard guard(set->lock);
        return set->nodes[handle & TARN_HANDLE_INDEX_MASK];
    }
    // For the master's handle this includes the pins held on the request, as that entry's object
    // is the master environment.
    std::uint32_t pins_of(TARN_HANDLE handle) { return node_of(handle).pins; }

protected:
    TARN_RESULT pin(TARN_HANDLE handle, TARN_HANDLE_KIND kind, TARN_HANDLE_PIN* out)
    {
        return service_call(harness_.root, SVC_HANDLE_PIN, handle, kind, out);
    }
    TARN_RESULT unpin(TARN_HANDLE_PIN* held)
    {
        return service_call(harness_.root, SVC_HANDLE_UNPIN, held);
    }
    TARN_RESULT check(const TARN_HANDLE_PIN* held)
    {
        return service_call(harness_.root, SVC_HANDLE_PIN_CHECK, held);
    }
    TARN_RESULT check_free(TARN_HANDLE handle)
    {
        return service_call(harness_.root, SVC_HANDLE_CHECK_FREE, handle);
    }
};

// The handle is given as a function because gtest builds the parameters before a fixture exists,
// whereas the real handles are made in SetUp.
struct PinCase {
    const char* what;
    TARN_HANDLE (*handle)(const Pins&);
    TARN_HANDLE_KIND kind;
    bool null_pin;
    TARN_RESULT expected;
};

void PrintTo(const PinCase& c, std::ostream* os)
{
    *os << c.what;
}

class PinCases : public Pins, public ::testing::WithParamInterface<PinCase> {};

// Runs each case through the extended look-up and the pin and compares the two. A refused pin must
// leave the caller's structure and both pin counts as they were.
TEST_P(PinCases, ResolvesAsTheLookUpAndPinsOnlyWhatItGives)
{
    const PinCase& c = GetParam();
    const TARN_HANDLE handle = c.handle(*this);
    // The address of this local belongs to no entry, so finding it unchanged afterwards proves
    // that nothing was written.
    int sentinel = 0;
    TARN_HANDLE_PIN held{};
    held.object = &sentinel;
    held.record = &sentinel;
    void* object = &sentinel;
    void* record = &sentinel;
    const TARN_RESULT looked_up = service_call(harness_.root, SVC_HANDLE_LOOKUP_EX, handle, c.kind,
                                               &object, nullptr, &record);
    EXPECT_EQ(pin(handle, c.kind, c.null_pin ? nullptr : &held), c.expected);
    if (c.expected != TARN_S_OK) {
        EXPECT_EQ(held.object, &sentinel);
        EXPECT_EQ(pins_of(master_handle_), 0u);
        EXPECT_EQ(pins_of(request_handle_), 0u);
        return;
    }
    EXPECT_EQ(looked_up, TARN_S_OK);
    EXPECT_EQ(held.object, object);
    EXPECT_EQ(held.record, record);
    EXPECT_EQ(held.handle, handle);
    // A request lives in the master's environment: its pin holds the master's entry too.
    const bool request = c.kind == TARN_HANDLE_KIND_MAILBOX_REQUEST;
    // A pin on the master itself names no second entry, so this field is 0 there. Otherwise it
    // holds the handle of the master that is pinned along with the request.
    EXPECT_EQ(held.master, request ? master_handle_ : 0u);
    EXPECT_EQ(pins_of(request_handle_), request ? 1u : 0u);
    // The count is 1 in both cases for different reasons: the master's own pin in one, the pin
    // that came with the request in the other.
    EXPECT_EQ(pins_of(master_handle_), 1u);
    EXPECT_EQ(check(&held), TARN_S_OK);
    EXPECT_EQ(unpin(&held), TARN_S_OK);
    EXPECT_EQ(pins_of(request_handle_), 0u);
    EXPECT_EQ(pins_of(master_handle_), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    PinArguments, PinCases,
    ::testing::Values(PinCase{"MasterHandle", [](const Pins& p) { return p.master_handle(); },
                              TARN_HANDLE_KIND_MASTER, false, TARN_S_OK},
                      PinCase{"RequestHandle", [](const Pins& p) { return p.request_handle(); },
                              TARN_HANDLE_KIND_MAILBOX_REQUEST, false, TARN_S_OK},
                      PinCase{"HandleZero", [](const Pins&) { return TARN_HANDLE{0}; },
                              TARN_HANDLE_KIND_MASTER, false, TARN_E_BAD_OBJECT},
                      PinCase{"OtherKind", [](const Pins& p) { return p.request_handle(); },
                              TARN_HANDLE_KIND_PI_CLIENT, false, TARN_E_BAD_OBJECT},
                      PinCase{"OtherGeneration",
                              [](const Pins& p) {
                                  return p.master_handle() + (1u << TARN_HANDLE_INDEX_BITS);
                              },
                              TARN_HANDLE_KIND_MASTER, false, TARN_E_BAD_OBJECT},
                      PinCase{"Kind18", [](const Pins& p) { return p.master_handle(); },
                              kind_of(TARN_HANDLE_KIND_COUNT), false, TARN_E_INVALID_ARGUMENTS},
                      PinCase{"NullPin", [](const Pins& p) { return p.master_handle(); },
                              TARN_HANDLE_KIND_MASTER, true, TARN_E_INVALID_POINTER}),
    [](const ::testing::TestParamInfo<PinCase>& param_info) {
        return std::string(param_info.param.what);
    });

// Two threads pin the request, a third unregisters it. The removal refuses the handle first and
// then waits until the count has gone from 2 to 1 to 0, and only then gives the node back.
TEST_F(Pins, UnregisterWaitsForThePinsOfOtherThreadsWhileTheHandleIsRefused)
{
    const TARN_HANDLE_KIND k = TARN_HANDLE_KIND_MAILBOX_REQUEST;
    TARN_HANDLE_PIN mine{};
    ASSERT_EQ(pin(request_handle_, k, &mine), TARN_S_OK);
    PinHolder other(harness_.root, request_handle_, k);
    ASSERT_EQ(other.result(), TARN_S_OK);
    EXPECT_EQ(pins_of(request_handle_), 2u);

    // The removal has to run on another thread: this one holds a pin itself, and a removal from
    // here would not wait.
    auto unregistering = std::async(std::launch::async, [&] { return remove(&request_, k); });
    // Once the handle is refused, the entry has left its table. The checks that follow would be a
    // race without this step.
    ASSERT_TRUE(eventually([&] { return find(request_handle_, k) == TARN_E_BAD_OBJECT; }));
    EXPECT_TRUE(still_waiting(unregistering));
    // The handle answers as a stale one while the free waits; nothing new can be pinned.
    TARN_HANDLE_PIN late{};
    EXPECT_EQ(pin(request_handle_, k, &late), TARN_E_BAD_OBJECT);
    EXPECT_EQ(service_call(harness_.root, SVC_HANDLE_LOOKUP_EX, request_handle_, k, nullptr,
                           nullptr, nullptr),
              TARN_E_BAD_OBJECT);
    EXPECT_TRUE(enumerate(k).empty());
    EXPECT_EQ(service_call(harness_.root, SVC_HANDLE_ACQUIRE, static_cast<void*>(&request_), k),
              TARN_E_BAD_OBJECT);
    // The pin is still held, but the check reports that its entry is going away. An export uses
    // this to stop before it calls its service.
    EXPECT_EQ(check(&mine), TARN_E_BAD_OBJECT);
    // The node is kept for the pins: a new entry gets another.
    int next = 0;
    // Master and request fill the two nodes there are, and the retired one is not free. The array
    // therefore grows to four, and the new entry gets one of the added nodes.
    const TARN_HANDLE next_handle = add(&next, k, &next);
    EXPECT_NE(next_handle & TARN_HANDLE_INDEX_MASK, request_handle_ & TARN_HANDLE_INDEX_MASK);

    ASSERT_EQ(unpin(&mine), TARN_S_OK);
    EXPECT_TRUE(still_waiting(unregistering));
    // The last pin goes, which lets the removal finish. The future is read only after this, since
    // it would block as long as the pin was held.
    other.let_go();
    ASSERT_TRUE(returns(unregistering));
    EXPECT_EQ(unregistering.get(), TARN_S_OK);
    // Gone for good: the node is free with the next generation, the master's pins dropped too.
    const TARN_HANDLE_ENTRY node = node_of(request_handle_);
    EXPECT_EQ(node.handle, 0u);
    EXPECT_EQ(node.pins, 0u);
    // The generation stands above the index bits of the handle. The request was the first entry on
    // its node, so its handle carries generation 1 and the freed node is ready with 2.
    EXPECT_EQ(node.generation, (request_handle_ >> TARN_HANDLE_INDEX_BITS) + 1);
    EXPECT_EQ(pins_of(master_handle_), 0u);
    EXPECT_EQ(find(request_handle_, k), TARN_E_BAD_OBJECT);
    EXPECT_EQ(pin(request_handle_, k, &late), TARN_E_BAD_OBJECT);
}

// Nobody pins the master directly here. The pin on the request alone must hold up the removal of
// the master, because the request's object is the master's environment.
TEST_F(Pins, APinOfAnObjectOfAMasterHoldsTheMastersFree)
{
    const TARN_HANDLE_KIND k = TARN_HANDLE_KIND_MAILBOX_REQUEST;
    PinHolder holder(harness_.root, request_handle_, k);
    ASSERT_EQ(holder.result(), TARN_S_OK);
    EXPECT_EQ(pins_of(master_handle_), 1u);

    auto freeing =
        std::async(std::launch::async, [&] { return remove(master_, TARN_HANDLE_KIND_MASTER); });
    ASSERT_TRUE(eventually(
        [&] { return find(master_handle_, TARN_HANDLE_KIND_MASTER) == TARN_E_BAD_OBJECT; }));
    EXPECT_TRUE(still_waiting(freeing));
    // The request is still registered, but nothing that lives in the master can be pinned now.
    EXPECT_EQ(find(request_handle_, k), TARN_S_OK);
    TARN_HANDLE_PIN late{};
    // A look-up judges only the request's own entry and still succeeds, but a pin also has to take
    // the master's entry, which is already refused. Exports pin first, so they fail in the same
    // way and never reach the service.
    EXPECT_EQ(pin(request_handle_, k, &late), TARN_E_BAD_OBJECT);
    ServiceLog log;
    EXPECT_EQ(
        handle_call_record(harness_.root, request_handle_, k, SVC_TEST_EXPORT_RECORD, &log, 1),
        TARN_E_BAD_OBJECT);
    EXPECT_EQ(log.calls, 0);

    holder.let_go();
    ASSERT_TRUE(returns(freeing));
    EXPECT_EQ(freeing.get(), TARN_S_OK);
    // Its environment is no registered master any more: the request pins only itself.
    ASSERT_EQ(pin(request_handle_, k, &late), TARN_S_OK);
    EXPECT_EQ(late.master, 0u);
    EXPECT_EQ(unpin(&late), TARN_S_OK);
}

// A service that unregisters an entry from inside an export, and what it saw there.
struct InsideRemoval {
    TARN_ENV* root = nullptr;
    void* record = nullptr;
    TARN_HANDLE_KIND kind = TARN_HANDLE_KIND_MASTER;
    TARN_HANDLE handle = 0;
    TARN_RESULT removed = 0;
    TARN_RESULT looked_up = 0;
    // Handle of a new entry made while the old one is still pinned; its index shows whether the
    // old node was given away too early.
    TARN_HANDLE replacement = 0;
    int replacement_record = 0;
};

inline constexpr Service<0x7F0003, InsideRemoval*> SVC_TEST_REMOVE_INSIDE{};

// Removes an entry from within an export on it, then looks the handle up and registers something
// new at once. A node that had wrongly been given back could be taken by that registration. The
// answers are stored for the test to judge after the export has returned.
TARN_RESULT remove_inside(TARN_ENV*, void*, InsideRemoval* inside)
{
    inside->removed =
        service_call(inside->root, SVC_HANDLE_UNREGISTER, inside->record, inside->kind);
    inside->looked_up =
        service_call(inside->root, SVC_HANDLE_LOOKUP, inside->handle, inside->kind, nullptr);
    service_call(inside->root, SVC_HANDLE_REGISTER, static_cast<void*>(&inside->replacement_record),
                 inside->kind, static_cast<void*>(&inside->replacement_record), 0u,
                 &inside->replacement);
    return TARN_S_OK;
}

// An export that waited for its own pin would never return. The removal therefore only retires the
// entry when the calling thread holds a pin on it, and leaves the node for the last unpin to give
// back.
TEST_F(Pins, AnExportThatUnregistersItsOwnObjectDoesNotWaitForItself)
{
    ASSERT_EQ(env_implement(master_, SVC_TEST_REMOVE_INSIDE, remove_inside, nullptr), TARN_S_OK);
    struct Case {
        const char* what;
        TARN_HANDLE handle;
        TARN_HANDLE_KIND kind;
        void* record;
    };
    const Case cases[] = {
        {"request", request_handle_, TARN_HANDLE_KIND_MAILBOX_REQUEST, &request_},
        {"master", master_handle_, TARN_HANDLE_KIND_MASTER, master_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Another thread's export on it as well: the removal does not wait for that one either,
        // since that export may be waiting for the object's lock that this one holds.
        PinHolder other(harness_.root, c.handle, c.kind);
        ASSERT_EQ(other.result(), TARN_S_OK);
        InsideRemoval inside;
        inside.root = harness_.root;
        inside.record = c.record;
        inside.kind = c.kind;
        inside.handle = c.handle;
        // Runs on a second thread so that an export that does wait for itself shows up as a
        // timeout in the check below.
        auto exporting = std::async(std::launch::async, [&] {
            return handle_call(harness_.root, c.handle, c.kind, SVC_TEST_REMOVE_INSIDE, &inside);
        });
        ASSERT_TRUE(returns(exporting));
        EXPECT_EQ(exporting.get(), TARN_S_OK);
        EXPECT_EQ(inside.removed, TARN_S_OK);
        EXPECT_EQ(inside.looked_up, TARN_E_BAD_OBJECT);
        EXPECT_NE(inside.replacement & TARN_HANDLE_INDEX_MASK, c.handle & TARN_HANDLE_INDEX_MASK);
        // The other pin keeps the node until it drops; then the node is free.
        EXPECT_EQ(pins_of(c.handle), 1u);
        EXPECT_EQ(node_of(c.handle).handle, c.handle);
        other.let_go();
        // No removal is waiting any more, so the holder's unpin itself has freed the node; let_go
        // returns only after that.
        EXPECT_EQ(node_of(c.handle).handle, 0u);
        EXPECT_EQ(find(c.handle, c.kind), TARN_E_BAD_OBJECT);
        // The replacement's record is a member of the local inside, so its entry must leave the
        // registry before this round ends.
        remove(&inside.replacement_record, c.kind);
    }
}

// An object lock that blocks: a critical section entered through the contract.
TARN_RESULT section_enter(TARN_ENV*, void* context, TARN_ENV*)
{
    TarnEnterCriticalSection(static_cast<TARN_CRITICAL_SECTION*>(context));
    return TARN_S_OK;
}

TARN_RESULT section_leave(TARN_ENV*, void* context, TARN_ENV*)
{
    TarnLeaveCriticalSection(static_cast<TARN_CRITICAL_SECTION*>(context));
    return TARN_S_OK;
}

// The test keeps the object lock so that an export stops between its pin and its service. The
// entry is unregistered in that gap; when the export gets the lock at last, it has to notice this,
// answer TARN_E_BAD_OBJECT and drop its pin, which in turn lets the removal end.
TEST_F(Pins, AnExportThatReachesTheLockAfterTheFreeBeganDoesNotCallItsService)
{
    TARN_CRITICAL_SECTION* section = nullptr;
    TarnInitializeCriticalSection(&section, "test object lock");
    ASSERT_NE(section, nullptr);
    ASSERT_EQ(env_implement(harness_.root, SVC_HANDLE_OBJECT_LOCK, section_enter, section),
              TARN_S_OK);
    ASSERT_EQ(env_implement(harness_.root, SVC_HANDLE_OBJECT_UNLOCK, section_leave, section),
              TARN_S_OK);
    TarnEnterCriticalSection(section);
    ServiceLog log;
    auto exporting = std::async(std::launch::async, [&] {
        return handle_call(harness_.root, master_handle_, TARN_HANDLE_KIND_MASTER, SVC_TEST_EXPORT,
                           &log, 1);
    });
    // The pin shows that the export has resolved the handle. If the removal began earlier, the
    // export would be refused at the start and the check after the lock would not be tested at
    // all.
    ASSERT_TRUE(eventually([&] { return pins_of(master_handle_) == 1; }));
    auto freeing =
        std::async(std::launch::async, [&] { return remove(master_, TARN_HANDLE_KIND_MASTER); });
    ASSERT_TRUE(eventually(
        [&] { return find(master_handle_, TARN_HANDLE_KIND_MASTER) == TARN_E_BAD_OBJECT; }));
    EXPECT_TRUE(still_waiting(freeing));
    // Opens the way for the export. The removal is still waiting at this point, held up by the
    // export's pin.
    TarnLeaveCriticalSection(section);
    ASSERT_TRUE(returns(exporting));
    EXPECT_EQ(exporting.get(), TARN_E_BAD_OBJECT);
    EXPECT_EQ(log.calls, 0);
    ASSERT_TRUE(returns(freeing));
    EXPECT_EQ(freeing.get(), TARN_S_OK);
    // The lock services go before the section is deleted, so that no later export can enter a
    // section that no longer exists.
    env_undeclare_service(harness_.root, SVC_HANDLE_OBJECT_LOCK.id);
    env_undeclare_service(harness_.root, SVC_HANDLE_OBJECT_UNLOCK.id);
    TarnDeleteCriticalSection(section);
}

// What SVC_HANDLE_CHECK_FREE answers inside an export, for the master's handle and the
// request's, on the export's thread and on another.
struct FreeChecks {
    TARN_ENV* root = nullptr;
    TARN_HANDLE master = 0;
    TARN_HANDLE request = 0;
    TARN_RESULT master_here = 0;
    TARN_RESULT request_here = 0;
    TARN_RESULT master_elsewhere = 0;
};

inline constexpr Service<0x7F0004, FreeChecks*> SVC_TEST_CHECK_FREE{};
inline constexpr Service<0x7F0005, Record*, FreeChecks*> SVC_TEST_CHECK_FREE_RECORD{};

TARN_RESULT check_free_inside(TARN_ENV*, void*, FreeChecks* checks)
{
    checks->master_here = service_call(checks->root, SVC_HANDLE_CHECK_FREE, checks->master);
    checks->request_here = service_call(checks->root, SVC_HANDLE_CHECK_FREE, checks->request);
    // The new thread holds no pins, so its answer shows whether the check looks at the calling
    // thread or at the entry's count. It is joined before the return, so its result is written by
    // the time the export ends.
    std::thread([checks] {
        checks->master_elsewhere =
            service_call(checks->root, SVC_HANDLE_CHECK_FREE, checks->master);
    }).join();
    return TARN_S_OK;
}

// Does the same for an export that passes the record; it exists only to take the extra parameter.
TARN_RESULT check_free_inside_record(TARN_ENV* env, void* context, Record*, FreeChecks* checks)
{
    return check_free_inside(env, context, checks);
}

// The question is whether a free on this thread would pull the object from under an export that
// the same thread is running. Outside exports the answer is success, also for handle 0, which
// names nothing.
TEST_F(Pins, CheckFreeRefusesOnlyInsideAnExportOnWhatTheHandleNames)
{
    ASSERT_EQ(env_implement(master_, SVC_TEST_CHECK_FREE, check_free_inside, nullptr), TARN_S_OK);
    ASSERT_EQ(env_implement(master_, SVC_TEST_CHECK_FREE_RECORD, check_free_inside_record, nullptr),
              TARN_S_OK);
    EXPECT_EQ(check_free(master_handle_), TARN_S_OK);
    EXPECT_EQ(check_free(0), TARN_S_OK);
    struct Case {
        const char* what;
        bool through_request;
        TARN_RESULT request_here;
    };
    // Inside an export on the master the master cannot be freed, the request can; inside an
    // export on the request neither can, since the request lives in the master.
    const Case cases[] = {{"master", false, TARN_S_OK}, {"request", true, TARN_E_BUSY}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreeChecks checks;
        checks.root = harness_.root;
        checks.master = master_handle_;
        checks.request = request_handle_;
        // The two paths pin differently: an export on the request holds the request and the
        // master, one on the master holds the master alone.
        const TARN_RESULT result =
            c.through_request ? handle_call_record(harness_.root, request_handle_,
                                                   TARN_HANDLE_KIND_MAILBOX_REQUEST,
                                                   SVC_TEST_CHECK_FREE_RECORD, &checks)
                              : handle_call(harness_.root, master_handle_, TARN_HANDLE_KIND_MASTER,
                                            SVC_TEST_CHECK_FREE, &checks);
        ASSERT_EQ(result, TARN_S_OK);
        EXPECT_EQ(checks.master_here, TARN_E_BUSY);
        EXPECT_EQ(checks.request_here, c.request_here);
        // The master is pinned at that moment in both cases, yet another thread may free it: that
        // free would wait for the pin, not deadlock on it.
        EXPECT_EQ(checks.master_elsewhere, TARN_S_OK);
    }
    EXPECT_EQ(check_free(master_handle_), TARN_S_OK);
    EXPECT_EQ(check_free(request_handle_), TARN_S_OK);
}

// Holds three pins and retires the entry of one. Only the check of that pin may fail; the other
// two must still succeed.
TEST_F(Pins, ThePinCheckAnswersForItsOwnEntriesOnly)
{
    // Another pinned entry goes (this thread holds the pin on it, so the removal does not wait):
    // the pins of the master and the request are not touched by it.
    int other = 0;
    const TARN_HANDLE other_handle = add(&other, TARN_HANDLE_KIND_PI_CLIENT, &other);
    TARN_HANDLE_PIN on_other{};
    TARN_HANDLE_PIN on_master{};
    TARN_HANDLE_PIN on_request{};
    ASSERT_EQ(pin(other_handle, TARN_HANDLE_KIND_PI_CLIENT, &on_other), TARN_S_OK);
    ASSERT_EQ(pin(master_handle_, TARN_HANDLE_KIND_MASTER, &on_master), TARN_S_OK);
    ASSERT_EQ(pin(request_handle_, TARN_HANDLE_KIND_MAILBOX_REQUEST, &on_request), TARN_S_OK);
    // This raises the registry's count of retirements, so the checks below can no longer pass on
    // an unchanged count and have to look at their own entries.
    ASSERT_EQ(remove(&other, TARN_HANDLE_KIND_PI_CLIENT), TARN_S_OK);
    EXPECT_EQ(check(&on_other), TARN_E_BAD_OBJECT);
    EXPECT_EQ(check(&on_master), TARN_S_OK);
    EXPECT_EQ(check(&on_request), TARN_S_OK);
    EXPECT_EQ(check(nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(unpin(&on_request), TARN_S_OK);
    EXPECT_EQ(unpin(&on_master), TARN_S_OK);
    EXPECT_EQ(unpin(&on_other), TARN_S_OK);
    EXPECT_EQ(unpin(nullptr), TARN_E_INVALID_POINTER);
    // The last pin gave the removed entry's node back.
    EXPECT_EQ(node_of(other_handle).handle, 0u);
}

// The pins of one thread on one entry are counted, not merged. The outer service reads 1, the
// inner one 2, and after both have returned the count is back at 0.
TEST_F(Pins, NestedExportsOnOneEntryCountTheirPins)
{
    // An export whose service runs another export on the same handle: two pins, both dropped.
    struct Nested {
        Pins* test;
        std::uint32_t pins_inside = 0;
        std::uint32_t pins_inner = 0;
    };
    // The services are static so that the lambdas below can name them without a capture; a lambda
    // with a capture would not convert to a plain function pointer.
    static constexpr Service<0x7F0006, Nested*> kOuter{};
    static constexpr Service<0x7F0007, Nested*> kInner{};
    ASSERT_EQ(env_implement(
                  master_, kInner,
                  [](TARN_ENV*, void*, Nested* nested) -> TARN_RESULT {
                      nested->pins_inner = nested->test->pins_of(nested->test->master_handle());
                      return TARN_S_OK;
                  },
                  nullptr),
              TARN_S_OK);
    ASSERT_EQ(env_implement(
                  master_, kOuter,
                  [](TARN_ENV*, void*, Nested* nested) -> TARN_RESULT {
                      // Read before the inner export starts, so only the outer export's pin is
                      // counted.
                      nested->pins_inside = nested->test->pins_of(nested->test->master_handle());
                      return handle_call(nested->test->root(), nested->test->master_handle(),
                                         TARN_HANDLE_KIND_MASTER, kInner, nested);
                  },
                  nullptr),
              TARN_S_OK);
    Nested nested{this};
    EXPECT_EQ(handle_call(harness_.root, master_handle_, TARN_HANDLE_KIND_MASTER, kOuter, &nested),
              TARN_S_OK);
    EXPECT_EQ(nested.pins_inside, 1u);
    EXPECT_EQ(nested.pins_inner, 2u);
    EXPECT_EQ(pins_of(master_handle_), 0u);
    // With both pins dropped the thread no longer counts as being inside an export on the master,
    // so a free from here is allowed again.
    EXPECT_EQ(check_free(master_handle_), TARN_S_OK);
}

} // namespace
