// The control pipe's commands: what each line parses to or why it is refused, what each command
// does to a segment of the example file, and the pipe read in pieces.
#include "base/byteorder.h"
#include "sim/control/control.h"
#include "sim/description/description.h"
#include "sim/segment/segment.h"

#include <array>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tarn::sim::ControlCommand;
using Kind = ControlCommand::Kind;

// One row of the parse table: the text and what must come of it. A refused row is judged by its
// error text alone, so its kind, names, state and code are only there to fill the fields.
struct Line {
    const char* text;
    bool parses;
    Kind kind;
    const char* slave;
    const char* peer;
    std::uint8_t state;
    std::uint16_t code;
    const char* error; // a part of the refusal's text
};

// The rows sit on both sides of the limits: 0xffff is the largest code that passes and 0x10000 the
// first that fails, and 27 shows that a code may be decimal. Trailing text such as "12ab" or "3x"
// must be refused rather than read as 12 or 3.
const Line kLines[] = {
    {"unplug do", true, Kind::Unplug, "do", "", 0, 0, ""},
    {"  plug\tdo  ", true, Kind::Plug, "do", "", 0, 0, ""},
    {"break di ai", true, Kind::Break, "di", "ai", 0, 0, ""},
    {"heal di ai", true, Kind::Heal, "di", "ai", 0, 0, ""},
    {"drop drive safeop 0x001B", true, Kind::Drop, "drive", "", 4, 0x001B, ""},
    {"drop drive preop 27", true, Kind::Drop, "drive", "", 2, 27, ""},
    {"drop drive init 0xffff", true, Kind::Drop, "drive", "", 1, 0xFFFF, ""},
    {"statistics", true, Kind::Statistics, "", "", 0, 0, ""},
    {"unplug", false, Kind::Plug, "", "", 0, 0, "takes one slave name"},
    {"break di", false, Kind::Plug, "", "", 0, 0, "takes two slave names"},
    {"drop drive safeop", false, Kind::Plug, "", "", 0, 0, "drop takes a slave name"},
    {"drop drive op 0x1B", false, Kind::Plug, "", "", 0, 0, "\"op\" is no state"},
    {"drop drive safeop 0x10000", false, Kind::Plug, "", "", 0, 0, "is no AL status code"},
    {"drop drive safeop 12ab", false, Kind::Plug, "", "", 0, 0, "is no AL status code"},
    {"statistics now", false, Kind::Plug, "", "", 0, 0, "takes no argument"},
    {"lose", false, Kind::Plug, "", "", 0, 0, "lose takes the number of frames"},
    {"lose 0", false, Kind::Plug, "", "", 0, 0, "lose takes the number of frames"},
    {"lose 3x", false, Kind::Plug, "", "", 0, 0, "lose takes the number of frames"},
    {"lose 100001", false, Kind::Plug, "", "", 0, 0, "lose takes the number of frames"},
    {"lose 3 4", false, Kind::Plug, "", "", 0, 0, "lose takes the number of frames"},
    {"reboot do", false, Kind::Plug, "", "", 0, 0, "unknown command \"reboot\""},
};

// Here `empty` starts true, so the parser itself has to clear it for a line with words in it,
// including a line it refuses.
TEST(SimControl, EachLineParsesToItsCommandOrSaysWhyNot)
{
    for (const Line& c : kLines) {
        SCOPED_TRACE(c.text);
        ControlCommand command;
        bool empty = true;
        std::string error;
        ASSERT_EQ(tarn::sim::parse_control_line(c.text, command, empty, error), c.parses) << error;
        EXPECT_FALSE(empty);
        if (!c.parses) {
            // Only a part of the message is searched for, so the words around it may change
            // without touching the table.
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(command.kind, c.kind);
        EXPECT_EQ(command.slave, c.slave);
        EXPECT_EQ(command.peer, c.peer);
        EXPECT_EQ(command.state, c.state);
        EXPECT_EQ(command.code, c.code);
    }
    {
        // The table has no column for the count, so the largest count that passes is tried here;
        // the table holds 100001, the first one refused.
        ControlCommand command;
        bool empty = true;
        std::string error;
        ASSERT_TRUE(tarn::sim::parse_control_line("lose 100000", command, empty, error)) << error;
        EXPECT_EQ(command.kind, Kind::Lose);
        EXPECT_EQ(command.count, 100000u);
    }
    // The reverse of the table's check: `empty` starts false and must be set, while the parser
    // still returns true.
    for (const char* nothing : {"", "   ", "# a comment"}) {
        ControlCommand command;
        bool empty = false;
        std::string error;
        EXPECT_TRUE(tarn::sim::parse_control_line(nothing, command, empty, error));
        EXPECT_TRUE(empty) << nothing;
    }
}

// Builds the segment of the example file anew for each test, so that a slave unplugged or dropped
// in one test does not carry over to another. The tests rely on that file having slaves named "do"
// and "drive".
class SimControlOnASegment : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(tarn::sim::load_segment_description(
            std::string(TARN_EXAMPLES_DIR) + "/segments/basic.xml", description_, error))
            << error;
        segment_ = tarn::sim::Segment::create(description_, error);
        ASSERT_NE(segment_, nullptr) << error;
    }
    // Runs a command as the pipe would bring it, from text through the parser to the segment. The
    // line is expected to parse, so a false result with no failure recorded here is a refusal by
    // apply_control.
    bool apply(const char* line, std::string& done, std::string& error)
    {
        ControlCommand command;
        bool empty = false;
        EXPECT_TRUE(tarn::sim::parse_control_line(line, command, empty, error)) << error;
        return tarn::sim::apply_control(command, description_, *segment_, done, error);
    }
    std::size_t index_of(const std::string& name) const
    {
        for (std::size_t i = 0; i < description_.slaves.size(); ++i) {
            if (description_.slaves[i].name == name) {
                return i;
            }
        }
        // ASSERT and FAIL cannot be used in a function that returns a value, so the failure is
        // recorded and 0 lets the test run on.
        ADD_FAILURE() << "no slave " << name;
        return 0;
    }
    std::uint16_t peek16(std::size_t slave, std::uint16_t address) const
    {
        std::array<std::uint8_t, 2> bytes{};
        EXPECT_TRUE(segment_->peek(slave, address, bytes));
        return tarn::base::load_u16(bytes.data());
    }

    // Declared before the segment and so destroyed after it; apply_control needs both, as the
    // description gives the names.
    tarn::sim::SegmentDescription description_;
    std::unique_ptr<tarn::sim::Segment> segment_;
};

// The commands run one after another on the same segment, so each undoes what would disturb the
// next: "do" is plugged in again before the drop, and the broken cable is healed at the end.
TEST_F(SimControlOnASegment, CommandsActOnTheNamedSlavesAndSayWhatTheyDid)
{
    std::string done;
    std::string error;
    ASSERT_TRUE(apply("unplug do", done, error)) << error;
    EXPECT_EQ(done, "do unplugged");
    EXPECT_FALSE(segment_->plugged(index_of("do")));
    ASSERT_TRUE(apply("plug do", done, error)) << error;
    EXPECT_EQ(done, "do plugged in");
    EXPECT_TRUE(segment_->plugged(index_of("do")));

    ASSERT_TRUE(apply("lose 2", done, error)) << error;
    EXPECT_EQ(done, "the next 2 frames are lost");

    ASSERT_TRUE(apply("drop drive safeop 0x001B", done, error)) << error;
    EXPECT_EQ(done, "drive dropped to SAFE-OP with AL status code 0x001B");
    const std::size_t drive = index_of("drive");
    // The drop is checked in the slave's registers as well as in the message: the error bit is set
    // in one, and the other holds the very code that the command gave.
    EXPECT_NE(peek16(drive, 0x0130) & 0x10, 0) << "the error indication";
    EXPECT_EQ(peek16(drive, 0x0134), 0x001B);

    // Neighbours by the example's order: the first two slaves share a cable.
    const std::string first = description_.slaves[0].name;
    const std::string second = description_.slaves[1].name;
    const std::string cable = "break " + first + " " + second;
    ASSERT_TRUE(apply(cable.c_str(), done, error)) << error;
    EXPECT_EQ(done, "link " + first + "-" + second + " broken");
    const std::string heal = "heal " + first + " " + second;
    ASSERT_TRUE(apply(heal.c_str(), done, error)) << error;
    EXPECT_EQ(done, "link " + first + "-" + second + " restored");
}

// These lines all parse; it is apply_control that must refuse them, with nothing but the reason in
// `error`.
TEST_F(SimControlOnASegment, ANameThatIsNoSlaveOrNoCableIsRefused)
{
    struct Case {
        const char* line;
        const char* error;
    };
    const std::string first = description_.slaves[0].name;
    const std::string last = description_.slaves.back().name;
    // This needs an example whose first and last slaves share no cable. The string is named
    // because the table keeps only its c_str() pointer, which must stay valid through the loop.
    const std::string no_cable = "break " + first + " " + last;
    const Case cases[] = {
        {"unplug nosuch", "no slave \"nosuch\""},
        {"drop nosuch init 1", "no slave \"nosuch\""},
        {no_cable.c_str(), "no cable between"},
        {"statistics", "tarn-sim's own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string done;
        std::string error;
        EXPECT_FALSE(apply(c.line, done, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

// The pipe is made when missing and removed with its reader; lines come whole whatever pieces
// the writers send, and an existing file that is no pipe is refused.
TEST(SimControlPipe, IsMadeReadInPiecesAndRemoved)
{
    // The process id keeps test runs that go on at the same time from sharing one pipe.
    const std::string path =
        ::testing::TempDir() + "tarn_sim_control_" + std::to_string(::getpid());
    {
        // The pipe lives in a block of its own, so its destructor has run before the path is
        // looked up again below.
        tarn::sim::ControlPipe pipe;
        std::string error;
        ASSERT_TRUE(pipe.open(path, error)) << error;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // Opening a named pipe for writing without blocking fails while nobody has it open for
        // reading, so a valid descriptor also shows that the reader's end is open.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::write(writer, "unplug d", 8), 8);
        pipe.read_available();
        std::string line;
        bool too_long = false;
        EXPECT_FALSE(pipe.lines().next(line, too_long)) << "half a line";
        // These ten bytes end the first line and bring a whole second one. The writer closes
        // before they are read; they stay in the pipe because the reader still holds it open.
        ASSERT_EQ(::write(writer, "o\nplug do\n", 10), 10);
        ::close(writer);
        pipe.read_available();
        ASSERT_TRUE(pipe.lines().next(line, too_long));
        EXPECT_EQ(line, "unplug do");
        ASSERT_TRUE(pipe.lines().next(line, too_long));
        EXPECT_EQ(line, "plug do");
        EXPECT_FALSE(pipe.lines().next(line, too_long));
    }
    struct stat gone {};
    EXPECT_NE(::stat(path.c_str(), &gone), 0) << "the pipe it made is removed";

    // A plain file in the place of the pipe: open() must refuse it and say why.
    const std::string file = path + ".txt";
    std::FILE* plain = std::fopen(file.c_str(), "w");
    ASSERT_NE(plain, nullptr);
    std::fclose(plain);
    tarn::sim::ControlPipe pipe;
    std::string error;
    EXPECT_FALSE(pipe.open(file, error));
    EXPECT_NE(error.find("is no named pipe"), std::string::npos) << error;
    std::remove(file.c_str());
}

} // namespace
