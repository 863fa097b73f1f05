// Library start-up and the master creator (module 1).
//
// The library starts once, on the first TarnCreateMaster, TarnCreateMasterEx or TarnVoveInit (and
// on the first INI parser or TarnMasterGetInitParameter): it reads the library settings, sets up
// the global memory pool, creates the root environment and installs the creator in it, which
// runs the module list, installs the recorded registrations and loads the library INI file
// through the INI module. The root environment doubles as the library: exports ask for it with
// library_get_default_env and answer 0x8044 without it.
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
// serialised by a process-wide lock.
#pragma once

#include "core/env/env.h"
#include "core/handles/handles.h"
#include "core/registrar/env_events.h"
#include "core/registrar/registrar.h"
#include "tarn/tarn_ini.h"
#include "tarn/tarn_types.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_CREATOR = 0x01;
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
    // The queue of the master being created while its creation waits; null otherwise.
    TARN_SYNC_QUEUE* current_queue;
    TARN_RESULT start_result; // stored by the start-done task
    TARN_ENV* env;
};

// ---------------------------------------------------------------------------------------------
// Services of the creator. SVC_CREATOR_ON_MODULES_REGISTERED (0x10003), SVC_CREATOR_ON_ENV_CREATED
// (0x10005) and SVC_CREATOR_ON_TEARDOWN (0x10007) are in core/registrar/env_events.h;
// SVC_CREATOR_LOCK (0x1000E) and SVC_CREATOR_UNLOCK (0x1000F) in core/handles/handles.h. All are
// declared in the root by the creator; events are broadcast there on the thread that starts or
// stops the library or creates the master.

// Event while the library INI file is loaded: handlers attach their INI variables with
// SVC_INI_ATTACH_VARIABLE.
inline constexpr Service<0x10001> SVC_CREATOR_ON_INI_ATTACH{};
// Event after the library INI file was parsed.
inline constexpr Service<0x10002> SVC_CREATOR_ON_INI_PARSED{};
// (out environment): creates an environment whose parent is the calling environment.
inline constexpr Service<0x10004, TARN_ENV**> SVC_CREATOR_CREATE_ENV{};
// Event when the creator is destroyed, after every master was freed.
inline constexpr Service<0x10006> SVC_CREATOR_ON_STOPPING{};
// (out path): the library's INI path, owned by the creator.
inline constexpr Service<0x10009, const char**> SVC_CREATOR_GET_INI_PATH{};
// (name, out handle): the first registered master whose ENI master name equals the name
// (case-sensitive); 0x8203 when there is none.
inline constexpr Service<0x1000A, const char*, TARN_HANDLE*> SVC_CREATOR_FIND_MASTER_BY_NAME{};
// (configuration name, out handle): the same by instance name.
inline constexpr Service<0x1000B, const char*, TARN_HANDLE*>
    SVC_CREATOR_FIND_MASTER_BY_CONFIGURATION{};
// (block): clears its first 8 bytes and gives it back to the global pool; null is ignored.
inline constexpr Service<0x1000D, void*> SVC_CREATOR_FREE_BLOCK{};
// Task services, declared also in every master environment (argument: the teardown job, or the
// master's start request).
inline constexpr TaskService<0x10014> SVC_CREATOR_TEARDOWN_TASK{};
inline constexpr TaskService<0x10015> SVC_CREATOR_START_DONE_TASK{};
// (buffer, in/out length): length 0: writes the path's length; else 0x8015 for a null buffer, or
// copies at most length characters of the path (no terminator added) and writes its length.
inline constexpr Service<0x10016, char*, std::uint32_t*> SVC_CREATOR_COPY_INI_PATH{};

// ---------------------------------------------------------------------------------------------
// Library state

// 0x8509 when started, 0x850C after an explicit start was used, else library_start.
TARN_RESULT library_init_once(const char* ini_path);
TARN_RESULT library_start(const char* ini_path);
// TarnVoveInit: 0x8509 when started; otherwise sets the explicit-start flag for good and starts.
TARN_RESULT library_start_explicit(const char* ini_path);
// TarnVoveDestroy: 0x850C when not started; otherwise destroys the default creator (every master
// first), the root environment and the global pool.
TARN_RESULT library_stop();
// 0 and the root environment, or 0x8044 while the library is not started.
TARN_RESULT library_get_default_env(TARN_ENV** env);
// The root environment, or null.
TARN_ENV* library_root_env();
TARN_RESULT library_create_root_env(TARN_INI_PARAMS* parameters, TARN_ENV** env);
TARN_RESULT library_destroy_root_env(TARN_ENV* env);

// ---------------------------------------------------------------------------------------------
// The creator

TARN_RESULT creator_setup(TARN_ENV* env, TARN_ENV** out, const char* ini_path,
                          TARN_INI_PARAMS* parameters);
// creator_setup with another module list than the library's (tests of the start-up's failure
// paths run short lists of their own).
TARN_RESULT creator_setup_with_modules(TARN_ENV* env, TARN_ENV** out, const char* ini_path,
                                       TARN_INI_PARAMS* parameters,
                                       const TARN_MODULE_LIST_ENTRY* modules, std::size_t count);
// Creates and starts a master. A null creator environment means the default creator; a null
// context gives the master an internal context with the library's own executor threads; a null
// queue makes the creator wait in this thread on a new message queue of 150 entries, else the
// call returns 7 while the start goes on and the caller runs the queue. A master that fails to
// start is freed again and *master is 0.
TARN_RESULT creator_create_master(TARN_ENV* creator_env, TARN_MASTER_CONTEXT* context,
                                  const char* name, TARN_SYNC_QUEUE* queue, TARN_HANDLE* master);
// Frees a master: without a queue it waits in this thread until the master is gone; with one it
// returns 7 and the caller runs the queue until the master environment is reported on it.
// 0x8002 for handle 0, the look-up's 0x8047 for a handle that names no master, 0x803F when called
// from inside an export on that master (nothing is done).
TARN_RESULT creator_free_master(TARN_ENV* creator_env, TARN_HANDLE master, TARN_SYNC_QUEUE* queue);
TARN_RESULT creator_free_all_masters(TARN_ENV* creator_env);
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
// The names of the key "Masters" of the section "QORMaster" of the creator's INI file.
TARN_RESULT creator_get_configurations_count(TARN_ENV* creator_env, std::uint32_t* count);
TARN_RESULT creator_get_configuration_name(TARN_ENV* creator_env, std::uint32_t index, char* buffer,
                                           std::uint32_t* length);
