// Bytes written into a simulated segment's control pipe by anyone who may open it: cut into lines
// and parsed, in pieces of any size.
#include "sim/control/control.h"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    tarn::sim::ControlLines lines;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t piece = std::min<std::size_t>(size - at, 1 + data[at] % 64);
        lines.feed(data + at, piece);
        at += piece;
        std::string line;
        bool too_long = false;
        while (lines.next(line, too_long)) {
            if (line.size() > tarn::sim::ControlLines::kMaxLine) {
                std::abort();
            }
            tarn::sim::ControlCommand command;
            bool empty = false;
            std::string error;
            // Plugging names a slave, a cable two; the statistics name none; a drop names one
            // of the three states.
            using Kind = tarn::sim::ControlCommand::Kind;
            if (tarn::sim::parse_control_line(line, command, empty, error) && !empty &&
                (command.slave.empty() != (command.kind == Kind::Statistics) ||
                 command.peer.empty() !=
                     (command.kind != Kind::Break && command.kind != Kind::Heal) ||
                 (command.kind == Kind::Drop && command.state != 1 && command.state != 2 &&
                  command.state != 4))) {
                std::abort();
            }
        }
    }
    return 0;
}
