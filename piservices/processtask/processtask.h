// The process task module (module 0x3B): its entries, the process task thread and its settings
// (processtask_services.h tells what the services give).
#pragma once

#include "core/env/env.h"
#include "piservices/processtask/processtask_services.h"
#include "tarn/tarn_types.h"

#include <cstdint>

struct TARN_THREAD;
struct TARN_SYNC_QUEUE;
struct TARN_EVENT_CLIENT;

// One process task: a library's (control callback, or the per-cycle function it gave) or the
// application's external control task handler.
struct TARN_PROCESS_TASK {
    void* library;
    void* control;              // "tarncore_process_task_control_callback", or null
    TarnProcessTaskCycle cycle; // the per-cycle function, or null
    void* user;                 // its first argument
    std::uint8_t started;
    char* name;       // the name it was started by (its key); null for a handler
    const char* path; // the library's path, in the name
    char* user_text;  // for the control callback
    TARN_PROCESS_TASK* next;
};

// The process task thread of a master: at most one entry attached.
struct ProcessTaskThread {
    TARN_ENV* env;
    TARN_THREAD* handle;
    TARN_PROCESS_TASK* attached;
    TARN_SYNC_QUEUE* queue;
    TARN_EVENT_CLIENT* client;
    std::uint8_t stop; // atomic: set by the stop, read by the thread
};

struct ProcessTaskState {
    TARN_ENV* env;
    TARN_HANDLE master_handle;  // what the libraries get as their master
    TARN_PROCESS_TASK* entries; // in the order they were opened
    ProcessTaskThread thread;
    char list[512];          // "ProcessTaskList"
    char remote_folder[256]; // "processtask.remotefolder"
    std::int32_t affinity;
    std::int32_t priority;
    std::int32_t stack_size;
};

// Whether a library file that a remote client names lies in the folder (both resolved, links
// included): a remote name must never pick a file elsewhere. False for an empty folder and for a
// name without a slash (the loader would search for it). The file is the one the load opens,
// after the library name's mapping.
bool processtask_remote_name_allowed(const char* folder, const char* path);

TARN_RESULT processtask_module_entry(TARN_ENV* env, void* module_context);
