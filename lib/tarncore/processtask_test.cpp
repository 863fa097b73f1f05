// Process tasks on a master of the whole library, connected to the simulated segment: libraries
// with a control callback and with a per-cycle function, the external control task handler, the
// failures of a start, and a master freed while a process task runs.
#include "core/services/osthread_services.h"
#include "lib/tarncore/whole_master_test_support.h"
#include "piservices/processtask/processtask_services.h"
#include "tarn/tarn_processtask.h"
#include "tests/master_test_support.h"

#include <atomic>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

namespace fs = std::filesystem;

// Written by note_master while whole_.start() runs and read by SetUp straight afterwards; atomic,
// so the two may be on different threads.
std::atomic<TARN_ENV*> g_master{nullptr};

TARN_RESULT note_master(TARN_ENV*, void*, TARN_ENV* master)
{
    g_master.store(master);
    return TARN_S_OK;
}

using tarn_test::read_file;

// A test library opened by the test as well, to read its records.
class TestLibrary {
public:
    // dlopen of a file that is already loaded yields the same object, so the test and the process
    // task share one set of the library's variables. This handle also keeps the library mapped
    // after the task unloads it, so its record can still be read.
    explicit TestLibrary(const char* path) : handle_(::dlopen(path, RTLD_NOW)) {}
    ~TestLibrary()
    {
        if (handle_ != nullptr) {
            ::dlclose(handle_);
        }
    }
    // Needs a loaded library, so each test asserts loaded() first.
    std::string record() const
    {
        char text[128] = {};
        reinterpret_cast<void (*)(char*, size_t)>(::dlsym(handle_, "pt_test_record"))(text,
                                                                                      sizeof(text));
        return text;
    }
    std::uint32_t cycles() const
    {
        return reinterpret_cast<std::uint32_t (*)()>(::dlsym(handle_, "pt_test_cycles"))();
    }
    bool loaded() const { return handle_ != nullptr; }

private:
    void* handle_;
};

// Its address doubles as the user pointer passed to count_handler.
std::atomic<std::uint32_t> g_handler_cycles{0};

// Counts a call only if the user pointer came back unchanged and both images are present;
// otherwise the count stays put and the waiting test times out.
void count_handler(void* user, std::uint8_t* inputs, std::uint8_t* outputs)
{
    if (user == &g_handler_cycles && inputs != nullptr && outputs != nullptr) {
        g_handler_cycles.fetch_add(1);
    }
}

TARN_RESULT refuse_threads(TARN_ENV*, void*, const char*, std::uint32_t, std::int32_t,
                           std::uint64_t, TarnOsThreadEntry, void*, TARN_THREAD**)
{
    return TARN_E_THREAD_INIT;
}

class ProcessTasks : public ::testing::Test {
protected:
    // The order matters: the start supplies the master's environment, the adapter is connected
    // next, and the configuration is loaded last. The process id in the folder name keeps parallel
    // test processes apart.
    void SetUp() override
    {
        folder_ = fs::path(::testing::TempDir()) / ("tarn_ptask_" + std::to_string(::getpid()));
        const std::string adapter = tarn_test::example_segment_folder(TARN_EXAMPLES_DIR, folder_);
        whole_.start("PTask", note_master, "[PTask]\nProcessTaskList=first,second\n");
        master_ = g_master.load();
        const std::u16string wide(adapter.begin(), adapter.end());
        ASSERT_EQ(TarnConnectMaster(whole_.handle(), 0, wide.c_str(), nullptr, 0), TARN_S_OK);
        const std::string eni =
            read_file(fs::path(TARN_PIUPDATE_TESTDATA_DIR) / "basic_cyclic.xml");
        std::uint32_t identifier = 0;
        ASSERT_EQ(TarnLoadConfigFromString(whole_.handle(), eni.data(),
                                           static_cast<std::uint32_t>(eni.size()), 1, &identifier),
                  TARN_S_OK);
    }
    // Stops the master before deleting the folder its simulated segment was set up in.
    void TearDown() override
    {
        whole_.stop();
        fs::remove_all(folder_);
    }

    WholeMaster whole_;
    TARN_ENV* master_ = nullptr;
    fs::path folder_;
};

TEST_F(ProcessTasks, AControlCallbackLibraryIsToldOfItsLoadStartStopAndUnload)
{
    const TestLibrary library(TARN_PT_CONTROL_LIBRARY);
    ASSERT_TRUE(library.loaded());
    const std::string name = std::string("file://my text/") + TARN_PT_CONTROL_LIBRARY;
    ASSERT_EQ(TarnStartTask(whole_.handle(), 1, name.c_str()), TARN_S_OK);
    EXPECT_EQ(TarnStartTask(whole_.handle(), 1, name.c_str()), TARN_S_OK);
    EXPECT_EQ(library.record(), "1|my text") << "loaded once";
    ASSERT_EQ(TarnStartCyclicOperation(whole_.handle(), 1000, 0, 0), TARN_S_OK);
    ASSERT_EQ(TarnStopCyclicOperation(whole_.handle()), TARN_S_OK);
    // The record gains one digit per call, in order: 1 load, 3 cyclic start, 4 cyclic stop, 2
    // unload. So "134" becomes "1342" once the task is stopped with 0.
    EXPECT_EQ(library.record(), "134|my text");
    EXPECT_EQ(TarnStartTask(whole_.handle(), 0, name.c_str()), TARN_S_OK);
    EXPECT_EQ(library.record(), "1342|my text");
    EXPECT_EQ(TarnStartTask(whole_.handle(), 0, name.c_str()), TARN_S_OK) << "unknown: nothing";
    EXPECT_EQ(TarnStartTask(whole_.handle(), 1, "/nowhere/libnothing.so"), TARN_E_FILE_OPEN);
    EXPECT_EQ(TarnStartTask(whole_.handle(), 1, nullptr), TARN_E_INVALID_ARGUMENTS);
}

TEST_F(ProcessTasks, PerCycleFunctionsRunOnceACycleWhileCyclicOperationRuns)
{
    const TestLibrary library(TARN_PT_CYCLE_LIBRARY);
    ASSERT_TRUE(library.loaded());
    ASSERT_EQ(TarnStartCyclicOperation(whole_.handle(), 1000, 0, 0), TARN_S_OK);
    ASSERT_EQ(TarnStartTask(whole_.handle(), 1, TARN_PT_CYCLE_LIBRARY), TARN_S_OK);
    EXPECT_TRUE(WholeMaster::wait_for([&] { return library.cycles() > 3; }));
    // The external handler takes the thread over from the library's function.
    EXPECT_EQ(TarnSetExtCtrlTaskHandler(whole_.handle(), nullptr, &g_handler_cycles),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnSetExtCtrlTaskHandler(whole_.handle(), count_handler, nullptr),
              TARN_E_INVALID_POINTER);
    ASSERT_EQ(TarnSetExtCtrlTaskHandler(whole_.handle(), count_handler, &g_handler_cycles),
              TARN_S_OK);
    // Read after the handler is set, so the library's function must already be out of use when
    // that call returns. More than three handler cycles later the count must still be the same.
    const std::uint32_t library_cycles = library.cycles();
    EXPECT_TRUE(WholeMaster::wait_for([&] { return g_handler_cycles.load() > 3; }));
    EXPECT_EQ(library.cycles(), library_cycles);
    ASSERT_EQ(TarnResetExtCtrlTaskHandler(whole_.handle()), TARN_S_OK);
    // No handler call may come after the reset has returned, even though cyclic operation is still
    // running at this point.
    const std::uint32_t after_reset = g_handler_cycles.load();
    ASSERT_EQ(TarnStopCyclicOperation(whole_.handle()), TARN_S_OK);
    EXPECT_EQ(g_handler_cycles.load(), after_reset);

    // "first,second" needs 13 bytes with its terminator; 8 bytes hold seven characters and the
    // zero, giving "first,s", and the call still succeeds.
    char list[8] = {};
    EXPECT_EQ(ApiTarnGetMasterProcessTasksList(whole_.handle(), list, sizeof(list)), TARN_S_OK);
    EXPECT_STREQ(list, "first,s");
    EXPECT_EQ(ApiTarnGetMasterProcessTasksList(whole_.handle(), list, 0), TARN_E_INVALID_ARGUMENTS);
}

TEST_F(ProcessTasks, AStartWithoutItsThreadFailsAndKeepsNothing)
{
    // Cyclic operation is off here, so the expected errors also show that the thread is created by
    // the start call itself, not at the first cycle.
    ASSERT_EQ(env_register_handler(master_, SVC_OSTHREAD_CREATE, refuse_threads, nullptr, 200),
              TARN_S_OK);
    EXPECT_EQ(TarnSetExtCtrlTaskHandler(whole_.handle(), count_handler, &g_handler_cycles),
              TARN_E_THREAD_INIT);
    EXPECT_EQ(TarnStartTask(whole_.handle(), 1, TARN_PT_CYCLE_LIBRARY), TARN_E_THREAD_INIT);
    ASSERT_EQ(env_unregister_handler(master_, SVC_OSTHREAD_CREATE, refuse_threads, nullptr),
              TARN_S_OK);
    // Nothing of the failed starts was kept: the library starts now.
    EXPECT_EQ(TarnStartTask(whole_.handle(), 1, TARN_PT_CYCLE_LIBRARY), TARN_S_OK);
}

TEST_F(ProcessTasks, AMasterFreedWhileItsProcessTaskRunsStopsTheThreadFirst)
{
    // The counter is shared by the tests of this process; a count left by an earlier one would end
    // the wait below before this handler had run.
    g_handler_cycles = 0;
    ASSERT_EQ(TarnStartCyclicOperation(whole_.handle(), 1000, 0, 0), TARN_S_OK);
    ASSERT_EQ(TarnSetExtCtrlTaskHandler(whole_.handle(), count_handler, &g_handler_cycles),
              TARN_S_OK);
    ASSERT_TRUE(WholeMaster::wait_for([&] { return g_handler_cycles.load() > 0; }));
    // Neither the handler nor cyclic operation is stopped beforehand, so the free itself has to
    // end the running thread.
    EXPECT_EQ(whole_.free_master(), TARN_S_OK);
}

} // namespace
