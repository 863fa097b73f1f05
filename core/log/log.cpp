// The library's log sink: a level, a writer and the lock that keeps lines whole.
#include "core/log/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr char kPrefix[] = "tarn: ";
constexpr std::size_t kPrefixLength = sizeof(kPrefix) - 1;

// Atomic so that the level test needs no lock; relaxed order is enough because the level guards no
// other data.
std::atomic<std::uint8_t> g_level{TARN_LOG_DEFAULT_LEVEL};

// The writer and its context change together, and a line is written whole, under this lock.
std::mutex g_lock;
// Never null: the functions that install a writer turn null into the default, so tarn_log_text
// calls it unchecked.
TarnLogWriter g_writer = tarn_log_write_standard_error;
void* g_context = nullptr;

TarnLogLevel clamp(int level)
{
    if (level < TARN_LOG_ERROR) {
        return TARN_LOG_ERROR;
    }
    if (level > TARN_LOG_DEBUG) {
        return TARN_LOG_DEBUG;
    }
    return static_cast<TarnLogLevel>(level);
}

} // namespace

// One write for a line that fits the buffer, so that lines of other processes sharing the
// terminal are not cut into ours; stdio's own lock keeps longer lines whole within the process.
void tarn_log_write_standard_error(void*, TarnLogLevel, const char* text, std::size_t length)
{
    // Holds the longest line of the short path: 6 prefix bytes, up to 1023 of text and the line
    // end make 1030 of its 1031 bytes.
    char line[kPrefixLength + TARN_LOG_LINE_CAPACITY + 1];
    if (length < TARN_LOG_LINE_CAPACITY) {
        std::memcpy(line, kPrefix, kPrefixLength);
        std::memcpy(line + kPrefixLength, text, length);
        line[kPrefixLength + length] = '\n';
        std::fwrite(line, 1, kPrefixLength + length + 1, stderr);
        return;
    }
    // The stream lock is recursive, so the stdio calls below can take it again while it spans all
    // three writes.
    flockfile(stderr);
    std::fwrite(kPrefix, 1, kPrefixLength, stderr);
    std::fwrite(text, 1, length, stderr);
    std::fputc('\n', stderr);
    funlockfile(stderr);
}

bool tarn_log_enabled(TarnLogLevel level)
{
    return level <= g_level.load(std::memory_order_relaxed);
}

void tarn_log_set_level(TarnLogLevel level)
{
    g_level.store(clamp(level), std::memory_order_relaxed);
}

TarnLogLevel tarn_log_level()
{
    return static_cast<TarnLogLevel>(g_level.load(std::memory_order_relaxed));
}

TarnLogLevel tarn_log_level_for_verbose(std::uint32_t verbose)
{
    return verbose != 0 ? TARN_LOG_DEBUG : TARN_LOG_DEFAULT_LEVEL;
}

// Since the sink calls its writer under the same lock, no line is still on its way to the old
// writer once this returns, and the old context may then be destroyed. A call from inside a writer
// would lock the mutex twice.
void tarn_log_set_writer(TarnLogWriter writer, void* context)
{
    const std::lock_guard<std::mutex> guard(g_lock);
    g_writer = writer != nullptr ? writer : tarn_log_write_standard_error;
    g_context = writer != nullptr ? context : nullptr;
}

bool tarn_log_exchange_writer(TarnLogWriter expected, void* expected_context, TarnLogWriter writer,
                              void* context)
{
    const std::lock_guard<std::mutex> guard(g_lock);
    // Null is replaced by what the sink really stores for the default, a null context included, so
    // that the comparison below can match.
    if (expected == nullptr) {
        expected = tarn_log_write_standard_error;
        expected_context = nullptr;
    }
    if (g_writer != expected || g_context != expected_context) {
        return false;
    }
    g_writer = writer != nullptr ? writer : tarn_log_write_standard_error;
    g_context = writer != nullptr ? context : nullptr;
    return true;
}

void tarn_log_text(TarnLogLevel level, const char* text, std::size_t length)
{
    // Null text with length 0 is an empty line; null with any other length is dropped.
    if (!tarn_log_enabled(level) || (text == nullptr && length != 0)) {
        return;
    }
    const std::lock_guard<std::mutex> guard(g_lock);
    g_writer(g_context, level, text != nullptr ? text : "", length);
}

// Uses up the argument list, so a caller that needs it again must pass a va_copy.
void tarn_vlog(TarnLogLevel level, const char* format, va_list arguments)
{
    if (!tarn_log_enabled(level) || format == nullptr) {
        return;
    }
    char line[TARN_LOG_LINE_CAPACITY];
    const int written = std::vsnprintf(line, sizeof(line), format, arguments);
    if (written < 0) {
        return;
    }
    // vsnprintf returns the length the whole line would have had: for 3072 characters it stores
    // 1023 and a zero, so the length is cut to 1023.
    const auto length = static_cast<std::size_t>(written) < sizeof(line)
                            ? static_cast<std::size_t>(written)
                            : sizeof(line) - 1;
    tarn_log_text(level, line, length);
}

void tarn_log(TarnLogLevel level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    tarn_vlog(level, format, arguments);
    va_end(arguments);
}

const char* tarn_log_level_name(TarnLogLevel level)
{
    switch (level) {
    case TARN_LOG_ERROR:
        return "error";
    case TARN_LOG_WARNING:
        return "warning";
    case TARN_LOG_INFO:
        return "info";
    case TARN_LOG_DEBUG:
        return "debug";
    }
    return "?";
}
