// The XML parser module's Expat plumbing: Expat's callbacks keep the path of the open levels and
// the current text, and turn every element and attribute into the element events (or the private
// handlers' calls).
#include "core/log/log.h"
#include "core/memory/heap.h"
#include "core/result/result.h"
#include "master/xml/xml_parser.h"
#include "runtime/events/eventhandler.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Expat's callbacks.
void XMLCALL xml_on_start_element(void* user_data, const XML_Char* name, const XML_Char** atts);
void XMLCALL xml_on_end_element(void* user_data, const XML_Char* name);
void XMLCALL xml_on_character_data(void* user_data, const XML_Char* data, int length);
void XMLCALL xml_on_cdata_start(void* user_data);
void XMLCALL xml_on_cdata_end(void* user_data);

constexpr std::uint32_t kPathGrowStep = 100;
constexpr std::uint32_t kLevelGrowStep = 10;

// Resizes a block of the environment's heap; false (the block untouched) without memory.
bool env_resize(TARN_ENV* env, char** data, std::size_t size)
{
    void* block = *data;
    (void)service_call(env, SVC_MEMORY_REALLOC, size, &block);
    if (block == nullptr) {
        return false;
    }
    *data = static_cast<char*>(block);
    return true;
}

bool is_blank(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

TARN_RESULT path_push(TARN_XML_PARSER* parser, char separator, const char* name)
{
    const std::int32_t depth = parser->depth + 1;
    if (static_cast<std::uint32_t>(depth) + 1 >= parser->level_capacity &&
        !xml_levels_grow(parser)) {
        return TARN_E_NO_MEMORY;
    }
    TARN_XML_BUFFER& path = parser->path;
    const std::size_t name_length = std::strlen(name);
    const std::size_t separator_length = depth == 0 ? 0 : 1;
    const std::size_t needed = path.length + separator_length + name_length + 1;
    if (needed > UINT32_MAX - kPathGrowStep) {
        return TARN_E_NO_MEMORY;
    }
    if (needed > path.capacity) {
        const std::size_t steps = (needed - path.capacity + kPathGrowStep - 1) / kPathGrowStep;
        const std::size_t capacity = path.capacity + steps * kPathGrowStep;
        if (!env_resize(parser->env, &path.data, capacity)) {
            return TARN_E_NO_MEMORY;
        }
        path.capacity = static_cast<std::uint32_t>(capacity);
    }
    parser->depth = depth;
    parser->saved_path_length[depth] = path.length;
    if (depth != 0) {
        parser->saved_path_length[depth] = path.length + 1;
        path.data[path.length++] = separator;
    }
    std::memcpy(path.data + path.length, name, name_length);
    path.length += static_cast<std::uint32_t>(name_length);
    path.data[path.length] = '\0';
    return TARN_S_OK;
}

void path_pop(TARN_XML_PARSER* parser)
{
    const std::int32_t depth = parser->depth;
    if (depth > 0) {
        parser->path.length = parser->saved_path_length[depth] - 1;
        parser->level_words[depth] = 0;
        parser->depth = depth - 1;
    } else {
        parser->path.length = 0;
        parser->level_words[0] = 0;
    }
    parser->path.data[parser->path.length] = '\0';
}

// Appends to the current text, growing it to exactly what it needs plus a NUL.
bool text_append(TARN_XML_PARSER* parser, const char* data, std::size_t length)
{
    TARN_XML_BUFFER& text = parser->text;
    const std::size_t needed = text.length + length + 1;
    if (needed > UINT32_MAX) {
        return false;
    }
    if (needed > text.capacity) {
        if (!env_resize(parser->env, &text.data, needed)) {
            return false;
        }
        text.capacity = static_cast<std::uint32_t>(needed);
    }
    std::memcpy(text.data + text.length, data, length);
    text.length += static_cast<std::uint32_t>(length);
    text.data[text.length] = '\0';
    return true;
}

TARN_RESULT call_private(TARN_XML_PARSER* parser, TarnXmlPrivateHandler handler, void* context)
{
    if (handler == nullptr) {
        return TARN_S_OK;
    }
    return handler(parser->env, context, parser->path.data, parser->path.length);
}

// Element events run every handler of the chain until one fails, OR-ing the results.
TARN_RESULT raise_start(TARN_XML_PARSER* parser)
{
    if (parser->private_mode != 0) {
        return call_private(parser, parser->start_handler, parser->start_context);
    }
    return service_call_or_chain(parser->env, SVC_XML_EVT_ELEMENT_START);
}

// The end event; sets the stopped flag when a private end handler answers 2.
TARN_RESULT raise_end(TARN_XML_PARSER* parser)
{
    if (parser->private_mode != 0) {
        const TARN_RESULT result = call_private(parser, parser->end_handler, parser->end_context);
        if (result == kXmlStopDocument) {
            parser->stopped = 1;
        }
        return result;
    }
    return service_call_or_chain(parser->env, SVC_XML_EVT_ELEMENT_END);
}

// Trims the trailing blanks that are not part of a CDATA section and raises the text event for
// what remains; the text is empty afterwards.
TARN_RESULT text_flush(TARN_XML_PARSER* parser)
{
    TARN_XML_BUFFER& text = parser->text;
    while (text.length > parser->cdata_mark && is_blank(text.data[text.length - 1])) {
        --text.length;
    }
    TARN_RESULT result = TARN_S_OK;
    if (text.length > 0) {
        if (parser->private_mode != 0) {
            result = call_private(parser, parser->text_handler, parser->text_context);
        } else {
            result = service_call_or_chain(parser->env, SVC_XML_EVT_ELEMENT_TEXT);
        }
    }
    text.length = 0;
    parser->cdata_mark = 0;
    return result;
}

bool parser_is_idle(const TARN_XML_PARSER* parser)
{
    return parser->error != 0 || parser->stopped != 0;
}

// Attributes are levels of their own: start, text and end of each, in Expat's order.
TARN_RESULT raise_attributes(TARN_XML_PARSER* parser, const XML_Char** atts)
{
    for (std::size_t i = 0; atts[i] != nullptr; i += 2) {
        TARN_RESULT result = path_push(parser, '#', atts[i]);
        if (TARN_FAILED(result)) {
            return result;
        }
        if (!text_append(parser, atts[i + 1], std::strlen(atts[i + 1]))) {
            return TARN_E_NO_MEMORY;
        }
        result = raise_start(parser);
        if (TARN_FAILED(result)) {
            return result;
        }
        result = text_flush(parser);
        if (TARN_FAILED(result)) {
            return result;
        }
        result = raise_end(parser);
        if (TARN_FAILED(result) || parser->stopped != 0) {
            return result;
        }
        path_pop(parser);
    }
    return TARN_S_OK;
}

void XMLCALL xml_on_start_element(void* user_data, const XML_Char* name, const XML_Char** atts)
{
    auto* parser = static_cast<TARN_XML_PARSER*>(user_data);
    if (parser_is_idle(parser)) {
        return;
    }
    TARN_RESULT result = text_flush(parser);
    if (TARN_SUCCEEDED(result)) {
        result = path_push(parser, '/', name);
    }
    if (TARN_SUCCEEDED(result)) {
        result = raise_start(parser);
    }
    if (TARN_SUCCEEDED(result)) {
        result = raise_attributes(parser, atts);
    }
    if (TARN_FAILED(result)) {
        xml_parser_fail(parser, result);
    }
}

void XMLCALL xml_on_end_element(void* user_data, const XML_Char*)
{
    auto* parser = static_cast<TARN_XML_PARSER*>(user_data);
    if (parser_is_idle(parser)) {
        return;
    }
    TARN_RESULT result = text_flush(parser);
    if (TARN_SUCCEEDED(result)) {
        result = raise_end(parser);
    }
    if (TARN_FAILED(result)) {
        xml_parser_fail(parser, result);
        return;
    }
    if (parser->stopped == 0) {
        path_pop(parser);
    }
}

void XMLCALL xml_on_character_data(void* user_data, const XML_Char* data, int length)
{
    auto* parser = static_cast<TARN_XML_PARSER*>(user_data);
    if (parser_is_idle(parser) || length <= 0) {
        return;
    }
    auto count = static_cast<std::size_t>(length);
    if (parser->in_cdata == 0 && parser->text.length == 0) {
        while (count > 0 && is_blank(*data)) {
            ++data;
            --count;
        }
        if (count == 0) {
            return;
        }
    }
    if (!text_append(parser, data, count)) {
        parser->error = 1;
        return;
    }
    if (parser->in_cdata != 0) {
        parser->cdata_mark = parser->text.length;
    }
}

void XMLCALL xml_on_cdata_start(void* user_data)
{
    static_cast<TARN_XML_PARSER*>(user_data)->in_cdata = 1;
}

void XMLCALL xml_on_cdata_end(void* user_data)
{
    static_cast<TARN_XML_PARSER*>(user_data)->in_cdata = 0;
}

} // namespace

// Both level arrays to capacity + 10 entries, the new entries zeroed. The capacity counts only
// once both arrays have grown, so a failure leaves the parser consistent.
bool xml_levels_grow(TARN_XML_PARSER* parser)
{
    const std::uint32_t capacity = parser->level_capacity + kLevelGrowStep;
    void* words = memory_realloc(parser->level_words, capacity * sizeof(std::uintptr_t));
    if (words == nullptr) {
        return false;
    }
    parser->level_words = static_cast<std::uintptr_t*>(words);
    void* saved = memory_realloc(parser->saved_path_length, capacity * sizeof(std::uint32_t));
    if (saved == nullptr) {
        return false;
    }
    parser->saved_path_length = static_cast<std::uint32_t*>(saved);
    for (std::uint32_t i = parser->level_capacity; i < capacity; ++i) {
        parser->level_words[i] = 0;
        parser->saved_path_length[i] = 0;
    }
    parser->level_capacity = capacity;
    return true;
}

// Abandons the document: every later callback returns at once, and the error event names the
// result and where Expat stands.
void xml_parser_fail(TARN_XML_PARSER* parser, TARN_RESULT result)
{
    parser->error = 1;
    const auto line = static_cast<std::uint32_t>(XML_GetCurrentLineNumber(parser->expat));
    const auto column = static_cast<std::uint32_t>(XML_GetCurrentColumnNumber(parser->expat));
    // The event is for the master's event clients; the log line is what a person sees of it.
    char where[kWhereSize];
    xml_describe_element(parser, where, sizeof(where));
    tarn_log(TARN_LOG_ERROR,
             "XML parser module: the document is abandoned at line %u column %u, %s: its reader "
             "refuses it with 0x%04X (%s)",
             line, column, where, static_cast<unsigned>(result), return_code_text(result));
    (void)service_call(parser->env, SVC_EVENTHANDLER_RAISE, TARN_EVENT_XML_PARSE_ERROR, result,
                       line, column);
}

void xml_describe_element(const TARN_XML_PARSER* parser, char* text, std::size_t size)
{
    if (parser->depth < 0) {
        std::snprintf(text, size, "before the root element");
        return;
    }
    // Once the root has closed, the path is empty at level 0.
    if (parser->path.data == nullptr || parser->path.length == 0) {
        std::snprintf(text, size, "after the root element");
        return;
    }
    std::snprintf(text, size, "in element %.*s", static_cast<int>(parser->path.length),
                  parser->path.data);
}

void xml_expat_connect(TARN_XML_PARSER* parser)
{
    XML_SetUserData(parser->expat, parser);
    XML_SetElementHandler(parser->expat, xml_on_start_element, xml_on_end_element);
    XML_SetCdataSectionHandler(parser->expat, xml_on_cdata_start, xml_on_cdata_end);
    XML_SetCharacterDataHandler(parser->expat, xml_on_character_data);
}
