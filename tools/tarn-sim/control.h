// The control of a running tarn-sim: text lines written into its control pipe (--control), one
// command a line:
//
//   unplug <slave>   pull the cable into port 0 of the slave: it and the slaves behind it leave
//   plug <slave>     plug it in again: the group joins as at power-up
//   break <a> <b>    break the cable between the neighbouring slaves a and b: a ring splits in
//                    two lines, each returning its frames to the port they came in at
//   heal <a> <b>     restore that cable
//   statistics       print the frame counts and the longest gap between process-data frames,
//                    and begin that measure anew
//
// Words are separated by blanks; empty lines and lines starting with '#' are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::simtool {

struct ControlCommand {
    enum class Kind : std::uint8_t { Plug, Unplug, Break, Heal, Statistics };
    Kind kind = Kind::Plug;
    std::string slave; // Plug, Unplug, Break and Heal
    std::string peer;  // Break and Heal
};

// Parses one line (without its newline). Returns false with a message for a line that is no
// command; an empty line or a comment gives true with `empty` set.
bool parse_control_line(std::string_view line, ControlCommand& command, bool& empty,
                        std::string& error);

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

} // namespace tarn::simtool
