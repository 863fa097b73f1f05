// The process priority class module (module list position 54; no module number, no services).
//
// It reads "master.priorityclass" from the library's INI section (default
// "REALTIME_PRIORITY_CLASS") and applies it once per library start, when every module has been
// registered. The six class names map to nice values of every thread of the process; the process
// is never switched to real-time scheduling (the library's real-time threads get SCHED_FIFO each on
// their own, where the system permits). What cannot be applied is said in one line on standard
// output; a value that names none of the six classes changes nothing and is not reported.
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_types.h"

#include <cstdint>

// The registrar keeps the module's context under this id. The module has no module number, so
// the id lies above the 128 numbers that services are addressed by.
inline constexpr std::uint32_t TARN_PRIORITY_CLASS_RECORD_ID = 0x80;

inline constexpr char TARN_PRIORITY_CLASS_KEY[] = "master.priorityclass";
inline constexpr char TARN_PRIORITY_CLASS_DEFAULT[] = "REALTIME_PRIORITY_CLASS";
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

// Sets the nice value of every thread of the process: 0, or the errno of the first refusal.
using TarnNiceSetter = int (*)(int nice);
// Replaces the setter (tests); null restores the real one.
void priority_class_set_nice_setter(TarnNiceSetter setter);

// Applies a value as the module does: nothing for an empty or unknown value; otherwise the nice
// value through the setter and, where something was not applied, one line on standard output.
// 0, or 0x8045 (TARN_E_NOT_PERMITTED) when the nice value was refused.
TARN_RESULT priority_class_apply(const char* value);

// The module entry: allocates the module's context from the root environment (0x8001 without
// memory) and records its hooks on SVC_CREATOR_ON_TEARDOWN, SVC_CREATOR_ON_INI_ATTACH and
// SVC_CREATOR_ON_MODULES_REGISTERED for the root (priority 127).
TARN_RESULT priority_class_module_entry(TARN_ENV* env, void* module_context);
