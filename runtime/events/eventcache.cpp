// Event handler: filters, client lists and the event cache of one environment's state.
//
// All of it runs on the thread of the state's environment; nothing here allocates except making
// a cache, adding a filter and making a client.
#include "runtime/events/eventhandler.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

// Stands for "not found" in list_find, whose real results are positions below the cache's depth.
constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;

// Filters are added on the thread of the client's opener, while the client may be listed in the
// states of other environments too: a raise there compares this epoch with the one its
// remembered codes were found under. The attach that lists a client on another thread passes
// through a task of that thread, which orders the filter before the raise.
std::atomic<std::uint32_t> g_filter_epoch{0};

// Counts up to the null that ends a client list. Each entry owns depth + 1 slots, so even a full
// list keeps its terminator and the walk stops inside the entry's own slots.
std::uint32_t list_length(TARN_EVENT_CLIENT* const* list)
{
    std::uint32_t n = 0;
    while (list[n] != nullptr) {
        ++n;
    }
    return n;
}

std::uint32_t list_find(TARN_EVENT_CLIENT* const* list, const TARN_EVENT_CLIENT* client)
{
    for (std::uint32_t n = 0; list[n] != nullptr; ++n) {
        if (list[n] == client) {
            return n;
        }
    }
    return kNoEntry;
}

// Moves the last entry (code, list, flag) into entry i, and forgets the last.
void cache_remove_entry(TARN_EVENT_CACHE* cache, std::uint32_t i)
{
    const std::uint32_t last = cache->used - 1;
    // The terminator's slot is copied too. The lists are copied rather than their pointers
    // swapped, so entry i keeps pointing at slice i of the storage.
    const std::size_t list_bytes = (cache->depth + 1) * sizeof(TARN_EVENT_CLIENT*);
    if (i != last) {
        cache->codes[i] = cache->codes[last];
        std::memcpy(cache->entries[i].clients, cache->entries[last].clients, list_bytes);
        cache->entries[i].overflow = cache->entries[last].overflow;
    }
    cache->codes[last] = 0;
    std::memset(cache->entries[last].clients, 0, list_bytes);
    cache->entries[last].overflow = 0;
    cache->used = last;
}

// Refills an overflowing entry that lost a client from the client list, in list order.
void cache_top_up(const TARN_EVENTHANDLER_STATE* state, std::uint32_t i)
{
    const TARN_EVENT_CACHE& cache = state->cache;
    TARN_EVENT_CACHE_ENTRY& entry = cache.entries[i];
    std::uint32_t n = list_length(entry.clients);
    // The mark is set again only if a matching client still finds no room. With depth 2, matching
    // clients A, B, C and a list of A, B, removing A leaves B; C then fills the free slot and the
    // mark stays 0. A fourth matching client D would set it again.
    entry.overflow = 0;
    for (const TARN_EVENT_CLIENT_LINK* link = state->clients; link != nullptr; link = link->next) {
        TARN_EVENT_CLIENT* client = link->client;
        // Clients still in the entry are passed over, so none is listed twice.
        if (!eventhandler_client_matches(client, cache.codes[i]) ||
            list_find(entry.clients, client) != kNoEntry) {
            continue;
        }
        if (n >= cache.depth) {
            entry.overflow = 1;
            return;
        }
        entry.clients[n++] = client;
        entry.clients[n] = nullptr;
    }
}

} // namespace

// Replaces the state's cache by an empty one for count codes with up to depth clients each. On any
// failure the state keeps the cache it had, because the old arrays are released only after all
// three new ones exist.
TARN_RESULT eventhandler_cache_create(TARN_EVENTHANDLER_STATE* state, std::uint32_t count,
                                      std::uint32_t depth)
{
    if (state == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (count == 0 || depth == 0) {
        return TARN_E_BAD_INI_CONTENT;
    }
    // One slot more than depth per entry, for the terminating null. The 64-bit product of two
    // 32-bit values cannot wrap here, and the check below keeps its size in bytes within size_t.
    const std::uint64_t references = std::uint64_t{count} * (std::uint64_t{depth} + 1);
    if (references > SIZE_MAX / sizeof(TARN_EVENT_CLIENT*) / 2) {
        return TARN_E_NO_MEMORY;
    }
    TARN_ENV* env = state->env;
    TARN_EVENT_CACHE cache{};
    cache.capacity = count;
    cache.depth = depth;
    cache.codes =
        static_cast<TARN_EVENT_CODE*>(env_alloc_zeroed(env, count * sizeof(TARN_EVENT_CODE)));
    cache.entries = static_cast<TARN_EVENT_CACHE_ENTRY*>(
        env_alloc_zeroed(env, count * sizeof(TARN_EVENT_CACHE_ENTRY)));
    cache.storage = static_cast<TARN_EVENT_CLIENT**>(
        env_alloc_zeroed(env, static_cast<std::size_t>(references) * sizeof(TARN_EVENT_CLIENT*)));
    if (cache.codes == nullptr || cache.entries == nullptr || cache.storage == nullptr) {
        env_free(env, cache.codes);
        env_free(env, cache.entries);
        env_free(env, cache.storage);
        return TARN_E_NO_MEMORY;
    }
    // All lists share one block. With depth 3 each entry takes 4 slots, so entry 2 starts at slot
    // 8.
    for (std::uint32_t i = 0; i < count; ++i) {
        cache.entries[i].clients = cache.storage + std::size_t{i} * (depth + 1);
    }
    env_free(env, state->cache.codes);
    env_free(env, state->cache.entries);
    env_free(env, state->cache.storage);
    state->cache = cache;
    return TARN_S_OK;
}

// Forgets every code but keeps the arrays for reuse. A cache that was never created has capacity 0
// and is left alone.
void eventhandler_cache_clear(TARN_EVENT_CACHE* cache)
{
    if (cache == nullptr || cache->capacity == 0) {
        return;
    }
    cache->used = 0;
    std::memset(cache->codes, 0, cache->capacity * sizeof(TARN_EVENT_CODE));
    std::memset(cache->storage, 0,
                std::size_t{cache->capacity} * (cache->depth + 1) * sizeof(TARN_EVENT_CLIENT*));
    // Only the mark is reset: the entries' list pointers must go on pointing into the storage.
    for (std::uint32_t i = 0; i < cache->capacity; ++i) {
        cache->entries[i].overflow = 0;
    }
}

// One matching filter is enough, and a client without filters matches no code.
bool eventhandler_client_matches(const TARN_EVENT_CLIENT* client, TARN_EVENT_CODE code)
{
    for (const TARN_EVENT_FILTER* filter = client->filters; filter != nullptr;
         filter = filter->next) {
        if (eventhandler_filter_matches(filter->code, filter->mask, code)) {
            return true;
        }
    }
    return false;
}

// Takes a client from the state's pool and hands it out idle, closed and without filters; it is
// not yet in any list. *client is written only on success. The state becomes the owner, whose
// pools also supply the client's filters and take everything back in eventhandler_client_free.
TARN_RESULT eventhandler_client_create(TARN_EVENTHANDLER_STATE* state, TARN_SYNC_QUEUE* parameter,
                                       TARN_EVENT_CLIENT** client)
{
    if (state == nullptr || client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    void* payload = nullptr;
    const TARN_RESULT result = elempool_get(state->env, state->client_pool, &payload, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    auto* made = static_cast<TARN_EVENT_CLIENT*>(payload);
    *made = TARN_EVENT_CLIENT{};
    made->owner = state;
    made->parameter = parameter;
    made->queue = parameter;
    made->capacity = TARN_EVENT_CLIENT_DEFAULT_CAPACITY;
    made->state_word = TARN_EVENT_CLIENT_IDLE;
    made->mode = TARN_EVENT_CLIENT_CLOSED;
    *client = made;
    return TARN_S_OK;
}

TARN_RESULT eventhandler_filter_add(TARN_EVENT_CLIENT* client, TARN_EVENT_CODE code,
                                    std::uint32_t mask)
{
    if (client == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Filters can be added only while the client is idle.
    if (client->state_word != TARN_EVENT_CLIENT_IDLE) {
        return TARN_E_INVALID_FOR_STATE;
    }
    // Bits outside the mask are dropped so that equal filters compare equal: 0x1028000F and
    // 0x10280010 under mask 0xFFFF0000 are both stored as 0x10280000. The severity bits are kept
    // even where the mask lacks them.
    const TARN_EVENT_CODE stored = code & (mask | TARN_EVENT_SEVERITY_MASK);
    for (const TARN_EVENT_FILTER* filter = client->filters; filter != nullptr;
         filter = filter->next) {
        // A repeated filter succeeds without taking an element or advancing the epoch.
        if (filter->code == stored && filter->mask == mask) {
            return TARN_S_OK;
        }
    }
    TARN_EVENTHANDLER_STATE* owner = client->owner;
    void* payload = nullptr;
    const TARN_RESULT result = elempool_get(owner->env, owner->filter_pool, &payload, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    auto* filter = static_cast<TARN_EVENT_FILTER*>(payload);
    filter->code = stored;
    filter->mask = mask;
    filter->next = client->filters;
    client->filters = filter;
    // Advanced only once the filter is linked. The release pairs with the acquire in
    // eventhandler_filter_epoch, so a thread that reads the new epoch also sees the filter.
    g_filter_epoch.fetch_add(1, std::memory_order_release);
    return TARN_S_OK;
}

std::uint32_t eventhandler_filter_epoch()
{
    return g_filter_epoch.load(std::memory_order_acquire);
}

// Returns the filters and then the client to the owner's pools. It does not take the client out of
// any list or cache entry, so eventhandler_list_remove has to come first for each state that lists
// it.
void eventhandler_client_free(TARN_EVENT_CLIENT* client)
{
    if (client == nullptr) {
        return;
    }
    TARN_EVENTHANDLER_STATE* owner = client->owner;
    TARN_EVENT_FILTER* filter = client->filters;
    client->filters = nullptr;
    while (filter != nullptr) {
        // Read before the filter goes back to the pool, after which its memory is no longer ours.
        TARN_EVENT_FILTER* next = filter->next;
        elempool_put(owner->env, owner->filter_pool, filter);
        filter = next;
    }
    elempool_put(owner->env, owner->client_pool, client);
}

// Puts the client at the head of the list, using a link the caller supplies, and brings the cached
// lists up to date in place, so cached codes need not be looked up again.
void eventhandler_list_add(TARN_EVENTHANDLER_STATE* state, TARN_EVENT_CLIENT* client,
                           TARN_EVENT_CLIENT_LINK* link)
{
    link->client = client;
    link->next = state->clients;
    state->clients = link;
    // A code noted as unheard may match the new client, so these notes start afresh.
    state->unheard_count = 0;
    state->unheard_next = 0;
    TARN_EVENT_CACHE& cache = state->cache;
    for (std::uint32_t i = 0; i < cache.used; ++i) {
        if (!eventhandler_client_matches(client, cache.codes[i])) {
            continue;
        }
        TARN_EVENT_CACHE_ENTRY& entry = cache.entries[i];
        const std::uint32_t n = list_length(entry.clients);
        // With depth 2, a list of one client gets the new one in slot 1 and the null in slot 2,
        // the extra slot. A list of two is full, and only the mark tells that a matching client is
        // left out.
        if (n < cache.depth) {
            entry.clients[n] = client;
            entry.clients[n + 1] = nullptr;
        } else {
            entry.overflow = 1;
        }
    }
}

// Unlinks the client and removes it from every cached list. The link goes back to the caller; null
// means the client was not listed, and the cache is then untouched.
TARN_EVENT_CLIENT_LINK* eventhandler_list_remove(TARN_EVENTHANDLER_STATE* state,
                                                 TARN_EVENT_CLIENT* client)
{
    // Points at the pointer to change, so the head needs no case of its own.
    TARN_EVENT_CLIENT_LINK** position = &state->clients;
    while (*position != nullptr && (*position)->client != client) {
        position = &(*position)->next;
    }
    TARN_EVENT_CLIENT_LINK* link = *position;
    if (link == nullptr) {
        return nullptr;
    }
    *position = link->next;
    link->next = nullptr;

    TARN_EVENT_CACHE& cache = state->cache;
    std::uint32_t i = 0;
    while (i < cache.used) {
        TARN_EVENT_CACHE_ENTRY& entry = cache.entries[i];
        const std::uint32_t at = list_find(entry.clients, client);
        if (at == kNoEntry) {
            ++i;
            continue;
        }
        const std::uint32_t n = list_length(entry.clients);
        // The last client fills the gap, so the order within an entry is not kept. When the client
        // is itself the last, this writes it onto itself and the next line clears it.
        entry.clients[at] = entry.clients[n - 1];
        entry.clients[n - 1] = nullptr;
        // An entry that lost its only client is dropped whole, even when marked as overflowing, as
        // can happen with depth 1.
        if (n == 1) {
            // The entry moved into place has not been looked at yet: stay at i.
            cache_remove_entry(&cache, i);
            continue;
        }
        // Works only because the client's link is already out of the list; otherwise the refill
        // would put the client straight back.
        if (entry.overflow != 0) {
            cache_top_up(state, i);
        }
        ++i;
    }
    return link;
}
