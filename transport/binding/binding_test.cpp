// The binding against a fake driver built as libpktdrv.so beside this program, and the same
// library without its wait entry in a folder of its own.
#include "core/log/log_test_support.h"
#include "transport/binding/binding.h"
#include "transport/binding/binding_fake_driver.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// The tests call the binding's functions and then compare two views of the result: what the
// binding answers and counts, and what the fake driver inside the loaded library recorded. This
// function fetches that record, and it must run after a load, because it only finds a library that
// is already in the process. The fixture loads the binding, fetches the record and zeroes it; each
// fixture test then sets the driver's answers through it, and the teardown releases the binding.
FakeDriverState* fake_state(const std::string& folder)
{
    const std::string path = folder + "/" + TARN_PKTDRV_LIBRARY_NAME;
    // RTLD_NOLOAD gives null for a library that is not loaded, instead of loading it with a record
    // the binding never touched.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        return nullptr;
    }
    auto state = reinterpret_cast<FakeDriverStateFn>(dlsym(library, "fake_pktdrv_state"));
    // Gives back only the reference taken above; the binding's own load is not affected.
    dlclose(library);
    return state != nullptr ? state() : nullptr;
}

class BindingTest : public ::testing::Test {
protected:
    // The load comes first, since fake_state() finds nothing before it. The record is zeroed last,
    // which also wipes the init call of this load, so the tests count from 0.
    void SetUp() override
    {
        setenv(TARN_PKTDRV_PATH_VARIABLE, FAKE_DRIVER_DIR, 1);
        ASSERT_EQ(pktdrv_load(&binding, "DrvTxAffinity=0"), TARN_S_OK);
        fake = fake_state(FAKE_DRIVER_DIR);
        ASSERT_NE(fake, nullptr);
        *fake = FakeDriverState{};
    }

    void TearDown() override
    {
        // A test that has done the last release itself sets the pointer to null, so that it is not
        // released again here.
        if (binding != nullptr) {
            EXPECT_EQ(pktdrv_release(binding), TARN_S_OK);
        }
        unsetenv(TARN_PKTDRV_PATH_VARIABLE);
    }

    // Opens without a receive callback, for polling. A failed open is reported but does not stop
    // the test, which then goes on with whatever handle was left, 0 if none was written.
    std::uint32_t open(const char* name)
    {
        std::uint32_t handle = 0;
        EXPECT_EQ(pktdrv_open_adapter(binding, name, nullptr, nullptr, &handle), TARN_S_OK);
        return handle;
    }

    TARN_PKTDRV* binding = nullptr;
    FakeDriverState* fake = nullptr;
};

TEST_F(BindingTest, TwoLoadsNeedTwoReleasesBeforeTheDriverCloses)
{
    TARN_PKTDRV* slot = binding;
    ASSERT_EQ(pktdrv_load(&slot, nullptr), TARN_S_OK);
    EXPECT_EQ(slot, binding) << "shared";
    // SetUp cleared the count after the first load, so 0 here means that only the first load
    // called init.
    EXPECT_EQ(fake->init_calls, 0) << "the second load does not init again";
    // Both adapters are left open on purpose: the last release has to close them itself, which the
    // log shows as two 'a' before the 'C'.
    open("eth0");
    open("sim:x");
    ASSERT_EQ(pktdrv_release(binding), TARN_S_OK);
    EXPECT_EQ(fake->close_calls, 0);
    ASSERT_EQ(pktdrv_release(binding), TARN_S_OK);
    binding = nullptr;
    EXPECT_EQ(fake->close_calls, 1);
    EXPECT_EQ(std::string(fake->log, static_cast<std::size_t>(fake->log_length)), "aaC")
        << "every adapter closed before the driver";
}

// Does not use the fixture: a binding already held there would be shared by every load here, and
// the folder of a case would not be tried.
TEST(BindingLoadTest, FolderRulesAndBrokenTables)
{
    struct Case {
        const char* name;
        const char* folder; // null: the variable is not set
        TARN_RESULT expected;
        const char* cause; // in the error line of a refused load
    };
    // Lives as long as the table of cases, which keeps only a pointer to its characters.
    const std::string too_long(300, 'x');
    // Held open here, so that its record outlives the binding's unloading of it.
    void* empty_library = dlopen(FAKE_EMPTY_DRIVER_DIR "/libpktdrv.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(empty_library, nullptr);
    // A refused load says why in its error line.
    const Case cases[] = {
        {"folder without separator", FAKE_DRIVER_DIR, TARN_S_OK, nullptr},
        {"folder with separator", FAKE_DRIVER_DIR "/", TARN_S_OK, nullptr},
        {"unset: the binding's own folder first", nullptr, TARN_S_OK, nullptr},
        {"table with an empty entry", FAKE_EMPTY_DRIVER_DIR, TARN_E_DRIVER_LOAD,
         "an entry of its table vove_driver5_exports is empty"},
        {"folder without the library", "/nonexistent", TARN_E_DRIVER_LOAD,
         "/nonexistent/libpktdrv.so: cannot open shared object file"},
        {"path beyond 255 characters", too_long.c_str(), TARN_E_DRIVER_LOAD,
         "QOR_TARN_WIN32_MASTER2_PATH names makes a path of more than 255 characters"},
    };
    for (const Case& c : cases) {
        if (c.folder != nullptr) {
            setenv(TARN_PKTDRV_PATH_VARIABLE, c.folder, 1);
        } else {
            unsetenv(TARN_PKTDRV_PATH_VARIABLE);
        }
        // A new capture for each case, started before the load, so that one case's error line is
        // not counted for the next.
        const LogCapture log;
        TARN_PKTDRV* slot = nullptr;
        EXPECT_EQ(pktdrv_load(&slot, nullptr), c.expected) << c.name;
        EXPECT_EQ(slot != nullptr, c.expected == TARN_S_OK) << c.name;
        if (c.cause != nullptr) {
            EXPECT_EQ(log.count(TARN_LOG_ERROR, {"Packet-driver binding: libpktdrv.so cannot be "
                                                 "loaded: ",
                                                 c.cause}),
                      1u)
                << c.name << "\n"
                << log.text();
        } else {
            // A load that succeeds must not log anything, not even when it found the library
            // without the variable.
            EXPECT_EQ(log.text(), "") << c.name;
        }
        if (slot != nullptr) {
            // Without this release the next case would share the loaded binding instead of loading
            // from its own folder.
            EXPECT_EQ(pktdrv_release(slot), TARN_S_OK);
        }
    }
    unsetenv(TARN_PKTDRV_PATH_VARIABLE);
    // The broken table was never called.
    FakeDriverState* empty = fake_state(FAKE_EMPTY_DRIVER_DIR);
    ASSERT_NE(empty, nullptr);
    // The empty entry is the last of the table, yet init must not have run: the whole table is
    // checked before the first call into it.
    EXPECT_EQ(empty->init_calls, 0);
    // Closed only after the last look at the record, which lies inside this library.
    dlclose(empty_library);
}

TEST_F(BindingTest, SendCountsAtLeastSixtyBytesAndNeedsAnOpenAdapter)
{
    const std::uint32_t handle = open("eth0");
    struct Case {
        std::uint32_t first;
        std::uint32_t attached; // 0: none
        std::uint32_t counted;
    };
    // 42 bytes count as the minimum of 60, and 100 count as they are. 40 with 30 attached count as
    // 70, so the minimum applies to the sum and not to each part, which would give 120.
    const Case cases[] = {{42, 0, 60}, {100, 0, 100}, {40, 30, 70}};
    std::uint32_t total = 0;
    for (const Case& c : cases) {
        TARN_FRAME_BUFFER attached{};
        attached.length = c.attached;
        TARN_FRAME_BUFFER frame{};
        frame.length = c.first;
        frame.attached = c.attached != 0 ? &attached : nullptr;
        ASSERT_EQ(pktdrv_send(binding, handle, &frame), TARN_S_OK);
        // The adapter's counter is never reset between the cases, so it is compared with the
        // running total: 60, 160, 230.
        total += c.counted;
        TARN_PKTDRV_COUNTERS counters{};
        ASSERT_EQ(pktdrv_get_adapter_counters(binding, handle, &counters), TARN_S_OK);
        EXPECT_EQ(counters.bytes_sent, total) << c.first;
    }
    fake->send_result = TARN_E_FRAME_SEND;
    TARN_FRAME_BUFFER frame{};
    EXPECT_EQ(pktdrv_send(binding, handle, &frame), TARN_E_FRAME_SEND);
    TARN_PKTDRV_COUNTERS counters{};
    ASSERT_EQ(pktdrv_get_adapter_counters(binding, handle, &counters), TARN_S_OK);
    // The failed send is left out of the frames and appears only among the errors.
    EXPECT_EQ(counters.frames_sent, 3u);
    EXPECT_EQ(counters.send_errors, 1u);
    EXPECT_EQ(pktdrv_send(binding, handle + 100, &frame), TARN_E_ADAPTER_NOT_FOUND);
    // Three good sends and the failed one. The send with the unknown handle was refused before it
    // reached the driver.
    EXPECT_EQ(fake->send_calls, 4);
}

// Send and receive take no lock: they go on on one thread while another opens and closes
// adapters, and a send to an adapter being closed either reaches the driver or finds no adapter,
// never the freed record (the sanitizer builds see that).
TEST_F(BindingTest, SendAndReceiveGoOnWhileAdaptersOpenAndClose)
{
    constexpr int kRounds = 300;
    const std::uint32_t kept = open("eth0");
    // The handle opened last, 0 before the first one. It is not cleared after the close, so the
    // sender keeps trying handles that are being closed or already gone.
    std::atomic<std::uint32_t> closing{0};
    std::atomic<bool> done{false};
    // Plain integers are enough: only the sender changes them, and this thread reads them after
    // the join.
    int kept_sends = 0;
    int closing_sends = 0;
    std::thread sender([&] {
        TARN_FRAME_BUFFER frame{};
        // Exactly the minimum that is counted, so the expected bytes are simply 60 for each send.
        frame.length = 60;
        while (!done.load()) {
            EXPECT_EQ(pktdrv_send(binding, kept, &frame), TARN_S_OK);
            ++kept_sends;
            TARN_FRAME_BUFFER* chain = nullptr;
            EXPECT_EQ(pktdrv_receive(binding, kept, &chain), TARN_S_OK);
            // Read once, so that the send and the receive below use the same handle even if the
            // next round stores another.
            const std::uint32_t other = closing.load();
            if (other != 0) {
                const TARN_RESULT result = pktdrv_send(binding, other, &frame);
                EXPECT_TRUE(result == TARN_S_OK || result == TARN_E_ADAPTER_NOT_FOUND) << result;
                // Only sends that got through are counted, for these are the ones the driver must
                // have seen.
                closing_sends += result == TARN_S_OK ? 1 : 0;
                chain = nullptr;
                EXPECT_EQ(pktdrv_receive(binding, other, &chain), TARN_S_OK);
            }
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        std::uint32_t handle = 0;
        // Not an ASSERT: that would return with the sender still running, and destroying a thread
        // that was not joined ends the program. The break leads to the join below.
        if (pktdrv_open_adapter(binding, "eth1", nullptr, nullptr, &handle) != TARN_S_OK) {
            ADD_FAILURE() << "round " << round << ": the open failed";
            break;
        }
        closing.store(handle);
        // Gives the sender a chance to use the handle while it is still open.
        std::this_thread::yield();
        EXPECT_EQ(pktdrv_close_adapter(binding, handle), TARN_S_OK);
    }
    done.store(true);
    // After the join no more sends can change the counters or the driver's record.
    sender.join();
    TARN_PKTDRV_COUNTERS counters{};
    ASSERT_EQ(pktdrv_get_adapter_counters(binding, kept, &counters), TARN_S_OK);
    EXPECT_EQ(counters.frames_sent, static_cast<std::uint32_t>(kept_sends));
    EXPECT_EQ(counters.bytes_sent, static_cast<std::uint32_t>(kept_sends) * 60u);
    // Holds only if each send that answered OK reached the driver once and each refused one did
    // not reach it.
    EXPECT_EQ(fake->send_calls, kept_sends + closing_sends);
    EXPECT_EQ(fake->close_adapter_calls, kRounds);
}

TEST_F(BindingTest, UnknownHandlesAreRefusedWithoutCallingTheDriver)
{
    TARN_FRAME_BUFFER marker{};
    // Starts as something other than null to show that a receive on an unknown handle answers OK
    // without writing the chain. A caller must therefore set its pointer to null before each poll.
    TARN_FRAME_BUFFER* chain = &marker;
    EXPECT_EQ(pktdrv_receive(binding, 7, &chain), TARN_S_OK);
    EXPECT_EQ(chain, &marker) << "left as it was";
    EXPECT_EQ(pktdrv_close_adapter(binding, 7), TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(fake->close_adapter_calls, 0);
    std::uint8_t is_open = 0;
    EXPECT_EQ(pktdrv_is_adapter_open(binding, 7, &is_open), TARN_E_INVALID_ARGUMENTS);
    // Handle 7 is unknown as well, so this answer shows that the null pointer is checked before
    // the handle.
    EXPECT_EQ(pktdrv_get_adapter_counters(binding, 7, nullptr), TARN_E_INVALID_POINTER);

    const std::uint32_t handle = open("eth0");
    EXPECT_EQ(pktdrv_is_adapter_open(binding, handle, &is_open), TARN_S_OK);
    EXPECT_EQ(is_open, 1);
    EXPECT_EQ(pktdrv_close_adapter(binding, handle), TARN_S_OK);
    EXPECT_EQ(fake->close_adapter_calls, 1);
    // A handle is unknown again once its adapter is closed, so a second close is refused like that
    // of handle 7.
    EXPECT_EQ(pktdrv_close_adapter(binding, handle), TARN_E_INVALID_ARGUMENTS);
    fake->refuse_open = 1;
    std::uint32_t refused = 0;
    EXPECT_EQ(pktdrv_open_adapter(binding, "nothing", nullptr, nullptr, &refused),
              TARN_E_ADAPTER_NOT_FOUND);
}

TEST_F(BindingTest, ARefusedOpenBringsTheDriversReason)
{
    fake->refuse_open = 1;
    std::uint32_t handle = 0;
    char reason[16];
    // Filled with 'x' so that a byte the binding writes can be told from one it left alone.
    std::memset(reason, 'x', sizeof(reason));
    EXPECT_EQ(
        pktdrv_open_adapter(binding, "eth9", nullptr, nullptr, &handle, reason, sizeof(reason)),
        TARN_E_ADAPTER_NOT_FOUND);
    EXPECT_STREQ(reason, "") << "a driver without the call gives no reason";
    // 35 characters for a buffer of 16: 15 of them fit before the terminator.
    fake->open_error = "no interface 'eth9': No such device";
    EXPECT_EQ(
        pktdrv_open_adapter_w(binding, u"eth9", nullptr, nullptr, &handle, reason, sizeof(reason)),
        TARN_E_ADAPTER_NOT_FOUND);
    EXPECT_STREQ(reason, "no interface 'e") << "cut to the buffer, terminated";
    fake->refuse_open = 0;
    std::memset(reason, 'x', sizeof(reason));
    EXPECT_EQ(
        pktdrv_open_adapter(binding, "eth9", nullptr, nullptr, &handle, reason, sizeof(reason)),
        TARN_S_OK);
    EXPECT_EQ(reason[0], 'x') << "an open that succeeds leaves the buffer alone";
}

TEST_F(BindingTest, ReleasingAChainGivesEachBufferBackAlone)
{
    TARN_FRAME_BUFFER buffers[3]{};
    buffers[0].next = &buffers[1];
    buffers[1].next = &buffers[2];
    // The fake counts each buffer that arrives with its next still set, so the binding has to read
    // the link and clear it before it hands the buffer over.
    EXPECT_EQ(pktdrv_release_buffers(binding, 0, &buffers[0]), TARN_S_OK);
    EXPECT_EQ(fake->release_calls, 3);
    EXPECT_EQ(fake->released_with_next, 0);

    // Linked anew, because the first release cleared the links.
    buffers[0].next = &buffers[1];
    buffers[1].next = &buffers[2];
    // The count already stands at 3 from the first chain, so the fifth call is the second buffer
    // here.
    fake->fail_release_call = 5; // the second of this chain
    // One failure decides the answer for the chain, though the last buffer after it is released
    // without error.
    EXPECT_EQ(pktdrv_release_buffers(binding, 0, &buffers[0]), TARN_E_BUSY);
    EXPECT_EQ(fake->release_calls, 6) << "the rest still goes back";
}

TEST_F(BindingTest, PollingAndCallbacksCountReceivedChains)
{
    const std::uint32_t polled = open("eth0");
    TARN_FRAME_BUFFER frame{};
    frame.length = 64;
    // The fake hands this out once and then has nothing, so the second poll below brings null.
    fake->pending = &frame;
    TARN_FRAME_BUFFER* chain = nullptr;
    ASSERT_EQ(pktdrv_receive(binding, polled, &chain), TARN_S_OK);
    EXPECT_EQ(chain, &frame);
    ASSERT_EQ(pktdrv_receive(binding, polled, &chain), TARN_S_OK);
    EXPECT_EQ(chain, nullptr);
    TARN_PKTDRV_COUNTERS counters{};
    pktdrv_get_adapter_counters(binding, polled, &counters);
    // The empty poll answered OK too but is not counted as a frame.
    EXPECT_EQ(counters.frames_received, 1u);
    EXPECT_EQ(counters.bytes_received, 64u);

    // What the callback saw, and the answer it is to give. The lambda below captures nothing, as
    // it must convert to a plain function pointer, so it reaches this through the context.
    struct Seen {
        int calls = 0;
        TARN_FRAME_BUFFER* chain = nullptr;
        TARN_PKTDRV_RESULT answer = TARN_S_OK;
    } seen;
    std::uint32_t called = 0;
    ASSERT_EQ(pktdrv_open_adapter(
                  binding, "sim:x",
                  [](void* context, TARN_PKTDRV_ADAPTER_HANDLE, TARN_FRAME_BUFFER* received) {
                      auto* s = static_cast<Seen*>(context);
                      ++s->calls;
                      s->chain = received;
                      return s->answer;
                  },
                  &seen, &called),
              TARN_S_OK);
    ASSERT_NE(fake->receive, nullptr);
    // Plays the driver's part, with the function and context that fake_open() was given by the
    // binding.
    EXPECT_EQ(fake->receive(fake->receive_context, static_cast<TARN_PKTDRV_ADAPTER_HANDLE>(called),
                            &frame),
              TARN_S_OK);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.chain, &frame);
    seen.answer = TARN_E_FRAME_RECEIVE;
    EXPECT_EQ(fake->receive(fake->receive_context, static_cast<TARN_PKTDRV_ADAPTER_HANDLE>(called),
                            &frame),
              TARN_E_FRAME_RECEIVE)
        << "a chain the master refuses goes back to the driver, which takes it back";
    pktdrv_get_adapter_counters(binding, called, &counters);
    // The refused chain counts as received and as an error: two frames, one of them with an error.
    EXPECT_EQ(counters.frames_received, 2u);
    EXPECT_EQ(counters.receive_errors, 1u);
}

TEST_F(BindingTest, NarrowNamesAreUtf8BothWays)
{
    std::uint32_t handle = 0;
    // The two UTF-8 bytes C3 A9 are the one character U+00E9, which the driver must get as a
    // single UTF-16 unit.
    ASSERT_EQ(pktdrv_open_adapter(binding, "sim:caf\xC3\xA9", nullptr, nullptr, &handle),
              TARN_S_OK);
    EXPECT_EQ(std::u16string(fake->last_name), u"sim:caf\u00E9");
    EXPECT_EQ(fake->last_origin, TARN_PKTDRV_NAME_NARROW);
    ASSERT_EQ(pktdrv_open_adapter_w(binding, u"eth1", nullptr, nullptr, &handle), TARN_S_OK);
    EXPECT_EQ(fake->last_origin, TARN_PKTDRV_NAME_WIDE);

    // The longest name accepted is 259 characters, which makes 260 with its terminator.
    const std::string longest(259, 'n');
    const std::string too_long(260, 'n');
    EXPECT_EQ(pktdrv_open_adapter(binding, longest.c_str(), nullptr, nullptr, &handle), TARN_S_OK);
    // Cleared first: had the open reached the driver, fake_open() would have written the name
    // here.
    fake->last_name[0] = 0;
    EXPECT_EQ(pktdrv_open_adapter(binding, too_long.c_str(), nullptr, nullptr, &handle),
              TARN_E_INVALID_ARGUMENTS);
    EXPECT_EQ(fake->last_name[0], 0) << "refused, not cut";
    const std::u16string wide_too_long(260, u'w');
    EXPECT_EQ(pktdrv_open_adapter_w(binding, wide_too_long.c_str(), nullptr, nullptr, &handle),
              TARN_E_INVALID_ARGUMENTS);
    // C3 starts a two-byte character, but the string ends there, so the name is not valid UTF-8
    // and is refused.
    EXPECT_EQ(pktdrv_open_adapter(binding, "bad\xC3", nullptr, nullptr, &handle),
              TARN_E_INVALID_ARGUMENTS);

    // Seven units with the terminators: A, BC and U+00E9. The first part of the test uses the
    // leading five, which hold two names.
    const char16_t list[] = u"A\0BC\0\u00E9";
    std::memcpy(fake->list, list, sizeof(list));
    fake->list_units = 2;
    fake->list_count = 2;
    fake->list_units = 5;
    char narrow[16];
    // A value the list does not contain, to show where the binding stopped writing.
    std::memset(narrow, 0x7F, sizeof(narrow));
    std::uint32_t size = sizeof(narrow);
    std::uint32_t count = 0;
    ASSERT_EQ(pktdrv_get_adapter_list(binding, narrow, &size, &count), TARN_S_OK);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::string(narrow, 5), std::string("A\0BC\0", 5));
    EXPECT_EQ(narrow[5], 0x7F) << "no extra terminator";

    // A name that widens to two bytes in UTF-8 needs more room than its UTF-16 units.
    fake->list_units = 7;
    fake->list_count = 3;
    // Room for one byte per unit, but U+00E9 takes two in UTF-8, so 8 are needed and reported.
    size = 7;
    ASSERT_EQ(pktdrv_get_adapter_list(binding, narrow, &size, &count), TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(size, 8u);
    // Here the wide list itself does not fit, so the size comes from the driver: 7 units of 2
    // bytes. It is more than the 8 bytes the narrow list takes, but enough for another try.
    size = 2;
    EXPECT_EQ(pktdrv_get_adapter_list(binding, narrow, &size, &count), TARN_E_BUFFER_LIMIT);
    EXPECT_EQ(size, 14u) << "the driver's size needed";
}

// The fake answers 0x8004 to both calls, as it offers no control but the open error and no wait.
// The binding still returns OK, so a caller cannot tell from the result that the driver refused.
TEST_F(BindingTest, ControlAndWaitAnswerZeroWhateverTheDriverSays)
{
    std::uint32_t output_size = 8;
    std::uint8_t output[8]{};
    EXPECT_EQ(pktdrv_call6(binding, 0, 54, nullptr, 0, output, &output_size), TARN_S_OK);
    EXPECT_EQ(pktdrv_call5(binding, -1, 1, 0, 0, 0), TARN_S_OK);
}

} // namespace
