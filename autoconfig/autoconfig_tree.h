// The autoconfigurator's object and its configuration tree: the records and the plain functions
// over them that the module's services, the dump and the loader share. Nothing here takes a lock
// or blocks; the callers hold the master lock or run on the object's sync queue.
//
// Nodes keep their children in creation order. Every node but the root is in the object's id
// index, an array of (id, node) kept sorted by id, so that a look-up by id is a binary search; a
// new node gets the largest id plus 1, which appends to the index. Paths walk sibling lists.
//
// Change stamps: a node carries the pass counter of its creation or last change; it changed in
// the previous pass when its stamp plus 1 is the counter. Creating a node, changing a value with
// a plain setter and removing a node also set TARN_AUTOCONF_FLAG_MODIFIED, which asks the run
// for another pass.
#pragma once

#include "autoconfig/autoconfig_services.h"
#include "core/env/env.h"

#include <cstdint>

struct TARN_ASYNC_REQUEST;
struct TARN_SYNC_QUEUE;

struct TARN_AUTOCONF_NODE {
    TARN_AUTOCONF_NODE* parent;
    TARN_AUTOCONF_NODE* first_child;
    TARN_AUTOCONF_NODE* previous;
    TARN_AUTOCONF_NODE* next;
    std::uint32_t id;
    std::uint32_t stamp;
    char* name; // owned, NUL-terminated
    std::uint32_t type;
    std::uint32_t length; // value bytes: 4 for numbers, texts with their NUL
    std::uint32_t number; // types 8, 9 and 51
    std::uint8_t* data;   // types 13, 36 and 50: owned
    TARN_AUTOCONF_NODE* last_child;
};

struct TARN_AUTOCONF_ID_PAIR {
    std::uint32_t id;
    TARN_AUTOCONF_NODE* node;
};

struct TARN_AUTOCONF_ID_INDEX {
    TARN_AUTOCONF_ID_PAIR* pairs;
    std::uint32_t count;
    std::uint32_t capacity;
};

inline constexpr std::uint32_t TARN_AUTOCONF_INDEX_STEP = 64;

// Where a dump stands (autoconfig_dump.cpp).
struct TARN_AUTOCONF_CURSOR {
    TARN_AUTOCONF_NODE* start;
    TARN_AUTOCONF_NODE* current; // null when the dump is over
    std::uint32_t step;          // 0 open tag, 1 value, 2 close tag
    std::uint32_t position;      // bytes of the pending text already copied
    std::uint32_t indent;
    char* text; // the pending text, formatted
    std::uint32_t size;
    std::uint32_t length;
    std::uint32_t saved_flags;
    std::uint8_t formatted; // the pending text is the current step's
    std::uint8_t aborted;   // the node being written was removed: the dump cannot go on
};

// The element being read by the loader (autoconfig_load.cpp).
struct TARN_AUTOCONF_ELEMENT {
    std::uint32_t id;
    std::uint32_t type;
};

// A node found by its index among the equally named children of its parent.
struct TARN_AUTOCONF_WALK {
    TARN_AUTOCONF_NODE* parent;
    TARN_AUTOCONF_NODE* node;
    std::uint32_t index;
    std::uint32_t structure; // the object's structure count when it was found
};
inline constexpr std::uint32_t TARN_AUTOCONF_WALKS = 4;

struct TARN_AUTOCONF_OBJECT {
    TARN_AUTOCONF_NODE root;
    TARN_AUTOCONF_ID_INDEX index;
    std::uint32_t pass_counter;
    std::int32_t remaining_passes; // 0 while no run is active; -1 no limit
    std::uint32_t flags;
    std::uint32_t status;
    TARN_SYNC_QUEUE* queue;          // where the run's work executes
    TARN_HANDLE caller_queue;        // the application's queue handle, or 0: the queue is our own
    TARN_ASYNC_REQUEST* run_request; // of the active run
    TARN_ENV* env;                   // the master environment
    TARN_HANDLE handle;
    TARN_AUTOCONF_CURSOR cursor;
    TARN_AUTOCONF_ELEMENT element;
    char* path_buffer; // the loader's copy of the current path
    std::uint32_t path_size;
    // The last nodes found by an index above 0 among equally named siblings, so that a walk over a
    // list by index (a provider's over the slaves) goes on from there instead of from the list's
    // start. An entry is valid while no node was made or removed since (structure).
    std::uint32_t structure;
    TARN_AUTOCONF_WALK walks[TARN_AUTOCONF_WALKS];
    std::uint32_t next_walk; // the entry a new walk takes
};

// Internal flags of path resolution.
inline constexpr std::uint32_t TARN_AUTOCONF_PATH_CREATE = 1; // create what is missing
inline constexpr std::uint32_t TARN_AUTOCONF_PATH_APPEND = 2; // the last segment always anew
inline constexpr std::uint32_t TARN_AUTOCONF_PATH_LAST = 4;   // the last equally named node

// Makes the tree of a new object (root named "root", empty index). 0x8001 without memory.
TARN_RESULT autoconf_tree_init(TARN_AUTOCONF_OBJECT* object);
// Frees every node, the index and the root's name.
void autoconf_tree_free(TARN_AUTOCONF_OBJECT* object);

// The node with that id (0: the root), or null.
TARN_AUTOCONF_NODE* autoconf_find_id(TARN_AUTOCONF_OBJECT* object, std::uint32_t id);

// Resolves (base, path, index) with the flags above. type is the value type the caller will set
// (creations of the last segment obey the rules for it). created, when given, tells whether the
// node was made by this call.
TARN_RESULT autoconf_resolve(TARN_AUTOCONF_OBJECT* object, std::uint32_t base, const char* path,
                             std::uint32_t index, std::uint32_t flags, std::uint32_t type,
                             TARN_AUTOCONF_NODE** node);

// Appends a new node (no value) of the name under the parent, with a fresh id.
TARN_RESULT autoconf_create_node(TARN_AUTOCONF_OBJECT* object, TARN_AUTOCONF_NODE* parent,
                                 const char* name, std::uint32_t name_length, std::uint32_t type,
                                 TARN_AUTOCONF_NODE** node);
// Gives the node another id, when no node has it yet; false when it is taken.
bool autoconf_change_id(TARN_AUTOCONF_OBJECT* object, TARN_AUTOCONF_NODE* node, std::uint32_t id);

// Sets a value, taking over data (a heap block of the master environment, or null) whatever the
// result: on failure it is freed. length is the value's length.
TARN_RESULT autoconf_set_value(TARN_AUTOCONF_OBJECT* object, TARN_AUTOCONF_NODE* node,
                               std::uint32_t type, std::uint32_t number, std::uint8_t* data,
                               std::uint32_t length);
// Writes a portion at the offset (a text's n bytes without NUL, or n bytes of a blob); creates
// the value when the node has none.
TARN_RESULT autoconf_set_portion(TARN_AUTOCONF_OBJECT* object, TARN_AUTOCONF_NODE* node,
                                 std::uint32_t type, std::uint32_t offset, const void* source,
                                 std::uint32_t count);

// Removes the node with its subtree and what its references own; stamps the parent.
void autoconf_remove(TARN_AUTOCONF_OBJECT* object, TARN_AUTOCONF_NODE* node);

bool autoconf_node_changed(const TARN_AUTOCONF_OBJECT* object, const TARN_AUTOCONF_NODE* node);
bool autoconf_subtree_changed(const TARN_AUTOCONF_OBJECT* object, const TARN_AUTOCONF_NODE* node);

// The module's own, for the dump and the loader: the object of the master, or 0x8047.
TARN_RESULT autoconf_check_object(void* context, const TARN_AUTOCONF_OBJECT* object);

// The dump and the loader (autoconfig_dump.cpp, autoconfig_load.cpp).
TARN_RESULT autoconf_dump_start(TARN_AUTOCONF_OBJECT* object, std::uint32_t option,
                                TARN_AUTOCONF_NODE* start);
TARN_RESULT autoconf_dump(TARN_AUTOCONF_OBJECT* object, char* buffer, std::uint32_t size,
                          std::uint32_t* written);
TARN_RESULT autoconf_dump_terminate(TARN_AUTOCONF_OBJECT* object);
TARN_RESULT autoconf_load_start(TARN_AUTOCONF_OBJECT* object);
TARN_RESULT autoconf_load_data(TARN_AUTOCONF_OBJECT* object, const char* data,
                               std::uint32_t length);
TARN_RESULT autoconf_load_done(TARN_AUTOCONF_OBJECT* object);
// What an object being torn down still holds of a dump or a load.
void autoconf_dump_release(TARN_AUTOCONF_OBJECT* object);
void autoconf_load_release(TARN_AUTOCONF_OBJECT* object);
