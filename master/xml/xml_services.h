// Services of the XML parser module (module 0x14): creating and feeding the parser of an
// environment, its element events, the path test, the getters of the current text and the
// private mode. xml.h describes paths, texts and the parser's life.
//
// SVC_XML_PARSE runs every event handler synchronously on the calling thread, normally under the
// master lock; the getters, the path test and the level words are meant for those handlers. None
// of the services blocks.
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_datatype.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_XML = 0x14;

struct TARN_XML_PARSER;

// A private handler (SVC_XML_SET_START_HANDLER and its siblings): called with the parser's
// environment, the context given with the handler and the current path (NUL-terminated, its
// length in characters). An error result abandons the document; the end handler's answer 2 stops
// it (every later portion is consumed without events and parsing answers 2).
using TarnXmlPrivateHandler = TARN_RESULT (*)(TARN_ENV* env, void* context, const char* path,
                                              std::uint32_t path_length);

// Services. Unless noted otherwise they are registered in the root environment and reached from
// the parser's environment by the upward call (service_call_upward); each works on the parser of
// the calling environment and answers 0x8004 when that environment has none.

// (caller word) creates the calling environment's parser; declared directly in the root with the
// root as context. 0x8004 on the root itself, 0x8700 when the environment has a parser already or
// Expat's parser cannot be built, 0x8001 without memory for the record. The caller word is kept
// with the parser and never interpreted (the configurator passes its synchronous queue).
inline constexpr Service<0x140000, std::uintptr_t> SVC_XML_PARSER_CREATE{};
// (out record): declared in the parser's own environment by create; used by this module only.
inline constexpr Service<0x140001, TARN_XML_PARSER**> SVC_XML_GET_PARSER{};
// () frees the calling environment's parser.
inline constexpr Service<0x140002> SVC_XML_PARSER_DESTROY{};
// (data, length, final flag) feeds one portion. 0x8006 when the document is not well-formed or
// was abandoned, 2 when a private end handler stopped it, else 0.
inline constexpr Service<0x140003, const char*, std::uint32_t, std::uint8_t> SVC_XML_PARSE{};
// (level, word) stores a caller word for an open level: level n >= 1 is absolute (1 = root
// element), n <= 0 relative to the innermost level (0 = current, -1 its parent). The word is
// cleared when the level closes. 0x8002 for a level that is not open.
inline constexpr Service<0x140004, std::int32_t, std::uintptr_t> SVC_XML_SET_LEVEL_DATA{};
// (level, out word) 0x8002 for a level that is not open or whose word is 0.
inline constexpr Service<0x140005, std::int32_t, std::uintptr_t*> SVC_XML_GET_LEVEL_DATA{};

// The element events, declared in the root and master environments (no arguments). Their
// handlers run inside SVC_XML_PARSE; an error result abandons the document.
inline constexpr Service<0x140006> SVC_XML_EVT_ELEMENT_START{};
inline constexpr Service<0x140007> SVC_XML_EVT_ELEMENT_END{};
inline constexpr Service<0x140008> SVC_XML_EVT_ELEMENT_TEXT{};

// (pattern, out flag) flag 1 when the current path ends with the pattern, or, for a pattern with
// "~", when the part before the "~" begins the path and the part after it ends the path. A null
// or empty pattern matches. 0x8002 with flag 0 when a "~" pattern's ends fit but its start does
// not; callers treat that like no match.
inline constexpr Service<0x140009, const char*, std::uint8_t*> SVC_XML_PATH_IS{};

// Getters of the current text. Numbers: "#x1c12" is hexadecimal; "-26" is decimal; any other
// text is hexadecimal when it holds a letter A-F ("1A", "ff"; then a leading "#" and an "x" as
// second character are skipped, so "0x1A" reads 26) and decimal when it holds only digits ("0x10"
// is refused). 0x8805 for an empty text, 0x8055 for a text that is no such number, that does not
// fit 64 bits or that is out of the value's range, else 0 and the value.
// (buffer, in/out size in bytes) pairs of hexadecimal digits; 0x8027 with the needed size.
inline constexpr Service<0x14000A, std::uint8_t*, std::uint32_t*> SVC_XML_GET_HEX_DATA{};
inline constexpr Service<0x14000B, std::uint32_t*> SVC_XML_GET_UINT32{};
inline constexpr Service<0x14000C, std::int32_t*> SVC_XML_GET_INT32{};
inline constexpr Service<0x14000D, std::uint16_t*> SVC_XML_GET_UINT16{};
inline constexpr Service<0x14000E, std::int16_t*> SVC_XML_GET_INT16{};
inline constexpr Service<0x14000F, std::uint8_t*> SVC_XML_GET_UINT8{};
// (buffer, in/out size with the NUL) a copy of the current text; 0x8027 with the needed size.
inline constexpr Service<0x140010, char*, std::uint32_t*> SVC_XML_GET_STRING{};
// (out byte) 1 or 0: a number up to 255 (non-zero is 1), or exactly "true" or "false".
inline constexpr Service<0x140011, std::uint8_t*> SVC_XML_GET_BOOL{};
// (type name, out code) the TARN_DATA_TYPE code of an ENI type name, 0 for an unknown name; needs
// no parser and always answers 0.
inline constexpr Service<0x140012, const char*, TARN_DATA_TYPE*> SVC_XML_GET_DATATYPE{};

// (path buffer, size, out line, out column) where the parser stands, for a reader that says
// where a document went wrong: the current path (cut to the size, always terminated; empty
// before the root element), Expat's current line (from 1) and column (from 0). Either output
// may be null.
inline constexpr Service<0x140017, char*, std::uint32_t, std::uint32_t*, std::uint32_t*>
    SVC_XML_GET_POSITION{};

// Private mode, registered in master environments: the three events go to the caller's handlers
// instead of being raised. There is no way back for this parser.
inline constexpr Service<0x140013> SVC_XML_USE_PRIVATE_HANDLERS{};
inline constexpr Service<0x140014, TarnXmlPrivateHandler, void*> SVC_XML_SET_START_HANDLER{};
inline constexpr Service<0x140015, TarnXmlPrivateHandler, void*> SVC_XML_SET_END_HANDLER{};
inline constexpr Service<0x140016, TarnXmlPrivateHandler, void*> SVC_XML_SET_TEXT_HANDLER{};
