// The parser record of the XML parser module and what the module's files share; only the module
// and its tests look inside.
#pragma once

#include "master/xml/xml.h"

#include <cstddef>
#include <cstdint>
#include <expat.h>

// A growable character buffer from the owning environment's heap.
struct TARN_XML_BUFFER {
    char* data;
    std::uint32_t capacity;
    std::uint32_t length; // the valid part, without a NUL
};

struct TARN_XML_PARSER {
    XML_Parser expat;
    // Handed to Expat: memory_alloc, memory_realloc and memory_free of the global pool.
    XML_Memory_Handling_Suite memory;
    TARN_ENV* env;      // the environment the parser was created on: events, heap and error events
    std::uint8_t error; // a callback failed: every later callback returns at once
    std::uint8_t stopped;  // a private end handler answered 2: likewise
    std::uint8_t in_cdata; // between Expat's start and end of a CDATA section
    std::uint8_t private_mode;
    TarnXmlPrivateHandler start_handler;
    void* start_context;
    TarnXmlPrivateHandler end_handler;
    void* end_context;
    TarnXmlPrivateHandler text_handler;
    void* text_context;
    TARN_XML_BUFFER path; // always NUL-terminated once anything was pushed
    TARN_XML_BUFFER text; // the bytes behind the length need not be NUL
    // Length of the text up to the end of the last CDATA piece; trimming never cuts below it.
    std::uint32_t cdata_mark;
    std::int32_t depth; // innermost open level; -1 before the root element starts
    std::uint32_t level_capacity;
    std::uintptr_t* level_words;      // one caller word per open level (global pool)
    std::uint32_t* saved_path_length; // per level, where to cut the path when it closes
    std::uintptr_t caller_word;
};

// A private end handler's answer that stops the document.
inline constexpr TARN_RESULT kXmlStopDocument = 2;

// Expat's side (xml_expat.cpp).
// Hands Expat the parser and the callbacks that keep its path and text and raise the events.
void xml_expat_connect(TARN_XML_PARSER* parser);
// Both level arrays by ten entries, the new ones zeroed; false without memory, the parser left
// consistent.
bool xml_levels_grow(TARN_XML_PARSER* parser);
// Abandons the document: every later callback returns at once, and the error event and an error
// line of the log name the result, where Expat stands and the element.
void xml_parser_fail(TARN_XML_PARSER* parser, TARN_RESULT result);
// Where in the document the parser is, for the log: "in element <path>", "before the root
// element" or "after the root element"; cut to the size, always terminated.
inline constexpr std::size_t kWhereSize = 320;
void xml_describe_element(const TARN_XML_PARSER* parser, char* text, std::size_t size);

// The path test of SVC_XML_PATH_IS (xml_path.cpp).
TARN_RESULT xml_path_match(const char* pattern, const TARN_XML_BUFFER& path, std::uint8_t* flag);

// Numbers of the getters (xml_number.cpp): 0x8805 for an empty text, 0x8055 for one that is no
// number or beyond the maximum (for signed values, the minimum is -(maximum + 1)).
int xml_digit_value(char c); // a hexadecimal digit's value, -1 for any other character
TARN_RESULT xml_read_unsigned(const TARN_XML_BUFFER& text, std::uint64_t maximum,
                              std::uint64_t* value);
TARN_RESULT xml_read_signed(const TARN_XML_BUFFER& text, std::int64_t maximum, std::int64_t* value);
