// The init commands as the providers write them into the tree: an InitCmds list under its owner
// (cfg/master, a slave node) with one InitCmd per command, each field a child node. What the
// register generators (the master's commands, the station address, the state changes, the
// EEPROM's owner) write of a command is one record of a table of theirs; this writes it, finds
// a generator's own commands again and removes them.
#pragma once

#include "autoconfig/autoconfig_services.h"
#include "core/env/env.h"

#include <cstdint>

namespace tarn::autoconf {

inline constexpr char kInitCmd[] = "InitCmds/InitCmd";
inline constexpr char kInitCmdList[] = "InitCmds";
inline constexpr char kInitCmdEntry[] = "InitCmd"; // below the list
inline constexpr char kIdentify[] = "Identify";
inline constexpr char kAdp[] = "Adp";

// Command types, numbered as TARN_COMMAND_TYPE.
inline constexpr std::uint8_t kAprd = 1;
inline constexpr std::uint8_t kApwr = 2;
inline constexpr std::uint8_t kFprd = 4;
inline constexpr std::uint8_t kFpwr = 5;
inline constexpr std::uint8_t kBrd = 7;
inline constexpr std::uint8_t kBwr = 8;

// Fields a command has besides those every command has.
inline constexpr std::uint32_t kInitCmdCnt = 0x1;         // Cnt = 1
inline constexpr std::uint32_t kInitCmdBeforeSlave = 0x2; // BeforeSlave = 1 (the master's list)
inline constexpr std::uint32_t kInitCmdValidate = 0x4;    // Validate/Data, DataMask, Timeout

struct InitCmdSpec {
    const char* identify;
    const char* comment;
    std::uint8_t cmd;
    std::uint16_t ado;
    std::uint32_t priority;
    std::uint32_t retries;
    const char* transitions;   // two letters per transition, one after the other: "IPIB"
    std::uint16_t data_length; // bytes of Data, zero but for the value's first bytes
    std::uint32_t data;        // little-endian
    std::uint32_t fields;      // kInitCmd... bits
    std::uint16_t validate_data = 0;
    std::uint16_t validate_mask = 0;
    std::uint32_t validate_timeout = 0; // ms
    const char* reference = nullptr;    // the owner's control node that refers to it, or null
};

// The longest Data of a command written from such a record.
inline constexpr std::uint16_t kInitCmdDataMax = 256;

// Appends the command to the owner's list (and sets its reference, when it has one); has_adp
// adds Adp. Its id in *id when not null. The first failing tree operation's result; what was
// written up to it stays.
TARN_RESULT initcmd_append(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t owner,
                           const InitCmdSpec& spec, bool has_adp, std::uint32_t adp,
                           std::uint32_t* id = nullptr);

// Removes the reference node at the path below the owner, with the command it refers to, when it
// is there.
TARN_RESULT initcmd_remove_reference(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object,
                                     std::uint32_t owner, const char* reference);

// Removes every command of the owner's list whose Identify is one of the tags; commands of other
// tags and without one stay.
TARN_RESULT initcmd_remove_tagged(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t owner,
                                  const char* const* tags, std::uint32_t count);

} // namespace tarn::autoconf
