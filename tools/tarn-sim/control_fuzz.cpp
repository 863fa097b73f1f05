// Bytes written into tarn-sim's control pipe by anyone who may open it: cut into lines and
// parsed, in pieces of any size.
#include "tools/tarn-sim/control.h"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    tarn::simtool::ControlLines lines;
    std::size_t at = 0;
    while (at < size) {
        const std::size_t piece = std::min<std::size_t>(size - at, 1 + data[at] % 64);
        lines.feed(data + at, piece);
        at += piece;
        std::string line;
        bool too_long = false;
        while (lines.next(line, too_long)) {
            if (line.size() > tarn::simtool::ControlLines::kMaxLine) {
                std::abort();
            }
            tarn::simtool::ControlCommand command;
            bool empty = false;
            std::string error;
            // Plugging names a slave, a cable two; the statistics name none.
            using Kind = tarn::simtool::ControlCommand::Kind;
            if (tarn::simtool::parse_control_line(line, command, empty, error) && !empty &&
                (command.slave.empty() != (command.kind == Kind::Statistics) ||
                 command.peer.empty() != (command.kind != Kind::Break && command.kind != Kind::Heal))) {
                std::abort();
            }
        }
    }
    return 0;
}
