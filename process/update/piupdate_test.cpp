// The cyclic model read from the ENI and laid out in the process image: a real-shaped ENI against
// an independent reading of the same file, the two layouts, the base cycle, the order by Priority,
// the reading rules, the split of SeparateIOUpdate, the templates and the release.
#include "base/byteorder.h"
#include "process/update/piupdate_test_support.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

namespace {

// Both values serve twice: as the area argument of image() reads, and as the tag by which the
// fixture's variables are matched to input or output ranges.
constexpr std::uint32_t kIn = TARN_PI_AREA_INPUTS;
constexpr std::uint32_t kOut = TARN_PI_AREA_OUTPUTS;
// The EtherCAT command codes as they go into the ENI's inner Cmd element: LRW reads and writes,
// LRD only reads and LWR only writes, which is what lets SeparateIOUpdate tell a mixed frame's
// halves apart.
constexpr std::uint8_t kLrw = 12;
constexpr std::uint8_t kLrd = 10;
constexpr std::uint8_t kLwr = 11;

// Each test gets its own harness with a master started and opened, but no configuration loaded. A
// test that loads several documents must unload between them; the ASSERT in SetUp keeps the body
// from running on a master that failed to start.
class PiupdateTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(h_.start(), TARN_S_OK); }

    // Value appears only as the return type and cannot be deduced, so callers name both template
    // arguments. A failed call is reported with EXPECT, since ASSERT needs a function returning
    // void, and the caller then goes on with a value that started as zero.
    template <typename Descriptor, typename Value, typename... Args>
    Value get(Descriptor service, Args... args)
    {
        Value value{};
        EXPECT_EQ(service_call(h_.master, service, args..., &value), TARN_S_OK);
        return value;
    }

    std::uint32_t frame_size(std::uint32_t cyclic, std::uint32_t frame)
    {
        return h_.of_frame(SVC_PIUPDATE_GET_FRAME_SIZE, cyclic, frame);
    }
    // The offset is in bits, so the tests compare it with 8 times a byte offset. It does not tell
    // whether the variable exists: for that, check that bit_size is not 0xFFFFFFFF.
    std::uint32_t bit(const std::string& name) { return h_.variable(name).bit_offset; }

    PiupdateHarness h_;
};

// ---------------------------------------------------------------------------------------------
// An independent reading of the fixture: a plain search of the text.

std::string between(const std::string& text, const std::string& tag, std::size_t& from)
{
    // The tag must stand exactly as "<tag>", without attributes, and the element ends at the first
    // closing tag of that name. An element nested in one of the same name is therefore cut short,
    // which is why read_fixture finds the outer Cmd by other means.
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    const std::size_t start = text.find(open, from);
    // A missing opening tag is passed on as npos, so the one test below covers both a missing
    // start and a missing end.
    const std::size_t end = start == std::string::npos ? start : text.find(close, start);
    if (end == std::string::npos) {
        // The end of the search is told through the position, not the text: an empty string is
        // also what an element without content gives.
        from = std::string::npos;
        return {};
    }
    from = end + close.size();
    return text.substr(start + open.size(), end - start - open.size());
}

// Collects the content of the elements one after another, in document order. The loop ends on the
// position that between() sets to npos, so an element with empty content is kept in the result.
std::vector<std::string> all(const std::string& text, const std::string& tag)
{
    std::vector<std::string> out;
    for (std::size_t from = 0;;) {
        std::string part = between(text, tag, from);
        if (from == std::string::npos) {
            return out;
        }
        out.push_back(std::move(part));
    }
}

// Takes the first element of that name in the text, so the caller must pass a part that holds just
// the wanted one. A missing element gives an empty string, on which std::stoul throws, and the
// test fails there instead of comparing with zero.
std::uint32_t number(const std::string& text, const std::string& tag)
{
    std::size_t from = 0;
    return static_cast<std::uint32_t>(std::stoul(between(text, tag, from)));
}

// What the search of the text found for one Cyclic element. The in and out of a command are the
// ENI's byte offsets of the datagram's header, so its data starts 10 bytes later and its working
// counter follows the data.
struct Read {
    std::string task_id;
    std::uint32_t cycle_us;
    std::uint32_t priority;
    struct Cmd {
        std::uint32_t code, addr, length, cnt, in, out;
    };
    std::vector<std::vector<Cmd>> frames;
};

// Cuts the document from the outside in: Cyclic, then Frame, then command. Positions in the
// resulting vectors are the ENI's own numbers, which the test passes to the services as cyclic,
// frame and command index.
std::vector<Read> read_fixture(const std::string& document)
{
    std::vector<Read> tasks;
    for (const std::string& cyclic : all(document, "Cyclic")) {
        Read task{};
        std::size_t from = 0;
        task.task_id = between(cyclic, "TaskId", from);
        task.cycle_us = number(cyclic, "CycleTime");
        task.priority = number(cyclic, "Priority");
        for (const std::string& frame : all(cyclic, "Frame")) {
            std::vector<Read::Cmd> commands;
            // The datagram's own Cmd element sits inside the outer one: the first <Cmd> opens it.
            for (std::size_t at = 0; (at = frame.find("<Cmd>\n", at)) != std::string::npos;) {
                // The inner find stops at the closing tag of the datagram's own Cmd, and the 6
                // steps over its "</Cmd>"; the next closing tag is then the outer one. In
                // "<Cmd>\n<Cmd>12</Cmd>\n...</Cmd>\n" the body thus runs from behind the first tag
                // to the last.
                const std::size_t end = frame.find("</Cmd>\n", frame.find("</Cmd>", at) + 6);
                const std::string body = frame.substr(at + 6, end - at - 6);
                // The body starts behind the outer opening tag, so the first "<Cmd>" in it is the
                // inner one with the command code. between() moves this position on, which is why
                // it needs a variable of its own.
                std::size_t code_at = body.find("<Cmd>");
                commands.push_back(
                    {static_cast<std::uint32_t>(std::stoul(between(body, "Cmd", code_at))),
                     number(body, "Addr"), number(body, "DataLength"), number(body, "Cnt"),
                     number(body, "InputOffs"), number(body, "OutputOffs")});
                // The search goes on from the outer closing tag, so nothing inside the command
                // just read can be taken for the start of another one.
                at = end;
            }
            task.frames.push_back(commands);
        }
        tasks.push_back(task);
    }
    return tasks;
}

struct FixtureVariable {
    std::uint32_t area;
    std::uint32_t bit_offset;
    std::uint32_t bit_size;
};

std::vector<FixtureVariable> fixture_variables(const std::string& document)
{
    std::vector<FixtureVariable> out;
    for (const auto& [section, area] : {std::pair{"Inputs", kIn}, std::pair{"Outputs", kOut}}) {
        // The search for Inputs and Outputs starts at the ProcessImage element, so elements of the
        // same names earlier in the document are passed over. It is set anew for each section
        // because between() moves it. Without a ProcessImage the section comes back empty and adds
        // no variables.
        std::size_t from = document.find("<ProcessImage>");
        const std::string body = between(document, section, from);
        for (const std::string& v : all(body, "Variable")) {
            out.push_back({area, number(v, "BitOffs"), number(v, "BitSize")});
        }
    }
    return out;
}

// A file that cannot be opened gives an empty string rather than an error here. The test notices
// it by the count of tasks, which it asserts before it loads anything.
std::string fixture()
{
    std::ifstream file(std::string(TARN_PIUPDATE_TESTDATA_DIR) + "/basic_cyclic.xml");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Loads the fixture and compares each number the services and variables give with the one found by
// the plain text search. The two readings share no code, so a mistake in the module's reader
// cannot hide in the expected values.
TEST_F(PiupdateTest, ARealShapedEniGivesTheFramesCommandsAndOffsetsOfItsOwnReading)
{
    const std::string document = fixture();
    const std::vector<Read> tasks = read_fixture(document);
    ASSERT_EQ(tasks.size(), 2u);
    ASSERT_EQ(h_.load(document), TARN_S_OK);

    EXPECT_EQ((get<decltype(SVC_PIUPDATE_GET_CYCLIC_COUNT), std::uint32_t>(
                  SVC_PIUPDATE_GET_CYCLIC_COUNT)),
              tasks.size());
    // The base cycle is given in nanoseconds while the ENI's CycleTime is in microseconds: 1000000
    // is one millisecond.
    EXPECT_EQ((get<decltype(SVC_PIUPDATE_GET_BASE_CYCLE_TIME), std::uint64_t>(
                  SVC_PIUPDATE_GET_BASE_CYCLE_TIME)),
              1000000u);
    // A half-open range of bits: a variable may end exactly at the end of the data but not reach
    // into the working counter behind it.
    struct Range {
        std::uint64_t first, end;
    };
    // The ranges of datagram data by area, index 0 for inputs and 1 for outputs. They are gathered
    // over all tasks and frames and used only after the loop, because a variable may belong to any
    // of them.
    std::vector<Range> data[2];
    for (std::uint32_t t = 0; t < tasks.size(); ++t) {
        SCOPED_TRACE(t);
        const Read& task = tasks[t];
        // The start value is no valid task number here, so a service that writes nothing cannot
        // pass for having found task 0. Inside this loop the name hides the helper function
        // number().
        std::uint32_t number = 0xFFu;
        EXPECT_EQ(
            service_call(h_.master, SVC_PIUPDATE_GET_CYCLIC_BY_TASK, task.task_id.c_str(), &number),
            TARN_S_OK);
        EXPECT_EQ(number, t);
        EXPECT_EQ(h_.variable("Task." + std::to_string(t) + ".CycleTime").bit_size, 64u);
        std::uint32_t frames = 0;
        ASSERT_EQ(service_call(h_.master, SVC_PIUPDATE_GET_FRAME_COUNT, t, &frames), TARN_S_OK);
        // The counts are asserted, not just expected, because the loops below use them to index
        // the vectors of the independent reading.
        ASSERT_EQ(frames, task.frames.size());
        for (std::uint32_t f = 0; f < frames; ++f) {
            const std::vector<Read::Cmd>& cmds = task.frames[f];
            ASSERT_EQ(h_.of_frame(SVC_PIUPDATE_GET_COMMAND_COUNT, t, f), cmds.size());
            // The frame as it goes on the wire: its header 16 bytes before the first datagram,
            // its end behind the last datagram's working counter.
            const Read::Cmd& first = cmds.front();
            const Read::Cmd& last = cmds.back();
            // The 12 is a datagram's 10 header bytes plus its 2 counter bytes; the 16 is 14 bytes
            // of Ethernet header plus 2 of EtherCAT header. With a first datagram at 16 and a last
            // one at 32 with 2 data bytes this is 32 + 12 + 2 - 0 = 46.
            EXPECT_EQ(frame_size(t, f), last.in + 12 + last.length - (first.in - 16));
            EXPECT_EQ(
                bit("Task." + std::to_string(t) + ".Input.Frame." + std::to_string(f) + ".Head"),
                8 * (first.in - 16));
            EXPECT_EQ(
                bit("Task." + std::to_string(t) + ".Output.Frame." + std::to_string(f) + ".Head"),
                8 * (first.out - 16));
            for (std::uint32_t k = 0; k < cmds.size(); ++k) {
                SCOPED_TRACE(k);
                const Read::Cmd& c = cmds[k];
                std::uint8_t code = 0;
                ASSERT_EQ(service_call(h_.master, SVC_PIUPDATE_GET_COMMAND_TYPE, t, f, k, &code),
                          TARN_S_OK);
                EXPECT_EQ(code, c.code);
                EXPECT_EQ(h_.of_command(SVC_PIUPDATE_GET_COMMAND_ADDRESS, t, f, k), c.addr);
                EXPECT_EQ(h_.of_command(SVC_PIUPDATE_GET_COMMAND_LENGTH, t, f, k), c.length);
                std::uint16_t cnt = 0;
                service_call(h_.master, SVC_PIUPDATE_GET_COMMAND_CNT, t, f, k, &cnt);
                EXPECT_EQ(cnt, c.cnt);
                // The ENI's offset points at the datagram's header, while the service answers with
                // the offset of the data, 10 bytes further on. This holds for the layout that
                // follows the ENI's offsets; in the generated one the ENI's offset is the data's
                // own.
                EXPECT_EQ(h_.of_command(SVC_PIUPDATE_GET_COMMAND_INPUT_OFFSET, t, f, k), c.in + 10);
                EXPECT_EQ(h_.of_command(SVC_PIUPDATE_GET_COMMAND_OUTPUT_OFFSET, t, f, k),
                          c.out + 10);
                const std::string cmd = "Frame." + std::to_string(f) + ".Cmd." + std::to_string(k);
                const std::string task_name = "Task." + std::to_string(t);
                EXPECT_EQ(bit(task_name + ".Input." + cmd + ".Head"), 8 * c.in);
                EXPECT_EQ(bit(task_name + ".Input." + cmd + ".Wcnt"), 8 * (c.in + 10 + c.length));
                EXPECT_EQ(bit(task_name + ".Output." + cmd + ".Wcnt"), 8 * (c.out + 10 + c.length));
                data[0].push_back({8ull * (c.in + 10), 8ull * (c.in + 10 + c.length)});
                data[1].push_back({8ull * (c.out + 10), 8ull * (c.out + 10 + c.length)});
            }
        }
    }
    // The writer placed every process-image variable in the data of a datagram: the layout puts
    // the data there too.
    for (const FixtureVariable& v : fixture_variables(document)) {
        SCOPED_TRACE(v.bit_offset);
        bool inside = false;
        for (const Range& r : data[v.area == kIn ? 0 : 1]) {
            // One range must hold the whole variable. A variable that begins in one datagram's
            // data and ends in another's would fail.
            inside = inside || (v.bit_offset >= r.first && v.bit_offset + v.bit_size <= r.end);
        }
        EXPECT_TRUE(inside);
    }
}

// ---------------------------------------------------------------------------------------------
// Layouts

TEST_F(PiupdateTest, TwoLrwCommandsMakeOneFrameWithItsCountersWhereTheWireHasThem)
{
    ASSERT_EQ(h_.load(eni_document({{{{{{kLrw, 4, 16, 16}, {kLrw, 2, 32, 32}}}}}})), TARN_S_OK);
    // The frame header takes bytes 0 to 15, the first datagram 16 to 31 (10 + 4 + 2) and the
    // second 32 to 45 (10 + 2 + 2), so the ENI's offsets leave no gap.
    EXPECT_EQ(frame_size(0, 0), 46u);
    for (const char* area : {"Input", "Output"}) {
        SCOPED_TRACE(area);
        const std::string frame = std::string("Task.0.") + area + ".Frame.0";
        EXPECT_EQ(bit(frame + ".Head"), 0u);
        EXPECT_EQ(bit(frame + ".Cmd.0.Head"), 8u * 16);
        EXPECT_EQ(bit(frame + ".Cmd.0.Data"), 8u * 26);
        EXPECT_EQ(bit(frame + ".Cmd.0.Wcnt"), 8u * 30);
        EXPECT_EQ(bit(frame + ".Cmd.1.Wcnt"), 8u * 44);
    }
    // The frame image that goes out: a broadcast EtherCAT frame of 30 bytes of datagrams, two
    // no-operation datagrams until their commands are switched on.
    const std::vector<std::uint8_t> frame = h_.image(kOut, 0, 46);
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 6),
              std::vector<std::uint8_t>(6, 0xFF));
    EXPECT_EQ(frame[12], 0x88);
    EXPECT_EQ(frame[13], 0xA4);
    // The EtherCAT header holds the length of the datagrams in its low 11 bits and the type, 1,
    // from bit 12 up. The length leaves out the 16 header bytes: 46 - 16 = 30.
    EXPECT_EQ(tarn::base::load_u16(frame.data() + 14), 0x1000 | 30);
    EXPECT_EQ(frame[16], 0u);
    EXPECT_EQ(tarn::base::load_u32(frame.data() + 18), 65536u);
    // The length field is at byte 6 of the datagram header, here 16 + 6. Its top bit says that
    // another datagram follows, so it is set on the first one and clear on the last, where byte 38
    // holds the plain length 2.
    EXPECT_EQ(tarn::base::load_u16(frame.data() + 22), 0x8000 | 4);
    EXPECT_EQ(frame[32], 0u);
    EXPECT_EQ(tarn::base::load_u16(frame.data() + 38), 2u);
}

// None of these offsets is an error. When they cannot hold header, data and counter of whole
// datagrams, the load still succeeds, and the headers and counters move to a region of their own.
TEST_F(PiupdateTest, OffsetsThatCannotHoldCompleteFramesSelectTheGeneratedLayout)
{
    struct Case {
        const char* what;
        std::vector<EniCommand> commands;
        bool generated;
    };
    const Case cases[] = {
        {"two whole datagrams", {{kLrw, 4, 16, 16}, {kLrw, 2, 32, 32}}, false},
        {"the second inside the first", {{kLrw, 4, 16, 16}, {kLrw, 2, 26, 32}}, true},
        {"equal offsets", {{kLrd, 4, 16, 16}, {kLwr, 4, 16, 16}}, true},
        {"a first offset below the frame header", {{kLrw, 4, 0, 0}, {kLrw, 2, 32, 32}}, true},
        {"no offsets at all", {{kLrw, 4, {}, {}}, {kLrw, 2, {}, {}}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(h_.load(eni_document({{{{c.commands}}}})), TARN_S_OK);
        const std::uint32_t head = bit("Task.0.Input.Frame.0.Head");
        // Where the frame header stands tells which layout was chosen. The comparison is made in
        // both directions, so the case with usable offsets also proves that the region is not
        // taken without need.
        EXPECT_EQ(head == 8 * TARN_PIUPDATE_REGION_OFFSET, c.generated);
        if (c.generated) {
            // Headers and counters one after another in the region, data at the ENI's offsets
            // (or, without one, right behind its header there).
            EXPECT_EQ(bit("Task.0.Input.Frame.0.Cmd.0.Head"),
                      8 * (TARN_PIUPDATE_REGION_OFFSET + 16));
            const std::uint32_t data0 =
                h_.of_command(SVC_PIUPDATE_GET_COMMAND_INPUT_OFFSET, 0, 0, 0);
            if (c.commands[0].input_offs) {
                EXPECT_EQ(data0, *c.commands[0].input_offs);
            } else {
                EXPECT_EQ(data0, TARN_PIUPDATE_REGION_OFFSET + 26);
            }
            // In the generated layout the size depends on the data lengths alone, as the wire
            // frame is packed: 16 + 12 + 4 + 12 + 2 = 46, whatever the ENI's offsets were.
            EXPECT_EQ(frame_size(0, 0),
                      16u + 12 + c.commands[0].length + 12 + c.commands[1].length);
        }
        ASSERT_EQ(h_.unload(), TARN_S_OK);
    }
}

TEST_F(PiupdateTest, FramesOutsideTheWireOrWithOverlappingDataFailTheConfiguration)
{
    struct Case {
        const char* what;
        std::vector<EniFrame> frames;
        TARN_RESULT result;
        std::uint32_t event;
    };
    // An Ethernet frame without its checksum has at most 1514 bytes, and 16 + 12 + 1486 reaches
    // exactly that. In the case with gaps the two datagrams would fit when packed (1240 bytes),
    // but the image at the ENI's offsets ends at 1000 + 12 + 600 = 1612.
    const Case cases[] = {
        {"the largest datagram", {{{{kLrw, 1486, 16, 16}}}}, TARN_S_OK, 0},
        {"one byte more",
         {{{{kLrw, 1487, 16, 16}}}},
         TARN_E_CONFIG_VERIFICATION,
         TARN_EVT_PIUPDATE_FRAME_SIZE},
        {"gaps that stretch the image past 1514 bytes",
         {{{{kLrw, 600, 16, 16}, {kLrw, 600, 1000, 1000}}}},
         TARN_E_CONFIG_VERIFICATION,
         TARN_EVT_PIUPDATE_BAD_OFFSET},
        {"data inside another command's data",
         {{{{kLrw, 8, 100, 100}, {kLrw, 8, 104, 104}}}},
         TARN_E_CONFIG_VERIFICATION,
         0},
        {"a frame without commands",
         {
             {{}},
         },
         TARN_E_CONFIG_VERIFICATION,
         TARN_EVT_PIUPDATE_NO_COMMANDS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The harness's parse() is used instead of load() because it clears the recorded events
        // first and digs out the reader's own error. The count of one event below therefore
        // belongs to this case alone.
        EXPECT_EQ(h_.parse(eni_document({{c.frames}})), c.result);
        if (c.event != 0) {
            EXPECT_EQ(h_.pi.events_with(c.event).size(), 1u);
        }
        ASSERT_EQ(h_.unload(), TARN_S_OK);
    }
}

TEST_F(PiupdateTest, TheNextFrameMustBeginBehindTheLastWorkingCounterOfThePreviousOne)
{
    // Frame 0 ends at 16 + 12 + 4 = 32; frame 1's header takes 32..47, its first datagram 48.
    for (const auto& [first, generated] : {std::pair{48u, false}, std::pair{46u, true}}) {
        SCOPED_TRACE(first);
        // With 48 the second header begins right behind the first frame's end at 32. With 46 it
        // would begin at 30, on the first frame's working counter in bytes 30 and 31, so the
        // generated layout is chosen.
        EniCyclic cyclic{{{{{kLrw, 4, 16, 16}}}, {{{kLrw, 4, first, first}}}}};
        ASSERT_EQ(h_.load(eni_document({cyclic})), TARN_S_OK);
        EXPECT_EQ(bit("Task.0.Input.Frame.1.Head") == 8 * 32, !generated);
        EXPECT_EQ(h_.variable("Task.0.Input.Frame.1.Head").bit_offset >=
                      8 * TARN_PIUPDATE_REGION_OFFSET,
                  generated);
        ASSERT_EQ(h_.unload(), TARN_S_OK);
    }
}

// ---------------------------------------------------------------------------------------------
// Tasks

TEST_F(PiupdateTest, TheBaseCycleIsTheSameWhateverTheOrderOfTheTasks)
{
    struct Case {
        std::vector<EniCyclic> cyclics;
        std::uint64_t base;
    };
    const EniFrame frame{{{kLrw, 2, 16, 16}}};
    const EniFrame frame2{{{kLrw, 2, 100, 100}}};
    // The expected base is the greatest common divisor of the cycle times and shifts, in
    // nanoseconds. 1000 and 250 us give 250 us; 2000 and 1000 us with a shift of 300 us give 100
    // us. Each pair is also tried in the opposite order.
    const Case cases[] = {
        {{{{frame}, 1000}, {{frame2}, 250}}, 250000},
        {{{{frame}, 250}, {{frame2}, 1000}}, 250000},
        {{{{frame}, 2000}, {{frame2}, 1000, "<CycleShiftTime>300</CycleShiftTime>"}}, 100000},
        {{{{frame}, 1000, "<CycleShiftTime>300</CycleShiftTime>"}, {{frame2}, 2000}}, 100000},
        // A shift equal to the cycle, and a task without cycle time, change nothing.
        {{{{frame}, 1000, "<CycleShiftTime>1000</CycleShiftTime>"}, {{frame2}, 0}}, 1000000},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(h_.load(eni_document(c.cyclics)), TARN_S_OK);
        std::uint64_t base = 0;
        ASSERT_EQ(service_call(h_.master, SVC_PIUPDATE_GET_BASE_CYCLE_TIME, &base), TARN_S_OK);
        EXPECT_EQ(base, c.base);
        ASSERT_EQ(h_.unload(), TARN_S_OK);
    }
}

TEST_F(PiupdateTest, OrderingByPriorityRenumbersNothing)
{
    // The ENI lists task A (priority 5) before task B (priority 1): B comes first in the order of
    // layout, yet both keep their ENI numbers in every service and variable.
    const EniCyclic a{{{{{kLrw, 2, 16, 16}}}}, 2000, "<Priority>5</Priority><TaskId>A</TaskId>"};
    const EniCyclic b{{{{{kLrd, 3, 116, 116}}}}, 1000, "<Priority>1</Priority><TaskId>B</TaskId>"};
    ASSERT_EQ(h_.load(eni_document({a, b})), TARN_S_OK);
    std::uint32_t number = 0;
    ASSERT_EQ(service_call(h_.master, SVC_PIUPDATE_GET_CYCLIC_BY_TASK, "B", &number), TARN_S_OK);
    EXPECT_EQ(number, 1u);
    char text[8] = {};
    std::uint32_t length = 0;
    ASSERT_EQ(service_call(h_.master, SVC_PIUPDATE_GET_TASK_ID, 0u, text, 8u, &length), TARN_S_OK);
    EXPECT_STREQ(text, "A");
    // The two tasks have different data lengths, 2 for A and 3 for B, so an answer that used the
    // order of priority would show up as swapped values.
    EXPECT_EQ(h_.of_command(SVC_PIUPDATE_GET_COMMAND_LENGTH, 0, 0, 0), 2u);
    EXPECT_EQ(h_.of_command(SVC_PIUPDATE_GET_COMMAND_LENGTH, 1, 0, 0), 3u);
    EXPECT_EQ(bit("Task.0.Input.Frame.0.Cmd.0.Data"), 8u * 26);
    EXPECT_EQ(bit("Task.1.Input.Frame.0.Cmd.0.Data"), 8u * 126);
    // The tasks' cycle times as variables, by ENI number.
    const std::uint32_t time_bit = bit("Task.0.CycleTime");
    // image() takes a byte offset while the variable gives bits, hence the division. The value is
    // in nanoseconds: task A's 2000 us read back as 2000000.
    const std::vector<std::uint8_t> time = h_.image(kIn, time_bit / 8, 8);
    EXPECT_EQ(tarn::base::load_u64(time.data()), 2000000u);
    // The look-up by input data answers with the ENI number too.
    ASSERT_EQ(service_call(h_.rt(), SVC_PIUPDATE_FIND_CYCLIC_BY_INPUT_RANGE, 8u * 126, 1u, &number),
              TARN_S_OK);
    EXPECT_EQ(number, 1u);
    // Task ids are compared with regard to case: "B" is found, "b" is not.
    EXPECT_EQ(service_call(h_.master, SVC_PIUPDATE_GET_CYCLIC_BY_TASK, "b", &number),
              TARN_E_CYCLIC_TASK_NOT_FOUND);
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST_F(PiupdateTest, TheCommandsFieldsAreReadAsTheEniWritesThem)
{
    struct Case {
        const char* what;
        std::string extra; // the fields after Cnt
        TARN_RESULT result;
    };
    // eni_document() writes the extra text behind DataLength and the offsets, so the first case
    // has Data follow DataLength.
    const Case cases[] = {
        {"Data after DataLength", "<Data>0102</Data>", TARN_E_CONFIG_VERIFICATION},
        {"a state of another letter", "<State>BOOT</State>", TARN_E_XML_CONTENT},
        {"a MaxErrors that is no number", "<MaxErrors>x</MaxErrors>", TARN_E_DECODE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(h_.parse(eni_document({{{{{{kLrw, 2, 16, 16, c.extra}}}}}})), c.result);
        ASSERT_EQ(h_.unload(), TARN_S_OK);
    }
    // Data before DataLength fails as well, and Adp and Ado in either order make one address.
    const std::string cmd =
        "<Cmd><State>INIT</State><State>PREOP</State><Cmd>7</Cmd>"
        "<Ado>4096</Ado><Adp>5</Adp><Data>01020304</Data><Cnt>1</Cnt>"
        "<InputOffs>16</InputOffs><OutputOffs>16</OutputOffs>"
        "<OwnerPhysAddr>1001</OwnerPhysAddr><OwnerPhysAddr>1002</OwnerPhysAddr>";
    const std::string document = "<EtherCATConfig><Config><Cyclic><Frame>" + cmd +
                                 "</Cmd></Frame></Cyclic><ProcessImage><Inputs><ByteSize>64"
                                 "</ByteSize></Inputs><Outputs><ByteSize>64</ByteSize></Outputs>"
                                 "</ProcessImage></Config></EtherCATConfig>";
    ASSERT_EQ(h_.load(document), TARN_S_OK);
    // Adp fills the low 16 bits of the address and Ado the high 16, although the document gives
    // Ado first.
    EXPECT_EQ(h_.of_command(SVC_PIUPDATE_GET_COMMAND_ADDRESS, 0, 0, 0), 5u | 4096u << 16);
    // There is no DataLength in this command; the length comes from Data, whose 8 hex digits are 4
    // bytes.
    EXPECT_EQ(h_.of_command(SVC_PIUPDATE_GET_COMMAND_LENGTH, 0, 0, 0), 4u);
    std::uint8_t states = 0;
    ASSERT_EQ(service_call(h_.master, SVC_PIUPDATE_GET_COMMAND_ACCESS, 0u, 0u, 0u, &states),
              TARN_S_OK);
    EXPECT_EQ(states, TARN_CYCLIC_STATE_INIT | TARN_CYCLIC_STATE_PREOP);
    std::uint16_t owners[4] = {};
    // The count goes in as the room in the array and comes back as the number of owners.
    std::uint32_t count = 4;
    ASSERT_EQ(service_call(h_.master, SVC_PIUPDATE_GET_COMMAND_OWNERS, 0u, 0u, 0u, owners, &count),
              TARN_S_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(owners[1], 1002u);
    ASSERT_EQ(h_.unload(), TARN_S_OK);
    // DataLength agrees with the 2 bytes of Data here, and the command is refused all the same:
    // giving both is the error, not a difference between them.
    const std::string twice = "<EtherCATConfig><Config><Cyclic><Frame><Cmd><Cmd>7</Cmd>"
                              "<Data>0102</Data><DataLength>2</DataLength></Cmd></Frame></Cyclic>"
                              "</Config></EtherCATConfig>";
    EXPECT_EQ(h_.parse(twice), TARN_E_CONFIG_VERIFICATION);
}

// The heap of the master once the other modules' tables have grown: a load and its release.
std::uint64_t settled(PiupdateHarness& h, const std::string& document)
{
    EXPECT_EQ(h.load(document), TARN_S_OK);
    EXPECT_EQ(h.unload(), TARN_S_OK);
    return env_bytes_in_use(h.master);
}

TEST_F(PiupdateTest, AnEniWhoseTaskHasNoFrameLoadsNothingOfIt)
{
    // The baseline is taken after one load and release of the same document, so growth that stays
    // in the master is already counted and the later comparison shows only what the second round
    // left behind.
    const std::uint64_t before = settled(h_, eni_document({{{}, 1000}}));
    ASSERT_EQ(h_.load(eni_document({{{}, 1000}})), TARN_S_OK);
    EXPECT_EQ(h_.variable("Task.Count").bit_size, 32u);
    // The task is still counted in Task.Count, but no frame variables are made for it.
    EXPECT_EQ(h_.variable("Task.0.Input.Frame.0.Head").bit_size, 0xFFFFFFFFu);
    ASSERT_EQ(h_.unload(), TARN_S_OK);
    EXPECT_EQ(env_bytes_in_use(h_.master), before);
    // Another task with frames makes the frameless one an error.
    EXPECT_EQ(h_.parse(eni_document({{{}, 1000}, {{{{{kLrw, 2, 16, 16}}}}}})),
              TARN_E_CONFIG_VERIFICATION);
    EXPECT_EQ(h_.pi.events_with(TARN_EVT_PIUPDATE_NO_FRAMES).size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// SeparateIOUpdate

TEST_F(PiupdateTest, SeparateIoSplitsAMixedFrameAndEachFrameKeepsItsOwnComment)
{
    EniCyclic cyclic{{{{{kLwr, 2, 16, 16}, {kLrd, 2, 30, 30}, {kLwr, 1, 44, 44}}, "mixed"},
                      {{{kLrw, 2, 100, 100}}}}};
    const std::string document =
        eni_document({cyclic}, 2048, 2048, "<SeparateIOUpdate>true</SeparateIOUpdate>");
    const std::uint64_t before = settled(h_, document);
    ASSERT_EQ(h_.load(document), TARN_S_OK);
    std::uint8_t separate = 0;
    service_call(h_.master, SVC_PIUPDATE_GET_SEPARATE_IO, &separate);
    EXPECT_EQ(separate, 1u);
    // Frame 0 keeps the LRD, the new frame 1 takes both LWR, the LRW frame becomes frame 2.
    std::uint32_t frames = 0;
    service_call(h_.master, SVC_PIUPDATE_GET_FRAME_COUNT, 0u, &frames);
    EXPECT_EQ(frames, 3u);
    EXPECT_EQ(h_.of_frame(SVC_PIUPDATE_GET_COMMAND_COUNT, 0, 0), 1u);
    EXPECT_EQ(h_.of_frame(SVC_PIUPDATE_GET_COMMAND_COUNT, 0, 1), 2u);
    // The third command of the ENI's frame is now the second of the split-off one, so the two LWR
    // keep their order.
    EXPECT_EQ(h_.of_command(SVC_PIUPDATE_GET_COMMAND_LENGTH, 0, 1, 1), 1u);
    for (std::uint32_t f = 0; f < 2; ++f) {
        char text[16] = {};
        std::uint32_t length = 0;
        ASSERT_EQ(
            service_call(h_.master, SVC_PIUPDATE_GET_FRAME_COMMENT, 0u, f, text, 16u, &length),
            TARN_S_OK);
        EXPECT_STREQ(text, "mixed");
    }
    // The split output frame's header stands in the region; its commands stay where the ENI
    // put them, inside the image of the frame it came from.
    EXPECT_EQ(bit("Task.0.Output.Frame.1.Head"), 8 * TARN_PIUPDATE_REGION_OFFSET);
    EXPECT_EQ(h_.of_command(SVC_PIUPDATE_GET_COMMAND_OUTPUT_OFFSET, 0, 1, 1), 54u);
    // Frame 0 keeps the size of the whole mixed frame, 57 bytes, although only the LRD is left in
    // it: the image still spans from the header to the end of the last LWR.
    EXPECT_EQ(frame_size(0, 0), 44u + 12 + 1 - 16 + 16);
    // Each frame gave back its own Comment: nothing freed twice, nothing left.
    ASSERT_EQ(h_.unload(), TARN_S_OK);
    EXPECT_EQ(env_bytes_in_use(h_.master), before);
    EXPECT_EQ(h_.nodes.live(), 0u);

    // "scheduler.autoseparateio" is the default that the ENI's own word overrides.
    h_.pi.ini["scheduler.autoseparateio"] = "1";
    // The master is opened again after the setting is entered and before the next load. The
    // document that follows has no SeparateIOUpdate, so only the setting can have caused the
    // split.
    ASSERT_EQ(h_.pi.open(h_.master), TARN_S_OK);
    ASSERT_EQ(h_.load(eni_document({cyclic})), TARN_S_OK);
    service_call(h_.master, SVC_PIUPDATE_GET_SEPARATE_IO, &separate);
    EXPECT_EQ(separate, 1u);
    ASSERT_EQ(h_.unload(), TARN_S_OK);
    ASSERT_EQ(
        h_.load(eni_document({cyclic}, 2048, 2048, "<SeparateIOUpdate>false</SeparateIOUpdate>")),
        TARN_S_OK);
    service_call(h_.master, SVC_PIUPDATE_GET_SEPARATE_IO, &separate);
    EXPECT_EQ(separate, 0u);
    frames = 0;
    service_call(h_.master, SVC_PIUPDATE_GET_FRAME_COUNT, 0u, &frames);
    EXPECT_EQ(frames, 2u);
}

// ---------------------------------------------------------------------------------------------
// The images and their release

TEST_F(PiupdateTest, TheImageServicesChangeTheDatagramAndReleaseGivesEverythingBack)
{
    const std::string document = eni_document({{{{{{kLrw, 4, 16, 16}, {kLrw, 2, 32, 32}}}}}});
    const std::uint64_t before = settled(h_, document);
    ASSERT_EQ(h_.load(document), TARN_S_OK);
    TARN_ENV* rt = h_.rt();
    ASSERT_EQ(service_call(rt, SVC_PIUPDATE_SET_COMMAND_WKC, 0u, 0u, 1u, std::uint16_t{0x1234}),
              TARN_S_OK);
    std::vector<std::uint8_t> image = h_.image(kOut, 0, 46);
    // The second datagram's working counter is at 32 + 10 + 2 = 44, the last two bytes of the
    // 46-byte frame.
    EXPECT_EQ(tarn::base::load_u16(image.data() + 44), 0x1234u);
    // A received frame goes into the inputs whole.
    std::vector<std::uint8_t> received(46);
    // Each byte gets a different value, so a frame written at the wrong place or only in part does
    // not compare equal.
    for (std::size_t i = 0; i < received.size(); ++i) {
        received[i] = static_cast<std::uint8_t>(i);
    }
    // No length is passed, so the buffer must hold the whole frame, here 46 bytes as frame_size()
    // gives it.
    ASSERT_EQ(service_call(rt, SVC_PIUPDATE_WRITE_FRAME_IMAGE, 0u, 0u, received.data()), TARN_S_OK);
    EXPECT_EQ(h_.image(kIn, 0, 46), received);
    EXPECT_EQ(service_call(rt, SVC_PIUPDATE_WRITE_FRAME_IMAGE, 0u, 1u, received.data()),
              TARN_E_INVALID_ARGUMENTS);
    // No scheduler object is made here: the prepare callback has nothing to go to.
    EXPECT_EQ(service_call(h_.master, SVC_PIUPDATE_SET_COMMAND_PREPARE, 0u, 0u, 0u,
                           static_cast<TARN_COMMAND_CALLBACK>(nullptr),
                           static_cast<void*>(nullptr)),
              TARN_E_INVALID_ARGUMENTS);
    ASSERT_EQ(h_.unload(), TARN_S_OK);
    EXPECT_EQ(env_bytes_in_use(h_.master), before);
    EXPECT_EQ(h_.variable("Task.0.Input.Frame.0.Head").bit_size, 0xFFFFFFFFu);
    // The start value differs from the expected zero, so the check fails if the service writes
    // nothing.
    std::uint32_t count = 7;
    ASSERT_EQ(service_call(h_.master, SVC_PIUPDATE_GET_CYCLIC_COUNT, &count), TARN_S_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(PiupdateTest, TheModulesEventsHaveTheirTexts)
{
    struct Case {
        TARN_EVENT event;
        const char* text;
    };
    // The order of the parameters is part of what is checked: the frame-size event gives cyclic
    // then frame, the split event frame then cyclic. The third text leaves out the first
    // parameter, and the last event has no text and gives an empty string.
    const Case cases[] = {
        {{TARN_EVT_PIUPDATE_FRAME_SIZE, 1, 2, 1520},
         "Invalid cyclic frame size: cyclic 1 frame 2 calculated frame size 1520"},
        {{TARN_EVT_PIUPDATE_SPLIT, 3, 1, 0x8001},
         "PI update: failed to split frame 3 for cyclic 1, error code 0x8001"},
        {{0x10160007, 0x80000003, 16, 32},
         "PIUpdate environment: Invalid variable size, actual = 16, expected = 32"},
        {{TARN_EVT_PIUPDATE_TASK_COUNT, 1, 0, 0}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(h_.pi.text_of(c.event), c.text);
    }
}

} // namespace
