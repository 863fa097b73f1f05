// The configuration tree: nodes, the id index, path resolution, values and removal.
#include "autoconfig/autoconfig_tree.h"

#include "runtime/events/eventhandler_services.h"

#include <cstring>

namespace {

// The block comes back zeroed, and autoconf_create_node relies on that: a new node starts with
// null links, no value and no data, and its name gets its closing NUL without a write. Null means
// no memory, which the callers check.
void* tree_alloc(TARN_AUTOCONF_OBJECT* object, std::size_t size)
{
    return env_alloc_zeroed(object->env, size);
}

void tree_free(TARN_AUTOCONF_OBJECT* object, void* block)
{
    env_free(object->env, block);
}

// The flag belongs to the whole object and the stamp to one node. A removal needs the flag as
// well, because the removed node can no longer carry a stamp.
void mark_modified(TARN_AUTOCONF_OBJECT* object)
{
    object->flags |= TARN_AUTOCONF_FLAG_MODIFIED;
}

void stamp(TARN_AUTOCONF_OBJECT* object, TARN_AUTOCONF_NODE* node)
{
    node->stamp = object->pass_counter;
}

// The types whose value lives in node->data. For the others data stays null and the value is in
// number; autoconf_set_value decides by this whether the node keeps a block it was handed.
bool holds_buffer(std::uint32_t type)
{
    return type == TARN_AUTOCONF_NODE_STRING || type == TARN_AUTOCONF_NODE_BLOB ||
           type == TARN_AUTOCONF_NODE_ATTRIBUTE;
}

// Narrower than holds_buffer: a blob has a buffer too, but its length counts no NUL and it may
// contain zero bytes, so it is compared with memcmp and not strcmp.
bool is_text(std::uint32_t type)
{
    return type == TARN_AUTOCONF_NODE_STRING || type == TARN_AUTOCONF_NODE_ATTRIBUTE;
}

// ---- the id index ------------------------------------------------------------------------------

// The position of the first pair whose id is not below id.
std::uint32_t lower_bound(const TARN_AUTOCONF_ID_INDEX& index, std::uint32_t id)
{
    // The answer lies in [low, high]. With ids 1, 3, 7 and a search for 4: middle 1 holds 3, so
    // low becomes 2; middle 2 holds 7, so high becomes 2; the result is 2, where 4 would be
    // inserted. An id above all others gives count, so callers must check the bound before reading
    // the pair.
    std::uint32_t low = 0;
    std::uint32_t high = index.count;
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        if (index.pairs[middle].id < id) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// A pair without node counts as absent. During a removal such pairs keep their place, so the array
// stays sorted and searchable while their nodes are being freed. The result points into the array
// and must not be kept across an insert, an erase or a compaction.
TARN_AUTOCONF_ID_PAIR* find_pair(TARN_AUTOCONF_OBJECT* object, std::uint32_t id)
{
    TARN_AUTOCONF_ID_INDEX& index = object->index;
    const std::uint32_t at = lower_bound(index, id);
    if (at < index.count && index.pairs[at].id == id && index.pairs[at].node != nullptr) {
        return &index.pairs[at];
    }
    return nullptr;
}

// Makes sure one more pair fits, growing by a fixed step: a full index of 64 pairs goes to 128.
TARN_RESULT index_reserve(TARN_AUTOCONF_OBJECT* object)
{
    TARN_AUTOCONF_ID_INDEX& index = object->index;
    if (index.count < index.capacity) {
        return TARN_S_OK;
    }
    void* block = index.pairs;
    const std::size_t bytes =
        static_cast<std::size_t>(index.capacity + TARN_AUTOCONF_INDEX_STEP) * sizeof(*index.pairs);
    service_call(object->env, SVC_MEMORY_REALLOC, bytes, &block);
    if (block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // Pairs and capacity change only once the larger block is there, so a failed growth leaves the
    // index fields as they were.
    index.pairs = static_cast<TARN_AUTOCONF_ID_PAIR*>(block);
    index.capacity += TARN_AUTOCONF_INDEX_STEP;
    return TARN_S_OK;
}

// Inserts (id, node) in order; 0x8002 when the id is present, 0x8001 without memory.
TARN_RESULT index_insert(TARN_AUTOCONF_OBJECT* object, std::uint32_t id, TARN_AUTOCONF_NODE* node)
{
    TARN_AUTOCONF_ID_INDEX& index = object->index;
    const std::uint32_t at = lower_bound(index, id);
    // Only the id is compared here, not the node, so a pair emptied by a removal still occupies
    // its id until the sweep.
    if (at < index.count && index.pairs[at].id == id) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The growth may move the array; the position found above stays good because it is a number
    // and not a pointer.
    const TARN_RESULT result = index_reserve(object);
    if (TARN_FAILED(result)) {
        return result;
    }
    // For a fresh id the position equals count and nothing moves. With 3 pairs and position 1, the
    // last two shift up by one.
    std::memmove(&index.pairs[at + 1], &index.pairs[at], (index.count - at) * sizeof(*index.pairs));
    index.pairs[at] = {id, node};
    ++index.count;
    return TARN_S_OK;
}

// Serves the change of an id, where the node lives on; an absent id is ignored. Removals do not
// come here but empty the pair and leave the closing up to index_compact.
void index_erase(TARN_AUTOCONF_OBJECT* object, std::uint32_t id)
{
    TARN_AUTOCONF_ID_INDEX& index = object->index;
    const std::uint32_t at = lower_bound(index, id);
    if (at < index.count && index.pairs[at].id == id) {
        std::memmove(&index.pairs[at], &index.pairs[at + 1],
                     (index.count - at - 1) * sizeof(*index.pairs));
        --index.count;
    }
}

// A removal leaves its pairs without node; they go in one sweep at its end.
void index_compact(TARN_AUTOCONF_OBJECT* object)
{
    TARN_AUTOCONF_ID_INDEX& index = object->index;
    // The write position never overtakes the read position, so the sweep works in place and keeps
    // the order: 1, 2 (empty), 5 becomes 1, 5. The capacity is not reduced.
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < index.count; ++i) {
        if (index.pairs[i].node != nullptr) {
            index.pairs[kept++] = index.pairs[i];
        }
    }
    index.count = kept;
}

// ---- links -------------------------------------------------------------------------------------

void link_last(TARN_AUTOCONF_NODE* parent, TARN_AUTOCONF_NODE* node)
{
    // All three links of the node are overwritten, so it must not be in any sibling list at this
    // point.
    node->parent = parent;
    node->previous = parent->last_child;
    node->next = nullptr;
    if (parent->last_child != nullptr) {
        parent->last_child->next = node;
    } else {
        parent->first_child = node;
    }
    parent->last_child = node;
}

// Where a neighbour is missing, the parent's first or last pointer is corrected instead; an only
// child leaves both null. The node's own children stay attached to it.
void unlink(TARN_AUTOCONF_NODE* node)
{
    TARN_AUTOCONF_NODE* parent = node->parent;
    if (node->previous != nullptr) {
        node->previous->next = node->next;
    } else if (parent != nullptr) {
        parent->first_child = node->next;
    }
    if (node->next != nullptr) {
        node->next->previous = node->previous;
    } else if (parent != nullptr) {
        parent->last_child = node->previous;
    }
    node->parent = nullptr;
    node->previous = nullptr;
    node->next = nullptr;
}

// The name need not end at length, since path segments point into the path. "slave" against "sl"
// agrees over 2 characters but has 'a' at position 2, so it differs. A node name shorter than
// length already fails in strncmp at its NUL, so the second test does not read past it.
bool name_is(const TARN_AUTOCONF_NODE* node, const char* name, std::uint32_t length)
{
    return std::strncmp(node->name, name, length) == 0 && node->name[length] == '\0';
}

// ---- removal -----------------------------------------------------------------------------------

void free_node(TARN_AUTOCONF_OBJECT* object, TARN_AUTOCONF_NODE* node)
{
    // A dump that stands on the node cannot go on: it ends with the next portion.
    if (object->cursor.current == node) {
        object->cursor.current = nullptr;
        object->cursor.aborted = 1;
    }
    if (object->cursor.start == node) {
        object->cursor.start = nullptr;
    }
    // The node owns its name and its data, and both go with it. The index is not touched here: the
    // caller must have emptied the pair, or be dropping the whole index.
    tree_free(object, node->name);
    tree_free(object, node->data);
    tree_free(object, node);
}

// Takes the node out of the tree and the index (its pair stays without node until the sweep);
// it goes onto the stack of nodes to free, linked through next.
void detach(TARN_AUTOCONF_OBJECT* object, TARN_AUTOCONF_NODE* node, TARN_AUTOCONF_NODE** stack)
{
    // The new count makes every remembered walk stale before any memory is freed, so find_walk
    // will not follow a pointer to a node that is gone.
    ++object->structure;
    // With its pair emptied the node can no longer be found by id, so a reference that leads back
    // to it cannot put it on the stack a second time.
    TARN_AUTOCONF_ID_PAIR* pair = find_pair(object, node->id);
    if (pair != nullptr) {
        pair->node = nullptr;
    }
    // This must come before the stack link is set, because unlink clears next, which from here on
    // chains the stack.
    unlink(node);
    node->next = *stack;
    *stack = node;
}

// Frees the node, its subtree and the nodes its references (and theirs) own, without recursion:
// the stack holds what is still to free.
void remove_detached(TARN_AUTOCONF_OBJECT* object, TARN_AUTOCONF_NODE* stack)
{
    // References that own each other come to an end too. If A owns B and B owns A, A's pair is
    // empty when B is pushed; when B is taken, the look-up of A finds nothing.
    while (stack != nullptr) {
        TARN_AUTOCONF_NODE* node = stack;
        stack = node->next;
        for (TARN_AUTOCONF_NODE* child = node->first_child; child != nullptr;) {
            // The sibling link is read first, since child->next is about to become the stack link.
            TARN_AUTOCONF_NODE* const next = child->next;
            TARN_AUTOCONF_ID_PAIR* pair = find_pair(object, child->id);
            if (pair != nullptr) {
                pair->node = nullptr;
            }
            // Children are moved over without unlink: their parent is freed in this same round, so
            // its list need not stay intact.
            child->next = stack;
            stack = child;
            child = next;
        }
        node->first_child = nullptr;
        node->last_child = nullptr;
        // For a reference, number is the id of the node it owns; 0 owns nothing, and an id no
        // longer in the index is passed over.
        if (node->type == TARN_AUTOCONF_NODE_DWORD_REF && node->number != 0) {
            TARN_AUTOCONF_ID_PAIR* owned = find_pair(object, node->number);
            if (owned != nullptr) {
                TARN_AUTOCONF_NODE* const target = owned->node;
                // The target may hang anywhere in the tree, even under a node still waiting on the
                // stack. Its parent is still allocated, because a node taken from the stack
                // empties its children's pairs before it is freed. The stamp has to precede
                // detach, which clears the parent link.
                if (target->parent != nullptr) {
                    stamp(object, target->parent);
                }
                detach(object, target, &stack);
            }
        }
        mark_modified(object);
        free_node(object, node);
    }
    // One pass for the whole removal. Afterwards the last pair belongs to a live node again, which
    // autoconf_create_node needs to derive the next id.
    index_compact(object);
}

// ---- creation ----------------------------------------------------------------------------------

TARN_RESULT check_creation(const TARN_AUTOCONF_NODE* parent, const char* name,
                           std::uint32_t name_length, std::uint32_t type)
{
    // Attributes are leaves: nothing can be created below one.
    if (parent->type == TARN_AUTOCONF_NODE_ATTRIBUTE) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Below a node that has a value, only an attribute or a child without a value type may be
    // created.
    if (parent->type != TARN_AUTOCONF_NODE_NONE && type != TARN_AUTOCONF_NODE_NONE &&
        type != TARN_AUTOCONF_NODE_ATTRIBUTE) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // An attribute's name must be unlike that of every other child, elements included. Elements
    // may share a name and are then told apart by index.
    if (type == TARN_AUTOCONF_NODE_ATTRIBUTE) {
        for (const TARN_AUTOCONF_NODE* child = parent->first_child; child != nullptr;
             child = child->next) {
            if (name_is(child, name, name_length)) {
                return TARN_E_INVALID_ARGUMENTS;
            }
        }
    }
    return TARN_S_OK;
}

// Only a segment that is too long raises an event, carrying its length and the limit plus 1; an
// empty one is refused silently.
TARN_RESULT check_segment(TARN_AUTOCONF_OBJECT* object, std::uint32_t length)
{
    if (length > TARN_AUTOCONF_SEGMENT_MAX) {
        service_call(object->env, SVC_EVENTHANDLER_RAISE, TARN_AUTOCONF_EVENT_NAME_TOO_LONG, length,
                     TARN_AUTOCONF_SEGMENT_MAX + 1, 0u);
        return TARN_E_BUFFER_LIMIT;
    }
    // An empty segment ("a//b") names nothing: a node without name could not be written as an
    // element of the dump.
    return length == 0 ? TARN_E_INVALID_ARGUMENTS : TARN_S_OK;
}

// The first (or, with last, the last) child of the name that is no attribute.
TARN_AUTOCONF_NODE* find_element(TARN_AUTOCONF_NODE* parent, const char* name, std::uint32_t length,
                                 bool last)
{
    if (last) {
        for (TARN_AUTOCONF_NODE* child = parent->last_child; child != nullptr;
             child = child->previous) {
            if (child->type != TARN_AUTOCONF_NODE_ATTRIBUTE && name_is(child, name, length)) {
                return child;
            }
        }
        return nullptr;
    }
    for (TARN_AUTOCONF_NODE* child = parent->first_child; child != nullptr; child = child->next) {
        if (child->type != TARN_AUTOCONF_NODE_ATTRIBUTE && name_is(child, name, length)) {
            return child;
        }
    }
    return nullptr;
}

// A walk of the parent's children of the name that stands at or before the index.
TARN_AUTOCONF_WALK* find_walk(TARN_AUTOCONF_OBJECT* object, const TARN_AUTOCONF_NODE* parent,
                              const char* name, std::uint32_t length, std::uint32_t index)
{
    // The structure count is compared first, and this order matters: an outdated entry may point
    // to a freed node, and the name test would read it. An entry for index 3 serves a request for
    // 3 or 5 but not for 2, as the walk only goes forward.
    for (TARN_AUTOCONF_WALK& walk : object->walks) {
        if (walk.structure == object->structure && walk.parent == parent && walk.node != nullptr &&
            walk.index <= index && name_is(walk.node, name, length)) {
            return &walk;
        }
    }
    return nullptr;
}

} // namespace

TARN_RESULT autoconf_tree_init(TARN_AUTOCONF_OBJECT* object)
{
    // The root is part of the object and not a heap block. Its id is 0 and it has no pair in the
    // index.
    object->root = TARN_AUTOCONF_NODE{};
    object->root.name = static_cast<char*>(tree_alloc(object, 5));
    if (object->root.name == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    std::memcpy(object->root.name, "root", 5);
    object->index.pairs = static_cast<TARN_AUTOCONF_ID_PAIR*>(
        tree_alloc(object, TARN_AUTOCONF_INDEX_STEP * sizeof(TARN_AUTOCONF_ID_PAIR)));
    // The name is given back, so a failed start leaves no allocation behind.
    if (object->index.pairs == nullptr) {
        tree_free(object, object->root.name);
        object->root.name = nullptr;
        return TARN_E_NO_MEMORY;
    }
    object->index.count = 0;
    object->index.capacity = TARN_AUTOCONF_INDEX_STEP;
    return TARN_S_OK;
}

void autoconf_tree_free(TARN_AUTOCONF_OBJECT* object)
{
    // Every node is in the index: freeing through it needs no walk of the tree.
    for (std::uint32_t i = 0; i < object->index.count; ++i) {
        if (object->index.pairs[i].node != nullptr) {
            free_node(object, object->index.pairs[i].node);
        }
    }
    tree_free(object, object->index.pairs);
    object->index = TARN_AUTOCONF_ID_INDEX{};
    tree_free(object, object->root.name);
    object->root = TARN_AUTOCONF_NODE{};
}

TARN_AUTOCONF_NODE* autoconf_find_id(TARN_AUTOCONF_OBJECT* object, std::uint32_t id)
{
    // The root is not in the index, so its id is answered here; autoconf_change_id refuses 0 for
    // other nodes.
    if (id == 0) {
        return &object->root;
    }
    TARN_AUTOCONF_ID_PAIR* pair = find_pair(object, id);
    return pair != nullptr ? pair->node : nullptr;
}

// On failure the parent's list is unchanged and *out is not written. The name is taken by its
// length and copied, so it may point into a longer path.
TARN_RESULT autoconf_create_node(TARN_AUTOCONF_OBJECT* object, TARN_AUTOCONF_NODE* parent,
                                 const char* name, std::uint32_t name_length, std::uint32_t type,
                                 TARN_AUTOCONF_NODE** out)
{
    TARN_RESULT result = check_creation(parent, name, name_length, type);
    if (TARN_FAILED(result)) {
        return result;
    }
    const std::uint32_t count = object->index.count;
    // The index is sorted, so its last pair has the largest id. With ids 1, 2, 5 the new node gets
    // 6; if 5 is removed first, it gets 3, so ids can come back after a removal.
    const std::uint32_t last = count > 0 ? object->index.pairs[count - 1].id : 0;
    if (last == 0xFFFFFFFFu) {
        return TARN_E_NO_MEMORY; // no id is left above the largest
    }
    auto* node = static_cast<TARN_AUTOCONF_NODE*>(tree_alloc(object, sizeof(TARN_AUTOCONF_NODE)));
    if (node == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    node->name = static_cast<char*>(tree_alloc(object, name_length + 1u));
    if (node->name == nullptr) {
        tree_free(object, node);
        return TARN_E_NO_MEMORY;
    }
    std::memcpy(node->name, name, name_length);
    node->id = last + 1;
    // The node enters the index before it is linked to the parent, so a failure here only has to
    // free it.
    result = index_insert(object, node->id, node);
    if (TARN_FAILED(result)) {
        free_node(object, node);
        return result;
    }
    // A value type was needed for the check alone and is not stored: until autoconf_set_value
    // runs, the node has no value. An attribute keeps its type from the start, so element look-ups
    // pass over it.
    node->type = type == TARN_AUTOCONF_NODE_ATTRIBUTE ? type : TARN_AUTOCONF_NODE_NONE;
    ++object->structure;
    link_last(parent, node);
    stamp(object, node);
    mark_modified(object);
    *out = node;
    return TARN_S_OK;
}

bool autoconf_change_id(TARN_AUTOCONF_OBJECT* object, TARN_AUTOCONF_NODE* node, std::uint32_t id)
{
    // Id 0 is the root's, so asking for it succeeds only on the root itself. Asking for the id the
    // node already has succeeds without a change.
    if (id == 0 || id == node->id) {
        return id == node->id;
    }
    // The test comes before the erase, so a refusal leaves the node findable under its old id.
    const std::uint32_t at = lower_bound(object->index, id);
    if (at < object->index.count && object->index.pairs[at].id == id) {
        return false;
    }
    index_erase(object, node->id);
    // The erase made room: the insert needs no memory.
    index_insert(object, id, node);
    node->id = id;
    return true;
}

// Works in three stages: the element segments from the base on, then the attribute after '#',
// then, on failure, the removal of intermediates made on the way. *out is written only on success.
TARN_RESULT autoconf_resolve(TARN_AUTOCONF_OBJECT* object, std::uint32_t base, const char* path,
                             std::uint32_t index, std::uint32_t flags, std::uint32_t type,
                             TARN_AUTOCONF_NODE** out)
{
    // Appending implies creating, and it goes behind all siblings, so an index has no meaning with
    // it and must be 0.
    if ((flags & TARN_AUTOCONF_PATH_APPEND) != 0) {
        flags |= TARN_AUTOCONF_PATH_CREATE;
        if (index != 0) {
            return TARN_E_INVALID_ARGUMENTS;
        }
    }
    if (path == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_AUTOCONF_NODE* current = autoconf_find_id(object, base);
    if (current == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // The first '#' splits the path: "a/b#c" has an element part of length 3 and the attribute
    // name "c".
    const char* const hash = std::strchr(path, '#');
    const std::uint32_t element_length = static_cast<std::uint32_t>(
        hash != nullptr ? static_cast<std::size_t>(hash - path) : std::strlen(path));
    // With an attribute in the path only the attribute itself may be created; its elements must
    // exist already.
    const std::uint32_t element_flags =
        hash != nullptr ? flags & ~(TARN_AUTOCONF_PATH_CREATE | TARN_AUTOCONF_PATH_APPEND) : flags;
    const bool last_named = (flags & TARN_AUTOCONF_PATH_LAST) != 0;
    TARN_AUTOCONF_NODE* created = nullptr; // the first intermediate made here
    TARN_RESULT result = TARN_S_OK;
    // Without an element part the base is the result, or the owner of the attribute ("#c"). There
    // is no segment to append or to count by index.
    if (element_length == 0) {
        if ((element_flags & TARN_AUTOCONF_PATH_APPEND) != 0 || index != 0) {
            return TARN_E_INVALID_ARGUMENTS;
        }
    }
    std::uint32_t at = 0;
    while (at < element_length) {
        const char* segment = path + at;
        std::uint32_t length = 0;
        while (at + length < element_length && segment[length] != '/') {
            ++length;
        }
        const bool last = at + length == element_length;
        at += length + (last ? 0 : 1);
        result = check_segment(object, length);
        // Only the base can be an attribute here, since find_element does not return one.
        if (TARN_SUCCEEDED(result) && current->type == TARN_AUTOCONF_NODE_ATTRIBUTE) {
            result = TARN_E_INVALID_ARGUMENTS;
        }
        if (TARN_FAILED(result)) {
            break;
        }
        // Intermediate segments take the first element of the name, or the last one with the LAST
        // flag; the index applies to the final segment alone.
        if (!last) {
            TARN_AUTOCONF_NODE* child = find_element(current, segment, length, last_named);
            if (child == nullptr) {
                if ((element_flags & TARN_AUTOCONF_PATH_CREATE) == 0) {
                    result = TARN_E_INVALID_ARGUMENTS;
                    break;
                }
                result = autoconf_create_node(object, current, segment, length,
                                              TARN_AUTOCONF_NODE_NONE, &child);
                if (TARN_FAILED(result)) {
                    break;
                }
                // Only the topmost new node is remembered: the later ones lie in its subtree and
                // go with it.
                if (created == nullptr) {
                    created = child;
                }
            }
            current = child;
            continue;
        }
        if ((element_flags & TARN_AUTOCONF_PATH_APPEND) != 0) {
            result = autoconf_create_node(object, current, segment, length, type, &current);
            break;
        }
        std::uint32_t position = 0;
        TARN_AUTOCONF_NODE* found = nullptr;
        TARN_AUTOCONF_WALK* walk =
            last_named ? nullptr : find_walk(object, current, segment, length, index);
        TARN_AUTOCONF_NODE* from = nullptr;
        if (walk != nullptr) {
            // Counting resumes at the remembered node with its own index, so a caller that steps
            // from index 7 to 8 visits only the siblings between the two.
            from = walk->node;
            position = walk->index;
        } else {
            from = find_element(current, segment, length, last_named);
        }
        for (TARN_AUTOCONF_NODE* child = from; child != nullptr; child = child->next) {
            if (child->type == TARN_AUTOCONF_NODE_ATTRIBUTE || !name_is(child, segment, length)) {
                continue;
            }
            if (position == index) {
                found = child;
                break;
            }
            ++position;
        }
        // Index 0 is not remembered, as it is the first match from the front anyway. A walk that
        // was used is moved forward in its own entry; a new one takes the entries in turn, so
        // several lists can be walked side by side.
        if (found != nullptr && !last_named && index > 0) {
            if (walk == nullptr) {
                walk = &object->walks[object->next_walk];
                object->next_walk = (object->next_walk + 1) % TARN_AUTOCONF_WALKS;
            }
            *walk = TARN_AUTOCONF_WALK{current, found, index, object->structure};
        }
        if (found == nullptr) {
            // Counting from the front, position is now the number of elements of that name. Only
            // the next one may be created: with two present, index 2 makes a third, while index 3
            // fails.
            if (position != index || (element_flags & TARN_AUTOCONF_PATH_CREATE) == 0) {
                result = TARN_E_INVALID_ARGUMENTS;
                break;
            }
            result = autoconf_create_node(object, current, segment, length, TARN_AUTOCONF_NODE_NONE,
                                          &found);
            if (TARN_FAILED(result)) {
                break;
            }
        }
        current = found;
    }
    if (TARN_SUCCEEDED(result) && hash != nullptr) {
        const char* const name = hash + 1;
        const auto length = static_cast<std::uint32_t>(std::strlen(name));
        TARN_AUTOCONF_NODE* found = nullptr;
        for (TARN_AUTOCONF_NODE* child = current->first_child; child != nullptr;
             child = child->next) {
            if (name_is(child, name, length)) {
                found = child;
                break;
            }
        }
        if (found == nullptr) {
            // An empty name after '#' is refused even with the create flag, as a node needs a
            // name.
            if ((flags & TARN_AUTOCONF_PATH_CREATE) == 0 || length == 0) {
                result = TARN_E_INVALID_ARGUMENTS;
            } else {
                result = autoconf_create_node(object, current, name, length,
                                              TARN_AUTOCONF_NODE_ATTRIBUTE, &found);
            }
        }
        current = found;
    }
    if (TARN_FAILED(result)) {
        // Taking out the topmost new node removes all new intermediates, so a failed call leaves
        // no half-built path.
        if (created != nullptr) {
            TARN_AUTOCONF_NODE* stack = nullptr;
            detach(object, created, &stack);
            remove_detached(object, stack);
        }
        return result;
    }
    *out = current;
    return TARN_S_OK;
}

TARN_RESULT autoconf_set_value(TARN_AUTOCONF_OBJECT* object, TARN_AUTOCONF_NODE* node,
                               std::uint32_t type, std::uint32_t number, std::uint8_t* data,
                               std::uint32_t length)
{
    // The root takes no value, a type once set cannot be exchanged for another, a reference cannot
    // be written again, and a node with children, attributes included, is refused. Below a parent
    // with a value, only an attribute may take one.
    const bool refused =
        node == &object->root || (node->type != TARN_AUTOCONF_NODE_NONE && node->type != type) ||
        node->type == TARN_AUTOCONF_NODE_DWORD_REF || node->first_child != nullptr ||
        (node->parent != nullptr && node->parent->type != TARN_AUTOCONF_NODE_NONE &&
         type != TARN_AUTOCONF_NODE_NONE && type != TARN_AUTOCONF_NODE_ATTRIBUTE);
    if (refused) {
        tree_free(object, data);
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Only texts and blobs are compared with the old value. For the other types changed stays
    // true, so writing the same number again still stamps the node and asks for another pass.
    bool changed = true;
    if (is_text(type)) {
        const char* old_text = reinterpret_cast<const char*>(node->data);
        const char* new_text = reinterpret_cast<const char*>(data);
        changed =
            !((old_text == nullptr && new_text == nullptr) ||
              (old_text != nullptr && new_text != nullptr && std::strcmp(old_text, new_text) == 0));
    } else if (type == TARN_AUTOCONF_NODE_BLOB) {
        changed = !(node->type == type && node->length == length &&
                    (length == 0 || std::memcmp(node->data, data, length) == 0));
    }
    if (node->type != type) {
        ++object->structure; // an element that becomes an attribute leaves the counts of its name
    }
    // The old buffer goes only after the comparison above has read it. data must be a separate
    // block: the node's own buffer would be freed here and then kept.
    tree_free(object, node->data);
    node->data = holds_buffer(type) ? data : nullptr;
    if (!holds_buffer(type)) {
        tree_free(object, data);
    }
    node->type = type;
    // Buffer types clear number and number types have no data, so a node holds its value in one
    // place only.
    node->number = holds_buffer(type) ? 0 : number;
    node->length = type == TARN_AUTOCONF_NODE_NONE ? 0 : holds_buffer(type) ? length : 4;
    if (changed) {
        mark_modified(object);
        stamp(object, node);
    }
    return TARN_S_OK;
}

TARN_RESULT autoconf_set_portion(TARN_AUTOCONF_OBJECT* object, TARN_AUTOCONF_NODE* node,
                                 std::uint32_t type, std::uint32_t offset, const void* source,
                                 std::uint32_t count)
{
    // A text needs one byte more than the portion: 3 characters at offset 4 need 8 bytes.
    const std::uint32_t terminator = is_text(type) ? 1 : 0;
    // Summed in 64 bits, because in 32 bits an offset of 0xFFFFFFFF plus 1 would wrap to 0 and
    // pass as a tiny size.
    const std::uint64_t end = std::uint64_t{offset} + count + terminator;
    if (end > 0xFFFFFFFFu) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const auto needed = static_cast<std::uint32_t>(end);
    // A node that already has the type is written in place, without the checks of
    // autoconf_set_value; a text with attributes can therefore still be written here. The type
    // must be one that holds a buffer, as this path writes to data.
    if (node->type == type && node != &object->root) {
        if (node->length < needed) {
            // The new block is zeroed, so a gap between the old end and the offset reads as zeros.
            // The old value stays untouched if the allocation fails.
            auto* grown = static_cast<std::uint8_t*>(tree_alloc(object, needed));
            if (grown == nullptr) {
                return TARN_E_NO_MEMORY;
            }
            if (node->data != nullptr) {
                std::memcpy(grown, node->data, node->length);
            }
            tree_free(object, node->data);
            node->data = grown;
            node->length = needed;
        }
        if (count > 0) {
            std::memcpy(node->data + offset, source, count);
        }
        // The NUL goes to the end of the whole value, not behind the portion: 3 characters written
        // at offset 0 of a 9-byte text leave the bytes after them in place.
        if (terminator != 0) {
            node->data[node->length - 1] = 0;
        }
        // Only the stamp is set on this path, not the flag that asks for another pass; a first
        // portion gets both through autoconf_set_value.
        stamp(object, node);
        return TARN_S_OK;
    }
    // An empty blob still gets a block of one byte, so null can only mean that memory ran out.
    auto* fresh = static_cast<std::uint8_t*>(tree_alloc(object, needed == 0 ? 1 : needed));
    if (fresh == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    if (count > 0) {
        std::memcpy(fresh + offset, source, count);
    }
    // fresh belongs to autoconf_set_value from here on, which frees it if the node refuses the
    // value.
    return autoconf_set_value(object, node, type, 0, fresh, needed);
}

void autoconf_remove(TARN_AUTOCONF_OBJECT* object, TARN_AUTOCONF_NODE* node)
{
    // The parent is found again by its id: a reference of the subtree may have owned it.
    const std::uint32_t parent = node->parent != nullptr ? node->parent->id : 0;
    // The node must not be the root, which lies inside the object and is no block that could be
    // freed.
    TARN_AUTOCONF_NODE* stack = nullptr;
    detach(object, node, &stack);
    remove_detached(object, stack);
    // A parent that went along with the removal is simply not found, and then nothing is stamped.
    if (TARN_AUTOCONF_NODE* still = autoconf_find_id(object, parent); still != nullptr) {
        stamp(object, still);
    }
}

bool autoconf_node_changed(const TARN_AUTOCONF_OBJECT* object, const TARN_AUTOCONF_NODE* node)
{
    // With the counter at 7, a stamp of 6 counts as changed. A change made now gets stamp 7 and
    // shows only once the counter is 8.
    return node->stamp + 1 == object->pass_counter;
}

bool autoconf_subtree_changed(const TARN_AUTOCONF_OBJECT* object, const TARN_AUTOCONF_NODE* node)
{
    // Visits the subtree depth first through the parent links, without recursion or a stack, and
    // stops at the first changed node.
    const TARN_AUTOCONF_NODE* at = node;
    for (;;) {
        if (autoconf_node_changed(object, at)) {
            return true;
        }
        if (at->first_child != nullptr) {
            at = at->first_child;
            continue;
        }
        // Climbs until a sibling is left to visit. Stopping at node keeps the walk inside the
        // subtree, since its own siblings must not be looked at.
        while (at != node && at->next == nullptr) {
            at = at->parent;
        }
        if (at == node) {
            return false;
        }
        at = at->next;
    }
}
