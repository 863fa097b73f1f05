// Services of the dynamic libraries (module 0x39), declared and implemented in master environments
// only (priority 127). Any thread may call them.
#pragma once

#include "core/env/env.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_DYNLIB = 0x39;

// (file name, out module handle): 0, or 0x8050 when the library cannot be loaded (out untouched).
// A Windows library name ("x.dll") is opened as "libx.so" in the same folder.
inline constexpr Service<0x390000, const char*, void**> SVC_DYNLIB_LOAD{};
// (module handle): 0; the library is released (its result is not reported).
inline constexpr Service<0x390001, void*> SVC_DYNLIB_FREE{};
// (module handle, function name, out address): 0, or 0x8804 when the library does not export the
// name (out untouched).
inline constexpr Service<0x390002, void*, const char*, void**> SVC_DYNLIB_GET_PROC{};
// (library name, out buffer, buffer size): the file SVC_DYNLIB_LOAD opens for the name, with its
// terminator: 0, 0x8027 when it does not fit, 0x8015 for null pointers. Whoever checks a name
// before it is loaded checks this file.
inline constexpr Service<0x390003, const char*, char*, std::size_t> SVC_DYNLIB_MAP_FILE_NAME{};
