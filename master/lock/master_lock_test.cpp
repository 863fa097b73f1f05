// The master lock: which INI settings make it on which platform, what the exports do with it,
// its balance through start and destruction, and its failures.
#include "core/handles/handles_services.h"
#include "core/registrar/lifecycle_services.h"
#include "master/lock/master_lock.h"
#include "master/lock/master_stage_test_support.h"
#include "runtime/tasks/master_hooks_services.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <thread>

namespace {

// The tests drive real master locks through a MasterStage, which builds the root, makes the
// masters and destroys the remaining ones when it leaves scope. Whether a lock exists is read from
// service states, and whether it is held is found by trying it from a second thread. The matrix
// tests vary platform and INI text. The single tests cover entry depth, separation of masters,
// destruction and failures, and the contract tests enter the lock through the root. The probe
// service declared here runs as an export, so it reports the lock's state from inside a handle
// call.
inline constexpr Service<0x7E0001, bool*> kProbeLockHeld{};

// Reads the section from the context of the lock service's slot. That context points to the
// variable holding the section pointer, not to the section itself, hence the extra dereference.
// Null means this master has no lock handler.
TARN_CRITICAL_SECTION* lock_section(TARN_ENV* master)
{
    const TARN_SERVICE_SLOT& slot = master->slots[env_slot_number(SVC_MASTER_LOCK.id)];
    if (slot.handler == nullptr || slot.context == nullptr) {
        return nullptr;
    }
    return *static_cast<TARN_CRITICAL_SECTION**>(slot.context);
}

// True when another thread cannot enter the master's lock right now.
bool lock_held_elsewhere(TARN_ENV* master)
{
    // A master without a lock counts as not held, so callers can use this check in the cases
    // without a lock too.
    TARN_CRITICAL_SECTION* section = lock_section(master);
    if (section == nullptr) {
        return false;
    }
    TARN_RESULT tried = TARN_S_OK;
    // The try needs a thread of its own because the owner may enter again: from the calling thread
    // it would succeed even while that thread holds the lock. Trying the section directly also
    // avoids SVC_MASTER_LOCK, which would wait without limit.
    std::thread other([&] {
        tried = service_call(master, SVC_CRITSECT_TRY_ENTER, section);
        if (tried == TARN_S_OK) {
            service_call(master, SVC_CRITSECT_LEAVE, section);
        }
    });
    // The join comes before tried is read, so the plain variable needs no atomic. Only TARN_E_BUSY
    // counts as held; another failure gives false.
    other.join();
    return tried == TARN_E_BUSY;
}

// Handler of the probe service. It runs on the exporting thread, so a lock entered around the call
// shows up as held to the helper's second thread.
TARN_RESULT probe_lock_held(TARN_ENV* env, void*, bool* held)
{
    *held = lock_held_elsewhere(env);
    return TARN_S_OK;
}

// One row of the matrix: start is the result expected from create_and_open, and lock_exists tells
// whether the lock services must have handlers afterwards.
struct LockCase {
    const char* name;
    std::int32_t thread_count; // -1 executor threads, 0 polled
    const char* ini_text;
    TARN_RESULT start;
    bool lock_exists;
};

// Printed by its name: the bytes of the case would show addresses, different in every run.
void PrintTo(const LockCase& test, std::ostream* out)
{
    *out << test.name;
}

class LockEnableMatrix : public ::testing::TestWithParam<LockCase> {};

// Checks each setting twice: by the service states after the open, and by an export through a
// handle that observes whether the lock is really held during the call.
TEST_P(LockEnableMatrix, DecidesWhetherExportsRunUnderTheLock)
{
    const LockCase& c = GetParam();
    MasterStage stage;
    ASSERT_EQ(stage.start(c.thread_count), TARN_S_OK);
    MasterStage::Master* master = nullptr;
    EXPECT_EQ(stage.create_and_open("M1", c.ini_text, &master), c.start);
    if (TARN_FAILED(c.start)) {
        // State 1 is declared without a handler, 2 is declared with one, and 0 is not declared. A
        // refused setting must leave the service declared but without a handler.
        EXPECT_EQ(env_service_state(master->env, SVC_MASTER_LOCK.id), 1);
        return;
    }
    EXPECT_EQ(env_service_state(master->env, SVC_MASTER_LOCK.id), c.lock_exists ? 2 : 1);
    EXPECT_EQ(env_service_state(master->env, SVC_MASTER_UNLOCK.id), c.lock_exists ? 2 : 1);
    // The start left the lock as often as it entered it.
    EXPECT_FALSE(lock_held_elsewhere(master->env));

    // The probe is implemented in the master's environment but called from the root by handle, so
    // the call takes the same road as an export, including the object lock.
    ASSERT_EQ(env_implement(master->env, kProbeLockHeld, probe_lock_held, nullptr), TARN_S_OK);
    TARN_HANDLE handle = 0;
    ASSERT_EQ(service_call(stage.root(), SVC_HANDLE_REGISTER, static_cast<void*>(master->env),
                           TARN_HANDLE_KIND_MASTER, static_cast<void*>(master->env), 0u, &handle),
              TARN_S_OK);
    // Starts as the opposite of the expected value, so a probe that never ran cannot pass the
    // comparison below.
    bool held = !c.lock_exists;
    EXPECT_EQ(handle_call(stage.root(), handle, TARN_HANDLE_KIND_MASTER, kProbeLockHeld, &held),
              TARN_S_OK);
    EXPECT_EQ(held, c.lock_exists);
    // The handle call must leave the lock again once the handler has returned.
    EXPECT_FALSE(lock_held_elsewhere(master->env));
    // The handle goes before the stage's destructor destroys the environment it refers to.
    service_call(stage.root(), SVC_HANDLE_UNREGISTER, static_cast<void*>(master->env),
                 TARN_HANDLE_KIND_MASTER);
}

// With executor threads the lock is the default and lock.enable=0 is refused; other values, such
// as 5, still give a lock. On the polled platform only the value 1 makes one, so 5 behaves like a
// missing key.
INSTANTIATE_TEST_SUITE_P(
    Settings, LockEnableMatrix,
    ::testing::Values(LockCase{"ThreadsNoKey", -1, "", TARN_S_OK, true},
                      LockCase{"ThreadsOff", -1, "lock.enable=0\n", TARN_E_BAD_INI_CONTENT, false},
                      LockCase{"ThreadsOn", -1, "lock.enable=1\n", TARN_S_OK, true},
                      LockCase{"ThreadsOtherValue", -1, "lock.enable=5\n", TARN_S_OK, true},
                      LockCase{"PolledNoKey", 0, "", TARN_S_OK, false},
                      LockCase{"PolledOff", 0, "lock.enable=0\n", TARN_S_OK, false},
                      LockCase{"PolledOn", 0, "lock.enable=1\n", TARN_S_OK, true},
                      LockCase{"PolledOtherValue", 0, "lock.enable=5\n", TARN_S_OK, false}),
    [](const ::testing::TestParamInfo<LockCase>& p) { return std::string(p.param.name); });

TEST(MasterLock, TheOwnerMayEnterAgainAndOthersWait)
{
    MasterStage stage;
    ASSERT_EQ(stage.start(-1), TARN_S_OK);
    MasterStage::Master* master = nullptr;
    ASSERT_EQ(stage.create_and_open("M1", "", &master), TARN_S_OK);
    EXPECT_EQ(service_call(master->env, SVC_MASTER_LOCK), TARN_S_OK);
    EXPECT_EQ(service_call(master->env, SVC_MASTER_LOCK), TARN_S_OK);
    EXPECT_EQ(service_call(master->env, SVC_MASTER_UNLOCK), TARN_S_OK);
    // Two enters and one leave: one level remains, so other threads are still kept out until the
    // second leave.
    EXPECT_TRUE(lock_held_elsewhere(master->env));
    EXPECT_EQ(service_call(master->env, SVC_MASTER_UNLOCK), TARN_S_OK);
    EXPECT_FALSE(lock_held_elsewhere(master->env));
}

TEST(MasterLock, LeavingAllLevelsFreesTheLockAndEnteringAgainRestoresThem)
{
    MasterStage stage;
    ASSERT_EQ(stage.start(-1), TARN_S_OK);
    MasterStage::Master* master = nullptr;
    ASSERT_EQ(stage.create_and_open("M1", "", &master), TARN_S_OK);
    // 99 is a value the service would not write here, so reading 0 afterwards proves that the
    // count was written even when there was nothing to leave.
    std::uint32_t depth = 99;
    // Not held by this thread: nothing to leave.
    EXPECT_EQ(service_call(master->env, SVC_MASTER_LOCK_LEAVE_ALL, 0u, &depth), TARN_S_OK);
    EXPECT_EQ(depth, 0u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(service_call(master->env, SVC_MASTER_LOCK), TARN_S_OK);
    }
    // Another thread holding the lock leaves nothing of this thread's.
    std::thread other([&] {
        std::uint32_t others = 99;
        EXPECT_EQ(service_call(master->env, SVC_MASTER_LOCK_LEAVE_ALL, 0u, &others), TARN_S_OK);
        EXPECT_EQ(others, 0u);
    });
    other.join();
    EXPECT_TRUE(lock_held_elsewhere(master->env));
    EXPECT_EQ(service_call(master->env, SVC_MASTER_LOCK_LEAVE_ALL, 0u, &depth), TARN_S_OK);
    EXPECT_EQ(depth, 3u);
    EXPECT_FALSE(lock_held_elsewhere(master->env));
    // Passing back the 3 restores all three levels. The first two leaves below therefore keep the
    // lock held, and only the third frees it.
    EXPECT_EQ(service_call(master->env, SVC_MASTER_LOCK_ENTER_AGAIN, depth), TARN_S_OK);
    for (int i = 0; i < 2; ++i) {
        service_call(master->env, SVC_MASTER_UNLOCK);
        EXPECT_TRUE(lock_held_elsewhere(master->env));
    }
    service_call(master->env, SVC_MASTER_UNLOCK);
    EXPECT_FALSE(lock_held_elsewhere(master->env));
    // Down to one level: the lock stays held.
    ASSERT_EQ(service_call(master->env, SVC_MASTER_LOCK), TARN_S_OK);
    ASSERT_EQ(service_call(master->env, SVC_MASTER_LOCK), TARN_S_OK);
    // Two levels entered and one kept: the service leaves once and writes 1, and a single unlock
    // then frees the lock.
    EXPECT_EQ(service_call(master->env, SVC_MASTER_LOCK_LEAVE_ALL, 1u, &depth), TARN_S_OK);
    EXPECT_EQ(depth, 1u);
    EXPECT_TRUE(lock_held_elsewhere(master->env));
    service_call(master->env, SVC_MASTER_UNLOCK);
    EXPECT_FALSE(lock_held_elsewhere(master->env));
    EXPECT_EQ(service_call(master->env, SVC_MASTER_LOCK_LEAVE_ALL, 0u,
                           static_cast<std::uint32_t*>(nullptr)),
              TARN_E_INVALID_POINTER);
}

TEST(MasterLock, EveryMasterHasALockOfItsOwn)
{
    MasterStage stage;
    ASSERT_EQ(stage.start(-1), TARN_S_OK);
    MasterStage::Master* first = nullptr;
    MasterStage::Master* second = nullptr;
    ASSERT_EQ(stage.create_and_open("M1", "", &first), TARN_S_OK);
    ASSERT_EQ(stage.create_and_open("M2", "", &second), TARN_S_OK);
    // Different sections also rule out two missing locks, since lock_section would return null for
    // both and the comparison would fail.
    EXPECT_NE(lock_section(first->env), lock_section(second->env));
    ASSERT_EQ(service_call(first->env, SVC_MASTER_LOCK), TARN_S_OK);
    EXPECT_TRUE(lock_held_elsewhere(first->env));
    EXPECT_FALSE(lock_held_elsewhere(second->env));
    service_call(first->env, SVC_MASTER_UNLOCK);
}

TEST(MasterLock, DestructionLeavesTheLockAndWithdrawsItsServices)
{
    MasterStage stage;
    ASSERT_EQ(stage.start(-1), TARN_S_OK);
    MasterStage::Master* master = nullptr;
    ASSERT_EQ(stage.create_and_open("M1", "", &master), TARN_S_OK);
    // Taken while the lock still exists, so the smaller figure after the event shows that memory
    // was given back to the master's environment.
    const std::uint64_t before_destruction = env_bytes_in_use(master->env);
    // As the master's destruction does: enter, then the destruction event.
    ASSERT_EQ(service_call(master->env, SVC_MASTER_LOCK), TARN_S_OK);
    EXPECT_EQ(service_broadcast(master->env, SVC_MASTER_EVT_ENV_DESTROYED), TARN_S_OK);
    // State 0 rather than 1: the destruction withdraws the declaration as well as the handler.
    EXPECT_EQ(env_service_state(master->env, SVC_MASTER_LOCK.id), 0);
    EXPECT_EQ(env_service_state(master->env, SVC_MASTER_UNLOCK.id), 0);
    EXPECT_LT(env_bytes_in_use(master->env), before_destruction);
    // The record's phase hooks are gone: a second event finds nothing of the lock.
    EXPECT_EQ(service_broadcast(master->env, SVC_MASTER_EVT_OPEN), TARN_S_OK);
    EXPECT_EQ(env_service_state(master->env, SVC_MASTER_LOCK.id), 0);
    // stage.destroy broadcasts the destruction event itself. This test has already sent it, so the
    // event is undeclared first and the lock's destruction does not run twice.
    env_undeclare_service(master->env, SVC_MASTER_EVT_ENV_DESTROYED.id);
    stage.destroy(master);
}

// Stands in for the creation of a critical section and fails with a code that the test can
// recognise in the result of the open.
TARN_RESULT refuse_section(TARN_ENV*, void*, const char*, TARN_CRITICAL_SECTION** out)
{
    *out = nullptr;
    return TARN_E_INVALID_POINTER;
}

TEST(MasterLock, ALockThatCannotBeMadeFailsTheOpen)
{
    MasterStage stage;
    ASSERT_EQ(stage.start(-1), TARN_S_OK);
    MasterStage::Master* master = nullptr;
    ASSERT_EQ(stage.create("M1", &master), TARN_S_OK);
    // Registered between create and open, because the lock is made during the open, not with the
    // environment. The failure must come out of open unchanged and leave the lock service without
    // a handler.
    ASSERT_EQ(env_register_handler(master->env, SVC_CRITSECT_CREATE, refuse_section, nullptr, 200),
              TARN_S_OK);
    EXPECT_EQ(stage.open(master, ""), TARN_E_INVALID_POINTER);
    EXPECT_EQ(env_service_state(master->env, SVC_MASTER_LOCK.id), 1);
    EXPECT_EQ(service_call(master->env, SVC_MASTER_LOCK), TARN_E_NOT_IMPLEMENTED);
}

TEST(MasterLock, AMasterWithoutItsLifeCycleServicesIsRefusedAndKeepsNothing)
{
    MasterStage stage;
    ASSERT_EQ(stage.start(-1), TARN_S_OK);
    TARN_ENV* env = nullptr;
    // Made directly, not through stage.create, so the stage does not know this environment and the
    // test must destroy it itself.
    ASSERT_EQ(env_create(stage.root(), &env), TARN_S_OK);
    // Only two of the seven events that stage.create declares are present, so the lock's
    // registration for the new environment cannot complete.
    env_declare_service(env, SVC_MASTER_EVT_ENV_DESTROYED.id);
    env_declare_service(env, SVC_MASTER_EVT_EXECUTOR_ENV_CREATED.id);
    // Measured after the declarations, so their own memory does not count as something the refused
    // lock kept.
    const std::uint64_t before = env_bytes_in_use(env);
    EXPECT_EQ(service_broadcast(stage.root(), SVC_CREATOR_ON_ENV_CREATED, env), TARN_E_MODULE_INIT);
    EXPECT_EQ(env_service_state(env, SVC_MASTER_LOCK.id), 0);
    EXPECT_EQ(env_service_state(env, SVC_MASTER_UNLOCK.id), 0);
    service_broadcast(env, SVC_MASTER_EVT_ENV_DESTROYED);
    // The bound allows 4096 bytes of growth instead of demanding the exact figure from before.
    EXPECT_LE(env_bytes_in_use(env), before + 4096);
    env_destroy(env);
}

struct ContractCase {
    const char* name;
    std::int32_t thread_count;
    const char* ini_text;
    bool lock_exists;
};

void PrintTo(const ContractCase& c, std::ostream* os)
{
    *os << c.name;
}

class ObjectLockContract : public ::testing::TestWithParam<ContractCase> {};

// The root serves the contract in all three cases, even when the master has no lock. The master's
// environment is passed as the object, and the missing lock shows only in the call's result,
// TARN_E_NOT_IMPLEMENTED.
TEST_P(ObjectLockContract, EntersTheMasterLockOfTheObject)
{
    const ContractCase& c = GetParam();
    MasterStage stage;
    ASSERT_EQ(stage.start(c.thread_count), TARN_S_OK);
    EXPECT_EQ(env_service_state(stage.root(), SVC_HANDLE_OBJECT_LOCK.id), 2);
    EXPECT_EQ(env_service_state(stage.root(), SVC_HANDLE_OBJECT_UNLOCK.id), 2);
    MasterStage::Master* master = nullptr;
    ASSERT_EQ(stage.create_and_open("M1", c.ini_text, &master), TARN_S_OK);
    EXPECT_EQ(service_call(stage.root(), SVC_HANDLE_OBJECT_LOCK, master->env),
              c.lock_exists ? TARN_S_OK : TARN_E_NOT_IMPLEMENTED);
    EXPECT_EQ(lock_held_elsewhere(master->env), c.lock_exists);
    EXPECT_EQ(service_call(stage.root(), SVC_HANDLE_OBJECT_UNLOCK, master->env),
              c.lock_exists ? TARN_S_OK : TARN_E_NOT_IMPLEMENTED);
    EXPECT_FALSE(lock_held_elsewhere(master->env));
    // The objects registered with the root have no lock.
    EXPECT_EQ(service_call(stage.root(), SVC_HANDLE_OBJECT_LOCK, stage.root()),
              TARN_E_NOT_IMPLEMENTED);
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, ObjectLockContract,
    ::testing::Values(ContractCase{"Threads", -1, "", true},
                      ContractCase{"PolledWithLock", 0, "lock.enable=1\n", true},
                      ContractCase{"PolledWithoutLock", 0, "", false}),
    [](const ::testing::TestParamInfo<ContractCase>& p) { return std::string(p.param.name); });

TEST(MasterLock, TheContractIsInstalledWithTheModulesAndAClaimedSlotFailsTheStart)
{
    // Installed with the other modules' registrations: the root then serves the contract.
    {
        MasterStage stage;
        ASSERT_EQ(stage.start(-1), TARN_S_OK);
        EXPECT_EQ(env_service_state(stage.root(), SVC_HANDLE_OBJECT_LOCK.id), 2);
        EXPECT_EQ(env_service_state(stage.root(), SVC_HANDLE_OBJECT_UNLOCK.id), 2);
    }
    // A module that claims the contract's second service as well: the start fails loudly instead
    // of leaving the export helpers with half a lock.
    MasterStage stage;
    // The extra module records the unlock service for the root kind under a module number of its
    // own. start appends it behind the lock's entry, so both claim the same slot.
    const TarnModuleEntry claim = [](TARN_ENV* env, void*) {
        return registrar_record_declare(env, 0x7E, TARN_ENV_KIND_ROOT, SVC_HANDLE_OBJECT_UNLOCK);
    };
    EXPECT_EQ(stage.start(-1, {claim}), TARN_E_MODULE_INIT);
}

} // namespace
