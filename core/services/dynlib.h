// Dynamic libraries as services (module 0x39).
//
// The process-task module loads the libraries of its process tasks and looks up their entry
// points through these services. Declared and implemented in master environments only (priority
// 127); in the root they are not declared. Any thread may call them.
#pragma once

#include "core/env/env.h"
#include "core/services/dynlib_services.h"

#include <cstddef>

// Module entry: sets the module context (the second argument) and records the four services
// for master environments.
TARN_RESULT dynlib_module_entry(TARN_ENV* env, void* module_context);

// The file to open for a library name: "dir/x.dll" (any case of ".dll") becomes "dir/libx.so",
// "dir/libx.dll" becomes "dir/libx.so"; any other name is kept. 0x8027 when the result does not
// fit into size bytes with its terminator, 0x8015 for null pointers.
TARN_RESULT dynlib_map_file_name(const char* name, char* buffer, std::size_t size);
