// The log feed (logfeed.h): the ring of lines, the writer and the pump.
//
// The ring is written by one writer at a time (the sink calls its writer under its own lock) and
// read by pumps and formatters on other threads without a lock: every slot is a sequence lock. Its
// version is 2n + 1 while line n is written into it and 2n + 2 once it holds line n; a reader
// copies the slot and keeps the copy only when the version was 2n + 2 before and after.
#include "master/trace/logfeed.h"

#include "master/trace/tracelog_services.h"
#include "runtime/tasks/tasks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr std::uint32_t kWords = TARN_LOG_LINE_CAPACITY / 8;
constexpr std::uint32_t kMaxLength = TARN_LOG_LINE_CAPACITY - 1;

struct LineSlot {
    std::atomic<std::uint64_t> version{0};
    std::atomic<std::uint32_t> length{0};
    std::atomic<std::uint32_t> level{0};
    std::atomic<std::uint64_t> words[kWords]{};
};

LineSlot g_lines[TARN_LOG_FEED_LINES];
// The number of the next line; the lines before it are in the ring as far as it reaches.
std::atomic<std::uint32_t> g_next{0};

// The masters being fed. The writer walks them under this lock, so that a master taken out of
// the table is no longer touched by any writer once its removal has returned.
std::mutex g_feeds_lock;
TARN_LOG_FEED* g_feeds[TARN_LOG_FEED_MASTERS];
std::uint32_t g_feed_count = 0;

// Serialises takers and the writer's installation. Order: this lock, then the sink's lock (to
// install) or the table's; the writer holds the sink's lock and then takes the table's.
std::mutex g_install_lock;
bool g_installed = false;

const TARN_TASK_DESC kPumpDesc = {TARN_EXECUTOR_SYS, TARN_TASK_PRIORITY_NORMAL, 0,
                                  SVC_TRACELOG_FEED_PUMP.id};

std::uint64_t filled_version(std::uint32_t number)
{
    return 2 * static_cast<std::uint64_t>(number) + 2;
}

LineSlot& slot_of(std::uint32_t number)
{
    return g_lines[number % TARN_LOG_FEED_LINES];
}

void store_line(TarnLogLevel level, const char* text, std::size_t length)
{
    const std::uint32_t number = g_next.load(std::memory_order_relaxed);
    LineSlot& slot = slot_of(number);
    const auto kept = static_cast<std::uint32_t>(std::min<std::size_t>(length, kMaxLength));
    slot.version.store(filled_version(number) - 1, std::memory_order_relaxed);
    // Released one by one: a reader that sees any of them sees the odd version after it.
    for (std::uint32_t offset = 0; offset < kept; offset += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text + offset, std::min<std::uint32_t>(8, kept - offset));
        slot.words[offset / 8].store(word, std::memory_order_release);
    }
    slot.length.store(kept, std::memory_order_release);
    slot.level.store(level, std::memory_order_release);
    slot.version.store(filled_version(number), std::memory_order_release);
    g_next.store(number + 1, std::memory_order_release);
}

// Line number's level, length and (when a buffer is given) text, cut to size - 1 and terminated;
// false when the ring no longer (or not yet) holds that line.
bool read_line(std::uint32_t number, std::uint32_t* level, std::uint32_t* length, char* buffer,
               std::uint32_t size)
{
    const LineSlot& slot = slot_of(number);
    const std::uint64_t before = slot.version.load(std::memory_order_acquire);
    if (before != filled_version(number)) {
        return false;
    }
    *level = slot.level.load(std::memory_order_acquire);
    *length = slot.length.load(std::memory_order_acquire);
    if (buffer != nullptr && size > 0) {
        const std::uint32_t copied = std::min(std::min(*length, kMaxLength), size - 1);
        for (std::uint32_t offset = 0; offset < copied; offset += 8) {
            const std::uint64_t word = slot.words[offset / 8].load(std::memory_order_acquire);
            std::memcpy(buffer + offset, &word, std::min<std::uint32_t>(8, copied - offset));
        }
        buffer[copied] = '\0';
        *length = copied;
    }
    // Read after the fields (their loads acquire): a line written meanwhile shows here.
    return slot.version.load(std::memory_order_relaxed) == before;
}

// The sink's writer while masters are fed: runs on the logging thread under the sink's lock, so
// it must not log; posting a task neither logs nor waits.
void feed_write(void*, TarnLogLevel level, const char* text, std::size_t length)
{
    tarn_log_write_standard_error(nullptr, level, text, length);
    store_line(level, text, length);
    const std::lock_guard<std::mutex> guard(g_feeds_lock);
    for (std::uint32_t i = 0; i < g_feed_count; ++i) {
        TARN_LOG_FEED* feed = g_feeds[i];
        if (feed->pending.exchange(true, std::memory_order_acq_rel)) {
            continue; // the pump on its way takes this line too
        }
        const TARN_RESULT posted =
            service_call(feed->master, SVC_TASK_POST, &kPumpDesc,
                         reinterpret_cast<std::uintptr_t>(feed), TARN_EXECUTOR_SYS);
        if (TARN_FAILED(posted)) {
            feed->pending.store(false, std::memory_order_release); // the next line tries again
        }
    }
}

void remove_from_table(TARN_LOG_FEED* feed)
{
    const std::lock_guard<std::mutex> guard(g_feeds_lock);
    for (std::uint32_t i = 0; i < g_feed_count; ++i) {
        if (g_feeds[i] == feed) {
            g_feeds[i] = g_feeds[--g_feed_count];
            g_feeds[g_feed_count] = nullptr;
            return;
        }
    }
}

// Under g_install_lock.
void drop_last_taker(TARN_LOG_FEED* feed)
{
    feed->takers.store(0, std::memory_order_relaxed);
    remove_from_table(feed);
    bool none_left = false;
    {
        const std::lock_guard<std::mutex> guard(g_feeds_lock);
        none_left = g_feed_count == 0;
    }
    if (none_left && g_installed) {
        tarn_log_exchange_writer(feed_write, nullptr, nullptr, nullptr);
        g_installed = false;
    }
}

} // namespace

TARN_EVENT_CODE logfeed_event_code(TarnLogLevel level)
{
    TARN_EVENT_CODE severity = 0x80000000u; // debug lines are trace events
    switch (level) {
    case TARN_LOG_ERROR:
        severity = 0x10000000u;
        break;
    case TARN_LOG_WARNING:
        severity = 0x20000000u;
        break;
    case TARN_LOG_INFO:
        severity = 0x40000000u;
        break;
    case TARN_LOG_DEBUG:
        break;
    }
    return severity | TARN_TRACELOG_EVENT_LOG_LINE;
}

TARN_RESULT logfeed_acquire(TARN_LOG_FEED* feed)
{
    const std::lock_guard<std::mutex> install(g_install_lock);
    if (feed->takers.load(std::memory_order_relaxed) == 0) {
        const std::lock_guard<std::mutex> guard(g_feeds_lock);
        if (g_feed_count == TARN_LOG_FEED_MASTERS) {
            return TARN_E_NO_MEMORY;
        }
        // Lines logged before the first taker are not this master's.
        feed->next.store(g_next.load(std::memory_order_acquire), std::memory_order_relaxed);
        feed->pending.store(false, std::memory_order_relaxed);
        g_feeds[g_feed_count++] = feed;
    }
    feed->takers.fetch_add(1, std::memory_order_relaxed);
    if (!g_installed) {
        g_installed = tarn_log_exchange_writer(nullptr, nullptr, feed_write, nullptr);
    }
    return TARN_S_OK;
}

void logfeed_release(TARN_LOG_FEED* feed)
{
    const std::lock_guard<std::mutex> install(g_install_lock);
    const std::uint32_t takers = feed->takers.load(std::memory_order_relaxed);
    if (takers > 1) {
        feed->takers.store(takers - 1, std::memory_order_relaxed);
    } else if (takers == 1) {
        drop_last_taker(feed);
    }
}

void logfeed_stop(TARN_LOG_FEED* feed)
{
    const std::lock_guard<std::mutex> install(g_install_lock);
    if (feed->takers.load(std::memory_order_relaxed) != 0) {
        drop_last_taker(feed);
    }
}

void logfeed_pump(TARN_ENV* env, TARN_LOG_FEED* feed)
{
    // Cleared before the lines are read: a line stored after this read posts a pump of its own.
    feed->pending.exchange(false, std::memory_order_acq_rel);
    if (feed->takers.load(std::memory_order_relaxed) == 0) {
        return;
    }
    const std::uint32_t end = g_next.load(std::memory_order_acquire);
    std::uint32_t number = feed->next.load(std::memory_order_relaxed);
    if (end - number > TARN_LOG_FEED_LINES) {
        number = end - TARN_LOG_FEED_LINES; // the older ones are gone from the ring
    }
    for (; number != end; ++number) {
        std::uint32_t level = 0;
        std::uint32_t length = 0;
        if (read_line(number, &level, &length, nullptr, 0)) {
            service_call(env, SVC_EVENTHANDLER_RAISE,
                         logfeed_event_code(static_cast<TarnLogLevel>(level)), number, level,
                         length);
        }
    }
    feed->next.store(end, std::memory_order_relaxed);
}

void logfeed_format(const TARN_EVENT* event, char* buffer, std::uint32_t size,
                    std::uint32_t* length)
{
    if (size == 0) {
        return;
    }
    std::uint32_t level = 0;
    std::uint32_t kept = 0;
    if (read_line(event->p1, &level, &kept, buffer, size)) {
        *length = kept;
        return;
    }
    const int written = std::snprintf(buffer, size, "Log line %u is no longer held",
                                      static_cast<unsigned>(event->p1));
    if (written > 0) {
        const auto text = static_cast<std::uint32_t>(written);
        *length = text < size ? text : size - 1;
    }
}
