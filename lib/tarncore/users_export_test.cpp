// The users exports on a master of the whole library: the users list given to the master's XML
// module as a configuration load gives it, then the lock's role matrix through the C API, with
// TarnGetCurrentUser read in every state.
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "master/creator/creator.h"
#include "master/users/users.h"
#include "master/users/users_test_support.h"
#include "master/xml/xml_services.h"
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>

namespace {

using tarn_test::IniFile;
using tarn_test::library_section;

// Name and password go in through users_scrambled while the role stays a plain decimal, so a test
// can hand the same readable text to the lock exports later.
std::string user(std::string_view name, std::string_view password, int role)
{
    return "<User><Name>" + users_scrambled(name) + "</Name><Password>" +
           users_scrambled(password) + "</Password><Roles>" + std::to_string(role) +
           "</Roles></User>";
}

class UserExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The ini file needs the resource manager's endpoint, so that server is a member,
        // constructed before SetUp runs.
        ini_ = std::make_unique<IniFile>(library_section(resource_manager_.endpoint()));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMaster(&master_), TARN_S_OK);
        TARN_ENV* root = library_root_env();
        void* object = nullptr;
        // Turns the public handle into the master's own environment, which the XML service calls
        // below take instead of a handle.
        ASSERT_EQ(service_call(root, SVC_HANDLE_LOOKUP, master_, TARN_HANDLE_KIND_MASTER, &object),
                  TARN_S_OK);
        env_ = static_cast<TARN_ENV*>(object);
        // Admin gets role 1 and Operator role 2. The lower number is the stronger role: in the
        // matrix Admin may release Operator's lock, but not the reverse.
        const std::string eni = "<EtherCATConfig><Config><Users>" + user("Admin", "Secret", 1) +
                                user("Operator", "op", 2) + "</Users></Config></EtherCATConfig>";
        ASSERT_EQ(service_call_upward(env_, SVC_XML_PARSER_CREATE, 0), TARN_S_OK);
        ASSERT_EQ(service_call_upward(env_, SVC_XML_PARSE, eni.data(),
                                      static_cast<std::uint32_t>(eni.size()), std::uint8_t{1}),
                  TARN_S_OK);
        ASSERT_EQ(service_call_upward(env_, SVC_XML_PARSER_DESTROY), TARN_S_OK);
    }
    void TearDown() override
    {
        // GoogleTest calls TearDown even after a fatal failure in SetUp, so master_ can still be 0
        // here. An existing master is freed before the library is shut down.
        if (master_ != 0) {
            EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
        }
        TarnVoveDestroy();
    }

    std::string current()
    {
        char name[32];
        // The filler makes a missing terminator visible, as the name would then come back with #
        // marks behind it.
        std::memset(name, '#', sizeof(name));
        // Goes in as the buffer's capacity and comes back as the name's length, with 0 meaning
        // that nobody holds the lock.
        std::uint16_t length = sizeof(name);
        EXPECT_EQ(TarnGetCurrentUser(master_, name, &length), TARN_S_OK);
        return length == 0 ? std::string() : std::string(name);
    }

    // Port 0 lets the system choose a free port, so the real endpoint is known only from the
    // running server.
    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    std::unique_ptr<IniFile> ini_;
    TARN_HANDLE master_ = 0;
    TARN_ENV* env_ = nullptr;
};

TARN_RESULT lock(TARN_HANDLE master, const char* name, const char* password)
{
    const auto length = static_cast<std::uint16_t>(std::strlen(name));
    return password == nullptr
               ? TarnLockMaster(master, name, length)
               : TarnLockMasterEx(master, name, length, password,
                                  static_cast<std::uint16_t>(std::strlen(password)));
}

TARN_RESULT unlock(TARN_HANDLE master, const char* name, const char* password)
{
    return TarnUnLockMaster(master, name, static_cast<std::uint16_t>(std::strlen(name)), password,
                            static_cast<std::uint16_t>(std::strlen(password)));
}

TEST_F(UserExports, RoleMatrixWithTheCurrentUserInEveryState)
{
    struct Step {
        bool lock;
        const char* name;
        const char* password; // lock without password: TarnLockMaster
        TARN_RESULT result;
        const char* current_after;
    };
    // The order matters, as each step starts from the lock the previous one left. A refused call
    // must leave the holder unchanged, a wrong password is reported as an unknown user, and the
    // last step shows that "admin" matches "Admin".
    const Step steps[] = {
        {true, "Operator", nullptr, TARN_S_OK, "Operator"},          // lock
        {true, "operator", "op", TARN_E_MASTER_LOCKED, "Operator"},  // again by the same user
        {true, "Admin", "Secret", TARN_E_MASTER_LOCKED, "Operator"}, // by another user
        {false, "Operator", "bad", TARN_E_USER_NOT_FOUND, "Operator"},
        {false, "Admin", "Secret", TARN_S_OK, ""}, // a non-holder with a stronger role
        {false, "Admin", "Secret", TARN_S_OK, ""}, // nothing held
        {true, "Admin", "Secret", TARN_S_OK, "Admin"},
        {false, "Operator", "op", TARN_E_NO_RIGHTS, "Admin"}, // a non-holder with a weaker role
        {false, "admin", "Secret", TARN_S_OK, ""},            // the holder
    };
    int index = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        EXPECT_EQ(s.lock ? lock(master_, s.name, s.password) : unlock(master_, s.name, s.password),
                  s.result);
        EXPECT_EQ(current(), s.current_after);
    }
}

TEST_F(UserExports, ArgumentsAndHandlesAreChecked)
{
    EXPECT_EQ(TarnLockMaster(master_, nullptr, 3), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnGetCurrentUser(master_, nullptr, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnLockMaster(master_ + 1, "Admin", 5), TARN_E_BAD_OBJECT);
    // The refused calls above took no lock, so this one succeeds. It is still held when TearDown
    // frees the master, which must work all the same.
    ASSERT_EQ(TarnLockMaster(master_, "Admin", 5), TARN_S_OK);
    std::uint16_t length = 0;
    // A null buffer with a capacity of 0 asks for the size needed: 5 characters of "Admin" and the
    // terminator make 6.
    EXPECT_EQ(TarnGetCurrentUser(master_, nullptr, &length), TARN_S_BUFFER_LIMIT);
    EXPECT_EQ(length, 6);
}

} // namespace
