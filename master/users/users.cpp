// Users module: the ENI's users list and the advisory lock of a master (users.h).
#include "master/users/users.h"

#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/xml/xml_services.h"

#include <cstring>
#include <iterator>

namespace {

// Turns the User elements of a configuration into an array of entries and lets one entry at a time
// hold the master. The element start hook appends a zeroed entry, the text hook fills the last
// one, and the element end hook refuses it if it is incomplete. The lock services then search that
// array by name, with or without a password, and keep a pointer to the entry found. That pointer
// leads into the array, so code that moves or frees the array has to correct or clear it as well.
struct TARN_USER_ENTRY {
    char* name;
    std::uint32_t name_length;
    char* password;
    std::uint32_t password_length;
    std::uint16_t role;
};

// holder is null while nobody holds the master, otherwise it points at one of the count entries in
// users. It is not a copy: growing the array rebases it and freeing the array clears it.
struct TARN_USERS_CONTEXT {
    TARN_USER_ENTRY* users;
    std::uint32_t count;
    const TARN_USER_ENTRY* holder;
};

void users_state_fini(TARN_ENV* env, void* state);
TARN_RESULT users_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE* queue,
                                   TARN_ASYNC_REQUEST** request);
TARN_RESULT users_on_element_start(TARN_ENV* env, void* context);
TARN_RESULT users_on_element_text(TARN_ENV* env, void* context);
TARN_RESULT users_on_element_end(TARN_ENV* env, void* context);
TARN_RESULT users_lock(TARN_ENV* env, void* context, const char* name, std::uint16_t length);
TARN_RESULT users_lock_ex(TARN_ENV* env, void* context, const char* name, std::uint16_t length,
                          const char* password, std::uint16_t password_length);
TARN_RESULT users_unlock(TARN_ENV* env, void* context, const char* name, std::uint16_t length,
                         const char* password, std::uint16_t password_length);
TARN_RESULT users_get_current(TARN_ENV* env, void* context, char* buffer, std::uint16_t* length);
TARN_RESULT users_is_locked(TARN_ENV* env, void* context, std::uint8_t* locked);

// The handlers cast their context to TARN_USERS_CONTEXT, the type named in the state entry, so a
// handler added here has to expect the same type.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<TARN_USERS_CONTEXT>(TARN_ENV_KIND_MASTER, nullptr, users_state_fini),
    registrar_hook<SVC_MASTER_EVT_CONFIG_UNLOAD, users_on_config_unload>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_START, users_on_element_start>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_TEXT, users_on_element_text>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_XML_EVT_ELEMENT_END, users_on_element_end>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_USERS_LOCK, users_lock>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_USERS_LOCK_EX, users_lock_ex>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_USERS_UNLOCK, users_unlock>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_USERS_GET_CURRENT, users_get_current>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_USERS_IS_LOCKED, users_is_locked>(TARN_ENV_KIND_MASTER),
};

constexpr const char* kUserPath = "EtherCATConfig/Config/Users/User";
// The text hook tests this full path first. The shorter patterns it tries afterwards then only
// have to tell the children of a User apart.
constexpr const char* kUserChildPath = "EtherCATConfig/Config/Users/User/~";

// A failed call counts as no match, for instance when no parser is open, so the hooks pass over
// the element instead of failing. The call goes upward because the XML module implements its path
// test in the root environment, not in the master.
bool path_is(TARN_ENV* env, const char* pattern)
{
    std::uint8_t match = 0;
    const TARN_RESULT result = service_call_upward(env, SVC_XML_PATH_IS, pattern, &match);
    return TARN_SUCCEEDED(result) && match != 0;
}

// Serves both the unload event and the end of the environment. Resetting the pointer and the count
// makes a second run find no entries, and clearing holder keeps it from pointing into freed
// memory.
void free_list(TARN_ENV* env, TARN_USERS_CONTEXT* users)
{
    for (std::uint32_t i = 0; i < users->count; ++i) {
        env_free(env, users->users[i].name);
        env_free(env, users->users[i].password);
    }
    env_free(env, users->users);
    users->users = nullptr;
    users->count = 0;
    users->holder = nullptr;
}

void users_state_fini(TARN_ENV* env, void* state)
{
    free_list(env, static_cast<TARN_USERS_CONTEXT*>(state));
}

TARN_RESULT users_on_config_unload(TARN_ENV* env, void* context, TARN_SYNC_QUEUE*,
                                   TARN_ASYNC_REQUEST**)
{
    free_list(env, static_cast<TARN_USERS_CONTEXT*>(context));
    return TARN_S_OK;
}

TARN_RESULT users_on_element_start(TARN_ENV* env, void* context)
{
    auto* users = static_cast<TARN_USERS_CONTEXT*>(context);
    if (!path_is(env, kUserPath)) {
        return TARN_S_OK;
    }
    // The heap's reallocation clears the block pointer when it fails: keep the old one, so that
    // the list read so far (and the holder pointing into it) stays as it was.
    void* block = users->users;
    // One more entry than count is requested, so the block grows with each User element and the
    // new entry lies at index count.
    service_call(env, SVC_MEMORY_REALLOC, sizeof(TARN_USER_ENTRY) * (users->count + 1), &block);
    if (block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    const TARN_USER_ENTRY* old = users->users;
    users->users = static_cast<TARN_USER_ENTRY*>(block);
    // The block may have moved, so the holder is carried over by its index: a holder at old + 1
    // becomes users + 1.
    if (users->holder != nullptr) {
        users->holder = users->users + (users->holder - old);
    }
    // The zeroes matter: null name, null password and role 0 are what the element end hook
    // recognises as not given. The count goes up only after the entry is cleared.
    std::memset(&users->users[users->count], 0, sizeof(TARN_USER_ENTRY));
    ++users->count;
    return TARN_S_OK;
}

// Reads the current text, undoes the scrambling and stores it in *text, freeing what was there.
TARN_RESULT read_unscrambled(TARN_ENV* env, char** text, std::uint32_t* length)
{
    std::uint32_t size = 0;
    // Asks for the size alone. With size 0 the string service answers with an error but stores the
    // size it needs, so an error counts as real only when size is still 0.
    TARN_RESULT result = service_call_upward(env, SVC_XML_GET_STRING, nullptr, &size);
    if (TARN_FAILED(result) && size == 0) {
        return result;
    }
    if (size == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    auto* block = static_cast<char*>(env_alloc(env, size));
    if (block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    std::uint32_t got = size;
    result = service_call_upward(env, SVC_XML_GET_STRING, block, &got);
    if (TARN_FAILED(result)) {
        env_free(env, block);
        return result;
    }
    // size includes the terminator, which must stay outside the exclusive-or. For a five-letter
    // name size is 6, the loop changes bytes 0 to 4, and the stored length is 5.
    block[size - 1] = '\0';
    for (std::uint32_t i = 0; i + 1 < size; ++i) {
        block[i] = static_cast<char>(static_cast<std::uint8_t>(block[i]) ^ TARN_USERS_SCRAMBLE);
    }
    // The old text is released only once the new one is complete, so a failure further up leaves
    // the entry as it was.
    env_free(env, *text);
    *text = block;
    *length = size - 1;
    return TARN_S_OK;
}

TARN_RESULT users_on_element_text(TARN_ENV* env, void* context)
{
    auto* users = static_cast<TARN_USERS_CONTEXT*>(context);
    if (users->count == 0 || !path_is(env, kUserChildPath)) {
        return TARN_S_OK;
    }
    // The last entry is the User element being read, because its start event appended it.
    TARN_USER_ENTRY& entry = users->users[users->count - 1];
    if (path_is(env, "Users/User/Name")) {
        return read_unscrambled(env, &entry.name, &entry.name_length);
    }
    if (path_is(env, "Users/User/Password")) {
        return read_unscrambled(env, &entry.password, &entry.password_length);
    }
    if (path_is(env, "Users/User/Roles")) {
        return service_call_upward(env, SVC_XML_GET_UINT16, &entry.role);
    }
    return TARN_S_OK;
}

TARN_RESULT users_on_element_end(TARN_ENV* env, void* context)
{
    auto* users = static_cast<TARN_USERS_CONTEXT*>(context);
    if (users->count == 0 || !path_is(env, kUserPath)) {
        return TARN_S_OK;
    }
    const TARN_USER_ENTRY& entry = users->users[users->count - 1];
    // The refused entry stays in the list with whatever fields it has, which is why the matching
    // functions test for null name and password.
    if (entry.name == nullptr || entry.password == nullptr || entry.role == 0) {
        return TARN_E_CONFIG_VERIFICATION;
    }
    return TARN_S_OK;
}

char lower(char c)
{
    // Folds ASCII letters only, 'D' (68) becoming 'd' (100). Bytes of multi-byte UTF-8 characters
    // pass unchanged and have to match exactly.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool name_matches(const TARN_USER_ENTRY& entry, const char* name, std::uint16_t length)
{
    // The lengths are compared first, so the loop stays inside both strings and name needs no
    // terminator. It also means that "Admi" does not match "Admin".
    if (entry.name == nullptr || entry.name_length != length) {
        return false;
    }
    for (std::uint16_t i = 0; i < length; ++i) {
        if (lower(entry.name[i]) != lower(name[i])) {
            return false;
        }
    }
    return true;
}

bool password_matches(const TARN_USER_ENTRY& entry, const char* password, std::uint16_t length)
{
    return entry.password != nullptr && entry.password_length == length &&
           std::memcmp(entry.password, password, length) == 0;
}

// The first entry whose name, and unless password is null whose password, match.
const TARN_USER_ENTRY* find_user(const TARN_USERS_CONTEXT* users, const char* name,
                                 std::uint16_t length, const char* password,
                                 std::uint16_t password_length)
{
    // With two entries of the same name, a lookup without password gives the first, while one with
    // a password goes on to the entry whose password fits.
    for (std::uint32_t i = 0; i < users->count; ++i) {
        const TARN_USER_ENTRY& entry = users->users[i];
        if (name_matches(entry, name, length) &&
            (password == nullptr || password_matches(entry, password, password_length))) {
            return &entry;
        }
    }
    return nullptr;
}

TARN_RESULT lock_as(TARN_USERS_CONTEXT* users, const char* name, std::uint16_t length,
                    const char* password, std::uint16_t password_length)
{
    // Tested before the lookup, so a held master answers "locked" even for an unknown name or for
    // the holder itself. Locks do not nest.
    if (users->holder != nullptr) {
        return TARN_E_MASTER_LOCKED;
    }
    const TARN_USER_ENTRY* entry = find_user(users, name, length, password, password_length);
    if (entry == nullptr) {
        return TARN_E_USER_NOT_FOUND;
    }
    users->holder = entry;
    return TARN_S_OK;
}

TARN_RESULT users_lock(TARN_ENV*, void* context, const char* name, std::uint16_t length)
{
    if (name == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The null password tells find_user to compare names only.
    return lock_as(static_cast<TARN_USERS_CONTEXT*>(context), name, length, nullptr, 0);
}

TARN_RESULT users_lock_ex(TARN_ENV*, void* context, const char* name, std::uint16_t length,
                          const char* password, std::uint16_t password_length)
{
    // A null password must be refused here, since find_user would take it as a request to match by
    // name alone.
    if (name == nullptr || password == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return lock_as(static_cast<TARN_USERS_CONTEXT*>(context), name, length, password,
                   password_length);
}

TARN_RESULT users_unlock(TARN_ENV*, void* context, const char* name, std::uint16_t length,
                         const char* password, std::uint16_t password_length)
{
    if (name == nullptr || password == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    auto* users = static_cast<TARN_USERS_CONTEXT*>(context);
    // With nothing held the name and password are not looked up, so unlocking succeeds for unknown
    // users too.
    if (users->holder == nullptr) {
        return TARN_S_OK;
    }
    const TARN_USER_ENTRY* entry = find_user(users, name, length, password, password_length);
    if (entry == nullptr) {
        return TARN_E_USER_NOT_FOUND;
    }
    // The larger number is the weaker role: role 2 against a holder of role 1 is refused, role 1
    // against a holder of role 2 goes on to release. Equal numbers pass, which covers the holder
    // itself.
    if (entry->role > users->holder->role) {
        return TARN_E_NO_RIGHTS;
    }
    users->holder = nullptr;
    return TARN_S_OK;
}

TARN_RESULT users_get_current(TARN_ENV*, void* context, char* buffer, std::uint16_t* length)
{
    if (length == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const auto* users = static_cast<const TARN_USERS_CONTEXT*>(context);
    if (users->holder == nullptr) {
        *length = 0;
        return TARN_S_OK;
    }
    const auto needed = static_cast<std::uint16_t>(users->holder->name_length + 1);
    std::uint16_t copied = 0;
    if (buffer != nullptr) {
        // The count takes in the terminator. For "Operator" needed is 9: a length of 4 copies
        // "Oper" without a terminator, a length of 9 copies the whole string with it.
        copied = *length < needed ? *length : needed;
        std::memcpy(buffer, users->holder->name, copied);
    }
    *length = needed;
    // A null buffer leaves copied at 0, which is below needed, so a pure size query gives the
    // limit code.
    return copied < needed ? TARN_S_BUFFER_LIMIT : TARN_S_OK;
}

TARN_RESULT users_is_locked(TARN_ENV*, void* context, std::uint8_t* locked)
{
    if (locked == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *locked = static_cast<const TARN_USERS_CONTEXT*>(context)->holder != nullptr ? 1 : 0;
    return TARN_S_OK;
}

} // namespace

TARN_RESULT users_module_entry(TARN_ENV* env, void*)
{
    // Only records the table with the registrar; the list itself is built later by the hooks,
    // during a configuration load.
    return registrar_record_table(env, TARN_MODULE_USERS, kRegistrations,
                                  std::size(kRegistrations));
}
