// The library's INI settings: the INI parameter block (TarnGetINIParamsEx, tarn/tarn_ini.h) that
// the library start fills before anything else exists, the print-out of the INI source that
// "Verbose" asks for, the log level that "Verbose" sets, and the library's INI path with what is
// said when it cannot be read. Plain functions, called by the library start.
#pragma once

#include "tarn/tarn_ini.h"
#include "tarn/tarn_types.h"

#include <cstdint>

// The environment variable that names the library's INI file.
inline constexpr char TARN_INI_FILE_VARIABLE[] = "QOR_TARN_WIN32_MASTER2_INI_FILE";
// Without the variable the file of this name in the current directory is read.
inline constexpr char TARN_INI_DEFAULT_FILE[] = "Win32TarnQORMaster.ini";

// Where the library's INI path came from, for what is said about it.
enum class TarnIniPathOrigin : std::uint8_t {
    given,        // by the caller of the library start (TarnVoveInit)
    variable,     // by QOR_TARN_WIN32_MASTER2_INI_FILE
    default_file, // neither: TARN_INI_DEFAULT_FILE in the current directory
};

// The INI source the library reads: the given path, else the value of
// QOR_TARN_WIN32_MASTER2_INI_FILE, else TARN_INI_DEFAULT_FILE. Never null; the text belongs to the
// caller, the process environment or the library. *origin, when asked for, tells which it was.
const char* library_ini_path(const char* given, TarnIniPathOrigin* origin = nullptr);

// What reading the source came to: the result of feeding it (ini_select_source: 0; 2 for an
// empty path; 0x8006 for a malformed scheme; 0x8050 when the file cannot be opened) and, for
// 0x8050, the system's reason (an errno value, 0 when unknown).
struct TarnIniReadOutcome {
    TARN_RESULT result;
    int error;
};

// Says in the log what kept the library from reading its INI source, naming the path and where
// it came from: an error for a file that cannot be opened or a malformed source (the library
// start fails on it later), a warning for an empty path. Nothing when the source was read.
void library_ini_report(const char* path, TarnIniPathOrigin origin,
                        const TarnIniReadOutcome& outcome);

// Stores the defaults into the block and attaches every library setting from "MemoryPoolSize" to
// "processimage.maxrequestcount"; the first failing attach is returned.
TARN_RESULT master_settings_attach(TARN_INI_PARSER* parser, TARN_INI_PARAMS* block);

// Stores the defaults and attaches "DCAdjustment", the thread priorities, "RPCAutoload",
// "ResourceManager.Location" and "DisablePerformanceMeasure" of the library's block, clearing
// its performance-measurement-started flag; the first failing attach is returned.
TARN_RESULT master_priorities_attach(TARN_INI_PARSER* parser);

// Prints the INI source into the log as information, line by line, between two dash lines: an
// embedded source as its text, a file as "FileName: <path>" and its lines. 2 for an empty path,
// 0x8050 for a file that cannot be opened, 0x8006 and 0x8015 as ini_split_source; else 0.
TARN_RESULT ini_dump(const char* source);

// The first steps of the library start: defaults into the block, then the source read through the
// built-in parser (a missing or unreadable source leaves the defaults; the lines it skips are
// reported), the log level set from "Verbose" (tarn_log_level_for_verbose) and the source printed
// when "Verbose" is not 0. Only a failing attach is returned; *outcome, when asked for, tells how
// reading the source went.
TARN_RESULT library_settings_read(const char* source, TarnIniReadOutcome* outcome = nullptr);

// "MemoryPoolSize" must be 0 (no pool) or at least 0x2000000: else 0x8B00. 0x8002 for a null block.
TARN_RESULT library_settings_check_pool_size(const TARN_INI_PARAMS* block);
