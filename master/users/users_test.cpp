// The users module on a root and a master environment: the list read from ENI text through the
// XML module, the lock's services in each state, the list dropped by a configuration unload.
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "core/registrar/registrar_test_support.h"
#include "master/users/users.h"
#include "master/users/users_test_support.h"
#include "master/xml/xml.h"
#include "master/xml/xml_test_support.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The master's events the module hooks, declared as the master module does.
TARN_RESULT master_slots(TARN_ENV* env, void*)
{
    return registrar_record_declare(env, 0x03, TARN_ENV_KIND_MASTER, SVC_MASTER_EVT_CONFIG_UNLOAD);
}

// The role is text, not a number, so that a test can write "0" or leave the element out. An empty
// field means that its element is missing from the document.
struct User {
    std::string name;
    std::string password;
    std::string role;
};

// Name and password are scrambled on the way in, because the module undoes that when it reads
// them. The role is written as it stands.
std::string eni(const std::vector<User>& users)
{
    std::string text = "<EtherCATConfig><Config><Users>";
    for (const User& user : users) {
        text += "<User>";
        if (!user.name.empty()) {
            text += "<Name>" + users_scrambled(user.name) + "</Name>";
        }
        if (!user.password.empty()) {
            text += "<Password>" + users_scrambled(user.password) + "</Password>";
        }
        if (!user.role.empty()) {
            text += "<Roles>" + user.role + "</Roles>";
        }
        text += "</User>";
    }
    return text + "</Users></Config></EtherCATConfig>";
}

// Each test gets a fresh root and master with the XML parser and the users module on them. The
// helpers call the services in the master environment directly, without handles or the exported
// functions.
class Users : public ::testing::Test {
protected:
    void SetUp() override
    {
        static constexpr TARN_MODULE_LIST_ENTRY entries[] = {
            {0x25, "registrar", registrar_module_entry},
            {0x06, "event handler slots", xml_test_eventhandler_slots},
            {0x03, "master slots", master_slots},
            {0x14, "XML parser", xml_module_entry},
            {TARN_MODULE_USERS, "users", users_module_entry},
        };
        ASSERT_EQ(harness_.start(entries, std::size(entries)), TARN_S_OK);
        ASSERT_EQ(harness_.create_master(&master_), TARN_S_OK);
    }
    void TearDown() override
    {
        // SetUp may have stopped before a master existed, in which case only the harness has to be
        // stopped.
        if (master_ != nullptr) {
            EXPECT_EQ(harness_.destroy_master(master_), TARN_S_OK);
        }
        harness_.stop();
    }

    // A configuration load as far as the module sees it: the unload, then the document.
    TARN_RESULT load(const std::string& text)
    {
        TARN_RESULT result =
            service_broadcast(master_, SVC_MASTER_EVT_CONFIG_UNLOAD, nullptr, nullptr);
        if (TARN_FAILED(result)) {
            return result;
        }
        result = service_call_upward(master_, SVC_XML_PARSER_CREATE, 0);
        if (TARN_FAILED(result)) {
            return result;
        }
        // The whole document goes in as one final portion.
        result = service_call_upward(master_, SVC_XML_PARSE, text.data(),
                                     static_cast<std::uint32_t>(text.size()), std::uint8_t{1});
        // Also needed after a failed parse: the master holds one parser at a time, and a parser
        // left open would make the next load fail at its creation.
        service_call_upward(master_, SVC_XML_PARSER_DESTROY);
        return result;
    }

    TARN_RESULT lock(std::string_view name)
    {
        // The length is passed separately, so the service sees exactly the characters of the view,
        // whether or not a terminator follows.
        return service_call(master_, SVC_USERS_LOCK, name.data(),
                            static_cast<std::uint16_t>(name.size()));
    }
    TARN_RESULT lock_ex(std::string_view name, std::string_view password)
    {
        return service_call(master_, SVC_USERS_LOCK_EX, name.data(),
                            static_cast<std::uint16_t>(name.size()), password.data(),
                            static_cast<std::uint16_t>(password.size()));
    }
    TARN_RESULT unlock(std::string_view name, std::string_view password)
    {
        return service_call(master_, SVC_USERS_UNLOCK, name.data(),
                            static_cast<std::uint16_t>(name.size()), password.data(),
                            static_cast<std::uint16_t>(password.size()));
    }
    // The holder's name, "" when nobody holds the master.
    std::string holder()
    {
        char name[64] = {};
        std::uint16_t length = sizeof(name);
        EXPECT_EQ(service_call(master_, SVC_USERS_GET_CURRENT, name, &length), TARN_S_OK);
        // Starts at 2, a value the service never writes, so a byte left untouched shows up in the
        // comparison below.
        std::uint8_t locked = 2;
        EXPECT_EQ(service_call(master_, SVC_USERS_IS_LOCKED, &locked), TARN_S_OK);
        // Checks the two services against each other: a length of 0 has to go with an unlocked
        // master, any other with a locked one.
        EXPECT_EQ(locked, length == 0 ? 0 : 1);
        // The reported length counts the terminator, which the returned string leaves out.
        return length == 0 ? std::string() : std::string(name, length - 1);
    }

    RegistrarHarness harness_;
    TARN_ENV* master_ = nullptr;
};

// The stronger user comes first: role 1 may release a lock of role 2, but not the other way round.
const std::vector<User> kTwoUsers = {{"Admin", "Secret", "1"}, {"Operator", "op", "2"}};

TEST_F(Users, NamesAreMatchedWithoutCaseAndPasswordsExactly)
{
    ASSERT_EQ(load(eni(kTwoUsers)), TARN_S_OK);
    // With 0x0F applied to each byte "Admin" becomes "Nkbfa", which is what the document holds.
    const std::string as_stored = users_scrambled("Admin");
    struct Case {
        const char* name;
        const char* password; // null: SVC_USERS_LOCK
        TARN_RESULT result;
    };
    const Case cases[] = {
        {"Admin", nullptr, TARN_S_OK},
        {"admin", nullptr, TARN_S_OK},
        {"ADMIN", nullptr, TARN_S_OK},
        {"Admin ", nullptr, TARN_E_USER_NOT_FOUND},
        {"Admi", nullptr, TARN_E_USER_NOT_FOUND},
        {"Admin", "Secret", TARN_S_OK},
        {"aDMIN", "Secret", TARN_S_OK},
        {"Admin", "secret", TARN_E_USER_NOT_FOUND},
        {"Admin", "Secret ", TARN_E_USER_NOT_FOUND},
        {"Admin", "op", TARN_E_USER_NOT_FOUND},
        // The ENI's own bytes are not the name: the module undoes the scrambling.
        {as_stored.c_str(), nullptr, TARN_E_USER_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + (c.password ? c.password : "-"));
        const std::string name = c.name;
        EXPECT_EQ(c.password == nullptr ? lock(name) : lock_ex(name, c.password), c.result);
        // The expected holder is spelled as in the document even when the case locked with
        // "aDMIN", because the service reports the stored entry.
        EXPECT_EQ(holder(), c.result == TARN_S_OK ? "Admin" : "");
        // Returns to the unlocked state for the next case. After a refused lock nothing is held,
        // and unlocking then succeeds as well.
        ASSERT_EQ(unlock("Admin", "Secret"), TARN_S_OK);
    }
}

TEST_F(Users, RoleMatrixOfTheLock)
{
    ASSERT_EQ(load(eni(kTwoUsers)), TARN_S_OK);
    struct Step {
        const char* what;
        const char* user;
        const char* password;
        TARN_RESULT result;
        const char* holder_after;
    };
    // lock / unlock as written in what; Admin has role 1 (stronger), Operator role 2.
    const Step steps[] = {
        {"unlock", "Admin", "Secret", TARN_S_OK, ""}, // nothing held
        {"lock", "Operator", "op", TARN_S_OK, "Operator"},
        {"lock", "Operator", "op", TARN_E_MASTER_LOCKED, "Operator"}, // again, same user
        {"lock", "Admin", "Secret", TARN_E_MASTER_LOCKED, "Operator"},
        {"unlock", "Operator", "wrong", TARN_E_USER_NOT_FOUND, "Operator"},
        {"unlock", "Nobody", "op", TARN_E_USER_NOT_FOUND, "Operator"},
        {"unlock", "Admin", "Secret", TARN_S_OK, ""}, // stronger releases weaker
        {"lock", "Admin", "Secret", TARN_S_OK, "Admin"},
        {"unlock", "Operator", "op", TARN_E_NO_RIGHTS, "Admin"}, // weaker refused
        {"unlock", "ADMIN", "Secret", TARN_S_OK, ""},            // own lock
        {"lock", "Operator", "op", TARN_S_OK, "Operator"},
        {"unlock", "operator", "op", TARN_S_OK, ""}, // own lock
    };
    int index = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(index++) + ": " + s.what + " " + s.user);
        const TARN_RESULT result = std::strcmp(s.what, "lock") == 0 ? lock_ex(s.user, s.password)
                                                                    : unlock(s.user, s.password);
        EXPECT_EQ(result, s.result);
        EXPECT_EQ(holder(), s.holder_after);
    }
}

TEST_F(Users, CurrentUserReportsTheLengthItNeeds)
{
    ASSERT_EQ(load(eni(kTwoUsers)), TARN_S_OK);
    // Any value but 0 would do: it shows that the service writes 0 when nobody holds the master.
    std::uint16_t length = 77;
    EXPECT_EQ(service_call(master_, SVC_USERS_GET_CURRENT, nullptr, &length), TARN_S_OK);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(service_call(master_, SVC_USERS_GET_CURRENT, nullptr, nullptr),
              TARN_E_INVALID_POINTER);

    ASSERT_EQ(lock("operator"), TARN_S_OK);
    length = 0;
    // Eight letters and the terminator make the 9 reported below.
    EXPECT_EQ(service_call(master_, SVC_USERS_GET_CURRENT, nullptr, &length), TARN_S_BUFFER_LIMIT);
    EXPECT_EQ(length, 9);
    char buffer[16];
    // The filler makes the end of the copy visible: with room for four characters the fifth byte
    // has to remain '#'.
    std::memset(buffer, '#', sizeof(buffer));
    length = 4;
    EXPECT_EQ(service_call(master_, SVC_USERS_GET_CURRENT, buffer, &length), TARN_S_BUFFER_LIMIT);
    EXPECT_EQ(length, 9);
    EXPECT_EQ(std::string(buffer, 5), "Oper#"); // four copied, not terminated
    // The smallest length that succeeds, with the terminator just fitting.
    length = 9;
    EXPECT_EQ(service_call(master_, SVC_USERS_GET_CURRENT, buffer, &length), TARN_S_OK);
    EXPECT_STREQ(buffer, "Operator");
}

TEST_F(Users, NullArgumentsAreRefusedAndChangeNothing)
{
    ASSERT_EQ(load(eni(kTwoUsers)), TARN_S_OK);
    EXPECT_EQ(service_call(master_, SVC_USERS_LOCK, nullptr, std::uint16_t{5}),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(service_call(master_, SVC_USERS_LOCK_EX, "Admin", std::uint16_t{5}, nullptr,
                           std::uint16_t{0}),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(service_call(master_, SVC_USERS_IS_LOCKED, nullptr), TARN_E_INVALID_POINTER);
    // None of the refused calls may have taken the lock.
    EXPECT_EQ(holder(), "");
    ASSERT_EQ(lock("Admin"), TARN_S_OK);
    EXPECT_EQ(service_call(master_, SVC_USERS_UNLOCK, "Admin", std::uint16_t{5}, nullptr,
                           std::uint16_t{0}),
              TARN_E_INVALID_POINTER);
    // The refused unlock must leave the holder in place, so the null test has to come before any
    // release.
    EXPECT_EQ(holder(), "Admin");
}

TEST_F(Users, AnotherLoadDropsTheListAndTheLock)
{
    ASSERT_EQ(load(eni(kTwoUsers)), TARN_S_OK);
    ASSERT_EQ(lock("Admin"), TARN_S_OK);
    // The second load has no Admin in it, so the lock can only disappear together with the old
    // list.
    ASSERT_EQ(load(eni({{"Guest", "g", "5"}})), TARN_S_OK);
    EXPECT_EQ(holder(), "");
    EXPECT_EQ(lock("Admin"), TARN_E_USER_NOT_FOUND);
    EXPECT_EQ(lock("guest"), TARN_S_OK);

    // Without a users list nothing can be locked, and unlocking changes nothing.
    ASSERT_EQ(load("<EtherCATConfig><Config/></EtherCATConfig>"), TARN_S_OK);
    EXPECT_EQ(holder(), "");
    EXPECT_EQ(lock("guest"), TARN_E_USER_NOT_FOUND);
    // Succeeds although the user is unknown, because nothing is held and the lookup is never
    // reached.
    EXPECT_EQ(unlock("guest", "g"), TARN_S_OK);
}

TEST_F(Users, AnIncompleteUserFailsTheLoadAndKeepsWhatCameBefore)
{
    // In turn the second user has role 0, no Password element and no Name element. The first user
    // is complete in each document.
    const std::vector<User> incomplete[] = {
        {{"Admin", "Secret", "1"}, {"Op", "op", "0"}},
        {{"Admin", "Secret", "1"}, {"Op", "", "2"}},
        {{"Admin", "Secret", "1"}, {"", "op", "2"}},
    };
    for (const auto& users : incomplete) {
        SCOPED_TRACE(eni(users));
        // The XML module turns a handler's error into the parse's own failure.
        EXPECT_TRUE(TARN_FAILED(load(eni(users))));
        // A failed load does not empty the list, so the entry read before the bad one can still be
        // locked. The next round starts with an unload, which clears it.
        EXPECT_EQ(lock("admin"), TARN_S_OK);
        EXPECT_EQ(unlock("admin", "Secret"), TARN_S_OK);
    }
}

// A heap that refuses to grow: the SVC_MEMORY_REALLOC of the master environment answered in front
// of the heap's own handler, clearing the block pointer as the heap does when it has no room.
TARN_RESULT refuse_realloc(TARN_ENV*, void* context, std::size_t, void** block)
{
    // The context is a counter in the test, which shows that the module really asked for more
    // memory while the heap refused.
    ++*static_cast<int*>(context);
    *block = nullptr;
    return TARN_E_NO_MEMORY;
}

TEST_F(Users, AFailedGrowthKeepsTheTableAndTheHolder)
{
    ASSERT_EQ(load(eni(kTwoUsers)), TARN_S_OK);
    ASSERT_EQ(lock("Operator"), TARN_S_OK);
    // A later document whose User makes the module grow the table; its path buffer grows at
    // the first element, before the heap is made to refuse.
    ASSERT_EQ(service_call_upward(master_, SVC_XML_PARSER_CREATE, 0), TARN_S_OK);
    // The elements are left open and the portion is not final, so the parser waits for the User
    // element that follows.
    const std::string head = "<EtherCATConfig><Config><Users>";
    ASSERT_EQ(service_call_upward(master_, SVC_XML_PARSE, head.data(),
                                  static_cast<std::uint32_t>(head.size()), std::uint8_t{0}),
              TARN_S_OK);
    const std::string more = "<User><Name>";
    int refused = 0;
    // Registered only for the second portion and removed right after it, so that the cleanup and
    // the later checks run on the normal heap. The same counter address has to be given when it is
    // removed.
    ASSERT_EQ(env_register_handler(master_, SVC_MEMORY_REALLOC, refuse_realloc, &refused, 250),
              TARN_S_OK);
    EXPECT_TRUE(
        TARN_FAILED(service_call_upward(master_, SVC_XML_PARSE, more.data(),
                                        static_cast<std::uint32_t>(more.size()), std::uint8_t{0})));
    ASSERT_EQ(env_unregister_handler(master_, SVC_MEMORY_REALLOC, refuse_realloc, &refused),
              TARN_S_OK);
    // One refusal stands for the single User element, whose entry the module could not add.
    EXPECT_EQ(refused, 1);
    service_call_upward(master_, SVC_XML_PARSER_DESTROY);
    // Reading the name goes through the holder pointer, so this also shows that the old block is
    // still valid.
    EXPECT_EQ(holder(), "Operator");
    // Finding Admin and then locking Operator again proves that both old entries survived the
    // failed growth.
    EXPECT_EQ(unlock("Admin", "Secret"), TARN_S_OK);
    EXPECT_EQ(lock_ex("Operator", "op"), TARN_S_OK);
    EXPECT_EQ(unlock("Operator", "op"), TARN_S_OK);
    EXPECT_EQ(lock_ex("Nobody", ""), TARN_E_USER_NOT_FOUND);
}

TEST_F(Users, TheListIsGivenBackToTheHeap)
{
    // Measured after the master was created, so that what the environment needs anyway is not
    // counted.
    const std::uint64_t before = env_bytes_in_use(master_);
    ASSERT_EQ(load(eni(kTwoUsers)), TARN_S_OK);
    EXPECT_GT(env_bytes_in_use(master_), before);
    ASSERT_EQ(service_broadcast(master_, SVC_MASTER_EVT_CONFIG_UNLOAD, nullptr, nullptr),
              TARN_S_OK);
    // Equality covers the array, the names and passwords and also the parser, which load has
    // already destroyed by this point.
    EXPECT_EQ(env_bytes_in_use(master_), before);
}

} // namespace
