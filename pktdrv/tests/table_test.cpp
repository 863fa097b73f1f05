// The driver table as the master uses it: dlopen, "vove_driver5_exports", init, adapters, buffers,
// chains of frames through the simulated back end, control calls and the adapter list.
#include "base/byteorder.h"
#include "base/deadline.h"
#include "pktdrv/tests/driver_loader.h"
#include "pktdrv/tests/frames.h"
#include "pktdrv/tests/inbox.h"
#include "pktdrv/tests/two_ports.h"
#include "tarn/tarn_result.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarn::pktdrv::test {
namespace {

// These share the table's own result type, so EXPECT_EQ compares like with like, whatever type the
// TARN_ names have themselves.
constexpr TARN_PKTDRV_RESULT kBufferLimit = TARN_E_BUFFER_LIMIT; // 0x8027
constexpr TARN_PKTDRV_RESULT kInvalidArguments = TARN_E_INVALID_ARGUMENTS;
constexpr TARN_PKTDRV_RESULT kAdapterNotFound = TARN_E_ADAPTER_NOT_FOUND;
constexpr TARN_PKTDRV_RESULT kInvalidPointer = TARN_E_INVALID_POINTER;
constexpr TARN_PKTDRV_RESULT kNotImplemented = TARN_E_DRIVER_FUNCTION_NOT_IMPLEMENTED;
// A wait that runs out gives this. A wait ended by closing its adapter gives kAdapterNotFound
// instead, and one ended by closing its instance gives kInvalidArguments, so the tests can tell
// running out from being ended.
constexpr TARN_PKTDRV_RESULT kTimeout = TARN_S_TIMEOUT;

// Follows next to the end of the chain and takes no notice of END_OF_FRAME, so the chain passed
// must be a single frame; two linked frames would run together as one. A null chain gives an empty
// vector, and buffers of length 0 add nothing.
std::vector<std::uint8_t> frame_bytes(TARN_FRAME_BUFFER* frame)
{
    std::vector<std::uint8_t> bytes;
    for (; frame != nullptr; frame = frame->next) {
        bytes.insert(bytes.end(), frame->data, frame->data + frame->length);
    }
    return bytes;
}

// Works on a copy of the bytes, so the result stays usable after the frame's buffers are released.
// A frame that does not parse is recorded with EXPECT, since ASSERT cannot leave a function that
// returns a value. The test goes on, and callers that use at(0) then get an exception instead of a
// read past the end.
std::vector<Datagram> datagrams_of(TARN_FRAME_BUFFER* frame)
{
    const std::vector<std::uint8_t> bytes = frame_bytes(frame);
    std::vector<Datagram> out;
    EXPECT_TRUE(parse_frame(bytes.data(), bytes.size(), out));
    return out;
}

// Little-endian, as EtherCAT carries its words: the bytes 0x34 0x12 give 0x1234. Data shorter than
// two bytes gives 0, which fails the comparison in the caller instead of reading past the end.
std::uint16_t u16(const std::vector<std::uint8_t>& data)
{
    return data.size() < 2 ? 0 : base::load_u16(data.data());
}

// GoogleTest makes a new fixture for each test, so each one starts with its own loaded driver and
// context. Members of a derived fixture are destroyed before driver_, so an adapter whose callback
// points to an Inbox in the derived class must be closed in TearDown, while that Inbox still
// exists.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(driver_.ok()) << driver_.error(); }

    const TARN_PKTDRV_EXPORTS& table() const { return driver_.table(); }
    TARN_PKTDRV_CONTEXT context() const { return driver_.context(); }

    // A chain of buffers holding the frames; each frame in one buffer, END_OF_FRAME on each.
    TARN_FRAME_BUFFER* chain_of(TARN_PKTDRV_ADAPTER_HANDLE adapter,
                                const std::vector<std::vector<std::uint8_t>>& frames,
                                std::uint32_t flags = 0)
    {
        // The chain grows at its tail, so buffers keep the order of the frames. When get_buffer
        // fails, the failure is recorded and the chain so far is returned, which is null if the
        // first one failed. The last buffer's next is left as get_buffer gave it; tests that walk
        // the chain rely on it being null.
        TARN_FRAME_BUFFER* head = nullptr;
        TARN_FRAME_BUFFER* tail = nullptr;
        for (const auto& bytes : frames) {
            TARN_FRAME_BUFFER* buffer = nullptr;
            EXPECT_EQ(table().get_buffer(context(), adapter, &buffer), 0u);
            if (buffer == nullptr) {
                return head;
            }
            EXPECT_GE(buffer->capacity, bytes.size());
            std::memcpy(buffer->data, bytes.data(), bytes.size());
            buffer->length = static_cast<std::uint32_t>(bytes.size());
            // Or-ed in, so flags that get_buffer may have set survive. Tests that need a frame
            // spread over several buffers overwrite the flags afterwards.
            buffer->flags |= flags | TARN_FRAME_FLAG_END_OF_FRAME;
            (tail == nullptr ? head : tail->next) = buffer;
            tail = buffer;
        }
        return head;
    }

    // For control calls that take one 32-bit word and give back at most one. The output is 0 when
    // the call writes nothing, so 0 alone does not tell success from failure. A caller that cares
    // passes result; without it a refusal goes unnoticed here.
    std::uint32_t control_u32(TARN_PKTDRV_ADAPTER_HANDLE adapter, std::uint32_t code,
                              std::uint32_t input, TARN_PKTDRV_RESULT* result = nullptr)
    {
        std::uint32_t output = 0;
        std::uint32_t size = sizeof(output);
        const TARN_PKTDRV_RESULT r =
            table().control(context(), adapter, code, &input, sizeof(input), &output, &size);
        if (result != nullptr) {
            *result = r;
        }
        return output;
    }

    // Tells what the adapter offers at this moment, so a call before and after
    // TARN_PKTDRV_CONTROL_DISABLE_CAPS shows the effect of the switch.
    std::uint32_t capabilities(TARN_PKTDRV_ADAPTER_HANDLE adapter)
    {
        std::uint32_t word = 0;
        std::uint32_t size = sizeof(word);
        EXPECT_EQ(table().control(context(), adapter, TARN_PKTDRV_CONTROL_GET_CAPS, nullptr, 0,
                                  &word, &size),
                  0u);
        return word;
    }

    // Sends a BRD frame in a buffer of its own on the instance; the buffer, nullptr on failure.
    TARN_FRAME_BUFFER* send_one_frame(TARN_PKTDRV_CONTEXT instance,
                                      TARN_PKTDRV_ADAPTER_HANDLE adapter)
    {
        // The instance is a parameter because chain_of is tied to the fixture's context, while
        // this helper also serves second instances. After a successful send the buffer belongs to
        // the driver: the returned address is good for comparing and for trying refusals, not for
        // reading.
        TARN_FRAME_BUFFER* buffer = nullptr;
        if (table().get_buffer(instance, adapter, &buffer) != 0u) {
            return nullptr;
        }
        const std::vector<std::uint8_t> bytes = build_frame({{BRD, 1, 0, {0, 0}}});
        std::memcpy(buffer->data, bytes.data(), bytes.size());
        buffer->length = static_cast<std::uint32_t>(bytes.size());
        return table().send(instance, buffer, adapter) == 0u ? buffer : nullptr;
    }

    // A second driver instance with the folder's segment open on it, by its UTF-16 name.
    void open_second_instance(const SegmentFolder& folder, Inbox& inbox, TARN_PKTDRV_CONTEXT& other,
                              TARN_PKTDRV_ADAPTER_HANDLE& adapter)
    {
        // A failed ASSERT in here leaves just this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well. The test must close the instance
        // before the inbox goes out of scope, since the adapter's callback writes into it.
        ASSERT_EQ(table().init(0, &other, ""), 0u);
        std::u16string name;
        // Widens byte by byte, which is right for plain ASCII paths. TARN_PKTDRV_NAME_WIDE has to
        // go with the call, as it tells the driver that the pointer leads to 16-bit characters.
        for (char c : "sim:" + folder.path()) {
            name += static_cast<char16_t>(c);
        }
        adapter = table().open_adapter(other, name.c_str(), &Inbox::on_receive, &inbox,
                                       TARN_PKTDRV_NAME_WIDE);
        ASSERT_NE(adapter, 0);
    }

    // Loaded when the fixture is constructed, where no assertion can stop the test; SetUp
    // therefore checks ok() and reports the error text before a test body uses the table.
    LoadedDriver driver_{PKTDRV_LIBRARY_PATH, "DrvTxAffinity=0,DrvRxAffinity=0"};
};

// --- the table, init and close --------------------------------------------------------------

TEST_F(DriverTest, TableHasElevenEntriesAndContextsAreKeptApart)
{
    // Reads the table as a plain array of pointers to find empty entries. The static_assert ties
    // the loop bound to the struct: adding or removing an entry stops the build here until both
    // places are changed.
    const auto* entries = reinterpret_cast<void* const*>(&table());
    static_assert(sizeof(TARN_PKTDRV_EXPORTS) == 11 * sizeof(void*));
    for (int i = 0; i < 11; ++i) {
        EXPECT_NE(entries[i], nullptr) << "entry " << i;
    }
    TARN_PKTDRV_CONTEXT second = 0;
    ASSERT_EQ(table().init(0, &second, nullptr), 0u);
    EXPECT_NE(second, context());
    EXPECT_NE(table().init(0, nullptr, ""), 0u) << "no place for the context";
    EXPECT_EQ(table().close(second), 0u);
    // Just a nonzero result is asked for here, as the point is that a context that has been closed
    // is refused, not which code it gives.
    TARN_FRAME_BUFFER* buffer = nullptr;
    EXPECT_NE(table().get_buffer(second, 1, &buffer), 0u) << "a closed context is refused";
    EXPECT_NE(table().close(second), 0u) << "closed twice";
}

TEST_F(DriverTest, OpeningAnUnknownAdapterGivesHandleZeroAndTellsWhy)
{
    // Why the last open failed, as control call 58 tells it into a buffer of the given size.
    const auto open_error = [this](std::uint32_t capacity) {
        // Filled with a nonzero byte, so a terminator found at text[size - 1] must have been
        // written by the driver. size goes in as the capacity and comes back as the number of
        // bytes written, terminator included.
        std::string text(capacity, '\x7f');
        std::uint32_t size = capacity;
        EXPECT_EQ(table().control(context(), 0, TARN_PKTDRV_CONTROL_OPEN_ERROR, nullptr, 0,
                                  text.data(), &size),
                  0u);
        EXPECT_EQ(text[size - 1], '\0') << "terminated within what it wrote";
        return std::string(text.c_str());
    };
    EXPECT_EQ(open_error(64), "") << "nothing failed yet";
    EXPECT_EQ(driver_.open("sim:/tmp/tarn-no-such-segment.xml", nullptr, nullptr), 0);
    EXPECT_NE(open_error(256).find("/tmp/tarn-no-such-segment.xml"), std::string::npos);
    EXPECT_NE(open_error(256).find("No such file or directory"), std::string::npos);
    // Each failed open replaces the reason kept from the one before, so the next check must find
    // the interface text and nothing of the missing segment file.
    EXPECT_EQ(driver_.open("tarnnosuchif0", nullptr, nullptr), 0);
    EXPECT_EQ(open_error(256), "no interface 'tarnnosuchif0': No such device");
    // A capacity of 6 leaves five characters and the terminator: "no interface ..." becomes "no
    // in".
    EXPECT_EQ(open_error(6), "no in") << "cut to the buffer";
    EXPECT_EQ(driver_.open("", nullptr, nullptr), 0);
    EXPECT_EQ(open_error(256), "empty adapter name");
    // With a size of 0 not even an empty text fits, so the call is refused instead of reporting
    // success with an unterminated buffer.
    std::uint32_t none = 0;
    char byte = 0;
    EXPECT_EQ(
        table().control(context(), 0, TARN_PKTDRV_CONTROL_OPEN_ERROR, nullptr, 0, &byte, &none),
        kInvalidPointer)
        << "no room for the terminator";
    TARN_FRAME_BUFFER* buffer = nullptr;
    EXPECT_EQ(table().get_buffer(context(), 0x1234, &buffer), kAdapterNotFound);
    EXPECT_EQ(table().close_adapter(context(), 0x1234), kAdapterNotFound);
}

// --- the adapter list -----------------------------------------------------------------------

TEST_F(DriverTest, AdapterListReportsTheNeededSizeWhenTheBufferIsTooSmall)
{
    SegmentFolder folder({"TN-DI2008"});
    // Three files test the filter one rule at a time. second.xml is a segment whose root comes
    // after a declaration and a comment, so the search must look past both. not-a-segment.xml has
    // the right ending but another root element, and notes.txt has the right root but another
    // ending.
    folder.write("second.xml", "<?xml version=\"1.0\"?>\n<!-- a comment -->\n<Segment Name=\"x\">"
                               "<Slave Esi=\"tarn-digital-io.xml\" Device=\"TN-DI2008\"/>"
                               "</Segment>\n");
    folder.write("not-a-segment.xml", "<EtherCATInfo/>\n");
    folder.write("notes.txt", "<Segment/>\n");
    // Set after the driver was initialized, so the list has to look at the environment when it is
    // asked for. The variable belongs to the whole process and is removed at the end, to keep this
    // folder out of later tests.
    ASSERT_EQ(setenv("TARN_PKTDRV_SIM_DIR", folder.folder().c_str(), 1), 0);

    // The first call passes no buffer and a size of 0, which is how a caller learns the size it
    // needs. Sizes are in bytes while names are in 16-bit characters, so the size must be even.
    std::uint32_t size = 0;
    std::uint16_t count = 0;
    ASSERT_EQ(table().get_adapter_list(context(), nullptr, &size, &count), kBufferLimit);
    const std::uint32_t needed = size;
    ASSERT_GT(needed, 0u);
    EXPECT_EQ(needed % 2, 0u);

    // One character short: refused, nothing written, the needed size and the count reported.
    std::vector<char16_t> guarded(needed / 2 + 8, u'#');
    size = needed - 2;
    // Cleared first, so the count checked below must come from this refused call and not from the
    // probe before it.
    count = 0;
    EXPECT_EQ(table().get_adapter_list(context(), guarded.data(), &size, &count), kBufferLimit);
    EXPECT_EQ(size, needed);
    // At least the two segment files are listed. Network interfaces of the machine may add to
    // them, so the exact number is not fixed.
    EXPECT_GE(count, 2);
    EXPECT_TRUE(std::all_of(guarded.begin(), guarded.end(), [](char16_t c) { return c == u'#'; }));

    // The size passed is 16 bytes more than needed, yet the size that comes back must be what was
    // used and not the capacity.
    size = static_cast<std::uint32_t>(guarded.size() * 2);
    ASSERT_EQ(table().get_adapter_list(context(), guarded.data(), &size, &count), 0u);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(guarded[needed / 2], u'#') << "nothing beyond the names";
    std::vector<std::string> names;
    std::string current;
    // The names lie one after another, each with its own terminator. A last name without one would
    // not be pushed, and a spare terminator at the end would add an empty name; both show as a
    // mismatch with count.
    for (std::size_t i = 0; i < needed / 2; ++i) {
        if (guarded[i] == 0) {
            names.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(guarded[i]);
        }
    }
    ASSERT_EQ(names.size(), count);
    EXPECT_EQ(std::count(names.begin(), names.end(), "lo"), 0) << "loopback is not an adapter";
    const std::string sim_first = "sim:" + folder.folder() + "/second.xml";
    const std::string sim_second = "sim:" + folder.path();
    EXPECT_EQ(std::count(names.begin(), names.end(), sim_first), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), sim_second), 1);
    for (const std::string& name : names) {
        EXPECT_EQ(name.find("not-a-segment"), std::string::npos);
        EXPECT_EQ(name.find("notes.txt"), std::string::npos);
    }
    // a listed simulated adapter opens
    const TARN_PKTDRV_ADAPTER_HANDLE handle = driver_.open(sim_first, nullptr, nullptr);
    EXPECT_NE(handle, 0);
    EXPECT_EQ(table().close_adapter(context(), handle), 0u);
    unsetenv("TARN_PKTDRV_SIM_DIR");
}

// --- frames through the simulated segment -----------------------------------------------------

class SimDriverTest : public DriverTest {
protected:
    void SetUp() override
    {
        // The base must run first, since opening an adapter needs a driver that loaded. A test
        // that closes adapter_ itself sets it to 0, and TearDown then leaves it alone.
        DriverTest::SetUp();
        adapter_ = driver_.open("sim:" + folder_.path(), &Inbox::on_receive, &inbox_);
        ASSERT_NE(adapter_, 0);
    }
    void TearDown() override
    {
        // The order matters: answers left in the inbox are released first, then the adapter is
        // closed, and then the pool is asked how many buffers are still out. A buffer that a test
        // forgot shows here as a leak, even if every check in its body passed.
        while (TARN_FRAME_BUFFER* frame = inbox_.pop()) {
            driver_.release_chain(frame);
        }
        if (adapter_ != 0) {
            EXPECT_EQ(table().close_adapter(context(), adapter_), 0u);
        }
        EXPECT_EQ(driver_.statistic(TARN_PKTDRV_STAT_BUFFERS_IN_USE), 0u) << "buffers leaked";
    }

    // The slaves that answer a broadcast read on the primary port (-1: no answer).
    int count()
    {
        // Each slave that takes part in a broadcast read adds one to the working counter, so the
        // counter is the number of slaves reached. The first frame in the inbox is taken as the
        // answer, so nothing else may be waiting there when this is called.
        std::vector<std::vector<std::uint8_t>> frames;
        frames.push_back(build_frame({{BRD, 1, position_address(0, 0x0000), {0, 0}}}));
        EXPECT_EQ(table().send(context(), chain_of(adapter_, frames), adapter_), 0u);
        EXPECT_TRUE(inbox_.wait_for(1));
        TARN_FRAME_BUFFER* answer = inbox_.pop();
        const std::vector<Datagram> brd = datagrams_of(answer);
        EXPECT_EQ(driver_.release_chain(answer), 1);
        return brd.empty() ? -1 : int{brd[0].wkc};
    }

    // Three slaves, at positions 0 to 2. The working counters of 3 expected throughout these
    // tests, and the position that finds nobody, rest on this list.
    SegmentFolder folder_{{"TN-DI2008", "TN-DO2108", "TN-DI2008"}};
    Inbox inbox_;
    TARN_PKTDRV_ADAPTER_HANDLE adapter_ = 0;
};

TEST_F(SimDriverTest, ChainOfSeveralFramesIsAnsweredInOrder)
{
    // Without the send scheduler every answer arrives in a fresh buffer, as from a wire.
    control_u32(adapter_, TARN_PKTDRV_CONTROL_DISABLE_CAPS, ~TARN_PKTDRV_CAP_SEND_SCHEDULER);
    std::vector<std::vector<std::uint8_t>> frames;
    // Four frames in one chain. The second uses position addressing, in which each slave adds one
    // to the address as the frame passes and the slave that sees 0 answers. So 0, -1 and -2 reach
    // the first, second and third slave, and -3 passes all three without becoming 0 in time.
    frames.push_back(build_frame({{BRD, 1, position_address(0, 0x0000), {0, 0}}}));
    frames.push_back(build_frame({{APRD, 2, position_address(0, 0x0000), {0, 0}},
                                  {APRD, 3, position_address(-1, 0x0000), {0, 0}},
                                  {APRD, 4, position_address(-2, 0x0000), {0, 0}},
                                  {APRD, 5, position_address(-3, 0x0000), {0, 0}}}));
    // The bytes 0x02 0x10 are 0x1002 in little-endian order, written as the station address of the
    // second slave. The next frame addresses that station, so it works only if the segment handles
    // the frames in the order of the chain.
    frames.push_back(build_frame({{APWR, 6, position_address(-1, 0x0010), {0x02, 0x10}}}));
    // The low half of the address word is the station and the high half the register: 0x1002 |
    // (0x0010 << 16) is 0x00101002. The three datagrams read the station address back, write
    // 0x1234 to 0x0200 and read it again, all in one frame.
    frames.push_back(build_frame({{FPRD, 7, 0x1002u | (0x0010u << 16), {0, 0}},
                                  {FPWR, 8, 0x1002u | (0x0200u << 16), {0x34, 0x12}},
                                  {FPRD, 9, 0x1002u | (0x0200u << 16), {0, 0}}}));
    // The addresses are noted before the send, because afterwards the chain belongs to the driver
    // and its links may no longer be followed.
    std::vector<TARN_FRAME_BUFFER*> sent;
    TARN_FRAME_BUFFER* chain = chain_of(adapter_, frames);
    for (TARN_FRAME_BUFFER* b = chain; b != nullptr; b = b->next) {
        sent.push_back(b);
    }
    ASSERT_EQ(table().send(context(), chain, adapter_), 0u);
    ASSERT_TRUE(inbox_.wait_for(4));

    std::vector<TARN_FRAME_BUFFER*> answers;
    for (int i = 0; i < 4; ++i) {
        answers.push_back(inbox_.pop());
        EXPECT_EQ(std::count(sent.begin(), sent.end(), answers.back()), 0)
            << "a fresh buffer, not a sent one";
        EXPECT_GE(answers.back()->length, TARN_PKTDRV_MIN_FRAME_LENGTH) << "padded as on a wire";
    }
    const std::vector<Datagram> brd = datagrams_of(answers[0]);
    ASSERT_EQ(brd.size(), 1u);
    EXPECT_EQ(brd[0].index, 1);
    EXPECT_EQ(brd[0].wkc, 3) << "BRD of 0x0000 counts the slaves";

    const std::vector<Datagram> aprd = datagrams_of(answers[1]);
    ASSERT_EQ(aprd.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(aprd[i].wkc, 1) << "APRD of position " << i;
        EXPECT_EQ(aprd[i].index, 2 + i);
    }
    EXPECT_EQ(aprd[3].wkc, 0) << "no fourth slave";

    EXPECT_EQ(datagrams_of(answers[2]).at(0).wkc, 1);
    const std::vector<Datagram> fp = datagrams_of(answers[3]);
    ASSERT_EQ(fp.size(), 3u);
    EXPECT_EQ(fp[0].wkc, 1);
    EXPECT_EQ(u16(fp[0].data), 0x1002) << "the station address written by APWR";
    EXPECT_EQ(fp[1].wkc, 1);
    EXPECT_EQ(fp[2].wkc, 1);
    EXPECT_EQ(u16(fp[2].data), 0x1234);
    // All four answers came through a single callback. The count is of callbacks, not frames, so
    // delivering the frames one at a time would fail here although each answer is right.
    EXPECT_EQ(inbox_.chains.load(), 1) << "one send, one receive chain";
    for (TARN_FRAME_BUFFER* answer : answers) {
        EXPECT_EQ(driver_.release_chain(answer), 1);
    }
}

// Control call 60 pulls the cable into a slave and plugs it in again: the slave and those behind
// it leave the segment and come back.
TEST_F(SimDriverTest, ControlCallPullsAndPlugsSlaves)
{
    // The input is the mask of capabilities to keep, so the complement of one bit switches off
    // just that one.
    control_u32(adapter_, TARN_PKTDRV_CONTROL_DISABLE_CAPS, ~TARN_PKTDRV_CAP_SEND_SCHEDULER);
    // The input is two words, the slave's position and 1 or 0 for plugged. The call has no output,
    // so it gets a null buffer with size 0.
    const auto plug = [&](std::uint32_t slave, std::uint32_t plugged) {
        const std::uint32_t words[2] = {slave, plugged};
        std::uint32_t size = 0;
        return table().control(context(), adapter_, TARN_PKTDRV_CONTROL_SIM_PLUG, words,
                               sizeof(words), nullptr, &size);
    };
    ASSERT_EQ(count(), 3);
    struct Step {
        std::uint32_t slave, plugged;
        std::uint32_t result;
        int slaves;
    };
    // Each step builds on the state left by those before it. With 2 and then 1 pulled, one slave
    // is left; plugging 1 in again gives two, not three, because 2 is still out by itself. The
    // last two steps, a position past the end and a plug value of 2, must be refused and leave the
    // count at 3.
    for (const Step& step :
         {Step{2, 0, 0u, 2}, Step{1, 0, 0u, 1}, Step{1, 1, 0u, 2}, Step{2, 1, 0u, 3},
          Step{3, 0, kInvalidArguments, 3}, Step{1, 2, kInvalidArguments, 3}}) {
        SCOPED_TRACE(std::to_string(step.slave) + " " + std::to_string(step.plugged));
        EXPECT_EQ(plug(step.slave, step.plugged), step.result);
        EXPECT_EQ(count(), step.slaves);
    }
}

// With TARN_PKTDRV_SIM_CONTROL naming a pipe, the segment opened takes the control commands
// written into it while it runs, as tarn-sim's --control does: slaves unplugged and plugged in by
// their names. The pipe it made goes with the segment.
TEST_F(SimDriverTest, ThePipeTheEnvironmentNamesControlsTheSegment)
{
    // The fixture's segment was opened without the variable, so it has to go and a new one be
    // opened while the variable is set. The variable is removed right after the open, so later
    // opens in this process do not try for the same pipe.
    ASSERT_EQ(table().close_adapter(context(), adapter_), 0u);
    adapter_ = 0;
    const std::string pipe = folder_.folder() + "/control";
    ::setenv("TARN_PKTDRV_SIM_CONTROL", pipe.c_str(), 1);
    adapter_ = driver_.open("sim:" + folder_.path(), &Inbox::on_receive, &inbox_);
    ::unsetenv("TARN_PKTDRV_SIM_CONTROL");
    ASSERT_NE(adapter_, 0);
    control_u32(adapter_, TARN_PKTDRV_CONTROL_DISABLE_CAPS, ~TARN_PKTDRV_CAP_SEND_SCHEDULER);
    struct stat info {};
    ASSERT_EQ(::stat(pipe.c_str(), &info), 0);
    ASSERT_TRUE(S_ISFIFO(info.st_mode));
    const auto command = [&](const std::string& line) {
        // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody has it open for
        // reading, instead of blocking the test. A valid descriptor therefore also shows that the
        // segment is listening.
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        // The line end is what completes a command for the reader.
        const std::string text = line + "\n";
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    };
    // The count changes once the segment's thread has read the line (bounded wait).
    const auto counts = [&](int slaves) {
        // Each round sends a real frame and then sleeps 20 ms: 250 rounds bound the sleeping to 5
        // seconds. A fixed single sleep would be either slow or unreliable, as the command is
        // taken by another thread.
        for (int i = 0; i < 250; ++i) {
            if (count() == slaves) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    ASSERT_EQ(count(), 3);
    command("unplug s1");
    EXPECT_TRUE(counts(1)) << "s1 and s2 behind it left";
    // A line that means nothing is followed by a good one, so the second count shows that the
    // reader goes on after an unknown command.
    command("no such command");
    command("plug s1");
    EXPECT_TRUE(counts(3));
    ASSERT_EQ(table().close_adapter(context(), adapter_), 0u);
    adapter_ = 0;
    // stat has to fail now, so the pipe's name is gone from the folder and not just closed.
    EXPECT_NE(::stat(pipe.c_str(), &info), 0) << "the pipe the segment made is gone with it";
}

// Control call 61 breaks the cable between two neighbours and restores it: the slaves behind the
// break answer no more frames of the primary port, and again once it is restored.
TEST_F(SimDriverTest, ControlCallBreaksAndRestoresALink)
{
    control_u32(adapter_, TARN_PKTDRV_CONTROL_DISABLE_CAPS, ~TARN_PKTDRV_CAP_SEND_SCHEDULER);
    // Three words: the two neighbours and 1 or 0 for a sound or a broken cable. The refusal of
    // short_input below depends on the byte size passed with them.
    const auto link = [&](std::uint32_t a, std::uint32_t b, std::uint32_t up) {
        const std::uint32_t words[3] = {a, b, up};
        std::uint32_t size = 0;
        return table().control(context(), adapter_, TARN_PKTDRV_CONTROL_SIM_LINK, words,
                               sizeof(words), nullptr, &size);
    };
    ASSERT_EQ(count(), 3);
    struct Step {
        std::uint32_t a, b, up;
        std::uint32_t result;
        int slaves;
    };
    // The breaks add up and are mended one by one. With 1-2 and 0-1 broken one slave answers;
    // mending 0-1 gives two, since 1-2 is still broken. The pair is then given as 2-1 to show that
    // either order names the same cable. 0-2 are not neighbours and 2 is not a valid cable state,
    // so both are refused without any change.
    for (const Step& step :
         {Step{1, 2, 0, 0u, 2}, Step{0, 1, 0, 0u, 1}, Step{0, 1, 1, 0u, 2}, Step{2, 1, 1, 0u, 3},
          Step{0, 2, 0, kInvalidArguments, 3}, Step{0, 1, 2, kInvalidArguments, 3}}) {
        SCOPED_TRACE(std::to_string(step.a) + "-" + std::to_string(step.b) + " " +
                     std::to_string(step.up));
        EXPECT_EQ(link(step.a, step.b, step.up), step.result);
        EXPECT_EQ(count(), step.slaves);
    }
    std::uint32_t size = 0;
    // Two words where the call takes three: it must go by the input length and refuse, not read a
    // third word past the end of the array.
    const std::uint32_t short_input[2] = {0, 1};
    EXPECT_EQ(table().control(context(), adapter_, TARN_PKTDRV_CONTROL_SIM_LINK, short_input,
                              sizeof(short_input), nullptr, &size),
              kInvalidArguments);
}

// Control call 62 makes a slave's application raise an AL error: the AL status (register 0x0130)
// shows the error indication and the lower state, the AL status code (0x0134) the code given.
TEST_F(SimDriverTest, ControlCallMakesASlaveDropAStateWithItsCode)
{
    // Slaves with an application of their own (the digital IO slaves emulate their device, and
    // nobody in them could raise an error).
    const SegmentFolder analog({"TN-AI3004", "TN-AI3004", "TN-DI2008"});
    // The fixture's three digital slaves are swapped for this test's own segment. adapter_ is used
    // again for it, so the helpers and TearDown keep working unchanged.
    ASSERT_EQ(table().close_adapter(context(), adapter_), 0u);
    adapter_ = driver_.open("sim:" + analog.path(), &Inbox::on_receive, &inbox_);
    ASSERT_NE(adapter_, 0);
    control_u32(adapter_, TARN_PKTDRV_CONTROL_DISABLE_CAPS, ~TARN_PKTDRV_CAP_SEND_SCHEDULER);
    const auto raise = [&](std::uint32_t slave, std::uint32_t code, std::uint32_t state) {
        const std::uint32_t words[3] = {slave, code, state};
        std::uint32_t size = 0;
        return table().control(context(), adapter_, TARN_PKTDRV_CONTROL_SIM_AL_ERROR, words,
                               sizeof(words), nullptr, &size);
    };
    // The slave's AL status and code, read by position; AL control written first when asked.
    const auto exchange = [&](std::int16_t position, std::uint8_t command, std::uint16_t ado,
                              std::vector<std::uint8_t> data) {
        // One datagram out, one answer back, the data copied before the buffer is released. An
        // answer without datagrams gives an empty vector, which status() turns into {-1, -1}, a
        // value that matches none of the expected states.
        std::vector<std::vector<std::uint8_t>> frames;
        frames.push_back(build_frame({{command, 7, position_address(position, ado), data}}));
        EXPECT_EQ(table().send(context(), chain_of(adapter_, frames), adapter_), 0u);
        EXPECT_TRUE(inbox_.wait_for(1));
        TARN_FRAME_BUFFER* answer = inbox_.pop();
        const std::vector<Datagram> got = datagrams_of(answer);
        EXPECT_EQ(driver_.release_chain(answer), 1);
        return got.empty() ? std::vector<std::uint8_t>{} : got[0].data;
    };
    // Reads six bytes from 0x0130 in one go: byte 0 is the low part of the AL status, and bytes 4
    // and 5 are register 0x0134, the status code. For code 0x001A they are 0x1A and 0x00, joined
    // as 0x1A | 0x00 << 8.
    const auto status = [&](std::int16_t position) {
        const std::vector<std::uint8_t> data =
            exchange(position, APRD, 0x0130, std::vector<std::uint8_t>(6, 0));
        return data.size() == 6 ? std::pair<int, int>{data[0], data[4] | data[5] << 8}
                                : std::pair<int, int>{-1, -1};
    };
    // The slaves in INIT: the error shows with its code, the state stays (nothing below INIT);
    // the others are left alone. The drop itself is the fault script's (esc tests).
    ASSERT_EQ(status(-1).first, 1);
    // Control calls count slaves upwards while position addressing counts down, so slave 1 here is
    // position -1 in status(). The status goes from 0x01, INIT, to 0x11: the same state with the
    // error bit 0x10 added.
    ASSERT_EQ(raise(1, 0x001A, 1), 0u);
    EXPECT_EQ(status(-1), (std::pair<int, int>{0x11, 0x001A})) << "the error indication shown";
    EXPECT_EQ(status(0).first, 1) << "the others stay";
    // A requested state of 0 is accepted too, and the slave still shows INIT with the error bit.
    ASSERT_EQ(raise(0, 0x002C, 0), 0u);
    EXPECT_EQ(status(0), (std::pair<int, int>{0x11, 0x002C}));
    struct Refused {
        std::uint32_t slave, code, state;
    };
    // No such slave, a code past 16 bits, a state it cannot drop to, a slave that emulates its
    // device.
    for (const Refused& r : {Refused{3, 1, 1}, Refused{0, 0x10000, 1}, Refused{0, 1, 8},
                             Refused{0, 1, 3}, Refused{2, 1, 1}}) {
        EXPECT_EQ(raise(r.slave, r.code, r.state), kInvalidArguments)
            << r.slave << " " << r.code << " " << r.state;
    }
    // Closed here instead of in TearDown, so the adapter is gone before the local folder that its
    // segment came from is destroyed.
    EXPECT_EQ(table().close_adapter(context(), adapter_), 0u);
    adapter_ = 0;
}

TEST_F(SimDriverTest, SendSchedulerAnswersBareDatagramsInTheirOwnBuffers)
{
    ASSERT_NE(capabilities(adapter_) & TARN_PKTDRV_CAP_SEND_SCHEDULER, 0u);
    std::vector<std::vector<std::uint8_t>> datagrams = {
        build_datagram({BRD, 0x21, position_address(0, 0x0000), {0, 0}}, false),
        build_datagram({APRD, 0x22, position_address(-2, 0x0000), {0, 0}}, false)};
    TARN_FRAME_BUFFER* chain =
        chain_of(adapter_, datagrams, TARN_FRAME_FLAG_BARE_DATAGRAM | TARN_FRAME_FLAG_END_OF_LIST);
    // Both addresses are kept before the send so that the answers can be compared by address: the
    // test is about getting the same records back, not just the same content.
    TARN_FRAME_BUFFER* first = chain;
    TARN_FRAME_BUFFER* second = chain->next;
    ASSERT_EQ(table().send(context(), chain, adapter_), 0u);
    ASSERT_TRUE(inbox_.wait_for(2));
    TARN_FRAME_BUFFER* a = inbox_.pop();
    TARN_FRAME_BUFFER* b = inbox_.pop();
    EXPECT_EQ(a, first) << "the sent record itself comes back";
    EXPECT_EQ(b, second);
    EXPECT_EQ(a->length, datagrams[0].size());
    EXPECT_EQ(a->data[0], BRD);
    // Offsets within a bare datagram: a 10-byte header, then 2 bytes of data, then the working
    // counter at 12. Byte 7 is the upper half of the length word, and its top bit is the
    // more-follows flag. It must come back clear even if the scheduler put both datagrams into one
    // frame.
    EXPECT_EQ(a->data[7] & 0x80, 0) << "more-follows as it was sent";
    EXPECT_EQ(base::load_u16(a->data + 12), 3) << "working counter of the BRD";
    EXPECT_EQ(base::load_u16(b->data + 12), 1) << "working counter of the APRD";
    EXPECT_EQ(a->flags & TARN_FRAME_FLAG_NOT_ANSWERED, 0u);
    driver_.release_chain(a);
    driver_.release_chain(b);

    // Switched off, the scheduler's bare datagrams are refused and the chain stays the caller's.
    control_u32(adapter_, TARN_PKTDRV_CONTROL_DISABLE_CAPS, ~TARN_PKTDRV_CAP_SEND_SCHEDULER);
    EXPECT_EQ(capabilities(adapter_) & TARN_PKTDRV_CAP_SEND_SCHEDULER, 0u);
    chain = chain_of(adapter_, {datagrams[0]}, TARN_FRAME_FLAG_BARE_DATAGRAM);
    EXPECT_EQ(table().send(context(), chain, adapter_), kNotImplemented);
    EXPECT_EQ(driver_.release_chain(chain), 1);
}

TEST_F(SimDriverTest, RefusedChainStaysWithTheCallerAndBadReleasesAreRefused)
{
    // A frame longer than Ethernet allows, over two buffers.
    std::vector<std::uint8_t> big(1000, 0);
    TARN_FRAME_BUFFER* chain = chain_of(adapter_, {build_frame({{BRD, 1, 0, {0, 0}}}), big, big});
    // The first two buffers make one frame of 1600 bytes, the third a frame of its own.
    chain->flags = 0;
    chain->next->flags = TARN_FRAME_FLAG_END_OF_FRAME;
    chain->next->next->flags = 0;
    // With the 1000 bytes of the second buffer this makes 1600 in one frame, past the 1514 bytes
    // of an Ethernet frame without its checksum, although neither buffer is too long by itself.
    chain->length = 600;
    EXPECT_EQ(table().send(context(), chain, adapter_), kInvalidArguments);
    EXPECT_EQ(inbox_.frames.size(), 0u);

    EXPECT_EQ(table().release_buffer(context(), chain), kInvalidArguments)
        << "a buffer that still links on";
    // A record that never came from get_buffer, so the driver has to recognize its own buffers
    // instead of trusting the address it is given.
    TARN_FRAME_BUFFER foreign{};
    EXPECT_EQ(table().release_buffer(context(), &foreign), kInvalidArguments);
    TARN_FRAME_BUFFER* kept = chain;
    EXPECT_EQ(driver_.release_chain(chain), 3);
    EXPECT_EQ(table().release_buffer(context(), kept), kInvalidArguments) << "released twice";

    chain = chain_of(adapter_, {build_frame({{BRD, 1, 0, {0, 0}}})});
    EXPECT_EQ(table().send(context(), chain, 0x7777), kAdapterNotFound);
    // For a null chain any result with the top bit set will do: it must be an error, but which one
    // is left open.
    EXPECT_EQ(table().send(context(), nullptr, adapter_) & 0x8000u, 0x8000u);
    EXPECT_EQ(driver_.release_chain(chain), 1);
}

// A chain whose links come back to one of its buffers, or that is longer than the driver's pool
// could ever hold, is refused at once and left to its caller as it was.
TEST_F(SimDriverTest, SendRefusesChainsThatLoopOrOutgrowThePool)
{
    struct Case {
        const char* name;
        std::size_t buffers;   // taken from the driver, one frame each
        std::size_t loop_back; // the last buffer links back to this one
    };
    const Case cases[] = {
        {"a buffer that links to itself", 1, 0},
        {"two buffers that link to each other", 2, 0},
        {"a tail that circles back into the chain", 4, 2},
    };
    const std::vector<std::uint8_t> frame = build_frame({{BRD, 1, 0, {0, 0}}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TARN_FRAME_BUFFER* chain =
            chain_of(adapter_, std::vector<std::vector<std::uint8_t>>(c.buffers, frame));
        std::vector<TARN_FRAME_BUFFER*> buffers;
        // The buffers are collected while the chain still ends in null; after the loop is made,
        // this walk would not end.
        for (TARN_FRAME_BUFFER* b = chain; b != nullptr; b = b->next) {
            buffers.push_back(b);
        }
        ASSERT_EQ(buffers.size(), c.buffers);
        buffers.back()->next = buffers[c.loop_back];
        EXPECT_EQ(table().send(context(), chain, adapter_), kInvalidArguments);
        // The loop is opened again before the release, which walks the same links. The number
        // released then shows that the refused send neither took nor cut off a buffer.
        buffers.back()->next = nullptr;
        EXPECT_EQ(driver_.release_chain(chain), static_cast<int>(c.buffers))
            << "every buffer is still the caller's";
    }

    // One frame spread over more buffers than the pool holds: buffers of the caller's own that
    // the pool does not know, so only the count can tell.
    constexpr std::size_t kPoolBuffers = 8192;
    std::vector<TARN_FRAME_BUFFER> records(kPoolBuffers + 1);
    std::vector<std::uint8_t> bytes = frame;
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Every record points to the same bytes, but just the first has a length, so the whole
        // chain is one ordinary small frame. That leaves the number of buffers as the reason for a
        // refusal, not the size of the frame.
        records[i].capacity = static_cast<std::uint32_t>(bytes.size());
        records[i].data = bytes.data();
        records[i].length = i == 0 ? static_cast<std::uint32_t>(bytes.size()) : 0;
        records[i].next = i + 1 < records.size() ? &records[i + 1] : nullptr;
    }
    EXPECT_EQ(table().send(context(), &records[0], adapter_), kInvalidArguments)
        << "longer than the pool";
    records[kPoolBuffers - 1].next = nullptr;
    // Switched off so that the answer comes in a buffer from the pool. Answered in place, it would
    // be these local records that reach the inbox, which TearDown could not release to the driver.
    control_u32(adapter_, TARN_PKTDRV_CONTROL_DISABLE_CAPS, ~TARN_PKTDRV_CAP_SEND_SCHEDULER);
    EXPECT_EQ(table().send(context(), &records[0], adapter_), 0u) << "as long as the pool: sent";
    ASSERT_TRUE(inbox_.wait_for(1));
    EXPECT_EQ(datagrams_of(inbox_.frames.front()).at(0).wkc, 3);
    EXPECT_EQ(inbox_.frames.size(), 1u) << "nothing of the refused chains was sent";
}

// What the driver owns - a buffer in its pool, or one sent and not yet handed back - is neither
// sent nor released by a caller that still holds its address.
TEST_F(SimDriverTest, SendAndReleaseRefuseBuffersTheDriverOwns)
{
    const std::vector<std::uint8_t> frame = build_frame({{BRD, 1, 0, {0, 0}}});
    // Timed send holds sent frames until a stamp comes: they stay in flight meanwhile.
    TARN_PKTDRV_RESULT result = 1;
    control_u32(adapter_, TARN_PKTDRV_CONTROL_TIMED_SEND, 1, &result);
    ASSERT_EQ(result, 0u);
    TARN_FRAME_BUFFER* in_flight = chain_of(adapter_, {frame});
    ASSERT_EQ(table().send(context(), in_flight, adapter_), 0u);

    TARN_FRAME_BUFFER* own = chain_of(adapter_, {frame});
    // Taken and given back at once, so the test holds the address of a buffer that is free in the
    // pool.
    TARN_FRAME_BUFFER* freed = chain_of(adapter_, {frame});
    ASSERT_EQ(table().release_buffer(context(), freed), 0u);

    struct Case {
        const char* name;
        TARN_FRAME_BUFFER* owned;
        bool behind_own; // behind a buffer of the caller's in the same chain
    };
    const Case cases[] = {
        {"in flight", in_flight, false},
        {"free in the pool", freed, false},
        {"in flight, behind the caller's own", in_flight, true},
        {"free, behind the caller's own", freed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.behind_own) {
            EXPECT_EQ(table().send(context(), c.owned, adapter_), kInvalidArguments);
            EXPECT_EQ(table().release_buffer(context(), c.owned), kInvalidArguments);
            continue;
        }
        // The first buffer is good and the second is not, so the driver has to check the whole
        // chain before it takes any of it. Otherwise own would be gone although the send was
        // refused.
        own->next = c.owned;
        EXPECT_EQ(table().send(context(), own, adapter_), kInvalidArguments);
        // Unlinked for the next round and for the release below, since a buffer that still links
        // on is refused.
        own->next = nullptr;
    }
    EXPECT_EQ(table().release_buffer(context(), own), 0u) << "the caller's one stayed its own";
    EXPECT_EQ(driver_.statistic(TARN_PKTDRV_STAT_BUFFERS_IN_USE), 1u)
        << "only the one in flight is out of the pool";

    // Timed send off: the held frame leaves, comes back answered in place and is the caller's.
    control_u32(adapter_, TARN_PKTDRV_CONTROL_TIMED_SEND, 0, &result);
    ASSERT_EQ(result, 0u);
    ASSERT_TRUE(inbox_.wait_for(1));
    TARN_FRAME_BUFFER* answer = inbox_.pop();
    EXPECT_EQ(answer, in_flight);
    EXPECT_EQ(datagrams_of(answer).at(0).wkc, 3);
    EXPECT_EQ(inbox_.frames.size(), 0u) << "sent once";
    answer->next = nullptr;
    EXPECT_EQ(table().release_buffer(context(), answer), 0u);
}

TEST_F(SimDriverTest, BuffersTakenAndReleasedWhileFramesAreReceived)
{
    constexpr int kFrames = 400;
    constexpr int kThreads = 4;
    std::atomic<bool> failed{false};
    std::vector<std::thread> churners;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. It also seeds the
        // generator, so each thread takes and releases in the same pattern on every run, and just
        // the interleaving differs.
        churners.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            std::vector<TARN_FRAME_BUFFER*> held;
            for (int i = 0; i < 3000; ++i) {
                // Below 16 held buffers, two draws out of three take one; otherwise one is given
                // back. Four threads thus hold at most 64, and the pool is kept moving without
                // being emptied by them.
                if (held.size() < 16 && (random() % 3) != 0) {
                    TARN_FRAME_BUFFER* buffer = nullptr;
                    if (table().get_buffer(context(), adapter_, &buffer) != 0) {
                        failed = true;
                        return;
                    }
                    // The thread's number marks the buffer as its own. If the pool gave the same
                    // buffer to two threads at once, one would overwrite the other's mark, which
                    // is checked before the release.
                    buffer->data[0] = static_cast<std::uint8_t>(t);
                    held.push_back(buffer);
                } else if (!held.empty()) {
                    if (held.back()->data[0] != t ||
                        table().release_buffer(context(), held.back()) != 0) {
                        failed = true; // handed to two owners, or not releasable
                    }
                    held.pop_back();
                }
            }
            for (TARN_FRAME_BUFFER* buffer : held) {
                table().release_buffer(context(), buffer);
            }
        });
    }
    std::size_t received = 0;
    for (int i = 0; i < kFrames; ++i) {
        // Wraps after 255, so 400 frames use some indices twice. That does no harm, as answers are
        // counted here and not matched by index.
        const auto index = static_cast<std::uint8_t>(i);
        TARN_FRAME_BUFFER* chain = chain_of(adapter_, {build_frame({{BRD, index, 0, {0, 0}}})});
        ASSERT_EQ(table().send(context(), chain, adapter_), 0u);
        // Answers are released on this thread while the driver's thread delivers more.
        while (TARN_FRAME_BUFFER* frame = inbox_.pop()) {
            EXPECT_EQ(datagrams_of(frame).at(0).wkc, 3);
            EXPECT_EQ(driver_.release_chain(frame), 1);
            ++received;
        }
    }
    for (auto& thread : churners) {
        thread.join();
    }
    EXPECT_FALSE(failed.load());
    // Answers already taken in the loop are not in the inbox any more, so only the rest is waited
    // for. Together they must make exactly 400: none lost and none delivered twice.
    ASSERT_TRUE(inbox_.wait_for(kFrames - received));
    while (TARN_FRAME_BUFFER* frame = inbox_.pop()) {
        EXPECT_EQ(driver_.release_chain(frame), 1);
        ++received;
    }
    EXPECT_EQ(received, static_cast<std::size_t>(kFrames));
}

TEST_F(SimDriverTest, ControlCallsOfferTheEmulatedCapabilities)
{
    // Compared for equality, not just for the bits being present, so a new capability in the
    // driver has to be added here as well.
    const std::uint32_t all = TARN_PKTDRV_CAP_LINK | TARN_PKTDRV_CAP_TIMED_SEND |
                              TARN_PKTDRV_CAP_SNIFFER | TARN_PKTDRV_CAP_TIMESTAMPS |
                              TARN_PKTDRV_CAP_SEND_SCHEDULER | TARN_PKTDRV_CAP_TIMED_EMULATION;
    EXPECT_EQ(capabilities(adapter_), all);

    // Output too small: refused with the size needed.
    std::uint8_t small[4];
    // The time is 8 bytes and the buffer 4. The call must say what it needs and not hand over half
    // of the value.
    std::uint32_t size = sizeof(small);
    EXPECT_EQ(table().control(context(), adapter_, TARN_PKTDRV_CONTROL_GET_TIME, nullptr, 0, small,
                              &size),
              kBufferLimit);
    EXPECT_EQ(size, 8u);

    TARN_PKTDRV_RESULT result = 0;
    EXPECT_EQ(control_u32(adapter_, TARN_PKTDRV_CONTROL_SET_ROLE, 1, &result), 1u);
    EXPECT_EQ(result, 0u);
    control_u32(adapter_, TARN_PKTDRV_CONTROL_DISABLE_CAPS,
                ~(TARN_PKTDRV_CAP_TIMED_SEND | TARN_PKTDRV_CAP_SNIFFER));
    EXPECT_EQ(capabilities(adapter_),
              all & ~(TARN_PKTDRV_CAP_TIMED_SEND | TARN_PKTDRV_CAP_SNIFFER));
    // Mode 1 needs the timed-send capability that was just switched off, while mode 2 is the
    // emulation with a capability of its own and still works. Mode 0 turns holding off again.
    control_u32(adapter_, TARN_PKTDRV_CONTROL_TIMED_SEND, 1, &result);
    EXPECT_EQ(result, kNotImplemented) << "timed send was switched off";
    control_u32(adapter_, TARN_PKTDRV_CONTROL_SNIFFER_SETUP, 0x00010001, &result);
    EXPECT_EQ(result, kNotImplemented) << "the sniffer was switched off";
    control_u32(adapter_, TARN_PKTDRV_CONTROL_TIMED_SEND, 2, &result);
    EXPECT_EQ(result, 0u) << "the emulation is still there";
    control_u32(adapter_, TARN_PKTDRV_CONTROL_TIMED_SEND, 0, &result);
    EXPECT_EQ(result, 0u);
    control_u32(adapter_, 999, 0, &result);
    EXPECT_EQ(result, kNotImplemented);

    // Time stamps of an answered frame: sent no later than received.
    std::uint64_t before = 0;
    size = sizeof(before);
    ASSERT_EQ(
        table().control(context(), 0, TARN_PKTDRV_CONTROL_GET_TIME, nullptr, 0, &before, &size),
        0u);
    ASSERT_EQ(
        table().send(context(), chain_of(adapter_, {build_frame({{BRD, 1, 0, {0, 0}}})}), adapter_),
        0u);
    ASSERT_TRUE(inbox_.wait_for(1));
    TARN_FRAME_BUFFER* answer = inbox_.pop();
    std::uint64_t received_at = 0;
    std::uint64_t sent_at = 0;
    size = sizeof(received_at);
    // The input is the answered buffer itself, not a number: the call then gives that frame's
    // receive time, and TARN_PKTDRV_CONTROL_FRAME_TIME below its send time. Both must be asked
    // before the buffer is released.
    ASSERT_EQ(table().control(context(), 0, TARN_PKTDRV_CONTROL_STATISTIC, answer, 4, &received_at,
                              &size),
              0u);
    size = sizeof(sent_at);
    ASSERT_EQ(
        table().control(context(), 0, TARN_PKTDRV_CONTROL_FRAME_TIME, answer, 4, &sent_at, &size),
        0u);
    EXPECT_LE(before, sent_at);
    EXPECT_LE(sent_at, received_at);
    driver_.release_chain(answer);
    EXPECT_GE(driver_.statistic(TARN_PKTDRV_STAT_FRAMES_SENT), 1u);
    EXPECT_GE(driver_.statistic(TARN_PKTDRV_STAT_FRAMES_RECEIVED), 1u);
}

TEST_F(SimDriverTest, TimedSendHoldsFramesUntilTheirStampIsDue)
{
    TARN_PKTDRV_RESULT result = 1;
    control_u32(adapter_, TARN_PKTDRV_CONTROL_DISABLE_CAPS, ~TARN_PKTDRV_CAP_SEND_SCHEDULER);
    control_u32(adapter_, TARN_PKTDRV_CONTROL_TIMED_SEND, 2, &result);
    ASSERT_EQ(result, 0u);
    std::uint64_t now = 0;
    std::uint32_t size = sizeof(now);
    table().control(context(), adapter_, TARN_PKTDRV_CONTROL_GET_TIME, nullptr, 0, &now, &size);
    const std::uint64_t due = now + 30'000'000; // 30 ms

    // The frame goes first and the stamp after it in a send of its own: a stamp gives the time for
    // what was sent before it. Until the stamp comes, the frame stays held.
    ASSERT_EQ(
        table().send(context(), chain_of(adapter_, {build_frame({{BRD, 7, 0, {0, 0}}})}), adapter_),
        0u);
    // The due time goes into the first eight bytes of the record. When the record comes back, the
    // same place holds the time at which the frames left, which is why it is read again below.
    std::vector<std::uint8_t> record(32, 0);
    base::store_u64(record.data(), due);
    ASSERT_EQ(
        table().send(context(), chain_of(adapter_, {record}, TARN_FRAME_FLAG_TX_STAMP), adapter_),
        0u);
    ASSERT_TRUE(inbox_.wait_for(2));
    TARN_FRAME_BUFFER* stamp = inbox_.pop();
    TARN_FRAME_BUFFER* answer = inbox_.pop();
    ASSERT_NE(stamp->flags & TARN_FRAME_FLAG_TX_STAMP, 0u) << "the stamp comes back first";
    const std::uint64_t left = base::load_u64(stamp->data);
    EXPECT_GE(left, due) << "the frames left when the stamp was due";
    std::uint64_t sent_at = 0;
    size = sizeof(sent_at);
    ASSERT_EQ(
        table().control(context(), 0, TARN_PKTDRV_CONTROL_FRAME_TIME, answer, 4, &sent_at, &size),
        0u);
    EXPECT_GE(sent_at, due) << "the frame was held until then";
    EXPECT_EQ(datagrams_of(answer).at(0).index, 7);
    driver_.release_chain(stamp);
    driver_.release_chain(answer);

    // A stamp while timed send is off is refused.
    TARN_FRAME_BUFFER* chain = chain_of(adapter_, {record}, TARN_FRAME_FLAG_TX_STAMP);
    // The chain was built first and the mode changed afterwards, so the refusal depends on the
    // mode at the time of the send. The chain stays with the caller and has to be released here.
    control_u32(adapter_, TARN_PKTDRV_CONTROL_TIMED_SEND, 0, &result);
    EXPECT_EQ(table().send(context(), chain, adapter_), kNotImplemented);
    driver_.release_chain(chain);
}

TEST_F(DriverTest, PolledAdapterWaitsAndReceives)
{
    SegmentFolder folder({"TN-DI2008", "TN-DI2008"});
    // Opened without a callback, so answers are kept in the driver until receive fetches them.
    const TARN_PKTDRV_ADAPTER_HANDLE adapter =
        driver_.open("sim:" + folder.path(), nullptr, nullptr);
    ASSERT_NE(adapter, 0);
    // Times are in microseconds, so this waits one millisecond; -1 stands for any adapter of the
    // instance.
    EXPECT_EQ(table().wait(context(), -1, 1000, 0, 0, 0), kTimeout) << "nothing sent yet";
    TARN_FRAME_BUFFER* chain = nullptr;
    // Receiving when nothing is there is a success with a null chain, not an error, so a poller
    // has to look at the chain and not just at the result.
    ASSERT_EQ(table().receive(context(), &chain, adapter), 0u);
    EXPECT_EQ(chain, nullptr);

    ASSERT_EQ(table().send(context(),
                           chain_of(adapter, {build_frame({{BRD, 1, 0, {0, 0}}}),
                                              build_frame({{BRD, 2, 0, {0, 0}}})}),
                           adapter),
              0u);
    // The two answers may arrive one at a time: wait until both are there.
    std::vector<TARN_FRAME_BUFFER*> frames;
    const base::Deadline deadline(kPatience);
    while (frames.size() < 2 && !deadline.passed()) {
        ASSERT_EQ(table().wait(context(), adapter, 1'000'000, 0, 0, 0), 0u);
        ASSERT_EQ(table().receive(context(), &chain, adapter), 0u);
        while (chain != nullptr) {
            // The next link is read before it is cleared. Each buffer is cut out to stand alone,
            // because the frames are released one by one and a release refuses a buffer that still
            // links on.
            TARN_FRAME_BUFFER* next = chain->next;
            EXPECT_NE(chain->flags & TARN_FRAME_FLAG_END_OF_FRAME, 0u);
            chain->next = nullptr;
            frames.push_back(chain);
            chain = next;
        }
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(datagrams_of(frames[0]).at(0).index, 1);
    EXPECT_EQ(datagrams_of(frames[1]).at(0).wkc, 2);
    for (TARN_FRAME_BUFFER* frame : frames) {
        EXPECT_EQ(driver_.release_chain(frame), 1);
    }
    EXPECT_EQ(table().close_adapter(context(), adapter), 0u);
    EXPECT_EQ(table().wait(context(), adapter, 1000, 0, 0, 0), kAdapterNotFound);
}

// A wait on one adapter ends when another thread closes that adapter; it does not run out.
TEST_F(DriverTest, WaitOnAnAdapterEndsWhenItCloses)
{
    SegmentFolder folder({"TN-DI2008"});
    const TARN_PKTDRV_ADAPTER_HANDLE adapter =
        driver_.open("sim:" + folder.path(), nullptr, nullptr);
    ASSERT_NE(adapter, 0);
    // A wait of ten seconds in progress (or, should close come first, on an unknown adapter).
    std::atomic<TARN_PKTDRV_RESULT> waited{0};
    const auto started = std::chrono::steady_clock::now();
    std::thread waiter([&] { waited = table().wait(context(), adapter, 10'000'000, 0, 0, 0); });
    // Gives the other thread time to get into its wait. If the machine is slow and close comes
    // first, the wait finds no such adapter and gives the same result, so the test holds either
    // way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(table().close_adapter(context(), adapter), 0u);
    waiter.join();
    EXPECT_EQ(waited.load(), kAdapterNotFound) << "the wait ended with its adapter";
    // Half of the ten seconds asked for: well above any normal delay, and still clearly less than
    // a wait that ran to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
        << "closing ended the wait, it did not run out";
}

TEST_F(DriverTest, ClosingGivesBackWhatWaitsAndEndsAdaptersInFlight)
{
    SegmentFolder folder({"TN-DI2008"});
    // Answers that wait for receive go back to the pool when their adapter closes.
    const TARN_PKTDRV_ADAPTER_HANDLE polled =
        driver_.open("sim:" + folder.path(), nullptr, nullptr);
    ASSERT_NE(polled, 0);
    ASSERT_EQ(
        table().send(context(), chain_of(polled, {build_frame({{BRD, 1, 0, {0, 0}}})}), polled),
        0u);
    // Waited for but not received, so the answer sits in the driver's queue and counts as one
    // buffer in use. Closing the adapter has to bring that down to 0 by itself.
    ASSERT_EQ(table().wait(context(), polled, 5'000'000, 0, 0, 0), 0u);
    EXPECT_EQ(driver_.statistic(TARN_PKTDRV_STAT_BUFFERS_IN_USE), 1u);
    EXPECT_EQ(table().close_adapter(context(), polled), 0u);
    EXPECT_EQ(driver_.statistic(TARN_PKTDRV_STAT_BUFFERS_IN_USE), 0u);

    // A second instance closed while its adapter still has frames in flight.
    TARN_PKTDRV_CONTEXT other = 0;
    Inbox inbox;
    TARN_PKTDRV_ADAPTER_HANDLE adapter = 0;
    ASSERT_NO_FATAL_FAILURE(open_second_instance(folder, inbox, other, adapter));
    // The inbox is not waited for, so some of these frames may still be on their way when the
    // instance is closed, without closing the adapter first.
    for (int i = 0; i < 50; ++i) {
        ASSERT_NE(send_one_frame(other, adapter), nullptr);
    }
    EXPECT_EQ(table().close(other), 0u);
    // close has returned, so the number of callbacks must stand still from here on. How many of
    // the 50 arrived before is a matter of timing, hence just the upper bound.
    const int delivered = inbox.chains.load();
    EXPECT_LE(delivered, 50);
    EXPECT_EQ(inbox.chains.load(), delivered) << "no callback after close";
}

// Close is where every buffer of the instance ends, also those its caller still holds, and it
// ends the entries in progress with it: nothing of the instance lives on behind it.
TEST_F(DriverTest, CloseEndsEveryBufferItHandedOutAndTheEntriesInProgress)
{
    SegmentFolder folder({"TN-DI2008"});
    TARN_PKTDRV_CONTEXT other = 0;
    Inbox inbox;
    TARN_PKTDRV_ADAPTER_HANDLE adapter = 0;
    ASSERT_NO_FATAL_FAILURE(open_second_instance(folder, inbox, other, adapter));
    // Held by the caller at close: a transmit buffer, an answer, and a frame in flight.
    TARN_FRAME_BUFFER* held = nullptr;
    ASSERT_EQ(table().get_buffer(other, adapter, &held), 0u);
    ASSERT_NE(send_one_frame(other, adapter), nullptr);
    ASSERT_TRUE(inbox.wait_for(1));
    TARN_FRAME_BUFFER* answer = inbox.pop();
    // Timed send goes on after the first answer has arrived, so that the next frame is held and is
    // surely still in flight at close.
    std::uint32_t mode = 1;
    std::uint32_t size = 0;
    ASSERT_EQ(
        table().control(other, adapter, TARN_PKTDRV_CONTROL_TIMED_SEND, &mode, 4, nullptr, &size),
        0u);
    TARN_FRAME_BUFFER* flying = send_one_frame(other, adapter);
    ASSERT_NE(flying, nullptr);

    // A wait of ten seconds in progress (or, should close come first, on an ended context).
    std::atomic<TARN_PKTDRV_RESULT> waited{0};
    const auto started = std::chrono::steady_clock::now();
    // This wait is for any adapter, so it ends with its context and gives kInvalidArguments, not
    // the kAdapterNotFound of a wait whose adapter went away.
    std::thread waiter([&] { waited = table().wait(other, -1, 10'000'000, 0, 0, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(table().close(other), 0u);
    waiter.join();
    EXPECT_EQ(waited.load(), kInvalidArguments) << "the wait ended with its instance";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
        << "close ended the wait, it did not run out";

    // None of them is the caller's any more; the driver refuses them without reading them.
    for (TARN_FRAME_BUFFER* gone : {held, answer, flying}) {
        // The pointers are passed on without being followed, as the memory behind them ended with
        // the instance. The refusal has to come from the closed context.
        EXPECT_EQ(table().release_buffer(other, gone), kInvalidArguments);
        EXPECT_EQ(table().send(other, gone, adapter), kInvalidArguments);
    }
    EXPECT_EQ(inbox.pop(), nullptr) << "nothing was handed on after close";
}

// Entries that run while their adapter and then their instance close each end with a result of
// their own, and none of them touches what the close ended (the sanitizer presets would see it).
TEST_F(DriverTest, EntriesRacingTheirClosesEndSafely)
{
    SegmentFolder folder({"TN-DI2008"});
    std::u16string name;
    for (char c : "sim:" + folder.path()) {
        name += static_cast<char16_t>(c);
    }
    const std::vector<std::uint8_t> bytes = build_frame({{BRD, 1, 0, {0, 0}}});
    // Every round takes a new instance through both closes, since a race may not show in a single
    // pass.
    for (int round = 0; round < 3; ++round) {
        TARN_PKTDRV_CONTEXT other = 0;
        ASSERT_EQ(table().init(0, &other, ""), 0u);
        const TARN_PKTDRV_ADAPTER_HANDLE adapter =
            table().open_adapter(other, name.c_str(), nullptr, nullptr, TARN_PKTDRV_NAME_WIDE);
        ASSERT_NE(adapter, 0);
        std::atomic<bool> stop{false};
        std::atomic<int> calls{0};
        std::atomic<int> unexpected{0};
        // What the calls may give in the three phases: success while all is open, kAdapterNotFound
        // after the adapter closes, kInvalidArguments after the instance closes, and no memory
        // when the pool is empty for a moment. Anything else is counted as unexpected.
        auto expected = [](TARN_PKTDRV_RESULT r) {
            return r == 0u || r == kAdapterNotFound || r == kInvalidArguments ||
                   r == TARN_E_NO_MEMORY;
        };
        auto churn = [&] {
            while (!stop.load()) {
                TARN_FRAME_BUFFER* buffer = nullptr;
                TARN_PKTDRV_RESULT r = table().get_buffer(other, adapter, &buffer);
                if (r == 0u) {
                    std::memcpy(buffer->data, bytes.data(), bytes.size());
                    buffer->length = static_cast<std::uint32_t>(bytes.size());
                    buffer->flags = TARN_FRAME_FLAG_END_OF_FRAME;
                    r = table().send(other, buffer, adapter);
                    // A refused buffer is still the caller's and must go back, or the pool would
                    // run dry. The result of the release is not looked at, since a close may have
                    // ended the buffer in between.
                    if (r != 0u) {
                        table().release_buffer(other, buffer);
                    }
                }
                // Holds the result of the send when a buffer was obtained, and of get_buffer
                // otherwise.
                unexpected += expected(r) ? 0 : 1;
                TARN_FRAME_BUFFER* chain = nullptr;
                r = table().receive(other, &chain, adapter);
                unexpected += expected(r) ? 0 : 1;
                while (chain != nullptr) {
                    TARN_FRAME_BUFFER* next = chain->next;
                    chain->next = nullptr;
                    table().release_buffer(other, chain);
                    chain = next;
                }
                ++calls;
            }
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back(churn);
        }
        // Waits for progress instead of time, so the threads have really made calls in each phase:
        // 100 before the adapter closes, 100 between the closes and 100 after them. The 5-second
        // limit keeps a stuck entry from hanging the test here; the missing calls then show in the
        // check for 300.
        auto after_more = [&](int more) {
            const int from = calls.load();
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (calls.load() < from + more && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        after_more(100);
        EXPECT_EQ(table().close_adapter(other, adapter), 0u);
        after_more(100);
        EXPECT_EQ(table().close(other), 0u);
        after_more(100);
        stop = true;
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(unexpected.load(), 0);
        EXPECT_GE(calls.load(), 300) << "the entries went on through both closes";
        EXPECT_EQ(table().close(other), kInvalidArguments);
    }
}

TEST_F(DriverTest, LostFramesAreNotAnsweredAndInPlaceRecordsComeBackFlagged)
{
    SegmentFolder folder({"TN-DI2008"},
                         "    <DropFrame Frame=\"1\"/>\n    <DropFrame Frame=\"3\"/>\n");
    Inbox inbox;
    const TARN_PKTDRV_ADAPTER_HANDLE adapter =
        driver_.open("sim:" + folder.path(), &Inbox::on_receive, &inbox);
    ASSERT_NE(adapter, 0);
    // Send scheduler on: the lost frame's own record comes back, flagged.
    TARN_FRAME_BUFFER* chain =
        chain_of(adapter, {build_frame({{BRD, 1, 0, {0, 0}}}), build_frame({{BRD, 2, 0, {0, 0}}})});
    ASSERT_EQ(table().send(context(), chain, adapter), 0u);
    ASSERT_TRUE(inbox.wait_for(2));
    // The lost frame was sent first and its record also comes back first, so the order of the
    // chain holds for unanswered frames too.
    TARN_FRAME_BUFFER* lost = inbox.pop();
    TARN_FRAME_BUFFER* answered = inbox.pop();
    EXPECT_NE(lost->flags & TARN_FRAME_FLAG_NOT_ANSWERED, 0u);
    EXPECT_EQ(answered->flags & TARN_FRAME_FLAG_NOT_ANSWERED, 0u);
    EXPECT_EQ(datagrams_of(answered).at(0).wkc, 1);
    driver_.release_chain(lost);
    driver_.release_chain(answered);

    // Without it a lost frame simply does not come back.
    control_u32(adapter, TARN_PKTDRV_CONTROL_DISABLE_CAPS, ~TARN_PKTDRV_CAP_SEND_SCHEDULER);
    // The segment goes on counting frames across sends, so these are its third and fourth, and the
    // third is the other one set to be dropped. One answer is therefore all that can be waited
    // for.
    chain =
        chain_of(adapter, {build_frame({{BRD, 3, 0, {0, 0}}}), build_frame({{BRD, 4, 0, {0, 0}}})});
    ASSERT_EQ(table().send(context(), chain, adapter), 0u);
    ASSERT_TRUE(inbox.wait_for(1));
    TARN_FRAME_BUFFER* only = inbox.pop();
    EXPECT_EQ(datagrams_of(only).at(0).index, 4) << "frame 3 was lost, answers keep their order";
    driver_.release_chain(only);
    EXPECT_EQ(table().close_adapter(context(), adapter), 0u);
    EXPECT_EQ(inbox.pop(), nullptr);
    EXPECT_EQ(driver_.statistic(TARN_PKTDRV_STAT_BUFFERS_IN_USE), 0u);
}

// --- both master ports of one segment -----------------------------------------------------------

class SimTwoPortTest : public DriverTest, public ::testing::WithParamInterface<TwoPortCase> {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // Both names stand for the two ports of one segment on this instance.
        adapters_[0] = driver_.open("sim:" + folder_.path(), &Inbox::on_receive, &inboxes_[0]);
        adapters_[1] =
            driver_.open("sim:" + folder_.path() + "#1", &Inbox::on_receive, &inboxes_[1]);
        ASSERT_NE(adapters_[0], 0) << "primary port";
        ASSERT_NE(adapters_[1], 0) << "secondary port";
        // The switch is made for each adapter by itself. Both ports then receive answers as fresh
        // frames, and none come back as flagged records of the sender.
        for (TARN_PKTDRV_ADAPTER_HANDLE adapter : adapters_) {
            control_u32(adapter, TARN_PKTDRV_CONTROL_DISABLE_CAPS, ~TARN_PKTDRV_CAP_SEND_SCHEDULER);
        }
    }
    void TearDown() override
    {
        // Both inboxes and adapters are dealt with before the pool is checked, as the two ports
        // share the buffers of one instance.
        for (int port = 0; port < 2; ++port) {
            for (TARN_FRAME_BUFFER* left : inboxes_[port].drain()) {
                driver_.release_chain(left);
            }
            if (adapters_[port] != 0) {
                EXPECT_EQ(table().close_adapter(context(), adapters_[port]), 0u);
            }
        }
        EXPECT_EQ(driver_.statistic(TARN_PKTDRV_STAT_BUFFERS_IN_USE), 0u) << "buffers leaked";
    }

    // The parameter is already set when the fixture is constructed, so the faults of the case can
    // go into the segment file here.
    SegmentFolder folder_{two_port_devices(), two_port_faults(GetParam())};
    Inbox inboxes_[2];
    TARN_PKTDRV_ADAPTER_HANDLE adapters_[2] = {0, 0};
};

TEST_P(SimTwoPortTest, EveryFrameComesBackOnceOnThePortTheSegmentReturnsItTo)
{
    expect_two_port_exchange(driver_, GetParam(), adapters_, inboxes_);
}

// The name of the case becomes part of the test's name, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Segments, SimTwoPortTest, ::testing::ValuesIn(two_port_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The secondary port's cable is plugged in only while its adapter is open: before and after, the
// line ends at its last slave and every frame comes back to the primary port, counted by all.
// With the send scheduler a frame that leaves through the other port comes back to the sender as
// a record flagged not answered, and the other port receives it.
TEST_F(DriverTest, SecondaryPortClosesTheRingOnlyWhileItsAdapterIsOpen)
{
    SegmentFolder folder(two_port_devices());
    Inbox primary_inbox;
    Inbox secondary_inbox;
    const TARN_PKTDRV_ADAPTER_HANDLE primary =
        driver_.open("sim:" + folder.path() + "#0", &Inbox::on_receive, &primary_inbox);
    ASSERT_NE(primary, 0);
    struct Back {
        int wkc = -1; // -1: nothing came back, -2: not the frame sent
        bool flagged = false;
    };
    const auto brd_on = [&](TARN_PKTDRV_ADAPTER_HANDLE adapter, Inbox& inbox,
                            std::uint8_t index) -> Back {
        TARN_FRAME_BUFFER* chain =
            chain_of(adapter, {build_frame({{BRD, index, position_address(0, 0x0000), {0, 0}}})});
        EXPECT_EQ(table().send(context(), chain, adapter), 0u);
        TARN_FRAME_BUFFER* answer = inbox.next_frame();
        if (answer == nullptr) {
            return {};
        }
        // Read before the release, after which the record belongs to the driver again.
        const bool flagged = (answer->flags & TARN_FRAME_FLAG_NOT_ANSWERED) != 0;
        const std::vector<Datagram> datagrams = datagrams_of(answer);
        driver_.release_chain(answer);
        if (datagrams.size() != 1 || datagrams[0].index != index) {
            return {-2, flagged};
        }
        return {datagrams[0].wkc, flagged};
    };
    Back back = brd_on(primary, primary_inbox, 1);
    EXPECT_EQ(back.wkc, kTwoPortSlaves) << "a line: back at port 0";
    EXPECT_FALSE(back.flagged);

    const TARN_PKTDRV_ADAPTER_HANDLE secondary =
        driver_.open("sim:" + folder.path() + "#1", &Inbox::on_receive, &secondary_inbox);
    ASSERT_NE(secondary, 0);
    // A port taken on every segment of the file opens a segment of its own.
    const TARN_PKTDRV_ADAPTER_HANDLE another =
        driver_.open("sim:" + folder.path() + "#1", nullptr, nullptr);
    EXPECT_NE(another, 0);
    // Sent while the ring is closed: the frame leaves through the secondary port, so the sender
    // gets its record back flagged, and the counter of all slaves is checked on the copy that the
    // other port receives.
    back = brd_on(primary, primary_inbox, 2);
    EXPECT_TRUE(back.flagged) << "the sender's record comes back not answered";
    TARN_FRAME_BUFFER* round = secondary_inbox.next_frame();
    ASSERT_NE(round, nullptr) << "round the ring to the secondary port";
    EXPECT_EQ(round->flags & TARN_FRAME_FLAG_NOT_ANSWERED, 0u);
    const std::vector<Datagram> datagrams = datagrams_of(round);
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0].index, 2);
    EXPECT_EQ(datagrams[0].wkc, kTwoPortSlaves);
    driver_.release_chain(round);
    // Here nothing is expected, so the wait is short: it costs its full 50 ms in each passing run.
    EXPECT_EQ(secondary_inbox.next_frame(std::chrono::milliseconds(50)), nullptr) << "only once";

    EXPECT_EQ(table().close_adapter(context(), another), 0u);
    // Closing the secondary adapter must turn the ring into a line again, or the next frame would
    // once more fail to come back to the primary port.
    EXPECT_EQ(table().close_adapter(context(), secondary), 0u);
    back = brd_on(primary, primary_inbox, 3);
    EXPECT_EQ(back.wkc, kTwoPortSlaves) << "the line again";
    EXPECT_FALSE(back.flagged);
    EXPECT_EQ(table().close_adapter(context(), primary), 0u);
}

// A tap on the primary port's wire sends into the segment there, and every frame that comes
// back out of port 0 reaches the adapter that sent it and, once, every other adapter there; the
// segment lives on with the tap when the primary adapter goes.
TEST_F(DriverTest, ATapOnThePrimaryWireHearsEveryFrameThatComesBackThere)
{
    SegmentFolder folder(two_port_devices());
    Inbox primary_inbox;
    Inbox tap_inbox;
    const TARN_PKTDRV_ADAPTER_HANDLE primary =
        driver_.open("sim:" + folder.path(), &Inbox::on_receive, &primary_inbox);
    ASSERT_NE(primary, 0);
    const TARN_PKTDRV_ADAPTER_HANDLE tap =
        driver_.open("sim:" + folder.path() + "#tap", &Inbox::on_receive, &tap_inbox);
    ASSERT_NE(tap, 0);
    // What came back on an inbox: the index and counter of its one BRD, -1 for nothing.
    const auto back = [&](Inbox& inbox, std::chrono::milliseconds patience) -> std::pair<int, int> {
        TARN_FRAME_BUFFER* answer = inbox.next_frame(patience);
        if (answer == nullptr) {
            return {-1, -1};
        }
        const std::vector<Datagram> datagrams = datagrams_of(answer);
        driver_.release_chain(answer);
        // A frame that does not hold exactly one datagram gives -2, which keeps it apart from the
        // -1 of an empty inbox in the failure text.
        return datagrams.size() == 1 ? std::pair<int, int>{datagrams[0].index, datagrams[0].wkc}
                                     : std::pair<int, int>{-2, -2};
    };
    const auto brd = [&](TARN_PKTDRV_ADAPTER_HANDLE adapter, std::uint8_t index) {
        TARN_FRAME_BUFFER* chain =
            chain_of(adapter, {build_frame({{BRD, index, position_address(0, 0x0000), {0, 0}}})});
        EXPECT_EQ(table().send(context(), chain, adapter), 0u);
    };
    const std::pair<int, int> expected[] = {{1, kTwoPortSlaves}, {2, kTwoPortSlaves}};
    brd(primary, 1);
    EXPECT_EQ(back(primary_inbox, kPatience), expected[0]) << "the sender's answer";
    EXPECT_EQ(back(tap_inbox, kPatience), expected[0]) << "and the tap's copy";
    brd(tap, 2);
    EXPECT_EQ(back(tap_inbox, kPatience), expected[1]) << "the tap sends there too";
    EXPECT_EQ(back(primary_inbox, kPatience), expected[1]);
    // Both inboxes are checked again after both sends, so a second copy from either of them would
    // show. One slave-count match alone would not rule that out.
    EXPECT_EQ(back(tap_inbox, std::chrono::milliseconds(50)).first, -1) << "once";
    EXPECT_EQ(back(primary_inbox, std::chrono::milliseconds(50)).first, -1) << "once";

    EXPECT_EQ(table().close_adapter(context(), primary), 0u);
    // Sent after the primary adapter has gone. That it still comes back counted by all slaves
    // shows that the segment is kept by whichever adapter remains on it.
    brd(tap, 3);
    EXPECT_EQ(back(tap_inbox, kPatience), (std::pair<int, int>{3, kTwoPortSlaves}))
        << "the segment stays with the tap";
    EXPECT_EQ(table().close_adapter(context(), tap), 0u);
}

// A last slave without a free port leaves no place for a second master port.
TEST_F(DriverTest, SecondaryPortNeedsAFreePortOnTheLastSlave)
{
    SegmentFolder folder({"TN-DI2008"});
    // A single slave whose port 1 is marked as not fitted, so the line ends there with nowhere to
    // plug in a second cable.
    const std::string closed =
        folder.write("closed.xml", "<?xml version=\"1.0\"?>\n<Segment Name=\"closed\">"
                                   "<Slave Esi=\"tarn-digital-io.xml\" Device=\"TN-DI2008\">"
                                   "<Port Number=\"1\" Physical=\"none\"/></Slave></Segment>\n");
    // The refusal comes from opening the port, not from the file: the same file opens as a primary
    // port right after it.
    EXPECT_EQ(driver_.open("sim:" + closed + "#1", nullptr, nullptr), 0);
    const TARN_PKTDRV_ADAPTER_HANDLE primary = driver_.open("sim:" + closed, nullptr, nullptr);
    EXPECT_NE(primary, 0) << "the primary port opens as before";
    EXPECT_EQ(table().close_adapter(context(), primary), 0u);
}

} // namespace
} // namespace tarn::pktdrv::test
