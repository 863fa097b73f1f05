// The process priority class module (module list position 54; no module number, no services).
//
// It reads "master.priorityclass" from the library's INI section and applies it once per library
// start, when every module has been registered. The six Windows class names map to nice values
// of every thread of the process. The process is never switched to real-time scheduling: the
// library's real-time threads get SCHED_FIFO from the OS layer, each on its own.
//
// On Linux the process is left as it is unless the file names a class: the Windows default of
// raising a master's process to REALTIME_PRIORITY_CLASS would only renice the caller's process
// behind its back. A class that was applied is undone when the library is destroyed (its
// SVC_CREATOR_ON_TEARDOWN): every thread still at the nice value the library gave it goes back
// to the value it had. A class whose nice value the process may not set, or that it could not
// set back afterwards, is not applied at all. Everything that is not applied, and a value that
// names none of the six classes, is said in one line of the log.
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_types.h"

#include <cstdint>

// The registrar keeps the module's context under this id. The module has no module number, so
// the id lies above the 128 numbers that services are addressed by.
inline constexpr std::uint32_t TARN_PRIORITY_CLASS_RECORD_ID = 0x80;

inline constexpr char TARN_PRIORITY_CLASS_KEY[] = "master.priorityclass";
inline constexpr std::uint32_t TARN_PRIORITY_CLASS_TEXT_SIZE = 30;

// One priority class: its name, the class code it carries in the INI file's world, and the nice
// value it is applied as.
struct TarnPriorityClass {
    const char* name;
    std::uint32_t class_code;
    int nice;
    bool real_time; // asks for more than the process is given (see above)
};

// The class of exactly that name (case-sensitive), or null.
const TarnPriorityClass* priority_class_find(const char* value);

// How the module reaches the threads of the process; tests install one of their own. Thread id 0
// is the calling thread. Each function returns 0 or the errno of its failure.
struct TarnNiceAccess {
    // The ids of up to capacity threads of the process into ids; *count the number written.
    int (*list_threads)(std::int32_t* ids, std::uint32_t capacity, std::uint32_t* count);
    int (*get_nice)(std::int32_t thread, int* nice);
    int (*set_nice)(std::int32_t thread, int nice);
    // The lowest nice value the process may lower a thread to: -20 with CAP_SYS_NICE, else what
    // RLIMIT_NICE allows (20 when it allows no lowering at all).
    int (*lowest_permitted)();
};
// Installs the access (it must outlive its use); null restores the real one.
void priority_class_set_nice_access(const TarnNiceAccess* access);

// Applies a value as the module does: nothing for an empty value; otherwise the class's nice
// value to every thread of the process, remembered for priority_class_restore. 0 when applied or
// empty; 0x8002 for a value that names no class and 0x8045 (TARN_E_NOT_PERMITTED) for a class
// that is not permitted or could not be undone: both change nothing and are said in the log.
TARN_RESULT priority_class_apply(const char* value);

// Undoes what priority_class_apply applied: every thread still at the applied nice value gets
// the value it had before (a thread started since, the value of the thread that applied the
// class). A thread whose value was changed since is left alone; a refusal is said in the log.
// Nothing when nothing is applied.
void priority_class_restore();

// The module entry: allocates the module's context from the root environment (0x8001 without
// memory) and records its hooks on SVC_CREATOR_ON_TEARDOWN, SVC_CREATOR_ON_INI_ATTACH and
// SVC_CREATOR_ON_MODULES_REGISTERED for the root (priority 127).
TARN_RESULT priority_class_module_entry(TARN_ENV* env, void* module_context);
