// The parser record of the XML parser module; only the module and its tests look inside.
#pragma once

#include "master/xml/xml.h"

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
