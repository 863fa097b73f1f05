// Library start-up: the library state of libtarncore.so, its start and stop.
//
// The library starts once, on the first TarnCreateMaster, TarnCreateMasterEx or TarnVoveInit (and
// on the first INI parser, master context or TarnMasterGetInitParameter): it reads the library
// settings, sets up the global memory pool, creates the root environment and sets the default
// creator up in it with the fixed module list. TarnVoveDestroy, or unloading the library, stops it
// again: the default creator goes (every master first), then the root environment and the global
// pool. So does the end of the process, from an exit handler that the first start registers, so
// that the stop comes before the static objects of the libraries the start loaded (the packet
// driver) are destroyed. The stop at unload or exit is waited for at most 10 s; a stop that
// cannot finish (an application thread still waits inside the library) is left behind with an
// error in the log, and the process ends.
//
// When the library is loaded, the start-up hands the lower layers what they reach it by: its
// start to the INI parser's create export, its stop to the OS layer's detach, its start and root
// environment to the master layer's exports, and the creator's INI path to the INI module.
//
// Concurrency: starting and stopping are serialised by a process-wide lock; the root environment
// is read without it.
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_ini.h"
#include "tarn/tarn_types.h"

// The start on demand (library_init_once), the explicit start of TarnVoveInit
// (library_start_explicit) and the root environment (library_root_env) are reached through
// master/creator/creator.h, which the start-up fills when the library is loaded.

// 0x8509 when started; otherwise reads the settings, creates the root environment and sets the
// default creator up in it.
TARN_RESULT library_start(const char* ini_path);
// TarnVoveDestroy: 0x850C when not started; otherwise destroys the default creator (every master
// first), the root environment and the global pool.
TARN_RESULT library_stop();
// The root environment once made (an existing one is given back), with the global pool it needs.
TARN_RESULT library_create_root_env(TARN_INI_PARAMS* parameters, TARN_ENV** env);
TARN_RESULT library_destroy_root_env(TARN_ENV* env);
// Sets the creator up in env with the library's fixed module list (creator_setup_with_modules).
TARN_RESULT creator_setup(TARN_ENV* env, TARN_ENV** out, const char* ini_path,
                          TARN_INI_PARAMS* parameters);
