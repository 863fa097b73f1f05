// Services of the hot-plug groups module (module 0x29): runs of configured slaves that may be
// missing from the bus, or plugged in elsewhere, as a whole. The module reads the groups from the
// ENI and marks every member in the slave table (SVC_SLAVE_SET_HOTPLUG_FLAG), so that the bus scan
// treats the members as optional.
//
// In every full scan the module looks for each group among the bus slaves that are not placed
// yet (the topology's identification event, before the adapter-order matching) and gives the
// bus slaves of every group it finds their configuration indexes.
//
// Who calls what: the ENI and configuration hooks run in the master environment while a
// configuration is read and loaded; the scan's hooks and tasks run on the work executor; the
// service is served in the master and work environments and never blocks.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_HOTPLUG = 0x29;

// (configuration index, out size): the member count of the group whose first member the slave
// is; 0x8002 for an index past the ENI's Slave elements or one that starts no group, 0x8015 for
// a null out.
inline constexpr Service<0x290002, std::uint16_t, std::uint16_t*> SVC_HOTPLUG_GET_GROUP_SIZE{};

// The search's tasks (work executor): one step (argument: the request it ran after, or 0), and
// the end of a member's explicit check (argument: the check's request).
inline constexpr TaskService<0x290000> SVC_HOTPLUG_SEARCH_STEP{};
inline constexpr TaskService<0x290001> SVC_HOTPLUG_ON_IDENTIFIED{};

// Event of the module: (sum of the groups' members, configured slaves), or (failure code, 0)
// when the slave count could not be had, or (configuration index, failure code) when a member
// could not be marked.
inline constexpr std::uint32_t TARN_EVENT_HOTPLUG_GROUPS = 0x10290001u;
