// The configurator's file store (the cached ENI "cfgmqor.xml" and the project file "prjmqor.xml"
// in the master folder) and the loads that run a whole configuration load from a string or a
// file with an object of their own.
#include "core/files/files.h"
#include "core/registrar/registrar.h"
#include "master/configurator/configurator.h"
#include "master/instance/master_services.h"
#include "master/status/masterstatus_services.h"
#include "tarn/tarn_files.h"

#include <cstring>
#include <iterator>

namespace {

// The handlers are declared ahead of their definitions because the registration table below takes
// them as template arguments.
TARN_RESULT svc_load_data(TARN_ENV* env, void* context, const char* data, std::uint32_t length,
                          std::uint8_t final_portion, std::uint32_t* identifier);
TARN_RESULT svc_download_config(TARN_ENV* env, void* context, char* buffer, std::uint32_t* size,
                                std::uint32_t offset, std::uint8_t* end);
TARN_RESULT svc_load_project(TARN_ENV* env, void* context, const char* data, std::uint32_t length,
                             std::uint8_t first_portion);
TARN_RESULT svc_download_project(TARN_ENV* env, void* context, char* buffer, std::uint32_t* size,
                                 std::uint32_t offset, std::uint8_t* end);
TARN_RESULT svc_load_file_a(TARN_ENV* env, void* context, const char* path);
TARN_RESULT svc_load_file_w(TARN_ENV* env, void* context, const char16_t* path);

// Each entry ties a service id to its handler for master environments. The table takes effect only
// through configurator_record_store at the end of the file.
constexpr TARN_MODULE_REGISTRATION kStoreRegistrations[] = {
    registrar_implement<SVC_CONFIGURATOR_LOAD_DATA, svc_load_data>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CONFIGURATOR_DOWNLOAD_CONFIG, svc_download_config>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CONFIGURATOR_LOAD_PROJECT, svc_load_project>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CONFIGURATOR_DOWNLOAD_PROJECT, svc_download_project>(
        TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CONFIGURATOR_LOAD_FILE_A, svc_load_file_a>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_CONFIGURATOR_LOAD_FILE_W, svc_load_file_w>(TARN_ENV_KIND_MASTER),
};

// Paths are built in buffers of this size; the folder may have at most 248 characters so that
// the separator and either file name fit.
constexpr std::uint32_t kPathSize = 260;
constexpr std::size_t kFolderMax = 248;
// The operation values go out as the last argument of configurator_raise and tell apart the causes
// of one file event. Failed reads and writes put the file layer's return value there instead.
constexpr std::uint32_t kOperationPathTooLong = 260;
constexpr std::uint32_t kOperationOpen = 0;
// A file load feeds the string load in portions of this size.
constexpr std::int32_t kFilePortion = 512;
// The 16-bit path: at most this many characters before its terminator.
constexpr std::uint32_t kWidePathMax = 259;

// The context carries what a string load keeps between calls, string_load and last_identifier. The
// download and project services ignore it and work from the environment alone.
TARN_CONFIGURATOR_CONTEXT* context_of(void* context)
{
    return static_cast<TARN_CONFIGURATOR_CONTEXT*>(context);
}

// One of the two files of the store, with the event its failures raise.
struct StoreFile {
    const char* name;
    std::uint32_t event;
};
constexpr StoreFile kCachedEni = {TARN_CONFIGURATOR_CACHED_ENI, TARN_CONFIGURATOR_EVENT_ENI_FILE};
constexpr StoreFile kProject = {TARN_CONFIGURATOR_PROJECT_FILE,
                                TARN_CONFIGURATOR_EVENT_PROJECT_FILE};

// The file's path in the master folder, with one separator between them. The file names are
// fixed, so the path never leaves the folder. *no_folder is set (with 0x8050) when the master has
// no folder.
TARN_RESULT store_path(TARN_ENV* env, const StoreFile& file, char (&path)[kPathSize],
                       bool* no_folder)
{
    *no_folder = false;
    // Both outputs have defined values before the first early return, so callers can test
    // no_folder whatever the result is.
    path[0] = '\0';
    char folder[kPathSize] = {};
    std::uint16_t length = kPathSize;
    const TARN_RESULT result = service_call(env, SVC_MASTER_GET_FOLDER_NAME, folder, &length);
    if (TARN_FAILED(result)) {
        return result;
    }
    const std::size_t folder_length = std::strlen(folder);
    // A missing folder raises no event here, unlike a path that does not fit. The cached ENI
    // treats it as normal, while the downloads and the project load pass the error on.
    if (folder_length == 0) {
        *no_folder = true;
        return TARN_E_FILE_OPEN;
    }
    if (folder_length > kFolderMax ||
        TARN_FAILED(file_path_join(path, sizeof(path), folder, file.name))) {
        configurator_raise(env, file.event, TARN_E_FILE_OPEN, kOperationPathTooLong);
        return TARN_E_FILE_OPEN;
    }
    return TARN_S_OK;
}

// Appends data to the file (truncated first when asked); a truncation that fails is reported
// only when report_truncation is set.
TARN_RESULT store_append(TARN_ENV* env, const StoreFile& file, const char* path, bool truncate,
                         bool report_truncation, const char* data, std::uint32_t length)
{
    // Emptying is a separate open and close in "wb" mode, so that the data itself goes through the
    // same append for a first and a later portion.
    if (truncate) {
        TARN_GENERIC_FILE* emptied = TarnGenericFileOpen(path, "wb");
        if (emptied != nullptr) {
            TarnGenericFileClose(emptied);
        } else if (report_truncation) {
            configurator_raise(env, file.event, TARN_E_XML_OPEN, kOperationOpen);
            return TARN_E_XML_OPEN;
        }
    }
    // Append mode creates a missing file, so a portion of length 0 still leaves a file behind,
    // empty if it was truncated or new.
    TARN_GENERIC_FILE* opened = TarnGenericFileOpen(path, "ab");
    if (opened == nullptr) {
        configurator_raise(env, file.event, TARN_E_XML_OPEN, kOperationOpen);
        return TARN_E_XML_OPEN;
    }
    // For length 0 nothing is written and the count is taken as 0, which passes the check below.
    const std::int32_t written =
        length == 0 ? 0 : TarnGenericFileWrite(opened, data, static_cast<std::int32_t>(length));
    TarnGenericFileClose(opened);
    // The sign is tested first because a negative count cast to unsigned would look like a huge
    // successful write. A short write fails too: 100 of 512 bytes raises the event with 100 as its
    // detail, a return of -1 with 0xFFFFFFFF.
    if (written < 0 || static_cast<std::uint32_t>(written) < length) {
        configurator_raise(env, file.event, TARN_E_FILE_WRITE, static_cast<std::uint32_t>(written));
        return TARN_E_FILE_WRITE;
    }
    return TARN_S_OK;
}

// Opens, positions and closes the file on each call, so the caller keeps the offset and nothing is
// held between calls. The end flag comes only with an empty piece: for a 1000-byte file and a
// 600-byte buffer, offset 0 gives 600 bytes, offset 600 gives 400 and offset 1000 gives 0 with the
// flag set.
TARN_RESULT store_download(TARN_ENV* env, const StoreFile& file, bool needs_configuration,
                           char* buffer, std::uint32_t* size, std::uint32_t offset,
                           std::uint8_t* end)
{
    if (buffer == nullptr || size == nullptr || end == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A project can be read while the master is unconfigured: its rule asks for the loading bit
    // clear a second time.
    TARN_RESULT result = configurator_check_status(
        env, {{TARN_MASTERSTATUS_LOADING, false, TARN_E_BUSY},
              needs_configuration
                  ? TarnStatusRule{TARN_MASTERSTATUS_CONFIGURED, true, TARN_E_NOT_CONFIGURED}
                  : TarnStatusRule{TARN_MASTERSTATUS_LOADING, false, TARN_E_BUSY}});
    if (TARN_FAILED(result)) {
        return result;
    }
    char path[kPathSize];
    bool no_folder = false;
    result = store_path(env, file, path, &no_folder);
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_GENERIC_FILE* opened = TarnGenericFileOpen(path, "rb");
    if (opened == nullptr) {
        configurator_raise(env, file.event, TARN_E_XML_OPEN, kOperationOpen);
        return TARN_E_XML_OPEN;
    }
    // Stays 0 when the read is skipped, which is then answered as an empty piece with the end flag
    // set, not as an error.
    std::int32_t count = 0;
    // An offset beyond what the file layer can address lies beyond the end.
    if (offset <= 0x7FFFFFFFu && *size != 0) {
        // The file layer counts in signed 32-bit values, so a larger buffer size is cut to
        // 0x7FFFFFFF before the cast.
        const std::uint32_t wanted = *size < 0x7FFFFFFFu ? *size : 0x7FFFFFFFu;
        // A position that cannot be set is treated like the end of the file; only a failing read
        // becomes an error.
        count = TarnGenericFileSetPos(opened, static_cast<std::int32_t>(offset)) < 0
                    ? 0
                    : TarnGenericFileRead(opened, buffer, static_cast<std::int32_t>(wanted));
    }
    TarnGenericFileClose(opened);
    // On a read error size and end keep what the caller passed in; they are written only after
    // this check.
    if (count < 0) {
        configurator_raise(env, file.event, TARN_E_FILE_READ, static_cast<std::uint32_t>(count));
        return TARN_E_FILE_READ;
    }
    *size = static_cast<std::uint32_t>(count);
    *end = count == 0 ? 1 : 0;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// String and file loads

// Ends the running string load: detach, then destroy. The outcome is the first error among the
// cause, the detach and the object's result, else the object's result.
TARN_RESULT end_string_load(TARN_ENV* env, TARN_CONFIGURATOR_CONTEXT* context, TARN_RESULT cause)
{
    TARN_CONFIGURATOR* object = context->string_load;
    // Reached when a caller passes no identifier while no string load is running. Both failure
    // events are raised, as neither step can be done.
    if (object == nullptr) {
        configurator_raise(env, TARN_CONFIGURATOR_EVENT_DETACH_FAILED, TARN_E_INVALID_POINTER);
        configurator_raise(env, TARN_CONFIGURATOR_EVENT_DESTROY_FAILED, TARN_E_INVALID_POINTER);
        return TARN_E_INVALID_POINTER;
    }
    // The object was made without a caller's queue and so has one of its own, which makes the
    // detach block until its step has ended. Only then are the object's state and result read.
    const TARN_RESULT detached = configurator_detach(env, context, object);
    TARN_RESULT outcome = object->result;
    // The order decides which error the caller sees. If a read failure caused the end and the
    // detach fails as well, the read failure is returned and the detach failure appears only as an
    // event.
    for (TARN_RESULT candidate : {cause, detached, object->result}) {
        if (TARN_FAILED(candidate)) {
            outcome = candidate;
            break;
        }
    }
    if (TARN_FAILED(detached)) {
        configurator_raise(env, TARN_CONFIGURATOR_EVENT_DETACH_FAILED, detached);
    } else if (TARN_FAILED(object->result)) {
        configurator_raise(env, TARN_CONFIGURATOR_EVENT_DETACH_FAILED, object->result);
    } else if (object->state != TARN_CONFIGURATOR_IDLE) {
        // No error was reported, yet the object is not exactly idle, the only state in which it
        // can go back to the pool.
        configurator_raise(env, TARN_CONFIGURATOR_EVENT_DETACH_FAILED, TARN_E_XML_CONTENT);
    }
    // The outcome was copied before this call, because the object must not be read once it has
    // been destroyed.
    const TARN_RESULT destroyed = configurator_destroy(env, context, object);
    if (TARN_FAILED(destroyed)) {
        configurator_raise(env, TARN_CONFIGURATOR_EVENT_DESTROY_FAILED, destroyed);
    }
    // With the pointer cleared, the next call that passes identifier 0 begins a new load instead
    // of meeting this one.
    context->string_load = nullptr;
    return outcome;
}

// One call of a load that spans several calls. An identifier of 0 starts a load, the number handed
// back continues it, and a null pointer ends the running one. For example, a first call with 0 may
// return 7, the following calls pass 7, and the call that ends the load sets it to 0 again.
TARN_RESULT load_data(TARN_ENV* env, TARN_CONFIGURATOR_CONTEXT* context, const char* data,
                      std::uint32_t length, std::uint8_t final_portion, std::uint32_t* identifier)
{
    // Checked before anything else, so a refusal during cyclic operation leaves a running string
    // load as it is.
    TARN_RESULT result = configurator_check_status(
        env, {{TARN_MASTERSTATUS_CYCLIC_RUNNING, false, TARN_E_ALREADY_STARTED}});
    if (TARN_FAILED(result)) {
        return result;
    }
    // Fetched before the connection check because the failure branch below needs the object to
    // compare identifiers.
    TARN_CONFIGURATOR* object = context->string_load;
    result =
        configurator_check_status(env, {{TARN_MASTERSTATUS_CONNECTED, true, TARN_E_NOT_CONNECTED}});
    if (TARN_FAILED(result)) {
        // Only the running load's own caller ends it.
        if (identifier != nullptr && object != nullptr && *identifier == object->identifier) {
            return end_string_load(env, context, result);
        }
        return result;
    }
    // Without an identifier the call only ends the load: data, length and the final flag are not
    // looked at.
    if (identifier == nullptr) {
        return end_string_load(env, context, TARN_S_OK);
    }
    if (object == nullptr) {
        // No queue is passed, so the object gets its own and each of its steps has ended by the
        // time the call returns.
        result = configurator_load_start(env, context, nullptr, false, &object);
        if (TARN_FAILED(result)) {
            return result;
        }
        // Each load has an identifier of its own, so that a caller that passes 0 (a new load)
        // or another load's number never continues this one.
        if (++context->last_identifier == 0) {
            // 0 is reserved for starting a load, so the counter skips it when it wraps: after
            // 0xFFFFFFFF the next identifier is 1.
            context->last_identifier = 1;
        }
        object->identifier = context->last_identifier;
        context->string_load = object;
        // The flags are 0, without TARN_CONFIGURATOR_REPLACE, so this attach does not ask to end
        // the load of another attached object.
        result = configurator_attach(env, context, object, 0);
        // The attach can be accepted and its step still fail, so the object's own result and state
        // are checked too. An object that did not stay attached is destroyed directly, without a
        // detach.
        if (TARN_FAILED(result) || TARN_FAILED(object->result) ||
            object->state == TARN_CONFIGURATOR_IDLE) {
            const TARN_RESULT outcome = TARN_FAILED(result) ? result : object->result;
            if (TARN_FAILED(configurator_destroy(env, context, object))) {
                configurator_raise(env, TARN_CONFIGURATOR_EVENT_DESTROY_FAILED, outcome);
            }
            context->string_load = nullptr;
            return outcome;
        }
    } else if (*identifier != object->identifier) {
        // The running load goes on untouched. While load 7 is open, a caller with 0 or 6 gets this
        // error, so a second string load can start only after the first has ended.
        return TARN_E_INVALID_ARGUMENTS;
    }
    result = TARN_S_OK;
    // Only an empty final call skips the parser and just closes the load. An empty portion that is
    // not final is still handed on, and a final portion with data is parsed first and then ends
    // the load.
    if (length != 0 || final_portion == 0) {
        result = configurator_load_eni(env, context, object, data, length);
        // A portion that fails ends the whole load, with its error as the cause and so as the
        // answer.
        if (TARN_FAILED(result)) {
            return end_string_load(env, context, result);
        }
        configurator_raise(env, TARN_CONFIGURATOR_EVENT_PORTION, length);
    }
    // The identifier names the load while it goes on; once it has ended the caller holds 0
    // again, which begins the next one.
    *identifier = object->identifier;
    std::uint32_t state = 0;
    TARN_RESULT object_result = TARN_S_OK;
    // The load stays open only if more data is announced and the object reports the portion as
    // done. Reading the status clears that bit, so each portion has to set it anew. A state of
    // 0x0A (attached, portion done) goes on, while 0x20 (idle) ends the load even without the
    // final flag.
    if (final_portion == 0 &&
        TARN_SUCCEEDED(configurator_get_status(object, &state, &object_result)) &&
        (state & TARN_CONFIGURATOR_PORTION_DONE) != 0) {
        return result;
    }
    *identifier = 0;
    // The portion itself went well, so the answer comes from the detach or from the object's
    // result, where errors in the configuration as a whole show up.
    return end_string_load(env, context, TARN_S_OK);
}

// Runs a complete string load within one call. A 1200-byte file is fed as 512, 512 and 176 bytes,
// and the read that then returns 0 becomes the empty final call that ends the load.
TARN_RESULT load_file(TARN_ENV* env, TARN_CONFIGURATOR_CONTEXT* context, const char* path)
{
    if (path == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Opened before any load is begun, so a wrong path leaves the master's configuration alone; no
    // event is raised for it.
    TARN_GENERIC_FILE* opened = TarnGenericFileOpen(path, "rb");
    if (opened == nullptr) {
        return TARN_E_XML_OPEN;
    }
    // Starts at 0 so that the first portion begins a new load; load_data then keeps the number
    // here for the portions that follow.
    std::uint32_t identifier = 0;
    char portion[kFilePortion];
    TARN_RESULT result = TARN_S_OK;
    for (;;) {
        const std::int32_t count = TarnGenericFileRead(opened, portion, kFilePortion);
        if (count < 0) {
            // A file that cannot be read to its end loads nothing.
            result = context->string_load != nullptr
                         ? end_string_load(env, context, TARN_E_FILE_READ)
                         : TARN_E_FILE_READ;
            break;
        }
        // The final flag is known only once a read returns nothing, so the last bytes of the file
        // always go in as an ordinary portion.
        result = load_data(env, context, portion, static_cast<std::uint32_t>(count),
                           count < 1 ? 1 : 0, &identifier);
        if (TARN_FAILED(result) || count < 1) {
            break;
        }
    }
    TarnGenericFileClose(opened);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Services

TARN_RESULT svc_load_data(TARN_ENV* env, void* context, const char* data, std::uint32_t length,
                          std::uint8_t final_portion, std::uint32_t* identifier)
{
    return load_data(env, context_of(context), data, length, final_portion, identifier);
}

TARN_RESULT svc_download_config(TARN_ENV* env, void*, char* buffer, std::uint32_t* size,
                                std::uint32_t offset, std::uint8_t* end)
{
    return store_download(env, kCachedEni, true, buffer, size, offset, end);
}

TARN_RESULT svc_download_project(TARN_ENV* env, void*, char* buffer, std::uint32_t* size,
                                 std::uint32_t offset, std::uint8_t* end)
{
    return store_download(env, kProject, false, buffer, size, offset, end);
}

TARN_RESULT svc_load_project(TARN_ENV* env, void*, const char* data, std::uint32_t length,
                             std::uint8_t first_portion)
{
    // A pointer is required even for length 0.
    if (data == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The write below takes a signed 32-bit length; anything larger would turn negative in the
    // cast.
    if (length > 0x7FFFFFFFu) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_RESULT result = configurator_check_status(
        env, {{TARN_MASTERSTATUS_CYCLIC_RUNNING, false, TARN_E_ALREADY_STARTED}});
    if (TARN_FAILED(result)) {
        return result;
    }
    char path[kPathSize];
    bool no_folder = false;
    result = store_path(env, kProject, path, &no_folder);
    if (TARN_FAILED(result)) {
        return result;
    }
    // The first portion replaces the old project and later ones are added behind it, so the caller
    // must send them in order. A failed truncation is not reported by itself; the append that
    // follows decides the result.
    return store_append(env, kProject, path, first_portion != 0, false, data, length);
}

TARN_RESULT svc_load_file_a(TARN_ENV* env, void* context, const char* path)
{
    return load_file(env, context_of(context), path);
}

TARN_RESULT svc_load_file_w(TARN_ENV* env, void* context, const char16_t* path)
{
    if (path == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Each UTF-16 unit becomes at most three bytes; a surrogate pair (two units) four.
    char narrow[kWidePathMax * 3 + 1];
    // The buffer holds 259 * 3 + 1 = 778 bytes, enough for any path the unit limit admits. A path
    // that is too long therefore fails with TARN_E_INVALID_ARGUMENTS, not with the buffer error.
    const TARN_RESULT result =
        configurator_utf16_to_utf8(path, kWidePathMax, narrow, sizeof(narrow));
    if (TARN_FAILED(result)) {
        return result;
    }
    return load_file(env, context_of(context), narrow);
}

} // namespace

// Adds one portion of a load to the cached ENI, which SVC_CONFIGURATOR_DOWNLOAD_CONFIG later reads
// back.
TARN_RESULT configurator_cache_portion(TARN_ENV* env, TARN_CONFIGURATOR* object, const char* data,
                                       std::uint32_t length)
{
    char path[kPathSize];
    bool no_folder = false;
    const TARN_RESULT result = store_path(env, kCachedEni, path, &no_folder);
    // Without a master folder there is nowhere to cache, and the load must still work, so this
    // counts as success.
    if (no_folder) {
        return TARN_S_OK;
    }
    if (TARN_FAILED(result)) {
        return result;
    }
    // The object's first portion empties the file left by an earlier load. The flag is set before
    // the write, so a first portion that fails does not make the next one truncate again.
    const bool first = object->cache_started == 0;
    object->cache_started = 1;
    return store_append(env, kCachedEni, path, first, true, data, length);
}

// Converts strictly: an unpaired surrogate, a path over the unit limit or a full buffer fails the
// whole call and leaves an empty string, so no shortened path can reach the file layer.
TARN_RESULT configurator_utf16_to_utf8(const char16_t* path, std::uint32_t units, char* out,
                                       std::uint32_t size)
{
    if (path == nullptr || out == nullptr || size == 0) {
        return TARN_E_INVALID_POINTER;
    }
    out[0] = '\0';
    std::uint32_t written = 0;
    std::uint32_t index = 0;
    for (; path[index] != 0; ++index) {
        // Tested after the terminator, so exactly units characters are accepted: with a limit of
        // 259, a terminator at index 259 is fine and any other value there is an error.
        if (index >= units) {
            out[0] = '\0';
            return TARN_E_INVALID_ARGUMENTS;
        }
        std::uint32_t code = path[index];
        if (code >= 0xD800 && code <= 0xDBFF) {
            // Reading one unit ahead stays inside the string, because the current unit is not the
            // terminator. If the next one is, its 0 fails the range test. The last test rejects a
            // pair whose second half lies beyond the limit.
            const std::uint32_t low = path[index + 1];
            if (low < 0xDC00 || low > 0xDFFF || index + 1 >= units) {
                out[0] = '\0';
                return TARN_E_INVALID_ARGUMENTS;
            }
            // Each half carries 10 bits above the base 0x10000. For 0xD83D 0xDE00 this gives
            // 0x10000 + 0xF400 + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            // Skips the second half of the pair, in addition to the loop's own step.
            ++index;
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            // A second half is consumed together with its first, so one met here stands alone.
            out[0] = '\0';
            return TARN_E_INVALID_ARGUMENTS;
        }
        char bytes[4];
        std::uint32_t n = 0;
        // The ranges select one to four bytes, with the length in the lead byte and six bits in
        // each further one. U+00E9 becomes C3 A9, U+20AC becomes E2 82 AC and U+1F600 becomes F0
        // 9F 98 80.
        if (code < 0x80) {
            bytes[n++] = static_cast<char>(code);
        } else if (code < 0x800) {
            bytes[n++] = static_cast<char>(0xC0 | (code >> 6));
            bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            bytes[n++] = static_cast<char>(0xE0 | (code >> 12));
            bytes[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
        } else {
            bytes[n++] = static_cast<char>(0xF0 | (code >> 18));
            bytes[n++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            bytes[n++] = static_cast<char>(0x80 | (code & 0x3F));
        }
        // The extra byte keeps room for the terminator, and the test covers the whole character,
        // so none is ever split. A three-byte character needs a size of at least 4.
        if (written + n + 1 > size) {
            out[0] = '\0';
            return TARN_E_BUFFER_LIMIT;
        }
        std::memcpy(out + written, bytes, n);
        written += n;
    }
    out[written] = '\0';
    return TARN_S_OK;
}

// Must run before the store and load services can be called in a master environment.
TARN_RESULT configurator_record_store(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_CONFIGURATOR, kStoreRegistrations,
                                  std::size(kStoreRegistrations));
}
