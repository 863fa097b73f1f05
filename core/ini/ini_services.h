// Services of the INI module (module 2): loading an INI source while every module attaches its
// keys, and reading single keys of the library's INI file.
//
// SVC_INI_LOAD and SVC_INI_LOOKUP are recorded for the root and every master environment. They run
// in the thread that starts the library or a master (SVC_INI_LOAD) or that asks for a key
// (SVC_INI_LOOKUP); their handlers block only on reading the file.
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_ini.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_INI = 0x02;

// (out path): the library's INI path, owned by the master creator (module 1), which implements
// it in the root; a master calls it upward to load its section from that file.
inline constexpr Service<0x10009, const char**> SVC_CREATOR_GET_INI_PATH{};

// Event of a load: handlers attach their variables with SVC_INI_ATTACH_VARIABLE. Broadcast by
// SVC_INI_LOAD in the environment it was called from.
inline constexpr Service<0x20000> SVC_INI_ON_ATTACH{};
// Event of a load: the source was read without error. Broadcast after SVC_INI_ON_ATTACH.
inline constexpr Service<0x20001> SVC_INI_ON_PARSED{};
// (section or null for the load's default section, key, type, storage, size): attaches a variable
// to the running load; the storage holds the default and must live until the load returns.
// Exists only while one SVC_INI_LOAD runs in that environment.
inline constexpr Service<0x20002, const char*, const char*, TARN_INI_TYPE, void*, std::uint32_t>
    SVC_INI_ATTACH_VARIABLE{};
// (INI source or null, default section): declares SVC_INI_ATTACH_VARIABLE for the load, broadcasts
// SVC_INI_ON_ATTACH, reads the source and broadcasts SVC_INI_ON_PARSED. Returns the first failure
// (0x8002 for a null default section, 0x8001 without memory, 0x8050 for a file that cannot be
// opened, which leaves every variable at its default), else the result of SVC_INI_ON_PARSED. A
// null or empty source reads nothing. Called upward from the root or a master environment.
inline constexpr Service<0x20003, const char*, const char*> SVC_INI_LOAD{};
// (reserved, section or null, key, type, storage, size): reads one key of the library's INI file,
// anew on every call. A null or empty section means "QORMaster". 0x8015 for a null key or storage,
// 0x8002 for a size of 0, the error of the path source (ini.h), 0x8001 without memory, else the
// result of reading the file.
inline constexpr Service<0x20004, void*, const char*, const char*, TARN_INI_TYPE, void*,
                         std::uint32_t>
    SVC_INI_LOOKUP{};
