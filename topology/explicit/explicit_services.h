// Services of the explicit device identification (module 0x2A): checks that a slave found at a
// bus place is the configured slave it is taken for, by a value that the slave shows: its station
// alias register (kind 2), the alias in its SII word 4 (kind 4), its answer to an ID request
// (kind 8), or the ENI's own identify commands run as they stand.
//
// The module reads the identification values of the ENI, refuses a configuration whose equal
// hot-plug groups cannot be told apart and classifies each slave's commands at the configuration
// load. The bus scan, the adapter-order matching and the hot-plug groups call the checks while a
// scan runs; a check of kind 2, 4 or 8 reads a bus slave at most once per scan (the topology keeps
// what was read in the slave's slots of the scan table), however many configured slaves are
// checked against it. Everything is served in the work executor's environment and never blocks.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_EXPLICIT = 0x2A;

struct TARN_ASYNC_REQUEST;

// Methods of a check (the mask's bits): the ENI's identification commands, and the values of
// kinds 2, 4 and 8.
inline constexpr std::uint32_t TARN_EXPLICIT_METHOD_COMMANDS = 0x1;
inline constexpr std::uint32_t TARN_EXPLICIT_METHOD_KIND_2 = 0x2;
inline constexpr std::uint32_t TARN_EXPLICIT_METHOD_KIND_4 = 0x4;
inline constexpr std::uint32_t TARN_EXPLICIT_METHOD_KIND_8 = 0x8;

// (configuration index, adapter index, position on the adapter, out request, method mask): starts
// a check of that slave at that place; 0 with the request, which completes with 0 when the
// expected value was found, 0x8080 when a method of kind 2, 4 or 8 did not find it or could not
// read it, 0x8038 when the identify commands failed and 0x8041 when the scan was aborted. The
// caller takes the request's result and fires its completion (which releases it). Refusals, with
// no request: 0x8015 for a null out; 0x800A when the slave has no identification; 0x803F while a
// check of the slave runs; 0x8805 when no method of the mask fits the slave; 0x8002 for the
// command method without commands; an error of the scan table's look-ups.
inline constexpr Service<0x2A0000, std::uint16_t, std::uint32_t, std::uint16_t,
                         TARN_ASYNC_REQUEST**, std::uint32_t>
    SVC_EXPLICIT_CHECK{};
// (configuration index, adapter index, position on the adapter, out flag): the last check of that
// slave at that place in this scan: 1 found, 0 not found; 0x8002 when none was made there, 0x8015
// for a null out.
inline constexpr Service<0x2A0001, std::uint16_t, std::uint32_t, std::uint16_t, std::uint8_t*>
    SVC_EXPLICIT_GET_RESULT{};

// The module's tasks (work executor; argument: the slave's record).
inline constexpr TaskService<0x2A0002> SVC_EXPLICIT_RUN_STEP{};      // a command's answer
inline constexpr TaskService<0x2A0003> SVC_EXPLICIT_START_STEP{};    // a command sent
inline constexpr TaskService<0x2A0004> SVC_EXPLICIT_REISSUE_STEP{};  // a wrong answer's time
inline constexpr TaskService<0x2A0005> SVC_EXPLICIT_ALIAS_REGISTER_DONE{};
inline constexpr TaskService<0x2A0006> SVC_EXPLICIT_EEPROM_ALIAS_DONE{};
inline constexpr TaskService<0x2A0007> SVC_EXPLICIT_ID_REQUEST_STEP{};
// The configuration unload: its step on the master's chain (argument: the module's record), then
// the records' end on the work executor once no check runs on them any more.
inline constexpr TaskService<0x2A0008> SVC_EXPLICIT_UNLOAD_STEP{};
inline constexpr TaskService<0x2A0009> SVC_EXPLICIT_FREE_STEP{};

// Events of the module (error class).
inline constexpr std::uint32_t TARN_EVENT_EXPLICIT_SLAVE_COUNT = 0x102A0001u;  // error
inline constexpr std::uint32_t TARN_EVENT_EXPLICIT_EQUAL_GROUPS = 0x102A0002u; // first slaves
inline constexpr std::uint32_t TARN_EVENT_EXPLICIT_BAD_VALUE = 0x102A0003u;    // slave index
inline constexpr std::uint32_t TARN_EVENT_EXPLICIT_NOT_UNIQUE = 0x102A0004u;   // two slaves
inline constexpr std::uint32_t TARN_EVENT_EXPLICIT_BAD_COMMAND = 0x102A0006u;  // slave index
inline constexpr std::uint32_t TARN_EVENT_EXPLICIT_MISSING = 0x102A0007u;      // slave index
