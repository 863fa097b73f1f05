// The master creator: the creator record, its services and events in the root, the module list
// it runs at start-up, the library as the master layer reaches it, and the configuration names
// of the library's INI file. Creating and freeing masters is in creator_masters.cpp.
#include "master/creator/creator.h"

#include "core/handles/handles_services.h"
#include "core/ini/ini.h"
#include "core/ini/ini_parser.h"
#include "core/ini/ini_services.h"
#include "core/log/log.h"
#include "core/memory/heap.h"
#include "core/os/os.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/instance/master.h"
#include "runtime/tasks/master_hooks_services.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Sets up and takes down a creator, a record hung on an environment as its user object. Setup
// makes the record under its lock, declares the events and makes the environment known, then
// releases the lock and runs the module list, installs the recordings and loads the INI file; if
// that later stage fails, it undoes everything through the normal destruction. Destruction frees
// the masters first, tells the modules to stop and tear down, and removes lock and record last.
// Masters are found by comparing names under the lock, and configuration names are read from the
// INI file anew at each query.
TARN_RESULT creator_lock_enter(TARN_ENV* env, void* context);
TARN_RESULT creator_lock_leave(TARN_ENV* env, void* context);
TARN_RESULT creator_create_env(TARN_ENV* env, void* context, TARN_ENV** out);
TARN_RESULT creator_get_ini_path(TARN_ENV* env, void* context, const char** path);
TARN_RESULT creator_find_by_name(TARN_ENV* env, void* context, const char* name,
                                 TARN_HANDLE* handle);
TARN_RESULT creator_find_by_configuration(TARN_ENV* env, void* context, const char* name,
                                          TARN_HANDLE* handle);
TARN_RESULT creator_free_block(TARN_ENV* env, void* context, void* block);
TARN_RESULT creator_copy_ini_path(TARN_ENV* env, void* context, char* buffer,
                                  std::uint32_t* length);
TARN_RESULT creator_on_ini_attach(TARN_ENV* env, void* context);
TARN_RESULT creator_on_ini_parsed(TARN_ENV* env, void* context);
void creator_report_missing_configurations(TARN_CREATOR* record);

// What the creator registers. Its events are declared in the root by the creator itself, before
// the module list runs, so that every module may hook them from its entry on. Its services are
// recorded with the registrar once the module list has run, with the creator record as module
// context: the installation puts them in the root, and the two task services also in every
// master environment. The creator lock is implemented directly when the record is made, since it
// exists only on the platform with executor threads and is held while the creator sets up.
constexpr TARN_SERVICE_ID kCreatorEvents[] = {
    SVC_CREATOR_ON_INI_ATTACH.id,         SVC_CREATOR_ON_INI_PARSED.id,
    SVC_CREATOR_ON_MODULES_REGISTERED.id, SVC_CREATOR_ON_ENV_CREATED.id,
    SVC_CREATOR_ON_STOPPING.id,           SVC_CREATOR_ON_TEARDOWN.id,
};
constexpr TARN_ENV_KIND_MASK kRoot = TARN_ENV_KIND_ROOT;
constexpr TARN_ENV_KIND_MASK kRootAndMasters = TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER;
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_CREATOR_CREATE_ENV, creator_create_env>(kRoot),
    registrar_implement<SVC_CREATOR_GET_INI_PATH, creator_get_ini_path>(kRoot),
    registrar_implement<SVC_CREATOR_FIND_MASTER_BY_NAME, creator_find_by_name>(kRoot),
    registrar_implement<SVC_CREATOR_FIND_MASTER_BY_CONFIGURATION, creator_find_by_configuration>(
        kRoot),
    registrar_implement<SVC_CREATOR_FREE_BLOCK, creator_free_block>(kRoot),
    registrar_implement<SVC_CREATOR_TEARDOWN_TASK, creator_teardown_task>(kRootAndMasters),
    registrar_implement<SVC_CREATOR_START_DONE_TASK, creator_start_done_task>(kRootAndMasters),
    registrar_implement<SVC_CREATOR_COPY_INI_PATH, creator_copy_ini_path>(kRoot),
};

constexpr std::size_t kNameBuffer = 256;
// Size of the key's text with its terminator. It is also the size walk_configurations copies into
// its caller's name buffer, and the bound on the number of names in the start-up report, so these
// change together.
constexpr std::size_t kMastersKeySize = 512;

// The default creator; exports read it without a lock.
std::atomic<TARN_ENV*> g_default_creator{nullptr};

// The precision cuts the text at 259 characters, so a folder of 300 loses at least its last 41; a
// null source gives an empty string.
void copy_limited(char* to, const char* from)
{
    std::snprintf(to, TARN_CREATOR_TEXT_SIZE, "%.259s", from != nullptr ? from : "");
}

// Withdraws what the creator registered itself: the lock services and the events. The recorded
// services go with the registrar's teardown.
void creator_withdraw_services(TARN_ENV* env, TARN_CREATOR* record)
{
    // Results are ignored on purpose: setup also comes here when it fails before the events, or on
    // the polled platform the lock services, were put in place. The handlers go before the
    // services they implement.
    env_unregister_handler(env, SVC_CREATOR_LOCK, creator_lock_enter, record);
    env_unregister_handler(env, SVC_CREATOR_UNLOCK, creator_lock_leave, record);
    env_undeclare_service(env, SVC_CREATOR_LOCK.id);
    env_undeclare_service(env, SVC_CREATOR_UNLOCK.id);
    for (TARN_SERVICE_ID id : kCreatorEvents) {
        env_undeclare_service(env, id);
    }
}

// If the record has a lock, the caller must hold it, entered once: it is left here and then
// deleted. The user object is cleared first, so creator_record finds nothing from then on. The
// environment itself is not destroyed; it stays with whoever made it.
void creator_free_record(TARN_ENV* env, TARN_CREATOR* record)
{
    env_set_user_object(env, nullptr);
    env_free(env, record->ini_path);
    if (record->lock != nullptr) {
        TarnLeaveCriticalSection(record->lock);
        TarnDeleteCriticalSection(record->lock);
    }
    env_free(env, record);
}

TARN_RESULT creator_declare_events(TARN_ENV* env)
{
    // Stops at the first failure and leaves the events declared so far in place; the caller
    // withdraws the whole list.
    for (TARN_SERVICE_ID id : kCreatorEvents) {
        const TARN_RESULT result = env_declare_service(env, id);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return TARN_S_OK;
}

// Runs the module list, records the creator's own table after it and installs every recording.
TARN_RESULT creator_register_modules(TARN_ENV* root, TARN_CREATOR* record,
                                     const TARN_MODULE_LIST_ENTRY* modules, std::size_t count)
{
    TARN_RESULT result = env_run_module_entries(root, modules, count);
    if (TARN_SUCCEEDED(result)) {
        // The creator's handlers cast their context to TARN_CREATOR, so the record has to be the
        // module's context for the services recorded next.
        result = service_call(root, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_CREATOR,
                              static_cast<void*>(record));
    }
    if (TARN_SUCCEEDED(result)) {
        result = registrar_record_table(root, TARN_MODULE_CREATOR, kRegistrations,
                                        std::size(kRegistrations));
    }
    if (TARN_FAILED(result)) {
        // The modules that ran before the failing one may already hold what only their stopping
        // and teardown hooks give back (the master configuration module its resource-manager
        // connection). Those hooks are merely recorded so far: installing them lets the
        // creator's destruction that follows reach every module that ran.
        service_call(root, SVC_REGISTRAR_INSTALL);
        return result;
    }
    service_call(root, SVC_REGISTRAR_INSTALL);
    // These two hooks pass the INI module's events on as the creator's own. They get the root as
    // context, not the record, because they broadcast on it, and they are held only for the load
    // below.
    result = env_register_handler(root, SVC_INI_ON_ATTACH, creator_on_ini_attach, root,
                                  TARN_PRIORITY_NORMAL);
    if (TARN_SUCCEEDED(result)) {
        result = env_register_handler(root, SVC_INI_ON_PARSED, creator_on_ini_parsed, root,
                                      TARN_PRIORITY_NORMAL);
    }
    if (TARN_SUCCEEDED(result)) {
        result = service_call_upward(root, SVC_INI_LOAD, static_cast<const char*>(record->ini_path),
                                     TARN_CREATOR_DEFAULT_SECTION);
    }
    // Both hooks are removed whatever happened above, and the results are dropped so that the
    // outcome of the load is the one tested next.
    env_unregister_handler(root, SVC_INI_ON_ATTACH, creator_on_ini_attach, root);
    env_unregister_handler(root, SVC_INI_ON_PARSED, creator_on_ini_parsed, root);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Works only after the load has succeeded and cannot fail the start; it does no more than
    // write warnings.
    creator_report_missing_configurations(record);
    // A failing broadcast fails the setup too, which then destroys the creator.
    return service_broadcast(root, SVC_CREATOR_ON_MODULES_REGISTERED);
}

// ---------------------------------------------------------------------------------------------
// Services

TARN_RESULT creator_lock_enter(TARN_ENV*, void* context)
{
    // The lock is not tested for null, as this handler is implemented only after setup has created
    // it.
    TarnEnterCriticalSection(static_cast<TARN_CREATOR*>(context)->lock);
    return TARN_S_OK;
}

TARN_RESULT creator_lock_leave(TARN_ENV*, void* context)
{
    TarnLeaveCriticalSection(static_cast<TARN_CREATOR*>(context)->lock);
    return TARN_S_OK;
}

TARN_RESULT creator_create_env(TARN_ENV* env, void*, TARN_ENV** out)
{
    if (out == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    return env_create(env, out);
}

// Lends the record's own string: the caller must not free it, and it ends with the record in
// creator_free_record.
TARN_RESULT creator_get_ini_path(TARN_ENV*, void* context, const char** path)
{
    if (path == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *path = static_cast<TARN_CREATOR*>(context)->ini_path;
    return TARN_S_OK;
}

// Shared search over the masters; name_service selects which text of a master is compared. The
// first exact match wins, with upper and lower case distinct, and the handle is written only on a
// match.
template <typename NameService>
TARN_RESULT creator_find(TARN_ENV* env, NameService name_service, const char* name,
                         TARN_HANDLE* handle)
{
    if (name == nullptr || handle == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Held over the whole walk, because positions in the enumeration mean something only while the
    // set of masters stays the same.
    creator_lock(env);
    TARN_RESULT result = TARN_E_MASTER_NAME_NOT_FOUND;
    for (std::uint32_t position = 0;; ++position) {
        TARN_HANDLE candidate = 0;
        // A failing enumeration is the normal end of the loop: there is no master at this
        // position.
        if (TARN_FAILED(service_call(env, SVC_HANDLE_ENUMERATE, TARN_HANDLE_KIND_MASTER, position,
                                     &candidate))) {
            break;
        }
        void* object = nullptr;
        // A handle that no longer resolves is passed over and does not end the search, and so is a
        // master that cannot give its name.
        if (TARN_FAILED(service_call(env, SVC_HANDLE_LOOKUP, candidate, TARN_HANDLE_KIND_MASTER,
                                     &object))) {
            continue;
        }
        // Text and size are made anew for each master, since the service receives the size by
        // address and may change it.
        char text[kNameBuffer] = {};
        std::uint32_t size = sizeof(text);
        if (TARN_FAILED(service_call(static_cast<TARN_ENV*>(object), name_service, text, &size))) {
            continue;
        }
        if (std::strcmp(text, name) == 0) {
            *handle = candidate;
            result = TARN_S_OK;
            break;
        }
    }
    creator_unlock(env);
    return result;
}

TARN_RESULT creator_find_by_name(TARN_ENV* env, void*, const char* name, TARN_HANDLE* handle)
{
    return creator_find(env, SVC_MASTER_GET_CONFIG_NAME, name, handle);
}

TARN_RESULT creator_find_by_configuration(TARN_ENV* env, void*, const char* name,
                                          TARN_HANDLE* handle)
{
    return creator_find(env, SVC_MASTER_GET_NAME, name, handle);
}

TARN_RESULT creator_free_block(TARN_ENV*, void*, void* block)
{
    // Null is accepted and changes nothing. Any other block must be at least 8 bytes long, as that
    // many are cleared before it is freed.
    if (block != nullptr) {
        std::memset(block, 0, 8);
        memory_free(block);
    }
    return TARN_S_OK;
}

// Lengths here count the characters without a terminator, and none is written. With a path of 20
// characters and *length 8, 8 bytes are copied, *length becomes 20 and the answer is still
// TARN_S_OK, so a caller sees the cut only by comparing the lengths. A *length of 0 just asks for
// the size.
TARN_RESULT creator_copy_ini_path(TARN_ENV*, void* context, char* buffer, std::uint32_t* length)
{
    if (length == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const char* path = static_cast<TARN_CREATOR*>(context)->ini_path;
    const auto path_length = static_cast<std::uint32_t>(std::strlen(path));
    if (*length == 0) {
        *length = path_length;
        return TARN_S_OK;
    }
    if (buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    std::memcpy(buffer, path, *length < path_length ? *length : path_length);
    *length = path_length;
    return TARN_S_OK;
}

TARN_RESULT creator_on_ini_attach(TARN_ENV*, void* context)
{
    // The broadcast's result becomes this hook's answer, so a module's failure is passed to the
    // INI module.
    return service_broadcast(static_cast<TARN_ENV*>(context), SVC_CREATOR_ON_INI_ATTACH);
}

TARN_RESULT creator_on_ini_parsed(TARN_ENV*, void* context)
{
    return service_broadcast(static_cast<TARN_ENV*>(context), SVC_CREATOR_ON_INI_PARSED);
}

// Reads "Masters" of the section "QORMaster" anew.
TARN_RESULT read_masters_key(TARN_CREATOR* record, char* text, std::size_t size)
{
    // A parser of its own keeps this reading apart from the load at start-up, so it can be
    // repeated at any time while the record exists.
    TARN_INI_PARSER* parser = ini_parser_new();
    if (parser == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // Makes the text a valid empty string even if the source has no such key; the callers then
    // find no names.
    text[0] = '\0';
    TARN_RESULT result = TarnIniParserExAttachLookUpVariable(parser, TARN_CREATOR_DEFAULT_SECTION,
                                                             "Masters", TARN_INI_TYPE_STRING, text,
                                                             static_cast<std::uint32_t>(size));
    if (TARN_SUCCEEDED(result)) {
        // The variable must be attached before the source is selected, because the parser fills
        // what is attached to it while reading.
        result = ini_select_source(record->ini_path, parser);
    }
    TarnIniParserExDestroy(parser);
    // Other success codes are reduced to TARN_S_OK, so callers see either a failure or that one
    // value.
    return TARN_FAILED(result) ? result : TARN_S_OK;
}

// A configuration listed in "Masters" without a section of its own would give a master every
// setting at its default, which is seldom what was meant: each such name is said once, when the
// library starts.
void creator_report_missing_configurations(TARN_CREATOR* record)
{
    char text[kMastersKeySize];
    // An unreadable key ends the report silently, since the check is advice and not a condition
    // for starting.
    if (TARN_FAILED(read_masters_key(record, text, sizeof(text)))) {
        return;
    }
    // The names, one after the other in storage, each terminated; the key holds at most 511
    // characters, so there are at most 256 of them.
    constexpr std::size_t kMostNames = kMastersKeySize / 2;
    char storage[2 * kMastersKeySize];
    const char* names[kMostNames];
    std::size_t count = 0;
    std::size_t used = 0;
    const char* at = text;
    char token[kMastersKeySize];
    // Each name takes its length plus one byte. The tightest list, "a,b,c" and so on up to 511
    // characters, gives 256 names of 2 bytes, 512 in all, which is within the 1024 of storage.
    while (count < kMostNames &&
           TARN_SUCCEEDED(creator_next_token(at, token, sizeof(token), &at, nullptr, nullptr))) {
        const std::size_t length = std::strlen(token) + 1;
        std::memcpy(storage + used, token, length);
        names[count++] = storage + used;
        used += length;
    }
    if (count == 0) {
        return;
    }
    bool present[kMostNames] = {};
    // All names are looked up in one call, which marks those that have a section; an unreadable
    // file again ends the report without a word.
    if (TARN_FAILED(ini_find_sections(record->ini_path, names, count, present))) {
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!present[i]) {
            tarn_log(TARN_LOG_WARNING,
                     "INI file \"%s\": \"%s\" is listed in \"Masters\" of [%s], but the file has "
                     "no section [%s]; a master of that configuration gets every default",
                     record->ini_path, names[i], TARN_CREATOR_DEFAULT_SECTION, names[i]);
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The creator

TARN_CREATOR* creator_record(TARN_ENV* env)
{
    // Answers null both for a null environment and for one without a creator, so callers need a
    // single test.
    void* object = nullptr;
    if (env == nullptr || TARN_FAILED(env_get_user_object(env, &object))) {
        return nullptr;
    }
    return static_cast<TARN_CREATOR*>(object);
}

// Null stands for the default creator. The result is still null when there is none, which callers
// have to check.
TARN_ENV* creator_resolve(TARN_ENV* creator_env)
{
    return creator_env != nullptr ? creator_env : g_default_creator.load();
}

// Makes env a creator. With out the caller gets env back there; without it the creator becomes the
// default, of which there can be one at a time. The caller keeps ownership of env: a failure
// removes the record but does not destroy the environment. The parameters are kept by pointer and
// so must outlive the creator.
TARN_RESULT creator_setup_with_modules(TARN_ENV* env, TARN_ENV** out, const char* ini_path,
                                       TARN_INI_PARAMS* parameters,
                                       const TARN_MODULE_LIST_ENTRY* modules, std::size_t count)
{
    if (env == nullptr || parameters == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Zeroed memory matters: creator_free_record reads a null lock as no lock to leave or delete.
    auto* record = static_cast<TARN_CREATOR*>(env_alloc_zeroed(env, sizeof(TARN_CREATOR)));
    if (record == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    record->env = env;
    TARN_RESULT result = env_set_user_object(env, record);
    if (TARN_FAILED(result)) {
        env_free(env, record);
        return result;
    }
    // A count of 0 is the polled platform, which gets neither a lock nor the lock services.
    if (parameters->threads_count != 0) {
        TarnInitializeCriticalSection(&record->lock, "TARN_CREATOR_CRIT_SECTION");
        if (record->lock == nullptr) {
            creator_free_record(env, record);
            return TARN_E_NO_MEMORY;
        }
        // Entered at once and kept until the creator is made known. Every failure up to then
        // relies on it being held, since creator_free_record leaves it.
        TarnEnterCriticalSection(record->lock);
        result = env_implement(env, SVC_CREATOR_LOCK, creator_lock_enter, record);
        if (TARN_SUCCEEDED(result)) {
            result = env_implement(env, SVC_CREATOR_UNLOCK, creator_lock_leave, record);
        }
        if (TARN_FAILED(result)) {
            creator_withdraw_services(env, record);
            creator_free_record(env, record);
            return result;
        }
    }
    record->parameters = parameters;
    // A missing path is stored as an empty string, so later uses such as strlen in
    // creator_copy_ini_path need no null test.
    const char* path = ini_path != nullptr ? ini_path : "";
    const std::size_t path_size = std::strlen(path) + 1;
    record->ini_path = static_cast<char*>(env_alloc_zeroed(env, path_size));
    if (record->ini_path == nullptr) {
        creator_withdraw_services(env, record);
        creator_free_record(env, record);
        return TARN_E_NO_MEMORY;
    }
    std::memcpy(record->ini_path, path, path_size);
    copy_limited(record->default_folder, parameters->default_folder);
    copy_limited(record->share_name, parameters->share_name);

    // A second default is refused here, and the first one stays as it was.
    if (out == nullptr && g_default_creator.load() != nullptr) {
        creator_withdraw_services(env, record);
        creator_free_record(env, record);
        return TARN_E_INVALID_POINTER;
    }
    result = creator_declare_events(env);
    if (TARN_FAILED(result)) {
        creator_withdraw_services(env, record);
        creator_free_record(env, record);
        return result;
    }
    // Made known before the module list runs, so module entries can already reach the default
    // creator through creator_resolve.
    if (out != nullptr) {
        *out = env;
    } else {
        g_default_creator.store(env);
    }
    // Must be released before the modules run: creator_destroy below enters it anew, and
    // creator_free_record leaves it exactly once.
    if (record->lock != nullptr) {
        TarnLeaveCriticalSection(record->lock);
    }
    result = creator_register_modules(env, record, modules, count);
    if (TARN_FAILED(result)) {
        creator_destroy(env);
        return result;
    }
    return TARN_S_OK;
}

// Null destroys the default creator. An environment whose record is already gone answers
// TARN_S_OK, so a second call on it does nothing.
TARN_RESULT creator_destroy(TARN_ENV* creator_env)
{
    creator_env = creator_resolve(creator_env);
    if (creator_env == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    TARN_CREATOR* record = creator_record(creator_env);
    if (record == nullptr) {
        return TARN_S_OK;
    }
    // Masters go first, while the modules and the creator's services they may need are still in
    // place. All modules are told to stop before any is told to tear down.
    creator_free_all_masters(creator_env);
    service_broadcast(creator_env, SVC_CREATOR_ON_STOPPING);
    service_broadcast(creator_env, SVC_CREATOR_ON_TEARDOWN);
    // Taken only after the broadcasts, so that handlers do not run under it, and entered here for
    // creator_free_record to leave.
    if (record->lock != nullptr) {
        TarnEnterCriticalSection(record->lock);
    }
    if (g_default_creator.load() == creator_env) {
        g_default_creator.store(nullptr);
    }
    creator_withdraw_services(creator_env, record);
    creator_free_record(creator_env, record);
    return TARN_S_OK;
}

// Cuts the next token out of a list. Blanks are dropped everywhere, inside a token too, and empty
// entries are skipped: " alpha, be ta,,gamma" gives "alpha", "beta" and "gamma" in three calls
// that each start at the last rest, and the fourth answers TARN_E_NOT_CONFIGURED.
TARN_RESULT creator_next_token(const char* text, char* buffer, std::size_t length,
                               const char** rest, const char* separators, const char* blanks)
{
    if (text == nullptr || buffer == nullptr || length == 0) {
        return TARN_E_INVALID_POINTER;
    }
    if (separators == nullptr) {
        separators = ",";
    }
    if (blanks == nullptr) {
        blanks = " \t\n\r";
    }
    std::size_t used = 0;
    const char* at = text;
    // The end of the text must be tested before strchr, which would also find the terminator in
    // either set.
    for (; *at != '\0'; ++at) {
        if (std::strchr(blanks, *at) != nullptr) {
            continue;
        }
        if (std::strchr(separators, *at) != nullptr) {
            // A separator ends a token only if one has begun. The step past it makes rest point
            // behind the separator, where the next call starts.
            if (used > 0) {
                ++at;
                break;
            }
            continue;
        }
        // One byte is kept for the terminator: a length of 4 takes three characters, and a fourth
        // fails. On that failure rest is not moved and the buffer is not terminated.
        if (used + 1 >= length) {
            return TARN_E_BUFFER_LIMIT;
        }
        buffer[used++] = *at;
    }
    buffer[used] = '\0';
    // Written last, and text was passed by value, so a caller may give the same variable for both,
    // as the loops here do.
    if (rest != nullptr) {
        *rest = at;
    }
    return used > 0 ? TARN_S_OK : TARN_E_NOT_CONFIGURED;
}

TARN_RESULT creator_ini_path_source(TARN_ENV* env, const char** path)
{
    // The service is installed in the root alone, so the call goes upward to reach it from a
    // master's environment. The string stays the record's.
    return service_call_upward(env, SVC_CREATOR_GET_INI_PATH, path);
}

namespace {

// Reads the masters key under the creator's lock and walks the configuration names in it: how
// many there are and, when name is not null, the one at index (name holds kMastersKeySize).
TARN_RESULT walk_configurations(TARN_ENV* creator_env, std::uint32_t index, char* name,
                                std::uint32_t* count)
{
    creator_env = creator_resolve(creator_env);
    TARN_CREATOR* record = creator_record(creator_env);
    if (record == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // The lock covers the reading of the file; the names are then walked in the local copy without
    // it.
    creator_lock(creator_env);
    char text[kMastersKeySize];
    const TARN_RESULT result = read_masters_key(record, text, sizeof(text));
    creator_unlock(creator_env);
    if (TARN_FAILED(result)) {
        return result;
    }
    std::uint32_t found = 0;
    char token[kMastersKeySize];
    const char* at = text;
    // The walk goes on after the wanted name, since the count needs them all. A token that cannot
    // be cut ends it like the end of the text.
    while (TARN_SUCCEEDED(creator_next_token(at, token, sizeof(token), &at, nullptr, nullptr))) {
        if (name != nullptr && found == index) {
            // Copies the whole array of 512 bytes, whatever the token's length, hence the size
            // demanded of name.
            std::memcpy(name, token, sizeof(token));
        }
        ++found;
    }
    *count = found;
    return TARN_S_OK;
}

} // namespace

TARN_RESULT creator_get_configurations_count(TARN_ENV* creator_env, std::uint32_t* count)
{
    if (count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // With a null name the index has no effect, and only the count comes back.
    return walk_configurations(creator_env, 0, nullptr, count);
}

TARN_RESULT creator_get_configuration_name(TARN_ENV* creator_env, std::uint32_t index, char* buffer,
                                           std::uint32_t* length)
{
    if (length == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    char name[kMastersKeySize];
    std::uint32_t count = 0;
    // The file is read again at each call, so an index taken from an earlier count may be out of
    // range if the file has changed since.
    const TARN_RESULT result = walk_configurations(creator_env, index, name, &count);
    if (TARN_FAILED(result)) {
        return result;
    }
    // Has to come before name is used: for an index past the end the walk has written nothing into
    // it.
    if (index >= count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Counts the terminator, unlike creator_copy_ini_path: "alpha" needs 6. A null buffer asks for
    // this size and succeeds; a buffer that is too short gets the size with TARN_E_BUFFER_LIMIT
    // and no part of the name.
    const auto needed = static_cast<std::uint32_t>(std::strlen(name) + 1);
    if (buffer == nullptr) {
        *length = needed;
        return TARN_S_OK;
    }
    if (*length < needed) {
        *length = needed;
        return TARN_E_BUFFER_LIMIT;
    }
    std::memcpy(buffer, name, needed);
    *length = needed;
    return TARN_S_OK;
}
