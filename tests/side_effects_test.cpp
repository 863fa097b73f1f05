// What the library does to the process that calls it, seen from outside through the C API: it
// writes nothing on the caller's standard output (its messages go to standard error), and it
// leaves the process's niceness as it found it, unless the INI names a priority class, which it
// undoes again when it is destroyed.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using tarn_test::IniFile;
using tarn_test::library_section;

// While it lives, one of the process's file descriptors (1 or 2) writes into a file of its own;
// text() gives back the descriptor and what was written.
class Redirect {
public:
    explicit Redirect(int fd) : fd_(fd)
    {
        std::fflush(nullptr);
        path_ = ::testing::TempDir() + "tarn_redirect_" + std::to_string(::getpid()) + "_" +
                std::to_string(fd) + ".txt";
        const int file = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        saved_ = ::dup(fd_);
        ::dup2(file, fd_);
        ::close(file);
    }
    ~Redirect()
    {
        restore();
        std::remove(path_.c_str());
    }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

    std::string text()
    {
        restore();
        std::ifstream file(path_, std::ios::binary);
        std::ostringstream written;
        written << file.rdbuf();
        return written.str();
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            std::fflush(nullptr);
            ::dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
        }
    }

    int fd_;
    int saved_ = -1;
    std::string path_;
};

int nice_of_this_thread()
{
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    EXPECT_EQ(errno, 0);
    return nice;
}

class SideEffects : public ::testing::Test {
protected:
    void TearDown() override
    {
        TarnVoveDestroy();
        ::unsetenv("QOR_TARN_WIN32_MASTER2_INI_FILE");
    }
    void use_ini(const std::string& extra)
    {
        ini_ = std::make_unique<IniFile>(library_section(resource_manager_.endpoint(), extra));
        ::setenv("QOR_TARN_WIN32_MASTER2_INI_FILE", ini_->path(), 1);
    }

    tarn::resmgr::Server resource_manager_;
    std::unique_ptr<IniFile> ini_;
};

// Everything the library is asked to say (the INI source, its executor threads) and a master's
// whole life: standard output stays empty, standard error has it all, and the niceness is the
// same before and after.
TEST_F(SideEffects, StartingAndFreeingAMasterPrintsNothingAndKeepsTheNiceness)
{
    use_ini("Verbose=1\nthreads.verbose=1\n");
    const int before = nice_of_this_thread();
    Redirect output(STDOUT_FILENO);
    Redirect error(STDERR_FILENO);
    TARN_HANDLE master = 0;
    const TARN_RESULT created = TarnCreateMaster(&master);
    const int during = nice_of_this_thread();
    const TARN_RESULT freed = TarnFreeMaster(master);
    const TARN_RESULT destroyed = TarnVoveDestroy();
    const std::string said = error.text();
    EXPECT_EQ(output.text(), "");
    EXPECT_EQ(created, TARN_S_OK) << said;
    EXPECT_EQ(freed, TARN_S_OK);
    EXPECT_EQ(destroyed, TARN_S_OK);
    EXPECT_EQ(during, before) << "no priority class is named";
    EXPECT_EQ(nice_of_this_thread(), before);
    // What used to go to standard output goes to standard error, each line marked.
    EXPECT_NE(said.find("tarn: ---- INI file content"), std::string::npos) << said;
    EXPECT_NE(said.find("tarn: Created thread 0, affinity "), std::string::npos) << said;
    EXPECT_NE(said.find("tarn: Stopped thread 0 on env destroy."), std::string::npos) << said;
}

TEST_F(SideEffects, WithoutVerboseTheLibrarySaysNothingAtAll)
{
    use_ini("");
    Redirect output(STDOUT_FILENO);
    Redirect error(STDERR_FILENO);
    TARN_HANDLE master = 0;
    const TARN_RESULT created = TarnCreateMaster(&master);
    TarnFreeMaster(master);
    TarnVoveDestroy();
    const std::string said = error.text();
    EXPECT_EQ(output.text(), "");
    EXPECT_EQ(created, TARN_S_OK) << said;
    EXPECT_EQ(said, "");
}

// A class the INI names is applied where the process may apply and undo it, and undone when the
// library is destroyed; where it may not, it is said and nothing changes. Either way the
// niceness after the library is the one before.
TEST_F(SideEffects, ANamedPriorityClassIsUndoneWhenTheLibraryIsDestroyed)
{
    use_ini("master.priorityclass=HIGH_PRIORITY_CLASS\n");
    const int before = nice_of_this_thread();
    Redirect error(STDERR_FILENO);
    ASSERT_EQ(TarnVoveInit(nullptr), TARN_S_OK);
    const int during = nice_of_this_thread();
    ASSERT_EQ(TarnVoveDestroy(), TARN_S_OK);
    const std::string said = error.text();
    if (during == -10) {
        EXPECT_EQ(said, "");
    } else {
        EXPECT_EQ(during, before);
        EXPECT_NE(said.find("HIGH_PRIORITY_CLASS is not applied"), std::string::npos) << said;
    }
    EXPECT_EQ(nice_of_this_thread(), before);
}

TEST_F(SideEffects, AnUnknownPriorityClassIsSaidAndChangesNothing)
{
    use_ini("master.priorityclass=HIGH\n");
    const int before = nice_of_this_thread();
    Redirect error(STDERR_FILENO);
    ASSERT_EQ(TarnVoveInit(nullptr), TARN_S_OK);
    const int during = nice_of_this_thread();
    TarnVoveDestroy();
    const std::string said = error.text();
    EXPECT_EQ(during, before);
    EXPECT_NE(said.find("tarn: Process priority class module: \"HIGH\" (master.priorityclass) "
                        "names no priority class"),
              std::string::npos)
        << said;
}

} // namespace
