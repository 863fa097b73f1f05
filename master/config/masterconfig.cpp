// The master configuration module: resource-manager connection, master registration under a
// channel of its own, claims and releases for the master's channel, and the per-master context
// word of module 0x58.
#include "master/config/masterconfig.h"

#include "base/deadline.h"
#include "core/ini/ini.h"
#include "core/ini/ini_services.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "core/resmgr/resmgr.h"
#include "runtime/params/param_keys.h"
#include "runtime/tasks/master_hooks_services.h"
#include "runtime/tasks/master_name.h"
#include "tarn/tarn_ini.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>

// Holds one resource-manager connection for the whole library and gives each master a channel on
// it. The module entry connects and stores a LibraryRecord as the root's module context; when a
// master environment is created, a MasterRecord takes that place there and the master's name is
// registered. Later hooks read and publish the library name, claims and releases use the record's
// channel, and the channel is closed with the environment. Once the library has started, requests
// on the shared connection run under the library record's lock, up to the disconnect at the stop.
// A second, independent module keeps one zeroed word per master environment.
static_assert(TARN_MODULE_MASTERCONFIG == TARN_MODULE_MASTER_CONFIGURATION,
              "the module list ends with this module's own error");

namespace {

struct LibraryRecord;
struct MasterRecord;

// The registration tables take these handlers as template arguments, so the declarations have to
// stand ahead of the tables.
TARN_RESULT masterconfig_on_stopping(TARN_ENV* env, void* context);
TARN_RESULT masterconfig_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master);
TARN_RESULT masterconfig_on_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT masterconfig_read_parameters(TARN_ENV* env, void* context);
TARN_RESULT masterconfig_apply_parameters(TARN_ENV* env, void* context);
TARN_RESULT masterconfig_claim(TARN_ENV* env, void* context, const char* name);
TARN_RESULT masterconfig_release(TARN_ENV* env, void* context, const char* name);
TARN_RESULT context_word_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master);
TARN_RESULT context_word_on_env_destroyed(TARN_ENV* env, void* context);

// Runs after the modules at normal priority, which may still release their claims.
constexpr std::uint8_t kEnvDestroyedPriority = 95;

void library_name_text(const void* owner, char* buffer, std::uint32_t size);
const void* param_owner(TARN_ENV* env, void* context);

constexpr TARN_PARAM_KEY kParamKeys[] = {
    {TARN_MASTERCONFIG_LIBRARY_KEY, "Master library name.", library_name_text},
};
using MasterConfigParams = TarnParamHandlers<kParamKeys, std::size(kParamKeys), param_owner>;

// What module 5 records: the library-wide hooks in the root, the per-master hooks and the two
// services in master environments.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_STOPPING, masterconfig_on_stopping>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, masterconfig_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, masterconfig_on_env_destroyed>(
        TARN_ENV_KIND_MASTER, kEnvDestroyedPriority),
    registrar_hook<SVC_MASTER_EVT_READ_PARAMETERS, masterconfig_read_parameters>(
        TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_MASTER_EVT_PARAMETERS_READ, masterconfig_apply_parameters>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTERCONFIG_CLAIM, masterconfig_claim>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTERCONFIG_RELEASE, masterconfig_release>(TARN_ENV_KIND_MASTER),
    registrar_hook<SVC_PARAM_ENUM_NAMES, MasterConfigParams::enum_names>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_GET_TEXT, MasterConfigParams::get_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_SET_TEXT, MasterConfigParams::set_text>(TARN_ENV_KIND_WORK),
    registrar_hook<SVC_PARAM_DESCRIBE, MasterConfigParams::describe>(TARN_ENV_KIND_WORK),
};

// What module 0x58 records: the word is made with each master environment and goes with it.
constexpr TARN_MODULE_REGISTRATION kContextWordRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, context_word_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, context_word_on_env_destroyed>(
        TARN_ENV_KIND_MASTER),
};
constexpr std::uint32_t kListCapacity = 64;
// Size of the buffers for instance names and channel items, terminator included, so a name keeps
// at most 255 characters.
constexpr std::uint32_t kNameSize = 256;
// The number asked for when a channel is opened; the channel actually given comes back in
// MasterRecord::channel, and later requests use that one.
constexpr std::uint32_t kRequestedChannel = 1;
constexpr char kLockName[] = "TARN_MASTERCONFIG_RESMGR";

// Both records open with their environment: a master environment starts with a copy of the
// root's module contexts, so a handler there tells its own record from the library's by it.
struct LibraryRecord {
    TARN_ENV* env;
    TARN_RESMGR_CONNECTION* resmgr;
    TARN_CRITICAL_SECTION* lock; // one request and one answer at a time on the connection
};

// Allocated zeroed from the master environment, so the library pointer starts null and the library
// name empty. Once stored as the module context it is freed by masterconfig_on_env_destroyed,
// whether or not the registration succeeded.
struct MasterRecord {
    TARN_ENV* env;
    std::uint32_t requested_channel;
    // Meaningful only after resmgr_open_channel has succeeded; the library pointer below tells the
    // other handlers so.
    std::uint32_t channel;
    // Handed to the INI module by address, so the record must stay in place until the section has
    // been read.
    char library_name[260];
    LibraryRecord* library; // set once registered; only then is the channel closed
};

// Works only while env is the first member of both records: a LibraryRecord seen through this
// pointer then shows the root environment, which differs from a master's, and the answer is null.
// Callers have to expect null.
MasterRecord* master_record(TARN_ENV* env, void* context)
{
    auto* record = static_cast<MasterRecord*>(context);
    return record != nullptr && record->env == env ? record : nullptr;
}

// Whether another channel already carries the instance name as its "MASTER_CONFIG" item:
// 0x803F then, the error of a request, else 0.
TARN_RESULT check_name_unused(LibraryRecord* library, const char* name)
{
    std::uint32_t channels[kListCapacity];
    // Goes in as the room in the array and comes back as the number of channels listed.
    std::uint32_t count = kListCapacity;
    TARN_RESULT result = resmgr_list_items(library->resmgr, channels, &count);
    if (TARN_FAILED(result)) {
        return result;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        char item[kNameSize];
        result = resmgr_get_item(library->resmgr, channels[i], TARN_MASTERCONFIG_ITEM_CONFIG, item,
                                 sizeof(item));
        // One unreadable name ends the whole check with its error, so that a name nobody could
        // compare is not taken for unused.
        if (TARN_FAILED(result)) {
            return result;
        }
        // The whole name has to match, case included: "M1" and "M10" differ at the third
        // character, where the first one ends. The limit is the size of both buffers.
        if (std::strncmp(item, name, kNameSize) == 0) {
            return TARN_E_BUSY;
        }
    }
    return TARN_S_OK;
}

// Says which request made a master's registration run out of time, and which one was the
// slowest, while the connection still remembers both.
void log_slow_registration(const LibraryRecord* library, const char* name, std::uint64_t began_ns)
{
    const TARN_RESMGR_CONNECTION* connection = library->resmgr;
    char last[160];
    char slowest[160];
    resmgr_describe_request(&connection->last, last, sizeof(last));
    resmgr_describe_request(&connection->slowest, slowest, sizeof(slowest));
    // Whole milliseconds, rounded down: 5,004,900,000 ns are shown as 5004 ms.
    const std::uint64_t elapsed_ms = (tarn::base::monotonic_ns() - began_ns) / 1000000u;
    tarn_log(TARN_LOG_ERROR,
             "Master configuration: registering master \"%s\" at the resource manager %s "
             "ran out of time after %" PRIu64 " ms (at most %" PRIu64 " ms): \"%s\" got no "
             "answer in time; the slowest request was \"%s\" (%" PRIu64 " ms)",
             name, TarnGetINIParamsEx()->resource_manager_location, elapsed_ms,
             TARN_MASTERCONFIG_REGISTRATION_LIMIT_NS / 1000000u, last, slowest,
             connection->slowest.elapsed_ns / 1000000u);
}

// Registers the master under a channel of its own, all its requests together within the
// registration's limit, so that a slow resource manager cannot hold the creation, nor the lock
// that every master's claims wait for, for long.
TARN_RESULT register_master(LibraryRecord* library, MasterRecord* record, const char* name)
{
    TARN_RESMGR_CONNECTION* connection = library->resmgr;
    const std::uint64_t began = tarn::base::monotonic_ns();
    // All requests up to resmgr_end_series share this one limit of 5 s. If each answer takes 0.9
    // s, the channel list and four names use up 4.5 s, and 0.5 s is left for the open and the
    // announcement.
    resmgr_begin_series(connection, TARN_MASTERCONFIG_REGISTRATION_LIMIT_NS);
    TARN_RESULT result = check_name_unused(library, name);
    // Remembers the open separately, because the announcement after it can still fail and the
    // channel must then be closed again.
    bool opened = false;
    if (TARN_SUCCEEDED(result)) {
        record->requested_channel = kRequestedChannel;
        result = resmgr_open_channel(connection, record->requested_channel, &record->channel);
        opened = TARN_SUCCEEDED(result);
    }
    if (TARN_SUCCEEDED(result)) {
        result = resmgr_announce(connection, record->channel, TARN_MASTERCONFIG_ITEM_CONFIG, name);
    }
    // Ended on success and failure alike, and before the close below, which must not run under a
    // limit that may be used up already.
    resmgr_end_series(connection);
    if (result == TARN_E_CALL_TIMEOUT) {
        log_slow_registration(library, name, began);
    } else if (result == TARN_E_BUSY && connection->last.outcome == TarnResmgrOutcome::answered) {
        // A request can fail with this same code, so the outcome decides: when the name is taken,
        // the last request was the reading of an item and it was answered.
        tarn_log(TARN_LOG_ERROR,
                 "Master configuration: master \"%s\" is not created: a master of that name is "
                 "registered at the resource manager %s already",
                 name, TarnGetINIParamsEx()->resource_manager_location);
    } else if (TARN_FAILED(result)) {
        // The text is taken before the close below, which is a further request on the same
        // connection.
        char why[160];
        resmgr_describe_failure(connection, why, sizeof(why));
        tarn_log(TARN_LOG_ERROR,
                 "Master configuration: master \"%s\" cannot be registered at the resource "
                 "manager %s: %s",
                 name, TarnGetINIParamsEx()->resource_manager_location, why);
    }
    if (TARN_FAILED(result)) {
        // The master is not created, so nothing would close this channel: its claim would stay
        // taken until the library stops. The close has its own time limits.
        if (opened) {
            resmgr_close_channel(connection, record->channel);
        }
        return result;
    }
    // Set as the very last step. After a failure the pointer stays null, so claims are turned down
    // and masterconfig_on_env_destroyed does not close a channel that is closed already or was
    // never opened.
    record->library = library;
    return TARN_S_OK;
}

// Runs in the root with the library's record as context, while the new record is allocated from
// the master environment and replaces the copied context there. An error returned here comes from
// the allocation, the context, the name or the registration.
TARN_RESULT masterconfig_on_env_created(TARN_ENV*, void* context, TARN_ENV* master)
{
    auto* library = static_cast<LibraryRecord*>(context);
    void* block = env_alloc_zeroed(master, sizeof(MasterRecord));
    if (block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* record = static_cast<MasterRecord*>(block);
    record->env = master;
    TARN_RESULT result =
        service_call(master, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_MASTERCONFIG, block);
    // The record is not yet the module context, so no other handler could find and free it.
    if (TARN_FAILED(result)) {
        env_free(master, block);
        return result;
    }
    char name[kNameSize] = {};
    std::uint32_t size = sizeof(name);
    result = service_call(master, SVC_MASTER_GET_NAME, name, &size);
    // From here on the module context owns the record, so an error just returns and leaves the
    // freeing to masterconfig_on_env_destroyed.
    if (TARN_FAILED(result)) {
        return result;
    }
    // Ends the name even if it fills the buffer, since the comparison and the log lines treat it
    // as a C string.
    name[kNameSize - 1] = '\0';

    // Held over the check, the open and the announcement together, so that two masters created at
    // once in this library cannot both find the same name unused. It also keeps the connection's
    // request details intact for the log lines.
    const TarnCriticalSectionGuard guard(library->lock);
    return register_master(library, record, name);
}

TARN_RESULT masterconfig_on_env_destroyed(TARN_ENV* env, void* context)
{
    MasterRecord* record = master_record(env, context);
    // If no record was stored for this master, the context can still be the copy of the library's,
    // which must not be freed with a master.
    if (record == nullptr) {
        return TARN_S_OK;
    }
    if (record->library != nullptr) {
        const TarnCriticalSectionGuard guard(record->library->lock);
        // The channel number lives in the record, so the close comes before the free; its result
        // is ignored and the record goes in either case.
        resmgr_close_channel(record->library->resmgr, record->channel);
    }
    env_free(env, static_cast<void*>(record));
    return TARN_S_OK;
}

// Only attaches the buffer; the value is used in masterconfig_apply_parameters, after the section
// was read. Nothing is sent here, so a record without a registered channel is enough.
TARN_RESULT masterconfig_read_parameters(TARN_ENV* env, void* context)
{
    MasterRecord* record = master_record(env, context);
    if (record == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    return service_call_upward(env, SVC_INI_ATTACH_VARIABLE, nullptr, TARN_MASTERCONFIG_LIBRARY_KEY,
                               TARN_INI_TYPE_STRING, record->library_name,
                               sizeof(record->library_name));
}

TARN_RESULT masterconfig_apply_parameters(TARN_ENV* env, void* context)
{
    MasterRecord* record = master_record(env, context);
    if (record == nullptr || record->library == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // A value that fills all 260 bytes is cut to 259 characters, so that the announcement gets a
    // terminated string.
    record->library_name[sizeof(record->library_name) - 1] = '\0';
    // The default is published but not stored: with an empty setting the channel shows
    // "tarncore.dll" while library_name_text still gives an empty text.
    const char* published =
        record->library_name[0] != '\0' ? record->library_name : TARN_MASTERCONFIG_DEFAULT_LIBRARY;
    const TarnCriticalSectionGuard guard(record->library->lock);
    return resmgr_announce(record->library->resmgr, record->channel, TARN_MASTERCONFIG_ITEM_LIBRARY,
                           published);
}

// Cuts the name to size - 1 characters if the buffer is smaller. The owner is read without a test,
// so it has to be a MasterRecord.
void library_name_text(const void* owner, char* buffer, std::uint32_t size)
{
    std::snprintf(buffer, size, "%s", static_cast<const MasterRecord*>(owner)->library_name);
}

// The WORK executor environments carry the master's record as this module's context.
const void* param_owner(TARN_ENV* env, void* context)
{
    // The record holds the master environment, so the comparison needs the parent; the executor's
    // own environment would never match.
    return master_record(env->parent, context);
}

// Has to follow the failed claim under the same hold of the lock, because the reason is read from
// the connection's last request.
void log_claim_failure(TARN_ENV* env, const MasterRecord* record, const char* resource)
{
    const TARN_RESMGR_CONNECTION* connection = record->library->resmgr;
    char why[160];
    resmgr_describe_failure(connection, why, sizeof(why));
    // The closing hint appears only after a refusal; when the request failed in another way,
    // nothing is known about another holder.
    tarn_log(TARN_LOG_ERROR,
             "Master configuration: master \"%s\" cannot claim \"%s\" at the resource manager "
             "%s: %s%s",
             master_name_for_log(env).text, resource,
             TarnGetINIParamsEx()->resource_manager_location, why,
             connection->last.outcome == TarnResmgrOutcome::refused ? "; another master may hold it"
                                                                    : "");
}

TARN_RESULT masterconfig_claim(TARN_ENV* env, void* context, const char* name)
{
    MasterRecord* record = master_record(env, context);
    // A master without a registered channel gets the same code as a refused claim, so callers have
    // one failure to handle.
    if (record == nullptr || record->library == nullptr) {
        return TARN_E_BUSY;
    }
    // Held to the end of the function, so the log line still describes this claim and not a later
    // request of another master.
    const TarnCriticalSectionGuard guard(record->library->lock);
    const TARN_RESULT result = resmgr_claim_name(record->library->resmgr, record->channel, name);
    if (TARN_FAILED(result)) {
        // Every failure answers 0x803F; the line says whether the resource manager refused the
        // claim or could not be asked.
        log_claim_failure(env, record, name);
        return TARN_E_BUSY;
    }
    return TARN_S_OK;
}

// Releases on the same channel that masterconfig_claim uses. Unlike a claim, it hands back the
// resource manager's error as it is and logs nothing.
TARN_RESULT masterconfig_release(TARN_ENV* env, void* context, const char* name)
{
    MasterRecord* record = master_record(env, context);
    if (record == nullptr || record->library == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    const TarnCriticalSectionGuard guard(record->library->lock);
    return resmgr_release_name(record->library->resmgr, record->channel, name);
}

// Serves both a failed start and the stop of the library. It takes no lock, since the lock itself
// is deleted here, so no master may still be using the connection.
void library_record_free(LibraryRecord* library)
{
    TARN_ENV* env = library->env;
    resmgr_disconnect(env, library->resmgr);
    // Null when the start failed at creating the lock.
    if (library->lock != nullptr) {
        TarnDeleteCriticalSection(library->lock);
    }
    env_free(env, static_cast<void*>(library));
}

TARN_RESULT masterconfig_on_stopping(TARN_ENV* env, void* context)
{
    auto* library = static_cast<LibraryRecord*>(context);
    // Only the environment that made the record may free it; a copied context is left alone.
    if (library == nullptr || library->env != env) {
        return TARN_S_OK;
    }
    library_record_free(library);
    return TARN_S_OK;
}

TARN_RESULT context_word_on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    // This allocation does not clear the memory, so the word is set to 0 before it becomes
    // reachable as the context.
    void* block = env_alloc(master, sizeof(std::uint32_t));
    if (block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    *static_cast<std::uint32_t*>(block) = 0;
    const TARN_RESULT result = service_call(master, SVC_REGISTRAR_SET_MODULE_CONTEXT,
                                            TARN_MODULE_MASTER_CONTEXT_WORD, block);
    // Without a stored context the destroy hook would never see the word, so it is freed here.
    if (TARN_FAILED(result)) {
        env_free(master, block);
    }
    return result;
}

TARN_RESULT context_word_on_env_destroyed(TARN_ENV* env, void* context)
{
    // This module stores no context in the root, so there is no library record to tell apart and a
    // null test is enough.
    if (context != nullptr) {
        env_free(env, context);
    }
    return TARN_S_OK;
}

} // namespace

TARN_RESULT masterconfig_module_entry(TARN_ENV* env, void*)
{
    void* block = env_alloc_zeroed(env, sizeof(LibraryRecord));
    if (block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* library = static_cast<LibraryRecord*>(block);
    library->env = env;
    TarnInitializeCriticalSection(&library->lock, kLockName);
    // The connection is tried only once there is a lock to guard it; both failures end in the one
    // clean-up below.
    TARN_RESULT result =
        library->lock == nullptr ? TARN_E_NO_MEMORY : resmgr_connect(env, &library->resmgr);
    if (TARN_SUCCEEDED(result)) {
        result =
            service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_MASTERCONFIG, block);
    }
    // Until this point no hook is recorded, so a failed start has to free the record itself.
    if (TARN_FAILED(result)) {
        library_record_free(library);
        return result;
    }
    // The hooks are recorded after the context is stored, so that they find the library's record
    // when they run. From here on masterconfig_on_stopping frees it.
    return registrar_record_table(env, TARN_MODULE_MASTERCONFIG, kRegistrations,
                                  std::size(kRegistrations));
}

// Allocates nothing in the root: the words belong to the master environments, so recording the two
// hooks is all there is to do.
TARN_RESULT master_context_word_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_MASTER_CONTEXT_WORD, kContextWordRegistrations,
                                  std::size(kContextWordRegistrations));
}
