// Services of the event trace (module 0x5A): a master's events written to the text file that
// "trace.eh.file" names, one line each. All are tasks (argument: the trace's state). The client is
// made, attached, detached and destroyed in the master environment, on the queue of the master's
// start or teardown, so that it receives the events of the master environment as well as those
// of the executors; its delivery nodes and the file's close run on the master's SYS executor
// thread, where every line of the file is written.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_EHTRACE = 0x5A;

// Start: makes and attaches the client; the attach's end completes the start.
inline constexpr TaskService<0x5A0000> SVC_EHTRACE_START{};
inline constexpr TaskService<0x5A0002> SVC_EHTRACE_STARTED{};
// Delivery task of the client's nodes, on SYS (argument: the delivery buffer holding the event):
// writes one line and hands the buffer back to the client in a fresh node.
inline constexpr TaskService<0x5A0003> SVC_EHTRACE_WRITE_LINE{};
// Shutdown: detaches the client; at the detach's end the file is closed on SYS, behind the lines
// still waiting there, and then the client goes and the shutdown completes.
inline constexpr TaskService<0x5A0004> SVC_EHTRACE_SHUTDOWN{};
inline constexpr TaskService<0x5A0005> SVC_EHTRACE_DETACHED{};
inline constexpr TaskService<0x5A0006> SVC_EHTRACE_STOPPED{};
inline constexpr TaskService<0x5A0007> SVC_EHTRACE_FINISHED{};
