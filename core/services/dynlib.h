// Dynamic libraries as services (module 0x39).
//
// The process-task module loads the libraries of its process tasks and looks up their entry
// points through these services. Declared and implemented in master environments only (priority
// 127); in the root they are not declared. Any thread may call them.
#pragma once

#include "core/env/env.h"

#include <cstddef>

inline constexpr std::uint32_t TARN_MODULE_DYNLIB = 0x39;

// (file name, out module handle): 0, or 0x8050 when the library cannot be loaded (out untouched).
// A Windows library name ("x.dll") is opened as "libx.so" in the same folder.
inline constexpr Service<0x390000, const char*, void**> SVC_DYNLIB_LOAD{};
// (module handle): 0; the library is released (its result is not reported).
inline constexpr Service<0x390001, void*> SVC_DYNLIB_FREE{};
// (module handle, function name, out address): 0, or 0x8804 when the library does not export the
// name (out untouched).
inline constexpr Service<0x390002, void*, const char*, void**> SVC_DYNLIB_GET_PROC{};

// Module entry: sets the module context (the second argument) and records the three services
// for master environments.
TARN_RESULT dynlib_module_entry(TARN_ENV* env, void* module_context);

// The file to open for a library name: "dir/x.dll" (any case of ".dll") becomes "dir/libx.so",
// "dir/libx.dll" becomes "dir/libx.so"; any other name is kept. 0x8027 when the result does not
// fit into size bytes with its terminator, 0x8015 for null pointers.
TARN_RESULT dynlib_map_file_name(const char* name, char* buffer, std::size_t size);
