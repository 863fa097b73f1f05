// The INI lexer and its sources. The exported parser functions are declared in tarn/tarn_ini.h;
// this header adds what the library itself uses: the built-in parser for the library start, a
// parser taken from the global pool without starting the library, and feeding a source.
#pragma once

#include "tarn/tarn_ini.h"
#include "tarn/tarn_types.h"

#include <cstddef>
#include <cstdint>

// One attached variable. Section, key and storage belong to the caller.
struct TARN_INI_VARIABLE {
    const char* section;
    const char* key;
    TARN_INI_TYPE type;
    void* storage;
    std::uint32_t size;
    std::uint8_t seen; // set by the first assignment
};

inline constexpr std::uint32_t TARN_INI_BUILTIN_CAPACITY = 128;
inline constexpr std::uint32_t TARN_INI_TOKEN_CAPACITY = 4096;
inline constexpr std::uint32_t TARN_INI_SECTION_CAPACITY = 260;
inline constexpr std::uint32_t TARN_INI_KEY_CAPACITY = 256;
inline constexpr std::uint32_t TARN_INI_TABLE_CAPACITY = 64;

// A lexer state: takes one character and names the state for the next one.
using TarnIniState = void (*)(TARN_INI_PARSER* parser, char c);
// Told the name of every section line the lexer meets (see ini_parser_observe_sections).
using TarnIniSectionObserver = void (*)(void* context, const char* section);
// Told every key line the lexer meets, with the parser (its section, key, origin and entry line).
using TarnIniKeyObserver = void (*)(void* context, const TARN_INI_PARSER* parser);

struct TARN_INI_PARSER {
    std::uint32_t capacity; // built-in parser: its 128 records; 0 for parsers from the pool
    std::uint32_t count;
    TARN_INI_VARIABLE** variables;
    std::uint32_t allocated; // room of the pointer array of a parser from the pool
    TarnIniState state;      // null before the first character: line start
    char token[TARN_INI_TOKEN_CAPACITY + 1];
    // Sections hold up to 259 characters (a master's section is named after its instance name of
    // up to 255), keys up to 255. A longer name matches no variable: it is kept cut, and the flag
    // tells that it was cut.
    char section[TARN_INI_SECTION_CAPACITY];
    char key[TARN_INI_KEY_CAPACITY];
    std::uint8_t section_cut;
    std::uint8_t key_cut;
    char delimiters[TARN_INI_TABLE_CAPACITY];
    std::uint32_t delimiter_count;
    char escape_sources[TARN_INI_TABLE_CAPACITY];
    char escape_replacements[TARN_INI_TABLE_CAPACITY];
    std::uint32_t escape_count;
    std::uint8_t quoted;
    std::uint8_t keep_blanks;
    std::uint32_t token_length;
    TarnIniState token_end;
    // Where the text comes from and how far it has come, for the lines the lexer skips: the file
    // path or "embedded://<location>" while ini_select_source feeds it (null for text fed
    // directly), the line ends fed so far and the line (from 1) on which the current entry began.
    const char* origin;
    std::uint32_t origin_length;
    std::uint32_t lines_fed;
    std::uint32_t entry_line;
    std::uint8_t report_skipped; // skipped lines are reported through the log
    // The source fed is the library's INI source (ini_unread_keys_begin): the key lines that a
    // variable takes are marked as read.
    std::uint8_t marks_read;
    TarnIniSectionObserver section_observer;
    void* section_context;
    TarnIniKeyObserver key_observer;
    void* key_context;
};

// The built-in parser, cleared, with its 128 built-in variable records; used at library start
// before any memory pool exists. TarnIniParserExDestroy on it resets it the same way.
TARN_INI_PARSER* ini_parser_create();

// A zeroed parser from the global pool without starting the library (the library's own users are
// inside a started library); null without memory.
TARN_INI_PARSER* ini_parser_new();

// Feeds an INI source to the parser. "embedded://<location>/<text>" is INI text given inline;
// anything else is a file path. Results: 0; 2 (TARN_S_NO_MORE_ITEMS) for an empty path, which
// feeds nothing; 0x8015 for a null source or parser; 0x8006 for a "://" without a "/" behind the
// location; 0x8050 when the file cannot be opened for reading. Text and file are followed by one
// zero character, which ends a last value without a line end.
TARN_RESULT ini_select_source(const char* source, TARN_INI_PARSER* parser);

// A source split at its first "://": the scheme (cut to 255 characters; empty without "://") and
// the source proper (the INI text or the file path).
struct TarnIniSource {
    char scheme[256];
    const char* proper;
};
// 0, 0x8015 for a null source, 0x8006 for a "://" without a following "/".
TARN_RESULT ini_split_source(const char* source, TarnIniSource* split);
// True for the scheme whose source proper is the INI text itself.
bool ini_source_is_embedded(const TarnIniSource& split);

// Whether the lexer reports every line it skips (and every line that runs into the next one)
// through the log, as a warning naming the source and the line: "<file>:<line>: ...". Parsers of
// the exports report; the built-in parser and those of ini_parser_new are quiet until asked, so
// that a file the library reads several times is reported once, by the library start.
void ini_parser_report_skipped_lines(TARN_INI_PARSER* parser, bool report);

// Has the observer told the name of every section line from now on (names that are cut because
// they are too long are not told); null stops it.
void ini_parser_observe_sections(TARN_INI_PARSER* parser, TarnIniSectionObserver observer,
                                 void* context);

// Reads the source and tells, for each of the count names, whether a section line of that name
// stands in it (present[i] for names[i]). The results of ini_select_source; present is all false
// unless the source was read.
TARN_RESULT ini_find_sections(const char* source, const char* const* names, std::size_t count,
                              bool* present);

// Keys that nothing reads. A key of the INI file that no module attaches is ignored, which hides
// a typing error ("Verbsoe=1", "Master=" for "Masters="); it is said once, as a warning that names
// the file, the line and the key. Whether anything reads a key is known only once every module
// has attached its keys: the library's at its start, a master's when the master is created (the
// modules still to come attach theirs there too). So every read of the library's INI source marks
// the key lines a variable takes, and the report comes when a master has read its section.
//
// Begins the bookkeeping for the library's INI source: called by the library start before it
// first reads the source; what earlier starts marked is forgotten.
void ini_unread_keys_begin(const char* source);
// Reports the key lines of the library's INI source that no read has taken, each once per library
// start: those of the section, and the first time after the start those of the library's own
// sections as well: the lines before any section, [QORMasterRPC] and [QORMaster]. A key of
// [QORMaster] that names attaches under any section is a master's key (a master named
// "QORMaster" reads it there) and is not reported. Nothing is reported for another source, or
// before ini_unread_keys_begin.
void ini_report_unread_keys(const char* source, const char* section, const TARN_INI_PARSER* names);
// Reports, when the library's own sections have been read at its start, the key lines there that
// no read has taken and whose key is a slip of one that names attaches in that section (one
// letter in four or fewer apart, or its case), naming that key; the later report does not repeat
// them. A key that only the masters read is not known yet and waits for that report.
void ini_report_misspelled_library_keys(const char* source, const TARN_INI_PARSER* names);

// TarnIniParserExCreate starts the library first when it is not started. The library start-up
// registers its start function here (called with a null INI path; 0x8509 means already started);
// until it does, creating a parser starts nothing. Null clears the registration.
using TarnIniLibraryStart = TARN_RESULT (*)(const char* ini_path);
void ini_set_library_start_hook(TarnIniLibraryStart start);
