// The control of a running simulated segment: text lines written into a named pipe, one command a
// line. tarn-sim reads them from its --control pipe, the packet driver's sim: back end from the
// pipe that TARN_PKTDRV_SIM_CONTROL names:
//
//   unplug <slave>   pull the cable into port 0 of the slave: it and the slaves behind it leave
//   plug <slave>     plug it in again: the group joins as at power-up
//   break <a> <b>    break the cable between the neighbouring slaves a and b: a ring splits in
//                    two lines, each returning its frames to the port they came in at
//   heal <a> <b>     restore that cable
//   drop <slave> <state> <code>
//                    the slave's application drops to the state (init, preop or safeop) with the
//                    error indication and the AL status code (decimal or 0x hex), as a device
//                    does whose process data or power fails
//   statistics       (tarn-sim) print the frame counts and the longest gap between process-data
//                    frames, and begin that measure anew
//
// Words are separated by blanks; empty lines and lines starting with '#' are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::sim {

class Segment;
struct SegmentDescription;

struct ControlCommand {
    enum class Kind : std::uint8_t { Plug, Unplug, Break, Heal, Drop, Lose, Statistics };
    Kind kind = Kind::Plug;
    std::string slave;       // Plug, Unplug, Break, Heal and Drop
    std::string peer;        // Break and Heal
    std::uint8_t state = 0;  // Drop: 1 INIT, 2 PRE-OP, 4 SAFE-OP
    std::uint16_t code = 0;  // Drop: the AL status code
    std::uint32_t count = 0; // Lose: the frames to lose
};

// Parses one line (without its newline). Returns false with a message for a line that is no
// command; an empty line or a comment gives true with `empty` set.
bool parse_control_line(std::string_view line, ControlCommand& command, bool& empty,
                        std::string& error);

// Carries out a command of the segment itself (all but Statistics) on the segment that the
// description made, its slaves named as there. True with what happened in `done` ("do
// unplugged", say); false with the reason in `error`.
bool apply_control(const ControlCommand& command, const SegmentDescription& description,
                   Segment& segment, std::string& done, std::string& error);

// Cuts the bytes read from the pipe into lines. A line longer than kMaxLine is dropped whole and
// reported once its end arrives.
class ControlLines {
public:
    static constexpr std::size_t kMaxLine = 256;
    // Appends bytes; the complete lines among them are taken with next().
    void feed(const std::uint8_t* bytes, std::size_t length);
    // The next complete line; false when there is none. `too_long` tells a dropped line.
    bool next(std::string& line, bool& too_long);

private:
    std::string partial_;
    bool overflow_ = false;
    std::vector<std::pair<std::string, bool>> ready_;
    std::size_t taken_ = 0;
};

// The named pipe itself: made with mode 0600 when it does not exist (and then removed again when
// the object goes), an existing named pipe used as it is. Opened for reading and writing without
// blocking, so that a writer that closes its end never leaves the reader at end of file.
class ControlPipe {
public:
    ControlPipe() = default;
    ControlPipe(const ControlPipe&) = delete;
    ControlPipe& operator=(const ControlPipe&) = delete;
    ~ControlPipe();

    bool open(const std::string& path, std::string& error);
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Reads what has arrived; the complete lines are then taken from lines().
    void read_available();
    ControlLines& lines() { return lines_; }

private:
    std::string path_;
    int fd_ = -1;
    bool made_ = false;
    ControlLines lines_;
};

} // namespace tarn::sim
