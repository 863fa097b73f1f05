/* Process tasks: the application's control code run once a cycle. Pure C.
 *
 * A per-cycle function runs on the master's process task thread "qor_pt" each time the inputs of
 * cyclic task 0 have come in, with fresh copies of the inputs and the outputs images (the copies
 * are the library's; writing into the outputs copy changes nothing). It is called without the
 * master lock, so it may call the master's functions. One per-cycle function runs at a time.
 *
 * A process task library is loaded by name. It exports either
 *     TARN_RESULT tarncore_process_task_control_callback(TARN_HANDLE master, const char* user_text,
 *                                                        uint32_t code);
 * called with code 1 once loaded, 3 when cyclic operation runs (at once when it runs already),
 * 4 when it stops and 2 before the library is unloaded; or
 *     TarnProcessTaskFunction GetProcessTaskPtr(void);
 * whose per-cycle function then runs with the master's handle as its user data. A name
 * "file://text/path" gives the control callback the user text "text" and loads "path"; any other
 * name is the library's path. */
#ifndef TARN_PROCESSTASK_H
#define TARN_PROCESSTASK_H

#include "tarn/tarn_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*TarnProcessTaskFunction)(void* user, uint8_t* inputs, uint8_t* outputs);

/* With start not 0, loads and starts the library: 0 (also when a task of that name runs already);
 * 0x8050 when it cannot be loaded, 0x8804 when it exports neither function, the control
 * callback's error for code 1, 0x8015 when GetProcessTaskPtr gives none, the thread's error when
 * it cannot start. With start 0, stops and unloads it (0 also for an unknown name). 0x8002 for a
 * null name; 0x8047 for a handle that names no master. */
TARN_API TARN_RESULT TarnStartTask(TARN_HANDLE master, uint8_t start, const char* name);

/* The INI setting "ProcessTaskList" into the buffer, cut to size - 1 characters and terminated;
 * 0x8002 for size 0. Starts the library when it is not started. */
TARN_API TARN_RESULT ApiTarnGetMasterProcessTasksList(TARN_HANDLE master, char* buffer,
                                                      uint32_t size);

/* Runs the function with the user data once a cycle from now on, in place of any per-cycle
 * function that ran before (that one is stopped); it is stopped when cyclic operation stops and
 * started again when it starts. 0x8015 for a null function or user data; the thread's error when
 * it cannot start (nothing is kept then). */
TARN_API TARN_RESULT TarnSetExtCtrlTaskHandler(TARN_HANDLE master, TarnProcessTaskFunction handler,
                                               void* user);

/* Stops the per-cycle function and forgets it; 0. */
TARN_API TARN_RESULT TarnResetExtCtrlTaskHandler(TARN_HANDLE master);

#ifdef __cplusplus
}
#endif

#endif
