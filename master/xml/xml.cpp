// XML parser module (module 0x14): Expat's callbacks turned into element events with paths. This
// file holds what the module registers, its life cycle and its services; Expat's callbacks are in
// xml_expat.cpp, the path test in xml_path.cpp and the number reading in xml_number.cpp.
#include "master/xml/xml.h"

#include "core/log/log.h"
#include "core/memory/heap.h"
#include "core/registrar/lifecycle_services.h"
#include "core/registrar/registrar.h"
#include "master/xml/xml_parser.h"
#include "runtime/events/event_text.h"
#include "runtime/events/eventhandler.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Module life cycle and message texts.
TARN_RESULT xml_on_modules_registered(TARN_ENV* env, void* context);
TARN_RESULT xml_on_env_destroyed(TARN_ENV* env, void* context);

// Services.
TARN_RESULT xml_parser_create(TARN_ENV* env, void* context, std::uintptr_t caller_word);
TARN_RESULT xml_get_parser(TARN_ENV* env, void* context, TARN_XML_PARSER** parser);
TARN_RESULT xml_parser_destroy(TARN_ENV* env, void* context);
TARN_RESULT xml_parse(TARN_ENV* env, void* context, const char* data, std::uint32_t length,
                      std::uint8_t final);
TARN_RESULT xml_set_level_data(TARN_ENV* env, void* context, std::int32_t level,
                               std::uintptr_t word);
TARN_RESULT xml_get_level_data(TARN_ENV* env, void* context, std::int32_t level,
                               std::uintptr_t* word);
TARN_RESULT xml_path_is(TARN_ENV* env, void* context, const char* pattern, std::uint8_t* flag);
TARN_RESULT xml_get_position(TARN_ENV* env, void* context, char* path, std::uint32_t size,
                             std::uint32_t* line, std::uint32_t* column);
TARN_RESULT xml_get_hex_data(TARN_ENV* env, void* context, std::uint8_t* buffer,
                             std::uint32_t* size);
TARN_RESULT xml_get_uint32(TARN_ENV* env, void* context, std::uint32_t* value);
TARN_RESULT xml_get_int32(TARN_ENV* env, void* context, std::int32_t* value);
TARN_RESULT xml_get_uint16(TARN_ENV* env, void* context, std::uint16_t* value);
TARN_RESULT xml_get_int16(TARN_ENV* env, void* context, std::int16_t* value);
TARN_RESULT xml_get_uint8(TARN_ENV* env, void* context, std::uint8_t* value);
TARN_RESULT xml_get_string(TARN_ENV* env, void* context, char* buffer, std::uint32_t* size);
TARN_RESULT xml_get_bool(TARN_ENV* env, void* context, std::uint8_t* value);
TARN_RESULT xml_get_datatype(TARN_ENV* env, void* context, const char* name, TARN_DATA_TYPE* code);
TARN_RESULT xml_use_private_handlers(TARN_ENV* env, void* context);
TARN_RESULT xml_set_start_handler(TARN_ENV* env, void* context, TarnXmlPrivateHandler handler,
                                  void* handler_context);
TARN_RESULT xml_set_end_handler(TARN_ENV* env, void* context, TarnXmlPrivateHandler handler,
                                void* handler_context);
TARN_RESULT xml_set_text_handler(TARN_ENV* env, void* context, TarnXmlPrivateHandler handler,
                                 void* handler_context);

// The texts of the module's events: at most the caller's size, terminated when there is room.
constexpr TarnEventText kTexts[] = {
    {TARN_EVENT_XML_PARSE_ERROR, "XML parser module: an error 0x%04X occurred while parsing XML "
                                 "data at line %u column %u."},
};

// What the module registers. The entry records the hooks and the events; the services are
// recorded from the SVC_CREATOR_ON_MODULES_REGISTERED hook, except SVC_XML_PARSER_CREATE, which
// that hook implements in the root directly with the root as its context.
constexpr TARN_ENV_KIND_MASK kRootAndMaster = TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER;

// Most services are implemented in the root alone, which is why callers in a master use an upward
// call. They still find the right parser, because they look it up in the calling environment. The
// private handler services are recorded for masters instead.
TARN_RESULT xml_record_services(TARN_ENV* root)
{
    constexpr std::uint32_t m = TARN_MODULE_XML;
    constexpr TARN_REGISTRATION_KIND impl = TARN_REGISTRATION_IMPLEMENT;
    constexpr TARN_ENV_KIND_MASK root_kind = TARN_ENV_KIND_ROOT;
    constexpr TARN_ENV_KIND_MASK master_kind = TARN_ENV_KIND_MASTER;
    const TARN_RESULT results[] = {
        registrar_record(root, m, impl, root_kind, SVC_XML_PARSER_DESTROY, xml_parser_destroy),
        registrar_record(root, m, impl, root_kind, SVC_XML_PARSE, xml_parse),
        registrar_record(root, m, impl, root_kind, SVC_XML_SET_LEVEL_DATA, xml_set_level_data),
        registrar_record(root, m, impl, root_kind, SVC_XML_GET_LEVEL_DATA, xml_get_level_data),
        registrar_record(root, m, impl, root_kind, SVC_XML_PATH_IS, xml_path_is),
        registrar_record(root, m, impl, root_kind, SVC_XML_GET_POSITION, xml_get_position),
        registrar_record(root, m, impl, root_kind, SVC_XML_GET_HEX_DATA, xml_get_hex_data),
        registrar_record(root, m, impl, root_kind, SVC_XML_GET_UINT32, xml_get_uint32),
        registrar_record(root, m, impl, root_kind, SVC_XML_GET_INT32, xml_get_int32),
        registrar_record(root, m, impl, root_kind, SVC_XML_GET_UINT16, xml_get_uint16),
        registrar_record(root, m, impl, root_kind, SVC_XML_GET_INT16, xml_get_int16),
        registrar_record(root, m, impl, root_kind, SVC_XML_GET_UINT8, xml_get_uint8),
        registrar_record(root, m, impl, root_kind, SVC_XML_GET_STRING, xml_get_string),
        registrar_record(root, m, impl, root_kind, SVC_XML_GET_BOOL, xml_get_bool),
        registrar_record(root, m, impl, root_kind, SVC_XML_GET_DATATYPE, xml_get_datatype),
        registrar_record(root, m, impl, master_kind, SVC_XML_USE_PRIVATE_HANDLERS,
                         xml_use_private_handlers),
        registrar_record(root, m, impl, master_kind, SVC_XML_SET_START_HANDLER,
                         xml_set_start_handler),
        registrar_record(root, m, impl, master_kind, SVC_XML_SET_END_HANDLER, xml_set_end_handler),
        registrar_record(root, m, impl, master_kind, SVC_XML_SET_TEXT_HANDLER,
                         xml_set_text_handler),
    };
    // The array is filled before this loop, so every record call has been made by then; the first
    // failure in list order is the one returned.
    for (const TARN_RESULT result : results) {
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return TARN_S_OK;
}

// Expat takes a signed int per call: longer portions go in pieces of this size.
constexpr std::uint32_t kMaxExpatPiece = 1u << 30;

struct DataTypeName {
    const char* name;
    TARN_DATA_TYPE code;
};

// Searched from the top with exact, case-sensitive comparison. Two codes have a short and a long
// name: TOD with TIME_OF_DAY, and DT with DATE_AND_TIME.
constexpr DataTypeName kDataTypes[] = {
    {"BOOL", TARN_DATA_TYPE_BOOL},
    {"BYTE", TARN_DATA_TYPE_BYTE},
    {"WORD", TARN_DATA_TYPE_WORD},
    {"DWORD", TARN_DATA_TYPE_DWORD},
    {"SINT", TARN_DATA_TYPE_SINT},
    {"USINT", TARN_DATA_TYPE_USINT},
    {"INT", TARN_DATA_TYPE_INT},
    {"UINT", TARN_DATA_TYPE_UINT},
    {"DINT", TARN_DATA_TYPE_DINT},
    {"UDINT", TARN_DATA_TYPE_UDINT},
    {"REAL", TARN_DATA_TYPE_REAL},
    {"LREAL", TARN_DATA_TYPE_LREAL},
    {"STRING", TARN_DATA_TYPE_STRING},
    {"TIME", TARN_DATA_TYPE_TIME},
    {"TIME_OF_DAY", TARN_DATA_TYPE_TIME_OF_DAY},
    {"TOD", TARN_DATA_TYPE_TIME_OF_DAY},
    {"DATE", TARN_DATA_TYPE_DATE},
    {"DATE_AND_TIME", TARN_DATA_TYPE_DATE_AND_TIME},
    {"DT", TARN_DATA_TYPE_DATE_AND_TIME},
    {"BIT1", TARN_DATA_TYPE_BIT1},
    {"BIT2", TARN_DATA_TYPE_BIT2},
    {"BIT3", TARN_DATA_TYPE_BIT3},
    {"BIT4", TARN_DATA_TYPE_BIT4},
    {"BIT5", TARN_DATA_TYPE_BIT5},
    {"BIT6", TARN_DATA_TYPE_BIT6},
    {"BIT7", TARN_DATA_TYPE_BIT7},
    {"BIT8", TARN_DATA_TYPE_BIT8},
    {"INT24", TARN_DATA_TYPE_INT24},
    {"UINT24", TARN_DATA_TYPE_UINT24},
    {"INT40", TARN_DATA_TYPE_INT40},
    {"UINT40", TARN_DATA_TYPE_UINT40},
    {"INT48", TARN_DATA_TYPE_INT48},
    {"UINT48", TARN_DATA_TYPE_UINT48},
    {"INT56", TARN_DATA_TYPE_INT56},
    {"UINT56", TARN_DATA_TYPE_UINT56},
    {"LINT", TARN_DATA_TYPE_LINT},
    {"ULINT", TARN_DATA_TYPE_ULINT},
    {"GUID", TARN_DATA_TYPE_GUID},
};

// ---------------------------------------------------------------------------------------------
// Parser lookup and release

// The parser of env itself: its own slot, never its parent's.
TARN_XML_PARSER* parser_of(TARN_ENV* env)
{
    TARN_XML_PARSER* parser = nullptr;
    // The service is there only while a parser is open: creating one implements it with the parser
    // as context, and releasing the parser takes it away. A failed call therefore means that env
    // has no parser.
    if (TARN_FAILED(service_call(env, SVC_XML_GET_PARSER, &parser))) {
        return nullptr;
    }
    return parser;
}

// Also used for a parser that was only partly built, so it must cope with fields still zero and
// with a service that was never registered. That is why the results of the first two calls are
// ignored. They come first so that no lookup can return a parser being taken apart.
void parser_free(TARN_ENV* env, TARN_XML_PARSER* parser)
{
    (void)env_unregister_handler(env, SVC_XML_GET_PARSER, xml_get_parser, parser);
    (void)env_undeclare_service(env, SVC_XML_GET_PARSER.id);
    // The level arrays come from the global pool and go back through memory_free, while the path,
    // the text and the parser itself belong to the environment's heap. Mixing up the two would
    // return a block to the wrong heap.
    memory_free(parser->level_words);
    memory_free(parser->saved_path_length);
    env_free(env, parser->path.data);
    env_free(env, parser->text.data);
    if (parser->expat != nullptr) {
        XML_ParserFree(parser->expat);
    }
    // Has to be last, since the steps above still read the parser's fields.
    env_free(env, parser);
}

// ---------------------------------------------------------------------------------------------
// Module life cycle

TARN_RESULT xml_on_modules_registered(TARN_ENV* env, void*)
{
    // The root is given as context so that xml_parser_create can recognise a call made in the root
    // itself.
    const TARN_RESULT result = env_implement(env, SVC_XML_PARSER_CREATE, xml_parser_create, env);
    if (TARN_FAILED(result)) {
        return result;
    }
    return xml_record_services(env);
}

// A parser still open when its master environment goes away would leave Expat's memory and the
// level arrays in the global pool, which outlives the environment's heap.
TARN_RESULT xml_on_env_destroyed(TARN_ENV* env, void*)
{
    TARN_XML_PARSER* parser = parser_of(env);
    if (parser != nullptr) {
        parser_free(env, parser);
    }
    return TARN_S_OK;
}

// ---------------------------------------------------------------------------------------------
// Services

TARN_RESULT xml_parser_create(TARN_ENV* env, void* context, std::uintptr_t caller_word)
{
    // The context is the root environment: parsers live in the environments below it, and a call
    // from the root is refused.
    if (env == static_cast<TARN_ENV*>(context)) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    // An environment holds one parser at a time; the open one has to be destroyed before another
    // can be created.
    if (parser_of(env) != nullptr) {
        return TARN_E_MODULE_INIT;
    }
    // The zeroes let parser_free run after a failure at any later step, and they also mean no
    // error, not stopped, and no private handlers.
    void* block = env_alloc_zeroed(env, sizeof(TARN_XML_PARSER));
    if (block == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    auto* parser = static_cast<TARN_XML_PARSER*>(block);
    parser->env = env;
    // depth is the index of the innermost open element, so -1 stands for none. Left at 0, it would
    // make level_index accept a level before the first element.
    parser->depth = -1;
    // Makes Expat allocate from the global pool, as the level arrays do, rather than from the
    // environment's heap.
    parser->memory.malloc_fcn = memory_alloc;
    parser->memory.realloc_fcn = memory_realloc;
    parser->memory.free_fcn = memory_free;

    // The null encoding leaves the choice to the document, and the null separator turns off
    // namespace processing, so names arrive with their prefixes as written.
    parser->expat = XML_ParserCreate_MM(nullptr, &parser->memory, nullptr);
    bool built = parser->expat != nullptr;
    if (built) {
        xml_expat_connect(parser);
        built = xml_levels_grow(parser);
    }
    if (built) {
        // The last step of building, because from here on parser_of finds the parser and the other
        // services will use it.
        built = TARN_SUCCEEDED(env_implement(env, SVC_XML_GET_PARSER, xml_get_parser, parser));
    }
    // Whichever step failed, the caller gets the same code, even when the cause was a lack of
    // memory.
    if (!built) {
        parser_free(env, parser);
        return TARN_E_MODULE_INIT;
    }
    parser->caller_word = caller_word;
    return TARN_S_OK;
}

// The context is the parser given when the service was implemented, so the lookup needs no table
// of environments.
TARN_RESULT xml_get_parser(TARN_ENV*, void* context, TARN_XML_PARSER** parser)
{
    *parser = static_cast<TARN_XML_PARSER*>(context);
    return TARN_S_OK;
}

TARN_RESULT xml_parser_destroy(TARN_ENV* env, void*)
{
    // Looks in the calling environment only, so a master cannot release the parser of another one.
    TARN_XML_PARSER* parser = parser_of(env);
    if (parser == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    parser_free(env, parser);
    return TARN_S_OK;
}

// May be called several times for one document, with final set on the last portion. The element
// events are raised from within XML_Parse, so the handlers run before this returns.
TARN_RESULT xml_parse(TARN_ENV* env, void*, const char* data, std::uint32_t length,
                      std::uint8_t final)
{
    TARN_XML_PARSER* parser = parser_of(env);
    if (parser == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    // An error is kept for the life of the parser: later portions are refused without reaching
    // Expat, and a new document needs a new parser.
    if (parser->error != 0) {
        return TARN_E_XML_CONTENT;
    }
    XML_Status status = XML_STATUS_OK;
    // The body runs at least once, so a call with length 0 and final set still tells Expat that
    // the document is over.
    do {
        const std::uint32_t piece = length > kMaxExpatPiece ? kMaxExpatPiece : length;
        const bool last = piece == length;
        // The final flag goes with the last piece only. A final portion of 2^30 + 5 bytes is
        // passed as 2^30 bytes marked as not final, then 5 bytes marked as final.
        status = XML_Parse(parser->expat, data, static_cast<int>(piece),
                           last && final != 0 ? XML_TRUE : XML_FALSE);
        data += piece;
        length -= piece;
    } while (status == XML_STATUS_OK && length > 0);
    if (status != XML_STATUS_OK || parser->error != 0) {
        // A document that is not well-formed is said once, in the log, with Expat's own words and
        // the place where it found the fault. No event goes with it: the error event stands for
        // a handler's failure, and the caller has the result.
        if (parser->error == 0) {
            // Marks the parser as failed, so a further portion neither parses nor logs the same
            // fault again.
            parser->error = 1;
            char where[kWhereSize];
            xml_describe_element(parser, where, sizeof(where));
            tarn_log(TARN_LOG_ERROR,
                     "XML parser module: the XML data is not well-formed at line %lu column %lu, "
                     "%s: %s",
                     static_cast<unsigned long>(XML_GetCurrentLineNumber(parser->expat)),
                     static_cast<unsigned long>(XML_GetCurrentColumnNumber(parser->expat)), where,
                     XML_ErrorString(XML_GetErrorCode(parser->expat)));
        }
        return TARN_E_XML_CONTENT;
    }
    // Lets the caller tell a document that was stopped on request from one read normally; neither
    // case is an error.
    return parser->stopped != 0 ? kXmlStopDocument : TARN_S_OK;
}

// The array index of a level argument, or -1 when that level is not open.
std::int32_t level_index(const TARN_XML_PARSER* parser, std::int32_t level)
{
    // Levels from 1 up count from the outermost element, 0 and below count back from the current
    // one. With depth 2, level 1 gives index 0, level 0 gives 2 and level -1 gives 1, while levels
    // 4 and -3 are refused. The sum is done in 64 bits so that an extreme negative level cannot
    // overflow.
    const std::int64_t index =
        level >= 1 ? std::int64_t{level} - 1 : std::int64_t{parser->depth} + level;
    if (index < 0 || index > parser->depth) {
        return -1;
    }
    return static_cast<std::int32_t>(index);
}

TARN_RESULT xml_set_level_data(TARN_ENV* env, void*, std::int32_t level, std::uintptr_t word)
{
    TARN_XML_PARSER* parser = parser_of(env);
    if (parser == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    // A level can be set only while its element is open, so the index is always within the depth
    // reached so far.
    const std::int32_t index = level_index(parser, level);
    if (index < 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    parser->level_words[index] = word;
    return TARN_S_OK;
}

TARN_RESULT xml_get_level_data(TARN_ENV* env, void*, std::int32_t level, std::uintptr_t* word)
{
    TARN_XML_PARSER* parser = parser_of(env);
    if (parser == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    const std::int32_t index = level_index(parser, level);
    // A stored word of 0 counts as not set, so 0 cannot be kept as a value, and setting it has the
    // effect of clearing the level.
    if (index < 0 || parser->level_words[index] == 0) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *word = parser->level_words[index];
    return TARN_S_OK;
}

// Each output is optional and is skipped when its pointer is null; the path also needs a size
// above 0. Line and column are Expat's current position.
TARN_RESULT xml_get_position(TARN_ENV* env, void*, char* path, std::uint32_t size,
                             std::uint32_t* line, std::uint32_t* column)
{
    TARN_XML_PARSER* parser = parser_of(env);
    if (parser == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    if (path != nullptr && size != 0) {
        // With no element open the path is reported as empty, whatever its buffer still holds.
        const std::uint32_t length =
            parser->depth >= 0 && parser->path.data != nullptr ? parser->path.length : 0;
        // One byte is kept for the terminator: a path of 10 characters with size 4 gives 3
        // characters and the NUL. A path exactly as long as size is shortened too.
        const std::uint32_t copied = length < size ? length : size - 1u;
        if (copied != 0) {
            std::memcpy(path, parser->path.data, copied);
        }
        path[copied] = '\0';
    }
    if (line != nullptr) {
        *line = static_cast<std::uint32_t>(XML_GetCurrentLineNumber(parser->expat));
    }
    if (column != nullptr) {
        *column = static_cast<std::uint32_t>(XML_GetCurrentColumnNumber(parser->expat));
    }
    return TARN_S_OK;
}

TARN_RESULT xml_path_is(TARN_ENV* env, void*, const char* pattern, std::uint8_t* flag)
{
    TARN_XML_PARSER* parser = parser_of(env);
    if (parser == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    // The pattern rules are in xml_path_match; this only supplies the path of the caller's own
    // parser.
    return xml_path_match(pattern, parser->path, flag);
}

// Reads the text as pairs of hex digits, two characters to a byte. size goes in as the room in
// buffer and comes out as the number of bytes, also when the room is too small.
TARN_RESULT xml_get_hex_data(TARN_ENV* env, void*, std::uint8_t* buffer, std::uint32_t* size)
{
    TARN_XML_PARSER* parser = parser_of(env);
    if (parser == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    const TARN_XML_BUFFER& text = parser->text;
    if (text.length == 0) {
        return TARN_E_NO_CONTENT;
    }
    // Half a byte has no meaning here, so an odd number of characters is refused before the buffer
    // size is looked at.
    if (text.length % 2 != 0) {
        return TARN_E_DECODE;
    }
    const std::uint32_t count = text.length / 2;
    // Nothing has been written to buffer yet, so a caller can ask with size 0 and repeat the call
    // with enough room.
    if (*size < count) {
        *size = count;
        return TARN_E_BUFFER_LIMIT;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const int high = xml_digit_value(text.data[2 * i]);
        const int low = xml_digit_value(text.data[2 * i + 1]);
        // Pairs before the bad one have already been stored, and size keeps its old value, so
        // after this error the buffer is not to be used.
        if (high < 0 || low < 0) {
            return TARN_E_DECODE;
        }
        // The first digit is the upper half: "1A" gives 1 * 16 + 10 = 26.
        buffer[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    *size = count;
    return TARN_S_OK;
}

// The current element's text as a number up to maximum, read by read and narrowed to T.
template <typename Number, typename T>
TARN_RESULT get_number(TARN_ENV* env, Number maximum, T* value,
                       TARN_RESULT (*read)(const TARN_XML_BUFFER&, Number, Number*))
{
    TARN_XML_PARSER* parser = parser_of(env);
    if (parser == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    Number number = 0;
    const TARN_RESULT result = read(parser->text, maximum, &number);
    // The caller's value is written only on success, so a default placed there beforehand survives
    // an empty or unreadable text.
    if (TARN_SUCCEEDED(result)) {
        *value = static_cast<T>(number);
    }
    return result;
}

template <typename T> TARN_RESULT get_unsigned(TARN_ENV* env, std::uint64_t maximum, T* value)
{
    // maximum has to be the largest value of T, because the narrowing in get_number does no check
    // of its own and relies on the reader to refuse more.
    return get_number(env, maximum, value, xml_read_unsigned);
}

template <typename T> TARN_RESULT get_signed(TARN_ENV* env, std::int64_t maximum, T* value)
{
    // Only the upper limit is passed on; how far a negative number may go is decided in
    // xml_read_signed.
    return get_number(env, maximum, value, xml_read_signed);
}

TARN_RESULT xml_get_uint32(TARN_ENV* env, void*, std::uint32_t* value)
{
    return get_unsigned(env, UINT32_MAX, value);
}

TARN_RESULT xml_get_int32(TARN_ENV* env, void*, std::int32_t* value)
{
    return get_signed(env, INT32_MAX, value);
}

TARN_RESULT xml_get_uint16(TARN_ENV* env, void*, std::uint16_t* value)
{
    return get_unsigned(env, UINT16_MAX, value);
}

TARN_RESULT xml_get_int16(TARN_ENV* env, void*, std::int16_t* value)
{
    return get_signed(env, INT16_MAX, value);
}

TARN_RESULT xml_get_uint8(TARN_ENV* env, void*, std::uint8_t* value)
{
    return get_unsigned(env, UINT8_MAX, value);
}

// Copies the current text with a terminator, and size counts that terminator both ways. A caller
// may pass a null buffer with size 0 to learn the size, then allocate and call again, as the users
// module does.
TARN_RESULT xml_get_string(TARN_ENV* env, void*, char* buffer, std::uint32_t* size)
{
    TARN_XML_PARSER* parser = parser_of(env);
    if (parser == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    const TARN_XML_BUFFER& text = parser->text;
    // An empty text is not an error here, unlike in the number and hex services: it needs 1 byte
    // and gives an empty string.
    const std::uint32_t needed = text.length + 1;
    if (*size < needed) {
        *size = needed;
        return TARN_E_BUFFER_LIMIT;
    }
    // An empty text may have no buffer behind it, so the copy is skipped.
    if (text.length > 0) {
        std::memcpy(buffer, text.data, text.length);
    }
    buffer[text.length] = '\0';
    *size = needed;
    return TARN_S_OK;
}

TARN_RESULT xml_get_bool(TARN_ENV* env, void*, std::uint8_t* value)
{
    TARN_XML_PARSER* parser = parser_of(env);
    if (parser == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    const TARN_XML_BUFFER& text = parser->text;
    std::uint64_t number = 0;
    // Numbers are tried first, and any value other than 0 that the reader accepts counts as true,
    // so "2" gives 1.
    const TARN_RESULT result = xml_read_unsigned(text, UINT8_MAX, &number);
    // An empty text keeps its own code, so that callers can tell it from one that is neither a
    // number nor a word.
    if (result == TARN_E_NO_CONTENT) {
        return result;
    }
    if (TARN_SUCCEEDED(result)) {
        *value = number != 0 ? 1 : 0;
        return TARN_S_OK;
    }
    // The length is compared before the bytes, so the comparison never reads past the text. Only
    // the lower-case words count: "True" ends in a decode error.
    if (text.length == 4 && std::memcmp(text.data, "true", 4) == 0) {
        *value = 1;
        return TARN_S_OK;
    }
    if (text.length == 5 && std::memcmp(text.data, "false", 5) == 0) {
        *value = 0;
        return TARN_S_OK;
    }
    return TARN_E_DECODE;
}

// Needs no open parser. An unknown name is not an error: the call succeeds and the code says
// unknown, so callers have to look at the code and not at the result.
TARN_RESULT xml_get_datatype(TARN_ENV*, void*, const char* name, TARN_DATA_TYPE* code)
{
    *code = xml_data_type_code(name);
    return TARN_S_OK;
}

TARN_RESULT xml_use_private_handlers(TARN_ENV* env, void*)
{
    TARN_XML_PARSER* parser = parser_of(env);
    if (parser == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    // No service here clears the flag again; it lasts until the parser is destroyed, and a new
    // parser starts with 0.
    parser->private_mode = 1;
    return TARN_S_OK;
}

// The member pointers choose which handler and context pair is set, so the three services share
// the parser lookup. A later call replaces the earlier pair, and the handler and its context are
// always stored together.
TARN_RESULT set_private_handler(TARN_ENV* env, TarnXmlPrivateHandler TARN_XML_PARSER::*handler,
                                void* TARN_XML_PARSER::*context, TarnXmlPrivateHandler function,
                                void* function_context)
{
    TARN_XML_PARSER* parser = parser_of(env);
    if (parser == nullptr) {
        return TARN_E_NOT_IMPLEMENTED;
    }
    parser->*handler = function;
    parser->*context = function_context;
    return TARN_S_OK;
}

TARN_RESULT xml_set_start_handler(TARN_ENV* env, void*, TarnXmlPrivateHandler handler,
                                  void* handler_context)
{
    return set_private_handler(env, &TARN_XML_PARSER::start_handler,
                               &TARN_XML_PARSER::start_context, handler, handler_context);
}

TARN_RESULT xml_set_end_handler(TARN_ENV* env, void*, TarnXmlPrivateHandler handler,
                                void* handler_context)
{
    return set_private_handler(env, &TARN_XML_PARSER::end_handler, &TARN_XML_PARSER::end_context,
                               handler, handler_context);
}

TARN_RESULT xml_set_text_handler(TARN_ENV* env, void*, TarnXmlPrivateHandler handler,
                                 void* handler_context)
{
    return set_private_handler(env, &TARN_XML_PARSER::text_handler, &TARN_XML_PARSER::text_context,
                               handler, handler_context);
}

} // namespace

// Runs once per module set-up and only records: two life cycle hooks, the message text hook and
// the three element events. The services follow later, from the hook on
// SVC_CREATOR_ON_MODULES_REGISTERED.
TARN_RESULT xml_module_entry(TARN_ENV* env, void* module_context)
{
    constexpr std::uint32_t m = TARN_MODULE_XML;
    const TARN_RESULT results[] = {
        service_call(env, SVC_REGISTRAR_SET_MODULE_CONTEXT, m, module_context),
        registrar_record(env, m, TARN_REGISTRATION_HOOK, TARN_ENV_KIND_ROOT,
                         SVC_CREATOR_ON_MODULES_REGISTERED, xml_on_modules_registered),
        // Above the registrar's priority-62 hook, which removes the parser's service.
        registrar_record(env, m, TARN_REGISTRATION_HOOK, TARN_ENV_KIND_MASTER,
                         SVC_MASTER_EVT_ENV_DESTROYED, xml_on_env_destroyed),
        registrar_record(env, m, TARN_REGISTRATION_HOOK, kRootAndMaster,
                         SVC_EVENTHANDLER_FORMAT_MESSAGE,
                         event_text_hook<kTexts, TarnEventTextFit::kFilled>),
        registrar_record_declare(env, m, kRootAndMaster, SVC_XML_EVT_ELEMENT_START),
        registrar_record_declare(env, m, kRootAndMaster, SVC_XML_EVT_ELEMENT_END),
        registrar_record_declare(env, m, kRootAndMaster, SVC_XML_EVT_ELEMENT_TEXT),
    };
    // As in xml_record_services, all calls have already run and the first failure is returned;
    // what was recorded by the others is not taken back here.
    for (const TARN_RESULT result : results) {
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    return TARN_S_OK;
}

TARN_DATA_TYPE xml_data_type_code(const char* name)
{
    // A null name is treated like an unknown one, which also keeps it away from strcmp.
    if (name == nullptr) {
        return TARN_DATA_TYPE_UNKNOWN;
    }
    for (const DataTypeName& type : kDataTypes) {
        if (std::strcmp(type.name, name) == 0) {
            return type.code;
        }
    }
    return TARN_DATA_TYPE_UNKNOWN;
}
