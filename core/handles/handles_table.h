// The handle registry's own state: the module context of module 0x3A. Only the registry and its
// tests include this header; other modules reach the registry through the services of handles.h.
#pragma once

#include "core/env/env.h"
#include "core/handles/handles.h"

#include <cstdint>

struct TARN_CRITICAL_SECTION;

// Marks the end of a chain of node indices.
inline constexpr std::uint32_t TARN_HANDLE_NO_NODE = 0xFFFFFFFFu;

// One node of the registry. In use it is an entry of one kind's table; unregistered while pins
// remained, it waits in the retired chain, its handle refused, until they have dropped; free, it
// waits in the free chain with the generation its next handle will carry.
struct TARN_HANDLE_ENTRY {
    void* record;        // the owner's record the handle stands for
    void* object;        // what a look-up gives (for most kinds the master environment)
    TARN_HANDLE handle;  // 0 while the node is free
    std::uint32_t extra; // word of the registering module
    std::uint32_t older; // in use: previous entry of the kind's table; retired: previous retired
    std::uint32_t newer; // in use: next entry of the kind's table; retired: next retired; free:
                         // next free node
    std::uint32_t pins;  // pins held on the entry: its own and, for a master entry, those of the
                         // entries whose object its environment is
    std::uint16_t generation;
    std::uint8_t kind;
    std::uint8_t busy;
    std::uint8_t retired; // unregistered, the node kept for the pins still held
    std::uint8_t waited;  // an unregistration waits for the pins and gives the node back itself;
                          // otherwise the last pin to drop does
};

// One kind's table: its entries in registration order, linked through older/newer.
struct TARN_HANDLE_TABLE {
    std::uint32_t oldest;
    std::uint32_t newest;
    std::uint32_t count;
};

// Shared by the root and every master environment.
struct TARN_HANDLE_TABLE_SET {
    std::uint32_t table_count; // TARN_HANDLE_KIND_COUNT; 0 once torn down
    TARN_HANDLE_TABLE* tables; // one per kind; null once torn down
    TARN_ENV* root;            // the memory comes from here; the creator lock is reached from here
    TARN_HANDLE_ENTRY* nodes;  // every node, by index; grows to twice its count (1 when empty)
    std::uint32_t node_count;
    std::uint32_t free_first;    // nodes are reused oldest freed first, which spreads the
    std::uint32_t free_last;     // generations over all nodes
    std::uint32_t retired_first; // the retired nodes, linked through older/newer
    // Entries retired so far: counted under the lock, read without it (atomically) by the pin
    // check, which need not look at the entry while nothing was retired since its pin.
    std::uint32_t retirements;
    TARN_CRITICAL_SECTION* lock;
};
