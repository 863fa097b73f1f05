// The master creator (module 1): the creator record and its services in the root, creating,
// starting and freeing masters, and the configuration names of the library's INI file.
//
// The library start-up (lib/tarncore) creates the root environment and sets the creator up in it:
// the creator declares its events, runs the module list it is given, installs the recorded
// registrations and loads the library INI file through the INI module. The root environment
// doubles as the library: exports ask for it with library_get_default_env and answer 0x8044
// without it.
//
// The creator makes a master as a child environment of the root with its master instance, its
// executor threads, its per-module state (SVC_CREATOR_ON_ENV_CREATED), its handle (kind 0) and
// its message queue, and starts it; freeing a master hands a teardown job to the master's queue
// and waits until the master is gone.
//
// Concurrency: the creator lock (a recursive critical section, absent on the polled platform)
// serialises creating, freeing and looking up masters, the handle tables and reading
// configuration names. Creating and freeing wait in the calling thread by running the master's
// queue; they must not be called on an executor thread. Starting and stopping the library are
// serialised by the library start-up.
#pragma once

#include "core/env/env.h"
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/handles/library.h"
#include "core/registrar/registrar.h"
#include "master/creator/creator_services.h"
#include "tarn/tarn_ini.h"
#include "tarn/tarn_types.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t TARN_CREATOR_TEXT_SIZE = 260;
// Capacity of the message queue the creator makes for a master.
inline constexpr std::uint32_t TARN_CREATOR_QUEUE_CAPACITY = 150;
inline constexpr char TARN_CREATOR_DEFAULT_SECTION[] = "QORMaster";

// Version and build that TarnGetMasterVersion reports.
inline constexpr std::uint32_t TARN_MASTER_VERSION = 0x20005;
inline constexpr std::uint32_t TARN_MASTER_BUILD = 0x60420000;

struct TARN_CRITICAL_SECTION;
struct TARN_MASTER_CONTEXT;
struct TARN_SYNC_QUEUE;

// The creator record: the user object of the root environment.
struct TARN_CREATOR {
    char default_folder[TARN_CREATOR_TEXT_SIZE]; // first 259 characters of "DefaultFolder"
    char share_name[TARN_CREATOR_TEXT_SIZE];     // first 259 characters of "ShareName"
    char* ini_path;                              // from the root environment
    TARN_INI_PARAMS* parameters;
    TARN_CRITICAL_SECTION* lock; // null on the polled platform
    // What the start of one master reports, and on which queue, is kept with that creation (in
    // the master environment), not here: a caller that runs its own queue may create the next
    // master before the first one's start has ended.
    TARN_ENV* env;
};

// ---------------------------------------------------------------------------------------------
// The creator

// Sets the creator up in env (the root environment) and runs the given module list there: with a
// null out it becomes the default creator (0x8015 when there is one), else *out is env. A module
// list that fails leaves nothing of the creator behind. The library start-up passes the library's
// fixed module list; tests of the start-up's failure paths run short lists of their own.
TARN_RESULT creator_setup_with_modules(TARN_ENV* env, TARN_ENV** out, const char* ini_path,
                                       TARN_INI_PARAMS* parameters,
                                       const TARN_MODULE_LIST_ENTRY* modules, std::size_t count);
// Creates and starts a master. A null creator environment means the default creator; a null
// context gives the master an internal context with the library's own executor threads; a null
// queue makes the creator wait in this thread on a new message queue of 150 entries, else the
// call returns 7 while the start goes on and the caller runs the queue: the start's last step
// reports the master's handle (never an address) as the word of that queue. A master that fails
// to start is freed again and *master is 0.
TARN_RESULT creator_create_master(TARN_ENV* creator_env, TARN_MASTER_CONTEXT* context,
                                  const char* name, TARN_SYNC_QUEUE* queue, TARN_HANDLE* master);
// Frees a master: without a queue it waits in this thread until the master is gone; with one it
// returns 7 and the caller runs the queue until the master's handle is reported on it.
// 0x8002 for handle 0, the look-up's 0x8047 for a handle that names no master, 0x803F when called
// from inside an export on that master (nothing is done).
TARN_RESULT creator_free_master(TARN_ENV* creator_env, TARN_HANDLE master, TARN_SYNC_QUEUE* queue);
TARN_RESULT creator_free_all_masters(TARN_ENV* creator_env);
// Frees every master, broadcasts SVC_CREATOR_ON_STOPPING and SVC_CREATOR_ON_TEARDOWN and
// withdraws the creator from its environment; null means the default creator.
TARN_RESULT creator_destroy(TARN_ENV* creator_env);

// Enter and leave the creator lock from any environment (upward); nothing without a lock.
inline void creator_lock(TARN_ENV* env)
{
    service_call_upward(env, SVC_CREATOR_LOCK);
}
inline void creator_unlock(TARN_ENV* env)
{
    service_call_upward(env, SVC_CREATOR_UNLOCK);
}

// Splits the next name off text: separators (default ",") end a non-empty name, blanks (default
// blank, tab, LF, CR) are dropped anywhere. 0x8027 when the name does not fit the buffer with its
// terminator; 0x8007 when no name is left; *rest points behind the character that ended it.
TARN_RESULT creator_next_token(const char* text, char* buffer, std::size_t length,
                               const char** rest, const char* separators, const char* blanks);
// The INI module's path source (ini_set_path_source): the INI path of the creator above env, by
// SVC_CREATOR_GET_INI_PATH upward; 0x8004 where no creator serves it.
TARN_RESULT creator_ini_path_source(TARN_ENV* env, const char** path);
// The names of the key "Masters" of the section "QORMaster" of the creator's INI file.
TARN_RESULT creator_get_configurations_count(TARN_ENV* creator_env, std::uint32_t* count);
TARN_RESULT creator_get_configuration_name(TARN_ENV* creator_env, std::uint32_t index, char* buffer,
                                           std::uint32_t* length);

// ---------------------------------------------------------------------------------------------
// Within the creator: the creator module (creator.cpp) registers the task services that the
// master life cycle (creator_masters.cpp) implements.

// The creator record of a creator environment, or null.
TARN_CREATOR* creator_record(TARN_ENV* env);
// The given creator environment, or the default creator for null.
TARN_ENV* creator_resolve(TARN_ENV* creator_env);
TARN_RESULT creator_teardown_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                  std::uintptr_t argument);
TARN_RESULT creator_start_done_task(TARN_RESULT previous, TARN_ENV* env, void* context,
                                    std::uintptr_t argument);
