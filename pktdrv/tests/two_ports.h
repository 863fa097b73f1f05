// Both master ports of one simulated segment: a line of five slaves whose last free port is the
// secondary port, closed into a ring, or broken by the fault script between two neighbours. The
// same cases run in-process ("sim:<file>" and "sim:<file>#1") and over two veth pairs (tarn-sim
// with --secondary), through the driver table as the master uses it.
#pragma once

#include "pktdrv/tests/driver_loader.h"
#include "pktdrv/tests/inbox.h"

#include <string>
#include <vector>

namespace tarn::pktdrv::test {

// Slaves of the segment the cases run on.
inline constexpr int kTwoPortSlaves = 5;

struct TwoPortCase {
    const char* name;
    int break_after; // -1: a closed ring; else the link between slave i and slave i + 1 is broken
};

// The ring and a break at each of the four links between neighbours.
std::vector<TwoPortCase> two_port_cases();

// The devices of the segment (SegmentFolder's names) and the fault script of a case.
std::vector<std::string> two_port_devices();
std::string two_port_faults(const TwoPortCase& test);

// Sends frames of BRD datagrams on both adapters and checks that every one comes back exactly once:
// round the ring on the other adapter, or through a break on the adapter it left, with the working
// counter of the slaves it passed through port 0. The adapters must answer in fresh buffers (the
// send scheduler switched off or absent).
void expect_two_port_exchange(const LoadedDriver& driver, const TwoPortCase& test,
                              const TARN_PKTDRV_ADAPTER_HANDLE (&adapters)[2], Inbox (&inboxes)[2]);

} // namespace tarn::pktdrv::test
