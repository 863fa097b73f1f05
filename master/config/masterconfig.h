// The master configuration module (module 5): the library's connection to the resource manager,
// through which the masters on one computer coordinate.
//
// The module connects when the library starts (a library whose resource manager cannot be reached
// does not start: the module list returns the connection's error), registers every new master
// under a channel of its own with the master's instance name as the channel's "MASTER_CONFIG"
// item, refuses a master whose name another channel already carries (0x803F, before any channel
// is opened for it), publishes "MasterLibraryName" of the master's INI section (or "tarncore.dll")
// as the channel's "MASTER_LIBRARY" item once the section was read, and closes the channel when
// the master environment is destroyed. Opening a channel also claims "PerformanceMeasure" for it
// unless "DisablePerformanceMeasure" is set; the claim is the channel's own, so closing one
// master's channel releases only what that channel holds. The library settings' flag
// "performance measurement started" (TarnGetINIParamsEx) says whether one of the masters'
// channels holds the claim: set when a channel's claim succeeds, cleared when that channel
// closes.
//
// All requests go through the one library-wide connection, one request and one answer at a
// time: the module serialises them with a lock of its own, so claims and releases of different
// masters' executor threads may come at any time. Each request waits at most 1 s for its answer,
// and the registration of a master as a whole (the list of channels, the name of every listed
// channel, the open with its claim, the announcement) at most
// TARN_MASTERCONFIG_REGISTRATION_LIMIT_NS: a resource manager that answers each request just
// inside its second cannot hold a master's creation, and the lock, for over a minute. A
// registration that runs out of time fails with 0x8018 and is reported on standard error with
// the request that got no answer in time and the slowest one.
#pragma once

#include "core/env/env.h"
#include "master/config/masterconfig_services.h"

#include <cstdint>

// How long the registration of a master may take as a whole.
inline constexpr std::uint64_t TARN_MASTERCONFIG_REGISTRATION_LIMIT_NS = 5000000000u;

// The channel items the module publishes and reads.
inline constexpr char TARN_MASTERCONFIG_ITEM_CONFIG[] = "MASTER_CONFIG";
inline constexpr char TARN_MASTERCONFIG_ITEM_LIBRARY[] = "MASTER_LIBRARY";
// INI key of the master's own section (string, 260 bytes, default empty) and what is published
// while it is empty.
inline constexpr char TARN_MASTERCONFIG_LIBRARY_KEY[] = "MasterLibraryName";
inline constexpr char TARN_MASTERCONFIG_DEFAULT_LIBRARY[] = "tarncore.dll";

// Module entry of module 5 (root environment): connects to the resource manager and records the
// module's hooks and services. The connection's error when it cannot be reached.
TARN_RESULT masterconfig_module_entry(TARN_ENV* env, void* module_context);

// Module entry of module 0x58: a 32-bit context word of value 0 in every master environment, made
// when the master environment is created and freed when it is destroyed. It declares no service.
TARN_RESULT master_context_word_module_entry(TARN_ENV* env, void* module_context);
