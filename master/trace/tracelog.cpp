// Trace module: the per-master trace client and its text lines (tracelog.h).
#include "master/trace/tracelog.h"

#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/trace/logfeed.h"
#include "runtime/asyncreq/asyncreq_services.h"
#include "runtime/events/eventhandler.h"
#include "runtime/syncqueue/syncqueue_services.h"
#include "tarn/tarn_os.h"

#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <new>

namespace {

// Runs one trace per master as a client of the event handler and turns its events into text lines
// when asked. Switching it on creates a queue and a client, adds one filter per selected module
// and attaches; events then wait until a last-error call takes one and formats it. The settings
// live in a state allocated with the master's environment and freed at its end; they are read only
// while the trace starts, so changing one stops and restarts a running trace. A running trace also
// holds one taker of the log feed, whose pump and line texts are served here too.
struct TARN_TRACELOG_STATE {
    TARN_SYNC_QUEUE* queue;
    TARN_EVENT_CLIENT* client; // the trace is on exactly while the client exists
    std::uint16_t max_count;
    // Bit mask: 4 errors, 2 warnings, 1 everything else. tracelog_severity_nibble turns it into
    // the severity part of the filters.
    std::uint16_t levels;
    // Bit mask tested against the single bit tracelog_module_category gives for each module.
    std::uint16_t categories;
    bool feeding; // the running trace is one of the log feed's takers
    // Its address sits in the feed table and travels as the argument of pump tasks, so the state
    // may be freed only after logfeed_stop and once no pump is left.
    TARN_LOG_FEED feed;
};

TARN_RESULT tracelog_on_env_created(TARN_ENV* env, void* context, TARN_ENV* master);
TARN_RESULT tracelog_on_env_destroyed(TARN_ENV* env, void* context);
TARN_RESULT tracelog_set_mode(TARN_ENV* env, void* context, std::uint16_t mode);
TARN_RESULT tracelog_get_mode(TARN_ENV* env, void* context, std::uint16_t* mode);
TARN_RESULT tracelog_set_max_count(TARN_ENV* env, void* context, std::uint16_t count);
TARN_RESULT tracelog_get_max_count(TARN_ENV* env, void* context, std::uint16_t* count);
TARN_RESULT tracelog_set_categories(TARN_ENV* env, void* context, std::uint16_t levels,
                                    std::uint16_t categories);
TARN_RESULT tracelog_get_categories(TARN_ENV* env, void* context, std::uint16_t* levels,
                                    std::uint16_t* categories);
TARN_RESULT tracelog_get_last_error(TARN_ENV* env, void* context, std::uint16_t* level,
                                    std::uint16_t* category, char* buffer, std::uint32_t size,
                                    std::uint32_t* length);
TARN_RESULT tracelog_add_message(TARN_ENV* env, void* context, std::uint32_t, std::uint32_t);
TARN_RESULT tracelog_feed_acquire(TARN_ENV* env, void* context);
TARN_RESULT tracelog_feed_release(TARN_ENV* env, void* context);
TARN_RESULT tracelog_feed_pump(TARN_RESULT previous, TARN_ENV* env, void* context,
                               std::uintptr_t argument);
TARN_RESULT tracelog_format_message(TARN_ENV* env, void* context, const TARN_EVENT* event,
                                    char* buffer, std::uint32_t size, std::uint32_t* length);

// The trace's own hook on the environment's end runs before the event handler's (127), so that
// the client is detached while the handler's state still exists.
constexpr std::uint8_t kEnvDestroyedPriority = 159;

// The creation hook is on the root environment and gets the new master as an argument. The pump is
// the one entry on the SYS environment, because that is where it raises the lines.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_hook<SVC_CREATOR_ON_ENV_CREATED, tracelog_on_env_created>(TARN_ENV_KIND_ROOT),
    registrar_hook<SVC_MASTER_EVT_ENV_DESTROYED, tracelog_on_env_destroyed>(TARN_ENV_KIND_MASTER,
                                                                            kEnvDestroyedPriority),
    registrar_implement<SVC_TRACELOG_SET_MODE, tracelog_set_mode>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRACELOG_GET_MODE, tracelog_get_mode>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRACELOG_SET_MAX_COUNT, tracelog_set_max_count>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRACELOG_GET_MAX_COUNT, tracelog_get_max_count>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRACELOG_SET_CATEGORIES, tracelog_set_categories>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRACELOG_GET_CATEGORIES, tracelog_get_categories>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRACELOG_GET_LAST_ERROR, tracelog_get_last_error>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRACELOG_ADD_MESSAGE, tracelog_add_message>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRACELOG_FEED_ACQUIRE, tracelog_feed_acquire>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRACELOG_FEED_RELEASE, tracelog_feed_release>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_TRACELOG_FEED_PUMP, tracelog_feed_pump>(TARN_ENV_KIND_SYS),
    registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, tracelog_format_message>(TARN_ENV_KIND_ROOT |
                                                                             TARN_ENV_KIND_MASTER),
};

// Both ends are inclusive. The ranges do not overlap, so their order does not change the result.
struct CategoryRange {
    std::uint8_t first;
    std::uint8_t last;
    std::uint16_t category;
};

// Module numbers and their categories; a number not listed belongs to "External" (0x2000).
constexpr CategoryRange kModuleCategories[] = {
    {0x01, 0x01, 0x0010}, {0x02, 0x03, 0x0020}, {0x04, 0x04, 0x0200}, {0x05, 0x05, 0x0020},
    {0x08, 0x13, 0x0020}, {0x14, 0x14, 0x0002}, {0x15, 0x15, 0x0020}, {0x16, 0x16, 0x0004},
    {0x17, 0x18, 0x0080}, {0x19, 0x1E, 0x0020}, {0x1F, 0x1F, 0x0800}, {0x20, 0x20, 0x0020},
    {0x21, 0x21, 0x0008}, {0x22, 0x22, 0x0001}, {0x24, 0x24, 0x0008}, {0x25, 0x25, 0x0001},
    {0x26, 0x26, 0x0004}, {0x27, 0x27, 0x0040}, {0x28, 0x2A, 0x0001}, {0x2B, 0x2B, 0x0800},
    {0x2C, 0x2C, 0x1000}, {0x2D, 0x2D, 0x0001}, {0x2E, 0x2E, 0x0800}, {0x31, 0x31, 0x1000},
    {0x32, 0x32, 0x0800}, {0x36, 0x37, 0x0001},
};

struct CategoryName {
    std::uint16_t category;
    const char* name;
};

// Each entry is one bit and is looked up by equality, so a mask of several categories has no name
// here.
constexpr CategoryName kCategoryNames[] = {
    {0x0002, "XmlParser"},     {0x0004, "SendRecv"}, {0x0008, "SendRecvDump"},
    {0x0010, "MasterCreator"}, {0x0020, "Master"},   {0x0040, "Slave"},
    {0x0080, "Frame"},         {0x0100, "Command"},  {0x0200, "MasterThread"},
    {0x0400, "Loader"},        {0x0800, "Mailbox"},  {0x1000, "CoE"},
    {0x2000, "External"},      {0x4000, "AoE"},      {0x8000, "SoE"},
};

// Runs the trace's queue until the request reports itself, then takes its result and fires its
// completion.
TARN_RESULT finish_request(TARN_ENV* env, TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST* request)
{
    // The request's address is the word that ends the wait.
    TARN_RESULT result = service_call(env, SVC_SYNCQUEUE_WAIT, queue, 0xFFFFFFFFu,
                                      reinterpret_cast<std::uintptr_t>(request), nullptr);
    // A failed wait keeps its own error as the result; the request's result replaces it only after
    // a wait that succeeded.
    if (TARN_SUCCEEDED(result)) {
        service_call(env, SVC_ASYNCREQ_GET_RESULT, request, &result);
    }
    // Fired after a failed wait as well, so the completion is not left out on that path.
    service_call(env, SVC_ASYNCREQ_FIRE, request);
    return result;
}

// Takes the trace down in the reverse order of its start. Each part is guarded by its own field,
// so this works for a trace that is off, one that is running and one whose start failed halfway.
void stop_trace(TARN_ENV* env, TARN_TRACELOG_STATE* state)
{
    // The flag makes sure the trace gives back only its own taker: without it a second stop would
    // release one held through SVC_TRACELOG_FEED_ACQUIRE.
    if (state->feeding) {
        logfeed_release(&state->feed);
        state->feeding = false;
    }
    if (state->client != nullptr) {
        TARN_ASYNC_REQUEST* request = nullptr;
        const TARN_RESULT detached = service_call(env, SVC_EVENTHANDLER_DETACH_ASYNC,
                                                  &state->client, state->queue, &request);
        // Only a detach still under way has a request to wait for; its end is reported on the
        // trace's queue, so the queue must still exist here.
        if (detached == TARN_S_PENDING && request != nullptr) {
            finish_request(env, state->queue, request);
        }
        service_call(env, SVC_EVENTHANDLER_DESTROY_CLIENT, state->client);
        state->client = nullptr;
    }
    // Last, because the client was created on this queue and the detach has just used it.
    if (state->queue != nullptr) {
        service_call(env, SVC_SYNCQUEUE_RELEASE, state->queue);
        state->queue = nullptr;
    }
}

// On failure whatever was already built stays in the state; the caller has to run stop_trace to
// clear it.
TARN_RESULT start_steps(TARN_ENV* env, TARN_TRACELOG_STATE* state)
{
    // Larger than the client's capacity because the queue also carries the reports of the attach
    // and detach requests. The largest count, 65535, gives 65635, hence the 32-bit sum.
    TARN_RESULT result =
        service_call(env, SVC_SYNCQUEUE_CREATE, static_cast<std::uint32_t>(state->max_count) + 100u,
                     &state->queue);
    if (TARN_FAILED(result)) {
        return result;
    }
    result = service_call(env, SVC_EVENTHANDLER_CREATE_CLIENT, state->queue, &state->client);
    if (TARN_FAILED(result)) {
        // Keeps stop_trace from detaching and destroying a client that was never created.
        state->client = nullptr;
        return result;
    }
    // Levels 6 (errors and warnings) give the nibble 3 and so 0x30000000.
    const std::uint32_t severity = tracelog_severity_nibble(state->levels) << 28;
    // One filter for each selected module; modules from 128 up get none. The log's own module 0x38
    // is in no range, so it is selected by 0x2000: with levels 4 its filter is 0x10380000. The
    // mask 0x07FF0000 covers the module bits of the code.
    for (std::uint32_t module = 0; module < 128; ++module) {
        if ((tracelog_module_category(module) & state->categories) == 0) {
            continue;
        }
        result = service_call(env, SVC_EVENTHANDLER_ADD_FILTER, state->client,
                              severity | (module << 16), 0x07FF0000u);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    // Filters and capacity are both in place before the attach, so the first event already meets
    // them.
    result = service_call(env, SVC_EVENTHANDLER_SET_CAPACITY, state->client,
                          static_cast<std::uint32_t>(state->max_count));
    if (TARN_FAILED(result)) {
        return result;
    }
    TARN_ASYNC_REQUEST* request = nullptr;
    result =
        service_call(env, SVC_EVENTHANDLER_ATTACH_ASYNC, &state->client, state->queue, &request);
    // A pending attach is waited for and its final result returned; one that ended at once keeps
    // the result it has.
    if (result == TARN_S_PENDING && request != nullptr) {
        result = finish_request(env, state->queue, request);
    }
    return result;
}

// Either everything runs or nothing is left: a failed start is rolled back, and the mode then
// reads as off. The feed is taken last, so a failed start has no taker to give back.
TARN_RESULT start_trace(TARN_ENV* env, TARN_TRACELOG_STATE* state)
{
    const TARN_RESULT result = start_steps(env, state);
    if (TARN_FAILED(result)) {
        stop_trace(env, state);
        return result;
    }
    // Without the log's lines (too many masters fed at once) the trace still has every event.
    state->feeding = TARN_SUCCEEDED(logfeed_acquire(&state->feed));
    return TARN_S_OK;
}

void restart_if_on(TARN_ENV* env, TARN_TRACELOG_STATE* state, bool was_on)
{
    if (was_on) {
        start_trace(env, state);
    }
}

TARN_RESULT tracelog_on_env_created(TARN_ENV*, void*, TARN_ENV* master)
{
    void* memory = env_alloc_zeroed(master, sizeof(TARN_TRACELOG_STATE));
    if (memory == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    // Constructed in place, so that the atomics of the feed are properly initialised objects and
    // not just zeroed bytes.
    auto* state = new (memory) TARN_TRACELOG_STATE{};
    // The log writer posts its pump to this master, so it must be set before the first taker
    // arrives.
    state->feed.master = master;
    state->max_count = TARN_TRACE_DEFAULT_MAX_COUNT;
    state->levels = TARN_TRACE_DEFAULT_LEVELS;
    state->categories = TARN_TRACE_DEFAULT_CATEGORIES;
    // From here on the state is the context that the services of this master receive.
    const TARN_RESULT result =
        service_call(master, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_TRACELOG, state);
    if (TARN_FAILED(result)) {
        env_free(master, state);
    }
    return result;
}

TARN_RESULT tracelog_on_env_destroyed(TARN_ENV* env, void* context)
{
    auto* state = static_cast<TARN_TRACELOG_STATE*>(context);
    if (state != nullptr) {
        // Needs the event handler's state for the detach, which is why this hook has its own
        // priority.
        stop_trace(env, state);
        // The executors have drained: no pump is left that could still read the feed.
        logfeed_stop(&state->feed);
        // Cleared before the memory is freed, so that the context never points to a freed state.
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, TARN_MODULE_TRACELOG, nullptr);
        env_free(env, state);
    }
    return TARN_S_OK;
}

// Switching on a running trace or off a stopped one changes nothing, and so does any mode other
// than 0 and 1; all of these return success.
TARN_RESULT tracelog_set_mode(TARN_ENV* env, void* context, std::uint16_t mode)
{
    auto* state = static_cast<TARN_TRACELOG_STATE*>(context);
    if (mode == 1 && state->client == nullptr) {
        return start_trace(env, state);
    }
    if (mode == 0 && state->client != nullptr) {
        stop_trace(env, state);
    }
    return TARN_S_OK;
}

TARN_RESULT tracelog_get_mode(TARN_ENV*, void* context, std::uint16_t* mode)
{
    if (mode == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *mode = static_cast<const TARN_TRACELOG_STATE*>(context)->client != nullptr ? 1 : 0;
    // The mode is the return value as well: 1 while the trace is on, 0 while it is off.
    return *mode;
}

TARN_RESULT tracelog_set_max_count(TARN_ENV* env, void* context, std::uint16_t count)
{
    auto* state = static_cast<TARN_TRACELOG_STATE*>(context);
    // Remembered before the stop, which clears the client that tells whether the trace is on.
    const bool was_on = state->client != nullptr;
    // Events not fetched yet are lost with the old client and queue, even when the new count
    // equals the old one.
    stop_trace(env, state);
    state->max_count = count;
    restart_if_on(env, state, was_on);
    return TARN_S_OK;
}

TARN_RESULT tracelog_get_max_count(TARN_ENV*, void* context, std::uint16_t* count)
{
    if (count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    *count = static_cast<const TARN_TRACELOG_STATE*>(context)->max_count;
    return TARN_S_OK;
}

TARN_RESULT tracelog_set_categories(TARN_ENV* env, void* context, std::uint16_t levels,
                                    std::uint16_t categories)
{
    auto* state = static_cast<TARN_TRACELOG_STATE*>(context);
    const bool was_on = state->client != nullptr;
    // The filters are built from these masks at the start only, so a running trace has to be built
    // anew to follow them.
    stop_trace(env, state);
    state->levels = levels;
    state->categories = categories;
    restart_if_on(env, state, was_on);
    return TARN_S_OK;
}

TARN_RESULT tracelog_get_categories(TARN_ENV*, void* context, std::uint16_t* levels,
                                    std::uint16_t* categories)
{
    // Checked together, so that a call with one null pointer writes neither value.
    if (levels == nullptr || categories == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const auto* state = static_cast<const TARN_TRACELOG_STATE*>(context);
    *levels = state->levels;
    *categories = state->categories;
    return TARN_S_OK;
}

// Takes at most one event per call and does not wait for one. Level, category, text and length are
// each optional.
TARN_RESULT tracelog_get_last_error(TARN_ENV* env, void* context, std::uint16_t* level,
                                    std::uint16_t* category, char* buffer, std::uint32_t size,
                                    std::uint32_t* length)
{
    auto* state = static_cast<TARN_TRACELOG_STATE*>(context);
    if (state->queue == nullptr || state->client == nullptr) {
        return TARN_E_NOT_PERMITTED;
    }
    TARN_RESULT pass = TARN_S_OK;
    for (;;) {
        std::uintptr_t word = 0;
        pass = service_call(env, SVC_SYNCQUEUE_PROCESS, state->queue, 0u, &word, nullptr);
        // An empty queue shows itself in two ways; the caller sees one code for both.
        if (pass == TARN_E_CALL_TIMEOUT || pass == TARN_S_NO_MORE_ITEMS) {
            return TARN_S_NO_MORE_ITEMS; // nothing left to run
        }
        if (TARN_FAILED(pass)) {
            return pass;
        }
        // The client's address on the queue announces an event. Any other word belongs to
        // something else that ran on the queue and is passed over.
        if (word == reinterpret_cast<std::uintptr_t>(state->client)) {
            break;
        }
    }
    TARN_EVENT event{};
    const TARN_RESULT read =
        service_call(env, SVC_EVENTHANDLER_GET_LAST_EVENT, state->client, &event);
    if (TARN_FAILED(read)) {
        return read;
    }
    const std::uint16_t event_level = tracelog_event_level(event.code);
    // Drops the severity: 0x10380001 shifted is 0x1038, and the mask leaves module 0x38, which is
    // "External".
    const std::uint16_t event_category = tracelog_module_category((event.code >> 16) & 0x7FFu);
    if (level != nullptr) {
        *level = event_level;
    }
    if (category != nullptr) {
        *category = event_category;
    }
    // The event has been taken by now, so a call without a buffer still uses it up.
    if (buffer == nullptr || size == 0) {
        return pass;
    }
    // The time in the line is that of this call, not of the moment the event was raised.
    const int prefix =
        tracelog_format_prefix(buffer, size, event_level, event_category, TarnGetSystemTimeNs());
    // The count is what the full prefix needs, even when it was cut. A prefix of exactly size - 1
    // characters passes and leaves no room for text.
    if (prefix <= 0 || static_cast<std::uint32_t>(prefix) > size - 1) {
        return pass; // the line's start does not fit: no text
    }
    buffer[size - 1] = '\0';
    std::uint32_t text = 0;
    const std::uint32_t used = static_cast<std::uint32_t>(prefix);
    // An error of "External" has a prefix of 41 characters, so a buffer of 256 leaves 213. With
    // only the terminator's place left the difference is 1, and the test keeps the subtraction
    // from wrapping.
    const std::uint32_t room = size - used >= 2 ? size - used - 2 : 0;
    // The text length starts at 0, so an event that no formatter knows gives a line that ends
    // after the prefix.
    service_call_or_chain(env, SVC_EVENTHANDLER_FORMAT_MESSAGE, &event, buffer + used, room, &text);
    // Whatever length a formatter reports, the terminator below stays inside the buffer.
    if (text > room) {
        text = room;
    }
    buffer[used + text] = '\0';
    if (length != nullptr) {
        *length = used + text;
    }
    // The queue's own success code, which tells the caller that an event was fetched.
    return pass;
}

TARN_RESULT tracelog_add_message(TARN_ENV*, void*, std::uint32_t, std::uint32_t)
{
    return TARN_E_NOT_IMPLEMENTED;
}

// Takers from here are counted together with the trace's own on the same feed, so each acquire
// needs a release of its own.
TARN_RESULT tracelog_feed_acquire(TARN_ENV*, void* context)
{
    if (context == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    return logfeed_acquire(&static_cast<TARN_TRACELOG_STATE*>(context)->feed);
}

TARN_RESULT tracelog_feed_release(TARN_ENV*, void* context)
{
    if (context == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    logfeed_release(&static_cast<TARN_TRACELOG_STATE*>(context)->feed);
    return TARN_S_OK;
}

// The feed comes from the task's argument, set by the log writer, and not from the context, which
// is unused here.
TARN_RESULT tracelog_feed_pump(TARN_RESULT, TARN_ENV* env, void*, std::uintptr_t argument)
{
    logfeed_pump(env, reinterpret_cast<TARN_LOG_FEED*>(argument));
    return TARN_S_OK;
}

TARN_RESULT tracelog_format_message(TARN_ENV*, void*, const TARN_EVENT* event, char* buffer,
                                    std::uint32_t size, std::uint32_t* length)
{
    // Called for events of other modules too: those leave buffer and length as they were. The mask
    // drops the severity, so 0x10380001 and 0x80380001 both count as log lines.
    if (event == nullptr || buffer == nullptr || length == nullptr ||
        (event->code & 0x07FFFFFFu) != TARN_TRACELOG_EVENT_LOG_LINE) {
        return TARN_S_OK;
    }
    logfeed_format(event, buffer, size, length);
    return TARN_S_OK;
}

} // namespace

// A number in a gap between the ranges, such as 0x23, falls through to "External" like one beyond
// the last range.
std::uint16_t tracelog_module_category(std::uint32_t module)
{
    for (const CategoryRange& range : kModuleCategories) {
        if (module >= range.first && module <= range.last) {
            return range.category;
        }
    }
    return 0x2000;
}

const char* tracelog_category_name(std::uint16_t category)
{
    for (const CategoryName& entry : kCategoryNames) {
        if (entry.category == category) {
            return entry.name;
        }
    }
    return "General";
}

// Expects one severity bit in the top four: 0x2 gives 2, while 0x4 and 0x8 both become 1. A
// combination such as 0x3 gives 0.
std::uint16_t tracelog_event_level(std::uint32_t code)
{
    switch (code >> 28) {
    case 1:
        return 4;
    case 2:
        return 2;
    case 4:
    case 8:
        return 1;
    default:
        return 0;
    }
}

// Takes a single level, not a mask; any other value prints as an empty pair of brackets in the
// prefix.
const char* tracelog_level_letter(std::uint16_t level)
{
    switch (level) {
    case 1:
        return "T";
    case 2:
        return "W";
    case 4:
        return "E";
    default:
        return "";
    }
}

// The way back from levels to severities: level 1 opens both 0x4 and 0x8, so levels 7 give 0xF.
// Higher bits of the mask are ignored.
std::uint32_t tracelog_severity_nibble(std::uint16_t levels)
{
    return ((levels & 4) != 0 ? 1u : 0u) | ((levels & 2) != 0 ? 2u : 0u) |
           ((levels & 1) != 0 ? 0xCu : 0u);
}

// The time is printed as two halves of eight digits, high half first, so 0x123456789 reads
// 0000000123456789. Returns the length the whole prefix needs, which the caller compares with its
// buffer.
int tracelog_format_prefix(char* buffer, std::size_t size, std::uint16_t level,
                           std::uint16_t category, std::uint64_t time_ns)
{
    return std::snprintf(buffer, size, "[%08X][%s][%08" PRIX32 "%08" PRIX32 "]%s: ", 0u,
                         tracelog_level_letter(level), static_cast<std::uint32_t>(time_ns >> 32),
                         static_cast<std::uint32_t>(time_ns), tracelog_category_name(category));
}

TARN_RESULT tracelog_module_entry(TARN_ENV* env, void*)
{
    return registrar_record_table(env, TARN_MODULE_TRACELOG, kRegistrations,
                                  std::size(kRegistrations));
}
