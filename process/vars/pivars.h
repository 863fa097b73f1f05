// Process-image variables module (module 0x1D): the table of a master's named variables.
//
// Table. One TARN_PIVARS_CONTEXT per master environment holds the variables in the order they
// were created; every walk (look-ups, the extent check, the unload) goes through them in that
// order and takes the first match. Two indexes stand beside the order, one by name and one by
// number, so that registering and finding stay cheap with tens of thousands of variables; they
// give the same answers as walking the table would.
//
// Numbers and ids. Up to sixteen masters at a time (as many as the library holds) each take a
// slot; slot s numbers its variables from s << 28 on (modulo 2^32): number = slot base + static
// count + ordinary count at the moment of creation, where the static count counts the variables
// registered with SVC_PIVARS_ADD_B and the ordinary count the others (ENI variables and
// SVC_PIVARS_ADD). A variable's id is its number + 2^31 (0x80000000 for the first variable of slot
// 0, 0x90000000 for slot 1; slots 8 to 15 give the ids below 0x80000000, and the number whose id
// would be 0 is never given out); under that id, as the record, it is registered with the handle
// registry as kind 7 with the master environment as its object. A configuration unload drops the
// ordinary variables and restarts the ordinary count at 0, while the static ones keep their
// numbers: a number that a kept variable still holds is skipped (and counted), so no two variables
// ever share a number or an id.
//
// ENI reader. While a configuration is parsed, each EtherCATConfig/Config/ProcessImage/Inputs/
// Variable (direction 1) or .../Outputs/Variable (direction 0) becomes a variable: its number is
// taken and its handle registered at the element's start, Name, DataType, BitSize and BitOffs fill
// it, and its end checks it: a missing field (event 0x101D0001) or a zero size under the policy
// "error" (event 0x101D0002, reason 3) fails the load with 0x802B, a zero size under "skip" drops
// it silently, and a duplicate name is reported (reason 2) but kept. A dropped variable gives its
// number back. The document may arrive in any portions.
//
// Concurrency. Registrations may come from the master's executor threads while applications look
// variables up on theirs: every access to the table holds the context's lock, which is never held
// across a call into another module (the handle registry, the event handler, the XML module).
#pragma once

#include "core/env/env.h"
#include "process/vars/pivars_services.h"
#include "tarn/tarn_events.h"

#include <cstddef>
#include <cstdint>

// Events of the module (class error).
inline constexpr std::uint32_t TARN_EVENT_PIVARS_MISSING_FIELD = 0x101D0001u;
inline constexpr std::uint32_t TARN_EVENT_PIVARS_INVALID = 0x101D0002u;
inline constexpr std::uint32_t TARN_EVENT_PIVARS_NAME_TOO_LONG = 0x101D0003u;

// Reasons of TARN_EVENT_PIVARS_INVALID (p1).
inline constexpr std::uint32_t TARN_PIVARS_REASON_NAME = 2;
inline constexpr std::uint32_t TARN_PIVARS_REASON_SIZE = 3;
inline constexpr std::uint32_t TARN_PIVARS_REASON_REGISTRATION_DATA = 7;

// Zero-size policies of "pivariables.zerosize".
inline constexpr std::uint32_t TARN_PIVARS_ZERO_SIZE_ERROR = 1;
inline constexpr std::uint32_t TARN_PIVARS_ZERO_SIZE_SKIP = 2;
inline constexpr std::uint32_t TARN_PIVARS_ZERO_SIZE_ADD = 3;

// At most this many masters hold a table at a time.
inline constexpr std::uint32_t TARN_PIVARS_MAX_MASTERS = 16;

// The policy that a text of "pivariables.zerosize" gives: "error" 1, "skip" 2, "add" 3, compared
// exactly; any other text (null or empty included) 1.
std::uint32_t pivars_zero_size_policy(const char* text);

// Whether the parser's current path ends with the pattern (SVC_XML_PATH_IS); both process-image
// modules use it in their XML hooks.
bool pivars_xml_path_is(TARN_ENV* env, const char* pattern);

// The text of an invalid variable's reason (the event's p1, with its sizes, offsets or areas from
// p2 and p3), written as snprintf writes; -1 (nothing written) for a reason without a text. The
// modules that publish variables give their own events the same texts.
int pivars_reason_text(const TARN_EVENT& event, char* text, std::size_t size);

// The module entry of the module list.
TARN_RESULT pivars_module_entry(TARN_ENV* env, void* module_context);
