// The resource-manager client over the stream transport.
#include "core/resmgr/resmgr.h"

#include "base/byteorder.h"
#include "base/deadline.h"
#include "core/log/log.h"
#include "core/os/os.h"
#include "tarn/tarn_ini.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <poll.h>

static TARN_RESULT resmgr_put_text(std::uint8_t* field, const char* text);
static std::uint64_t resmgr_time_limit(const TARN_RESMGR_CONNECTION* connection);
static void resmgr_note_request(TARN_RESMGR_CONNECTION* connection);
static void resmgr_note_answer(TARN_RESMGR_CONNECTION* connection, std::uint64_t began_ns,
                               TARN_RESULT result, TarnResmgrOutcome outcome);
static TARN_RESULT resmgr_fail_transport(TARN_RESMGR_CONNECTION* connection, std::uint64_t began_ns,
                                         TARN_RESULT result);
static TARN_RESULT resmgr_request(TARN_RESMGR_CONNECTION* connection, std::uint32_t code,
                                  std::uint32_t channel, const char* text1, const char* text2);
static bool resmgr_mark_lost(TARN_RESMGR_CONNECTION* connection);
static void resmgr_watch(void* argument);

TARN_RESULT resmgr_connect(TARN_ENV* env, TARN_RESMGR_CONNECTION** connection)
{
    if (env == nullptr || connection == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    auto* record =
        static_cast<TARN_RESMGR_CONNECTION*>(env_alloc(env, sizeof(TARN_RESMGR_CONNECTION)));
    if (record == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    std::memset(record, 0, sizeof(*record));
    record->message = static_cast<std::uint8_t*>(env_alloc(env, TARN_RESMGR_MESSAGE_SIZE));
    if (record->message == nullptr) {
        env_free(env, record);
        return TARN_E_NO_MEMORY;
    }
    std::memset(record->message, 0, TARN_RESMGR_MESSAGE_SIZE);
    // The setting is a 260-character field; a copy that is sure to be terminated is handed on.
    char endpoint[sizeof(TARN_INI_PARAMS::resource_manager_location) + 1];
    std::memcpy(endpoint, TarnGetINIParamsEx()->resource_manager_location, sizeof(endpoint) - 1);
    endpoint[sizeof(endpoint) - 1] = '\0';
    char why[160];
    TARN_RESULT result = stream_client_connect(endpoint, &record->stream, why, sizeof(why));
    if (TARN_FAILED(result)) {
        // The library does not start without its resource manager: where it looked and what
        // happened there is what the user needs to put it right.
        tarn_log(TARN_LOG_ERROR, "Resource manager at %s (ResourceManager.Location): %s", endpoint,
                 why);
        env_free(env, record->message);
        env_free(env, record);
        return result;
    }
    if (TARN_FAILED(TarnCreateThread("tarn_resmgr", 0, TARN_THREAD_PRIORITY_NORMAL, 0, resmgr_watch,
                                     record, &record->watcher))) {
        record->watcher = nullptr;
    }
    *connection = record;
    return TARN_S_OK;
}

TARN_RESULT resmgr_disconnect(TARN_ENV* env, TARN_RESMGR_CONNECTION* connection)
{
    if (env == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (connection == nullptr) {
        return TARN_S_OK;
    }
    // The watcher looks at the socket, which goes next; the wait is one of its looks at most.
    TarnStopThread(connection->watcher, 2000);
    connection->watcher = nullptr;
    stream_client_disconnect(connection->stream);
    env_free(env, connection->message);
    env_free(env, connection);
    return TARN_S_OK;
}

void resmgr_begin_series(TARN_RESMGR_CONNECTION* connection, std::uint64_t limit_ns)
{
    if (connection == nullptr) {
        return;
    }
    const std::uint64_t now = tarn::base::monotonic_ns();
    // A limit beyond the clock's range never ends.
    connection->series_end_ns =
        limit_ns >= ~std::uint64_t{0} - now ? ~std::uint64_t{0} : now + limit_ns;
    connection->slowest = TARN_RESMGR_REQUEST_TIME{};
}

void resmgr_end_series(TARN_RESMGR_CONNECTION* connection)
{
    if (connection != nullptr) {
        connection->series_end_ns = 0;
    }
}

void resmgr_describe_request(const TARN_RESMGR_REQUEST_TIME* request, char* text,
                             std::size_t capacity)
{
    if (text == nullptr || capacity == 0) {
        return;
    }
    if (request == nullptr) {
        text[0] = '\0';
        return;
    }
    const char* name = request->name;
    const std::uint32_t channel = request->channel;
    switch (request->code) {
    case TARN_RESMGR_OPEN_CHANNEL:
        std::snprintf(text, capacity, "open a channel");
        break;
    case TARN_RESMGR_SET_ITEM:
        std::snprintf(text, capacity, "set %s of channel %" PRIu32, name, channel);
        break;
    case TARN_RESMGR_CLAIM:
        std::snprintf(text, capacity, "claim %s for channel %" PRIu32, name, channel);
        break;
    case TARN_RESMGR_RELEASE:
        std::snprintf(text, capacity, "release %s of channel %" PRIu32, name, channel);
        break;
    case TARN_RESMGR_CLOSE_CHANNEL:
        std::snprintf(text, capacity, "close channel %" PRIu32, channel);
        break;
    case TARN_RESMGR_LIST_CHANNELS:
        std::snprintf(text, capacity, "list the channels");
        break;
    case TARN_RESMGR_GET_ITEM:
        std::snprintf(text, capacity, "get %s of channel %" PRIu32, name, channel);
        break;
    default:
        std::snprintf(text, capacity, "request %" PRIu32 " for channel %" PRIu32, request->code,
                      channel);
        break;
    }
}

TARN_RESULT resmgr_transact(TARN_RESMGR_CONNECTION* connection)
{
    if (connection == nullptr || connection->stream == nullptr || connection->message == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    resmgr_note_request(connection);
    const std::uint64_t began = tarn::base::monotonic_ns();
    if (std::atomic_ref<std::uint8_t>(connection->lost).load() != 0) {
        resmgr_note_answer(connection, began, TARN_E_ABORTED, TarnResmgrOutcome::lost);
        return TARN_E_ABORTED;
    }
    // A series that has run out sends nothing more: its answer could not be waited for.
    if (resmgr_time_limit(connection) == 0) {
        resmgr_note_answer(connection, began, TARN_E_CALL_TIMEOUT, TarnResmgrOutcome::timed_out);
        return TARN_E_CALL_TIMEOUT;
    }
    std::uint32_t sent_word = 0;
    TARN_RESULT result =
        stream_client_send(connection->stream, connection->message, TARN_RESMGR_MESSAGE_SIZE,
                           &sent_word, resmgr_time_limit(connection));
    if (TARN_FAILED(result)) {
        return resmgr_fail_transport(connection, began, result);
    }
    // The answer must come within the limit however many stale answers precede it: a peer that
    // keeps sending other records cannot hold the request forever.
    const tarn::base::Deadline deadline(resmgr_time_limit(connection));
    std::size_t length = 0;
    for (;;) {
        std::uint32_t word = 0;
        result =
            stream_client_receive(connection->stream, connection->message, TARN_RESMGR_MESSAGE_SIZE,
                                  &length, &word, deadline.remaining_ns());
        if (TARN_FAILED(result)) {
            return resmgr_fail_transport(connection, began, result);
        }
        if (word == sent_word) {
            break;
        }
    }
    // A short answer would leave the request's own bytes where the answer's fields belong.
    if (length < TARN_RESMGR_MESSAGE_SIZE) {
        resmgr_note_answer(connection, began, TARN_E_INVALID_ARGUMENTS,
                           TarnResmgrOutcome::malformed);
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (tarn::base::load_u32(connection->message + TARN_RESMGR_CODE_OFFSET) ==
        TARN_RESMGR_ANSWER_FAILED) {
        const std::uint32_t failure =
            tarn::base::load_u32(connection->message + TARN_RESMGR_WORD_OFFSET);
        // A failure answer never reads as success.
        const TARN_RESULT refused =
            failure <= 0xFFFFu && TARN_FAILED(failure) ? failure : TARN_E_GENERAL;
        resmgr_note_answer(connection, began, refused, TarnResmgrOutcome::refused);
        return refused;
    }
    resmgr_note_answer(connection, began, TARN_S_OK, TarnResmgrOutcome::answered);
    return TARN_S_OK;
}

void resmgr_describe_failure(const TARN_RESMGR_CONNECTION* connection, char* text,
                             std::size_t capacity)
{
    if (text == nullptr || capacity == 0) {
        return;
    }
    if (connection == nullptr) {
        std::snprintf(text, capacity, "there is no connection to the resource manager");
        return;
    }
    const TARN_RESMGR_REQUEST_TIME& last = connection->last;
    switch (last.outcome) {
    case TarnResmgrOutcome::refused:
        std::snprintf(text, capacity, "the resource manager refuses it (0x%04X)",
                      static_cast<unsigned>(last.result));
        return;
    case TarnResmgrOutcome::lost:
        std::snprintf(text, capacity, "the connection to the resource manager is lost");
        return;
    case TarnResmgrOutcome::timed_out:
        std::snprintf(text, capacity,
                      "the resource manager gave no answer in time (%" PRIu64 " ms)",
                      last.elapsed_ns / 1000000u);
        return;
    case TarnResmgrOutcome::malformed:
        std::snprintf(text, capacity, "the resource manager's answer is cut short");
        return;
    case TarnResmgrOutcome::answered:
        break;
    }
    std::snprintf(text, capacity, "the resource manager's answer does not fit the request");
}

// A request whose record could not leave or whose answer could not come: a closed or failed
// connection is lost for good, and said once, as a warning, since the masters go on without the
// resource manager until they need it again; a time-out is the request's alone.
static TARN_RESULT resmgr_fail_transport(TARN_RESMGR_CONNECTION* connection, std::uint64_t began_ns,
                                         TARN_RESULT result)
{
    if (result != TARN_E_ABORTED) {
        resmgr_note_answer(connection, began_ns, result,
                           result == TARN_E_CALL_TIMEOUT ? TarnResmgrOutcome::timed_out
                                                         : TarnResmgrOutcome::lost);
        return result;
    }
    resmgr_note_answer(connection, began_ns, result, TarnResmgrOutcome::lost);
    if (resmgr_mark_lost(connection)) {
        char request[160];
        resmgr_describe_request(&connection->last, request, sizeof(request));
        tarn_log(TARN_LOG_WARNING,
                 "Resource manager at %.260s (ResourceManager.Location): the connection is lost "
                 "(found when asked to %s); the masters' channels and claims there are gone, and "
                 "every further request fails until the library starts again",
                 TarnGetINIParamsEx()->resource_manager_location, request);
    }
    return result;
}

// True for the one caller that finds the connection not yet lost and marks it so: the request
// path or the watcher, whichever comes first, says it.
static bool resmgr_mark_lost(TARN_RESMGR_CONNECTION* connection)
{
    return std::atomic_ref<std::uint8_t>(connection->lost).exchange(1) == 0;
}

// The watcher: between requests the resource manager sends nothing, so a close by the peer (its
// end of the stream, a reset) is all it waits for; answers arriving for a request do not wake it.
// It looks ten times a second whether it is to stop.
static void resmgr_watch(void* argument)
{
    auto* connection = static_cast<TARN_RESMGR_CONNECTION*>(argument);
    pollfd watched{connection->stream->socket->handle, POLLRDHUP, 0};
    while (!TarnThreadStopRequested()) {
        watched.revents = 0;
        const int ready = ::poll(&watched, 1, 100);
        if (ready <= 0 || (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) {
            continue;
        }
        if (resmgr_mark_lost(connection)) {
            tarn_log(TARN_LOG_WARNING,
                     "Resource manager at %.260s (ResourceManager.Location): the connection is "
                     "lost (the resource manager closed it while the library runs); the masters' "
                     "channels and claims there are gone, and every further request fails until "
                     "the library starts again: start the resource manager again, then the "
                     "library",
                     TarnGetINIParamsEx()->resource_manager_location);
        }
        return;
    }
}

// What a step of a request may wait from now: its own limit, cut by the end of the series under
// way; 0 once the series has ended.
static std::uint64_t resmgr_time_limit(const TARN_RESMGR_CONNECTION* connection)
{
    if (connection->series_end_ns == 0) {
        return TARN_RESMGR_TIME_LIMIT_NS;
    }
    const std::uint64_t now = tarn::base::monotonic_ns();
    if (now >= connection->series_end_ns) {
        return 0;
    }
    const std::uint64_t left = connection->series_end_ns - now;
    return left < TARN_RESMGR_TIME_LIMIT_NS ? left : TARN_RESMGR_TIME_LIMIT_NS;
}

// Remembers the prepared request as the connection's last one, before it is sent.
static void resmgr_note_request(TARN_RESMGR_CONNECTION* connection)
{
    const std::uint8_t* message = connection->message;
    TARN_RESMGR_REQUEST_TIME& last = connection->last;
    last = TARN_RESMGR_REQUEST_TIME{};
    last.code = tarn::base::load_u32(message + TARN_RESMGR_CODE_OFFSET);
    last.channel = tarn::base::load_u32(message + TARN_RESMGR_VALUE_OFFSET);
    // Only these requests carry a name in text 1; the others hold other bytes there.
    if (last.code == TARN_RESMGR_SET_ITEM || last.code == TARN_RESMGR_CLAIM ||
        last.code == TARN_RESMGR_RELEASE || last.code == TARN_RESMGR_GET_ITEM) {
        const auto* text = reinterpret_cast<const char*>(message + TARN_RESMGR_TEXT1_OFFSET);
        std::size_t length = 0;
        while (length < sizeof(last.name) - 1 && length < TARN_RESMGR_TEXT_SIZE &&
               text[length] != '\0') {
            ++length;
        }
        std::memcpy(last.name, text, length);
        last.name[length] = '\0';
    }
}

// Completes the last request with its time and result; the slowest one keeps the longest wait.
static void resmgr_note_answer(TARN_RESMGR_CONNECTION* connection, std::uint64_t began_ns,
                               TARN_RESULT result, TarnResmgrOutcome outcome)
{
    TARN_RESMGR_REQUEST_TIME& last = connection->last;
    last.elapsed_ns = tarn::base::monotonic_ns() - began_ns;
    last.result = result;
    last.outcome = outcome;
    if (connection->slowest.code == 0 || last.elapsed_ns > connection->slowest.elapsed_ns) {
        connection->slowest = last;
    }
}

static TARN_RESULT resmgr_put_text(std::uint8_t* field, const char* text)
{
    const std::size_t length = text == nullptr ? 0 : std::strlen(text);
    if (length >= TARN_RESMGR_TEXT_SIZE) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    if (length != 0) {
        std::memcpy(field, text, length);
    }
    field[length] = '\0';
    return TARN_S_OK;
}

// Fills code, channel and the texts that are given (null leaves the field alone) and transacts.
static TARN_RESULT resmgr_request(TARN_RESMGR_CONNECTION* connection, std::uint32_t code,
                                  std::uint32_t channel, const char* text1, const char* text2)
{
    if (connection == nullptr || connection->message == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Both texts are checked before either is written, so a refused request leaves nothing
    // half-prepared and sends nothing.
    if ((text1 != nullptr && std::strlen(text1) >= TARN_RESMGR_TEXT_SIZE) ||
        (text2 != nullptr && std::strlen(text2) >= TARN_RESMGR_TEXT_SIZE)) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint8_t* message = connection->message;
    tarn::base::store_u32(message + TARN_RESMGR_CODE_OFFSET, code);
    tarn::base::store_u32(message + TARN_RESMGR_VALUE_OFFSET, channel);
    if (text1 != nullptr) {
        resmgr_put_text(message + TARN_RESMGR_TEXT1_OFFSET, text1);
    }
    if (text2 != nullptr) {
        resmgr_put_text(message + TARN_RESMGR_TEXT2_OFFSET, text2);
    }
    return resmgr_transact(connection);
}

TARN_RESULT resmgr_open_channel(TARN_RESMGR_CONNECTION* connection, std::uint32_t number,
                                std::uint32_t* channel)
{
    if (connection == nullptr || connection->message == nullptr || channel == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    tarn::base::store_u32(connection->message + TARN_RESMGR_WORD_OFFSET, number);
    TARN_RESULT result = resmgr_request(connection, TARN_RESMGR_OPEN_CHANNEL, 0, nullptr, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (tarn::base::load_u32(connection->message + TARN_RESMGR_CODE_OFFSET) !=
        TARN_RESMGR_ANSWER_DONE) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *channel = tarn::base::load_u32(connection->message + TARN_RESMGR_VALUE_OFFSET);
    TARN_INI_PARAMS* settings = TarnGetINIParamsEx();
    if (settings->disable_performance_measure == 0 &&
        TARN_SUCCEEDED(resmgr_claim_name(connection, *channel, TARN_RESMGR_PERFORMANCE_MEASURE))) {
        connection->measured_channel = *channel;
        connection->measuring = 1;
        settings->performance_measurement_started = 1;
    }
    return TARN_S_OK;
}

TARN_RESULT resmgr_close_channel(TARN_RESMGR_CONNECTION* connection, std::uint32_t channel)
{
    if (connection == nullptr || connection->message == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // Only the channel that holds the claim gives it back: a process-wide flag would let closing
    // one master's channel release, or forget, another master's claim.
    if (connection->measuring != 0 && connection->measured_channel == channel) {
        resmgr_release_name(connection, channel, TARN_RESMGR_PERFORMANCE_MEASURE);
        connection->measuring = 0;
        TarnGetINIParamsEx()->performance_measurement_started = 0;
    }
    return resmgr_request(connection, TARN_RESMGR_CLOSE_CHANNEL, channel, nullptr, nullptr);
}

TARN_RESULT resmgr_announce(TARN_RESMGR_CONNECTION* connection, std::uint32_t channel,
                            const char* item_name, const char* item_text)
{
    return resmgr_request(connection, TARN_RESMGR_SET_ITEM, channel,
                          item_name == nullptr ? "" : item_name,
                          item_text == nullptr ? "" : item_text);
}

TARN_RESULT resmgr_claim_name(TARN_RESMGR_CONNECTION* connection, std::uint32_t channel,
                              const char* resource_name)
{
    return resmgr_request(connection, TARN_RESMGR_CLAIM, channel,
                          resource_name == nullptr ? "" : resource_name, nullptr);
}

TARN_RESULT resmgr_release_name(TARN_RESMGR_CONNECTION* connection, std::uint32_t channel,
                                const char* resource_name)
{
    return resmgr_request(connection, TARN_RESMGR_RELEASE, channel,
                          resource_name == nullptr ? "" : resource_name, nullptr);
}

TARN_RESULT resmgr_list_items(TARN_RESMGR_CONNECTION* connection, std::uint32_t* channels,
                              std::uint32_t* count)
{
    if (connection == nullptr || connection->message == nullptr || count == nullptr ||
        (channels == nullptr && *count != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_RESULT result = resmgr_request(connection, TARN_RESMGR_LIST_CHANNELS, 0, nullptr, nullptr);
    if (TARN_FAILED(result)) {
        return result;
    }
    const std::uint8_t* message = connection->message;
    if (tarn::base::load_u32(message + TARN_RESMGR_CODE_OFFSET) != TARN_RESMGR_ANSWER_LIST) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint32_t listed = tarn::base::load_u32(message + TARN_RESMGR_WORD_OFFSET);
    if (listed > TARN_RESMGR_LIST_MAX) {
        listed = TARN_RESMGR_LIST_MAX;
    }
    if (listed > *count) {
        listed = *count;
    }
    for (std::uint32_t i = 0; i < listed; ++i) {
        channels[i] = tarn::base::load_u32(message + TARN_RESMGR_LIST_OFFSET + 4 * i);
    }
    *count = listed;
    return TARN_S_OK;
}

TARN_RESULT resmgr_get_item(TARN_RESMGR_CONNECTION* connection, std::uint32_t channel,
                            const char* item_name, char* text, std::size_t capacity)
{
    if (connection == nullptr || connection->message == nullptr || text == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_RESULT result = resmgr_request(connection, TARN_RESMGR_GET_ITEM, channel,
                                        item_name == nullptr ? "" : item_name, "");
    if (TARN_FAILED(result)) {
        return result;
    }
    const std::uint8_t* message = connection->message;
    if (tarn::base::load_u32(message + TARN_RESMGR_CODE_OFFSET) != TARN_RESMGR_ANSWER_ITEM) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const void* end = std::memchr(message + TARN_RESMGR_TEXT2_OFFSET, 0, TARN_RESMGR_TEXT_SIZE);
    if (end == nullptr) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const std::size_t length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) -
                                                        (message + TARN_RESMGR_TEXT2_OFFSET));
    if (length + 1 > capacity) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::memcpy(text, message + TARN_RESMGR_TEXT2_OFFSET, length + 1);
    return TARN_S_OK;
}
