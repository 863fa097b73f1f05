// The CoE init commands of the ENI (sub-module 0x1002C of the CoE module): the CoE part of each
// mailbox init command under "EtherCATConfig/Config/Slave/Mailbox/CoE/InitCmds/InitCmd", read
// beside the generic part that the mailbox init commands keep (mailbox/initcmds), and the two
// functions with which their executor turns the command into an SDO download or upload and judges
// the answer.
//
// Reading runs in the master environment inside the configuration's parse (under the master
// lock); building and judging run on the WORK executor when the command's turn comes in its
// transition. The parts come from a pool of the master and go back to it when the configuration
// is unloaded.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_COE_INITCMDS = 0x1002C;

// Ccs of a CoE init command.
inline constexpr std::uint8_t TARN_COE_INITCMD_NONE = 0;     // no Ccs: an upload, not compared
inline constexpr std::uint8_t TARN_COE_INITCMD_DOWNLOAD = 1; // the Data are written
inline constexpr std::uint8_t TARN_COE_INITCMD_UPLOAD = 2;   // the answer must equal the Data

// The CoE part of one init command, zeroed when taken.
struct TARN_COE_INITCMD {
    std::uint16_t index;
    std::uint8_t subindex;
    std::uint8_t ccs;
    std::uint8_t reserved;
    std::uint8_t complete_access; // the command is sent with complete access
};

// Records the sub-module's table; the CoE module's entry calls it.
TARN_RESULT coe_initcmd_record(TARN_ENV* env);
