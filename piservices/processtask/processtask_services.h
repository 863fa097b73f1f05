// Services of the process task module (module 0x3B): the application's control code run in step
// with the bus cycle, on the master's process task thread "qor_pt".
//
// A process task is a library loaded by name (it exports "tarncore_process_task_control_callback",
// called with code 1 when loaded, 3 when cyclic operation runs, 4 when it stops, 2 before it is
// unloaded; or "GetProcessTaskPtr", which gives a per-cycle function), or a per-cycle function
// the application hands over (an external control task handler). A per-cycle function runs on
// the thread once for every "Done update cyclic 0 inputs" event of the cyclic update, with fresh
// copies of the inputs and outputs; one entry at a time is attached to the thread.
//
// Who calls what: master environment, under the master lock (the exports). Control callbacks and
// per-cycle functions are called with the master lock left, so they may call the master's
// exports. Starting and stopping the thread wait for it with the master lock left.
#pragma once

#include "core/env/env.h"
#include "runtime/iodev/iodev_services.h"
#include "tarn/tarn_processtask.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_PROCESSTASK = 0x3B;

struct TARN_PROCESS_TASK;

// A per-cycle function: (user data, inputs image, outputs image).
using TarnProcessTaskCycle = TarnProcessTaskFunction;

// (start flag, name): with a flag, loads and starts the library the name gives ("file://" user
// text "/" path, or a plain path); 0 when an entry of that name is there already, the loader's
// error (0x8050, 0x8804) when the library cannot be loaded or exports neither entry point, the
// control callback's error for code 1, 0x8015 when "GetProcessTaskPtr" gives none, the thread's
// error when it cannot start. Without the flag, stops and unloads it (0 also when unknown).
inline constexpr Service<0x3B0000, std::uint8_t, const char*> SVC_PROCESSTASK_START_TASK{};
// (buffer, size): "ProcessTaskList", cut to size - 1 characters and terminated; 0x8002 for 0.
inline constexpr Service<0x3B0001, char*, std::uint32_t> SVC_PROCESSTASK_GET_LIST{};
// (entry): starts the thread for the entry (another attached one is stopped and closed first).
inline constexpr Service<0x3B0004, TARN_PROCESS_TASK*> SVC_PROCESSTASK_THREAD_START{};
// (entry): stops the thread; 0x8002 when none runs or the entry is not the attached one.
inline constexpr Service<0x3B0005, TARN_PROCESS_TASK*> SVC_PROCESSTASK_THREAD_STOP{};
// (per-cycle function, user data): 0x8015 when either is missing; opens an entry and starts the
// thread for it: the start's result.
inline constexpr Service<0x3B0006, TarnProcessTaskCycle, void*> SVC_PROCESSTASK_SET_HANDLER{};
// (): stops the thread and closes the attached entry; 0.
inline constexpr Service<0x3B0007> SVC_PROCESSTASK_RESET_HANDLER{};
// (out entry): a zeroed entry; (entry): closes it.
inline constexpr Service<0x3B0008, TARN_PROCESS_TASK**> SVC_PROCESSTASK_OPEN_ENTRY{};
inline constexpr Service<0x3B0009, TARN_PROCESS_TASK*> SVC_PROCESSTASK_CLOSE_ENTRY{};

// The request of remote IO-device clients (SYS executor environments): (u32 start flag, the name
// as bytes) -> the result alone. A remote name must name a library that lies in the folder of
// "processtask.remotefolder" (none by default, when every remote name is refused with 0x8002).
inline constexpr IodevRequest<0x3B0000> SVC_PROCESSTASK_REMOTE_START_TASK{};
