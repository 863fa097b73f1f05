// hello_master's in-process resource manager, built only inside the source tree (it needs the
// stand-in resource manager's server, which is not installed).
#pragma once

#include <string>

// Starts the stand-in resource manager on a free port, writes a copy of the INI file at source
// whose "ResourceManager.Location" names that port into a temporary folder of its own, calls run
// with the copy's path, prints what the resource manager saw and removes the folder again.
// Returns run's status, or 1 with the reason on standard error.
int run_with_in_process_resmgr(const std::string& source, int (*run)(const std::string& ini_path));
