// XML parser module (module 0x14): an XML document arriving in portions becomes a stream of
// element events.
//
// Each environment owns at most one parser. For every element and for every attribute the parser
// raises SVC_XML_EVT_ELEMENT_START, SVC_XML_EVT_ELEMENT_TEXT (only for text that is not blank)
// and SVC_XML_EVT_ELEMENT_END in its environment. A handler of these events learns where the
// document stands with SVC_XML_PATH_IS and reads the current value with the getters.
//
// Paths: the names of the open elements from the root joined by "/"
// ("EtherCATConfig/Config/Slave/Info/Name"); an attribute is a level of its own, its name after
// "#" ("EtherCATConfig/Config/Slave#Driver"). Names are used as written, prefixes included.
//
// Text: the text of an element or attribute arrives once per run of text between child elements,
// with leading and trailing tabs, line feeds, carriage returns and blanks removed; blanks inside
// a CDATA section are kept. An attribute's value keeps its leading blanks.
//
// Concurrency: a parser has no lock. SVC_XML_PARSE runs every event handler synchronously on the
// calling thread, normally under the master lock; the getters, the path test and the level words
// are meant for those handlers. None of the services blocks.
#pragma once

#include "core/env/env.h"
#include "master/xml/xml_services.h"
#include "tarn/tarn_datatype.h"

#include <cstdint>

// Event 0x10140001 (error): a handler of an element event failed or a level could not be pushed.
// Parameters: the failing result, Expat's line (from 1) and column (from 0). A document that is
// not well-formed raises no event: the log says what Expat found and where (same numbering), and
// SVC_XML_PARSE answers 0x8006.
inline constexpr std::uint32_t TARN_EVENT_XML_PARSE_ERROR = 0x10140001u;

// The module entry of the module list: records the module's hooks and events; the services are
// set up when every module has registered.
TARN_RESULT xml_module_entry(TARN_ENV* env, void* module_context);

// The TARN_DATA_TYPE code of a NUL-terminated ENI type name; 0 for null or an unknown name.
TARN_DATA_TYPE xml_data_type_code(const char* name);
