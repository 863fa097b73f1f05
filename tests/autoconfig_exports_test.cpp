// Black-box test of the autoconfigurator's exports: the tree's paths, values, portions and
// removal, the bad arguments and their codes, the XML dump of the tree (its form, its portions
// through buffers of any size, random trees reloaded with their ids), the loader's refusals, runs
// on the application's queue, and a master freed while its autoconfigurator runs.
#include "resmgr/server.h"
#include "tarn/tarn.h"
#include "tests/master_test_support.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarn_test::IniFile;
using tarn_test::library_section;

// Fixture that gives a test its own resource manager, an initialised library, one master and one
// autoconfigurator on it. The autoconfigurator is made with queue 0, so a run on it blocks its
// caller. The helpers work on ac_, so a test that replaces the object must store the new handle
// there before it calls them again.
class AutoconfExports : public ::testing::Test {
protected:
    // The order is fixed: the ini file carries the endpoint of the running server, the library
    // reads that file, the master needs the library and the autoconfigurator needs the master. A
    // failed ASSERT here skips the test body, but TearDown still runs.
    void SetUp() override
    {
        ini_ = std::make_unique<IniFile>(library_section(resource_manager_.endpoint()));
        ASSERT_EQ(TarnVoveInit(ini_->path()), TARN_S_OK);
        ASSERT_EQ(TarnCreateMaster(&master_), TARN_S_OK);
        ASSERT_EQ(TarnAutoconfiguratorCreate(master_, 0, &ac_), TARN_S_OK);
    }
    // The autoconfigurator has no call of its own here, since it goes with its master. A master_
    // of 0 means that the test has already freed it.
    void TearDown() override
    {
        if (master_ != 0) {
            TarnFreeMaster(master_);
        }
        TarnVoveDestroy();
    }

    // The whole dump through buffers of the size given; "<error ...>" when a portion fails.
    std::string dump(std::uint32_t portion = 4096)
    {
        // A failed start comes back as text, so the caller's comparison fails and shows the code,
        // for instance when a dump or a load is still open.
        const TARN_RESULT started = TarnAutoconfiguratorSerializationStart(ac_, 0);
        if (started != TARN_S_OK) {
            return "<start " + std::to_string(started) + ">";
        }
        std::string text;
        // With a portion of 0 the buffer still has one byte, so data() stays a real pointer while
        // the size passed on remains 0.
        std::vector<char> buffer(portion == 0 ? 1 : portion);
        // The bound turns a serializer that never reports its end into a failed comparison instead
        // of a test that hangs.
        for (int calls = 0; calls < 10000000; ++calls) {
            std::uint32_t written = 0;
            const TARN_RESULT result =
                TarnAutoconfiguratorSerialize(ac_, buffer.data(), portion, &written);
            // The bytes are appended before the result is looked at, because the last portion may
            // carry bytes together with TARN_S_OK.
            text.append(buffer.data(), written);
            if (result == TARN_S_OK) {
                break;
            }
            // More to come is accepted only with a completely filled buffer, so a short portion in
            // the middle counts as an error. The dump is terminated before returning, or the
            // object would stay busy for the calls that follow.
            if (result != TARN_S_TRY_AGAIN || written != portion) {
                TarnAutoconfiguratorSerializationTerminate(ac_);
                return "<error " + std::to_string(result) + ">";
            }
        }
        // The dump is still open after its last portion, and this call ends it. It is an EXPECT
        // because an ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(TarnAutoconfiguratorSerializationTerminate(ac_), TARN_S_OK);
        return text;
    }

    // Loads the text in portions of the size given; the first failing portion's result.
    TARN_RESULT load(const std::string& text, std::size_t portion)
    {
        // Starting a load empties the tree, so what is loaded replaces what stood there. An empty
        // text therefore runs no portion at all and simply clears the tree.
        TARN_RESULT result = TarnAutoconfiguratorLoadStart(ac_, 0);
        if (result != TARN_S_OK) {
            return result;
        }
        // Stops at the first portion refused. A text of 10 bytes with portion 4 goes in as 4, 4
        // and 2 bytes; a portion of 0 would never advance.
        for (std::size_t at = 0; at < text.size() && result == TARN_S_OK; at += portion) {
            const std::size_t size = std::min(portion, text.size() - at);
            result = TarnAutoconfiguratorLoadData(ac_, text.data() + at,
                                                  static_cast<std::uint32_t>(size));
        }
        // Called after a refused portion too, because it is what ends the load and clears the busy
        // flag. The portion's error takes precedence; otherwise the result given here counts,
        // which can still be a failure.
        const TARN_RESULT done = TarnAutoconfiguratorLoadDone(ac_);
        return result != TARN_S_OK ? result : done;
    }

    // The call refuses a null flags pointer, and both values are delivered together, so the unused
    // one goes to a local. Tests mask the result with the TARN_AUTOCONF_FLAG_ bits, also to poll
    // for the end of a run.
    std::uint32_t flags()
    {
        std::uint32_t value = 0;
        std::uint32_t status = 0;
        EXPECT_EQ(TarnAutoconfiguratorGetStatus(ac_, &value, &status), TARN_S_OK);
        return value;
    }

    // The result of the latest dump, load or run rather than of this call: TARN_S_TRY_AGAIN while
    // a dump is open, TARN_E_BUFFER_LIMIT after a portion without room, TARN_S_OK after a finished
    // one.
    std::uint32_t status()
    {
        std::uint32_t value = 0;
        std::uint32_t status = 0;
        EXPECT_EQ(TarnAutoconfiguratorGetStatus(ac_, &value, &status), TARN_S_OK);
        return status;
    }

    std::string text_at(std::uint32_t base, const char* path, std::uint32_t index = 0)
    {
        char buffer[512];
        std::uint32_t size = sizeof(buffer);
        if (TarnAutoconfiguratorGetString(ac_, base, path, index, buffer, &size, nullptr) !=
            TARN_S_OK) {
            return "<none>";
        }
        return std::string(buffer, size - 1);
    }

    // Declared first, so it is running before SetUp asks for its endpoint and is destroyed after
    // the members below. Port 0 lets the system choose a free port, which is why the endpoint is
    // asked for and not written down.
    tarn::resmgr::Server resource_manager_{tarn::resmgr::ServerOptions{"127.0.0.1:0", true}};
    // Held by pointer because its content depends on the server's endpoint and is put together in
    // SetUp.
    std::unique_ptr<IniFile> ini_;
    // 0 means no master. A test that frees the master itself must set this back to 0, or TearDown
    // would free the same handle again.
    TARN_HANDLE master_ = 0;
    TARN_HANDLE ac_ = 0;
};

// The rows of the table build on one another and on the two slaves made first, so their order
// matters. Index 2 is accepted as the next after 0 and 1; after that, index 4 would leave a gap at
// 3 and is refused.
TEST_F(AutoconfExports, PathsFindAndMakeTheNodesTheyName)
{
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    ASSERT_EQ(TarnAutoconfiguratorSetNone(ac_, 0, "cfg/slave", 0, &first), TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorSetNone(ac_, 0, "cfg/slave", 1, &second), TARN_S_OK);
    // The two lengths on either side of the limit: 127 characters are accepted, 128 are refused by
    // the set and by the find alike.
    const std::string segment127(127, 's');
    const std::string segment128(128, 's');
    // The find runs after the set of the same row, so its expected result describes the tree the
    // set left behind. The two differ where a set is refused although the node exists, as with
    // "cfg", which has children.
    const struct {
        const char* what;
        std::uint32_t base;
        std::string path;
        std::uint32_t index;
        TARN_RESULT set; // of SetDword
        TARN_RESULT find;
    } cases[] = {
        {"the next index makes the next node", 0, "cfg/slave", 2, TARN_S_OK, TARN_S_OK},
        {"an index beyond the next fails", 0, "cfg/slave", 4, TARN_E_INVALID_ARGUMENTS,
         TARN_E_INVALID_ARGUMENTS},
        {"a path below a slave by its id", second, "Info/PhysAddr", 0, TARN_S_OK, TARN_S_OK},
        {"intermediates are made", 0, "cfg/a/b/c", 0, TARN_S_OK, TARN_S_OK},
        {"a segment of 127 characters", 0, "cfg/" + segment127, 0, TARN_S_OK, TARN_S_OK},
        {"a segment of 128 characters", 0, "cfg/" + segment128, 0, TARN_E_BUFFER_LIMIT,
         TARN_E_BUFFER_LIMIT},
        {"an empty segment", 0, "cfg//x", 0, TARN_E_INVALID_ARGUMENTS, TARN_E_INVALID_ARGUMENTS},
        {"a base that is no node", 9999, "x", 0, TARN_E_INVALID_ARGUMENTS,
         TARN_E_INVALID_ARGUMENTS},
        {"a node with children takes no value", 0, "cfg", 0, TARN_E_INVALID_ARGUMENTS, TARN_S_OK},
        // The set is refused; the node its path made stays, without value.
        {"a number below a node with a number", 0, "cfg/a/b/c/d", 0, TARN_E_INVALID_ARGUMENTS,
         TARN_S_OK},
        {"the empty path with an index", second, "", 1, TARN_E_INVALID_ARGUMENTS,
         TARN_E_INVALID_ARGUMENTS},
    };
    for (const auto& c : cases) {
        std::uint32_t set_id = 0;
        EXPECT_EQ(TarnAutoconfiguratorSetDword(ac_, c.base, c.path.c_str(), c.index, 7, &set_id),
                  c.set)
            << c.what;
        std::uint32_t found = 0;
        EXPECT_EQ(TarnAutoconfiguratorFindByPath(ac_, c.base, c.path.c_str(), c.index, &found),
                  c.find)
            << c.what;
        // For an accepted set, three ways to the node must agree: the id returned by the set, the
        // id found by the path and the id delivered by the getter, with the value 7 written above.
        if (c.set == TARN_S_OK) {
            EXPECT_EQ(found, set_id) << c.what;
            std::uint32_t value = 0;
            std::uint32_t id = 0;
            EXPECT_EQ(
                TarnAutoconfiguratorGetDword(ac_, c.base, c.path.c_str(), c.index, &value, &id),
                TARN_S_OK)
                << c.what;
            EXPECT_EQ(value, 7u);
            EXPECT_EQ(id, set_id);
        }
    }
    // The empty path names the base itself; new nodes take the largest id plus 1.
    std::uint32_t self = 0;
    EXPECT_EQ(TarnAutoconfiguratorFindByPath(ac_, second, "", 0, &self), TARN_S_OK);
    EXPECT_EQ(self, second);
    std::uint32_t largest = 0;
    // This node takes the largest id so far. The slaves have the indexes 0 to 2 by now, so index 3
    // below is the next one and its node gets the id that follows.
    ASSERT_EQ(TarnAutoconfiguratorSetNone(ac_, 0, "cfg/last", 0, &largest), TARN_S_OK);
    std::uint32_t next = 0;
    ASSERT_EQ(TarnAutoconfiguratorSetDword(ac_, 0, "cfg/slave", 3, 1, &next), TARN_S_OK);
    EXPECT_EQ(next, largest + 1);
}

// Look-ups by index in any order, between changes of the list: each index names the node that
// counting the equally named elements from the list's start names.
TEST_F(AutoconfExports, AnIndexCountsTheEquallyNamedElementsWhateverTheOrderOfTheLookUps)
{
    // Model of the expected list: the position in this vector is the index the library must give
    // the slave. Changes to the tree below are mirrored here before the list is checked again.
    std::vector<std::uint32_t> slaves;
    for (std::uint32_t i = 0; i < 12; ++i) {
        std::uint32_t id = 0;
        ASSERT_EQ(TarnAutoconfiguratorSetDword(ac_, 0, "cfg/slave", i, i, &id), TARN_S_OK);
        slaves.push_back(id);
        // Elements of another name stand between the slaves, so an index is not a position among
        // the children: slave 3 is the seventh child, with three others before it.
        ASSERT_EQ(TarnAutoconfiguratorSetNone(ac_, 0, "cfg/other", i, nullptr), TARN_S_OK);
    }
    const auto expect_list = [&](const char* what) {
        // The sequence jumps backward and forward, steps to a neighbour and repeats an index, so a
        // position remembered from an earlier look-up would show if it were used wrongly.
        for (const std::uint32_t index : {10u, 0u, 3u, 4u, 11u, 2u, 2u, 7u, 8u, 1u, 11u, 3u}) {
            std::uint32_t found = 0;
            // The same indexes serve lists of different length. With 12 slaves each one is found,
            // with 11 the index 11 is refused, and with 10 both 10 and 11 are.
            if (index >= slaves.size()) {
                EXPECT_EQ(TarnAutoconfiguratorFindByPath(ac_, 0, "cfg/slave", index, &found),
                          TARN_E_INVALID_ARGUMENTS)
                    << what << " " << index;
                continue;
            }
            EXPECT_EQ(TarnAutoconfiguratorFindByPath(ac_, 0, "cfg/slave", index, &found), TARN_S_OK)
                << what << " " << index;
            EXPECT_EQ(found, slaves[index]) << what << " " << index;
        }
    };
    expect_list("as made");
    // The slaves behind the removed one move up: the one made with index 4 now answers to 3.
    ASSERT_EQ(TarnAutoconfiguratorRemove(ac_, slaves[3]), TARN_S_OK);
    slaves.erase(slaves.begin() + 3);
    expect_list("one removed");
    // An element without value that becomes an attribute leaves the count.
    std::uint32_t fourth = slaves[4];
    // After two removals 10 slaves are left with the indexes 0 to 9, so the new one must be set
    // with index 10 and comes at the end. The model drops position 4 and appends the new id to
    // match.
    ASSERT_EQ(TarnAutoconfiguratorRemove(ac_, fourth), TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorSetNone(ac_, 0, "cfg/slave", 10, &fourth), TARN_S_OK);
    slaves.erase(slaves.begin() + 4);
    slaves.push_back(fourth);
    expect_list("one moved to the end");
    // The node was made by SetNone and so has no value, which lets the empty path turn the element
    // itself into an attribute. From then on it is not counted under "cfg/slave".
    ASSERT_EQ(TarnAutoconfiguratorSetAttribute(ac_, fourth, "", 0, "now an attribute", nullptr),
              TARN_S_OK);
    slaves.pop_back();
    expect_list("the last an attribute");
}

TEST_F(AutoconfExports, AttributesBelongToTheirElement)
{
    // Nothing exists below the root yet. The set is refused because the path before the '#' names
    // no element; once the slave is made, the same call succeeds.
    EXPECT_EQ(TarnAutoconfiguratorSetAttribute(ac_, 0, "cfg/slave#name", 0, "x", nullptr),
              TARN_E_INVALID_ARGUMENTS)
        << "the element is never made for an attribute";
    std::uint32_t slave = 0;
    ASSERT_EQ(TarnAutoconfiguratorSetNone(ac_, 0, "cfg/slave", 0, &slave), TARN_S_OK);
    std::uint32_t attribute = 0;
    ASSERT_EQ(TarnAutoconfiguratorSetAttribute(ac_, 0, "cfg/slave#name", 0, "x", &attribute),
              TARN_S_OK);
    char buffer[8];
    std::uint32_t size = sizeof(buffer);
    EXPECT_EQ(TarnAutoconfiguratorGetAttribute(ac_, slave, "#name", 0, buffer, &size, nullptr),
              TARN_S_OK);
    EXPECT_STREQ(buffer, "x");
    // The size counts the NUL: one character and the terminator.
    EXPECT_EQ(size, 2u);
    // An element beside it may bear the name; an attribute below an attribute may not.
    EXPECT_EQ(TarnAutoconfiguratorSetDword(ac_, slave, "name", 0, 1, nullptr), TARN_S_OK);
    // The base is the attribute's own id, so the path asks for a child of an attribute.
    EXPECT_EQ(TarnAutoconfiguratorSetAttribute(ac_, attribute, "#sub", 0, "y", nullptr),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnAutoconfiguratorSetString(ac_, slave, "#name", 0, "x", nullptr),
              TARN_E_INVALID_ARGUMENTS)
        << "an attribute's value stays an attribute";
    // An element with a value takes attributes, and then no value of another type.
    std::uint32_t text = 0;
    ASSERT_EQ(TarnAutoconfiguratorSetString(ac_, 0, "cfg/text", 0, "t", &text), TARN_S_OK);
    EXPECT_EQ(TarnAutoconfiguratorSetAttribute(ac_, text, "#unit", 0, "mm", nullptr), TARN_S_OK);
    EXPECT_EQ(TarnAutoconfiguratorSetString(ac_, text, "", 0, "u", nullptr),
              TARN_E_INVALID_ARGUMENTS)
        << "a node with children (attributes too) takes no value";
}

// Builds a tree with a node of each kind the calls below need, then makes one bad call after
// another and compares the whole dump with the one taken before. A refused call that still made or
// changed a node would show as a difference.
TEST_F(AutoconfExports, BadArgumentsAnswerTheirCodeAndLeaveTheTreeAsItWas)
{
    std::uint32_t text = 0;
    std::uint32_t ref = 0;
    std::uint32_t target = 0;
    ASSERT_EQ(TarnAutoconfiguratorSetString(ac_, 0, "cfg/text", 0, "abc", &text), TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorSetNone(ac_, 0, "cfg/target", 0, &target), TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorSetDword(ac_, 0, "cfg/number", 0, 5, nullptr), TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorSetBlob(ac_, 0, "cfg/blob", 0, "\x01\x02", 2, nullptr),
              TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorSetAttribute(ac_, 0, "cfg/number#unit", 0, "s", nullptr),
              TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorSetNone(ac_, 0, "cfg/ref", 0, nullptr), TARN_S_OK);
    // A reference (set from scratch: a node without value takes one).
    ASSERT_EQ(TarnAutoconfiguratorRemove(ac_, 0), TARN_E_INVALID_ARGUMENTS);
    // The valueless node is taken out again so that the path "cfg/ref" is free for the reference
    // that the load brings in.
    std::uint32_t ref_node = 0;
    ASSERT_EQ(TarnAutoconfiguratorFindByPath(ac_, 0, "cfg/ref", 0, &ref_node), TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorRemove(ac_, ref_node), TARN_S_OK);
    {
        // SetDwordRef is no export: a reference is made through a dump's load.
        const std::string before = dump();
        // Cuts the dump in front of the closing tag of the top element, adds the reference as its
        // last child and closes the element again. The reference's text is the id of the node it
        // refers to.
        const std::string with_ref = before.substr(0, before.rfind("\n </cfg>")) +
                                     "\n  <ref Id=\"90\" Type=\"51\">" + std::to_string(target) +
                                     "</ref>\n </cfg>";
        // The load replaces the tree but keeps the ids written in the dump, so the ids in text and
        // target, taken before it, still name the same nodes afterwards.
        ASSERT_EQ(load(with_ref, with_ref.size()), TARN_S_OK);
        ASSERT_EQ(TarnAutoconfiguratorFindByPath(ac_, 0, "cfg/ref", 0, &ref), TARN_S_OK);
        ASSERT_EQ(ref, 90u);
    }
    // Shared scratch for the calls in the table. These are lambdas without captures, held as plain
    // function pointers, so whatever they need must come in through their parameters.
    char buffer[16];
    std::uint32_t value = 0;
    std::int32_t signed_value = 0;
    std::uint32_t size = 0;
    const struct {
        const char* what;
        TARN_RESULT expected;
        TARN_RESULT(*call)
        (TARN_HANDLE, std::uint32_t ref, char* buffer, std::uint32_t* value,
         std::int32_t* signed_value, std::uint32_t* size);
    } cases[] = {
        {"a number on a text", TARN_E_INVALID_ARGUMENTS,
         [](TARN_HANDLE ac, std::uint32_t, char*, std::uint32_t*, std::int32_t*, std::uint32_t*) {
             return TarnAutoconfiguratorSetDword(ac, 0, "cfg/text", 0, 1, nullptr);
         }},
        {"a signed number on a number", TARN_E_INVALID_ARGUMENTS,
         [](TARN_HANDLE ac, std::uint32_t, char*, std::uint32_t*, std::int32_t*, std::uint32_t*) {
             return TarnAutoconfiguratorSetSdword(ac, 0, "cfg/number", 0, -1, nullptr);
         }},
        {"a value on a node with children", TARN_E_INVALID_ARGUMENTS,
         [](TARN_HANDLE ac, std::uint32_t, char*, std::uint32_t*, std::int32_t*, std::uint32_t*) {
             return TarnAutoconfiguratorSetString(ac, 0, "cfg", 0, "x", nullptr);
         }},
        {"a number on a reference", TARN_E_INVALID_ARGUMENTS,
         [](TARN_HANDLE ac, std::uint32_t, char*, std::uint32_t*, std::int32_t*, std::uint32_t*) {
             return TarnAutoconfiguratorSetDword(ac, 0, "cfg/ref", 0, 1, nullptr);
         }},
        {"a null text", TARN_E_INVALID_POINTER,
         [](TARN_HANDLE ac, std::uint32_t, char*, std::uint32_t*, std::int32_t*, std::uint32_t*) {
             // The path does not exist yet, so this also shows that a null value is refused
             // without leaving the node "cfg/new" behind.
             return TarnAutoconfiguratorSetString(ac, 0, "cfg/new", 0, nullptr, nullptr);
         }},
        {"null blob data", TARN_E_INVALID_POINTER,
         [](TARN_HANDLE ac, std::uint32_t, char*, std::uint32_t*, std::int32_t*, std::uint32_t*) {
             return TarnAutoconfiguratorSetBlob(ac, 0, "cfg/new", 0, nullptr, 1, nullptr);
         }},
        {"a null path", TARN_E_INVALID_ARGUMENTS,
         [](TARN_HANDLE ac, std::uint32_t, char*, std::uint32_t*, std::int32_t*, std::uint32_t*) {
             // A null path counts as a bad argument, unlike a null value or a null output, which
             // answer TARN_E_INVALID_POINTER.
             return TarnAutoconfiguratorSetDword(ac, 0, nullptr, 0, 1, nullptr);
         }},
        {"a getter of another type", TARN_E_INVALID_ARGUMENTS,
         [](TARN_HANDLE ac, std::uint32_t, char*, std::uint32_t*, std::int32_t* v, std::uint32_t*) {
             return TarnAutoconfiguratorGetSdword(ac, 0, "cfg/number", 0, v, nullptr);
         }},
        {"a getter of a missing node", TARN_E_INVALID_ARGUMENTS,
         [](TARN_HANDLE ac, std::uint32_t, char*, std::uint32_t* v, std::int32_t*, std::uint32_t*) {
             return TarnAutoconfiguratorGetDword(ac, 0, "cfg/none", 0, v, nullptr);
         }},
        {"a getter without its value", TARN_E_INVALID_POINTER,
         [](TARN_HANDLE ac, std::uint32_t, char*, std::uint32_t*, std::int32_t*, std::uint32_t*) {
             return TarnAutoconfiguratorGetDword(ac, 0, "cfg/number", 0, nullptr, nullptr);
         }},
        {"a find without its id", TARN_E_INVALID_POINTER,
         [](TARN_HANDLE ac, std::uint32_t, char*, std::uint32_t*, std::int32_t*, std::uint32_t*) {
             return TarnAutoconfiguratorFindByPath(ac, 0, "cfg", 0, nullptr);
         }},
        {"a copy without its size", TARN_E_INVALID_POINTER,
         [](TARN_HANDLE ac, std::uint32_t, char* b, std::uint32_t*, std::int32_t*, std::uint32_t*) {
             return TarnAutoconfiguratorGetString(ac, 0, "cfg/text", 0, b, nullptr, nullptr);
         }},
        {"a copy of a size without buffer", TARN_E_INVALID_POINTER,
         [](TARN_HANDLE ac, std::uint32_t, char*, std::uint32_t*, std::int32_t*, std::uint32_t* s) {
             *s = 4;
             // A size of 4 claims a buffer that is not there. A null buffer with size 0 is a
             // question for the needed size instead, as tried after the loop.
             return TarnAutoconfiguratorGetString(ac, 0, "cfg/text", 0, nullptr, s, nullptr);
         }},
        {"a copy into a short buffer", TARN_E_BUFFER_LIMIT,
         [](TARN_HANDLE ac, std::uint32_t, char* b, std::uint32_t*, std::int32_t*,
            std::uint32_t* s) {
             *s = 3;
             // "abc" needs 4 bytes with its NUL, so 3 is one short. A plain copy fails then, while
             // the Ex form would deliver a part.
             return TarnAutoconfiguratorGetString(ac, 0, "cfg/text", 0, b, s, nullptr);
         }},
        {"a portion past the end", TARN_E_NO_CONTENT,
         [](TARN_HANDLE ac, std::uint32_t, char* b, std::uint32_t*, std::int32_t*,
            std::uint32_t* s) {
             *s = 4;
             // Offset 3 is the length of "abc". The NUL alone does not count as content, so
             // nothing is left to read there.
             return TarnAutoconfiguratorGetStringEx(ac, 0, "cfg/text", 0, 3, b, s, nullptr);
         }},
        {"a blob portion past the end", TARN_E_NO_CONTENT,
         [](TARN_HANDLE ac, std::uint32_t, char* b, std::uint32_t*, std::int32_t*,
            std::uint32_t* s) {
             *s = 4;
             return TarnAutoconfiguratorGetBlobEx(ac, 0, "cfg/blob", 0, 2, b, s, nullptr);
         }},
        {"a text portion into a blob", TARN_E_INVALID_ARGUMENTS,
         [](TARN_HANDLE ac, std::uint32_t, char*, std::uint32_t*, std::int32_t*, std::uint32_t*) {
             return TarnAutoconfiguratorSetStringEx(ac, 0, "cfg/blob", 0, 0, "x", nullptr);
         }},
        {"a removal of the root", TARN_E_INVALID_ARGUMENTS,
         [](TARN_HANDLE ac, std::uint32_t, char*, std::uint32_t*, std::int32_t*, std::uint32_t*) {
             return TarnAutoconfiguratorRemove(ac, 0);
         }},
        {"a removal of no node", TARN_E_INVALID_ARGUMENTS,
         [](TARN_HANDLE ac, std::uint32_t, char*, std::uint32_t*, std::int32_t*, std::uint32_t*) {
             return TarnAutoconfiguratorRemove(ac, 12345);
         }},
        {"a status without its flags", TARN_E_INVALID_POINTER,
         [](TARN_HANDLE ac, std::uint32_t, char*, std::uint32_t* v, std::int32_t*, std::uint32_t*) {
             return TarnAutoconfiguratorGetStatus(ac, nullptr, v);
         }},
        {"a dump portion without a dump", TARN_E_ABORTED,
         [](TARN_HANDLE ac, std::uint32_t, char* b, std::uint32_t* v, std::int32_t*,
            std::uint32_t*) { return TarnAutoconfiguratorSerialize(ac, b, 16, v); }},
        {"a dump's end without a dump", TARN_E_ABORTED,
         [](TARN_HANDLE ac, std::uint32_t, char*, std::uint32_t*, std::int32_t*, std::uint32_t*) {
             return TarnAutoconfiguratorSerializationTerminate(ac);
         }},
        {"load data without a load", TARN_E_ABORTED,
         [](TARN_HANDLE ac, std::uint32_t, char*, std::uint32_t*, std::int32_t*, std::uint32_t*) {
             return TarnAutoconfiguratorLoadData(ac, "<a/>", 4);
         }},
        {"a load's end without a load", TARN_E_ABORTED,
         [](TARN_HANDLE ac, std::uint32_t, char*, std::uint32_t*, std::int32_t*, std::uint32_t*) {
             return TarnAutoconfiguratorLoadDone(ac);
         }},
        {"a master's handle for the autoconfigurator's", TARN_E_BAD_OBJECT,
         [](TARN_HANDLE, std::uint32_t, char*, std::uint32_t*, std::int32_t*, std::uint32_t*) {
             // The lambda cannot reach master_, so this return value merely fills the row; the
             // loop makes the real call.
             return TARN_E_BAD_OBJECT; // replaced below
         }},
    };
    // Taken after the reference was loaded, so it holds the tree exactly as the calls in the table
    // meet it.
    const std::string before = dump();
    for (const auto& c : cases) {
        TARN_RESULT result = c.call(ac_, ref, buffer, &value, &signed_value, &size);
        if (std::strcmp(c.what, "a master's handle for the autoconfigurator's") == 0) {
            // Passes a live handle of the wrong kind. The object type must be checked, not just
            // whether the handle exists.
            result = TarnAutoconfiguratorSetDword(master_, 0, "cfg/x", 0, 1, nullptr);
        }
        EXPECT_EQ(result, c.expected) << c.what;
        // Also shows that the call left no dump or load open, since dump() could not start then
        // and would return an error text.
        EXPECT_EQ(dump(), before) << c.what;
        EXPECT_EQ(flags() & TARN_AUTOCONF_FLAG_BUSY, 0u) << c.what;
    }
    // The needed size for a copy: a null buffer with size 0, then a copy of that size.
    size = 0;
    EXPECT_EQ(TarnAutoconfiguratorGetString(ac_, 0, "cfg/text", 0, nullptr, &size, nullptr),
              TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(size, 4u);
    // The size is still the 4 reported by the query above, so the copy is made with exactly the
    // size needed.
    EXPECT_EQ(TarnAutoconfiguratorGetString(ac_, 0, "cfg/text", 0, buffer, &size, nullptr),
              TARN_S_OK);
    EXPECT_STREQ(buffer, "abc");
    // The same text through its id and the empty path. The size variable holds 4 from the call
    // before, which is again just enough.
    EXPECT_EQ(TarnAutoconfiguratorGetString(ac_, text, "", 0, buffer, &size, nullptr), TARN_S_OK);
}

TEST_F(AutoconfExports, PortionsAreWrittenAndReadFromAnOffset)
{
    ASSERT_EQ(TarnAutoconfiguratorSetString(ac_, 0, "cfg/t", 0, "abcdef", nullptr), TARN_S_OK);
    // The text has 6 characters and a NUL. From offset 4 a size of 4 yields "ef" and the NUL, 3
    // bytes; a size of 2 yields "ef" without a NUL and is still complete. TARN_S_BUFFER_LIMIT
    // means that characters remain.
    const struct {
        std::uint32_t offset;
        std::uint32_t size;
        TARN_RESULT expected;
        std::string bytes; // what was copied, NUL included where copied
    } reads[] = {
        {0, 4, TARN_S_BUFFER_LIMIT, "abcd"},
        {4, 4, TARN_S_OK, std::string("ef\0", 3)},
        {4, 2, TARN_S_OK, "ef"},
        {5, 1, TARN_S_OK, "f"},
        {6, 4, TARN_E_NO_CONTENT, ""},
    };
    for (const auto& r : reads) {
        char buffer[8] = {};
        std::uint32_t size = r.size;
        EXPECT_EQ(
            TarnAutoconfiguratorGetStringEx(ac_, 0, "cfg/t", 0, r.offset, buffer, &size, nullptr),
            r.expected)
            << r.offset << "/" << r.size;
        if (r.expected != TARN_E_NO_CONTENT) {
            // Built with the returned size, because a portion need not end in a NUL.
            EXPECT_EQ(std::string(buffer, size), r.bytes) << r.offset << "/" << r.size;
        }
    }
    std::uint32_t whole = 1;
    EXPECT_EQ(TarnAutoconfiguratorGetStringEx(ac_, 0, "cfg/t", 0, 2, nullptr, &whole, nullptr),
              TARN_E_INVALID_POINTER);
    whole = 0;
    EXPECT_EQ(TarnAutoconfiguratorGetStringEx(ac_, 0, "cfg/t", 0, 2, nullptr, &whole, nullptr),
              TARN_E_BUFFER_LIMIT);
    // The size of the whole text with its NUL, 6 + 1, and not the 5 bytes that remain from offset
    // 2.
    EXPECT_EQ(whole, 7u);

    // A long text in consecutive portions; a new one from offset 0; one that overwrites.
    ASSERT_EQ(TarnAutoconfiguratorSetStringEx(ac_, 0, "cfg/long", 0, 0, "Hello, ", nullptr),
              TARN_S_OK);
    // Offset 7 is the length of "Hello, ", so this portion starts where the NUL stood and
    // lengthens the text.
    ASSERT_EQ(TarnAutoconfiguratorSetStringEx(ac_, 0, "cfg/long", 0, 7, "world", nullptr),
              TARN_S_OK);
    EXPECT_EQ(text_at(0, "cfg/long"), "Hello, world");
    ASSERT_EQ(TarnAutoconfiguratorSetStringEx(ac_, 0, "cfg/long", 0, 0, "J", nullptr), TARN_S_OK);
    EXPECT_EQ(text_at(0, "cfg/long"), "Jello, world") << "a longer value keeps its length";

    const std::uint8_t part1[] = {1, 2, 3};
    const std::uint8_t part2[] = {9, 8};
    ASSERT_EQ(TarnAutoconfiguratorSetBlobEx(ac_, 0, "cfg/b", 0, 0, part1, 3, nullptr), TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorSetBlobEx(ac_, 0, "cfg/b", 0, 3, part2, 2, nullptr), TARN_S_OK);
    std::uint8_t blob[8] = {};
    std::uint32_t size = sizeof(blob);
    ASSERT_EQ(TarnAutoconfiguratorGetBlob(ac_, 0, "cfg/b", 0, blob, &size, nullptr), TARN_S_OK);
    EXPECT_EQ(std::vector<std::uint8_t>(blob, blob + size),
              (std::vector<std::uint8_t>{1, 2, 3, 9, 8}));
    // The blob is 1, 2, 3, 9, 8. Two bytes from offset 2 are 3 and 9, and the 8 left over makes
    // the result TARN_S_BUFFER_LIMIT. From offset 4 that one byte remains and the result is
    // TARN_S_OK.
    size = 2;
    EXPECT_EQ(TarnAutoconfiguratorGetBlobEx(ac_, 0, "cfg/b", 0, 2, blob, &size, nullptr),
              TARN_S_BUFFER_LIMIT);
    EXPECT_EQ(std::vector<std::uint8_t>(blob, blob + size), (std::vector<std::uint8_t>{3, 9}));
    size = 8;
    EXPECT_EQ(TarnAutoconfiguratorGetBlobEx(ac_, 0, "cfg/b", 0, 4, blob, &size, nullptr),
              TARN_S_OK);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(blob[0], 8);

    ASSERT_EQ(TarnAutoconfiguratorSetAttributeEx(ac_, 0, "cfg/b#unit", 0, 0, "by", nullptr),
              TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorSetAttributeEx(ac_, 0, "cfg/b#unit", 0, 2, "tes", nullptr),
              TARN_S_OK);
    char text[8] = {};
    // From offset 1 of "bytes" three characters are "yte"; the "s" is left, so more is reported.
    size = 3;
    EXPECT_EQ(TarnAutoconfiguratorGetAttributeEx(ac_, 0, "cfg/b#unit", 0, 1, text, &size, nullptr),
              TARN_S_BUFFER_LIMIT);
    EXPECT_EQ(std::string(text, size), "yte");
}

// Removing the slave must reach the item elsewhere in the tree, because the slave has a reference
// to it. The node "cfg/busio" above the item is not referenced and must stay.
TEST_F(AutoconfExports, RemovalTakesTheSubtreeAndWhatItsReferencesOwn)
{
    std::uint32_t owned = 0;
    std::uint32_t child = 0;
    ASSERT_EQ(TarnAutoconfiguratorSetDword(ac_, 0, "cfg/busio/item/x", 0, 1, &child), TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorFindByPath(ac_, 0, "cfg/busio/item", 0, &owned), TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorSetNone(ac_, 0, "cfg/slave/su", 0, nullptr), TARN_S_OK);
    // The slave's reference to the item, through a load of the dump with it added.
    std::string text = dump();
    // The dump indents by depth, so this string matches the end of the slave directly below the
    // top element. Text inserted there becomes the slave's last child.
    const std::string close = "\n  </slave>";
    const std::size_t at = text.find(close);
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at, "\n   <busio Id=\"77\" Type=\"51\">" + std::to_string(owned) + "</busio>");
    // Portions of 5 bytes cut through tags, ids and the reference's number, which the loader has
    // to join again.
    ASSERT_EQ(load(text, 5), TARN_S_OK);
    std::uint32_t ref = 0;
    std::uint32_t value = 0;
    ASSERT_EQ(TarnAutoconfiguratorFindByPath(ac_, 0, "cfg/slave/busio", 0, &ref), TARN_S_OK);
    EXPECT_EQ(ref, 77u);

    std::uint32_t slave = 0;
    ASSERT_EQ(TarnAutoconfiguratorFindByPath(ac_, 0, "cfg/slave", 0, &slave), TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorRemove(ac_, slave), TARN_S_OK);
    EXPECT_EQ(TarnAutoconfiguratorFindByPath(ac_, 0, "cfg/slave/su", 0, &value),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(TarnAutoconfiguratorFindByPath(ac_, 0, "cfg/busio/item", 0, &value),
              TARN_E_INVALID_ARGUMENTS)
        << "the referenced item went with its owner";
    // Asked for by id, since the path is gone in any case; this shows that the child did not
    // survive its parent as a stray node.
    EXPECT_EQ(TarnAutoconfiguratorGetDword(ac_, child, "", 0, &value, nullptr),
              TARN_E_INVALID_ARGUMENTS)
        << "and its subtree";
    EXPECT_EQ(TarnAutoconfiguratorFindByPath(ac_, 0, "cfg/busio", 0, &value), TARN_S_OK);
    EXPECT_EQ(TarnAutoconfiguratorRemove(ac_, slave), TARN_E_INVALID_ARGUMENTS);
}

TEST_F(AutoconfExports, TheDumpWritesEveryNodeWithItsIdAndType)
{
    ASSERT_EQ(TarnAutoconfiguratorSetDword(ac_, 0, "cfg/a", 0, 5, nullptr), TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorSetString(ac_, 0, "cfg/b", 0, "x]]>y", nullptr), TARN_S_OK);
    // Each element starts on a new line with one space per level. A text goes into CDATA, where
    // "]]>" would end the section, so it is split: the first section holds "x]]" and the second
    // ">y", which read together give the text back.
    const std::string expected = "\n <cfg Id=\"1\" Type=\"0\">"
                                 "\n  <a Id=\"2\" Type=\"8\">5</a>"
                                 "\n  <b Id=\"3\" Type=\"13\"><![CDATA[x]]]]><![CDATA[>y]]></b>"
                                 "\n </cfg>";
    EXPECT_EQ(dump(), expected);
    EXPECT_EQ(status(), TARN_S_OK);

    // Byte by byte: 9 with each byte, then 0 with nothing.
    ASSERT_EQ(TarnAutoconfiguratorSerializationStart(ac_, 0), TARN_S_OK);
    // An open dump makes the object busy: another dump, a load, a run and the destruction are
    // refused until it is terminated.
    EXPECT_EQ(status(), TARN_S_TRY_AGAIN);
    EXPECT_EQ(TarnAutoconfiguratorSerializationStart(ac_, 0), TARN_E_BUSY);
    EXPECT_EQ(TarnAutoconfiguratorLoadStart(ac_, 0), TARN_E_BUSY);
    EXPECT_EQ(TarnAutoconfiguratorRun(ac_, 1), TARN_E_BUSY);
    EXPECT_EQ(TarnAutoconfiguratorDestroy(ac_), TARN_E_BUSY);
    char byte = 0;
    std::uint32_t written = 7;
    // A buffer of size 0 is refused, but the dump stays open at the same place, as the bytes read
    // below show. The 7 set before proves that the call itself wrote the 0.
    EXPECT_EQ(TarnAutoconfiguratorSerialize(ac_, &byte, 0, &written), TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(status(), TARN_E_BUFFER_LIMIT);
    std::string bytes;
    // Even the last byte comes with TARN_S_TRY_AGAIN; the end shows in one further call that
    // delivers nothing. A reader must therefore accept an empty last portion.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(TarnAutoconfiguratorSerialize(ac_, &byte, 1, &written), TARN_S_TRY_AGAIN);
        ASSERT_EQ(written, 1u);
        bytes += byte;
    }
    EXPECT_EQ(TarnAutoconfiguratorSerialize(ac_, &byte, 1, &written), TARN_S_OK);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(TarnAutoconfiguratorSerializationTerminate(ac_), TARN_S_OK);
    EXPECT_EQ(flags() & (TARN_AUTOCONF_FLAG_BUSY | TARN_AUTOCONF_FLAG_SERIALIZING), 0u);

    // Loaded into an emptied object: the same tree with the same ids.
    ASSERT_EQ(load(expected, expected.size()), TARN_S_OK);
    EXPECT_EQ(dump(), expected);
    EXPECT_EQ(text_at(0, "cfg/b"), "x]]>y");

    // Blobs in hex, signed numbers, attribute texts with what XML reserves; an empty tree.
    const std::uint8_t blob[] = {0x01, 0xAB};
    ASSERT_EQ(TarnAutoconfiguratorSetBlob(ac_, 0, "cfg/c", 0, blob, 2, nullptr), TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorSetSdword(ac_, 0, "cfg/d", 0, -12, nullptr), TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorSetAttribute(ac_, 0, "cfg/d#e", 0, "<&>", nullptr), TARN_S_OK);
    const std::string more = dump();
    EXPECT_NE(more.find("<c Id=\"4\" Type=\"36\">01AB</c>"), std::string::npos) << more;
    // An attribute is dumped as a child element with its own id and Type 50, after the value of
    // its element. The line break and spaces that follow -12 must not become part of the number
    // when the dump is loaded.
    EXPECT_NE(more.find("<d Id=\"5\" Type=\"9\">-12\n   <e Id=\"6\" Type=\"50\">&lt;&amp;&gt;</e>"
                        "\n  </d>"),
              std::string::npos)
        << more;
    ASSERT_EQ(load(more, 3), TARN_S_OK);
    EXPECT_EQ(dump(), more);
    // A load without data succeeds and leaves an empty tree, whose dump is empty as well.
    ASSERT_EQ(load("", 1), TARN_S_OK);
    EXPECT_EQ(dump(), "");
}

// The tree may change between two portions of a dump; a dump whose node is removed under it ends.
TEST_F(AutoconfExports, ADumpWhoseNodeIsRemovedEnds)
{
    std::uint32_t b = 0;
    ASSERT_EQ(TarnAutoconfiguratorSetDword(ac_, 0, "cfg/a", 0, 5, nullptr), TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorSetString(ac_, 0, "cfg/b", 0, "x", &b), TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorSerializationStart(ac_, 0), TARN_S_OK);
    char buffer[40];
    std::uint32_t written = 0;
    // Up to the middle of b's open tag.
    ASSERT_EQ(TarnAutoconfiguratorSerialize(ac_, buffer, sizeof(buffer), &written),
              TARN_S_TRY_AGAIN);
    // The first two elements' lines take 23 and 27 characters, so after 40 + 25 = 65 the dump
    // stands 15 characters into b's line, within its Type attribute.
    ASSERT_EQ(TarnAutoconfiguratorSerialize(ac_, buffer, 25, &written), TARN_S_TRY_AGAIN);
    // A value changed meanwhile is written as it is when its turn comes; a removal ends the dump.
    ASSERT_EQ(TarnAutoconfiguratorRemove(ac_, b), TARN_S_OK);
    EXPECT_EQ(TarnAutoconfiguratorSerialize(ac_, buffer, sizeof(buffer), &written), TARN_E_ABORTED);
    // An aborted dump still has to be terminated, and that succeeds; the busy flag is clear
    // afterwards.
    EXPECT_EQ(TarnAutoconfiguratorSerializationTerminate(ac_), TARN_S_OK);
    EXPECT_EQ(flags() & TARN_AUTOCONF_FLAG_BUSY, 0u);
    EXPECT_EQ(dump(), "\n <cfg Id=\"1\" Type=\"0\">\n  <a Id=\"2\" Type=\"8\">5</a>\n </cfg>");
}

// Random trees: names and texts with what XML reserves, "]]>" and characters beyond ASCII,
// dumped through buffers of 1 and 7 bytes, loaded back through portions of 1 and 7 bytes.
TEST_F(AutoconfExports, RandomTreesComeBackWithTheirIds)
{
    const char* const names[] = {"slave", "Info", "Größe", "名前", "x-y.z", "_n", "sm"};
    const char* const texts[] = {"]]>", "a<b&c", "ü€ text", "x]]]>y", "]]>]]>", "1 2 3", "&amp;"};
    // The fixed seed gives the same trees on every run, so a failure can be repeated and the
    // coverage checks at the end do not depend on chance.
    std::mt19937 random(68);
    std::set<std::string> kinds_seen;
    std::size_t nodes_seen = 0;
    for (int round = 0; round < 12; ++round) {
        ASSERT_EQ(load("", 1), TARN_S_OK); // clears the tree
        // The first node is the dump's single element.
        std::uint32_t top = 0;
        ASSERT_EQ(TarnAutoconfiguratorSetNone(ac_, 0, "cfg", 0, &top), TARN_S_OK);
        // Ids of nodes that may be drawn as parents. The top node is the first entry and is never
        // drawn for removal, so the list cannot become empty.
        std::vector<std::uint32_t> groups = {top};
        for (int n = 0; n < 60; ++n) {
            const std::uint32_t parent = groups[random() % groups.size()];
            std::string name = names[random() % std::size(names)];
            std::uint32_t id = 0;
            const int kind = static_cast<int>(random() % 6);
            std::string path = name;
            TARN_RESULT result = TARN_S_OK;
            switch (kind) {
            case 0:
                // The path goes through a node of the same name, so the new group lies two levels
                // below its parent and the trees grow deep.
                result =
                    TarnAutoconfiguratorSetNone(ac_, parent, (path + "/" + name).c_str(), 0, &id);
                if (result == TARN_S_OK) {
                    groups.push_back(id);
                }
                break;
            case 1:
                result = TarnAutoconfiguratorSetDword(ac_, parent, path.c_str(), 0,
                                                      static_cast<std::uint32_t>(random()), &id);
                break;
            case 2:
                result = TarnAutoconfiguratorSetSdword(
                    ac_, parent, path.c_str(), 0, -static_cast<std::int32_t>(random() % 1000), &id);
                break;
            case 3:
                // The name is appended to the text, which puts characters beyond ASCII right
                // behind "]]>" and the XML escapes.
                result = TarnAutoconfiguratorSetString(
                    ac_, parent, path.c_str(), 0,
                    (std::string(texts[random() % std::size(texts)]) + name).c_str(), &id);
                break;
            case 4: {
                // Between 1 and 9 bytes, so an empty blob is not tried here.
                std::vector<std::uint8_t> bytes(1 + random() % 9);
                for (std::uint8_t& byte : bytes) {
                    byte = static_cast<std::uint8_t>(random());
                }
                result = TarnAutoconfiguratorSetBlob(ac_, parent, path.c_str(), 0, bytes.data(),
                                                     static_cast<std::uint32_t>(bytes.size()), &id);
                break;
            }
            default:
                // The counter in the name keeps the attributes of one round apart, so none of them
                // meets an earlier one.
                result = TarnAutoconfiguratorSetAttribute(ac_, parent,
                                                          ("#a" + std::to_string(n)).c_str(), 0,
                                                          texts[random() % std::size(texts)], &id);
                break;
            }
            // Some paths meet a node of another type: those sets are refused and change nothing.
            ASSERT_TRUE(result == TARN_S_OK || result == TARN_E_INVALID_ARGUMENTS) << result;
            if (random() % 7 == 0 && groups.size() > 2) {
                // Position 0, the top node, is left out: with 4 groups the victim is 1, 2 or 3.
                const std::size_t victim = 1 + random() % (groups.size() - 1);
                ASSERT_EQ(TarnAutoconfiguratorRemove(ac_, groups[victim]), TARN_S_OK);
                // What stood below it is gone too: keep only the groups still there.
                std::vector<std::uint32_t> kept;
                for (std::uint32_t group : groups) {
                    std::uint32_t found = 0;
                    // The empty path resolves to the base itself, so this asks whether the id
                    // still names a node.
                    if (TarnAutoconfiguratorFindByPath(ac_, group, "", 0, &found) == TARN_S_OK) {
                        kept.push_back(group);
                    }
                }
                groups = kept;
            }
        }
        const std::string whole = dump();
        for (const char* seen : {"]]]]><![CDATA[>", "&amp;", "&lt;", "\xE5\x90\x8D", "Type=\"36\"",
                                 "Type=\"50\"", "Type=\"9\""}) {
            // Records the marker itself when this round's dump holds it, and the marker with a '?'
            // behind it when it does not. The check after the rounds pairs the two.
            kinds_seen.insert(seen + std::string(whole.find(seen) != std::string::npos ? "" : "?"));
        }
        // Counts the '<' characters: closing tags and CDATA sections add to it, so the sum is
        // larger than the number of nodes.
        nodes_seen += static_cast<std::size_t>(std::count(whole.begin(), whole.end(), '<'));
        // A search from the end limited to position 0 asks whether the dump starts with this text,
        // which also rules out the error texts of dump().
        ASSERT_EQ(whole.rfind("\n <cfg Id=", 0), 0u) << whole;
        EXPECT_EQ(dump(1), whole);
        EXPECT_EQ(dump(7), whole);
        // Portions of 7 bytes, and of 1 below, split tags, escapes and characters of several
        // bytes. The ids are part of the dump, so equal dumps mean equal ids as well.
        ASSERT_EQ(load(whole, 7), TARN_S_OK) << whole;
        EXPECT_EQ(dump(), whole);
        ASSERT_EQ(load(whole, 1), TARN_S_OK);
        EXPECT_EQ(dump(7), whole);
    }
    // The trees held every kind of value and every text that needs care.
    for (const std::string& kind : kinds_seen) {
        // A marker without '?' is trivially in the set. One with '?' was missing in some round,
        // and passes only if another round recorded it.
        EXPECT_TRUE(kinds_seen.count(kind.back() == '?' ? kind.substr(0, kind.size() - 1) : kind))
            << kind;
    }
    EXPECT_GT(nodes_seen, 12u * 40u);
}

TEST_F(AutoconfExports, TheLoaderRefusesWhatNoDumpHolds)
{
    // The last field shows what stays after the load: a failure does not undo the nodes made
    // before it, so "cfg" is left when its child is bad. In the last row id 1 belongs to "cfg"
    // already, so the child gets 2.
    const struct {
        const char* what;
        std::string text;
        TARN_RESULT expected;
        const char* left; // the dump after the load
    } cases[] = {
        {"an attribute of another name", "<cfg Id=\"1\" Type=\"0\" Name=\"x\"/>",
         TARN_E_XML_CONTENT, "\n <cfg Id=\"1\" Type=\"0\">\n </cfg>"},
        {"an unknown type", "<cfg Id=\"1\" Type=\"7\">1</cfg>", TARN_E_XML_CONTENT, ""},
        {"text in a node without value", "<cfg Id=\"1\" Type=\"0\">text</cfg>", TARN_E_XML_CONTENT,
         "\n <cfg Id=\"1\" Type=\"0\">\n </cfg>"},
        {"a bad number", "<cfg Id=\"1\" Type=\"0\"><a Id=\"2\" Type=\"8\">x1</a></cfg>",
         TARN_E_XML_CONTENT, "\n <cfg Id=\"1\" Type=\"0\">\n </cfg>"},
        {"odd hex", "<cfg Id=\"1\" Type=\"0\"><a Id=\"2\" Type=\"36\">ABC</a></cfg>",
         TARN_E_XML_CONTENT, "\n <cfg Id=\"1\" Type=\"0\">\n </cfg>"},
        {"a text that is no XML", "<cfg Id=\"1\" Type=\"0\"><a></cfg>", TARN_E_XML_CONTENT,
         "\n <cfg Id=\"1\" Type=\"0\">\n </cfg>"},
        {"an empty text makes no node",
         "<cfg Id=\"1\" Type=\"0\"><s Id=\"2\" Type=\"13\"><![CDATA[]]></s></cfg>", TARN_S_OK,
         "\n <cfg Id=\"1\" Type=\"0\">\n </cfg>"},
        {"a taken id is not taken again",
         "<cfg Id=\"1\" Type=\"0\"><a Id=\"1\" Type=\"8\">3</a></cfg>", TARN_S_OK,
         "\n <cfg Id=\"1\" Type=\"0\">\n  <a Id=\"2\" Type=\"8\">3</a>\n </cfg>"},
    };
    for (const auto& c : cases) {
        // A load starts from an empty tree, so the rows do not affect one another. With portions
        // of 4 bytes the error may come from a portion or from the end of the load; load() reports
        // either.
        EXPECT_EQ(load(c.text, 4), c.expected) << c.what;
        EXPECT_EQ(flags() & (TARN_AUTOCONF_FLAG_BUSY | TARN_AUTOCONF_FLAG_LOADING), 0u) << c.what;
        EXPECT_EQ(dump(), c.left) << c.what;
    }
}

TEST_F(AutoconfExports, HandlesOfOtherKindsAndASecondObjectAreRefused)
{
    TARN_HANDLE second = 0;
    // A master takes one autoconfigurator at a time, so a second is refused until the first is
    // destroyed.
    EXPECT_EQ(TarnAutoconfiguratorCreate(master_, 0, &second), TARN_E_BUSY);
    EXPECT_EQ(TarnAutoconfiguratorCreate(master_, 0, nullptr), TARN_E_INVALID_POINTER);
    EXPECT_EQ(TarnAutoconfiguratorCreate(ac_, 0, &second), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnAutoconfiguratorRun(master_, 1), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnAutoconfiguratorSetNone(ac_, 0, "cfg", 0, nullptr), TARN_S_OK)
        << "the first object stays usable";
    EXPECT_EQ(TarnAutoconfiguratorDestroy(ac_), TARN_S_OK);
    // The destroyed handle is recognised as stale and is not mistaken for another object.
    EXPECT_EQ(TarnAutoconfiguratorDestroy(ac_), TARN_E_BAD_OBJECT);
    EXPECT_EQ(TarnAutoconfiguratorCreate(master_, 0, &ac_), TARN_S_OK);
    std::uint32_t id = 0;
    EXPECT_EQ(TarnAutoconfiguratorFindByPath(ac_, 0, "cfg", 0, &id), TARN_E_INVALID_ARGUMENTS)
        << "a new object has a new tree";
    ASSERT_EQ(TarnFreeMaster(master_), TARN_S_OK);
    // Keeps TearDown from freeing the master again.
    master_ = 0;
    EXPECT_EQ(TarnAutoconfiguratorRun(ac_, 1), TARN_E_BAD_OBJECT) << "the object went with it";
    TarnVoveDestroy();
    // With the library shut down the answer is TARN_E_BAD_CONTEXT, while the same stale handle
    // gave TARN_E_BAD_OBJECT before. TearDown shuts the library down once more after this.
    EXPECT_EQ(TarnAutoconfiguratorRun(ac_, 1), TARN_E_BAD_CONTEXT);
}

// Runs on the application's queue: 7 at once, the work when the queue is run, the end in the
// flags; the choice of the slaves' sources on the way (of a source that no describing provider
// acts on).
TEST_F(AutoconfExports, ARunOnTheApplicationsQueueEndsWhenTheQueueRuns)
{
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(64, &queue), TARN_S_OK);
    // The fixture's autoconfigurator has no queue and a master takes just one, so it makes room
    // for one that is bound to the queue.
    ASSERT_EQ(TarnAutoconfiguratorDestroy(ac_), TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorCreate(master_, queue, &ac_), TARN_S_OK);
    std::uint32_t entry = 0;
    ASSERT_EQ(TarnAutoconfiguratorSetString(ac_, 0, "cfg/slave/providers/config/name", 0,
                                            "Manual", &entry),
              TARN_S_OK);
    ASSERT_EQ(
        TarnAutoconfiguratorSetDword(ac_, 0, "cfg/slave/providers/config/priority", 0, 90, nullptr),
        TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorRun(ac_, TARN_AUTOCONF_PASSES_UNLIMITED), TARN_S_PENDING);
    EXPECT_NE(flags() & TARN_AUTOCONF_FLAG_BUSY, 0u);
    EXPECT_EQ(text_at(0, "cfg/slave/config"), "<none>") << "nothing before the queue runs";
    // The run's work is done inside the queue's wait, on this thread, so the test must keep
    // calling it. The wait time is 0, and the bound makes a run that never ends fail below instead
    // of hanging.
    for (int i = 0; i < 1000 && (flags() & TARN_AUTOCONF_FLAG_BUSY) != 0; ++i) {
        std::uintptr_t word = 0;
        TarnSyncQueueWait(queue, 0, &word);
    }
    EXPECT_EQ(flags() & TARN_AUTOCONF_FLAG_BUSY, 0u);
    EXPECT_EQ(status(), TARN_S_OK);
    // The run has written the name of the slave's one provider as the chosen source.
    EXPECT_EQ(text_at(0, "cfg/slave/config"), "Manual");
    // The autoconfigurator goes before the queue it was created with.
    EXPECT_EQ(TarnAutoconfiguratorDestroy(ac_), TARN_S_OK);
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
}

// The master is freed while a run waits on the application's queue, and while another thread
// runs a blocking run: the free waits for the blocking run and takes the other's work with it.
TEST_F(AutoconfExports, AMasterFreedDuringARunTakesTheRunWithIt)
{
    TARN_HANDLE queue = 0;
    ASSERT_EQ(TarnSyncQueueCreate(64, &queue), TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorDestroy(ac_), TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorCreate(master_, queue, &ac_), TARN_S_OK);
    ASSERT_EQ(
        TarnAutoconfiguratorSetDword(ac_, 0, "cfg/slave/providers/config/priority", 0, 5, nullptr),
        TARN_S_OK);
    ASSERT_EQ(
        TarnAutoconfiguratorSetString(ac_, 0, "cfg/slave/providers/config/name", 0, "A", nullptr),
        TARN_S_OK);
    ASSERT_EQ(TarnAutoconfiguratorRun(ac_, TARN_AUTOCONF_PASSES_UNLIMITED), TARN_S_PENDING);
    std::uintptr_t word = 0;
    TarnSyncQueueWait(queue, 0, &word); // the run is under way
    ASSERT_EQ(TarnFreeMaster(master_), TARN_S_OK);
    master_ = 0;
    // The queue belongs to the test and outlives the master. A wait that times out shows that no
    // step of the run was left in it, which could otherwise act on the freed master.
    EXPECT_EQ(TarnSyncQueueWait(queue, 0, &word), TARN_E_CALL_TIMEOUT) << "nothing of it is left";
    EXPECT_EQ(TarnSyncQueueDestroy(queue), TARN_S_OK);
    // Both pointers are null, yet the stale handle decides the result: the object is checked
    // before the arguments.
    EXPECT_EQ(TarnAutoconfiguratorGetStatus(ac_, nullptr, nullptr), TARN_E_BAD_OBJECT);

    // A blocking run of many slaves on one thread, the free on another.
    ASSERT_EQ(TarnCreateMaster(&master_), TARN_S_OK);
    // Queue 0 again, so the run below blocks the thread that calls it.
    ASSERT_EQ(TarnAutoconfiguratorCreate(master_, 0, &ac_), TARN_S_OK);
    for (std::uint32_t i = 0; i < 400; ++i) {
        std::uint32_t slave = 0;
        ASSERT_EQ(TarnAutoconfiguratorSetNone(ac_, 0, "cfg/slave", i, &slave), TARN_S_OK);
        ASSERT_EQ(
            TarnAutoconfiguratorSetString(ac_, slave, "providers/config/name", 0, "A", nullptr),
            TARN_S_OK);
        ASSERT_EQ(
            TarnAutoconfiguratorSetDword(ac_, slave, "providers/config/priority", 0, 5, nullptr),
            TARN_S_OK);
    }
    std::atomic<bool> started{false};
    // Starts with a code that the final check does not accept. The variable needs no atomic type,
    // because it is read after the join, which orders the runner's write before the read.
    TARN_RESULT ran = TARN_E_NOT_IMPLEMENTED;
    const TARN_HANDLE ac = ac_;
    std::thread runner([&] {
        // Set before the call and not from within it, so the free may come before, during or after
        // the run.
        started = true;
        ran = TarnAutoconfiguratorRun(ac, TARN_AUTOCONF_PASSES_UNLIMITED);
    });
    while (!started) {
        std::this_thread::yield();
    }
    // Races with the run on the other thread. It has to wait for a run that has started and must
    // not pull the tree away from under it.
    EXPECT_EQ(TarnFreeMaster(master_), TARN_S_OK);
    master_ = 0;
    runner.join();
    // Both results are right: TARN_S_OK when the run got in before the free, TARN_E_BAD_OBJECT
    // when the master and its autoconfigurator were already gone.
    EXPECT_TRUE(ran == TARN_S_OK || ran == TARN_E_BAD_OBJECT) << ran;
}

} // namespace
