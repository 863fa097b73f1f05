/*
 * Runs the critical-section, dynamic-library and thread services through service_call, as a module
 * would reach them, in a root environment and a master created from the same harness. The fixture
 * starts the modules and the master before each test and destroys the master afterwards. Where a
 * service exists in both environments, the test loops over the two; the library test instead
 * expects the root to refuse. The file-name mapping is a plain function, so its test needs no
 * environment.
 */
#include "core/os/os.h"
#include "core/registrar/registrar_test_support.h"
#include "core/services/critsect.h"
#include "core/services/dynlib.h"
#include "core/services/osthread.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <thread>

namespace {

class Services : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The registrar is listed ahead of the others because their entries record through it;
        // dynlib_module_entry also calls one of its services directly.
        const TARN_MODULE_LIST_ENTRY modules[] = {
            {TARN_MODULE_REGISTRAR, "registrar", registrar_module_entry},
            {TARN_MODULE_CRITSECT, "named critical sections", critsect_module_entry},
            {TARN_MODULE_DYNLIB, "dynamic libraries", dynlib_module_entry},
            {TARN_MODULE_OSTHREAD, "OS threads", osthread_module_entry},
        };
        ASSERT_EQ(harness_.start(modules, std::size(modules)), TARN_S_OK);
        ASSERT_EQ(harness_.create_master(&master_), TARN_S_OK);
    }
    void TearDown() override
    {
        // TearDown also runs after a fatal failure in SetUp, when there may be no master to
        // destroy.
        if (master_ != nullptr) {
            harness_.destroy_master(master_);
        }
    }

    RegistrarHarness harness_;
    TARN_ENV* master_ = nullptr;
};

TEST_F(Services, SectionsOfTheSameNameAreIndependent)
{
    for (TARN_ENV* env : {harness_.root, master_}) {
        TARN_CRITICAL_SECTION* first = nullptr;
        TARN_CRITICAL_SECTION* second = nullptr;
        ASSERT_EQ(service_call(env, SVC_CRITSECT_CREATE, "TARN_TEST_SECTION", &first), TARN_S_OK);
        ASSERT_EQ(service_call(env, SVC_CRITSECT_CREATE, "TARN_TEST_SECTION", &second), TARN_S_OK);
        // The shared name is a label only: two creates must give two sections, or entering one
        // would block users of the other.
        ASSERT_NE(first, second);
        EXPECT_STREQ(TarnCriticalSectionName(first), "TARN_TEST_SECTION");

        ASSERT_EQ(service_call(env, SVC_CRITSECT_ENTER, first), TARN_S_OK);
        TARN_RESULT held = 0;
        TARN_RESULT other = 0;
        // The probe needs a thread of its own. The sections are recursive, so a second try from
        // the thread that holds the first one would succeed.
        std::thread probe([&] {
            held = service_call(env, SVC_CRITSECT_TRY_ENTER, first);
            other = service_call(env, SVC_CRITSECT_TRY_ENTER, second);
            // The thread that entered the second section also leaves it, so that it is free when
            // it is deleted below.
            if (other == TARN_S_OK) {
                service_call(env, SVC_CRITSECT_LEAVE, second);
            }
        });
        // The join orders the probe's writes before the reads below, so plain variables are enough
        // for the two results.
        probe.join();
        EXPECT_EQ(held, TARN_E_BUSY);
        EXPECT_EQ(other, TARN_S_OK);
        EXPECT_EQ(service_call(env, SVC_CRITSECT_LEAVE, first), TARN_S_OK);
        EXPECT_EQ(service_call(env, SVC_CRITSECT_DELETE, first), TARN_S_OK);
        EXPECT_EQ(service_call(env, SVC_CRITSECT_DELETE, second), TARN_S_OK);
    }
    EXPECT_EQ(service_call(master_, SVC_CRITSECT_CREATE, "x", nullptr), TARN_E_INVALID_POINTER);
}

// A thread made through the root or a master runs its entry until it is asked to stop.
void run_until_stopped(void* argument)
{
    auto* runs = static_cast<std::atomic<int>*>(argument);
    // The counter reads 1 while the entry runs and 2 once it is about to return, which lets the
    // test tell the two states apart.
    runs->fetch_add(1);
    while (!TarnThreadStopRequested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    runs->fetch_add(1);
}

TEST_F(Services, ThreadsRunUntilTheirStop)
{
    for (TARN_ENV* env : {harness_.root, master_}) {
        // The thread works on this local counter through a raw pointer, so it has to be stopped
        // before the loop body ends.
        std::atomic<int> runs{0};
        TARN_THREAD* thread = nullptr;
        ASSERT_EQ(service_call(env, SVC_OSTHREAD_CREATE, "tarn_svc_test", 0u, 0, std::uint64_t{0},
                               run_until_stopped, static_cast<void*>(&runs), &thread),
                  TARN_S_OK);
        ASSERT_NE(thread, nullptr);
        // Create may return before the entry has run. The wait is bounded, so a thread that never
        // starts fails the check below instead of hanging the test.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (runs.load() == 0 && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(service_call(env, SVC_OSTHREAD_STOP, thread, 10000u), TARN_S_OK);
        EXPECT_EQ(runs.load(), 2); // the stop waited for the entry to return
    }
    // A null thread is accepted, and the service still answers 0.
    EXPECT_EQ(service_call(master_, SVC_OSTHREAD_STOP, static_cast<TARN_THREAD*>(nullptr), 0u),
              TARN_S_OK);
}

TEST_F(Services, LibrariesLoadByTheirWindowsNameInMastersOnly)
{
    // The load opens "libtarnfixture.so" in this folder, so the test also covers the mapping
    // inside the service.
    const std::string windows_name = std::string(TARN_FIXTURE_DIR) + "/tarnfixture.dll";
    void* module = nullptr;
    EXPECT_EQ(service_call(harness_.root, SVC_DYNLIB_LOAD, windows_name.c_str(), &module),
              TARN_E_NOT_IMPLEMENTED);

    ASSERT_EQ(service_call(master_, SVC_DYNLIB_LOAD, windows_name.c_str(), &module), TARN_S_OK);
    ASSERT_NE(module, nullptr);
    void* address = nullptr;
    ASSERT_EQ(service_call(master_, SVC_DYNLIB_GET_PROC, module, "tarn_fixture_answer", &address),
              TARN_S_OK);
    // Copying the bytes avoids a direct cast from an object pointer to a function pointer, which
    // C++ supports only conditionally. The assertion guards the equal sizes the copy relies on.
    int (*answer)() = nullptr;
    static_assert(sizeof(answer) == sizeof(address));
    std::memcpy(&answer, &address, sizeof(answer));
    EXPECT_EQ(answer(), 42);

    // A known non-null start value shows up a stray write on failure, even one that stores null.
    void* untouched = &address;
    EXPECT_EQ(
        service_call(master_, SVC_DYNLIB_GET_PROC, module, "tarn_fixture_missing", &untouched),
        TARN_E_LIBRARY_INIT);
    EXPECT_EQ(untouched, &address);
    // "malloc" exists in the process, so a search of every loaded object would find it; the
    // failure proves that the null handle is refused.
    EXPECT_EQ(service_call(master_, SVC_DYNLIB_GET_PROC, nullptr, "malloc", &untouched),
              TARN_E_LIBRARY_INIT); // no search of the whole process
    EXPECT_EQ(untouched, &address);
    EXPECT_EQ(service_call(master_, SVC_DYNLIB_FREE, module), TARN_S_OK);

    void* missing = &address;
    EXPECT_EQ(service_call(master_, SVC_DYNLIB_LOAD, "tarn_no_such_library.dll", &missing),
              TARN_E_FILE_OPEN);
    EXPECT_EQ(service_call(master_, SVC_DYNLIB_LOAD, nullptr, &missing), TARN_E_FILE_OPEN);
    EXPECT_EQ(missing, &address);

    // The module's context is the value the module list passes: the root environment.
    void* context = nullptr;
    ASSERT_EQ(service_call(master_, SVC_REGISTRAR_GET_MODULE_CONTEXT, TARN_MODULE_DYNLIB, &context),
              TARN_S_OK);
    EXPECT_EQ(context, harness_.root);
}

TEST(DynlibFileName, WindowsNamesMapToSharedObjects)
{
    struct Case {
        const char* name;
        const char* file;
    };
    // The cases cover an upper-case ending, a prefix that is already there, names that are not
    // Windows libraries, an ending without a stem, and ".dll" in a folder name.
    const Case cases[] = {
        {"ZizEDO.dll", "libZizEDO.so"},
        {"dir/sub/x.DLL", "dir/sub/libx.so"},
        {"/opt/tarn/libpktdrv.dll", "/opt/tarn/libpktdrv.so"},
        {"libtarncore.so", "libtarncore.so"},
        {"plain", "plain"},
        {"dir/.dll", "dir/.dll"},
        {"a.dll/b", "a.dll/b"},
    };
    for (const Case& c : cases) {
        char buffer[64] = {};
        EXPECT_EQ(dynlib_map_file_name(c.name, buffer, sizeof(buffer)), TARN_S_OK) << c.name;
        EXPECT_STREQ(buffer, c.file);
    }
    char small[9] = {}; // "libab.so" and its terminator
    // "abc.dll" needs 3 + 3 + 3 + 1 = 10 bytes and fails by one; "ab.dll" needs exactly 9. A kept
    // name follows the same rule, so the nine digits below fail too.
    EXPECT_EQ(dynlib_map_file_name("abc.dll", small, sizeof(small)), TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(dynlib_map_file_name("ab.dll", small, sizeof(small)), TARN_S_OK);
    EXPECT_STREQ(small, "libab.so");
    EXPECT_EQ(dynlib_map_file_name("123456789", small, sizeof(small)), TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(dynlib_map_file_name(nullptr, small, sizeof(small)), TARN_E_INVALID_POINTER);
}

} // namespace
