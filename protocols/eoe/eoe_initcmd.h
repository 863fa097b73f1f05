// The EoE init commands of the ENI (sub-module 0x1003F of the EoE module): every InitCmd under
// "EtherCATConfig/Config/Slave/Mailbox/EoE/InitCmds/InitCmd" is a Set IP Parameter request whose
// body is the command's Data (58 bytes: which parameters follow, MAC address, IP address, subnet
// mask, default gateway, DNS server, DNS name), answered by the slave with its result.
//
// Reading runs in the master environment inside the configuration's parse; building and judging
// run on the WORK executor when the command's turn comes in its transition.
#pragma once

#include "core/env/env.h"

// Records the sub-module's table; the EoE module's entry calls it.
TARN_RESULT eoe_initcmd_record(TARN_ENV* env);
