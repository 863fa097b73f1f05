// The library's log sink: every message the library has for a person goes through here, never to
// the caller's standard output.
//
// A message is one line of text with a level. Lines at or below the sink's level go to the
// writer; the default writer puts "tarn: <line>" on standard error. A later destination (a trace
// file) takes the sink over by installing a writer of its own, and gives it back by installing
// null.
//
// The level: errors, warnings and information pass by default; debug lines only when asked for.
// The library start sets it from the library setting "Verbose" (section "QORMaster", a field of the
// INI parameter block): 0, the default, passes TARN_LOG_INFO and everything more severe; any other
// value passes TARN_LOG_DEBUG too (and has the INI source printed, which is information).
// Messages that a module's own switch asks for ("threads.verbose") are information: the switch
// decides whether they are written, the level lets them through.
//
// Plain functions, called directly from every layer (the OS layer included); they take no lock of
// the library's and allocate nothing. Any thread may log at any time; lines of different threads
// never interleave. A writer runs under the sink's own lock: it must not log itself.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum TarnLogLevel : std::uint8_t {
    TARN_LOG_ERROR = 1,   // something failed: a start, a call, a resource the caller asked for
    TARN_LOG_WARNING = 2, // something was skipped or falls back: the library goes on without it
    TARN_LOG_INFO = 3,    // what a setting asked to be told
    TARN_LOG_DEBUG = 4,   // the library's progress, for finding out why
};

// The level a sink starts with and returns to.
inline constexpr TarnLogLevel TARN_LOG_DEFAULT_LEVEL = TARN_LOG_INFO;
// Lines longer than this (terminator included) are cut when they are formatted.
inline constexpr std::size_t TARN_LOG_LINE_CAPACITY = 1024;

// Formats one line (no line end of its own: the writer ends it) and hands it to the writer when
// the level passes.
void tarn_log(TarnLogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void tarn_vlog(TarnLogLevel level, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));
// Hands a line of the given length to the writer as it is, however long, when the level passes.
void tarn_log_text(TarnLogLevel level, const char* text, std::size_t length);

// Whether a line of this level would be written (to spare the work of preparing it).
bool tarn_log_enabled(TarnLogLevel level);
// Lines of levels above this one are dropped; a level outside 1 to 4 is taken as the nearest one.
void tarn_log_set_level(TarnLogLevel level);
TarnLogLevel tarn_log_level();
// The level that the setting "Verbose" stands for (see above).
TarnLogLevel tarn_log_level_for_verbose(std::uint32_t verbose);

// A destination: one call per line, the text without a line end and not necessarily terminated.
using TarnLogWriter = void (*)(void* context, TarnLogLevel level, const char* text,
                               std::size_t length);
// Installs a writer with its context; null restores the default writer (standard error).
void tarn_log_set_writer(TarnLogWriter writer, void* context);
// Installs the writer (null: the default) only while the sink still has the expected one (null:
// the default) with the expected context, in one step under the sink's lock; whether it did. A
// destination that takes the sink over for a while uses it both ways, so that it neither pushes
// aside a writer somebody else installed meanwhile nor removes one that is not its own.
bool tarn_log_exchange_writer(TarnLogWriter expected, void* expected_context, TarnLogWriter writer,
                              void* context);
// The default writer: "tarn: <line>" on standard error. A writer that takes the sink over calls it
// to keep the lines on standard error as well.
void tarn_log_write_standard_error(void* context, TarnLogLevel level, const char* text,
                                   std::size_t length);

// The word of a level: "error", "warning", "info", "debug".
const char* tarn_log_level_name(TarnLogLevel level);
