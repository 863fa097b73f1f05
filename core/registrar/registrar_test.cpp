/*
 * Tests the module registrar end to end: module entries record registrations, states and remote
 * requests, and the tests then look at what the root, master and executor environments really
 * hold. Most tests run the registrar's entry and the entries under test through the fixture's
 * harness, create environments below the root, and compare slot states, contexts, log lines or
 * bytes in use. Handlers and hooks are plain functions, so they report through globals, which a
 * test must reset before it relies on them. Executor environments are destroyed before the master
 * they were created from. The last test covers the module list runner on its own, without a
 * registrar.
 */
#include "core/log/log_test_support.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "core/registrar/registrar_test_support.h"
#include "tarn/tarn_result.h"

#include <gtest/gtest.h>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The upper half of a service id is a module number, so the probe services below, 0x60xxxx, belong
// to this one. The second module claims ids of the first to provoke collisions.
constexpr std::uint32_t kTestModule = 0x60;
constexpr std::uint32_t kOtherModule = 0x61;

// Every handler of the test module reports the context it was called with.
std::vector<void*> g_contexts;

// The context is the only thing that differs between environments for the same handler, so the
// order and the addresses collected here show which environment's state a call received.
TARN_RESULT report_context(TARN_ENV*, void* context)
{
    g_contexts.push_back(context);
    return TARN_S_OK;
}

using Probe = Service<0x600000>;

// A service id per mask row of the table below.
constexpr TARN_SERVICE_ID probe_id(std::size_t row)
{
    // Row 0 gives 0x600001 and row 10 gives 0x60000B. The offset of one keeps the rows clear of
    // 0x600000, the id of Probe, which only lends its signature.
    return (kTestModule << 16) | static_cast<TARN_SERVICE_ID>(row + 1);
}

// A row reaches a column when its mask shares a bit with that environment's kind. For example,
// 0xA0000000 is 0x20000000 | 0x80000000, so it reaches the master and RT and nothing else. The
// column order must match the order in which the tests fill their environments.
struct MaskCase {
    TARN_ENV_KIND_MASK mask;
    // root, master, RT, WORK, SYNQ, SYS
    bool reaches[6];
};

// The last three rows are the full mask with bits taken out: 0xEFFF0000 lacks the root's bit,
// 0x6FFF0000 lacks the root's and RT's, and 0xDFFF0000 lacks the master's. They show that a
// missing bit excludes an environment even when nearly all others are set.
constexpr MaskCase kMaskCases[] = {
    {TARN_ENV_KIND_ROOT, {true, false, false, false, false, false}},
    {TARN_ENV_KIND_MASTER, {false, true, false, false, false, false}},
    {TARN_ENV_KIND_RT, {false, false, true, false, false, false}},
    {TARN_ENV_KIND_SYS, {false, false, false, false, false, true}},
    {0x30000000u, {true, true, false, false, false, false}},
    {0xA0000000u, {false, true, true, false, false, false}},
    {TARN_ENV_KIND_EXECUTORS, {false, false, true, true, true, true}},
    {TARN_ENV_KIND_ALL, {true, true, true, true, true, true}},
    {0xEFFF0000u, {false, true, true, true, true, true}},
    {0x6FFF0000u, {false, true, false, true, true, true}},
    {0xDFFF0000u, {true, false, true, true, true, true}},
};

// Records one implemented service per row through the raw service call, with the row's mask and an
// id of its own. Because no id is used twice, the state of a slot answers for exactly one mask.
TARN_RESULT mask_module_entry(TARN_ENV* env, void*)
{
    for (std::size_t row = 0; row < std::size(kMaskCases); ++row) {
        const TARN_RESULT result =
            service_call(env, SVC_REGISTRAR_REGISTER, kTestModule, TARN_REGISTRATION_IMPLEMENT,
                         kMaskCases[row].mask, probe_id(row),
                         env_generic_handler(Probe{}, report_context), TARN_PRIORITY_NORMAL);
        // Stopping at the first error passes it to the module list, so a refused row shows up as a
        // failed start and not as a puzzling slot state later.
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return TARN_S_OK;
}

// Shared fixture: a new harness, and with it a new root, for every test, so ids may be reused
// between tests. Only the context list is cleared here; the other globals are reset by the tests
// that use them.
class Registrar : public ::testing::Test {
protected:
    void SetUp() override { g_contexts.clear(); }

    // Runs the registrar's entry and then the given module's, as the module list would.
    TARN_RESULT start(const TARN_MODULE_LIST_ENTRY& module)
    {
        // The registrar has to come first. Its entry installs the services that the second entry
        // calls to record its registrations.
        const TARN_MODULE_LIST_ENTRY modules[] = {
            {TARN_MODULE_REGISTRAR, "registrar", registrar_module_entry}, module};
        return harness_.start(modules, std::size(modules));
    }

    RegistrarHarness harness_;
};

// Builds one environment of every kind in the table and checks each pair of mask and environment,
// 11 rows by 6 columns, so unwanted installations are caught as well as lacking ones.
TEST_F(Registrar, MasksSelectTheKindsOfEnvironment)
{
    ASSERT_EQ(start({kTestModule, "test", mask_module_entry}), TARN_S_OK);
    TARN_ENV* master = nullptr;
    ASSERT_EQ(harness_.create_master(&master), TARN_S_OK);
    // Columns 0 and 1 are the root and the master; the loop below fills 2 to 5 in the order RT,
    // WORK, SYNQ, SYS, which is the column order of the table.
    TARN_ENV* envs[6] = {harness_.root, master};
    const std::uint32_t classes[] = {TARN_ENV_KIND_RT, TARN_ENV_KIND_WORK, TARN_ENV_KIND_SYNQ,
                                     TARN_ENV_KIND_SYS};
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(harness_.create_executor(master, classes[i], &envs[2 + i]), TARN_S_OK);
    }
    for (std::size_t row = 0; row < std::size(kMaskCases); ++row) {
        for (std::size_t kind = 0; kind < 6; ++kind) {
            SCOPED_TRACE(::testing::Message()
                         << "mask 0x" << std::hex << kMaskCases[row].mask << " env " << kind);
            // State 2 means declared with a handler, 1 declared without one, and 0 not declared.
            // The rows are recorded as implementations, so 1 would be wrong in any column.
            EXPECT_EQ(env_service_state(envs[kind], probe_id(row)),
                      kMaskCases[row].reaches[kind] ? 2 : 0);
        }
    }
    // The executor environments are children of the master, so they go first and the master last.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(harness_.destroy_executor(envs[2 + i]), TARN_S_OK);
    }
    EXPECT_EQ(harness_.destroy_master(master), TARN_S_OK);
}

// How many registration nodes of the test module each new environment's record holds, read from
// the module's creation hooks while the record is still offered.
std::vector<std::size_t> g_node_counts;

// Walks the registrar's own lists, modules first and then the nodes of the test module. The record
// belongs to the registrar and is only read. If it is not offered, a count of 0 is stored, which
// makes the comparison fail instead of leaving a gap in the list.
void count_nodes(TARN_ENV* env)
{
    TARN_REGISTRAR* record = nullptr;
    std::size_t count = 0;
    if (TARN_SUCCEEDED(service_call(env, SVC_REGISTRAR_GET_SELF, &record))) {
        for (const TARN_MODULE_RECORD* module = record->first; module != nullptr;
             module = module->next) {
            // The module number is tested in the inner condition, so the nodes of other modules,
            // such as any of the registrar's own, are passed over without being counted.
            for (const TARN_REGISTRATION_NODE* node = module->first;
                 node != nullptr && module->module_id == kTestModule; node = node->next) {
                ++count;
            }
        }
    }
    g_node_counts.push_back(count);
}

// Runs in the root while a master is being created. The environment to inspect is the last
// argument, not the first, which is the environment the event was broadcast in.
TARN_RESULT count_on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    count_nodes(master);
    return TARN_S_OK;
}

TARN_RESULT count_on_executor_env_created(TARN_ENV*, void*, TARN_ENV* executor, std::uint32_t,
                                          std::uint32_t)
{
    count_nodes(executor);
    return TARN_S_OK;
}

// Adds two hooks to the mask rows. The one for the root must not turn up in a master's record,
// while the one for the master must, and neither belongs in an executor environment's record.
TARN_RESULT counting_module_entry(TARN_ENV* env, void* context)
{
    TARN_RESULT result = mask_module_entry(env, context);
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record(env, kTestModule, TARN_REGISTRATION_HOOK, TARN_ENV_KIND_ROOT,
                                  SVC_CREATOR_ON_ENV_CREATED, count_on_env_created);
    }
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record(env, kTestModule, TARN_REGISTRATION_HOOK, TARN_ENV_KIND_MASTER,
                                  SVC_MASTER_EVT_EXECUTOR_ENV_CREATED,
                                  count_on_executor_env_created);
    }
    return result;
}

// Every master brings its environment and its executor environments, each with a record: a record
// carries a node only for a registration that reaches its environment or, for the master's, the
// executor environments made from it; what reaches only the root stays in the root's record.
TEST_F(Registrar, RecordsCarryOnlyTheRegistrationsThatCanReachThem)
{
    // The fixture does not clear this list, and the final comparison is of the whole list, so
    // leftovers from an earlier run would break it.
    g_node_counts.clear();
    ASSERT_EQ(start({kTestModule, "test", counting_module_entry}), TARN_S_OK);
    TARN_ENV* master = nullptr;
    ASSERT_EQ(harness_.create_master(&master), TARN_S_OK);
    const std::uint32_t classes[] = {TARN_ENV_KIND_RT, TARN_ENV_KIND_WORK, TARN_ENV_KIND_SYNQ,
                                     TARN_ENV_KIND_SYS};
    TARN_ENV* executors[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(harness_.create_executor(master, classes[i], &executors[i]), TARN_S_OK);
    }
    // The master's: every mask row but the root's alone, and the hook of the executors' creation.
    std::vector<std::size_t> expected{std::size(kMaskCases) - 1 + 1};
    // Starts at column 2, since 0 and 1 are the root and the master. Counting the table's columns
    // keeps the expectation right when rows are added.
    for (std::size_t kind = 2; kind < 6; ++kind) {
        std::size_t reaching = 0;
        for (const MaskCase& row : kMaskCases) {
            reaching += row.reaches[kind] ? 1 : 0;
        }
        expected.push_back(reaching);
    }
    // With the present table this is {11, 6, 5, 5, 6}: for the master ten rows plus one hook, then
    // RT, WORK, SYNQ and SYS in order of creation. RT has 6 because rows 2, 5, 6, 7, 8 and 10
    // carry its bit.
    EXPECT_EQ(g_node_counts, expected);
    for (TARN_ENV* executor : executors) {
        EXPECT_EQ(harness_.destroy_executor(executor), TARN_S_OK);
    }
    EXPECT_EQ(harness_.destroy_master(master), TARN_S_OK);
}

// Kind 1 declares only, kind 2 hooks a service declared elsewhere, kind 3 declares and implements.
TARN_RESULT report_step(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*, TARN_ASYNC_REQUEST**)
{
    return report_context(env, context);
}

using Shared = Service<0x600010>;
using DeclaredOnly = Service<0x600011>;
using Nowhere = Service<0x600012>;

// Records one case for each way a registration can end: a hook on an event that only the master
// declares, an implementation for root and master (0x30000000), a declaration without handler, and
// a hook whose service does not exist yet.
TARN_RESULT kinds_module_entry(TARN_ENV* env, void*)
{
    TARN_RESULT result =
        registrar_record(env, kTestModule, TARN_REGISTRATION_HOOK, TARN_ENV_KIND_MASTER,
                         SVC_MASTER_EVT_START_STEP, report_step);
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record(env, kTestModule, TARN_REGISTRATION_IMPLEMENT, 0x30000000u,
                                  Shared{}, report_context);
    }
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record_declare(env, kTestModule, TARN_ENV_KIND_ALL, DeclaredOnly{});
    }
    if (TARN_SUCCEEDED(result)) {
        // Nobody declares this one: the hook is left out without an error.
        result = registrar_record(env, kTestModule, TARN_REGISTRATION_HOOK, TARN_ENV_KIND_ALL,
                                  Nowhere{}, report_context);
    }
    return result;
}

TEST_F(Registrar, KindsDeclareImplementAndHook)
{
    ASSERT_EQ(start({kTestModule, "test", kinds_module_entry}), TARN_S_OK);
    TARN_ENV* master = nullptr;
    // The master is made by hand here because its step event must be declared before the creation
    // broadcast. The registrar installs during that broadcast, and a hook finds its slot only if
    // the service is declared by then.
    ASSERT_EQ(env_create(harness_.root, &master), TARN_S_OK);
    // The master declares its own event before its creation broadcast, as the master module does.
    ASSERT_EQ(env_declare_service(master, SVC_MASTER_EVT_START_STEP.id), TARN_S_OK);
    // The registrar hooks the destruction event of a new master; without this declaration the
    // creation would fail, as CreationThatCannotHookTheDestructionEventFailsWithoutLeaks shows.
    env_declare_service(master, SVC_MASTER_EVT_ENV_DESTROYED.id);
    env_declare_service(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED.id);
    ASSERT_EQ(service_broadcast(harness_.root, SVC_CREATOR_ON_ENV_CREATED, master), TARN_S_OK);

    EXPECT_EQ(env_service_state(harness_.root, Shared::id), 2);
    EXPECT_EQ(env_service_state(master, Shared::id), 2);
    // A hook does not declare its service, so the step event stays unknown in the root, where
    // neither the mask nor a declaration applies.
    EXPECT_EQ(env_service_state(harness_.root, SVC_MASTER_EVT_START_STEP.id), 0);
    EXPECT_EQ(env_service_state(master, SVC_MASTER_EVT_START_STEP.id), 2);
    EXPECT_EQ(env_service_state(harness_.root, DeclaredOnly::id), 1);
    EXPECT_EQ(env_service_state(master, DeclaredOnly::id), 1);
    EXPECT_EQ(env_service_state(master, Nowhere::id), 0);

    // A hook refused once is installed by the next installation that finds its service.
    ASSERT_EQ(env_declare_service(harness_.root, Nowhere::id), TARN_S_OK);
    EXPECT_EQ(service_call(harness_.root, SVC_REGISTRAR_INSTALL), TARN_S_OK);
    EXPECT_EQ(env_service_state(harness_.root, Nowhere::id), 2);
    EXPECT_EQ(service_call(harness_.root, SVC_REGISTRAR_INSTALL), TARN_S_OK); // nothing twice
    // A broadcast runs the chain of handlers, so a hook put in by both installations would report
    // two contexts here. The slot state alone could not tell, as it would be 2 either way.
    g_contexts.clear();
    EXPECT_EQ(service_broadcast(harness_.root, Nowhere{}), TARN_S_OK);
    EXPECT_EQ(g_contexts.size(), 1u);

    EXPECT_EQ(harness_.destroy_master(master), TARN_S_OK);
}

// One pair of registrations by the same module for the same service. The second is refused when
// the masks overlap, for hooks only if the handler is the same too. For example, 0x20000000 and
// 0xA0000000 share the master's bit and clash, while 0x20000000 and 0x10000000 share none and are
// both kept.
struct DuplicateCase {
    const char* name;
    TARN_REGISTRATION_KIND kind;
    TARN_ENV_KIND_MASK first_mask;
    TARN_ENV_KIND_MASK second_mask;
    bool same_handler;
    TARN_RESULT second_result;
};

// Printed by its name: the bytes of the case would show addresses, different in every run.
void PrintTo(const DuplicateCase& test, std::ostream* out)
{
    *out << test.name;
}

// Only its address matters: it must differ from report_context, because two hooks with different
// handlers on one service are both accepted.
TARN_RESULT other_handler(TARN_ENV*, void*)
{
    return TARN_S_OK;
}

class RegistrarDuplicates : public Registrar,
                            public ::testing::WithParamInterface<DuplicateCase> {};

// Records from within a master's creation and checks two separate refusals: the duplicate within
// one module, answered at once by the recording, and the clash between two modules, which surfaces
// only at installation as the result of the broadcast.
TEST_P(RegistrarDuplicates, OverlappingMasksOfOneModuleAreRefused)
{
    const DuplicateCase& c = GetParam();
    // An entry of null is skipped by the module list, so the root starts with the registrar alone
    // and no registration of the test module disturbs the case.
    ASSERT_EQ(start({kTestModule, "nothing", nullptr}), TARN_S_OK);
    // Recording is over in the root once the modules are registered: use a master's creation.
    static const DuplicateCase* current;
    // The recording function must convert to a plain function pointer, so it cannot capture
    // anything. These statics carry the case in and both results out, and they are written anew
    // for every case.
    static TARN_RESULT first;
    static TARN_RESULT second;
    current = &c;
    auto record_twice = [](TARN_ENV* root, void*, TARN_ENV* master) -> TARN_RESULT {
        // A declaration carries no handler, so both registrations pass null for it. For the other
        // kinds the second handler differs only when the case asks for it.
        const TARN_SERVICE_HANDLER handler = current->kind == TARN_REGISTRATION_DECLARE
                                                 ? nullptr
                                                 : env_generic_handler(Probe{}, report_context);
        const TARN_SERVICE_HANDLER second_handler =
            current->same_handler || handler == nullptr
                ? handler
                : env_generic_handler(Probe{}, other_handler);
        first = service_call(master, SVC_REGISTRAR_REGISTER, kTestModule, current->kind,
                             current->first_mask, Probe::id, handler, TARN_PRIORITY_NORMAL);
        second =
            service_call(master, SVC_REGISTRAR_REGISTER, kTestModule, current->kind,
                         current->second_mask, Probe::id, second_handler, TARN_PRIORITY_NORMAL);
        // The same registration by another module is never a duplicate of the recording; the
        // installation refuses a second declaration of the service (see RegistrarCollisions).
        EXPECT_EQ(service_call(master, SVC_REGISTRAR_REGISTER, kOtherModule, current->kind,
                               current->first_mask, Probe::id, handler, TARN_PRIORITY_NORMAL),
                  TARN_S_OK);
        static_cast<void>(root);
        return TARN_S_OK;
    };
    TARN_ENV* master = nullptr;
    ASSERT_EQ(env_create(harness_.root, &master), TARN_S_OK);
    env_declare_service(master, SVC_MASTER_EVT_ENV_DESTROYED.id);
    env_declare_service(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED.id);
    // Registered by hand because the root no longer takes recordings after the start. The handler
    // runs between the registrar's two hooks of this event, after recording is opened for the new
    // master and before it is installed and closed.
    ASSERT_EQ(env_register_handler(harness_.root, SVC_CREATOR_ON_ENV_CREATED, +record_twice,
                                   nullptr, TARN_PRIORITY_NORMAL),
              TARN_S_OK);
    // Nobody declares the probe for the hooks, so they wait; both modules' declarations of it
    // meet in the master environment.
    {
        const LogCapture quiet; // keeps the refusal's line out of the test's output
        // The first registration and the other module's copy both reach the master, since each
        // case's first mask contains 0x20000000. As declarations they collide and fail the
        // creation; as hooks they wait for a service nobody declares, so the creation succeeds.
        EXPECT_EQ(service_broadcast(harness_.root, SVC_CREATOR_ON_ENV_CREATED, master),
                  c.kind == TARN_REGISTRATION_HOOK ? TARN_S_OK : TARN_E_MODULE_INIT);
    }
    EXPECT_EQ(first, TARN_S_OK);
    EXPECT_EQ(second, c.second_result);
    EXPECT_EQ(harness_.destroy_master(master), TARN_S_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrarDuplicates,
    ::testing::Values(
        DuplicateCase{"implement_overlap", 3, 0x20000000u, 0x30000000u, true,
                      TARN_E_INVALID_ARGUMENTS},
        DuplicateCase{"implement_disjoint", 3, 0x20000000u, 0x10000000u, true, TARN_S_OK},
        DuplicateCase{"declare_overlap", 1, 0xFFFF0000u, 0x00080000u, true,
                      TARN_E_INVALID_ARGUMENTS},
        DuplicateCase{"hook_same_handler", 2, 0x20000000u, 0xA0000000u, true,
                      TARN_E_INVALID_ARGUMENTS},
        DuplicateCase{"hook_other_handler", 2, 0x20000000u, 0x20000000u, false, TARN_S_OK},
        DuplicateCase{"implement_other_handler", 3, 0x20000000u, 0x20000000u, false,
                      TARN_E_INVALID_ARGUMENTS}),
    [](const ::testing::TestParamInfo<DuplicateCase>& param_info) {
        // The name becomes part of the test's name, so it must be unique among the cases and
        // contain only letters, digits and underscores.
        return param_info.param.name;
    });

// ---------------------------------------------------------------------------------------------
// Collisions: two parts of the library that claim one slot stop the start, and say so.

using Claimed = Service<0x600040>;

// This handler and the next do the same thing, but the registrar compares handlers by address, so
// two functions are needed to tell a different handler from the same one registered twice.
TARN_RESULT claimed_first(TARN_ENV*, void*)
{
    return TARN_S_OK;
}

TARN_RESULT claimed_second(TARN_ENV*, void*)
{
    return TARN_S_OK;
}

// A module that records one line on the claimed service.
template <std::uint32_t Module, TARN_REGISTRATION_KIND Kind, TARN_ENV_KIND_MASK Mask,
          Claimed::Handler Handler>
TARN_RESULT claim_entry(TARN_ENV* env, void*)
{
    // The kind is chosen at compile time, but all three forms are compiled for every
    // instantiation, which is why the declaring cases still have to supply a handler argument,
    // null.
    constexpr TARN_MODULE_REGISTRATION table[] = {
        Kind == TARN_REGISTRATION_DECLARE ? registrar_declare<Claimed{}>(Mask)
        : Kind == TARN_REGISTRATION_HOOK  ? registrar_hook<Claimed{}, Handler>(Mask)
                                          : registrar_implement<Claimed{}, Handler>(Mask),
    };
    return registrar_record_table(env, Module, table, std::size(table));
}

// Parts that declare or register on the root by hand, as the creator does with its own services.
TARN_RESULT declare_by_hand_entry(TARN_ENV* env, void*)
{
    return env_declare_service(env, Claimed::id);
}

// Puts a handler on the root's slot without going through the recording, so the registrar can
// discover it only in the slot itself. The declaration must come first, as a handler cannot be
// registered on an undeclared service.
TARN_RESULT register_by_hand_entry(TARN_ENV* env, void*)
{
    const TARN_RESULT result = env_declare_service(env, Claimed::id);
    if (TARN_FAILED(result)) {
        return result;
    }
    return env_register_handler(env, Claimed{}, claimed_first, nullptr, TARN_PRIORITY_NORMAL);
}

// The outcome is split between start and master because a collision is noticed in the environment
// where the installation happens: masks for the root fail the start, masks for masters let it pass
// and fail the first master.
struct CollisionCase {
    const char* name;
    TarnModuleEntry first;
    TarnModuleEntry second;
    TARN_RESULT start_result;
    TARN_RESULT master_result; // creating a master after a start that succeeded
    const char* said;          // what the registrar says, or "" for nothing
    std::size_t root_handlers; // handlers of the claimed service in the root after the start
};

constexpr TARN_ENV_KIND_MASK kRoot = TARN_ENV_KIND_ROOT;
constexpr TARN_ENV_KIND_MASK kMaster = TARN_ENV_KIND_MASTER;

// Module 0x60 runs first, so the blame falls on 0x61. The handler counts show what remains of the
// first claim: 1 if it brought a handler, 0 if it only declared or aimed at masters. In the last
// case a hook joins an implementation, which is no collision, and the root ends with 2.
const CollisionCase kCollisionCases[] = {
    {"implemented_twice",
     claim_entry<kTestModule, TARN_REGISTRATION_IMPLEMENT, kRoot, claimed_first>,
     claim_entry<kOtherModule, TARN_REGISTRATION_IMPLEMENT, kRoot, claimed_second>,
     TARN_E_MODULE_INIT, TARN_S_OK,
     "module 0x61: service 0x600040 is declared already in the environment of kind 0x10000000", 1},
    {"declared_twice", claim_entry<kTestModule, TARN_REGISTRATION_DECLARE, kRoot, nullptr>,
     claim_entry<kOtherModule, TARN_REGISTRATION_DECLARE, TARN_ENV_KIND_ALL, nullptr>,
     TARN_E_MODULE_INIT, TARN_S_OK,
     "module 0x61: service 0x600040 is declared already in the environment of kind 0x10000000", 0},
    {"implemented_where_declared_by_hand", declare_by_hand_entry,
     claim_entry<kOtherModule, TARN_REGISTRATION_IMPLEMENT, kRoot, claimed_second>,
     TARN_E_MODULE_INIT, TARN_S_OK, "module 0x61: service 0x600040 is declared already", 0},
    {"same_handler_twice", register_by_hand_entry,
     claim_entry<kOtherModule, TARN_REGISTRATION_HOOK, kRoot, claimed_first>, TARN_E_MODULE_INIT,
     TARN_S_OK, "module 0x61: service 0x600040 has this handler already", 1},
    {"implemented_twice_for_masters",
     claim_entry<kTestModule, TARN_REGISTRATION_IMPLEMENT, kMaster, claimed_first>,
     claim_entry<kOtherModule, TARN_REGISTRATION_IMPLEMENT, kMaster, claimed_second>, TARN_S_OK,
     TARN_E_MODULE_INIT,
     "module 0x61: service 0x600040 is declared already in the environment of kind 0x20000000", 0},
    {"hook_beside_implementation",
     claim_entry<kTestModule, TARN_REGISTRATION_IMPLEMENT, kRoot, claimed_first>,
     claim_entry<kOtherModule, TARN_REGISTRATION_HOOK, kRoot, claimed_second>, TARN_S_OK, TARN_S_OK,
     "", 2},
};

void PrintTo(const CollisionCase& c, std::ostream* os)
{
    *os << c.name;
}

class RegistrarCollisions : public Registrar,
                            public ::testing::WithParamInterface<CollisionCase> {};

// Counts the chain from its head, which lies in the environment's slot table itself. A service
// that is declared but has no handler still has that head, with a null handler, and counts as 0.
std::size_t handler_count(TARN_ENV* env, TARN_SERVICE_ID id)
{
    std::size_t count = 0;
    for (const TARN_SERVICE_SLOT* node = &env->slots[env_slot_number(id)];
         node != nullptr && node->handler != nullptr; node = node->next) {
        ++count;
    }
    return count;
}

// Counts matches that do not overlap by continuing behind the last one. The searched part must not
// be empty, since the search would then not move forward; the caller handles the case without a
// message before it gets here.
std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

TEST_P(RegistrarCollisions, ASlotClaimedTwiceFailsTheStartAndIsSaidOnce)
{
    const CollisionCase& c = GetParam();
    const TARN_MODULE_LIST_ENTRY modules[] = {
        {TARN_MODULE_REGISTRAR, "registrar", registrar_module_entry},
        {kTestModule, "first", c.first},
        {kOtherModule, "second", c.second},
    };
    // Capturing begins before the start, so that lines said during the start, the repeated
    // installation and the master's creation all end up in the same text.
    LogCapture log;
    EXPECT_EQ(harness_.start(modules, std::size(modules)), c.start_result);
    // Every later installation answers the refusal again, without saying it again.
    EXPECT_EQ(service_call(harness_.root, SVC_REGISTRAR_INSTALL), c.start_result);
    // Stays null when the start failed, as no master is attempted then. If creating it fails, the
    // harness may still have handed the environment out, and it is destroyed at the end in that
    // case as well.
    TARN_ENV* master = nullptr;
    if (TARN_SUCCEEDED(c.start_result)) {
        EXPECT_EQ(harness_.create_master(&master), c.master_result);
    }
    const std::string said = log.text();
    if (c.said[0] == '\0') {
        EXPECT_EQ(said, "");
    } else {
        EXPECT_EQ(occurrences(said, c.said), 1u) << said;
        EXPECT_EQ(log.count(TARN_LOG_ERROR, {"Module registrar:", c.said}), 1u) << said;
        // Searches for the service id by itself, so a second line about the same collision in
        // other words would be caught too.
        EXPECT_EQ(occurrences(said, "service 0x600040"), 1u) << said;
    }
    // The refused implementation did not join the chain of the one that was there first.
    EXPECT_EQ(handler_count(harness_.root, Claimed::id), c.root_handlers);
    if (master != nullptr) {
        EXPECT_EQ(harness_.destroy_master(master), TARN_S_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistrarCollisions, ::testing::ValuesIn(kCollisionCases),
                         [](const ::testing::TestParamInfo<CollisionCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// A module that keeps one state per environment: the root's from its entry, each master's from
// its creation hook, and executor environments inherit their master's.
int g_root_state;
// Only the addresses of these variables are used, as contexts that can be told apart; their values
// are not read.
int g_master_states[2];
int g_masters_made;
using ContextProbe = Service<0x600020>;
using MasterOnly = Service<0x600021>;

// Gives the new master a context of its own before the registrar installs anything there. The
// root's context is left alone because the call goes to the master's environment.
TARN_RESULT context_module_on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    // The remainder keeps the index inside the two states: the first master gets state 0, the
    // second state 1.
    void* state = &g_master_states[g_masters_made % 2];
    TARN_RESULT result = service_call(master, SVC_REGISTRAR_SET_MODULE_CONTEXT, kTestModule, state);
    if (TARN_SUCCEEDED(result) && g_masters_made == 0) {
        // Only the first master (and its executor environments) gets this one.
        result = registrar_record(master, kTestModule, TARN_REGISTRATION_IMPLEMENT,
                                  TARN_ENV_KIND_ALL, MasterOnly{}, report_context);
    }
    ++g_masters_made;
    return result;
}

TARN_RESULT context_module_entry(TARN_ENV* env, void*)
{
    TARN_RESULT result =
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, kTestModule, &g_root_state);
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record(env, kTestModule, TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_ALL,
                                  ContextProbe{}, report_context);
    }
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record(env, kTestModule, TARN_REGISTRATION_HOOK, TARN_ENV_KIND_ROOT,
                                  SVC_CREATOR_ON_ENV_CREATED, context_module_on_env_created);
    }
    return result;
}

// Checks that what is set or recorded in one environment reaches its children but neither its
// parent nor its siblings. The executor environment is made from the first master, after the
// second one exists, so inheriting from the newest master would be noticed.
TEST_F(Registrar, ContextsAndLateRegistrationsStayInTheirEnvironment)
{
    g_masters_made = 0;
    ASSERT_EQ(start({kTestModule, "test", context_module_entry}), TARN_S_OK);
    TARN_ENV* first = nullptr;
    TARN_ENV* second = nullptr;
    TARN_ENV* executor = nullptr;
    ASSERT_EQ(harness_.create_master(&first), TARN_S_OK);
    ASSERT_EQ(harness_.create_master(&second), TARN_S_OK);
    ASSERT_EQ(harness_.create_executor(first, TARN_ENV_KIND_RT, &executor), TARN_S_OK);

    for (TARN_ENV* env : {harness_.root, first, second, executor}) {
        EXPECT_EQ(service_call(env, ContextProbe{}), TARN_S_OK);
    }
    // The fourth address equals the second: the executor environment has no context of its own and
    // works with that of the first master.
    EXPECT_EQ(g_contexts, (std::vector<void*>{&g_root_state, &g_master_states[0],
                                              &g_master_states[1], &g_master_states[0]}));

    // The mask of this service includes the root's bit, yet the root stays at 0, because the
    // registration was recorded in the first master's record. The mask filters only within that
    // record and what is made from it.
    EXPECT_EQ(env_service_state(harness_.root, MasterOnly::id), 0);
    EXPECT_EQ(env_service_state(first, MasterOnly::id), 2);
    EXPECT_EQ(env_service_state(executor, MasterOnly::id), 2);
    EXPECT_EQ(env_service_state(second, MasterOnly::id), 0);

    void* context = nullptr;
    EXPECT_EQ(service_call(second, SVC_REGISTRAR_GET_MODULE_CONTEXT, kTestModule, &context),
              TARN_S_OK);
    EXPECT_EQ(context, &g_master_states[1]);
    EXPECT_EQ(service_call(harness_.root, SVC_REGISTRAR_GET_MODULE_CONTEXT, kTestModule, &context),
              TARN_S_OK);
    EXPECT_EQ(context, &g_root_state);

    EXPECT_EQ(harness_.destroy_executor(executor), TARN_S_OK);
    EXPECT_EQ(harness_.destroy_master(first), TARN_S_OK);
    EXPECT_EQ(harness_.destroy_master(second), TARN_S_OK);
}

// What the module's creation hook finds in the new environment tells which of the registrar's
// hooks ran before it (192) and which after it (62).
int g_recording_during_hook;

// Stores the state of the registering service as seen from a hook of normal priority, 2 if
// recording is open in the new environment.
TARN_RESULT observe_on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    g_recording_during_hook = env_service_state(master, SVC_REGISTRAR_REGISTER.id);
    return TARN_S_OK;
}

using LateRoot = Service<0x600030>;

// Records one more service while the modules-registered event runs, as the handle registry does.
TARN_RESULT observe_on_modules_registered(TARN_ENV* env, void*)
{
    // Still possible because this hook runs ahead of the registrar's own at 62, which installs
    // what was recorded and then closes the recording in the root.
    return registrar_record(env, kTestModule, TARN_REGISTRATION_IMPLEMENT, TARN_ENV_KIND_ROOT,
                            LateRoot{}, report_context);
}

TARN_RESULT observe_module_entry(TARN_ENV* env, void*)
{
    TARN_RESULT result =
        registrar_record(env, kTestModule, TARN_REGISTRATION_HOOK, TARN_ENV_KIND_ROOT,
                         SVC_CREATOR_ON_ENV_CREATED, observe_on_env_created);
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record(env, kTestModule, TARN_REGISTRATION_HOOK, TARN_ENV_KIND_ROOT,
                                  SVC_CREATOR_ON_MODULES_REGISTERED, observe_on_modules_registered);
    }
    return result;
}

TEST_F(Registrar, CreationEventsOpenAndCloseWithTheRegistrar)
{
    ASSERT_EQ(start({kTestModule, "test", observe_module_entry}), TARN_S_OK);
    // The root's chain of the creation event: registrar 192, the module at 127, registrar 62.
    std::vector<int> priorities;
    for (const TARN_SERVICE_SLOT* node =
             &harness_.root->slots[env_slot_number(SVC_CREATOR_ON_ENV_CREATED.id)];
         node != nullptr; node = node->next) {
        priorities.push_back(node->priority);
    }
    // The chain runs from the highest priority to the lowest. The registrar has to enclose the
    // module hooks: 192 opens the new environment's record before they use it, and 62 installs
    // what they added.
    EXPECT_EQ(priorities, (std::vector<int>{192, 127, 62}));
    // Recording ends in the root with the modules-registered event; reading contexts stays.
    EXPECT_EQ(env_service_state(harness_.root, SVC_REGISTRAR_SET_MODULE_CONTEXT.id), 0);
    EXPECT_EQ(env_service_state(harness_.root, SVC_REGISTRAR_REGISTER.id), 0);
    EXPECT_EQ(env_service_state(harness_.root, SVC_REGISTRAR_GET_SELF.id), 0);
    EXPECT_EQ(env_service_state(harness_.root, SVC_REGISTRAR_GET_MODULE_CONTEXT.id), 2);
    EXPECT_EQ(env_service_state(harness_.root, SVC_REGISTRAR_INSTALL.id), 2);
    EXPECT_EQ(env_service_state(harness_.root, LateRoot::id), 2); // installed by the 62 hook

    // No slot state is negative, so -1 would reveal that the hook did not run at all.
    g_recording_during_hook = -1;
    TARN_ENV* master = nullptr;
    ASSERT_EQ(harness_.create_master(&master), TARN_S_OK);
    EXPECT_EQ(g_recording_during_hook, 2);                              // offered by the 192 hook
    EXPECT_EQ(env_service_state(master, SVC_REGISTRAR_REGISTER.id), 0); // withdrawn at 62
    EXPECT_EQ(env_service_state(master, SVC_REGISTRAR_GET_MODULE_CONTEXT.id), 2);
    EXPECT_EQ(env_service_state(master, SVC_REGISTRAR_INSTALL.id), 0);
    EXPECT_EQ(harness_.destroy_master(master), TARN_S_OK);
}

// Sends the destruction events by hand and measures each environment's memory between the event
// and env_destroy, which the harness would do in one step. The second round shows that the first
// left the root able to serve further masters.
TEST_F(Registrar, DestroyedEnvironmentsFreeTheirRecordsAndKeepTheRoots)
{
    ASSERT_EQ(start({kTestModule, "test", mask_module_entry}), TARN_S_OK);
    for (int round = 0; round < 2; ++round) {
        TARN_ENV* master = nullptr;
        ASSERT_EQ(env_create(harness_.root, &master), TARN_S_OK);
        env_declare_service(master, SVC_MASTER_EVT_ENV_DESTROYED.id);
        env_declare_service(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED.id);
        // Taken after the declarations and before the creation event, so the comparison covers
        // just what the registrar and the modules add.
        const std::uint64_t master_before = env_bytes_in_use(master);
        ASSERT_EQ(service_broadcast(harness_.root, SVC_CREATOR_ON_ENV_CREATED, master), TARN_S_OK);
        EXPECT_EQ(env_service_state(master, probe_id(1)), 2);

        TARN_ENV* executor = nullptr;
        ASSERT_EQ(env_create(master, &executor), TARN_S_OK);
        env_declare_service(executor, SVC_EXECUTOR_ON_ENV_DESTROYED.id);
        const std::uint64_t executor_before = env_bytes_in_use(executor);
        // The class mask has the bits of all four executor kinds, so row 6, whose mask is the same
        // value, is sure to be installed.
        ASSERT_EQ(service_broadcast(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, executor,
                                    TARN_ENV_KIND_EXECUTORS, 0u),
                  TARN_S_OK);
        EXPECT_EQ(env_service_state(executor, probe_id(6)), 2);
        ASSERT_EQ(service_broadcast(executor, SVC_EXECUTOR_ON_ENV_DESTROYED, master), TARN_S_OK);
        // Equality, not just a smaller number: the record, its nodes and the installed handlers
        // must all have been given back before the environment itself goes.
        EXPECT_EQ(env_bytes_in_use(executor), executor_before);
        EXPECT_EQ(env_service_state(executor, probe_id(6)), 0);
        env_destroy(executor);

        ASSERT_EQ(service_broadcast(master, SVC_MASTER_EVT_ENV_DESTROYED), TARN_S_OK);
        EXPECT_EQ(env_bytes_in_use(master), master_before);
        EXPECT_EQ(env_service_state(master, probe_id(1)), 0);
        EXPECT_EQ(env_service_state(master, SVC_REGISTRAR_GET_MODULE_CONTEXT.id), 0);
        env_destroy(master);
        EXPECT_EQ(env_service_state(harness_.root, probe_id(0)), 2);
    }
    ASSERT_EQ(harness_.teardown(), TARN_S_OK);
    EXPECT_EQ(env_service_state(harness_.root, probe_id(0)), 0);
    // Relies on the ids from 0x250000 to 0x250005 following one another without a gap.
    for (TARN_SERVICE_ID id = SVC_REGISTRAR_SET_MODULE_CONTEXT.id;
         id <= SVC_REGISTRAR_DECLARE_STATE.id; ++id) {
        EXPECT_EQ(env_service_state(harness_.root, id), 0);
    }
    // These events were declared by the creator's side and not by the registrar, so they stay
    // declared at 1; only the registrar's hooks on them are gone.
    for (TARN_SERVICE_ID id : {SVC_CREATOR_ON_MODULES_REGISTERED.id, SVC_CREATOR_ON_ENV_CREATED.id,
                               SVC_CREATOR_ON_TEARDOWN.id}) {
        EXPECT_EQ(env_service_state(harness_.root, id), 1) << std::hex << id;
    }
}

TEST_F(Registrar, CreationThatCannotHookTheDestructionEventFailsWithoutLeaks)
{
    ASSERT_EQ(start({kTestModule, "test", mask_module_entry}), TARN_S_OK);
    // A master environment without its destruction event: the registrar cannot follow it.
    TARN_ENV* master = nullptr;
    // env_create makes a bare environment, whereas the harness would declare the events of a
    // master. Nothing is declared before the broadcast, so the registrar's attempt to hook the
    // destruction event fails.
    ASSERT_EQ(env_create(harness_.root, &master), TARN_S_OK);
    const std::uint64_t before = env_bytes_in_use(master);
    EXPECT_EQ(service_broadcast(harness_.root, SVC_CREATOR_ON_ENV_CREATED, master),
              TARN_E_MODULE_INIT); // env_register_handler on an undeclared service
    EXPECT_EQ(env_bytes_in_use(master), before);
    EXPECT_EQ(env_service_state(master, probe_id(1)), 0);
    // Destroyed directly: the destruction event was not declared, and the registrar has already
    // taken back what it had put in.
    env_destroy(master);

    TARN_ENV* good = nullptr;
    ASSERT_EQ(harness_.create_master(&good), TARN_S_OK);
    TARN_ENV* executor = nullptr;
    ASSERT_EQ(env_create(good, &executor), TARN_S_OK);
    // The same failure one level down. The master is complete, but the executor environment lacks
    // its own destruction event.
    EXPECT_EQ(service_broadcast(good, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED, executor,
                                TARN_ENV_KIND_RT, TARN_ENV_KIND_RT),
              TARN_E_MODULE_INIT);
    EXPECT_EQ(env_service_state(executor, probe_id(2)), 0);
    env_destroy(executor);
    EXPECT_EQ(harness_.destroy_master(good), TARN_S_OK);
}

// A module that declares its state in its table: the registrar makes it in every master and RT
// environment, hands it to the module's handlers, and frees it after the fini.
struct ProbeState {
    std::uint32_t made_in_kind; // set by the init
    std::uint32_t word;         // zero when the registrar hands the block over
};
// The lists keep blocks in the order of init and fini. After the environment is gone their
// addresses may still be compared, but the blocks must not be read.
std::vector<ProbeState*> g_inits;
std::vector<ProbeState*> g_finis;
TARN_RESULT g_init_result = TARN_S_OK;
using StateProbe = Service<0x600040>;

// Notes the block before returning the chosen result, so a failing init still counts as having
// been called. The check of the untouched word shows that the block arrives zeroed.
TARN_RESULT state_init(TARN_ENV*, TARN_ENV_KIND_MASK kind, void* block)
{
    auto* state = static_cast<ProbeState*>(block);
    EXPECT_EQ(state->word, 0u);
    state->made_in_kind = kind;
    g_inits.push_back(state);
    return g_init_result;
}

void state_fini(TARN_ENV*, void* block)
{
    g_finis.push_back(static_cast<ProbeState*>(block));
}

// The masks differ on purpose: the state exists for master and RT environments, while the service
// is installed in all but the root. A WORK environment therefore has the handler without a state
// of its own.
constexpr TARN_MODULE_REGISTRATION kStateRegistrations[] = {
    registrar_state<ProbeState>(TARN_ENV_KIND_MASTER | TARN_ENV_KIND_RT, state_init, state_fini),
    registrar_implement<StateProbe{}, report_context>(TARN_ENV_KIND_ALL & ~TARN_ENV_KIND_ROOT),
};

TARN_RESULT state_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, kTestModule, kStateRegistrations,
                                  std::size(kStateRegistrations));
}

// Follows two states from init to fini, and checks which one the handlers get in an environment
// inside the state's mask and in one outside it.
TEST_F(Registrar, AStateInTheTableIsMadeHandedToTheHandlersAndFreed)
{
    g_inits.clear();
    g_finis.clear();
    g_init_result = TARN_S_OK;
    ASSERT_EQ(start({kTestModule, "test", state_module_entry}), TARN_S_OK);
    TARN_ENV* master = nullptr;
    // Taken after the start, so the root's lasting allocations are included and only what the
    // master and its children leave behind can make the final comparison fail.
    const std::uint64_t before = env_bytes_in_use(harness_.root);
    ASSERT_EQ(harness_.create_master(&master), TARN_S_OK);
    TARN_ENV* rt = nullptr;
    TARN_ENV* work = nullptr;
    ASSERT_EQ(harness_.create_executor(master, TARN_ENV_KIND_RT, &rt), TARN_S_OK);
    ASSERT_EQ(harness_.create_executor(master, TARN_ENV_KIND_WORK, &work), TARN_S_OK);
    ASSERT_EQ(g_inits.size(), 2u); // the master's and the RT environment's; WORK is outside
    EXPECT_NE(g_inits[0], g_inits[1]);
    EXPECT_EQ(g_inits[0]->made_in_kind, TARN_ENV_KIND_MASTER);
    EXPECT_EQ(g_inits[1]->made_in_kind, TARN_ENV_KIND_RT);

    for (TARN_ENV* env : {master, rt, work}) {
        EXPECT_EQ(service_call(env, StateProbe{}), TARN_S_OK);
    }
    // WORK sees its master's state, as an environment outside a module's mask always does.
    EXPECT_EQ(g_contexts, (std::vector<void*>{g_inits[0], g_inits[1], g_inits[0]}));
    void* found = nullptr;
    EXPECT_EQ(service_call(rt, SVC_REGISTRAR_GET_MODULE_CONTEXT, kTestModule, &found), TARN_S_OK);
    EXPECT_EQ(found, g_inits[1]);

    const std::uint64_t rt_in_use = env_bytes_in_use(rt);
    EXPECT_EQ(harness_.destroy_executor(work), TARN_S_OK);
    // Destroying the WORK environment must not run a fini: the state it used belongs to the
    // master, which is still in use.
    EXPECT_TRUE(g_finis.empty());
    ASSERT_EQ(service_broadcast(rt, SVC_EXECUTOR_ON_ENV_DESTROYED, master), TARN_S_OK);
    EXPECT_EQ(g_finis, (std::vector<ProbeState*>{g_inits[1]}));
    // At least the block's 8 bytes must have returned to the RT environment's memory. It is an
    // upper bound and not an equality because the registrar's record for that environment is freed
    // along with it.
    EXPECT_LE(env_bytes_in_use(rt) + sizeof(ProbeState), rt_in_use);
    env_destroy(rt);
    EXPECT_EQ(harness_.destroy_master(master), TARN_S_OK);
    // The master's state is released last, after the environments that may have borrowed it.
    EXPECT_EQ(g_finis, (std::vector<ProbeState*>{g_inits[1], g_inits[0]}));
    EXPECT_EQ(env_bytes_in_use(harness_.root), before);
}

// The error must come out of the broadcast unchanged, not turned into TARN_E_MODULE_INIT as for a
// collision. No fini may follow, because the state was not completed.
TEST_F(Registrar, AFailedStateInitFailsTheCreationWithoutAFini)
{
    g_inits.clear();
    g_finis.clear();
    g_init_result = TARN_E_NO_MEMORY;
    ASSERT_EQ(start({kTestModule, "test", state_module_entry}), TARN_S_OK);
    TARN_ENV* master = nullptr;
    ASSERT_EQ(env_create(harness_.root, &master), TARN_S_OK);
    env_declare_service(master, SVC_MASTER_EVT_ENV_DESTROYED.id);
    env_declare_service(master, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED.id);
    const std::uint64_t before = env_bytes_in_use(master);
    // The init's error is the creation's.
    EXPECT_EQ(service_broadcast(harness_.root, SVC_CREATOR_ON_ENV_CREATED, master),
              TARN_E_NO_MEMORY);
    EXPECT_EQ(g_inits.size(), 1u);
    EXPECT_TRUE(g_finis.empty());
    // The block and the record are released even though no fini ran, so the environment is back
    // where it was before the event.
    EXPECT_EQ(env_bytes_in_use(master), before);
    EXPECT_EQ(env_service_state(master, StateProbe::id), 0);
    env_destroy(master);
    // Put back to success, as the variable outlives the test and state_init would go on failing
    // for later users.
    g_init_result = TARN_S_OK;
}

TARN_RESULT root_state_entry(TARN_ENV* env, void*)
{
    // The full mask contains the root's bit, which the declaration of a state refuses. The entry
    // returns that error, and the start reports it as TARN_E_MODULE_INIT.
    constexpr TARN_MODULE_REGISTRATION table[] = {registrar_state<ProbeState>(TARN_ENV_KIND_ALL)};
    return registrar_record_table(env, kTestModule, table, std::size(table));
}

TEST_F(Registrar, TheRootKeepsNoStateOfTheTable)
{
    // The root's state is the module's own, made in its entry.
    EXPECT_EQ(start({kTestModule, "test", root_state_entry}), TARN_E_MODULE_INIT);
}

// Remote requests: a module declares them in its table for the SYS executor environments; the
// registrar keeps them in a table of that environment, with the module's context there, and
// installs none of them into a slot.
struct RemoteState {
    std::uint32_t word;
};
// The two ids are far apart and declared in descending order, index 0x50 before 0x03, so finding
// them cannot depend on declaration order or on neighbouring ids.
constexpr RemoteRequest<0x600050> kRemoteFirst{};
constexpr RemoteRequest<0x600003> kRemoteSecond{};
using SysService = Service<0x600051>;
std::vector<std::uint32_t> g_remote_calls;

// Records the header along with the context. The request buffer is not touched, which lets the
// test call it with null and a capacity of 0.
TARN_RESULT remote_request_probe(TARN_ENV*, void* context, std::uint32_t header, std::uint8_t*,
                                 std::uint32_t)
{
    g_contexts.push_back(context);
    g_remote_calls.push_back(header);
    return TARN_S_OK;
}

// State, requests and an ordinary service share one table, so the test can check that they get the
// same context and that the service still goes into a slot.
constexpr TARN_MODULE_REGISTRATION kRemoteRegistrations[] = {
    registrar_state<RemoteState>(TARN_ENV_KIND_SYS),
    registrar_remote<kRemoteFirst, remote_request_probe>(TARN_ENV_KIND_SYS),
    registrar_remote<kRemoteSecond, remote_request_probe>(TARN_ENV_KIND_SYS),
    registrar_implement<SysService{}, report_context>(TARN_ENV_KIND_SYS),
};

TARN_RESULT remote_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, kTestModule, kRemoteRegistrations,
                                  std::size(kRemoteRegistrations));
}

// The same id declared by a second module.
TARN_RESULT remote_rival_entry(TARN_ENV* env, void*)
{
    constexpr TARN_MODULE_REGISTRATION table[] = {
        registrar_remote<kRemoteFirst, remote_request_probe>(TARN_ENV_KIND_SYS),
    };
    return registrar_record_table(env, kOtherModule, table, std::size(table));
}

// Looks up both requests as the server would, calls the handlers it gets back, and then tries ids
// and environments that must yield nothing.
TEST_F(Registrar, RemoteRequestsAreFoundOnlyWhereDeclaredAndInNoSlot)
{
    g_remote_calls.clear();
    ASSERT_EQ(start({kTestModule, "test", remote_module_entry}), TARN_S_OK);
    TARN_ENV* master = nullptr;
    TARN_ENV* sys = nullptr;
    TARN_ENV* rt = nullptr;
    ASSERT_EQ(harness_.create_master(&master), TARN_S_OK);
    ASSERT_EQ(harness_.create_executor(master, TARN_ENV_KIND_SYS, &sys), TARN_S_OK);
    ASSERT_EQ(harness_.create_executor(master, TARN_ENV_KIND_RT, &rt), TARN_S_OK);
    void* state = nullptr;
    ASSERT_EQ(service_call(sys, SVC_REGISTRAR_GET_MODULE_CONTEXT, kTestModule, &state), TARN_S_OK);
    // Were the state null, comparing it with the contexts found below would prove nothing.
    ASSERT_NE(state, nullptr);

    for (const TARN_SERVICE_ID id : {kRemoteFirst.id, kRemoteSecond.id}) {
        TarnRemoteRequestHandler handler = nullptr;
        void* context = nullptr;
        ASSERT_EQ(service_call(sys, SVC_REGISTRAR_FIND_REMOTE, id, &handler, &context), TARN_S_OK);
        EXPECT_EQ(context, state);
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(handler(sys, context, id, nullptr, 0), TARN_S_OK);
        // A remote request is no service of the environment: nothing reaches it by its id.
        EXPECT_EQ(env_service_state(sys, id), 0);
    }
    EXPECT_EQ(g_remote_calls, (std::vector<std::uint32_t>{kRemoteFirst.id, kRemoteSecond.id}));
    EXPECT_EQ(g_contexts, (std::vector<void*>{state, state}));

    // Other ids, and environments outside the mask, find nothing; the table's own services
    // of the environment stay services.
    struct Miss {
        TARN_ENV* env;
        TARN_SERVICE_ID id;
    };
    // In order: an ordinary service, an index nobody declared, module 0x7F as the highest one
    // accepted, module 0x80 and index 0x80 as the first ones beyond the limit of 128, and finally
    // a declared id asked for in two environments outside its mask.
    for (const Miss& miss : {Miss{sys, SysService::id}, Miss{sys, 0x600004u}, Miss{sys, 0x7F0050u},
                             Miss{sys, 0x800050u}, Miss{sys, 0x600080u}, Miss{rt, kRemoteFirst.id},
                             Miss{master, kRemoteFirst.id}}) {
        TarnRemoteRequestHandler handler = nullptr;
        void* context = nullptr;
        EXPECT_EQ(service_call(miss.env, SVC_REGISTRAR_FIND_REMOTE, miss.id, &handler, &context),
                  TARN_E_NOT_IMPLEMENTED)
            << std::hex << miss.id;
    }
    EXPECT_EQ(service_call(sys, SysService{}), TARN_S_OK);

    EXPECT_EQ(harness_.destroy_executor(rt), TARN_S_OK);
    EXPECT_EQ(harness_.destroy_executor(sys), TARN_S_OK);
    EXPECT_EQ(harness_.destroy_master(master), TARN_S_OK);
}

// The clash shows only when a SYS environment is made, since the mask names no other. The lookup
// afterwards works in the refused environment, which still holds the first module's request until
// it is destroyed.
TEST_F(Registrar, ARemoteRequestDeclaredTwiceFailsItsEnvironmentAndIsSaidOnce)
{
    const TARN_MODULE_LIST_ENTRY modules[] = {
        {TARN_MODULE_REGISTRAR, "registrar", registrar_module_entry},
        {kTestModule, "first", remote_module_entry},
        {kOtherModule, "second", remote_rival_entry},
    };
    LogCapture log;
    // The root and the master hold no remote request: both come up.
    ASSERT_EQ(harness_.start(modules, std::size(modules)), TARN_S_OK);
    TARN_ENV* master = nullptr;
    ASSERT_EQ(harness_.create_master(&master), TARN_S_OK);
    TARN_ENV* sys = nullptr;
    // The harness hands the environment out despite the failure, and the test relies on that both
    // for the lookup and for destroying it.
    EXPECT_EQ(harness_.create_executor(master, TARN_ENV_KIND_SYS, &sys), TARN_E_MODULE_INIT);
    EXPECT_EQ(log.count(TARN_LOG_ERROR, {"Module registrar: module 0x61: service 0x600050 is "
                                         "declared as a remote request already in the "
                                         "environment of kind 0x00080000"}),
              1u)
        << log.text();
    // The first declaration stands.
    TarnRemoteRequestHandler handler = nullptr;
    void* context = nullptr;
    EXPECT_EQ(service_call(sys, SVC_REGISTRAR_FIND_REMOTE, kRemoteFirst.id, &handler, &context),
              TARN_S_OK);
    EXPECT_EQ(harness_.destroy_executor(sys), TARN_S_OK);
    EXPECT_EQ(harness_.destroy_master(master), TARN_S_OK);
}

int g_calls;
TARN_RESULT entry_ok(TARN_ENV* env, void* context)
{
    EXPECT_EQ(env, context); // the root in both arguments
    ++g_calls;
    return TARN_S_OK;
}
// Returns a code unlike the general start error, so the test can tell whether the list passed it
// on or replaced it.
TARN_RESULT entry_fails(TARN_ENV*, void*)
{
    ++g_calls;
    return 0x8123;
}

// Runs the list directly on a bare root. It must skip entries of null, stop at the first error and
// choose which code to return from the number of the module that failed.
TEST(ModuleList, FirstFailureStopsTheList)
{
    TARN_ENV* root = nullptr;
    ASSERT_EQ(env_create(nullptr, &root), TARN_S_OK);
    struct Case {
        std::uint32_t failing_module;
        TARN_RESULT result;
    };
    // The same error, 0x8123, comes back unchanged only for the master configuration module. For
    // 0x06 and for TARN_MODULE_NONE it is replaced by TARN_E_MODULE_INIT.
    for (const Case& c :
         {Case{0x06, TARN_E_MODULE_INIT}, Case{TARN_MODULE_MASTER_CONFIGURATION, 0x8123u},
          Case{TARN_MODULE_NONE, TARN_E_MODULE_INIT}}) {
        const TARN_MODULE_LIST_ENTRY entries[] = {
            {0x03, "ok", entry_ok},
            {0x04, "not built", nullptr},
            {c.failing_module, "fails", entry_fails},
            {0x07, "never", entry_ok},
        };
        g_calls = 0;
        EXPECT_EQ(env_run_module_entries(root, entries, std::size(entries)), c.result);
        // The two calls are the good entry and the failing one. The null entry between them adds
        // nothing, and the one after the failure is not reached; it would make three.
        EXPECT_EQ(g_calls, 2);
    }
    g_calls = 0;
    // A list that ends with a null entry still succeeds, so a module without an entry is not an
    // error.
    const TARN_MODULE_LIST_ENTRY fine[] = {{0x03, "ok", entry_ok}, {0x04, "none", nullptr}};
    EXPECT_EQ(env_run_module_entries(root, fine, std::size(fine)), TARN_S_OK);
    EXPECT_EQ(g_calls, 1);
    env_destroy(root);
}

} // namespace
