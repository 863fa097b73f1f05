// Services of the dynamic libraries (module 0x39), declared and implemented in master environments
// only (priority 127). Any thread may call them.
#pragma once

#include "core/env/env.h"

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
