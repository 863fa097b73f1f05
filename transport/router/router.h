// The router (module 0x11): each environment's channel table, routes over its channels and the
// default route of the RT executor environment. Its tests read these records directly.
#pragma once

#include "transport/router/router_services.h"

#include <cstdint>

struct TARN_ELEMENT_POOL;

// One opened adapter; its index is its place in the table.
struct TARN_ROUTER_CHANNEL {
    std::uint32_t adapter; // the network driver's handle
    std::uint32_t errors;  // frames lost since it last received an ordinary frame
    std::uint32_t state;   // TARN_ROUTER_CHANNEL_SUSPENDED
};
inline constexpr std::uint32_t TARN_ROUTER_CHANNEL_SUSPENDED = 0x1;

inline constexpr std::uint32_t TARN_ROUTE_ENTRY_FORCED = 0x80000000u;
inline constexpr std::uint32_t TARN_ROUTE_ENTRY_SUSPENDED = 0x40000000u;
inline constexpr std::uint32_t TARN_ROUTE_ENTRY_ANSWERED = 0x20000000u;
inline constexpr std::uint32_t TARN_ROUTE_ENTRY_SENT = 0x10000000u;
inline constexpr std::uint32_t TARN_ROUTE_UNSET = 0xFFFFFFFFu;
inline constexpr std::uint32_t TARN_ROUTE_MAX_ENTRIES = 2;

struct TARN_ROUTE_ENTRY {
    TARN_ROUTE* route;
    std::uint32_t group;   // the route's group count when the entry was added
    std::uint32_t flags;   // TARN_ROUTE_ENTRY_*
    std::uint32_t channel; // channel index
    std::uint32_t adapter; // TARN_ROUTE_UNSET until resolved
    std::uint32_t receiving_channel;
    std::uint32_t receiving_adapter;
};

struct TARN_ROUTE {
    TARN_ROUTE_ENTRY entries[TARN_ROUTE_MAX_ENTRIES];
    std::uint32_t group_limit; // TARN_ROUTE_UNSET: none; 1 once a group holds two entries
    std::uint32_t group_count; // groups are numbered from 1
    std::uint32_t entry_count;
    TARN_ROUTE* source; // the route this one was copied from, through SVC_ROUTER_ROUTE_COPY
};

struct TARN_ROUTER;

// One channel change on its way through the environments. The executor environments that have
// applied it are remembered in order, so that a change one of them refuses is taken back from all
// the others before the caller hears of it.
struct TARN_ROUTER_CHANNEL_REQUEST {
    TARN_ROUTER* router;              // the master environment's
    TARN_ASYNC_REQUEST* child;        // completed when every executor environment answered
    TARN_ASYNC_REQUEST** caller_slot; // the caller's in/out request while the attach runs
    std::uint32_t kinds;              // executor classes that have applied it
    std::uint32_t adapter;            // TARN_ROUTE_UNSET until opened
    std::uint32_t index;              // channel index
    std::uint8_t kind;                // 1 attach, 0 detach
    std::uint8_t master_removed;      // a detach took the channel out of the master's table
    TARN_RESULT failure;              // not 0 while the change is being taken back
    std::uint32_t applied[4];         // the kinds of the environments that applied it, in order
    std::uint32_t applied_count;
    TARN_ROUTE saved_default; // the RT default route before a detach changed it
};

// A default route on its way to RT.
struct TARN_ROUTER_SUBMISSION {
    TARN_ROUTER* router; // the submitting environment's
    TARN_ROUTE* route;
    TARN_ASYNC_REQUEST* request;
};

struct TARN_ROUTER {
    TARN_ENV* env;
    std::uint32_t pool_size; // "tarnrouter.pool.size"
    std::uint32_t classes;   // 0 in the master environment, else the executor classes
    std::uint32_t capacity;  // "master.maxadapters"
    std::uint32_t count;     // channels in the table
    TARN_ROUTER_CHANNEL* channels;
    TARN_ELEMENT_POOL* route_pool;
    TARN_ELEMENT_POOL* submit_pool;  // default routes submitted from this environment
    TARN_ELEMENT_POOL* request_pool; // master environment only
    TARN_ROUTE* default_route;       // RT only
    std::uint8_t polling;            // "tarnrouter.polling"
    std::uint32_t suspend_threshold; // "tarnrouter.routing.channel_deactivating_errors_cnt"
};

inline constexpr std::uint32_t TARN_ROUTER_POOL_SIZE_DEFAULT = 4096;
inline constexpr std::uint32_t TARN_ROUTER_MAX_ADAPTERS_DEFAULT = 2;
inline constexpr std::uint32_t TARN_ROUTER_SUSPEND_THRESHOLD_DEFAULT = 3;

// The router's context in an environment, or null when it has none there.
TARN_ROUTER* router_of(TARN_ENV* env);

TARN_RESULT router_module_entry(TARN_ENV* env, void* module_context);
