// The library, as the exports see it.
//
// The library start-up (lib/tarncore) owns the root environment and starts the library on demand.
// It hands both over here when libtarncore.so is loaded (library_set_hooks), so that the exports
// of every layer reach them without depending on what lies above; until it has, the library
// counts as not started and nothing starts it (0x8044).
#pragma once

#include "core/env/env.h"

struct TARN_LIBRARY_HOOKS {
    // 0x8509 when started, 0x850C after an explicit start was used, else starts the library.
    TARN_RESULT (*init_once)(const char* ini_path);
    // TarnVoveInit: 0x8509 when started; otherwise sets the explicit-start flag for good and
    // starts.
    TARN_RESULT (*start_explicit)(const char* ini_path);
    // The root environment, or null.
    TARN_ENV* (*root_env)();
};
// The hooks stay the caller's and must live as long as the library is loaded; null clears them.
// Exports read them without a lock.
void library_set_hooks(const TARN_LIBRARY_HOOKS* hooks);

TARN_RESULT library_init_once(const char* ini_path);
TARN_RESULT library_start_explicit(const char* ini_path);
// 0 and the root environment, or 0x8044 while the library is not started.
TARN_RESULT library_get_default_env(TARN_ENV** env);
// The root environment, or null.
TARN_ENV* library_root_env();
