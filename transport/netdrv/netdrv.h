// The network driver module (0x0F): the master's front end to the packet driver. It owns the
// library's packet-driver binding, the adapters each master has opened (each claimed as "NIC:" +
// name at the resource manager, so that no two masters drive one adapter), the receive path that
// carries received chains from the driver's thread to each master's RT executor, and the adapter
// lists of the exports TarnGetAdapterList and TarnDriverIsAvailable.
#pragma once

#include "transport/binding/binding.h"
#include "transport/netdrv/netdrv_services.h"

#include <cstddef>
#include <cstdint>

struct TARN_CRITICAL_SECTION;
struct TARN_ELEMENT_POOL;
struct TARN_MESSAGE_QUEUE_LF;
struct TARN_NETDRV_STATE;
struct TARN_ASYNC_REQUEST;
struct TARN_TASK_NODE;

// The settings of the library section.
inline constexpr char TARN_NETDRV_RECV_POOL_SIZE_KEY[] = "tarnnetdrv.recvpoolsize";
inline constexpr char TARN_NETDRV_DRV_CONFIG_KEY[] = "tarnnetdrv.drvconfigstr";
inline constexpr std::uint32_t TARN_NETDRV_RECV_POOL_SIZE_DEFAULT = 256;
inline constexpr char TARN_NETDRV_DRV_CONFIG_DEFAULT[] = "DrvTxAffinity=1,DrvRxAffinity=1";
inline constexpr std::size_t TARN_NETDRV_DRV_CONFIG_SIZE = 256;
// The resource name of an adapter: this prefix, then the name in UTF-8.
inline constexpr char TARN_NETDRV_CLAIM_PREFIX[] = "NIC:";
// "NIC:" and the longest name with its terminator.
inline constexpr std::size_t TARN_NETDRV_CLAIM_SIZE = 256;
static_assert(sizeof(TARN_NETDRV_CLAIM_PREFIX) - 1 + TARN_NETDRV_MAX_NAME_BYTES + 1 ==
              TARN_NETDRV_CLAIM_SIZE);
// The receive entries of a master: as many received chains may wait for its RT executor.
inline constexpr std::uint32_t TARN_NETDRV_RX_ENTRIES = 256;
// The first size of the UTF-16 buffer of the adapter names, in bytes.
inline constexpr std::uint32_t TARN_NETDRV_NAMES_FIRST_SIZE = 520;
// Adapters of one master whose frames the RT executor receives itself; further ones get the
// driver's receive thread.
inline constexpr std::uint32_t TARN_NETDRV_WATCHED_ADAPTERS = 8;

// One answer of SVC_NETDRV_GET_ADAPTER_NAMES: the pointer array and the names in one block that
// lives until the library stops, so that every answer stays valid however many calls follow.
struct TARN_NETDRV_NAMES {
    TARN_NETDRV_NAMES* older;
    std::uint16_t count;
    std::uint32_t bytes;       // of the names, terminators included
    const char16_t** pointers; // count entries, into names
    char16_t* names;           // the names one after another
};

// The library's state: the module's context in the root environment.
struct TARN_NETDRV_ROOT {
    TARN_ENV* env;
    std::uint32_t recv_pool_size;
    char drv_config[TARN_NETDRV_DRV_CONFIG_SIZE];
    TARN_PKTDRV* binding; // the library's reference
    // Serialises SVC_NETDRV_GET_ADAPTER_NAMES: its work buffer and its list of answers.
    TARN_CRITICAL_SECTION* names_lock;
    char16_t* work;              // the driver's answer, kept between calls
    std::uint32_t work_capacity; // bytes
    TARN_NETDRV_NAMES* answers;  // newest first; the newest is returned while nothing changes
};

// One adapter opened by a master.
struct TARN_NETDRV_ADAPTER {
    std::uint32_t handle;
    char16_t name[TARN_PKTDRV_NAME_SIZE];
    char claim[TARN_NETDRV_CLAIM_SIZE]; // the resource name announced for it
    TARN_NETDRV_STATE* owner;
    TARN_NETDRV_ADAPTER* next; // in opening order
    bool watched;              // the RT executor waits for its frames itself
    std::uint32_t watch;       // its watch on the RT executor's queue
    std::uint32_t slot;        // its place in the state's watched handles
};

// One received chain on its way from the driver's thread to the RT executor: filled by the
// receive callback, run by its task node on the RT thread, which re-arms it with a fresh node.
struct TARN_NETDRV_RX_ENTRY {
    TARN_PKTDRV* binding;
    std::uint32_t handle;
    TARN_FRAME_BUFFER* chain;
    TARN_TASK_NODE* task; // created, not yet posted
    TARN_MESSAGE_QUEUE_LF* free_queue;
    TARN_NETDRV_STATE* owner;
};

// A master's state: the module's context in the master environment.
struct TARN_NETDRV_STATE {
    TARN_ENV* env;
    TARN_NETDRV_ROOT* root;
    TARN_PKTDRV* binding; // the master's reference
    TARN_ELEMENT_POOL* adapter_pool;
    TARN_NETDRV_ADAPTER* adapters; // in opening order
    // The names of the open adapters, as SVC_NETDRV_GET_OPEN_NAMES gives them to any environment
    // of the master: rewritten under the lock whenever the list changes.
    TARN_CRITICAL_SECTION* names_lock;
    char open_names[512];
    // The receive path of the executor-thread platform, from the start step to the close.
    std::uint32_t platform_kind;
    TARN_ENV* rt_env;                     // where the receive tasks are posted
    TARN_NETDRV_RX_ENTRY* entries;        // TARN_NETDRV_RX_ENTRIES of them
    TARN_MESSAGE_QUEUE_LF* free_queue;    // the entries not in use
    TARN_CRITICAL_SECTION* receive_gate;  // held by the receive callback while it hands a chain on
    bool receiving;                       // chains go to RT (set under the gate; atomic)
    std::uint32_t in_flight;              // entries posted and not yet back (atomic)
    TARN_ASYNC_REQUEST* shutdown_request; // the shutdown's wait for the close of the receive path
    // The RT executor's own receive: one persistent task that every watched adapter's descriptor
    // posts while readable, and the handles it receives from (0: free; atomic, written by the
    // master environment, read by the RT executor).
    TARN_TASK_NODE* poll_task;
    std::uint32_t watched_handles[TARN_NETDRV_WATCHED_ADAPTERS];
};

TARN_RESULT netdrv_module_entry(TARN_ENV* env, void* module_context);

// Adapter URLs name a VLAN on an adapter: "vlan://id=<n>[,prio=<n>]/<adapter name>". The
// parameters come in either order, each at most once, separated by ","; "id" is required and
// "prio" is 0 when absent. A number is decimal, "0x" (or "0X") hexadecimal or leading-zero octal
// and begins with a digit (no sign, no blank). The name is everything after the first "/" and has
// 1 to TARN_NETDRV_VLAN_NAME_MAX characters. The open services take plain adapter names; nothing in
// the library applies this parser, it is offered to callers that carry adapters as URLs.
inline constexpr std::size_t TARN_NETDRV_VLAN_NAME_MAX = 259;
inline constexpr std::uint16_t TARN_NETDRV_VLAN_ID_MAX = 4095;
inline constexpr std::uint16_t TARN_NETDRV_VLAN_PRIO_MAX = 7;

// Parses the zero-terminated url into the VLAN id, the priority and the name, which is copied
// with its terminator into name, a buffer of name_size bytes (TARN_NETDRV_VLAN_NAME_MAX + 1 holds
// every name). 0x8015 for a null url, id, priority or name; 0x8002 for a malformed url, a number
// out of range and a name that does not fit name_size. The outputs are written only on success.
TARN_RESULT netdrv_parse_vlan_url(const char* url, std::uint16_t* vlan_id, std::uint16_t* priority,
                                  char* name, std::size_t name_size);
