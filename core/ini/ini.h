// The INI module (module 2): loads an INI source while every module attaches its keys, and reads
// single keys of the library's INI file.
//
// SVC_INI_LOAD and SVC_INI_LOOKUP are recorded for the root and every master environment. They run
// in the thread that starts the library or a master (SVC_INI_LOAD) or that asks for a key
// (SVC_INI_LOOKUP); their handlers block only on reading the file.
#pragma once

#include "core/env/env.h"
#include "core/ini/ini_services.h"
#include "tarn/tarn_ini.h"

#include <cstdint>

// Where SVC_INI_LOOKUP finds the library's INI file: (the environment the look-up was called in,
// out path, which stays the source's). The library start-up sets the creator's source when the
// library is loaded; without a source a look-up answers 0x8004. Null clears it.
using TarnIniPathSource = TARN_RESULT (*)(TARN_ENV* env, const char** path);
void ini_set_path_source(TarnIniPathSource source);

// A value of the library's INI file that a module refuses, said as an error line that names the
// file (SVC_CREATOR_GET_INI_PATH, upward), the section and then what the format says: the key, its
// value and what is allowed ("INI file "my.ini", [Line1]: lock.enable=0 is refused: ...").
void ini_log_refused(TARN_ENV* env, const char* section, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The module entry of the module list: sets the module context (the root environment) and records
// the INI services for the root and master environments.
TARN_RESULT ini_module_entry(TARN_ENV* env, void* module_context);
