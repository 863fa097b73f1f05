// The library's fixed module list: every module entry, in the order the library calls them once
// on the root environment at start-up. The list is the composition root's and names every
// module; nothing below lib/tarncore includes this header.
#pragma once

#include "core/env/env.h"
#include "core/registrar/registrar.h"

#include <cstddef>

const TARN_MODULE_LIST_ENTRY* env_module_list(std::size_t* count);
// Runs the list on the root environment (env_run_module_entries).
TARN_RESULT env_run_module_list(TARN_ENV* root);
