// The head of a test master's INI file: the library's section with the resource manager the test
// runs. Test masters leave their RT thread on any CPU: by default every master puts it on CPU 1,
// and the masters of tests that run side by side (slower ones under a sanitizer) would then take
// turns on that one CPU at real-time priority and starve each other's cycles. For the same reason
// the packet driver's threads (the simulated segment's among them, by default on CPU 0) go on any
// CPU too.
#pragma once

#include <string>

inline std::string test_master_ini_head(const std::string& resource_manager)
{
    return "[QORMaster]\nResourceManager.Location=" + resource_manager + "\nthreads.0.affinity=0\n"
           "tarnnetdrv.drvconfigstr=DrvTxAffinity=0,DrvRxAffinity=0\n";
}
