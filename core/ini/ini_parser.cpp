// The INI lexer: a state machine fed one character at a time, so that a text may arrive in pieces
// split anywhere. Each state takes one character and names the state for the next one. Malformed
// lines are skipped; the lexer itself never fails. Where asked, it says which line it skipped and
// why, so that a setting lost to a typing error is found.
#include "core/ini/ini_parser.h"

#include "base/byteorder.h"
#include "base/spelling.h"
#include "core/files/files.h"
#include "core/log/log.h"
#include "core/memory/heap.h"
#include "tarn/tarn_result.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void state_line_start(TARN_INI_PARSER* parser, char c);
void state_comment(TARN_INI_PARSER* parser, char c);
void state_token(TARN_INI_PARSER* parser, char c);
void state_token_begin(TARN_INI_PARSER* parser, char c);
void state_escape(TARN_INI_PARSER* parser, char c);
void state_section_end(TARN_INI_PARSER* parser, char c);
void state_key_end(TARN_INI_PARSER* parser, char c);
void state_before_value(TARN_INI_PARSER* parser, char c);
void state_value_end(TARN_INI_PARSER* parser, char c);

constexpr char kSectionDelimiters[] = {' ', '\t', ']'};
constexpr char kKeyDelimiters[] = {' ', '\t', '='};
constexpr char kValueDelimiters[] = {'\n', ';', '\0'};
constexpr char kDuplicateWarning[] =
    "WARNING!!! Duplicate variable in INI: section '%s' variable '%s'";
// The origin of text fed without a source.
constexpr char kTextOrigin[] = "INI text";
// The reports name the longest section and key that are read.
static_assert(TARN_INI_SECTION_CAPACITY == 260 && TARN_INI_KEY_CAPACITY == 256);

struct BuiltinParser {
    TARN_INI_PARSER parser;
    TARN_INI_VARIABLE records[TARN_INI_BUILTIN_CAPACITY];
    TARN_INI_VARIABLE* pointers[TARN_INI_BUILTIN_CAPACITY];
};
BuiltinParser g_builtin;

std::atomic<TarnIniLibraryStart> g_library_start{nullptr};

// The bookkeeping of the keys that nothing reads: the library's INI source by its hash (0: none),
// one bit per line for the key lines a read has taken and one for those reported. Lines beyond
// the bitmaps are never reported.
constexpr std::uint32_t kTrackedLines = 1u << 16;
using LineBits = std::atomic<std::uint32_t>[kTrackedLines / 32];
std::atomic<std::uint64_t> g_library_source{0};
LineBits g_read_lines{};
LineBits g_reported_lines{};
std::atomic<bool> g_library_sections_reported{false};

constexpr char kLibrarySection[] = "QORMaster";
constexpr char kRpcSection[] = "QORMasterRPC";

std::uint64_t source_hash(const char* source)
{
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char* p = source; *p != '\0'; ++p) {
        hash = (hash ^ static_cast<unsigned char>(*p)) * 0x100000001b3u;
    }
    return hash != 0 ? hash : 1;
}

void mark_line(LineBits& bits, std::uint32_t line)
{
    if (line < kTrackedLines) {
        bits[line / 32].fetch_or(1u << (line % 32));
    }
}

// Marks the line and tells whether it was marked already.
bool test_and_mark_line(LineBits& bits, std::uint32_t line)
{
    if (line >= kTrackedLines) {
        return true;
    }
    const std::uint32_t bit = 1u << (line % 32);
    return (bits[line / 32].fetch_or(bit) & bit) != 0;
}

bool line_marked(const LineBits& bits, std::uint32_t line)
{
    return line >= kTrackedLines || (bits[line / 32].load() & (1u << (line % 32))) != 0;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

void feed(TARN_INI_PARSER* parser, char c)
{
    TarnIniState state = parser->state != nullptr ? parser->state : state_line_start;
    state(parser, c);
    if (c == '\n') {
        ++parser->lines_fed;
    }
}

// One warning about the line on which the current entry began: "<origin>:<line>: <what>".
void report_line(const TARN_INI_PARSER* parser, const char* what)
{
    if (parser->report_skipped == 0) {
        return;
    }
    const char* origin = parser->origin != nullptr ? parser->origin : kTextOrigin;
    const int length = parser->origin != nullptr ? static_cast<int>(parser->origin_length)
                                                 : static_cast<int>(sizeof(kTextOrigin) - 1);
    tarn_log(TARN_LOG_WARNING, "%.*s:%u: %s", length, origin, parser->entry_line, what);
}

// What kind of name or value the token being read is, for the reports.
const char* token_kind(const TARN_INI_PARSER* parser)
{
    if (parser->token_end == state_section_end) {
        return "section name";
    }
    return parser->token_end == state_key_end ? "key" : "value";
}

// Prepares the next token: its delimiters, empty escape tables and the state that receives it.
template <std::size_t N>
void prepare_token(TARN_INI_PARSER* parser, const char (&delimiters)[N], TarnIniState token_end)
{
    static_assert(N <= TARN_INI_TABLE_CAPACITY);
    std::memcpy(parser->delimiters, delimiters, N);
    parser->delimiter_count = N;
    parser->escape_count = 0;
    parser->token_end = token_end;
}

bool is_delimiter(const TARN_INI_PARSER* parser, char c)
{
    return std::memchr(parser->delimiters, c, parser->delimiter_count) != nullptr;
}

// Skips the rest of the line; the character itself may already be its end.
void abandon_line(TARN_INI_PARSER* parser, char c)
{
    parser->state = state_comment;
    state_comment(parser, c);
}

// Appends a character; a full token abandons the line with that character.
bool append(TARN_INI_PARSER* parser, char c, char abandoning)
{
    if (parser->token_length >= TARN_INI_TOKEN_CAPACITY) {
        if (parser->report_skipped != 0) {
            char what[96];
            std::snprintf(what, sizeof(what),
                          "INI line skipped: the %s is longer than %u characters",
                          token_kind(parser), TARN_INI_TOKEN_CAPACITY);
            report_line(parser, what);
        }
        abandon_line(parser, abandoning);
        return false;
    }
    parser->token[parser->token_length++] = c;
    return true;
}

void finish_token(TARN_INI_PARSER* parser, char c)
{
    if (parser->token_length == 0) {
        // An empty quoted value is the way to leave a variable as it is; an empty name is a
        // mistake.
        if (parser->token_end == state_section_end) {
            report_line(parser, c == ']' ? "INI line skipped: the section name is empty"
                                         : "INI line skipped: the section name is empty (a blank "
                                           "right after \"[\" ends it)");
        } else if (parser->token_end == state_key_end) {
            report_line(parser, "INI line skipped: the key is empty");
        }
        abandon_line(parser, c);
        return;
    }
    if (parser->keep_blanks == 0) {
        while (parser->token_length > 0) {
            const char last = parser->token[parser->token_length - 1];
            if (last != ' ' && last != '\t' && last != '\r' && last != '\n') {
                break;
            }
            --parser->token_length;
        }
    }
    parser->token[parser->token_length] = '\0';
    parser->state = parser->token_end;
    parser->token_end(parser, c);
}

void state_line_start(TARN_INI_PARSER* parser, char c)
{
    if (is_blank(c) || c == '\r' || c == '\n') {
        parser->state = state_line_start;
        return;
    }
    if (c == ';') {
        parser->state = state_comment;
        return;
    }
    parser->entry_line = parser->lines_fed + 1;
    if (c == '[') {
        prepare_token(parser, kSectionDelimiters, state_section_end);
        parser->state = state_token_begin;
        return;
    }
    prepare_token(parser, kKeyDelimiters, state_key_end);
    state_token_begin(parser, c);
}

void state_comment(TARN_INI_PARSER* parser, char c)
{
    parser->state = c == '\n' ? state_line_start : state_comment;
}

void state_token_begin(TARN_INI_PARSER* parser, char c)
{
    parser->quoted = 0;
    parser->keep_blanks = 0;
    parser->token_length = 0;
    parser->state = state_token;
    state_token(parser, c);
}

void state_token(TARN_INI_PARSER* parser, char c)
{
    parser->state = state_token;
    if (parser->token_length == 0 && parser->quoted == 0 && c == '"') {
        parser->quoted = 1;
        return;
    }
    if (parser->quoted != 0) {
        if (c == '"') {
            parser->quoted = 0;
            parser->keep_blanks = 1;
            finish_token(parser, c);
        } else if (c == '\\') {
            parser->state = state_escape;
        } else {
            append(parser, c, c);
        }
        return;
    }
    if (!is_delimiter(parser, c)) {
        append(parser, c, c);
        return;
    }
    finish_token(parser, c);
}

void state_escape(TARN_INI_PARSER* parser, char c)
{
    parser->state = state_token;
    const void* found = std::memchr(parser->escape_sources, c, parser->escape_count);
    if (found != nullptr) {
        const auto index =
            static_cast<std::size_t>(static_cast<const char*>(found) - parser->escape_sources);
        append(parser, parser->escape_replacements[index], c);
        return;
    }
    // Not an escape: the backslash stays, and the character counts as it would have without it
    // (so a backslash before a double quote does not keep the token open).
    if (append(parser, '\\', c)) {
        state_token(parser, c);
    }
}

// Copies a finished token into a name field; the flag tells when the name did not fit.
void take_name(char* field, std::size_t capacity, std::uint8_t* cut, const char* token,
               std::uint32_t length)
{
    const std::size_t kept = length < capacity ? length : capacity - 1;
    std::memcpy(field, token, kept);
    field[kept] = '\0';
    *cut = length >= capacity ? 1 : 0;
}

bool holds_line_end(const TARN_INI_PARSER* parser)
{
    return std::memchr(parser->token, '\n', parser->token_length) != nullptr;
}

void state_section_end(TARN_INI_PARSER* parser, char c)
{
    take_name(parser->section, sizeof(parser->section), &parser->section_cut, parser->token,
              parser->token_length);
    if (parser->section_cut != 0) {
        report_line(parser, "INI section ignored: its name is longer than 259 characters, so "
                            "none of its keys is read");
    } else if (holds_line_end(parser)) {
        report_line(parser, "INI section name runs on into the next line: its \"]\" is missing");
    } else if (parser->section_observer != nullptr) {
        parser->section_observer(parser->section_context, parser->section);
    }
    abandon_line(parser, c);
}

void state_key_end(TARN_INI_PARSER* parser, char c)
{
    if (parser->token_length == 0) {
        abandon_line(parser, c);
        return;
    }
    take_name(parser->key, sizeof(parser->key), &parser->key_cut, parser->token,
              parser->token_length);
    if (parser->key_cut != 0) {
        report_line(parser, "INI line skipped: the key is longer than 255 characters");
    } else if (holds_line_end(parser)) {
        report_line(parser, "INI line without \"=\": its key runs on into the next line");
    }
    parser->state = state_before_value;
}

void state_before_value(TARN_INI_PARSER* parser, char c)
{
    if (is_blank(c) || c == '=') {
        parser->state = state_before_value;
        return;
    }
    if (c == '\n' || c == '\r' || c == ';') {
        parser->token_length = 0;
        parser->token[0] = '\0';
        parser->state = state_value_end;
        state_value_end(parser, c);
        return;
    }
    prepare_token(parser, kValueDelimiters, state_value_end);
    state_token_begin(parser, c);
}

// The run-time library's decimal conversion (atoi), with its wrap to 32 bits but without its
// undefined behaviour on overflow.
std::int32_t decimal_value(const char* text)
{
    const long value = std::strtol(text, nullptr, 10);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long>(value)));
}

void assign(const TARN_INI_VARIABLE& variable, const char* token, std::uint32_t length)
{
    auto* storage = static_cast<unsigned char*>(variable.storage);
    switch (variable.type) {
    case TARN_INI_TYPE_STRING: {
        const std::uint32_t kept = length < variable.size - 1 ? length : variable.size - 1;
        std::memcpy(storage, token, kept);
        storage[kept] = '\0';
        break;
    }
    case TARN_INI_TYPE_INT32: {
        // Stored in the storage's own width, low byte first, never beyond it.
        const auto value = static_cast<std::uint32_t>(decimal_value(token));
        const std::uint32_t width = variable.size < 4 ? variable.size : 4;
        tarn::base::store_le_bytes(storage, value, width);
        break;
    }
    case TARN_INI_TYPE_FLAG:
        storage[0] = decimal_value(token) != 0 ? 1 : 0;
        break;
    case TARN_INI_TYPE_BYTE:
        storage[0] = static_cast<unsigned char>(decimal_value(token));
        break;
    default:
        break;
    }
}

void state_value_end(TARN_INI_PARSER* parser, char c)
{
    if (parser->section_cut == 0 && parser->key_cut == 0) {
        bool taken = false;
        for (std::uint32_t i = 0; i < parser->count; ++i) {
            TARN_INI_VARIABLE& variable = *parser->variables[i];
            if (std::strcmp(variable.section, parser->section) != 0 ||
                std::strcmp(variable.key, parser->key) != 0) {
                continue;
            }
            if (variable.seen != 0) {
                tarn_log(TARN_LOG_WARNING, kDuplicateWarning, parser->section, parser->key);
            } else {
                variable.seen = 1;
            }
            assign(variable, parser->token, parser->token_length);
            taken = true;
        }
        if (taken && parser->marks_read != 0) {
            mark_line(g_read_lines, parser->entry_line);
        }
        if (parser->key_observer != nullptr) {
            parser->key_observer(parser->key_context, parser);
        }
    }
    abandon_line(parser, c);
}

bool is_builtin(const TARN_INI_PARSER* parser)
{
    return parser == &g_builtin.parser;
}

TARN_RESULT attach_variable(TARN_INI_PARSER* parser, const char* section, const char* key,
                            TARN_INI_TYPE type, void* storage, std::uint32_t size)
{
    if (parser == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (section == nullptr || key == nullptr || storage == nullptr || size == 0 ||
        type < TARN_INI_TYPE_STRING || type > TARN_INI_TYPE_BYTE) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_INI_VARIABLE* variable = nullptr;
    if (is_builtin(parser)) {
        if (parser->count >= parser->capacity) {
            return TARN_E_NO_MEMORY;
        }
        variable = &g_builtin.records[parser->count];
    } else {
        variable = static_cast<TARN_INI_VARIABLE*>(memory_alloc(sizeof(TARN_INI_VARIABLE)));
        if (variable == nullptr) {
            return TARN_E_NO_MEMORY;
        }
        if (parser->count == parser->allocated) {
            const std::uint32_t grown = parser->allocated == 0 ? 16 : parser->allocated * 2;
            auto* pointers =
                static_cast<TARN_INI_VARIABLE**>(memory_alloc(grown * sizeof(TARN_INI_VARIABLE*)));
            if (pointers == nullptr) {
                memory_free(variable);
                return TARN_E_NO_MEMORY;
            }
            if (parser->variables != nullptr) {
                std::memcpy(pointers, parser->variables,
                            parser->count * sizeof(TARN_INI_VARIABLE*));
                memory_free(parser->variables);
            }
            parser->variables = pointers;
            parser->allocated = grown;
        }
    }
    *variable = TARN_INI_VARIABLE{section, key, type, storage, size, 0};
    parser->variables[parser->count++] = variable;
    return TARN_S_OK;
}

TARN_RESULT parse_text(TARN_INI_PARSER* parser, const char* text, std::uint32_t length)
{
    if (parser == nullptr || text == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (length == 0) {
        return TARN_E_BUFFER_LIMIT;
    }
    for (std::uint32_t i = 0; i < length; ++i) {
        feed(parser, text[i]);
    }
    return TARN_S_OK;
}

void destroy_parser(TARN_INI_PARSER* parser)
{
    if (parser == nullptr) {
        return;
    }
    if (is_builtin(parser)) {
        ini_parser_create();
        return;
    }
    for (std::uint32_t i = 0; i < parser->count; ++i) {
        std::memset(parser->variables[i], 0, sizeof(TARN_INI_VARIABLE));
        memory_free(parser->variables[i]);
    }
    if (parser->variables != nullptr) {
        std::memset(parser->variables, 0, parser->allocated * sizeof(TARN_INI_VARIABLE*));
        memory_free(parser->variables);
    }
    std::memset(parser, 0, sizeof(TARN_INI_PARSER));
    memory_free(parser);
}

// An application's parser reports the lines it skips: nobody else reads its text.
TARN_INI_PARSER* create_parser()
{
    TarnIniLibraryStart start = g_library_start.load();
    if (start != nullptr) {
        const TARN_RESULT result = start(nullptr);
        if (TARN_FAILED(result) && result != TARN_E_ALREADY_INITIALIZED) {
            return nullptr;
        }
    }
    TARN_INI_PARSER* parser = ini_parser_new();
    ini_parser_report_skipped_lines(parser, true);
    return parser;
}

// Feeds a piece of a source's text with the source's origin for the reports.
void feed_source(TARN_INI_PARSER* parser, const char* origin, std::size_t origin_length,
                 const char* text, std::size_t length)
{
    parser->origin = origin;
    parser->origin_length = static_cast<std::uint32_t>(origin_length);
    for (std::size_t i = 0; i < length; ++i) {
        feed(parser, text[i]);
    }
}

struct SectionSearch {
    const char* const* names;
    std::size_t count;
    bool* present;
};

void mark_section(void* context, const char* section)
{
    auto* search = static_cast<SectionSearch*>(context);
    for (std::size_t i = 0; i < search->count; ++i) {
        if (search->names[i] != nullptr && std::strcmp(search->names[i], section) == 0) {
            search->present[i] = true;
        }
    }
}

constexpr char kEmbeddedScheme[] = "embedded";
constexpr char kSchemeMark[] = "://";

} // namespace

// ---------------------------------------------------------------------------------------------
// Internal interface

TARN_INI_PARSER* ini_parser_create()
{
    std::memset(&g_builtin, 0, sizeof(g_builtin));
    g_builtin.parser.capacity = TARN_INI_BUILTIN_CAPACITY;
    g_builtin.parser.variables = g_builtin.pointers;
    return &g_builtin.parser;
}

TARN_INI_PARSER* ini_parser_new()
{
    auto* parser = static_cast<TARN_INI_PARSER*>(memory_alloc(sizeof(TARN_INI_PARSER)));
    if (parser != nullptr) {
        std::memset(parser, 0, sizeof(TARN_INI_PARSER));
    }
    return parser;
}

void ini_parser_report_skipped_lines(TARN_INI_PARSER* parser, bool report)
{
    if (parser != nullptr) {
        parser->report_skipped = report ? 1 : 0;
    }
}

void ini_parser_observe_sections(TARN_INI_PARSER* parser, TarnIniSectionObserver observer,
                                 void* context)
{
    if (parser != nullptr) {
        parser->section_observer = observer;
        parser->section_context = observer != nullptr ? context : nullptr;
    }
}

TARN_RESULT ini_find_sections(const char* source, const char* const* names, std::size_t count,
                              bool* present)
{
    if (source == nullptr || (count != 0 && (names == nullptr || present == nullptr))) {
        return TARN_E_INVALID_POINTER;
    }
    for (std::size_t i = 0; i < count; ++i) {
        present[i] = false;
    }
    TARN_INI_PARSER* parser = ini_parser_new();
    if (parser == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    SectionSearch search{names, count, present};
    ini_parser_observe_sections(parser, mark_section, &search);
    const TARN_RESULT result = ini_select_source(source, parser);
    destroy_parser(parser);
    return result;
}

namespace {

// What one report looks at.
struct UnreadKeys {
    const char* section;
    bool library_sections;
    const TARN_INI_PARSER* names;
    // Only the lines whose key is a slip of a key that names attach (the library's start, which
    // knows the library's keys but not yet those of its masters).
    bool misspelled_only;
};

using tarn::base::kFarApart;
using tarn::base::spelling_distance;

// The key that names attach in the section nearest to the key, when it is near enough to be what
// was meant: at most a quarter of its letters (and at least one) apart, case aside. Null when
// none is.
const char* nearest_key(const TARN_INI_PARSER* names, const char* section, const char* key)
{
    const char* best = nullptr;
    std::size_t best_distance = kFarApart;
    for (std::uint32_t i = 0; names != nullptr && i < names->count; ++i) {
        const TARN_INI_VARIABLE& variable = *names->variables[i];
        if (std::strcmp(variable.section, section) != 0 || std::strcmp(variable.key, key) == 0) {
            continue;
        }
        const std::size_t distance = spelling_distance(variable.key, key);
        if (tarn::base::close_enough(key, distance) && distance < best_distance) {
            best = variable.key;
            best_distance = distance;
        }
    }
    return best;
}

bool attaches_key(const TARN_INI_PARSER* parser, const char* key)
{
    for (std::uint32_t i = 0; parser != nullptr && i < parser->count; ++i) {
        if (std::strcmp(parser->variables[i]->key, key) == 0) {
            return true;
        }
    }
    return false;
}

void report_unread_key(void* context, const TARN_INI_PARSER* parser)
{
    const auto* unread = static_cast<const UnreadKeys*>(context);
    const char* section = parser->section;
    const bool own = std::strcmp(section, unread->section) == 0;
    const bool library =
        unread->library_sections && (section[0] == '\0' || std::strcmp(section, kRpcSection) == 0 ||
                                     std::strcmp(section, kLibrarySection) == 0);
    if ((!own && !library) || line_marked(g_read_lines, parser->entry_line)) {
        return;
    }
    if (!own && std::strcmp(section, kLibrarySection) == 0 &&
        attaches_key(unread->names, parser->key)) {
        return;
    }
    // The keys a master's modules read in its own section; the library's sections hold the
    // library's keys.
    const char* meant = nearest_key(unread->names, own ? unread->section : section, parser->key);
    if (unread->misspelled_only && meant == nullptr) {
        return;
    }
    if (test_and_mark_line(g_reported_lines, parser->entry_line)) {
        return;
    }
    char where[TARN_INI_SECTION_CAPACITY + 32];
    if (section[0] == '\0') {
        std::snprintf(where, sizeof(where), "before the first section");
    } else {
        std::snprintf(where, sizeof(where), "of [%s]", section);
    }
    char hint[TARN_INI_KEY_CAPACITY + 64] = "";
    if (meant != nullptr) {
        std::snprintf(hint, sizeof(hint), "; did you mean \"%s\"?%s", meant,
                      spelling_distance(meant, parser->key) == 0 ? " (keys are case-sensitive)"
                                                                 : "");
    }
    tarn_log(TARN_LOG_WARNING,
             "%.*s:%u: the key \"%s\" %s is read by no module of the library; the line has no "
             "effect%s",
             static_cast<int>(parser->origin_length),
             parser->origin != nullptr ? parser->origin : "", parser->entry_line, parser->key,
             where, hint);
}

} // namespace

void ini_unread_keys_begin(const char* source)
{
    g_library_source.store(0);
    for (std::atomic<std::uint32_t>& word : g_read_lines) {
        word.store(0);
    }
    for (std::atomic<std::uint32_t>& word : g_reported_lines) {
        word.store(0);
    }
    g_library_sections_reported.store(false);
    g_library_source.store(source != nullptr && source[0] != '\0' ? source_hash(source) : 0);
}

void ini_report_unread_keys(const char* source, const char* section, const TARN_INI_PARSER* names)
{
    const std::uint64_t library = g_library_source.load();
    if (source == nullptr || section == nullptr || library == 0 || source_hash(source) != library) {
        return;
    }
    TARN_INI_PARSER* parser = ini_parser_new();
    if (parser == nullptr) {
        return;
    }
    UnreadKeys unread{section, !g_library_sections_reported.exchange(true), names, false};
    parser->key_observer = report_unread_key;
    parser->key_context = &unread;
    (void)ini_select_source(source, parser);
    destroy_parser(parser);
}

void ini_report_misspelled_library_keys(const char* source, const TARN_INI_PARSER* names)
{
    const std::uint64_t library = g_library_source.load();
    if (source == nullptr || library == 0 || source_hash(source) != library) {
        return;
    }
    TARN_INI_PARSER* parser = ini_parser_new();
    if (parser == nullptr) {
        return;
    }
    UnreadKeys unread{"", true, names, true};
    parser->key_observer = report_unread_key;
    parser->key_context = &unread;
    (void)ini_select_source(source, parser);
    destroy_parser(parser);
}

void ini_set_library_start_hook(TarnIniLibraryStart start)
{
    g_library_start.store(start);
}

TARN_RESULT ini_split_source(const char* source, TarnIniSource* split)
{
    if (source == nullptr || split == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    split->scheme[0] = '\0';
    split->proper = source;
    const char* mark = std::strstr(source, kSchemeMark);
    if (mark == nullptr) {
        return TARN_S_OK;
    }
    const auto scheme_length = static_cast<std::size_t>(mark - source);
    const std::size_t kept =
        scheme_length < sizeof(split->scheme) ? scheme_length : sizeof(split->scheme) - 1;
    std::memcpy(split->scheme, source, kept);
    split->scheme[kept] = '\0';
    // The location runs up to the next "/"; the source proper starts behind it.
    const char* location_end = std::strchr(mark + std::strlen(kSchemeMark), '/');
    if (location_end == nullptr) {
        return TARN_E_XML_CONTENT;
    }
    split->proper = location_end + 1;
    return TARN_S_OK;
}

bool ini_source_is_embedded(const TarnIniSource& split)
{
    return std::strcmp(split.scheme, kEmbeddedScheme) == 0;
}

TARN_RESULT ini_select_source(const char* source, TARN_INI_PARSER* parser)
{
    if (parser == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TarnIniSource split{};
    const TARN_RESULT result = ini_split_source(source, &split);
    if (TARN_FAILED(result)) {
        return result;
    }
    const std::uint64_t library = g_library_source.load();
    parser->marks_read = library != 0 && source_hash(source) == library ? 1 : 0;
    if (ini_source_is_embedded(split)) {
        // Reports name the source by its scheme and location: the text itself may be long.
        const auto origin_length = static_cast<std::size_t>(split.proper - 1 - source);
        parser->lines_fed = 0;
        feed_source(parser, source, origin_length, split.proper, std::strlen(split.proper));
        feed(parser, '\0');
        parser->origin = nullptr;
        return TARN_S_OK;
    }
    if (split.proper[0] == '\0') {
        return TARN_S_NO_MORE_ITEMS;
    }
    TARN_GENERIC_FILE* file = TarnGenericFileOpen(split.proper, "rb");
    if (file == nullptr) {
        return TARN_E_FILE_OPEN;
    }
    char buffer[512];
    std::int32_t got = 0;
    const std::size_t path_length = std::strlen(split.proper);
    // Lines count from the start of the source.
    parser->lines_fed = 0;
    while ((got = TarnGenericFileRead(file, buffer, sizeof(buffer))) > 0) {
        feed_source(parser, split.proper, path_length, buffer, static_cast<std::size_t>(got));
    }
    TarnGenericFileClose(file);
    feed(parser, '\0');
    parser->origin = nullptr;
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Exports

TARN_INI_PARSER* TarnIniParserExCreate(void)
{
    return create_parser();
}

TARN_RESULT TarnIniParserExAttachLookUpVariable(TARN_INI_PARSER* parser, const char* section,
                                                const char* key, TARN_INI_TYPE type, void* storage,
                                                std::uint32_t size)
{
    return attach_variable(parser, section, key, type, storage, size);
}

TARN_RESULT TarnIniParserExParse(TARN_INI_PARSER* parser, const char* text, std::uint32_t length)
{
    return parse_text(parser, text, length);
}

void TarnIniParserExDestroy(TARN_INI_PARSER* parser)
{
    destroy_parser(parser);
}

TARN_INI_PARSER* TarnMasterIniParserCreate(void)
{
    return create_parser();
}

TARN_RESULT TarnMasterIniParserAttachLookUpVariable(TARN_INI_PARSER* parser, const char* section,
                                                    const char* key, TARN_INI_TYPE type,
                                                    void* storage, std::uint32_t size)
{
    return attach_variable(parser, section, key, type, storage, size);
}

TARN_RESULT TarnMasterIniParserParse(TARN_INI_PARSER* parser, const char* text,
                                     std::uint32_t length)
{
    return parse_text(parser, text, length);
}

void TarnMasterIniParserDestroy(TARN_INI_PARSER* parser)
{
    destroy_parser(parser);
}
