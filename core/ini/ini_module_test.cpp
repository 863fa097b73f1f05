// The INI module: what its entry installs, loads with their events, and one-off look-ups.
#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/ini/ini_test_support.h"
#include "tarn/tarn_result.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A module that attaches its keys during a load and looks at them once the load has parsed.
struct Reader {
    std::int32_t in_default = 11; // attached with a null section
    std::int32_t in_other = 22;   // attached for the section "Other"
    char text[16] = "default";    // attached with a null section
    std::int32_t seen_at_parsed = -1;
    int attach_calls = 0;
    int parsed_calls = 0;
    TARN_RESULT attach_result = TARN_S_OK;
    TARN_RESULT parsed_result = TARN_S_OK;
    TARN_RESULT attach_variable_result = TARN_S_OK;
};

TARN_RESULT reader_on_attach(TARN_ENV* env, void* context)
{
    auto* reader = static_cast<Reader*>(context);
    ++reader->attach_calls;
    TARN_RESULT result = service_call(env, SVC_INI_ATTACH_VARIABLE, nullptr, "k",
                                      TARN_INI_TYPE_INT32, &reader->in_default, 4);
    if (!TARN_FAILED(result)) {
        result = service_call(env, SVC_INI_ATTACH_VARIABLE, "Other", "k", TARN_INI_TYPE_INT32,
                              &reader->in_other, 4);
    }
    if (!TARN_FAILED(result)) {
        result = service_call(env, SVC_INI_ATTACH_VARIABLE, nullptr, "t", TARN_INI_TYPE_STRING,
                              reader->text, sizeof(reader->text));
    }
    reader->attach_variable_result = result;
    return reader->attach_result;
}

TARN_RESULT reader_on_parsed(TARN_ENV*, void* context)
{
    auto* reader = static_cast<Reader*>(context);
    ++reader->parsed_calls;
    reader->seen_at_parsed = reader->in_default;
    return reader->parsed_result;
}

class IniModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(harness_.start({}), TARN_S_OK);
        ASSERT_EQ(harness_.modules_registered(), TARN_S_OK);
        root_ = harness_.root;
    }

    void hook_reader(TARN_ENV* env)
    {
        ASSERT_EQ(env_register_handler(env, SVC_INI_ON_ATTACH, reader_on_attach, &reader_,
                                       TARN_PRIORITY_NORMAL),
                  TARN_S_OK);
        ASSERT_EQ(env_register_handler(env, SVC_INI_ON_PARSED, reader_on_parsed, &reader_,
                                       TARN_PRIORITY_NORMAL),
                  TARN_S_OK);
    }

    IniStartHarness harness_;
    TARN_ENV* root_ = nullptr;
    Reader reader_;
};

TEST_F(IniModuleTest, EntryInstallsTheServicesInRootAndMasterEnvironments)
{
    TARN_ENV* master = nullptr;
    ASSERT_EQ(harness_.create_master(&master), TARN_S_OK);
    for (TARN_ENV* env : {root_, master}) {
        EXPECT_EQ(env_service_state(env, SVC_INI_ON_ATTACH.id), 1);
        EXPECT_EQ(env_service_state(env, SVC_INI_ON_PARSED.id), 1);
        EXPECT_EQ(env_service_state(env, SVC_INI_LOAD.id), 2);
        EXPECT_EQ(env_service_state(env, SVC_INI_LOOKUP.id), 2);
        EXPECT_EQ(env_service_state(env, SVC_INI_ATTACH_VARIABLE.id), 0)
            << "the attach service exists only during a load";
    }
    harness_.destroy_master(master);
}

TEST_F(IniModuleTest, LoadAttachesReadsAndReportsParsed)
{
    hook_reader(root_);
    reader_.parsed_result = TARN_S_TRY_AGAIN;
    const char source[] = "embedded://test/[QORMaster]\nk=5\nt=hello\n[Other]\nk=6\n";
    EXPECT_EQ(service_call_upward(root_, SVC_INI_LOAD, source, "QORMaster"), TARN_S_TRY_AGAIN)
        << "the result of the parsed event";
    EXPECT_EQ(reader_.attach_variable_result, TARN_S_OK);
    EXPECT_EQ(reader_.attach_calls, 1);
    EXPECT_EQ(reader_.parsed_calls, 1);
    EXPECT_EQ(reader_.in_default, 5);
    EXPECT_EQ(reader_.in_other, 6);
    EXPECT_STREQ(reader_.text, "hello");
    EXPECT_EQ(reader_.seen_at_parsed, 5) << "values are in place when the parsed event runs";
    EXPECT_EQ(env_service_state(root_, SVC_INI_ATTACH_VARIABLE.id), 0);

    // The default section is the one the load names.
    reader_.in_default = 0;
    EXPECT_EQ(service_call_upward(root_, SVC_INI_LOAD, source, "Other"), TARN_S_TRY_AGAIN);
    EXPECT_EQ(reader_.in_default, 6);
}

TEST_F(IniModuleTest, LoadFailuresLeaveDefaultsAndWithdrawTheAttachService)
{
    hook_reader(root_);
    const std::string missing = "/nonexistent-dir/tarn-missing.ini";
    struct Case {
        const char* what;
        const char* source;
        const char* default_section;
        TARN_RESULT attach_result;
        TARN_RESULT expected;
        int attach_calls;
        int parsed_calls;
    };
    const Case cases[] = {
        {"a file that cannot be opened", missing.c_str(), "QORMaster", TARN_S_OK, TARN_E_FILE_OPEN,
         1, 0},
        {"a source with a scheme and no location end", "embedded://x", "QORMaster", TARN_S_OK,
         TARN_E_XML_CONTENT, 1, 0},
        {"an attach handler that fails", "embedded://x/[QORMaster]\nk=5\n", "QORMaster",
         TARN_E_INVALID_ARGUMENTS, TARN_E_INVALID_ARGUMENTS, 1, 0},
        {"no default section", "embedded://x/[QORMaster]\nk=5\n", nullptr, TARN_S_OK,
         TARN_E_INVALID_ARGUMENTS, 0, 0},
        {"no source reads nothing but completes", nullptr, "QORMaster", TARN_S_OK, TARN_S_OK, 1, 1},
        {"an empty path reads nothing but completes", "", "QORMaster", TARN_S_OK, TARN_S_OK, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reader_ = Reader{};
        reader_.attach_result = c.attach_result;
        EXPECT_EQ(service_call_upward(root_, SVC_INI_LOAD, c.source, c.default_section),
                  c.expected);
        EXPECT_EQ(reader_.attach_calls, c.attach_calls);
        EXPECT_EQ(reader_.parsed_calls, c.parsed_calls);
        EXPECT_EQ(reader_.in_default, 11);
        EXPECT_STREQ(reader_.text, "default");
        EXPECT_EQ(env_service_state(root_, SVC_INI_ATTACH_VARIABLE.id), 0);
    }
}

TARN_RESULT nested_load(TARN_ENV* env, void*)
{
    return service_call_upward(env, SVC_INI_LOAD, "embedded://x/", "QORMaster");
}

TEST_F(IniModuleTest, LoadInsideALoadOfTheSameEnvironmentIsRefused)
{
    ASSERT_EQ(
        env_register_handler(root_, SVC_INI_ON_ATTACH, nested_load, nullptr, TARN_PRIORITY_NORMAL),
        TARN_S_OK);
    EXPECT_EQ(service_call_upward(root_, SVC_INI_LOAD, "embedded://x/", "QORMaster"),
              TARN_E_ABORTED);
    EXPECT_EQ(env_service_state(root_, SVC_INI_ATTACH_VARIABLE.id), 0);
}

TEST_F(IniModuleTest, LoadFromAMasterAttachesInTheMasterEnvironment)
{
    TARN_ENV* master = nullptr;
    ASSERT_EQ(harness_.create_master(&master), TARN_S_OK);
    hook_reader(master);
    EXPECT_EQ(service_call_upward(master, SVC_INI_LOAD, "embedded://m/[Inst]\nk=8\n", "Inst"),
              TARN_S_OK);
    EXPECT_EQ(reader_.in_default, 8);
    EXPECT_EQ(reader_.parsed_calls, 1);
    harness_.destroy_master(master);
}

// ---------------------------------------------------------------------------------------------
// Look-ups

// The library's INI file as the path source gives it, and the environments it was asked for.
struct IniPath {
    std::string path;
    std::vector<TARN_ENV*> asked_for;
};
IniPath* g_ini_path = nullptr;

TARN_RESULT ini_path_source(TARN_ENV* env, const char** path)
{
    g_ini_path->asked_for.push_back(env);
    *path = g_ini_path->path.c_str();
    return TARN_S_OK;
}

TARN_RESULT no_creator_source(TARN_ENV*, const char**)
{
    return TARN_E_BAD_CONTEXT;
}

class IniLookupTest : public IniModuleTest {
protected:
    void SetUp() override
    {
        IniModuleTest::SetUp();
        path_.path = (std::filesystem::temp_directory_path() /
                      ("tarn_lookup_" + std::to_string(getpid()) + ".ini"))
                         .string();
        write("[QORMaster]\nMasters=a, b\nn=7\n[Other]\nn=9\n[" + std::string(259, 'L') +
              "]\nn=3\n");
        g_ini_path = &path_;
        ini_set_path_source(ini_path_source);
    }
    void TearDown() override
    {
        ini_set_path_source(nullptr);
        g_ini_path = nullptr;
        std::remove(path_.path.c_str());
    }

    void write(const std::string& content) const { std::ofstream(path_.path) << content; }

    IniPath path_;
};

TEST_F(IniLookupTest, ReadsOneKeyOfTheLibraryFile)
{
    const std::string long_section = std::string(300, 'L'); // cut to 259, as the file has it
    struct Case {
        const char* section;
        const char* key;
        std::int32_t expected;
    };
    const Case cases[] = {
        {nullptr, "n", 7},
        {"", "n", 7},
        {"QORMaster", "n", 7},
        {"Other", "n", 9},
        {"Other", "missing", -1},
        {"qormaster", "n", -1},
        {long_section.c_str(), "n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section != nullptr ? c.section : "(null)") + " " + c.key);
        std::int32_t value = -1;
        EXPECT_EQ(service_call_upward(root_, SVC_INI_LOOKUP, nullptr, c.section, c.key,
                                      TARN_INI_TYPE_INT32, &value, 4),
                  TARN_S_OK);
        EXPECT_EQ(value, c.expected);
    }
    char masters[512] = "";
    EXPECT_EQ(service_call_upward(root_, SVC_INI_LOOKUP, nullptr, nullptr, "Masters",
                                  TARN_INI_TYPE_STRING, masters, sizeof(masters)),
              TARN_S_OK);
    EXPECT_STREQ(masters, "a, b");

    // Read anew on every call, also from a master environment.
    write("[QORMaster]\nn=12\n");
    TARN_ENV* master = nullptr;
    ASSERT_EQ(harness_.create_master(&master), TARN_S_OK);
    std::int32_t value = 0;
    EXPECT_EQ(service_call_upward(master, SVC_INI_LOOKUP, nullptr, nullptr, "n",
                                  TARN_INI_TYPE_INT32, &value, 4),
              TARN_S_OK);
    EXPECT_EQ(value, 12);
    // The source was asked for the environment of each look-up.
    ASSERT_FALSE(path_.asked_for.empty());
    EXPECT_EQ(path_.asked_for.front(), root_);
    EXPECT_EQ(path_.asked_for.back(), master);
    harness_.destroy_master(master);
}

TEST_F(IniLookupTest, RefusesBadArgumentsAndReportsFileErrors)
{
    std::int32_t value = 5;
    EXPECT_EQ(service_call_upward(root_, SVC_INI_LOOKUP, nullptr, nullptr, nullptr,
                                  TARN_INI_TYPE_INT32, &value, 4),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(service_call_upward(root_, SVC_INI_LOOKUP, nullptr, nullptr, "n", TARN_INI_TYPE_INT32,
                                  nullptr, 4),
              TARN_E_INVALID_POINTER);
    EXPECT_EQ(service_call_upward(root_, SVC_INI_LOOKUP, nullptr, nullptr, "n", TARN_INI_TYPE_INT32,
                                  &value, 0),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(service_call_upward(root_, SVC_INI_LOOKUP, nullptr, nullptr, "n", 9, &value, 4),
              TARN_E_INVALID_ARGUMENTS);
    std::remove(path_.path.c_str());
    EXPECT_EQ(service_call_upward(root_, SVC_INI_LOOKUP, nullptr, nullptr, "n", TARN_INI_TYPE_INT32,
                                  &value, 4),
              TARN_E_FILE_OPEN);
    EXPECT_EQ(value, 5);
    std::ofstream(path_.path) << "[QORMaster]\nn=7\n";
    ini_set_path_source(no_creator_source);
    EXPECT_EQ(service_call_upward(root_, SVC_INI_LOOKUP, nullptr, nullptr, "n", TARN_INI_TYPE_INT32,
                                  &value, 4),
              TARN_E_BAD_CONTEXT)
        << "the source's own error";
    ini_set_path_source(nullptr);
    EXPECT_EQ(service_call_upward(root_, SVC_INI_LOOKUP, nullptr, nullptr, "n", TARN_INI_TYPE_INT32,
                                  &value, 4),
              TARN_E_NOT_IMPLEMENTED)
        << "without a path source";
    EXPECT_EQ(value, 5);
}

} // namespace
